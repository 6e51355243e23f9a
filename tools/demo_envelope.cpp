// Demonstration of the passphrase envelope: seals a sample text, opens it
// again and shows what the sealed form looks like. It uses a demonstration
// passphrase written here in the open, never the store's own passphrase.
#include "envelope.h"

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>

#include <cstdio>
#include <string>

int main()
{
    using namespace CryptoPP;

    // A demonstration phrase only; the store seals with its own, secret passphrase.
    const char* const demoPassphrase = "demo passphrase - not the store passphrase";
    const std::string sample =
        "<?xml version=\"1.0\" ?>\n"
        "<CASCADE>\n"
        "    <USER ID=\"demo\">\n"
        "        <CHECKOUTLICENSE FEATURE=\"solver:2.1\" PROCESSID=\"4242\" REFCOUNT=\"1\" />\n"
        "    </USER>\n"
        "</CASCADE>\n";

    try {
        std::string sealed;
        StringSource(sample, true, new AESEncryptorWithMAC(demoPassphrase, new StringSink(sealed)));

        std::string opened;
        StringSource(sealed, true, new AESDecryptorWithMAC(demoPassphrase, new StringSink(opened), true));

        std::string head;
        StringSource(sealed.substr(0, 32), true, new HexEncoder(new StringSink(head), false));

        std::printf("plaintext size:      %zu bytes\n", sample.size());
        std::printf("sealed size:         %zu bytes\n", sealed.size());
        std::printf("first 32 sealed:     %s\n", head.c_str());
        std::printf("round trip matched:  %s\n", opened == sample ? "yes" : "no");
        return opened == sample ? 0 : 1;
    } catch (const Exception& e) {
        std::fprintf(stderr, "envelope error: %s\n", e.what());
        return 1;
    }
}
