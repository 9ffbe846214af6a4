#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"

// What the program does only for a person at a terminal: reading a secret
// without showing it, and hearing Ctrl-C instead of dying of it.
namespace tavrin::platform {

// Whether standard input is a terminal (a console on Windows).
bool stdinIsTerminal();

// How many columns wide the terminal on standard error is now (the
// console's window on Windows); 0 when it is no terminal or will not say.
// Asked afresh each time, so a resized window is followed.
std::size_t stderrColumns();

// For standard input that is a terminal: writes the prompt to standard error,
// reads one line with echo off (at most `limit` bytes; the line end, when
// read, is kept) and starts a new line on standard error, since the Enter
// key was not shown. The terminal is put back as it was on every way out:
// after the line, after a read error, and on Ctrl-C or a hang-up, after
// which the process ends by that signal as it would have without us.
Result<std::string> readHiddenLine(std::string_view prompt, std::size_t limit);

// While one lives, Ctrl-C (SIGINT; Ctrl-C and Ctrl-Break on a Windows
// console) does not end the process: it is noted, cuts a sleep short and
// sets the flag, which a Context can carry as its cancel flag. Where the
// process was started with Ctrl-C ignored, it stays ignored. One at a time.
class InterruptWatch {
  public:
    InterruptWatch();
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    bool interrupted() const { return flag()->load(); }
    const std::atomic<bool>* flag() const;
    // Sleeps until the time comes or Ctrl-C is pressed.
    void sleepUntil(std::chrono::steady_clock::time_point until) const;

  private:
    bool installed_ = false;
};

// For a long run that ends resumable rather than dying mid-step: from now
// on Ctrl-C and SIGTERM (Ctrl-C and Ctrl-Break on a Windows console) only
// set the flag returned, which stays set. Installed for the rest of the
// process; calling it again changes nothing.
const std::atomic<bool>& catchStopRequests();

// Ends the process as Ctrl-C ends a program that does not catch it: by
// SIGINT with its default action (on Windows, with the exit status of a
// console program ended by Ctrl-C), after writing out standard output.
[[noreturn]] void endAsInterrupted();

}  // namespace tavrin::platform
