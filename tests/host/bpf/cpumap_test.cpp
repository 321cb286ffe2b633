// The CPU map's creation and update checks, short of making an entry (which starts a kernel
// thread: the emulator case covers that): capability, sizes and flags, the one-CPU limit,
// the update flags, the queue-size ceiling, and emptying slots.
#include <gtest/gtest.h>

#include <host_bpf.h>
#include <host_cred.h>
#include <uapi/varnu/capability.h>
#include <varnu/bpf.h>
#include <varnu/err.h>
#include <varnu/errno.h>

#include "../../../kernel/bpf/map_types.h"
#include "map_env.h"

namespace varnu {
namespace {

::bpf_attr attr_of(u32 max_entries, u32 key_size = 4, u32 value_size = 4, u32 flags = 0)
{
    ::bpf_attr attr{};
    attr.map_create.map_type = BPF_MAPTYPE_CPUMAP;
    attr.map_create.key_size = key_size;
    attr.map_create.value_size = value_size;
    attr.map_create.max_entries = max_entries;
    attr.map_create.map_flags = flags;
    return attr;
}

TEST(CpuMap, CreationChecks)
{
    host::map_env env;
    struct {
        const char* what;
        ::bpf_attr attr;
        bool sys_admin;
        long err;
    } cases[] = {
        {"CAP_NET_ADMIN is not enough", attr_of(1), false, -EPERM},
        {"two CPUs on a one-CPU system", attr_of(2), true, -E2BIG},
        {"no entries", attr_of(0), true, -EINVAL},
        {"value size 8", attr_of(1, 4, 8), true, -EINVAL},
        {"read-only descriptor flag", attr_of(1, 4, 4, BPF_MAPF_RDONLY), true, -EINVAL},
        {"NUMA-node flag", attr_of(1, 4, 4, BPF_MAPF_NUMA_NODE), true, 0},
    };
    for (auto& c : cases) {
        // The scope is rebuilt for each row and the set emptied before one capability is raised,
        // so a row runs with CAP_SYS_ADMIN or CAP_NET_ADMIN and never with both.
        host::cred_scope creds;
        creds.playing.cap_effective = __cap_empty_set;
        cap_raise(creds.playing.cap_effective, c.sys_admin ? CAP_SYS_ADMIN : CAP_NET_ADMIN);
        bpf_map* map = cpu_map_ops.alloc(&c.attr);
        // A refusal comes back as an error pointer, not as null; success is folded to 0 so that
        // one column can hold both outcomes.
        EXPECT_EQ(IS_ERR(map) ? PTR_ERR(map) : 0, c.err) << c.what;
        if (!IS_ERR(map)) {
            // alloc is called directly, so the test sets map->ops itself before the map goes to
            // the free helper.
            map->ops = &cpu_map_ops;
            host::bpf_map_free_unowned(map);
        }
    }
}

TEST(CpuMap, UpdateChecksAndEmptySlots)
{
    host::map_env env;
    ::bpf_attr attr = attr_of(1);
    bpf_map* map = cpu_map_ops.alloc(&attr);
    // Stop here on failure, since the lines below dereference map.
    ASSERT_FALSE(IS_ERR(map));
    map->ops = &cpu_map_ops;
    struct {
        const char* what;
        u32 key, qsize;
        u64 flags;
        int err;
    } cases[] = {
        {"queue size 16385", 0, 16385, 0, -EOVERFLOW},
        {"CPU past the map", 1, 64, 0, -E2BIG},
        {"no-exist flag", 0, 64, BPF_ELEM_NOEXIST, -EEXIST},
        {"flags above 2", 0, 64, 3, -EINVAL},
        {"flags high word", 0, 64, 1ull << 32, -EINVAL},
        {"queue size 0 empties", 0, 0, 0, 0},
        {"and so with the exist flag", 0, 0, BPF_ELEM_EXIST, 0},
    };
    // The rows share one map, so a refused update that left something behind would show up in the
    // lookup after it.
    for (auto& c : cases) {
        EXPECT_EQ(map->ops->update(map, &c.key, &c.qsize, c.flags), c.err) << c.what;
        // Slot 0 is looked up whatever key the row used, because it is the one slot a map of one
        // entry has.
        u32 key = 0;
        EXPECT_EQ(map->ops->lookup(map, &key), nullptr) << c.what;
    }
    // next starts at 7, a value the walk cannot give, so reading 0 later proves it was written.
    u32 key = 0, next = 7;
    EXPECT_EQ(map->ops->delete_elem(map, &key), 0);
    // Key 1 is past the map: delete answers -EINVAL where update answered -E2BIG for the same key.
    key = 1;
    EXPECT_EQ(map->ops->delete_elem(map, &key), -EINVAL);
    // A null key starts the walk, which yields index 0 although that slot is empty; after key 0,
    // the last index, it ends with -ENOENT.
    EXPECT_EQ(map->ops->get_next_key(map, nullptr, &next), 0);
    EXPECT_EQ(next, 0u);
    key = 0;
    EXPECT_EQ(map->ops->get_next_key(map, &key, &next), -ENOENT);
    host::bpf_map_free_unowned(map);
}

}  // namespace
}  // namespace varnu
