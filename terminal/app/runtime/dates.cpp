/*
 * Converts between Qt date-times and day numbers counted from midnight of 30 December 1899. The
 * local wall-clock reading is treated as if it were UTC, so no time-zone or daylight shift enters
 * the number. toDateTime and fromDateTime undo each other to the millisecond. The other helpers
 * work directly on the raw doubles.
 */
#include "kiostar/dates.h"

#include <cmath>

namespace kiostar {
namespace {
constexpr double kMsPerDay = 86400000.0;

QDateTime epoch()
{
    return QDateTime(QDate(1899, 12, 30), QTime(0, 0), Qt::UTC);
}
} // namespace

DateTime toDateTime(const QDateTime& local)
{
    // Work on the local wall-clock reading, as the stored values do.
    QDateTime wall(local.date(), local.time(), Qt::UTC);
    // Whole and fractional days since the epoch: 31 December 1899 at 12:00 gives 1.5.
    return static_cast<double>(epoch().msecsTo(wall)) / kMsPerDay;
}

QDateTime fromDateTime(DateTime value)
{
    // Rounds to the nearest millisecond, so 0.5 gives 43,200,000 ms, noon on 30 December 1899.
    // That reading is then relabelled as local time, not shifted.
    const qint64 ms = static_cast<qint64>(std::llround(value * kMsPerDay));
    QDateTime wall = epoch().addMSecs(ms);
    return QDateTime(wall.date(), wall.time(), Qt::LocalTime);
}

DateTime Now()
{
    return toDateTime(QDateTime::currentDateTime());
}

bool SameMoment(DateTime a, DateTime b)
{
    // The tolerance is one millisecond expressed in days, about 1.16e-8.
    return std::fabs(a - b) < 1.0 / kMsPerDay;
}

double SecondsDiff(DateTime a, DateTime b)
{
    if (SameMoment(a, b))
        return 0.0;
    // Days become seconds: values 0.5 days apart give 43,200.
    return (a - b) * 86400.0;
}

DateTime AddDays(DateTime d, double days)
{
    return d + days;
}

uint16_t TodayYear() { return static_cast<uint16_t>(QDate::currentDate().year()); }
uint16_t TodayMonth() { return static_cast<uint16_t>(QDate::currentDate().month()); }
uint16_t TodayDay() { return static_cast<uint16_t>(QDate::currentDate().day()); }
uint16_t NowHour() { return static_cast<uint16_t>(QTime::currentTime().hour()); }
uint16_t NowMinute() { return static_cast<uint16_t>(QTime::currentTime().minute()); }
uint16_t NowSecond() { return static_cast<uint16_t>(QTime::currentTime().second()); }

} // namespace kiostar
