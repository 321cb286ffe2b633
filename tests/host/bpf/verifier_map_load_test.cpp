// Map references of 64-bit immediate loads, resolved before the walk over descriptors of real
// array maps: addresses, the table of used maps with its references, value offsets, the
// markers cleared for the interpreter, and every refusal of the pass with its message.
#include "../pipe/pipe_fixture.h"

#include <host_bpf_env.h>
#include <host_vmalloc.h>
#include <uapi/varnu/bpf.h>
#include <varnu/anon_inodes.h>
#include <varnu/bpf.h>
#include <varnu/idr.h>
#include <varnu/vmalloc.h>

#include "verifier_fix_env.h"

namespace varnu {
namespace {

using namespace bpf_asm;
using test::fix_env;
using test::insn_list;
using test::run_prog;

// Builds on the pipe fixture because one refusal needs a descriptor that is open but belongs to no
// map. The maps are created through the real system call, so the pass meets true descriptors and
// reference counts.
struct VerifierMapLoadTest : pipetest::PipeTest {
    static void SetUpTestSuite()
    {
        PipeTest::SetUpTestSuite();
        host::host_bpf_env_once();
        anon_inode_init();
        test::vmalloc_for_counts();
        idr_preload(GFP_KERNEL);  // the id allocator's reserve is kept: not a case's leak
        idr_preload_end();
    }
    rlimit saved_memlock{};
    void SetUp() override
    {
        PipeTest::SetUp();
        saved_memlock = current->signal->rlim[RLIMIT_MEMLOCK];
        // Only the soft limit is lifted, so that creating maps cannot run into it, not even the 65
        // of the last case.
        current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur = RLIM_INFINITY;
    }
    void TearDown() override
    {
        // The limit is put back while the base fixture still stands; settling the bpf side comes
        // last, after the base teardown.
        current->signal->rlim[RLIMIT_MEMLOCK] = saved_memlock;
        vm_unmap_aliases();  // freed areas are purged lazily
        PipeTest::TearDown();
        host::host_bpf_settle();
    }
    // An array map's descriptor.
    static int array_fd(u32 value_size, u32 max_entries)
    {
        ::bpf_attr a{};
        a.map_create.map_type = BPF_MAPTYPE_ARRAY;
        a.map_create.key_size = 4;
        a.map_create.value_size = value_size;
        a.map_create.max_entries = max_entries;
        long fd = bpf_syscall(BPF_CMD_MAP_CREATE, &a, sizeof(a));
        // EXPECT, since ASSERT cannot be used in a function that returns a value; on failure the
        // caller gets the negative error as its descriptor.
        EXPECT_GE(fd, 0);
        return int(fd);
    }
    // The file reference is dropped before returning, so it is the open descriptor that keeps the
    // map alive; the pointer must not be used after that is closed.
    static bpf_map* map_of(int fd)
    {
        filp* f = fget(unsigned(fd));
        bpf_map* m = bpf_map_from_fd(f);
        fput(f);
        return m;
    }
};

// The second slot of a 64-bit immediate load with this immediate.
constexpr bpf_insn slot2(s32 imm) { return bpf_make(0, 0, 0, 0, imm); }

// Each half goes through u32 first. The immediates are signed, and a low half of -1 would
// otherwise spread ones over the whole upper half.
u64 imm64(const bpf_insn* lo) { return u64(u32(lo[0].imm)) | (u64(u32(lo[1].imm)) << 32); }

TEST_F(VerifierMapLoadTest, MapAndValueLoadsResolve)
{
    const int fd = array_fd(16, 1);
    const int other = array_fd(8, 4);
    bpf_map* map = map_of(fd);
    // Taken before the pass runs, so the checks below measure only what the pass adds and drops.
    const int refs = atomic_read(&map->refcnt);
    // Each load takes two slots, so the loads start at 0, 2, 4 and 6. The source field chooses the
    // meaning: 1 for the map itself, 2 for an address inside its value with the offset in the
    // second slot, 0 for a plain constant.
    fix_env f({ld_imm64_lo(BPF_R1, u32(fd), 1), ld_imm64_hi(0),          // the map
               ld_imm64_lo(BPF_R2, u32(other), 1), ld_imm64_hi(0),       // another map
               ld_imm64_lo(BPF_R0, u32(fd), 2), slot2(12),         // the map's value + 12
               ld_imm64_lo(BPF_R3, 0x55, 0), slot2(0x66),          // a plain constant
               exit()});
    ASSERT_EQ(resolve_map_loads(f.env.get()), 0) << f.log();
    const bpf_insn* p = f.prog()->insns;
    EXPECT_EQ(imm64(&p[0]), u64(uintptr_t(map)));
    // The value address is that of the array's storage plus the offset. This form needs an array
    // with a single entry, which is why the first map has one.
    EXPECT_EQ(imm64(&p[4]), u64(uintptr_t(container_of(map, &bpf_array::map)->value)) + 12);
    // Without a marker the constant is left alone: 0x66 in the upper half and 0x55 in the lower.
    EXPECT_EQ(imm64(&p[6]), 0x6600000055ull);
    EXPECT_EQ(f.env->map_count, 2u) << "one entry per map";
    EXPECT_EQ(f.env->maps[0], map);
    EXPECT_EQ(f.env->aux[0].map_slot, 0u);
    EXPECT_EQ(f.env->aux[2].map_slot, 1u);
    // The third load names the first map again, so it points back to table entry 0 instead of
    // adding another.
    EXPECT_EQ(f.env->aux[4].map_slot, 0u);
    EXPECT_EQ(f.env->aux[4].value_off, 12u);
    EXPECT_EQ(atomic_read(&map->refcnt), refs + 1) << "one reference however often it is named";

    // For the interpreter the loads become plain constants and run as such.
    clear_map_load_markers(f.env.get());
    EXPECT_EQ(bpf_src(p[0]), 0);
    EXPECT_EQ(bpf_src(p[4]), 0);
    EXPECT_EQ(bpf_dst(p[4]), BPF_R0);
    // The load at slot 4 is the only one that writes R0, so the program returns the value address
    // it was given.
    EXPECT_EQ(run_prog(f.prog()), u64(uintptr_t(container_of(map, &bpf_array::map)->value)) + 12);

    release_verifier_maps(f.env.get());
    EXPECT_EQ(f.env->map_count, 0u);
    // Releasing the table gives back the single reference, and the count is where it was before
    // the pass.
    EXPECT_EQ(atomic_read(&map->refcnt), refs);
}

TEST_F(VerifierMapLoadTest, Refusals)
{
    const int fd = array_fd(8, 1);
    const int many = array_fd(8, 4);  // more than one entry: no direct value access
    make();
    int pipe_fd = -1;
    // The number is reserved first and the pipe's file installed under it afterwards, which hands
    // the file over to the descriptor table.
    ASSERT_GE(pipe_fd = get_unused_fd_flags(0), 0);
    fd_install(unsigned(pipe_fd), files[0]);
    files[0] = nullptr;  // the table holds it now
    // Each program has one fault, and the log must match in full, so a second message would fail
    // the case too. A closed descriptor and one of another kind share their message and differ
    // only in the error. Offset 8 is the first past an 8-byte value; 2^29 is past it as well but
    // has its own message, so that limit is checked before the size.
    struct {
        const char* what;
        insn_list insns;
        int err;
        std::string log;
    } cases[] = {
        {"load with an immediate", {bpf_make(BPF_CLASS_LDX | BPF_MODE_MEM | BPF_SZ_W, 0, 1, 0, 5), exit()}, -EINVAL,
         "BPF_LDX uses reserved fields\n"},
        {"load in another mode", {bpf_make(BPF_CLASS_LDX | BPF_MODE_ATOMIC | BPF_SZ_W, 0, 1, 0, 0), exit()}, -EINVAL,
         "BPF_LDX uses reserved fields\n"},
        {"store with an immediate", {bpf_make(BPF_CLASS_STX | BPF_MODE_MEM | BPF_SZ_W, 1, 2, 0, 3), exit()}, -EINVAL,
         "BPF_STX uses reserved fields\n"},
        {"immediate load as the last instruction", {exit(), ld_imm64_lo(BPF_R0, 1)}, -EINVAL,
         "invalid bpf_ld_imm64 insn\n"},
        {"second slot with a register", {ld_imm64_lo(BPF_R0, 1), bpf_make(0, 1, 0, 0, 0), exit()}, -EINVAL,
         "invalid bpf_ld_imm64 insn\n"},
        {"unknown marker", {ld_imm64_lo(BPF_R0, u32(fd), 3), ld_imm64_hi(0), exit()}, -EINVAL,
         "unrecognized bpf_ld_imm64 insn\n"},
        {"map marker with a second immediate", {ld_imm64_lo(BPF_R0, u32(fd), 1), slot2(1), exit()}, -EINVAL,
         "unrecognized bpf_ld_imm64 insn\n"},
        {"closed descriptor", {ld_imm64_lo(BPF_R0, 900, 1), ld_imm64_hi(0), exit()}, -EBADF,
         "fd 900 is not pointing to valid bpf_map\n"},
        {"descriptor of a pipe", {ld_imm64_lo(BPF_R0, u32(pipe_fd), 1), ld_imm64_hi(0), exit()}, -EINVAL,
         "fd " + std::to_string(pipe_fd) + " is not pointing to valid bpf_map\n"},
        {"value offset past the value", {ld_imm64_lo(BPF_R0, u32(fd), 2), slot2(8), exit()}, -EINVAL,
         "invalid access to map value pointer, value_size=8 off=8\n"},
        {"value offset of 2^29", {ld_imm64_lo(BPF_R0, u32(fd), 2), slot2(1 << 29), exit()}, -EINVAL,
         "direct value offset of 536870912 is not allowed\n"},
        {"array of several entries", {ld_imm64_lo(BPF_R0, u32(many), 2), ld_imm64_hi(0), exit()}, -ENOTSUPP,
         "invalid access to map value pointer, value_size=8 off=0\n"},
        {"unknown opcode", {bpf_make(0x8d, 0, 0, 0, 0), exit()}, -EINVAL, "unknown opcode 8d\n"},
    };
    bpf_map* map = map_of(fd);
    // Every row that names this map must leave the count as it is, including those refused for
    // their offset after the descriptor was found.
    const int refs = atomic_read(&map->refcnt);
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        fix_env f(c.insns);
        EXPECT_EQ(resolve_map_loads(f.env.get()), c.err);
        EXPECT_EQ(f.log(), c.log);
        // A refused load must not leave its map in the table either.
        EXPECT_EQ(f.env->map_count, 0u);
    }
    EXPECT_EQ(atomic_read(&map->refcnt), refs) << "no reference kept by a refused load";

    // Socket filters may not use a map whose value holds a spin lock.
    map->spin_lock_off = 0;
    fix_env f({ld_imm64_lo(BPF_R0, u32(fd), 1), ld_imm64_hi(0), exit()});
    f.prog()->type = BPF_PROGTYPE_SOCKET_FILTER;
    EXPECT_EQ(resolve_map_loads(f.env.get()), -EINVAL);
    EXPECT_EQ(f.log(), "tracing progs cannot use bpf_spin_lock yet\n");
    // Negative again, so the map has no lock when it is torn down.
    map->spin_lock_off = -EINVAL;
}

TEST_F(VerifierMapLoadTest, SixtyFifthMapIsRefused)
{
    insn_list t;
    for (int i = 0; i < 65; i++) {
        // A new map each time, because repeated loads of one map share a table entry and would
        // never fill it.
        const int fd = array_fd(4, 1);
        t.push_back(ld_imm64_lo(BPF_R0, u32(fd), 1));
        t.push_back(ld_imm64_hi(0));
    }
    t.push_back(exit());
    fix_env f(t);
    // The table holds 64 maps, so the first 64 loads resolve and the 65th is refused.
    EXPECT_EQ(resolve_map_loads(f.env.get()), -E2BIG);
    // The maps entered before the refusal stay in the table, so whoever gives up the load still
    // has their references to release.
    EXPECT_EQ(f.env->map_count, 64u);
}

}  // namespace
}  // namespace varnu
