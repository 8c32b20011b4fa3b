#include "gate_server.h"

#include "device_gate.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace dellisor {

namespace {

bool randomToken(std::string& out)
{
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        got += static_cast<size_t>(n);
    }
    static const char hex[] = "0123456789abcdef";
    out.clear();
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return true;
}

} // namespace

bool askerWaiting(int connection)
{
    pollfd p{connection, POLLRDHUP, 0};
    int n;
    while ((n = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
    }
    return n == 0 || (n > 0 && !(p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)));
}

GateServer::~GateServer()
{
    stop();
}

bool GateServer::start(Decide decide)
{
    stop();
    decide_ = std::move(decide);
    error_.clear();
    if (!randomToken(token_)) {
        error_ = std::string("no random token: ") + std::strerror(errno);
        return false;
    }
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (listenFd_ < 0 || wakeFd_ < 0) {
        error_ = std::string("no socket: ") + std::strerror(errno);
        stop();
        return false;
    }
    const std::string name = gateSocketName(token_);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());  // abstract: leading zero byte
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listenFd_, 64) != 0) {
        error_ = std::string("cannot listen for the backend: ") + std::strerror(errno);
        stop();
        return false;
    }
    thread_ = std::thread([this] { serve(); });
    return true;
}

void GateServer::stop()
{
    if (thread_.joinable()) {
        const uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    if (listenFd_ >= 0)
        ::close(listenFd_);
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
    listenFd_ = wakeFd_ = -1;
}

void GateServer::serve()
{
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        answer(fd);
        ::close(fd);
    }
}

// One question per connection: "job <id>\n". Only the backend asks, and
// cupsd runs it as root; anyone else is not answered. A peer that sends
// nothing is dropped after a second, so it cannot stall the backend's
// questions for long (the backend holds the job when it gets no answer).
void GateServer::answer(int fd)
{
    ucred peer{};
    socklen_t peerLen = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLen) != 0 ||
        (peer.uid != 0 && peer.uid != ::geteuid()))
        return;
    timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    char buf[32];
    size_t used = 0;
    while (used < sizeof buf) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0)
            return;
        ssize_t n = ::recv(fd, buf + used, sizeof buf - used, 0);
        if (n <= 0)
            return;
        used += static_cast<size_t>(n);
        if (std::memchr(buf, '\n', used))
            break;
    }
    const std::string request(buf, used);
    if (request.size() < 6 || request.compare(0, 4, "job ") != 0 || request.back() != '\n')
        return;
    char* end = nullptr;
    errno = 0;
    const unsigned long id = std::strtoul(request.c_str() + 4, &end, 10);
    if (errno || end != request.c_str() + request.size() - 1 || id == 0 || id > UINT32_MAX ||
        gateRequest(static_cast<uint32_t>(id)) != request)
        return;
    const char* reply = decide_(static_cast<uint32_t>(id), fd) ? kGateYes : kGateNo;
    (void)!::send(fd, reply, std::strlen(reply), MSG_NOSIGNAL);
}

} // namespace dellisor
