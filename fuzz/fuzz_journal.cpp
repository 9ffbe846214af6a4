// The batch journal replayer with its damage rules. The input is replayed
// whole and again in slices cut by its first eight bytes: same verdict, same
// message, same table. What it accepts keeps its promises (whole records
// only, each final record where the table says), and the table written back
// as records replays to the same table.
//
// Inputs that hold a number above kLineCap are skipped: the table grows
// only by the lines a record names, so a larger number reaches no path a
// smaller one does not, and the fuzzer's time goes to the record rules.

#include <cstdint>
#include <cstring>

#include "batch/journal.hpp"
#include "fuzz_support.hpp"
#include "json/json.hpp"

namespace {

using namespace tavrin;

constexpr std::uint64_t kLineCap = 100000;

// A member's value that is a whole number above the cap: a line number
// is always one (digits elsewhere, as in a run's identifier, do not count).
bool holdsLargeNumber(std::string_view text) {
    for (std::size_t at = text.find(':'); at != std::string_view::npos;
         at = text.find(':', at + 1)) {
        std::size_t i = at + 1;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) ++i;
        std::uint64_t value = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
            if (value > kLineCap) {
                return true;
            }
        }
    }
    return false;
}

struct Outcome {
    std::string error;  // empty: replayed
    batch::Replayed replayed;
};

Outcome replayPieces(const std::vector<std::string_view>& pieces) {
    batch::Replayer replayer;
    for (std::string_view piece : pieces) {
        if (Status fed = replayer.feed(piece); !fed) {
            return {fed.error().message, {}};
        }
    }
    auto done = replayer.finish();
    if (!done) {
        return {done.error().message, {}};
    }
    return {{}, std::move(*done)};
}

bool sameLine(const batch::LineRecord& a, const batch::LineRecord& b, bool offsets) {
    return a.id == b.id && a.numericId == b.numericId && a.outcome == b.outcome &&
           a.announced == b.announced && a.seen == b.seen &&
           (!offsets || (a.finalAt == b.finalAt && a.finalSize == b.finalSize));
}

bool sameTable(const batch::LineTable& a, const batch::LineTable& b, bool offsets) {
    auto i = a.begin();
    auto j = b.begin();
    for (; i != a.end() && j != b.end(); ++i, ++j) {
        if ((*i).first != (*j).first || !sameLine((*i).second, (*j).second, offsets)) {
            return false;
        }
    }
    return i == a.end() && j == b.end();
}

bool sameHeader(const std::optional<batch::RunHeader>& a,
                const std::optional<batch::RunHeader>& b) {
    return a.has_value() == b.has_value() &&
           (!a || (a->runId == b->runId && a->jobsDigest == b->jobsDigest && a->lines == b->lines));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::asText(data, size);
    if (holdsLargeNumber(text)) {
        return 0;
    }
    std::uint64_t key = 0;
    std::memcpy(&key, data, std::min<std::size_t>(size, sizeof key));

    auto whole = batch::replay(text);
    const Outcome pieces = replayPieces(fuzz::slices(text, key));
    fuzz::require(whole.has_value() == pieces.error.empty(),
                  "the verdict does not depend on the slices");
    if (!whole) {
        fuzz::require(whole.error().message == pieces.error,
                      "the damage named does not depend on the slices");
        fuzz::require(whole.error().message.starts_with("the journal is damaged at record "),
                      "a refused journal names the damaged record");
        return 0;
    }
    const batch::Replayed& r = *whole;
    fuzz::require(r.wholeBytes == pieces.replayed.wholeBytes &&
                      sameHeader(r.header, pieces.replayed.header) &&
                      sameTable(r.lines, pieces.replayed.lines, true),
                  "what is replayed does not depend on the slices");
    fuzz::require(r.wholeBytes <= size, "whole records lie inside the input");
    fuzz::require(r.wholeBytes == 0 || text[r.wholeBytes - 1] == '\n',
                  "whole records end with a line break");
    fuzz::require(r.header.has_value() || r.lines.begin() == r.lines.end(),
                  "no line is known without the run's record");

    std::size_t seen = 0;
    for (const auto& [number, line] : r.lines) {
        ++seen;
        fuzz::require(number > 0 && number <= kLineCap, "a line number names a line");
        fuzz::require(r.lines.contains(number) && r.lines.find(number) != nullptr,
                      "a visited line is found");
        if (line.outcome == batch::FinalState::None) {
            continue;
        }
        fuzz::require(line.announced, "a line that ended was announced");
        fuzz::require(!line.state().empty(), "a final state has a name");
        fuzz::require(line.finalAt + line.finalSize < r.wholeBytes,
                      "a final record lies inside the whole records");
        const std::string_view final = text.substr(line.finalAt, line.finalSize);
        fuzz::require(final.find('\n') == std::string_view::npos &&
                          text[line.finalAt + line.finalSize] == '\n' &&
                          (line.finalAt == 0 || text[line.finalAt - 1] == '\n'),
                      "a final record is one whole line");
        fuzz::require(json::isValid(final), "a final record is JSON");
        if (auto result = batch::resultRecord(final)) {
            fuzz::require(json::isValid(*result), "a line of results is JSON");
        }
    }

    const batch::Counts counts = batch::countsOf(r);
    fuzz::require(counts.succeeded + counts.failed + counts.rejected + counts.running <= seen,
                  "only lines spoken of are counted as begun");
    fuzz::require(json::isValid(batch::countsJson(counts)), "the counts are JSON");

    // The table written back as records, replayed again. The writer makes
    // text valid UTF-8, so only texts that are come back as they were.
    bool utf8 =
        r.header && fuzz::validUtf8(r.header->runId) && fuzz::validUtf8(r.header->jobsDigest);
    for (const auto& [number, line] : r.lines) {
        utf8 = utf8 && fuzz::validUtf8(line.id);
    }
    if (utf8) {
        std::string records = batch::headerRecord(*r.header);
        for (const auto& [number, line] : r.lines) {
            if (line.outcome != batch::FinalState::None) {
                records.append(text.substr(line.finalAt, line.finalSize)).push_back('\n');
            }
            if (line.announced) {
                records += batch::announceRecord(number, "k");
            }
            if (!line.id.empty()) {
                records += batch::operationRecord(number, {line.id, line.numericId});
            }
            records += "{\"line\":" + std::to_string(number) + "}\n";
        }
        auto again = batch::replay(records);
        fuzz::require(again.has_value(), "records written from a table replay");
        fuzz::require(
            sameHeader(again->header, r.header) && sameTable(again->lines, r.lines, false),
            "records written from a table replay to the same table");
        fuzz::require(again->wholeBytes == records.size(), "written records are whole");
    }

    if (auto error = batch::serviceError(text)) {
        fuzz::require(!error->code.empty(), "a service error has a code");
        fuzz::require(json::isValid(error->json()), "an error record is JSON");
    }
    return 0;
}
