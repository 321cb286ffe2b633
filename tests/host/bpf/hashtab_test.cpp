// Hash map types: creation checks, a full table that still replaces, update flags over every
// type, failed LRU updates that give their element back, LRU eviction that spares recently used
// keys (through the lookup and through the emitted lookup sequence), per-CPU copies and reuse,
// the reproducible walk of zero-seed maps, and the hash of maps through the system call.
#include <gtest/gtest.h>

#include <host_bpf.h>
#include <host_cred.h>
#include <uapi/varnu/resource.h>
#include <varnu/bpf.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/signal.h>

#include "map_fd_fixture.h"
#include "map_env.h"

#include <cstring>
#include <set>
#include <vector>

namespace varnu {
namespace {

using create_args = host::map_create_args<BPF_MAPTYPE_HASH>;

// The hash of maps needs a template descriptor and goes through the system call below.
bpf_map* create(const create_args& a)
{
    return host::map_create_unowned(bpf_map_type_ops(a.type), a);
}

struct map_handle {
    bpf_map* map;
    explicit map_handle(const create_args& a) : map(create(a)) {}
    ~map_handle()
    {
        if (!IS_ERR(map))
            host::bpf_map_free_unowned(map);
        host::host_bpf_settle();
    }
    map_handle(const map_handle&) = delete;
    bool ok() const { return !IS_ERR(map); }
    int update(u32 key, u64 value, u64 flags = BPF_ELEM_ANY) { return map->ops->update(map, &key, &value, flags); }
    int del(u32 key) { return map->ops->delete_elem(map, &key); }
    void* lookup(u32 key) { return map->ops->lookup(map, &key); }
    // The value a lookup without side effects sees, or -1 when the key is absent.
    s64 value(u32 key)
    {
        void* v = map->ops->lookup_sys ? map->ops->lookup_sys(map, &key) : map->ops->lookup(map, &key);
        if (!v)
            return -1;
        u64 out;
        memcpy(&out, v, sizeof(out));
        return s64(out);
    }
    std::vector<u32> walk()
    {
        std::vector<u32> keys;
        u32 next;
        int err = map->ops->get_next_key(map, nullptr, &next);
        while (err == 0 && keys.size() < 1000) {
            keys.push_back(next);
            u32 cur = next;
            err = map->ops->get_next_key(map, &cur, &next);
        }
        EXPECT_EQ(err, -ENOENT);
        return keys;
    }
};

struct type_case {
    const char* name;
    u32 type;
    u32 flags;
};
const type_case all_types[] = {
    {"hash", BPF_MAPTYPE_HASH, 0},
    {"hash_no_prealloc", BPF_MAPTYPE_HASH, BPF_MAPF_NO_PREALLOC},
    {"percpu_hash", BPF_MAPTYPE_PERCPU_HASH, 0},
    {"percpu_hash_no_prealloc", BPF_MAPTYPE_PERCPU_HASH, BPF_MAPF_NO_PREALLOC},
    {"lru_hash", BPF_MAPTYPE_LRU_HASH, 0},
    {"lru_hash_own_lists", BPF_MAPTYPE_LRU_HASH, BPF_MAPF_NO_COMMON_LRU},
    {"lru_percpu_hash", BPF_MAPTYPE_LRU_PERCPU_HASH, 0},
};

bool is_lru(u32 type) { return type == BPF_MAPTYPE_LRU_HASH || type == BPF_MAPTYPE_LRU_PERCPU_HASH; }

TEST(HashMapCreate, ChecksAttributesInOrder)
{
    host::map_env env;
    struct create_case {
        const char* name;
        create_args args;
        int expect;
    } cases[] = {
        {"plain", {}, 0},
        {"unknown_flag", {.flags = 0x20}, -EINVAL},
        {"both_program_access_flags", {.flags = BPF_MAPF_RDONLY_PROG | BPF_MAPF_WRONLY_PROG}, -EINVAL},
        {"lru_without_prealloc", {.type = BPF_MAPTYPE_LRU_HASH, .flags = BPF_MAPF_NO_PREALLOC}, -ENOTSUPP},
        {"own_lru_lists_on_plain_hash", {.flags = BPF_MAPF_NO_COMMON_LRU}, -EINVAL},
        {"numa_node_0", {.flags = BPF_MAPF_NUMA_NODE, .numa_node = 0}, 0},
        {"percpu_numa_node_0", {.type = BPF_MAPTYPE_PERCPU_HASH, .flags = BPF_MAPF_NUMA_NODE, .numa_node = 0},
         -EINVAL},
        {"own_lru_lists_numa_node_0",
         {.type = BPF_MAPTYPE_LRU_HASH, .flags = BPF_MAPF_NO_COMMON_LRU | BPF_MAPF_NUMA_NODE, .numa_node = 0},
         -EINVAL},
        {"key_size_0", {.key_size = 0}, -EINVAL},
        {"value_size_0", {.value_size = 0}, -EINVAL},
        {"max_entries_0", {.max_entries = 0}, -EINVAL},
        {"key_size_512", {.key_size = 512}, 0},
        {"key_size_513", {.key_size = 513}, -E2BIG},
        {"bad_flag_before_big_key", {.key_size = 513, .flags = 0x20}, -EINVAL},
        {"value_4193767", {.value_size = 4193767, .max_entries = 1}, 0},
        {"value_4193768", {.value_size = 4193768, .max_entries = 1}, -E2BIG},
        {"of_maps_value_8", {.type = BPF_MAPTYPE_HASH_OF_MAPS, .value_size = 8}, -EINVAL},
        {"of_maps_value_4_own_lru_lists",
         {.type = BPF_MAPTYPE_HASH_OF_MAPS, .value_size = 4, .flags = BPF_MAPF_NO_COMMON_LRU}, -EINVAL},
    };
    for (const auto& c : cases) {
        ::bpf_attr attr = host::map_create_attr(c.args);
        EXPECT_EQ(bpf_map_type_ops(c.args.type)->alloc_check(&attr), c.expect) << c.name;
        if (c.expect || c.args.value_size > 4096)
            continue;
        map_handle m(c.args);
        EXPECT_TRUE(m.ok()) << c.name;
    }

    // Bucket counts that do not fit: rounded past 2^31, and above 2^30 - 1.
    for (u32 max_entries : {0x80000001u, 0x40000001u}) {
        map_handle m({.max_entries = max_entries, .flags = BPF_MAPF_NO_PREALLOC});
        ASSERT_FALSE(m.ok());
        EXPECT_EQ(PTR_ERR(m.map), -E2BIG) << max_entries;
    }
}

TEST(HashMapCreate, LruAndZeroSeedNeedAdministrator)
{
    host::map_env env;
    host::cred_scope creds;
    creds.unprivileged();
    struct cap_case {
        const char* name;
        create_args args;
        int expect;
    } cases[] = {
        {"lru", {.type = BPF_MAPTYPE_LRU_HASH}, -EPERM},
        {"lru_percpu", {.type = BPF_MAPTYPE_LRU_PERCPU_HASH}, -EPERM},
        {"lru_before_bad_flag", {.type = BPF_MAPTYPE_LRU_HASH, .flags = 0x20}, -EPERM},
        {"zero_seed", {.flags = BPF_MAPF_ZERO_SEED}, -EPERM},
        {"plain", {}, 0},
    };
    for (const auto& c : cases) {
        ::bpf_attr attr = host::map_create_attr(c.args);
        EXPECT_EQ(bpf_map_type_ops(c.args.type)->alloc_check(&attr), c.expect) << c.name;
    }
}

TEST(HashMapElements, FullTableRefusesNewKeysButStillReplaces)
{
    host::map_env env;
    for (const auto& t : all_types) {
        if (is_lru(t.type))
            continue;  // an LRU table never fills
        map_handle m({.type = t.type, .max_entries = 4, .flags = t.flags});
        ASSERT_TRUE(m.ok()) << t.name;
        for (u32 k = 0; k < 4; k++)
            EXPECT_EQ(m.update(k, 100 + k), 0) << t.name << " key " << k;
        EXPECT_EQ(m.update(4, 104), -E2BIG) << t.name;
        EXPECT_EQ(m.value(4), -1) << t.name;
        // Replacing every key of the full table, twice (the spare element goes round).
        for (u32 round = 0; round < 2; round++)
            for (u32 k = 0; k < 4; k++)
                EXPECT_EQ(m.update(k, 200 + 10 * round + k, BPF_ELEM_EXIST), 0) << t.name << " key " << k;
        for (u32 k = 0; k < 4; k++)
            EXPECT_EQ(m.value(k), s64(210 + k)) << t.name << " key " << k;
        EXPECT_EQ(m.del(2), 0) << t.name;
        EXPECT_EQ(m.update(4, 104), 0) << t.name;
        EXPECT_EQ(m.value(4), 104) << t.name;
        EXPECT_EQ(m.value(2), -1) << t.name;
        EXPECT_FALSE(irqs_disabled()) << t.name;
    }
}

TEST(HashMapElements, UpdateFlagsAndDelete)
{
    host::map_env env;
    for (const auto& t : all_types) {
        map_handle m({.type = t.type, .max_entries = 4, .flags = t.flags});
        ASSERT_TRUE(m.ok()) << t.name;
        ASSERT_EQ(m.update(1, 11), 0) << t.name;
        struct flag_case {
            const char* name;
            u32 key;
            u64 flags;
            int expect;
        } cases[] = {
            {"noexist_on_existing", 1, BPF_ELEM_NOEXIST, -EEXIST},
            {"exist_on_missing", 2, BPF_ELEM_EXIST, -ENOENT},
            {"three", 1, 3, -EINVAL},
            {"high_word", 1, 1ull << 32, -EINVAL},
            {"lock_without_spin_lock", 1, BPF_ELEM_LOCK, -EINVAL},
            {"exist_on_existing", 1, BPF_ELEM_EXIST, 0},
            {"noexist_on_missing", 2, BPF_ELEM_NOEXIST, 0},
        };
        u64 value = 20;
        for (const auto& c : cases) {
            value++;
            EXPECT_EQ(m.update(c.key, value, c.flags), c.expect) << t.name << " " << c.name;
            if (c.expect == 0)
                EXPECT_EQ(m.value(c.key), s64(value)) << t.name << " " << c.name;
            else
                EXPECT_NE(m.value(c.key), s64(value)) << t.name << " " << c.name;
        }
        EXPECT_EQ(m.del(3), -ENOENT) << t.name;
        EXPECT_EQ(m.del(1), 0) << t.name;
        EXPECT_EQ(m.del(1), -ENOENT) << t.name;
        EXPECT_EQ(m.value(1), -1) << t.name;
        EXPECT_EQ(m.value(2), 27) << t.name;
    }
}

TEST(HashMapElements, FailedLruUpdatesEvictNothing)
{
    host::map_env env;
    for (const auto& t : all_types) {
        if (!is_lru(t.type))
            continue;
        map_handle m({.type = t.type, .max_entries = 4, .flags = t.flags});
        ASSERT_TRUE(m.ok()) << t.name;
        for (u32 k = 0; k < 4; k++)
            ASSERT_EQ(m.update(k, k), 0) << t.name;
        // The table is full: an update that took an element before failing would evict a key,
        // and one that kept it would make every later update evict.
        for (int i = 0; i < 20; i++) {
            EXPECT_EQ(m.update(u32(i % 4), 99, BPF_ELEM_NOEXIST), -EEXIST) << t.name;
            EXPECT_EQ(m.update(10 + u32(i), 99, BPF_ELEM_EXIST), -ENOENT) << t.name;
        }
        for (u32 k = 0; k < 4; k++)
            EXPECT_EQ(m.value(k), s64(k)) << t.name << " key " << k;
    }
}

TEST(HashMapLru, EvictionSparesRecentlyUsedKeys)
{
    host::map_env env;
    struct lru_case {
        const char* name;
        u32 type;
        u32 flags;
        bool emitted;  // look up through the emitted sequence rather than the operation
    } cases[] = {
        {"common", BPF_MAPTYPE_LRU_HASH, 0, false},
        {"common_emitted", BPF_MAPTYPE_LRU_HASH, 0, true},
        {"own_lists", BPF_MAPTYPE_LRU_HASH, BPF_MAPF_NO_COMMON_LRU, false},
        {"own_lists_emitted", BPF_MAPTYPE_LRU_HASH, BPF_MAPF_NO_COMMON_LRU, true},
        {"percpu_common", BPF_MAPTYPE_LRU_PERCPU_HASH, 0, false},
        {"percpu_own_lists", BPF_MAPTYPE_LRU_PERCPU_HASH, BPF_MAPF_NO_COMMON_LRU, false},
    };
    for (const auto& c : cases) {
        map_handle m({.type = c.type, .max_entries = 8, .flags = c.flags});
        ASSERT_TRUE(m.ok()) << c.name;
        for (u32 k = 0; k < 8; k++)
            ASSERT_EQ(m.update(k, k), 0) << c.name;
        for (u32 k = 0; k < 4; k++) {
            if (c.emitted) {
                // The sequence alone marks the element: the system call's lookup does not.
                u32 key = k;
                void* want = m.map->ops->lookup_sys(m.map, &key);
                ASSERT_NE(want, nullptr) << c.name;
                EXPECT_EQ(host::run_gen_lookup(m.map, k), uptr(want)) << c.name;
            } else {
                EXPECT_NE(m.lookup(k), nullptr) << c.name;
            }
        }
        ASSERT_EQ(m.update(8, 8), 0) << c.name;
        EXPECT_EQ(m.value(8), 8) << c.name;
        for (u32 k = 0; k < 4; k++)
            EXPECT_EQ(m.value(k), s64(k)) << c.name << " key " << k;
        int gone = 0;
        for (u32 k = 4; k < 8; k++)
            gone += m.value(k) == -1;
        EXPECT_GE(gone, 1) << c.name;
        // The table never fills.
        for (u32 k = 100; k < 150; k++)
            ASSERT_EQ(m.update(k, k), 0) << c.name;
        EXPECT_LE(m.walk().size(), 8u) << c.name;
    }
}

TEST(HashMapLru, LookupFromTheSystemCallLeavesKeysUnmarked)
{
    host::map_env env;
    // Without a program lookup every element is as old as its insertion: the common form's
    // first eviction takes them all, the oldest first.
    map_handle m({.type = BPF_MAPTYPE_LRU_HASH, .max_entries = 8});
    ASSERT_TRUE(m.ok());
    for (u32 k = 0; k < 8; k++)
        ASSERT_EQ(m.update(k, k), 0);
    for (u32 k = 0; k < 4; k++)
        EXPECT_EQ(m.value(k), s64(k));
    ASSERT_EQ(m.update(8, 8), 0);
    EXPECT_EQ(m.value(0), -1);
    EXPECT_EQ(m.value(8), 8);
}

TEST(HashMapEmitted, SequencesGiveWhatTheLookupGives)
{
    host::map_env env;
    // Key sizes with and without rounding before the value.
    for (u32 type : {u32(BPF_MAPTYPE_HASH), u32(BPF_MAPTYPE_LRU_HASH)}) {
        for (u32 key_size : {4u, 8u, 13u}) {
            map_handle m({.type = type, .key_size = key_size, .max_entries = 4});
            ASSERT_TRUE(m.ok());
            u8 key[16] = {}, absent[16] = {};
            memset(key, 0x5a, key_size);
            absent[0] = 1;
            const u64 value = 0x1122334455667788ull;
            ASSERT_EQ(m.map->ops->update(m.map, key, &value, BPF_ELEM_ANY), 0);
            for (const u8* k : {static_cast<const u8*>(key), static_cast<const u8*>(absent)}) {
                void* want = m.map->ops->lookup_sys ? m.map->ops->lookup_sys(m.map, k) : m.map->ops->lookup(m.map, k);
                if (k == key)
                    ASSERT_NE(want, nullptr);
                EXPECT_EQ(host::run_gen_lookup(m.map, static_cast<const void*>(k)), uptr(want))
                    << type << " key size " << key_size;
            }
        }
    }
}

TEST(HashMapPercpu, AllCpuCopiesAndReusedElementsStartZeroed)
{
    host::map_env env;
    for (u32 type : {u32(BPF_MAPTYPE_PERCPU_HASH), u32(BPF_MAPTYPE_LRU_PERCPU_HASH)}) {
        // A 4-byte value: each CPU's slot in the system call's buffer is 8 bytes.
        map_handle m({.type = type, .value_size = 4, .max_entries = 1});
        ASSERT_TRUE(m.ok());
        u32 key = 1;
        const u32 in[2] = {0xaaaaaaaa, 0xbbbbbbbb};
        ASSERT_EQ(percpu_hash_copy_in(m.map, &key, in, BPF_ELEM_ANY), 0) << type;
        u32 out[2] = {};
        ASSERT_EQ(percpu_hash_copy_out(m.map, &key, out), 0) << type;
        EXPECT_EQ(out[0], in[0]) << type;
        EXPECT_EQ(out[1], in[1]) << type;
        EXPECT_EQ(percpu_hash_copy_in(m.map, &key, in, BPF_ELEM_LOCK), -EINVAL) << type;
        EXPECT_EQ(percpu_hash_copy_in(m.map, &key, in, BPF_ELEM_NOEXIST), -EEXIST) << type;

        // The one element comes back for another key, given one value from a program: the
        // rest of its slot must not show the old bytes.
        ASSERT_EQ(m.del(1), 0) << type;
        u32 key2 = 2, small = 0x11;
        ASSERT_EQ(m.map->ops->update(m.map, &key2, &small, BPF_ELEM_ANY), 0) << type;
        ASSERT_EQ(percpu_hash_copy_out(m.map, &key2, out), 0) << type;
        EXPECT_EQ(out[0], 0x11u) << type;
        EXPECT_EQ(out[1], 0u) << type;
        EXPECT_EQ(percpu_hash_copy_out(m.map, &key, out), -ENOENT) << type;
        // The program's lookup sees this CPU's copy.
        auto* mine = static_cast<u32*>(m.lookup(2));
        ASSERT_NE(mine, nullptr) << type;
        EXPECT_EQ(*mine, 0x11u) << type;
    }
}

TEST(HashMapWalk, ZeroSeedGivesOneOrderAndAMissingKeyRestarts)
{
    host::map_env env;
    const u32 keys[] = {5, 17, 3, 99, 42, 7, 64, 1000, 12, 8};
    std::vector<u32> orders[2];
    for (auto& order : orders) {
        map_handle m({.max_entries = 16, .flags = BPF_MAPF_ZERO_SEED});
        ASSERT_TRUE(m.ok());
        u32 first;
        EXPECT_EQ(m.map->ops->get_next_key(m.map, nullptr, &first), -ENOENT);
        for (u32 k : keys)
            ASSERT_EQ(m.update(k, k), 0);
        order = m.walk();
        EXPECT_EQ(std::set<u32>(order.begin(), order.end()), std::set<u32>(std::begin(keys), std::end(keys)));
        EXPECT_EQ(order.size(), std::size(keys));
        u32 missing = 123456, next = 0;
        ASSERT_EQ(m.map->ops->get_next_key(m.map, &missing, &next), 0);
        EXPECT_EQ(next, order[0]);
    }
    EXPECT_EQ(orders[0], orders[1]);
}

TEST(HashMapElements, SpinLockWordIsNeverOverwritten)
{
    host::map_env env;
    for (u32 flags : {0u, u32(BPF_MAPF_NO_PREALLOC)}) {
        map_handle m({.value_size = 12, .max_entries = 2, .flags = flags});
        ASSERT_TRUE(m.ok());
        m.map->spin_lock_off = 4;  // as the type information of such a value sets it
        u32 key = 1;
        const u32 in[3] = {0x11111111, 0xdeadbeef, 0x33333333};
        ASSERT_EQ(m.map->ops->update(m.map, &key, in, BPF_ELEM_ANY), 0);
        auto* v = static_cast<u32*>(m.lookup(1));
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v[0], 0x11111111u) << flags;
        EXPECT_EQ(v[1], 0u) << flags;
        EXPECT_EQ(v[2], 0x33333333u) << flags;

        // In place under the element's lock: the same value address, the lock word free again.
        const u32 in2[3] = {0x44444444, 0xdeadbeef, 0x55555555};
        EXPECT_EQ(m.map->ops->update(m.map, &key, in2, BPF_ELEM_EXIST | BPF_ELEM_LOCK), 0);
        EXPECT_EQ(m.lookup(1), v);
        EXPECT_EQ(v[0], 0x44444444u) << flags;
        EXPECT_EQ(v[1], 0u) << flags;
        u32 absent = 2;
        EXPECT_EQ(m.map->ops->update(m.map, &absent, in2, BPF_ELEM_EXIST | BPF_ELEM_LOCK), -ENOENT);
        EXPECT_EQ(m.map->ops->update(m.map, &key, in2, BPF_ELEM_NOEXIST | BPF_ELEM_LOCK), -EEXIST);
        EXPECT_FALSE(irqs_disabled());
    }
}

// ---- the hash of maps through the system call ----

struct HashOfMapsTest : BpfMapFdTest {
    static long elem(int cmd, long map_fd, u32 key, void* value, u64 flags = 0)
    {
        ::bpf_attr a{};
        a.elem.map_fd = u32(map_fd);
        a.elem.key = uptr(&key);
        a.elem.value = uptr(value);
        a.elem.flags = flags;
        return bpf(cmd, &a);
    }
    static long store(long map_fd, u32 key, long member_fd, u64 flags = 0)
    {
        u32 value = u32(member_fd);
        return elem(BPF_CMD_MAP_UPDATE, map_fd, key, &value, flags);
    }
    void check_one(u32 create_flags);
};

TEST_F(HashOfMapsTest, StoresInnerMapsByDescriptorAndReleasesThem)
{
    for (u32 flags : {0u, u32(BPF_MAPF_NO_PREALLOC)})
        check_one(flags);
}

void HashOfMapsTest::check_one(u32 flags)
{
    SCOPED_TRACE(flags);
    long inner = create(BPF_MAPTYPE_ARRAY, 8, 2);
    long other = create(BPF_MAPTYPE_ARRAY, 8, 3);  // does not match the template
    ASSERT_GE(inner, 0);
    ASSERT_GE(other, 0);
    long outer = create(BPF_MAPTYPE_HASH_OF_MAPS, 4, 2, inner, flags);
    ASSERT_GE(outer, 0);
    bpf_map* outer_map = bpf_map_get_user_ref(int(outer));
    bpf_map* inner_map = bpf_map_get_user_ref(int(inner));
    ASSERT_FALSE(IS_ERR(outer_map));
    ASSERT_FALSE(IS_ERR(inner_map));
    const int base = atomic_read(&inner_map->refcnt);

    ASSERT_EQ(store(outer, 7, inner), 0);
    EXPECT_EQ(atomic_read(&inner_map->refcnt), base + 1);
    EXPECT_EQ(store(outer, 8, other), -EINVAL);
    EXPECT_EQ(store(outer, 8, outer), -EINVAL);
    // Replacing releases the replaced reference; a refused update keeps none.
    ASSERT_EQ(store(outer, 7, inner), 0);
    EXPECT_EQ(atomic_read(&inner_map->refcnt), base + 1);
    EXPECT_EQ(store(outer, 7, inner, BPF_ELEM_NOEXIST), -EEXIST);
    EXPECT_EQ(atomic_read(&inner_map->refcnt), base + 1);
    ASSERT_EQ(store(outer, 8, inner), 0);
    EXPECT_EQ(store(outer, 9, inner), -E2BIG);  // full
    EXPECT_EQ(atomic_read(&inner_map->refcnt), base + 2);

    u32 id = 0;
    EXPECT_EQ(elem(BPF_CMD_MAP_LOOKUP, outer, 7, &id), 0);
    EXPECT_EQ(id, inner_map->id);
    EXPECT_EQ(elem(BPF_CMD_MAP_LOOKUP, outer, 9, &id), -ENOENT);
    for (u32 key : {7u, 9u}) {
        void* want = key == 7 ? inner_map : nullptr;
        EXPECT_EQ(outer_map->ops->lookup(outer_map, &key), want) << key;
        EXPECT_EQ(host::run_gen_lookup(outer_map, key), uptr(want)) << key;
    }

    EXPECT_EQ(elem(BPF_CMD_MAP_DELETE, outer, 8, nullptr), 0);
    EXPECT_EQ(elem(BPF_CMD_MAP_DELETE, outer, 8, nullptr), -ENOENT);
    EXPECT_EQ(atomic_read(&inner_map->refcnt), base + 1);

    // The outer map's free releases what it still holds.
    bpf_map_put_user_ref(outer_map);
    close_fd(outer);
    EXPECT_EQ(atomic_read(&inner_map->refcnt), base);
    bpf_map_put_user_ref(inner_map);
    close_fd(inner);
    close_fd(other);
}

}  // namespace
}  // namespace varnu
