/*
 * Runs the component's timers and the fake line's deliveries in virtual microseconds. Timers
 * register with the clock, one-off callbacks wait in a time-ordered multimap, and runUntil fires
 * whichever is due first until the target time. FakeLine records the host's writes and schedules
 * bytes for the host on the clock. SimLink puts the device simulator behind FakeLine, delaying
 * each frame in either direction by its wire time.
 */
#include "virtual_clock.h"

#include <algorithm>
#include <limits>

namespace cctalk::test {

struct VirtualClock::VTimer : Timer {
    // Each timer adds itself to the clock's list on creation and removes itself on destruction.
    explicit VTimer(VirtualClock& c) : clock(c) { clock.timers_.push_back(this); }
    ~VTimer() override { std::erase(clock.timers_, this); }
    void setInterval(int ms) override
    {
        if (ms == intervalMs)
            return;
        intervalMs = ms;
        if (on)
            due = clock.now_ + static_cast<int64_t>(ms) * 1000;
    }
    int interval() const override { return intervalMs; }
    void setEnabled(bool enable) override
    {
        if (enable == on)
            return;
        on = enable;
        if (on)
            due = clock.now_ + static_cast<int64_t>(intervalMs) * 1000;
    }
    bool enabled() const override { return on; }

    VirtualClock& clock;
    int intervalMs = 1000;
    bool on = false;
    int64_t due = 0;
};

std::unique_ptr<Timer> VirtualClock::createTimer()
{
    return std::make_unique<VTimer>(*this);
}

void VirtualClock::at(int64_t us, std::function<void()> fn)
{
    // Times in the past are clamped to now, and events with equal times keep their insertion
    // order.
    events_.emplace(std::max(us, now_), std::move(fn));
}

void VirtualClock::runUntil(int64_t until)
{
    for (;;) {
        int64_t next = std::numeric_limits<int64_t>::max();
        VTimer* timer = nullptr;
        if (!events_.empty())
            next = events_.begin()->first;
        for (VTimer* t : timers_)
            if (t->on && t->due < next) {
                next = t->due;
                timer = t;
            }
        if (next > until)
            break;
        now_ = std::max(now_, next);
        if (timer) {
            // The due time moves on by one interval before the callback runs, so periods do not
            // drift. A callback that disables the timer or changes its interval still has the last
            // word.
            timer->due += static_cast<int64_t>(timer->intervalMs) * 1000;
            if (timer->onTimer)
                timer->onTimer();
        } else {
            auto fn = std::move(events_.begin()->second);
            events_.erase(events_.begin());
            fn();
        }
    }
    now_ = std::max(now_, until);
}

bool VirtualClock::advanceUntil(const std::function<bool()>& cond, double maxMs)
{
    const int64_t end = now_ + static_cast<int64_t>(maxMs * 1000);
    while (now_ < end) {
        if (cond())
            return true;
        // cond is checked only between 1 ms slices, so a condition that becomes true mid-slice is
        // seen up to 1 ms later.
        runUntil(std::min(end, now_ + 1000)); // 1 ms steps
    }
    return cond();
}

void FakeLine::open(const std::string& name, TCCTalkBaudRate rate)
{
    if (refuseOpen)
        throw EComPort(name + ": Permission error while locking the device");
    openedName = name;
    openedRate = rate;
    open_ = true;
}

void FakeLine::write(const std::vector<uint8_t>& bytes)
{
    sent.push_back({clock_.nowUs(), bytes});
    if (onWrite)
        onWrite(bytes);
}

void FakeLine::deliver(std::vector<uint8_t> bytes, double delayMs)
{
    clock_.at(clock_.nowUs() + static_cast<int64_t>(delayMs * 1000), [this, bytes = std::move(bytes)] {
        if (open_ && onReceived)
            onReceived(bytes.data(), bytes.size());
    });
}

void FakeLine::fail(const std::string& message)
{
    open_ = false;
    if (onFailed)
        onFailed(message);
}

SimLink::SimLink(VirtualClock& clock, FakeLine& line)
    : clock_(clock), line_(line),
      sim_([this](int64_t atUs, const ccsim::Bytes& bytes) {
          // The device starts sending at atUs, or when the line is next free
          // for the whole run (a reply held back to be late does not hold up
          // the replies due before it); the host has the bytes once they
          // crossed the wire.
          const int64_t length = wireUs(bytes.size());
          int64_t start = atUs;
          for (auto it = busy_.begin(); it != busy_.end();) {
              if (it->second <= clock_.nowUs()) {
                  it = busy_.erase(it);
                  continue;
              }
              // For example, a 5-byte run due at 10000 µs while [9000, 14000) is busy starts at
              // 14000 and arrives at 14000 + 5 × 1042 = 19210 µs.
              if (it->first < start + length && start < it->second)
                  start = it->second;
              ++it;
          }
          const int64_t arrive = start + length;
          busy_.emplace(start, arrive);
          clock_.at(arrive, [this, bytes] {
              if (line_.isOpen() && line_.onReceived)
                  line_.onReceived(bytes.data(), bytes.size());
          });
      })
{
    line_.onWrite = [this](const std::vector<uint8_t>& bytes) {
        // Frames written back to back leave one after the other.
        const int64_t arrive = std::max(clock_.nowUs(), hostLineFreeUs_) + wireUs(bytes.size());
        hostLineFreeUs_ = arrive;
        clock_.at(arrive, [this, bytes] { sim_.fromHost(bytes.data(), bytes.size(), clock_.nowUs()); });
    };
}

} // namespace cctalk::test
