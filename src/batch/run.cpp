#include "batch/run.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <expected>
#include <map>
#include <optional>
#include <ostream>
#include <queue>
#include <random>
#include <stop_token>
#include <thread>
#include <utility>

#include "batch/policy.hpp"
#include "cli/status_line.hpp"
#include "commands/requests/operation.hpp"
#include "json/json.hpp"
#include "platform/durable.hpp"
#include "platform/platform.hpp"

namespace tavrin::batch {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// No operation is asked about more often than this.
constexpr auto kPollInterval = 2s;
// While submissions can go, polls keep a share of the window (one in eight)
// and a poll this late takes any free place: no operation waits more than
// kPollInterval + kPollLate after its last answer for its next poll, unless
// the service holds the poll route itself.
constexpr int kPollShareOf = 8;
constexpr auto kPollLate = 10s;
// A wait longer than this is announced on standard error.
constexpr auto kAnnouncedWait = 60s;
constexpr auto kRedraw = 1s;
// Sleeping is cut into slices this long so a signal is noticed soon.
constexpr auto kSlice = 200ms;
constexpr std::string_view kSubmitPath = "managed_requests";
// After a stop signal, what is in flight has this long to finish.
constexpr auto kGrace = 5s;

enum class Phase : std::uint8_t {
    Submit,  // its request is yet to be accepted
    Poll,    // an operation to follow
    Fetch,   // succeeded; its image to download
    Done,
};

// What a run keeps of each line, a few dozen bytes; the body is read again
// from the jobs file when it is sent.
struct Slot {
    std::string id;  // the operation's digits, once the service named it
    // The final record in the journal, once Done.
    std::uint64_t finalAt = 0;
    std::uint32_t finalSize = 0;
    Phase phase = Phase::Submit;
    FinalState outcome = FinalState::None;  // once Done
    bool announced : 1 = false;
    bool numericId : 1 = false;  // the service gave the id as a number
    std::uint8_t attempts = 0;   // failures of the current step in a row
};
// A hundred thousand lines in under 5 MiB.
static_assert(sizeof(Slot) <= 48);

// What a line needs only while a step of it is under way.
struct Work {
    std::string body;       // Submit: its request body, which the exchange views
    std::string digest;     // Fetch: the service's SHA-256 of the image
    std::string operation;  // Fetch: the record that named it
};

// The operation a 2xx answer to a submission names, with its state.
struct Named {
    OperationId id;
    std::string state;
};

// What the answer to a submission names, or why it can never be used: the
// operation may exist, but nothing here can follow it.
std::expected<Named, LineError> readNamed(std::string_view body) {
    auto reader = json::Reader::open(body);
    if (!reader) {
        return std::unexpected(
            LineError{"unusable_answer", "the service's answer to the submission is not JSON", ""});
    }
    Named n;
    bool idSeen = false;
    const std::array<json::Field, 2> fields{
        json::Field{"id",
                    [&n, &idSeen](json::Reader& r) -> Status {
                        idSeen = true;
                        if (r.peek() == json::Type::Number) {
                            TAVRIN_TRY_VALUE(const std::string_view text, r.readNumberText());
                            n.id = OperationId{std::string(text), true};
                            return {};
                        }
                        return json::readText(r, n.id.digits, "id");
                    }},
        json::Field{"state", [&n](json::Reader& r) { return json::readText(r, n.state, "state"); }},
    };
    if (reader->peek() != json::Type::Object) {
        return std::unexpected(LineError{
            "unusable_answer", "the service's answer to the submission is not a record", ""});
    }
    if (Status read = json::readRecord(*reader, fields); !read) {
        return std::unexpected(LineError{
            "unusable_answer",
            "the service's answer to the submission is unreadable: " + read.error().message, ""});
    }
    if (!idSeen) {
        return std::unexpected(LineError{
            "unusable_answer", "the service's answer to the submission names no operation ID", ""});
    }
    if (!cmd::managed::validRequestId(n.id.digits)) {
        std::string shown;
        json::appendQuoted(shown, n.id.digits);
        return std::unexpected(
            LineError{"unusable_answer",
                      "the service's answer to the submission names operation " + shown +
                          ", which is no request ID (digits only, no leading zero)",
                      ""});
    }
    return n;
}

// Whether a succeeded operation's record is of an image, which --download
// promises to fetch: its kind says so, or its result looks like one. A record
// that says so but cannot be downloaded is then the line's failure, not
// something to pass over.
bool imageRecord(std::string_view body) {
    auto reader = json::Reader::open(body);
    if (!reader) {
        return false;
    }
    std::string kind;
    std::string contentType;
    bool digest = false;
    const std::array<json::Field, 2> resultFields{
        json::Field{"content_type",
                    [&contentType](json::Reader& r) -> Status {
                        if (r.peek() != json::Type::String) {
                            return r.skip();
                        }
                        return json::readText(r, contentType, "content_type");
                    }},
        json::Field{"sha256",
                    [&digest](json::Reader& r) -> Status {
                        digest = r.peek() != json::Type::Null;
                        return r.skip();
                    }},
    };
    const std::array<json::Field, 2> fields{
        json::Field{"kind",
                    [&kind](json::Reader& r) -> Status {
                        if (r.peek() != json::Type::String) {
                            return r.skip();
                        }
                        return json::readText(r, kind, "kind");
                    }},
        json::Field{"result",
                    [&resultFields](json::Reader& r) -> Status {
                        if (r.peek() != json::Type::Object) {
                            return r.skip();
                        }
                        return json::readRecord(r, resultFields);
                    }},
    };
    if (reader->peek() != json::Type::Object || !json::readRecord(*reader, fields)) {
        return false;
    }
    return kind == "image" || contentType.starts_with("image/") || digest;
}

// The service's error record of a refusal, or the status when it gave none.
LineError refusal(const api::ApiClient::Finished& f) {
    if (auto e = serviceError(f.errorBody)) {
        return *e;
    }
    return LineError{
        "http_" + std::to_string(f.status),
        f.reply ? "API returned HTTP " + std::to_string(f.status) : f.reply.error().message, ""};
}

class RealClock final : public RunClock {
  public:
    Clock::time_point now() override { return Clock::now(); }
    std::chrono::system_clock::time_point wallNow() override {
        return std::chrono::system_clock::now();
    }
    void sleepUntil(Clock::time_point when) override { std::this_thread::sleep_until(when); }
};

// Which pace a request goes by.
enum class Route : std::uint8_t { Submit, Poll };

class Runner {
  public:
    Runner(const JobsFile& jobs, const RunHeader& header, Journal& journal,
           const RunSettings& settings, api::ApiClient& client, std::ostream& err)
        : jobs_(jobs),
          header_(header),
          journal_(journal),
          settings_(settings),
          client_(client),
          err_(err),
          line_(err),
          clock_(settings.clock != nullptr ? *settings.clock : realClock()),
          random_(std::random_device{}()) {
        started_ = clock_.now();
        if (settings.deadline) {
            context_.deadline = settings.deadline;
        }
        context_.cancelled = &cutOff_;
        const LineTable& replayed = journal.replayed().lines;
        slots_.resize(jobs.jobs().size());
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            const LineRecord* record = replayed.find(jobs.jobs()[i].line);
            if (record == nullptr) {
                continue;
            }
            Slot& s = slots_[i];
            s.announced = record->announced;
            s.id = record->id;
            s.numericId = record->numericId;
            if (record->outcome != FinalState::None) {
                s.phase = Phase::Done;
                s.finalAt = record->finalAt;
                s.finalSize = record->finalSize;
                s.outcome = record->outcome;
            } else if (!s.id.empty()) {
                s.phase = Phase::Poll;
            }
        }
        const Clock::time_point at = clock_.now();
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            openAtStart_ += slots_[i].phase != Phase::Done ? 1 : 0;
            // Operations a run before this one left running are polled at once.
            if (slots_[i].phase == Phase::Poll) {
                due_.emplace(at, i);
            }
        }
        // The slots know it all now; the journal's copy would double the memory.
        journal.forgetLines();
    }

    RunReport run();

  private:
    void startDue(Clock::time_point now);
    void start(std::size_t index, Clock::time_point now);
    Clock::time_point now() const { return clock_.now(); }
    Route routeOf(const Slot& s) const {
        return s.phase == Phase::Submit ? Route::Submit : Route::Poll;
    }
    RoutePace& paceOf(Route route) { return route == Route::Submit ? submitPace_ : pollPace_; }
    // What an answer tells of its route's pace.
    void pace(const api::ApiClient::Finished& f, Route route, Clock::time_point sentAt);
    // A wait over kAnnouncedWait is told once, with when it ends.
    void announceWait(Route route);
    void finished(api::ApiClient::Finished& f, std::size_t index);
    void submitted(api::ApiClient::Finished& f, Slot& slot, std::size_t index);
    void polled(std::string body, Slot& slot, std::size_t index);
    void fetched(const std::string& artifact, Slot& slot, std::size_t index);
    // A failed step: again later, unless its attempts are spent.
    void again(Slot& slot, std::size_t index, const api::ApiClient::Finished& f,
               Clock::duration atLeast);
    void finish(Slot& slot, std::size_t index, std::string_view state,
                const std::optional<LineError>& error, std::string_view image,
                std::string_view operation);
    // An operation that exists, or may, but whose answer or artefact can
    // never be used: the line ends failed, with its ID when one is known.
    void unusable(Slot& slot, std::size_t index, const LineError& error,
                  std::string_view operation = {});
    void fatal(std::string message) {
        if (fatal_.empty()) {
            fatal_ = std::move(message);
        }
    }
    void lineError(std::size_t index, std::string_view text) {
        line_.clear();
        err_ << "line " << lineOf(index) << ": " << text << '\n' << std::flush;
    }
    std::size_t lineOf(std::size_t index) const { return jobs_.jobs()[index].line; }
    bool stopping() const {
        return !fatal_.empty() || (settings_.stop != nullptr && settings_.stop->load()) ||
               (settings_.deadline && now() >= *settings_.deadline);
    }
    Counts counts() const;
    Progress progress(Clock::time_point at) const;
    void draw(bool force);
    Status writeResults();

    // The body of a line about to be submitted, read again from the file.
    Result<std::string_view> bodyOf(std::size_t index);
    // The next submission due by `now`: one sent before, else a line not begun.
    std::optional<std::size_t> nextSubmission(Clock::time_point now);
    // When the next submission is due, if any waits.
    std::optional<Clock::time_point> submissionDue(Clock::time_point now) const {
        if (firstStepAfter(fresh_) < slots_.size()) {
            return now;
        }
        if (!resend_.empty()) {
            return resend_.top().first;
        }
        return std::nullopt;
    }
    bool anythingDue() const {
        return !due_.empty() || !resend_.empty() || firstStepAfter(fresh_) < slots_.size();
    }
    // The first line from `index` on that is still to be submitted.
    std::size_t firstStepAfter(std::size_t index) const {
        while (index < slots_.size() && slots_[index].phase != Phase::Submit) {
            ++index;
        }
        return index;
    }
    // When the loop must look again, though nothing has finished.
    Clock::time_point wakeAt(Clock::time_point now, bool halt) const;

    const JobsFile& jobs_;
    const RunHeader& header_;
    Journal& journal_;
    const RunSettings& settings_;
    api::ApiClient& client_;
    std::ostream& err_;
    // DIR/images with --download, held open from the start.
    std::optional<platform::RunFolder> images_;
    cli::StatusLine line_;
    RunClock& clock_;
    std::mt19937_64 random_;
    RoutePace submitPace_;
    // Polls and downloads: both read what the service made.
    RoutePace pollPace_;
    Clock::time_point submitAnnounced_{};
    Clock::time_point pollAnnounced_{};
    Context context_;
    // Set kGrace after a stop signal: exchanges still in flight are cut off.
    std::atomic<bool> cutOff_{false};

    std::vector<Slot> slots_;
    // Lines from here on whose first step this run has not taken yet, all
    // due at once: a cursor, not a queue entry each.
    std::size_t fresh_ = 0;
    // Later steps, earliest first; the line breaks ties in input order:
    // polls and downloads in due_, submissions sent before in resend_.
    using Due = std::pair<Clock::time_point, std::size_t>;
    using DueQueue = std::priority_queue<Due, std::vector<Due>, std::greater<>>;
    DueQueue due_;
    DueQueue resend_;
    struct Flight {
        std::size_t index;
        Clock::time_point sentAt;
        Route route;
    };
    std::map<api::ApiClient::Ticket, Flight> inFlight_;
    int pollsInFlight_ = 0;
    std::map<std::size_t, Work> work_;
    std::string fatal_;
    std::size_t spent_ = 0;  // lines whose retries ran out in this run
    std::size_t doneThisRun_ = 0;
    std::size_t openAtStart_ = 0;
    Clock::time_point started_{};
    std::optional<Clock::time_point> firstEnded_;
    Clock::time_point drawn_{};
};

std::optional<std::size_t> Runner::nextSubmission(Clock::time_point now) {
    if (!resend_.empty() && resend_.top().first <= now) {
        const std::size_t index = resend_.top().second;
        resend_.pop();
        return index;
    }
    fresh_ = firstStepAfter(fresh_);
    if (fresh_ < slots_.size()) {
        return fresh_++;
    }
    return std::nullopt;
}

Result<std::string_view> Runner::bodyOf(std::size_t index) {
    Work& work = work_[index];
    if (work.body.empty()) {
        TAVRIN_TRY_VALUE(work.body, jobs_.body(index));
    }
    return std::string_view(work.body);
}

void Runner::startDue(Clock::time_point now) {
    std::vector<std::size_t> group;
    const int share = settings_.parallel / kPollShareOf;
    int polls = pollsInFlight_;
    while (static_cast<int>(inFlight_.size() + group.size()) < settings_.parallel) {
        const std::optional<Clock::time_point> submission = submissionDue(now);
        const bool submit = submission && *submission <= now && submitPace_.open(now);
        const bool poll = !due_.empty() && due_.top().first <= now && pollPace_.open(now);
        if (!submit && !poll) {
            break;
        }
        // Submissions first, but for the polls' share and polls long due.
        if (poll && (!submit || polls < share || now - due_.top().first >= kPollLate)) {
            group.push_back(due_.top().second);
            due_.pop();
            pollPace_.onSent(now);
            ++polls;
            continue;
        }
        const std::optional<std::size_t> index = nextSubmission(now);
        if (!index) {
            break;
        }
        submitPace_.onSent(now);
        group.push_back(*index);
    }
    if (group.empty()) {
        return;
    }
    // The keys of the group reach the disk before any of its requests leaves.
    std::string records;
    for (std::size_t index : group) {
        Slot& s = slots_[index];
        if (s.phase == Phase::Submit && !s.announced) {
            auto body = bodyOf(index);
            if (!body) {
                fatal(body.error().message);
                return;
            }
            records += announceRecord(lineOf(index), lineKey(header_.runId, lineOf(index), *body));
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
        start(index, now);
    }
}

void Runner::start(std::size_t index, Clock::time_point now) {
    Slot& s = slots_[index];
    api::Call call;
    switch (s.phase) {
        case Phase::Submit: {
            auto body = bodyOf(index);
            if (!body) {
                fatal(body.error().message);
                return;
            }
            call = api::Call{"POST", std::string(kSubmitPath), *body, "application/json",
                             lineKey(header_.runId, lineOf(index), *body)};
            break;
        }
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
    const Route route = routeOf(s);
    pollsInFlight_ += route == Route::Poll ? 1 : 0;
    inFlight_.emplace(client_.start(context_, std::move(call)), Flight{index, now, route});
}

void Runner::pace(const api::ApiClient::Finished& f, Route route, Clock::time_point sentAt) {
    RoutePace& pace = paceOf(route);
    const Clock::time_point at = now();
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const std::optional<Millis> said = retryAfter(f.retryAfter, clock_.wallNow());
    if (judge(f.status) == Verdict::Done) {
        pace.onSuccess();
    } else if (f.status == 429 || f.status == 503) {
        pace.onPushedBack(at, sentAt, said, unit(random_), f.status == 503);
        announceWait(route);
    } else if (f.status == 0) {
        pace.onFailure(at, sentAt, unit(random_));
    }
}

void Runner::announceWait(Route route) {
    const RoutePace& pace = paceOf(route);
    Clock::time_point& announced = route == Route::Submit ? submitAnnounced_ : pollAnnounced_;
    const Clock::time_point at = now();
    const auto left = pace.pausedUntil() - at;
    if (left <= kAnnouncedWait || pace.pausedUntil() <= announced + kAnnouncedWait) {
        return;
    }
    announced = pace.pausedUntil();
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
    const auto ends = clock_.wallNow() + std::chrono::ceil<std::chrono::seconds>(left);
    line_.clear();
    err_ << (pace.cause() == PauseCause::Unavailable ? "service unavailable" : "service rate limit")
         << ": no " << (route == Route::Submit ? "submission" : "poll") << " before "
         << wallClockText(ends) << " (in " << cli::elapsedText(seconds) << ")\n"
         << std::flush;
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
    switch (s.phase) {
        case Phase::Submit:
            submitted(f, s, index);
            return;
        case Phase::Poll:
            if (verdict == Verdict::Done && f.reply) {
                polled(std::move(*f.reply), s, index);
            } else if (verdict == Verdict::Final || verdict == Verdict::Done) {
                // Refused, or a whole answer that is no record: asking again
                // gets the same.
                unusable(
                    s, index,
                    verdict == Verdict::Final
                        ? refusal(f)
                        : LineError{"unusable_answer",
                                    "the service's record of operation " + s.id + " is not JSON",
                                    ""});
            } else {
                again(s, index, f, kPollInterval);
            }
            return;
        case Phase::Fetch:
            if (verdict == Verdict::Done && f.reply) {
                fetched(*f.reply, s, index);
            } else if (verdict == Verdict::Final) {
                unusable(s, index, refusal(f), work_[index].operation);
            } else {
                again(s, index, f, 0s);
            }
            return;
        case Phase::Done:
            return;
    }
}

void Runner::submitted(api::ApiClient::Finished& f, Slot& s, std::size_t index) {
    // Sent again, if at all, from the file.
    work_.erase(index);
    const Verdict verdict = judge(f.status);
    if (verdict == Verdict::Final) {
        const LineError error = refusal(f);
        lineError(index, "rejected: " + error.code + ": " + error.message);
        finish(s, index, "rejected", error, "", "");
        return;
    }
    if (verdict != Verdict::Done) {
        again(s, index, f, 0s);
        return;
    }
    if (!f.reply) {
        // A whole 2xx answer that is no JSON: the operation may exist, but it
        // names none this run could follow, and the key brings the same
        // answer again. (A body cut on its way has no status and is retried.)
        unusable(
            s, index,
            LineError{"unusable_answer", "the service's answer to the submission is not JSON", ""});
        return;
    }
    auto named = readNamed(*f.reply);
    if (!named) {
        unusable(s, index, named.error());
        return;
    }
    s.id = named->id.digits;
    s.numericId = named->id.number;
    s.attempts = 0;
    s.phase = Phase::Poll;
    if (auto written = journal_.append(operationRecord(lineOf(index), named->id)); !written) {
        fatal(written.error().message);
        return;
    }
    if (cmd::managed::terminalState(named->state)) {
        polled(std::move(*f.reply), s, index);
        return;
    }
    due_.emplace(now() + kPollInterval, index);
}

void Runner::polled(std::string body, Slot& s, std::size_t index) {
    auto record = cmd::managed::readStatusRecord(body);
    if (!record) {
        unusable(s, index,
                 LineError{"unusable_answer",
                           "the service's record of operation " + s.id +
                               " is unreadable: " + record.error().message,
                           ""});
        return;
    }
    s.attempts = 0;
    if (!cmd::managed::terminalState(record->state)) {
        due_.emplace(now() + kPollInterval, index);
        return;
    }
    if (record->state == "succeeded" && settings_.download && imageRecord(body)) {
        auto digest = cmd::managed::downloadableDigest(body);
        if (!digest) {
            // The words of requests download.
            unusable(s, index, LineError{"not_downloadable", digest.error().message, ""}, body);
            return;
        }
        Work& work = work_[index];
        work.digest = std::move(*digest);
        work.operation = std::move(body);
        s.phase = Phase::Fetch;
        due_.emplace(now(), index);
        return;
    }
    if (record->state != "succeeded") {
        lineError(index, record->state + (record->error.empty() ? "" : ": " + record->error));
        finish(s, index, record->state, operationError(record->state, record->error), "", body);
        return;
    }
    finish(s, index, record->state, std::nullopt, "", body);
}

void Runner::fetched(const std::string& artifact, Slot& s, std::size_t index) {
    const std::string operation = work_[index].operation;
    if (!cmd::managed::verifyArtifact(artifact, work_[index].digest)) {
        // The words of requests download: a whole answer that does not match
        // the service's own digest is no image of this line's.
        unusable(s, index,
                 LineError{"artifact_unverified", "artifact integrity verification failed", ""},
                 operation);
        return;
    }
    const std::string name = std::to_string(lineOf(index)) + ".png";
    const std::string image = "images/" + name;
    auto written = images_->writeNew(name, artifact);
    if (!written) {
        // A full disk fails every line alike: the run stops, to go on later.
        fatal(written.error().message);
        return;
    }
    if (!*written) {
        // Written before a crash took the final record with it: the same
        // image is kept; anything else is not ours to replace, and fails
        // this line alone.
        auto existing = images_->read(name, artifact.size() + 1);
        if (!existing || *existing != artifact) {
            unusable(s, index,
                     LineError{"image_exists",
                               images_->path() + "/" + name +
                                   " exists and is not this line's image; it was left as it is",
                               ""},
                     operation);
            return;
        }
    }
    finish(s, index, "succeeded", std::nullopt, image, operation);
}

void Runner::unusable(Slot& s, std::size_t index, const LineError& error,
                      std::string_view operation) {
    lineError(index,
              "failed" + (s.id.empty() ? "" : " (operation " + s.id + ")") + ": " + error.message);
    finish(s, index, "failed", error, "", operation);
}

void Runner::again(Slot& s, std::size_t index, const api::ApiClient::Finished& f,
                   Clock::duration atLeast) {
    // The service pacing us is no fault of the line: only the deadline or
    // a signal ends that wait.
    const bool paced =
        backpressure(f.status, retryAfter(f.retryAfter, clock_.wallNow()).has_value());
    if (!paced) {
        ++s.attempts;
    }
    if (!RetryPolicy::mayRetry(s.attempts)) {
        ++spent_;
        work_.erase(index);
        lineError(index, (f.reply ? std::string("unreadable answer") : f.reply.error().message) +
                             "; gave up after " + std::to_string(s.attempts) + " attempts");
        return;
    }
    // A fault of the road is waited out by the whole route (pace); an answer
    // that came but could not be used is this line's own, so it backs off.
    Clock::duration pause = atLeast;
    if (f.reply) {
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        pause = std::max<Clock::duration>(
            pause, RetryPolicy::delay(s.attempts, std::nullopt, unit(random_)));
    }
    (s.phase == Phase::Submit ? resend_ : due_).emplace(now() + pause, index);
}

void Runner::finish(Slot& s, std::size_t index, std::string_view state,
                    const std::optional<LineError>& error, std::string_view image,
                    std::string_view operation) {
    const std::string record =
        finalRecord(lineOf(index), state, OperationId{s.id, s.numericId}, error, image, operation);
    auto at = journal_.append(record);
    if (!at) {
        fatal(at.error().message);
        return;
    }
    s.finalAt = *at;
    s.finalSize = static_cast<std::uint32_t>(record.size() - 1);
    s.outcome = stateNamed(state);
    s.phase = Phase::Done;
    work_.erase(index);
    ++doneThisRun_;
}

Clock::time_point Runner::wakeAt(Clock::time_point now, bool halt) const {
    // A signal is noticed within a slice; the deadline and the next step on
    // the dot. Once halted only what is in flight matters, and the deadline
    // cuts that off by itself.
    Clock::time_point wake = now + kSlice;
    if (halt) {
        return wake;
    }
    if (static_cast<int>(inFlight_.size()) < settings_.parallel) {
        if (const auto submission = submissionDue(now)) {
            wake = std::min(wake, std::max(*submission, submitPace_.nextSend()));
        }
        if (!due_.empty()) {
            wake = std::min(wake, std::max(due_.top().first, pollPace_.nextSend()));
        }
    }
    if (settings_.deadline) {
        wake = std::min(wake, *settings_.deadline);
    }
    return wake;
}

Counts Runner::counts() const {
    Counts c;
    c.lines = slots_.size();
    for (const Slot& s : slots_) {
        if (s.phase == Phase::Done) {
            ++(s.outcome == FinalState::Succeeded  ? c.succeeded
               : s.outcome == FinalState::Rejected ? c.rejected
                                                   : c.failed);
        } else if (!s.id.empty()) {
            ++c.running;
        } else {
            ++c.pending;
        }
    }
    return c;
}

Progress Runner::progress(Clock::time_point at) const {
    const Counts c = counts();
    Progress p;
    p.lines = c.lines;
    p.running = c.running;
    p.succeeded = c.succeeded;
    p.failed = c.failed;
    p.rejected = c.rejected;
    for (const Slot& s : slots_) {
        p.accepted += s.id.empty() ? 0 : 1;
    }
    p.finishedThisRun = doneThisRun_;
    p.openAtStart = openAtStart_;
    p.seconds = std::chrono::duration<double>(at - started_).count();
    p.finishingSeconds =
        firstEnded_ ? std::chrono::duration<double>(at - *firstEnded_).count() : 0.0;
    p.submissionsLeft = submissionDue(at).has_value();
    const auto note = [at](const RoutePace& pace) {
        RouteNote n;
        n.rate = pace.rate();
        if (pace.pausedUntil() > at) {
            n.cause = pace.cause();
            n.secondsLeft =
                std::chrono::ceil<std::chrono::seconds>(pace.pausedUntil() - at).count();
        }
        return n;
    };
    p.submissions = note(submitPace_);
    p.polls = note(pollPace_);
    return p;
}

void Runner::draw(bool force) {
    if (!line_.enabled()) {
        return;
    }
    const Clock::time_point at = now();
    if (!force && at - drawn_ < kRedraw) {
        return;
    }
    drawn_ = at;
    line_.show(progressText(progress(at)));
}

Status Runner::writeResults() {
    const std::string path = settings_.dir + "/results.jsonl";
    TAVRIN_TRY_VALUE(platform::ReplacementFile file, platform::ReplacementFile::create(path));
    std::string chunk;
    for (const Slot& s : slots_) {
        TAVRIN_TRY_VALUE(const std::string record, journal_.readAt(s.finalAt, s.finalSize));
        TAVRIN_TRY_VALUE(const std::string result, resultRecord(record));
        chunk += result;
        chunk += '\n';
        if (chunk.size() > 1 << 20) {
            TAVRIN_TRY(file.write(chunk));
            chunk.clear();
        }
    }
    TAVRIN_TRY(file.write(chunk));
    return file.commit();
}

RunReport Runner::run() {
    if (settings_.download) {
        auto images = platform::RunFolder::open(settings_.dir + "/images");
        if (!images) {
            return {Ending::CouldNotRun, images.error().message, counts()};
        }
        // A download cut off by a crash leaves its temporary file behind; the
        // image is fetched again, so the remains go.
        images->removeStartingWith(".tavrin-ctl-");
        images_ = std::move(*images);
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
            startDue(now());
        }
        draw(false);
        if (inFlight_.empty()) {
            if (halt || !anythingDue()) {
                break;
            }
            // Nothing out: sleep until the next step is due.
            clock_.sleepUntil(wakeAt(now(), halt));
            continue;
        }
        for (api::ApiClient::Finished& f : client_.wait(wakeAt(now(), halt))) {
            const auto it = inFlight_.find(f.ticket);
            if (it == inFlight_.end()) {
                continue;
            }
            const Flight flight = it->second;
            inFlight_.erase(it);
            pollsInFlight_ -= flight.route == Route::Poll ? 1 : 0;
            if (!f.refused) {
                pace(f, flight.route, flight.sentAt);
            }
            finished(f, flight.index);
        }
        if (doneThisRun_ > 0 && !firstEnded_) {
            firstEnded_ = now();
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
        } else if (spent_ > 0 && !(settings_.deadline && now() >= *settings_.deadline)) {
            why = std::to_string(spent_) + (spent_ == 1 ? " line" : " lines") +
                  " ran out of attempts";
        }
        report.message = unfinishedText(why, c.running, c.pending);
        return report;
    }
    if (Status written = writeResults(); !written) {
        report.ending = Ending::CouldNotRun;
        report.message = written.error().message;
        return report;
    }
    report.ending = c.failed + c.rejected > 0 ? Ending::SomeFailed : Ending::AllSucceeded;
    return report;
}

}  // namespace

RunClock& realClock() {
    static RealClock clock;
    return clock;
}

RunReport runJobs(const JobsFile& jobs, const RunHeader& header, Journal& journal,
                  const RunSettings& settings, api::ApiClient& client, std::ostream& err) {
    Runner runner(jobs, header, journal, settings, client, err);
    return runner.run();
}

}  // namespace tavrin::batch
