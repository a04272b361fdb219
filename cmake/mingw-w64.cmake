# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64-posix:
# the POSIX thread model, which std::thread and std::mutex need).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(DROPWAVE_MINGW_TRIPLET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${DROPWAVE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DROPWAVE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${DROPWAVE_MINGW_TRIPLET}-windres)

# Libraries and headers come from the mingw sysroot only, never from the build machine's /usr.
set(CMAKE_FIND_ROOT_PATH /usr/${DROPWAVE_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
