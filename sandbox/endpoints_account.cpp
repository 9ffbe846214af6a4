// Projects and SSH keys of an account.

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "endpoints.hpp"
#include "media.hpp"

namespace sandbox {

// ------------------------------------------------------------- projects

Expected<Reply> createProject(Ctx& c) {
    auto body = jsonBody(c.call);
    if (!body) return std::unexpected(body.error());
    if (auto known = onlyMembers(*body, {"name", "description"}); !known) {
        return std::unexpected(known.error());
    }
    auto name = reqString(*body, "name", 100);
    if (!name) return std::unexpected(name.error());
    auto description = optString(*body, "description", 1000);
    if (!description) return std::unexpected(description.error());
    // Archived projects are skipped, so the name of one can be taken again. The comparison is
    // exact, so "Demo" and "demo" count as different names.
    for (const Project& p : c.account.projects) {
        if (!p.archived && p.name == *name) {
            return error(409, "already_exists", "an active project has that name", "name");
        }
    }
    // The ID is drawn after the last check, so a refused request uses none up. The reply is then
    // built from the stored element rather than from the request.
    c.account.projects.push_back(
        Project{c.s.next(World::State::ProjectId), *name, description->value_or(""), false, now()});
    return ok(201, projectView(c.account.projects.back()));
}

// Partial update: a member left out of the body keeps its stored value. Every check comes before
// the first assignment, so a refused request leaves the project as it was. The body is checked
// before the archived flag, so a malformed body is reported even for an archived project.
Expected<Reply> updateProject(Ctx& c) {
    Project* p = byId(c.account.projects, c.params[0]);
    if (p == nullptr) return notFound("project");
    auto body = jsonBody(c.call);
    if (!body) return std::unexpected(body.error());
    if (auto known = onlyMembers(*body, {"name", "description"}); !known) {
        return std::unexpected(known.error());
    }
    auto name = optString(*body, "name", 100);
    if (!name) return std::unexpected(name.error());
    auto description = optString(*body, "description", 1000);
    if (!description) return std::unexpected(description.error());
    if (p->archived) return error(409, "invalid_state", "an archived project cannot change");
    // The result has two layers: the Expected was tested above, and *name is now an optional that
    // is empty when the member was not sent. Unlike the name, the description may be set to an
    // empty string.
    if (*name) {
        if ((*name)->empty()) return invalid("name", "name must not be empty");
        p->name = **name;
    }
    if (*description) p->description = **description;
    return ok(200, projectView(*p));
}

// Archiving sets a flag and removes nothing. An already archived project passes through again and
// gets the same 200 reply.
Expected<Reply> archiveProject(Ctx& c) {
    Project* p = byId(c.account.projects, c.params[0]);
    if (p == nullptr) return notFound("project");
    for (const Rental& r : c.account.rentals) {
        // A rental without a project has an empty projectId, which never equals an ID and so never
        // blocks. A terminating rental does not block either, so the caller need not wait for it
        // to finish.
        if (r.projectId == p->id && r.status != "terminated" && r.status != "terminating") {
            return error(409, "project_in_use",
                         "terminate the project's rentals before archiving it");
        }
    }
    p->archived = true;
    return ok(200, projectView(*p));
}

// ------------------------------------------------------------- SSH keys

namespace {

// "TYPE BASE64 [COMMENT]" on one line, with a known type and a decodable
// key blob; the fingerprint is the usual SHA256 one, unpadded base64 of the
// blob's digest. Parsed by hand: a regular expression over a 16 KiB line
// would recurse deeply on a server thread.
Expected<std::string> keyFingerprint(std::string_view line) {
    auto refuse = [] {
        return invalid("public_key", "public_key must be an OpenSSH public key line");
    };
    if (line.find_first_of("\r\n") != std::string_view::npos) return refuse();
    const std::size_t typeEnd = line.find(' ');
    if (typeEnd == std::string_view::npos) return refuse();
    static const std::set<std::string_view> types = {"ssh-ed25519", "ssh-rsa",
                                                     "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                                                     "ecdsa-sha2-nistp521"};
    // The match is exact and starts at the first character, so a line with options in front of the
    // type is refused.
    if (!types.contains(line.substr(0, typeEnd))) return refuse();
    const std::string_view rest = line.substr(typeEnd + 1);
    // Without a comment find gives npos and substr takes the whole rest. Two spaces after the type
    // leave an empty string here, which the check below refuses.
    const std::string b64(rest.substr(0, rest.find(' ')));
    // Counts the trailing '=' characters. For "AAA=" the last other character is at 2, so padding
    // is 4 - 3 = 1. For a string of nothing but '=', npos + 1 wraps to 0 and padding is the whole
    // length.
    const std::size_t padding = b64.size() - std::min(b64.size(), b64.find_last_not_of('=') + 1);
    // The order matters: the length and padding tests must pass before padding is subtracted from
    // end(). A '=' in the middle fails the alphabet test, because only trailing ones were counted
    // as padding.
    const bool wellFormed =
        !b64.empty() && b64.size() % 4 == 0 && padding <= 2 &&
        std::all_of(b64.begin(), b64.end() - static_cast<std::ptrdiff_t>(padding), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '/';
        });
    if (!wellFormed) return refuse();
    std::string blob(b64.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(blob.data()),
                                  reinterpret_cast<const unsigned char*>(b64.data()),
                                  static_cast<int>(b64.size()));
    if (n < 0) return refuse();
    // EVP_DecodeBlock gives three bytes for each four characters and counts padding as zero bytes,
    // so those are cut off before hashing. Eight characters ending in one '=' decode to 6 bytes,
    // of which 5 are kept.
    blob.resize(static_cast<std::size_t>(n) - padding);
    const std::string digest = sha256Raw(blob);
    // A 32-byte digest encodes to 44 characters plus a terminating NUL, which fits in 64. The
    // returned length leaves the NUL out.
    unsigned char out[64];
    const int len = EVP_EncodeBlock(out, reinterpret_cast<const unsigned char*>(digest.data()),
                                    static_cast<int>(digest.size()));
    std::string fp(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
    while (!fp.empty() && fp.back() == '=') fp.pop_back();
    return "SHA256:" + fp;
}

}  // namespace

Expected<Reply> createKey(Ctx& c) {
    auto body = jsonBody(c.call);
    if (!body) return std::unexpected(body.error());
    if (auto known = onlyMembers(*body, {"name", "public_key"}); !known) {
        return std::unexpected(known.error());
    }
    auto name = reqString(*body, "name", 100);
    if (!name) return std::unexpected(name.error());
    auto key = reqString(*body, "public_key", 16384);
    if (!key) return std::unexpected(key.error());
    auto fingerprint = keyFingerprint(*key);
    if (!fingerprint) return std::unexpected(fingerprint.error());
    // Keys are compared by fingerprint, not by text, so the same key sent with another name or
    // trailing comment is still a duplicate.
    for (const SshKey& k : c.account.sshKeys) {
        if (k.fingerprint == *fingerprint) {
            return error(409, "already_exists", "this public key is already registered",
                         "public_key");
        }
    }
    c.account.sshKeys.push_back(
        SshKey{c.s.next(World::State::KeyId), *name, *key, *fingerprint, now()});
    return ok(201, keyView(c.account.sshKeys.back()));
}

Expected<Reply> deleteKey(Ctx& c) {
    SshKey* k = byId(c.account.sshKeys, c.params[0]);
    if (k == nullptr) return notFound("SSH key");
    // The reply is filled before the erase, because k points at the element that is about to go.
    Value v = Value::object();
    v.set("id", k->id);
    v.set("deleted", true);
    // The ID is captured by value: reading it through k during the erase would look at an element
    // being overwritten or destroyed.
    std::erase_if(c.account.sshKeys, [id = k->id](const SshKey& x) { return x.id == id; });
    return ok(200, v);
}

}  // namespace sandbox
