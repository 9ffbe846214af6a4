#include "api/api_client.hpp"

#include <new>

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
    while (true) {
        std::vector<Finished> finished = waitSome(std::nullopt);
        if (finished.empty()) {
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
