#pragma once
// Window messages between the programs of one desktop session: a named
// endpoint per window, short texts sent to it synchronously with a time
// limit. Stands where Windows programs send WM_COPYDATA to a window found by
// its title.
//
// Each endpoint is an AF_UNIX SOCK_SEQPACKET socket in a private runtime
// folder (mode 0700), its file named by the percent-encoded window name. A
// message travels over its own connection: the sender connects, sends one
// frame (magic, sender name, a number, the data) and waits for the
// receiver's receipt, which the receiver writes as soon as it has read the
// frame, before any handler runs. A sender that gets the receipt in time
// confirms it with one byte, and only a confirmed message is handed out: a
// message that the sender reports as not delivered (time-out included) is
// never acted on later, so callers may safely send it again. Both sides
// check the other's uid (SO_PEERCRED): only the same user, or root, is
// accepted.
//
// Message bodies may carry card data and passwords: nothing here logs them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace kv::winmsg {

/// Largest data part of one message.
constexpr size_t kMaxData = 64 * 1024;
/// Longest window or sender name.
constexpr size_t kMaxName = 255;
/// Default wait for the receipt of a message.
constexpr std::chrono::milliseconds kSendTimeout{100};

/// What became of a message.
enum class SendResult {
    Delivered,    ///< the receiver read it and sent its receipt
    NoWindow,     ///< no endpoint of that name (absent, or its owner is gone)
    Busy,         ///< the endpoint's queue is full: its owner hangs
    Timeout,      ///< no receipt within the time limit
    PeerRejected, ///< the endpoint belongs to another user, or it refused us
    Failed,       ///< anything else (name or data too long, socket error)
};

/// Readable name of a result ("Delivered", "NoWindow", ...).
const char* toString(SendResult result);

/// One received message.
struct Message {
    std::string sender; ///< the sender's own window name (may be empty)
    uint64_t number = 0; ///< free number carried along (the dwData of WM_COPYDATA)
    std::string data;   ///< the data exactly as sent, within the declared length
    uid_t peerUid = 0;
    pid_t peerPid = 0;
};

/// The folder that holds the endpoints: the one set by setRuntimeFolder(),
/// else $KV_WINMSG_DIR, else $XDG_RUNTIME_DIR/kv-winmsg, else
/// /tmp/kv-winmsg-<uid>.
std::string runtimeFolder();
/// Overrides the folder for this process (tests); empty restores the default.
void setRuntimeFolder(const std::string& folder);

/// Path of the endpoint of @p name (empty when the name is empty or too long
/// for a socket address).
std::string endpointPath(std::string_view name);

struct SendOptions {
    std::string sender;                       ///< our own window name
    uint64_t number = 0;
    std::chrono::milliseconds timeout = kSendTimeout;
};

/// Sends @p data to the endpoint named @p target and waits at most
/// options.timeout for its receipt. Never blocks longer than that. Every
/// result but Delivered means the receiver never hands the message out.
SendResult send(std::string_view target, std::string_view data, const SendOptions& options = {});

/// True when an endpoint of this name exists and accepts connections from us.
bool windowExists(std::string_view name);

/// A named endpoint that receives messages. Not thread-safe: use it from one
/// thread (the program's event loop). Handlers may run a nested event loop
/// that calls back into handleReadable(): every connection is finished
/// before its message is handed out.
class Endpoint {
public:
    Endpoint() = default;
    ~Endpoint();
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    /// Creates the runtime folder when needed and binds the endpoint. A
    /// leftover socket of a process that died is replaced; a name held by a
    /// live endpoint fails. False with error() set on failure.
    bool open(std::string_view name);
    /// Stops listening and removes the socket file (when it is still ours).
    void close();
    bool isOpen() const { return listenFd_ >= 0; }
    const std::string& name() const { return name_; }
    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }

    /// Listening socket: readable when a sender connects.
    int listenFd() const { return listenFd_; }
    /// Connections accepted whose message, or the sender's confirmation of
    /// the receipt, has not arrived yet: each becomes readable when it does
    /// (or when the sender gives up).
    std::vector<int> pendingFds() const;

    /// Does the non-blocking work for a readable descriptor (the listening
    /// socket or a pending connection): accepts connections, reads a frame
    /// and writes the receipt, reads the sender's confirmation and closes
    /// the connection. Returns the message once it is confirmed; refused,
    /// malformed, abandoned or timed-out connections yield nothing.
    std::optional<Message> handleReadable(int fd);

    /// For programs without an event loop: waits up to @p timeout for
    /// activity and hands every message read to @p handler. Returns the
    /// number of messages handled.
    int waitAndDispatch(std::chrono::milliseconds timeout,
                        const std::function<void(const Message&)>& handler);

private:
    void acceptAll();
    void dropPending(int fd);
    std::optional<Message> readMessage(int fd);
    std::optional<Message> readCommit(int fd);

    struct Pending {
        int fd;
        uid_t uid;
        pid_t pid;
        bool refused; ///< another user's: answered with a refusal, never handed out
        std::optional<Message> message = {}; ///< read and receipted, waiting for the sender's commit
    };
    std::string name_;
    std::string path_;
    std::string error_;
    int listenFd_ = -1;
    ino_t inode_ = 0;
    std::vector<Pending> pending_;
};

} // namespace kv::winmsg
