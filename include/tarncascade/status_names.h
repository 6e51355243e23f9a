// Names and meanings of the statuses, for programs that show them to people.
#pragma once

#include "export.h"
#include "status.h"

// The enumerator's name, e.g. "CASCADE_OPEN_ERROR"; "CASCADE_UNKNOWN_STATUS"
// for a number that is no status. The text is static: never freed.
TARNCASCADE_API const char* tarncascadeStatusName(tarnCASCADESTATUS status);

// A short sentence in plain words of what the status means, e.g. "the store
// file could not be opened: damaged, truncated or sealed with another
// passphrase". The text is static.
TARNCASCADE_API const char* tarncascadeStatusMeaning(tarnCASCADESTATUS status);
