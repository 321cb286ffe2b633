// The ARC4 stream cipher (the RC4 keystream), on caller-owned state.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

constexpr unsigned ARC4_MIN_KEY_SIZE = 1;
constexpr unsigned ARC4_MAX_KEY_SIZE = 256;

struct arc4_state {
    u32 S[256];  // a permutation of 0..255, one byte value per word
    u32 x;       // the next S entry to use (i, already advanced)
    u32 y;       // j
};
IMAGE_LAYOUT_ASSERT(sizeof(arc4_state) == 1032);

// Always 0. A key length of 0 uses key byte 0 throughout.
int arc4_setkey(arc4_state* ctx, const u8* in_key, unsigned key_len);
// Xors `len` bytes of keystream with `in` into `out` (which may be `in`); the keystream
// carries on across calls.
void arc4_crypt(arc4_state* ctx, u8* out, const u8* in, unsigned len);

}  // namespace varnu
