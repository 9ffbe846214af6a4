/*
 * Keeps a terminal line in step with an upload and composes the texts shown on it. The constructor
 * draws the starting line; after that, byte counts arrive through hook_, and update decides
 * whether a report is worth a redraw. The text functions hold no state and work from the counts
 * and the elapsed time, so rate and time left are averages since the start, not of the last
 * moments.
 */
#include "cli/upload_progress.hpp"

#include <algorithm>

namespace tavrin::cli {

namespace {

// Often enough to look live, rarely enough not to flood a slow terminal.
constexpr std::chrono::milliseconds kRedrawEvery{200};
constexpr std::size_t kNameLimit = 40;

}  // namespace

// hook_ captures this, so the object must stay where it is; the deleted copy operations see to
// that. Members are initialised in the order of their declaration, which is why lastShown_ may
// copy start_.
UploadProgressLine::UploadProgressLine(std::ostream& err, std::string_view name,
                                       std::uint64_t total)
    : line_(err),
      name_(displayText(name, kNameLimit)),
      start_(std::chrono::steady_clock::now()),
      lastShown_(start_),
      hook_([this](std::uint64_t sent, std::uint64_t bodyTotal) { update(sent, bodyTotal); }) {
    line_.show(uploadProgressText(name_, 0, total, {}));
}

void UploadProgressLine::update(std::uint64_t sent, std::uint64_t total) {
    if (finished_ || !line_.enabled()) {
        return;
    }
    // Tested before the redraw interval, so a recent redraw cannot hold back the waiting text. A
    // total of 0 also ends up here.
    if (sent >= total) {
        // Everything is out; a large document can take the service a while.
        finished_ = true;
        line_.show(uploadWaitingText(name_, total));
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - lastShown_ < kRedrawEvery) {
        return;
    }
    lastShown_ = now;
    line_.show(uploadLineText(name_, sent, total,
                              std::chrono::duration_cast<std::chrono::milliseconds>(now - start_)));
}

std::string uploadProgressText(std::string_view name, std::uint64_t sent, std::uint64_t total,
                               std::chrono::milliseconds elapsed) {
    std::string text = "Uploading ";
    text += name;
    text += ": ";
    text += byteCountText(sent);
    text += " of ";
    text += byteCountText(total);
    if (sent > 0 && elapsed.count() > 0) {
        // Computed in double because sent * 1000 could overflow 64 bits; 3 MiB in 2000 ms gives
        // 1.5 MiB a second.
        const auto perSecond = static_cast<std::uint64_t>(static_cast<double>(sent) * 1000.0 /
                                                          static_cast<double>(elapsed.count()));
        text += ", ";
        text += byteCountText(perSecond);
        text += "/s";
    }
    return text;
}

std::string percentText(std::uint64_t sent, std::uint64_t total) {
    if (total == 0 || sent >= total) {
        return "100%";
    }
    // In floating point, so no product overflows; rounded down (the cast
    // truncates), and held below 100% until the last byte is out.
    const auto percent =
        static_cast<int>(static_cast<double>(sent) * 100.0 / static_cast<double>(total));
    // The cap matters for huge totals, where sent and total can round to the same double and give
    // 100 one byte early.
    return std::to_string(std::min(percent, 99)) + "%";
}

std::string timeLeftText(std::uint64_t sent, std::uint64_t total,
                         std::chrono::milliseconds elapsed) {
    // A sent of 0 would divide by zero, and a sent above total would wrap the unsigned
    // subtraction.
    if (sent == 0 || sent >= total || elapsed.count() <= 0) {
        return {};
    }
    const double leftMs = static_cast<double>(total - sent) * static_cast<double>(elapsed.count()) /
                          static_cast<double>(sent);
    // Rounded up by hand: std::ceil would call the shared maths library.
    const double exact = leftMs / 1000.0;
    // With 1 MiB of 4 MiB sent in 1500 ms, the other 3 MiB need 4500 ms: 4.5 truncates to 4 and
    // then goes up to 5.
    auto seconds = static_cast<long long>(exact);
    if (static_cast<double>(seconds) < exact) {
        ++seconds;
    }
    return elapsedText(seconds) + " left";
}

std::string uploadLineText(std::string_view name, std::uint64_t sent, std::uint64_t total,
                           std::chrono::milliseconds elapsed) {
    std::string text = uploadProgressText(name, sent, total, elapsed);
    if (sent == 0) {
        return text;
    }
    text += ", ";
    text += percentText(sent, total);
    if (const std::string left = timeLeftText(sent, total, elapsed); !left.empty()) {
        text += ", ";
        text += left;
    }
    return text;
}

std::string uploadWaitingText(std::string_view name, std::uint64_t total) {
    std::string text = "Uploading ";
    text += name;
    text += ": ";
    text += byteCountText(total);
    text += " sent, waiting for the service";
    return text;
}

}  // namespace tavrin::cli
