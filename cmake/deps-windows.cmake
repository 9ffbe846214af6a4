# The Windows build's libraries. Cross-built with cmake/mingw-w64.cmake:
# libcurl over Schannel, nghttp2, zlib, yaml-cpp and GoogleTest from Debian's
# sources (scripts/build-windows-deps.sh, cached outside the build
# directory), all static, and the C++ runtime and winpthread too, so that the
# executable needs only the DLLs that come with Windows. No OpenSSL: TLS and
# trust are Windows' own.
if(TAVRIN_FUZZ OR TAVRIN_SANITIZE OR TAVRIN_SYSTEM_CURL)
  message(FATAL_ERROR "TAVRIN_FUZZ, TAVRIN_SANITIZE and TAVRIN_SYSTEM_CURL are for Linux builds")
endif()

set(deps_prefix "${TAVRIN_DEPS_PREFIX}")
if(NOT deps_prefix)
  tavrin_deps_prefix(build-windows-deps.sh "" deps_prefix)
  # The toolchain file could not add it without the prefix.
  list(APPEND CMAKE_FIND_ROOT_PATH ${deps_prefix})
endif()
add_link_options(-static)

tavrin_import_curl(${deps_prefix} ${deps_prefix}/lib/libz.a)
# What libcurl's own export names: sockets, timers, the registry, the
# certificate store and the random source.
target_link_libraries(tavrin_curl INTERFACE ws2_32 winmm advapi32 crypt32 bcrypt)

find_package(yaml-cpp CONFIG REQUIRED)
set(TAVRIN_YAMLCPP yaml-cpp)
# toml++'s headers are in the dependency prefix, beside libcurl's.
set(TAVRIN_SETTINGS_INCLUDES ${deps_prefix}/include)
