#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

// Starting another program and waiting for it.
namespace tavrin::platform {

// Where a child's output goes. Null: the process's own descriptor, handed to
// the child directly so a terminal stays a terminal for it. A stream: the
// child writes into a pipe that is copied into it.
struct ChildOutput {
    std::ostream* out = nullptr;
    std::ostream* err = nullptr;
};

// How a child ended.
struct ChildEnd {
    bool exited = true;      // false: ended by a signal
    std::uint64_t code = 0;  // exit code, or the signal number
};

// Starts the program found by `name` on the search path (no shell: the
// arguments reach it as they are, after argv[0] = name) with the process's
// own standard input, and waits for it to end. The child inherits the
// environment except the variables named in `withheld` (names compared as
// the system does: without regard to case on Windows). While it runs,
// interrupt and quit from the terminal are left to the child. When the
// context ends, the child is killed. Fails only when the program cannot be
// found or started, with a message that names it.
Result<ChildEnd> runProgram(const Context& context, std::string_view name,
                            const std::vector<std::string>& args, ChildOutput output,
                            const std::vector<std::string>& withheld = {});

}  // namespace tavrin::platform
