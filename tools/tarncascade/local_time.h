// Local calendar time and seconds since 1970: the admin tool's one place
// where the two meet. The date text is read in plain C++; the conversions
// are std::mktime and std::localtime, the standard's own, which use a 64-bit
// time_t on 64-bit Linux and in MinGW-w64 (where they are _mktime64 and
// _localtime64), so every date the engine can store is reached both ways.
#pragma once

#include <ctime>
#include <string>

namespace tool {

// Reads an ISO 8601 local date ("2040-06-01") or date and time
// ("2040-06-01T08:30", "2040-06-01 08:30:15") into calendar form: tm_year
// the year, tm_mon 1 to 12, tm_isdst -1, the form the engine's
// UpdateBorrowedTable takes. Years 1970 to 9999, real days of the month and
// times of the day; false for anything else, `calendar` then unchanged and
// `problem`, when given, set to what is wrong when the text has the form of
// a date but names none ("February 2030 has 28 days"), or left empty.
bool parseLocalDate(const std::string& text, std::tm& calendar, std::string* problem = nullptr);

// The seconds since 1970 of a date in that calendar form, in local time, as
// the engine computes an expiry from it. False when this system's time
// cannot represent the date (a 32-bit time_t past 2038, or beyond the
// runtime's last date), `seconds` then unchanged.
bool localSeconds(const std::tm& calendar, long long& seconds);

// The local date and time of seconds since 1970 with the offset from UTC
// that applies then: "YYYY-MM-DD HH:MM:SS +HH:MM" (separator ' '), or with
// 'T' RFC 3339's "YYYY-MM-DDTHH:MM:SS+HH:MM"; false when it cannot be
// represented.
bool localDateTime(long long seconds, std::string& text, char separator = ' ');

// The current time in seconds since 1970.
long long now();

} // namespace tool
