// The stream-parser, message and flow-dissector program types' context rewrites run on real
// records: the parser's control words at the front of the control block and its data end
// recomputed without touching the rest, the message context over a message and its socket,
// the dissector's three pointers, the flow-dissector byte reader on a buffer and on a flat
// area, and each type's helper set.
#include "ctx_rewrite.h"

#include <net/filter_helpers.h>
#include <net/filter_packet.h>
#include <net/filter_prog_types.h>
#include <net/filter_sock.h>
#include <net/filter_stream_types.h>
#include <net/sock.h>
#include <varnu/bpf.h>
#include <varnu/bpf_helpers.h>
#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/filter.h>
#include <varnu/slab.h>
#include <varnu/socket.h>

namespace varnu::netdevtest {
namespace {

using namespace bpf_asm;

// Gives a pointer as the 64-bit integer used both for helper arguments and for expected register
// values.
u64 P(const void* p) { return u64(uintptr_t(p)); }

// Adds a load that takes the operations table and the context as arguments, because each program
// type here has its own context record: a buffer, a message or a dissector record.
class StreamTypes : public CtxRewriteTest {
protected:
    u64 load(const bpf_verifier_ops& ops, int off, void* ctx, u8 size = BPF_SZ_W)
    {
        return run(rewrite(ops, ldx_mem(size, BPF_R0, BPF_R1, s16(off))), ctx);
    }
};

TEST_F(StreamTypes, StreamParserControlWordsAndDataEnd)
{
    // Byte i holds i + 1, so the last of the 20 context bytes, at offset 19, reads as 20.
    for (unsigned i = 0; i < 20; i++)
        skb->control[i] = char(i + 1);
    u32 first;
    memcpy(&first, skb->control, 4);
    // For this type the words start at control[0], whereas the socket filter's start 8 bytes in.
    // The two mappings must not be mixed up.
    EXPECT_EQ(load(sk_skb_verifier_ops, SKB_CTX_CB, skb), first) << "the first word is the control block's first bytes";
    EXPECT_EQ(load(sk_skb_verifier_ops, SKB_CTX_CB + 19, skb, BPF_SZ_B), 20u) << "the last byte of the words";
    // Only loads have been rewritten so far, so a read alone is enough to mark the program.
    EXPECT_TRUE(prog->flags & BPF_PROG_USES_CB);

    // The instructions in the last argument run ahead of the rewritten store and put the value in
    // R2.
    run(rewrite(sk_skb_verifier_ops, stx_mem(BPF_SZ_W, BPF_R1, BPF_R2, SKB_CTX_TC_INDEX), {mov32_imm(BPF_R2, 0x4321)}),
        skb);
    EXPECT_EQ(skb->hdr.tc_class, 0x4321);
    run(rewrite(sk_skb_verifier_ops, stx_mem(BPF_SZ_W, BPF_R1, BPF_R2, SKB_CTX_PRIORITY), {mov32_imm(BPF_R2, 6)}), skb);
    EXPECT_EQ(skb->hdr.priority, 6u);

    // The parser's forms recompute the data end only; what follows it in the control block
    // (where the other forms keep the metadata start) stays.
    auto* meta_word = reinterpret_cast<u8*>(skb->control + SKB_CB_DATA_META_AT);
    // A marker over the full width of a pointer, so that a write of the metadata start is noticed.
    memset(meta_word, 0x5a, sizeof(void*));
    ASSERT_EQ(sk_skb_change_tail(P(skb), 40, 0, 0, 0), 0u);
    // With the length cut to 40, the end is data + 40. The data pointer is read again for each
    // comparison because the helpers may move it.
    EXPECT_EQ(load(sk_skb_verifier_ops, SKB_CTX_DATA_END, skb), u64(uintptr_t(skb->data + 40)));
    EXPECT_EQ(meta_word[0], 0x5a);
    ASSERT_EQ(sk_skb_change_head(P(skb), 4, 0, 0, 0), 0u);
    // The 4 bytes added in front count towards the length, so the end is now 40 + 4 = 44 bytes
    // after the new data start.
    EXPECT_EQ(load(sk_skb_verifier_ops, SKB_CTX_DATA_END, skb), u64(uintptr_t(skb->data + 44)));
    ASSERT_EQ(sk_skb_pull_data(P(skb), 0, 0, 0, 0), 0u);
    EXPECT_EQ(meta_word[0], 0x5a);
    // This call comes last because it overwrites the marker that the checks above rely on.
    ASSERT_EQ(bpf_skb_pull_data(P(skb), 0, 0, 0, 0), 0u);
    EXPECT_NE(meta_word[0], 0x5a) << "the traffic-control form writes both pointers";
}

TEST_F(StreamTypes, MessageContextOverTheMessageAndItsSocket)
{
    // A zeroed record with just the fields below filled in is enough, since the rewritten loads
    // only read memory.
    auto* sk = static_cast<sock*>(kzalloc(sizeof(sock), GFP_KERNEL));
    ASSERT_NE(sk, nullptr);
    // The family is IPv6, yet the IPv4 addresses are set and read too: the loads take each field
    // as it stands, whatever the family.
    sk->sk_family = AF_INET6;
    sk->sk_daddr = cpu_to_be32(0x0a000002);
    sk->sk_rcv_saddr = cpu_to_be32(0x0a000001);
    sk->sk_dport = cpu_to_be16(8080);
    sk->sk_num = 443;
    // The two addresses use separate ranges, from 0x20 and from 0x40, so reading the wrong side or
    // the wrong word gives a mismatch.
    for (unsigned i = 0; i < 16; i++) {
        reinterpret_cast<u8*>(&sk->sk_v6_daddr)[i] = u8(0x20 + i);
        reinterpret_cast<u8*>(&sk->sk_v6_rcv_saddr)[i] = u8(0x40 + i);
    }
    u8 bytes[32] = {};
    sk_msg msg = {};
    msg.data = bytes;
    msg.data_end = bytes + 32;
    msg.sk = sk;
    msg.size = 1500;
    u32 word;
    // The last word of the remote address, bytes 0x2c to 0x2f, checks an offset inside the array
    // and not just its start.
    memcpy(&word, reinterpret_cast<u8*>(&sk->sk_v6_daddr) + 12, 4);
    // The data pointers and the size come from the message itself, the other values through its
    // socket pointer. The remote port is in network order and the local port in host order, as the
    // socket keeps them.
    const struct {
        int off;
        u8 size;
        u64 want;
    } cases[] = {
        {SK_MSG_CTX_DATA, BPF_SZ_DW, P(bytes)},
        {SK_MSG_CTX_DATA_END, BPF_SZ_DW, P(bytes + 32)},
        {SK_MSG_CTX_FAMILY, BPF_SZ_W, AF_INET6},
        {SK_MSG_CTX_REMOTE_IP4, BPF_SZ_W, cpu_to_be32(0x0a000002)},
        {SK_MSG_CTX_LOCAL_IP4, BPF_SZ_W, cpu_to_be32(0x0a000001)},
        {SK_MSG_CTX_REMOTE_IP6 + 12, BPF_SZ_W, word},
        {SK_MSG_CTX_REMOTE_PORT, BPF_SZ_W, cpu_to_be16(8080)},
        {SK_MSG_CTX_LOCAL_PORT, BPF_SZ_W, 443},
        {SK_MSG_CTX_SIZE_FIELD, BPF_SZ_W, 1500},
    };
    for (auto& c : cases)
        EXPECT_EQ(load(sk_msg_verifier_ops, c.off, &msg, c.size), c.want) << c.off;
    // The word can be reused here because the table already holds a copy of its earlier value.
    memcpy(&word, reinterpret_cast<u8*>(&sk->sk_v6_rcv_saddr), 4);
    EXPECT_EQ(load(sk_msg_verifier_ops, SK_MSG_CTX_LOCAL_IP6, &msg), word);

    kfree(sk);
}

TEST_F(StreamTypes, FlowDissectorPointersAndByteReader)
{
    flow_dissector_keys keys = {};
    u8 flat[20];
    for (unsigned i = 0; i < sizeof(flat); i++)
        flat[i] = u8(0xa0 + i);
    // The buffer pointer starts out null, so the byte reader has to use the flat area until fd.skb
    // is set below.
    bpf_flow_dissector fd = {&keys, nullptr, flat, flat + sizeof(flat)};
    // The context access is 4 bytes wide, but the rewritten load must return the whole 64-bit
    // pointer.
    EXPECT_EQ(load(flow_dissector_verifier_ops, SKB_CTX_DATA, &fd), P(flat));
    EXPECT_EQ(load(flow_dissector_verifier_ops, SKB_CTX_DATA_END, &fd), P(flat + 20));
    EXPECT_EQ(load(flow_dissector_verifier_ops, SKB_CTX_FLOW_KEYS, &fd, BPF_SZ_DW), P(&keys));

    u8 out[4];
    // 16 + 4 = 20 ends exactly at the end of the area; starting at 17 would need byte 21 and
    // fails.
    ASSERT_EQ(bpf_flow_dissector_load_bytes(P(&fd), 16, P(out), 4, 0), 0u) << "from the flat area";
    EXPECT_EQ(out[0], 0xa0 + 16);
    // Filled with ones so that the zeroing on failure can be seen.
    memset(out, 0xff, sizeof(out));
    EXPECT_EQ(s64(bpf_flow_dissector_load_bytes(P(&fd), 17, P(out), 4, 0)), -EFAULT) << "past its end";
    EXPECT_EQ(out[0] | out[3], 0);
    fd.skb = skb;
    // Offset 30 lies beyond the 20-byte flat area, so a successful read can only have come from
    // the buffer.
    skb->data[30] = 0x77;
    ASSERT_EQ(bpf_flow_dissector_load_bytes(P(&fd), 30, P(out), 1, 0), 0u) << "from the buffer when there is one";
    EXPECT_EQ(out[0], 0x77);
}

TEST_F(StreamTypes, SocketMapRecordsAndTheRawProcessorId)
{
    const s32 cpu = BPF_HELPER_GET_SMP_PROCESSOR_ID;
    // The socket-map helpers: records without an entry.
    for (auto* p : {sk_skb_helper_set(BPF_HELPER_SK_REDIRECT_MAP, nullptr), sk_skb_helper_set(BPF_HELPER_SK_REDIRECT_HASH, nullptr),
                    sk_msg_helper_set(BPF_HELPER_MSG_REDIRECT_MAP, nullptr)}) {
        ASSERT_NE(p, nullptr);
        // This differs from the socket filter's set, where each record that the test finds must
        // have an entry.
        EXPECT_EQ(p->entry, nullptr);
    }
    // These types take the raw processor id.
    for (auto* set : {sk_skb_helper_set, sk_msg_helper_set, flow_dissector_helper_set}) {
        const bpf_func_proto* p = set(cpu, nullptr);
        ASSERT_NE(p, nullptr);
        // Only the record's identity is compared: it must not be the one that the common set hands
        // out.
        EXPECT_NE(p, &bpf_get_smp_processor_id_proto);
    }
}

}  // namespace
}  // namespace varnu::netdevtest
