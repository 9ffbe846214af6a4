/*
 * Builds the `version` command, whose run handler joins the three build constants into one
 * labelled three-line text and passes it to the invocation's writeOut, returning that call's
 * status as its own.
 */
#include "commands/version/version.hpp"

#include "core/build_info.hpp"

namespace tavrin::cmd {

std::unique_ptr<cli::Command> versionCommand(const Deps&) {
    auto version =
        std::make_unique<cli::Command>("version", "Print the version number of tavrin-ctl");
    version->run = [](const cli::Invocation& run, const std::vector<std::string>&) -> Status {
        return run.writeOut("tavrin-ctl version " + std::string(build::Version) +
                                "\ncommit: " + std::string(build::Commit) +
                                "\nbuild date: " + std::string(build::BuildDate),
                            "\n");
    };
    return version;
}

}  // namespace tavrin::cmd
