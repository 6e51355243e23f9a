// The store passphrase, the build's CASCADE_PASSPHRASE setting.
#pragma once

#include <cryptopp/secblock.h>

namespace tarn {

// The passphrase as NUL-terminated text in a buffer that is wiped when freed.
// This is the one place the setting reaches the envelope.
CryptoPP::SecBlock<char> cascadePassphrase();

} // namespace tarn
