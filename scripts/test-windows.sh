#!/usr/bin/env bash
# Builds the Windows executable and its unit tests (scripts/build-windows.sh),
# runs the unit tests under wine, then the end-to-end suite against the
# Windows executable. Arguments go to ctest (for example -R Json).
set -euo pipefail
cd "$(dirname "$0")/.."

# Warnings stop the build here, as in scripts/test.sh.
./scripts/build-windows.sh -DTAVRIN_WERROR=ON

# A prefix of its own for this run, and one wineserver kept warm for all the
# tests: a cold start costs about a second per process, a warm one a tenth.
export WINEPREFIX WINEDEBUG=-all
start_wine() {
  WINEPREFIX=$(mktemp -d /tmp/tavrin-wine.XXXXXX)
  # Output detached: wine's services inherit the descriptors, and ctest
  # would wait on a pipe they hold open.
  (wineserver -p; wine wineboot) </dev/null >/dev/null 2>&1
}
stop_wine() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap stop_wine EXIT
start_wine

# Once in a while wine does not start a process, or every TLS connection of
# a whole run fails under a fresh prefix, the same program passing in the
# next; one more run in a new prefix tells that apart from a fault, which
# fails both.
twice_under_wine() {  # twice_under_wine WHAT COMMAND [COMMAND THE SECOND TIME]
  if ! "$2"; then
    echo "$1 under wine failed; running it once more in a new prefix" >&2
    stop_wine
    start_wine
    "${3:-$2}"
  fi
}

# A unit test that wine did not start fails in a few hundredths of a second
# without a line of output; the second time only what failed runs again.
ctest_args=("$@")
run_units() { ctest --test-dir build-win -j2 --output-on-failure "${ctest_args[@]}"; }
rerun_units() { run_units --rerun-failed; }
twice_under_wine "the unit tests" run_units rerun_units

# The end-to-end suite of the Linux build, run against tavrin-ctl.exe: the
# test servers stay native, the program runs under wine. Left out, each for
# a reason of the platform rather than of the program:
#   POSIX modes and symbolic links, which Windows files do not have:
#     LoginVerifiesThenSavesAPrivateFile, SavingRefusesLinks...,
#     Download.WritesANewPrivateFileAndReports (also a backslash in a name);
#   file names that Windows cannot hold (quotes, control characters):
#     TranscribeSendsTheFormByteForByte, FileNameIsTheLastPathElementEscaped;
#   a directory, which Windows does not open as a file, and the system's
#   wording of file errors: LocalChecksInOrder..., TranscribeChecksKeyFile...,
#     LocalProblemsAreReportedBeforeAnyRequest;
#   the Windows wording of the home and path messages, checked in Windows.*:
#     MissingHomeIsReportedOnceWithoutUsage, DiscoveryFormatsAndDebugReport;
#   shell-script stand-ins for ssh and a real sshd (Windows.* has ssh.exe);
#   pseudo-terminals: ...OnATerminalOnly;
#   an IP address as the server's name, which wine's TLS does not match
#     against a certificate: ApiUrlPrecedenceAndForms, and the nginx check
#     of the Linux executable (SelfContained.*);
#   the cases that wait out real minute-long limits (*Slow*).
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_TESTS=ON \
    -DTAVRIN_WERROR=ON >/dev/null
fi
ninja -C build tests/e2e_tests tests/workflow_tests
excluded=(
  'ConfigCommands.LoginVerifiesThenSavesAPrivateFile'
  'ConfigCommands.SavingRefusesLinksAndKeepsTheOldFileOnFailure'
  'Download.WritesANewPrivateFileAndReports'
  'Submit.TranscribeSendsTheFormByteForByte'
  'Upload.FileNameIsTheLastPathElementEscaped'
  'Submit.LocalChecksInOrderAndWithoutAnyRequest'
  'Submit.TranscribeChecksKeyFileAndSize'
  'Upload.LocalProblemsAreReportedBeforeAnyRequest'
  'Cli.MissingHomeIsReportedOnceWithoutUsage'
  'ConfigCommands.DiscoveryFormatsAndDebugReport'
  'Connect.SshGetsExactlySixArgumentsOurStdinAndOurStreams'
  'Connect.SshGetsOurEnvironmentWithoutTheKey'
  'Connect.NonZeroExitIsReportedAsExitStatus'
  'Connect.SshThatIsNotFoundOrCannotStartIsNamed'
  'Connect.RealSessionRunsCommandsFromStandardInput'
  'Connect.RealSessionGetsNoKeyFromOurEnvironment'
  '*OnATerminalOnly'
  'Commands.ApiUrlPrecedenceAndForms'
  'SelfContained.*'
  '*Slow*'
)
filter="-$(IFS=:; echo "${excluded[*]}")"
run_e2e() {
  TAVRIN_TEST_WINDOWS_EXE=$PWD/build-win/tavrin-ctl.exe \
  TAVRIN_TEST_WINDOWS_LAUNCHER=$PWD/build-win/tests/test_launcher.exe \
  TAVRIN_TEST_WINDOWS_TOOLS=$PWD/build-win/tests \
    build/tests/e2e_tests --gtest_filter="$filter" --gtest_brief=1
}
twice_under_wine "the end-to-end suite" run_e2e

# The batch runner's Windows executable under wine against the real sandbox
# (tests/workflow/batch_windows_test.cpp): a run to its end, then one that
# finds nothing to do.
run_batch() {
  TAVRIN_TEST_WINDOWS_BATCH=$PWD/build-win/tavrin-batch.exe \
    build/tests/workflow_tests --gtest_filter='BatchUnderWine.*' --gtest_brief=1
}
twice_under_wine "the batch runner" run_batch
