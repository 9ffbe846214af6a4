/*
 * Builds the command tree of tavrin-batch and carries out its run and status commands. A run
 * passes through checks in a fixed order, from options to jobs file, directory, lock, journal and
 * header, and only then hands everything to runJobs, so a failure at one of these steps ends the
 * command before any request leaves. The counts go to standard output as JSON, while the way the
 * run ended travels through the exitStatus reference. The status command works from the journal
 * alone and needs neither the lock nor a client.
 */
#include "batch/program.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "batch/jobs.hpp"
#include "batch/journal.hpp"
#include "batch/manual.hpp"
#include "batch/run.hpp"
#include "cli/command.hpp"
#include "cli/options.hpp"
#include "commands/app/settings_clients.hpp"
#include "commands/kit/deps.hpp"
#include "commands/kit/global_options.hpp"
#include "core/build_info.hpp"
#include "platform/durable.hpp"
#include "platform/platform.hpp"
#include "platform/terminal.hpp"

namespace tavrin::batch {

namespace {

struct RunOptions {
    std::string dir;
    int parallel = 8;
    std::chrono::nanoseconds timeout{0};
    bool download = false;
};

// The range of parallel is its only bound, as runCommand passes the number on unchecked: at 0 the
// runner's loop would sleep forever without starting a request. One eighth of it is kept for
// polls, so the default 8 reserves one place and anything below 8 reserves none.
constexpr cli::Option<RunOptions> kRunOptions[] = {
    {.name = "dir",
     .help = "Run directory: journal, results.jsonl and images (required)",
     .field = cli::field<&RunOptions::dir>,
     .takesDirectory = true},
    {.name = "parallel",
     .help = "Requests in flight at most",
     .field = cli::field<&RunOptions::parallel>,
     .range = {1, 64}},
    {.name = "timeout",
     .help = "Overall deadline (0: none); running operations are left running",
     .field = cli::field<&RunOptions::timeout>},
    {.name = "download",
     .help = "Download and verify every image result into DIR/images/",
     .field = cli::field<&RunOptions::download>},
};

// For failures of files, the directory or the run itself; the two option checks in runCommand use
// fail instead.
Error runtimeError(std::string message) { return Error{std::move(message), false}; }

constexpr std::string_view kJournalName = "journal.jsonl";

// Whether the names in a run directory are only what a run makes before its
// first record (the journal, the lock), so nothing of anyone else's is there.
bool onlyRunFiles(const std::vector<std::string>& names) {
    // An empty listing passes, so an empty directory is accepted. One other name is enough to
    // refuse: journal.jsonl beside notes.txt gives false.
    for (const std::string& name : names) {
        if (name != kJournalName && name != platform::kRunLockName) {
            return false;
        }
    }
    return true;
}

Error notRunDirectory(const std::string& dir) {
    return runtimeError(dir +
                        " holds files but no run; nothing was sent. Give a new or empty --dir, "
                        "or the directory of the run to continue");
}

Status runCommand(const cli::Invocation& run, const RunOptions& options,
                  const std::string& jobsPath, cmd::Deps& deps, int& exitStatus) {
    if (options.dir.empty()) {
        return fail("provide --dir for the run's journal and results");
    }
    // Refused here because the deadline below is set only for a timeout above zero: -5s would
    // otherwise run with no deadline at all.
    if (options.timeout < std::chrono::nanoseconds::zero()) {
        return fail("--timeout must not be negative");
    }
    auto jobs = JobsFile::open(jobsPath);
    if (!jobs) {
        return std::unexpected(runtimeError(jobs.error().message));
    }
    // The directory and its lock before the journal: a second run on it is
    // refused before it reads or cuts anything, and a directory of someone
    // else's files is never taken over.
    auto folder = platform::RunFolder::open(options.dir);
    if (!folder) {
        return std::unexpected(runtimeError(folder.error().message));
    }
    // Listed once, before the lock is taken and the journal opened, so both checks below judge the
    // directory as this command found it.
    auto names = folder->names();
    if (!names) {
        return std::unexpected(runtimeError(names.error().message));
    }
    const bool journalThere = std::ranges::find(*names, kJournalName) != names->end();
    if (!journalThere && !onlyRunFiles(*names)) {
        return std::unexpected(notRunDirectory(options.dir));
    }
    // Held in a local until the command returns, so it covers the whole of runJobs. Being declared
    // before the journal, it is also destroyed after it.
    auto lock = platform::RunLock::take(*folder);
    if (!lock) {
        return std::unexpected(runtimeError(lock.error().message));
    }
    auto journal = Journal::open(options.dir, JobsAtHand{jobs->digest(), jobs->jobs()});
    if (!journal) {
        return std::unexpected(runtimeError(journal.error().message));
    }
    // A journal without a header does not prove that the directory belongs to a run. Alone or
    // beside the lock it is taken as a run that stopped before its first record; beside photo.png
    // it is refused.
    if (!journal->replayed().header && !onlyRunFiles(*names)) {
        return std::unexpected(notRunDirectory(options.dir));
    }
    // The header's runId goes into the key of each submission, so it must be settled before
    // anything is sent.
    auto header = establishRun(*journal, options.dir, jobs->digest(), jobs->jobs().size());
    if (!header) {
        return std::unexpected(runtimeError(header.error().message));
    }

    RunSettings settings;
    settings.dir = options.dir;
    settings.parallel = options.parallel;
    settings.download = options.download;
    // The deadline is a fixed point on the steady clock, counted from here: time spent opening the
    // jobs file and replaying the journal is not charged to it.
    if (options.timeout > std::chrono::nanoseconds::zero()) {
        settings.deadline =
            std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.timeout);
    }
    // Ctrl-C or a stop request: nothing new goes out, the run ends resumable.
    settings.stop = &platform::catchStopRequests();
    auto client = deps.api.client();
    // The runner keeps references to these arguments, so they must outlive the call. It also makes
    // the journal forget its replayed lines, which is why the counts below come from the report.
    const RunReport report = runJobs(*jobs, *header, *journal, settings, *client, run.err());
    if (report.ending == Ending::CouldNotRun) {
        return std::unexpected(runtimeError(report.message));
    }
    // Goes to standard error so that standard output holds nothing but the JSON counts.
    if (!report.message.empty()) {
        run.writeErr(report.message + "\n");
    }
    // The values of Ending serve directly as exit codes, so they must agree with the help text of
    // run. A run with failed or remaining lines still returns success as a Status; the caller has
    // to read exitStatus to tell them apart.
    exitStatus = static_cast<int>(report.ending);
    return run.writeOut(countsJson(report.counts), "\n");
}

Status statusCommand(const cli::Invocation& run, const std::string& dir) {
    // No journal, or one without its first record: no run was ever made here.
    const std::string path = dir + "/" + std::string(kJournalName);
    if (platform::entryKind(dir) != platform::EntryKind::Directory ||
        platform::entryKind(path) == platform::EntryKind::Missing) {
        return std::unexpected(runtimeError("not a run directory: " + dir));
    }
    auto journal = Journal::open(dir, true);
    if (!journal) {
        return std::unexpected(runtimeError(journal.error().message));
    }
    if (!journal->replayed().header) {
        return std::unexpected(runtimeError("not a run directory: " + dir));
    }
    // Uses the same countsJson as run, so both commands print counts in one format.
    return run.writeOut(countsJson(countsOf(journal->replayed())), "\n");
}

}  // namespace

// The run handler keeps references to both arguments, so they must outlive the tree. BatchProgram
// ensures this by declaring root last.
std::unique_ptr<cli::Command> buildRoot(cmd::Deps& deps, int& exitStatus) {
    auto root = std::make_unique<cli::Command>(
        "tavrin-batch", "Run many managed requests from one file, each exactly once");
    root->longText =
        "tavrin-batch submits every line of a JSON-lines file as one managed request and\n"
        "follows each to its end. The run directory keeps a journal, so after a crash or\n"
        "an interruption the same command resumes without submitting anything twice.\n"
        "It reads the same configuration file, environment variables and global flags\n"
        "as tavrin-ctl.";
    cli::addOptions(*root, cmd::globalOptions(), true);
    root->manual = &kBatchManual;

    auto run = std::make_unique<cli::Command>(
        "run JOBS", "Submit every line of JOBS and follow each operation to its end");
    run->longText =
        "Each non-blank line of JOBS is one JSON request body, as requests submit\n"
        "--body-file takes it; every line is checked before anything is sent. DIR holds\n"
        "the journal, results.jsonl (one final record per line, in input order, once\n"
        "every line has ended) and, with --download, the images.\n"
        "\n"
        "Exit status: 0 every line succeeded, 2 some lines failed or were canceled,\n"
        "3 lines remain (deadline, interruption or retries spent: run again to\n"
        "continue), 1 the run could not proceed.";
    // Exactly one argument is what makes args[0] in the handler valid.
    run->args = cli::ArgsRule::exact(1);
    run->argPaths = cli::PathKind::File;
    run->manual = &kRunManual;
    cli::setRun(*run, kRunOptions,
                [&deps, &exitStatus](const cli::Invocation& invocation, const RunOptions& options,
                                     const std::vector<std::string>& args) {
                    return runCommand(invocation, options, args[0], deps, exitStatus);
                });
    // The pointer is empty after this move, so everything about the command must be set before it.
    root->addCommand(std::move(run));

    auto status = std::make_unique<cli::Command>(
        "status DIR", "Print a run's counts from its journal, without any request");
    status->args = cli::ArgsRule::exact(1);
    status->argPaths = cli::PathKind::Directory;
    status->manual = &kStatusManual;
    status->run = [](const cli::Invocation& invocation, const std::vector<std::string>& args) {
        return statusCommand(invocation, args[0]);
    };
    root->addCommand(std::move(status));

    // As tavrin-ctl version has it, so one script reads both.
    auto version =
        std::make_unique<cli::Command>("version", "Print the version number of tavrin-batch");
    version->args = cli::ArgsRule::none();
    version->manual = &kVersionManual;
    version->run = [](const cli::Invocation& invocation,
                      const std::vector<std::string>&) -> Status {
        return invocation.writeOut("tavrin-batch version " + std::string(build::Version) +
                                       "\ncommit: " + std::string(build::Commit) +
                                       "\nbuild date: " + std::string(build::BuildDate),
                                   "\n");
    };
    root->addCommand(std::move(version));
    return root;
}

}  // namespace tavrin::batch
