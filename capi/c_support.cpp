#include "c_support.h"

#include "process_lock.h"

#include <cstring>
#include <map>
#include <mutex>

namespace tarn {
namespace capi {

namespace {

// The live handles and their kinds. Read and changed only under the
// library's process lock, which is held for the lookup alone.
std::map<const void*, HandleKind>& liveHandles()
{
    // Never destroyed: a host thread may still call in while statics are torn down at exit.
    static std::map<const void*, HandleKind>* handles = new std::map<const void*, HandleKind>();
    return *handles;
}

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

} // namespace

bool isText(const char* text)
{
    if (!text) return false;
    const unsigned char* at = reinterpret_cast<const unsigned char*>(text);
    while (*at) {
        const unsigned char lead = *at;
        if (lead < 0x80) {
            ++at;
            continue;
        }
        int following;
        unsigned long codePoint;
        if (lead >= 0xC2 && lead <= 0xDF) {
            following = 1;
            codePoint = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            following = 2;
            codePoint = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            following = 3;
            codePoint = lead & 0x07;
        } else {
            return false;  // a continuation byte first, an overlong lead (C0, C1) or beyond U+10FFFF
        }
        for (int i = 1; i <= following; ++i) {
            // The terminator is no continuation byte, so a cut sequence stops here.
            if (!isContinuation(at[i])) return false;
            codePoint = (codePoint << 6) | (at[i] & 0x3F);
        }
        if ((following == 2 && codePoint < 0x800) || (following == 3 && codePoint < 0x10000)) return false;
        if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return false;
        if (codePoint > 0x10FFFF) return false;
        at += following + 1;
    }
    return true;
}

tarncascade_status deliverText(tarncascade_status status, const TStr& text, char* buffer, size_t size,
                               size_t* length)
{
    const size_t needed = status == TARNCASCADE_SUCCESS ? static_cast<size_t>(text.length()) : 0;
    if (length) *length = needed;
    if (needed < size) {
        if (needed > 0) std::memcpy(buffer, text.c_str(), needed);
        buffer[needed] = '\0';
        return status;
    }
    if (size > 0) buffer[0] = '\0';
    return status == TARNCASCADE_SUCCESS ? TARNCASCADE_BUFFER_TOO_SMALL : status;
}

void registerHandle(const void* handle, HandleKind kind)
{
    std::lock_guard<std::recursive_mutex> hold(tarn::processLock());
    liveHandles()[handle] = kind;
}

bool unregisterHandle(const void* handle, HandleKind kind)
{
    std::lock_guard<std::recursive_mutex> hold(tarn::processLock());
    auto found = liveHandles().find(handle);
    if (found == liveHandles().end() || found->second != kind) return false;
    liveHandles().erase(found);
    return true;
}

bool retainLiveHandle(const void* handle, HandleKind kind, void (*retain)(const void* handle))
{
    if (!handle) return false;
    try {
        std::lock_guard<std::recursive_mutex> hold(tarn::processLock());
        auto found = liveHandles().find(handle);
        if (found == liveHandles().end() || found->second != kind) return false;
        retain(handle);
        return true;
    } catch (...) {
        return false;  // the lock could not be taken: the handle cannot be vouched for
    }
}

} // namespace capi
} // namespace tarn
