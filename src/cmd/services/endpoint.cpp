#include "cmd/services/endpoint.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

#include "cmd/client/request.hpp"
#include "cmd/services/escape.hpp"
#include "json/json.hpp"
#include "platform/platform.hpp"

namespace tavrin::cmd {

namespace {

constexpr std::size_t bodyLimit = 64 * 1024;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

PathBuilder fixed(std::string path) {
    return [path = std::move(path)](const std::vector<std::string>&) { return path; };
}

PathBuilder segments(std::string pattern) {
    return [pattern = std::move(pattern)](const std::vector<std::string>& args) {
        std::string out;
        std::size_t next = 0;
        std::string_view rest = pattern;
        while (true) {
            auto slot = rest.find("{}");
            out.append(rest.substr(0, slot));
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

Result<std::string> readBodyFile(const std::string& path) {
    if (path.empty()) {
        return fail("provide --body-file with the JSON request");
    }
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        return fail("open " + path + ": " + std::strerror(errno));
    }
    std::string body(bodyLimit + 1, '\0');
    std::size_t got = 0;
    while (got < body.size()) {
        std::size_t n = std::fread(body.data() + got, 1, body.size() - got, file.get());
        got += n;
        if (n == 0) {
            break;
        }
    }
    bool failed = std::ferror(file.get()) != 0;
    int readErrno = errno;
    file.reset();
    if (failed) {
        return fail("read " + path + ": " + std::strerror(readErrno));
    }
    body.resize(got);
    if (!json::isValid(body)) {
        return fail("body-file must contain valid JSON");
    }
    if (body.size() > bodyLimit) {
        return fail("body-file exceeds 64 KiB");
    }
    return body;
}

std::string dryRunReport(std::string_view method, std::string_view path) {
    json::Writer w;
    w.beginObject();
    w.key("capacity_checked");
    w.boolean(false);
    w.key("method");
    w.string(method);
    w.key("path");
    w.string("/api/v1/" + std::string(path));
    w.key("request_valid_json");
    w.boolean(true);
    w.key("submitted");
    w.boolean(false);
    w.endObject();
    return w.take();
}

Status printBody(cli::Command& command, const std::string& body) {
    if (body.empty()) {
        return {};
    }
    std::ostream& out = command.out();
    if (&out == &std::cout) {
        // Straight to the descriptor: the body in one piece, and no copy of
        // a response that may be 16 MiB.
        out.flush();
        return platform::writeStdout(body, "\n");
    }
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    out.put('\n');
    out.flush();
    return {};
}

std::unique_ptr<cli::Command> endpointCommand(std::string use, std::string shortText,
                                              std::string method, PathBuilder path, int argCount,
                                              bool takesBody) {
    auto command = std::make_unique<cli::Command>(std::move(use), std::move(shortText));
    command->args = cli::ArgsRule::exact(argCount);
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
