// The floor of a store call: the least that any call on the whole file must
// do, done directly with Crypto++, TinyXML and the system's own file calls
// (bare_calls.h: no folder checks, no held temporary file) on the store file
// of the moment.
//
//   read floor:   read the file, open the envelope, parse the text, and
//                 tear the parsed document down;
//   change floor: the read floor, then print, seal, write a temporary file,
//                 sync it, give it the store's access, rename it over the
//                 store file and sync the folder;
//   sealed cycle: the least of any change of a sealed whole file, without
//                 a document: read the file, open the envelope, seal the
//                 opened text again, and write it in place as the change
//                 floor does.
#pragma once

#include "bare_calls.h"
#include "cascade_document.h"
#include "envelope.h"
#include "passphrase.h"

#include <os/os.h>

#include <benchmark/benchmark.h>
#include <cryptopp/filters.h>

#include <cstdlib>
#include <string>

namespace tarn {
namespace bench {

// Reads the store file and opens the envelope: its text.
inline std::string readOpen()
{
    std::string sealed;
    bare::readWhole(CascadeDocument::storeFilePath().str(), sealed);
    std::string text;
    const CryptoPP::SecBlock<char> passphrase = tarn::cascadePassphrase();
    CryptoPP::StringSource source(
        sealed, true, new CryptoPP::AESDecryptorWithMAC(passphrase.data(), new CryptoPP::StringSink(text), true));
    return text;
}

// Reads the store file, opens the envelope and parses the text into `document`.
inline void readOpenParse(TiXmlDocument& document)
{
    document.Parse(readOpen().c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    if (document.Error()) std::abort();
}

// Seals the text and puts it in place of the store file, durably.
inline void sealWriteReplace(const std::string& text)
{
    std::string sealed;
    {
        const CryptoPP::SecBlock<char> passphrase = tarn::cascadePassphrase();
        CryptoPP::StringSource source(text, true,
                                      new CryptoPP::AESEncryptorWithMAC(passphrase.data(), new CryptoPP::StringSink(sealed)));
    }
    // A new name each time, as the library's temporary files have.
    static unsigned long long count = 0;
    const std::string folder = CascadeDocument::storeFolder().str();
    const std::string temp =
        folder + ".floor." + std::to_string(tarn::os::currentProcessId()) + "." + std::to_string(++count);
    bare::writeReplace(temp, CascadeDocument::storeFilePath().str(), sealed, true);
}

// Prints `document`, seals it and puts it in place of the store file, durably.
inline void printSealWriteReplace(const TiXmlDocument& document)
{
    TiXmlPrinter printer;
    document.Accept(&printer);
    sealWriteReplace(printer.Str());
}

// The sealed cycle on the store file of the moment; the file keeps its content.
inline void floorSealedCycle()
{
    sealWriteReplace(readOpen());
}

// The read floor on the store file of the moment.
inline void floorRead()
{
    TiXmlDocument document;
    readOpenParse(document);
    benchmark::DoNotOptimize(document.FirstChildElement());
}

// The change floor on the store file of the moment; the file keeps its content.
inline void floorChange()
{
    TiXmlDocument document;
    readOpenParse(document);
    printSealWriteReplace(document);
}

} // namespace bench
} // namespace tarn
