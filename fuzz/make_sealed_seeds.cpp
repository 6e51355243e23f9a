// Writes the seed corpus of the sealed-stream target into the folder named:
// sealed streams of a few texts under the target's passphrase, each behind
// the byte that picks how the target feeds it, and damaged forms of them
// (cut short, a block too many, a changed byte, another passphrase).
#include "fuzz_support.h"

#include "envelope.h"

#include <cryptopp/filters.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string seal(const std::string& text, const char* passphrase)
{
    std::string sealed;
    CryptoPP::StringSource source(text, true,
                                  new CryptoPP::AESEncryptorWithMAC(passphrase, new CryptoPP::StringSink(sealed)));
    return sealed;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_sealed_seeds FOLDER\n");
        return 2;
    }
    const std::string folder = std::string(argv[1]) + "/";
    const std::vector<std::string> texts = {"", "12 bytes....", "<USERS />\n",
                                            std::string(300, 'x') + "\xff\x00\x80", "<USERS>\n    <USER ID=\"a\" />\n</USERS>\n"};
    int written = 0;
    auto write = [&](const std::string& name, char mode, const std::string& stream) {
        tarn::fuzz::writeWholeFile(folder + name, std::string(1, mode) + stream);
        ++written;
    };
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string sealed = seal(texts[i], tarn::fuzz::STREAM_PASSPHRASE);
        const std::string n = std::to_string(i);
        write("sealed-" + n, '\x01', sealed);
        write("sealed-quiet-" + n, '\x00', sealed);
        write("sealed-split-" + n, '\x07', sealed);
        write("cut-" + n, '\x01', sealed.substr(0, sealed.size() - 1));
        write("header-only-" + n, '\x01', sealed.substr(0, 24));
        write("block-more-" + n, '\x01', sealed + std::string(16, '\x10'));
        std::string changed = sealed;
        changed[changed.size() - 17] ^= 0x40;
        write("changed-" + n, '\x01', changed);
        write("other-passphrase-" + n, '\x01', seal(texts[i], "another passphrase"));
    }
    std::printf("%d seeds written to %s\n", written, folder.c_str());
    return 0;
}
