# `cmake --install`: the library, its one public header, the tornel command
# (with TORNEL_PROGRAMS),
# a CMake package (find_package(tornel) -> tornel::tornel) and a pkg-config
# file.
include(CMakePackageConfigHelpers)

install(TARGETS tornel EXPORT tornelTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES tornel/tornel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tornel)
if(TORNEL_PROGRAMS)
  install(TARGETS tornel_cmd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT tornelTargets NAMESPACE tornel::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tornel)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tornelConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/tornelConfig.cmake
                              INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tornel)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/tornelConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tornelConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/tornelConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tornel)

# The library is static and written in C++: a C program that embeds it links
# the C++ runtime too.
# The prefix is found from where the file lies, so an installation can move.
file(RELATIVE_PATH TORNEL_PC_TO_PREFIX /x/${CMAKE_INSTALL_LIBDIR}/pkgconfig /x)
configure_file(${CMAKE_CURRENT_LIST_DIR}/tornel.pc.in ${CMAKE_CURRENT_BINARY_DIR}/tornel.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tornel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
