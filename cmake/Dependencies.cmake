# Third-party libraries, all from Debian packages (scripts/setup.sh installs them).
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(Poco REQUIRED COMPONENTS Foundation Crypto Util)
pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
pkg_check_modules(FUSE3 REQUIRED IMPORTED_TARGET fuse3)
pkg_check_modules(URING REQUIRED IMPORTED_TARGET liburing)
# The user's idle time (X screen-saver extension), input made by tests (XTest), and logind over
# sd-bus for shutdown and resume.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(XSS REQUIRED IMPORTED_TARGET xscrnsaver)
pkg_check_modules(XTST REQUIRED IMPORTED_TARGET xtst)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
# Screenshots that tests write as PNG files.
find_package(ZLIB REQUIRED)

# The agent's windows: wxWidgets 3.2 on GTK 3. One target carries its flags and libraries.
find_package(wxWidgets 3.2 REQUIRED COMPONENTS core base)
add_library(tarvel_wx INTERFACE)
target_include_directories(tarvel_wx SYSTEM INTERFACE ${wxWidgets_INCLUDE_DIRS})
target_compile_definitions(tarvel_wx INTERFACE ${wxWidgets_DEFINITIONS})
target_compile_options(tarvel_wx INTERFACE ${wxWidgets_CXX_FLAGS})
target_link_libraries(tarvel_wx INTERFACE ${wxWidgets_LIBRARIES})
