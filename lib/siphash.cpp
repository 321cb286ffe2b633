// SipHash-2-4 and HalfSipHash-1-3.
//
// The fixed-size forms are the buffer form with the loop written out: hashing a flow key or a
// pointer then costs only the rounds, with no branch on the data.
#include <varnu/compiler.h>
#include <varnu/siphash.h>

namespace varnu {

namespace {

// The shift must stay between 1 and 63: a shift of 0 would also shift right by 64, which is
// undefined for a 64-bit word. The rounds below pass 13, 16, 17, 21 and 32.
__always_inline u64 rol64(u64 word, unsigned shift)
{
    return (word << shift) | (word >> (64 - shift));
}

// Byte by byte: the words of a message are little-endian and may sit at any address.
__always_inline u64 load_le64(const u8* p)
{
    // Each byte is widened before its shift; left as a promoted int, the shifts by 32 and more
    // would be undefined.
    return u64(p[0]) | u64(p[1]) << 8 | u64(p[2]) << 16 | u64(p[3]) << 24 | u64(p[4]) << 32 |
           u64(p[5]) << 40 | u64(p[6]) << 48 | u64(p[7]) << 56;
}

__always_inline u32 load_le32(const u8* p)
{
    // The widening to u32 keeps a top byte of 0x80 or more from being shifted into the sign bit of
    // an int.
    return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
}

// One hash in progress: construct it from a key or a saved head, absorb the full words in message
// order, then call finish once. finish goes on mixing the same four words, so the state cannot be
// continued afterwards.
struct sip_state {
    u64 v0, v1, v2, v3;

    // Each key word seeds two of the four words; the differing constants keep those two from
    // starting out equal.
    explicit sip_state(const siphash_key_t* key)
        : v0(0x736f6d6570736575ull ^ key->key[0]),
          v1(0x646f72616e646f6dull ^ key->key[1]),
          v2(0x6c7967656e657261ull ^ key->key[0]),
          v3(0x7465646279746573ull ^ key->key[1])
    {
    }

    // No key is needed here, because the saved words already have it mixed in.
    explicit sip_state(const siphash_head* head) : v0(head->v[0]), v1(head->v[1]), v2(head->v[2]), v3(head->v[3]) {}

    __always_inline void round()
    {
        v0 += v1;
        v1 = rol64(v1, 13);
        v1 ^= v0;
        v0 = rol64(v0, 32);
        v2 += v3;
        v3 = rol64(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rol64(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rol64(v1, 17);
        v1 ^= v2;
        v2 = rol64(v2, 32);
    }

    // Two compression rounds per word.
    __always_inline void absorb(u64 m)
    {
        // The word enters v3 before the rounds and v0 after them. Both halves are part of the
        // algorithm, and moving either changes every hash.
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }

    // `b` is the final block: the length byte on top, the trailing bytes below.
    __always_inline u64 finish(u64 b)
    {
        absorb(b);
        // This constant sets the finalization apart from the absorbing of one more word, and the
        // four rounds after it complete the 2-4 scheme.
        v2 ^= 0xff;
        round();
        round();
        round();
        round();
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

struct hsip_state {
    u32 v0, v1, v2, v3;

    explicit hsip_state(const hsiphash_key_t* key)
        : v0(key->key[0]), v1(key->key[1]), v2(0x6c796765u ^ key->key[0]),
          v3(0x74656462u ^ key->key[1])
    {
    }

    __always_inline void round() { hsiphash_round(v0, v1, v2, v3); }

    // One compression round per word.
    __always_inline void absorb(u32 m)
    {
        v3 ^= m;
        round();
        v0 ^= m;
    }

    // The 32-bit form ends with three rounds and folds only v1 and v3 into the result, unlike
    // sip_state, which folds all four words.
    __always_inline u32 finish(u32 b)
    {
        absorb(b);
        v2 ^= 0xff;
        round();
        round();
        round();
        return v1 ^ v3;
    }
};

// Only the low byte of the length goes into the final block.
__always_inline u64 sip_length_block(size_t len)
{
    // A length of 12 gives 0x0c in the top byte, and 268 gives the same. The lower seven bytes
    // stay zero so that up to seven trailing bytes can be ORed in.
    return u64(len) << 56;
}

// The same layout in 32 bits: the length byte on top and room for at most three trailing bytes
// below.
__always_inline u32 hsip_length_block(size_t len)
{
    return u32(len) << 24;
}

}  // namespace

// The bytes are read as little-endian, so a stored key gives the same hashes on a machine of
// either byte order.
siphash_key_t siphash_key_from_bytes(const u8 bytes[SIPHASH_KEY_SIZE])
{
    return siphash_key_t{{load_le64(bytes), load_le64(bytes + 8)}};
}

hsiphash_key_t hsiphash_key_from_bytes(const u8 bytes[HSIPHASH_KEY_SIZE])
{
    return hsiphash_key_t{{load_le32(bytes), load_le32(bytes + 4)}};
}

// For 11 bytes, words_end is p + 8: one word is absorbed and the last three bytes join the length
// in the final block. For a length of 0 nothing is read from data, and the final block alone is
// hashed.
u64 __siphash_unaligned(const void* data, size_t len, const siphash_key_t* key)
{
    const u8* p = static_cast<const u8*>(data);
    const u8* const words_end = p + (len - len % 8);
    sip_state s(key);
    u64 b = sip_length_block(len);

    for (; p != words_end; p += 8)
        s.absorb(load_le64(p));
    // p now stands at the first trailing byte. Each case adds its highest byte and falls through
    // to the lower ones, so a remainder of 3 takes p[2], p[1] and p[0].
    switch (len % 8) {
    case 7: b |= u64(p[6]) << 48; [[fallthrough]];
    case 6: b |= u64(p[5]) << 40; [[fallthrough]];
    case 5: b |= u64(p[4]) << 32; [[fallthrough]];
    case 4: b |= u64(p[3]) << 24; [[fallthrough]];
    case 3: b |= u64(p[2]) << 16; [[fallthrough]];
    case 2: b |= u64(p[1]) << 8; [[fallthrough]];
    case 1: b |= u64(p[0]); break;
    case 0: break;
    }
    return s.finish(b);
}

// Gives what __siphash_unaligned gives for the eight little-endian bytes of the value; the length
// constant has to match the number of bytes taken in.
u64 siphash_1u64(u64 first, const siphash_key_t* key)
{
    sip_state s(key);
    s.absorb(first);
    return s.finish(sip_length_block(8));
}

u64 siphash_2u64(u64 first, u64 second, const siphash_key_t* key)
{
    sip_state s(key);
    s.absorb(first);
    s.absorb(second);
    return s.finish(sip_length_block(16));
}

u64 siphash_3u64(u64 first, u64 second, u64 third, const siphash_key_t* key)
{
    sip_state s(key);
    s.absorb(first);
    s.absorb(second);
    s.absorb(third);
    return s.finish(sip_length_block(24));
}

u64 siphash_4u64(u64 first, u64 second, u64 third, u64 forth, const siphash_key_t* key)
{
    sip_state s(key);
    s.absorb(first);
    s.absorb(second);
    s.absorb(third);
    s.absorb(forth);
    return s.finish(sip_length_block(32));
}

u64 siphash_1u32(u32 first, const siphash_key_t* key)
{
    sip_state s(key);
    // Four bytes do not fill a 64-bit word, so the value travels as trailing bytes in the final
    // block and absorb is not called separately.
    return s.finish(sip_length_block(4) | first);
}

u64 siphash_3u32(u32 first, u32 second, u32 third, const siphash_key_t* key)
{
    sip_state s(key);
    // first takes the low half because it comes first in the little-endian message; swapping the
    // two would break the match with the buffer form.
    s.absorb(u64(second) << 32 | first);
    return s.finish(sip_length_block(12) | third);
}

// Saves the state after eight bytes, so that messages sharing this beginning pay for its rounds
// once.
siphash_head siphash_head_1u64(u64 first, const siphash_key_t* key)
{
    sip_state s(key);
    s.absorb(first);
    return siphash_head{{s.v0, s.v1, s.v2, s.v3}};
}

// Equals siphash_3u32 when the head was made from u64(second) << 32 | first under the same key.
// The length is fixed at 12, so the head must cover exactly eight bytes. The work is done on a
// copy, which leaves the head reusable for other values of third.
u64 siphash_3u32_from(const siphash_head* head, u32 third)
{
    sip_state s(head);
    return s.finish(sip_length_block(12) | third);
}

// As __siphash_unaligned, but with 4-byte words: 7 bytes give one absorbed word and three trailing
// bytes.
u32 __hsiphash_unaligned(const void* data, size_t len, const hsiphash_key_t* key)
{
    const u8* p = static_cast<const u8*>(data);
    const u8* const words_end = p + (len - len % 4);
    hsip_state s(key);
    u32 b = hsip_length_block(len);

    for (; p != words_end; p += 4)
        s.absorb(load_le32(p));
    switch (len % 4) {
    case 3: b |= u32(p[2]) << 16; [[fallthrough]];
    case 2: b |= u32(p[1]) << 8; [[fallthrough]];
    case 1: b |= u32(p[0]); break;
    case 0: break;
    }
    return s.finish(b);
}

// Here four bytes are a full word, so unlike in siphash_1u32 the value is absorbed and the final
// block holds only the length.
u32 hsiphash_1u32(u32 first, const hsiphash_key_t* key)
{
    hsip_state s(key);
    s.absorb(first);
    return s.finish(hsip_length_block(4));
}

u32 hsiphash_2u32(u32 first, u32 second, const hsiphash_key_t* key)
{
    hsip_state s(key);
    s.absorb(first);
    s.absorb(second);
    return s.finish(hsip_length_block(8));
}

u32 hsiphash_3u32(u32 first, u32 second, u32 third, const hsiphash_key_t* key)
{
    hsip_state s(key);
    s.absorb(first);
    s.absorb(second);
    s.absorb(third);
    return s.finish(hsip_length_block(12));
}

u32 hsiphash_4u32(u32 first, u32 second, u32 third, u32 forth, const hsiphash_key_t* key)
{
    hsip_state s(key);
    s.absorb(first);
    s.absorb(second);
    s.absorb(third);
    s.absorb(forth);
    return s.finish(hsip_length_block(16));
}

}  // namespace varnu
