// Markup texts built for the tests of the store's markup limits.
#pragma once

#include <string>

namespace tarn {
namespace test {

// `levels` elements, each inside the one before: the opening tags, then the closing ones.
inline std::string nested(int levels, const std::string& open = "<a>", const std::string& close = "</a>")
{
    std::string text;
    for (int i = 0; i < levels; ++i) text += open;
    for (int i = 0; i < levels; ++i) text += close;
    return text;
}

} // namespace test
} // namespace tarn
