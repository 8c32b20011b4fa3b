#pragma once
// Keeps one running terminal per program file on this machine. The first
// instance binds an AF_UNIX socket in the abstract namespace whose name is
// derived from a hash of the canonical program path, and listens on it. The
// name depends on the program file alone (not on XDG_RUNTIME_DIR, TMPDIR or
// any other setting of the caller), and the kernel frees it when the process
// ends, so a crashed instance never blocks the next start. Copies started
// from other folders use other names and run side by side.
//
// The same socket carries a second start's request to come forward: the
// second start connects, checks that the first instance runs under its own
// account (or root), sends kActivateRequest and waits for the answer. The
// first instance checks the caller's account the same way before it acts.

#include <chrono>
#include <string>
#include <string_view>

namespace kiostar {

class SingleInstance {
public:
    /// @p programPath: the program file (made canonical here).
    explicit SingleInstance(const std::string& programPath);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    /// Takes the name. True when this is the first instance; false when
    /// another instance holds it (error() empty) or the socket cannot be
    /// made (error() says why).
    bool acquire();
    bool isFirst() const { return fd_ >= 0; }
    const std::string& error() const { return error_; }

    /// The abstract socket name (without its leading NUL byte).
    const std::string& name() const { return name_; }
    /// The listening socket of the first instance (-1 otherwise): readable
    /// when a second start calls.
    int listenFd() const { return fd_; }

    /// The text a second start sends; the first instance comes forward for
    /// this text only.
    static constexpr char kActivateRequest[] = "ACTIVATE";

    /// What a call on the listening socket brought.
    enum class Request {
        None,     ///< nothing complete was waiting
        Activate, ///< a second start of this account (or root) asks to come forward
        Ignored,  ///< another text, or a caller of another account: answered "no"
    };
    /// First instance: accepts one waiting caller and answers it. Never
    /// waits longer than a short moment for a caller that connected but
    /// sent nothing yet.
    Request takeRequest();

    /// Outcome of asking the first instance.
    enum class AskResult {
        Accepted,     ///< it took the request
        Refused,      ///< it answered "no" (not an activation request)
        NoInstance,   ///< nobody holds the name
        OtherAccount, ///< the holder runs under another account: not asked
        NoAnswer,     ///< no answer within the time limit
    };
    /// Second start: sends @p text to the holder of @p name and waits at
    /// most @p timeout for its answer.
    static AskResult ask(const std::string& name, std::string_view text, std::chrono::milliseconds timeout);
    /// ask(name(), kActivateRequest, timeout).
    AskResult askToComeForward(std::chrono::milliseconds timeout) const
    {
        return ask(name_, kActivateRequest, timeout);
    }

private:
    std::string name_;
    std::string error_;
    int fd_ = -1;
};

} // namespace kiostar
