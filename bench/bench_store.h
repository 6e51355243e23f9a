// Stores of many users for the engine's benchmarks, written through the
// store's own document so that the benchmarks start from a file the library
// itself would write.
#pragma once

#include "cascade_document.h"
#include "process_lock.h"

#include <os/os.h>
#include <tarnutil/tstr.h>

#include <mutex>
#include <string>

namespace tarn {
namespace bench {

// The calling account's name, as the store keys its user; empty when the system cannot tell.
inline std::string accountName()
{
    char16_t buffer[256] = {};
    unsigned long size = 256;
    if (!tarn::os::accountName(buffer, &size)) return std::string();
    return TStr(buffer).str();
}

// The elements of `users` other users ("user0", "user1", ...), each with two
// borrows of features `borrowPrefix`0 and 1 and three checkouts of features
// `checkoutPrefix`0:1 to 2:1, held by processes 1 and 2.
inline std::string otherUsersXml(int users, const std::string& borrowPrefix, const std::string& checkoutPrefix)
{
    std::string xml;
    for (int u = 0; u < users; ++u) {
        xml += "<USER ID=\"user" + std::to_string(u) + "\"><BORROWLICENSES>";
        for (int b = 0; b < 2; ++b)
            xml += "<BORROWLICENSE FEATURE=\"" + borrowPrefix + std::to_string(b) +
                   "\"><DATE>4000000000</DATE></BORROWLICENSE>";
        xml += "</BORROWLICENSES><CHECKOUTLICENSES>";
        for (int c = 0; c < 3; ++c)
            xml += "<CHECKOUTLICENSE FEATURE=\"" + checkoutPrefix + std::to_string(c) +
                   ":1\"><PID>1:2</PID><REFCOUNT>2</REFCOUNT></CHECKOUTLICENSE>";
        xml += "</CHECKOUTLICENSES></USER>";
    }
    return xml;
}

// Saves the document `xml` as the store, under the process lock; false when
// it does not parse or the save fails.
inline bool saveStore(const std::string& xml)
{
    std::lock_guard<std::recursive_mutex> guard(tarn::processLock());
    CascadeDocument document;
    return document.parse(xml) == CASCADE_SUCCESS && document.save() == CASCADE_SUCCESS;
}

} // namespace bench
} // namespace tarn
