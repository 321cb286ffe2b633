// The program types attached to control groups on socket events: which context accesses each
// allows for which hook and loader, and the rewritten accesses run by the interpreter on real
// socket buffers, sockets and socket-address records (stores included, with the registers
// a store borrows given back).
#include "netdev_fixture.h"

#include <host_cred.h>

#include <net/filter_cgroup_types.h>
#include <net/filter_prog_types.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <varnu/bpf.h>
#include <varnu/bpf_cgroup.h>
#include <varnu/byteorder.h>
#include <varnu/capability.h>
#include <varnu/filter.h>
#include <varnu/slab.h>
#include <varnu/socket.h>

namespace varnu::netdevtest {
namespace {

using namespace bpf_asm;

// Short names keep the table rows on one line; the conversion tests pass the same values to the
// converters.
constexpr auto R = CTX_ACCESS_READ;
constexpr auto W = CTX_ACCESS_WRITE;

// One question to an access checker: may a program loaded for this hook touch size bytes at offset
// off of its context in this way? The field at that offset is named beside the rows.
struct access_case {
    u32 hook;  // expected attach type
    int off, size;
    ctx_access_type type;
    bool ok;
};

// Everything but the hook is zero, so rows of one table differ only in the hook and the access
// itself.
bpf_prog prog_for(u32 hook)
{
    bpf_prog p{};
    p.expected_attach_type = hook;
    return p;
}

// Asks the checker about each row and goes on after a mismatch, so one run reports every wrong
// row, with the hook, offset, size and direction to find it by.
template <typename Check>
void run_access_table(Check check, const access_case* cases, size_t n, const char* what)
{
    for (size_t i = 0; i < n; i++) {
        const access_case& c = cases[i];
        bpf_prog p = prog_for(c.hook);
        // Fresh for each row, so a result type written for one access cannot carry over to the
        // next.
        ctx_access_info info{REG_SCALAR, 0};
        EXPECT_EQ(check(c.off, c.size, c.type, &p, &info), c.ok)
            << what << ": hook " << c.hook << " off " << c.off << " size " << c.size << " type " << c.type;
    }
}

// The same checker is asked twice, first with the test's own credentials and then with an empty
// capability set. The hook is 0 throughout, since here the outcome turns on the field and the
// privilege.
TEST(CgroupSkbAccess, PrivilegedFieldsAndWritableFields)
{
    const access_case with_cap[] = {
        {0, 8, 4, W, true},     // mark
        {0, 32, 4, W, true},    // priority
        {0, 12, 4, W, false},   // queue mapping: read only here
        {0, 44, 4, W, false},   // traffic-control index
        {0, 50, 2, W, true},    // control-buffer words
        {0, 72, 4, R, false},   // traffic-control class id
        {0, 76, 4, R, true},    // data
        {0, 80, 4, R, true},    // data end
        {0, 76, 4, W, false},
        {0, 88, 4, R, true},    // socket family
        {0, 90, 2, R, true},
        {0, 96, 4, R, true},    // local IPv4
        {0, 96, 2, R, false},   // addresses whole
        {0, 124, 4, R, true},   // a word of the local IPv6 address
        {0, 136, 4, R, true},   // local port
        {0, 140, 4, R, false},  // metadata
        {0, 144, 8, R, false},  // flow keys
        {0, 152, 8, R, true},   // time stamp
        {0, 152, 8, W, true},
        {0, 160, 4, R, false},  // wire length
        {0, 168, 8, R, true},   // the socket
    };
    run_access_table(cgroup_skb_access_ok, with_cap, std::size(with_cap), "admin");

    // From here the current task has no effective capabilities, so the admin table has to run
    // before this point. What changes is the data and data end reads and the time stamp store;
    // reading the time stamp and storing the mark remain allowed.
    host::cred_scope as;
    as.playing.cap_effective = __cap_empty_set;
    const access_case without_cap[] = {
        {0, 76, 4, R, false},
        {0, 80, 4, R, false},
        {0, 152, 8, W, false},
        {0, 152, 8, R, true},
        {0, 8, 4, W, true},
    };
    run_access_table(cgroup_skb_access_ok, without_cap, std::size(without_cap), "unprivileged");
}

TEST(CgroupSockAccess, TheHookDecidesTheFields)
{
    constexpr u32 CREATE = CG_ATTACH_SOCK_CREATE, PB4 = CG_ATTACH_POST_BIND4, PB6 = CG_ATTACH_POST_BIND6;
    // The same offset can pass or fail by hook: 24 is readable only for PB4, 32 only for PB6, 44
    // for both but not for CREATE. Narrow reads depend on the field: two bytes at 26, the upper
    // half of the word at 24, are allowed, while two bytes at 0 are not.
    const access_case cases[] = {
        {CREATE, 0, 4, W, true},   // bound device
        {CREATE, 0, 4, R, true},
        {CREATE, 16, 4, W, true},  // mark
        {CREATE, 20, 4, W, true},  // priority
        {CREATE, 0, 2, R, false},  // whole words only
        {PB4, 0, 4, W, false},
        {PB4, 0, 4, R, false},
        {PB6, 16, 4, R, false},
        {CREATE, 24, 4, R, false},  // local IPv4: post-bind IPv4 only
        {PB4, 24, 4, R, true},
        {PB4, 26, 2, R, true},
        {PB4, 24, 4, W, false},
        {PB6, 24, 4, R, false},
        {PB6, 32, 4, R, true},     // local IPv6
        {PB4, 32, 4, R, false},
        {PB4, 44, 4, R, true},     // local port: either post-bind hook
        {PB6, 44, 4, R, true},
        {CREATE, 44, 4, R, false},
        {CREATE, 4, 4, R, true},   // family, type, protocol: read only, narrow
        {CREATE, 8, 2, R, true},
        {CREATE, 12, 1, R, true},
        {CREATE, 4, 4, W, false},
        {CREATE, 72, 4, R, true},  // state
        {CREATE, 76, 4, R, false},
        {CREATE, 2, 4, R, false},  // misaligned
    };
    run_access_table(cgroup_sock_access_ok, cases, std::size(cases), "socket");
}

TEST(SockAddrAccess, TheAddressOfTheHooksFamily)
{
    constexpr u32 BIND4 = CG_ATTACH_BIND4, BIND6 = CG_ATTACH_BIND6, CONN4 = CG_ATTACH_CONNECT4;
    constexpr u32 SEND4 = CG_ATTACH_UDP4_SENDMSG, SEND6 = CG_ATTACH_UDP6_SENDMSG;
    // Offsets inside the IPv6 address count from 8, so 16 is its second half and 20 its last word
    // (8 + 12). An 8-byte access needs an offset divisible by 8, so 48 passes and 44 does not. For
    // the IPv4 address at 4, the one-byte read at 7 is allowed but the two-byte store at 6 is
    // refused.
    const access_case cases[] = {
        {BIND4, 0, 4, R, true},    // user family
        {BIND4, 0, 4, W, false},
        {BIND4, 0, 2, R, false},
        {BIND4, 4, 4, R, true},    // user IPv4
        {BIND4, 4, 4, W, true},
        {BIND4, 7, 1, R, true},
        {BIND4, 6, 2, W, false},
        {BIND6, 4, 4, R, false},
        {BIND6, 8, 4, W, true},    // user IPv6 words and halves
        {BIND6, 16, 8, R, true},
        {BIND6, 20, 4, R, true},
        {BIND4, 8, 4, R, false},
        {CONN4, 24, 4, W, true},   // user port
        {CONN4, 24, 2, R, false},
        {CONN4, 28, 4, R, true},   // socket family, type, protocol
        {CONN4, 32, 4, W, false},
        {SEND4, 40, 4, W, true},   // message source IPv4: the IPv4 send hook only
        {CONN4, 40, 4, R, false},
        {SEND6, 48, 8, W, true},
        {SEND6, 44, 8, R, false},  // halves are aligned
        {SEND6, 44, 4, W, true},
        {SEND4, 44, 4, R, false},
        {BIND4, 64, 8, R, true},   // the socket
        {BIND4, 64, 4, R, false},
        {BIND4, 64, 8, W, false},
        {BIND4, 60, 4, R, false},
        {BIND4, 72, 4, R, false},
    };
    run_access_table(sock_addr_access_ok, cases, std::size(cases), "address");

    // The table run looks only at the verdict. This repeats one allowed row to see the type
    // reported for the loaded value: it starts as a scalar and has to come back as a socket
    // pointer.
    bpf_prog p = prog_for(BIND4);
    ctx_access_info info{REG_SCALAR, 0};
    ASSERT_TRUE(sock_addr_access_ok(64, 8, R, &p, &info));
    EXPECT_EQ(info.result_type, REG_SOCK);
}

TEST(CgroupTypeHelpers, EachTypeOffersItsOwnSet)
{
    using set_fn = const bpf_func_proto* (*)(s32, const bpf_prog*);
    // A helper counts as offered when the set returns a prototype for it and as refused when it
    // returns null. The type string only labels a failure.
    const struct {
        const char* type;
        set_fn set;
        s32 helper;
        bool offered;
    } cases[] = {
        {"packet", cgroup_skb_helper_set, BPF_HELPER_SKB_LOAD_BYTES, true},
        {"packet", cgroup_skb_helper_set, BPF_HELPER_GET_LOCAL_STORAGE, true},
        {"packet", cgroup_skb_helper_set, BPF_HELPER_MAP_LOOKUP_ELEM, true},
        {"packet", cgroup_skb_helper_set, BPF_HELPER_GET_CURRENT_UID_GID, false},
        {"socket", cgroup_sock_helper_set, BPF_HELPER_GET_CURRENT_UID_GID, true},
        {"socket", cgroup_sock_helper_set, BPF_HELPER_GET_LOCAL_STORAGE, true},
        {"socket", cgroup_sock_helper_set, BPF_HELPER_SKB_LOAD_BYTES, false},
        {"socket", cgroup_sock_helper_set, BPF_HELPER_TRACE_PRINTK, false},
        {"address", sock_addr_helper_set, BPF_HELPER_GET_CURRENT_UID_GID, true},
        {"address", sock_addr_helper_set, BPF_HELPER_TAIL_CALL, true},
        {"address", sock_addr_helper_set, BPF_HELPER_SKB_LOAD_BYTES, false},
    };
    bpf_prog p{};
    for (auto& c : cases)
        EXPECT_EQ(c.set(c.helper, &p) != nullptr, c.offered) << c.type << " helper " << c.helper;
    // Only the connect hooks may bind their socket.
    const struct {
        u32 hook;
        bool offered;
    } binds[] = {
        {CG_ATTACH_CONNECT4, true}, {CG_ATTACH_CONNECT6, true},       {CG_ATTACH_BIND4, false},
        {CG_ATTACH_BIND6, false},   {CG_ATTACH_UDP4_SENDMSG, false},
    };
    // The same program is asked again with only its hook changed, so a differing answer can come
    // only from the expected attach type.
    for (auto& b : binds) {
        p.expected_attach_type = b.hook;
        EXPECT_EQ(sock_addr_helper_set(BPF_HELPER_BIND, &p) != nullptr, b.offered) << "hook " << b.hook;
    }
}

// Runs the rewritten form of one context access with R1 = ctx (R2..R9 hold markers that a
// store's borrowed register must give back); returns R0, and R2's value in *r2 when asked.
struct converted {
    // Writes the replacement for one context access into the given buffer and returns how many
    // instructions it wrote, 0 when the access has no rewritten form. The last argument receives
    // the size of the real field behind the access.
    u32 (*convert)(ctx_access_type, const bpf_insn*, bpf_insn*, bpf_prog*, u32*);
    bpf_prog* prog;

    // Converts the instruction, appends a short tail ending in exit, and interprets the result
    // against the real object behind ctx. A load leaves its value in R0; a store takes its value
    // from r2 unless the instruction names another source register.
    u64 run(void* ctx, bpf_insn insn, u64 r2 = 0, bool* regs_kept = nullptr)
    {
        // The low three bits of a BPF opcode are its class. Anything other than LDX is treated as
        // a store, so callers should pass only LDX and STX memory instructions.
        const ctx_access_type type = (insn.code & 7) == BPF_CLASS_LDX ? R : W;
        bpf_insn buf[PROLOGUE_BUF_INSNS + 8];
        u32 size = 0;
        const u32 n = convert(type, &insn, buf, prog, &size);
        EXPECT_GT(n, 0u);
        EXPECT_LT(n, PROLOGUE_BUF_INSNS);
        // The converter has to fill in the field size as well, so a zero left from the
        // initialisation is a failure.
        EXPECT_NE(size, 0u);
        // Fold R3..R9 into R0 afterwards, so that a clobbered one shows.
        u32 m = n;
        for (u8 r = BPF_R3; r <= BPF_R9; r++)
            buf[m++] = jmp_imm(BPF_OP_JNE, r, s32(0x100 + r), 2);
        buf[m++] = jmp_imm(BPF_OP_JA, 0, 0, 1);
        buf[m++] = mov64_imm(BPF_R0, -1);
        buf[m++] = exit();
        alignas(8) u8 stack[64] = {};
        u64 regs[BPF_REG_COUNT] = {};
        regs[BPF_R1] = reinterpret_cast<uintptr_t>(ctx);
        regs[BPF_R2] = r2;
        // Each marker is 0x100 plus the register number, so R9 starts as 0x109. The socket address
        // test relies on this when it stores from R8 or R9.
        for (u8 r = BPF_R3; r <= BPF_R9; r++)
            regs[r] = 0x100 + r;
        // A BPF stack grows down from R10, so the frame pointer is the end of the array, not its
        // start.
        regs[BPF_R10] = reinterpret_cast<uintptr_t>(stack + sizeof stack);
        u64 r0 = bpf_interp_exec(regs, buf, m);
        if (regs_kept)
            *regs_kept = r0 != u64(-1);
        return r0;
    }
};

// Supplies a socket and a program made from zeroed memory instead of through the usual creation
// paths. Only the fields filled in by SetUp mean anything, and both objects are released with
// plain kfree.
class CgroupTypesConvert : public NetdevTest {
protected:
    sock* sk = nullptr;
    bpf_prog* prog = nullptr;

    void SetUp() override
    {
        NetdevTest::SetUp();
        sk = static_cast<sock*>(kzalloc(sizeof(sock), GFP_KERNEL));
        prog = static_cast<bpf_prog*>(kzalloc(sizeof(bpf_prog), GFP_KERNEL));
        // A fatal failure here skips the test body, but TearDown still runs; kfree accepts the
        // null pointer that a failed allocation leaves.
        ASSERT_TRUE(sk && prog);
        // The family is IPv6, yet the IPv4 addresses are filled in as well, so that both kinds of
        // address field can be read from one socket.
        sk->sk_family = AF_INET6;
        sk->sk_type = SOCK_DGRAM;
        sk->sk_protocol = 17;
        sk->sk_userlocks = 0xf;  // neighbours of the type and protocol, all ones
        sk->sk_no_check_rx = 1;
        sk->sk_kern_sock = 1;
        sk->sk_flag_spare = 1;
        sk->sk_gso_max_segs = 0xffff;
        // Addresses and the remote port are kept in network byte order, but sk_num, the local
        // port, is in host order. That is why the tests expect cpu_to_be16(80) for one port and
        // plain 4242 for the other.
        sk->sk_daddr = cpu_to_be32(0x0a000001);
        sk->sk_rcv_saddr = cpu_to_be32(0x7f000001);
        sk->sk_dport = cpu_to_be16(80);
        sk->sk_num = 4242;
        // Every byte of the two addresses is different: a0 to af for the remote one, b0 to bf for
        // the local one. A load from the wrong word or the wrong address therefore cannot match by
        // chance.
        for (int i = 0; i < 16; i++) {
            sk->sk_v6_daddr[i] = u8(0xa0 + i);
            sk->sk_v6_rcv_saddr[i] = u8(0xb0 + i);
        }
        sk->sk_state = 7;
        sk->sk_mark = 0x55;
        sk->sk_priority = 3;
        sk->sk_bound_dev_if = 2;
    }
    void TearDown() override
    {
        kfree(sk);
        kfree(prog);
        NetdevTest::TearDown();
    }
    // Builds the number from the first byte down, so the result is the same on hosts of either
    // byte order. The casts keep the top byte from being shifted as a signed int.
    static u32 word_at(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
};

TEST_F(CgroupTypesConvert, PacketProgramsReadTheSocketDataEndAndTimeStamp)
{
    skbuff* skb = alloc_skb(256, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    // The headroom moves the data away from the start of the buffer, so a load that returned the
    // buffer's start would not equal skb->data.
    skb_reserve_room(skb, 16);
    (void)skb_put(skb, 40);
    // The packet only borrows the fixture's socket; no reference is taken here.
    skb->sk = sk;
    // Where the hooks keep the end of the linear data for the program.
    u8* end = skb->data + 40;
    // The load at offset 80 takes its value from this slot of the control buffer, so the pointer
    // must be in place before that load runs.
    memcpy(skb->control + 32, &end, sizeof(end));
    skb->stamp = 0x1122334455667788ull;
    converted c{skb_ctx_convert, prog};
    auto load = [&](int off, u8 size = BPF_SZ_W) { return c.run(skb, ldx_mem(size, BPF_R0, BPF_R1, s16(off))); };
    EXPECT_EQ(load(88), u64(AF_INET6));
    // The program sees the bytes as they lie in the socket, so the expected value is the
    // network-order word and not the host number.
    EXPECT_EQ(load(92), u64(cpu_to_be32(0x0a000001)));
    EXPECT_EQ(load(96), u64(cpu_to_be32(0x7f000001)));
    u32 w;
    // The remote IPv6 address starts at offset 100 and the local one at 116. Offset 104 is thus
    // byte 4 of the remote address, and 128 is byte 12 of the local one.
    memcpy(&w, sk->sk_v6_daddr + 4, 4);
    EXPECT_EQ(load(104), u64(w)) << "second word of the remote IPv6 address";
    memcpy(&w, sk->sk_v6_rcv_saddr + 12, 4);
    EXPECT_EQ(load(128), u64(w)) << "last word of the local IPv6 address";
    EXPECT_EQ(load(132), u64(cpu_to_be16(80)));
    EXPECT_EQ(load(136), 4242u);
    EXPECT_EQ(load(76), u64(reinterpret_cast<uintptr_t>(skb->data)));
    EXPECT_EQ(load(80), u64(reinterpret_cast<uintptr_t>(end)));
    EXPECT_EQ(load(152, BPF_SZ_DW), 0x1122334455667788ull);

    // The three writable fields get values unlike the ones they held. The time stamp is the only
    // 8-byte store, and each of its bytes is different, so a store of half of it would show.
    struct {
        int off;
        u8 size;
        u64 value;
    } stores[] = {{8, BPF_SZ_W, 0xdead}, {32, BPF_SZ_W, 6}, {152, BPF_SZ_DW, 0x0102030405060708ull}};
    for (auto& s : stores)
        c.run(skb, stx_mem(s.size, BPF_R1, BPF_R2, s16(s.off)), s.value);
    EXPECT_EQ(skb->hdr.mark, 0xdeadu);
    EXPECT_EQ(skb->hdr.priority, 6u);
    EXPECT_EQ(skb->stamp, 0x0102030405060708ull);
    // Detaches the socket before the packet is freed, because the socket belongs to the fixture
    // and TearDown frees it.
    skb->sk = nullptr;
    kfree_skb(skb);
}

TEST_F(CgroupTypesConvert, SocketContextReadsEveryFieldAndWritesTheCreationSettings)
{
    // The context passed in is the socket itself: the converter turns an offset of the program's
    // view into an access to the matching member of sock.
    converted c{sock_convert_access, prog};
    auto load = [&](int off, u8 size = BPF_SZ_W) { return c.run(sk, ldx_mem(size, BPF_R0, BPF_R1, s16(off))); };
    u32 w6;
    // The local IPv6 address starts at offset 28 in this view, so offset 36 in the table is its
    // byte 8, the third word. The remote one is read at its start, offset 56.
    memcpy(&w6, sk->sk_v6_rcv_saddr + 8, 4);
    u32 d6;
    memcpy(&d6, sk->sk_v6_daddr, 4);
    const struct {
        int off;
        u64 want;
    } cases[] = {
        {0, 2},
        {4, AF_INET6},
        {8, SOCK_DGRAM},  // the type and protocol without their neighbours' bits
        {12, 17},
        {16, 0x55},
        {20, 3},
        {24, cpu_to_be32(0x7f000001)},
        {36, w6},
        {44, 4242},
        {48, cpu_to_be16(80)},
        {52, cpu_to_be32(0x0a000001)},
        {56, d6},
        {72, 7},
    };
    for (auto& k : cases)
        EXPECT_EQ(load(k.off), k.want) << "off " << k.off;

    // These are the three fields a socket-creation program may write: bound device, mark and
    // priority. SetUp gave them 2, 0x55 and 3, so finding 0x99 in them proves that the store
    // arrived.
    for (int off : {0, 16, 20}) {
        bool kept = false;
        c.run(sk, stx_mem(BPF_SZ_W, BPF_R1, BPF_R2, s16(off)), 0x99, &kept);
        EXPECT_TRUE(kept);
    }
    EXPECT_EQ(sk->sk_bound_dev_if, 0x99);
    EXPECT_EQ(sk->sk_mark, 0x99u);
    EXPECT_EQ(sk->sk_priority, 0x99u);
    EXPECT_EQ(sk->sk_type, SOCK_DGRAM) << "the store stays in its field";

    // Read-only fields have no store.
    bpf_insn buf[PROLOGUE_BUF_INSNS];
    u32 size = 0;
    // Offset 4 is the family. The converter is called directly because run() expects at least one
    // instruction, while the right answer here is none.
    bpf_insn st = stx_mem(BPF_SZ_W, BPF_R1, BPF_R2, 4);
    EXPECT_EQ(sock_convert_access(W, &st, buf, prog, &size), 0u);
}

TEST_F(CgroupTypesConvert, SocketAddressFieldsAndStoresThroughABorrowedRegister)
{
    // Both address families are prepared up front; the hook state points at the IPv4 one first and
    // is switched to the IPv6 one near the end.
    sockaddr_in6 addr6{};
    addr6.sin6_family = AF_INET6;
    addr6.sin6_port = cpu_to_be16(8080);
    for (int i = 0; i < 16; i++)
        addr6.sin6_addr.s6_addr[i] = u8(i);
    sockaddr_in addr4{};
    addr4.sin_family = AF_INET;
    addr4.sin_port = cpu_to_be16(53);
    addr4.sin_addr.s_addr = cpu_to_be32(0xc0a80001);
    u32 msg_src4 = 0;
    // The context is this record, not the address, so a user address field is reached in two
    // steps: load uaddr from the record, then access the field behind it. The message source goes
    // through t_ctx in the same way.
    sock_addr_hook_state st{};
    st.sk = sk;
    st.uaddr = reinterpret_cast<sockaddr*>(&addr4);
    st.t_ctx = &msg_src4;
    converted c{sock_addr_ctx_convert, prog};
    auto load = [&](int off, u8 size = BPF_SZ_W) { return c.run(&st, ldx_mem(size, BPF_R0, BPF_R1, s16(off))); };
    EXPECT_EQ(load(0), u64(AF_INET));
    EXPECT_EQ(load(4), u64(cpu_to_be32(0xc0a80001)));
    EXPECT_EQ(load(24), u64(cpu_to_be16(53)));
    // The user address is IPv4 while the fixture's socket is IPv6, so offsets 0 and 28 must give
    // different families.
    EXPECT_EQ(load(28), u64(AF_INET6)) << "the socket's own family";
    EXPECT_EQ(load(32), u64(SOCK_DGRAM));
    EXPECT_EQ(load(36), 17u);
    EXPECT_EQ(load(64, BPF_SZ_DW), u64(reinterpret_cast<uintptr_t>(sk)));

    // Stores: the value lands in the user's address, the context register and every other
    // register keep their values (the one borrowed is saved in the record's scratch word).
    const struct {
        // A store through uaddr needs a register to hold that pointer, and it can be neither the
        // context nor the value register. Changing the value register makes the converter cope
        // with different ones being taken.
        u8 ctx_reg, value_reg;
    } regs[] = {{BPF_R1, BPF_R2}, {BPF_R1, BPF_R9}, {BPF_R1, BPF_R8}};
    for (auto& r : regs) {
        bool kept = false;
        // Cleared in each round, so a port left by the round before cannot pass for a new store.
        addr4.sin_port = 0;
        bpf_insn insn = stx_mem(BPF_SZ_W, r.ctx_reg, r.value_reg, 24);
        // The value register is loaded with the marker the check expects of it.
        const u64 value = r.value_reg == BPF_R2 ? cpu_to_be16(99) : 0x100 + r.value_reg;
        c.run(&st, insn, value, &kept);
        EXPECT_TRUE(kept) << "value in R" << int(r.value_reg);
        // The program stores a 4-byte word at offset 24, but the port behind it has 16 bits, so
        // only the low half is compared. For R9 the marker 0x109 is expected in the port.
        EXPECT_EQ(addr4.sin_port, u16(value)) << "value in R" << int(r.value_reg);
    }
    c.run(&st, stx_mem(BPF_SZ_W, BPF_R1, BPF_R2, 4), cpu_to_be32(0x0a0b0c0d));
    EXPECT_EQ(addr4.sin_addr.s_addr, cpu_to_be32(0x0a0b0c0d));
    // Offset 40 is the message source. Its store lands in msg_src4 through t_ctx, and the load
    // after it reads the same word back.
    c.run(&st, stx_mem(BPF_SZ_W, BPF_R1, BPF_R2, 40), cpu_to_be32(0x01020304));
    EXPECT_EQ(msg_src4, cpu_to_be32(0x01020304));
    EXPECT_EQ(load(40), u64(cpu_to_be32(0x01020304)));

    // The rewritten code fetches uaddr when it runs, so changing the pointer is enough to move the
    // later accesses to the IPv6 address.
    st.uaddr = reinterpret_cast<sockaddr*>(&addr6);
    u32 second;
    memcpy(&second, addr6.sin6_addr.s6_addr + 4, 4);
    EXPECT_EQ(load(12), u64(second));
    u64 half;
    memcpy(&half, addr6.sin6_addr.s6_addr + 8, 8);
    EXPECT_EQ(load(16, BPF_SZ_DW), half);
    // Offset 20 is the last word of the address, bytes 12 to 15. Byte 11 lies just before it and
    // must keep the value it was given at the start.
    c.run(&st, stx_mem(BPF_SZ_W, BPF_R1, BPF_R2, 20), 0xffffffff);
    EXPECT_EQ(word_at(addr6.sin6_addr.s6_addr + 12), 0xffffffffu);
    EXPECT_EQ(addr6.sin6_addr.s6_addr[11], 11) << "the store stays in its word";
}

TEST_F(CgroupTypesConvert, TcpViewReadsEachFieldOfTheTcpSocket)
{
    auto* tp = static_cast<tcp_sock*>(kzalloc(sizeof(tcp_sock), GFP_KERNEL));
    ASSERT_NE(tp, nullptr);
    // The values read back below are all nonzero and all different, so a load from the wrong
    // member cannot give the expected number.
    tp->cong_window = 10;
    tp->rtt_smoothed = 800;
    tp->rtt_floor.s[0].v = 95;
    tp->rtt_floor.s[0].t = 1;  // the time beside the minimum is not read
    tp->slow_start_thresh = 0x7fffffff;
    tp->rcv_next = 1000;
    tp->snd_next = 2000;
    tp->snd_unacked = 1500;
    tp->cur_mss = 1448;
    // The flags are read as a 4-byte word at offset 32, and the result must be just 3, with none
    // of the neighbour's ones mixed in.
    tp->ecn_bits = 3;
    tp->urg_state = 0xffff;  // the neighbour of the ECN flags
    tp->rate_sample_segs = 7;
    tp->rate_sample_us = 9000;
    tp->segs_in_flight = 4;
    tp->segs_retrans_out = 1;
    tp->stat_retrans_total = 2;
    tp->stat_segs_rcvd = 30;
    tp->stat_data_segs_rcvd = 20;
    tp->stat_segs_sent = 31;
    tp->stat_data_segs_sent = 21;
    tp->segs_lost_out = 5;
    tp->segs_sacked_out = 6;
    // Both byte counters need more than 32 bits. A load cut to one word would return 2 instead of
    // 0x100000002.
    tp->stat_bytes_rcvd = 0x100000002ull;
    tp->stat_bytes_acked = 0x300000004ull;
    tp->stat_dsack_rcvd = 8;
    tp->delivered_segs = 40;
    tp->delivered_ce_segs = 11;
    // The retransmit count sits in the embedded connection part of the socket, not in the TCP
    // part, yet the program reads it from the same flat view at offset 108.
    tp->inet_conn.retransmit_count = 12;
    converted c{tcp_sock_convert_access, prog};
    const struct {
        int off;
        u8 size;
        u64 want;
    } cases[] = {
        {0, BPF_SZ_W, 10},     {4, BPF_SZ_W, 800},    {8, BPF_SZ_W, 95},     {12, BPF_SZ_W, 0x7fffffff},
        {16, BPF_SZ_W, 1000},  {20, BPF_SZ_W, 2000},  {24, BPF_SZ_W, 1500},  {28, BPF_SZ_W, 1448},
        {32, BPF_SZ_W, 3},     {36, BPF_SZ_W, 7},     {40, BPF_SZ_W, 9000},  {44, BPF_SZ_W, 4},
        {48, BPF_SZ_W, 1},     {52, BPF_SZ_W, 2},     {56, BPF_SZ_W, 30},    {60, BPF_SZ_W, 20},
        {64, BPF_SZ_W, 31},    {68, BPF_SZ_W, 21},    {72, BPF_SZ_W, 5},     {76, BPF_SZ_W, 6},
        {80, BPF_SZ_DW, 0x100000002ull}, {88, BPF_SZ_DW, 0x300000004ull},
        {96, BPF_SZ_W, 8},     {100, BPF_SZ_W, 40},   {104, BPF_SZ_W, 11},   {108, BPF_SZ_W, 12},
    };
    // The two byte counters at 80 and 88 are loaded as double words and everything else as words,
    // so the size has to come from the row.
    for (auto& k : cases)
        EXPECT_EQ(c.run(tp, ldx_mem(k.size, BPF_R0, BPF_R1, s16(k.off))), k.want) << "off " << k.off;
    bpf_insn buf[PROLOGUE_BUF_INSNS];
    u32 size = 0;
    // The congestion window at offset 0 was readable above, so the 0 returned here comes from the
    // direction of the access and not from an unknown offset.
    bpf_insn st = stx_mem(BPF_SZ_W, BPF_R1, BPF_R2, 0);
    EXPECT_EQ(tcp_sock_convert_access(W, &st, buf, prog, &size), 0u) << "the view is read only";
    kfree(tp);
}

}  // namespace
}  // namespace varnu::netdevtest
