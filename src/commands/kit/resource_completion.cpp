#include "commands/kit/resource_completion.hpp"

#include <array>
#include <chrono>
#include <optional>

#include "json/json.hpp"
#include "settings/store.hpp"
#include "commands/kit/service.hpp"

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
        auto text = r.readNumberText();
        if (!text) {
            return std::unexpected(std::move(text.error()));
        }
        out = std::string(*text);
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
        if (auto read = json::readRecord(r, fields); !read) {
            return read;
        }
        if (!c.value.empty()) {
            out.push_back(std::move(c));
        }
        return {};
    });
}

std::vector<cli::Candidate> listCandidates(std::string_view path) {
    // The completion request has loaded the settings like every command.
    const auto& store = settings::store();
    if (store.getString("api_key").empty() && store.getString("token").empty()) {
        return {};
    }
    Context context;
    context.deadline = std::chrono::steady_clock::now() + kCompletionLimit;
    auto body = apiClients().client()->call(context, api::Call{"GET", std::string(path)});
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

cli::CompleteFn argumentCompleter(std::vector<ArgKind> kinds) {
    bool any = false;
    for (ArgKind kind : kinds) {
        any = any || listPath(kind).has_value();
    }
    if (!any) {
        return {};
    }
    return [kinds = std::move(kinds)](const cli::Command&, const std::vector<std::string>& args,
                                      std::string_view) -> std::vector<cli::Candidate> {
        if (args.size() >= kinds.size()) {
            return {};
        }
        const auto path = listPath(kinds[args.size()]);
        return path ? listCandidates(*path) : std::vector<cli::Candidate>{};
    };
}

cli::CompleteFn argumentCompleter(ArgKind kind) { return argumentCompleter(std::vector{kind}); }

}  // namespace tavrin::cmd
