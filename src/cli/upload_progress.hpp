#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "cli/status_line.hpp"
#include "core/context.hpp"

namespace tavrin::cli {

// The status line of one upload: bytes sent of the total, the rate, the
// share done and the time left, fed by the request core through
// Context::uploadProgress; once the body has gone out it says that the
// service is being waited for, and it is erased when this object goes.
// Silent wherever StatusLine is.
class UploadProgressLine {
  public:
    // Shows "0 B of TOTAL" at once, before the request starts. `name` is
    // what is being sent, shown in a safe form.
    UploadProgressLine(std::ostream& err, std::string_view name, std::uint64_t total);
    UploadProgressLine(const UploadProgressLine&) = delete;
    UploadProgressLine& operator=(const UploadProgressLine&) = delete;

    // For Context::uploadProgress; lives as long as this object.
    const UploadProgress* hook() const { return &hook_; }

  private:
    void update(std::uint64_t sent, std::uint64_t total);

    StatusLine line_;
    std::string name_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastShown_;
    bool finished_ = false;
    UploadProgress hook_;
};

// "Uploading NAME: 1.5 MiB of 32.0 MiB, 3.0 MiB/s"; without the rate while
// nothing has been measured (no time passed or nothing sent).
std::string uploadProgressText(std::string_view name, std::uint64_t sent, std::uint64_t total,
                               std::chrono::milliseconds elapsed);

// "37%": the share of the total sent, rounded down, so 100% only once all is.
std::string percentText(std::uint64_t sent, std::uint64_t total);

// "12s left", "1m05s left": the rest at the rate so far, rounded up to whole
// seconds; empty while no rate is measured or nothing is left.
std::string timeLeftText(std::uint64_t sent, std::uint64_t total,
                         std::chrono::milliseconds elapsed);

// The line while the body goes out: uploadProgressText, then, once anything
// has gone, the share and, once a rate is measured, the time left:
// "Uploading a.pdf: 1.5 MiB of 32.0 MiB, 3.0 MiB/s, 4%, 11s left".
std::string uploadLineText(std::string_view name, std::uint64_t sent, std::uint64_t total,
                           std::chrono::milliseconds elapsed);

// The line between the last byte and the answer:
// "Uploading a.pdf: 4.0 MiB sent, waiting for the service".
std::string uploadWaitingText(std::string_view name, std::uint64_t total);

}  // namespace tavrin::cli
