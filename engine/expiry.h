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

// While an object lives, expiryTime(nullptr) on the constructing thread gives
// `when` instead of the current time. The C interface hands over its
// expiries, already counts of seconds since 1970, by the engine's null-expiry
// path with it, so that no calendar form or time zone comes between. Objects
// nest; the innermost one counts.
class GivenExpiry {
public:
    explicit GivenExpiry(long long when);
    ~GivenExpiry();

private:
    GivenExpiry(const GivenExpiry&) = delete;
    GivenExpiry& operator=(const GivenExpiry&) = delete;

    bool mOuterSet;
    long long mOuter;
};

} // namespace engine
} // namespace tarn
