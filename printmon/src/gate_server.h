#pragma once
// Answers the "dellisor" backend of gated queues: may this job print? The
// monitor decides (see CupsMonitor::mayPrint); this side only listens on an
// abstract local socket named after a random token, on a thread of its own,
// and checks who asks.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace dellisor {

class GateServer {
public:
    GateServer() = default;
    ~GateServer();
    GateServer(const GateServer&) = delete;
    GateServer& operator=(const GateServer&) = delete;

    /// Called on the server's thread for each question: true lets the job
    /// print, anything else holds it. @p connection is the asker's, open for
    /// the call (duplicate it to look at it later, see askerWaiting()).
    using Decide = std::function<bool(uint32_t jobId, int connection)>;

    /// Picks a fresh token and starts answering. False (with error()) when
    /// the socket cannot be made.
    bool start(Decide decide);
    void stop();
    const std::string& token() const { return token_; }
    const std::string& error() const { return error_; }

private:
    void serve();
    void answer(int fd);

    std::string token_, error_;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    std::thread thread_;
    Decide decide_;
};

/// Whether the backend on @p connection still waits for its answer. A
/// backend that has gone (cupsd stopped its run, or it gave up waiting) has
/// closed its end.
bool askerWaiting(int connection);

} // namespace dellisor
