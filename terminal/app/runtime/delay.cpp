#include "kiostar/delay.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <thread>

namespace kiostar {

void Delay(int ms)
{
    if (ms <= 0)
        return;
    if (!QCoreApplication::instance()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return;
    }
    QElapsedTimer clock; // monotonic
    clock.start();
    // Events are handled with processEvents rather than a nested QEventLoop:
    // once the program has been asked to quit, a nested loop returns at once,
    // which would turn the rest of the wait into a busy loop that handles
    // nothing. The timer only wakes the wait at its end.
    QTimer wake;
    wake.setSingleShot(true);
    wake.setTimerType(Qt::PreciseTimer);
    for (;;) {
        const qint64 left = ms - clock.elapsed();
        if (left <= 0)
            return;
        if (!wake.isActive())
            wake.start(static_cast<int>(left));
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
}

} // namespace kiostar
