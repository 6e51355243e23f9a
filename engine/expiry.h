// The expiry text of a borrow: decimal seconds since 1970 UTC.
#pragma once

#include <tarnutil/tstr.h>

#include <ctime>

namespace tarn {
namespace engine {

// The time of the expiry as a 64-bit count of seconds. A calendar form (year
// greater than 1900 and month 1 to 12) is first turned into the runtime form;
// the time is then std::mktime of a copy, in local time, the caller's
// structure untouched. Null gives the current time. A date mktime cannot
// represent gives -1.
long long expiryTime(const struct tm* expiry);

// expiryTime as decimal text, in full: "-1" for an unrepresentable date.
TStr expiryText(const struct tm* expiry);

} // namespace engine
} // namespace tarn
