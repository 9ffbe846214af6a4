#include "cli/upload_progress.hpp"

namespace tavrin::cli {

namespace {

// Often enough to look live, rarely enough not to flood a slow terminal.
constexpr std::chrono::milliseconds kRedrawEvery{200};
constexpr std::size_t kNameLimit = 40;

}  // namespace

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
    if (sent >= total) {
        // Everything is out; what follows is waiting for the answer.
        finished_ = true;
        line_.clear();
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - lastShown_ < kRedrawEvery) {
        return;
    }
    lastShown_ = now;
    line_.show(uploadProgressText(
        name_, sent, total, std::chrono::duration_cast<std::chrono::milliseconds>(now - start_)));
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
        const auto perSecond = static_cast<std::uint64_t>(static_cast<double>(sent) * 1000.0 /
                                                          static_cast<double>(elapsed.count()));
        text += ", ";
        text += byteCountText(perSecond);
        text += "/s";
    }
    return text;
}

}  // namespace tavrin::cli
