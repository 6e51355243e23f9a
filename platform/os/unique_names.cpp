// The unique part of temporary file names, shared by the POSIX and the
// Windows files.
#include "os_faults.h"

#include <atomic>

namespace tarn {
namespace os {
namespace detail {

std::string uniqueSuffix(unsigned long processId, std::uint64_t clockValue)
{
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t sequence = ++counter;
    std::uint64_t mix = (static_cast<std::uint64_t>(processId) << 40) ^ (sequence << 20) ^ clockValue;
    // splitmix64 finaliser
    mix ^= mix >> 30;
    mix *= 0xbf58476d1ce4e5b9ULL;
    mix ^= mix >> 27;
    mix *= 0x94d049bb133111ebULL;
    mix ^= mix >> 31;
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string out = std::to_string(processId) + "-";
    for (int i = 0; i < 12; ++i) {
        out += kAlphabet[mix % 36];
        mix /= 36;
    }
    return out;
}

} // namespace detail
} // namespace os
} // namespace tarn
