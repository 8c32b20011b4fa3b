// Waiting for a condition in tests of Qt code: the event loop keeps running
// (timers, socket notifiers, queued calls from other threads) while it waits.
// Header-only, so that only tests that use Qt need QtCore.
#pragma once

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <functional>

namespace kv::test {

/// Runs the event loop until @p cond holds (true) or @p ms passed (false).
/// The default is generous: windows, pages and peers on a loaded machine
/// can take many seconds, and a wait that succeeds ends at once.
inline bool runEventsUntil(const std::function<bool()>& cond, int ms = 30000)
{
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > ms)
            return false;
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

} // namespace kv::test
