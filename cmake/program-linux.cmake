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
target_link_libraries(tavrin-gen-share PRIVATE tavrin_all)
set(TAVRIN_SHARE ${CMAKE_BINARY_DIR}/share)
add_custom_command(
  OUTPUT ${TAVRIN_SHARE}/.stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${TAVRIN_SHARE}/man
  COMMAND tavrin-gen-share ${TAVRIN_SHARE}
  COMMAND ${CMAKE_COMMAND} -E touch ${TAVRIN_SHARE}/.stamp
  DEPENDS tavrin-gen-share
  COMMENT "Generating manual pages and completion scripts")
add_custom_target(tavrin-share ALL DEPENDS ${TAVRIN_SHARE}/.stamp)

install(TARGETS tavrin-ctl tavrin-batch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${TAVRIN_SHARE}/man/ DESTINATION ${CMAKE_INSTALL_MANDIR})
# Where each shell looks for completions that packages provide.
install(FILES ${TAVRIN_SHARE}/completions/tavrin-ctl.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME tavrin-ctl)
install(FILES ${TAVRIN_SHARE}/completions/_tavrin-ctl
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${TAVRIN_SHARE}/completions/tavrin-ctl.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

# The batch runner's pages and scripts, from its own tree.
add_executable(tavrin-batch-gen-share src/batch/gen_share.cpp)
target_link_libraries(tavrin-batch-gen-share PRIVATE tavrin_batch tavrin_all)
set(TAVRIN_BATCH_SHARE ${CMAKE_BINARY_DIR}/share-batch)
add_custom_command(
  OUTPUT ${TAVRIN_BATCH_SHARE}/.stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${TAVRIN_BATCH_SHARE}/man
  COMMAND tavrin-batch-gen-share ${TAVRIN_BATCH_SHARE}
  COMMAND ${CMAKE_COMMAND} -E touch ${TAVRIN_BATCH_SHARE}/.stamp
  DEPENDS tavrin-batch-gen-share
  COMMENT "Generating tavrin-batch's manual pages and completion scripts")
add_custom_target(tavrin-batch-share ALL DEPENDS ${TAVRIN_BATCH_SHARE}/.stamp)
install(DIRECTORY ${TAVRIN_BATCH_SHARE}/man/ DESTINATION ${CMAKE_INSTALL_MANDIR})
install(FILES ${TAVRIN_BATCH_SHARE}/completions/tavrin-batch.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME tavrin-batch)
install(FILES ${TAVRIN_BATCH_SHARE}/completions/_tavrin-batch
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${TAVRIN_BATCH_SHARE}/completions/tavrin-batch.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

set(CPACK_PACKAGE_NAME tavrin-ctl)
set(CPACK_PACKAGE_VERSION ${TAVRIN_VERSION})
set(CPACK_PACKAGE_VENDOR "Corvane")
set(CPACK_PACKAGE_CONTACT "tavrin-ctl developers <tavrin-ctl@corvane.cloud>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line client for the Corvane cloud customer API")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)

if(TAVRIN_FUZZ)
  add_subdirectory(fuzz)
endif()

if(TAVRIN_TESTS AND NOT TAVRIN_FUZZ)
  enable_testing()
  add_subdirectory(tests)
  add_subdirectory(bench)
endif()
