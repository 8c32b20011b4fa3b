#pragma once
// A timer with the behaviour the terminal's handlers were written for:
// enabling a timer that already runs, or setting the interval it already has,
// does not restart its period (QTimer::start and setInterval always do). The
// acceptor watchdog relies on this: re-arming it on every table read must not
// push its expiry further away.

#include <QObject>
#include <QTimer>

#include <functional>

namespace kiostar {

class Timer : public QObject {
    Q_OBJECT
public:
    explicit Timer(QObject* parent = nullptr, int intervalMs = 1000);

    int interval() const { return interval_; }
    /// Changes the period. A different value while enabled restarts the
    /// period with the new value; the same value changes nothing.
    void setInterval(int ms);

    bool enabled() const { return enabled_; }
    /// Enabling an enabled timer or disabling a disabled one does nothing.
    void setEnabled(bool on);

    /// The handler run on every expiry (while enabled).
    void setHandler(std::function<void()> handler) { handler_ = std::move(handler); }

signals:
    void timeout();

private:
    void restart();
    QTimer timer_;
    int interval_;
    bool enabled_ = false;
    std::function<void()> handler_;
};

} // namespace kiostar
