#include "local_time.h"

#include <cctype>
#include <cstdio>

namespace tool {

namespace {

// Takes exactly `digits` digits, so "6" does not pass for "06". The position moves only on
// success, but `value` may hold a partial number after a failure.
bool readNumber(const std::string& text, std::size_t& at, std::size_t digits, int& value)
{
    if (at + digits > text.size()) return false;
    value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        unsigned char c = static_cast<unsigned char>(text[at + i]);
        if (!std::isdigit(c)) return false;
        value = value * 10 + (c - '0');
    }
    at += digits;
    return true;
}

bool expect(const std::string& text, std::size_t& at, char c)
{
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
}

// The month indexes the table, so it must already be known to lie within 1 to 12. By the leap rule
// 2000 has a 29 February and 2100 has not.
int daysInMonth(int year, int month)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// The days from 1970-01-01 to the date of the proleptic Gregorian calendar
// (negative before it).
long long daysSince1970(long long year, unsigned month, unsigned day)
{
    year -= month <= 2;
    const long long era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<long long>(dayOfEra) - 719468;
}

// The runtime form of a calendar-form date (tm_year since 1900, tm_mon 0 to 11).
std::tm runtimeForm(const std::tm& calendar)
{
    std::tm runtime = calendar;
    runtime.tm_year -= 1900;
    runtime.tm_mon -= 1;
    return runtime;
}

// Whether `local` shows the same day and time as the runtime-form `date`.
bool sameTime(const std::tm& local, const std::tm& date)
{
    return local.tm_year == date.tm_year && local.tm_mon == date.tm_mon && local.tm_mday == date.tm_mday &&
           local.tm_hour == date.tm_hour && local.tm_min == date.tm_min && local.tm_sec == date.tm_sec;
}

} // namespace

bool parseLocalDate(const std::string& text, std::tm& calendar, std::string* problem)
{
    if (problem) problem->clear();
    std::size_t at = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!readNumber(text, at, 4, year) || !expect(text, at, '-') || !readNumber(text, at, 2, month) ||
        !expect(text, at, '-') || !readNumber(text, at, 2, day))
        return false;
    if (at < text.size()) {
        if (text[at] != 'T' && text[at] != ' ') return false;
        ++at;
        if (!readNumber(text, at, 2, hour) || !expect(text, at, ':') || !readNumber(text, at, 2, minute)) return false;
        if (at < text.size() && (!expect(text, at, ':') || !readNumber(text, at, 2, second))) return false;
        if (at != text.size()) return false;
    }
    if (year < 1970) return false;
    if (month < 1 || month > 12) {
        if (problem) *problem = "there is no month " + std::to_string(month) + " (months are 01 to 12)";
        return false;
    }
    if (day < 1 || day > daysInMonth(year, month)) {
        static const char* const MONTHS[] = {"January", "February", "March",     "April",   "May",      "June",
                                             "July",    "August",   "September", "October", "November", "December"};
        if (problem)
            *problem = std::string("the day does not exist in that month: ") + MONTHS[month - 1] + " " +
                       std::to_string(year) + " has " + std::to_string(daysInMonth(year, month)) + " days";
        return false;
    }
    if (hour > 23 || minute > 59 || second > 59) {
        if (problem) *problem = "there is no such time of day (hours 00 to 23, minutes and seconds 00 to 59)";
        return false;
    }
    calendar = std::tm();
    calendar.tm_year = year;
    calendar.tm_mon = month;
    calendar.tm_mday = day;
    calendar.tm_hour = hour;
    calendar.tm_min = minute;
    calendar.tm_sec = second;
    calendar.tm_isdst = -1;
    return true;
}

bool localSeconds(const std::tm& calendar, long long& seconds)
{
    const std::tm date = runtimeForm(calendar);
    // mktime rewrites the structure it is given, so it works on a copy and `date` stays as asked
    // for the comparison below.
    std::tm copy = date;
    const std::time_t time = std::mktime(&copy);
    if (time == static_cast<std::time_t>(-1)) {
        // -1 is also a real time, the last second of 1969 in UTC: it is
        // the answer only when that second shows as the date asked for.
        const std::tm* local = std::localtime(&time);
        if (!local || !sameTime(*local, date)) return false;
    }
    seconds = static_cast<long long>(time);
    return true;
}

bool localDateTime(long long seconds, std::string& text, char separator)
{
    const std::time_t time = static_cast<std::time_t>(seconds);
    if (static_cast<long long>(time) != seconds) return false;
    const std::tm* local = std::localtime(&time);
    if (!local) return false;
    char buffer[64];
    const char* format = separator == 'T' ? "%Y-%m-%dT%H:%M:%S" : "%Y-%m-%d %H:%M:%S";
    if (std::strftime(buffer, sizeof buffer, format, local) == 0) return false;
    // The offset is worked out from the fields, not taken from strftime's
    // %z, which some runtimes (Windows') fill with the zone's name.
    const long long shown = daysSince1970(local->tm_year + 1900, local->tm_mon + 1, local->tm_mday) * 86400 +
                            local->tm_hour * 3600 + local->tm_min * 60 + local->tm_sec;
    const long long offsetMinutes = (shown - seconds) / 60;
    const long long magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    char offset[48];
    std::snprintf(offset, sizeof offset, "%s%c%02lld:%02lld", separator == 'T' ? "" : " ",
                  offsetMinutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
    text = std::string(buffer) + offset;
    return true;
}

long long now() { return static_cast<long long>(std::time(nullptr)); }

} // namespace tool
