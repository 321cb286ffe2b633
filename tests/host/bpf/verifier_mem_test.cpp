// The verifier's memory checks over a hand-built state: register operands with their 32-bit
// definitions, stack spills and fills, map values, packets, the context, socket views,
// atomic adds, legacy packet loads and helper memory arguments, with their exact messages.
#include <gtest/gtest.h>

#include <host_alloc.h>
#include <net/bpf_sock_views.h>
#include <varnu/bpf_verifier.h>
#include <varnu/errno.h>
#include <varnu/slab.h>
#include <varnu/string.h>

#include "../../../kernel/bpf/verifier_internal.h"
#include "verifier_regs.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace varnu {
namespace {

using namespace bpf_asm;

// The instruction storage and the aux array are both sized from this, so a test may place
// instructions at indexes 0 to 7; raise it before using a higher index.
constexpr u32 PROG_LEN = 8;

// A context of 16 readable bytes whose word at 8 is a packet pointer and whose word at 12 is a
// pointer that may be NULL; only the bytes 4..7 may be written; the half word at 2 is a
// narrower view of a 4-byte field.
bool test_ctx_access(int off, int size, ctx_access_type type, const bpf_prog*, ctx_access_info* info)
{
    // The end is exclusive: a word at 12 gives 12 + 4 = 16 and passes, while a word at 16 gives 20
    // and is refused.
    if (off < 0 || off + size > 16)
        return false;
    if (type == CTX_ACCESS_WRITE && off != 4)
        return false;
    // For other offsets result_type keeps what the caller passed in, which is how the half word
    // load at 2 still comes out as REG_SCALAR in ContextAccess.
    if (off == 8)
        info->result_type = REG_PKT;
    if (off == 12)
        info->result_type = REG_SOCK_OR_NULL;
    // The width reported here ends up in aux[0].ctx_field_bytes, where ContextAccess looks for the
    // 4.
    if (off == 2 && size == 2)
        info->field_bytes = 4;
    return true;
}

// Emits nothing into its buffer and reports one instruction; it gives the ops table a non-null
// hook for legacy packet loads.
u32 test_gen_ld_abs(const bpf_insn*, bpf_insn*) { return 1; }

// SetUp installs this table for each test. Tests that need a program type without operations put
// nullptr in env->ops instead of editing it.
const bpf_verifier_ops test_ops = {
    .get_func_proto = nullptr,
    .is_valid_access = test_ctx_access,
    .gen_prologue = nullptr,
    .gen_ld_abs = test_gen_ld_abs,
    .convert_ctx_access = nullptr,
};

// A one-element map whose value the test controls, readable directly when frozen.
struct test_map {
    // Must stay the first member: test_direct_value_addr casts a bpf_map pointer back to test_map,
    // which works only while both share one address.
    bpf_map map{};
    alignas(8) u8 value[32] = {};
};

// Hands out the start of the value whatever off is; off is merely bounds-checked. The caller has
// to add it, as FrozenReadOnlyMapIsReadNow shows by expecting the bytes stored at value + 8.
int test_direct_value_addr(const bpf_map* map, u64* imm, u32 off)
{
    // The limit is value_size, which SetUp makes 16, and not the 32 bytes of backing storage, so
    // offset 16 already fails.
    if (off >= map->value_size)
        return -EINVAL;
    *imm = u64(reinterpret_cast<uintptr_t>(reinterpret_cast<const test_map*>(map)->value));
    return 0;
}

// Built by a lambda so that the table can be const; value initialisation leaves the other hooks
// null.
const bpf_map_ops test_map_ops = [] {
    bpf_map_ops ops{};
    ops.direct_value_addr = test_direct_value_addr;
    return ops;
}();

// Builds the smallest state the memory checks can run on: one program, one frame, one map and a
// log buffer. Tests edit registers directly, call a check, then compare the return code, the
// resulting state and the complete log text.
struct VerifierMem : ::testing::Test {
    // Allocation count taken at the start of SetUp, against which TearDown looks for leaks.
    long live_before = 0;
    std::unique_ptr<verifier_env> env = std::make_unique<verifier_env>();
    std::vector<char> log_buf = std::vector<char>(8192, 0);
    // Storage for the program header followed by its 8-byte instructions. A vector of u64 gives
    // 8-byte alignment, and the + 1 makes up for the rounding down: a 60-byte header needs 124
    // bytes, and 124 / 8 + 1 = 16 words provide 128.
    std::vector<u64> prog_mem = std::vector<u64>((sizeof(bpf_prog) + 8 * PROG_LEN) / 8 + 1, 0);
    std::unique_ptr<bpf_prog_auxiliary> prog_aux = std::make_unique<bpf_prog_auxiliary>();
    // One entry per instruction. Most tests check index 0 repeatedly, so marks left by an earlier
    // access stay in aux[0] until something overwrites them.
    insn_aux aux[PROG_LEN] = {};
    // Points into prog_mem, so it has to be declared after it: members are initialised in
    // declaration order.
    bpf_prog* prog = reinterpret_cast<bpf_prog*>(prog_mem.data());
    test_map map;

    void SetUp() override
    {
        // Has to come before the first kzalloc below, or the state and frame would be part of the
        // baseline and the comparison in TearDown would fail.
        live_before = host::alloc_live;
        env->privileged = true;
        env->subprog_count = 1;
        env->ops = &test_ops;
        ASSERT_EQ(verifier_log_setup(&env->log, VLOG_STATS, log_buf.data(), u32(log_buf.size())), 0);
        prog->aux = prog_aux.get();
        prog->len = PROG_LEN;
        prog->type = BPF_PROGTYPE_TC_CLASSIFIER;
        env->prog = prog;
        env->aux = aux;
        // The zeroed allocation matters: add_frame recognises the first call by frame[0] being
        // null.
        env->cur_state = static_cast<verifier_state*>(kzalloc(sizeof(verifier_state), GFP_KERNEL));
        // Needs cur_state in place. It leaves frame 0 active, with R1 holding the context and R10
        // the frame pointer, which many tests use without further setup.
        add_frame();
        map.map.ops = &test_map_ops;
        map.map.value_size = 16;
        map.map.max_entries = 1;
        // Stands for a value without a lock. Zero would not do, because it is itself a possible
        // offset inside the value.
        map.map.spin_lock_off = -1;
    }
    void TearDown() override
    {
        // The state owns its frames, and the flag asks for the state itself to be freed as well;
        // the count below can match only if both are gone.
        drop_state(env->cur_state, true);
        EXPECT_EQ(host::alloc_live, live_before) << "allocation leaked";
    }

    // Appends a frame and makes it the active one. The first call finds frame[0] empty and takes
    // index 0; the next takes top_frame + 1 = 1. That index also serves as the subprogram number,
    // so stack use is charged to env->subprogs[i]. The state owns the result, so tests must not
    // free it.
    verifier_frame* add_frame()
    {
        verifier_state* st = env->cur_state;
        // top_frame is 0 both before the first frame exists and while frame 0 is active, so
        // frame[0] has to tell the two apart.
        u32 i = st->frame[0] ? st->top_frame + 1 : 0;
        auto* f = static_cast<verifier_frame*>(kzalloc(sizeof(verifier_frame), GFP_KERNEL));
        init_frame(env.get(), f, i ? 0 : -1, i, i);
        st->frame[i] = f;
        st->top_frame = i;
        return f;
    }

    // Reads up to the first NUL, so it returns everything logged since SetUp or the last
    // clear_log.
    std::string log() const { return std::string(log_buf.data()); }
    // Both steps count. Resetting used makes the next message start at the front, and zeroing the
    // buffer makes log() return an empty string when a check succeeds and writes nothing.
    void clear_log()
    {
        env->log.used = 0;
        log_buf.assign(log_buf.size(), 0);
    }
    // Looked up on each call, so after add_frame the same expression refers to the callee's
    // registers; the caller's are then reached through cur_state->frame[0].
    verifier_reg* regs() { return active_frame(env.get())->regs; }
    // Slots count down from the frame pointer, 8 bytes each: slot 0 covers offsets -8 to -1, slot
    // 2 covers -24 to -17. The slot must already have been created by a store.
    verifier_stack_slot* slot(u32 i, u32 frame = 0) { return &env->cur_state->frame[frame]->slots[i]; }

    void set_scalar(u32 regno, u64 k)
    {
        regs()[regno].type = REG_SCALAR;
        set_reg_const(&regs()[regno], k);
    }
    // Pointer into the test map at a fixed offset with no variable part. map_ptr and off are
    // written after set_reg_zero so that the reset cannot take them away.
    void set_map_value(u32 regno, s32 off)
    {
        verifier_reg* r = &regs()[regno];
        r->type = REG_MAP_VALUE;
        set_reg_zero(r);
        r->map_ptr = &map.map;
        r->off = off;
    }
    // range counts bytes from the packet position the register is based on, not from off. With
    // range 14 and off 10, 4 bytes remain accessible, not 14.
    void set_pkt(u32 regno, u16 range, s32 off = 0)
    {
        verifier_reg* r = &regs()[regno];
        r->type = REG_PKT;
        set_reg_zero(r);
        r->pkt_range = range;
        r->off = off;
    }

    // The instruction at index 0 is the one being checked.
    int access(const bpf_insn& insn, u32 regno, ctx_access_type type, s32 value_regno, bool strict = false)
    {
        // The instruction has to be in the program as well as in the arguments, since the checker
        // receives an index and files its marks under aux[0].
        prog->insns[0] = insn;
        env->cur_idx = 0;
        // The mask 0x18 keeps the size bits of the opcode, so the size argument cannot disagree
        // with the stored instruction.
        return check_memory_access(env.get(), 0, regno, insn.off, insn.code & 0x18, type, value_regno, strict);
    }
    // The register being checked is the one holding the address: src for a load, dst for a store.
    // The last argument of access names the register that receives or supplies the value.
    int load(u8 size, u32 dst, u32 src, s16 off) { return access(ldx_mem(size, u8(dst), u8(src), off), src, CTX_ACCESS_READ, s32(dst)); }
    int store(u8 size, u32 dst, u32 src, s16 off) { return access(stx_mem(size, u8(dst), u8(src), off), dst, CTX_ACCESS_WRITE, s32(src)); }
    // An immediate has no source register, which -1 expresses. The checker therefore learns
    // nothing about the stored value, a point the zero test below depends on.
    int store_imm(u8 size, u32 dst, s16 off) { return access(st_mem(size, u8(dst), off, 0), dst, CTX_ACCESS_WRITE, -1); }
};

// ---- Register operands -------------------------------------------------------------------------

TEST_F(VerifierMem, OperandErrors)
{
    // In a fresh frame R2 has never been written, while R10 holds the frame pointer and is
    // readable but not writable.
    prog->insns[0] = mov64_reg(BPF_R0, BPF_R2);
    EXPECT_EQ(check_reg_operand(env.get(), 11, OPERAND_SRC), -EINVAL);
    EXPECT_EQ(check_reg_operand(env.get(), 2, OPERAND_SRC), -EACCES);
    EXPECT_EQ(check_reg_operand(env.get(), BPF_R10, OPERAND_SRC), 0);
    EXPECT_EQ(check_reg_operand(env.get(), BPF_R10, OPERAND_DST), -EACCES);
    // The log accumulates across the four calls; the permitted read of R10 adds no line.
    EXPECT_EQ(log(), "R11 is invalid\nR2 !read_ok\nframe pointer is read only\n");
}

// Follows one register through a 32-bit write, a 32-bit read and a 64-bit read. The instruction at
// cur_idx decides which kind each access is, so every step sets both the instruction and the
// index.
TEST_F(VerifierMem, ThirtyTwoBitDefinitionNeedsZeroExtensionOnlyWhenReadAs64Bits)
{
    verifier_reg parent{};
    prog->insns[0] = mov32_imm(BPF_R2, 1);
    env->cur_idx = 0;
    ASSERT_EQ(check_reg_operand(env.get(), BPF_R2, OPERAND_DST), 0);
    // Holds the defining index plus one, so instruction 0 is recorded as 1 and 0 stays free to
    // mean that no 32-bit definition is pending.
    EXPECT_EQ(regs()[2].low32_def, 1);
    EXPECT_EQ(regs()[2].type, REG_SCALAR);
    EXPECT_TRUE(regs()[2].liveness & LIVE_WRITTEN);

    // A 32-bit use leaves the definition; a 64-bit use asks for the extension.
    regs()[2].liveness = 0;
    // The written mark was cleared just above because a register written in this state satisfies
    // its own reads; the read would then not be passed on to the parent.
    regs()[2].parent = &parent;
    prog->insns[1] = alu32_reg(BPF_OP_ADD, BPF_R3, BPF_R2);
    env->cur_idx = 1;
    ASSERT_EQ(check_reg_operand(env.get(), BPF_R2, OPERAND_SRC), 0);
    EXPECT_EQ(regs()[2].low32_def, 1);
    EXPECT_FALSE(aux[0].needs_zext);
    // Compared exactly, not as a mask: a 32-bit use must not make the parent's upper half look
    // needed.
    EXPECT_EQ(parent.liveness, LIVE_READ32);

    prog->insns[2] = alu64_reg(BPF_OP_ADD, BPF_R3, BPF_R2);
    env->cur_idx = 2;
    ASSERT_EQ(check_reg_operand(env.get(), BPF_R2, OPERAND_SRC), 0);
    // Once the extension has been requested from instruction low32_def - 1 = 0, the definition is
    // settled and later reads need not ask again.
    EXPECT_EQ(regs()[2].low32_def, 0);
    EXPECT_TRUE(aux[0].needs_zext);
    EXPECT_TRUE(parent.liveness & LIVE_READ64);

    // Without reset the destination keeps its state but is 64-bit defined by a 64-bit write.
    set_scalar(4, 7);
    prog->insns[3] = ld_imm64_lo(BPF_R4, 5);
    env->cur_idx = 3;
    // Pretends that instruction 1 wrote only the low half, so the drop to 0 below is visible.
    regs()[4].low32_def = 2;
    ASSERT_EQ(check_reg_operand(env.get(), BPF_R4, OPERAND_DST_KEEP), 0);
    EXPECT_EQ(regs()[4].low32_def, 0);
    // The value stays 7, neither the instruction's 5 nor unknown: with OPERAND_DST_KEEP, computing
    // the new value is left to someone else.
    EXPECT_TRUE(tnum_known_as(regs()[4].var_off, 7));
}

// Calls the two classifiers directly with no surrounding state. One decides whether an operand is
// used as 64 bits, the other whether an instruction leaves just the low half of its destination
// defined.
TEST_F(VerifierMem, SixtyFourBitUseByInstruction)
{
    // The register state matters for the source of a store: the same 4-byte store uses 32 bits of
    // a scalar but 64 bits of a pointer, because a pointer has no meaningful lower half.
    verifier_reg scalar = test::scalar_range(0, 1, 0, 1, tnum_range(0, 1));
    verifier_reg ptr{};
    ptr.type = REG_MAP_VALUE;
    // Destinations pass a null reg, as the answer then depends on the instruction alone. The
    // address register of a load or store uses 64 bits even when one byte is moved, as the two
    // BPF_SZ_B rows show.
    struct {
        bpf_insn insn;
        u32 regno;
        reg_operand_kind kind;
        const verifier_reg* reg;
        bool uses64;
    } cases[] = {
        {alu64_reg(BPF_OP_ADD, 1, 2), 2, OPERAND_SRC, &scalar, true},
        {alu32_reg(BPF_OP_ADD, 1, 2), 2, OPERAND_SRC, &scalar, false},
        {alu32_reg(BPF_OP_ADD, 1, 2), 1, OPERAND_DST, nullptr, false},
        {to_be(1, 64), 1, OPERAND_SRC, &scalar, true},
        {to_be(1, 32), 1, OPERAND_DST, nullptr, false},
        {jmp_reg(BPF_OP_JEQ, 1, 2, 0), 2, OPERAND_SRC, &scalar, true},
        {jmp32_reg(BPF_OP_JEQ, 1, 2, 0), 2, OPERAND_SRC, &scalar, false},
        {bpf_asm::exit(), 0, OPERAND_SRC, &scalar, true},
        {call(1), 1, OPERAND_SRC, &scalar, true},
        {call(3, 1), 1, OPERAND_SRC, &scalar, false},
        {ldx_mem(BPF_SZ_W, 1, 2, 0), 2, OPERAND_SRC, &ptr, true},
        {ldx_mem(BPF_SZ_W, 1, 2, 0), 1, OPERAND_DST, nullptr, false},
        {ldx_mem(BPF_SZ_DW, 1, 2, 0), 1, OPERAND_DST, nullptr, true},
        {stx_mem(BPF_SZ_W, 1, 2, 0), 2, OPERAND_SRC, &scalar, false},
        {stx_mem(BPF_SZ_W, 1, 2, 0), 2, OPERAND_SRC, &ptr, true},
        {stx_mem(BPF_SZ_DW, 1, 2, 0), 2, OPERAND_SRC, &scalar, true},
        {stx_mem(BPF_SZ_B, 1, 2, 0), 1, OPERAND_SRC, &ptr, true},
        {st_mem(BPF_SZ_B, 1, 0, 0), 1, OPERAND_SRC, &ptr, true},
        {ld_imm64_lo(1, 5), 1, OPERAND_DST, nullptr, true},
        {bpf_make(BPF_CLASS_LD | BPF_MODE_IND | BPF_SZ_W, 0, 3, 0, 0), 3, OPERAND_SRC, &scalar, true},
        {bpf_make(BPF_CLASS_LD | BPF_MODE_ABS | BPF_SZ_W, 0, 0, 0, 0), 0, OPERAND_DST, nullptr, false},
    };
    for (auto& c : cases)
        EXPECT_EQ(insn_uses_reg64(&c.insn, c.regno, c.reg, c.kind), c.uses64)
            << "code " << int(c.insn.code) << " r" << c.regno;
    // A legacy packet load belongs here too, although R0 as its destination is not named in the
    // instruction.
    bpf_insn low32[] = {mov32_imm(1, 0), ldx_mem(BPF_SZ_H, 1, 2, 0), bpf_make(BPF_CLASS_LD | BPF_MODE_ABS, 0, 0, 0, 0)};
    for (auto& i : low32)
        EXPECT_TRUE(insn_defines_low32(&i)) << int(i.code);
    // Stores and jumps are in this list because they define no register at all, not because they
    // write 64 bits.
    bpf_insn full[] = {mov64_imm(1, 0), ldx_mem(BPF_SZ_DW, 1, 2, 0), stx_mem(BPF_SZ_W, 1, 2, 0), jmp32_imm(BPF_OP_JEQ, 1, 0, 0),
                       to_le(1, 64), ld_imm64_lo(1, 0)};
    for (auto& i : full)
        EXPECT_FALSE(insn_defines_low32(&i)) << int(i.code);
}

// ---- The stack ---------------------------------------------------------------------------------

TEST_F(VerifierMem, SpilledPointerFillsWhole)
{
    // Register and slot keep their own liveness chains through spills and fills.
    verifier_reg reg_parent{}, slot_parent{}, ctx_parent{};
    // Gives the register to be spilled a parent of its own, so that a spill copying the whole
    // register state, parent included, would show up in the check on the slot.
    regs()[1].parent = &ctx_parent;
    regs()[2].parent = &reg_parent;
    // Slot 0 does not exist until something has been stored there; this store creates it so that
    // its parent can be set.
    ASSERT_EQ(store_imm(BPF_SZ_DW, BPF_R10, -8), 0);
    slot(0)->spilled_reg.parent = &slot_parent;

    ASSERT_EQ(store(BPF_SZ_DW, BPF_R10, BPF_R1, -8), 0);
    // Stack use is a positive depth: a store at -8 counts as 8.
    EXPECT_EQ(env->subprogs[0].stack_use, 8);
    for (u8 k : slot(0)->byte_kinds)
        EXPECT_EQ(k, SLOT_SPILL);
    EXPECT_EQ(slot(0)->spilled_reg.parent, &slot_parent);
    ASSERT_EQ(load(BPF_SZ_DW, BPF_R2, BPF_R10, -8), 0);
    // The fill restores the pointer type from the slot, yet R2 keeps its own parent and gains a
    // written mark, since the load overwrites it.
    EXPECT_EQ(regs()[2].type, REG_CTX);
    EXPECT_TRUE(regs()[2].liveness & LIVE_WRITTEN);
    EXPECT_EQ(regs()[2].parent, &reg_parent);

    // Refused although the test runs privileged: half a pointer can be represented neither as that
    // pointer nor as a number.
    EXPECT_EQ(load(BPF_SZ_W, BPF_R3, BPF_R10, -8), -EACCES);
    EXPECT_EQ(log(), "invalid size of register fill\n");
    // A register spill must be whole too.
    clear_log();
    EXPECT_EQ(store(BPF_SZ_W, BPF_R10, BPF_R1, -16), -EACCES);
    EXPECT_EQ(log(), "invalid size of register spill\n");
}

// The same 4-byte store over a spilled pointer is refused without privilege and destroys the
// pointer with it.
TEST_F(VerifierMem, PartialStoreIntoSpilledPointer)
{
    set_scalar(2, 9);
    // A range rather than a constant, so the stored value is neither a known zero nor an exactly
    // known number.
    regs()[2] = test::scalar_range(0, 100, 0, 100, tnum_range(0, 100));
    ASSERT_EQ(store(BPF_SZ_DW, BPF_R10, BPF_R1, -8), 0);
    env->privileged = false;
    EXPECT_EQ(store(BPF_SZ_W, BPF_R10, BPF_R2, -8), -EACCES);
    EXPECT_EQ(log(), "attempt to corrupt spilled pointer on stack\n");

    env->privileged = true;
    ASSERT_EQ(store(BPF_SZ_W, BPF_R10, BPF_R2, -8), 0);
    // Overwriting 4 bytes invalidates the pointer as a whole, so the 4 untouched bytes become
    // plain data as well.
    EXPECT_EQ(slot(0)->spilled_reg.type, REG_NOT_INIT);
    for (u8 k : slot(0)->byte_kinds)
        EXPECT_EQ(k, SLOT_MISC);
    ASSERT_EQ(load(BPF_SZ_DW, BPF_R3, BPF_R10, -8), 0);
    EXPECT_EQ(regs()[3].type, REG_SCALAR);
    // Half of these 8 bytes come from the old pointer and half from the scalar, so nothing is
    // known about the combination.
    EXPECT_TRUE(tnum_fully_unknown(regs()[3].var_off));
}

TEST_F(VerifierMem, ZeroRegisterStoreReadsBackAsZeroButImmediateZeroDoesNot)
{
    set_scalar(2, 0);
    ASSERT_EQ(store(BPF_SZ_DW, BPF_R10, BPF_R2, -8), 0);
    // Zero is tracked per byte, which lets the 4-byte load below yield a known 0 from an 8-byte
    // store.
    for (u8 k : slot(0)->byte_kinds)
        EXPECT_EQ(k, SLOT_ZERO);
    EXPECT_TRUE(slot(0)->spilled_reg.liveness & LIVE_WRITTEN);
    ASSERT_EQ(load(BPF_SZ_W, BPF_R3, BPF_R10, -8), 0);
    EXPECT_TRUE(tnum_known_as(regs()[3].var_off, 0));
    EXPECT_TRUE(regs()[3].precise);

    // The immediate is 0 too, but the checker gets no value register for it, so the bytes become
    // ordinary data.
    ASSERT_EQ(store_imm(BPF_SZ_DW, BPF_R10, -16), 0);
    ASSERT_EQ(load(BPF_SZ_W, BPF_R3, BPF_R10, -16), 0);
    EXPECT_EQ(regs()[3].type, REG_SCALAR);
    EXPECT_FALSE(tnum_is_known(regs()[3].var_off));
    // A 4-byte read is truncated to 32 bits.
    EXPECT_EQ(regs()[3].umax_value, 0xffffffffull);
}

TEST_F(VerifierMem, KnownNonZeroScalarIsSpilledAndFilledExactly)
{
    set_scalar(2, 0x1234);
    // Offset -24 lands in slot 24 / 8 - 1 = 2.
    ASSERT_EQ(store(BPF_SZ_DW, BPF_R10, BPF_R2, -24), 0);
    EXPECT_FALSE(regs()[2].precise) << "a store through the frame pointer needs no precision";
    // Same pointer value as R10 but in another register, which is what makes the second store
    // demand precision.
    regs()[5] = regs()[10];
    ASSERT_EQ(store(BPF_SZ_DW, BPF_R5, BPF_R2, -24), 0);
    EXPECT_TRUE(regs()[2].precise) << "the slot may be reached differently on another path";
    EXPECT_EQ(slot(2)->byte_kinds[0], SLOT_SPILL);
    EXPECT_EQ(active_frame(env.get())->stack_bytes, 24u);
    // A full 8-byte fill is the one that gets the exact number back; compare the 2-byte load that
    // follows.
    ASSERT_EQ(load(BPF_SZ_DW, BPF_R3, BPF_R10, -24), 0);
    EXPECT_TRUE(tnum_known_as(regs()[3].var_off, 0x1234));
    // A narrower fill of a spilled scalar is allowed, and unknown.
    ASSERT_EQ(load(BPF_SZ_H, BPF_R4, BPF_R10, -24), 0);
    EXPECT_FALSE(tnum_is_known(regs()[4].var_off));
    // The size still bounds the result: 2 zero-extended bytes cannot exceed 0xffff.
    EXPECT_EQ(regs()[4].umax_value, 0xffffu);
}

TEST_F(VerifierMem, StackReadErrors)
{
    ASSERT_EQ(store_imm(BPF_SZ_W, BPF_R10, -8), 0);
    // Inside a slot the index runs down from the frame pointer, too: offset -8 is byte 7 and
    // offset -4 is byte 3. The 4-byte store covers -8 to -5, that is bytes 7 to 4, leaving 3 to 0
    // invalid.
    EXPECT_EQ(slot(0)->byte_kinds[7], SLOT_MISC);
    EXPECT_EQ(slot(0)->byte_kinds[3], SLOT_INVALID);
    // In the read messages the number after the plus is the first unwritten byte, counted from the
    // start of the access. The 8-byte load at -8 finds its first 4 bytes written and fails at +4;
    // the load at -16 fails at +0.
    struct {
        u8 size;
        s16 off;
        const char* msg;
    } cases[] = {
        {BPF_SZ_W, -4, "invalid read from stack off -4+0 size 4\n"},
        {BPF_SZ_DW, -8, "invalid read from stack off -8+4 size 8\n"},
        {BPF_SZ_DW, -16, "invalid read from stack off -16+0 size 8\n"},
        {BPF_SZ_W, 0, "invalid stack off=0 size=4\n"},
        {BPF_SZ_B, -513, "invalid stack off=-513 size=1\n"},
        {BPF_SZ_W, -6, "misaligned stack access off (0x0; 0x0)+0+-6 size 4\n"},
    };
    for (auto& c : cases) {
        clear_log();
        EXPECT_EQ(load(c.size, BPF_R2, BPF_R10, c.off), -EACCES) << c.msg;
        EXPECT_EQ(log(), c.msg);
    }
    // Exactly the bytes written at the top, which shows that the failures above came from the
    // other bytes.
    ASSERT_EQ(load(BPF_SZ_W, BPF_R2, BPF_R10, -8), 0);

    clear_log();
    regs()[3] = regs()[10];
    // A tnum tracks bits, not ranges: covering 0 to 8 takes four unknown bits, hence the mask 0xf
    // in the message.
    regs()[3].var_off = tnum_range(0, 8);
    EXPECT_EQ(load(BPF_SZ_B, BPF_R2, BPF_R3, -8), -EACCES);
    EXPECT_EQ(log(), "variable stack access var_off=(0x0; 0xf) off=-8 size=1\n");
}

// The barrier is requested when a store turns fresh bytes into data or puts a pointer in a slot,
// but not when data replaces data.
TEST_F(VerifierMem, UnprivilegedStoresSetTheSpillBarrier)
{
    env->privileged = false;
    set_scalar(2, 5);
    ASSERT_EQ(store(BPF_SZ_DW, BPF_R10, BPF_R2, -8), 0);
    EXPECT_TRUE(aux[0].spill_barrier);  // fresh bytes
    // Cleared by hand, so that the next expectation shows the second store did not set it.
    aux[0].spill_barrier = false;
    ASSERT_EQ(store(BPF_SZ_DW, BPF_R10, BPF_R2, -8), 0);
    EXPECT_FALSE(aux[0].spill_barrier);  // data over data
    ASSERT_EQ(store(BPF_SZ_DW, BPF_R10, BPF_R1, -8), 0);
    EXPECT_TRUE(aux[0].spill_barrier);  // a pointer
    // An atomic add reads the slot without a register: the pointer would leak.
    prog->insns[0] = atomic_add(BPF_SZ_DW, BPF_R10, BPF_R2, -8);
    // The check runs on the slot that still holds the pointer from the last store, and still
    // without privilege.
    EXPECT_EQ(check_atomic_add(env.get(), 0, &prog->insns[0]), -EACCES);
    EXPECT_EQ(log(), "leaking pointer from stack off -8\n");
}

// A pointer to the callee's frame must not outlive that frame in a slot of the caller, so the
// store is refused even with privilege.
TEST_F(VerifierMem, StackPointerMayNotBeSpilledIntoTheCallersFrame)
{
    add_frame();
    // The copy carries frame_index 0, so stores through R2 go to the caller's slots although frame
    // 1 is active.
    regs()[2] = env->cur_state->frame[0]->regs[BPF_R10];  // the caller's frame pointer
    ASSERT_EQ(regs()[2].frame_index, 0u);
    EXPECT_EQ(store(BPF_SZ_DW, BPF_R2, BPF_R10, -8), -EINVAL);
    EXPECT_EQ(log(), "cannot spill pointers to stack into stack frame of the caller\n");
    // Data goes there, and counts for the caller's stack use.
    set_scalar(3, 1);
    ASSERT_EQ(store(BPF_SZ_DW, BPF_R2, BPF_R3, -32), 0);
    // The depth is charged to the frame the pointer belongs to, not to the subprogram doing the
    // store.
    EXPECT_EQ(env->subprogs[0].stack_use, 32);
    EXPECT_EQ(env->subprogs[1].stack_use, 0);
    EXPECT_EQ(env->cur_state->frame[0]->stack_bytes, 32u);
}

// ---- Map values ---------------------------------------------------------------------------------

TEST_F(VerifierMem, MapValueRanges)
{
    // Each row breaks one bound of the 16-byte value. The first reaches 12 + 8 = 20 with no
    // variable part, so it fails on the minimum; the last starts within bounds but can reach 4 +
    // 12 + 4 = 20, so it fails on the maximum.
    struct {
        s32 reg_off;
        u8 size;
        s16 off;
        verifier_reg var;
        const char* msg;
    } cases[] = {
        {0, BPF_SZ_DW, 12, test::scalar_range(0, 0, 0, 0, tnum_const(0)),
         "invalid access to map value, value_size=16 off=12 size=8\nR1 min value is outside of the array range\n"},
        {0, BPF_SZ_W, 0, test::scalar_range(-4, 4, 0, ~0ull, tnum_unknown),
         "R1 min value is negative, either use unsigned index or do a if (index >=0) check.\n"},
        {0, BPF_SZ_W, 0, test::scalar_range(0, 1 << 29, 0, 1 << 29, tnum_range(0, 1 << 29)),
         "R1 unbounded memory access, make sure to bounds check any array access into a map\n"},
        {4, BPF_SZ_W, 0, test::scalar_range(0, 12, 0, 12, tnum_range(0, 12)),
         "invalid access to map value, value_size=16 off=16 size=4\nR1 max value is outside of the array range\n"},
    };
    for (auto& c : cases) {
        clear_log();
        set_map_value(1, c.reg_off);
        // Just the bounds are copied from the row. Assigning the whole register would replace the
        // map value type and the map pointer set one line earlier.
        verifier_reg* r = &regs()[1];
        r->var_off = c.var.var_off;
        r->smin_value = c.var.smin_value;
        r->smax_value = c.var.smax_value;
        r->umin_value = c.var.umin_value;
        r->umax_value = c.var.umax_value;
        EXPECT_EQ(load(c.size, BPF_R2, BPF_R1, c.off), -EACCES) << c.msg;
        EXPECT_EQ(log(), c.msg);
    }
    // A negative minimum is fine while the fixed part keeps the access inside.
    set_map_value(1, 8);
    // Both ends fit exactly: the lowest start is 8 - 8 = 0 and the highest end is 8 + 4 + 4 = 16,
    // equal to value_size.
    regs()[1].smin_value = -8;
    regs()[1].smax_value = 4;
    regs()[1].umax_value = 4;
    regs()[1].var_off = tnum_unknown;
    EXPECT_EQ(load(BPF_SZ_W, BPF_R2, BPF_R1, 0), 0);
}

// Covers three independent reasons to refuse an access that is within bounds: the map's flags, a
// pointer leaking without privilege, and overlap with the lock.
TEST_F(VerifierMem, MapAccessRightsLeaksAndTheLock)
{
    set_map_value(1, 0);
    map.map.map_flags = BPF_MAPF_RDONLY_PROG;
    set_scalar(2, 1);
    EXPECT_EQ(store(BPF_SZ_W, BPF_R1, BPF_R2, 4), -EACCES);
    EXPECT_EQ(log(), "write into map forbidden, value_size=16 off=4 size=4\n");
    clear_log();
    map.map.map_flags = BPF_MAPF_WRONLY_PROG;
    EXPECT_EQ(load(BPF_SZ_W, BPF_R3, BPF_R1, 4), -EACCES);
    EXPECT_EQ(log(), "read from map forbidden, value_size=16 off=4 size=4\n");
    // Lifts the restriction again, otherwise the stores below would fail on the flags before the
    // leak check could be observed.
    map.map.map_flags = 0;

    clear_log();
    env->privileged = false;
    EXPECT_EQ(store(BPF_SZ_DW, BPF_R1, BPF_R10, 0), -EACCES);
    EXPECT_EQ(log(), "R10 leaks addr into map\n");
    env->privileged = true;
    EXPECT_EQ(store(BPF_SZ_DW, BPF_R1, BPF_R10, 0), 0);

    clear_log();
    // The lock takes bytes 8 to 11. A word at 4 ends just before it and a word at 12 starts just
    // after, while a byte at 11 touches its last byte.
    map.map.spin_lock_off = 8;
    EXPECT_EQ(load(BPF_SZ_W, BPF_R3, BPF_R1, 4), 0);
    EXPECT_EQ(load(BPF_SZ_B, BPF_R3, BPF_R1, 11), -EACCES);
    EXPECT_EQ(log(), "bpf_spin_lock cannot be accessed directly by load/store\n");
    EXPECT_EQ(load(BPF_SZ_W, BPF_R3, BPF_R1, 12), 0);
}

// A load from a map that neither the program nor user space can change any more yields a constant.
// Both the flag and frozen are needed, and so is a fixed offset.
TEST_F(VerifierMem, FrozenReadOnlyMapIsReadNow)
{
    const u8 bytes[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    memcpy(map.value + 8, bytes, 8);
    // As the program's own loads would see them.
    u32 word;
    // Expected values are built with memcpy, so they follow the host's byte order just as the
    // loads do.
    u64 dword;
    memcpy(&word, bytes, 4);
    memcpy(&dword, bytes, 8);
    set_map_value(1, 0);
    // A constant variable part has to be included in the address: 4 here plus 4 in the instruction
    // gives offset 8, where the bytes were placed.
    regs()[1].var_off = tnum_const(4);
    regs()[1].smin_value = regs()[1].smax_value = 4;
    regs()[1].umin_value = regs()[1].umax_value = 4;
    map.map.map_flags = BPF_MAPF_RDONLY_PROG;

    ASSERT_EQ(load(BPF_SZ_W, BPF_R2, BPF_R1, 4), 0);
    // With the read-only flag alone, the contents could still be changed from outside the program.
    EXPECT_FALSE(tnum_is_known(regs()[2].var_off)) << "not frozen yet";

    map.map.frozen = 1;
    ASSERT_EQ(load(BPF_SZ_W, BPF_R2, BPF_R1, 4), 0);
    EXPECT_TRUE(tnum_known_as(regs()[2].var_off, word));
    ASSERT_EQ(load(BPF_SZ_DW, BPF_R2, BPF_R1, 4), 0);
    EXPECT_TRUE(tnum_known_as(regs()[2].var_off, dword));
    // 4 + 5 = 9, the second of the stored bytes. One byte reads the same in either byte order.
    ASSERT_EQ(load(BPF_SZ_B, BPF_R2, BPF_R1, 5), 0);
    EXPECT_TRUE(tnum_known_as(regs()[2].var_off, 0x22));
    // A variable offset is read at run time.
    regs()[1].var_off = tnum_range(0, 4);
    // The maximum stays 4, so the byte may lie anywhere from 5 to 9; that is within the value but
    // no longer one known location.
    regs()[1].smin_value = regs()[1].umin_value = 0;
    ASSERT_EQ(load(BPF_SZ_B, BPF_R2, BPF_R1, 5), 0);
    EXPECT_FALSE(tnum_is_known(regs()[2].var_off));
}

// ---- Packets ------------------------------------------------------------------------------------

TEST_F(VerifierMem, PacketRangeAndAlignment)
{
    set_pkt(1, 14);
    EXPECT_EQ(load(BPF_SZ_W, BPF_R2, BPF_R1, 10), 0);
    // This is the index of the last byte touched, 10 + 4 - 1 = 13, not the end of the access.
    EXPECT_EQ(prog->aux->max_pkt_offset, 13u);
    set_pkt(2, 0);
    // With size 0 the last-byte formula has no byte to name, so the maximum must be left alone.
    EXPECT_EQ(check_helper_memory(env.get(), 2, 0, true, nullptr), 0);
    EXPECT_EQ(prog->aux->max_pkt_offset, 13u) << "an empty access reaches no byte";
    // The field keeps a maximum, so it is reset to make the smaller value below visible.
    prog->aux->max_pkt_offset = 0;
    set_pkt(2, 20, 2);
    regs()[2].umax_value = 6;
    regs()[2].var_off = tnum_range(0, 6);
    EXPECT_EQ(load(BPF_SZ_B, BPF_R3, BPF_R2, 4), 0);
    // 2 from the register, 4 from the instruction and 6 as the largest variable part make 12; the
    // load at 8 makes it 16.
    EXPECT_EQ(prog->aux->max_pkt_offset, 12u) << "the variable part counts up to its maximum";
    EXPECT_EQ(load(BPF_SZ_B, BPF_R3, BPF_R2, 8), 0);
    EXPECT_EQ(prog->aux->max_pkt_offset, 16u);
    // Size 5 as a helper's memory argument.
    regs()[1].off = 10;
    // 10 + 5 = 15 exceeds the range of 14, whereas the 4-byte request further down ends exactly at
    // 14.
    EXPECT_EQ(check_helper_memory(env.get(), 1, 5, false, nullptr), -EACCES);
    EXPECT_EQ(log(),
              "invalid access to packet, off=10 size=5, R1(id=0,off=10,r=14)\n"
              "R1 offset is outside of the packet\n");
    EXPECT_EQ(check_helper_memory(env.get(), 1, 4, false, nullptr), 0);

    clear_log();
    set_pkt(1, 40);
    EXPECT_EQ(load(BPF_SZ_W, BPF_R2, BPF_R1, 12), 0) << "loose alignment";
    // Strict mode adds 2 to the packet offset, as the message shows: 2 + 12 = 14 is not a multiple
    // of 4, but 2 + 14 = 16 is.
    env->strict_align = true;
    EXPECT_EQ(load(BPF_SZ_W, BPF_R2, BPF_R1, 12), -EACCES);
    EXPECT_EQ(log(), "misaligned packet access off 2+(0x0; 0x0)+0+12 size 4\n");
    EXPECT_EQ(load(BPF_SZ_W, BPF_R2, BPF_R1, 14), 0);
    // Once per access: an atomic-add-like strict check on a loose verification.
    env->strict_align = false;
    // Here strictness comes from the argument instead of env; the half word at 1 lands on the odd
    // address 2 + 1 = 3.
    EXPECT_EQ(access(ldx_mem(BPF_SZ_H, 2, 1, 1), 1, CTX_ACCESS_READ, 2, true), -EACCES);

    clear_log();
    // Within range, but the possible -1 would reach in front of the packet, so the sign is refused
    // first.
    regs()[1].smin_value = -1;
    EXPECT_EQ(load(BPF_SZ_B, BPF_R2, BPF_R1, 0), -EACCES);
    EXPECT_EQ(log(), "R1 min value is negative, either use unsigned index or do a if (index >=0) check.\n");
}

TEST_F(VerifierMem, PacketWritesByProgramType)
{
    set_pkt(1, 8);
    set_scalar(2, 1);
    prog->type = BPF_PROGTYPE_SOCKET_FILTER;
    EXPECT_EQ(store(BPF_SZ_B, BPF_R1, BPF_R2, 0), -EACCES);
    EXPECT_EQ(log(), "cannot write into packet\n");
    // A refused write must not leave the program marked as writing packets.
    EXPECT_FALSE(env->writes_packet);
    EXPECT_EQ(load(BPF_SZ_B, BPF_R3, BPF_R1, 0), 0);

    prog->type = BPF_PROGTYPE_TC_CLASSIFIER;
    EXPECT_EQ(store(BPF_SZ_B, BPF_R1, BPF_R2, 0), 0);
    EXPECT_TRUE(env->writes_packet);
    clear_log();
    env->privileged = false;
    EXPECT_EQ(store(BPF_SZ_DW, BPF_R1, BPF_R10, 0), -EACCES);
    EXPECT_EQ(log(), "R10 leaks addr into packet\n");

    // The list is compared with every type number from 0 to 25, so a type that gains or loses
    // packet writes changes this list, and a new number changes the loop bound.
    u32 writers[] = {3, 4, 6, 12, 14, 16, 25};
    for (u32 t = 0; t < 26; t++)
        EXPECT_EQ(prog_type_writes_packet(t), std::find(std::begin(writers), std::end(writers), t) != std::end(writers))
            << t;
}

// ---- The context and other pointers ---------------------------------------------------------------

TEST_F(VerifierMem, ContextAccess)
{
    ASSERT_EQ(load(BPF_SZ_W, BPF_R2, BPF_R1, 8), 0);
    EXPECT_EQ(regs()[2].type, REG_PKT);
    EXPECT_TRUE(tnum_known_as(regs()[2].var_off, 0));
    // Although loaded as 4 bytes, the register holds a full pointer, so no 32-bit definition may
    // be left pending on it.
    EXPECT_EQ(regs()[2].low32_def, 0);
    EXPECT_EQ(regs()[2].id, 0u);
    // Unlike the packet maximum this is an exclusive end: 8 + 4 = 12.
    EXPECT_EQ(prog->aux->max_ctx_offset, 12u);

    ASSERT_EQ(load(BPF_SZ_W, BPF_R3, BPF_R1, 12), 0);
    EXPECT_EQ(regs()[3].type, REG_SOCK_OR_NULL);
    // A pointer that may be NULL gets a fresh id, which lets a later NULL test on one copy apply
    // to the others; the packet pointer above needed none.
    EXPECT_EQ(regs()[3].id, 1u);
    EXPECT_EQ(env->last_id, 1u);

    ASSERT_EQ(load(BPF_SZ_H, BPF_R4, BPF_R1, 2), 0);
    EXPECT_EQ(aux[0].ctx_field_bytes, 4);
    EXPECT_EQ(regs()[4].type, REG_SCALAR);
    EXPECT_EQ(regs()[4].umax_value, 0xffffu);

    // The first two rows modify the pointer itself, by a fixed and by a variable offset; the last
    // two leave it intact and are turned down by test_ctx_access.
    struct {
        s32 reg_off;
        tnum var;
        bool write;
        s16 off;
        const char* msg;
    } cases[] = {
        {4, tnum_const(0), false, 0, "dereference of modified ctx ptr R1 off=4 disallowed\n"},
        {0, tnum_range(0, 4), false, 0, "variable ctx access var_off=(0x0; 0x7) disallowed\n"},
        {0, tnum_const(0), false, 16, "invalid bpf_context access off=16 size=4\n"},
        {0, tnum_const(0), true, 0, "invalid bpf_context access off=0 size=4\n"},
    };
    set_scalar(5, 0);
    for (auto& c : cases) {
        clear_log();
        regs()[1].off = c.reg_off;
        regs()[1].var_off = c.var;
        int err = c.write ? store(BPF_SZ_W, BPF_R1, BPF_R5, c.off) : load(BPF_SZ_W, BPF_R2, BPF_R1, c.off);
        EXPECT_EQ(err, -EACCES) << c.msg;
        EXPECT_EQ(log(), c.msg);
    }
    // Undoes the last row's edits, since a modified context pointer would fail before the write
    // rule is reached.
    regs()[1].off = 0;
    regs()[1].var_off = tnum_const(0);
    EXPECT_EQ(store(BPF_SZ_W, BPF_R1, BPF_R5, 4), 0);
    clear_log();
    env->privileged = false;
    EXPECT_EQ(store(BPF_SZ_W, BPF_R1, BPF_R10, 4), -EACCES);
    EXPECT_EQ(log(), "R10 leaks addr into ctx\n");
    clear_log();
    // Without an ops table there is nobody to approve the offset, so even a load that
    // test_ctx_access accepts is refused.
    env->ops = nullptr;
    EXPECT_EQ(load(BPF_SZ_W, BPF_R2, BPF_R1, 0), -EACCES);
    EXPECT_EQ(log(), "invalid bpf_context access off=0 size=4\n");
}

TEST_F(VerifierMem, SocketViewsFlowKeysBuffersAndOtherTypes)
{
    // One row per access through R1. msg also serves as the expected result: null means success
    // with an empty log, anything else means -EACCES with exactly that text.
    struct {
        reg_type type;
        bool write;
        u8 size;
        s16 off;
        const char* msg;  // nullptr: allowed
    } cases[] = {
        {REG_SOCK, false, BPF_SZ_W, 72, nullptr},
        {REG_SOCK, false, BPF_SZ_H, 4, nullptr},
        {REG_SOCK, false, BPF_SZ_H, 16, "R1 invalid sock access off=16 size=2\n"},
        {REG_SOCK, false, BPF_SZ_W, 76, "R1 invalid sock access off=76 size=4\n"},
        {REG_SOCK, true, BPF_SZ_W, 0, "R1 cannot write into sock\n"},
        {REG_SOCK_COMMON, false, BPF_SZ_W, 16, "R1 invalid sock_common access off=16 size=4\n"},
        {REG_SOCK_COMMON, false, BPF_SZ_W, 24, nullptr},
        {REG_TCP_SOCK, false, BPF_SZ_DW, 80, nullptr},
        {REG_TCP_SOCK, false, BPF_SZ_W, 88, "R1 invalid tcp_sock access off=88 size=4\n"},
        {REG_TCP_SOCK, false, BPF_SZ_H, 0, "R1 invalid tcp_sock access off=0 size=2\n"},
        {REG_TCP_SOCK, false, BPF_SZ_W, 112, "R1 invalid tcp_sock access off=112 size=4\n"},
        {REG_TCP_SOCK, false, BPF_SZ_W, 108, nullptr},
        {REG_XDP_SOCK, false, BPF_SZ_W, 0, nullptr},
        {REG_XDP_SOCK, false, BPF_SZ_W, 4, "R1 invalid xdp_sock access off=4 size=4\n"},
        {REG_FLOW_KEYS, false, BPF_SZ_W, 52, nullptr},
        {REG_FLOW_KEYS, false, BPF_SZ_W, 56, "invalid access to flow keys off=56 size=4\n"},
        {REG_FLOW_KEYS, false, BPF_SZ_W, -4, "invalid access to flow keys off=-4 size=4\n"},
        {REG_TP_BUFFER, false, BPF_SZ_W, 100, nullptr},
        {REG_TP_BUFFER, false, BPF_SZ_W, -4, "R1 invalid tracepoint buffer access: off=-4, size=4"},
        {REG_SCALAR, false, BPF_SZ_W, 0, "R1 invalid mem access 'inv'\n"},
        {REG_MAP_PTR, false, BPF_SZ_W, 0, "R1 invalid mem access 'map_ptr'\n"},
        {REG_PKT_END, false, BPF_SZ_W, 0, "R1 invalid mem access 'pkt_end'\n"},
        {REG_SOCK_OR_NULL, false, BPF_SZ_W, 0, "R1 invalid mem access 'sock_or_null'\n"},
    };
    set_scalar(2, 0);
    for (auto& c : cases) {
        clear_log();
        // The type is swapped in place and the offsets are reset, so rows do not influence each
        // other.
        regs()[1].type = c.type;
        set_reg_zero(&regs()[1]);
        int err = c.write ? store(c.size, BPF_R1, BPF_R2, c.off) : load(c.size, BPF_R3, BPF_R1, c.off);
        EXPECT_EQ(err, c.msg ? -EACCES : 0) << int(c.type) << " " << c.off;
        EXPECT_EQ(log(), c.msg ? c.msg : "");
    }
    // End of the accepted buffer access, 100 + 4; the rejected one at -4 left it unchanged.
    EXPECT_EQ(prog->aux->max_tp_access, 104u);

    // Narrow loads of the socket view record the field's width for the rewrite.
    regs()[1].type = REG_SOCK;
    set_reg_zero(&regs()[1]);
    ASSERT_EQ(load(BPF_SZ_B, BPF_R3, BPF_R1, 5), 0);
    EXPECT_EQ(aux[0].ctx_field_bytes, 4);
    ASSERT_EQ(load(BPF_SZ_W, BPF_R3, BPF_R1, 16), 0);
    // Both loads use aux[0], so a full-width load has to overwrite the 4 left by the narrow one,
    // or it would look narrow as well.
    EXPECT_EQ(aux[0].ctx_field_bytes, 0);
    regs()[1].smin_value = -1;
    clear_log();
    EXPECT_EQ(load(BPF_SZ_W, BPF_R3, BPF_R1, 0), -EACCES);
    EXPECT_EQ(log(), "R1 min value is negative, either use unsigned index or do a if (index >=0) check.\n");
    // The views are read only whoever asks.
    ctx_access_info info{REG_SCALAR, 0};
    EXPECT_FALSE(sock_access_ok(0, 4, CTX_ACCESS_WRITE, &info));
    EXPECT_FALSE(tcp_sock_access_ok(0, 4, CTX_ACCESS_WRITE, &info));
    EXPECT_FALSE(xdp_sock_access_ok(0, 4, CTX_ACCESS_WRITE, &info));
}

// ---- Atomic adds and legacy packet loads ------------------------------------------------------

TEST_F(VerifierMem, AtomicAdd)
{
    set_scalar(2, 1);
    ASSERT_EQ(store(BPF_SZ_DW, BPF_R10, BPF_R2, -8), 0);
    prog->insns[0] = atomic_add(BPF_SZ_DW, BPF_R10, BPF_R2, -8);
    EXPECT_EQ(check_atomic_add(env.get(), 0, &prog->insns[0]), 0);
    // The slot held a known 1; after the addition its content is no longer known, so it must stop
    // being a spilled scalar.
    EXPECT_EQ(slot(0)->byte_kinds[0], SLOT_MISC);

    // The rows cover an unsupported size, a nonzero immediate, forbidden destination types, a
    // pointer as addend, an unread addend and alignment. Offset 2 fails although strict_align is
    // off, because atomics demand natural alignment.
    struct {
        bpf_insn insn;
        reg_type dst_type;
        bool privileged;
        int err;
        const char* msg;
    } cases[] = {
        {atomic_add(BPF_SZ_B, BPF_R10, BPF_R2, -8), REG_STACK, true, -EINVAL, "BPF_XADD uses reserved fields\n"},
        {bpf_make(BPF_CLASS_STX | BPF_MODE_ATOMIC | BPF_SZ_W, 10, 2, -8, 1), REG_STACK, true, -EINVAL,
         "BPF_XADD uses reserved fields\n"},
        {atomic_add(BPF_SZ_W, BPF_R3, BPF_R2, 0), REG_CTX, true, -EACCES, "BPF_XADD stores into R3 ctx is not allowed\n"},
        {atomic_add(BPF_SZ_W, BPF_R3, BPF_R2, 0), REG_PKT, true, -EACCES, "BPF_XADD stores into R3 pkt is not allowed\n"},
        {atomic_add(BPF_SZ_W, BPF_R3, BPF_R2, 0), REG_TCP_SOCK, true, -EACCES,
         "BPF_XADD stores into R3 tcp_sock is not allowed\n"},
        {atomic_add(BPF_SZ_W, BPF_R3, BPF_R1, 0), REG_MAP_VALUE, false, -EACCES, "R1 leaks addr into mem\n"},
        {atomic_add(BPF_SZ_W, BPF_R3, BPF_R4, 0), REG_MAP_VALUE, true, -EACCES, "R4 !read_ok\n"},
        {atomic_add(BPF_SZ_W, BPF_R3, BPF_R2, 2), REG_MAP_VALUE, true, -EACCES,
         "misaligned value access off (0x0; 0x0)+0+2 size 4\n"},
        {atomic_add(BPF_SZ_W, BPF_R3, BPF_R2, 4), REG_MAP_VALUE, true, 0, ""},
    };
    for (auto& c : cases) {
        clear_log();
        set_map_value(3, 0);
        // Changing just the type leaves offset and bounds at zero, so a row fails on its type and
        // not on its range.
        regs()[3].type = c.dst_type;
        env->privileged = c.privileged;
        prog->insns[0] = c.insn;
        EXPECT_EQ(check_atomic_add(env.get(), 0, &prog->insns[0]), c.err) << c.msg;
        EXPECT_EQ(log(), c.msg);
    }
}

TEST_F(VerifierMem, LegacyPacketLoads)
{
    const bpf_insn abs_w = bpf_make(BPF_CLASS_LD | BPF_MODE_ABS | BPF_SZ_W, 0, 0, 0, 12);
    // The indirect form adds the register in the src field, here R7, to the immediate.
    const bpf_insn ind_h = bpf_make(BPF_CLASS_LD | BPF_MODE_IND | BPF_SZ_H, 0, 7, 0, 2);
    // Index 2 is used instead of 0 so that the recorded definition, 3, cannot be mistaken for a
    // default.
    auto run = [&](const bpf_insn& insn) {
        prog->insns[2] = insn;
        env->cur_idx = 2;
        return check_legacy_pkt_load(env.get(), &prog->insns[2]);
    };
    // The load takes its context implicitly from R6. The copy has to be made before the loop below
    // overwrites R1.
    regs()[6] = regs()[1];
    set_scalar(7, 3);
    for (u32 r = 0; r <= 5; r++)
        set_scalar(r, r);
    ASSERT_EQ(run(ind_h), 0);
    EXPECT_EQ(regs()[0].type, REG_SCALAR);
    EXPECT_EQ(regs()[0].low32_def, 3);
    // The load clobbers R1 to R5 as a call does. They were made readable scalars beforehand, so
    // becoming unreadable is a visible change; R7 survives.
    for (u32 r = 1; r <= 5; r++) {
        EXPECT_EQ(regs()[r].type, REG_NOT_INIT) << r;
        EXPECT_TRUE(regs()[r].liveness & LIVE_WRITTEN) << r;
    }
    EXPECT_EQ(regs()[7].type, REG_SCALAR);

    // The what label selects the single condition that the loop below breaks for that row; rows
    // about the instruction's own fields need no such change.
    struct {
        const char* what;
        bpf_insn insn;
        int err;
        const char* msg;
    } cases[] = {
        {"type", abs_w, -EINVAL, "BPF_LD_[ABS|IND] instructions not allowed for this program type\n"},
        {"ops", abs_w, -EINVAL, "bpf verifier is misconfigured\n"},
        {"subprogs", abs_w, -EINVAL, "BPF_LD_[ABS|IND] instructions cannot be mixed with bpf-to-bpf calls\n"},
        {"dst", bpf_make(abs_w.code, 1, 0, 0, 0), -EINVAL, "BPF_LD_[ABS|IND] uses reserved fields\n"},
        {"off", bpf_make(abs_w.code, 0, 0, 1, 0), -EINVAL, "BPF_LD_[ABS|IND] uses reserved fields\n"},
        {"src", bpf_make(abs_w.code, 0, 7, 0, 0), -EINVAL, "BPF_LD_[ABS|IND] uses reserved fields\n"},
        {"size", bpf_make(BPF_CLASS_LD | BPF_MODE_IND | BPF_SZ_DW, 0, 7, 0, 0), -EINVAL, "BPF_LD_[ABS|IND] uses reserved fields\n"},
        {"r6 unread", abs_w, -EACCES, "R6 !read_ok\n"},
        {"refs", abs_w, -EINVAL, "Unreleased reference id=4 alloc_insn=1\nBPF_LD_[ABS|IND] cannot be mixed with socket references\n"},
        {"lock", abs_w, -EINVAL, "BPF_LD_[ABS|IND] cannot be used inside bpf_spin_lock-ed region\n"},
        {"r6 type", abs_w, -EINVAL, "at the time of BPF_LD_ABS|IND R6 != pointer to skb\n"},
        {"r6 off", abs_w, -EACCES, "dereference of modified ctx ptr R6 off=8 disallowed\n"},
        {"src unread", ind_h, -EACCES, "R7 !read_ok\n"},
    };
    verifier_frame* f = active_frame(env.get());
    for (auto& c : cases) {
        clear_log();
        std::string what = c.what;
        prog->type = what == "type" ? BPF_PROGTYPE_XDP : BPF_PROGTYPE_SOCKET_FILTER;
        env->ops = what == "ops" ? nullptr : &test_ops;
        env->subprog_count = what == "subprogs" ? 2 : 1;
        // Restarts R6 from a clean pointer with no offset each time, after which type and off are
        // set for the row.
        regs()[6] = f->regs[10];
        regs()[6].type = what == "r6 unread" ? REG_NOT_INIT : what == "r6 type" ? REG_STACK : REG_CTX;
        regs()[6].off = what == "r6 off" ? 8 : 0;
        regs()[7].type = what == "src unread" ? REG_NOT_INIT : REG_SCALAR;
        env->cur_state->held_lock_id = what == "lock" ? 3 : 0;
        if (what == "refs") {
            ASSERT_EQ(resize_refs(f, 1, false), 0);
            f->held_refs[0] = {4, 1};
        } else {
            // Drops the reference held for the earlier row; otherwise the lock and R6 rows would
            // stop at the reference check.
            ASSERT_EQ(resize_refs(f, 0, false), 0);
        }
        EXPECT_EQ(run(c.insn), c.err) << c.what;
        EXPECT_EQ(log(), c.msg) << c.what;
    }
}

// ---- Helper memory arguments -------------------------------------------------------------------

TEST_F(VerifierMem, HelperMemoryOnTheStack)
{
    helper_call_record call{};
    // Builds an ordinary pointer to offset -16 in R2, as a program would before passing a buffer
    // to a helper.
    regs()[2] = regs()[10];
    regs()[2].off = -16;

    EXPECT_EQ(check_helper_memory(env.get(), 2, 8, false, &call), -EACCES);
    EXPECT_EQ(log(), "invalid indirect read from stack off -16+0 size 8\n");

    // Zero bytes become data (the helper may write them); a spilled scalar becomes unknown.
    set_scalar(3, 0);
    set_scalar(4, 77);
    ASSERT_EQ(store(BPF_SZ_DW, BPF_R10, BPF_R3, -16), 0);
    ASSERT_EQ(store(BPF_SZ_DW, BPF_R10, BPF_R4, -8), 0);
    ASSERT_EQ(slot(0)->byte_kinds[0], SLOT_SPILL);
    // Cleared so that the 16 expected below must come from the helper's access and not from the
    // stores.
    env->subprogs[0].stack_use = 0;
    EXPECT_EQ(check_helper_memory(env.get(), 2, 16, false, &call), 0);
    for (u32 s = 0; s < 2; s++)
        for (u8 k : slot(s)->byte_kinds)
            EXPECT_EQ(k, SLOT_MISC);
    // Turning the bytes into data is not enough: the 77 kept in the spilled register has to be
    // forgotten too.
    EXPECT_FALSE(tnum_is_known(slot(0)->spilled_reg.var_off));
    EXPECT_EQ(env->subprogs[0].stack_use, 16);

    // Memory the helper only writes is recorded, not checked.
    clear_log();
    regs()[2].off = -64;
    // Nothing was ever stored at -64, which would fail as a read. The register and size are kept
    // in the record so that the caller can mark the bytes written later.
    call.helper_writes = true;
    EXPECT_EQ(check_helper_memory(env.get(), 2, 24, false, &call), 0);
    EXPECT_EQ(call.mem_reg, 2);
    EXPECT_EQ(call.mem_size, 24);

    // helper_writes is still set, so unwritten bytes do not matter and only the bounds decide:
    // -520 is below the 512-byte stack, and -8 + 16 = 8 runs past the frame pointer.
    struct {
        s32 off;
        s32 size;
        bool zero_ok;
        const char* msg;
    } bounds[] = {
        {-520, 8, false, "invalid stack type R2 off=-520 access_size=8\n"},
        {-8, 16, false, "invalid stack type R2 off=-8 access_size=16\n"},
        {-8, 0, false, "invalid stack type R2 off=-8 access_size=0\n"},
        {-8, 0, true, ""},
    };
    for (auto& b : bounds) {
        clear_log();
        regs()[2].off = b.off;
        EXPECT_EQ(check_helper_memory(env.get(), 2, b.size, b.zero_ok, &call), *b.msg ? -EACCES : 0) << b.msg;
        EXPECT_EQ(log(), b.msg);
    }
}

TEST_F(VerifierMem, HelperMemoryOtherKindsAndVariableOffsets)
{
    helper_call_record call{};
    set_scalar(2, 0);
    // A known zero passes as a NULL pointer on condition that the size is 0 and zero sizes are
    // allowed; with 4 bytes it is just a scalar.
    EXPECT_EQ(check_helper_memory(env.get(), 2, 0, true, &call), 0) << "NULL with no bytes";
    EXPECT_EQ(check_helper_memory(env.get(), 2, 4, true, &call), -EACCES);
    EXPECT_EQ(log(), "R2 type=inv expected=fp\n");

    clear_log();
    set_map_value(3, 8);
    map.map.map_flags = BPF_MAPF_RDONLY_PROG;
    EXPECT_EQ(check_helper_memory(env.get(), 3, 8, false, &call), 0);
    // The same 8 bytes, ending at 8 + 8 = 16, are now a write, which the read-only flag forbids.
    call.helper_writes = true;
    EXPECT_EQ(check_helper_memory(env.get(), 3, 8, false, &call), -EACCES);
    EXPECT_EQ(log(), "write into map forbidden, value_size=16 off=8 size=8\n");

    // A variable stack offset: privileged only, and every byte it may reach initialised.
    clear_log();
    call = {};
    call.helper_writes = true;
    // R4 may point anywhere from -16 to -8. With 4 bytes the furthest end is -4, while with 12
    // bytes it is 4, beyond the frame pointer.
    regs()[4] = regs()[10];
    regs()[4].off = -16;
    regs()[4].var_off = tnum_range(0, 8);
    regs()[4].smin_value = 0;
    regs()[4].smax_value = 8;
    env->privileged = false;
    EXPECT_EQ(check_helper_memory(env.get(), 4, 8, false, &call), -EACCES);
    EXPECT_EQ(log(), "R4 indirect variable offset stack access prohibited for !root, var_off=(0x0; 0xf)\n");
    env->privileged = true;
    clear_log();
    EXPECT_EQ(check_helper_memory(env.get(), 4, 12, false, &call), -EACCES);
    EXPECT_EQ(log(), "invalid stack type R4 var_off=(0x0; 0xf) access_size=12\nR4 max value is outside of stack bound\n");
    // With a variable offset it is not known which bytes the helper would fill, so none can be
    // recorded as written and the memory must already be initialised.
    EXPECT_FALSE(call.helper_writes) << "treated as a read";
    clear_log();
    EXPECT_EQ(check_helper_memory(env.get(), 4, 4, false, &call), -EACCES);
    EXPECT_EQ(log(), "invalid indirect read from stack var_off (0x0; 0xf)+0 size 4\n");
    clear_log();
    set_scalar(5, 1);
    // Slots 1 and 0 together cover every byte the access may reach, from -16 to -5.
    ASSERT_EQ(store(BPF_SZ_DW, BPF_R10, BPF_R5, -16), 0);
    ASSERT_EQ(store(BPF_SZ_DW, BPF_R10, BPF_R5, -8), 0);
    EXPECT_EQ(check_helper_memory(env.get(), 4, 4, false, &call), 0);
    // Treated as a read, the access leaves no size in the record for later marking.
    EXPECT_EQ(call.mem_size, 0);
    clear_log();
    regs()[4].smax_value = 1 << 29;
    EXPECT_EQ(check_helper_memory(env.get(), 4, 4, false, &call), -EACCES);
    EXPECT_EQ(log(), "R4 unbounded indirect variable offset stack access\n");
    clear_log();
    // A maximum of 0 keeps the upper end at -16 + 0 + 4 = -12, so the failure can come only from
    // the minimum.
    regs()[4].smax_value = 0;
    regs()[4].smin_value = SCALAR_SMIN;
    EXPECT_EQ(check_helper_memory(env.get(), 4, 4, false, &call), -EACCES);
    EXPECT_EQ(log(), "invalid stack type R4 var_off=(0x0; 0xf) access_size=4\nR4 min value is outside of stack bound\n");
}

}  // namespace
}  // namespace varnu
