#include "windows_glue.hpp"

#include <algorithm>
#include <cstdlib>

#include "harness_base.hpp"

namespace tavrin::test {

using detail::fromEnvironment;

const std::string& windowsProgram() {
    static const std::string program = fromEnvironment("TAVRIN_TEST_WINDOWS_EXE");
    return program;
}

const std::string& windowsLauncher() {
    static const std::string launcher = fromEnvironment("TAVRIN_TEST_WINDOWS_LAUNCHER");
    return launcher;
}

std::string loopbackName() { return windowsProgram().empty() ? "127.0.0.1" : "localhost"; }

std::string wineProgram() {
    const std::string wine = fromEnvironment("TAVRIN_TEST_WINE");
    return wine.empty() ? "/usr/bin/wine" : wine;
}

std::vector<std::string> windowsArguments(const std::vector<std::string>& args,
                                          const std::vector<std::string>& environment) {
    // Wine gives every program its own USERPROFILE, so the launcher sets the
    // one the test chose as HOME, or takes it away when HOME is unset.
    const auto home = std::find_if(environment.begin(), environment.end(),
                                   [](const std::string& e) { return e.starts_with("HOME="); });
    if (home == environment.end()) {
        return launcherArguments(windowsLauncher(), {"--unset", "USERPROFILE"}, args);
    }
    return launcherArguments(windowsLauncher(), {"--set", "USERPROFILE=Z:" + home->substr(5)},
                             args);
}

std::vector<std::string> launcherArguments(const std::string& launcher,
                                           const std::vector<std::string>& options,
                                           const std::vector<std::string>& args) {
    std::vector<std::string> all{launcher};
    all.insert(all.end(), options.begin(), options.end());
    all.push_back("--");
    all.push_back(windowsProgram());
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

std::vector<std::string> windowsEnvironment(std::vector<std::string> environment) {
    // The prefix and the server wine keeps warm come from the test run; a
    // cold start per process would cost a second each. Arguments reach the
    // program as UTF-8 only in a UTF-8 locale.
    for (const char* name : {"WINEPREFIX", "WINEDEBUG", "WINESERVER"}) {
        if (const char* value = std::getenv(name); value != nullptr) {
            environment.push_back(std::string(name) + "=" + value);
        }
    }
    environment.emplace_back("LC_ALL=C.UTF-8");
    return environment;
}

}  // namespace tavrin::test
