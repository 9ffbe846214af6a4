#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

namespace tavrin::cli {

// One line of progress on a terminal, rewritten in place and erased when the
// work ends. It writes nothing unless the error stream is the process's own
// standard error and that is an interactive terminal, so redirected output
// and scripts see exactly what they would without it.
class StatusLine {
  public:
    explicit StatusLine(std::ostream& err);
    ~StatusLine();
    StatusLine(const StatusLine&) = delete;
    StatusLine& operator=(const StatusLine&) = delete;

    bool enabled() const { return enabled_; }
    // Replaces the line with the text as given: pieces that come from a
    // server or a file go through displayText first, so nothing in them can
    // drive the terminal. The text is cut to the terminal's width as it is
    // now, so the line never wraps, whatever the window was when it began.
    void show(std::string_view text);
    // Erases the line; showing again starts a new one.
    void clear();

  private:
    std::ostream& err_;
    bool enabled_;
    bool shown_ = false;
};

// The text as it may safely stand on the status line: printable, at most
// `limit` characters (with "..." when cut).
std::string displayText(std::string_view text, std::size_t limit);

// The columns the (printable) text takes on a terminal: one per character,
// two for the wide ones of East Asian scripts and pictographs.
std::size_t columnsOf(std::string_view text);

// The text cut, with "..." as displayText cuts, so that it takes fewer
// columns than `columns`: the cursor then stays on the row, where a text
// filling it would move on to the next. 0 columns (width unknown): as given.
std::string fitColumns(std::string_view text, std::size_t columns);

// "4s", "1m05s": whole seconds, for showing elapsed time.
std::string elapsedText(long long seconds);

// "1.5 MiB" style byte counts for progress.
std::string byteCountText(unsigned long long bytes);

}  // namespace tavrin::cli
