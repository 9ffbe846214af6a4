#include "commands/requests/wait.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "cli/options.hpp"
#include "cli/status_line.hpp"
#include "commands/kit/escape.hpp"
#include "commands/requests/operation.hpp"
#include "core/quote.hpp"
#include "platform/terminal.hpp"

namespace tavrin::cmd {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPollInterval = 2s;
constexpr auto kDefaultTimeout = 10min;
constexpr std::chrono::nanoseconds kLongestTimeout = 30min;
// How often the terminal's elapsed time is redrawn between polls.
constexpr auto kRedraw = 1s;
constexpr std::size_t kShownLength = 40;

struct WaitOptions {
    std::chrono::nanoseconds timeout = kDefaultTimeout;
};

constexpr cli::Option<WaitOptions> kWaitOptions[] = {
    {.name = "timeout",
     .help = "Maximum wait; timeout does not cancel or resubmit the operation",
     .field = cli::field<&WaitOptions::timeout>},
};

void showProgress(cli::StatusLine& line, std::string_view id, std::string_view state,
                  Clock::time_point started) {
    if (!line.enabled()) {
        return;
    }
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started);
    line.show("waiting for " + cli::displayText(id, kShownLength) + ": " +
              (state.empty() ? std::string("pending") : cli::displayText(state, kShownLength)) +
              " (" + cli::elapsedText(waited.count()) + ")");
}

// Ctrl-C at a terminal stops the waiting, not the operation: the line goes,
// the user learns how to pick the operation up again, and the process ends
// by the signal as it would have without us.
[[noreturn]] void endInterrupted(const cli::Invocation& run, cli::StatusLine& line,
                                 std::string_view id) {
    // From the start of a clean line, whatever stood there: the status or
    // the terminal's own ^C.
    line.show("");
    run.writeErr(
        "Stopped waiting; the operation goes on. Follow it with: tavrin-ctl requests show " +
        text::shown(id, 200) + "\n");
    platform::endAsInterrupted();
}

Result<std::string> readOperation(api::ApiClients& api, const Context& context,
                                  const std::string& path) {
    // The wait's own line stays the one on the terminal.
    const auto client = api.client();
    client->watchWaits(nullptr);
    return client->call(context, api::Call{"GET", path});
}

Status waitFor(const cli::Invocation& run, const std::string& id, std::chrono::nanoseconds timeout,
               api::ApiClients& api) {
    if (timeout <= 0ns || timeout > kLongestTimeout) {
        return fail("timeout must be between zero and 30 minutes");
    }
    const Clock::time_point started = Clock::now();
    Context context = run.context();
    const auto deadline = started + std::chrono::duration_cast<Clock::duration>(timeout);
    context.deadline = context.deadline ? std::min(*context.deadline, deadline) : deadline;

    const std::string path = "managed_requests/" + escapeSegment(id);
    cli::StatusLine line(run.err());
    // Only where the line is shown: elsewhere Ctrl-C ends the run as it always has.
    std::optional<platform::InterruptWatch> interrupt;
    if (line.enabled()) {
        interrupt.emplace();
        context.cancelled = interrupt->flag();
    }
    const auto interrupted = [&] { return interrupt && interrupt->interrupted(); };
    while (true) {
        Result<std::string> answer = readOperation(api, context, path);
        // A poll Ctrl-C cut short; one that came back is used, so a final
        // record that arrived is still printed.
        if (!answer && interrupted()) {
            endInterrupted(run, line, id);
        }
        TAVRIN_TRY_VALUE(const std::string body, std::move(answer));
        TAVRIN_TRY_VALUE(const managed::StatusRecord record, managed::readStatusRecord(body));
        if (managed::terminalState(record.state)) {
            line.clear();
            TAVRIN_TRY(run.writeOut(body, "\n"));
            if (record.state == "succeeded") {
                return {};
            }
            // The service's words, escaped so they cannot drive the terminal.
            return fail("managed request did not succeed: " + text::shown(record.error, 200));
        }

        // Sleep until the next poll is due or the deadline passes, whichever
        // comes first; on a terminal, wake each second to redraw the time.
        const Clock::time_point nextPoll = Clock::now() + kPollInterval;
        while (true) {
            showProgress(line, id, record.state, started);
            const Clock::time_point now = Clock::now();
            if (now >= *context.deadline) {
                return fail("waiting ended; use requests show " + id +
                            " to inspect the existing operation");
            }
            if (now >= nextPoll) {
                break;
            }
            Clock::time_point wake = std::min(nextPoll, *context.deadline);
            if (line.enabled()) {
                wake = std::min(wake, now + kRedraw);
            }
            if (interrupt) {
                interrupt->sleepUntil(wake);
                if (interrupted()) {
                    endInterrupted(run, line, id);
                }
            } else {
                std::this_thread::sleep_until(wake);
            }
        }
    }
}

}  // namespace

std::unique_ptr<cli::Command> waitCommand(const Deps& deps) {
    auto command =
        std::make_unique<cli::Command>("wait ID", "Wait for an operation without resubmitting it");
    command->args = cli::ArgsRule::exact(1);
    cli::setRun(*command, kWaitOptions,
                [&api = deps.api](const cli::Invocation& run, const WaitOptions& options,
                                  const std::vector<std::string>& args) {
                    return waitFor(run, args[0], options.timeout, api);
                });
    return command;
}

}  // namespace tavrin::cmd
