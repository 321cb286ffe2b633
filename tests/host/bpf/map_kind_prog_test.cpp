// Programs on the prefix trie and the queue and stack maps: loaded through the system call (so
// the verifier checks their keys and values against the maps' sizes) and test-run: a trie
// lookup of an address from the context, and a push followed by a pop with the helpers'
// results left in the context.
#include "bpf_fd_fixture.h"

#include <varnu/bpf.h>
#include <varnu/errno.h>

#include "verifier_test_type.h"

#include <cstring>

namespace varnu {
namespace {

using namespace bpf_asm;

struct MapKindProg : BpfFdTest {
    test_prog_type_scope type;

    void SetUp() override
    {
        BpfFdTest::SetUp();
        ASSERT_EQ(type.err, 0);
    }
    static long bpf(int cmd, ::bpf_attr* a) { return bpf_syscall(cmd, a, sizeof(*a)); }
    template <size_t N>
    static long load(const bpf_insn (&insns)[N])
    {
        ::bpf_attr a{};
        a.load.prog_type = TEST_PROG_TYPE;
        a.load.insn_cnt = N;
        a.load.insns = uptr(insns);
        return bpf(BPF_CMD_PROG_LOAD, &a);
    }
    // One run on `ctx`, which gets the context as the run left it; the program's result.
    static u32 run(long prog_fd, test_prog_ctx* ctx)
    {
        ::bpf_attr t{};
        t.test.prog_fd = u32(prog_fd);
        t.test.ctx_size_in = sizeof(*ctx);
        t.test.ctx_in = uptr(ctx);
        t.test.ctx_size_out = sizeof(*ctx);
        t.test.ctx_out = uptr(ctx);
        EXPECT_EQ(bpf(BPF_CMD_PROG_TEST_RUN, &t), 0);
        return t.test.retval;
    }
};

u32 addr_word(u8 a, u8 b, u8 c, u8 d)
{
    const u8 bytes[4] = {a, b, c, d};
    u32 w;
    memcpy(&w, bytes, sizeof(w));
    return w;
}

TEST_F(MapKindProg, TrieLookupFromAProgram)
{
    long trie = map_create(BPF_MAPTYPE_LPM_TRIE, 8, 4, 8, BPF_MAPF_NO_PREALLOC);
    ASSERT_GE(trie, 0);
    struct {
        u32 prefixlen;
        u8 data[4];
    } k8 = {8, {10, 0, 0, 0}}, k16 = {16, {10, 1, 0, 0}};
    u32 v8 = 8, v16 = 16;
    ASSERT_EQ(elem(BPF_CMD_MAP_UPDATE, trie, &k8, &v8), 0);
    ASSERT_EQ(elem(BPF_CMD_MAP_UPDATE, trie, &k16, &v16), 0);

    // The key /32 of the address in context word 0; the value found, or 0xffffffff.
    const bpf_insn prog[] = {
        mov64_reg(BPF_R6, BPF_R1),
        st_mem(BPF_SZ_W, BPF_R10, -8, 32),
        ldx_mem(BPF_SZ_W, BPF_R2, BPF_R6, 0),
        stx_mem(BPF_SZ_W, BPF_R10, BPF_R2, -4),
        ld_imm64_lo(BPF_R1, u64(trie), 1), ld_imm64_hi(0),
        mov64_reg(BPF_R2, BPF_R10),
        alu64_imm(BPF_OP_ADD, BPF_R2, -8),
        call(BPF_HELPER_MAP_LOOKUP_ELEM),
        jmp_imm(BPF_OP_JEQ, BPF_R0, 0, 2),
        ldx_mem(BPF_SZ_W, BPF_R0, BPF_R0, 0),
        exit(),
        mov64_imm(BPF_R0, -1),
        exit(),
    };
    long fd = load(prog);
    ASSERT_GE(fd, 0);
    const struct {
        u32 addr;
        u32 expect;
    } cases[] = {
        {addr_word(10, 1, 2, 3), 16},
        {addr_word(10, 2, 0, 0), 8},
        {addr_word(11, 0, 0, 0), 0xffffffffu},
    };
    for (const auto& c : cases) {
        test_prog_ctx ctx = {{c.addr, 0, 0, 0}, {}};
        EXPECT_EQ(run(fd, &ctx), c.expect) << std::hex << c.addr;
    }
    close_fd(fd);
    close_fd(trie);
}

TEST_F(MapKindProg, PushAndPopFromAProgram)
{
    for (u32 map_type : {u32(BPF_MAPTYPE_QUEUE), u32(BPF_MAPTYPE_STACK)}) {
        long map = map_create(map_type, 0, 4, 2);
        ASSERT_GE(map, 0);
        // Pushes context word 0 with the flags of word 1, then pops: the push's result in
        // out[0], the pop's in out[1], the popped value as the result.
        const bpf_insn prog[] = {
            mov64_reg(BPF_R6, BPF_R1),
            ldx_mem(BPF_SZ_W, BPF_R2, BPF_R6, 0),
            stx_mem(BPF_SZ_W, BPF_R10, BPF_R2, -4),
            ld_imm64_lo(BPF_R1, u64(map), 1), ld_imm64_hi(0),
            mov64_reg(BPF_R2, BPF_R10),
            alu64_imm(BPF_OP_ADD, BPF_R2, -4),
            ldx_mem(BPF_SZ_W, BPF_R3, BPF_R6, 4),
            call(BPF_HELPER_MAP_PUSH_ELEM),
            stx_mem(BPF_SZ_W, BPF_R6, BPF_R0, 16),
            ld_imm64_lo(BPF_R1, u64(map), 1), ld_imm64_hi(0),
            mov64_reg(BPF_R2, BPF_R10),
            alu64_imm(BPF_OP_ADD, BPF_R2, -8),
            call(BPF_HELPER_MAP_POP_ELEM),
            stx_mem(BPF_SZ_W, BPF_R6, BPF_R0, 20),
            ldx_mem(BPF_SZ_W, BPF_R0, BPF_R10, -8),
            exit(),
        };
        long fd = load(prog);
        ASSERT_GE(fd, 0) << map_type;
        for (u32 v : {1u, 2u})
            ASSERT_EQ(elem(BPF_CMD_MAP_UPDATE, map, nullptr, &v), 0);
        bool queue = map_type == BPF_MAPTYPE_QUEUE;
        const struct {
            u32 value, flags;
            s32 push_result;
            u32 popped;
        } steps[] = {
            // {1, 2} full: the push fails; the pop takes 1 (queue) or 2 (stack).
            {3, 0, -E2BIG, queue ? 1u : 2u},
            // One left: the push fits, the pop takes the oldest or the new value.
            {4, BPF_ELEM_EXIST, 0, queue ? 2u : 4u},
            {5, BPF_ELEM_NOEXIST, -EINVAL, queue ? 4u : 1u},
        };
        for (const auto& s : steps) {
            test_prog_ctx ctx = {{s.value, s.flags, 0, 0}, {}};
            EXPECT_EQ(run(fd, &ctx), s.popped) << map_type << " push " << s.value;
            EXPECT_EQ(s32(ctx.out[0]), s.push_result) << map_type << " push " << s.value;
            EXPECT_EQ(ctx.out[1], 0u) << map_type << " push " << s.value;
        }
        // Empty now: the pop fails and leaves a zeroed value.
        test_prog_ctx ctx = {{6, BPF_ELEM_NOEXIST, 0, 0}, {}};
        EXPECT_EQ(run(fd, &ctx), 0u);
        EXPECT_EQ(s32(ctx.out[1]), -ENOENT);
        close_fd(fd);
        close_fd(map);
    }
}

}  // namespace
}  // namespace varnu
