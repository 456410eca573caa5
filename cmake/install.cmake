# `cmake --install`: the libraries, their one public header, a CMake package
# (find_package(tornel) -> tornel::tornel, the shared library when it was
# built, and tornel::tornel_static), pkg-config files (tornel, and
# tornel-static for the archive), and with TORNEL_PROGRAMS the tornel
# command and its manual page. Each file belongs to the component of the
# Debian package it goes into (package.cmake): lib (libtornel0), dev
# (libtornel-dev, with the manual page tornel(3)) and cmd (tornel).
include(CMakePackageConfigHelpers)

set_target_properties(tornel PROPERTIES EXPORT_NAME tornel_static)
install(TARGETS tornel EXPORT tornelTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
if(TORNEL_SHARED)
  set_target_properties(tornel_shared PROPERTIES EXPORT_NAME tornel)
  install(TARGETS tornel_shared EXPORT tornelTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev)
endif()
install(FILES tornel/tornel.h tornel/tornel.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tornel COMPONENT dev)
# The library's manual page, tornel(3), goes with the header.
set(TORNEL_LIB_MAN_PAGE ${CMAKE_CURRENT_BINARY_DIR}/tornel.3.gz)
add_custom_command(OUTPUT ${TORNEL_LIB_MAN_PAGE}
                   COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/docs/man/tornel.3 > ${TORNEL_LIB_MAN_PAGE}
                   DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/tornel.3 VERBATIM)
add_custom_target(tornel_lib_man ALL DEPENDS ${TORNEL_LIB_MAN_PAGE})
install(FILES ${TORNEL_LIB_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)

if(TORNEL_PROGRAMS)
  install(TARGETS tornel_cmd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cmd)
  # Compressed, as man finds it either way and Debian's packages have it.
  set(TORNEL_MAN_PAGE ${CMAKE_CURRENT_BINARY_DIR}/tornel.1.gz)
  add_custom_command(OUTPUT ${TORNEL_MAN_PAGE}
                     COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/docs/man/tornel.1 > ${TORNEL_MAN_PAGE}
                     DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/tornel.1 VERBATIM)
  add_custom_target(tornel_man ALL DEPENDS ${TORNEL_MAN_PAGE})
  install(FILES ${TORNEL_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT cmd)
endif()

install(EXPORT tornelTargets NAMESPACE tornel::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tornel COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tornelConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/tornelConfig.cmake
                              INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tornel)
# Before 1.0 a minor version may change the interface.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/tornelConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tornelConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/tornelConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tornel COMPONENT dev)

# The library is written in C++: a C program that links the archive links
# the C++ runtime too, which the shared library names itself.
# The prefix is found from where the file lies, so an installation can move.
file(RELATIVE_PATH TORNEL_PC_TO_PREFIX /x/${CMAKE_INSTALL_LIBDIR}/pkgconfig /x)
if(TORNEL_SHARED)
  set(TORNEL_PC_LIBS "-L\${libdir} -ltornel")
  set(TORNEL_PC_LIBS_PRIVATE "-lstdc++ -pthread${TORNEL_COMPRESS_PC}")
else()
  set(TORNEL_PC_LIBS "-L\${libdir} -ltornel -lstdc++ -pthread${TORNEL_COMPRESS_PC}")
  set(TORNEL_PC_LIBS_PRIVATE "")
endif()
set(TORNEL_PC_NAME tornel)
configure_file(${CMAKE_CURRENT_LIST_DIR}/tornel.pc.in ${CMAKE_CURRENT_BINARY_DIR}/tornel.pc @ONLY)
# The archive by its file name, also where the shared library lies beside it.
set(TORNEL_PC_NAME tornel-static)
set(TORNEL_PC_LIBS "-L\${libdir} -l:libtornel.a -lstdc++ -pthread${TORNEL_COMPRESS_PC}")
set(TORNEL_PC_LIBS_PRIVATE "")
configure_file(${CMAKE_CURRENT_LIST_DIR}/tornel.pc.in ${CMAKE_CURRENT_BINARY_DIR}/tornel-static.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tornel.pc ${CMAKE_CURRENT_BINARY_DIR}/tornel-static.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
