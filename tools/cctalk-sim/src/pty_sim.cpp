/*
 * Runs a Simulator behind a pseudo-terminal. A carrier thread reads what the host writes to the
 * master side and feeds it to the simulator. It writes the simulator's replies once their
 * scheduled times arrive. mutex_ guards the simulator and pending_ between that thread and callers
 * such as waitFor. hangUp asks the thread to close the master, then waits for it.
 */
#include "ccsim/pty_sim.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace ccsim {

PtySim::PtySim(std::function<void(const Simulator::LogEntry&)> onLog)
    : sim_([this](int64_t atUs, const Bytes& bytes) { pending_.emplace(atUs, bytes); })
{
    start_ = std::chrono::steady_clock::now();
    sim_.onLog = std::move(onLog);
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
        throw std::runtime_error(std::string("cannot open a pseudo-terminal: ") + std::strerror(errno));
    char name[128];
    if (::ptsname_r(master_, name, sizeof name) != 0)
        throw std::runtime_error("ptsname failed");
    path_ = name;
    // The slave side stays open for the object's lifetime and is set to raw mode, so the line
    // discipline neither echoes nor translates bytes between host and simulator.
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0)
        throw std::runtime_error("cannot open " + path_ + ": " + std::strerror(errno));
    termios t{};
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
    thread_ = std::thread([this] { run(); });
}

PtySim::~PtySim()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (master_ >= 0)
        ::close(master_);
    if (slave_ >= 0)
        ::close(slave_);
}

int64_t PtySim::nowUs() const
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_).count();
}

void PtySim::run()
{
    uint8_t buf[512];
    while (!stop_) {
        int timeoutMs = 5;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!pending_.empty()) {
                // poll waits at most 5 ms, and less when the earliest queued reply is due sooner.
                // A reply due in 3.4 ms gives 3, and one already overdue gives 0.
                const int64_t wait = (pending_.begin()->first - nowUs()) / 1000;
                timeoutMs = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(wait, 5)));
            }
        }
        pollfd p{master_, POLLIN, 0};
        const int r = ::poll(&p, 1, timeoutMs);
        // The lock is taken only after poll returns, so other threads can use the simulator while
        // this one waits.
        std::lock_guard<std::mutex> lock(mutex_);
        if (hangUpRequested_) {
            pending_.clear();
            ::close(master_);
            master_ = -1;
            hungUp_ = true;
            break;
        }
        if (r > 0 && (p.revents & POLLIN)) {
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n > 0)
                sim_.fromHost(buf, static_cast<std::size_t>(n), nowUs());
        }
        const int64_t now = nowUs();
        while (!pending_.empty() && pending_.begin()->first <= now) {
            const Bytes& bytes = pending_.begin()->second;
            std::size_t off = 0;
            while (off < bytes.size()) {
                const ssize_t w = ::write(master_, bytes.data() + off, bytes.size() - off);
                // An EINTR retries the write; any other failed write drops the rest of that entry.
                if (w <= 0 && errno != EINTR)
                    break;
                if (w > 0)
                    off += static_cast<std::size_t>(w);
            }
            pending_.erase(pending_.begin());
        }
    }
}

// Checks cond under the lock every 2 ms until it holds or the timeout passes.
bool PtySim::waitFor(const std::function<bool(Simulator&)>& cond, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (cond(sim_))
                return true;
        }
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void PtySim::hangUp()
{
    // The carrier thread closes the master side; wait until it has.
    hangUpRequested_ = true;
    // Also stops waiting when the thread has ended or is stopping, so the loop cannot spin
    // forever.
    while (!hungUp_ && thread_.joinable() && !stop_)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::pair<int, int> PtySim::lineRate() const
{
    return readLineRate(slave_);
}

} // namespace ccsim
