// What watch shows at one look at the store, apart from how it is drawn.
#pragma once

#include "arguments.h"

#include <string>

namespace tool {

// The time the file at `storeFile` last changed, then what 'show' prints (or
// 'usage', when invocation.usage), from one read of the store. `usable`,
// when given, tells whether that read found a store to list (valid, or
// absent) rather than a file it cannot use.
std::string watchState(const Invocation& invocation, const std::string& storeFile, bool* usable = nullptr);

} // namespace tool
