/*
 * Follows an operation that already exists, either by polling its record until it ends or by
 * fetching its image into a new file. Each command's run handler hands its parsed options to
 * waitFor or download, and both read the service through get with a path from operationPath. The
 * rules for judging a record, a digest or an image come from the managed namespace, so the code
 * here deals with timing, order and output. The requests it makes are GETs, so running either
 * command again creates no second operation.
 */
#include "commands/requests/follow.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "cli/options.hpp"
#include "cli/status_line.hpp"
#include "commands/kit/escape.hpp"
#include "commands/requests/operation.hpp"
#include "core/quote.hpp"
#include "platform/platform.hpp"

namespace tavrin::cmd {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Pause between the end of one poll and the start of the next, so a slow answer adds to the
// spacing. The wait manual states this number too.
constexpr auto kPollInterval = 2s;
constexpr auto kDefaultTimeout = 10min;
// Inclusive: a timeout of exactly 30 minutes is accepted.
constexpr std::chrono::nanoseconds kLongestTimeout = 30min;
// How often the terminal's elapsed time is redrawn between polls.
constexpr auto kRedraw = 1s;
constexpr std::size_t kShownLength = 40;

// Puts the text into the path unchanged, so the caller must make it fit for one segment first:
// waitFor escapes it, download admits digits only.
std::string operationPath(std::string_view escapedId) {
    return "managed_requests/" + std::string(escapedId);
}

// Pass jsonExpected as false where the answer is raw bytes, as for the artifact; the operation
// records are read with true.
Result<std::string> get(api::ApiClients& api, const Context& context, const std::string& path,
                        bool jsonExpected) {
    api::Call call{"GET", path};
    call.jsonExpected = jsonExpected;
    return api.client()->call(context, std::move(call));
}

struct WaitOptions {
    std::chrono::nanoseconds timeout = kDefaultTimeout;
};

constexpr cli::Option<WaitOptions> kWaitOptions[] = {
    {.name = "timeout",
     .help = "Maximum wait; timeout does not cancel or resubmit the operation",
     .field = cli::field<&WaitOptions::timeout>},
};

struct DownloadOptions {
    std::string file;
};

constexpr cli::Option<DownloadOptions> kDownloadOptions[] = {
    {.name = "file",
     .help = "New output file; existing files are never overwritten",
     .field = cli::field<&DownloadOptions::file>,
     .takesFile = true},
};

// Whole seconds are shown, cut off rather than rounded: 1.9 s of waiting appears as 1. A record
// without a state is shown as pending.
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

// Polls at once, then after each pause, until the state is terminal or the deadline passes. A
// failed poll or an unreadable record ends the wait with that error; nothing is retried here.
Status waitFor(const cli::Invocation& run, const std::string& id, std::chrono::nanoseconds timeout,
               api::ApiClients& api) {
    if (timeout <= 0ns || timeout > kLongestTimeout) {
        return fail("timeout must be between zero and 30 minutes");
    }
    const Clock::time_point started = Clock::now();
    // A copy, so the tighter deadline applies to this wait's polls alone.
    Context context = run.context();
    const auto deadline = started + std::chrono::duration_cast<Clock::duration>(timeout);
    // The earlier deadline wins: with 5 minutes left in the run and a timeout of 10, waiting stops
    // after 5. From here on the deadline is set, which the loop relies on when it dereferences it.
    context.deadline = context.deadline ? std::min(*context.deadline, deadline) : deadline;

    const std::string path = operationPath(escapeSegment(id));
    cli::StatusLine line(run.err());
    while (true) {
        TAVRIN_TRY_VALUE(const std::string body, get(api, context, path, true));
        TAVRIN_TRY_VALUE(const managed::StatusRecord record, managed::readStatusRecord(body));
        if (managed::terminalState(record.state)) {
            // The progress line has to go before the record is printed, or the two could mix on a
            // terminal. The record is written for failed and canceled operations as well, ahead of
            // the error.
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
        // The deadline is tested before the next poll, so when both are due the wait ends without
        // another request. With a timeout of 5 s and quick answers, polls start at about 0, 2 and
        // 4 s, and the sleep due to last until 6 s is cut at 5.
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
            std::this_thread::sleep_until(wake);
        }
    }
}

// Nothing touches the disk until the record has yielded a digest and the fetched bytes have
// matched it. Any earlier failure therefore leaves no new file behind.
Status download(const cli::Invocation& run, const std::string& id, const std::string& file,
                api::ApiClients& api) {
    if (file.empty() || !managed::validRequestId(id)) {
        return fail("provide a request ID and --file destination");
    }
    // The ID is digits only, so it goes into the path as it is.
    const std::string path = operationPath(id);
    TAVRIN_TRY_VALUE(const std::string record, get(api, run.context(), path, true));
    TAVRIN_TRY_VALUE(const std::string digest, managed::downloadableDigest(record));
    TAVRIN_TRY_VALUE(const std::string artifact,
                     get(api, run.context(), path + "/artifact", false));
    if (!managed::verifyArtifact(artifact, digest)) {
        return fail("artifact integrity verification failed");
    }
    // The outcome tells a destination that could not be created from a write that failed
    // afterwards. The report is printed only after Written.
    switch (platform::writeNewFile(file, artifact)) {
        case platform::NewFile::NotCreated:
            return fail("destination must be a new writable file");
        case platform::NewFile::WriteFailed:
            return fail("artifact write failed");
        case platform::NewFile::Written:
            break;
    }
    return run.writeOut(managed::downloadReport(artifact.size(), file, digest), "\n");
}

}  // namespace

std::unique_ptr<cli::Command> waitCommand(const Deps& deps) {
    auto command =
        std::make_unique<cli::Command>("wait ID", "Wait for an operation without resubmitting it");
    // args[0] in the handler relies on this rule of exactly one argument.
    command->args = cli::ArgsRule::exact(1);
    cli::setRun(*command, kWaitOptions,
                [&api = deps.api](const cli::Invocation& run, const WaitOptions& options,
                                  const std::vector<std::string>& args) {
                    return waitFor(run, args[0], options.timeout, api);
                });
    return command;
}

std::unique_ptr<cli::Command> downloadCommand(const Deps& deps) {
    auto command = std::make_unique<cli::Command>(
        "download ID", "Download a private image result before its 24-hour expiry");
    command->args = cli::ArgsRule::exact(1);
    // The handler holds deps.api by reference, so that object must outlive the command.
    cli::setRun(*command, kDownloadOptions,
                [&api = deps.api](const cli::Invocation& run, const DownloadOptions& options,
                                  const std::vector<std::string>& args) {
                    return download(run, args[0], options.file, api);
                });
    return command;
}

}  // namespace tavrin::cmd
