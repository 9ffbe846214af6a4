#include "commands/kit/service_wait_line.hpp"

#include "platform/platform.hpp"

namespace tavrin::cmd {

namespace {

// A quick answer never shows the line; a slow one does before the user
// wonders whether anything happens.
constexpr std::chrono::seconds kShownAfter{2};

}  // namespace

std::string serviceWaitText(std::chrono::steady_clock::duration waited) {
    if (waited < kShownAfter) {
        return {};
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
    return "waiting for the service: " + cli::elapsedText(seconds);
}

void ServiceWaitLine::waiting(std::chrono::steady_clock::duration waited) {
    const std::string text = serviceWaitText(waited);
    if (text.empty()) {
        return;
    }
    // Standard error is made and looked at only now, in a run already
    // seconds long.
    if (!line_) {
        line_.emplace(platform::standardError());
    }
    line_->show(text);
}

void ServiceWaitLine::ended() { line_.reset(); }

}  // namespace tavrin::cmd
