// The bpf system call: the record's size and zero-tail rules, the privilege switch and the
// per-command capability order, map create's refusals (with every allocation and charge
// returned), the element commands on a small map type of the test's own, freezing, the
// descriptor modes, the id walk, map descriptors by id and the information command.
#include "bpf_fd_fixture.h"

#include <uapi/varnu/resource.h>
#include <varnu/anon_inodes.h>
#include <varnu/bpf.h>
#include <varnu/idr.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/user_record.h>

#include <host_bpf.h>
#include <host_bpf_env.h>
#include <host_cred.h>
#include <host_uaccess.h>

#include "../../../kernel/bpf/syscall.h"

namespace varnu {
namespace {

// The test's map type: max_entries slots of value_size bytes under a 4-byte index, charged
// like a real type. Value sizes above 64 are refused with -E2BIG, other key sizes -EINVAL.
struct slot_map {
    bpf_map map;
    u8* present;
    u8* values;
};

constexpr u32 TEST_TYPE = 17;  // an entry the table leaves empty

int slot_check(const ::bpf_attr* attr)
{
    const auto& a = attr->map_create;
    if (a.key_size != 4 || a.value_size == 0 || a.max_entries == 0 || a.max_entries > 64)
        return -EINVAL;
    if (a.value_size > 64)
        return -E2BIG;
    return 0;
}

bpf_map* slot_alloc(const ::bpf_attr* attr)
{
    const auto& a = attr->map_create;
    u64 size = sizeof(slot_map) + u64(a.max_entries) * (1 + a.value_size);
    bpf_map_charge mem{};
    int err = bpf_map_charge_memlock(&mem, size);
    if (err)
        return ERR_PTR<bpf_map>(err);
    auto* m = static_cast<slot_map*>(bpf_map_mem_alloc(size, -1));
    if (!m) {
        bpf_map_uncharge_memlock(&mem);
        return ERR_PTR<bpf_map>(-ENOMEM);
    }
    bpf_map_fill_from_attr(&m->map, attr);
    bpf_map_charge_move(&m->map.memory, &mem);
    m->present = reinterpret_cast<u8*>(m + 1);
    m->values = m->present + a.max_entries;
    return &m->map;
}

slot_map* slots(bpf_map* map) { return container_of(map, &slot_map::map); }

void slot_free(bpf_map* map) { bpf_map_mem_free(slots(map)); }

void* slot_lookup(bpf_map* map, const void* key)
{
    u32 i = *static_cast<const u32*>(key);
    if (i >= map->max_entries || !slots(map)->present[i])
        return nullptr;
    return slots(map)->values + i * map->value_size;
}

int slot_update(bpf_map* map, const void* key, const void* value, u64 flags)
{
    u32 i = *static_cast<const u32*>(key);
    if (i >= map->max_entries)
        return -E2BIG;
    slots(map)->present[i] = 1;
    memcpy(slots(map)->values + i * map->value_size, value, map->value_size);
    return 0;
}

int slot_delete(bpf_map* map, const void* key)
{
    u32 i = *static_cast<const u32*>(key);
    if (i >= map->max_entries || !slots(map)->present[i])
        return -ENOENT;
    slots(map)->present[i] = 0;
    return 0;
}

int slot_next_key(bpf_map* map, const void* key, void* next)
{
    u32 from = key ? *static_cast<const u32*>(key) + 1 : 0;
    for (u32 i = from; i < map->max_entries; i++)
        if (slots(map)->present[i]) {
            *static_cast<u32*>(next) = i;
            return 0;
        }
    return -ENOENT;
}

const bpf_map_ops slot_ops = {
    .alloc_check = slot_check,
    .alloc = slot_alloc,
    .free = slot_free,
    .get_next_key = slot_next_key,
    .lookup = slot_lookup,
    .update = slot_update,
    .delete_elem = slot_delete,
};

::bpf_attr create_attr(u32 value_size = 8, u32 max_entries = 4, u32 flags = 0, const char* name = "slots")
{
    ::bpf_attr a{};
    a.map_create.map_type = TEST_TYPE;
    a.map_create.key_size = 4;
    a.map_create.value_size = value_size;
    a.map_create.max_entries = max_entries;
    a.map_create.map_flags = flags;
    strncpy(a.map_create.map_name, name, sizeof(a.map_create.map_name));
    return a;
}

struct BpfSyscallTest : BpfFdTest {
    const bpf_map_ops* saved_type = nullptr;
    long locked_before = 0;
    rlimit saved_memlock{};

    void SetUp() override
    {
        BpfFdTest::SetUp();
        saved_type = host::bpf_map_type_swap(TEST_TYPE, &slot_ops);
        locked_before = atomic_read(&root_user_record.locked_vm);
        saved_memlock = current->signal->rlim[RLIMIT_MEMLOCK];
    }
    void TearDown() override
    {
        current->signal->rlim[RLIMIT_MEMLOCK] = saved_memlock;
        unprivileged_bpf_disabled = 0;
        BpfFdTest::TearDown();  // closes the descriptors and runs the deferred frees
        host::bpf_map_type_swap(TEST_TYPE, saved_type);
        EXPECT_EQ(atomic_read(&root_user_record.locked_vm), locked_before) << "locked memory left charged";
    }

    static long bpf(int cmd, ::bpf_attr* a, u32 size = sizeof(::bpf_attr))
    {
        return bpf_syscall(cmd, a, size);
    }
    static long create(::bpf_attr a) { return bpf(BPF_CMD_MAP_CREATE, &a); }
    static long freeze(long fd)
    {
        ::bpf_attr a{};
        a.freeze.map_fd = u32(fd);
        return bpf(BPF_CMD_MAP_FREEZE, &a);
    }
    static long next_id(int cmd, u32 start, u32* out)
    {
        ::bpf_attr a{};
        a.next_id.start_id = start;
        long r = bpf(cmd, &a);
        *out = a.next_id.next_id;
        return r;
    }
    static long fd_by_id(u32 id, u32 open_flags = 0)
    {
        ::bpf_attr a{};
        a.by_id.id = id;
        a.by_id.open_flags = open_flags;
        return bpf(BPF_CMD_MAP_FD_BY_ID, &a);
    }
    static u32 id_of(long fd)
    {
        ::bpf_map_info mi{};
        EXPECT_EQ(info(fd, &mi, sizeof(mi)), 0);
        return mi.id;
    }
};

TEST_F(BpfSyscallTest, RecordSizeRules)
{
    // The record is 112 bytes; longer ones pass only with a zero excess, up to one page.
    static u8 page[8192];
    memset(page, 0, sizeof(page));
    u32 id;
    struct {
        u32 size;
        int poke;  // offset made non-zero, or -1
        long want;
    } cases[] = {
        {0, -1, -ENOENT},       // all zeros: map ids above 0, none exist
        {112, -1, -ENOENT},
        {113, -1, -ENOENT},
        {113, 112, -E2BIG},
        {4096, -1, -ENOENT},
        {4096, 4095, -E2BIG},
        {4097, -1, -E2BIG},
    };
    for (auto& c : cases) {
        memset(page, 0, sizeof(page));
        if (c.poke >= 0)
            page[c.poke] = 1;
        EXPECT_EQ(bpf_syscall(BPF_CMD_MAP_NEXT_ID, page, c.size), c.want) << c.size << " " << c.poke;
    }
    // A tail that cannot be read faults; the command number is checked after the record.
    {
        memset(page, 0, sizeof(page));
        host::fault_window w(page + 200, 4);
        EXPECT_EQ(bpf_syscall(BPF_CMD_MAP_NEXT_ID, page, 300), -EFAULT);
    }
    EXPECT_EQ(bpf_syscall(24, page, 4097), -E2BIG);
    EXPECT_EQ(bpf_syscall(24, page, 112), -EINVAL);
    EXPECT_EQ(bpf_syscall(-1, page, 112), -EINVAL);
    EXPECT_EQ(next_id(BPF_CMD_MAP_NEXT_ID, 0x7fffffff, &id), -EINVAL);
}

TEST_F(BpfSyscallTest, ZeroTailsPerCommand)
{
    long fd = create(create_attr());
    ASSERT_GE(fd, 0);
    struct {
        int cmd;
        unsigned first_zero;
    } cases[] = {
        {BPF_CMD_MAP_CREATE, 60}, {BPF_CMD_MAP_LOOKUP, 32}, {BPF_CMD_MAP_UPDATE, 32},
        {BPF_CMD_MAP_DELETE, 16}, {BPF_CMD_MAP_NEXT_KEY, 24}, {BPF_CMD_MAP_LOOKUP_DELETE, 24},
        {BPF_CMD_MAP_FREEZE, 4}, {BPF_CMD_MAP_FD_BY_ID, 12}, {BPF_CMD_OBJ_INFO_BY_FD, 16},
        {BPF_CMD_MAP_NEXT_ID, 8}, {BPF_CMD_PROG_LOAD, 108},
    };
    for (auto& c : cases) {
        ::bpf_attr a = create_attr();
        if (c.cmd != BPF_CMD_MAP_CREATE)
            a = ::bpf_attr{};
        a.elem.map_fd = c.cmd == BPF_CMD_MAP_CREATE ? a.elem.map_fd : u32(fd);
        a.bytes[111] = 1;
        EXPECT_EQ(bpf(c.cmd, &a), -EINVAL) << c.cmd;
        a.bytes[111] = 0;
        a.bytes[c.first_zero] = 1;
        EXPECT_EQ(bpf(c.cmd, &a), -EINVAL) << c.cmd << " at " << c.first_zero;
    }
    // Bytes 4 to 7 of a map-by-id record lie before its zero tail and are ignored.
    ::bpf_attr a{};
    a.by_id.id = id_of(fd);
    a.by_id.unused = 0xffffffff;
    long fd2 = bpf(BPF_CMD_MAP_FD_BY_ID, &a);
    EXPECT_GE(fd2, 0);
    close_fd(fd2);
    close_fd(fd);
}

TEST_F(BpfSyscallTest, PrivilegeSwitchAndCapabilityOrder)
{
    long fd = create(create_attr());
    ASSERT_GE(fd, 0);
    u32 key = 0;
    u8 value[8] = {};
    {
        host::cred_scope scope;
        scope.unprivileged();
        // Without the switch an unprivileged caller may use its own map.
        EXPECT_EQ(elem(BPF_CMD_MAP_UPDATE, fd, &key, value), 0);
        EXPECT_EQ(elem(BPF_CMD_MAP_LOOKUP, fd, &key, value), 0);
        unprivileged_bpf_disabled = 1;
        EXPECT_EQ(elem(BPF_CMD_MAP_LOOKUP, fd, &key, value), -EPERM);
        EXPECT_EQ(create(create_attr()), -EPERM);
        unprivileged_bpf_disabled = 0;

        u32 id;
        EXPECT_EQ(next_id(BPF_CMD_MAP_NEXT_ID, 0, &id), -EPERM);
        EXPECT_EQ(fd_by_id(1), -EPERM);
        EXPECT_EQ(freeze(fd), -EPERM);
        // The open flags are checked before the capability, the tail before both.
        EXPECT_EQ(fd_by_id(1, 0x20), -EINVAL);
        ::bpf_attr a{};
        a.bytes[20] = 1;
        EXPECT_EQ(bpf(BPF_CMD_MAP_FD_BY_ID, &a), -EINVAL);
        // Attach, detach and query check the capability first.
        EXPECT_EQ(bpf(BPF_CMD_PROG_ATTACH, &a), -EPERM);
        EXPECT_EQ(bpf(BPF_CMD_PROG_QUERY, &a), -EPERM);
        EXPECT_EQ(bpf(BPF_CMD_PROG_TEST_RUN, &a), -EPERM);
    }
    // The switch does not bind a privileged caller.
    unprivileged_bpf_disabled = 1;
    EXPECT_EQ(elem(BPF_CMD_MAP_LOOKUP, fd, &key, value), 0);
    close_fd(fd);
}

TEST_F(BpfSyscallTest, CreateRefusalsReturnEverything)
{
    long live = host::alloc_live;
    auto with = [](auto change) {
        ::bpf_attr a = create_attr();
        change(a);
        return a;
    };
    struct {
        const char* what;
        ::bpf_attr attr;
        long want;
    } cases[] = {
        {"both mode flags", create_attr(8, 4, BPF_MAPF_RDONLY | BPF_MAPF_WRONLY), -EINVAL},
        {"node 1", with([](::bpf_attr& a) { a.map_create.map_flags = BPF_MAPF_NUMA_NODE; a.map_create.numa_node = 1; }), -EINVAL},
        {"empty type 7", with([](::bpf_attr& a) { a.map_create.map_type = 7; }), -EINVAL},
        {"type 26", with([](::bpf_attr& a) { a.map_create.map_type = 26; }), -EINVAL},
        {"key size 8", with([](::bpf_attr& a) { a.map_create.key_size = 8; }), -EINVAL},
        {"value size 65", create_attr(65), -E2BIG},
        {"hyphen", create_attr(8, 4, 0, "a-b"), -EINVAL},
        {"16 characters", create_attr(8, 4, 0, "abcdefghijklmnop"), -EINVAL},
        {"value type id 0", with([](::bpf_attr& a) { a.map_create.btf_key_type_id = 1; }), -EINVAL},
        {"no BTF file", with([](::bpf_attr& a) { a.map_create.btf_value_type_id = 1; a.map_create.btf_fd = 999; }), -EBADF},
        {"bound to no device", with([](::bpf_attr& a) { a.map_create.map_ifindex = 999; }), -EINVAL},
    };
    for (auto& c : cases)
        EXPECT_EQ(create(c.attr), c.want) << c.what;
    settle();
    EXPECT_EQ(host::alloc_live, live);
    EXPECT_EQ(atomic_read(&root_user_record.locked_vm), locked_before);

    // Fifteen characters of letters, digits, '_' and '.' make a name; node 0 is the only one.
    long fd = create(create_attr(8, 4, 0, "abc_DEF.0123456"));
    EXPECT_GE(fd, 0);
    close_fd(fd);
    fd = create(with([](::bpf_attr& a) { a.map_create.map_flags = BPF_MAPF_NUMA_NODE; }));
    EXPECT_GE(fd, 0);
    close_fd(fd);
}

TEST_F(BpfSyscallTest, LockedMemoryLimit)
{
    long fd = create(create_attr());
    ASSERT_GE(fd, 0);
    EXPECT_GT(atomic_read(&root_user_record.locked_vm), locked_before);
    long charged = atomic_read(&root_user_record.locked_vm);
    current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur = u64(charged) << PAGE_SHIFT;
    EXPECT_EQ(create(create_attr()), -EPERM);
    EXPECT_EQ(atomic_read(&root_user_record.locked_vm), charged);
    close_fd(fd);
    EXPECT_EQ(atomic_read(&root_user_record.locked_vm), locked_before);
}

TEST_F(BpfSyscallTest, ElementCommands)
{
    long fd = create(create_attr(8, 4));
    ASSERT_GE(fd, 0);
    u32 key = 2, next = 99;
    u64 value = 0x1122334455667788ull, out = 0;
    EXPECT_EQ(elem(BPF_CMD_MAP_LOOKUP, fd, &key, &out), -ENOENT);
    EXPECT_EQ(elem(BPF_CMD_MAP_UPDATE, fd, &key, &value), 0);
    EXPECT_EQ(elem(BPF_CMD_MAP_LOOKUP, fd, &key, &out), 0);
    EXPECT_EQ(out, value);
    // Key address 0: from the start.
    EXPECT_EQ(elem(BPF_CMD_MAP_NEXT_KEY, fd, nullptr, &next), 0);
    EXPECT_EQ(next, 2u);
    EXPECT_EQ(elem(BPF_CMD_MAP_NEXT_KEY, fd, &key, &next), -ENOENT);
    // Lookup flags: only the lock bit, and only for values with a spin lock.
    EXPECT_EQ(elem(BPF_CMD_MAP_LOOKUP, fd, &key, &out, BPF_ELEM_LOCK), -EINVAL);
    EXPECT_EQ(elem(BPF_CMD_MAP_LOOKUP, fd, &key, &out, 1), -EINVAL);
    EXPECT_EQ(elem(BPF_CMD_MAP_LOOKUP, fd, &key, &out, 1ull << 32), -EINVAL);
    EXPECT_EQ(elem(BPF_CMD_MAP_LOOKUP_DELETE, fd, &key, &out), -ENOTSUPP);
    // Faults in the key or value, and descriptors that are no map.
    {
        host::fault_window w(&out, sizeof(out));
        EXPECT_EQ(elem(BPF_CMD_MAP_LOOKUP, fd, &key, &out), -EFAULT);
        EXPECT_EQ(elem(BPF_CMD_MAP_UPDATE, fd, &key, &out), -EFAULT);
        EXPECT_EQ(elem(BPF_CMD_MAP_DELETE, fd, &out, nullptr), -EFAULT);
    }
    int pipe_fd = pipe_descriptor();
    ASSERT_GE(pipe_fd, 0);
    EXPECT_EQ(elem(BPF_CMD_MAP_LOOKUP, pipe_fd, &key, &out), -EINVAL);
    EXPECT_EQ(elem(BPF_CMD_MAP_LOOKUP, 900, &key, &out), -EBADF);
    EXPECT_EQ(elem(BPF_CMD_MAP_DELETE, fd, &key, nullptr), 0);
    EXPECT_EQ(elem(BPF_CMD_MAP_DELETE, fd, &key, nullptr), -ENOENT);
    close_fd(pipe_fd);
    close_fd(fd);
}

TEST_F(BpfSyscallTest, FreezeAndDescriptorModes)
{
    long fd = create(create_attr());
    ASSERT_GE(fd, 0);
    u32 key = 1;
    u64 value = 7, out = 0;
    ASSERT_EQ(elem(BPF_CMD_MAP_UPDATE, fd, &key, &value), 0);
    EXPECT_EQ(freeze(fd), 0);
    EXPECT_EQ(freeze(fd), -EBUSY);
    {
        // Already frozen is answered before the capability.
        host::cred_scope scope;
        scope.unprivileged();
        EXPECT_EQ(freeze(fd), -EBUSY);
    }
    // Frozen refuses writes through a read-write descriptor; reads still work.
    EXPECT_EQ(elem(BPF_CMD_MAP_UPDATE, fd, &key, &value), -EPERM);
    EXPECT_EQ(elem(BPF_CMD_MAP_DELETE, fd, &key, nullptr), -EPERM);
    EXPECT_EQ(elem(BPF_CMD_MAP_LOOKUP_DELETE, fd, &key, &out), -EPERM);
    EXPECT_EQ(elem(BPF_CMD_MAP_LOOKUP, fd, &key, &out), 0);
    EXPECT_EQ(out, 7u);
    close_fd(fd);

    long ro = create(create_attr(8, 4, BPF_MAPF_RDONLY));
    long wo = create(create_attr(8, 4, BPF_MAPF_WRONLY));
    ASSERT_GE(ro, 0);
    ASSERT_GE(wo, 0);
    EXPECT_EQ(elem(BPF_CMD_MAP_UPDATE, ro, &key, &value), -EPERM);
    EXPECT_EQ(elem(BPF_CMD_MAP_LOOKUP, ro, &key, &out), -ENOENT);
    EXPECT_EQ(elem(BPF_CMD_MAP_UPDATE, wo, &key, &value), 0);
    EXPECT_EQ(elem(BPF_CMD_MAP_LOOKUP, wo, &key, &out), -EPERM);
    EXPECT_EQ(elem(BPF_CMD_MAP_NEXT_KEY, wo, nullptr, &out), -EPERM);
    // The mode bits are the descriptor's, not the map's.
    ::bpf_map_info mi{};
    EXPECT_EQ(info(ro, &mi, sizeof(mi)), 0);
    EXPECT_EQ(mi.map_flags, 0u);
    // A read-only descriptor of the write-only map, by id.
    long again = fd_by_id(id_of(wo), BPF_FILEF_RDONLY);
    ASSERT_GE(again, 0);
    EXPECT_EQ(elem(BPF_CMD_MAP_LOOKUP, again, &key, &out), 0);
    EXPECT_EQ(out, 7u);
    EXPECT_EQ(fd_by_id(id_of(wo), BPF_FILEF_RDONLY | BPF_FILEF_WRONLY), -EINVAL);
    close_fd(again);
    close_fd(ro);
    close_fd(wo);
}

TEST_F(BpfSyscallTest, IdWalkAndDescriptorsById)
{
    u32 id = 0;
    EXPECT_EQ(next_id(BPF_CMD_MAP_NEXT_ID, 0, &id), -ENOENT);
    EXPECT_EQ(next_id(BPF_CMD_PROG_NEXT_ID, 0, &id), -ENOENT);
    long a = create(create_attr());
    long b = create(create_attr());
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    u32 ida = id_of(a), idb = id_of(b);
    EXPECT_GT(idb, ida);
    EXPECT_EQ(next_id(BPF_CMD_MAP_NEXT_ID, 0, &id), 0);
    EXPECT_EQ(id, ida);
    EXPECT_EQ(next_id(BPF_CMD_MAP_NEXT_ID, ida, &id), 0);
    EXPECT_EQ(id, idb);
    EXPECT_EQ(next_id(BPF_CMD_MAP_NEXT_ID, idb, &id), -ENOENT);

    // A descriptor by id names the same map; the id lives while any reference does.
    long c = fd_by_id(ida);
    ASSERT_GE(c, 0);
    EXPECT_EQ(id_of(c), ida);
    close_fd(a);
    EXPECT_EQ(next_id(BPF_CMD_MAP_NEXT_ID, 0, &id), 0);
    EXPECT_EQ(id, ida);
    close_fd(c);
    EXPECT_EQ(fd_by_id(ida), -ENOENT);
    EXPECT_EQ(next_id(BPF_CMD_MAP_NEXT_ID, 0, &id), 0);
    EXPECT_EQ(id, idb);
    close_fd(b);
    EXPECT_EQ(fd_by_id(idb), -ENOENT);

    // Ids keep climbing after frees rather than reusing the lowest.
    long d = create(create_attr());
    ASSERT_GE(d, 0);
    EXPECT_GT(id_of(d), idb);
    close_fd(d);
}

TEST_F(BpfSyscallTest, InformationRecord)
{
    long fd = create(create_attr(24, 3, 0, "info.map"));
    ASSERT_GE(fd, 0);
    ::bpf_map_info mi;
    memset(&mi, 0xaa, sizeof(mi));
    u32 len = 0;
    EXPECT_EQ(info(fd, &mi, sizeof(mi), &len), 0);
    EXPECT_EQ(len, sizeof(mi));
    EXPECT_EQ(mi.type, TEST_TYPE);
    EXPECT_EQ(mi.key_size, 4u);
    EXPECT_EQ(mi.value_size, 24u);
    EXPECT_EQ(mi.max_entries, 3u);
    EXPECT_STREQ(mi.name, "info.map");
    EXPECT_EQ(mi.ifindex, 0u);
    EXPECT_EQ(mi.btf_id, 0u);
    // A short buffer gets its part; length 0 writes nothing but the length.
    u8 small[8];
    memset(small, 0xaa, sizeof(small));
    EXPECT_EQ(info(fd, reinterpret_cast<::bpf_map_info*>(small), 4, &len), 0);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(small[4], 0xaa);
    EXPECT_EQ(info(fd, reinterpret_cast<::bpf_map_info*>(small), 0, &len), 0);
    EXPECT_EQ(len, 0u);
    // A longer buffer must be zero past the record.
    static u8 big[100];
    memset(big, 0, sizeof(big));
    big[90] = 1;
    EXPECT_EQ(info(fd, reinterpret_cast<::bpf_map_info*>(big), sizeof(big)), -E2BIG);

    int pipe_fd = pipe_descriptor();
    ASSERT_GE(pipe_fd, 0);
    EXPECT_EQ(info(pipe_fd, &mi, sizeof(mi)), -EINVAL);
    close_fd(pipe_fd);
    close_fd(fd);
    EXPECT_EQ(info(fd, &mi, sizeof(mi)), -EBADFD);
}

TEST_F(BpfSyscallTest, ReferenceLimit)
{
    long fd = create(create_attr());
    ASSERT_GE(fd, 0);
    bpf_map* map = bpf_map_get_user_ref(int(fd));
    ASSERT_FALSE(IS_ERR(map));
    int taken = 1;
    while (!IS_ERR(bpf_map_inc(map, false)))
        taken++;
    // The descriptor's reference and ours: the count stops at 32768.
    EXPECT_EQ(taken + 1, BPF_MAX_REFCNT);
    EXPECT_EQ(fd_by_id(map->id), -EBUSY);
    for (int i = 1; i < taken; i++)
        bpf_map_put(map);
    bpf_map_put_user_ref(map);
    close_fd(fd);
}

TEST_F(BpfSyscallTest, CommandsOfUnbuiltSubsystems)
{
    ::bpf_attr a{};
    a.attach.attach_flags = 4;
    EXPECT_EQ(bpf(BPF_CMD_PROG_ATTACH, &a), -EINVAL);
    a.attach.attach_flags = 3;  // both flags pass here
    a.attach.attach_bpf_fd = 900;
    EXPECT_EQ(bpf(BPF_CMD_PROG_ATTACH, &a), -EBADF);
    a = ::bpf_attr{};
    a.attach.attach_type = 23;
    EXPECT_EQ(bpf(BPF_CMD_PROG_ATTACH, &a), -EINVAL);
    EXPECT_EQ(bpf(BPF_CMD_PROG_DETACH, &a), -EINVAL);
    a.attach.attach_type = SKB_ATTACH_4;
    EXPECT_EQ(bpf(BPF_CMD_PROG_DETACH, &a), -EOPNOTSUPP);
    a = ::bpf_attr{};
    a.query.attach_type = SKB_ATTACH_4;
    EXPECT_EQ(bpf(BPF_CMD_PROG_QUERY, &a), -EINVAL);
    a.query.query_flags = 2;
    EXPECT_EQ(bpf(BPF_CMD_PROG_QUERY, &a), -EINVAL);
    a = ::bpf_attr{};
    a.obj.file_flags = 1;
    EXPECT_EQ(bpf(BPF_CMD_OBJ_PIN, &a), -EINVAL);
    EXPECT_EQ(bpf(BPF_CMD_OBJ_GET, &a), -EINVAL);
    static char name[] = "sys_enter";
    a = ::bpf_attr{};
    a.raw_tp.name = uptr(name);
    EXPECT_EQ(bpf(BPF_CMD_RAW_TP_OPEN, &a), -ENOENT);
    a = ::bpf_attr{};
    a.by_id.id = 5;
    EXPECT_EQ(bpf(BPF_CMD_PROG_FD_BY_ID, &a), -ENOENT);
}

::bpf_attr array_attr(u32 type, u32 value_size, u32 max_entries, u32 inner_fd = 0)
{
    ::bpf_attr a{};
    a.map_create.map_type = type;
    a.map_create.key_size = 4;
    a.map_create.value_size = value_size;
    a.map_create.max_entries = max_entries;
    a.map_create.inner_map_fd = inner_fd;
    return a;
}

TEST_F(BpfSyscallTest, MapsOfMapsTemplate)
{
    long inner = create(array_attr(BPF_MAPTYPE_ARRAY, 8, 4));
    ASSERT_GE(inner, 0);
    long outer = create(array_attr(BPF_MAPTYPE_ARRAY_OF_MAPS, 4, 2, u32(inner)));
    ASSERT_GE(outer, 0);
    long progs = create(array_attr(BPF_MAPTYPE_PROG_ARRAY, 4, 2));
    ASSERT_GE(progs, 0);
    // One level of nesting; program arrays cannot be templates; a template must be a map.
    EXPECT_EQ(create(array_attr(BPF_MAPTYPE_ARRAY_OF_MAPS, 4, 2, u32(outer))), -EINVAL);
    EXPECT_EQ(create(array_attr(BPF_MAPTYPE_ARRAY_OF_MAPS, 4, 2, u32(progs))), -ENOTSUPP);
    EXPECT_EQ(create(array_attr(BPF_MAPTYPE_ARRAY_OF_MAPS, 4, 2, 900)), -EBADF);

    // A stored map must match the template in type, sizes, flags and max entries.
    long same = create(array_attr(BPF_MAPTYPE_ARRAY, 8, 4));
    long longer = create(array_attr(BPF_MAPTYPE_ARRAY, 8, 5));
    ASSERT_GE(same, 0);
    ASSERT_GE(longer, 0);
    u32 key = 1, fd = u32(longer), id = 0;
    EXPECT_EQ(elem(BPF_CMD_MAP_UPDATE, outer, &key, &fd), -EINVAL);
    fd = u32(same);
    EXPECT_EQ(elem(BPF_CMD_MAP_UPDATE, outer, &key, &fd), 0);
    // The call reports the stored map's id, not a descriptor.
    EXPECT_EQ(elem(BPF_CMD_MAP_LOOKUP, outer, &key, &id), 0);
    EXPECT_EQ(id, id_of(same));
    // The outer map's reference keeps the stored map (and its id) after its descriptor closes.
    close_fd(same);
    long again = fd_by_id(id);
    ASSERT_GE(again, 0);
    close_fd(again);
    EXPECT_EQ(elem(BPF_CMD_MAP_DELETE, outer, &key, nullptr), 0);
    settle();
    EXPECT_EQ(fd_by_id(id), -ENOENT);
    close_fd(longer);
    close_fd(progs);
    close_fd(outer);
    close_fd(inner);
}

TEST_F(BpfSyscallTest, ArrayValuesThroughTheCall)
{
    long fd = create(array_attr(BPF_MAPTYPE_ARRAY, 12, 3));
    ASSERT_GE(fd, 0);
    u32 key = 2;
    u8 value[12], out[12];
    memset(value, 0x5a, sizeof(value));
    EXPECT_EQ(elem(BPF_CMD_MAP_UPDATE, fd, &key, value), 0);
    memset(out, 0, sizeof(out));
    EXPECT_EQ(elem(BPF_CMD_MAP_LOOKUP, fd, &key, out), 0);
    EXPECT_EQ(memcmp(out, value, sizeof(out)), 0);
    EXPECT_EQ(elem(BPF_CMD_MAP_UPDATE, fd, &key, value, BPF_ELEM_LOCK), -EINVAL);  // no spin lock
    key = 3;
    EXPECT_EQ(elem(BPF_CMD_MAP_LOOKUP, fd, &key, out), -ENOENT);
    close_fd(fd);

    // A per-CPU value travels rounded up to 8 bytes for the one CPU.
    long pc = create(array_attr(BPF_MAPTYPE_PERCPU_ARRAY, 12, 2));
    ASSERT_GE(pc, 0);
    u8 big[17];
    memset(big, 0x33, sizeof(big));
    key = 1;
    EXPECT_EQ(elem(BPF_CMD_MAP_UPDATE, pc, &key, big), 0);
    memset(big, 0, sizeof(big));
    EXPECT_EQ(elem(BPF_CMD_MAP_LOOKUP, pc, &key, big), 0);
    EXPECT_EQ(big[11], 0x33);
    EXPECT_EQ(big[16], 0) << "wrote past the 16-byte rounded value";
    close_fd(pc);
}

// A program as loading would leave it: an id and a descriptor, without a verification.
long install_prog(u32 type, u32 expected_attach_type)
{
    bpf_prog* prog = bpf_prog_alloc(bpf_prog_size(1), 0);
    if (!prog)
        return -ENOMEM;
    prog->type = type;
    prog->expected_attach_type = expected_attach_type;
    prog->len = 1;
    int err = bpf_id_alloc(&bpf_prog_ids, &bpf_prog_ids_lock, prog, &prog->aux->id);
    int fd = err ? err : bpf_prog_install_fd(prog);
    if (fd < 0)
        bpf_prog_put(prog);
    return fd;
}

TEST_F(BpfSyscallTest, ProgramDescriptorsAndAttachChecks)
{
    long sock = install_prog(BPF_PROGTYPE_CGROUP_SOCK, CG_ATTACH_SOCK_CREATE);
    ASSERT_GE(sock, 0);
    long map = create(create_attr());
    ASSERT_GE(map, 0);
    // The program-id walk and a second descriptor by id.
    u32 id = 0;
    ASSERT_EQ(next_id(BPF_CMD_PROG_NEXT_ID, 0, &id), 0);
    ::bpf_attr a{};
    a.by_id.id = id;
    long again = bpf(BPF_CMD_PROG_FD_BY_ID, &a);
    ASSERT_GE(again, 0);
    close_fd(again);

    struct {
        const char* what;
        u32 type;
        u32 fd;
        long want;
    } cases[] = {
        {"expected attach type 2 under 12", CG_ATTACH_POST_BIND4, u32(sock), -EINVAL},
        {"implied type 8 for a type-9 program", CG_ATTACH_INGRESS, u32(sock), -EINVAL},
        {"a map descriptor", CG_ATTACH_SOCK_CREATE, u32(map), -EINVAL},
        {"no descriptor", CG_ATTACH_SOCK_CREATE, 900, -EBADF},
        {"matching; the target is no cgroup2 directory", CG_ATTACH_SOCK_CREATE, u32(sock), -EBADF},
    };
    for (auto& c : cases) {
        a = ::bpf_attr{};
        a.attach.attach_type = c.type;
        a.attach.attach_bpf_fd = c.fd;
        EXPECT_EQ(bpf(BPF_CMD_PROG_ATTACH, &a), c.want) << c.what;
    }
    // The information command reads the file as a program's.
    ::bpf_prog_info pi{};
    EXPECT_EQ(info(sock, &pi, sizeof(pi)), 0);
    EXPECT_EQ(pi.type, BPF_PROGTYPE_CGROUP_SOCK);
    EXPECT_EQ(pi.id, id);
    close_fd(map);
    close_fd(sock);
    settle();
    // The last reference took the id with it.
    a = ::bpf_attr{};
    a.by_id.id = id;
    EXPECT_EQ(bpf(BPF_CMD_PROG_FD_BY_ID, &a), -ENOENT);
    EXPECT_EQ(next_id(BPF_CMD_PROG_NEXT_ID, 0, &id), -ENOENT);
}

// A raw-tracepoint descriptor (never made by the call itself): its file refuses reads and
// writes and its release drops the program reference its record holds, with the record.
TEST_F(BpfSyscallTest, RawTracepointDescriptorReleasesItsProgram)
{
    bpf_prog* prog = bpf_prog_alloc(bpf_prog_size(1), 0);
    ASSERT_NE(prog, nullptr);
    prog->type = BPF_PROGTYPE_SOCKET_FILTER;
    prog->len = 1;
    ASSERT_EQ(bpf_id_alloc(&bpf_prog_ids, &bpf_prog_ids_lock, prog, &prog->aux->id), 0);
    u32 id = prog->aux->id;
    auto* raw_tp = static_cast<bpf_raw_tp_record*>(kzalloc(sizeof(bpf_raw_tp_record), GFP_KERNEL));
    ASSERT_NE(raw_tp, nullptr);
    raw_tp->prog = prog;  // the record holds the program's only reference
    int fd = anon_inode_getfd("bpf-raw-tracepoint", &bpf_raw_tp_file_ops, raw_tp, O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    filp* f = fget(unsigned(fd));
    ASSERT_NE(f, nullptr);
    char byte = 0;
    s64 pos = 0;
    EXPECT_EQ(f->f_op->read(f, reinterpret_cast<char __user*>(&byte), 1, &pos), -EINVAL);
    EXPECT_EQ(f->f_op->write(f, reinterpret_cast<const char __user*>(&byte), 1, &pos), -EINVAL);
    fput(f);

    ::bpf_attr a{};
    a.by_id.id = id;
    long again = bpf(BPF_CMD_PROG_FD_BY_ID, &a);
    ASSERT_GE(again, 0) << "the program lives while the descriptor does";
    close_fd(again);
    close_fd(fd);
    settle();
    EXPECT_EQ(bpf(BPF_CMD_PROG_FD_BY_ID, &a), -ENOENT) << "the release dropped the last reference";
}

}  // namespace
}  // namespace varnu
