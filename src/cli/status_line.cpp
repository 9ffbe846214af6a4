#include "cli/status_line.hpp"

#include <cstdio>
#include <ostream>

#include "core/quote.hpp"
#include "platform/platform.hpp"

namespace tavrin::cli {

namespace {

// Carriage return, the text, then erase to the end of the line: a shorter
// text leaves nothing of a longer one behind.
constexpr std::string_view kReturn = "\r";
constexpr std::string_view kEraseLine = "\x1b[K";

}  // namespace

StatusLine::StatusLine(std::ostream& err)
    : err_(err), enabled_(platform::isStandardError(err) && platform::stderrIsInteractiveTerminal()) {}

StatusLine::~StatusLine() { clear(); }

void StatusLine::show(std::string_view text) {
    if (!enabled_) {
        return;
    }
    err_ << kReturn << text << kEraseLine;
    err_.flush();
    shown_ = true;
}

void StatusLine::clear() {
    if (!enabled_ || !shown_) {
        return;
    }
    err_ << kReturn << kEraseLine;
    err_.flush();
    shown_ = false;
}

std::string displayText(std::string_view text, std::size_t limit) {
    return text::shown(text, limit);
}

std::string elapsedText(long long seconds) {
    if (seconds < 60) {
        return std::to_string(seconds) + "s";
    }
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%lldm%02llds", seconds / 60, seconds % 60);
    return buffer;
}

std::string byteCountText(unsigned long long bytes) {
    if (bytes < 1024) {
        return std::to_string(bytes) + " B";
    }
    const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes) / 1024;
    int unit = 0;
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f %s", value, units[unit]);
    return buffer;
}

}  // namespace tavrin::cli
