/*
 * Checks and converts dates between text, calendar form and seconds. Parsing walks one position
 * through the text with small readers that each move it on past what they accept, and the result
 * is handed out only when the whole text has passed. Calendar form keeps the full year and months
 * from 1, so it must go through runtimeForm before the C runtime can use it.
 */
#include "local_time.h"

#include <cctype>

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

bool parseLocalDate(const std::string& text, std::tm& calendar)
{
    std::size_t at = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!readNumber(text, at, 4, year) || !expect(text, at, '-') || !readNumber(text, at, 2, month) ||
        !expect(text, at, '-') || !readNumber(text, at, 2, day))
        return false;
    // A date alone ends here and keeps the time at 00:00:00.
    if (at < text.size()) {
        if (text[at] != 'T' && text[at] != ' ') return false;
        ++at;
        if (!readNumber(text, at, 2, hour) || !expect(text, at, ':') || !readNumber(text, at, 2, minute)) return false;
        // Seconds may be left out, but a colon after the minutes demands them: "08:30" passes,
        // "08:30:" fails.
        if (at < text.size() && (!expect(text, at, ':') || !readNumber(text, at, 2, second))) return false;
        if (at != text.size()) return false;
    }
    // The order matters: the month's range is tested before daysInMonth uses it as an index.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
        minute > 59 || second > 59)
        return false;
    calendar = std::tm();
    calendar.tm_year = year;
    calendar.tm_mon = month;
    calendar.tm_mday = day;
    calendar.tm_hour = hour;
    calendar.tm_min = minute;
    calendar.tm_sec = second;
    // -1 leaves it to mktime to find out whether daylight saving time applies on that date.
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
    // A time_t narrower than long long could cut the value to another date; converting back and
    // comparing catches that.
    if (static_cast<long long>(time) != seconds) return false;
    const std::tm* local = std::localtime(&time);
    if (!local) return false;
    char buffer[64];
    // Any separator other than 'T' gives the blank form.
    const char* format = separator == 'T' ? "%Y-%m-%dT%H:%M:%S" : "%Y-%m-%d %H:%M:%S";
    if (std::strftime(buffer, sizeof buffer, format, local) == 0) return false;
    text = buffer;
    return true;
}

long long now() { return static_cast<long long>(std::time(nullptr)); }

} // namespace tool
