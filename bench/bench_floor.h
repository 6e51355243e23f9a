// The floor of a store call: the least that any call on the whole file must
// do, done directly with Crypto++, TinyXML and the OS layer on the store
// file of the moment.
//
//   read floor:   read the file, open the envelope, parse the text, and
//                 tear the parsed document down;
//   change floor: the read floor, then print, seal, write a temporary file,
//                 sync it, give it the store's access, rename it over the
//                 store file and sync the folder.
#pragma once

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

// Reads the store file, opens the envelope and parses the text into `document`.
inline void readOpenParse(TiXmlDocument& document)
{
    std::string sealed;
    if (tarn::os::readWholeFile(CascadeDocument::storeFilePath().str(), CascadeDocument::MAX_FILE_SIZE, sealed) !=
        tarn::os::OK)
        std::abort();
    std::string text;
    {
        const CryptoPP::SecBlock<char> passphrase = tarn::cascadePassphrase();
        CryptoPP::StringSource source(
            sealed, true, new CryptoPP::AESDecryptorWithMAC(passphrase.data(), new CryptoPP::StringSink(text), true));
    }
    document.Parse(text.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    if (document.Error()) std::abort();
}

// Prints `document`, seals it and puts it in place of the store file, durably.
inline void printSealWriteReplace(const TiXmlDocument& document)
{
    TiXmlPrinter printer;
    document.Accept(&printer);
    std::string sealed;
    {
        const CryptoPP::SecBlock<char> passphrase = tarn::cascadePassphrase();
        CryptoPP::StringSource source(printer.Str(), true,
                                      new CryptoPP::AESEncryptorWithMAC(passphrase.data(), new CryptoPP::StringSink(sealed)));
    }
    const std::string folder = CascadeDocument::storeFolder().str();
    tarn::os::TempFile temp;
    if (tarn::os::createTempFile(folder, ".floor.", temp) != tarn::os::OK) std::abort();
    if (tarn::os::writeAll(temp, sealed.data(), sealed.size()) != tarn::os::OK || tarn::os::syncFile(temp) != tarn::os::OK)
        std::abort();
    tarn::os::grantEveryoneAccess(temp);
    tarn::os::closeFile(temp);
    if (tarn::os::replaceFile(temp.path, CascadeDocument::storeFilePath().str()) != tarn::os::OK) std::abort();
    tarn::os::syncFolder(folder);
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
