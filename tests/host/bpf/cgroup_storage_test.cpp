// Cgroup storage maps (types 19 and 21): creation checks, the binding of a map to the one
// program that uses it (also through the verifier's map-load pass and the program's release),
// storages made, published, walked, read and overwritten through the system call, the charge
// of a storage, the local-storage helper, and the BTF key check.
#include "../pipe/pipe_fixture.h"

#include <host_bpf_env.h>
#include <host_vmalloc.h>
#include <uapi/varnu/bpf.h>
#include <varnu/anon_inodes.h>
#include <varnu/bpf.h>
#include <varnu/bpf_cgroup_storage.h>
#include <varnu/btf.h>
#include <varnu/cgroup.h>
#include <varnu/err.h>
#include <varnu/idr.h>
#include <varnu/kernfs.h>
#include <varnu/user_record.h>
#include <varnu/vmalloc.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "verifier_fix_env.h"

namespace varnu {
namespace {

using namespace bpf_asm;

// The syscall attributes carry user addresses as 64-bit integers, so each pointer passes through
// here before it is stored in one or handed to the helper.
u64 uptr(const void* p) { return u64(uintptr_t(p)); }

// Owns the programs and cgroup records its helpers make: a case unbinds and closes what it opened,
// but leaves freeing of those two to TearDown. Maps belong to their descriptors, not to the
// fixture.
struct CgroupStorageTest : pipetest::PipeTest {
    static void SetUpTestSuite()
    {
        PipeTest::SetUpTestSuite();
        host::host_bpf_env_once();
        anon_inode_init();
        test::vmalloc_for_counts();
        idr_preload(GFP_KERNEL);  // the id allocator's reserve is kept: not a case's leak
        idr_preload_end();
    }
    // The limit lives in the current task's signal structure, which outlasts a case, so the value
    // found in SetUp is put back in TearDown.
    rlimit saved_memlock{};
    std::vector<bpf_prog*> progs;
    std::vector<cgroup*> groups;
    void SetUp() override
    {
        PipeTest::SetUp();
        saved_memlock = current->signal->rlim[RLIMIT_MEMLOCK];
        // With no limit, charges for maps and storages cannot be refused by chance; the one case
        // that tests the limit lowers it itself.
        current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur = RLIM_INFINITY;
    }
    // Programs go first, because unbinding needs the program and its map together; the cgroup
    // records and the limit follow, and the base class runs last.
    void TearDown() override
    {
        for (bpf_prog* p : progs) {
            // A case that ran to its end has already unbound, which clears the slot, so these are
            // normally null. A slot is still set when an ASSERT left the case early.
            for (bpf_map* m : p->aux->cgroup_storage)
                if (m)
                    bpf_cgroup_storage_unbind_prog(p, m);
            bpf_prog_free_memory(p);
        }
        for (cgroup* c : groups) {
            // The node came from operator new and the record from calloc, so each goes back by its
            // own route.
            delete c->kn;
            std::free(c);
        }
        current->signal->rlim[RLIMIT_MEMLOCK] = saved_memlock;
        host::host_bpf_settle();
        vm_unmap_aliases();
        PipeTest::TearDown();
    }
    // Returns what the system call returns: a new descriptor, or a negative errno. The attribute
    // block starts zeroed, so fields not named here reach the call as 0.
    static long create(u32 type, u32 key_size, u32 value_size, u32 max_entries = 0, u32 flags = 0)
    {
        ::bpf_attr a{};
        a.map_create.map_type = type;
        a.map_create.key_size = key_size;
        a.map_create.value_size = value_size;
        a.map_create.max_entries = max_entries;
        a.map_create.map_flags = flags;
        return bpf_syscall(BPF_CMD_MAP_CREATE, &a, sizeof(a));
    }
    // The file reference is dropped before returning, so the pointer is only borrowed: use it
    // while the descriptor is still open.
    static bpf_map* map_of(long fd)
    {
        filp* f = fget(unsigned(fd));
        bpf_map* m = bpf_map_from_fd(f);
        fput(f);
        return m;
    }
    // Gives a program with room for one instruction, none filled in, and empty storage slots. It
    // is recorded for TearDown, so callers must not free it.
    bpf_prog* prog()
    {
        bpf_prog* p = bpf_prog_alloc(bpf_prog_size(1), 0);
        EXPECT_NE(p, nullptr);
        progs.push_back(p);
        return p;
    }
    // A cgroup record with only what storages read: its kernfs node.
    cgroup* group(u32 ino)
    {
        // Everything but the node pointer stays zero. The node's generation is the same for every
        // group, so two groups get different keys through `ino` alone.
        auto* c = static_cast<cgroup*>(std::calloc(1, sizeof(cgroup)));
        c->kn = static_cast<kernfs_node*>(::operator new(sizeof(kernfs_node)));
        std::memset(static_cast<void*>(c->kn), 0, sizeof(kernfs_node));
        c->kn->ino = ino;
        c->kn->generation = 1;
        groups.push_back(c);
        return c;
    }
    // A storage of `stype` for a new program bound to `m`, published for (group ino, attach).
    bpf_cgroup_storage* attached(bpf_map* m, bpf_prog** p, bpf_cgroup_storage_type stype, u32 ino, u32 attach,
                                 bpf_cgroup_storage_key* key)
    {
        *p = prog();
        // Binding has to come before making the storage: bpf_cgroup_storage_new finds the map
        // through the program's slot and gives null when that slot is empty.
        EXPECT_EQ(bpf_cgroup_storage_bind_prog(*p, m), 0);
        bpf_cgroup_storage* s = bpf_cgroup_storage_new(*p, stype);
        // ASSERT needs a function returning void, so the failure is recorded with EXPECT and
        // reported to the caller as null. Callers check for that before they use the key, which is
        // then unset.
        EXPECT_FALSE(IS_ERR_OR_NULL(s));
        if (IS_ERR_OR_NULL(s))
            return nullptr;
        cgroup* g = group(ino);
        // Until this call the storage exists and is charged, but no key leads to it.
        bpf_cgroup_storage_publish(s, g, attach);
        *key = key_of(g, attach);
        return s;
    }
    // Undoes attached and closes the map.
    void detached(long fd, bpf_map* m, bpf_prog* p, bpf_cgroup_storage* s)
    {
        // Withdrawn first, so that no lookup or walk can reach a storage being released. The
        // release gives pages back to the map's charge, so it must come before the map is closed.
        bpf_cgroup_storage_withdraw(s);
        bpf_cgroup_storage_release(s);
        bpf_cgroup_storage_unbind_prog(p, m);
        close_fd(fd);
    }
    // Cgroup id, then attach type, then a last field kept at zero; lookups must present the same
    // pair that the storage was published under.
    static bpf_cgroup_storage_key key_of(const cgroup* c, u32 attach_type)
    {
        return {kernfs_node_id(c->kn), attach_type, 0};
    }
    // Serves lookup, update, delete and next-key alike. For next-key, `value` receives the
    // following key, and a null `key` asks for the first one.
    static long elem(int cmd, long fd, const void* key, void* value, u64 flags = 0)
    {
        ::bpf_attr a{};
        a.elem.map_fd = u32(fd);
        a.elem.key = uptr(key);
        a.elem.value = uptr(value);
        a.elem.flags = flags;
        return bpf_syscall(cmd, &a, sizeof(a));
    }
    // The settling after the close lets the map's release finish here, not in the middle of a
    // later step. A failed ASSERT leaves only this helper; the calling case goes on.
    void close_fd(long fd)
    {
        ASSERT_EQ(sys_close(unsigned(fd)), 0);
        settle();
        host::host_bpf_settle();
    }
};

TEST_F(CgroupStorageTest, CreationChecksAttributesInOrder)
{
    struct create_case {
        const char* name;
        u32 type, key_size, value_size, max_entries, flags;
        long expect;
    };
    // Most rows spoil one attribute. The row with both a 4097-byte value and a refused flag
    // expects -E2BIG, which shows that the size is judged before the flags. 4096 is accepted as
    // the largest value, and 5 shows that a per-CPU value need not be a multiple of 8.
    const create_case cases[] = {
        {"key_size_12", BPF_MAPTYPE_CGROUP_STORAGE, 12, 8, 0, 0, -EINVAL},
        {"value_size_0", BPF_MAPTYPE_CGROUP_STORAGE, 16, 0, 0, 0, -EINVAL},
        {"value_size_4097", BPF_MAPTYPE_CGROUP_STORAGE, 16, 4097, 0, 0, -E2BIG},
        {"big_value_before_flags", BPF_MAPTYPE_CGROUP_STORAGE, 16, 4097, 0, BPF_MAPF_NO_PREALLOC, -E2BIG},
        {"no_prealloc_flag", BPF_MAPTYPE_CGROUP_STORAGE, 16, 8, 0, BPF_MAPF_NO_PREALLOC, -EINVAL},
        {"both_program_flags", BPF_MAPTYPE_CGROUP_STORAGE, 16, 8, 0, BPF_MAPF_RDONLY_PROG | BPF_MAPF_WRONLY_PROG,
         -EINVAL},
        {"max_entries_1", BPF_MAPTYPE_CGROUP_STORAGE, 16, 8, 1, 0, -EINVAL},
        {"percpu_max_entries_1", BPF_MAPTYPE_PERCPU_CGROUP_STORAGE, 16, 8, 1, 0, -EINVAL},
        {"value_size_4096", BPF_MAPTYPE_CGROUP_STORAGE, 16, 4096, 0, 0, 0},
        {"program_read_only", BPF_MAPTYPE_CGROUP_STORAGE, 16, 8, 0, BPF_MAPF_RDONLY_PROG, 0},
        {"percpu", BPF_MAPTYPE_PERCPU_CGROUP_STORAGE, 16, 5, 0, 0, 0},
    };
    for (const auto& c : cases) {
        long fd = create(c.type, c.key_size, c.value_size, c.max_entries, c.flags);
        // An `expect` of 0 means success, which here is any descriptor from 0 up, so it is not
        // compared for equality.
        if (c.expect) {
            EXPECT_EQ(fd, c.expect) << c.name;
        } else {
            EXPECT_GE(fd, 0) << c.name;
            if (fd >= 0)
                close_fd(fd);
        }
    }
}

TEST_F(CgroupStorageTest, MapServesOneProgramAndProgramOneMapPerType)
{
    long shared = create(BPF_MAPTYPE_CGROUP_STORAGE, 16, 8);
    long second = create(BPF_MAPTYPE_CGROUP_STORAGE, 16, 8);
    long percpu = create(BPF_MAPTYPE_PERCPU_CGROUP_STORAGE, 16, 8);
    ASSERT_GE(percpu, 0);
    bpf_map *m = map_of(shared), *m2 = map_of(second), *mp = map_of(percpu);
    bpf_prog *a = prog(), *b = prog();

    // The binding is exclusive from both sides: a map remembers its one program, and a program has
    // one slot per storage type. Program b fails on the map's side, and map m2 fails on the
    // program's side.
    ASSERT_EQ(bpf_cgroup_storage_bind_prog(a, m), 0);
    EXPECT_EQ(bpf_cgroup_storage_bind_prog(a, m), 0) << "binding again is harmless";
    EXPECT_EQ(bpf_cgroup_storage_bind_prog(b, m), -EBUSY) << "bound to another program";
    EXPECT_EQ(bpf_cgroup_storage_bind_prog(a, m2), -EBUSY) << "a second shared map";
    EXPECT_EQ(bpf_cgroup_storage_bind_prog(a, mp), 0) << "the per-CPU slot is separate";
    EXPECT_EQ(a->aux->cgroup_storage[BPF_CGROUP_STORAGE_PERCPU], mp);

    // Unbind acts only for the program that holds the map. Otherwise b's cleanup would free a's
    // map for others; the bind that still fails two lines on shows it did not.
    bpf_cgroup_storage_unbind_prog(b, m);  // not b's: nothing changes
    EXPECT_EQ(a->aux->cgroup_storage[BPF_CGROUP_STORAGE_SHARED], m);
    EXPECT_EQ(bpf_cgroup_storage_bind_prog(b, m), -EBUSY);
    bpf_cgroup_storage_unbind_prog(a, m);
    EXPECT_EQ(a->aux->cgroup_storage[BPF_CGROUP_STORAGE_SHARED], nullptr);
    EXPECT_EQ(bpf_cgroup_storage_bind_prog(b, m), 0) << "free again after the unbind";
    bpf_cgroup_storage_unbind_prog(b, m);
    bpf_cgroup_storage_unbind_prog(a, mp);
    close_fd(shared);
    close_fd(second);
    close_fd(percpu);
}

// The verifier's map-load pass binds; a failed verification's release of its maps unbinds.
TEST_F(CgroupStorageTest, MapLoadPassBindsAndItsReleaseUnbinds)
{
    long shared = create(BPF_MAPTYPE_CGROUP_STORAGE, 16, 8);
    long second = create(BPF_MAPTYPE_CGROUP_STORAGE, 16, 8);
    ASSERT_GE(second, 0);
    bpf_map* m = map_of(shared);
    {
        // Each map load is a pair of instructions whose first half carries the descriptor. The
        // first pair binds `shared` and fills the program's slot; the second finds that slot
        // taken, so the pass stops with -EBUSY.
        test::fix_env f({ld_imm64_lo(BPF_R1, u32(shared), 1), ld_imm64_hi(0),
                         ld_imm64_lo(BPF_R2, u32(second), 1), ld_imm64_hi(0), exit()});
        EXPECT_EQ(resolve_map_loads(f.env.get()), -EBUSY);
        EXPECT_EQ(f.log(), "only one cgroup storage of each type is allowed\n");
        // The failure does not undo the first binding. It lasts until the environment is destroyed
        // at the end of this block, which is why the block exists.
        EXPECT_EQ(f.prog()->aux->cgroup_storage[BPF_CGROUP_STORAGE_SHARED], m);
    }
    // The first environment's program is gone and released the map: another may bind it.
    bpf_prog* other = prog();
    EXPECT_EQ(bpf_cgroup_storage_bind_prog(other, m), 0);
    bpf_cgroup_storage_unbind_prog(other, m);
    close_fd(shared);
    close_fd(second);
}

TEST_F(CgroupStorageTest, StoragesAreReadWrittenAndWalkedByKey)
{
    long fd = create(BPF_MAPTYPE_CGROUP_STORAGE, 16, 12);
    bpf_map* m = map_of(fd);
    bpf_prog* p = prog();
    // Null and an error pointer mean different things: null says the program has no map of this
    // type and so needs no storage, while an error pointer says that making one failed.
    EXPECT_EQ(bpf_cgroup_storage_new(p, BPF_CGROUP_STORAGE_SHARED), nullptr) << "the program uses no map";
    ASSERT_EQ(bpf_cgroup_storage_bind_prog(p, m), 0);
    EXPECT_EQ(bpf_cgroup_storage_new(p, BPF_CGROUP_STORAGE_PERCPU), nullptr) << "no per-CPU map";

    // `unused` has a valid id but never gets a storage, so keys made from it must be reported as
    // absent.
    cgroup *g1 = group(100), *g2 = group(50), *unused = group(7);
    bpf_cgroup_storage* s1 = bpf_cgroup_storage_new(p, BPF_CGROUP_STORAGE_SHARED);
    bpf_cgroup_storage* s2 = bpf_cgroup_storage_new(p, BPF_CGROUP_STORAGE_SHARED);
    ASSERT_FALSE(IS_ERR_OR_NULL(s1));
    ASSERT_FALSE(IS_ERR_OR_NULL(s2));
    // Taken after both storages are made, since their pages are charged on creation and not on
    // publishing; compared again once they are released.
    const u32 pages_after_new = m->memory.pages;
    bpf_cgroup_storage_publish(s1, g1, CG_ATTACH_EGRESS);
    bpf_cgroup_storage_publish(s2, g2, CG_ATTACH_DEVICE);
    const bpf_cgroup_storage_key k1 = key_of(g1, CG_ATTACH_EGRESS), k2 = key_of(g2, CG_ATTACH_DEVICE);

    u8 value[12];
    // Filled with a non-zero pattern so that the zeros expected below can only have come from the
    // lookup.
    std::memset(value, 0xee, sizeof(value));
    ASSERT_EQ(elem(BPF_CMD_MAP_LOOKUP, fd, &k1, value), 0);
    EXPECT_EQ(std::vector<u8>(value, value + 12), std::vector<u8>(12, 0)) << "a new storage is zeroed";

    struct update_case {
        const char* name;
        bpf_cgroup_storage_key key;
        u64 flags;
        long expect;
    };
    // An update replaces the value of an existing storage and cannot make one, so asking for an
    // absent element is invalid. The flag in bit 32 would become 0 if cut to 32 bits and then
    // pass, so that row checks that all 64 bits are looked at.
    const update_case updates[] = {
        {"only_if_absent", k1, BPF_ELEM_NOEXIST, -EINVAL},
        {"high_word", k1, u64(1) << 32, -EINVAL},
        {"lock_without_spin_lock", k1, BPF_ELEM_LOCK, -EINVAL},
        {"cgroup_without_attachment", key_of(unused, CG_ATTACH_EGRESS), BPF_ELEM_ANY, -ENOENT},
        {"other_attach_type", key_of(g1, CG_ATTACH_INGRESS), BPF_ELEM_ANY, -ENOENT},
        {"any", k1, BPF_ELEM_ANY, 0},
        {"only_if_present", k2, BPF_ELEM_EXIST, 0},
    };
    for (const auto& c : updates) {
        u8 in[12];
        // The fill byte is flags + 1, so a flags value of 0 writes bytes of 1. Without the added 1
        // it would write zeros, which a new storage holds anyway, and the comparison would prove
        // nothing.
        std::memset(in, int(c.flags + 1), sizeof(in));
        EXPECT_EQ(elem(BPF_CMD_MAP_UPDATE, fd, &c.key, in, c.flags), c.expect) << c.name;
        if (c.expect)
            continue;
        u8 out[12] = {};
        ASSERT_EQ(elem(BPF_CMD_MAP_LOOKUP, fd, &c.key, out), 0) << c.name;
        EXPECT_EQ(std::memcmp(in, out, sizeof(in)), 0) << c.name << ": the value is replaced";
    }
    EXPECT_EQ(elem(BPF_CMD_MAP_DELETE, fd, &k1, nullptr), -EINVAL) << "storages go only with attachments";
    // The refused delete must also have left the storage in place.
    EXPECT_EQ(elem(BPF_CMD_MAP_LOOKUP, fd, &k1, value), 0);

    // Most recently published first, whatever the key order.
    bpf_cgroup_storage_key next{};
    ASSERT_EQ(elem(BPF_CMD_MAP_NEXT_KEY, fd, nullptr, &next), 0);
    EXPECT_EQ(next.cgroup_inode_id, k2.cgroup_inode_id);
    EXPECT_EQ(next.attach_type, k2.attach_type);
    // The key is a copy, so the call never reads its input from the memory it writes the answer
    // to.
    bpf_cgroup_storage_key cur = next;
    ASSERT_EQ(elem(BPF_CMD_MAP_NEXT_KEY, fd, &cur, &next), 0);
    EXPECT_EQ(next.cgroup_inode_id, k1.cgroup_inode_id);
    EXPECT_EQ(next.attach_type, k1.attach_type);
    cur = next;
    EXPECT_EQ(elem(BPF_CMD_MAP_NEXT_KEY, fd, &cur, &next), -ENOENT) << "after the last one";
    bpf_cgroup_storage_key absent = key_of(unused, 0);
    // An unknown key ends the walk with -ENOENT; it does not start again from the first storage.
    EXPECT_EQ(elem(BPF_CMD_MAP_NEXT_KEY, fd, &absent, &next), -ENOENT);

    // Withdrawing hides a storage from lookup and walk at once, but its memory and charge stay
    // until the release further down.
    bpf_cgroup_storage_withdraw(s2);
    EXPECT_EQ(elem(BPF_CMD_MAP_LOOKUP, fd, &k2, value), -ENOENT) << "withdrawn";
    ASSERT_EQ(elem(BPF_CMD_MAP_NEXT_KEY, fd, nullptr, &next), 0);
    EXPECT_EQ(next.cgroup_inode_id, k1.cgroup_inode_id);
    bpf_cgroup_storage_withdraw(s1);
    EXPECT_EQ(elem(BPF_CMD_MAP_NEXT_KEY, fd, nullptr, &next), -ENOENT) << "empty";
    bpf_cgroup_storage_release(s1);
    bpf_cgroup_storage_release(s2);
    // A null storage is accepted, so callers can release a type for which bpf_cgroup_storage_new
    // gave none.
    bpf_cgroup_storage_release(nullptr);
    EXPECT_LT(m->memory.pages, pages_after_new) << "the storages' pages are returned";
    bpf_cgroup_storage_unbind_prog(p, m);
    close_fd(fd);
}

TEST_F(CgroupStorageTest, StorageOverTheLockedMemoryLimitIsRefused)
{
    long fd = create(BPF_MAPTYPE_CGROUP_STORAGE, 16, 4096);
    bpf_map* m = map_of(fd);
    bpf_prog* p = prog();
    ASSERT_EQ(bpf_cgroup_storage_bind_prog(p, m), 0);
    // The map's own charge, against which both the refused and the accepted storage are measured.
    const u32 pages = m->memory.pages;
    // The limit is what is locked now: the storage's two pages do not fit.
    current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur =
        static_cast<unsigned long>(atomic_read(&m->memory.user->locked_vm)) << PAGE_SHIFT;
    // With n pages locked the limit is n pages, so n + 2 is over it. This is a real failure, hence
    // an error pointer and not null.
    EXPECT_EQ(bpf_cgroup_storage_new(p, BPF_CGROUP_STORAGE_SHARED), ERR_PTR<bpf_cgroup_storage>(-EPERM));
    EXPECT_EQ(m->memory.pages, pages) << "nothing left charged";
    // The same call then succeeds with only the limit changed, so the refusal came from nothing
    // else.
    current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur = RLIM_INFINITY;
    bpf_cgroup_storage* s = bpf_cgroup_storage_new(p, BPF_CGROUP_STORAGE_SHARED);
    ASSERT_FALSE(IS_ERR_OR_NULL(s));
    // 4096 bytes of value alone fill a 4096-byte page, so anything in front of them pushes the
    // total onto a second one.
    EXPECT_EQ(m->memory.pages, pages + 2) << "record, header and 4096 bytes span two pages";
    bpf_cgroup_storage_release(s);
    EXPECT_EQ(m->memory.pages, pages);
    bpf_cgroup_storage_unbind_prog(p, m);
    close_fd(fd);
}

TEST_F(CgroupStorageTest, PerCpuValuesCopyInEightByteSlots)
{
    // A 5-byte value takes an 8-byte slot per CPU in the user's buffer. The buffers below are one
    // slot long, enough for a single CPU.
    long fd = create(BPF_MAPTYPE_PERCPU_CGROUP_STORAGE, 16, 5);
    bpf_map* m = map_of(fd);
    bpf_prog* p;
    bpf_cgroup_storage_key k;
    bpf_cgroup_storage* s = attached(m, &p, BPF_CGROUP_STORAGE_PERCPU, 9, CG_ATTACH_SYSCTL, &k);
    ASSERT_NE(s, nullptr);

    // The last three bytes lie beyond value_size. They are non-zero so that a copy of the whole
    // slot would show up in the lookup.
    u8 in[8] = {1, 2, 3, 4, 5, 0xaa, 0xbb, 0xcc};
    EXPECT_EQ(elem(BPF_CMD_MAP_UPDATE, fd, &k, in, BPF_ELEM_NOEXIST), -EINVAL);
    EXPECT_EQ(elem(BPF_CMD_MAP_UPDATE, fd, &k, in, BPF_ELEM_LOCK), -EINVAL);
    // Same cgroup, different attach type: the id alone must not match.
    bpf_cgroup_storage_key absent = k;
    absent.attach_type = CG_ATTACH_DEVICE;
    EXPECT_EQ(elem(BPF_CMD_MAP_UPDATE, fd, &absent, in, 0), -ENOENT);
    ASSERT_EQ(elem(BPF_CMD_MAP_UPDATE, fd, &k, in, BPF_ELEM_EXIST), 0);
    u8 out[8];
    // The pattern makes sure the zero tail is written by the lookup and not left over from the
    // buffer.
    std::memset(out, 0xee, sizeof(out));
    ASSERT_EQ(elem(BPF_CMD_MAP_LOOKUP, fd, &k, out), 0);
    const u8 expect[8] = {1, 2, 3, 4, 5, 0, 0, 0};
    EXPECT_EQ(std::memcmp(out, expect, 8), 0) << "value_size bytes, the slot's tail zero";
    EXPECT_EQ(elem(BPF_CMD_MAP_LOOKUP, fd, &absent, out), -ENOENT);

    // What a program attached there reaches through the helper.
    void* const current_storage[BPF_CGROUP_STORAGE_TYPES] = {nullptr, s};
    bpf_cgroup_storage_set(current_storage);
    // The helper takes five 64-bit arguments and returns an address as an integer; the map's
    // address is the first argument, and the storage comes from the array set just before.
    auto* v = reinterpret_cast<u8*>(uintptr_t(bpf_get_local_storage(uptr(m), 0, 0, 0, 0)));
    EXPECT_EQ(std::memcmp(v, expect, 5), 0);
    void* const none[BPF_CGROUP_STORAGE_TYPES] = {};
    // The array set above points at `s`, so it is cleared before `s` is released; otherwise a
    // later helper call could follow a stale pointer.
    bpf_cgroup_storage_set(none);
    detached(fd, m, p, s);
}

// The helper gives the buffer current at the call: an update swaps the buffer whole.
TEST_F(CgroupStorageTest, LocalStorageHelperSeesTheSharedValue)
{
    long fd = create(BPF_MAPTYPE_CGROUP_STORAGE, 16, 8);
    bpf_map* m = map_of(fd);
    bpf_prog* p;
    bpf_cgroup_storage_key k;
    bpf_cgroup_storage* s = attached(m, &p, BPF_CGROUP_STORAGE_SHARED, 3, CG_ATTACH_INGRESS, &k);
    ASSERT_NE(s, nullptr);
    void* const current_storage[BPF_CGROUP_STORAGE_TYPES] = {s, nullptr};
    bpf_cgroup_storage_set(current_storage);

    // The store goes straight through the helper's pointer without a system call. That the lookup
    // then returns it shows both work on the same buffer.
    auto* v = reinterpret_cast<u64*>(uintptr_t(bpf_get_local_storage(uptr(m), 0, 0, 0, 0)));
    *v = 0x1122334455667788ull;  // as a program's store
    u64 out = 0;
    ASSERT_EQ(elem(BPF_CMD_MAP_LOOKUP, fd, &k, &out), 0);
    EXPECT_EQ(out, 0x1122334455667788ull);
    u64 in = 42;
    ASSERT_EQ(elem(BPF_CMD_MAP_UPDATE, fd, &k, &in, 0), 0);
    // Asked for again because the update has put another buffer in place; the earlier pointer must
    // not be used after it.
    v = reinterpret_cast<u64*>(uintptr_t(bpf_get_local_storage(uptr(m), 0, 0, 0, 0)));
    EXPECT_EQ(*v, 42u);
    void* const none[BPF_CGROUP_STORAGE_TYPES] = {};
    bpf_cgroup_storage_set(none);
    detached(fd, m, p, s);
}

// A small type table: words of the records one after another, type i at the i-th start.
struct btf_fixture {
    // Growing this vector moves the inner vectors but not their words. The pointers to those words
    // are still collected only in get(), after the last add.
    std::vector<std::vector<u32>> records;
    std::vector<const btf_type*> types;
    btf object{};
    // Returns the size after the insertion, so the first record gets id 1, which matches its place
    // after the void entry.
    u32 add(std::vector<u32> words)
    {
        records.push_back(std::move(words));
        return u32(records.size());
    }
    // Call this after the last add: later records would not be in the table. The result points
    // into this fixture, which must outlive it.
    const btf* get()
    {
        // Entry 0 stands for void (any record); ids start at 1.
        types.assign(1, reinterpret_cast<const btf_type*>(records.at(0).data()));
        for (auto& r : records)
            types.push_back(reinterpret_cast<const btf_type*>(r.data()));
        object.types = types.data();
        // The void entry is left out of this count but included in the next: with 5 records
        // nr_types is 5 and types_size is 6.
        object.nr_types = u32(records.size());
        object.types_size = u32(types.size());
        return &object;
    }
    // An integer of `bytes` (encoding word: offset 0, bits bytes * 8).
    u32 int_type(u32 bytes, u32 bits = 0) { return add({0, 1u << 24, bytes, bits ? bits : bytes * 8}); }
    // The words are name offset, info and the id referred to; the kind sits in the info word from
    // bit 24, and 8 is a typedef.
    u32 typedef_of(u32 id) { return add({0, 8u << 24, id}); }
    // A structure of (type, bit offset) members.
    u32 struct_of(std::vector<std::pair<u32, u32>> members, bool kind_flag = false)
    {
        // The info word holds the member count in its low bits, kind 4 (structure) from bit 24 and
        // the kind flag in bit 31: two members give 0x04000002, or 0x84000002 with the flag. The
        // size is 16 bytes whatever the members are.
        std::vector<u32> w = {0, (4u << 24) | u32(members.size()) | (kind_flag ? 1u << 31 : 0), 16};
        for (auto [type, off] : members) {
            w.push_back(0);
            w.push_back(type);
            // With the kind flag set, this word's top 8 bits are a bit-field width and its low 24
            // bits the offset; without it, the whole word is the offset.
            w.push_back(off);
        }
        return add(w);
    }
};

TEST_F(CgroupStorageTest, BtfKeyMustBeIdThenAttachType)
{
    btf_fixture f;
    // `bits` takes up 4 bytes but has only 20 value bits, so a check of the byte size alone would
    // let it through.
    const u32 u64t = f.int_type(8), u32t = f.int_type(4), u16t = f.int_type(2), bits = f.int_type(4, 20);
    const u32 u64_alias = f.typedef_of(u64t);
    struct btf_case {
        const char* name;
        u32 key;
        int expect;
    };
    // Accepted is an 8-byte integer at bit 0 followed by a 4-byte one at bit 64, and nothing more.
    // The bit-field row has the right offset, 64, and a full width of 32, yet is refused for being
    // a bit field; a width of 0 under the same flag passes.
    const btf_case cases[] = {
        {"id_then_type", f.struct_of({{u64t, 0}, {u32t, 64}}), 0},
        {"through_a_typedef", f.struct_of({{u64_alias, 0}, {u32t, 64}}), 0},
        {"kind_flag_without_bit_fields", f.struct_of({{u64t, 0}, {u32t, 64}}, true), 0},
        {"three_members", f.struct_of({{u64t, 0}, {u32t, 64}, {u32t, 96}}), -EINVAL},
        {"second_member_2_bytes", f.struct_of({{u64t, 0}, {u16t, 64}}), -EINVAL},
        {"second_member_at_12", f.struct_of({{u64t, 0}, {u32t, 96}}), -EINVAL},
        {"swapped", f.struct_of({{u32t, 0}, {u64t, 64}}), -EINVAL},
        {"integer_of_20_bits", f.struct_of({{u64t, 0}, {bits, 64}}), -EINVAL},
        {"bit_field_member", f.struct_of({{u64t, 0}, {u32t, (32u << 24) | 64}}, true), -EINVAL},
        {"not_a_structure", u64t, -EINVAL},
        {"no_such_type", 999, -EINVAL},
    };
    // The table is built only now because the rows above add their structures while being
    // initialised.
    const btf* b = f.get();
    // The check is called directly with no map and value type 0, so each verdict rests on the key
    // type alone.
    for (const auto& c : cases)
        EXPECT_EQ(cgroup_storage_map_ops.check_btf(nullptr, b, c.key, 0), c.expect) << c.name;
}

}  // namespace
}  // namespace varnu
