// The instruction printer: the line of every instruction class and operand kind, the cases
// that print as BUG_, the call target rules and the hiding of map addresses.
#include <gtest/gtest.h>

#include <varnu/sprintf.h>

#include <cstdarg>
#include <string>

#include "../../../kernel/bpf/disasm.h"

namespace varnu {
namespace {

// Collects what the printer emits for one instruction. It is handed to the callbacks as their
// private pointer, so they can read and change it.
struct capture {
    std::string text;
    int lines = 0;
    std::string name;  // what the callbacks answer
};

// Stands in for the printer's output function. Text is appended rather than replaced, so output
// split over several calls would still be seen whole, while the call count would give the split
// away. One call keeps at most 255 characters.
void capture_print(void* priv, const char* fmt, ...)
{
    auto* c = static_cast<capture*>(priv);
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    c->text += buf;
    c->lines++;
}

// Prints one instruction and returns its text, newline included. extra is taken by value and its
// print and private_data are overwritten, so a caller can usefully supply just the naming
// callbacks. The capture lives on this stack frame, which is enough because the text is copied out
// on return. A wide immediate needs insn to point at two adjacent slots.
std::string print(const bpf_insn* insn, bool leaks = false, bpf_insn_print_cbs extra = {})
{
    capture c;
    c.name = "named";
    bpf_insn_print_cbs cbs = extra;
    cbs.print = capture_print;
    cbs.private_data = &c;
    bpf_insn_print(&cbs, insn, leaks);
    // The printer must emit the whole line in a single call; the BUG_ cases are held to this too.
    EXPECT_EQ(c.lines, 1) << c.text;
    return c.text;
}

constexpr bpf_insn I(u8 code, u8 dst, u8 src, s16 off, s32 imm) { return bpf_make(code, dst, src, off, imm); }

TEST(InsnPrint, OneLinePerInstruction)
{
    // Opcodes are raw bytes so they can be compared with the hex in the expected line. The low
    // three bits are the class and 0x08 selects a register source: 0xbf is 0xb0 (move) + 0x08 + 7
    // (64-bit arithmetic), hence r1 = r6, while 0xb4 has class 4 and no source bit, hence w2 and
    // an immediate. Arithmetic immediates are expected in signed decimal, but jump operands in
    // unsigned hex, so -1 reads 0xffffffff in a jump.
    struct {
        bpf_insn insn;
        const char* line;
    } cases[] = {
        // Arithmetic: 64-bit and 32-bit, register and immediate operands.
        {I(0xbf, 1, 6, 0, 0), "(bf) r1 = r6\n"},
        {I(0xb4, 2, 0, 0, -1), "(b4) w2 = -1\n"},
        {I(0x07, 3, 0, 0, 16), "(07) r3 += 16\n"},
        {I(0x1c, 4, 5, 0, 0), "(1c) w4 -= w5\n"},
        {I(0x2f, 0, 9, 0, 0), "(2f) r0 *= r9\n"},
        {I(0x34, 1, 0, 0, 3), "(34) w1 /= 3\n"},
        {I(0x4f, 1, 2, 0, 0), "(4f) r1 |= r2\n"},
        {I(0x54, 1, 0, 0, 255), "(54) w1 &= 255\n"},
        {I(0x67, 1, 0, 0, 32), "(67) r1 <<= 32\n"},
        {I(0x7c, 1, 2, 0, 0), "(7c) w1 >>= w2\n"},
        {I(0x97, 1, 0, 0, 7), "(97) r1 %= 7\n"},
        {I(0xac, 1, 2, 0, 0), "(ac) w1 ^= w2\n"},
        {I(0xc7, 1, 0, 0, 63), "(c7) r1 s>>= 63\n"},
        {I(0x87, 7, 0, 0, 0), "(87) r7 = -r7\n"},
        {I(0x84, 7, 0, 0, 0), "(84) w7 = -w7\n"},
        // Byte order: 32-bit class only; the 64-bit form is not an instruction.
        {I(0xdc, 3, 0, 0, 16), "(dc) r3 = be16 r3\n"},
        {I(0xd4, 3, 0, 0, 64), "(d4) r3 = le64 r3\n"},
        {I(0xdf, 3, 0, 0, 16), "BUG_alu64_df\n"},
        // Stores and loads with every size.
        {I(0x7b, 10, 1, -8, 0), "(7b) *(u64 *)(r10 -8) = r1\n"},
        {I(0x63, 2, 3, 4, 0), "(63) *(u32 *)(r2 +4) = r3\n"},
        {I(0xdb, 1, 2, 0, 0), "(db) lock *(u64 *)(r1 +0) += r2\n"},
        {I(0xc3, 1, 2, 8, 0), "(c3) lock *(u32 *)(r1 +8) += r2\n"},
        {I(0x23, 1, 2, 0, 0), "BUG_23\n"},
        {I(0x72, 10, 0, -1, -5), "(72) *(u8 *)(r10 -1) = -5\n"},
        {I(0x6a, 1, 0, 2, 7), "(6a) *(u16 *)(r1 +2) = 7\n"},
        {I(0xc2, 0, 0, 0, 0), "(c2) nospec\n"},
        {I(0x22, 0, 0, 0, 0), "BUG_st_22\n"},
        {I(0x61, 0, 1, 76, 0), "(61) r0 = *(u32 *)(r1 +76)\n"},
        {I(0x71, 2, 3, -1, 0), "(71) r2 = *(u8 *)(r3 -1)\n"},
        {I(0x79, 2, 10, -16, 0), "(79) r2 = *(u64 *)(r10 -16)\n"},
        {I(0x21, 2, 3, 0, 0), "BUG_ldx_21\n"},
        // Legacy packet loads.
        {I(0x30, 0, 0, 0, 14), "(30) r0 = *(u8 *)skb[14]\n"},
        {I(0x48, 0, 6, 0, 2), "(48) r0 = *(u16 *)skb[r6 + 2]\n"},
        {I(0x00, 0, 0, 0, 0), "BUG_ld_00\n"},
        // Jumps: the exact opcodes first, then register and immediate operands.
        {I(0x05, 0, 0, -4, 0), "(05) goto pc-4\n"},
        {I(0x95, 0, 0, 0, 0), "(95) exit\n"},
        {I(0x2d, 1, 2, 5, 0), "(2d) if r1 > r2 goto pc+5\n"},
        {I(0x26, 1, 0, -2, 7), "(26) if w1 > 0x7 goto pc-2\n"},
        {I(0x15, 0, 0, 0, -1), "(15) if r0 == 0xffffffff goto pc+0\n"},
        {I(0xde, 3, 4, 1, 0), "(de) if w3 s<= w4 goto pc+1\n"},
        {I(0xa5, 3, 0, 1, 0x10), "(a5) if r3 < 0x10 goto pc+1\n"},
        {I(0x06, 1, 0, 3, 0), "(06) if w1 jmp 0x0 goto pc+3\n"},
        {I(0x96, 1, 0, 3, 0), "(96) if w1 exit 0x0 goto pc+3\n"},
        // Calls.
        {I(0x85, 0, 0, 0, 1), "(85) call bpf_map_lookup_elem#1\n"},
        {I(0x85, 0, 0, 0, 110), "(85) call bpf_tcp_gen_syncookie#110\n"},
        {I(0x85, 0, 0, 0, 111), "(85) call unknown#111\n"},
        {I(0x85, 0, 0, 0, 200), "(85) call unknown#200\n"},
        {I(0x85, 0, 0, 0, -1), "(85) call unknown#-1\n"},
        {I(0x85, 0, 1, 0, -3), "(85) call pc-3\n"},
        {I(0x85, 0, 1, 0, 4), "(85) call pc+4\n"},
    };
    for (auto& c : cases)
        EXPECT_EQ(print(&c.insn), c.line) << std::hex << "opcode " << unsigned(c.insn.code);
}

TEST(InsnPrint, WideImmediateHidesMapAddressesFromUnprivilegedReaders)
{
    // Sources 1 and 2 mark map references, whose value prints as 0 unless leaks is set. Sources 0
    // and 3 keep their value even with leaks off.
    struct {
        u8 src;
        bool leaks;
        const char* line;
    } cases[] = {
        {0, false, "(18) r1 = 0x1234567880000001\n"},
        {1, false, "(18) r1 = 0x0\n"},
        {2, false, "(18) r1 = 0x0\n"},
        {1, true, "(18) r1 = 0x1234567880000001\n"},
        {3, false, "(18) r1 = 0x1234567880000001\n"},
    };
    for (auto& c : cases) {
        // The first slot holds the low half and the second the high half, giving
        // 0x1234567880000001. Bit 31 of the low half is set on purpose: widening it with its sign
        // would fill the high half with ones and spoil the result.
        bpf_insn pair[2] = {I(0x18, 1, c.src, 0, s32(0x80000001)), I(0, 0, 0, 0, 0x12345678)};
        EXPECT_EQ(print(pair, c.leaks), c.line) << "source " << unsigned(c.src) << " leaks " << c.leaks;
    }

    // The immediate-name callback receives the value after hiding.
    bpf_insn_print_cbs cbs{};
    // priv is the capture that print() installs. The text is moved into its name because buf dies
    // when the lambda returns, while the printer still has to read the returned pointer.
    cbs.imm_name = [](void* priv, const bpf_insn*, u64 value) -> const char* {
        auto* c = static_cast<capture*>(priv);
        char buf[32];
        snprintf(buf, sizeof(buf), "map@%llx", (unsigned long long)value);
        c->name = buf;
        return c->name.c_str();
    };
    // With source 1 the callback sees 0 when leaks is off and 0x1000 when it is on, so a naming
    // callback cannot reveal an address that the plain output hides.
    bpf_insn pair[2] = {I(0x18, 2, 1, 0, 0x1000), I(0, 0, 0, 0, 0)};
    EXPECT_EQ(print(pair, false, cbs), "(18) r2 = map@0\n");
    EXPECT_EQ(print(pair, true, cbs), "(18) r2 = map@1000\n");
}

TEST(InsnPrint, CallTargets)
{
    // buf already holds the text expected for a target that has no name, before the first lookup
    // is made.
    char buf[64] = "unknown";
    // Three kinds of target: a number in the helper table, a number beyond it, and a subprogram
    // call, which is marked by source 1 and carries a relative distance as its immediate.
    bpf_insn helper = I(0x85, 0, 0, 0, 5), far = I(0x85, 0, 0, 0, 300), sub = I(0x85, 0, 1, 0, -7);
    EXPECT_STREQ(bpf_call_target_text(nullptr, &helper, buf), "bpf_ktime_get_ns");
    EXPECT_STREQ(bpf_call_target_text(nullptr, &far, buf), "unknown");
    EXPECT_STREQ(bpf_call_target_text(nullptr, &sub, buf), "-7");

    // The callback names every target the table does not, subprogram calls included.
    bpf_insn_print_cbs cbs{};
    // Answers differ by source field, so the checks below can tell which instruction reached the
    // callback; for helper 5 the table's name wins and neither answer appears.
    cbs.call_name = [](void*, const bpf_insn* insn) -> const char* {
        return bpf_src(*insn) == 1 ? "[sub]" : "kfunc";
    };
    EXPECT_STREQ(bpf_call_target_text(&cbs, &helper, buf), "bpf_ktime_get_ns");
    EXPECT_STREQ(bpf_call_target_text(&cbs, &far, buf), "kfunc");
    EXPECT_STREQ(bpf_call_target_text(&cbs, &sub, buf), "[sub]");
    // The target text follows "pc" directly, which is why an unnamed distance has to bring its own
    // sign, as in pc+4 or pc-3.
    EXPECT_EQ(print(&sub, false, cbs), "(85) call pc[sub]\n");
    // A subprogram call whose number is in the helper range is still not a helper.
    bpf_insn sub1 = I(0x85, 0, 1, 0, 1);
    // Immediate 1 would be bpf_map_lookup_elem if the number alone decided; source 1 makes it a
    // distance instead.
    EXPECT_EQ(print(&sub1), "(85) call pc+1\n");
}

TEST(InsnPrint, HelperNames)
{
    // The ids sit on the table's edges: 0 and 110 still have names, while 111 and -1 fall just
    // outside. The id is signed, so the lower bound needs its own case.
    struct {
        s32 id;
        const char* name;
    } cases[] = {
        {0, "bpf_unspec"},          {1, "bpf_map_lookup_elem"},     {12, "bpf_tail_call"},
        {51, "bpf_redirect_map"},   {84, "bpf_sk_lookup_tcp"},      {93, "bpf_spin_lock"},
        {101, "bpf_sysctl_get_name"}, {110, "bpf_tcp_gen_syncookie"}, {111, "unknown"},
        {-1, "unknown"},
    };
    for (auto& c : cases)
        EXPECT_STREQ(bpf_helper_name(c.id), c.name) << c.id;
}

}  // namespace
}  // namespace varnu
