#pragma once

#include <string>
#include <vector>

namespace tavrin::test {

// The Windows program under test (TAVRIN_TEST_WINDOWS_EXE), run through wine
// (TAVRIN_TEST_WINE, default /usr/bin/wine) and the test launcher
// (TAVRIN_TEST_WINDOWS_LAUNCHER) in place of TAVRIN_BINARY when set; empty
// for the native program.
const std::string& windowsProgram();
const std::string& windowsLauncher();
std::string wineProgram();
// The wine command's arguments for running the Windows program with `args`
// in `environment`: HOME there becomes its USERPROFILE.
std::vector<std::string> windowsArguments(const std::vector<std::string>& args,
                                          const std::vector<std::string>& environment);
// The same through `launcher` (the test launcher under some name) with its
// environment options ("--set NAME=VALUE", "--unset NAME").
std::vector<std::string> launcherArguments(const std::string& launcher,
                                           const std::vector<std::string>& options,
                                           const std::vector<std::string>& args);
// `environment` plus the wine settings of this test run.
std::vector<std::string> windowsEnvironment(std::vector<std::string> environment);

// The server's host in URLs: "127.0.0.1", or "localhost" for the Windows
// program, whose TLS under wine does not match an IP address against the
// certificate's names.
std::string loopbackName();

}  // namespace tavrin::test
