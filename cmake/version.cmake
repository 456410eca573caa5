# The version is project()'s, the one place it is set. tornel/tornel.h
# writes the same numbers, so that it stays a plain header that needs no
# file made by the build; configuring stops when the two differ.
file(STRINGS ${PROJECT_SOURCE_DIR}/tornel/tornel.h TORNEL_HEADER_VERSION_LINES
     REGEX "^#define TORNEL_VERSION_(MAJOR|MINOR|PATCH) ")
foreach(part MAJOR MINOR PATCH)
  if(NOT TORNEL_HEADER_VERSION_LINES MATCHES "TORNEL_VERSION_${part} +([0-9]+)")
    message(FATAL_ERROR "tornel/tornel.h defines no TORNEL_VERSION_${part}")
  endif()
  if(NOT CMAKE_MATCH_1 EQUAL PROJECT_VERSION_${part})
    message(FATAL_ERROR "tornel/tornel.h says TORNEL_VERSION_${part} ${CMAKE_MATCH_1}, project() says "
                        "${PROJECT_VERSION_${part}} (version ${PROJECT_VERSION}): change both")
  endif()
endforeach()
