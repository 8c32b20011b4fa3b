#pragma once
// Keeps one running terminal per program file. The first instance holds an
// exclusive lock on a file named by a hash of the canonical program path; the
// kernel drops the lock when the process ends, so a crashed instance never
// blocks the next start. Copies started from other folders use other locks
// and run side by side.

#include <string>

namespace kiostar {

class SingleInstance {
public:
    /// @p programPath: the program file (made canonical here).
    /// @p lockFolder: where lock files live (empty: $XDG_RUNTIME_DIR, else /tmp).
    explicit SingleInstance(const std::string& programPath, const std::string& lockFolder = {});
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    /// Takes the lock. True when this is the first instance; false when
    /// another instance holds it (or the lock file cannot be opened: error()).
    bool acquire();
    bool isFirst() const { return fd_ >= 0; }
    const std::string& lockPath() const { return lockPath_; }
    const std::string& error() const { return error_; }

    /// Name of the message endpoint the first instance listens on, so a
    /// second start can ask it to come to the front. Derived from the same
    /// hash as the lock.
    const std::string& endpointName() const { return endpoint_; }
    /// The text a second start sends to that endpoint; the first instance
    /// comes forward for this text only.
    static constexpr char kActivateRequest[] = "ACTIVATE";

private:
    std::string lockPath_;
    std::string endpoint_;
    std::string error_;
    int fd_ = -1;
};

} // namespace kiostar
