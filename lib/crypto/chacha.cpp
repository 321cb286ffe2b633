// ChaCha block function and HChaCha.
#include <varnu/bug.h>
#include <varnu/byteorder.h>
#include <varnu/crypto/chacha.h>

namespace varnu {

namespace {

// Runs the ChaCha permutation on a copy of a 16-word state, for two uses. chacha_block_generic
// turns it into 64 bytes of keystream and advances the caller's block counter;
// hchacha_block_generic takes eight words from it and leaves the state as it was.
constexpr u32 rol32(u32 w, unsigned s)
{
    return (w << s) | (w >> (32 - s));
}

__always_inline void quarter_round(u32* x, int a, int b, int c, int d)
{
    x[a] += x[b];
    x[d] = rol32(x[d] ^ x[a], 16);
    x[c] += x[d];
    x[b] = rol32(x[b] ^ x[c], 12);
    x[a] += x[b];
    x[d] = rol32(x[d] ^ x[a], 8);
    x[c] += x[d];
    x[b] = rol32(x[b] ^ x[c], 7);
}

void chacha_permute(u32* x, int nrounds)
{
    WARN_ON_ONCE(nrounds != 20 && nrounds != 12);

    for (int i = 0; i < nrounds; i += 2) {
        // Column round, then diagonal round.
        quarter_round(x, 0, 4, 8, 12);
        quarter_round(x, 1, 5, 9, 13);
        quarter_round(x, 2, 6, 10, 14);
        quarter_round(x, 3, 7, 11, 15);
        quarter_round(x, 0, 5, 10, 15);
        quarter_round(x, 1, 6, 11, 12);
        quarter_round(x, 2, 7, 8, 13);
        quarter_round(x, 3, 4, 9, 14);
    }
}

}  // namespace

void chacha_block_generic(u32* state, u8* stream, int nrounds)
{
    u32 x[CHACHA_STATE_WORDS];
    for (unsigned i = 0; i < CHACHA_STATE_WORDS; i++)
        x[i] = state[i];
    chacha_permute(x, nrounds);
    // Adding the input words back keeps the block from being run backwards to the key, since the
    // rounds alone are invertible.
    for (unsigned i = 0; i < CHACHA_STATE_WORDS; i++)
        put_unaligned_le32(x[i] + state[i], stream + 4 * i);
    // The counter wraps from 0xffffffff to 0 with no carry into word 13.
    state[12]++;
}

void hchacha_block_generic(const u32* state, u32* out, int nrounds)
{
    u32 x[CHACHA_STATE_WORDS];
    for (unsigned i = 0; i < CHACHA_STATE_WORDS; i++)
        x[i] = state[i];
    chacha_permute(x, nrounds);
    for (int i = 0; i < 4; i++) {
        // The permuted words go out without the input added, unlike in the block function.
        out[i] = x[i];
        out[4 + i] = x[12 + i];
    }
}

}  // namespace varnu
