# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (posix threads) on Linux.
#
# CORVANE_WINDOWS_DEPS names the prefix that scripts/windows-deps.sh filled with the
# cross-built OpenSSL, libcurl, fmt, utf8proc and GoogleTest; it comes from the cache or
# the environment variable of the same name. The project sets the Wine runner that CTest and
# gtest_discover_tests use to run what it builds.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${_triplet}-windres)
set(CMAKE_AR ${_triplet}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_triplet}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT CORVANE_WINDOWS_DEPS AND DEFINED ENV{CORVANE_WINDOWS_DEPS})
  set(CORVANE_WINDOWS_DEPS "$ENV{CORVANE_WINDOWS_DEPS}")
endif()
# Try-compile projects re-read this file; hand them the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CORVANE_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${_triplet} ${CORVANE_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One static executable: no libgcc, libstdc++ or winpthread DLLs to ship beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
