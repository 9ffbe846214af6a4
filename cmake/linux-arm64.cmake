# Cross-compiling for 64-bit ARM Linux with Debian's aarch64-linux-gnu
# compilers, against the arm64 libraries installed beside this machine's
# (multiarch: /usr/lib/aarch64-linux-gnu) and the C library of the cross
# toolchain (/usr/aarch64-linux-gnu). Programs of the build, and the tests,
# run under qemu-user.
#
# TAVRIN_DEPS_PREFIX: the arm64 dependency prefix (`scripts/build-deps.sh
# arm64` prints it); without it configure runs that script itself.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TAVRIN_DEPS_ARCH arm64)

set(TAVRIN_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${TAVRIN_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TAVRIN_CROSS_TRIPLE}-g++)
set(CMAKE_AR ${TAVRIN_CROSS_TRIPLE}-ar CACHE FILEPATH "archiver")
set(CMAKE_RANLIB ${TAVRIN_CROSS_TRIPLE}-ranlib CACHE FILEPATH "archive indexer")
set(CMAKE_STRIP ${TAVRIN_CROSS_TRIPLE}-strip CACHE FILEPATH "strip")
set(CMAKE_LIBRARY_ARCHITECTURE ${TAVRIN_CROSS_TRIPLE})

# The cross C library's directory first, then the multiarch directories of
# this machine, which hold no library of another architecture under this
# one's name; programs run during the build are this machine's own.
set(CMAKE_FIND_ROOT_PATH /usr/${TAVRIN_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# Package files of arm64 only; cmake/deps-linux.cmake puts the dependency
# prefix's before them once it knows the prefix.
set(ENV{PKG_CONFIG_LIBDIR}
    "/usr/lib/${TAVRIN_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig")

find_program(TAVRIN_QEMU NAMES qemu-aarch64 qemu-aarch64-static)
if(TAVRIN_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TAVRIN_QEMU} -L /usr/${TAVRIN_CROSS_TRIPLE})
endif()
