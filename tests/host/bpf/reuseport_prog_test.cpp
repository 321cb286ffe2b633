// Reuseport selection programs (type 21): which context accesses the verifier lets through,
// programs loaded through the system call that read the context and pick a member of a real
// reuseport group through a reuseport socket array, the selection helper's refusals, and
// attaching such programs to a group by descriptor.
#include "bpf_fd_fixture.h"

#include <host_bpf_env.h>
#include <net/filter_helpers.h>
#include <net/reuseport_prog.h>
#include <net/sock.h>
#include <net/sock_reuseport.h>
#include <uapi/varnu/in.h>
#include <uapi/varnu/socket.h>
#include <varnu/bpf.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>

#include "../../../kernel/bpf/map_types.h"
#include "map_env.h"

#include <memory>
#include <vector>

namespace varnu {
namespace {

using namespace bpf_asm;

struct ReuseportProg : BpfFdTest {
    host::map_env env;
    hlist_head hashed_chain{};
    std::vector<std::unique_ptr<sock>> socks;
    std::vector<bpf_map*> map_refs;
    std::vector<bpf_prog*> prog_refs;

    void SetUp() override
    {
        BpfFdTest::SetUp();
        skbuff_caches_init();
    }

    // A bound socket (UDP over IPv4 unless said) in a reuseport group of its own or of `group`.
    sock* member(sock* group = nullptr, u8 protocol = IPPROTO_UDP, u16 family = AF_INET)
    {
        socks.push_back(std::make_unique<sock>());
        sock* sk = socks.back().get();
        sk->sk_family = family;
        sk->sk_type = protocol == IPPROTO_TCP ? SOCK_STREAM : SOCK_DGRAM;
        sk->sk_protocol = protocol;
        sk->sk_reuseport = 1;
        sk->sk_state = protocol == IPPROTO_TCP ? 10 : 7;
        sock_set_flag(sk, SOCK_RCU_FREE);
        hlist_push_front(&sk->sk_node, &hashed_chain);
        EXPECT_EQ(group ? reuseport_add_sock(sk, group, false) : reuseport_alloc(sk, false), 0);
        return sk;
    }
    // A socket array (8-byte values) of `n` slots: its descriptor; *out its record.
    long sockarray(bpf_map** out, u32 n = 4)
    {
        long fd = map_create(BPF_MAPTYPE_REUSEPORT_SOCKARRAY, 4, 8, n);
        EXPECT_GE(fd, 0);
        *out = bpf_map_get_user_ref(int(fd));
        EXPECT_FALSE(IS_ERR(*out));
        map_refs.push_back(*out);
        return fd;
    }
    static int store(bpf_map* map, u32 index, sock* sk) { return reuseport_array_update_sock(map, &index, sk, 0); }
    template <size_t N>
    static long load(const bpf_insn (&insns)[N])
    {
        ::bpf_attr a{};
        a.load.prog_type = BPF_PROGTYPE_SK_REUSEPORT;
        a.load.insn_cnt = N;
        a.load.insns = uptr(insns);
        return bpf_syscall(BPF_CMD_PROG_LOAD, &a, sizeof(a));
    }
    bpf_prog* prog_of(long fd)
    {
        bpf_prog* p = bpf_prog_get_type_dev(int(fd), BPF_PROGTYPE_SK_REUSEPORT, false);
        EXPECT_FALSE(IS_ERR(p));
        prog_refs.push_back(p);
        return p;
    }
    // A buffer whose linear data holds `bytes`, with the given protocol and flow hash.
    static skbuff* packet(const std::vector<u8>& bytes, u16 proto = 0x0800, u32 hash = 0)
    {
        skbuff* skb = alloc_skb(256, GFP_KERNEL);
        memcpy(skb_put(skb, unsigned(bytes.size())), bytes.data(), bytes.size());
        skb->hdr.proto = proto;
        skb->hdr.hash = hash;
        return skb;
    }
    void TearDown() override
    {
        for (bpf_prog* p : prog_refs)
            bpf_prog_put(p);
        for (bpf_map* m : map_refs)
            bpf_map_put_user_ref(m);
        for (auto& sk : socks)
            reuseport_detach_sock(sk.get());
        host::host_bpf_settle();
        socks.clear();
        BpfFdTest::TearDown();
    }
};

TEST_F(ReuseportProg, ContextAccessRules)
{
    const struct {
        int off, size;
        ctx_access_type type;
        bool ok;
        reg_type yields;
    } cases[] = {
        {0, 8, CTX_ACCESS_READ, true, REG_PKT},
        {8, 8, CTX_ACCESS_READ, true, REG_PKT_END},
        {0, 4, CTX_ACCESS_READ, false, REG_SCALAR},  // the pointers only whole
        {4, 4, CTX_ACCESS_READ, false, REG_SCALAR},
        {16, 4, CTX_ACCESS_READ, true, REG_SCALAR},
        {19, 1, CTX_ACCESS_READ, true, REG_SCALAR},  // narrow length
        {20, 2, CTX_ACCESS_READ, true, REG_SCALAR},
        {22, 2, CTX_ACCESS_READ, true, REG_SCALAR},
        {20, 1, CTX_ACCESS_READ, false, REG_SCALAR},  // protocol: 2 or 4 bytes
        {27, 1, CTX_ACCESS_READ, true, REG_SCALAR},
        {28, 2, CTX_ACCESS_READ, true, REG_SCALAR},
        {32, 4, CTX_ACCESS_READ, true, REG_SCALAR},
        {32, 2, CTX_ACCESS_READ, false, REG_SCALAR},  // the hash only whole
        {36, 4, CTX_ACCESS_READ, false, REG_SCALAR},  // padding
        {40, 4, CTX_ACCESS_READ, false, REG_SCALAR},
        {18, 4, CTX_ACCESS_READ, false, REG_SCALAR},  // unaligned
        {16, 8, CTX_ACCESS_READ, false, REG_SCALAR},
        {16, 4, CTX_ACCESS_WRITE, false, REG_SCALAR},  // read only
        {32, 4, CTX_ACCESS_WRITE, false, REG_SCALAR},
    };
    for (const auto& c : cases) {
        ctx_access_info info{REG_SCALAR, 0};
        EXPECT_EQ(reuseport_access_ok(c.off, c.size, c.type, nullptr, &info), c.ok) << c.off << "/" << c.size;
        if (c.ok)
            EXPECT_EQ(info.result_type, c.yields) << c.off;
    }
}

TEST_F(ReuseportProg, HelperSet)
{
    EXPECT_NE(reuseport_helper_set(BPF_HELPER_SK_SELECT_REUSEPORT, nullptr), nullptr);
    EXPECT_NE(reuseport_helper_set(BPF_HELPER_SKB_LOAD_BYTES, nullptr), nullptr);
    EXPECT_NE(reuseport_helper_set(BPF_HELPER_SKB_LOAD_BYTES_RELATIVE, nullptr), nullptr);
    EXPECT_NE(reuseport_helper_set(BPF_HELPER_MAP_LOOKUP_ELEM, nullptr), nullptr);
    // The buffer forms take a buffer as their context, not the selection record.
    EXPECT_NE(reuseport_helper_set(BPF_HELPER_SKB_LOAD_BYTES, nullptr), &bpf_skb_load_bytes_proto);
    EXPECT_EQ(reuseport_helper_set(BPF_HELPER_GET_SOCKET_COOKIE, nullptr), nullptr);
    EXPECT_EQ(reuseport_helper_set(BPF_HELPER_TRACE_PRINTK, nullptr), nullptr);
}

// The program picks the slot named by the first packet byte (read directly, after the bounds
// test), passing; a byte of 0xff drops.
TEST_F(ReuseportProg, ProgramSelectsTheSlotNamedByThePacket)
{
    sock* a = member();
    sock* b = member(a);
    sock* c = member(a);
    bpf_map* map;
    long map_fd = sockarray(&map);
    ASSERT_EQ(store(map, 0, c), 0);
    ASSERT_EQ(store(map, 1, a), 0);
    ASSERT_EQ(store(map, 2, b), 0);
    const bpf_insn insns[] = {
        mov64_reg(BPF_R6, BPF_R1),
        ldx_mem(BPF_SZ_DW, BPF_R2, BPF_R6, 0),
        ldx_mem(BPF_SZ_DW, BPF_R3, BPF_R6, 8),
        mov64_reg(BPF_R4, BPF_R2),
        alu64_imm(BPF_OP_ADD, BPF_R4, 1),
        jmp_reg(BPF_OP_JGT, BPF_R4, BPF_R3, 13),
        ldx_mem(BPF_SZ_B, BPF_R4, BPF_R2, 0),
        jmp_imm(BPF_OP_JEQ, BPF_R4, 0xff, 11),
        stx_mem(BPF_SZ_W, BPF_R10, BPF_R4, -4),
        mov64_reg(BPF_R1, BPF_R6),
        ld_imm64_lo(BPF_R2, u64(map_fd), 1), ld_imm64_hi(0),
        mov64_reg(BPF_R3, BPF_R10),
        alu64_imm(BPF_OP_ADD, BPF_R3, -4),
        mov64_imm(BPF_R4, 0),
        call(BPF_HELPER_SK_SELECT_REUSEPORT),
        jmp_imm(BPF_OP_JNE, BPF_R0, 0, 2),
        mov64_imm(BPF_R0, 1),
        exit(),
        mov64_imm(BPF_R0, 0),
        exit(),
    };
    long fd = load(insns);
    ASSERT_GE(fd, 0);
    bpf_prog* p = prog_of(fd);
    ASSERT_FALSE(IS_ERR(bpf_prog_inc(p)));  // the group's own reference
    ASSERT_EQ(reuseport_attach_prog(a, p), 0);
    const struct {
        u8 byte;
        sock* expect;
    } cases[] = {{0, c}, {1, a}, {2, b}};
    for (const auto& k : cases) {
        skbuff* skb = packet({k.byte, 9, 9});
        // Hash 0 alone would pick the first member that is not established: a.
        EXPECT_EQ(reuseport_select_sock(a, 0, skb, 0), k.expect) << int(k.byte);
        kfree_skb(skb);
    }
    // An empty slot, a slot past the end and a dropping verdict fall back to the hash.
    for (u8 byte : {u8(3), u8(9), u8(0xff)}) {
        skbuff* skb = packet({byte});
        EXPECT_EQ(reuseport_select_sock(a, 0, skb, 0), a) << int(byte);
        kfree_skb(skb);
    }
    close_fd(fd);
    close_fd(map_fd);
}

// The context's length, protocol, IP protocol, bind-to-any flag and hash as the program reads
// them: each is returned by a one-field program run through the kernel's record.
TEST_F(ReuseportProg, ContextFieldsReadThroughTheRecord)
{
    sock* tcp = member(nullptr, IPPROTO_TCP);
    const struct {
        const char* name;
        u8 size;
        s16 off;
        u32 expect;
    } cases[] = {
        {"len", BPF_SZ_W, 16, 3},
        {"len_low_byte", BPF_SZ_B, 19, 3},
        {"protocol", BPF_SZ_W, 20, 0x86dd},
        {"protocol_half", BPF_SZ_H, 22, 0x86dd},
        {"ip_protocol", BPF_SZ_W, 24, IPPROTO_TCP},
        {"bind_inany", BPF_SZ_W, 28, 0},
        {"hash", BPF_SZ_W, 32, 0xabcd1234},
    };
    for (const auto& c : cases) {
        const bpf_insn insns[] = {ldx_mem(c.size, BPF_R0, BPF_R1, c.off), exit()};
        long fd = load(insns);
        ASSERT_GE(fd, 0) << c.name;
        bpf_prog* p = prog_of(fd);
        skbuff* skb = packet({1, 2, 3}, 0x86dd, 0xabcd1234);
        sk_reuseport_kern kern{skb, tcp, nullptr, skb->data + skb_headlen(skb), 0xabcd1234, 7, 0, IPPROTO_TCP};
        EXPECT_EQ(bpf_prog_run(p, &kern), c.expect) << c.name;
        kfree_skb(skb);
        close_fd(fd);
    }
    // Refused by the verifier: a store into the context, and the pointer read as a word.
    const bpf_insn store_len[] = {st_mem(BPF_SZ_W, BPF_R1, 16, 0), mov64_imm(BPF_R0, 0), exit()};
    EXPECT_EQ(load(store_len), -EACCES);
    const bpf_insn narrow_data[] = {ldx_mem(BPF_SZ_W, BPF_R0, BPF_R1, 0), exit()};
    EXPECT_EQ(load(narrow_data), -EACCES);
}

// The helper's answers for sockets outside the packet's group.
TEST_F(ReuseportProg, SelectRefusesSocketsOfOtherGroups)
{
    sock* mine = member();
    sock* other_udp = member();
    sock* other_tcp = member(nullptr, IPPROTO_TCP);
    sock* other_v6 = member(nullptr, IPPROTO_UDP, AF_INET6);
    bpf_map* map;
    long map_fd = sockarray(&map);
    ASSERT_EQ(store(map, 0, mine), 0);
    ASSERT_EQ(store(map, 1, other_udp), 0);
    ASSERT_EQ(store(map, 2, other_tcp), 0);
    ASSERT_EQ(store(map, 3, other_v6), 0);
    const u32 mine_id = static_cast<reuseport_group*>(mine->sk_reuseport_cb)->group_id;
    ASSERT_NE(mine_id, 0u);
    const struct {
        u32 slot;
        u32 ctx_id;
        int expect;
    } cases[] = {
        {0, mine_id, 0},
        {1, mine_id, -EBADFD},
        {2, mine_id, -EPROTOTYPE},
        {3, mine_id, -EAFNOSUPPORT},
        {1, 0, -ENOENT},  // the packet's group has no id
    };
    for (const auto& c : cases) {
        sk_reuseport_kern kern{};
        kern.sk = mine;
        kern.reuseport_id = c.ctx_id;
        u32 key = c.slot;
        EXPECT_EQ(s64(bpf_sk_select_reuseport(uptr(&kern), uptr(map), uptr(&key), 0, 0)), c.expect) << c.slot;
        EXPECT_EQ(kern.selected_sk, c.expect ? nullptr : mine) << c.slot;
    }
    // An emptied slot.
    u32 key = 1;
    ASSERT_EQ(map->ops->delete_elem(map, &key), 0);
    sk_reuseport_kern kern{};
    kern.sk = mine;
    kern.reuseport_id = mine_id;
    EXPECT_EQ(s64(bpf_sk_select_reuseport(uptr(&kern), uptr(map), uptr(&key), 0, 0)), -ENOENT);
    close_fd(map_fd);
}

// Attaching by descriptor: a selection program on a TCP or UDP socket, refused on others; a
// replaced or detached program loses the group's reference.
TEST_F(ReuseportProg, AttachByDescriptor)
{
    const bpf_insn pass[] = {mov64_imm(BPF_R0, 1), exit()};
    long fd = load(pass);
    ASSERT_GE(fd, 0);
    bpf_prog* p = prog_of(fd);
    const int base = atomic_read(&p->aux->refcnt);

    sock* udp = member();
    EXPECT_EQ(sk_reuseport_attach_loaded(int(fd), udp), 0);
    EXPECT_EQ(atomic_read(&p->aux->refcnt), base + 1);
    // Replacing it with itself keeps one group reference.
    EXPECT_EQ(sk_reuseport_attach_loaded(int(fd), udp), 0);
    host::host_bpf_settle();
    EXPECT_EQ(atomic_read(&p->aux->refcnt), base + 1);
    EXPECT_EQ(reuseport_detach_prog(udp), 0);
    EXPECT_EQ(atomic_read(&p->aux->refcnt), base);
    EXPECT_EQ(reuseport_detach_prog(udp), -ENOENT);

    sock* raw = member();
    raw->sk_protocol = 255;
    raw->sk_type = 3;
    EXPECT_EQ(sk_reuseport_attach_loaded(int(fd), raw), -ENOTSUPP);
    EXPECT_EQ(atomic_read(&p->aux->refcnt), base);

    sock* locked = member();
    sock_set_flag(locked, SOCK_FILTER_LOCKED);
    EXPECT_EQ(sk_reuseport_attach_loaded(int(fd), locked), -EPERM);
    EXPECT_EQ(sk_reuseport_attach_loaded(1000, udp), -EBADF);
    close_fd(fd);
}

}  // namespace
}  // namespace varnu
