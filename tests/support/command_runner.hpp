#pragma once

// Runs command lines through the real command tree in the test's own
// process, with scripted clients instead of the network.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "fake_api.hpp"
#include "scratch.hpp"

namespace tavrin::test {

// What a run leaves: exactly what the program would exit with and print.
struct CommandOutcome {
    int status = 0;
    std::string out;
    std::string err;
};

// One command line (the words after the program name) as the program runs
// it, but with a fresh store the fake clients read, `input` as standard
// input and strings as standard output and error.
CommandOutcome runCommand(FakeApi& api, const std::vector<std::string>& args,
                          std::string_view input = {});

// A home directory of the test's own, no TAVRIN_ variable but the key, and
// the clients the test scripts.
class CommandTest : public ::testing::Test {
  protected:
    static constexpr const char* kKey = "test-key-1234";

    CommandTest();

    CommandOutcome run(const std::vector<std::string>& args, std::string_view input = {}) {
        return runCommand(api, args, input);
    }
    // The configuration file a save writes when none is in use.
    std::string savedConfig() const { return home.read(".tavrin-ctl.yaml"); }

    TempDir home;
    ScopedEnv env;
    FakeApi api;
};

}  // namespace tavrin::test
