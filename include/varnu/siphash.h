// Keyed hashes for values that outsiders must not be able to predict: SipHash-2-4 (64-bit
// result, 128-bit key) and HalfSipHash-1-3 (32-bit result, 64-bit key).
//
// Messages are read as little-endian words whatever the machine's order, so a buffer hashes
// the same on every machine; the fixed-size forms take the word values themselves and give
// the same result as the little-endian bytes of those values would. Every call is a pure
// function of its arguments; keeping the key secret is the caller's business.
#pragma once

#include <varnu/bitops.h>
#include <varnu/types.h>

namespace varnu {

// One HalfSipHash round. Also the mixing step of the pseudo-random generator's shared state.
__always_inline void hsiphash_round(u32& v0, u32& v1, u32& v2, u32& v3)
{
    v0 += v1;
    v1 = rol32(v1, 5);
    v1 ^= v0;
    v0 = rol32(v0, 16);
    v2 += v3;
    v3 = rol32(v3, 8);
    v3 ^= v2;
    v0 += v3;
    v3 = rol32(v3, 7);
    v3 ^= v0;
    v2 += v1;
    v1 = rol32(v1, 13);
    v1 ^= v2;
    v2 = rol32(v2, 16);
}

constexpr size_t SIPHASH_KEY_SIZE = 16;
constexpr size_t HSIPHASH_KEY_SIZE = 8;

// k0, k1.
struct siphash_key_t {
    u64 key[2];
};
struct hsiphash_key_t {
    u32 key[2];
};
static_assert(sizeof(siphash_key_t) == SIPHASH_KEY_SIZE);
static_assert(sizeof(hsiphash_key_t) == HSIPHASH_KEY_SIZE);

// The key is taken little-endian from 16 (8) bytes, as keys are published with test vectors.
siphash_key_t siphash_key_from_bytes(const u8 bytes[SIPHASH_KEY_SIZE]);
hsiphash_key_t hsiphash_key_from_bytes(const u8 bytes[HSIPHASH_KEY_SIZE]);

[[nodiscard]] u64 __siphash_unaligned(const void* data, size_t len, const siphash_key_t* key);
[[nodiscard]] u64 siphash_1u64(u64 first, const siphash_key_t* key);
[[nodiscard]] u64 siphash_2u64(u64 first, u64 second, const siphash_key_t* key);
[[nodiscard]] u64 siphash_3u64(u64 first, u64 second, u64 third, const siphash_key_t* key);
[[nodiscard]] u64 siphash_4u64(u64 first, u64 second, u64 third, u64 forth,
                               const siphash_key_t* key);
// A 4-byte message.
[[nodiscard]] u64 siphash_1u32(u32 first, const siphash_key_t* key);
// A 12-byte message: first and second make one word (second in the high half).
[[nodiscard]] u64 siphash_3u32(u32 first, u32 second, u32 third, const siphash_key_t* key);
// The state after a message's first 64-bit word, for a caller that hashes many messages
// beginning alike and keeps it: siphash_3u32_from(siphash_head_1u64(u64(second) << 32 | first,
// key), third) == siphash_3u32(first, second, third, key).
struct siphash_head {
    u64 v[4];
};
[[nodiscard]] siphash_head siphash_head_1u64(u64 first, const siphash_key_t* key);
[[nodiscard]] u64 siphash_3u32_from(const siphash_head* head, u32 third);

// Two and four 32-bit words are one and two 64-bit words (the second of each pair high).
[[nodiscard]] inline u64 siphash_2u32(u32 first, u32 second, const siphash_key_t* key)
{
    return siphash_1u64(u64(second) << 32 | first, key);
}
[[nodiscard]] inline u64 siphash_4u32(u32 first, u32 second, u32 third, u32 forth,
                                      const siphash_key_t* key)
{
    return siphash_2u64(u64(second) << 32 | first, u64(forth) << 32 | third, key);
}

// This processor reads unaligned words cheaply, so there is one buffer form.
[[nodiscard]] inline u64 siphash(const void* data, size_t len, const siphash_key_t* key)
{
    return __siphash_unaligned(data, len, key);
}

[[nodiscard]] u32 __hsiphash_unaligned(const void* data, size_t len, const hsiphash_key_t* key);
[[nodiscard]] u32 hsiphash_1u32(u32 first, const hsiphash_key_t* key);
[[nodiscard]] u32 hsiphash_2u32(u32 first, u32 second, const hsiphash_key_t* key);
[[nodiscard]] u32 hsiphash_3u32(u32 first, u32 second, u32 third, const hsiphash_key_t* key);
[[nodiscard]] u32 hsiphash_4u32(u32 first, u32 second, u32 third, u32 forth,
                                const hsiphash_key_t* key);

[[nodiscard]] inline u32 hsiphash(const void* data, size_t len, const hsiphash_key_t* key)
{
    return __hsiphash_unaligned(data, len, key);
}

}  // namespace varnu
