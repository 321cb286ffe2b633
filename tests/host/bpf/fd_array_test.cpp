// Descriptor arrays through the system call. Program arrays: members are programs named by
// their descriptors; the first stored program fixes the type every later one must have, a
// refused program leaves the slot as it was and keeps no reference, and the last user
// reference of the map empties it. Arrays of maps: the program lookup and its emitted
// instruction sequence find the stored inner map.
#include "map_fd_fixture.h"
#include <uapi/varnu/resource.h>
#include <varnu/anon_inodes.h>
#include <varnu/bpf.h>
#include <varnu/idr.h>
#include <varnu/signal.h>
#include <host_bpf_env.h>

#include "map_env.h"

namespace varnu {
namespace {

struct FdArrayTest : BpfMapFdTest {
    static long create_prog_array(u32 max_entries) { return create(BPF_MAPTYPE_PROG_ARRAY, 4, max_entries); }
    static long store(long map_fd, u32 index, long member_fd)
    {
        u32 value = u32(member_fd);
        ::bpf_attr a{};
        a.elem.map_fd = u32(map_fd);
        a.elem.key = uptr(&index);
        a.elem.value = uptr(&value);
        return bpf(BPF_CMD_MAP_UPDATE, &a);
    }
    static long lookup_id(long map_fd, u32 index, u32* id)
    {
        ::bpf_attr a{};
        a.elem.map_fd = u32(map_fd);
        a.elem.key = uptr(&index);
        a.elem.value = uptr(id);
        return bpf(BPF_CMD_MAP_LOOKUP, &a);
    }
    // A one-instruction program of `type` behind a descriptor of its own, which holds its
    // only reference.
    static long program(u32 type, bpf_prog** out, u16 flags = 0)
    {
        bpf_prog* p = bpf_prog_alloc(bpf_prog_size(1), 0);
        if (!p)
            return -ENOMEM;
        p->type = type;
        p->flags |= flags;
        p->len = 1;
        p->insns[0] = bpf_asm::exit();
        *out = p;
        long fd = bpf_prog_install_fd(p);
        if (fd < 0)
            bpf_prog_free(p);
        return fd;
    }
    static int refs(const bpf_prog* p) { return atomic_read(&p->aux->refcnt); }
};

TEST_F(FdArrayTest, FirstProgramFixesTheMembersType)
{
    long map = create_prog_array(2);
    ASSERT_GE(map, 0);
    bpf_prog *first, *other, *overriding;
    long first_fd = program(BPF_PROGTYPE_SOCKET_FILTER, &first);
    long other_fd = program(BPF_PROGTYPE_TC_CLASSIFIER, &other);
    long overriding_fd = program(BPF_PROGTYPE_SOCKET_FILTER, &overriding, BPF_PROG_OVERRIDES_RETURN);
    ASSERT_GE(first_fd, 0);
    ASSERT_GE(other_fd, 0);
    ASSERT_GE(overriding_fd, 0);

    ASSERT_EQ(store(map, 0, first_fd), 0);
    EXPECT_EQ(refs(first), 2);  // the descriptor's and the slot's

    // Refused: another type, and a program that overrides return values even of the same type.
    // The slot stays empty and the refused program keeps only its descriptor's reference.
    EXPECT_EQ(store(map, 1, other_fd), -EINVAL);
    EXPECT_EQ(refs(other), 1);
    EXPECT_EQ(store(map, 1, overriding_fd), -EINVAL);
    EXPECT_EQ(refs(overriding), 1);
    u32 id = 77;
    EXPECT_EQ(lookup_id(map, 1, &id), -ENOENT);
    // A refused replacement leaves the member in place.
    EXPECT_EQ(store(map, 0, other_fd), -EINVAL);
    EXPECT_EQ(refs(first), 2);
    // A map descriptor names no program.
    EXPECT_EQ(store(map, 1, map), -EINVAL);

    // Storing the same program again releases the reference of the one it replaces.
    EXPECT_EQ(store(map, 1, first_fd), 0);
    EXPECT_EQ(refs(first), 3);
    EXPECT_EQ(store(map, 1, first_fd), 0);
    EXPECT_EQ(refs(first), 3);

    // The last user reference of the map empties it: the members' references go with it.
    close_fd(map);
    EXPECT_EQ(refs(first), 1);
    close_fd(first_fd);
    close_fd(other_fd);
    close_fd(overriding_fd);
}

TEST_F(FdArrayTest, ArrayOfMapsLookupFindsTheInnerMap)
{
    long inner = create(BPF_MAPTYPE_ARRAY, 8, 2);
    ASSERT_GE(inner, 0);
    long outer = create(BPF_MAPTYPE_ARRAY_OF_MAPS, 4, 3, inner);
    ASSERT_GE(outer, 0);
    ASSERT_EQ(store(outer, 1, inner), 0);

    bpf_map* outer_map = bpf_map_get_user_ref(int(outer));
    bpf_map* inner_map = bpf_map_get_user_ref(int(inner));
    ASSERT_FALSE(IS_ERR(outer_map));
    ASSERT_FALSE(IS_ERR(inner_map));
    for (u32 index : {0u, 1u, 2u, 3u, 0xffffffffu}) {
        void* want = index == 1 ? inner_map : nullptr;
        EXPECT_EQ(outer_map->ops->lookup(outer_map, &index), want) << index;
        EXPECT_EQ(host::run_gen_lookup(outer_map, index), uptr(want)) << index;
    }
    u32 id = 0;
    EXPECT_EQ(lookup_id(outer, 1, &id), 0);
    EXPECT_EQ(id, inner_map->id);
    bpf_map_put_user_ref(inner_map);
    bpf_map_put_user_ref(outer_map);
    close_fd(outer);
    close_fd(inner);
}

}  // namespace
}  // namespace varnu
