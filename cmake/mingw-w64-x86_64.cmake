# Cross-building for 64-bit Windows with MinGW-w64 (Debian's mingw-w64,
# its posix-threads compilers, which give std::thread and std::mutex):
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# The programs link the compiler's run-time statically, so that each .exe
# runs on its own (under Wine too) without the MinGW DLLs beside it. Tests
# run their programs through Wine (CMAKE_CROSSCOMPILING_EMULATOR).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TORNEL_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TORNEL_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TORNEL_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TORNEL_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${TORNEL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
find_program(TORNEL_WINE NAMES wine wine64)
if(TORNEL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TORNEL_WINE})
endif()
