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

std::optional<std::string_view> listPath(ArgKind kind) {
    switch (kind) {
        case ArgKind::Rental:
            return "gpu/instances";
        case ArgKind::Project:
            return "projects";
        case ArgKind::SshKey:
            return "ssh_keys";
        case ArgKind::Service:
            return "services";
        case ArgKind::Account:
            return "accounts";
        case ArgKind::Text:
        case ArgKind::Operation:
            break;
    }
    return std::nullopt;
}

Status readId(json::Reader& r, std::string& out) {
    if (r.peek() == json::Type::Number) {
        TAVRIN_TRY_VALUE(const auto text, r.readNumberText());
        out = std::string(text);
        return {};
    }
    return json::readText(r, out, "id");
}

Status readEntries(json::Reader& r, std::vector<cli::Candidate>& out) {
    return json::forEachElement(r, [&]() -> Status {
        cli::Candidate c;
        const std::array fields{
            json::Field{"id", [&c](json::Reader& f) { return readId(f, c.value); }},
            json::Field{"name",
                        [&c](json::Reader& f) { return json::readText(f, c.description, "name"); }},
        };
        if (r.peek() != json::Type::Object) {
            return r.skip();
        }
        TAVRIN_TRY(json::readRecord(r, fields));
        if (!c.value.empty()) {
            out.push_back(std::move(c));
        }
        return {};
    });
}

std::vector<cli::Candidate> listCandidates(const Deps& deps, const cli::Command& command,
                                           std::string_view path) {
    // The completion request has loaded the settings like every command; the
    // flags typed on the line being completed count as they would for the
    // command itself.
    bindGlobalOptions(deps.settings, readGlobalOptions(command));
    const api::ClientConfig config = deps.api.config();
    if (config.key.empty()) {
        return {};
    }
    Context context;
    context.deadline = std::chrono::steady_clock::now() + kCompletionLimit;
    auto body = deps.api.client(config)->call(context, api::Call{"GET", std::string(path)});
    if (!body) {
        return {};
    }
    return readCandidates(*body);
}

}  // namespace

std::vector<cli::Candidate> readCandidates(std::string_view body) {
    auto reader = json::Reader::open(body);
    if (!reader) {
        return {};
    }
    std::vector<cli::Candidate> out;
    Status read;
    if (reader->peek() == json::Type::Array) {
        read = readEntries(*reader, out);
    } else if (reader->peek() == json::Type::Object) {
        bool taken = false;
        read = json::forEachMember(*reader, [&](const std::string&) -> Status {
            if (!taken && reader->peek() == json::Type::Array) {
                taken = true;
                return readEntries(*reader, out);
            }
            return reader->skip();
        });
    }
    if (!read) {
        return {};
    }
    return out;
}

cli::CompleteFn argumentCompleter(std::vector<ArgKind> kinds, const Deps& deps) {
    bool any = false;
    for (ArgKind kind : kinds) {
        any = any || listPath(kind).has_value();
    }
    if (!any) {
        return {};
    }
    return [kinds = std::move(kinds), deps](const cli::Command& command,
                                            const std::vector<std::string>& args,
                                            std::string_view) -> std::vector<cli::Candidate> {
        if (args.size() >= kinds.size()) {
            return {};
        }
        const auto path = listPath(kinds[args.size()]);
        return path ? listCandidates(deps, command, *path) : std::vector<cli::Candidate>{};
    };
}

cli::CompleteFn argumentCompleter(ArgKind kind, const Deps& deps) {
    return argumentCompleter(std::vector{kind}, deps);
}

}  // namespace tavrin::cmd
