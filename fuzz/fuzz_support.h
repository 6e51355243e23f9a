// Shared ground of the fuzz targets: a store folder of their own, on a file
// system in memory when there is one, and a check that stops the run at once
// when a property of the library does not hold (the fuzzing engine then
// keeps the input that broke it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarn {
namespace fuzz {

// The passphrase of the sealed-stream target and its seeds: 64 printable
// characters like the store's, but not the store's, so that the seeds hold
// nothing of the build's configuration.
const char* const STREAM_PASSPHRASE = "fuzzing only, never the store's: 0123456789 abcdefghijklmnopqrst";

// Makes, on the first call, a fresh folder for the store (below /dev/shm when
// it exists, so that syncs cost nothing; else the system's temporary folder),
// names it as the store folder (TarnUtil::setTarnFileLocation), and returns
// it ending in "/".
const std::string& storeFolder();

// The calling account's name, as the engine names its user.
std::string currentAccount();

// Writes bytes as the whole file at path.
void writeWholeFile(const std::string& path, const std::string& bytes);

// Reports what failed and aborts when `holds` is false.
void require(bool holds, const char* what);

// The fuzz input as text.
inline std::string textOf(const std::uint8_t* data, std::size_t size)
{
    return std::string(reinterpret_cast<const char*>(data), size);
}

} // namespace fuzz
} // namespace tarn

// The entry point of every target, which the fuzzing engine and the corpus
// replay call once per input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// The set-up a target may have, which the fuzzing engine calls once before
// the first input; the corpus replay does not.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
