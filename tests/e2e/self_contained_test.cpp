// The self-contained executable: what it links at run time, and a real
// HTTP/2 exchange with nginx from Debian's packages.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "scratch.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

TEST(SelfContained, NeedsOnlyTheCLibraryAtRunTime) {
#ifndef TAVRIN_SELF_CONTAINED
    GTEST_SKIP() << "this build links the system's shared libcurl (TAVRIN_SYSTEM_CURL=ON)";
#else
    const ToolResult r = runProcess("/usr/bin/ldd", {TAVRIN_BINARY}, {"PATH=/usr/bin:/bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The C library, the loader and the kernel's own page; the maths
    // library is linked in, as loading it costs start-up time.
    const std::set<std::string> allowed = {"linux-vdso.so.1", "libc.so.6",
                                           "/lib64/ld-linux-x86-64.so.2"};
    std::set<std::string> found;
    std::istringstream out(r.out);
    for (std::string line; std::getline(out, line);) {
        std::istringstream words(line);
        std::string name;
        words >> name;
        if (!name.empty()) {
            found.insert(name);
        }
    }
    EXPECT_TRUE(found.contains("libc.so.6")) << r.out;
    for (const auto& name : found) {
        EXPECT_TRUE(allowed.contains(name)) << name << " is linked at run time:\n" << r.out;
    }
#endif
}

// Setting up the C++ library's standard streams (and with them its locale)
// is a static initialiser in every file that includes <iostream>; it would
// run at every start. The program makes its own streams when it first uses
// them, and its yaml-cpp is built without that header's initialiser.
TEST(SelfContained, SetsUpNoStandardStreamsAtStart) {
#ifndef TAVRIN_SELF_CONTAINED
    GTEST_SKIP() << "this build links the system's shared libcurl (TAVRIN_SYSTEM_CURL=ON)";
#else
    const ToolResult r = runProcess("/usr/bin/nm", {TAVRIN_BINARY}, {"PATH=/usr/bin:/bin"});
    if (r.status == 127) {
        GTEST_SKIP() << "nm is missing: apt-get install binutils";
    }
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("_ZNSt8ios_base4InitC1Ev"), std::string::npos)
        << "something linked in includes <iostream>";
#endif
}

// nginx on a loopback port, as a daemon of its own, stopped on destruction.
class Nginx {
  public:
    static constexpr const char* kProgram = "/usr/sbin/nginx";

    Nginx(const std::string& body, std::size_t bigSize) {
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
        fs::create_directory(dir_.file("www"));
        // A large answer is served from a file, as nginx does with static data.
        std::string big = "[";
        while (big.size() + 40 < bigSize) {
            big += "{\"id\":" + std::to_string(big.size()) + ",\"name\":\"entry\"},";
        }
        big += "null]";
        bigBody_ = big;
        writeFile(dir_.file("www/big.json"), big);
        fs::permissions(dir_.file("www"), fs::perms::owner_all | fs::perms::others_read |
                                              fs::perms::others_exec | fs::perms::group_read |
                                              fs::perms::group_exec);
        fs::permissions(dir_.file("www/big.json"), fs::perms::owner_read | fs::perms::owner_write |
                                                       fs::perms::group_read |
                                                       fs::perms::others_read);
        for (int attempt = 0; attempt < 3 && !running_; ++attempt) {
            port_ = freePort();
            writeFile(dir_.file("nginx.conf"), config(body));
            const ToolResult r = runProcess(
                kProgram,
                {"-p", dir_.path(), "-c", dir_.file("nginx.conf"), "-e", dir_.file("error.log")},
                {"PATH=/usr/bin:/bin"});
            running_ = r.status == 0;
            problem_ = r.err + readFile(dir_.file("error.log"));
        }
    }

    ~Nginx() {
        if (running_) {
            runProcess(kProgram,
                       {"-p", dir_.path(), "-c", dir_.file("nginx.conf"), "-e",
                        dir_.file("error.log"), "-s", "stop"},
                       {"PATH=/usr/bin:/bin"});
            // The master removes its pid file as it exits.
            for (int i = 0; i < 100 && fs::exists(dir_.file("nginx.pid")); ++i) {
                runProcess("/bin/sleep", {"0.05"}, {});
            }
        }
    }

    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    bool running() const { return running_; }
    const std::string& problem() const { return problem_; }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    std::string accessLog() const { return readFile(dir_.file("access.log")); }
    const std::string& bigBody() const { return bigBody_; }

    // The answer of /api/v1/accounts with a header block of about 60 KB.
    std::string largeHeadersUrl() const { return url() + "/headers"; }

  private:
    std::string config(const std::string& body) const {
        std::string text = R"(worker_processes 1;
pid @DIR@/nginx.pid;
error_log @DIR@/error.log;
events { worker_connections 64; }
http {
  log_format tavrin '$request_method $request_uri $server_protocol [$http_authorization]';
  access_log @DIR@/access.log tavrin;
  client_body_temp_path @DIR@/body;
  proxy_temp_path @DIR@/proxy;
  fastcgi_temp_path @DIR@/fastcgi;
  uwsgi_temp_path @DIR@/uwsgi;
  scgi_temp_path @DIR@/scgi;
  server {
    listen 127.0.0.1:@PORT@ ssl http2;
    ssl_certificate @CERT@;
    ssl_certificate_key @KEY@;
    root @DIR@/www;
    location = /api/v1/accounts { default_type application/json; return 200 '@BODY@'; }
    location = /api/v1/projects { try_files /big.json =404; }
    location = /headers/api/v1/accounts {
      default_type application/json;
@HEADERS@      return 200 '@BODY@';
    }
  }
}
)";
        // A header block of about 60 KB, in values the configuration reader
        // takes (at most 4 KB each) and header compression hardly shrinks.
        std::string headers;
        std::uint32_t seed = 1;
        for (int n = 0; n < 15; ++n) {
            std::string value(4000, ' ');
            for (char& c : value) {
                seed = seed * 1103515245u + 12345u;
                c = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[seed >> 26];
            }
            headers += "      add_header X-Large-" + std::to_string(n) + " \"" + value + "\";\n";
        }
        const TestPki& pki = testPki();
        const std::pair<std::string, std::string> fills[] = {
            {"@DIR@", dir_.path()},   {"@PORT@", std::to_string(port_)},
            {"@CERT@", pki.certFile}, {"@KEY@", pki.keyFile},
            {"@BODY@", body},         {"@HEADERS@", headers},
        };
        for (const auto& [mark, value] : fills) {
            for (std::size_t at = text.find(mark); at != std::string::npos;
                 at = text.find(mark, at + value.size())) {
                text.replace(at, mark.size(), value);
            }
        }
        return text;
    }

    TempDir dir_;
    int port_ = 0;
    bool running_ = false;
    std::string problem_;
    std::string bigBody_;
};

TEST(SelfContained, TalksHttp2ToNginx) {
    if (!fs::exists(Nginx::kProgram)) {
        GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh installs nginx-light)";
    }
    const std::string small = R"({"accounts":[{"id":7,"name":"main"}]})";
    Nginx nginx(small, 3 * 1024 * 1024);
    if (!nginx.running()) {
        GTEST_SKIP() << "nginx could not start here: " << nginx.problem();
    }
    const EnvVars env = {{"TAVRIN_API_URL", nginx.url()}, {"TAVRIN_API_KEY", "nginx-key"}};

    const struct {
        std::vector<std::string> args;
        std::string path;
        std::string body;
    } cases[] = {
        {{"accounts"}, "/api/v1/accounts", small},
        {{"projects", "list"}, "/api/v1/projects", nginx.bigBody()},
    };
    for (const auto& c : cases) {
        const ToolResult r = runTool(c.args, env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.size(), c.body.size() + 1);
        EXPECT_TRUE(r.out == c.body + "\n") << c.path << " answered something else";
        EXPECT_NE(nginx.accessLog().find("GET " + c.path + " HTTP/2.0 [Bearer nginx-key]"),
                  std::string::npos)
            << nginx.accessLog();
    }
}

// An HTTP/2 answer whose header block is larger than libcurl's default
// receive buffer stalls a second or more per lap through that buffer (1.2 to
// 2.3 seconds for this one); with a buffer that holds it, it takes as long
// as a small answer.
TEST(SelfContained, LargeHttp2HeaderBlockComesWithoutStalling) {
    if (!fs::exists(Nginx::kProgram)) {
        GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh installs nginx-light)";
    }
    const std::string small = R"({"accounts":[]})";
    Nginx nginx(small, 1024);
    if (!nginx.running()) {
        GTEST_SKIP() << "nginx could not start here: " << nginx.problem();
    }
    auto timedRun = [&](const std::string& apiUrl, std::chrono::nanoseconds& took) {
        const auto start = std::chrono::steady_clock::now();
        ToolResult r = runTool({"accounts"}, {{"TAVRIN_API_URL", apiUrl}, {"TAVRIN_API_KEY", "k"}});
        took = std::chrono::steady_clock::now() - start;
        return r;
    };
    // The same exchange without the large block first, as the measure of
    // what this machine needs now.
    std::chrono::nanoseconds plain{};
    std::chrono::nanoseconds large{};
    ToolResult r = timedRun(nginx.url(), plain);
    ASSERT_EQ(r.status, 0) << r.err;
    r = timedRun(nginx.largeHeadersUrl(), large);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, small + "\n");
    EXPECT_NE(nginx.accessLog().find("GET /headers/api/v1/accounts HTTP/2.0"), std::string::npos)
        << nginx.accessLog();
    EXPECT_LT(large - plain, std::chrono::milliseconds(900))
        << "plain " << plain.count() / 1'000'000 << " ms, large header block "
        << large.count() / 1'000'000 << " ms";
}

}  // namespace
}  // namespace tavrin::test
