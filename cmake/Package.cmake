# The Debian package (TARVEL_PACKAGE=ON; scripts/make-package.sh): `cpack -G DEB` stages the install
# with DESTDIR and packs it. The agent and its helpers stay in their own program folder (the prefix,
# /opt/tarvel), Kestrand goes to /usr/sbin (service/CMakeLists.txt), and this file adds what a
# package needs around them: the link in /usr/bin, the application menu's entry and icon, the
# documentation files Debian asks for, and the maintainer scripts that record the installation in
# the registry and run the service.

set(TARVEL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(TARVEL_LIBEXEC_SUBDIR ${CMAKE_INSTALL_LIBEXECDIR}/tarvel)
set(TARVEL_KESTRAND /usr/sbin/Kestrand)
set(package_src ${PROJECT_SOURCE_DIR}/cmake/package)
set(package_out ${PROJECT_BINARY_DIR}/package)
file(MAKE_DIRECTORY ${package_out})

foreach(script postinst prerm postrm)
  configure_file(${package_src}/${script}.in ${package_out}/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
endforeach()
configure_file(${package_src}/conffiles.in ${package_out}/conffiles @ONLY)
configure_file(${package_src}/tarvel.desktop.in ${package_out}/tarvel.desktop @ONLY)

# /usr/bin/tarvel: an absolute link, as the two folders lie under different top-level folders.
file(CREATE_LINK ${TARVEL_PREFIX}/Tarvel ${package_out}/tarvel SYMBOLIC)
install(FILES ${package_out}/tarvel DESTINATION /usr/bin COMPONENT desktop)
install(FILES ${package_out}/tarvel.desktop DESTINATION /usr/share/applications COMPONENT desktop)
install(FILES ${PROJECT_SOURCE_DIR}/resources/icons/128-window.png DESTINATION /usr/share/icons/hicolor/64x64/apps
        RENAME tarvel.png COMPONENT desktop)
install(FILES ${package_src}/copyright DESTINATION /usr/share/doc/tarvel COMPONENT desktop)
install(FILES ${package_src}/lintian-overrides DESTINATION /usr/share/lintian/overrides RENAME tarvel
        COMPONENT desktop)
add_custom_command(OUTPUT ${package_out}/changelog.gz
  COMMAND gzip -9nc ${package_src}/changelog > ${package_out}/changelog.gz
  DEPENDS ${package_src}/changelog VERBATIM)
add_custom_target(tarvel_package_changelog ALL DEPENDS ${package_out}/changelog.gz)
install(FILES ${package_out}/changelog.gz DESTINATION /usr/share/doc/tarvel COMPONENT desktop)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tarvel developers <tarvel@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop agent for an encrypted company file store")
# CPack puts the summary first and indents these lines itself; an empty line parts paragraphs.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Tarvel signs the desktop user in to the company server (or, offline, with a
cached encrypted profile) and mounts a virtual drive on which every safe box
appears as a folder; files in boxes with a security level are encrypted on the
fly, and every file access is logged and uploaded to the server.

The package holds the tray agent, its drive helper and the privileged service
Kestrand with its systemd unit.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# fusermount3 mounts the drive for the desktop user; wx3.2-i18n words the toolkit's own buttons
# (a message box's OK) in the interface's language.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fuse3, wx3.2-i18n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${package_out}/postinst ${package_out}/prerm ${package_out}/postrm ${package_out}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# Staged with DESTDIR, so that the install's absolute folders (/usr, /etc, systemd's) land in the
# package as they are; the staged install records nothing in this machine's registry.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${TARVEL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
