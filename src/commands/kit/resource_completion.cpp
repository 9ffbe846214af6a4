/*
 * Offers shell completion for arguments and flag values that name resources of the account. The
 * completers returned at the end call listCandidates when the shell asks; it answers from a fixed
 * table or sends one GET to the path listPath gives, then passes the body through readListed and
 * chooseCandidates. Parsing and choosing are kept apart from the request, so both work on a plain
 * body. A missing key, a failed call or an unreadable answer ends in an empty list, not an error.
 */
#include "commands/kit/resource_completion.hpp"

#include <array>
#include <chrono>
#include <optional>

#include "commands/kit/global_options.hpp"
#include "json/json.hpp"

namespace tavrin::cmd {

namespace {

// Completion waits for the service this long at most, then offers nothing.
constexpr auto kCompletionLimit = std::chrono::seconds(2);

// The service names these kinds in its service and model records.
constexpr std::string_view kDocumentServiceKind = "ai_documents";
constexpr std::string_view kTranscriptionKind = "transcription";

// `gpu action` takes these words; the service has no listing of them.
const cli::Candidate kRentalActions[] = {
    {"start", "Start a stopped rental"},
    {"stop", "Stop a running rental"},
    {"restart", "Restart a running rental"},
    {"terminate", "End the rental for good"},
};

// The list endpoint for a kind, or nothing when it has none. Document services share the
// "services" list and are narrowed down later, in chooseCandidates. With no default case,
// compilers can warn when a new ArgKind is not handled here.
std::optional<std::string_view> listPath(ArgKind kind) {
    switch (kind) {
        case ArgKind::Rental:
            return "gpu/instances";
        case ArgKind::Project:
            return "projects";
        case ArgKind::SshKey:
            return "ssh_keys";
        case ArgKind::Service:
        case ArgKind::DocumentService:
            return "services";
        case ArgKind::Account:
            return "accounts";
        case ArgKind::TranscriptionModel:
            return "models";
        case ArgKind::Text:
        case ArgKind::RentalAction:
        case ArgKind::Operation:
            break;
    }
    return std::nullopt;
}

// Has to agree with listCandidates: rental actions have no list path and yet have candidates, so
// they are named apart.
bool completable(ArgKind kind) {
    return kind == ArgKind::RentalAction || listPath(kind).has_value();
}

// A numeric ID is taken as the text of the number, never converted, so a long one such as
// 12345678901234567890 loses no digits.
Status readId(json::Reader& r, std::string& out) {
    if (r.peek() == json::Type::Number) {
        TAVRIN_TRY_VALUE(const auto text, r.readNumberText());
        out = std::string(text);
        return {};
    }
    return json::readText(r, out, "id");
}

// Members that only refine the choice: one of another type is passed over
// rather than costing the whole list.
json::Field looseText(std::string_view name, std::string& out) {
    // The reader writes through a reference to the caller's string, so the field must not outlive
    // it.
    return {name, [&out](json::Reader& r) -> Status {
                if (r.peek() != json::Type::String) {
                    return r.skip();
                }
                TAVRIN_TRY_VALUE(out, r.readString());
                return {};
            }};
}

json::Field looseBool(std::string_view name, bool& out) {
    return {name, [&out](json::Reader& r) -> Status {
                if (r.peek() != json::Type::Bool) {
                    return r.skip();
                }
                TAVRIN_TRY_VALUE(out, r.readBool());
                return {};
            }};
}

Status readEntries(json::Reader& r, std::vector<Listed>& out) {
    return json::forEachElement(r, [&]() -> Status {
        if (r.peek() != json::Type::Object) {
            return r.skip();
        }
        Listed e;
        // The fields point into this one entry and are built anew for each. "status" and "state"
        // both fill e.status, so the choice below has one place to look.
        const std::array fields{
            json::Field{"id", [&e](json::Reader& f) { return readId(f, e.id); }},
            json::Field{"name",
                        [&e](json::Reader& f) { return json::readText(f, e.name, "name"); }},
            looseText("kind", e.kind),
            looseText("status", e.status),
            looseText("state", e.status),
            looseText("description", e.description),
            looseBool("available", e.available),
        };
        TAVRIN_TRY(json::readRecord(r, fields));
        if (!e.id.empty()) {
            out.push_back(std::move(e));
        }
        return {};
    });
}

bool ofKind(const Listed& e, std::string_view kind) { return e.kind.empty() || e.kind == kind; }

std::vector<cli::Candidate> listCandidates(const Deps& deps, const cli::Command& command,
                                           ArgKind kind) {
    // Comes before the path lookup, which gives nothing for this kind and would end in an empty
    // list.
    if (kind == ArgKind::RentalAction) {
        return {std::begin(kRentalActions), std::end(kRentalActions)};
    }
    const auto path = listPath(kind);
    if (!path) {
        return {};
    }
    // The completion request has loaded the settings like every command; the
    // flags typed on the line being completed count as they would for the
    // command itself.
    bindGlobalOptions(deps.settings, readGlobalOptions(command));
    const api::ClientConfig config = deps.api.config();
    // Without a key no request is sent, and completion offers nothing.
    if (config.key.empty()) {
        return {};
    }
    Context context;
    // The deadline is a point in time, so it is set just before the call and not when the
    // completer is made.
    context.deadline = std::chrono::steady_clock::now() + kCompletionLimit;
    // Nothing may draw on the terminal under the shell's completion.
    const auto client = deps.api.client(config);
    client->watchWaits(nullptr);
    auto body = client->call(context, api::Call{"GET", std::string(*path)});
    if (!body) {
        return {};
    }
    return chooseCandidates(kind, readListed(*body));
}

}  // namespace

std::vector<Listed> readListed(std::string_view body) {
    auto reader = json::Reader::open(body);
    if (!reader) {
        return {};
    }
    std::vector<Listed> out;
    // Starts out as success: a body that is neither an array nor an object, such as a bare number,
    // falls through both branches and gives an empty list.
    Status read;
    if (reader->peek() == json::Type::Array) {
        read = readEntries(*reader, out);
    } else if (reader->peek() == json::Type::Object) {
        // The first array member is taken as the list and the others are skipped: {"total": 2,
        // "projects": [...], "tags": [...]} yields the projects, whatever the member is called.
        bool taken = false;
        read = json::forEachMember(*reader, [&](const std::string&) -> Status {
            if (!taken && reader->peek() == json::Type::Array) {
                taken = true;
                return readEntries(*reader, out);
            }
            return reader->skip();
        });
    }
    // An error part way through also drops the entries read before it, so a broken answer never
    // gives a partial list.
    if (!read) {
        return {};
    }
    return out;
}

std::vector<cli::Candidate> chooseCandidates(ArgKind kind, std::vector<Listed> entries) {
    std::vector<cli::Candidate> out;
    for (Listed& e : entries) {
        // The name is the starting description and may be empty, hence the checks before a comma
        // is added: "box" with status "running" becomes "box, running", and a nameless rental just
        // "running".
        std::string description = std::move(e.name);
        switch (kind) {
            case ArgKind::Rental:
                if (e.status == "terminated") {
                    // Inside the switch, continue goes on to the next entry of the loop, past the
                    // push_back; break keeps the entry.
                    continue;
                }
                if (!e.status.empty()) {
                    description += description.empty() ? e.status : ", " + e.status;
                }
                break;
            case ArgKind::Project:
                if (e.status == "archived") {
                    description += description.empty() ? "archived" : ", archived";
                }
                break;
            case ArgKind::DocumentService:
                if (!ofKind(e, kDocumentServiceKind)) {
                    continue;
                }
                break;
            case ArgKind::TranscriptionModel:
                if (!ofKind(e, kTranscriptionKind) || !e.available) {
                    continue;
                }
                if (!e.description.empty()) {
                    description = std::move(e.description);
                }
                break;
            default:
                break;
        }
        out.push_back({std::move(e.id), std::move(description)});
    }
    return out;
}

std::vector<cli::Candidate> readCandidates(std::string_view body) {
    // Text has no case of its own in chooseCandidates, so no entry is filtered out.
    return chooseCandidates(ArgKind::Text, readListed(body));
}

cli::CompleteFn argumentCompleter(std::vector<ArgKind> kinds, const Deps& deps) {
    // When no kind can be completed the result is an empty function, not one that answers with an
    // empty list. This is settled before kinds is moved into the closure.
    bool any = false;
    for (ArgKind kind : kinds) {
        any = any || completable(kind);
    }
    if (!any) {
        return {};
    }
    return [kinds = std::move(kinds), deps](const cli::Command& command,
                                            const std::vector<std::string>& args,
                                            std::string_view) -> std::vector<cli::Candidate> {
        // The number of arguments already typed is the index of the one being completed: with
        // kinds {Rental, RentalAction} and one argument present, kinds[1] offers the actions. Past
        // the last kind there is nothing to offer, and the check keeps the index in range.
        if (args.size() >= kinds.size()) {
            return {};
        }
        return listCandidates(deps, command, kinds[args.size()]);
    };
}

cli::CompleteFn argumentCompleter(ArgKind kind, const Deps& deps) {
    return argumentCompleter(std::vector{kind}, deps);
}

cli::CompleteFn valueCompleter(ArgKind kind, const Deps& deps) {
    if (!completable(kind)) {
        return {};
    }
    // The arguments typed so far are ignored, as a flag's value has the same kind wherever it
    // stands.
    return [kind, deps](const cli::Command& command, const std::vector<std::string>&,
                        std::string_view) { return listCandidates(deps, command, kind); };
}

}  // namespace tavrin::cmd
