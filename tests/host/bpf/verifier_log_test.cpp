// The verifier's log: the request rules, cutting at the end of a small buffer (-ENOSPC), a
// faulting buffer (-EFAULT), over-long lines, the statistics lines, and the one-line state
// print of registers, stack slots and references.
#include <gtest/gtest.h>

#include <host_console.h>
#include <host_uaccess.h>
#include <varnu/bpf_verifier.h>
#include <varnu/errno.h>

#include "verifier_regs.h"

#include <memory>
#include <string>
#include <vector>

namespace varnu {
namespace {

// An environment with a log of `size` bytes at `level` (a fresh one per case).
struct log_env {
    // The log keeps a raw pointer into buf, so buf must not be resized once the constructor has
    // handed it over.
    std::unique_ptr<verifier_env> env = std::make_unique<verifier_env>();
    // Filled with '#' before the log sees it, so a case can tell a byte the log wrote from one it
    // never touched.
    std::vector<char> buf;

    explicit log_env(u32 level = VLOG_TRACE, u32 size = 4096, bool privileged = true) : buf(size, '#')
    {
        env->privileged = privileged;
        env->subprog_count = 1;
        // EXPECT rather than ASSERT, because ASSERT returns from the function and a constructor
        // cannot use it; a refused setup is reported and the case runs on.
        EXPECT_EQ(verifier_log_setup(&env->log, level, buf.data(), size), 0);
    }
    // What the loader reads: the text up to the terminator the log keeps.
    std::string text() const { return std::string(buf.data(), strnlen(buf.data(), buf.size())); }
};

// The accepted requests are either all empty (level 0, no buffer, size 0) or complete: a level
// made of the flag bits 1, 2 and 4, an address, and a size from 128 up to 2^30 - 1. Each refused
// row breaks one of these rules, so a changed limit shows up under its own name.
TEST(VerifierLog, RequestRules)
{
    // Far shorter than the sizes claimed below: the table relies on setup judging its arguments
    // without writing to the buffer.
    char b[8];
    struct {
        const char* what;
        u32 level;
        char* buf;
        u32 size;
        int want;
    } cases[] = {
        {"no log", 0, nullptr, 0, 0},
        {"smallest buffer", 1, b, 128, 0},
        {"largest buffer", 7, b, (1u << 30) - 1, 0},
        {"statistics only", 4, b, 128, 0},
        {"buffer of 127", 1, b, 127, -EINVAL},
        {"buffer of 2^30", 1, b, 1u << 30, -EINVAL},
        {"unknown level flag", 8, b, 128, -EINVAL},
        {"level 0 with a buffer", 0, b, 128, -EINVAL},
        {"no buffer address", 1, nullptr, 128, -EINVAL},
        {"size only", 0, nullptr, 128, -EINVAL},
    };
    for (auto& c : cases) {
        // A zeroed log for each row, so nothing an accepted request stored can reach the next one.
        verifier_log log{};
        EXPECT_EQ(verifier_log_setup(&log, c.level, c.buf, c.size), c.want) << c.what;
    }

    // Without a log nothing is written and the result stands; a level without a size (never
    // accepted by the request rules) writes nothing either.
    auto env = std::make_unique<verifier_env>();
    verifier_msg(env.get(), "refused\n");
    EXPECT_EQ(env->log.used, 0u);
    env->log.log_level = VLOG_TRACE;
    env->log.user_buf = b;
    verifier_msg(env.get(), "refused\n");
    EXPECT_EQ(env->log.used, 0u);
    // The half-filled log made by hand is emptied first, so the two results below are those of a
    // load that asked for no log.
    env->log = verifier_log{};
    EXPECT_EQ(verifier_log_result(&env->log, -EACCES), -EACCES);
    EXPECT_EQ(verifier_log_result(&env->log, 0), 0);
}

TEST(VerifierLog, MessagesAppendAndTheBufferStaysTerminated)
{
    log_env l;
    // The first message leaves "0: " and a terminator at byte 3; the next one starts at that byte
    // and overwrites it, which is how pieces join into one line.
    verifier_msg(l.env.get(), "%d: ", 0);
    bpf_verifier_log_write(l.env.get(), "(b7) r0 = %d\n", 0);
    // An empty message must neither move the position nor disturb the terminator.
    verifier_msg(l.env.get(), "%s", "");
    EXPECT_EQ(l.text(), "0: (b7) r0 = 0\n");
    // 3 bytes of "0: " and 12 of the second message; used does not count the terminator, so it is
    // also the index where the terminator stands.
    EXPECT_EQ(l.env->log.used, 15u);
    EXPECT_EQ(l.buf[15], 0);
    EXPECT_EQ(l.buf[16], '#') << "only the text and one terminator are copied";
    EXPECT_EQ(verifier_log_result(&l.env->log, 0), 0);
    EXPECT_EQ(verifier_log_result(&l.env->log, -EACCES), -EACCES);
}

TEST(VerifierLog, SmallBufferKeepsTheFirstBytesAndFailsWithNoSpace)
{
    log_env l(VLOG_TRACE, 128);
    std::string trace;
    for (int i = 0; i < 20; i++) {
        char line[32];
        // The expected text is built apart from the log, with the same format, so the cut can be
        // compared byte for byte.
        snprintf(line, sizeof(line), "%d: (b7) r0 = %d\n", i, i);
        trace += line;
        verifier_msg(l.env.get(), "%d: (b7) r0 = %d\n", i, i);
    }
    ASSERT_GT(trace.size(), 127u);
    EXPECT_EQ(l.text(), trace.substr(0, 127));
    EXPECT_EQ(l.buf[127], 0);
    EXPECT_EQ(l.env->log.used, 127u);
    EXPECT_TRUE(verifier_log_full(&l.env->log));
    // Once full, the log also reports that it wants no more text.
    EXPECT_FALSE(verifier_log_wanted(&l.env->log));
    // A valid program fails too.
    EXPECT_EQ(verifier_log_result(&l.env->log, 0), -ENOSPC);

    // Exactly 127 bytes of text also fill it.
    log_env exact(VLOG_TRACE, 128);
    verifier_msg(exact.env.get(), "%s", std::string(127, 'x').c_str());
    // No text was lost here, yet the load fails: the result goes by the log having reached its
    // last usable byte, so an exact fit counts as full. With 126 bytes, as below, one is still
    // free and the result stands.
    EXPECT_EQ(verifier_log_result(&exact.env->log, 0), -ENOSPC);
    log_env room(VLOG_TRACE, 128);
    verifier_msg(room.env.get(), "%s", std::string(126, 'x').c_str());
    EXPECT_EQ(verifier_log_result(&room.env->log, 0), 0);
}

TEST(VerifierLog, FaultingBufferDropsTheLogAndFails)
{
    log_env l;
    {
        // The window lasts only for this block. The buffer is writable again when the second
        // message comes, so its untouched first byte shows that the log was dropped and not that
        // the copy faulted once more.
        host::fault_window unwritable(l.buf.data(), l.buf.size());
        verifier_msg(l.env.get(), "first\n");
    }
    EXPECT_EQ(l.env->log.user_buf, nullptr);
    EXPECT_EQ(l.env->log.used, 0u);
    verifier_msg(l.env.get(), "second\n");
    EXPECT_EQ(l.buf[0], '#') << "nothing is written once the buffer is dropped";
    EXPECT_EQ(verifier_log_result(&l.env->log, 0), -EFAULT);
    // A lost log replaces even the verifier's own refusal, while a working log lets -EACCES
    // through unchanged.
    EXPECT_EQ(verifier_log_result(&l.env->log, -EACCES), -EFAULT);

    // A fault in the middle: what came before stays, the rest is dropped.
    log_env mid(VLOG_TRACE, 256);
    {
        // Bytes 10 to 255 fault. "fits\n" with its terminator ends at byte 5; the second message
        // would run from byte 5 to its terminator at byte 23 and so hits the window.
        host::fault_window unwritable(mid.buf.data() + 10, 246);
        verifier_msg(mid.env.get(), "fits\n");
        verifier_msg(mid.env.get(), "crosses the fault\n");
    }
    // Only the first five bytes are compared, because the failed copy may have touched bytes 5 to
    // 9 before it reached the fault.
    EXPECT_EQ(std::string(mid.buf.data(), 5), "fits\n");
    // A message counts only when its copy succeeded, so used stays where the first one ended.
    EXPECT_EQ(mid.env->log.used, 5u);
    EXPECT_EQ(verifier_log_result(&mid.env->log, 0), -EFAULT);
}

// One message holds at most 1023 characters, whatever room the loader's buffer has; 8192 bytes are
// given so that only this limit can cut. Both messages are cut, which gives 2 * 1023 = 2046 bytes,
// but the console is warned once.
TEST(VerifierLog, OverlongLineIsCutWithOneWarning)
{
    std::string sink;
    // Declared after the string it writes to, so the capture ends before its sink is destroyed.
    host::console_capture cap(&sink);
    log_env l(VLOG_TRACE, 8192);
    std::string longer(1500, 'a');
    verifier_msg(l.env.get(), "%s", longer.c_str());
    EXPECT_EQ(l.env->log.used, 1023u);
    verifier_msg(l.env.get(), "%s", longer.c_str());
    EXPECT_EQ(l.env->log.used, 2046u);
    EXPECT_EQ(l.text(), std::string(2046, 'a'));
    EXPECT_EQ(cap.count("verifier log line truncated - local buffer too short"), 1) << sink;
    // One character short of the buffer is not a truncation.
    sink.clear();
    log_env ok(VLOG_TRACE, 8192);
    verifier_msg(ok.env.get(), "%s", std::string(1022, 'b').c_str());
    EXPECT_EQ(ok.env->log.used, 1022u);
}

TEST(VerifierLog, StatisticsLines)
{
    log_env l(VLOG_STATS);
    // Printed in whole microseconds, rounded down: 12345678 ns gives 12345.
    l.env->verify_ns = 12345678;
    // The stack line has one depth per subprogram, joined with '+'; the zero in the middle must
    // still be printed to keep the positions right.
    l.env->subprog_count = 3;
    l.env->subprogs[0].stack_use = 16;
    l.env->subprogs[1].stack_use = 0;
    l.env->subprogs[2].stack_use = 512;
    l.env->insns_processed = 42;
    l.env->max_states_per_insn = 2;
    l.env->total_states = 5;
    l.env->peak_states = 4;
    l.env->mark_read = 3;
    log_verifier_stats(l.env.get());
    EXPECT_EQ(l.text(),
              "verification time 12345 usec\n"
              "stack depth 16+0+512\n"
              "processed 42 insns (limit 1000000) max_states_per_insn 2 total_states 5 peak_states 4 mark_read 3\n");

    // Without the statistics flag only the counts.
    log_env trace(VLOG_TRACE);
    // The time and stack lines need the statistics flag, but the line of counts is written for a
    // trace as well.
    trace.env->insns_processed = 1;
    log_verifier_stats(trace.env.get());
    EXPECT_EQ(trace.text(),
              "processed 1 insns (limit 1000000) max_states_per_insn 0 total_states 0 peak_states 0 mark_read 0\n");
}

TEST(VerifierLog, InstructionTraceHidesMapAddressesFromUnprivilegedLoaders)
{
    // The 0x18 load fills slots 1 and 2, so the call is instruction 3 and slot 2 is never logged
    // by itself. Its source field of 1 marks a map load, whose immediate is a kernel address once
    // resolved; that is why an unprivileged loader sees 0x0.
    bpf_insn prog[] = {
        bpf_make(0xbf, 1, 6, 0, 0),
        bpf_make(0x18, 1, 1, 0, 0x1000),
        bpf_make(0, 0, 0, 0, 0),
        bpf_make(0x85, 0, 0, 0, 1),
    };
    for (bool privileged : {true, false}) {
        log_env l(VLOG_TRACE, 4096, privileged);
        log_insn(l.env.get(), 0, &prog[0]);
        log_insn(l.env.get(), 1, &prog[1]);
        log_insn(l.env.get(), 3, &prog[3]);
        EXPECT_EQ(l.text(), std::string("0: (bf) r1 = r6\n1: (18) r1 = ") + (privileged ? "0x1000" : "0x0") +
                                "\n3: (85) call bpf_map_lookup_elem#1\n");
    }
    // Nothing is formatted without a log.
    auto env = std::make_unique<verifier_env>();
    log_insn(env.get(), 0, &prog[0]);
    EXPECT_EQ(env->log.used, 0u);
}

// ---- State print ----

verifier_reg scalar_const(u64 k, bool precise, u32 live = LIVE_NONE)
{
    verifier_reg r{};
    r.type = REG_SCALAR;
    // The caller's precise and liveness values are stored after this call, so they are the ones
    // that stand.
    set_reg_const(&r, k);
    r.precise = precise;
    r.liveness = live;
    return r;
}

using test::scalar_range;

verifier_reg pointer(reg_type t, s32 off, u32 id = 0)
{
    verifier_reg r{};
    r.type = t;
    // The zero set here is the constant variable part that prints as imm=0. A case that replaces
    // it with a varying one, as varptr does, gets bounds and var_off instead.
    set_reg_zero(&r);
    r.off = off;
    r.id = id;
    return r;
}

// Each call makes its own log, so the text returned holds this frame's line and nothing from an
// earlier print.
std::string frame_line(verifier_frame* f, bool privileged = true)
{
    log_env l(VLOG_TRACE, 4096, privileged);
    log_frame_state(l.env.get(), f);
    return l.text();
}

TEST(VerifierLogState, Registers)
{
    bpf_map map{};
    map.key_size = 4;
    map.value_size = 8;
    verifier_reg lookup = pointer(REG_MAP_VALUE_OR_NULL, 0, 1);
    lookup.map_ptr = &map;
    lookup.liveness = LIVE_WRITTEN;
    verifier_reg pkt = pointer(REG_PKT, 14, 2);
    pkt.pkt_range = 34;
    verifier_reg sock = pointer(REG_SOCK_OR_NULL, 0, 3);
    sock.ref_obj_id = 3;
    verifier_reg unknown{};
    auto env = std::make_unique<verifier_env>();
    env->privileged = true;
    env->subprog_count = 1;
    set_reg_unknown(env.get(), &unknown);
    verifier_reg read_done = unknown;
    // The marks print after the register name in the fixed order r, w, D, whatever order they are
    // combined in here.
    read_done.liveness = LIVE_READ64 | LIVE_WRITTEN | LIVE_DONE;
    verifier_reg varptr = pointer(REG_MAP_VALUE, 8);
    varptr.map_ptr = &map;
    // The first number holds the known bits, the second the unknown ones. Mask 0x3c leaves bits 2
    // to 5 open, so the offset is a multiple of 4 from 0 to 60, and both upper bounds are set to
    // match.
    varptr.var_off = {0, 0x3c};
    varptr.umax_value = 0x3c;
    varptr.smax_value = 0x3c;

    // Bounds print only where they add something: one at the limit of its type is left out, and so
    // is a signed bound equal to its unsigned twin. For 0 to 255 only umax_value appears, and for
    // -4 to 3 only the signed pair.
    struct {
        const char* what;
        u32 regno;
        verifier_reg reg;
        const char* line;
    } cases[] = {
        {"constant, written, privileged", 1, scalar_const(5, false, LIVE_WRITTEN), " R1_w=inv5\n"},
        {"constant, written, precise", 1, scalar_const(5, true, LIVE_WRITTEN), " R1_w=invP5\n"},
        {"negative constant", 2, scalar_const(u64(-3), false), " R2=inv-3\n"},
        {"unknown scalar", 1, unknown, " R1=inv(id=0)\n"},
        {"every liveness mark", 6, read_done, " R6_rwD=inv(id=0)\n"},
        {"first lookup result", 0, lookup, " R0_w=map_value_or_null(id=1,off=0,ks=4,vs=8,imm=0)\n"},
        {"stack pointer", 2, pointer(REG_STACK, -8), " R2=fp-8\n"},
        {"packet pointer", 3, pkt, " R3=pkt(id=2,off=14,r=34,imm=0)\n"},
        {"packet end", 4, pointer(REG_PKT_END, 0), " R4=pkt_end(id=0,off=0,imm=0)\n"},
        {"referenced socket", 0, sock, " R0=sock_or_null(id=3,ref_obj_id=3,off=0,imm=0)\n"},
        {"byte-sized scalar", 7, scalar_range(0, 255, 0, 255, {0, 0xff}),
         " R7=inv(id=0,umax_value=255,var_off=(0x0; 0xff))\n"},
        {"signed range across zero", 8, scalar_range(-4, 3, 0, ~0ull, tnum_unknown),
         " R8=inv(id=0,smin_value=-4,smax_value=3)\n"},
        {"unsigned floor only", 9, scalar_range(SCALAR_SMIN, SCALAR_SMAX, 16, ~0ull, tnum_unknown),
         " R9=inv(id=0,umin_value=16)\n"},
        {"map value with a variable part", 5, varptr,
         " R5=map_value(id=0,off=8,ks=4,vs=8,umax_value=60,var_off=(0x0; 0x3c))\n"},
    };
    for (auto& c : cases) {
        // In a zeroed frame only the register under test has a type, and registers without one are
        // not printed.
        verifier_frame f{};
        f.regs[c.regno] = c.reg;
        EXPECT_EQ(frame_line(&f), c.line) << c.what;
    }
}

TEST(VerifierLogState, FreshFramesAndPrecision)
{
    for (bool privileged : {true, false}) {
        auto env = std::make_unique<verifier_env>();
        env->privileged = privileged;
        env->subprog_count = 1;
        verifier_frame f{};
        init_frame(env.get(), &f, -1, 0, 0);
        EXPECT_EQ(frame_line(&f, privileged), " R1=ctx(id=0,off=0,imm=0) R10=fp0\n");
        // A register set to a constant as the walk does it: precise for unprivileged loaders.
        mark_reg_unknown(env.get(), f.regs, 1);
        // The constant keeps the precise flag that mark_reg_unknown set from the privilege, so the
        // same value prints as inv5 or invP5.
        set_reg_const(&f.regs[1], 5);
        f.regs[1].liveness = LIVE_WRITTEN;
        EXPECT_EQ(frame_line(&f, privileged),
                  privileged ? " R1_w=inv5 R10=fp0\n" : " R1_w=invP5 R10=fp0\n");
    }
    auto env = std::make_unique<verifier_env>();
    verifier_frame callee{};
    // A frame other than the first is printed with its number in front.
    init_frame(env.get(), &callee, 4, 1, 1);
    EXPECT_EQ(frame_line(&callee), " frame1: R1=ctx(id=0,off=0,imm=0) R10=fp0\n");
}

TEST(VerifierLogState, StackSlotsAndReferences)
{
    // Slot i covers the eight bytes starting at fp-8*(i+1), so the last one is fp-32. Within a
    // slot, byte_kinds[0] is the highest byte, fp-1 for slot 0, and the kinds print in index
    // order.
    verifier_stack_slot slots[4] = {};
    // fp-4..fp-1 written with data.
    for (int j = 0; j < 4; j++)
        slots[0].byte_kinds[j] = SLOT_MISC;
    // A spilled precise constant, written.
    slots[1].spilled_reg = scalar_const(7, true, LIVE_WRITTEN);
    // All eight bytes carry the spill mark, and the slot then prints as the register saved in it,
    // with that register's liveness.
    for (u8& k : slots[1].byte_kinds)
        k = SLOT_SPILL;
    // slots[2] never written: not printed.
    // Known zeros below a misc byte, and a spilled pointer that was read.
    slots[3].byte_kinds[0] = SLOT_MISC;
    for (int j = 1; j < 8; j++)
        slots[3].byte_kinds[j] = SLOT_ZERO;
    // The printed list ends at the first id of 0, so the third entry does not show although the
    // count below includes it.
    acquired_ref refs[3] = {{2, 10}, {5, 12}, {0, 0}};

    verifier_frame f{};
    f.regs[10] = pointer(REG_STACK, 0);
    // Must match the array: 4 slots of 8 bytes. Slots and references are borrowed from this
    // function's stack, so the frame may be printed but not handed to code that frees it.
    f.stack_bytes = 32;
    f.slots = slots;
    f.held_ref_count = 3;
    f.held_refs = refs;
    EXPECT_EQ(frame_line(&f), " R10=fp0 fp-8=mmmm???? fp-16_w=invP7 fp-32=m0000000 refs=2,5\n");

    verifier_stack_slot ctx_spill{};
    ctx_spill.spilled_reg = pointer(REG_CTX, 0);
    // The read mark comes from the saved register, and a spilled context pointer prints by its
    // kind alone, without the id and offsets a register shows.
    ctx_spill.spilled_reg.liveness = LIVE_READ64;
    for (u8& k : ctx_spill.byte_kinds)
        k = SLOT_SPILL;
    verifier_frame g{};
    g.stack_bytes = 8;
    g.slots = &ctx_spill;
    acquired_ref none[1] = {{0, 0}};
    g.held_ref_count = 1;
    g.held_refs = none;
    EXPECT_EQ(frame_line(&g), " fp-8_r=ctx\n") << "no refs when the first id is 0";
}

TEST(VerifierLogState, CutAtTheEndOfTheBuffer)
{
    log_env l(VLOG_TRACE, 128);
    auto env = l.env.get();
    verifier_frame f{};
    init_frame(env, &f, -1, 0, 0);
    for (int i = 0; i < 5; i++)
        log_frame_state(env, &f);
    std::string line = " R1=ctx(id=0,off=0,imm=0) R10=fp0\n";
    std::string five;
    for (int i = 0; i < 5; i++)
        five += line;
    // A line is 34 bytes, so three fit whole (102) and the fourth is cut after 25, just behind the
    // closing bracket of R1. The fifth print adds nothing.
    EXPECT_EQ(l.text(), five.substr(0, 127));
    EXPECT_EQ(verifier_log_result(&env->log, 0), -ENOSPC);
}

}  // namespace
}  // namespace varnu
