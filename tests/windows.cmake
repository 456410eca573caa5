# The tests of the Windows build (cross-built with MinGW-w64, run under
# Wine): the unit tests, the Windows platform's own tests, and the programs
# that the end-to-end tests of the Linux build start through Wine
# (TORNEL_E2E_WINDOWS, see e2e/harness.cc). GoogleTest is built here from
# its sources with the same compiler.
set(TORNEL_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources, built with this toolchain")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(${TORNEL_GTEST_SOURCE} ${CMAKE_CURRENT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
include(GoogleTest)

# Unit tests that speak to POSIX itself (descriptors, signals, fork,
# permissions bits, Unix sockets) and so cannot build for Windows;
# docs/windows.md lists them with why.
set(TORNEL_POSIX_ONLY_UNIT_TESTS body cpp_face date dir_listing event_wait fs_cache listen_fd restart servers template
                                  threads tls)
file(GLOB UNIT_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/unit/*_test.cc)
foreach(name IN LISTS TORNEL_POSIX_ONLY_UNIT_TESTS)
  list(REMOVE_ITEM UNIT_TEST_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/${name}_test.cc)
endforeach()
file(GLOB WIN32_UNIT_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/win32/*_test.cc)
add_executable(unit_tests ${UNIT_TEST_SOURCES} ${WIN32_UNIT_TEST_SOURCES})
target_link_libraries(unit_tests PRIVATE tornel gtest_main)
gtest_discover_tests(unit_tests DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 120)

# The embedding programs of the end-to-end tests, as .exe.
foreach(name auth_server embed_server route_server two_roots_server)
  add_executable(${name} e2e/${name}.cc)
  target_link_libraries(${name} PRIVATE tornel)
endforeach()
foreach(name stream worker handlers ws_echo two_servers)
  add_executable(${name}_example ${PROJECT_SOURCE_DIR}/examples/${name}.cc)
  target_link_libraries(${name}_example PRIVATE tornel)
endforeach()

# The interpreter that the tests of scripts name on a script's first line.
add_executable(cgi_interpreter e2e/cgi_interpreter.cc)
