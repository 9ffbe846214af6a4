#include "cli/status_line.hpp"

#include <cstdio>
#include <ostream>
#include <utility>

#include "core/quote.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"
#include "platform/terminal.hpp"

namespace tavrin::cli {

namespace {

// Carriage return, the text, then erase to the end of the line: a shorter
// text leaves nothing of a longer one behind.
constexpr std::string_view kReturn = "\r";
constexpr std::string_view kEraseLine = "\x1b[K";
constexpr std::string_view kCut = "...";

// The blocks terminals draw two columns wide (East Asian Wide and Full
// width, pictographs): enough to keep such names from wrapping the line.
bool wide(char32_t rune) {
    static constexpr std::pair<char32_t, char32_t> kWide[] = {
        {0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},
        {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
        {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F},
        {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
    };
    for (const auto& [first, last] : kWide) {
        if (rune >= first && rune <= last) {
            return true;
        }
    }
    return false;
}

std::size_t columnsOfRune(char32_t rune) { return wide(rune) ? 2 : 1; }

}  // namespace

StatusLine::StatusLine(std::ostream& err)
    : err_(err), enabled_(platform::isStandardError(err) && platform::stderrIsInteractiveTerminal()) {}

StatusLine::~StatusLine() { clear(); }

void StatusLine::show(std::string_view text) {
    if (!enabled_) {
        return;
    }
    // Read at every redraw: the window may have been resized since the last.
    err_ << kReturn << fitColumns(text, platform::stderrColumns()) << kEraseLine;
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

std::size_t columnsOf(std::string_view text) {
    std::size_t columns = 0;
    for (std::size_t at = 0; at < text.size();) {
        const text::Utf8 one = text::decodeUtf8(text, at);
        columns += columnsOfRune(one.rune);
        at += one.width;
    }
    return columns;
}

std::string fitColumns(std::string_view text, std::size_t columns) {
    if (columns == 0 || columnsOf(text) < columns) {
        return std::string(text);
    }
    // Room for the cut sign where there is any; a terminal narrower than
    // that gets what fits of the text alone.
    const std::size_t room = columns - 1;
    const std::string_view sign = room > kCut.size() ? kCut : std::string_view();
    const std::size_t keep = room - sign.size();
    std::size_t used = 0;
    std::size_t end = 0;
    while (end < text.size()) {
        const text::Utf8 one = text::decodeUtf8(text, end);
        const std::size_t next = columnsOfRune(one.rune);
        if (used + next > keep) {
            break;
        }
        used += next;
        end += one.width;
    }
    return std::string(text.substr(0, end)) + std::string(sign);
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
