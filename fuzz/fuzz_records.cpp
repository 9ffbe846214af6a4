// The records read from service answers: the SSH argument builder, the
// operation status, the downloadable-image check, the artifact check and the
// completion candidates. What they accept keeps their promises.

#include <cstdint>

#include "commands/gpu/ssh_args.hpp"
#include "commands/requests/operation.hpp"
#include "commands/kit/resource_completion.hpp"
#include "fuzz_support.hpp"
#include "platform/platform.hpp"

// Passes the same bytes to each reader in turn. A reader that turns the input down is no finding;
// only an accepted result is checked.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavrin;
    const std::string_view text = fuzz::asText(data, size);

    if (auto args = cmd::sshArgs(text)) {
        // Checked first because the lines below index up to 5: -p, port, -l, login name, --,
        // address.
        fuzz::require(args->size() == 6, "six arguments");
        fuzz::require((*args)[0] == "-p" && (*args)[2] == "-l" && (*args)[4] == "--",
                      "options in their places");
        fuzz::require(cmd::isIpLiteral((*args)[5]), "the address is an IP literal");
        fuzz::require(cmd::isSafeLoginName((*args)[3]), "the login name is safe");
        // Looks at the first character only: "22" passes, while "", "-1", "0" and "022" abort.
        fuzz::require(!(*args)[1].empty() && (*args)[1][0] != '-' && (*args)[1][0] != '0',
                      "the port is positive decimal");
    }
    (void)cmd::managed::readStatusRecord(text);
    if (auto digest = cmd::managed::downloadableDigest(text)) {
        fuzz::require(digest->size() == 64, "a digest has 64 digits");
    }
    const bool png = size >= 8 && text.starts_with("\x89PNG\r\n\x1a\n");
    // The digest is taken from the same bytes, so it matches by construction and the eight
    // signature bytes alone decide. Equality tests both ways: a bare signature must verify, and
    // empty input must not.
    fuzz::require(cmd::managed::verifyArtifact(text, platform::sha256Hex(text)) == png,
                  "an artifact verifies exactly when it is a PNG with that digest");
    for (const auto& candidate : cmd::readCandidates(text)) {
        fuzz::require(!candidate.value.empty(), "candidates have a value");
    }
    (void)cmd::managed::downloadReport(size, text, text);
    return 0;
}
