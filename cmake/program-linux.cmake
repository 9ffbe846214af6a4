# The Linux program and everything made from it: the link of the executable,
# the sandbox, manual pages and completion scripts, installation and the
# Debian package, fuzzing, tests and benchmarks.
target_link_options(tavrin-ctl PRIVATE -Wl,--as-needed -Wl,-O1 -Wl,-z,pack-relative-relocs)
if(NOT TAVRIN_SANITIZE AND NOT TAVRIN_FUZZ)
  # The sanitizer runtimes want the shared C++ runtime.
  target_link_options(tavrin-ctl PRIVATE -static-libstdc++ -static-libgcc)
  # The C++ runtime needs two rounding-mode calls of the maths library;
  # loading the whole shared library for them is a tenth of the start-up.
  find_library(TAVRIN_LIBM_STATIC NAMES libm.a)
  if(TAVRIN_LIBM_STATIC)
    target_link_options(tavrin-ctl PRIVATE -Wl,-u,fegetround -Wl,-u,fesetround)
    target_link_libraries(tavrin-ctl PRIVATE ${TAVRIN_LIBM_STATIC})
  endif()
endif()
# A position-independent executable has the loader relocate several hundred
# kilobytes of OpenSSL's and the C++ runtime's pointer tables at every start,
# one copied page each: in the self-contained build that is most of the
# start-up. It is linked at a fixed address unless asked otherwise; the C
# library, heap and stack stay randomised.
if(NOT TAVRIN_SYSTEM_CURL AND NOT TAVRIN_PIE AND NOT TAVRIN_SANITIZE AND NOT TAVRIN_FUZZ)
  target_link_options(tavrin-ctl PRIVATE -no-pie)
endif()
# The static TLS library's processor probe is left to its first use (see
# main.cpp): a command that sends nothing never pays for it. Only on x86-64,
# where the library probes again when it is first initialised.
if(NOT TAVRIN_SYSTEM_CURL AND NOT TAVRIN_SANITIZE AND NOT TAVRIN_FUZZ
   AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  target_link_options(tavrin-ctl PRIVATE -Wl,--wrap=OPENSSL_cpuid_setup)
  target_compile_definitions(tavrin-ctl PRIVATE TAVRIN_LAZY_CPU_PROBE)
endif()

# The start-up path's code and our read-only data packed together
# (bench/startup-order.sh writes the order): every first touch of a page of
# the executable is a fault, the dearest part of a start on a virtual
# machine. The order is measured on x86-64 only.
if(NOT TAVRIN_SANITIZE AND NOT TAVRIN_FUZZ AND NOT CMAKE_CROSSCOMPILING)
  foreach(layer core platform json cli settings api commands)
    target_compile_options(tavrin_${layer} PRIVATE -ffunction-sections -fdata-sections)
  endforeach()
  set(TAVRIN_STARTUP_ORDER ${PROJECT_SOURCE_DIR}/cmake/startup-order.ld)
  target_compile_options(tavrin-ctl PRIVATE -ffunction-sections -fdata-sections)
  target_link_options(tavrin-ctl PRIVATE -Wl,-T,${TAVRIN_STARTUP_ORDER})
  set_property(TARGET tavrin-ctl APPEND PROPERTY LINK_DEPENDS ${TAVRIN_STARTUP_ORDER})
endif()

# The batch runner, built from the same layers and installed beside the tool.
add_executable(tavrin-batch src/batch/main.cpp)
target_link_libraries(tavrin-batch PRIVATE tavrin_batch tavrin_all)
set_target_properties(tavrin-batch PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_link_options(tavrin-batch PRIVATE -Wl,--as-needed -Wl,-O1)
if(NOT TAVRIN_SANITIZE AND NOT TAVRIN_FUZZ)
  target_link_options(tavrin-batch PRIVATE -static-libstdc++ -static-libgcc)
endif()

pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

# The local stand-in for the service, built by default so that the README's
# walk-through has it.
add_subdirectory(sandbox)

# Manual pages and completion scripts, generated from the command tree.
include(GNUInstallDirs)
add_executable(tavrin-gen-share tools/gen_share.cpp)
target_link_libraries(tavrin-gen-share PRIVATE tavrin_batch tavrin_all)

# tavrin_share(PROGRAM DIR TARGET): PROGRAM's pages and scripts generated
# into DIR by TARGET, and installed where man and each shell look for them.
function(tavrin_share program dir target)
  add_custom_command(
    OUTPUT ${dir}/.stamp
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${dir}/man
    COMMAND tavrin-gen-share ${program} ${dir}
    COMMAND ${CMAKE_COMMAND} -E touch ${dir}/.stamp
    DEPENDS tavrin-gen-share
    COMMENT "Generating ${program}'s manual pages and completion scripts")
  add_custom_target(${target} ALL DEPENDS ${dir}/.stamp)
  install(DIRECTORY ${dir}/man/ DESTINATION ${CMAKE_INSTALL_MANDIR})
  install(FILES ${dir}/completions/${program}.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${program})
  install(FILES ${dir}/completions/_${program}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
  install(FILES ${dir}/completions/${program}.fish
          DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
endfunction()

install(TARGETS tavrin-ctl tavrin-batch tavrin-sandbox RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The sandbox's shipped scenarios, which its --help and manual page name, so
# that an installed sandbox can play them without the source tree.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/sandbox/scenarios/
        DESTINATION ${CMAKE_INSTALL_DATADIR}/tavrin-sandbox/scenarios FILES_MATCHING PATTERN "*.yaml")
set(TAVRIN_SHARE ${CMAKE_BINARY_DIR}/share)
tavrin_share(tavrin-ctl ${TAVRIN_SHARE} tavrin-share)
# The batch runner's, from its own tree.
tavrin_share(tavrin-batch ${CMAKE_BINARY_DIR}/share-batch tavrin-batch-share)

set(CPACK_PACKAGE_NAME tavrin-ctl)
set(CPACK_PACKAGE_VERSION ${TAVRIN_VERSION})
set(CPACK_PACKAGE_VENDOR "Corvane")
set(CPACK_PACKAGE_CONTACT "tavrin-ctl developers <tavrin-ctl@corvane.cloud>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line client for the Corvane cloud customer API")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Cross-compiled, the package is of the target's architecture (the
# toolchain file names it), not of this machine's.
if(CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TAVRIN_DEPS_ARCH})
endif()
set(CPACK_STRIP_FILES ON)
include(CPack)

if(TAVRIN_FUZZ)
  add_subdirectory(fuzz)
endif()

if(TAVRIN_TESTS AND NOT TAVRIN_FUZZ)
  enable_testing()
  add_subdirectory(tests)
  # Measured on this machine only.
  if(NOT CMAKE_CROSSCOMPILING)
    add_subdirectory(bench)
  endif()
endif()
