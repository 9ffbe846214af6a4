/*
 * Adds a command that prints the version, commit and build date compiled into the program, one per
 * line. Its handler must be set before the move into the root, which leaves the local pointer
 * null.
 */
#include "cmd/version/version.hpp"

#include <ostream>

#include "core/build_info.hpp"

namespace tavrin::cmd {

void addVersionCommand(cli::Command& root) {
    auto version =
        std::make_unique<cli::Command>("version", "Print the version number of tavrin-ctl");
    version->run = [](cli::Command& self, const std::vector<std::string>&) -> Status {
        self.out() << "tavrin-ctl version " << build::Version << '\n'
                   << "commit: " << build::Commit << '\n'
                   << "build date: " << build::BuildDate << '\n';
        self.out().flush();
        return {};
    };
    root.addCommand(std::move(version));
}

}  // namespace tavrin::cmd
