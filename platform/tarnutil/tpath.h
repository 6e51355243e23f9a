// TPath: file-system operations on a path held in a TStr.
#pragma once

#include "tarnutil_export.h"
#include "tstr.h"

class TARNUTIL_API TPath {
public:
    explicit TPath(const TStr& path);
    virtual ~TPath();

    const TStr& path() const;

    // True when something (file, folder or link) exists at the path.
    bool exists() const;
    // Creates the folder and every missing parent with the given mode (before
    // the umask; 504 is octal 770). True when the folder exists afterwards.
    bool mkpath(int mode) const;
    // Deletes the file (a link itself, never its target). True on success.
    bool remove() const;

private:
    TStr mPath;
};
