// The key blob of the encrypt-then-MAC templates: an attribute header holding the encryption
// key's length, the authentication key, then the encryption key.
#pragma once

#include <varnu/types.h>

namespace varnu {

// The attribute type of the blob's header.
constexpr u16 CRYPTO_AUTHENC_KEYA_PARAM = 1;

struct authenc_key_parts {
    const u8* authkey;
    const u8* enckey;
    unsigned authkeylen;
    unsigned enckeylen;
};

// 0, or -EINVAL for a malformed blob.
[[nodiscard]] int crypto_authenc_extractkeys(authenc_key_parts* keys, const u8* key, unsigned keylen);

// Registers "authenc" and "authencesn".
int authenc_start();
void authenc_stop();

}  // namespace varnu
