// What every function of the C interface shares: the guard that keeps
// exceptions inside, the checks of text and buffer arguments, the delivery of
// text results, and the registry that tells live handles from others.
#pragma once

#include <tarncascade/c.h>

#include <tarnutil/tstr.h>

namespace tarn {
namespace capi {

// Runs body() and returns its status; an exception becomes
// TARNCASCADE_INTERNAL_ERROR, so none reaches a C caller.
template <class Body>
tarncascade_status guarded(Body body) noexcept
{
    try {
        return body();
    } catch (...) {
        return TARNCASCADE_INTERNAL_ERROR;
    }
}

// True when text is not null and is well-formed UTF-8 (no overlong forms,
// no surrogates, nothing above U+10FFFF).
bool isText(const char* text);

// True when (buffer, size) may receive a result: a buffer, or none with size 0.
inline bool isBuffer(const char* buffer, size_t size) { return buffer != nullptr || size == 0; }

// Delivers a text result by the buffer protocol of the C interface: with a
// failure status, the empty text and length 0; otherwise the text when it
// fits with its terminator, else the empty text and
// TARNCASCADE_BUFFER_TOO_SMALL. Returns the status the call reports.
tarncascade_status deliverText(tarncascade_status status, const TStr& text, char* buffer, size_t size,
                               size_t* length);

// The kinds of handle the interface makes.
enum HandleKind { UTIL_HANDLE, STORE_LOCK_HANDLE };

// Records a handle as live. Throws std::bad_alloc when it cannot be recorded.
void registerHandle(const void* handle, HandleKind kind);
// Forgets a live handle; false (nothing changes) when it is not a live
// handle of that kind. The caller then owns the object alone.
bool unregisterHandle(const void* handle, HandleKind kind);
// When handle is a live handle of that kind, calls retain(handle) while the
// registry is locked, so that no unregisterHandle comes between the check and
// retain, and returns true; false otherwise, without calling it. Reads
// *handle only through retain; never throws.
bool retainLiveHandle(const void* handle, HandleKind kind, void (*retain)(const void* handle));

} // namespace capi
} // namespace tarn
