#pragma once

#include <string>
#include <vector>

namespace tavrin::test {

// Another architecture's build of the program (TAVRIN_TEST_EMULATED_EXE),
// run under its emulator (TAVRIN_TEST_EMULATOR, a qemu-user program) in
// place of TAVRIN_BINARY when both are set; empty for the native program.
const std::string& emulatedProgram();
const std::string& emulator();
// The command line that runs the program under test with `args`: the native
// one as it is, the emulated one behind its emulator.
std::vector<std::string> emulatedArguments(const std::vector<std::string>& args);
// `environment` plus where the emulator finds that architecture's C library
// (QEMU_LD_PREFIX of this test run).
std::vector<std::string> emulatedEnvironment(std::vector<std::string> environment);

}  // namespace tavrin::test
