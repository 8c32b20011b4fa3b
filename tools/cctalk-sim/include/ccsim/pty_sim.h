#pragma once
// The simulator on a pseudo-terminal: the host opens path() as its serial
// port. A thread of its own carries bytes between the pty and the simulator
// on the real clock; everything else here may be called from any thread.

#include "ccsim/simulator.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace ccsim {

class PtySim {
public:
    /// Opens the pty and starts carrying bytes. Throws std::runtime_error.
    /// @p onLog (optional) sees every logged frame, on the carrier thread.
    explicit PtySim(std::function<void(const Simulator::LogEntry&)> onLog = {});
    ~PtySim();
    PtySim(const PtySim&) = delete;
    PtySim& operator=(const PtySim&) = delete;

    /// The slave side, e.g. /dev/pts/7.
    const std::string& path() const { return path_; }

    /// Runs @p f with the simulator locked (triggers, faults, observation).
    template <class F>
    auto with(F&& f)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return f(sim_);
    }

    /// Waits until @p cond holds (checked with the simulator locked).
    bool waitFor(const std::function<bool(Simulator&)>& cond,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

    /// Hangs the line up: the master side closes, so the host's reads fail.
    void hangUp();
    bool hungUp() const { return hungUp_; }

    /// The rate the host set on the line, read back through termios2
    /// (input speed, output speed); {-1, -1} on failure.
    std::pair<int, int> lineRate() const;

    /// Microseconds on the simulator's clock (the log's time base).
    int64_t nowUs() const;

private:
    void run();

    std::mutex mutex_;
    Simulator sim_;
    std::multimap<int64_t, Bytes> pending_; // bytes due on the line, by time
    int master_ = -1;
    int slave_ = -1; // kept open so the master never sees the host's close
    std::string path_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> hangUpRequested_{false};
    std::atomic<bool> hungUp_{false};
    std::chrono::steady_clock::time_point start_;
    std::thread thread_;
};

/// termios2 speeds of a tty (input, output); {-1, -1} on failure.
std::pair<int, int> readLineRate(int fd);

} // namespace ccsim
