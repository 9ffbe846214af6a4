/*
 * Holds the manual page of gpu connect. Its text follows the checks and the argument order of
 * sshArgs and the way connect starts ssh, so it has to change with them.
 */
#include "commands/gpu/manual.hpp"

namespace tavrin::cmd {

namespace {

// In the second example @sh puts each word in single quotes, so the shell reads back the same
// seven words, ssh and its six arguments.
constexpr cli::Example kConnectExamples[] = {
    {"Print the ssh command for rental 7001 without connecting: a JSON array of its words.",
     "tavrin-ctl gpu connect 7001 --print", true},
    {"Turn that array into a command line a shell reads back, and print it to keep or paste "
     "(eval \"$command\" would run it).",
     "command=$(tavrin-ctl gpu connect 7001 --print | jq -r '@sh') &&\n"
     "echo \"$command\"",
     true},
};

}  // namespace

// The two variables named here are those of kKeyVariables in connect.cpp.
constinit const cli::Manual kConnectManual{
    .description =
        "Asks for the rental as gpu show does. When it is running and its address, port and "
        "user are well formed, starts ssh from PATH as \"ssh -p PORT -l USER -- ADDRESS\" on "
        "this terminal and waits for it: \"tavrin-ctl gpu connect 7001\" opens the session. "
        "Authentication is ssh's own, with a key registered through ssh_keys create and named "
        "in the rental's ssh_key_ids. ssh does not see TAVRIN_API_KEY or TAVRIN_TOKEN. When ssh "
        "ends with a status other than 0 the command fails with that status in its message.",
    .examples = kConnectExamples,
};

}  // namespace tavrin::cmd
