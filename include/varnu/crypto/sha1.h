// The SHA-1 compression function on one 64-byte block. No padding and no length block: a
// caller that wants a message digest pads and iterates itself. The caller owns the 5-word
// state and the 16-word scratch area, and clears the scratch after use (it holds words
// derived from the message).
#pragma once

#include <varnu/types.h>

namespace varnu {

constexpr unsigned SHA_DIGEST_WORDS = 5;
constexpr unsigned SHA_BLOCK_BYTES = 64;
constexpr unsigned SHA_WORKSPACE_WORDS = 16;

void sha_init(u32* digest);
// Runs the 80 steps over `data` (64 bytes, any alignment) and adds the result into `digest`.
// `scratch` ends up holding the last 16 schedule words.
void sha_transform(u32* digest, const u8* data, u32* scratch);

}  // namespace varnu
