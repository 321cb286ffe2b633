// RSA's key parsing: the DER forms of PKCS#1 public and private keys, read into pointers to
// their fields (the caller's blob is not copied). Shared by the "rsa" algorithm and by
// callers that check keys.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct rsa_key_fields {
    const u8* n;
    const u8* e;
    const u8* d;
    const u8* p;
    const u8* q;
    const u8* dp;
    const u8* dq;
    const u8* qinv;
    u32 n_sz;
    u32 e_sz;
    u32 d_sz;
    u32 p_sz;
    u32 q_sz;
    u32 dp_sz;
    u32 dq_sz;
    u32 qinv_sz;
};
IMAGE_LAYOUT_ASSERT(sizeof(rsa_key_fields) == 64);

// 0, or the decoder's error (-EBADMSG for malformed DER, -EMSGSIZE beyond 65535 bytes) or a
// field check's -EINVAL. `fields` is filled from zero.
[[nodiscard]] int rsa_parse_pub_key(rsa_key_fields* fields, const void* key, unsigned keylen);
[[nodiscard]] int rsa_parse_priv_key(rsa_key_fields* fields, const void* key, unsigned keylen);

// Registers "rsa" and then the "pkcs1pad" template.
int rsa_start();
void rsa_stop();

}  // namespace varnu
