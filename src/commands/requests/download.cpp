/*
 * Fetches the result of a managed request and saves it to a new local file. The request's record
 * is read first because it supplies the digest; the artifact is then fetched, checked against that
 * digest and written, and a report is printed last. Each step returns on failure, so later ones
 * can rely on it.
 */
#include "commands/requests/download.hpp"

#include <string>

#include "cli/options.hpp"
#include "commands/requests/operation.hpp"
#include "platform/platform.hpp"

namespace tavrin::cmd {

namespace {

struct DownloadOptions {
    std::string file;
};

constexpr cli::Option<DownloadOptions> kDownloadOptions[] = {
    {.name = "file",
     .help = "New output file; existing files are never overwritten",
     .field = cli::field<&DownloadOptions::file>,
     .takesFile = true},
};

Result<std::string> fetch(api::ApiClients& api, const Context& context, const std::string& path,
                          bool jsonExpected) {
    // The record is asked for as JSON, while the artifact is arbitrary bytes, so the caller says
    // which to expect.
    api::Call call{"GET", path};
    call.jsonExpected = jsonExpected;
    return api.client()->call(context, std::move(call));
}

Status download(const cli::Invocation& run, const std::string& id, const std::string& file,
                api::ApiClients& api) {
    // Checked before any request is sent; the path built below relies on the ID having passed.
    if (file.empty() || !managed::validRequestId(id)) {
        return fail("provide a request ID and --file destination");
    }
    // The ID is digits only, so it goes into the path as it is.
    const std::string path = "managed_requests/" + id;
    TAVRIN_TRY_VALUE(const std::string record, fetch(api, run.context(), path, true));
    TAVRIN_TRY_VALUE(const std::string digest, managed::downloadableDigest(record));
    TAVRIN_TRY_VALUE(const std::string artifact,
                     fetch(api, run.context(), path + "/artifact", false));
    // The whole artifact is in memory and is compared before the file is created, so a mismatch
    // leaves nothing on disk.
    if (!managed::verifyArtifact(artifact, digest)) {
        return fail("artifact integrity verification failed");
    }
    switch (platform::writeNewFile(file, artifact)) {
        case platform::NewFile::NotCreated:
            return fail("destination must be a new writable file");
        case platform::NewFile::WriteFailed:
            return fail("artifact write failed");
        case platform::NewFile::Written:
            break;
    }
    return run.writeOut(managed::downloadReport(artifact.size(), file, digest), "\n");
}

}  // namespace

std::unique_ptr<cli::Command> downloadCommand(const Deps& deps) {
    auto command = std::make_unique<cli::Command>(
        "download ID", "Download a private image result before its 24-hour expiry");
    command->args = cli::ArgsRule::exact(1);
    // The closure holds a reference to the clients, which must outlive the command. args[0] exists
    // because the rule above demands exactly one argument.
    cli::setRun(*command, kDownloadOptions,
                [&api = deps.api](const cli::Invocation& run, const DownloadOptions& options,
                                  const std::vector<std::string>& args) {
                    return download(run, args[0], options.file, api);
                });
    return command;
}

}  // namespace tavrin::cmd
