/*
 * Holds the manual page of docs upload, with the sample file its first example needs.
 */
#include "commands/docs/manual.hpp"

namespace tavrin::cmd {

namespace {

constexpr cli::ExampleFile kHandbook[] = {
    {"handbook.txt",
     "New staff get 25 vacation days a year.\n"
     "Vacation requests are approved by the team lead.\n"}};

// The second example makes a file of 33 MiB, 34603008 bytes, just over the 33554432 that
// upload.cpp allows, so it ends before any request.
constexpr cli::Example kUploadExamples[] = {
    {"Upload handbook.txt to document service 301; docs ask can answer from it afterwards.",
     "tavrin-ctl docs upload 301 --file handbook.txt", true, kHandbook},
    {"A file above 32 MiB is refused before anything is sent, with exit status 1.",
     "truncate -s 33M big.pdf && tavrin-ctl docs upload 301 --file big.pdf", false, {}, 1},
};

}  // namespace

constinit const cli::Manual kUploadManual{
    .description = "The file goes under its own name, without its directory. The answer is the "
                   "document's record with its ID and SHA-256.",
    .examples = kUploadExamples,
};

}  // namespace tavrin::cmd
