// The classic filter compiler's code run on the e500 itself: a table of filters over one
// packet (a linear head and a paged part) gives the same verdict compiled as converted and
// interpreted, and the verdict the filter means (the device loads also with a device); every
// compiled run is made through a call that fills r14 to r31 with markers and checks them and
// the stack pointer afterwards, so a register the code does not save or a frame it does not
// give back shows. The logging mode
// prints its passes and the image (the system case reads them).
#include <uapi/varnu/filter.h>
#include <varnu/bpf.h>
#include <varnu/byteorder.h>
#include <varnu/filter.h>
#include <varnu/gfp.h>
#include <varnu/kernel.h>
#include <varnu/ktl/initializer_list.h>
#include <net/net_namespace.h>
#include <varnu/mm.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>

#include "../ktest.h"

// fn(ctx) with r14 to r31 holding markers; *bad is non-zero when any of them, or r1, is not
// what it was before the call.
extern "C" varnu::u32 jit_call_checked(varnu::bpf_run_fn fn, const void* ctx, varnu::u32* bad);
// The frame is 96 bytes: the back chain at 0, `bad` at 8, the stack pointer to compare with at 12,
// and r14 to r31 from 16 to 88. The link register goes to 100(1), the save word in the caller's
// frame. Each marker holds its own register number, r14 being 0x5a00000e, so two swapped registers
// show too. Afterwards the xor pairs turn an intact marker into 0, and r6 collects the rest with
// the stack pointer's difference. r3 is not touched after the call, so the filter's verdict is
// returned as it came.
asm(R"(
	.text
	.globl	jit_call_checked
	.type	jit_call_checked, @function
jit_call_checked:
	stwu	1, -96(1)
	mflr	0
	stw	0, 100(1)
	stmw	14, 16(1)
	stw	5, 8(1)
	stw	1, 12(1)
	mtctr	3
	mr	3, 4
	li	4, 0
	.irp	n, 14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
	lis	\n, 0x5a00
	ori	\n, \n, \n
	.endr
	bctrl
	li	6, 0
	.irp	n, 14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
	xoris	7, \n, 0x5a00
	xori	7, 7, \n
	or	6, 6, 7
	.endr
	lwz	0, 12(1)
	xor	0, 0, 1
	or	6, 6, 0
	lwz	5, 8(1)
	stw	6, 0(5)
	lmw	14, 16(1)
	lwz	0, 100(1)
	mtlr	0
	addi	1, 1, 96
	blr
	.size	jit_call_checked, . - jit_call_checked
)");

namespace varnu::ktest {

namespace {

using text = std::initializer_list<::classic_insn>;

// k comes second, ahead of the jump offsets, because most instructions need no jumps; the
// initializer puts the values back in the struct's order. I(CL_JEQ_K, 10, 0, 1) compares A with
// 10, goes on when equal and skips one instruction when not.
constexpr ::classic_insn I(u16 code, u32 k = 0, u8 jt = 0, u8 jf = 0) { return {code, jt, jf, k}; }

// The packet: 48 bytes in the head (a link-layer header of 14, then an IPv4 header whose
// first byte is 0x45), 16 in a page.
constexpr unsigned HEAD = 48, PAGED = 16, NET = 14;
// No two offsets hold the same value, so a load from a wrong offset cannot give the right verdict:
// the head counts from 0x10 to 0x3f with 0x45 at offset 14, the page from 0xa0 to 0xaf. Offset 3
// gives 0x13 and offset 48 gives 0xa0.
constexpr u8 byte_at(unsigned off) { return off == NET ? 0x45 : off < HEAD ? u8(0x10 + off) : u8(0xa0 + off - HEAD); }
// Network byte order, as the filter's loads deliver it: be16_at(3) is 0x1314.
constexpr u32 be16_at(unsigned off) { return u32(byte_at(off)) << 8 | byte_at(off + 1); }
// Works across the end of the head as well: be32_at(45) is 0x3d3e3fa0, three bytes of the head and
// the first one of the page.
constexpr u32 be32_at(unsigned off) { return be16_at(off) << 16 | be16_at(off + 2); }

// A load at this base plus a selector reads a property of the buffer, such as its mark or queue,
// and not packet bytes.
constexpr u32 ANC = CL_ANC_BASE;
// The casts make the two bases fit the unsigned k. An offset added to one counts from that header:
// NETOFF + 0 reads the 0x45 at packet offset 14, LINKOFF + 2 the bytes at offset 2.
constexpr u32 NETOFF = u32(CL_NET_OFF), LINKOFF = u32(CL_LINK_OFF);

// One filter and its verdict. Rows that expect an aborted run end in a return of 5 or 7, so that
// the wanted 0 cannot come from running on: "word past the end" loads 4 bytes at offset 62 of a
// 64-byte packet and must never reach its return of 7.
struct row {
    const char* what;
    // Only refers to the instructions. Their array lives as long as the row it initializes, which
    // is for good in `rows` and until the function returns in a local table.
    text prog;
    // Worked out by hand or from byte_at, never from a run: "header length" is 3 plus four times
    // the low half of 0x45, so 3 + 20 = 23.
    u32 want;
};

// clang-format off
const row rows[] = {
    {"return A", {I(CL_RET_A)}, 0},
    {"constant", {I(CL_LD_IMM, 0x12345678), I(CL_RET_A)}, 0x12345678},
    {"add and subtract large", {I(CL_LD_IMM, 5), I(CL_ADD_K, 0x12348000), I(CL_SUB_K, 3), I(CL_RET_A)}, 0x12348002},
    {"add all ones", {I(CL_LD_IMM, 5), I(CL_ADD_K, 0xffffffff), I(CL_RET_A)}, 4},
    {"subtract past zero", {I(CL_LD_IMM, 5), I(CL_SUB_K, 0x10000), I(CL_RET_A)}, 0xffff0005},
    {"multiply small and large", {I(CL_LD_IMM, 7), I(CL_MUL_K, 6), I(CL_MUL_K, 0x10001), I(CL_RET_A)}, 42 * 0x10001},
    {"divide", {I(CL_LD_IMM, 100), I(CL_DIV_K, 7), I(CL_DIV_K, 1), I(CL_RET_A)}, 14},
    {"divide unsigned", {I(CL_LD_IMM, 0xffffffff), I(CL_DIV_K, 0x10000), I(CL_RET_A)}, 0xffff},
    {"modulo", {I(CL_LD_IMM, 100), I(CL_MOD_K, 7), I(CL_RET_A)}, 2},
    {"and small and large", {I(CL_LD_IMM, 0xf0f0f0f0), I(CL_AND_K, 0xff00ff), I(CL_AND_K, 0xf0), I(CL_RET_A)}, 0xf0},
    {"or both halves", {I(CL_LD_IMM, 1), I(CL_OR_K, 0x12340010), I(CL_RET_A)}, 0x12340011},
    {"xor both halves", {I(CL_LD_IMM, 0xffff0000), I(CL_XOR_K, 0x1234ffff), I(CL_RET_A)}, 0xedcbffff},
    {"shifts", {I(CL_LD_IMM, 0x81), I(CL_LSH_K, 31), I(CL_RSH_K, 30), I(CL_RET_A)}, 2},
    {"negate", {I(CL_LD_IMM, 5), I(CL_NEG), I(CL_RET_A)}, 0xfffffffb},
    {"add X", {I(CL_LDX_IMM, 3), I(CL_LD_IMM, 10), I(CL_ADD_X), I(CL_RET_A)}, 13},
    {"subtract X", {I(CL_LDX_IMM, 3), I(CL_LD_IMM, 10), I(CL_SUB_X), I(CL_RET_A)}, 7},
    {"multiply X", {I(CL_LDX_IMM, 3), I(CL_LD_IMM, 10), I(CL_MUL_X), I(CL_RET_A)}, 30},
    {"divide X", {I(CL_LDX_IMM, 3), I(CL_LD_IMM, 10), I(CL_DIV_X), I(CL_RET_A)}, 3},
    {"modulo X", {I(CL_LDX_IMM, 3), I(CL_LD_IMM, 10), I(CL_MOD_X), I(CL_RET_A)}, 1},
    {"and, or, xor X", {I(CL_LDX_IMM, 6), I(CL_LD_IMM, 10), I(CL_AND_X), I(CL_OR_X), I(CL_XOR_X), I(CL_RET_A)}, 0},
    {"shift X", {I(CL_LDX_IMM, 3), I(CL_LD_IMM, 10), I(CL_LSH_X), I(CL_LDX_IMM, 2), I(CL_RSH_X), I(CL_RET_A)}, 20},
    {"divide by zero X", {I(CL_LDX_IMM, 0), I(CL_LD_IMM, 10), I(CL_DIV_X), I(CL_RET_K, 5)}, 0},
    {"modulo by zero X", {I(CL_LDX_IMM, 0), I(CL_LD_IMM, 10), I(CL_MOD_X), I(CL_RET_K, 5)}, 0},
    {"divide by zero, return 0 after", {I(CL_LDX_IMM, 0), I(CL_LD_IMM, 10), I(CL_JEQ_K, 10, 0, 1), I(CL_DIV_X),
                                        I(CL_RET_K, 5), I(CL_RET_K, 0)}, 0},
    {"divide by zero, return 0 before", {I(CL_LDX_IMM, 0), I(CL_LD_IMM, 1), I(CL_JEQ_K, 1, 1, 0), I(CL_RET_K, 0),
                                         I(CL_DIV_X), I(CL_RET_K, 5)}, 0},
    {"A and X", {I(CL_LD_IMM, 9), I(CL_TAX), I(CL_LD_IMM, 0), I(CL_TXA), I(CL_RET_A)}, 9},
    {"scratch words", {I(CL_LD_IMM, 1), I(CL_ST, 0), I(CL_ADD_K, 1), I(CL_ST, 1), I(CL_ADD_K, 1), I(CL_ST, 2),
                       I(CL_ADD_K, 1), I(CL_ST, 3), I(CL_ADD_K, 1), I(CL_ST, 4), I(CL_ADD_K, 1), I(CL_ST, 5),
                       I(CL_ADD_K, 1), I(CL_ST, 6), I(CL_ADD_K, 1), I(CL_ST, 7), I(CL_ADD_K, 1), I(CL_ST, 8),
                       I(CL_ADD_K, 1), I(CL_ST, 9), I(CL_ADD_K, 1), I(CL_ST, 10), I(CL_ADD_K, 1), I(CL_ST, 11),
                       I(CL_ADD_K, 1), I(CL_ST, 12), I(CL_ADD_K, 1), I(CL_ST, 13), I(CL_ADD_K, 1), I(CL_ST, 14),
                       I(CL_TAX), I(CL_STX, 15), I(CL_LD_MEM, 0), I(CL_LDX_MEM, 15), I(CL_ADD_X), I(CL_LDX_MEM, 7),
                       I(CL_ADD_X), I(CL_RET_A)}, 1 + 15 + 8},
    {"jump always", {I(CL_JA, 1), I(CL_RET_K, 1), I(CL_RET_K, 2)}, 2},
    {"greater, taken", {I(CL_LD_IMM, 6), I(CL_JGT_K, 5, 1, 0), I(CL_RET_K, 1), I(CL_RET_K, 2)}, 2},
    {"greater, not taken", {I(CL_LD_IMM, 5), I(CL_JGT_K, 5, 1, 0), I(CL_RET_K, 1), I(CL_RET_K, 2)}, 1},
    {"greater is unsigned", {I(CL_LD_IMM, 0x80000000), I(CL_JGT_K, 0x7fffffff, 1, 0), I(CL_RET_K, 1), I(CL_RET_K, 2)}, 2},
    {"greater or equal", {I(CL_LD_IMM, 5), I(CL_JGE_K, 5, 0, 1), I(CL_RET_K, 1), I(CL_RET_K, 2)}, 1},
    {"equal, large", {I(CL_LD_IMM, 0x80000001), I(CL_JEQ_K, 0x80000001, 1, 0), I(CL_RET_K, 1), I(CL_RET_K, 2)}, 2},
    {"bits in common, large", {I(CL_LD_IMM, 0x100001), I(CL_JSET_K, 0x100000, 1, 0), I(CL_RET_K, 1), I(CL_RET_K, 2)}, 2},
    {"no bits in common", {I(CL_LD_IMM, 3), I(CL_JSET_K, 4, 1, 0), I(CL_RET_K, 1), I(CL_RET_K, 2)}, 1},
    {"both ways", {I(CL_LD_IMM, 3), I(CL_JEQ_K, 4, 1, 2), I(CL_RET_K, 1), I(CL_RET_K, 2), I(CL_RET_K, 3)}, 3},
    {"same target", {I(CL_LD_IMM, 3), I(CL_JEQ_K, 4, 1, 1), I(CL_RET_K, 1), I(CL_RET_K, 2)}, 2},
    {"X compares", {I(CL_LDX_IMM, 2), I(CL_LD_IMM, 3), I(CL_JGT_X, 0, 0, 3), I(CL_JEQ_X, 0, 2, 0),
                    I(CL_JSET_X, 0, 0, 1), I(CL_RET_K, 1), I(CL_RET_K, 2)}, 1},
    {"byte", {I(CL_LD_B_ABS, 0), I(CL_RET_A)}, byte_at(0)},
    {"half", {I(CL_LD_H_ABS, 3), I(CL_RET_A)}, be16_at(3)},
    {"last word of the head", {I(CL_LD_W_ABS, HEAD - 4), I(CL_RET_A)}, be32_at(HEAD - 4)},
    {"word across head and page", {I(CL_LD_W_ABS, HEAD - 3), I(CL_RET_A)}, be32_at(HEAD - 3)},
    {"byte in the page", {I(CL_LD_B_ABS, HEAD + 2), I(CL_RET_A)}, byte_at(HEAD + 2)},
    {"half at the end", {I(CL_LD_H_ABS, HEAD + PAGED - 2), I(CL_RET_A)}, be16_at(HEAD + PAGED - 2)},
    {"word past the end", {I(CL_LD_W_ABS, HEAD + PAGED - 2), I(CL_RET_K, 7)}, 0},
    {"far offset", {I(CL_LD_B_ABS, 0x7fffffff), I(CL_RET_K, 7)}, 0},
    {"indexed", {I(CL_LDX_IMM, 40), I(CL_LD_H_IND, 8), I(CL_RET_A)}, be16_at(48)},
    {"indexed past the end", {I(CL_LDX_IMM, 4), I(CL_LD_B_IND, 0x10000), I(CL_RET_K, 7)}, 0},
    {"header length", {I(CL_LD_IMM, 3), I(CL_LDX_MSH, NET), I(CL_ADD_X), I(CL_RET_A)}, 23},
    {"network header", {I(CL_LD_B_ABS, NETOFF), I(CL_RET_A)}, 0x45},
    {"link-layer header", {I(CL_LD_H_ABS, LINKOFF + 2), I(CL_RET_A)}, be16_at(2)},
    {"network header past the head", {I(CL_LD_W_ABS, NETOFF + 40), I(CL_RET_K, 7)}, 0},
    {"below the link-layer window", {I(CL_LD_B_ABS, LINKOFF - 1), I(CL_RET_K, 7)}, 0},
    {"length", {I(CL_LD_LEN), I(CL_LDX_LEN), I(CL_ADD_X), I(CL_RET_A)}, 2 * (HEAD + PAGED)},
    {"protocol", {I(CL_LD_H_ABS, ANC + CL_ANC_PROTOCOL), I(CL_RET_A)}, 0x0800},
    {"mark", {I(CL_LD_W_ABS, ANC + CL_ANC_MARK), I(CL_RET_A)}, 0x12345678},
    {"queue", {I(CL_LD_W_ABS, ANC + CL_ANC_QUEUE), I(CL_RET_A)}, 3},
    {"hash", {I(CL_LD_W_ABS, ANC + CL_ANC_HASH), I(CL_RET_A)}, 0xabcdef01},
    {"packet type", {I(CL_LD_B_ABS, ANC + CL_ANC_PKTTYPE), I(CL_RET_A)}, 3},
    {"VLAN tag", {I(CL_LD_W_ABS, ANC + CL_ANC_VLAN_TAG), I(CL_RET_A)}, 0x0123},
    {"VLAN tag present", {I(CL_LD_W_ABS, ANC + CL_ANC_VLAN_PRESENT), I(CL_RET_A)}, 1},
    {"interface without a device", {I(CL_LD_W_ABS, ANC + CL_ANC_IFINDEX), I(CL_RET_K, 7)}, 0},
    {"hardware type without a device", {I(CL_LD_W_ABS, ANC + CL_ANC_HATYPE), I(CL_RET_K, 7)}, 0},
    {"processor", {I(CL_LD_IMM, 9), I(CL_LD_W_ABS, ANC + CL_ANC_CPU), I(CL_RET_A)}, 0},
    {"A xor X", {I(CL_LD_IMM, 6), I(CL_LDX_IMM, 3), I(CL_LD_W_ABS, ANC + CL_ANC_A_XOR_X), I(CL_RET_A)}, 5},
};
// clang-format on

skbuff* make_packet()
{
    // Only HEAD bytes are put into the linear part; the other 16 stay unused tailroom, so the
    // paged bytes have to be found through the fragment.
    skbuff* skb = alloc_skb(HEAD + 16, GFP_KERNEL);
    page* p = alloc_page(GFP_KERNEL);
    // Both allocations are tried before the check, so either one may have to be given back alone.
    if (!skb || !p) {
        if (skb)
            kfree_skb(skb);
        if (p)
            __free_page(p);
        return nullptr;
    }
    // Both header offsets are recorded while the buffer is still empty, which works because
    // skb_put moves the tail and not the data pointer. The NETOFF and LINKOFF rows depend on them.
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, NET);
    u8* head = skb_put(skb, HEAD);
    for (unsigned i = 0; i < HEAD; i++)
        head[i] = byte_at(i);
    u8* paged = static_cast<u8*>(page_address(p));
    for (unsigned i = 0; i < PAGED; i++)
        paged[i] = byte_at(HEAD + i);
    // From here the page belongs to the buffer and goes away with kfree_skb. The call adds 16 to
    // the total length but not to the linear length, giving 64 and 48; the 4096 is the memory
    // charged for the fragment.
    skb_add_rx_frag(skb, 0, p, 0, int(PAGED), 4096);
    // These fields feed the ancillary rows of the table; a value changed here has to be changed in
    // the row's `want` too.
    skb->hdr.proto = cpu_to_be16(0x0800);
    skb->hdr.mark = 0x12345678;
    skb->queue_index = 3;
    skb->hdr.hash = 0xabcdef01;
    skb->hdr.pkttype = 3;
    skb->hdr.vlan_tag = 0x0123;
    // The tag and its presence are separate fields with a row each: one load must give 0x0123, the
    // other 1.
    skb->hdr.vlan_tagged = 1;
    return skb;
}

// Creates a filter with the compiler setting forced to `enable`: 0 converts for the interpreter, 1
// compiles, 2 compiles and logs. Returns null when creation fails. A filter the compiler does not
// take still succeeds, without BPF_PROG_COMPILED, so callers that need compiled code must check
// the flag.
bpf_prog* create(text t, int enable)
{
    // The cast only satisfies the field's type; the instructions are in kernel memory. They
    // outlive the call even for a braced argument, whose array lasts to the end of the caller's
    // full expression.
    classic_prog_kdesc desc{u16(t.size()), reinterpret_cast<const ::classic_insn __user*>(t.begin())};
    bpf_prog* prog = nullptr;
    // The setting is global and not an argument of the creation, so it is changed just around the
    // call and put back before the error is looked at, on success and failure alike.
    const int saved = bpf_jit_settings.enable;
    bpf_jit_settings.enable = enable;
    const int err = bpf_prog_create(&prog, &desc);
    bpf_jit_settings.enable = saved;
    return err ? nullptr : prog;
}

// Creates every row's filter twice, compiled and converted, and runs both over the same buffer. A
// row that fails prints its name and the loop goes on, so one run shows all the failing rows.
void compiled_and_converted_agree()
{
    skbuff* skb = make_packet();
    if (!KTEST_EXPECT(skb))
        return;
    // The rows' offsets assume this layout. Were the packet all linear, "word across head and
    // page" would pass without ever crossing a boundary.
    KTEST_EXPECT(skb->len == HEAD + PAGED && skb_headlen(skb) == HEAD);
    for (const row& r : rows) {
        bpf_prog* compiled = create(r.prog, 1);
        bpf_prog* converted = create(r.prog, 0);
        if (!KTEST_EXPECT(compiled && converted)) {
            printk(KERN_ERR "ktest: %s: not created\n", r.what);
            bpf_prog_destroy(compiled);
            bpf_prog_destroy(converted);
            continue;
        }
        // The two flag checks make sure that two different paths are compared; if both programs
        // were interpreted, their agreement would say nothing about the compiler.
        KTEST_EXPECT(compiled->flags & BPF_PROG_COMPILED);
        KTEST_EXPECT(!(converted->flags & BPF_PROG_COMPILED));
        // Starts as all ones, so the row passes only if the checked call really stored its 0.
        u32 bad = ~0u;
        // Calls the compiled code directly through run_fn, since the markers have to be in the
        // registers at the moment of entry.
        const u32 by_code = jit_call_checked(compiled->run_fn, skb, &bad);
        const u32 by_interp = bpf_prog_run(converted, skb);
        // Each verdict is held against the row's value and not just against the other one, so a
        // mistake common to both paths shows as well.
        if (!KTEST_EXPECT(by_code == r.want && by_interp == r.want && bad == 0))
            printk(KERN_ERR "ktest: %s: compiled %#x, converted %#x, want %#x, registers %#x\n", r.what, by_code,
                   by_interp, r.want, bad);
        bpf_prog_destroy(compiled);
        bpf_prog_destroy(converted);
    }
    kfree_skb(skb);
}

// The device's interface index and hardware type, with a device (lo) on the buffer.
void device_loads_read_the_device()
{
    skbuff* skb = make_packet();
    net_device* lo = init_net.loopback_dev;
    if (!KTEST_EXPECT(skb && lo)) {
        if (skb)
            kfree_skb(skb);
        return;
    }
    // Borrowed: no reference to the device is taken, so the pointer is simply cleared again before
    // the buffer is freed.
    skb->dev = lo;
    // A local table, because the wanted values are known only at run time. The type is loaded as a
    // half word, the index as a full word.
    const row device_rows[] = {
        {"interface index", {I(CL_LD_W_ABS, ANC + CL_ANC_IFINDEX), I(CL_RET_A)}, u32(lo->ifindex)},
        {"hardware type", {I(CL_LD_H_ABS, ANC + CL_ANC_HATYPE), I(CL_RET_A)}, lo->type},
    };
    for (const row& r : device_rows) {
        bpf_prog* compiled = create(r.prog, 1);
        bpf_prog* converted = create(r.prog, 0);
        // The flag is read only after both pointers were found non-null, and run_fn is called only
        // for a program that was compiled.
        if (KTEST_EXPECT(compiled && converted && (compiled->flags & BPF_PROG_COMPILED))) {
            u32 bad = ~0u;
            const u32 by_code = jit_call_checked(compiled->run_fn, skb, &bad);
            if (!KTEST_EXPECT(by_code == r.want && bpf_prog_run(converted, skb) == r.want && bad == 0))
                printk(KERN_ERR "ktest: %s: compiled %#x, want %#x\n", r.what, by_code, r.want);
        }
        bpf_prog_destroy(compiled);
        bpf_prog_destroy(converted);
    }
    skb->dev = nullptr;
    kfree_skb(skb);
}

// The unsupported random-value load keeps a filter for the converter, which runs it.
void unsupported_filter_is_converted()
{
    // Compilation is asked for, so a program that comes back without the flag shows the fallback
    // to the converter and not a disabled compiler.
    bpf_prog* prog = create({I(CL_LD_W_ABS, ANC + CL_ANC_RANDOM), I(CL_RET_K, 7)}, 1);
    if (!KTEST_EXPECT(prog))
        return;
    KTEST_EXPECT(!(prog->flags & BPF_PROG_COMPILED));
    // The random value is loaded and then ignored, so the verdict is 7 on every run. The filter
    // reads nothing from a packet, which is why a null context will do.
    KTEST_EXPECT(bpf_prog_run(prog, nullptr) == 7);
    bpf_prog_destroy(prog);
}

// The filter is compiled but not run: compiling is part of create(), and the output appears there,
// while the setting is 2. The case itself checks only that logging does not keep the filter from
// being compiled.
void logging_mode_prints_the_image()
{
    bpf_prog* prog = create({I(CL_LD_B_ABS, 1), I(CL_ST, 2), I(CL_RET_A)}, 2);
    if (KTEST_EXPECT(prog))
        KTEST_EXPECT(prog->flags & BPF_PROG_COMPILED);
    bpf_prog_destroy(prog);
}

}  // namespace

// A const object at namespace scope has internal linkage by default; `extern` makes the table
// visible to the code that collects the cases.
extern const test_case bpf_jit_cases[] = {
    {"bpf jit: compiled and converted filters agree", compiled_and_converted_agree},
    {"bpf jit: device loads read the device", device_loads_read_the_device},
    {"bpf jit: unsupported filters are converted", unsupported_filter_is_converted},
    {"bpf jit: the logging mode prints the image", logging_mode_prints_the_image},
};
// Exported beside the table because another source file that declares the array without a bound
// cannot take its size.
extern const unsigned bpf_jit_case_count = ARRAY_SIZE(bpf_jit_cases);

}  // namespace varnu::ktest
