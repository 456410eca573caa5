# Debian packages made by CPack from the install components
# (cpack -G DEB in the build folder, or `cmake --build build --target package`):
#   libtornel0     the shared library libtornel.so.MAJOR
#   libtornel-dev  the header, libtornel.a, the libtornel.so link, the
#                  pkg-config files, the CMake package and the manual
#                  page tornel(3)
#   tornel         the tornel command and its manual page tornel(1)
# Each holds what `cmake --install` installs of its component, under /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tornel)
set(CPACK_PACKAGE_VENDOR "tornel")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "tornel maintainers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Each package's dependencies on the system's libraries are read from its
# binaries (dpkg-shlibdeps); libssl3 is loaded at run time for TLS alone.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file for the packages built on the shared library; ldconfig runs
# when it is installed and removed.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# The programs and the shared library without their symbol tables, as
# Debian ships them (the archive keeps what linking needs).
set(CPACK_STRIP_FILES ON)

set(CPACK_COMPONENTS_ALL dev)
if(TORNEL_SHARED)
  list(APPEND CPACK_COMPONENTS_ALL lib)
endif()
if(TORNEL_PROGRAMS)
  list(APPEND CPACK_COMPONENTS_ALL cmd)
endif()

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libtornel${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIB_PACKAGE_RECOMMENDS libssl3)
string(CONCAT CPACK_DEBIAN_LIB_DESCRIPTION
    "small single-threaded embedded HTTP/1.1 server library\n"
    "tornel serves HTTP/1.1 from inside a program: handlers registered for\n"
    "exact paths and routes, streamed answers, WebSocket endpoints, page\n"
    "templates, static files with byte ranges and conditional GET, directory\n"
    "listings, HTTP Digest authentication, CGI scripts and TLS.\n"
    "\n"
    "This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libtornel-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
if(TORNEL_SHARED)
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libtornel${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
endif()
string(CONCAT CPACK_DEBIAN_DEV_DESCRIPTION
    "small single-threaded embedded HTTP/1.1 server library (development files)\n"
    "tornel serves HTTP/1.1 from inside a program, from C or C++.\n"
    "\n"
    "This package holds the header tornel/tornel.h, the static library, and\n"
    "the pkg-config files (tornel, tornel-static) and CMake package\n"
    "(find_package(tornel): tornel::tornel, tornel::tornel_static) to build\n"
    "against either library, and the manual page tornel(3).")

set(CPACK_DEBIAN_CMD_PACKAGE_NAME tornel)
set(CPACK_DEBIAN_CMD_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_CMD_PACKAGE_RECOMMENDS libssl3)
string(CONCAT CPACK_DEBIAN_CMD_DESCRIPTION
    "small HTTP/1.1 server for a folder\n"
    "The tornel command serves a folder over HTTP/1.1 (and HTTPS with a\n"
    "certificate): static files with byte ranges and conditional GET,\n"
    "directory listings, CGI scripts and HTTP Digest authentication, with\n"
    "options on the command line or in a configuration file. See tornel(1).")

include(CPack)
