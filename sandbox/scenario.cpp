/*
 * Reads a YAML scenario of traffic rules and then plays it, saying for a request how long to delay
 * it, whether to rate-limit it and which fault to give it. loadScenario works in stages: a capped
 * read, a pass that only counts documents, the YAML tree, then readScenario, readRule and the
 * smaller readers, which check keys and ranges. The first Problem found ends the load and becomes
 * the message. Director keeps the finished Scenario with one bucket per rule and a random
 * generator; decide changes both under a mutex and walks the rules in file order.
 */
#include "scenario.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <set>
#include <sstream>
#include <vector>

#include "files.hpp"

namespace sandbox {

namespace {

// Ten minutes: longer than any client's own limit, so a larger number in a
// scenario is a slip, not a wish.
constexpr double kLongest = 600;

// The slowest refill a rate limit may have: one request in 1000 seconds.
constexpr double kSlowestRate = 0.001;

// The longest Retry-After sent: an hour, as for a bucket that never refills.
constexpr double kLongestWait = 3600;

// A problem at a place in the file, turned into "FILE:LINE: text" at the top.
struct Problem {
    int line = -1;  // 1-based; -1 when the decoder gives none
    std::string text;
};

// yaml-cpp counts lines from 0 and gives a negative line for a place it does not know, so 0
// becomes 1 and a negative one becomes -1.
int lineOf(const YAML::Node& node) {
    const YAML::Mark mark = node.Mark();
    return mark.line >= 0 ? mark.line + 1 : -1;
}

template <typename T>
using Read = std::expected<T, Problem>;

Problem at(const YAML::Node& node, std::string text) {
    return Problem{lineOf(node), std::move(text)};
}

// Refuses a node that is no mapping, a repeated key and a key outside the list. The readers call
// it before they look anything up, so a misspelt key is reported instead of passing for an absent
// one. An empty `what` stands for the top level of the file and only changes the wording.
Read<void> onlyKeys(const YAML::Node& map, std::string_view what,
                    std::initializer_list<std::string_view> known) {
    if (!map.IsMap()) {
        return std::unexpected(at(map, what.empty() ? "the file must hold a mapping"
                                                    : std::string(what) + " must be a mapping"));
    }
    std::set<std::string> seen;
    for (const auto& item : map) {
        const std::string key = item.first.Scalar();
        // The decoder would keep one of the two silently.
        if (!seen.insert(key).second) {
            return std::unexpected(at(item.first, "key \"" + key + "\" repeats"));
        }
        if (std::find(known.begin(), known.end(), key) == known.end()) {
            std::string list;
            for (std::string_view k : known) list += (list.empty() ? "" : ", ") + std::string(k);
            return std::unexpected(
                at(item.first, "unknown key \"" + key + "\"" +
                                   (what.empty() ? "" : " in " + std::string(what)) +
                                   " (known: " + list + ")"));
        }
    }
    return {};
}

// Whether a scalar was written as text: quoted ("0.5", the JSON form of a
// string) or tagged as one (!!str 0.5). Such a value is not a number even
// when it reads as one.
bool writtenAsText(const YAML::Node& node) {
    // yaml-cpp tags a plain scalar "?" and a quoted one "!", so 0.5 is a number and "0.5" is text.
    // An explicit !!int or !!float tag still counts as a number.
    return node.IsScalar() && node.Tag() != "?" && node.Tag() != "tag:yaml.org,2002:int" &&
           node.Tag() != "tag:yaml.org,2002:float";
}

// Reads a finite number between min and max, both included, and uses `name` to start its messages.
Read<double> number(const YAML::Node& node, std::string_view name, double min, double max) {
    if (writtenAsText(node)) {
        return std::unexpected(at(node, std::string(name) + " must be a number, not text"));
    }
    // A list or mapping becomes empty text here and so fails in the same check as a malformed
    // number.
    const std::string text = node.IsScalar() ? node.Scalar() : std::string();
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use and accepts "inf" and "nan". Comparing
    // end refuses "5s", and isfinite refuses the other two.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        !std::isfinite(value)) {
        return std::unexpected(at(node, std::string(name) + " must be a number"));
    }
    if (value < min || value > max) {
        char range[96];
        std::snprintf(range, sizeof range, " must be between %g and %g, not %s", min, max,
                      text.c_str());
        return std::unexpected(at(node, std::string(name) + range));
    }
    return value;
}

// Takes the scalar as written, whatever it looks like: an unquoted 404 comes back as the text
// "404".
Read<std::string> text(const YAML::Node& node, std::string_view name) {
    if (!node.IsScalar()) return std::unexpected(at(node, std::string(name) + " must be text"));
    return node.Scalar();
}

Read<std::pair<double, double>> readLatency(const YAML::Node& node) {
    if (node.IsScalar()) {
        auto fixed = number(node, "latency", 0, kLongest);
        if (!fixed) return std::unexpected(fixed.error());
        // Equal ends make the draw in decide irrelevant: low + u * (high - low) is the fixed
        // number for every u.
        return std::pair{*fixed, *fixed};
    }
    if (auto keys = onlyKeys(node, "latency", {"min", "max"}); !keys) {
        return std::unexpected(keys.error());
    }
    if (!node["min"] || !node["max"]) {
        return std::unexpected(at(node, "latency needs min and max (or one number)"));
    }
    auto low = number(node["min"], "latency min", 0, kLongest);
    if (!low) return std::unexpected(low.error());
    auto high = number(node["max"], "latency max", 0, kLongest);
    if (!high) return std::unexpected(high.error());
    // Equal ends are allowed and mean a fixed latency.
    if (*low > *high) return std::unexpected(at(node, "latency min is above its max"));
    return std::pair{*low, *high};
}

Read<Fault> readFault(const YAML::Node& node) {
    if (auto keys = onlyKeys(node, "a fault", {"kind", "share", "status", "seconds"}); !keys) {
        return std::unexpected(keys.error());
    }
    if (!node["kind"]) return std::unexpected(at(node, "a fault needs a kind"));
    auto kind = text(node["kind"], "kind");
    if (!kind) return std::unexpected(kind.error());
    // The spellings a file may use. The list in the message below and the names in describe repeat
    // them by hand, so a new kind has to be added in all three places.
    static const std::pair<std::string_view, FaultKind> kinds[] = {
        {"status", FaultKind::Status},
        {"drop", FaultKind::Drop},
        {"reset", FaultKind::Reset},
        {"truncate", FaultKind::Truncate},
        {"stall_headers", FaultKind::StallHeaders},
        {"stall_body", FaultKind::StallBody},
    };
    Fault f;
    const auto* found = std::find_if(std::begin(kinds), std::end(kinds),
                                     [&](const auto& k) { return k.first == *kind; });
    if (found == std::end(kinds)) {
        return std::unexpected(at(node["kind"], "unknown fault kind \"" + *kind +
                                                    "\" (known: status, drop, reset, truncate, "
                                                    "stall_headers, stall_body)"));
    }
    f.kind = found->second;
    if (!node["share"]) return std::unexpected(at(node, "a fault needs a share (0 to 1)"));
    auto share = number(node["share"], "share", 0, 1);
    if (!share) return std::unexpected(share.error());
    f.share = *share;

    const bool stall = f.kind == FaultKind::StallHeaders || f.kind == FaultKind::StallBody;
    // An option that belongs to another kind is refused rather than ignored, since whoever wrote
    // it expects it to have an effect.
    if (node["status"] && f.kind != FaultKind::Status) {
        return std::unexpected(at(node["status"], "status belongs to a fault of kind status"));
    }
    if (node["seconds"] && !stall) {
        return std::unexpected(at(node["seconds"], "seconds belongs to a stall"));
    }
    if (f.kind == FaultKind::Status) {
        if (!node["status"]) return std::unexpected(at(node, "a status fault needs a status"));
        auto status = number(node["status"], "status", 400, 599);
        if (!status) return std::unexpected(status.error());
        // number works in doubles, so 404.5 passes the range check and is caught only here, before
        // the cast would cut it to 404.
        if (*status != std::floor(*status)) {
            return std::unexpected(at(node["status"], "status must be a whole number"));
        }
        f.status = static_cast<int>(*status);
    }
    if (stall) {
        if (!node["seconds"]) return std::unexpected(at(node, "a stall needs seconds"));
        auto seconds = number(node["seconds"], "seconds", 0, kLongest);
        if (!seconds) return std::unexpected(seconds.error());
        f.seconds = *seconds;
    }
    return f;
}

Read<Rule> readRule(const YAML::Node& node) {
    if (auto keys =
            onlyKeys(node, "a rule", {"route", "from", "for", "rate_limit", "latency", "faults"});
        !keys) {
        return std::unexpected(keys.error());
    }
    // Each part of a rule is optional in the file. In decide, a rule without a route applies to
    // every request, one without `for` has no end, and an absent rate limit, latency or fault list
    // does nothing.
    Rule r;
    if (node["route"]) {
        auto t = text(node["route"], "route");
        if (!t) return std::unexpected(t.error());
        auto pattern = parseRoute(*t);
        // parseRoute knows nothing of the file, so its message gets the line of the route here.
        if (!pattern) return std::unexpected(at(node["route"], pattern.error()));
        r.route = std::move(*pattern);
    }
    if (node["from"]) {
        auto from = number(node["from"], "from", 0, 86400);
        if (!from) return std::unexpected(from.error());
        r.from = *from;
    }
    if (node["for"]) {
        auto lasts = number(node["for"], "for", 0, 86400);
        if (!lasts) return std::unexpected(lasts.error());
        // decide drops a rule once elapsed reaches from + for, so a length of 0 would make a rule
        // that never holds.
        if (*lasts == 0) return std::unexpected(at(node["for"], "for must be above 0"));
        r.lasts = *lasts;
    }
    if (const YAML::Node limit = node["rate_limit"]) {
        if (auto keys = onlyKeys(limit, "rate_limit", {"per_second", "burst"}); !keys) {
            return std::unexpected(keys.error());
        }
        if (!limit["per_second"]) {
            return std::unexpected(at(limit, "rate_limit needs per_second"));
        }
        RateLimit rl;
        auto rate = number(limit["per_second"], "per_second", 0, 1e6);
        if (!rate) return std::unexpected(rate.error());
        // The lower limit that follows also keeps waits in bounds: at 0.001 per second an empty
        // bucket needs 1 / 0.001 = 1000 seconds for its next token, which is below kLongestWait.
        rl.perSecond = *rate;
        // Slower than one request in a thousand seconds is a slip (and its
        // wait would overflow); 0 is the bucket that never refills.
        if (rl.perSecond > 0 && rl.perSecond < kSlowestRate) {
            return std::unexpected(
                at(limit["per_second"],
                   "per_second must be 0 or at least 0.001, not " + limit["per_second"].Scalar()));
        }
        // Without a burst, the default in RateLimit stands, and it goes through the same check
        // below as a given one.
        if (limit["burst"]) {
            auto burst = number(limit["burst"], "burst", 0, 1e6);
            if (!burst) return std::unexpected(burst.error());
            rl.burst = *burst;
        }
        // A bucket that holds less than one request never lets one through;
        // only an empty bucket that never refills means that on purpose.
        if (rl.burst < 1 && !(rl.burst == 0 && rl.perSecond == 0)) {
            // The message points at the burst if the file has one, otherwise at the rate_limit
            // mapping as a whole.
            return std::unexpected(
                at(limit["burst"] ? limit["burst"] : limit,
                   "burst must be at least 1 (0 only with per_second 0, to limit every request)"));
        }
        r.rateLimit = rl;
    }
    if (node["latency"]) {
        auto latency = readLatency(node["latency"]);
        if (!latency) return std::unexpected(latency.error());
        r.latency = *latency;
    }
    if (const YAML::Node faults = node["faults"]) {
        if (!faults.IsSequence()) return std::unexpected(at(faults, "faults must be a list"));
        // decide gives each fault its own slice of a single draw between 0 and 1, so the slices
        // have to fit into 1. With shares 0.7 and 0.6 the second would get only 0.3.
        double total = 0;
        for (const YAML::Node& f : faults) {
            auto fault = readFault(f);
            if (!fault) return std::unexpected(fault.error());
            total += fault->share;
            r.faults.push_back(*fault);
        }
        // Decimal shares are not exact in binary, so the tiny margin lets a list that adds up to 1
        // on paper pass.
        if (total > 1 + 1e-9) {
            return std::unexpected(
                at(faults, "the shares of a rule's faults add up to more than 1"));
        }
    }
    return r;
}

Read<Scenario> readScenario(const YAML::Node& root) {
    if (auto keys = onlyKeys(root, "", {"seed", "rules"}); !keys) {
        return std::unexpected(keys.error());
    }
    Scenario s;
    if (const YAML::Node seed = root["seed"]) {
        // A quoted seed, a list or a mapping turns into empty text and so ends in the same message
        // as a malformed number.
        const std::string t =
            seed.IsScalar() && !writtenAsText(seed) ? seed.Scalar() : std::string();
        std::uint64_t value = 0;
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
        // For an unsigned type from_chars takes no minus sign, reports values above 2^64-1 through
        // ec, and stops at the dot of "1.5", which the comparison of end catches.
        if (t.empty() || ec != std::errc() || end != t.data() + t.size()) {
            return std::unexpected(at(seed, "seed must be a whole number from 0 to 2^64-1"));
        }
        s.seed = value;
    }
    const YAML::Node rules = root["rules"];
    if (!rules) return std::unexpected(at(root, "the file needs rules"));
    if (!rules.IsSequence()) return std::unexpected(at(rules, "rules must be a list"));
    // The order of the file is kept, and it matters: in decide an earlier rule's rate limit ends
    // the walk before later rules are looked at.
    for (const YAML::Node& node : rules) {
        auto rule = readRule(node);
        if (!rule) return std::unexpected(rule.error());
        s.rules.push_back(std::move(*rule));
    }
    return s;
}

// The comparison is exact, so "get" is not a method.
bool isMethod(std::string_view m) {
    for (std::string_view known : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
        if (m == known) return true;
    }
    return false;
}

}  // namespace

std::expected<RoutePattern, std::string> parseRoute(std::string_view t) {
    RoutePattern p;
    std::string_view path = t;
    if (const std::size_t space = t.find(' '); space != std::string_view::npos) {
        const std::string_view method = t.substr(0, space);
        path = t.substr(space + 1);
        while (path.starts_with(' ')) path.remove_prefix(1);
        if (method != "*") {
            if (!isMethod(method)) {
                return std::unexpected(
                    "route method must be GET, POST, PUT, PATCH, DELETE or *, "
                    "not \"" +
                    std::string(method) + "\"");
            }
            p.method = method;
        }
    }
    // Text without a space is taken as a path as a whole, so a lone "GET" is refused here.
    if (!path.starts_with('/')) {
        return std::unexpected("route path must start with /, as in \"GET /api/v1/accounts\"");
    }
    path.remove_prefix(1);
    while (true) {
        const std::size_t slash = path.find('/');
        // When no slash is left, find returns npos and substr takes the rest, which makes the last
        // segment need no special case.
        const std::string_view segment = path.substr(0, slash);
        // Refuses "/" alone, a doubled slash and a slash at the end, each of which leaves nothing
        // between two separators.
        if (segment.empty()) return std::unexpected("route path has an empty segment");
        if (segment.find('*') != std::string_view::npos && segment != "*" && segment != "**") {
            return std::unexpected("in a route, * stands for a whole segment, not part of one");
        }
        if (segment.find_first_of("?# ") != std::string_view::npos) {
            return std::unexpected("route path holds a character paths do not have");
        }
        // Looks at the segment stored before this one, so the error arises as soon as something
        // follows a "**".
        if (!p.segments.empty() && p.segments.back() == "**") {
            return std::unexpected("in a route, ** may only be the last segment");
        }
        p.segments.emplace_back(segment);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return p;
}

// Walks pattern and path side by side, one segment a round, with i as the place in the pattern.
// Segments compare byte for byte; "*" takes exactly one and "**" takes whatever remains.
bool RoutePattern::matches(std::string_view m, std::string_view path) const {
    if (!method.empty() && method != m) return false;
    if (!path.starts_with('/')) return false;
    path.remove_prefix(1);
    std::size_t i = 0;
    while (true) {
        if (i < segments.size() && segments[i] == "**") return true;
        const std::size_t slash = path.find('/');
        const std::string_view segment = path.substr(0, slash);
        // The path has more segments than the pattern. This has to come before segments[i] is read
        // below.
        if (i >= segments.size()) return false;
        if (segments[i] != "*" && segments[i] != segment) return false;
        if (segments[i] == "*" && segment.empty()) return false;
        ++i;
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return i == segments.size() || (i + 1 == segments.size() && segments[i] == "**");
}

// Where the documents of a text start, the first two only. The library's
// own LoadAll never returns on some malformed text (a lone ","): it finds an
// empty document at the same place again and again. Counting starts, and
// taking a second start at the first's place for that fault, always ends.
class DocumentStarts final : public YAML::EventHandler {
  public:
    int count = 0;
    // Offsets into the text. loadScenario compares the two to tell a real second document from the
    // same place found again.
    std::size_t firstAt = 0;
    std::size_t secondAt = 0;
    int secondLine = -1;  // of the second document's first node, from 1

    void OnDocumentStart(const YAML::Mark& mark) override {
        // Counting first sends the first start to firstAt and the next to secondAt. A negative
        // position, which marks an unknown place, becomes 0 rather than a huge size_t.
        ++count;
        (count == 1 ? firstAt : secondAt) = static_cast<std::size_t>(std::max(mark.pos, 0));
    }
    void OnDocumentEnd() override {}
    // A document may begin with any of these events, so each passes its mark to node, which keeps
    // the first that comes after the second start.
    void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { node(mark); }
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { node(mark); }
    void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                  const std::string&) override {
        node(mark);
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {
        node(mark);
    }
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {
        node(mark);
    }
    void OnMapEnd() override {}

  private:
    void node(const YAML::Mark& mark) {
        // Once secondLine is set, later nodes leave it alone. The line is that of the second
        // document's content, not of the "---" before it.
        if (count == 2 && secondLine < 0) secondLine = mark.line >= 0 ? mark.line + 1 : -1;
    }
};

std::expected<Scenario, std::string> loadScenario(const std::string& file) {
    // What the file says reaches a terminal: its keys, its fault kinds and
    // the decoder's words about it are shown escaped.
    auto report = [&file](const Problem& p) {
        // A line of -1 is left out, giving "FILE: text" instead of "FILE:7: text".
        return escapeText(file + (p.line > 0 ? ":" + std::to_string(p.line) : std::string()) +
                          ": " + p.text);
    };
    // Read through the cap before the decoder sees a byte of it; a FIFO or a
    // device is refused rather than waited on.
    const auto text = readCapped(file, kScenarioCap);
    if (!text) return std::unexpected(report({-1, text.error()}));
    // yaml-cpp reports malformed text by throwing, in the counting pass as well as in Load, so
    // both run inside the try.
    try {
        std::istringstream in(*text);
        YAML::Parser parser(in);
        DocumentStarts starts;
        // The handler does all the work, so the body is empty. Two rounds are enough to learn
        // whether there is a second document, and the limit ends the loop on text where the parser
        // makes no progress.
        for (int i = 0; i < 2 && parser.HandleNextDocument(starts); ++i) {
        }
        // Has to come before the test for a second document, because this case also counts two
        // starts and would get the wrong message.
        if (starts.count > 1 && starts.secondAt <= starts.firstAt) {
            return std::unexpected(report({1, "not a YAML document the decoder can read"}));
        }
        // Only the first would be played; the rest would be dropped unseen.
        if (starts.count > 1) {
            return std::unexpected(report(
                {starts.secondLine, "a second document (after ---); a scenario is one document"}));
        }
        // The counting pass kept only positions, so the tree is built from the text anew.
        const YAML::Node root = YAML::Load(*text);
        // A file of comments alone has no document, while a bare "---" has one whose root is null;
        // both count as empty.
        if (starts.count == 0 || root.IsNull()) {
            return std::unexpected(report({-1, "the file is empty"}));
        }
        auto s = readScenario(root);
        if (!s) return std::unexpected(report(s.error()));
        return *s;
    } catch (const YAML::Exception& e) {
        // The mark of an exception counts lines from 0, like that of a node.
        return std::unexpected(report({e.mark.line >= 0 ? e.mark.line + 1 : -1, e.msg}));
    } catch (const std::exception& e) {
        // Loading must end in a message, whatever failed underneath.
        return std::unexpected(
            report({-1, "cannot read the file (" + std::string(e.what()) + ")"}));
    } catch (...) {
        return std::unexpected(report({-1, "cannot read the file"}));
    }
}

std::string describe(const Fault& f) {
    char seconds[32];
    // Formatted ahead of the switch but used by the two stalls only: 2.5 seconds gives "stall_body
    // 2.5s".
    std::snprintf(seconds, sizeof seconds, " %gs", f.seconds);
    switch (f.kind) {
        case FaultKind::Status:
            return "status " + std::to_string(f.status);
        case FaultKind::Drop:
            return "drop";
        case FaultKind::Reset:
            return "reset";
        case FaultKind::Truncate:
            return "truncate";
        case FaultKind::StallHeaders:
            return "stall_headers" + std::string(seconds);
        case FaultKind::StallBody:
            return "stall_body" + std::string(seconds);
    }
    return "fault";
}

// The buckets are counted from scenario_, since the parameter has already been moved from; this
// holds only while scenario_ is declared before buckets_. With the same seed and the same sequence
// of calls, decide makes the same draws.
Director::Director(Scenario scenario, std::uint64_t seed)
    : scenario_(std::move(scenario)), buckets_(scenario_.rules.size()), random_(seed) {}

// Combines the rules that hold for one request: their latencies add up, the first fault drawn
// stays, and the first exhausted rate limit ends the walk. elapsed is in seconds and on the same
// scale as a rule's from and for.
Decision Director::decide(std::string_view method, std::string_view path, double elapsed) {
    // Calls change the buckets and the random generator, so one call runs at a time.
    std::lock_guard lock(mutex_);
    Decision d;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (std::size_t i = 0; i < scenario_.rules.size(); ++i) {
        const Rule& rule = scenario_.rules[i];
        // The window includes its start but not its end: from 10 and for 5 hold at 10 and no
        // longer at 15.
        if (elapsed < rule.from || (rule.lasts && elapsed >= rule.from + *rule.lasts)) continue;
        if (rule.route && !rule.route->matches(method, path)) continue;
        // Picks a point between the two ends: with 0.2 and 0.6, a draw of 0.5 adds 0.4 seconds. A
        // fixed latency uses up a draw too.
        if (rule.latency) {
            d.latency +=
                rule.latency->first + unit(random_) * (rule.latency->second - rule.latency->first);
        }
        if (rule.rateLimit) {
            // Buckets share the index of their rule, so requests to different paths that match one
            // rule draw on the same bucket.
            Bucket& b = buckets_[i];
            const RateLimit& rl = *rule.rateLimit;
            // A negative time marks a bucket not used before, which starts full. Otherwise it
            // refills for the time gone by, up to the burst: 1 token, 2 per second and 1.5 seconds
            // give 4, if the burst allows it.
            b.tokens = b.at < 0 ? rl.burst
                                : std::min(rl.burst, b.tokens + (elapsed - b.at) * rl.perSecond);
            b.at = elapsed;
            // Tokens may be fractions, but a request costs a whole one. One that is turned away
            // costs nothing, so the bucket goes on filling.
            if (b.tokens >= 1) {
                b.tokens -= 1;
            } else {
                // The time until the missing part of a token has flowed in: with 0.25 tokens at
                // 0.5 per second that is 0.75 / 0.5 = 1.5 seconds. A rate of 0 would divide by
                // zero and takes the longest wait instead.
                double wait = rl.perSecond > 0 ? (1 - b.tokens) / rl.perSecond : kLongestWait;
                // Past the end of the window the rule no longer holds: a
                // client told to wait longer would wait for nothing.
                if (rule.lasts) wait = std::min(wait, rule.from + *rule.lasts - elapsed);
                // Rounded up to whole seconds, so that 1.5 becomes 2 and the client does not come
                // back too early. The lower bound of 1 keeps a window about to close from giving
                // 0.
                wait = std::clamp(std::ceil(wait), 1.0, kLongestWait);
                d.retryAfter = static_cast<int>(wait);
                // Latency and a fault from earlier rules stay in the answer. Rules further down
                // add nothing, and their buckets and draws are left untouched.
                return d;
            }
        }
        if (!rule.faults.empty()) {
            // Drawn even when an earlier rule has already set a fault, so the number of draws does
            // not depend on how earlier ones fell.
            const double draw = unit(random_);
            double upTo = 0;
            for (const Fault& f : rule.faults) {
                upTo += f.share;
                // upTo is the upper edge of this fault's slice. With shares 0.1 and 0.2, a draw of
                // 0.05 picks the first, 0.25 the second, and 0.5 neither. A share of 0 has an
                // empty slice and is never picked.
                if (!d.fault && draw < upTo) {
                    d.fault = f;
                    break;
                }
            }
        }
    }
    return d;
}

}  // namespace sandbox
