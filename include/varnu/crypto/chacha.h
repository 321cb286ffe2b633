// The ChaCha block function and HChaCha, on a caller-built 16-word state: 4 constant words,
// 8 key words, the block counter (word 12) and the nonce (words 13 to 15).
#pragma once

#include <varnu/types.h>

namespace varnu {

constexpr unsigned CHACHA_STATE_WORDS = 16;
constexpr unsigned CHACHA_BLOCK_SIZE = 64;
constexpr unsigned HCHACHA_OUT_WORDS = 8;

// Writes one keystream block (16 words little-endian) and steps the counter word, wrapping
// without a carry into word 13. `nrounds` is 20 or 12; anything else warns once.
void chacha_block_generic(u32* state, u8* stream, int nrounds);
// The permuted words 0-3 and 12-15, without the feed-forward addition, in CPU word order.
void hchacha_block_generic(const u32* state, u32* out, int nrounds);

}  // namespace varnu
