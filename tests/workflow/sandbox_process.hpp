#pragma once

// Runs the real tavrin-sandbox executable as a child process for a test:
// started on a free loopback port, its three lines read, stopped with
// SIGTERM when the object goes (and by the kernel if the test dies first).

#include <sys/types.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace httplib {
class SSLClient;
}

namespace tavrin::test {

class SandboxProcess {
  public:
    // Starts TAVRIN_SANDBOX with --port 0 --quiet and the extra arguments,
    // and waits for its start-up lines.
    static std::expected<std::unique_ptr<SandboxProcess>, std::string> start(
        const std::vector<std::string>& extra = {});
    // Whether the executable was built at all.
    static bool available();

    ~SandboxProcess();
    SandboxProcess(const SandboxProcess&) = delete;
    SandboxProcess& operator=(const SandboxProcess&) = delete;

    const std::string& url() const { return url_; }
    const std::string& caFile() const { return ca_; }
    const std::string& apiKey() const { return key_; }
    // Everything it printed at start: the url, ca and api key lines, then
    // what it says to a person.
    const std::string& startText() const { return startText_; }
    int port() const;
    // A client of this sandbox that trusts its CA, with its API key as the
    // bearer unless `withKey` is false (for asking as a stranger).
    std::unique_ptr<httplib::SSLClient> client(bool withKey = true) const;

    // Sends SIGTERM and waits; the exit status, or -1 after a signal.
    int stop();

  private:
    SandboxProcess() = default;
    pid_t pid_ = -1;
    std::string url_;
    std::string ca_;
    std::string key_;
    std::string startText_;
};

}  // namespace tavrin::test
