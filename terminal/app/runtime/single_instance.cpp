#include "kiostar/single_instance.h"

#include <QCryptographicHash>
#include <QString>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kiostar {
namespace {

constexpr char kAccepted[] = "OK";
constexpr char kRefused[] = "NO";
/// How long the first instance waits for the text of a caller that has
/// connected: a second start sends it at once.
constexpr int kRequestWaitMs = 200;

socklen_t abstractAddress(const std::string& name, sockaddr_un& addr)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // sun_path[0] stays NUL: the abstract namespace, no file involved.
    const size_t len = std::min(name.size(), sizeof(addr.sun_path) - 1);
    std::memcpy(addr.sun_path + 1, name.data(), len);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
}

bool peerAccount(int fd, uid_t& uid)
{
    ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    uid = cred.uid;
    return true;
}

/// Our own account, or root.
bool trustedAccount(uid_t uid)
{
    return uid == ::geteuid() || uid == 0;
}

bool waitReadable(int fd, int timeoutMs)
{
    pollfd p {fd, POLLIN, 0};
    for (;;) {
        const int n = ::poll(&p, 1, timeoutMs);
        if (n < 0 && errno == EINTR)
            continue;
        return n > 0;
    }
}

} // namespace

SingleInstance::SingleInstance(const std::string& programPath)
{
    std::error_code ec;
    std::string canonical = std::filesystem::weakly_canonical(programPath, ec).string();
    if (ec || canonical.empty())
        canonical = programPath;
    const QByteArray hash = QCryptographicHash::hash(QByteArray::fromStdString(canonical),
                                                     QCryptographicHash::Sha256)
                                .toHex()
                                .left(32);
    name_ = "korvellin/Kiostar/" + hash.toStdString();
}

SingleInstance::~SingleInstance()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool SingleInstance::acquire()
{
    if (fd_ >= 0)
        return true;
    error_.clear();
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error_ = std::string("cannot make the single-instance socket: ") + std::strerror(errno);
        return false;
    }
    sockaddr_un addr;
    const socklen_t len = abstractAddress(name_, addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        if (errno != EADDRINUSE)
            error_ = std::string("cannot take the single-instance name: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    if (::listen(fd, 16) != 0) {
        error_ = std::string("cannot listen on the single-instance socket: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

SingleInstance::Request SingleInstance::takeRequest()
{
    if (fd_ < 0)
        return Request::None;
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0)
        return Request::None;
    // Another account's caller is answered at once, without waiting for its
    // text: any account can reach an abstract name, and a caller that says
    // nothing must not hold the terminal. Our own account's second start
    // gets a short wait, since it sends right after connecting.
    uid_t uid = 0;
    Request result = Request::Ignored;
    if (peerAccount(conn, uid) && trustedAccount(uid)) {
        char buf[64];
        const ssize_t n = waitReadable(conn, kRequestWaitMs) ? ::recv(conn, buf, sizeof buf, 0) : -1;
        if (n > 0 && std::string_view(buf, size_t(n)) == kActivateRequest)
            result = Request::Activate;
    } else {
        // Take what already came, so that closing does not reset the
        // connection before the caller reads the answer.
        char buf[64];
        while (::recv(conn, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
    }
    const char* answer = result == Request::Activate ? kAccepted : kRefused;
    [[maybe_unused]] ssize_t sent = ::send(conn, answer, std::strlen(answer), MSG_NOSIGNAL);
    ::close(conn);
    return result;
}

SingleInstance::AskResult SingleInstance::ask(const std::string& name, std::string_view text,
                                              std::chrono::milliseconds timeout)
{
    // Non-blocking: a holder whose queue of callers is full (it hangs)
    // refuses at once instead of holding the caller.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return AskResult::NoInstance;
    sockaddr_un addr;
    const socklen_t len = abstractAddress(name, addr);
    AskResult result = AskResult::NoAnswer;
    uid_t uid = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        result = errno == EAGAIN ? AskResult::NoAnswer : AskResult::NoInstance;
    } else if (!peerAccount(fd, uid) || !trustedAccount(uid)) {
        result = AskResult::OtherAccount;
    } else {
        // A holder that refuses may answer and close before our text is
        // sent: its answer is still there to read.
        const bool sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
        if (waitReadable(fd, sent ? int(timeout.count()) : 0)) {
            char buf[8];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0)
                result = std::string_view(buf, size_t(n)) == kAccepted ? AskResult::Accepted : AskResult::Refused;
        }
    }
    ::close(fd);
    return result;
}

} // namespace kiostar
