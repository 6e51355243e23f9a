/*
 * Rebuilds the passphrase by XORing each masked byte with the mask for its index.
 */
#include "passphrase.h"

#include "cascade_passphrase.h"

namespace tarn {

CryptoPP::SecBlock<char> cascadePassphrase()
{
    const unsigned length = sizeof(generated::kMaskedPassphrase);
    // SecBlock leaves new elements uninitialised, so the extra one needs its NUL written
    // explicitly.
    CryptoPP::SecBlock<char> text(length + 1);
    for (unsigned i = 0; i < length; ++i)
        text[i] = static_cast<char>(generated::kMaskedPassphrase[i] ^ generated::passphraseMask(i));
    text[length] = '\0';
    return text;
}

} // namespace tarn
