// The classic filter compiler for the e500, read as the words it emits: the instruction
// encodings against the assembler's, the shapes of whole small filters (the frame built
// before anything is saved, the return-A filter, the context word load of seccomp
// programs, division by a zero X), that every branch lands on the code of the classic
// instruction it names, the refusals and the log of the logging mode. Running the code is
// the test image's part (tests/kernel/bpf/jit_test.cpp).
#include <gtest/gtest.h>

#include <host_console.h>
#include <host_vmalloc.h>

#include <string>
#include <vector>

#include "../../../arch/powerpc/net/bpf_jit.h"
#include "../bpf/bpf_fixture.h"

#include <asm/bpf_jit.h>
#include <varnu/bpf.h>
#include <varnu/filter.h>
#include <varnu/skbuff.h>
#include <varnu/vmalloc.h>

namespace varnu {
namespace {

using namespace ppc;
using prog_text = std::vector<::classic_insn>;

::classic_insn I(u16 code, u32 k = 0, u8 jt = 0, u8 jf = 0) { return {code, jt, jf, k}; }

TEST(JitEncoding, WordsMatchTheAssembler)
{
    // The right-hand words are what the assembler makes of the instruction in the comment.
    struct row {
        u32 got, want;
        const char* text;
    } rows[] = {
        {li(4, 0), 0x38800000, "li 4,0"},
        {li(4, -1), 0x3880ffff, "li 4,-1"},
        {lis(7, 0x1234), 0x3ce01234, "lis 7,0x1234"},
        {ori(7, 7, 0x5678), 0x60e75678, "ori 7,7,0x5678"},
        {addi(4, 4, -32768), 0x38848000, "addi 4,4,-32768"},
        {addis(4, 4, 1), 0x3c840001, "addis 4,4,1"},
        {mulli(4, 4, 100), 0x1c840064, "mulli 4,4,100"},
        {cmplwi(4, 500), 0x280401f4, "cmplwi 4,500"},
        {cmplwi(5, 0), 0x28050000, "cmplwi 5,0"},
        {cmplw(4, 5), 0x7c042840, "cmplw 4,5"},
        {oris(4, 4, 0xabcd), 0x6484abcd, "oris 4,4,0xabcd"},
        {xori(4, 4, 0xff), 0x688400ff, "xori 4,4,0xff"},
        {xoris(4, 4, 0x10), 0x6c840010, "xoris 4,4,0x10"},
        {andi_dot(4, 4, 0xf0), 0x708400f0, "andi. 4,4,0xf0"},
        {andi_dot(7, 4, 7), 0x70870007, "andi. 7,4,7"},
        {and_dot(7, 4, 5), 0x7c872839, "and. 7,4,5"},
        {lwz(4, 3, 16), 0x80830010, "lwz 4,16(3)"},
        {lbz(4, 3, -5), 0x8883fffb, "lbz 4,-5(3)"},
        {lhz(4, 7, 100), 0xa0870064, "lhz 4,100(7)"},
        {stw(14, 1, 72), 0x91c10048, "stw 14,72(1)"},
        {stwu(1, 1, -144), 0x9421ff70, "stwu 1,-144(1)"},
        {add(4, 4, 5), 0x7c842a14, "add 4,4,5"},
        {subf(4, 5, 4), 0x7c852050, "subf 4,5,4"},
        {mullw(4, 4, 7), 0x7c8439d6, "mullw 4,4,7"},
        {divwu(7, 4, 8), 0x7ce44396, "divwu 7,4,8"},
        {neg(4, 4), 0x7c8400d0, "neg 4,4"},
        {and_(4, 4, 7), 0x7c843838, "and 4,4,7"},
        {or_(4, 4, 5), 0x7c842b78, "or 4,4,5"},
        {xor_(4, 4, 5), 0x7c842a78, "xor 4,4,5"},
        {slw(4, 4, 5), 0x7c842830, "slw 4,4,5"},
        {srw(4, 4, 5), 0x7c842c30, "srw 4,4,5"},
        {mr(3, 4), 0x7c832378, "mr 3,4"},
        {slwi(4, 4, 3), 0x54841838, "slwi 4,4,3"},
        {srwi(4, 4, 5), 0x5484d97e, "srwi 4,4,5"},
        {mflr(0), 0x7c0802a6, "mflr 0"},
        {mtlr(7), 0x7ce803a6, "mtlr 7"},
        {b(-8), 0x4bfffff8, "b .-8"},
        {bc(BO_FALSE, CR0_EQ, 12), 0x4082000c, "bne .+12"},
        {bc(BO_TRUE, CR0_LT, -4), 0x4180fffc, "blt .-4"},
    };
    for (const row& r : rows)
        EXPECT_EQ(r.got, r.want) << r.text;
}

// A program record holding `p`, compiled with the switch at `enable`.
struct JitTest : bpf_alloc_balance {
    static void SetUpTestSuite()
    {
        bpf_alloc_balance::SetUpTestSuite();
        (void)host::vmalloc_boot_once();  // the module area holds the images
        // One area held for the binary's life keeps the area records' slab in place, so that
        // the counts see the cases' allocations, not that slab's pages coming and going.
        static void* held = vzalloc(4096);
        (void)held;
        vfree(vzalloc(4096));
        vm_unmap_aliases();
    }
    void TearDown() override
    {
        for (bpf_prog* p : progs)
            bpf_prog_free(p);
        progs.clear();
        bpf_jit_settings.enable = 0;
        host::host_bpf_settle();
        vm_unmap_aliases();
        bpf_alloc_balance::TearDown();
    }

    bpf_prog* compile(const prog_text& p, int enable = 1)
    {
        bpf_prog* prog = bpf_prog_alloc(bpf_prog_size(unsigned(p.size())), 0);
        EXPECT_NE(prog, nullptr);
        memcpy(prog->classic(), p.data(), p.size() * sizeof(::classic_insn));
        prog->len = unsigned(p.size());
        progs.push_back(prog);
        bpf_jit_settings.enable = enable;
        bpf_jit_compile_classic(prog);
        bpf_jit_settings.enable = 0;
        return prog;
    }
    static const u32* code(const bpf_prog* prog) { return reinterpret_cast<const u32*>(prog->run_fn); }

    std::vector<bpf_prog*> progs;
};

TEST_F(JitTest, SwitchOffLeavesTheFilterAlone)
{
    bpf_prog* prog = compile({I(CL_RET_A)}, 0);
    EXPECT_FALSE(prog->flags & BPF_PROG_COMPILED);
    EXPECT_EQ(prog->run_fn, nullptr);
}

TEST_F(JitTest, ReturnAClearsAFirst)
{
    bpf_prog* prog = compile({I(CL_RET_A)});
    ASSERT_TRUE(prog->flags & BPF_PROG_COMPILED);
    const u32 want[] = {li(R_A, 0), mr(R_RET, R_A), BLR};
    for (unsigned i = 0; i < 3; i++)
        EXPECT_EQ(code(prog)[i], want[i]) << "word " << i;
}

// A filter that reads the packet and keeps M[0] and M[3]: the frame is allocated before the
// first save, every save and reload is at a positive offset inside it, and it is given up
// only after the last reload.
TEST_F(JitTest, FrameComesBeforeTheSavesAndGoesAfterTheReloads)
{
    bpf_prog* prog = compile({I(CL_LD_B_ABS, 0), I(CL_ST, 0), I(CL_ST, 3), I(CL_LD_MEM, 3), I(CL_RET_A)});
    ASSERT_TRUE(prog->flags & BPF_PROG_COMPILED);
    const u32* w = code(prog);
    const u32 prologue[] = {stwu(R1, R1, -144),        mflr(R0), stw(R0, R1, 68), stw(14, R1, 72),
                            stw(15, R1, 76),            stw(16, R1, 80), stw(19, R1, 92),
                            lwz(R_TMP, R_SKB, offsetof(skbuff, paged_len))};
    for (unsigned i = 0; i < sizeof(prologue) / 4; i++)
        EXPECT_EQ(w[i], prologue[i]) << "prologue word " << i;
    const u32 epilogue[] = {lwz(R0, R1, 68), mtlr(R0), lwz(14, R1, 72), lwz(15, R1, 76),
                            lwz(16, R1, 80), lwz(19, R1, 92), addi(R1, R1, 144), BLR};
    unsigned n = 0;
    while (w[n] != BLR)
        n++;
    n++;
    ASSERT_GE(n, 8u);
    for (unsigned i = 0; i < 8; i++)
        EXPECT_EQ(w[n - 8 + i], epilogue[i]) << "epilogue word " << i;
    // Nothing of ours below the stack pointer, and no frame-relative access beyond the frame
    // but the one that frees it.
    for (unsigned i = 0; i < n; i++) {
        const unsigned op = w[i] >> 26, ra = (w[i] >> 16) & 31;
        const s16 d = s16(w[i] & 0xffff);
        if ((op == 36 || op == 32) && ra == R1) {
            EXPECT_GE(d, 8) << "word " << i;
            EXPECT_LT(d, 144) << "word " << i;
        }
    }
}

TEST_F(JitTest, ContextWordLoadReadsIntoA)
{
    // The seccomp form of an absolute load: A = the word at 4 of the context record.
    bpf_prog* prog = compile({I(CL_LD_W_DATA, 4), I(CL_RET_A)});
    ASSERT_TRUE(prog->flags & BPF_PROG_COMPILED);
    const u32 want[] = {lwz(R_A, R_SKB, 4), mr(R_RET, R_A), BLR};
    for (unsigned i = 0; i < 3; i++)
        EXPECT_EQ(code(prog)[i], want[i]) << "word " << i;
}

// Where a branch at word `at` of `w` lands, as a word index.
long target(const u32* w, unsigned at)
{
    const u32 insn = w[at];
    long dist;
    if ((insn >> 26) == 18)
        dist = long(s32(insn << 6) >> 6) & ~3L;
    else
        dist = s16(insn & 0xfffc);
    return long(at) + dist / 4;
}

TEST_F(JitTest, DivisionByZeroXEndsWithZero)
{
    // No return of 0 seen yet: over li r3,0 and a branch to the exit.
    bpf_prog* prog = compile({I(CL_LDX_MEM, 0), I(CL_ST, 0), I(CL_DIV_X), I(CL_RET_A)});
    ASSERT_TRUE(prog->flags & BPF_PROG_COMPILED);
    const u32* w = code(prog);
    unsigned at = 0;
    while (w[at] != cmplwi(R_X, 0))
        at++;
    EXPECT_EQ(w[at + 1], bc(BO_FALSE, CR0_EQ, 12));
    EXPECT_EQ(w[at + 2], li(R_RET, 0));
    EXPECT_EQ(w[at + 4], divwu(R_A, R_A, R_X));
    // The exit is the epilogue: the reload of M[0] starts it.
    EXPECT_EQ(w[target(w, at + 3)], lwz(16, R1, 80));
}

TEST_F(JitTest, DivisionByZeroSharesTheFirstReturnOfZero)
{
    // The return of 0 comes after the division in the program: passes 1 and 2 branch forward
    // to its code, found by the counting pass.
    bpf_prog* prog = compile({I(CL_LDX_IMM, 0), I(CL_JEQ_K, 1, 0, 2), I(CL_DIV_X), I(CL_RET_A),
                              I(CL_RET_K, 0)});
    ASSERT_TRUE(prog->flags & BPF_PROG_COMPILED);
    const u32* w = code(prog);
    unsigned at = 0;
    while (w[at] != cmplwi(R_X, 0))
        at++;
    EXPECT_EQ(w[at + 1] & 0xffff0003, bc(BO_TRUE, CR0_EQ, 0));
    EXPECT_EQ(w[at + 2], NOP);
    EXPECT_EQ(w[at + 3], divwu(R_A, R_A, R_X));
    // The code of "return 0", the last instruction: the result, then the epilogue.
    EXPECT_EQ(w[target(w, at + 1)], li(R_RET, 0));
    EXPECT_EQ(w[target(w, at + 1) + 1], BLR);
}

// Conditional jumps: each form's branches land on the first word of the instruction they
// name. The filter marks its paths by the constant each return gives.
TEST_F(JitTest, JumpsLandOnTheirTargets)
{
    struct row {
        const char* what;
        ::classic_insn jump;
        u32 cmp;        // the compare (or and.) the jump emits
        u32 branch;     // the conditional branch's word without its distance
        unsigned lands; // the return its conditional branch reaches: 2, 3 or 4 (its K)
        bool then_b;    // followed by a branch to the false target
    } rows[] = {
        {"equal, false falls through", I(CL_JEQ_K, 9, 1, 0), cmplwi(R_A, 9), bc(BO_TRUE, CR0_EQ, 0), 3, false},
        {"equal, true falls through", I(CL_JEQ_K, 9, 0, 2), cmplwi(R_A, 9), bc(BO_FALSE, CR0_EQ, 0), 4, false},
        {"greater, both away", I(CL_JGT_K, 9, 1, 2), cmplwi(R_A, 9), bc(BO_TRUE, CR0_GT, 0), 3, true},
        {"greater or equal with X", I(CL_JGE_X, 0, 2, 0), cmplw(R_A, R_X), bc(BO_FALSE, CR0_LT, 0), 4, false},
        {"bits in common", I(CL_JSET_K, 6, 1, 0), andi_dot(R_TMP, R_A, 6), bc(BO_FALSE, CR0_EQ, 0), 3, false},
        {"large constant", I(CL_JEQ_K, 0x12345, 1, 0), 0, bc(BO_TRUE, CR0_EQ, 0), 3, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        bpf_prog* prog = compile({I(CL_LDX_IMM, 1), r.jump, I(CL_RET_K, 2), I(CL_RET_K, 3), I(CL_RET_K, 4)});
        ASSERT_TRUE(prog->flags & BPF_PROG_COMPILED);
        const u32* w = code(prog);
        unsigned at = 0;
        while ((w[at] & 0xffff0000) != (r.branch & 0xffff0000) || (w[at] >> 26) != 16)
            at++;
        if (r.cmp)
            EXPECT_EQ(w[at - 1], r.cmp);
        else
            EXPECT_EQ(w[at - 1], cmplw(R_A, R_TMP));
        EXPECT_EQ(w[target(w, at)], li(R_RET, s32(r.lands)));
        EXPECT_EQ(w[at + 1], NOP);
        if (r.then_b)
            EXPECT_EQ(w[target(w, at + 2)], li(R_RET, 4));
    }
}

TEST_F(JitTest, UnsupportedLoadsStayUncompiled)
{
    struct row {
        const char* what;
        prog_text p;
        const char* line;
    } rows[] = {
        {"random value first", {I(CL_LD_W_ABS, CL_ANC_BASE + CL_ANC_RANDOM), I(CL_RET_A)},
         "BPF filter opcode 0020 (@0) unsupported"},
        {"payload offset later", {I(CL_LD_IMM, 1), I(CL_LD_H_ABS, CL_ANC_BASE + CL_ANC_PAYLOAD_OFFSET), I(CL_RET_A)},
         "BPF filter opcode 0028 (@1) unsupported"},
        {"attribute search", {I(CL_LD_B_ABS, CL_ANC_BASE + CL_ANC_NLATTR), I(CL_RET_A)},
         "BPF filter opcode 0030 (@0) unsupported"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string log;
        {
            host::console_capture cap(&log);
            bpf_prog* prog = compile(r.p);
            EXPECT_FALSE(prog->flags & BPF_PROG_COMPILED);
            EXPECT_EQ(prog->run_fn, nullptr);
        }
        EXPECT_NE(log.find(r.line), std::string::npos) << log;
    }
}

TEST_F(JitTest, AncillaryAndNegativeLoadsPickTheirForms)
{
    // The protocol is one half-word load of the buffer; a load at a negative offset calls
    // the negative entry, one below the link-layer window the general entry.
    bpf_prog* prog = compile({I(CL_LD_H_ABS, CL_ANC_BASE + CL_ANC_PROTOCOL), I(CL_LD_B_ABS, u32(CL_NET_OFF)),
                              I(CL_LD_W_ABS, u32(CL_LINK_OFF - 1)), I(CL_RET_A)});
    ASSERT_TRUE(prog->flags & BPF_PROG_COMPILED);
    const u32* w = code(prog);
    unsigned at = 0;
    while (w[at] != lhz(R_A, R_SKB, offsetof(skbuff, hdr) + offsetof(skb_header_block, proto)))
        at++;
    auto loaded = [&](unsigned i) {  // lis and ori into r7: a helper's address
        u32 v = (w[i] & 0xffff) << 16;
        if ((w[i + 1] >> 26) == 24)
            v |= w[i + 1] & 0xffff;
        return v;
    };
    const u32 neg = u32(reinterpret_cast<uintptr_t>(bpf_jit_load_byte_negative_offset));
    const u32 gen = u32(reinterpret_cast<uintptr_t>(bpf_jit_load_word));
    EXPECT_EQ(loaded(at + 1), neg);
    unsigned next = at + 1;
    while (w[next] != BLRL)
        next++;
    EXPECT_EQ(loaded(next + 3), gen);
}

TEST_F(JitTest, LoggingModePrintsPassesAndTheImage)
{
    std::string log;
    {
        host::console_capture cap(&log);
        bpf_prog* prog = compile({I(CL_RET_A)}, 2);
        ASSERT_TRUE(prog->flags & BPF_PROG_COMPILED);
    }
    EXPECT_NE(log.find("Pass 1: shrink = 0, seen = 0x0"), std::string::npos) << log;
    EXPECT_NE(log.find("Pass 2: shrink = 0, seen = 0x0"), std::string::npos) << log;
    EXPECT_NE(log.find("flen=1 proglen=12 pass=3 image="), std::string::npos) << log;
    // The bytes as they lie in memory: the e500's order in the image, the host's here.
    const u32 words[] = {li(R_A, 0), mr(R_RET, R_A), BLR};
    u8 bytes[sizeof(words)];
    memcpy(bytes, words, sizeof(words));
    std::string row = "JIT code: 00000000:";
    for (u8 byte : bytes) {
        char hex[4];
        snprintf(hex, sizeof(hex), " %02x", byte);
        row += hex;
    }
    EXPECT_NE(log.find(row + "\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace varnu
