# Cross-compiling for 64-bit Windows with Debian's mingw-w64 compilers, the
# posix threads flavour (std::thread and std::mutex need it). Tests run
# through wine.
#
# TAVRIN_DEPS_PREFIX: the cross-built dependencies (scripts/build-windows-deps.sh
# prints it); without it the project's CMakeLists.txt runs that script itself.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TAVRIN_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TAVRIN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TAVRIN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TAVRIN_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${TAVRIN_MINGW_TRIPLE}-ar CACHE FILEPATH "archiver")
set(CMAKE_RANLIB ${TAVRIN_MINGW_TRIPLE}-ranlib CACHE FILEPATH "archive indexer")

# Headers, libraries and package files come only from the mingw sysroot and
# the dependency cache, never from the build machine's /usr; programs run
# during the build are the build machine's own.
set(CMAKE_FIND_ROOT_PATH /usr/${TAVRIN_MINGW_TRIPLE})
# Try-compiles read this file again and need the same value.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAVRIN_DEPS_PREFIX)
if(TAVRIN_DEPS_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${TAVRIN_DEPS_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian's /usr/bin/wine starts 64-bit programs with wine64 when the 32-bit
# loader is not installed; a plain wine64 on the path is taken first.
find_program(TAVRIN_WINE NAMES wine64 wine)
if(TAVRIN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TAVRIN_WINE})
endif()
