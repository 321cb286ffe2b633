// Library ciphers against their published test vectors: ChaCha20 and HChaCha20, AES-128/192/
// 256 (FIPS 197), ARC4.
#include <gtest/gtest.h>

#include <host_console.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <varnu/crypto/aes.h>
#include <varnu/crypto/arc4.h>
#include <varnu/crypto/chacha.h>
#include <varnu/printk.h>

namespace {

using namespace varnu;

// Turns pairs of hex digits into bytes, so "10f1" gives 0x10, 0xf1. Spaces may stand between pairs
// only, and the digits must come in whole pairs: each byte moves s by two, and an odd digit at the
// end would carry it past the terminator.
std::vector<u8> hex(const char* s)
{
    std::vector<u8> v;
    for (; *s; s++) {
        if (*s == ' ')
            continue;
        v.push_back(u8(std::stoi(std::string(s, 2), nullptr, 16)));
        s++;
    }
    return v;
}

// Assembled byte by byte, so alignment and host byte order do not matter: 00 01 02 03 gives
// 0x03020100. The cast comes before each shift because a promoted int could overflow at << 24.
u32 le32(const u8* p)
{
    return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
}

// Constants, the key 00 01 .. 1f, then the given words 12..15.
void chacha_state(u32* st, u32 w12, u32 w13, u32 w14, u32 w15)
{
    const u32 c[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (int i = 0; i < 4; i++)
        st[i] = c[i];
    for (int i = 0; i < 8; i++) {
        // Word i takes key bytes 4i to 4i+3, so st[4] is 0x03020100 and st[11] is 0x1f1e1d1c.
        u8 k[4] = {u8(4 * i), u8(4 * i + 1), u8(4 * i + 2), u8(4 * i + 3)};
        st[4 + i] = le32(k);
    }
    st[12] = w12;
    st[13] = w13;
    st[14] = w14;
    st[15] = w15;
}

TEST(ChaCha, BlockFunctionTestVector)
{
    // Key 00..1f, block counter 1, nonce 00 00 00 09 00 00 00 4a 00 00 00 00.
    u32 st[16];
    // Nonce bytes are read low byte first too: 00 00 00 09 becomes 0x09000000.
    chacha_state(st, 1, 0x09000000, 0x4a000000, 0);
    u8 out[64];
    chacha_block_generic(st, out, 20);
    EXPECT_EQ(std::vector<u8>(out, out + 64),
              hex("10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
                  "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"));
    // The block function advances the counter in the caller's state, so a further call would give
    // the next block; the nonce beside it must stay as it was.
    EXPECT_EQ(st[12], 2u);
    EXPECT_EQ(st[13], 0x09000000u);
}

TEST(ChaCha, AllZeroKeyAndNonce)
{
    // The initializer names four words only; the other twelve, key, counter and nonce, are zeroed
    // by the language.
    u32 st[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    u8 out[64];
    chacha_block_generic(st, out, 20);
    EXPECT_EQ(std::vector<u8>(out, out + 64),
              hex("76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
                  "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"));
}

TEST(ChaCha, CounterWrapsWithoutCarry)
{
    u32 st[16];
    // The counter is word 12 alone. At 0xffffffff it goes to 0, and a carry would alter word 13,
    // which is nonce here.
    chacha_state(st, 0xffffffff, 0x12345678, 0, 0);
    u8 out[64];
    chacha_block_generic(st, out, 20);
    EXPECT_EQ(st[12], 0u);
    EXPECT_EQ(st[13], 0x12345678u);
}

TEST(ChaCha, HChaChaTestVector)
{
    // Key 00..1f, nonce 00 00 00 09 00 00 00 4a 00 00 00 00 31 41 59 27.
    u32 st[16];
    // There is no counter in this form: all of words 12 to 15 are nonce, the last one 31 41 59 27
    // read as 0x27594131.
    chacha_state(st, 0x09000000, 0x4a000000, 0, 0x27594131);
    u32 out[8];
    hchacha_block_generic(st, out, 20);
    std::vector<u8> bytes;
    // The result is eight words, written out low byte first to compare with the vector's bytes.
    for (u32 w : out)
        for (int i = 0; i < 4; i++)
            bytes.push_back(u8(w >> (8 * i)));
    EXPECT_EQ(bytes, hex("82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc"));
}

TEST(ChaCha, OddRoundCountsWarnOnceAndRunWholeDoubleRounds)
{
    std::string log;
    // The warning comes only once, so the capture has to be running before the first odd round
    // count; it ends before the log is read.
    std::optional<host::console_capture> capture(std::in_place, &log);

    u32 st[16];
    chacha_state(st, 7, 1, 2, 3);
    u8 r13[64], r14[64], r12[64], r0[64];
    chacha_block_generic(st, r13, 13);
    // Each call leaves the counter one higher. Putting 7 back gives every run the same input, so
    // that only the round count differs.
    st[12] = 7;
    chacha_block_generic(st, r14, 14);
    st[12] = 7;
    chacha_block_generic(st, r12, 12);
    st[12] = 7;
    chacha_block_generic(st, r0, 0);
    capture.reset();

    EXPECT_EQ(0, std::memcmp(r13, r14, 64)) << "13 rounds are 7 double rounds";
    EXPECT_NE(0, std::memcmp(r12, r14, 64));
    // No rounds: the feed-forward doubles every word.
    st[12] = 7;
    // Word 12, for example, must come out as 7 + 7 = 14.
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(le32(r0 + 4 * i), 2 * st[i]) << i;

    // Stopping here matters: npos + 1 is 0, so without a first match the second search would find
    // nothing either and pass.
    size_t first = log.find("WARNING");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("WARNING", first + 1), std::string::npos) << "warns only once";
}

TEST(Aes, Fips197ExampleVectors)
{
    const struct {
        const char* key;
        const char* ciphertext;
        // Zero marks a row with a ciphertext; any other value marks a key-expansion row, whose
        // ciphertext is null. The index is 4 * (rounds + 1) - 1: 43, 51 and 59 for 10, 12 and 14
        // rounds.
        unsigned last_word_index;
        u32 last_word;  // the final expanded key word, as FIPS 197 Appendix A writes it
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a", 0, 0},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191",
         0, 0},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "8ea2b7ca516745bfeafc49904b496089", 0, 0},
        {"2b7e151628aed2a6abf7158809cf4f3c", nullptr, 43, 0xb6630ca6},
        {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", nullptr, 51, 0x01002202},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", nullptr, 59,
         0x706c631e},
    };
    const std::vector<u8> pt = hex("00112233445566778899aabbccddeeff");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        std::vector<u8> key = hex(c.key);
        aes_key_schedule ctx;
        ASSERT_EQ(aes_expandkey(&ctx, key.data(), unsigned(key.size())), 0);
        EXPECT_EQ(ctx.key_bytes, key.size());
        // Key-expansion rows must leave the loop body here, before hex() is given their null
        // ciphertext.
        if (c.last_word_index) {
            u32 w = ctx.enc_schedule[c.last_word_index];
            // The word printed as b6630ca6 is held as 0xa60c63b6, hence the swap.
            EXPECT_EQ(__builtin_bswap32(w), c.last_word) << "round-key words are little-endian";
            continue;
        }
        u8 ct[16], back[16];
        aes_encrypt(&ctx, ct, pt.data());
        EXPECT_EQ(std::vector<u8>(ct, ct + 16), hex(c.ciphertext));
        aes_decrypt(&ctx, back, ct);
        EXPECT_EQ(std::vector<u8>(back, back + 16), pt);

        // In place, both ways.
        u8 buf[16];
        std::memcpy(buf, pt.data(), 16);
        // Source and destination are the same block, so the cipher must not overwrite input it has
        // yet to read.
        aes_encrypt(&ctx, buf, buf);
        EXPECT_EQ(0, std::memcmp(buf, ct, 16));
        aes_decrypt(&ctx, buf, buf);
        EXPECT_EQ(0, std::memcmp(buf, pt.data(), 16));
    }
}

TEST(Aes, AppendixBCipherExample)
{
    std::vector<u8> key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    std::vector<u8> in = hex("3243f6a8885a308d313198a2e0370734");
    aes_key_schedule ctx;
    ASSERT_EQ(aes_expandkey(&ctx, key.data(), 16), 0);
    u8 out[16];
    aes_encrypt(&ctx, out, in.data());
    EXPECT_EQ(std::vector<u8>(out, out + 16), hex("3925841d02dc09fbdc118597196a0b32"));
}

TEST(Aes, BadKeyLengthLeavesScheduleUntouched)
{
    // Sized for the longest length tried below, 33.
    u8 key[33] = {};
    for (unsigned len : {0u, 15u, 20u, 31u, 33u}) {
        aes_key_schedule ctx;
        // A known fill makes a partial write visible; the byte loop then covers the whole
        // structure, not just its key length.
        std::memset(&ctx, 0x5a, sizeof(ctx));
        EXPECT_EQ(aes_expandkey(&ctx, key, len), -22) << len;
        const u8* p = reinterpret_cast<const u8*>(&ctx);
        for (size_t i = 0; i < sizeof(ctx); i++)
            ASSERT_EQ(p[i], 0x5a) << "byte " << i << " changed for length " << len;
    }
}

TEST(Aes, SboxesAreInverse)
{
    // Fixed entries tie the tables to AES, since the loop below would accept any permutation with
    // its inverse.
    EXPECT_EQ(crypto_aes_sbox[0x00], 0x63);
    EXPECT_EQ(crypto_aes_sbox[0x53], 0xed);
    EXPECT_EQ(crypto_aes_inv_sbox[0x00], 0x52);
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(crypto_aes_inv_sbox[crypto_aes_sbox[i]], i);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(crypto_aes_sbox) % 32, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(crypto_aes_inv_sbox) % 32, 0u);
}

std::vector<u8> arc4(const std::string& key, const std::string& text)
{
    arc4_state st;
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns one.
    EXPECT_EQ(arc4_setkey(&st, reinterpret_cast<const u8*>(key.data()), unsigned(key.size())), 0);
    std::vector<u8> out(text.size());
    arc4_crypt(&st, out.data(), reinterpret_cast<const u8*>(text.data()), unsigned(text.size()));
    return out;
}

TEST(Arc4, PublishedVectors)
{
    EXPECT_EQ(arc4("Key", "Plaintext"), hex("bbf316e8d940af0ad3"));
    EXPECT_EQ(arc4("Wiki", "pedia"), hex("1021bf0420"));
    EXPECT_EQ(arc4("Secret", "Attack at dawn"), hex("4543cb48deea40ac797757fb1333"));
}

TEST(Arc4, StreamCarriesOverBetweenCalls)
{
    const std::string key = "a longer key for the split test";
    std::vector<u8> text(1000);
    for (size_t i = 0; i < text.size(); i++)
        text[i] = u8(i * 7);
    std::vector<u8> whole = arc4(key, std::string(text.begin(), text.end()));

    // Split 0 checks that an empty call leaves the keystream in place; 255 to 257 lie around the
    // 256-entry state, where its index wraps.
    for (unsigned split : {0u, 1u, 255u, 256u, 257u, 999u}) {
        arc4_state st;
        ASSERT_EQ(arc4_setkey(&st, reinterpret_cast<const u8*>(key.data()), unsigned(key.size())), 0);
        std::vector<u8> buf = text;
        // In place, in two calls.
        arc4_crypt(&st, buf.data(), buf.data(), split);
        // The same state goes on from the first call; setting the key again here would restart the
        // keystream.
        arc4_crypt(&st, buf.data() + split, buf.data() + split, unsigned(text.size()) - split);
        EXPECT_EQ(buf, whole) << "split at " << split;
    }
}

TEST(Arc4, EmptyKeyUsesItsFirstByte)
{
    const u8 key[1] = {0x42};
    arc4_state a, b;
    // The array holds a real byte although the length is 0, because that byte is still read.
    ASSERT_EQ(arc4_setkey(&a, key, 0), 0);
    ASSERT_EQ(arc4_setkey(&b, key, 1), 0);
    // Encrypting zeros yields the bare keystream, so equal outputs mean both keys set up the same
    // stream.
    u8 zero[32] = {}, ka[32], kb[32];
    arc4_crypt(&a, ka, zero, 32);
    arc4_crypt(&b, kb, zero, 32);
    EXPECT_EQ(0, std::memcmp(ka, kb, 32));
}

}  // namespace
