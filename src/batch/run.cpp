#include "batch/run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <stop_token>
#include <thread>
#include <utility>

#include "batch/policy.hpp"
#include "cli/status_line.hpp"
#include "commands/requests/operation.hpp"
#include "json/json.hpp"
#include "platform/platform.hpp"

namespace tavrin::batch {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// No operation is asked about more often than this.
constexpr auto kPollInterval = 2s;
constexpr auto kRedraw = 1s;
// Sleeping is cut into slices this long so a signal is noticed soon.
constexpr auto kSlice = 200ms;
constexpr std::string_view kSubmitPath = "managed_requests";
// After a stop signal, what is in flight has this long to finish.
constexpr auto kGrace = 5s;

enum class Phase {
    Submit,  // its request is yet to be accepted
    Poll,    // an operation to follow
    Fetch,   // succeeded; its image to download
    Done,
};

struct Slot {
    const Job* job = nullptr;
    Phase phase = Phase::Submit;
    bool announced = false;
    std::string id;
    int attempts = 0;        // failures of the current step in a row
    std::string digest;      // Fetch: the service's SHA-256 of the image
    std::string operation;   // Fetch: the record that named it
    bool succeeded = false;  // once Done
    // The final record in the journal, once Done.
    std::uint64_t finalAt = 0;
    std::uint32_t finalSize = 0;
};

// id and state of an operation record; the id may come as a number or text.
struct Named {
    std::string id;
    std::string state;
    std::string error;
};

Result<Named> readNamed(std::string_view body) {
    TAVRIN_TRY_VALUE(json::Reader reader, json::Reader::open(body));
    Named n;
    const std::array<json::Field, 3> fields{
        json::Field{"id",
                    [&n](json::Reader& r) -> Status {
                        if (r.peek() == json::Type::Number) {
                            TAVRIN_TRY_VALUE(const std::string_view text, r.readNumberText());
                            n.id = std::string(text);
                            return {};
                        }
                        return json::readText(r, n.id, "id");
                    }},
        json::Field{"state", [&n](json::Reader& r) { return json::readText(r, n.state, "state"); }},
        json::Field{"error", [&n](json::Reader& r) { return json::readText(r, n.error, "error"); }},
    };
    TAVRIN_TRY(json::readRecord(reader, fields));
    if (!cmd::managed::validRequestId(n.id)) {
        return fail("the service's answer names no operation");
    }
    return n;
}

// A download cut off by a crash leaves its temporary file behind; the image
// is fetched again, so the remains go.
void removeTornImages(const std::string& dir) {
    std::error_code error;
    try {
        for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
            if (entry.path().filename().string().starts_with(".tavrin-ctl-")) {
                std::filesystem::remove(entry.path(), error);
            }
        }
    } catch (const std::exception&) {
        // Remains are harmless; they only take space.
    }
}

class Runner {
  public:
    Runner(const std::vector<Job>& jobs, const RunHeader& header, Journal& journal,
           const RunSettings& settings, api::ApiClient& client, std::ostream& err)
        : header_(header),
          journal_(journal),
          settings_(settings),
          client_(client),
          err_(err),
          line_(err),
          window_(settings.parallel),
          random_(std::random_device{}()) {
        if (settings.deadline) {
            context_.deadline = settings.deadline;
        }
        context_.cancelled = &cutOff_;
        const Replayed& replayed = journal.replayed();
        slots_.reserve(jobs.size());
        const Clock::time_point now = Clock::now();
        for (const Job& job : jobs) {
            Slot s;
            s.job = &job;
            if (const auto it = replayed.lines.find(job.line); it != replayed.lines.end()) {
                s.announced = it->second.announced;
                s.id = it->second.id;
                if (!it->second.state.empty()) {
                    s.phase = Phase::Done;
                    s.finalAt = it->second.finalAt;
                    s.finalSize = it->second.finalSize;
                    s.succeeded = it->second.state == "succeeded";
                } else if (!s.id.empty()) {
                    s.phase = Phase::Poll;
                }
            }
            slots_.push_back(std::move(s));
        }
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            if (slots_[i].phase != Phase::Done) {
                due_.emplace(now, i);
            }
        }
    }

    RunReport run();

  private:
    void startDue(Clock::time_point now);
    void start(std::size_t index);
    void finished(api::ApiClient::Finished& f, std::size_t index);
    void submitted(api::ApiClient::Finished& f, Slot& slot, std::size_t index);
    void polled(std::string body, Slot& slot, std::size_t index);
    void fetched(const std::string& artifact, Slot& slot, std::size_t index);
    // A failed step: again later, unless its attempts are spent.
    void again(Slot& slot, std::size_t index, const api::ApiClient::Finished& f,
               Clock::duration atLeast);
    void finish(Slot& slot, std::string_view state, std::string_view error, std::string_view image,
                std::string_view operation);
    void fatal(std::string message) {
        if (fatal_.empty()) {
            fatal_ = std::move(message);
        }
    }
    void lineError(const Slot& slot, std::string_view text) {
        line_.clear();
        err_ << "line " << slot.job->line << ": " << text << '\n' << std::flush;
    }
    bool stopping() const {
        return !fatal_.empty() || (settings_.stop != nullptr && settings_.stop->load()) ||
               (settings_.deadline && Clock::now() >= *settings_.deadline);
    }
    Counts counts() const;
    void draw(bool force);
    Status writeResults();

    // Keys are derived when needed, not kept: a long run holds no more
    // than it must.
    std::string keyOf(const Slot& s) const {
        return lineKey(header_.runId, s.job->line, s.job->body);
    }

    const RunHeader& header_;
    Journal& journal_;
    const RunSettings& settings_;
    api::ApiClient& client_;
    std::ostream& err_;
    cli::StatusLine line_;
    ConcurrencyWindow window_;
    std::mt19937_64 random_;
    Context context_;
    // Set kGrace after a stop signal: exchanges still in flight are cut off.
    std::atomic<bool> cutOff_{false};

    std::vector<Slot> slots_;
    // What waits to be sent, earliest first; the line breaks ties in input order.
    std::set<std::pair<Clock::time_point, std::size_t>> due_;
    std::map<api::ApiClient::Ticket, std::size_t> inFlight_;
    std::string fatal_;
    std::size_t spent_ = 0;  // lines whose retries ran out in this run
    std::size_t doneThisRun_ = 0;
    Clock::time_point started_ = Clock::now();
    Clock::time_point drawn_{};
};

void Runner::startDue(Clock::time_point now) {
    std::vector<std::size_t> group;
    while (!due_.empty() && due_.begin()->first <= now &&
           static_cast<int>(inFlight_.size() + group.size()) < window_.current()) {
        group.push_back(due_.begin()->second);
        due_.erase(due_.begin());
    }
    if (group.empty()) {
        return;
    }
    // The keys of the group reach the disk before any of its requests leaves.
    std::string records;
    for (std::size_t index : group) {
        Slot& s = slots_[index];
        if (s.phase == Phase::Submit && !s.announced) {
            records += announceRecord(s.job->line, keyOf(s));
        }
    }
    if (!records.empty()) {
        auto appended = journal_.append(records);
        const Status written = appended ? journal_.sync() : passUp(std::move(appended));
        if (!written) {
            fatal(written.error().message);
            return;
        }
        for (std::size_t index : group) {
            slots_[index].announced = true;
        }
    }
    for (std::size_t index : group) {
        start(index);
    }
}

void Runner::start(std::size_t index) {
    Slot& s = slots_[index];
    api::Call call;
    switch (s.phase) {
        case Phase::Submit:
            call = api::Call{"POST", std::string(kSubmitPath), s.job->body, "application/json",
                             keyOf(s)};
            break;
        case Phase::Poll:
            call = api::Call{"GET", std::string(kSubmitPath) + "/" + s.id};
            break;
        case Phase::Fetch:
            call = api::Call{"GET", std::string(kSubmitPath) + "/" + s.id + "/artifact"};
            call.jsonExpected = false;
            break;
        case Phase::Done:
            return;
    }
    inFlight_.emplace(client_.start(context_, std::move(call)), index);
}

void Runner::finished(api::ApiClient::Finished& f, std::size_t index) {
    Slot& s = slots_[index];
    if (f.refused) {
        fatal(f.reply ? "the request could not be made" : f.reply.error().message);
        return;
    }
    const Verdict verdict = judge(f.status);
    if (verdict == Verdict::Fatal) {
        fatal(f.reply ? "the service refused the key" : f.reply.error().message);
        return;
    }
    if (f.status == 429) {
        window_.onRateLimited();
    }
    switch (s.phase) {
        case Phase::Submit:
            submitted(f, s, index);
            return;
        case Phase::Poll:
            if (verdict == Verdict::Done && f.reply) {
                window_.onSuccess();
                polled(std::move(*f.reply), s, index);
            } else {
                again(s, index, f, kPollInterval);
            }
            return;
        case Phase::Fetch:
            if (verdict == Verdict::Done && f.reply) {
                window_.onSuccess();
                fetched(*f.reply, s, index);
            } else {
                again(s, index, f, 0s);
            }
            return;
        case Phase::Done:
            return;
    }
}

void Runner::submitted(api::ApiClient::Finished& f, Slot& s, std::size_t index) {
    const Verdict verdict = judge(f.status);
    if (verdict == Verdict::Final) {
        const std::string message = f.reply ? "refused" : f.reply.error().message;
        lineError(s, message);
        finish(s, "rejected", message, "", "");
        return;
    }
    if (verdict != Verdict::Done || !f.reply) {
        again(s, index, f, 0s);
        return;
    }
    window_.onSuccess();
    auto named = readNamed(*f.reply);
    if (!named) {
        // The answer was garbled on its way; the key brings the same operation.
        again(s, index, f, 0s);
        return;
    }
    s.id = named->id;
    s.attempts = 0;
    s.phase = Phase::Poll;
    if (auto written = journal_.append(operationRecord(s.job->line, s.id)); !written) {
        fatal(written.error().message);
        return;
    }
    if (cmd::managed::terminalState(named->state)) {
        polled(std::move(*f.reply), s, index);
        return;
    }
    due_.emplace(Clock::now() + kPollInterval, index);
}

void Runner::polled(std::string body, Slot& s, std::size_t index) {
    auto record = cmd::managed::readStatusRecord(body);
    if (!record) {
        again(s, index, {}, kPollInterval);
        return;
    }
    s.attempts = 0;
    if (!cmd::managed::terminalState(record->state)) {
        due_.emplace(Clock::now() + kPollInterval, index);
        return;
    }
    if (record->state == "succeeded" && settings_.download) {
        if (auto digest = cmd::managed::downloadableDigest(body)) {
            s.digest = std::move(*digest);
            s.operation = std::move(body);
            s.phase = Phase::Fetch;
            due_.emplace(Clock::now(), index);
            return;
        }
    }
    if (record->state != "succeeded") {
        lineError(s, record->state + (record->error.empty() ? "" : ": " + record->error));
    }
    finish(s, record->state, record->error, "", body);
}

void Runner::fetched(const std::string& artifact, Slot& s, std::size_t index) {
    if (!cmd::managed::verifyArtifact(artifact, s.digest)) {
        api::ApiClient::Finished none{};
        again(s, index, none, 0s);
        return;
    }
    const std::string image = "images/" + std::to_string(s.job->line) + ".png";
    const std::string path = settings_.dir + "/" + image;
    switch (platform::writeNewFile(path, artifact)) {
        case platform::NewFile::Written:
            break;
        case platform::NewFile::NotCreated: {
            // Written before a crash took the final record with it: the same
            // image is kept, anything else is not ours to replace.
            auto existing = platform::readRegularFile(path, artifact.size() + 1);
            if (!existing || *existing != artifact) {
                fatal(path + " exists and is not this line's image");
                return;
            }
            break;
        }
        case platform::NewFile::WriteFailed:
            fatal("writing " + path + " failed");
            return;
    }
    finish(s, "succeeded", "", image, s.operation);
}

void Runner::again(Slot& s, std::size_t index, const api::ApiClient::Finished& f,
                   Clock::duration atLeast) {
    ++s.attempts;
    if (!RetryPolicy::mayRetry(s.attempts)) {
        ++spent_;
        lineError(s, (f.reply ? std::string("unreadable answer") : f.reply.error().message) +
                         "; gave up after " + std::to_string(s.attempts) + " attempts");
        return;
    }
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const Millis pause = RetryPolicy::delay(s.attempts, retryAfter(f.retryAfter), unit(random_));
    due_.emplace(Clock::now() + std::max<Clock::duration>(atLeast, pause), index);
}

void Runner::finish(Slot& s, std::string_view state, std::string_view error, std::string_view image,
                    std::string_view operation) {
    const std::string record = finalRecord(s.job->line, state, s.id, error, image, operation);
    auto at = journal_.append(record);
    if (!at) {
        fatal(at.error().message);
        return;
    }
    s.finalAt = *at;
    s.finalSize = static_cast<std::uint32_t>(record.size() - 1);
    s.succeeded = state == "succeeded";
    s.phase = Phase::Done;
    s.operation.clear();
    ++doneThisRun_;
}

Counts Runner::counts() const {
    Counts c;
    c.lines = slots_.size();
    for (const Slot& s : slots_) {
        if (s.phase == Phase::Done) {
            ++(s.succeeded ? c.succeeded : c.failed);
        } else if (s.announced) {
            ++c.running;
        } else {
            ++c.pending;
        }
    }
    return c;
}

void Runner::draw(bool force) {
    if (!line_.enabled()) {
        return;
    }
    const Clock::time_point now = Clock::now();
    if (!force && now - drawn_ < kRedraw) {
        return;
    }
    drawn_ = now;
    const Counts c = counts();
    const double seconds = std::chrono::duration<double>(now - started_).count();
    const double rate = seconds > 0 ? static_cast<double>(doneThisRun_) / seconds : 0;
    std::array<char, 32> rateText{};
    std::snprintf(rateText.data(), rateText.size(), "%.1f/s", rate);
    std::string text = std::to_string(c.lines - c.pending) + "/" + std::to_string(c.lines) +
                       " submitted, " + std::to_string(c.running) + " running, " +
                       std::to_string(c.succeeded) + " succeeded, " + std::to_string(c.failed) +
                       " failed, " + rateText.data();
    if (rate > 0) {
        const auto left = static_cast<long long>(static_cast<double>(c.pending + c.running) / rate);
        text += ", about " + cli::elapsedText(left) + " left";
    }
    line_.show(text);
}

Status Runner::writeResults() {
    const std::string path = settings_.dir + "/results.jsonl";
    const std::string temp = path + ".partial";
    platform::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) {
        return fail(platform::osError("open", temp, errno));
    }
    std::string chunk;
    for (const Slot& s : slots_) {
        TAVRIN_TRY_VALUE(const std::string record, journal_.readAt(s.finalAt, s.finalSize));
        chunk += record;
        chunk += '\n';
        if (chunk.size() > 1 << 20) {
            TAVRIN_TRY(platform::writeAll(fd.get(), chunk, temp));
            chunk.clear();
        }
    }
    TAVRIN_TRY(platform::writeAll(fd.get(), chunk, temp));
    if (::fsync(fd.get()) != 0 || fd.close() != 0) {
        return fail(platform::osError("write", temp, errno));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        return fail(platform::osError("rename", path, errno));
    }
    return {};
}

RunReport Runner::run() {
    if (settings_.download && ::mkdir((settings_.dir + "/images").c_str(), 0700) != 0 &&
        errno != EEXIST) {
        return {Ending::CouldNotRun, platform::osError("mkdir", settings_.dir + "/images", errno),
                counts()};
    }
    if (settings_.download) {
        removeTornImages(settings_.dir + "/images");
    }
    // The loop may be waiting on the network when the signal comes, so the
    // grace period is kept by a watcher of its own.
    std::jthread watcher;
    if (settings_.stop != nullptr) {
        watcher = std::jthread([this](const std::stop_token& token) {
            while (!token.stop_requested() && !settings_.stop->load()) {
                std::this_thread::sleep_for(kSlice);
            }
            for (auto waited = 0ms; waited < kGrace && !token.stop_requested(); waited += kSlice) {
                std::this_thread::sleep_for(kSlice);
            }
            if (!token.stop_requested()) {
                cutOff_.store(true);
            }
        });
    }
    while (true) {
        const bool halt = stopping();
        if (!halt) {
            startDue(Clock::now());
        }
        draw(false);
        if (inFlight_.empty()) {
            if (halt || due_.empty()) {
                break;
            }
            // Nothing out: sleep until the next step is due.
            Clock::time_point wake = std::min(due_.begin()->first, Clock::now() + kSlice);
            if (settings_.deadline) {
                wake = std::min(wake, *settings_.deadline);
            }
            std::this_thread::sleep_until(wake);
            continue;
        }
        for (api::ApiClient::Finished& f : client_.wait()) {
            const auto it = inFlight_.find(f.ticket);
            if (it == inFlight_.end()) {
                continue;
            }
            const std::size_t index = it->second;
            inFlight_.erase(it);
            finished(f, index);
        }
    }
    line_.clear();

    RunReport report;
    report.counts = counts();
    Status synced = journal_.sync();
    if (!fatal_.empty() || !synced) {
        report.ending = Ending::CouldNotRun;
        report.message = !fatal_.empty() ? fatal_ : synced.error().message;
        return report;
    }
    const Counts& c = report.counts;
    if (c.pending + c.running > 0) {
        report.ending = Ending::Unfinished;
        std::string why = "the deadline passed";
        if (settings_.stop != nullptr && settings_.stop->load()) {
            why = "interrupted";
        } else if (spent_ > 0 && !(settings_.deadline && Clock::now() >= *settings_.deadline)) {
            why = std::to_string(spent_) + " lines ran out of attempts";
        }
        report.message = why + " with " + std::to_string(c.pending + c.running) +
                         " lines unfinished (operations already sent keep running); run the "
                         "same command again to continue";
        return report;
    }
    if (Status written = writeResults(); !written) {
        report.ending = Ending::CouldNotRun;
        report.message = written.error().message;
        return report;
    }
    report.ending = c.failed > 0 ? Ending::SomeFailed : Ending::AllSucceeded;
    return report;
}

}  // namespace

RunReport runJobs(const std::vector<Job>& jobs, const RunHeader& header, Journal& journal,
                  const RunSettings& settings, api::ApiClient& client, std::ostream& err) {
    Runner runner(jobs, header, journal, settings, client, err);
    return runner.run();
}

}  // namespace tavrin::batch
