#include "commands/version/version.hpp"

#include <ostream>

#include "core/build_info.hpp"

namespace tavrin::cmd {

void addVersionCommand(cli::Command& root) {
    auto version =
        std::make_unique<cli::Command>("version", "Print the version number of tavrin-ctl");
    version->run = [](cli::Command& self, const std::vector<std::string>&) -> Status {
        return self.writeOut("tavrin-ctl version " + std::string(build::Version) +
                                 "\ncommit: " + std::string(build::Commit) +
                                 "\nbuild date: " + std::string(build::BuildDate),
                             "\n");
    };
    root.addCommand(std::move(version));
}

}  // namespace tavrin::cmd
