// A local HTTPS server for the benchmarks: answers GET /api/v1/accounts with a
// JSON body of the requested size.
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: bench_server CERT KEY BODY_BYTES PORT_FILE\n");
        return 2;
    }
    const std::size_t size = std::strtoull(argv[3], nullptr, 10);
    // A valid JSON array padded to the exact size.
    std::string body = "[{\"id\":1,\"name\":\"bench\"}";
    if (body.size() + 1 < size) {
        body.append(size - body.size() - 1, ' ');
    }
    body.push_back(']');

    httplib::SSLServer server(argv[1], argv[2]);
    server.Get("/api/v1/accounts", [&body](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        return 1;
    }
    if (FILE* f = std::fopen(argv[4], "w")) {
        std::fprintf(f, "%d\n", port);
        std::fclose(f);
    }
    server.listen_after_bind();
    return 0;
}
