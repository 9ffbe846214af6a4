#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "api/api_client.hpp"
#include "cli/status_line.hpp"

namespace tavrin::cmd {

// "waiting for the service: 5s" on standard error, once a request has had
// no answer for two seconds, erased when the call ends, before its answer or
// error is printed. A status line: nothing at all unless standard error is
// a terminal. Made before any request and cheap until a wait is long, so it
// costs a run that sends nothing no more than a pointer.
class ServiceWaitLine final : public api::WaitWatcher {
  public:
    ServiceWaitLine() = default;
    ServiceWaitLine(const ServiceWaitLine&) = delete;
    ServiceWaitLine& operator=(const ServiceWaitLine&) = delete;

    void waiting(std::chrono::steady_clock::duration waited) override;
    void ended() override;

  private:
    std::optional<cli::StatusLine> line_;
};

// The line's text after `waited`; empty while it is too soon to show one.
std::string serviceWaitText(std::chrono::steady_clock::duration waited);

}  // namespace tavrin::cmd
