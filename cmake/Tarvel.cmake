# Helpers that keep every folder's CMakeLists.txt down to a line or two.

# Adds each listed folder that has a CMakeLists.txt.
function(tarvel_add_folders)
  foreach(folder IN LISTS ARGN)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/CMakeLists.txt)
      add_subdirectory(${folder})
    endif()
  endforeach()
endfunction()

# tarvel_library(NAME [DEPS public libs...] [PRIVATE_DEPS libs...])
# A static library of every .cpp in the calling folder. Headers are included by their path from the
# repository root ("Common/crypto/ZQ_PD_Crypto_AES.h"), so every library exports the root.
function(tarvel_library name)
  cmake_parse_arguments(A "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  if(sources)
    add_library(${name} STATIC ${sources} ${headers})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE ${headers})
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# tarvel_test(NAME SOURCES files... [LIBS libs...] [TIMEOUT seconds] [LABELS labels...] [PREFIX text])
# One GoogleTest executable; every test case becomes its own CTest test with a time-out, its name
# led by PREFIX when the same tests are built twice.
function(tarvel_test name)
  cmake_parse_arguments(A "" "TIMEOUT;PREFIX" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 60)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} tarvel_testsupport GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    TEST_PREFIX "${A_PREFIX}"
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}")
endfunction()

# tarvel_mount_test(BASE SOURCES files... [LIBS libs...] [TIMEOUT seconds] [LABELS labels...]
#                   [USER_FILTER gtest-filter] [USER_PROGRAMS NAME=program...])
# Tests of real FUSE mounts, built twice (tests/platform/dokan/FuseTransport.h): BASE_test keeps its
# mounts' requests on the FUSE device, BASE_ring_test (tests named "Ring.…") takes them over io_uring.
# With USER_FILTER, the tests of BASE_test it selects also run as the desktop user, unprivileged,
# through tests/support/as-desktop-user.sh (tests named "User.…", label "user"); each NAME=program
# of USER_PROGRAMS is handed to the wrapper, which sets NAME to a copy that user can run.
# Sets TARVEL_MOUNT_TEST_TARGETS to both targets.
function(tarvel_mount_test base)
  cmake_parse_arguments(A "" "TIMEOUT;USER_FILTER" "SOURCES;LIBS;LABELS;USER_PROGRAMS" ${ARGN})
  set(targets)
  foreach(ring 0 1)
    if(ring)
      set(target ${base}_ring_test)
      set(prefix "Ring.")
    else()
      set(target ${base}_test)
      set(prefix "")
    endif()
    tarvel_test(${target} SOURCES ${A_SOURCES} ${PROJECT_SOURCE_DIR}/tests/platform/dokan/FuseTransport.cpp
                LIBS ${A_LIBS} TIMEOUT ${A_TIMEOUT} LABELS ${A_LABELS} PREFIX "${prefix}")
    target_compile_definitions(${target} PRIVATE TARVEL_TEST_FUSE_RING=${ring})
    list(APPEND targets ${target})
  endforeach()
  if(A_USER_FILTER)
    # The same binary once more, started through the wrapper: the discovery takes the wrapper from
    # this property when it is called, so the tests discovered above stay as they are.
    set(wrapper ${PROJECT_SOURCE_DIR}/tests/support/as-desktop-user.sh)
    foreach(program IN LISTS A_USER_PROGRAMS)
      list(APPEND wrapper --with ${program})
    endforeach()
    set_property(TARGET ${base}_test PROPERTY CROSSCOMPILING_EMULATOR ${wrapper})
    gtest_discover_tests(${base}_test
      TEST_PREFIX "User."
      TEST_FILTER "${A_USER_FILTER}"
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS user)
    set_property(TARGET ${base}_test PROPERTY CROSSCOMPILING_EMULATOR)
  endif()
  set(TARVEL_MOUNT_TEST_TARGETS ${targets} PARENT_SCOPE)
endfunction()

# A test binary that mounts volumes served by tarvel-passthrough-host (tests/platform/dokan).
function(tarvel_uses_passthrough_host target)
  add_dependencies(${target} tarvel-passthrough-host)
  target_compile_definitions(${target} PRIVATE
    TARVEL_PASSTHROUGH_HOST="$<TARGET_FILE:tarvel-passthrough-host>")
endfunction()
