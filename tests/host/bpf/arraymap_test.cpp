// Array map types: creation checks, the unprivileged rounding, element lookup, update flags,
// per-CPU copies, direct value access, the emitted lookup sequences run by the interpreter,
// and the descriptor arrays' slot rules over a small fixture object.
#include <gtest/gtest.h>

#include <host_bpf.h>
#include <host_cred.h>
#include <varnu/bpf.h>
#include <varnu/err.h>
#include <varnu/errno.h>

#include "../../../kernel/bpf/map_types.h"
#include "map_env.h"

#include <cstring>
#include <vector>

namespace varnu {
namespace {

// Returns the operations by map type, or null for a type outside this list. The callers use the
// result unchecked, so a new type needs its line here first.
const bpf_map_ops* ops_of(u32 type)
{
    switch (type) {
    case BPF_MAPTYPE_ARRAY: return &array_map_ops;
    case BPF_MAPTYPE_PERCPU_ARRAY: return &percpu_array_map_ops;
    case BPF_MAPTYPE_PROG_ARRAY: return &prog_array_map_ops;
    case BPF_MAPTYPE_PERF_EVENT_ARRAY: return &perf_event_array_map_ops;
    case BPF_MAPTYPE_CGROUP_ARRAY: return &cgroup_array_map_ops;
    case BPF_MAPTYPE_ARRAY_OF_MAPS: return &array_of_maps_map_ops;
    }
    return nullptr;
}

using create_args = host::map_create_args<BPF_MAPTYPE_ARRAY>;

::bpf_attr attr_of(const create_args& a)
{
    return host::map_create_attr(a);
}

bpf_map* create(const create_args& a)
{
    return host::map_create_unowned(ops_of(a.type), a);
}

// A created map, freed through its type when the case ends.
struct map_handle {
    // Holds an error pointer when creation failed, so a case checks IS_ERR before using the map,
    // and the destructor skips the free.
    bpf_map* map;
    explicit map_handle(const create_args& a) : map(create(a)) {}
    ~map_handle()
    {
        if (!IS_ERR(map))
            host::bpf_map_free_unowned(map);
    }
    // The generic map is embedded in the array record, so this steps back to the record around it.
    // It is valid only for a map that was created and is of an array type.
    bpf_array* array() const { return container_of(map, &bpf_array::map); }
    map_handle(const map_handle&) = delete;
};

// Calls the type's own lookup with the index as key. The result points into the map, so a write
// through it changes the element.
void* lookup(bpf_map* map, u32 index)
{
    return map->ops->lookup(map, &index);
}

int update(bpf_map* map, u32 index, const void* value, u64 flags)
{
    return map->ops->update(map, &index, value, flags);
}

struct create_case {
    const char* name;
    create_args args;
    int expect;
};

TEST(ArrayMapCreate, ChecksAttributesInOrder)
{
    host::map_env env;
    // A row names the attributes it is about; the others keep their defaults. The row
    // bad_before_big_value has two errors and expects -EINVAL, which shows that the key size is
    // checked before the value's upper limit. Per-CPU arrays accept the node flag with node -1
    // alone and ignore the node when the flag is absent.
    const create_case cases[] = {
        {"key_size_8", {.key_size = 8}, -EINVAL},
        {"value_size_0", {.value_size = 0}, -EINVAL},
        {"max_entries_0", {.max_entries = 0}, -EINVAL},
        {"value_4MiB_plus_1", {.value_size = 4194305, .max_entries = 1}, -E2BIG},
        {"value_4MiB", {.value_size = 4194304, .max_entries = 1}, 0},
        {"bad_before_big_value", {.key_size = 2, .value_size = 4194305}, -EINVAL},
        {"no_prealloc_flag", {.flags = BPF_MAPF_NO_PREALLOC}, -EINVAL},
        {"both_program_access_flags", {.flags = BPF_MAPF_RDONLY_PROG | BPF_MAPF_WRONLY_PROG}, -EINVAL},
        {"program_read_only", {.flags = BPF_MAPF_RDONLY_PROG}, 0},
        {"numa_node_0", {.flags = BPF_MAPF_NUMA_NODE, .numa_node = 0}, 0},
        {"percpu_numa_node_0",
         {.type = BPF_MAPTYPE_PERCPU_ARRAY, .flags = BPF_MAPF_NUMA_NODE, .numa_node = 0}, -EINVAL},
        {"percpu_numa_node_any",
         {.type = BPF_MAPTYPE_PERCPU_ARRAY, .flags = BPF_MAPF_NUMA_NODE, .numa_node = -1}, 0},
        {"percpu_node_without_flag", {.type = BPF_MAPTYPE_PERCPU_ARRAY, .numa_node = 0}, 0},
        {"prog_array_value_8", {.type = BPF_MAPTYPE_PROG_ARRAY, .value_size = 8}, -EINVAL},
        {"prog_array_value_4", {.type = BPF_MAPTYPE_PROG_ARRAY, .value_size = 4}, 0},
        {"prog_array_read_only_prog",
         {.type = BPF_MAPTYPE_PROG_ARRAY, .value_size = 4, .flags = BPF_MAPF_RDONLY_PROG}, -EINVAL},
        {"cgroup_array_write_only_prog",
         {.type = BPF_MAPTYPE_CGROUP_ARRAY, .value_size = 4, .flags = BPF_MAPF_WRONLY_PROG}, -EINVAL},
        {"perf_array_key_8", {.type = BPF_MAPTYPE_PERF_EVENT_ARRAY, .key_size = 8, .value_size = 4}, -EINVAL},
        {"perf_array_no_entries", {.type = BPF_MAPTYPE_PERF_EVENT_ARRAY, .value_size = 4, .max_entries = 0},
         -EINVAL},
    };
    for (const auto& c : cases) {
        ::bpf_attr attr = attr_of(c.args);
        EXPECT_EQ(ops_of(c.args.type)->alloc_check(&attr), c.expect) << c.name;
        // Refused attributes have nothing to create, and the accepted 4 MiB value is checked
        // without allocating it.
        if (c.expect || c.args.value_size > 4096)
            continue;
        map_handle m(c.args);
        EXPECT_FALSE(IS_ERR(m.map)) << c.name;
        if (!IS_ERR(m.map)) {
            EXPECT_EQ(m.map->max_entries, c.args.max_entries) << c.name;
            // Elements are spaced by the value size rounded up to 8, so the 4-byte values of a
            // program array also take 8 bytes each.
            EXPECT_EQ(m.array()->elem_size, bpf_round8(c.args.value_size)) << c.name;
        }
    }
}

TEST(ArrayMapCreate, UnprivilegedArrayIsRoundedButKeepsItsBound)
{
    host::map_env env;
    host::cred_scope creds;
    // Must come before the map is created, because the creator's rights decide whether the array
    // is rounded.
    creds.unprivileged();
    map_handle m({.value_size = 4, .max_entries = 5});
    ASSERT_FALSE(IS_ERR(m.map));
    EXPECT_TRUE(m.map->unpriv_array);
    // Five entries are rounded up to eight, so the mask is 7 and a masked index stays inside the
    // allocation. The bound itself remains 5: index 5 has memory behind it but is still refused.
    EXPECT_EQ(m.array()->index_mask, 7u);
    EXPECT_EQ(m.map->max_entries, 5u);
    // Room for eight values: the rounded area is writable to its end.
    memset(m.array()->value + 7 * 8, 0xa5, 8);

    u64 v = 1;
    EXPECT_NE(lookup(m.map, 4), nullptr);
    EXPECT_EQ(lookup(m.map, 5), nullptr);
    EXPECT_EQ(update(m.map, 5, &v, BPF_ELEM_ANY), -E2BIG);

    // Rounding 0x80000001 up to a power of two gives 2^32, which does not fit in 32 bits. The
    // creation has to fail and not wrap to a small array.
    map_handle huge({.value_size = 4, .max_entries = 0x80000001u});
    ASSERT_TRUE(IS_ERR(huge.map));
    EXPECT_EQ(PTR_ERR(huge.map), -E2BIG);
}

TEST(ArrayMapCreate, ChargeCoversTheCountAllocated)
{
    host::map_env env;
    // Five values of 1 KiB: the record and 5 KiB for a privileged creator, two pages; eight
    // values, three pages, for an unprivileged one.
    map_handle priv({.value_size = 1024, .max_entries = 5});
    ASSERT_FALSE(IS_ERR(priv.map));
    EXPECT_FALSE(priv.map->unpriv_array);
    // The mask is 7 here too, although just five values are allocated. It describes the room of
    // the array only when unpriv_array is set.
    EXPECT_EQ(priv.array()->index_mask, 7u);
    EXPECT_EQ(priv.map->memory.pages, 2u);

    // Declared after the first map, so that one is charged as a privileged creator's and the maps
    // below are not.
    host::cred_scope creds;
    creds.unprivileged();
    map_handle unpriv({.value_size = 1024, .max_entries = 5});
    ASSERT_FALSE(IS_ERR(unpriv.map));
    EXPECT_EQ(unpriv.map->memory.pages, 3u);

    // Per-CPU arrays also pay for every CPU's copy of every value.
    map_handle percpu({.type = BPF_MAPTYPE_PERCPU_ARRAY, .value_size = 1024, .max_entries = 8});
    ASSERT_FALSE(IS_ERR(percpu.map));
    // Eight is already a power of two, so rounding adds nothing. One CPU's copies take 8 * 1024
    // bytes, which is two pages, and the record with its pointers needs the third.
    EXPECT_EQ(percpu.map->memory.pages, 3u);
}

TEST(ArrayMapElements, ValuesAreEightByteAlignedAndZeroed)
{
    host::map_env env;
    // Three bytes round up to 8, so neighbouring values are 8 bytes apart even though a value is
    // shorter.
    map_handle m({.value_size = 3, .max_entries = 3});
    ASSERT_FALSE(IS_ERR(m.map));
    auto* v0 = static_cast<u8*>(lookup(m.map, 0));
    auto* v1 = static_cast<u8*>(lookup(m.map, 1));
    ASSERT_NE(v0, nullptr);
    EXPECT_EQ(v1 - v0, 8);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(v0) % 8, 0u);
    EXPECT_EQ(v0[0] | v0[1] | v0[2], 0);
}

TEST(ArrayMapElements, UpdateFlags)
{
    host::map_env env;
    map_handle m({.value_size = 8, .max_entries = 2});
    ASSERT_FALSE(IS_ERR(m.map));
    struct flag_case {
        const char* name;
        u32 index;
        u64 flags;
        // An array's elements exist from the start, so NOEXIST fails for any valid index. The row
        // flags_before_index has a bad flag and a bad index and expects -EINVAL, so the flags are
        // checked first; high_word shows that all 64 bits of them count.
        int expect;
    } cases[] = {
        {"any", 1, BPF_ELEM_ANY, 0},
        {"exist", 1, BPF_ELEM_EXIST, 0},
        {"noexist", 1, BPF_ELEM_NOEXIST, -EEXIST},
        {"noexist_with_lock", 1, BPF_ELEM_NOEXIST | BPF_ELEM_LOCK, -EEXIST},
        {"three", 1, 3, -EINVAL},
        {"eight", 1, 8, -EINVAL},
        {"high_word", 1, 1ull << 32, -EINVAL},
        {"flags_before_index", 2, 8, -EINVAL},
        {"index_past_end", 2, BPF_ELEM_ANY, -E2BIG},
        {"lock_without_spin_lock", 1, BPF_ELEM_LOCK, -EINVAL},
    };
    u64 value = 0;
    for (const auto& c : cases) {
        // A new value for each row, so that a refused update which wrote anyway would show up in
        // element 1.
        value++;
        EXPECT_EQ(update(m.map, c.index, &value, c.flags), c.expect) << c.name;
        if (c.expect == 0)
            EXPECT_EQ(*static_cast<u64*>(lookup(m.map, c.index)), value) << c.name;
        else
            EXPECT_NE(*static_cast<u64*>(lookup(m.map, 1)), value) << c.name;
    }
    EXPECT_EQ(*static_cast<u64*>(lookup(m.map, 0)), 0u);  // untouched by the others
}

TEST(ArrayMapElements, SpinLockWordIsNeverOverwritten)
{
    host::map_env env;
    map_handle m({.value_size = 12, .max_entries = 1});
    ASSERT_FALSE(IS_ERR(m.map));
    // Puts the lock in the second word of the value. It is set by hand because this map was
    // created without type information.
    m.map->spin_lock_off = 4;  // as the type information of such a value sets it
    auto* elem = static_cast<u32*>(lookup(m.map, 0));
    // Zero means that the lock is free. The inputs carry 0xdeadbeef in this place, so copying it
    // would leave a lock that looks taken.
    elem[1] = 0;
    const u32 in[3] = {0x11111111, 0xdeadbeef, 0x33333333};

    EXPECT_EQ(update(m.map, 0, in, BPF_ELEM_ANY), 0);
    EXPECT_EQ(elem[0], 0x11111111u);
    EXPECT_EQ(elem[1], 0u);
    EXPECT_EQ(elem[2], 0x33333333u);

    const u32 in2[3] = {0x44444444, 0xdeadbeef, 0x55555555};
    // The lock flag makes the copy run with the element's lock held. Afterwards the word must be
    // zero again and interrupts must be enabled, or the next user of the element would hang.
    EXPECT_EQ(update(m.map, 0, in2, BPF_ELEM_EXIST | BPF_ELEM_LOCK), 0);
    EXPECT_EQ(elem[0], 0x44444444u);
    EXPECT_EQ(elem[1], 0u);  // taken and released again
    EXPECT_EQ(elem[2], 0x55555555u);
    EXPECT_FALSE(irqs_disabled());
}

TEST(ArrayMapElements, DeleteAndNextKey)
{
    host::map_env env;
    map_handle m({.max_entries = 3});
    ASSERT_FALSE(IS_ERR(m.map));
    u32 key = 0;
    // Array elements always exist, so deleting one is an error and not a reset to zero.
    EXPECT_EQ(m.map->ops->delete_elem(m.map, &key), -EINVAL);

    struct next_case {
        const char* name;
        bool has_key;
        u32 key;
        int expect;
        // A null key starts at 0, the last index ends the walk with -ENOENT, and an index past the
        // end starts again at 0. The last row checks that the largest index is treated the same
        // way.
        u32 next;
    } cases[] = {
        {"no_key", false, 0, 0, 0},
        {"first", true, 0, 0, 1},
        {"middle", true, 1, 0, 2},
        {"last", true, 2, -ENOENT, 0},
        {"past_end", true, 3, 0, 0},
        {"far_past_end", true, 0xffffffffu, 0, 0},
    };
    for (const auto& c : cases) {
        // A pattern that no row expects, so a call that returns 0 without storing the next key is
        // noticed.
        u32 next = 0x5a5a5a5a;
        int err = m.map->ops->get_next_key(m.map, c.has_key ? &c.key : nullptr, &next);
        EXPECT_EQ(err, c.expect) << c.name;
        if (!err)
            EXPECT_EQ(next, c.next) << c.name;
    }
}

TEST(PercpuArrayMap, LookupUpdateAndSystemCallCopies)
{
    host::map_env env;
    map_handle m({.type = BPF_MAPTYPE_PERCPU_ARRAY, .value_size = 12, .max_entries = 2});
    ASSERT_FALSE(IS_ERR(m.map));
    const u32 v[3] = {1, 2, 3};
    EXPECT_EQ(update(m.map, 1, v, BPF_ELEM_ANY), 0);
    // Gives the copy of the CPU the case runs on, the same one the update above wrote.
    auto* copy = static_cast<u32*>(lookup(m.map, 1));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(memcmp(copy, v, sizeof(v)), 0);
    EXPECT_EQ(lookup(m.map, 2), nullptr);
    EXPECT_NE(lookup(m.map, 0), copy);
    EXPECT_EQ(update(m.map, 1, v, BPF_ELEM_LOCK), -EINVAL);
    EXPECT_EQ(update(m.map, 1, v, BPF_ELEM_NOEXIST), -EEXIST);

    // The system call's buffer holds each CPU's value rounded up to 8 bytes.
    u32 out[4] = {9, 9, 9, 9};
    u32 key = 1;
    EXPECT_EQ(percpu_array_copy_out(m.map, &key, out), 0);
    EXPECT_EQ(memcmp(out, v, sizeof(v)), 0);
    // The value has 12 bytes and its rounded form 16, so the fourth word is overwritten with the
    // zeroed padding.
    EXPECT_EQ(out[3], 0u);

    const u32 in[4] = {7, 8, 9, 10};
    key = 0;
    EXPECT_EQ(percpu_array_copy_in(m.map, &key, in, BPF_ELEM_EXIST), 0);
    // Copying in takes the rounded size as well: the comparison covers all 16 bytes, including the
    // word past the 12-byte value.
    EXPECT_EQ(memcmp(lookup(m.map, 0), in, sizeof(in)), 0);

    struct copy_case {
        const char* name;
        u32 key;
        u64 flags;
        int expect;
    } cases[] = {
        {"lock_bit", 0, BPF_ELEM_LOCK, -EINVAL},
        {"high_word", 0, 1ull << 32, -EINVAL},
        {"past_end", 2, BPF_ELEM_ANY, -E2BIG},
        {"noexist", 0, BPF_ELEM_NOEXIST, -EEXIST},
    };
    for (const auto& c : cases)
        EXPECT_EQ(percpu_array_copy_in(m.map, &c.key, in, c.flags), c.expect) << c.name;
    key = 2;
    // An index past the end is -ENOENT when reading but -E2BIG in the table above when writing.
    EXPECT_EQ(percpu_array_copy_out(m.map, &key, out), -ENOENT);
}

TEST(ArrayMapDirectValue, OnlySingleElementArrays)
{
    host::map_env env;
    map_handle two({.value_size = 8, .max_entries = 2});
    ASSERT_FALSE(IS_ERR(two.map));
    u64 addr = 0;
    u32 off = 0;
    // With more than one element a fixed address could not stand for the map's value, so both
    // directions are refused.
    EXPECT_EQ(two.map->ops->direct_value_addr(two.map, &addr, 0), -ENOTSUPP);
    EXPECT_EQ(two.map->ops->direct_value_meta(two.map, 0, &off), -ENOTSUPP);

    map_handle one({.value_size = 12, .max_entries = 1});
    ASSERT_FALSE(IS_ERR(one.map));
    const bpf_map_ops* ops = one.map->ops;
    EXPECT_EQ(ops->direct_value_addr(one.map, &addr, 12), -EINVAL);
    // The offset is checked but not added: for offset 11, the last byte of the value, the address
    // returned is still the start of the element. The caller adds the offset itself.
    ASSERT_EQ(ops->direct_value_addr(one.map, &addr, 11), 0);
    u64 base = reinterpret_cast<uintptr_t>(lookup(one.map, 0));
    EXPECT_EQ(addr, base);

    // The reverse direction turns an address back into an offset. Its bound is the element's
    // rounded size of 16, not the value's 12, so 15 is accepted and 16 is not.
    EXPECT_EQ(ops->direct_value_meta(one.map, base + 5, &off), 0);
    EXPECT_EQ(off, 5u);
    EXPECT_EQ(ops->direct_value_meta(one.map, base + 15, &off), 0);  // inside the rounded element
    EXPECT_EQ(off, 15u);
    EXPECT_EQ(ops->direct_value_meta(one.map, base + 16, &off), -ENOENT);
    EXPECT_EQ(ops->direct_value_meta(one.map, base - 1, &off), -ENOENT);
}

TEST(ArrayMapGenLookup, SequenceFindsWhatLookupFinds)
{
    host::map_env env;
    struct gen_case {
        const char* name;
        bool unprivileged;
        u32 value_size;  // 8 and 16 shift, 24 multiplies
        u32 max_entries;
    } cases[] = {
        {"shift", false, 8, 3},
        {"shift_16", false, 16, 5},
        {"multiply", false, 24, 3},
        {"unprivileged_mask", true, 24, 5},
    };
    for (const auto& c : cases) {
        // Made anew in each round, ahead of the map, so that the rights chosen for one row do not
        // carry over to the next.
        host::cred_scope creds;
        if (c.unprivileged)
            creds.unprivileged();
        map_handle m({.value_size = c.value_size, .max_entries = c.max_entries});
        ASSERT_FALSE(IS_ERR(m.map)) << c.name;
        // Covers both ends of the array, the first index past it and the largest one. For the
        // unprivileged row, 5 + 2 = 7 lies inside the rounded allocation, so the sequence must
        // compare with max_entries and not rely on the mask to give null.
        for (u32 index : {0u, 1u, c.max_entries - 1, c.max_entries, c.max_entries + 2, 0xffffffffu})
            EXPECT_EQ(host::run_gen_lookup(m.map, index), reinterpret_cast<uintptr_t>(lookup(m.map, index)))
                << c.name << " index " << index;
    }
}

// ---- Descriptor arrays ----

// Stands in for the objects a descriptor names: "descriptor" n is object n of the pool.
struct member {
    u32 id;
    // Counts releases, so a case can tell a member that was released once from one that was kept
    // or released twice.
    int puts;
};
member pool[4];

void* pool_get(bpf_map*, filp*, int fd)
{
    // Returns an error pointer, not null, as the update code passes that error on to its caller.
    if (fd < 0 || fd >= 4)
        return ERR_PTR<void>(-EBADF);
    return &pool[fd];
}
void pool_put(void* ptr) { static_cast<member*>(ptr)->puts++; }
u32 pool_id(void* ptr) { return static_cast<member*>(ptr)->id; }

struct fd_array_fixture : ::testing::Test {
    host::map_env env;
    // A copy, so that replacing callbacks leaves the shared table as it is. It is declared before
    // the map because members are destroyed in reverse order and the map still points at it when
    // it is freed.
    bpf_map_ops ops = prog_array_map_ops;
    map_handle m{{.type = BPF_MAPTYPE_PROG_ARRAY, .value_size = 4, .max_entries = 3}};

    void SetUp() override
    {
        ASSERT_FALSE(IS_ERR(m.map));
        ops.fd_get = pool_get;
        ops.fd_put = pool_put;
        ops.fd_sys_lookup = pool_id;
        m.map->ops = &ops;
        // The pool is shared by the cases, so the counts have to start from zero each time. Ids
        // are 100 + n to differ from the descriptors.
        for (u32 i = 0; i < 4; i++)
            pool[i] = {100 + i, 0};
    }
    void TearDown() override
    {
        if (!IS_ERR(m.map))
            ops.release_uref(m.map);  // empties the slots before the free
    }
    // Passes index and descriptor by address, as the update expects, with no file for the map; the
    // fixture's pool_get ignores that file.
    int store(u32 index, u32 fd, u64 flags = BPF_ELEM_ANY) { return fd_array_update_fd(m.map, nullptr, &index, &fd, flags); }
    int id_at(u32 index, u32* id) { return fd_array_lookup_id(m.map, &index, id); }
    int remove(u32 index) { return ops.delete_elem(m.map, &index); }
};

TEST_F(fd_array_fixture, StoreReplaceAndReportIds)
{
    u32 id = 0;
    EXPECT_EQ(id_at(0, &id), -ENOENT);
    EXPECT_EQ(store(0, 1), 0);
    EXPECT_EQ(id_at(0, &id), 0);
    EXPECT_EQ(id, 101u);
    // The new member goes in before the old one is released, so the slot changes from 1 to 2 and
    // exactly one put is counted, on member 1.
    EXPECT_EQ(store(0, 2), 0);  // the displaced member is released
    EXPECT_EQ(pool[1].puts, 1);
    EXPECT_EQ(pool[2].puts, 0);
    EXPECT_EQ(id_at(0, &id), 0);
    EXPECT_EQ(id, 102u);
    EXPECT_EQ(id_at(3, &id), -ENOENT);

    struct store_case {
        const char* name;
        u32 index;
        u32 fd;
        u64 flags;
        int expect;
    } cases[] = {
        {"noexist_flag", 1, 1, BPF_ELEM_NOEXIST, -EINVAL},
        {"exist_flag", 1, 1, BPF_ELEM_EXIST, -EINVAL},
        {"past_end", 3, 1, BPF_ELEM_ANY, -E2BIG},
        {"get_error_unchanged", 1, 9, BPF_ELEM_ANY, -EBADF},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(store(c.index, c.fd, c.flags), c.expect) << c.name;
        // Slot 1 has to be empty after each refused store, so no row can leave a member behind for
        // the next.
        EXPECT_EQ(id_at(1, &id), -ENOENT) << c.name;
    }
    // Programs cannot look members up.
    u32 key = 0;
    // Goes through the type's own table. The answer is an error pointer, so a null check alone
    // would take it for a member.
    void* r = prog_array_map_ops.lookup(m.map, &key);
    ASSERT_TRUE(IS_ERR(r));
    EXPECT_EQ(PTR_ERR(r), -EOPNOTSUPP);
}

TEST_F(fd_array_fixture, DeleteAndClearReleaseMembers)
{
    EXPECT_EQ(remove(1), -ENOENT);
    EXPECT_EQ(remove(3), -E2BIG);
    ASSERT_EQ(store(1, 3), 0);
    EXPECT_EQ(remove(1), 0);
    EXPECT_EQ(pool[3].puts, 1);
    // The first delete emptied the slot, so the second finds nothing and must not release the
    // member again.
    EXPECT_EQ(remove(1), -ENOENT);
    EXPECT_EQ(pool[3].puts, 1);

    ASSERT_EQ(store(0, 0), 0);
    ASSERT_EQ(store(2, 2), 0);
    // Dropping the last user reference empties all slots, including those no one deleted, and
    // releases each stored member once.
    ops.release_uref(m.map);
    EXPECT_EQ(pool[0].puts, 1);
    EXPECT_EQ(pool[2].puts, 1);
    u32 id;
    EXPECT_EQ(id_at(0, &id), -ENOENT);
    EXPECT_EQ(id_at(2, &id), -ENOENT);
}

TEST(FdArrayTypes, PerfEventAndCgroupArrays)
{
    host::map_env env;
    // No descriptor names a performance event here: every store is refused.
    map_handle perf({.type = BPF_MAPTYPE_PERF_EVENT_ARRAY, .value_size = 4, .max_entries = 2});
    ASSERT_FALSE(IS_ERR(perf.map));
    u32 key = 0, fd = 0;
    EXPECT_EQ(fd_array_update_fd(perf.map, nullptr, &key, &fd, BPF_ELEM_ANY), -EINVAL);
    perf.map->ops->release(perf.map, nullptr);
    u32 id;
    // These two types have no ids to report, so the lookup fails with -ENOTSUPP whether or not the
    // slot holds something.
    EXPECT_EQ(fd_array_lookup_id(perf.map, &key, &id), -ENOTSUPP);

    map_handle cg({.type = BPF_MAPTYPE_CGROUP_ARRAY, .value_size = 4, .max_entries = 2});
    ASSERT_FALSE(IS_ERR(cg.map));
    EXPECT_EQ(fd_array_lookup_id(cg.map, &key, &id), -ENOTSUPP);
    EXPECT_EQ(cg.map->ops->delete_elem(cg.map, &key), -ENOENT);
    void* r = cg.map->ops->lookup(cg.map, &key);
    // PTR_ERR is meaningful only for an error pointer; any other result is turned into 0, which
    // makes the comparison fail.
    EXPECT_EQ(IS_ERR(r) ? PTR_ERR(r) : 0, -EOPNOTSUPP);
}

}  // namespace
}  // namespace varnu
