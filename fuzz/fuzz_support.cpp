#include "fuzz_support.h"

#include <os/os.h>
#include <tarnutil/file_location.h>
#include <tarnutil/tstr.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace fs = std::filesystem;

namespace tarn {
namespace fuzz {

const std::string& storeFolder()
{
    // Never destroyed, so that the exit handler below can still read it.
    static const std::string& folder = *new std::string([] {
        std::error_code error;
#if defined(_WIN32)
        // Windows has no /dev/shm (under Wine the name reaches the host's
        // folder, which is no folder Windows names a mutex by).
        const fs::path base = fs::temp_directory_path();
#else
        const fs::path base = fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
#endif
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            const fs::path candidate = base / ("tarncascade-fuzz-" + std::to_string(random()));
            if (fs::create_directory(candidate, error)) {
                std::string made = candidate.string() + "/";
                TarnUtil::setTarnFileLocation(TARN_CASCADE_FILE_LOCATION, TStr(made));
                // Removed at exit; a run that crashes leaves it for the inspection of the input.
                std::atexit([] { std::error_code ignored; fs::remove_all(storeFolder(), ignored); });
                return made;
            }
        }
        std::fprintf(stderr, "cannot create a store folder for fuzzing\n");
        std::abort();
    }());
    return folder;
}

std::string currentAccount()
{
    char16_t buffer[256] = {};
    unsigned long size = 256;
    // A failed lookup yields the empty name and does not stop the run.
    if (!tarn::os::accountName(buffer, &size)) return std::string();
    return TStr(buffer).str();
}

void writeWholeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void require(bool holds, const char* what)
{
    if (holds) return;
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
}

} // namespace fuzz
} // namespace tarn
