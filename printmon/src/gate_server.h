#pragma once
// Answers the "dellisor" backend of gated queues: may this job print? Yes
// only for jobs the monitor has held and reported to its host. Listens on an
// abstract local socket named after a random token, on a thread of its own.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace dellisor {

class GateServer {
public:
    GateServer() = default;
    ~GateServer();
    GateServer(const GateServer&) = delete;
    GateServer& operator=(const GateServer&) = delete;

    /// Picks a fresh token and starts answering. False (with error()) when
    /// the socket cannot be made.
    bool start();
    void stop();
    const std::string& token() const { return token_; }
    const std::string& error() const { return error_; }

    void approve(uint32_t jobId);
    void revoke(uint32_t jobId);
    bool approved(uint32_t jobId) const;

private:
    void serve();
    void answer(int fd);

    std::string token_, error_;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::set<uint32_t> approved_;
};

} // namespace dellisor
