/*
 * Turns the constant data of an Endpoint into a command that can run. endpointCommand derives the
 * argument count, the options and the path builder from the use line, path, method and body kind.
 * At run time runEndpoint reads the body, fills the path, and then either reports a dry run or
 * calls the service and prints its answer. splitPath ties the use line to the path: checkEndpoint
 * passes its errors on, while pathBuilder falls back to plain text. The commands keep a reference
 * to the API clients, which must outlive them.
 */
#include "commands/kit/endpoint.hpp"

#include <memory>
#include <optional>
#include <ostream>

#include "api/client.hpp"
#include "commands/kit/escape.hpp"
#include "commands/kit/input_file.hpp"
#include "json/json.hpp"

namespace tavrin::cmd {

namespace {

// The error text in readBodyFile spells this limit out as 64 KiB, so change both together.
constexpr std::size_t bodyLimit = 64 * 1024;

// Reads the file through a cap one byte above the limit and checks it.
Result<std::string> readBodyFile(const std::string& path) {
    TAVRIN_TRY_VALUE(InputFile file,
                     InputFile::open(path, "provide --body-file with the JSON request"));
    TAVRIN_TRY_VALUE(InputFile::Contents body, file.read(bodyLimit));
    // The JSON check comes before the size check, so a file that fails both is reported as invalid
    // JSON.
    if (!json::isValid(body.bytes)) {
        return fail("body-file must contain valid JSON");
    }
    if (body.overLimit) {
        return fail("body-file exceeds 64 KiB");
    }
    return std::move(body.bytes);
}

// The body as the service sent it and one newline; an empty body prints
// nothing.
Status printBody(const cli::Invocation& run, const std::string& body) {
    if (body.empty()) {
        return {};
    }
    return run.writeOut(body, "\n");
}

constexpr cli::Option<EndpointOptions> kEndpointOptions[] = {
    {.name = "body-file",
     .help = "JSON request file (credentials are never printed)",
     .field = cli::field<&EndpointOptions::bodyFile>,
     .takesFile = true},
    {.name = "dry-run",
     .help = "Validate local request without submission or capacity checks (secrets omitted)",
     .field = cli::field<&EndpointOptions::dryRun>},
};

// The request of one run: its body from the file when the endpoint takes
// one, and a dry run reported instead of sent.
Status runEndpoint(const cli::Invocation& run, const EndpointOptions& options,
                   const std::vector<std::string>& args, const Endpoint& endpoint,
                   const PathBuilder& path, api::ApiClients& api) {
    // Stays without a value for an endpoint that takes no body, which is different from sending an
    // empty one.
    std::optional<std::string> body;
    if (endpoint.body == Body::JsonFile) {
        TAVRIN_TRY_VALUE(body, readBodyFile(options.bodyFile));
    }
    const std::string target = path(args);
    // This stands after the body is read, so a dry run still rejects a bad file, and before the
    // client is asked for, so it needs no key.
    if (options.dryRun) {
        return run.writeOut(dryRunReport(endpoint.method, target), "\n");
    }
    TAVRIN_TRY_VALUE(const std::string response,
                     api.client()->call(api::Call{std::string(endpoint.method), target, body,
                                                  "application/json"}));
    return printBody(run, response);
}

}  // namespace

// The booleans are fixed, not measured. runEndpoint may report request_valid_json as true because
// an invalid body file has already ended the run by then.
std::string dryRunReport(std::string_view method, std::string_view path) {
    json::Writer w;
    w.beginObject();
    w.key("capacity_checked");
    w.boolean(false);
    w.key("method");
    w.string(method);
    w.key("path");
    w.string(std::string(api::kApiPrefix) + std::string(path));
    w.key("request_valid_json");
    w.boolean(true);
    w.key("submitted");
    w.boolean(false);
    w.endObject();
    return w.take();
}

// The first word is the command's name and is skipped. For "action ID ACTION" the result is ID and
// ACTION, for "accounts" it is empty, and doubled spaces add no words. The views point into use,
// which must outlive them.
std::vector<std::string_view> argumentWords(std::string_view use) {
    std::vector<std::string_view> words;
    std::size_t at = use.find(' ');
    while (at != std::string_view::npos) {
        const std::size_t start = at + 1;
        at = use.find(' ', start);
        const std::string_view word = use.substr(start, at - start);
        if (!word.empty()) {
            words.push_back(word);
        }
    }
    return words;
}

namespace {

// The pattern split into literal text and argument slots.
struct PathPiece {
    std::string literal;
    int argument = -1;  // -1: literal
};

// Slots must name the arguments in the order of the use line. With "action ID ACTION", the path
// gpu/instances/{ID}/actions/{ACTION} becomes the text gpu/instances/, argument 0, the text
// /actions/ and argument 1. A slot out of order, an unclosed one or an argument left over is an
// error.
Result<std::vector<PathPiece>> splitPath(const Endpoint& endpoint) {
    const auto words = argumentWords(endpoint.use);
    std::vector<PathPiece> pieces;
    std::size_t next = 0;
    std::string_view rest = endpoint.path;
    while (!rest.empty()) {
        const std::size_t open = rest.find('{');
        pieces.push_back({std::string(rest.substr(0, open)), -1});
        if (open == std::string_view::npos) {
            break;
        }
        const std::size_t close = rest.find('}', open);
        if (close == std::string_view::npos) {
            return fail("unclosed slot in " + std::string(endpoint.path));
        }
        const std::string_view slot = rest.substr(open + 1, close - open - 1);
        if (next >= words.size() || words[next] != slot) {
            return fail("slot {" + std::string(slot) + "} of " + std::string(endpoint.path) +
                        " is not argument " + std::to_string(next + 1) + " of \"" +
                        std::string(endpoint.use) + "\"");
        }
        pieces.push_back({{}, static_cast<int>(next++)});
        rest.remove_prefix(close + 1);
    }
    if (next != words.size()) {
        return fail("\"" + std::string(endpoint.use) + "\" has arguments that " +
                    std::string(endpoint.path) + " does not use");
    }
    return pieces;
}

}  // namespace

// Checks what the other functions take for granted: slots that match, argument names of capitals
// and underscores only, and one entry in args for each argument.
Status checkEndpoint(const Endpoint& endpoint) {
    TAVRIN_TRY(splitPath(endpoint));
    for (const std::string_view word : argumentWords(endpoint.use)) {
        for (char c : word) {
            if (!((c >= 'A' && c <= 'Z') || c == '_')) {
                return fail("argument " + std::string(word) + " of \"" + std::string(endpoint.use) +
                            "\" is not in capitals");
            }
        }
    }
    if (endpoint.args.size() != argumentWords(endpoint.use).size()) {
        return fail("\"" + std::string(endpoint.use) + "\" needs one kind per argument");
    }
    return {};
}

PathBuilder pathBuilder(const Endpoint& endpoint) {
    auto pieces = splitPath(endpoint);
    // The catalogue's test checks every endpoint, so this only holds
    // literal text for a malformed one.
    std::vector<PathPiece> parts =
        pieces ? std::move(*pieces) : std::vector<PathPiece>{{std::string(endpoint.path), -1}};
    // The function owns its pieces, so it does not depend on the endpoint after this call.
    return [parts = std::move(parts)](const std::vector<std::string>& args) {
        std::string out;
        for (const PathPiece& piece : parts) {
            if (piece.argument < 0) {
                out += piece.literal;
            } else if (static_cast<std::size_t>(piece.argument) < args.size()) {
                // Only the arguments are escaped; the slashes of the pattern are literal text and
                // stay.
                out += escapeSegment(args[static_cast<std::size_t>(piece.argument)]);
            }
        }
        return out;
    };
}

// A POST with a JSON body gets both rows, a POST without one starts at row 1 and gets dry-run
// alone, and a GET without a body gets none.
std::span<const cli::Option<EndpointOptions>> endpointOptions(const Endpoint& endpoint) {
    const std::span<const cli::Option<EndpointOptions>> all = kEndpointOptions;
    const bool bodyFile = endpoint.body == Body::JsonFile;
    const bool dryRun = endpoint.method != "GET";
    // The rows are in that order, so each choice is a run of them.
    return all.subspan(bodyFile ? 0 : 1, (bodyFile ? 1 : 0) + (dryRun ? 1 : 0));
}

std::unique_ptr<cli::Command> endpointCommand(const Endpoint& endpoint, const Deps& deps) {
    auto command =
        std::make_unique<cli::Command>(std::string(endpoint.use), std::string(endpoint.shortText));
    // The exact count means that each slot finds its argument when the path is built.
    command->args = cli::ArgsRule::exact(static_cast<int>(argumentWords(endpoint.use).size()));
    command->completeArgs =
        argumentCompleter(std::vector<ArgKind>(endpoint.args.begin(), endpoint.args.end()), deps);
    cli::setRun<EndpointOptions>(*command, endpointOptions(endpoint),
                                 [endpoint, path = pathBuilder(endpoint), &api = deps.api](
                                     const cli::Invocation& run, const EndpointOptions& options,
                                     const std::vector<std::string>& args) {
                                     return runEndpoint(run, options, args, endpoint, path, api);
                                 });
    return command;
}

}  // namespace tavrin::cmd
