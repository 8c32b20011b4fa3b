#pragma once
// Date helpers over the terminal's date-time values: days since
// 30 December 1899 with the time of day as the fraction (the form stored in
// its files and database columns).

#include <QDateTime>
#include <cstdint>

namespace kiostar {

using DateTime = double;

/// Local date-time <-> day number.
DateTime toDateTime(const QDateTime& local);
QDateTime fromDateTime(DateTime value);
DateTime Now();

/// True when @p a and @p b differ by less than one millisecond.
bool SameMoment(DateTime a, DateTime b);
/// (a - b) in seconds, signed; 0 when SameMoment(a, b).
double SecondsDiff(DateTime a, DateTime b);
/// d + days.
DateTime AddDays(DateTime d, double days);

uint16_t TodayYear();
uint16_t TodayMonth();
uint16_t TodayDay();
uint16_t NowHour();
uint16_t NowMinute();
uint16_t NowSecond();

} // namespace kiostar
