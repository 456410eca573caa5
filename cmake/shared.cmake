# libtornel.so.MAJOR, made of the static library's objects (which are
# position-independent), so that nothing is compiled twice. It exports the
# public header's tornel_ calls alone (libtornel.map). Where it is built,
# tornel::tornel names it, as in the installed CMake package; the static
# library stays `tornel` in this tree and tornel::tornel_static.
add_library(tornel::tornel_static ALIAS tornel)
if(TORNEL_SHARED)
  add_library(tornel_shared SHARED $<TARGET_OBJECTS:tornel>)
  set(TORNEL_EXPORTS_MAP ${CMAKE_CURRENT_LIST_DIR}/libtornel.map)
  set_target_properties(tornel_shared PROPERTIES
    OUTPUT_NAME tornel
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    LINKER_LANGUAGE CXX
    LINK_DEPENDS ${TORNEL_EXPORTS_MAP})
  # Every name it uses is found at its own link: none is left for the
  # program to provide.
  target_link_options(tornel_shared PRIVATE "LINKER:--version-script=${TORNEL_EXPORTS_MAP}"
                                            "LINKER:--no-undefined")
  target_link_libraries(tornel_shared PUBLIC Threads::Threads)
  target_include_directories(tornel_shared PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
                                                  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  add_library(tornel::tornel ALIAS tornel_shared)
else()
  add_library(tornel::tornel ALIAS tornel)
endif()
