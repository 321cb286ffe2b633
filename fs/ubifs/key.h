// Keys of the index. The simple format packs a key into two 32-bit words: the inode number,
// then the key type in bits 29..31 above a 29-bit value (block number or name hash). On flash
// the two words are little-endian; keys order by word 0, then word 1, both unsigned.
#pragma once

#include "ubifs-media.h"

#include <varnu/byteorder.h>
#include <varnu/string.h>

namespace varnu {

union ubifs_key {
    u8 bytes[UBIFS_SK_LEN];
    u32 w[UBIFS_SK_LEN / 4];
};

// The placeholder key of scanned nodes that carry none.
constexpr u32 UBIFS_NOKEY_INUM = 0xDEADBEAF;
constexpr u32 UBIFS_NOKEY_WORD1 = UBIFS_INVALID_KEY;

// The two name hashes; neither yields 0, 1 or 2.
u32 ubifs_name_hash_r5(const char* s, int len);
u32 ubifs_name_hash_test(const char* s, int len);

inline void ino_key_init(ubifs_key* key, u32 inum)
{
    key->w[0] = inum;
    key->w[1] = u32(UBIFS_INO_KEY) << UBIFS_S_KEY_BLOCK_BITS;
}

// A data key; false (the key untouched) when the block number does not fit 29 bits.
[[nodiscard]] inline bool data_key_init(ubifs_key* key, u32 inum, u32 block)
{
    if (block & ~UBIFS_S_KEY_BLOCK_MASK)
        return false;
    key->w[0] = inum;
    key->w[1] = block | (u32(UBIFS_DATA_KEY) << UBIFS_S_KEY_BLOCK_BITS);
    return true;
}

inline void dent_key_init_hash(ubifs_key* key, u32 inum, u32 hash)
{
    key->w[0] = inum;
    key->w[1] = (hash & UBIFS_S_KEY_HASH_MASK) | (u32(UBIFS_DENT_KEY) << UBIFS_S_KEY_HASH_BITS);
}

inline void xent_key_init_hash(ubifs_key* key, u32 inum, u32 hash)
{
    key->w[0] = inum;
    key->w[1] = (hash & UBIFS_S_KEY_HASH_MASK) | (u32(UBIFS_XENT_KEY) << UBIFS_S_KEY_HASH_BITS);
}

inline void trun_key_init(ubifs_key* key, u32 inum)
{
    key->w[0] = inum;
    key->w[1] = u32(UBIFS_TRUN_KEY) << UBIFS_S_KEY_BLOCK_BITS;
}

inline void invalid_key_init(ubifs_key* key)
{
    key->w[0] = UBIFS_NOKEY_INUM;
    key->w[1] = UBIFS_NOKEY_WORD1;
}

inline u32 key_inum(const ubifs_key* key) { return key->w[0]; }
inline int key_type(const ubifs_key* key) { return int(key->w[1] >> UBIFS_S_KEY_BLOCK_BITS); }
inline u32 key_block(const ubifs_key* key) { return key->w[1] & UBIFS_S_KEY_BLOCK_MASK; }
inline u32 key_hash(const ubifs_key* key) { return key->w[1] & UBIFS_S_KEY_HASH_MASK; }

// From and to the little-endian flash form (8 bytes; a leaf's 16-byte area ends in zeros).
inline void key_read(const void* from, ubifs_key* to)
{
    to->w[0] = get_unaligned_le32(from);
    to->w[1] = get_unaligned_le32(static_cast<const u8*>(from) + 4);
}

inline void key_write(const ubifs_key* from, void* to, int area = UBIFS_MAX_KEY_LEN)
{
    put_unaligned_le32(from->w[0], to);
    put_unaligned_le32(from->w[1], static_cast<u8*>(to) + 4);
    if (area > UBIFS_SK_LEN)
        memset(static_cast<u8*>(to) + UBIFS_SK_LEN, 0, size_t(area - UBIFS_SK_LEN));
}

// <0, 0 or >0 as a orders before, with or after b.
inline int keys_cmp(const ubifs_key* a, const ubifs_key* b)
{
    if (a->w[0] != b->w[0])
        return a->w[0] < b->w[0] ? -1 : 1;
    if (a->w[1] != b->w[1])
        return a->w[1] < b->w[1] ? -1 : 1;
    return 0;
}

inline bool keys_eq(const ubifs_key* a, const ubifs_key* b) { return keys_cmp(a, b) == 0; }

// Whether a key of this type may enter the index.
inline bool key_type_valid(const ubifs_key* key) { return key_type(key) < UBIFS_INVALID_KEY; }

}  // namespace varnu
