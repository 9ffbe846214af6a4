#include "api/api_client.hpp"

#include <new>

namespace {

// How often a watcher hears of a wait; it decides what to show and when.
constexpr std::chrono::seconds kWatchTick{1};

}  // namespace

namespace tavrin::api {

std::vector<ApiClient::Finished> ApiClient::wait(
    std::optional<std::chrono::steady_clock::time_point> until) try {
    if (!early_.empty()) {
        std::vector<Finished> finished(std::make_move_iterator(early_.begin()),
                                       std::make_move_iterator(early_.end()));
        early_.clear();
        return finished;
    }
    return waitSome(until);
} catch (const std::bad_alloc&) {
    // Out of memory while handing over: what was finished is lost, but no
    // exception leaves the request core.
    return {};
}

Reply ApiClient::call(const Context& context, Call c) try {
    const Ticket ticket = start(context, std::move(c));
    // Whichever way the call ends, its watcher hears it before the caller
    // sees the reply.
    struct Ended {
        WaitWatcher* watcher;
        ~Ended() {
            if (watcher != nullptr) watcher->ended();
        }
    } ended{watcher_};
    // Without a watcher the wait is one sleep until an answer, as ever; with
    // one it wakes each second to tell it.
    const auto started = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> tick;
    if (watcher_ != nullptr) {
        tick = started + kWatchTick;
    }
    while (true) {
        std::vector<Finished> finished = waitSome(tick);
        if (finished.empty()) {
            // Ours is still out: waitSome gave up only because the tick came.
            const auto now = std::chrono::steady_clock::now();
            if (tick && now >= *tick) {
                watcher_->waiting(now - started);
                while (*tick <= now) {
                    *tick += kWatchTick;
                }
                continue;
            }
            return fail("API connection failed");
        }
        std::optional<Reply> mine;
        for (Finished& f : finished) {
            if (f.ticket == ticket) {
                mine = std::move(f.reply);
            } else {
                early_.push_back(std::move(f));
            }
        }
        if (mine) {
            return std::move(*mine);
        }
    }
} catch (const std::bad_alloc&) {
    return fail("API connection failed");
}

}  // namespace tavrin::api
