#include "kv/winmsg.h"

#include "kv/log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kv::winmsg {

namespace {

// Frame: "KVWM", version, reserved byte, sender length (u16), data length
// (u32), number (u64), all little-endian; then the sender name and the data.
constexpr char kMagic[4] = {'K', 'V', 'W', 'M'};
constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderSize = 4 + 1 + 1 + 2 + 4 + 8;
constexpr size_t kMaxFrame = kHeaderSize + kMaxName + kMaxData;
// Receipts written back by the receiver.
constexpr char kReceiptAccepted = 'A';
constexpr char kReceiptRefused = 'R';
constexpr char kReceiptMalformed = 'E';
// Written by the sender once it has the receipt in time: only then does the
// receiver hand the message out. A sender that gave up never writes it, so a
// message reported as not delivered is never acted on later.
constexpr char kCommit = 'C';
// Connections whose frame has not arrived yet, at most.
constexpr size_t kMaxPending = 64;

std::mutex g_folderMutex;
std::string g_folder;

void putLe(std::string& out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

uint64_t getLe(const unsigned char* p, int bytes)
{
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | p[i];
    return value;
}

bool acceptableUid(uid_t uid)
{
    return uid == geteuid() || uid == 0;
}

bool peerCredentials(int fd, ucred& cred)
{
    socklen_t len = sizeof(cred);
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof(cred);
}

std::string errnoText(const char* what, const std::string& path)
{
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// Creates @p folder (and missing parents) with mode 0700 for what we create.
bool makeFolders(const std::string& folder, std::string& error)
{
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = folder.find('/', pos + 1);
        partial = folder.substr(0, pos);
        if (partial.empty())
            continue;
        if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            error = errnoText("cannot create", partial);
            return false;
        }
    }
    struct stat st{};
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = "not a folder: " + folder;
        return false;
    }
    return true;
}

// The default folders are shared places (/tmp): use one only when it is a
// real folder of ours that nobody else can enter.
bool checkPrivateFolder(const std::string& folder, std::string& error)
{
    struct stat st{};
    if (lstat(folder.c_str(), &st) != 0) {
        error = errnoText("cannot look at", folder);
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        error = "runtime folder " + folder + " is not a private folder of this user";
        return false;
    }
    return true;
}

struct FolderChoice {
    std::string path;
    bool explicitlySet;
};

FolderChoice chooseFolder()
{
    {
        std::lock_guard lock(g_folderMutex);
        if (!g_folder.empty())
            return {g_folder, true};
    }
    if (const char* env = std::getenv("KV_WINMSG_DIR"); env && *env)
        return {env, true};
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg)
        return {std::string(xdg) + "/kv-winmsg", false};
    return {"/tmp/kv-winmsg-" + std::to_string(geteuid()), false};
}

bool prepareFolder(std::string& folder, std::string& error)
{
    FolderChoice choice = chooseFolder();
    folder = choice.path;
    if (!makeFolders(folder, error))
        return false;
    return choice.explicitlySet || checkPrivateFolder(folder, error);
}

bool fillAddress(const std::string& path, sockaddr_un& addr)
{
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(addr.sun_path))
        return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

int newSocket()
{
    return socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

// Outcome of a non-blocking connect to an endpoint path.
enum class Connect { Ok, Absent, Busy, Denied, Error };

Connect connectTo(int fd, const std::string& path)
{
    sockaddr_un addr{};
    if (!fillAddress(path, addr))
        return Connect::Absent;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0)
        return Connect::Ok;
    switch (errno) {
    case ENOENT:
    case ECONNREFUSED: // a socket file whose owner is gone, or not a socket
    case ENOTDIR:
        return Connect::Absent;
    case EAGAIN:
        return Connect::Busy;
    case EACCES:
    case EPERM:
        return Connect::Denied;
    default:
        return Connect::Error;
    }
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

void sendReceipt(int fd, char receipt)
{
    // Best effort: a sender that already gave up just misses it.
    (void)::send(fd, &receipt, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

} // namespace

const char* toString(SendResult result)
{
    switch (result) {
    case SendResult::Delivered: return "Delivered";
    case SendResult::NoWindow: return "NoWindow";
    case SendResult::Busy: return "Busy";
    case SendResult::Timeout: return "Timeout";
    case SendResult::PeerRejected: return "PeerRejected";
    case SendResult::Failed: return "Failed";
    }
    return "?";
}

std::string runtimeFolder()
{
    return chooseFolder().path;
}

void setRuntimeFolder(const std::string& folder)
{
    std::lock_guard lock(g_folderMutex);
    g_folder = folder;
}

std::string endpointPath(std::string_view name)
{
    if (name.empty() || name.size() > kMaxName)
        return {};
    static const char hex[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : name) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
            encoded.push_back(static_cast<char>(c));
        } else {
            encoded.push_back('%');
            encoded.push_back(hex[c >> 4]);
            encoded.push_back(hex[c & 15]);
        }
    }
    std::string path = runtimeFolder() + "/" + encoded;
    if (path.size() >= sizeof(sockaddr_un::sun_path))
        return {};
    return path;
}

SendResult send(std::string_view target, std::string_view data, const SendOptions& options)
{
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    if (data.size() > kMaxData || options.sender.size() > kMaxName)
        return SendResult::Failed;
    const std::string path = endpointPath(target);
    if (path.empty())
        return SendResult::NoWindow;

    Fd fd(newSocket());
    if (fd.get() < 0)
        return SendResult::Failed;
    switch (connectTo(fd.get(), path)) {
    case Connect::Ok: break;
    case Connect::Absent: return SendResult::NoWindow;
    case Connect::Busy: return SendResult::Busy;
    case Connect::Denied: return SendResult::PeerRejected;
    case Connect::Error: return SendResult::Failed;
    }
    // The body must never reach another user's endpoint.
    ucred cred{};
    if (!peerCredentials(fd.get(), cred) || !acceptableUid(cred.uid)) {
        log::warning("window message to \"" + std::string(target) + "\" refused: endpoint belongs to uid " +
                     std::to_string(cred.uid));
        return SendResult::PeerRejected;
    }

    std::string frame;
    frame.reserve(kHeaderSize + options.sender.size() + data.size());
    frame.append(kMagic, sizeof(kMagic));
    frame.push_back(static_cast<char>(kVersion));
    frame.push_back(0);
    putLe(frame, options.sender.size(), 2);
    putLe(frame, data.size(), 4);
    putLe(frame, options.number, 8);
    frame.append(options.sender);
    frame.append(data);
    if (::send(fd.get(), frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
        if (errno == EAGAIN)
            return SendResult::Busy;
        if (errno == EPIPE || errno == ECONNRESET)
            return SendResult::NoWindow;
        return SendResult::Failed;
    }

    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return SendResult::Timeout;
        pollfd pfd{fd.get(), POLLIN, 0};
        timespec ts{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
        int n = ppoll(&pfd, 1, &ts, nullptr);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return SendResult::Failed;
        if (n == 0)
            return SendResult::Timeout;
        char receipt = 0;
        ssize_t got = recv(fd.get(), &receipt, 1, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got != 1)
            return SendResult::Failed; // closed without a receipt
        if (receipt == kReceiptAccepted) {
            if (::send(fd.get(), &kCommit, 1, MSG_DONTWAIT | MSG_NOSIGNAL) != 1)
                return SendResult::Failed; // the receiver will drop it
            return SendResult::Delivered;
        }
        if (receipt == kReceiptRefused)
            return SendResult::PeerRejected;
        return SendResult::Failed;
    }
}

bool windowExists(std::string_view name)
{
    const std::string path = endpointPath(name);
    if (path.empty())
        return false;
    Fd fd(newSocket());
    if (fd.get() < 0)
        return false;
    switch (connectTo(fd.get(), path)) {
    case Connect::Ok: {
        ucred cred{};
        return peerCredentials(fd.get(), cred) && acceptableUid(cred.uid);
    }
    case Connect::Busy: {
        // There, but its owner does not keep up: the socket file, made by
        // the owner's bind, tells whose it is.
        struct stat st{};
        return lstat(path.c_str(), &st) == 0 && acceptableUid(st.st_uid);
    }
    default:
        return false;
    }
}

Endpoint::~Endpoint()
{
    close();
}

bool Endpoint::open(std::string_view name)
{
    close();
    error_.clear();
    std::string folder;
    if (!prepareFolder(folder, error_))
        return false;
    const std::string path = endpointPath(name);
    if (path.empty()) {
        error_ = "invalid window name";
        return false;
    }
    // The socket is bound and listening under a temporary name first, then
    // linked to its real name: whoever finds the name finds a listening
    // endpoint, never one that refuses connections and looks left over.
    static std::atomic<unsigned> counter{0};
    const std::string temporary =
        folder + "/.new-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
    sockaddr_un addr{};
    if (!fillAddress(temporary, addr)) {
        error_ = "runtime folder path too long: " + folder;
        return false;
    }
    int fd = newSocket();
    if (fd < 0) {
        error_ = errnoText("cannot create socket for", path);
        return false;
    }
    unlink(temporary.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 16) != 0) {
        error_ = errnoText("cannot listen on", temporary);
        ::close(fd);
        unlink(temporary.c_str());
        return false;
    }
    auto fail = [&](std::string message) {
        error_ = std::move(message);
        ::close(fd);
        unlink(temporary.c_str());
        return false;
    };
    for (int attempt = 0;; ++attempt) {
        if (link(temporary.c_str(), path.c_str()) == 0)
            break;
        if (errno != EEXIST || attempt > 0)
            return fail(errnoText("cannot publish", path));
        // The name is taken: by a live endpoint, or by the socket file of a
        // process that died, which is replaced.
        struct stat st{};
        if (lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode))
            return fail("not a socket: " + path);
        Fd probe(newSocket());
        Connect state = connectTo(probe.get(), path);
        if (state == Connect::Ok || state == Connect::Busy)
            return fail("window name \"" + std::string(name) + "\" is in use");
        unlink(path.c_str());
    }
    unlink(temporary.c_str());
    struct stat st{};
    inode_ = stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    listenFd_ = fd;
    name_ = std::string(name);
    path_ = path;
    return true;
}

void Endpoint::close()
{
    for (const Pending& p : pending_)
        ::close(p.fd);
    pending_.clear();
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
        // Another process may have taken the name over since: leave its socket.
        struct stat st{};
        if (!path_.empty() && stat(path_.c_str(), &st) == 0 && st.st_ino == inode_)
            unlink(path_.c_str());
    }
    name_.clear();
    path_.clear();
    inode_ = 0;
}

std::vector<int> Endpoint::pendingFds() const
{
    std::vector<int> fds;
    for (const Pending& p : pending_)
        fds.push_back(p.fd);
    return fds;
}

void Endpoint::acceptAll()
{
    for (;;) {
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return; // EAGAIN: nothing more waiting
        }
        ucred cred{};
        if (!peerCredentials(fd, cred)) {
            ::close(fd);
            continue;
        }
        if (pending_.size() >= kMaxPending) {
            ::close(pending_.front().fd);
            pending_.erase(pending_.begin());
        }
        // A stranger's connection is kept until its frame is in, so that the
        // refusal reaches it (closing over unread data would reset it).
        pending_.push_back({fd, cred.uid, cred.pid, !acceptableUid(cred.uid)});
    }
}

void Endpoint::dropPending(int fd)
{
    auto it = std::find_if(pending_.begin(), pending_.end(), [fd](const Pending& p) { return p.fd == fd; });
    if (it != pending_.end()) {
        ::close(it->fd);
        pending_.erase(it);
    }
}

std::optional<Message> Endpoint::readCommit(int fd)
{
    auto it = std::find_if(pending_.begin(), pending_.end(), [fd](const Pending& p) { return p.fd == fd; });
    char commit = 0;
    ssize_t got = recv(fd, &commit, 1, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return std::nullopt; // not there yet
    std::optional<Message> message;
    if (got == 1 && commit == kCommit)
        message = std::move(it->message);
    // Anything else: the sender gave up (time-out) and counts the message as
    // not delivered, so it is dropped here too.
    dropPending(fd);
    return message;
}

std::optional<Message> Endpoint::readMessage(int fd)
{
    auto it = std::find_if(pending_.begin(), pending_.end(), [fd](const Pending& p) { return p.fd == fd; });
    if (it == pending_.end())
        return std::nullopt;
    if (it->message)
        return readCommit(fd);
    const Pending conn = *it;

    std::string buffer(kMaxFrame + 1, '\0');
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t got = recvmsg(fd, &msg, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return std::nullopt; // not there yet
    if (got <= 0) {
        dropPending(fd); // the sender went away without a message
        return std::nullopt;
    }
    if (conn.refused) {
        log::warning("window message for \"" + name_ + "\" refused: sender has uid " + std::to_string(conn.uid));
        sendReceipt(fd, kReceiptRefused);
        dropPending(fd);
        return std::nullopt;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(buffer.data());
    const size_t size = static_cast<size_t>(got);
    bool valid = (msg.msg_flags & MSG_TRUNC) == 0 && size >= kHeaderSize &&
                 std::memcmp(p, kMagic, sizeof(kMagic)) == 0 && p[4] == kVersion;
    size_t senderLen = 0, dataLen = 0;
    if (valid) {
        senderLen = getLe(p + 6, 2);
        dataLen = getLe(p + 8, 4);
        // The frame must hold exactly what its header declares.
        valid = senderLen <= kMaxName && dataLen <= kMaxData && kHeaderSize + senderLen + dataLen == size;
    }
    if (!valid) {
        log::warning("malformed window message for \"" + name_ + "\" dropped");
        sendReceipt(fd, kReceiptMalformed);
        dropPending(fd);
        return std::nullopt;
    }
    Message message;
    message.number = getLe(p + 12, 8);
    message.sender.assign(buffer.data() + kHeaderSize, senderLen);
    message.data.assign(buffer.data() + kHeaderSize + senderLen, dataLen);
    message.peerUid = conn.uid;
    message.peerPid = conn.pid;
    // The receipt goes out on receipt: the sender must not wait for the
    // handler, which may run for a long time. The message is handed out once
    // the sender confirms that it took the receipt in time.
    sendReceipt(fd, kReceiptAccepted);
    it->message = std::move(message);
    return readCommit(fd);
}

std::optional<Message> Endpoint::handleReadable(int fd)
{
    if (fd < 0)
        return std::nullopt;
    if (fd == listenFd_) {
        acceptAll();
        return std::nullopt;
    }
    return readMessage(fd);
}

int Endpoint::waitAndDispatch(std::chrono::milliseconds timeout, const std::function<void(const Message&)>& handler)
{
    if (listenFd_ < 0)
        return 0;
    std::vector<pollfd> fds;
    fds.push_back({listenFd_, POLLIN, 0});
    for (const Pending& p : pending_)
        fds.push_back({p.fd, POLLIN, 0});
    int n = poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
    if (n <= 0)
        return 0;
    int handled = 0;
    for (const pollfd& pfd : fds) {
        if (pfd.revents == 0)
            continue;
        if (auto message = handleReadable(pfd.fd)) {
            ++handled;
            if (handler)
                handler(*message);
        }
    }
    return handled;
}

} // namespace kv::winmsg
