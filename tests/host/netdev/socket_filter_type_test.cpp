// The socket-filter program type: which context accesses the verifier may allow and what a
// load yields, the rewritten loads and stores run on a real socket buffer, the helper set,
// and the buffer helpers themselves (linear and paged data, offsets outside the buffer).
#include "netdev_fixture.h"

#include <host_cred.h>
#include <host_pages.h>

#include <net/filter_helpers.h>
#include <net/filter_prog_types.h>
#include <varnu/bpf.h>
#include <varnu/bpf_helpers.h>
#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/filter.h>
#include <varnu/mm.h>
#include <varnu/slab.h>
#include <varnu/user_namespace.h>

namespace varnu::netdevtest {
namespace {

using namespace bpf_asm;

// One probe of is_valid_access, with offset and size in bytes. The last two members are compared
// only when ok is true, so in refused rows they are fillers.
struct access_case {
    int off, size;
    ctx_access_type type;
    bool ok;
    reg_type result;
    u32 field_bytes;
};

TEST(SocketFilterAccess, FieldsWidthsAndDirections)
{
    constexpr auto R = CTX_ACCESS_READ;
    constexpr auto W = CTX_ACCESS_WRITE;
    // A narrow read still reports the whole field: the byte at 11 and the two bytes at 10 lie in
    // the 4-byte field at 8, so field_bytes is 4. The control words and the socket pointer expect
    // 0. The words span 48 to 67, so 8 bytes at 64 would end at 72 and are refused.
    const access_case cases[] = {
        {0, 4, R, true, REG_SCALAR, 4},          // length
        {0, 4, W, false, REG_SCALAR, 0},         // read-only for this type
        {11, 1, R, true, REG_SCALAR, 4},         // the mark's last byte: a narrow read
        {11, 1, W, false, REG_SCALAR, 0},
        {8, 4, W, false, REG_SCALAR, 0},         // the mark is read only here
        {10, 2, R, true, REG_SCALAR, 4},
        {2, 4, R, false, REG_SCALAR, 0},         // misaligned
        {8, 8, R, false, REG_SCALAR, 0},         // no 8-byte reads of 4-byte fields
        {48, 4, W, true, REG_SCALAR, 0},         // control-buffer words: any width inside
        {49, 1, W, true, REG_SCALAR, 0},
        {56, 8, R, true, REG_SCALAR, 0},
        {64, 8, R, false, REG_SCALAR, 0},        // runs past the last word
        {66, 2, W, true, REG_SCALAR, 0},
        {68, 4, R, true, REG_SCALAR, 4},         // flow hash
        {72, 4, R, false, REG_SCALAR, 0},        // traffic-control class id
        {76, 4, R, false, REG_SCALAR, 0},        // packet data: not for socket filters
        {80, 4, R, false, REG_SCALAR, 0},
        {84, 4, R, true, REG_SCALAR, 4},         // NAPI id
        {88, 4, R, false, REG_SCALAR, 0},        // socket fields
        {104, 4, R, false, REG_SCALAR, 0},
        {136, 4, R, false, REG_SCALAR, 0},
        {140, 4, R, false, REG_SCALAR, 0},       // metadata
        {144, 8, R, false, REG_SCALAR, 0},       // flow keys
        {152, 8, R, false, REG_SCALAR, 0},       // time stamp
        {160, 4, R, false, REG_SCALAR, 0},       // wire length
        {164, 4, R, true, REG_SCALAR, 4},        // segment count
        {168, 8, R, true, REG_SOCK_COMMON_OR_NULL, 0},
        {168, 4, R, false, REG_SCALAR, 0},       // the socket needs width 8
        {168, 8, W, false, REG_SCALAR, 0},
        {176, 4, R, false, REG_SCALAR, 0},       // past the end
        {-4, 4, R, false, REG_SCALAR, 0},
        {40, 3, R, false, REG_SCALAR, 0},        // no such width
    };
    for (const access_case& c : cases) {
        // Each case gets a fresh record, so a result left by an earlier row cannot satisfy a later
        // one.
        ctx_access_info info{REG_SCALAR, 0};
        EXPECT_EQ(socket_filter_verifier_ops.is_valid_access(c.off, c.size, c.type, nullptr, &info), c.ok)
            << "off " << c.off << " size " << c.size << " type " << c.type;
        // What a refused access leaves in the record is not checked.
        if (c.ok) {
            EXPECT_EQ(info.result_type, c.result) << "off " << c.off;
            EXPECT_EQ(info.field_bytes, c.field_bytes) << "off " << c.off;
        }
    }
}

TEST(SocketFilterAccess, CommonRulesGiveOtherTypesThePacketPointers)
{
    // What the socket filter refuses by type, the common rules allow with the right kinds.
    const struct {
        int off;
        reg_type kind;
    } ptrs[] = {{76, REG_PKT}, {80, REG_PKT_END}, {140, REG_PKT_META}};
    for (auto& p : ptrs) {
        ctx_access_info info{REG_SCALAR, 0};
        // The shared function is called directly here. The same three 4-byte reads are refused
        // through socket_filter_verifier_ops in the table above, so that refusal has to come from
        // the type's own check.
        EXPECT_TRUE(skb_is_valid_access(p.off, 4, CTX_ACCESS_READ, nullptr, &info));
        EXPECT_EQ(info.result_type, p.kind);
        EXPECT_FALSE(skb_is_valid_access(p.off, 2, CTX_ACCESS_READ, nullptr, &info)) << "pointers are read whole";
    }
    // One record serves the four checks below because none of them looks at its contents.
    ctx_access_info info{REG_SCALAR, 0};
    EXPECT_TRUE(skb_is_valid_access(152, 8, CTX_ACCESS_WRITE, nullptr, &info));
    EXPECT_FALSE(skb_is_valid_access(152, 4, CTX_ACCESS_READ, nullptr, &info));
    EXPECT_FALSE(skb_is_valid_access(96, 2, CTX_ACCESS_READ, nullptr, &info)) << "addresses are read whole";
    // Reads and writes differ here: the table above accepts a 2-byte read at 10, inside this same
    // field, while a 2-byte write at 8 is refused.
    EXPECT_FALSE(skb_is_valid_access(8, 2, CTX_ACCESS_WRITE, nullptr, &info)) << "fields are written whole";
}

// Turns one context instruction into its rewritten form and interprets that with R1 pointing at a
// real buffer. The tests set fields by name and compare what comes back, so they need no knowledge
// of the buffer's layout. The path is load, then rewrite, then exec; stores call rewrite and exec
// themselves.
class SocketFilterConvert : public NetdevTest {
protected:
    skbuff* skb = nullptr;
    bpf_prog* prog = nullptr;

    void SetUp() override
    {
        NetdevTest::SetUp();
        skb = alloc_skb(256, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        // 16 bytes of headroom, then 60 of data; that 60 is the length LoadsReadTheBuffer expects
        // at offset 0.
        skb_reserve_room(skb, 16);
        (void)skb_put(skb, 60);
        // A record for the converter's program argument (it marks control-buffer users).
        prog = static_cast<bpf_prog*>(kzalloc(sizeof(bpf_prog), GFP_KERNEL));
        ASSERT_NE(prog, nullptr);
    }
    void TearDown() override
    {
        // Tests point sk at a static array and dev at the loopback device without taking
        // references. Both are cleared first so that freeing the buffer does not act on objects it
        // does not own.
        skb->sk = nullptr;
        skb->dev = nullptr;
        kfree_skb(skb);
        kfree(prog);
        NetdevTest::TearDown();
    }
    // The rewritten form of `insn` (a context access through R1), then an exit.
    std::vector<bpf_insn> rewrite(bpf_insn insn, u32* target = nullptr)
    {
        // The low three bits of the opcode hold the instruction class. Everything but LDX counts
        // as a write, which covers both store forms used here, immediate and register.
        const ctx_access_type type = (insn.code & 7) == BPF_CLASS_LDX ? CTX_ACCESS_READ : CTX_ACCESS_WRITE;
        bpf_insn buf[PROLOGUE_BUF_INSNS];
        u32 size = 0;
        // The converter is not told how long buf is, so the count it returns is held strictly
        // below the array's size.
        const u32 n = socket_filter_verifier_ops.convert_ctx_access(type, &insn, buf, prog, &size);
        EXPECT_GT(n, 0u);
        EXPECT_LT(n, PROLOGUE_BUF_INSNS);
        // The size starts at 0, so a non-zero value shows that the converter reported a width.
        EXPECT_NE(size, 0u);
        if (target)
            *target = size;
        std::vector<bpf_insn> out(buf, buf + n);
        // The converter produces only the replacement instructions. Without this exit the
        // interpreter would run on past the end of the vector.
        out.push_back(bpf_asm::exit());
        return out;
    }
    // Runs the text with only R1 (the context) and R10 (the stack) set; the other registers are 0.
    // A program that needs another register must load it itself. The result is meaningful for
    // loads, which target R0, and is ignored for stores.
    u64 exec(const std::vector<bpf_insn>& text)
    {
        alignas(8) u8 stack[BPF_STACK_MAX] = {};
        u64 regs[BPF_REG_COUNT] = {};
        regs[BPF_R1] = reinterpret_cast<uintptr_t>(skb);
        // R10 points just past the end of the stack, because BPF programs reach their stack at
        // negative offsets from it.
        regs[BPF_R10] = reinterpret_cast<uintptr_t>(stack + sizeof stack);
        return bpf_interp_exec(regs, text.data(), u32(text.size()));
    }
    // The full 64-bit result is returned, so stray bits above a 32-bit field show up in the
    // comparison.
    u64 load(int off, u8 size = BPF_SZ_W) { return exec(rewrite(ldx_mem(size, BPF_R0, BPF_R1, s16(off)))); }
};

TEST_F(SocketFilterConvert, LoadsReadTheBuffer)
{
    // The values differ between almost all the fields, so a load from the wrong place is noticed.
    // The mark and the hash have their top bit set, so a sign-extended load would not match
    // either.
    skb->hdr.pkttype = 3;
    skb->hdr.mark = 0xa1b2c3d4;
    skb->queue_index = 5;
    skb->hdr.proto = cpu_to_be16(0x86dd);
    skb->hdr.vlan_tagged = 1;
    skb->hdr.vlan_tag = 0x0123;
    skb->hdr.vlan_tpid = cpu_to_be16(0x8100);
    skb->hdr.priority = 6;
    skb->hdr.iif = 9;
    skb->hdr.tc_class = 0x44;
    skb->hdr.hash = 0xfeedf00d;
    skb->hdr.napi_id = 77;
    // The segment count lives in the shared info rather than in the buffer record itself, so its
    // load has to go through a further address.
    skb_shinfo(skb)->gso_segs = 3;
    const struct {
        int off;
        u64 want;
    } cases[] = {
        {0, 60},
        {4, 3},
        {8, 0xa1b2c3d4},
        {12, 5},
        {16, cpu_to_be16(0x86dd)},  // network order, as the buffer keeps it
        {20, 1},
        {24, 0x0123},
        {28, cpu_to_be16(0x8100)},
        {32, 6},
        {36, 9},
        {44, 0x44},
        {68, 0xfeedf00d},
        {84, 77},
        {164, 3},
    };
    for (auto& c : cases)
        EXPECT_EQ(load(c.off), c.want) << "off " << c.off;

    // The bits of the neighbours do not leak into the small fields.
    skb->hdr.pkttype = 0;
    // The two fields under test are 0 while other bits are set, so a rewritten load that lacked
    // its mask would return something other than 0.
    skb->hdr.ignore_df = 1;
    skb->hdr.ip_summed = 3;
    skb->hdr.vlan_tagged = 0;
    skb->hdr.csum_complete_sw = 1;
    EXPECT_EQ(load(4), 0u);
    EXPECT_EQ(load(20), 0u);
}

TEST_F(SocketFilterConvert, DeviceNapiIdAndSocketEdges)
{
    skb->dev = nullptr;
    // The rewritten load has to test the device pointer before following it; an unconditional load
    // of the index would go through a null pointer here.
    EXPECT_EQ(load(40), 0u) << "no device: index 0";
    skb->dev = init_net.loopback_dev;
    EXPECT_EQ(load(40), u64(init_net.loopback_dev->ifindex));
    // Together with the check of 2 below, this pins the boundary: 0 and 1 read as 0, and 2 is
    // passed through unchanged.
    for (u32 id : {0u, 1u}) {
        skb->hdr.napi_id = id;
        EXPECT_EQ(load(84), 0u) << "id " << id << " is no queue's";
    }
    skb->hdr.napi_id = 2;
    EXPECT_EQ(load(84), 2u);

    skb->sk = nullptr;
    // A missing socket reads as null, which is why the access table gives this field the kind
    // REG_SOCK_COMMON_OR_NULL.
    EXPECT_EQ(load(168, BPF_SZ_DW), 0u);
    // Any address will do, because the load yields the pointer's value and does not follow it.
    alignas(8) static u8 fake_sock[16];
    skb->sk = reinterpret_cast<sock*>(fake_sock);
    EXPECT_EQ(load(168, BPF_SZ_DW), u64(reinterpret_cast<uintptr_t>(fake_sock)));
}

TEST_F(SocketFilterConvert, ControlBufferWordsMapToThePrivateArea)
{
    // Cleared so that the later check of the byte after the last word can expect 0.
    memset(skb->control, 0, sizeof skb->control);
    u32 target = 0;
    // A word stored through the context lands 8 bytes into the control area.
    exec(rewrite(st_mem(BPF_SZ_W, BPF_R1, 52, 0x11223344), &target));
    EXPECT_EQ(target, 4u);
    // The record is allocated zeroed for each test, so the flag can only come from the conversion
    // above.
    EXPECT_TRUE(prog->flags & BPF_PROG_USES_CB) << "the program is marked as a control-buffer user";
    u32 word;
    // Context offset 52 is 52 - 48 = 4 bytes into the words, so the value is found at control + 8
    // + 4 = 12.
    memcpy(&word, skb->control + 8 + 4, 4);
    EXPECT_EQ(word, 0x11223344u);
    // A byte through a register, and reads of any width.
    std::vector<bpf_insn> store = {mov64_imm(BPF_R2, 0x5a)};
    // The move to R2 goes first because exec leaves R2 at 0, and the rewritten store comes last
    // because it ends with the exit.
    for (const bpf_insn& i : rewrite(stx_mem(BPF_SZ_B, BPF_R1, BPF_R2, 67)))
        store.push_back(i);
    exec(store);
    // Offset 67 is the last byte of the words: 67 - 48 = 19, so it lands at control[27], and
    // control[28] must stay untouched.
    EXPECT_EQ(skb->control[8 + 19], 0x5a);
    EXPECT_EQ(skb->control[8 + 20], 0) << "nothing past the last word";
    EXPECT_EQ(load(67, BPF_SZ_B), 0x5au);
    EXPECT_EQ(load(52), 0x11223344u);
    u64 two;
    memcpy(&two, skb->control + 8, 8);
    // The 8-byte load covers the words at 48 and 52. It is compared with the same memory read
    // directly, so the check holds in either byte order.
    EXPECT_EQ(load(48, BPF_SZ_DW), two);
}

TEST(SocketFilterHelpers, TheSetOfTypeOne)
{
    const struct {
        // Signed, so that -1 can be tried. It and 1000 check that an id outside the known range
        // gives null.
        s32 id;
        bool offered;
    } cases[] = {
        {BPF_HELPER_MAP_LOOKUP_ELEM, true}, {BPF_HELPER_MAP_UPDATE_ELEM, true},
        {BPF_HELPER_MAP_DELETE_ELEM, true}, {BPF_HELPER_KTIME_GET_NS, true},
        {BPF_HELPER_GET_PRANDOM_U32, true}, {BPF_HELPER_TAIL_CALL, true},
        {BPF_HELPER_GET_NUMA_NODE_ID, true}, {BPF_HELPER_MAP_PUSH_ELEM, true},
        {BPF_HELPER_MAP_POP_ELEM, true}, {BPF_HELPER_MAP_PEEK_ELEM, true},
        {BPF_HELPER_PERF_EVENT_OUTPUT, true}, {BPF_HELPER_SKB_LOAD_BYTES, true},
        {BPF_HELPER_GET_SOCKET_COOKIE, true}, {BPF_HELPER_GET_SOCKET_UID, true},
        {BPF_HELPER_SKB_LOAD_BYTES_RELATIVE, true},
        {BPF_HELPER_TRACE_PRINTK, false},       // never offered
        {BPF_HELPER_SKB_STORE_BYTES, false},    // classifiers only
        {BPF_HELPER_GET_CURRENT_UID_GID, false},
        {BPF_HELPER_UNSPEC, false}, {-1, false}, {1000, false},
    };
    for (auto& c : cases) {
        const bpf_func_proto* p = socket_filter_verifier_ops.get_func_proto(c.id, nullptr);
        EXPECT_EQ(p != nullptr, c.offered) << "helper " << c.id;
        if (p)
            EXPECT_NE(p->entry, nullptr) << "helper " << c.id << " has an entry";
    }
    const bpf_func_proto* cpu = socket_filter_verifier_ops.get_func_proto(BPF_HELPER_GET_SMP_PROCESSOR_ID, nullptr);
    ASSERT_NE(cpu, nullptr);
    EXPECT_EQ(cpu->entry, raw_cpu_id_call) << "the raw form";
    // The common set must go on answering this id with its usual record, so a change to the raw
    // form for this type must not reach the shared one.
    EXPECT_EQ(base_helper_set(BPF_HELPER_GET_SMP_PROCESSOR_ID, nullptr, false), &bpf_get_smp_processor_id_proto);
    // The BPF spin lock only for a loader that may administer the system.
    EXPECT_EQ(socket_filter_verifier_ops.get_func_proto(BPF_HELPER_SPIN_LOCK, nullptr), &bpf_spin_lock_proto);
    {
        // The lookup depends on the caller's credentials at the time of the call: the same
        // spin-lock id gave a record just above. The last check in the block shows that a helper
        // without that condition is still offered.
        host::cred_scope c;
        c.unprivileged();
        EXPECT_EQ(socket_filter_verifier_ops.get_func_proto(BPF_HELPER_SPIN_LOCK, nullptr), nullptr);
        EXPECT_EQ(socket_filter_verifier_ops.get_func_proto(BPF_HELPER_SPIN_UNLOCK, nullptr), nullptr);
        EXPECT_NE(socket_filter_verifier_ops.get_func_proto(BPF_HELPER_SKB_LOAD_BYTES, nullptr), nullptr);
    }
    EXPECT_EQ(socket_filter_verifier_ops.gen_ld_abs, skb_gen_ld_abs);
    EXPECT_EQ(socket_filter_verifier_ops.gen_prologue, nullptr);
}

// Calls the helpers directly as functions, without a BPF program, on frames whose byte at offset n
// holds n + 1. That makes the expected data the same however the frame is split between head and
// page.
class SocketFilterBufferHelpers : public NetdevTest {
protected:
    // Owns every buffer that frame() makes; TearDown frees them, so a test must not free one
    // itself.
    std::vector<skbuff*> skbs;
    void TearDown() override
    {
        for (skbuff* s : skbs)
            kfree_skb(s);
        NetdevTest::TearDown();
    }
    // 100 bytes counting from 1; the first `linear` in the head, the rest in a page.
    skbuff* frame(unsigned linear)
    {
        skbuff* skb = alloc_skb(256, GFP_KERNEL);
        skb_reserve_room(skb, 16);
        u8* d = skb_put(skb, linear);
        for (unsigned i = 0; i < linear; i++)
            d[i] = u8(i + 1);
        if (linear < 100) {
            page* pg = alloc_page(GFP_KERNEL);
            u8* f = static_cast<u8*>(page_address(pg));
            // i stays the offset in the frame while the page starts at 0. With 25 linear bytes,
            // frame offset 25 goes to f[0] and holds 26.
            for (unsigned i = linear; i < 100; i++)
                f[i - linear] = u8(i + 1);
            // Nothing in this fixture frees the page; it belongs to the buffer from here on and
            // goes with it.
            skb_add_rx_frag(skb, 0, pg, 0, int(100 - linear), 4096);
        }
        skb_reset_mac_header(skb);
        // The network header starts 14 bytes after the link-layer one, the length of an Ethernet
        // header. The relative loads below count on both positions.
        skb_set_network_header(skb, 14);
        skbs.push_back(skb);
        return skb;
    }
    // Helpers take their arguments as 64-bit register values, so pointers are passed as integers.
    static u64 arg(const void* p) { return reinterpret_cast<uintptr_t>(p); }
};

TEST_F(SocketFilterBufferHelpers, LoadBytes)
{
    // 90+10 ends exactly at byte 100, while 97+4 ends at 101 and fails. 20+30 crosses from head to
    // page when 25 bytes are linear. A length must not exceed the 32 bytes of the output array.
    const struct {
        u32 off, len;
        int err;
    } cases[] = {{0, 4, 0}, {90, 10, 0}, {20, 30, 0}, {97, 4, -EFAULT}, {100, 1, -EFAULT}, {0x10000, 1, -EFAULT}};
    for (unsigned linear : {100u, 25u}) {
        skbuff* skb = frame(linear);
        for (auto& c : cases) {
            u8 out[32];
            // The fill tells a zeroed byte from one that was never written.
            memset(out, 0xee, sizeof out);
            EXPECT_EQ(s64(bpf_skb_load_bytes(arg(skb), c.off, arg(out), c.len, 0)), c.err)
                << c.off << "+" << c.len << ", " << linear << " linear";
            // A failed load must zero the whole requested length, even for 97+4, where three of
            // the bytes exist. On success, offset 20 with i = 5 is frame offset 25 and holds 26,
            // the first byte of the page in the split frame.
            for (u32 i = 0; i < c.len; i++)
                EXPECT_EQ(out[i], c.err ? 0 : u8(c.off + i + 1)) << "byte " << i << " of " << c.off;
        }
    }
}

TEST_F(SocketFilterBufferHelpers, LoadBytesRelativeToHeaders)
{
    skbuff* skb = frame(40);
    u8 out[8];
    // The network header is at 14, so offset 2 is frame offset 16, which holds 17.
    EXPECT_EQ(bpf_skb_load_bytes_relative(arg(skb), 2, arg(out), 4, SKB_START_NET_HEADER), 0u);
    EXPECT_EQ(out[0], 14 + 2 + 1);
    EXPECT_EQ(bpf_skb_load_bytes_relative(arg(skb), 0, arg(out), 2, SKB_START_MAC_HEADER), 0u);
    EXPECT_EQ(out[0], 1);
    memset(out, 0xee, sizeof out);
    // 14 + 24 = 38 and 38 + 4 = 42, beyond the 40 linear bytes, so this fails although the frame
    // has 100 bytes in all.
    EXPECT_EQ(s64(bpf_skb_load_bytes_relative(arg(skb), 24, arg(out), 4, SKB_START_NET_HEADER)), -EFAULT)
        << "only the linear data";
    EXPECT_EQ(out[0], 0) << "the destination is zeroed";
    EXPECT_EQ(s64(bpf_skb_load_bytes_relative(arg(skb), 0, arg(out), 4, 2)), -EFAULT) << "unknown base";
    // An unset header offset is a marker and not a position, so the helper has to test it before
    // adding to it.
    skb->hdr.mac_off = OFFSET_UNSET;
    EXPECT_EQ(s64(bpf_skb_load_bytes_relative(arg(skb), 0, arg(out), 4, SKB_START_MAC_HEADER)), -EFAULT)
        << "no link-layer header";
}

TEST_F(SocketFilterBufferHelpers, SocketIdentityAndOutput)
{
    skbuff* skb = frame(100);
    EXPECT_EQ(bpf_get_socket_cookie(arg(skb), 0, 0, 0, 0), 0u) << "no socket";
    // Without a socket the helper reports the overflow uid, widened from 32 bits without sign
    // extension.
    EXPECT_EQ(bpf_get_socket_uid(arg(skb), 0, 0, 0, 0), u64(u32(overflowuid)));
    u8 data[4] = {};
    // The upper half of the flags carries the number of packet bytes. This value fails with
    // -EINVAL and not with the -EFAULT of an excessive length, so the flags are checked before the
    // length is compared with the buffer.
    EXPECT_EQ(s64(bpf_skb_event_output(arg(skb), 0, u64(0x100000) << 32, arg(data), 4)), -EINVAL);
    EXPECT_EQ(s64(bpf_skb_event_output(arg(skb), 0, u64(101) << 32, arg(data), 4)), -EFAULT)
        << "more packet bytes than the buffer has";
    // 100 bytes is exactly the frame's length, so the request passes the length check and meets a
    // different error.
    EXPECT_EQ(s64(bpf_skb_event_output(arg(skb), 0, u64(100) << 32, arg(data), 4)), -ENOTSUPP);
}

}  // namespace
}  // namespace varnu::netdevtest
