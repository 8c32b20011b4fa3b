/*
 * Timer wraps a precise QTimer that runs the handler and then emits timeout, only while enabled.
 * setEnabled and setInterval restart the period only on a real change, so repeating a known value
 * keeps the running period.
 */
#include "kiostar/timer.h"

namespace kiostar {

Timer::Timer(QObject* parent, int intervalMs)
    : QObject(parent), interval_(intervalMs)
{
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, [this] {
        if (!enabled_)
            return;
        if (handler_)
            handler_();
        emit timeout();
    });
}

void Timer::setInterval(int ms)
{
    if (ms == interval_)
        return;
    interval_ = ms;
    if (enabled_)
        restart();
}

void Timer::setEnabled(bool on)
{
    if (on == enabled_)
        return;
    enabled_ = on;
    if (on)
        restart();
    else
        timer_.stop();
}

void Timer::restart()
{
    // A zero interval never fires, as with the timers the handlers expect.
    if (interval_ > 0)
        timer_.start(interval_);
    else
        timer_.stop();
}

} // namespace kiostar
