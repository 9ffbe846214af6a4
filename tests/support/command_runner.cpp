/*
 * Runs one command line in-process against a store that lives only for that call, under
 * environment variables the fixture sets first.
 */
#include "command_runner.hpp"

#include <sstream>

#include "commands/app/root.hpp"

namespace tavrin::test {

CommandOutcome runCommand(FakeApi& api, const std::vector<std::string>& args,
                          std::string_view input) {
    settings::Store store;
    api.readSettings(&store);
    const cmd::Deps deps{store, api};
    auto root = cmd::buildRoot(deps);
    std::istringstream in{std::string(input)};
    std::ostringstream out;
    std::ostringstream err;
    CommandOutcome outcome;
    outcome.status = cmd::runCommandLine(*root, deps, args, {&in, &out, &err});
    // The store ends with this function while the fake lives on, so the fake must drop its pointer
    // before the return.
    api.readSettings(nullptr);
    outcome.out = out.str();
    outcome.err = err.str();
    return outcome;
}

CommandTest::CommandTest() {
    env.set("HOME", home.path());
    env.set("USERPROFILE", home.path());
    for (const char* name :
         {"TAVRIN_API_URL", "TAVRIN_TOKEN", "TAVRIN_ACCOUNT_ID", "TAVRIN_OUTPUT", "TAVRIN_DEBUG"}) {
        env.set(name, std::nullopt);
    }
    env.set("TAVRIN_API_KEY", kKey);
}

}  // namespace tavrin::test
