#include "api/api_client.hpp"

namespace tavrin::api {

std::vector<ApiClient::Finished> ApiClient::wait() {
    if (!early_.empty()) {
        std::vector<Finished> finished(std::make_move_iterator(early_.begin()),
                                       std::make_move_iterator(early_.end()));
        early_.clear();
        return finished;
    }
    return waitSome();
}

Reply ApiClient::call(const Context& context, Call c) {
    const Ticket ticket = start(context, std::move(c));
    while (true) {
        std::vector<Finished> finished = waitSome();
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
}

}  // namespace tavrin::api
