// What the POSIX files of the OS layer and of the console library share:
// the one translation of errno values into the layer's own Error codes, and
// the open and close of a descriptor. Included only by files that include
// operating-system headers themselves.
#pragma once

#include "os.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace tarn {
namespace os {
namespace posix {

inline Error fromErrno(int code)
{
    switch (code) {
    case 0:
        return OK;
    case ENOENT:
    case ENOTDIR:
        return NOT_FOUND;
    case EEXIST:
        return ALREADY_EXISTS;
    case EACCES:
    case EPERM:
    case EROFS:
        return ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return NO_SPACE;
    case ELOOP:
        return IS_LINK;
    default:
        return IO_ERROR;
    }
}

inline int openRetrying(const char* path, int flags, mode_t mode = 0)
{
    int handle;
    do {
        handle = ::open(path, flags, mode);
    } while (handle < 0 && errno == EINTR);
    return handle;
}

inline void closeHandle(int handle)
{
    // close is not retried on EINTR: on Linux the handle is released either way.
    if (handle >= 0) ::close(handle);
}

// Closes the handle at the end of its scope, so that neither an early return
// nor an exception (memory exhausted) leaves it open.
class HandleCloser {
public:
    explicit HandleCloser(int handle) : mHandle(handle) {}
    ~HandleCloser() { closeHandle(mHandle); }
    HandleCloser(const HandleCloser&) = delete;
    HandleCloser& operator=(const HandleCloser&) = delete;

private:
    int mHandle;
};

} // namespace posix
} // namespace os
} // namespace tarn
