#include "loopback_ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "harness_base.hpp"
#include "listener.hpp"

namespace tavrin::test {

namespace {

using detail::die;
using detail::Fd;
using detail::listenLoopback;

}  // namespace

int freePort() {
    int port = 0;
    Fd fd = listenLoopback(port);
    return port;
}

int deadPort() {
    // Bound but never listening, and kept bound for the life of the test
    // binary: connections are refused, and no parallel test can take it.
    static std::mutex mutex;
    static std::vector<Fd> held;
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        die("dead port: " + std::string(std::strerror(errno)));
    }
    std::lock_guard lock(mutex);
    held.push_back(std::move(fd));
    return ntohs(addr.sin_port);
}

}  // namespace tavrin::test
