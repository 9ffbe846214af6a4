// tavrin-batch: many managed requests from one file, each exactly once, with
// the settings, configuration file and global flags of tavrin-ctl.

#include <string>
#include <vector>

#include "batch/program.hpp"
#include "commands/app/root.hpp"
#include "platform/platform.hpp"

int main(int argc, char** argv) {
    using namespace tavrin;
    platform::initialiseProcess();
    const std::vector<std::string> argv8 = platform::utf8Arguments(argc, argv);
    std::vector<std::string> args(argv8.begin() + (argv8.empty() ? 0 : 1), argv8.end());
    static batch::BatchProgram& program = *new batch::BatchProgram();
    // An error is said once: a script reading standard error gets one line.
    const int status =
        cmd::runCommandLine(*program.root, program.deps, args, {}, cmd::ErrorEcho::Once);
    platform::finishProcess(status != 0 ? status : program.exitStatus);
}
