#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <csignal>
#endif

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/terminal.hpp"

namespace tavrin::platform {
namespace {

// Windows runs the handler on a thread of its own; a signal's has run
// before raise returns.
bool becomesSet(const std::atomic<bool>& flag) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!flag.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return flag.load();
}

// What would have ended the process sets the flag, and the process (this
// test) lives on. The handlers stay for the rest of the test process, which
// nothing else here signals.
TEST(PlatformStopRequests, WhatWouldEndTheProcessSetsTheFlagInstead) {
    const std::atomic<bool>& stop = catchStopRequests();
    EXPECT_EQ(&stop, &catchStopRequests());
    ASSERT_FALSE(stop.load());
#ifdef _WIN32
    // Ctrl-Break to every process of our console; Ctrl-Break, since a
    // process may be started with Ctrl-C ignored. Wine's stand-in for a
    // console when the streams are not one takes no such event.
    if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) {
        GTEST_SKIP() << "this console takes no Ctrl-Break event (error " << ::GetLastError()
                     << "); run on Windows to check";
    }
    EXPECT_TRUE(becomesSet(stop));
#else
    ASSERT_EQ(std::raise(SIGTERM), 0);
    EXPECT_TRUE(becomesSet(stop));
    // Already set, so this only shows that Ctrl-C no longer ends us either.
    ASSERT_EQ(std::raise(SIGINT), 0);
    EXPECT_TRUE(stop.load());
#endif
}

}  // namespace
}  // namespace tavrin::platform
