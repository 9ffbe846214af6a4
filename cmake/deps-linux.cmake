# The Linux build's libraries. By default the executable is self-contained:
# libcurl and nghttp2 built from Debian's sources with only what the program
# uses (scripts/build-deps.sh, cached outside the build directory), OpenSSL,
# zlib, yaml-cpp and the C++ runtime linked in; only the C library stays
# shared. Packagers link the system's shared libcurl instead.
# Cross-compiled (cmake/linux-ARCH.cmake sets TAVRIN_DEPS_ARCH), it is
# always the self-contained build, with that architecture's prefix.
find_package(PkgConfig REQUIRED)
if(CMAKE_CROSSCOMPILING AND TAVRIN_SYSTEM_CURL)
  message(FATAL_ERROR "a cross build links the self-contained libcurl")
endif()
if(NOT TAVRIN_SYSTEM_CURL)
  set(deps_prefix "${TAVRIN_DEPS_PREFIX}")
  if(NOT deps_prefix)
    tavrin_deps_prefix(build-deps.sh
      "; configure with -DTAVRIN_SYSTEM_CURL=ON to link the system's libcurl" deps_prefix
      ${TAVRIN_DEPS_ARCH})
  endif()
  if(CMAKE_CROSSCOMPILING)
    set(ENV{PKG_CONFIG_LIBDIR} "${deps_prefix}/lib/pkgconfig:$ENV{PKG_CONFIG_LIBDIR}")
  endif()
endif()
pkg_check_modules(YAMLCPP REQUIRED IMPORTED_TARGET yaml-cpp)

if(TAVRIN_SYSTEM_CURL)
  pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
  find_package(OpenSSL REQUIRED)
  set(TAVRIN_CURL PkgConfig::CURL)
else()
  set(THREADS_PREFER_PTHREAD_FLAG ON)
  find_package(Threads REQUIRED)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  find_package(OpenSSL REQUIRED)
  find_library(TAVRIN_ZLIB_STATIC NAMES libz.a REQUIRED)
  tavrin_import_curl(${deps_prefix} ${TAVRIN_ZLIB_STATIC})
  target_link_libraries(tavrin_curl INTERFACE OpenSSL::SSL OpenSSL::Crypto tavrin_zlib
                        ${CMAKE_DL_LIBS} Threads::Threads)
endif()

# Fewer shared objects to map and relocate at every start: yaml-cpp is linked
# in when a static archive is there. The self-contained build takes the one
# of its dependency prefix, built so that it sets up no standard streams at
# start-up.
if(deps_prefix AND EXISTS ${deps_prefix}/lib/libyaml-cpp.a)
  set(TAVRIN_YAMLCPP ${deps_prefix}/lib/libyaml-cpp.a)
else()
  find_library(YAMLCPP_STATIC NAMES libyaml-cpp.a)
  if(YAMLCPP_STATIC)
    set(TAVRIN_YAMLCPP ${YAMLCPP_STATIC})
  else()
    set(TAVRIN_YAMLCPP PkgConfig::YAMLCPP)
  endif()
endif()
if(NOT TAVRIN_YAMLCPP STREQUAL "PkgConfig::YAMLCPP")
  set(TAVRIN_SETTINGS_INCLUDES ${YAMLCPP_INCLUDE_DIRS})
endif()
