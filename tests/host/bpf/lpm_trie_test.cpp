// The prefix trie: creation checks, longest-prefix lookups over whole words and over data sizes
// that end in a half word or a byte, the nodes without values that updates add and deletes
// take away again, the full trie refusing even a replacement, the post-order walk of
// get-next-key, the key type's BTF check, and random changes checked against a plain list.
#include <gtest/gtest.h>

#include <host_bpf.h>
#include <host_cred.h>
#include <host_lpm_trie.h>
#include <varnu/bpf.h>
#include <varnu/btf.h>
#include <varnu/err.h>
#include <varnu/errno.h>

#include "../../../kernel/bpf/map_types.h"
#include "map_env.h"

#include <cstring>
#include <initializer_list>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace varnu {
namespace {

// Drives the trie map directly through the function pointers of trie_map_ops and compares each
// answer with a literal or a model. trie_create turns a trie_args, whose defaults describe a small
// valid map with four data bytes per key, into a bpf_attr and a live map. A Trie test must call
// make first, because put, del, get and walk all go through the map pointer it sets; TearDown
// gives that map back. Results are seen from two sides: lookups and the key walk show what a
// caller gets, while shape and the entry count show which nodes exist inside.
struct trie_args {
    u32 key_size = 8;
    u32 value_size = 4;
    u32 max_entries = 16;
    u32 flags = BPF_MAPF_NO_PREALLOC;
};

bpf_map* trie_create(const trie_args& t)
{
    ::bpf_attr attr{};
    attr.map_create.map_type = BPF_MAPTYPE_LPM_TRIE;
    attr.map_create.key_size = t.key_size;
    attr.map_create.value_size = t.value_size;
    attr.map_create.max_entries = t.max_entries;
    attr.map_create.map_flags = t.flags;
    bpf_map* map = trie_map_ops.alloc(&attr);
    // A refused creation comes back as an error encoded in the pointer, so the map may be written
    // to only after this check. The ops pointer is set here by hand, and all later calls on the
    // map need it.
    if (!IS_ERR(map))
        map->ops = &trie_map_ops;
    return map;
}

// A key: the prefix length, then the data bytes.
std::vector<u8> key(u32 prefixlen, std::initializer_list<u8> data)
{
    // The length goes in as a host-order u32 and the data as given, bits past the prefix included.
    // Nothing checks the size: the data must fill key_size - 4 bytes, so four for the default map.
    std::vector<u8> k(sizeof(u32));
    memcpy(k.data(), &prefixlen, sizeof(prefixlen));
    k.insert(k.end(), data);
    return k;
}

struct Trie : ::testing::Test {
    host::map_env env;
    bpf_map* map = nullptr;

    void make(const trie_args& t = {})
    {
        map = trie_create(t);
        ASSERT_FALSE(IS_ERR(map)) << PTR_ERR(map);
    }
    void TearDown() override
    {
        // The map is null when make never ran and an error pointer when creation was refused;
        // neither may be freed. The env member outlives this call, since the fixture is destroyed
        // after TearDown.
        if (map && !IS_ERR(map))
            host::bpf_map_free_unowned(map);
    }
    // The value is passed as the address of a u32, so maps used with this fixture must keep
    // value_size at 4.
    int put(const std::vector<u8>& k, u32 value, u64 flags = 0) { return map->ops->update(map, k.data(), &value, flags); }
    int del(const std::vector<u8>& k) { return map->ops->delete_elem(map, k.data()); }
    // The value found for `k`, or -1 when none is.
    long long get(const std::vector<u8>& k)
    {
        // The result is a long long so that -1 stays apart from every u32 value, 0xffffffff
        // included.
        void* v = map->ops->lookup(map, k.data());
        if (!v)
            return -1;
        u32 value;
        memcpy(&value, v, sizeof(value));
        return value;
    }
    // In the text a number is a node's prefix length, an i after it marks a node without a value,
    // and the parentheses hold the children for a next bit of 0 and of 1. A dash is a missing
    // child or an empty trie, so "16(24,-)" is a valued /16 with one /24 on its 0 side.
    std::string shape()
    {
        char buf[512];
        host::lpm_trie_shape(map, buf, sizeof(buf));
        return buf;
    }
    // Every key in get-next order from no key, as "prefix/len" with the data in hex.
    std::vector<std::string> walk()
    {
        std::vector<std::string> out;
        std::vector<u8> cur(map->key_size), next(map->key_size);
        const void* from = nullptr;
        int err;
        while ((err = map->ops->get_next_key(map, from, next.data())) == 0) {
            u32 len;
            memcpy(&len, next.data(), sizeof(len));
            std::string s;
            for (u32 i = 4; i < map->key_size; i++) {
                char b[4];
                snprintf(b, sizeof(b), "%02x", next[i]);
                s += b;
            }
            out.push_back(s + "/" + std::to_string(len));
            // Bounds a walk that would go round for ever. Leaving here keeps err at 0, so the
            // -ENOENT check after the loop fails.
            if (out.size() > 300)
                break;
            // The key just returned is copied so that the next call reads and writes separate
            // buffers.
            cur = next;
            from = cur.data();
        }
        EXPECT_EQ(err, -ENOENT);
        return out;
    }
};

// The key sizes stand on both sides of each limit: 5 and 260 pass, 4 and 261 fail, which is the
// 4-byte length plus 1 to 256 data bytes.
TEST(TrieCreate, RefusesBadAttributes)
{
    host::map_env env;
    struct {
        const char* name;
        trie_args args;
        int expect;
    } cases[] = {
        {"ok", {}, 0},
        {"without_no_prealloc", {.flags = 0}, -EINVAL},
        {"other_flag", {.flags = BPF_MAPF_NO_PREALLOC | BPF_MAPF_NO_COMMON_LRU}, -EINVAL},
        {"both_program_flags", {.flags = BPF_MAPF_NO_PREALLOC | BPF_MAPF_RDONLY_PROG | BPF_MAPF_WRONLY_PROG}, -EINVAL},
        {"program_read_only", {.flags = BPF_MAPF_NO_PREALLOC | BPF_MAPF_RDONLY_PROG}, 0},
        {"max_entries_0", {.max_entries = 0}, -EINVAL},
        {"key_4", {.key_size = 4}, -EINVAL},
        {"key_5", {.key_size = 5}, 0},
        {"key_260", {.key_size = 260}, 0},
        {"key_261", {.key_size = 261}, -EINVAL},
        {"value_0", {.value_size = 0}, -EINVAL},
        {"value_largest", {.value_size = 4194024, .max_entries = 1}, 0},
        {"value_past_largest", {.value_size = 4194025, .max_entries = 1}, -EINVAL},
    };
    for (const auto& c : cases) {
        bpf_map* map = trie_create(c.args);
        EXPECT_EQ(IS_ERR(map) ? PTR_ERR(map) : 0, c.expect) << c.name;
        if (!IS_ERR(map))
            host::bpf_map_free_unowned(map);
    }
    host::cred_scope cred;
    // The default attributes passed as the "ok" case above, so -EPERM here can only come from the
    // changed credentials.
    cred.unprivileged();
    bpf_map* map = trie_create({});
    EXPECT_EQ(IS_ERR(map) ? PTR_ERR(map) : 0, -EPERM);
}

// Each value equals its prefix length, except 99 for the /0, so the number returned names the
// prefix that won.
TEST_F(Trie, LookupAnswersWithTheLongestStoredPrefix)
{
    make();
    ASSERT_EQ(put(key(8, {10, 0, 0, 0}), 8), 0);
    ASSERT_EQ(put(key(16, {10, 1, 0, 0}), 16), 0);
    EXPECT_EQ(get(key(32, {10, 1, 2, 3})), 16);
    EXPECT_EQ(get(key(32, {10, 2, 0, 0})), 8);
    EXPECT_EQ(get(key(32, {11, 0, 0, 0})), -1);
    EXPECT_EQ(get(key(12, {10, 1, 2, 3})), 8) << "a shorter key prefix cannot reach the /16";
    EXPECT_EQ(get(key(16, {10, 1, 0xff, 0xff})), 16) << "bits past the key's prefix do not count";
    ASSERT_EQ(put(key(0, {0, 0, 0, 0}), 99), 0);
    EXPECT_EQ(get(key(32, {11, 0, 0, 0})), 99) << "the /0 covers everything";
    ASSERT_EQ(put(key(32, {10, 1, 2, 3}), 32), 0);
    EXPECT_EQ(get(key(32, {10, 1, 2, 3})), 32) << "a full-length match";
    EXPECT_EQ(get(key(32, {10, 1, 2, 4})), 16);
}

TEST_F(Trie, MatchesDataThatEndsInAHalfWordOrAByte)
{
    // 7 data bytes: one word, a half word and a byte are compared.
    make({.key_size = 4 + 7});
    ASSERT_EQ(put(key(50, {1, 2, 3, 4, 5, 0, 0xc0}), 50), 0);
    ASSERT_EQ(put(key(53, {1, 2, 3, 4, 5, 0, 0xc0}), 53), 0);
    ASSERT_EQ(put(key(36, {1, 2, 3, 4, 5, 0, 0}), 36), 0);
    // Bits count from the top of the first data byte, so bit 48 is the top bit of the last one.
    // Against the stored 0xc0 (11000000), 0xc8 (11001000) first differs at bit 52: the /53 fails
    // and the /50 still matches. 0x80 differs at bit 49, which leaves the /36. In the fifth byte
    // 0x0f differs from 5 at bit 36, just past the /36, while 0x10 differs at bit 35, inside it.
    const struct {
        const char* name;
        std::vector<u8> k;
        long long expect;
    } cases[] = {
        {"all_of_the_53", key(56, {1, 2, 3, 4, 5, 0, 0xc7}), 53},
        {"last_byte_bit_52", key(56, {1, 2, 3, 4, 5, 0, 0xc8}), 50},
        {"last_byte_bit_49", key(56, {1, 2, 3, 4, 5, 0, 0x80}), 36},
        {"half_word_bit_47", key(56, {1, 2, 3, 4, 5, 1, 0xc0}), 36},
        {"half_word_bit_36", key(56, {1, 2, 3, 4, 0x0f, 0, 0xc0}), 36},
        {"half_word_bit_35", key(56, {1, 2, 3, 4, 0x10, 0, 0xc0}), -1},
        {"first_word", key(56, {1, 2, 3, 5, 5, 0, 0xc0}), -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(get(c.k), c.expect) << c.name;
}

TEST_F(Trie, DivergingPrefixesShareANodeWithoutValueThatDeleteRemoves)
{
    make();
    ASSERT_EQ(put(key(24, {192, 168, 0, 0}), 1), 0);
    ASSERT_EQ(put(key(24, {192, 168, 1, 0}), 2), 0);
    // The third bytes 0 and 1 differ only in their last bit, bit 23, so the two prefixes share 23
    // bits and hang from a /23 that nobody stored.
    EXPECT_EQ(shape(), "23i(24,24)");
    EXPECT_EQ(host::lpm_trie_entries(map), 2u);
    EXPECT_EQ(get(key(23, {192, 168, 0, 0})), -1) << "the joining node has no value";
    EXPECT_EQ(del(key(23, {192, 168, 0, 0})), -ENOENT);
    EXPECT_EQ(del(key(24, {192, 168, 2, 0})), -ENOENT);
    // A length above the 32 data bits is an invalid argument, unlike a valid prefix that is merely
    // not stored.
    EXPECT_EQ(del(key(33, {192, 168, 0, 0})), -EINVAL);

    // The delete leaves the /23 with one child and no value, so it goes too and the other /24
    // moves up to the root.
    ASSERT_EQ(del(key(24, {192, 168, 1, 0})), 0);
    EXPECT_EQ(shape(), "24");
    EXPECT_EQ(host::lpm_trie_entries(map), 1u);
    EXPECT_EQ(get(key(32, {192, 168, 0, 9})), 1);
    EXPECT_EQ(get(key(32, {192, 168, 1, 9})), -1);
    ASSERT_EQ(del(key(24, {192, 168, 0, 0})), 0);
    EXPECT_EQ(shape(), "-");
    EXPECT_EQ(del(key(24, {192, 168, 0, 0})), -ENOENT) << "empty trie";
}

TEST_F(Trie, AncestorsAndDeletesKeepTheTrieShape)
{
    make();
    ASSERT_EQ(put(key(24, {192, 168, 0, 0}), 1), 0);
    ASSERT_EQ(put(key(16, {192, 168, 0, 0}), 2), 0);
    EXPECT_EQ(shape(), "16(24,-)") << "a new ancestor takes the slot";
    // The third byte 128 has bit 16 set, so this /24 takes the free 1 side of the /16 and no
    // joining node is needed.
    ASSERT_EQ(put(key(24, {192, 168, 128, 0}), 3), 0);
    EXPECT_EQ(shape(), "16(24,24)");

    // A node with two children only loses its value.
    ASSERT_EQ(del(key(16, {192, 168, 0, 0})), 0);
    EXPECT_EQ(shape(), "16i(24,24)");
    EXPECT_EQ(host::lpm_trie_entries(map), 2u);
    // 64 agrees with the /16 but with neither /24, and the /16 has no value now, so nothing is
    // found.
    EXPECT_EQ(get(key(32, {192, 168, 64, 1})), -1);
    EXPECT_EQ(get(key(32, {192, 168, 128, 1})), 3);
    // Putting the value back turns the node into a valued one again.
    ASSERT_EQ(put(key(16, {192, 168, 0, 0}), 4), 0);
    EXPECT_EQ(shape(), "16(24,24)");
    EXPECT_EQ(host::lpm_trie_entries(map), 3u);
    EXPECT_EQ(get(key(32, {192, 168, 64, 1})), 4);

    // A node with one child is replaced by it.
    ASSERT_EQ(del(key(24, {192, 168, 128, 0})), 0);
    ASSERT_EQ(del(key(16, {192, 168, 0, 0})), 0);
    EXPECT_EQ(shape(), "24");
    EXPECT_EQ(host::lpm_trie_entries(map), 1u);
}

TEST_F(Trie, UpdateRulesAndAFullTrie)
{
    make({.max_entries = 2});
    EXPECT_EQ(put(key(33, {1, 0, 0, 0}), 1), -EINVAL);
    EXPECT_EQ(put(key(8, {1, 0, 0, 0}), 1, 3), -EINVAL);
    // The flag lies in the upper half of the u64; a check of the low 32 bits alone would see 0 and
    // accept it.
    EXPECT_EQ(put(key(8, {1, 0, 0, 0}), 1, 1ull << 32), -EINVAL);
    ASSERT_EQ(put(key(8, {1, 0, 0, 0}), 1, BPF_ELEM_EXIST), 0) << "flag 2 inserts too";
    ASSERT_EQ(put(key(8, {1, 0, 0, 0}), 2, BPF_ELEM_NOEXIST), 0) << "flag 1 replaces too";
    EXPECT_EQ(get(key(32, {1, 2, 3, 4})), 2);
    EXPECT_EQ(host::lpm_trie_entries(map), 1u) << "a replacement adds no entry";

    ASSERT_EQ(put(key(8, {2, 0, 0, 0}), 3), 0);
    EXPECT_EQ(put(key(8, {3, 0, 0, 0}), 4), -ENOSPC);
    EXPECT_EQ(put(key(8, {2, 0, 0, 0}), 5), -ENOSPC) << "a full trie refuses even a replacement";
    EXPECT_EQ(get(key(32, {2, 2, 3, 4})), 3);
    // The first bytes 1 (00000001) and 2 (00000010) part at bit 6, hence the /6. This joining node
    // does not count against max_entries: three nodes exist in a trie limited to two entries, and
    // the refused updates left no trace.
    EXPECT_EQ(shape(), "6i(8,8)");
    EXPECT_EQ(host::lpm_trie_entries(map), 2u);
}

TEST_F(Trie, NextKeyWalksSpecificPrefixesBeforeTheirAncestors)
{
    make();
    std::vector<u8> out(map->key_size);
    EXPECT_EQ(map->ops->get_next_key(map, nullptr, out.data()), -ENOENT) << "empty trie";
    ASSERT_EQ(put(key(16, {192, 168, 0, 0}), 0), 0);
    ASSERT_EQ(put(key(24, {192, 168, 128, 0}), 0), 0);
    ASSERT_EQ(put(key(24, {192, 168, 1, 0}), 0), 0);
    ASSERT_EQ(put(key(24, {192, 168, 0, 0}), 0), 0);
    // The prefixes were stored in another order. The walk takes the 0 side, then the 1 side, then
    // the node itself, and passes over the valueless /23 that joins the first two keys.
    const std::vector<std::string> order = {"c0a80000/24", "c0a80100/24", "c0a88000/24", "c0a80000/16"};
    EXPECT_EQ(walk(), order);

    // A key that is not stored starts from the leftmost node again.
    const std::vector<std::vector<u8>> restarts = {
        key(24, {192, 168, 5, 0}),   // a stored prefix length, other bits
        key(23, {192, 168, 0, 0}),   // the node without a value
        key(40, {192, 168, 0, 0}),   // longer than the data
        key(8, {10, 0, 0, 0}),
    };
    for (const auto& k : restarts) {
        ASSERT_EQ(map->ops->get_next_key(map, k.data(), out.data()), 0);
        EXPECT_EQ(out, key(24, {192, 168, 0, 0})) << int(k[4]) << "." << int(k[6]);
    }
}

TEST_F(Trie, NextKeyWalksAChainOfEveryPrefixLength)
{
    make({.max_entries = 64});
    // Each prefix extends the one before, so the 33 nodes form a single chain, the deepest that 32
    // data bits allow. The data is all ones even for the /0, and the walk must return those bytes
    // as stored, not cut to the prefix.
    for (u32 len = 0; len <= 32; len++)
        ASSERT_EQ(put(key(len, {0xff, 0xff, 0xff, 0xff}), len), 0) << len;
    std::vector<std::string> expect;
    for (int len = 32; len >= 0; len--)
        expect.push_back("ffffffff/" + std::to_string(len));
    EXPECT_EQ(walk(), expect);
}

TEST_F(Trie, BtfKeyTypeMustBeAStructure)
{
    make();
    // The type kind sits from bit 24 of the info word: 1 is an integer, 4 a structure, here with
    // two members and the 8 bytes of the default key.
    const btf_type int_type = {0, 1u << 24, 4};
    const btf_type struct_type = {0, 4u << 24 | 2, 8};
    // Entry 0 stands for void; the object's ids are 1 (the int) and 2 (the structure).
    const btf_type* types[] = {&int_type, &int_type, &struct_type};
    btf b{};
    atomic_set(&b.refcnt, 1);
    b.types = types;
    b.nr_types = 2;
    b.types_size = 3;
    EXPECT_EQ(map->ops->check_btf(map, &b, 2, 1), 0);
    EXPECT_EQ(map->ops->check_btf(map, &b, 1, 1), -EINVAL);
    EXPECT_EQ(map->ops->check_btf(map, &b, 7, 1), -EINVAL) << "no such type";
}

// Random updates, deletes and lookups on 16-bit data against a plain list of prefixes: every
// answer, the entry count and the set and order of the walk must agree with it.
TEST_F(Trie, AgreesWithAListOfPrefixesUnderRandomChanges)
{
    constexpr u32 MAX = 40;
    make({.key_size = 6, .max_entries = MAX});
    // Keeps the top len bits of a 16-bit value: for length 5 the mask is 0xf800, so 0x2491 becomes
    // 0x2000.
    auto masked = [](u32 data, u32 len) { return len ? data & (0xffffu << (16 - len)) & 0xffffu : 0u; };
    auto k = [](u32 len, u32 data) { return key(len, {u8(data >> 8), u8(data)}); };
    // Masking the data makes prefixes that differ only past their length one entry, as they are in
    // the trie. The trie itself gets the unmasked bytes.
    std::map<std::pair<u32, u32>, u32> model;  // (length, masked data) -> value
    // The fixed seed repeats the same sequence on each run, so the round number in a failure is
    // enough to find it again.
    std::mt19937 rng(1234);
    for (int round = 0; round < 3000; round++) {
        u32 len = rng() % 17;
        // Few distinct data values, so that prefixes nest and share often.
        u32 data = (rng() % 8) * 0x2491u & 0xffff;
        // Flips up to two neighbouring bits of one of eight base values; a bit shifted past the
        // sixteenth is cut off below.
        data ^= u32(rng() % 4) << (rng() % 16);
        data &= 0xffff;
        auto at = std::make_pair(len, masked(data, len));
        switch (rng() % 3) {
        case 0: {
            u32 value = u32(rng());
            // Being full decides before the key does, so a stored prefix is refused as well. The
            // model changes only when the update is expected to succeed.
            int expect = model.size() == MAX ? -ENOSPC : 0;
            ASSERT_EQ(put(k(len, data), value), expect) << round;
            if (!expect)
                model[at] = value;
            break;
        }
        case 1:
            // erase returns how many entries it removed, so this one call both updates the model
            // and tells whether the prefix was stored.
            ASSERT_EQ(del(k(len, data)), model.erase(at) ? 0 : -ENOENT) << round;
            break;
        default: {
            long long expect = -1;
            // Tries the key's own length first and then shorter ones, so the first hit is the
            // longest match. Stored values are never negative here, so a negative expect means
            // nothing found yet.
            for (int l = int(len); l >= 0 && expect < 0; l--) {
                auto it = model.find({u32(l), masked(data, u32(l))});
                if (it != model.end())
                    expect = it->second;
            }
            ASSERT_EQ(get(k(len, data)), expect) << round << " " << len << "/" << data;
        }
        }
        ASSERT_EQ(host::lpm_trie_entries(map), model.size()) << round;
    }
    // The walk gives every stored prefix once, each before the prefixes that contain it.
    std::vector<std::pair<u32, u32>> seen;
    std::vector<u8> cur(map->key_size), next(map->key_size);
    const void* from = nullptr;
    // Allows one key more than the map can hold, so a walk that does not end still stops and then
    // fails the size comparison.
    while (map->ops->get_next_key(map, from, next.data()) == 0 && seen.size() <= MAX) {
        u32 len;
        memcpy(&len, next.data(), sizeof(len));
        seen.emplace_back(len, masked(u32(next[4]) << 8 | next[5], len));
        cur = next;
        from = cur.data();
    }
    ASSERT_EQ(seen.size(), model.size());
    for (size_t i = 0; i < seen.size(); i++) {
        EXPECT_TRUE(model.count(seen[i])) << seen[i].first << "/" << seen[i].second;
        // Fails if an earlier key is a shorter prefix containing a later one, such as a /8
        // returned before a /12 inside it.
        for (size_t j = 0; j < i; j++)
            EXPECT_FALSE(seen[j].first < seen[i].first && masked(seen[i].second, seen[j].first) == seen[j].second)
                << seen[j].first << "/" << seen[j].second << " came before " << seen[i].first << "/" << seen[i].second;
    }
}

}  // namespace
}  // namespace varnu
