/*
 * Passes the stored path to tarn::os calls; mkpath and remove turn an error code into false, so
 * its cause is lost.
 */
#include "tpath.h"

#include "../os/os.h"

TPath::TPath(const TStr& path) : mPath(path) {}
TPath::~TPath() {}

const TStr& TPath::path() const { return mPath; }

bool TPath::exists() const { return tarn::os::pathExists(mPath.str()); }

bool TPath::mkpath(int mode) const { return tarn::os::makeFolderChain(mPath.str(), mode) == tarn::os::OK; }

bool TPath::remove() const { return tarn::os::removeFile(mPath.str()) == tarn::os::OK; }
