/*
 * Reads the emulator settings from the environment once and builds the argument list and
 * environment for running the program under test through that emulator.
 */
#include "emulated_program.hpp"

#include <cstdlib>

#include "harness_base.hpp"

namespace tavrin::test {

using detail::fromEnvironment;

const std::string& emulatedProgram() {
    // An executable given without an emulator is ignored, so this one string tells whether an
    // emulated run is fully configured.
    static const std::string program = fromEnvironment("TAVRIN_TEST_EMULATOR").empty()
                                           ? ""
                                           : fromEnvironment("TAVRIN_TEST_EMULATED_EXE");
    return program;
}

const std::string& emulator() {
    static const std::string program = fromEnvironment("TAVRIN_TEST_EMULATOR");
    return program;
}

std::vector<std::string> emulatedArguments(const std::vector<std::string>& args) {
    std::vector<std::string> all{emulatedProgram()};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

std::vector<std::string> emulatedEnvironment(std::vector<std::string> environment) {
    if (const char* prefix = std::getenv("QEMU_LD_PREFIX"); prefix != nullptr) {
        environment.push_back(std::string("QEMU_LD_PREFIX=") + prefix);
    }
    return environment;
}

}  // namespace tavrin::test
