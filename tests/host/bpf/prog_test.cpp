// Program records: patching with its jump and line-record fix-ups, removal, the tag, the
// reference limits, growth with its page charge, the release, and the program arrays.
#include <gtest/gtest.h>

#include <host_bpf_env.h>
#include <host_console.h>
#include <host_uaccess.h>
#include <varnu/bpf.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/user_record.h>

#include <algorithm>
#include <vector>

#include "bpf_fixture.h"

namespace varnu {
namespace {

using namespace bpf_asm;
using text = std::vector<bpf_insn>;

struct ProgTest : bpf_alloc_balance {
    static bpf_prog* make(const text& t)
    {
        bpf_prog* p = bpf_prog_alloc(bpf_prog_size(u32(t.size())), 0);
        EXPECT_NE(p, nullptr);
        p->len = u32(t.size());
        std::copy(t.begin(), t.end(), p->insns);
        return p;
    }
    static text insns(const bpf_prog* p) { return text(p->insns, p->insns + p->len); }
};

bool same(const bpf_insn& a, const bpf_insn& b)
{
    return a.code == b.code && a.regs == b.regs && a.off == b.off && a.imm == b.imm;
}

// Patching one instruction into three at position 3: which branch fields move.
TEST_F(ProgTest, ReplaceFixesJumpsAcrossThePatch)
{
    const bpf_insn nop = mov64_reg(BPF_R0, BPF_R0);
    bpf_prog* p = make({
        jmp_imm(BPF_OP_JEQ, BPF_R1, 0, 4),  // 0: to 5, past the patch: grows by 2
        jmp_imm(BPF_OP_JEQ, BPF_R1, 0, 1),  // 1: to 3, the replaced one: unchanged
        call(3, 1),                         // 2: subprogram at 6: immediate grows by 2
        mov64_imm(BPF_R0, 1),               // 3: replaced
        call(-4),                           // 4: helper call: untouched
        ja(-6),                             // 5: to 0, before the patch: 2 further back
        exit(),                             // 6
        jmp_imm(BPF_OP_JNE, BPF_R1, 0, -4), // 7: to 4, both after the patch: unchanged
    });
    const bpf_insn patch[3] = {nop, nop, mov64_imm(BPF_R0, 2)};
    bpf_prog* q = bpf_insn_replace_one(p, 3, patch, 3);
    ASSERT_FALSE(IS_ERR(q));
    ASSERT_EQ(q->len, 10u);
    const text want = {
        jmp_imm(BPF_OP_JEQ, BPF_R1, 0, 6), jmp_imm(BPF_OP_JEQ, BPF_R1, 0, 1), call(5, 1),
        nop, nop, mov64_imm(BPF_R0, 2),
        call(-4), ja(-8), exit(), jmp_imm(BPF_OP_JNE, BPF_R1, 0, -4),
    };
    const text got = insns(q);
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_TRUE(same(got[i], want[i])) << "instruction " << i << " off " << got[i].off << " imm " << got[i].imm;
    bpf_prog_free_memory(q);
}

TEST_F(ProgTest, ReplaceWithOneNeverReallocates)
{
    bpf_prog* p = make({mov64_imm(BPF_R0, 1), exit()});
    const bpf_insn one = mov64_imm(BPF_R0, 9);
    EXPECT_EQ(bpf_insn_replace_one(p, 0, &one, 1), p);
    EXPECT_EQ(p->insns[0].imm, 9);
    bpf_prog_free_memory(p);
}

// Growth past the first page moves the record and keeps the auxiliary record.
TEST_F(ProgTest, ReplaceGrowsTheRecordAndKeepsItsAuxiliaryRecord)
{
    text t(500, mov64_imm(BPF_R0, 0));
    t.push_back(exit());
    bpf_prog* p = make(t);
    bpf_prog_auxiliary* aux = p->aux;
    const u16 pages = p->pages;
    text patch(100, mov64_imm(BPF_R0, 1));
    bpf_prog* q = bpf_insn_replace_one(p, 0, patch.data(), u32(patch.size()));
    ASSERT_FALSE(IS_ERR(q));
    EXPECT_GT(q->pages, pages);
    EXPECT_EQ(q->aux, aux);
    EXPECT_EQ(aux->prog, q);
    EXPECT_EQ(q->len, 600u);
    EXPECT_EQ(q->insns[599].code, BPF_CLASS_JMP | BPF_OP_EXIT);
    bpf_prog_free_memory(q);
}

// Past 32767 instructions the jumps are checked first: one that would leave the 16-bit
// range refuses the patch and leaves the program as it was.
TEST_F(ProgTest, ReplaceRefusesAJumpThatWouldLeaveItsRange)
{
    text t(BPF_PATCH_PROBE_LEN, mov64_imm(BPF_R0, 0));
    t[0] = ja(32765);  // to the last instruction
    t.back() = exit();
    bpf_prog* p = make(t);
    text patch(3, mov64_imm(BPF_R0, 1));
    bpf_prog* q = bpf_insn_replace_one(p, 1, patch.data(), 3);  // offset 32767: still fits
    ASSERT_FALSE(IS_ERR(q));
    EXPECT_EQ(q->insns[0].off, 32767);
    const u32 len = q->len;
    bpf_prog* r = bpf_insn_replace_one(q, 1, patch.data(), 2);  // offset 32768: does not
    ASSERT_TRUE(IS_ERR(r));
    EXPECT_EQ(PTR_ERR(r), -ERANGE);
    EXPECT_EQ(q->len, len);
    EXPECT_EQ(q->insns[0].off, 32767);
    bpf_prog_free_memory(q);
}

TEST_F(ProgTest, ReplaceMovesLaterLineRecords)
{
    bpf_prog* p = make(text(6, exit()));
    bpf_line_info lines[3] = {{0, 0, 0, 0}, {2, 0, 0, 0}, {5, 0, 0, 0}};
    p->aux->line_info = static_cast<bpf_line_info*>(kmemdup(lines, sizeof lines, GFP_KERNEL));
    p->aux->line_info_count = 3;
    const bpf_insn patch[3] = {exit(), exit(), exit()};
    bpf_prog* q = bpf_insn_replace_one(p, 2, patch, 3);
    ASSERT_FALSE(IS_ERR(q));
    EXPECT_EQ(q->aux->line_info[0].insn_off, 0u);
    EXPECT_EQ(q->aux->line_info[1].insn_off, 2u);  // the patched instruction's own record
    EXPECT_EQ(q->aux->line_info[2].insn_off, 7u);
    kfree(q->aux->line_info);
    bpf_prog_free_memory(q);
}

TEST_F(ProgTest, RemoveShiftsLaterJumpsBack)
{
    bpf_prog* p = make({
        jmp_imm(BPF_OP_JEQ, BPF_R1, 0, 4),  // 0: to 5, after the removed range: shrinks by 2
        jmp_imm(BPF_OP_JEQ, BPF_R1, 0, 0),  // 1: to 2, before it: untouched
        mov64_imm(BPF_R0, 1),               // 2: removed
        mov64_imm(BPF_R0, 2),               // 3: removed
        ja(-5),                             // 4: to 0, before the range: grows back by 2
        exit(),                             // 5
    });
    ASSERT_EQ(bpf_insn_remove_range(p, 2, 2), 0);
    ASSERT_EQ(p->len, 4u);
    EXPECT_EQ(p->insns[0].off, 2);
    EXPECT_EQ(p->insns[1].off, 0);
    EXPECT_EQ(p->insns[2].off, -3);
    EXPECT_EQ(p->insns[3].code, BPF_CLASS_JMP | BPF_OP_EXIT);
    bpf_prog_free_memory(p);
}

// Known digests (SHA-1 of 0, 8, 56 and 64 bytes: no, one and two padding blocks), and map
// references whose descriptor numbers do not change the tag.
TEST_F(ProgTest, TagIsTheDigestWithMapReferencesBlanked)
{
    const struct {
        unsigned exits;
        u8 tag[8];
    } known[] = {
        {0, {0xda, 0x39, 0xa3, 0xee, 0x5e, 0x6b, 0x4b, 0x0d}},
        {1, {0x20, 0x46, 0x17, 0x6f, 0xc1, 0xf4, 0x4c, 0x75}},
        {7, {0x09, 0x47, 0x3f, 0x0d, 0x7c, 0x80, 0x9a, 0x17}},
        {8, {0x19, 0x32, 0x13, 0xf3, 0x16, 0xfb, 0x27, 0x81}},
    };
    for (const auto& k : known) {
        bpf_prog* p = make(text(k.exits, exit()));
        ASSERT_EQ(bpf_prog_compute_tag(p), 0);
        EXPECT_TRUE(std::equal(p->tag, p->tag + 8, k.tag)) << k.exits << " instructions";
        bpf_prog_free_memory(p);
    }
    auto tag_of = [](const text& t) {
        bpf_prog* p = make(t);
        EXPECT_EQ(bpf_prog_compute_tag(p), 0);
        std::vector<u8> tag(p->tag, p->tag + 8);
        bpf_prog_free_memory(p);
        return tag;
    };
    auto map_load = [](u8 src, u32 fd, u32 second) {
        return text{ld_imm64_lo(BPF_R1, fd, src), ld_imm64_hi(u64(second) << 32), mov64_imm(BPF_R0, 0), exit()};
    };
    EXPECT_EQ(tag_of(map_load(1, 3, 0)), tag_of(map_load(1, 4, 0))) << "map by descriptor";
    EXPECT_EQ(tag_of(map_load(2, 3, 16)), tag_of(map_load(2, 4, 24))) << "map by value: offset blanked too";
    EXPECT_NE(tag_of(map_load(0, 3, 0)), tag_of(map_load(0, 4, 0))) << "a plain constant counts";
    EXPECT_NE(tag_of(map_load(1, 3, 0)), tag_of(map_load(2, 3, 0))) << "the kind of reference counts";
}

TEST_F(ProgTest, ReferenceLimits)
{
    bpf_prog* p = make({exit()});
    EXPECT_EQ(atomic_read(&p->aux->refcnt), 1);
    EXPECT_EQ(bpf_prog_add(p, BPF_PROG_MAX_REFS - 1), p);
    bpf_prog* busy = bpf_prog_inc(p);
    ASSERT_TRUE(IS_ERR(busy));
    EXPECT_EQ(PTR_ERR(busy), -EBUSY);
    EXPECT_EQ(atomic_read(&p->aux->refcnt), BPF_PROG_MAX_REFS);
    busy = bpf_prog_inc_not_zero(p);
    ASSERT_TRUE(IS_ERR(busy));
    EXPECT_EQ(PTR_ERR(busy), -EBUSY);
    EXPECT_EQ(atomic_read(&p->aux->refcnt), BPF_PROG_MAX_REFS);
    bpf_prog_sub(p, BPF_PROG_MAX_REFS - 1);
    EXPECT_EQ(bpf_prog_inc_not_zero(p), p);
    bpf_prog_put(p);
    atomic_set(&p->aux->refcnt, 0);
    bpf_prog* gone = bpf_prog_inc_not_zero(p);
    ASSERT_TRUE(IS_ERR(gone));
    EXPECT_EQ(PTR_ERR(gone), -ENOENT);
    EXPECT_EQ(atomic_read(&p->aux->refcnt), 0);
    bpf_prog_free_memory(p);
}

// Dropping the count to zero through the subtraction warns, each time, and releases nothing:
// the record stays usable until the caller's own reference goes.
TEST_F(ProgTest, SubtractingToZeroWarnsAndKeepsTheRecord)
{
    bpf_prog* p = make({mov64_imm(BPF_R0, 3), exit()});
    host::console_capture log;
    for (int round = 0; round < 2; round++) {
        atomic_set(&p->aux->refcnt, 2);
        bpf_prog_sub(p, 2);
        EXPECT_EQ(atomic_read(&p->aux->refcnt), 0);
    }
    EXPECT_EQ(log.count("WARNING:"), 2);
    host::host_bpf_settle();
    EXPECT_EQ(p->len, 2u) << "not released";
    EXPECT_EQ(p->insns[0].imm, 3);
    bpf_prog_free_memory(p);
}

// The last put releases everything, the user's page charge and reference included, once the
// grace period and the free work have run.
TEST_F(ProgTest, LastPutReleasesTheRecordAndTheCharge)
{
    user_record* user = get_current_user_record();
    const long locked = atomic_read(&user->locked_vm);
    bpf_prog* p = make({exit()});
    ASSERT_EQ(bpf_prog_charge_pages(user, p->pages), 0);
    p->aux->user = user;
    EXPECT_EQ(atomic_read(&user->locked_vm), locked + p->pages);
    EXPECT_EQ(bpf_prog_inc(p), p);
    bpf_prog_put(p);
    host::host_bpf_settle();
    EXPECT_EQ(atomic_read(&user->locked_vm), locked + p->pages) << "one reference left";
    bpf_prog_put(p);
    host::host_bpf_settle();
    EXPECT_EQ(atomic_read(&user->locked_vm), locked);
}

// Growth charges the added pages; past the locked-memory limit it fails and the old record
// stays as it was.
TEST_F(ProgTest, GrowthIsChargedAndRefusedPastTheLimit)
{
    rlimit& memlock = current->signal->rlim[RLIMIT_MEMLOCK];
    const rlimit saved = memlock;
    user_record* user = get_current_user_record();
    const long locked = atomic_read(&user->locked_vm);
    memlock.rlim_cur = (locked + 2) * PAGE_SIZE;

    bpf_prog* p = make({exit()});
    p->aux->user = user;
    ASSERT_EQ(p->pages, 1);
    bpf_prog* two = bpf_prog_resize(p, 2 * PAGE_SIZE, 0);
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two->pages, 2);
    EXPECT_EQ(atomic_read(&user->locked_vm), locked + 1);
    EXPECT_EQ(bpf_prog_resize(two, 4 * PAGE_SIZE, 0), nullptr);
    EXPECT_EQ(two->pages, 2);
    EXPECT_EQ(atomic_read(&user->locked_vm), locked + 1);
    EXPECT_EQ(bpf_prog_resize(two, 2 * PAGE_SIZE - 8, 0), two) << "no new page: same record";

    memlock = saved;
    bpf_prog_uncharge_pages(user, 1);
    two->aux->user = nullptr;
    user_record_put(user);
    bpf_prog_free_memory(two);
}

TEST_F(ProgTest, ProgramArrays)
{
    bpf_prog_run_array* empty = prog_run_array_new(0, GFP_KERNEL);
    EXPECT_EQ(empty, &bpf_empty_prog_array.array);
    EXPECT_EQ(prog_run_array_count(empty), 0u);
    EXPECT_TRUE(prog_run_array_all_placeholders(empty));
    u32 ids[3] = {7, 7, 7};
    EXPECT_EQ(prog_run_array_ids_to_user(empty, ids, 1), 0);
    EXPECT_EQ(ids[0], 0u);
    prog_run_array_release(empty);  // the shared one is never freed

    bpf_prog* a = make({exit()});
    bpf_prog* b = make({exit()});
    a->aux->id = 11;
    b->aux->id = 12;
    bpf_prog_run_array* arr = prog_run_array_new(3, GFP_KERNEL);
    ASSERT_NE(arr, nullptr);
    arr->items[0].prog = a;
    arr->items[1].prog = &bpf_prog_placeholder;
    arr->items[2].prog = b;
    EXPECT_EQ(prog_run_array_count(arr), 2u);
    EXPECT_FALSE(prog_run_array_all_placeholders(arr));
    EXPECT_EQ(bpf_prog_run(&bpf_prog_placeholder, nullptr), 1u);

    u32 out[3] = {9, 9, 9};
    EXPECT_EQ(prog_run_array_ids_to_user(arr, out, 3), 0);
    EXPECT_EQ(out[0], 11u);
    EXPECT_EQ(out[1], 12u);
    EXPECT_EQ(out[2], 0u) << "the words past the programs are zeroed";
    EXPECT_EQ(prog_run_array_ids_to_user(arr, out, 1), -ENOSPC);
    EXPECT_EQ(out[0], 11u);
    {
        host::fault_window fault(out, sizeof out);
        EXPECT_EQ(prog_run_array_ids_to_user(arr, out, 3), -EFAULT);
    }
    EXPECT_EQ(prog_run_array_ids_to_user(arr, out, 0x40000000), -ENOMEM);

    arr->items[0].prog = &bpf_prog_placeholder;
    arr->items[2].prog = &bpf_prog_placeholder;
    EXPECT_TRUE(prog_run_array_all_placeholders(arr));
    EXPECT_EQ(prog_run_array_count(arr), 0u);
    prog_run_array_release(arr);
    bpf_prog_free_memory(a);
    bpf_prog_free_memory(b);
}

// A program array takes the type of its first program and then refuses other types, other
// compiled states, and programs that override return values.
TEST_F(ProgTest, ProgramArrayOwnerType)
{
    bpf_array owner{};
    owner.map.map_type = BPF_MAPTYPE_PROG_ARRAY;
    bpf_prog* p = make({exit()});
    p->type = 1;
    p->flags |= BPF_PROG_OVERRIDES_RETURN;
    EXPECT_FALSE(prog_array_map_accepts(&owner.map, p));
    EXPECT_EQ(owner.owner_prog_type, 0u);
    p->flags &= u16(~BPF_PROG_OVERRIDES_RETURN);
    EXPECT_TRUE(prog_array_map_accepts(&owner.map, p));
    EXPECT_EQ(owner.owner_prog_type, 1u);
    p->type = 2;
    EXPECT_FALSE(prog_array_map_accepts(&owner.map, p));
    p->type = 1;
    p->flags |= BPF_PROG_COMPILED;
    EXPECT_FALSE(prog_array_map_accepts(&owner.map, p));
    p->flags &= u16(~BPF_PROG_COMPILED);
    EXPECT_TRUE(prog_array_map_accepts(&owner.map, p));

    // Runtime selection checks every program array the program uses.
    bpf_map* used[1] = {&owner.map};
    p->aux->used_maps = used;
    p->aux->used_map_count = 1;
    int err = -1;
    bpf_prog_select_runtime(p, &err);
    EXPECT_EQ(err, 0);
    p->run_fn = nullptr;
    p->type = 3;
    bpf_prog_select_runtime(p, &err);
    EXPECT_EQ(err, -EINVAL);
    p->aux->used_maps = nullptr;
    p->aux->used_map_count = 0;
    bpf_prog_free_memory(p);
}

}  // namespace
}  // namespace varnu
