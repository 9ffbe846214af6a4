/*
 * Builds commands that each send one request to the service and print the reply. endpointCommand
 * sets up the flags and a run function, which checks the body file, builds the path from the
 * arguments, and then either prints a dry-run report or sends the request. The body is checked
 * before that choice, so a dry run rejects the same bad files as a real one.
 */
#include "cmd/services/endpoint.hpp"

#include <memory>
#include <optional>
#include <ostream>

#include "cmd/client/request.hpp"
#include "cmd/services/escape.hpp"
#include "json/json.hpp"
#include "platform/platform.hpp"

namespace tavrin::cmd {

namespace {

constexpr std::size_t bodyLimit = 64 * 1024;

// Reads the file through a cap one byte above the limit and checks it.
Result<std::string> readBodyFile(const std::string& path) {
    if (path.empty()) {
        return fail("provide --body-file with the JSON request");
    }
    // The extra byte tells a file at the limit from a longer one: 65536 bytes pass the size check,
    // 65537 do not.
    auto body = platform::readFile(path, bodyLimit + 1);
    if (!body) {
        return body;
    }
    if (!json::isValid(*body)) {
        return fail("body-file must contain valid JSON");
    }
    if (body->size() > bodyLimit) {
        return fail("body-file exceeds 64 KiB");
    }
    return body;
}

// The body as the service sent it and one newline; an empty body prints
// nothing.
Status printBody(const cli::Command& command, const std::string& body) {
    if (body.empty()) {
        return {};
    }
    return command.writeOut(body, "\n");
}

}  // namespace

PathBuilder fixed(std::string path) {
    return [path = std::move(path)](const std::vector<std::string>&) { return path; };
}

// Each {} takes the next argument, passed through escapeSegment. Where escaping changes nothing,
// "a/{}/b/{}" with 7 and x gives "a/7/b/x". A slot without an argument stays empty and surplus
// arguments are dropped; the exact count set in endpointCommand prevents both as long as it equals
// the number of slots.
PathBuilder segments(std::string pattern) {
    return [pattern = std::move(pattern)](const std::vector<std::string>& args) {
        std::string out;
        std::size_t next = 0;
        std::string_view rest = pattern;
        while (true) {
            auto slot = rest.find("{}");
            out.append(rest.substr(0, slot));
            // With npos the substr above has taken the whole rest, so the tail after the last slot
            // is already in out.
            if (slot == std::string_view::npos) {
                break;
            }
            if (next < args.size()) {
                out += escapeSegment(args[next]);
            }
            ++next;
            rest.remove_prefix(slot + 2);
        }
        return out;
    };
}

// request_valid_json is a constant, which holds for a body because the caller has run readBodyFile
// first. The path is shown with kApiPrefix, while apiRequestContent is given the path without it.
std::string dryRunReport(std::string_view method, std::string_view path) {
    json::Writer w;
    w.beginObject();
    w.key("capacity_checked");
    w.boolean(false);
    w.key("method");
    w.string(method);
    w.key("path");
    w.string(std::string(client::kApiPrefix) + std::string(path));
    w.key("request_valid_json");
    w.boolean(true);
    w.key("submitted");
    w.boolean(false);
    w.endObject();
    return w.take();
}

std::unique_ptr<cli::Command> endpointCommand(std::string use, std::string shortText,
                                              std::string method, PathBuilder path, int argCount,
                                              bool takesBody) {
    auto command = std::make_unique<cli::Command>(std::move(use), std::move(shortText));
    command->args = cli::ArgsRule::exact(argCount);
    // Null means that the command lacks the flag, so the run function tests for it before reading.
    cli::Flag* bodyFile = nullptr;
    cli::Flag* dryRun = nullptr;
    if (takesBody) {
        bodyFile = command->addStringFlag("body-file", "",
                                          "JSON request file (credentials are never printed)");
    }
    if (method != "GET") {
        dryRun = command->addBoolFlag(
            "dry-run",
            "Validate local request without submission or capacity checks (secrets omitted)");
    }
    // method is moved only here, after the GET test above has read it. The flags are captured as
    // pointers, so their values are read when the command runs, not now.
    command->run = [method = std::move(method), path = std::move(path), bodyFile, dryRun](
                       cli::Command& self, const std::vector<std::string>& args) -> Status {
        std::optional<std::string> body;
        if (bodyFile != nullptr) {
            auto read = readBodyFile(bodyFile->text);
            if (!read) {
                return std::unexpected(read.error());
            }
            body = std::move(*read);
        }
        const std::string target = path(args);
        if (dryRun != nullptr && dryRun->boolean) {
            std::string report = dryRunReport(method, target);
            report.push_back('\n');
            self.out() << report;
            self.out().flush();
            return {};
        }
        auto response = client::apiRequestContent(method, target, body, "application/json");
        if (!response) {
            return std::unexpected(response.error());
        }
        return printBody(self, *response);
    };
    return command;
}

}  // namespace tavrin::cmd
