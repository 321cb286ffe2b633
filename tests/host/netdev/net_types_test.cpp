// The traffic-control and XDP program types' context rewrites run on real records: a
// classifier's stores (queue mapping bounds, class id, traffic-control index) and loads
// (device index, packet pointers, wire length), the XDP context over a driver's buffer, the
// un-sharing prologue on a cloned buffer, and which helpers each type offers.
#include "ctx_rewrite.h"

#include <net/bpf_sk_storage.h>
#include <net/filter_cgroup_types.h>
#include <net/filter_packet.h>
#include <net/filter_prog_types.h>
#include <net/filter_route.h>
#include <net/filter_sock.h>
#include <net/filter_stream_types.h>
#include <net/filter_tunnel.h>
#include <net/request_sock.h>
#include <net/xdp.h>
#include <net/sch_generic.h>
#include <net/tcp.h>
#include <varnu/bpf_cgroup.h>
#include <varnu/bpf.h>
#include <varnu/bpf_helpers.h>
#include <varnu/errno.h>
#include <varnu/filter.h>
#include <varnu/slab.h>

namespace varnu::netdevtest {
namespace {

using namespace bpf_asm;

// Runs context accesses as tiny programs over real records and compares what they return or store
// with the record's own fields. A case builds one load or store against R1, rewrite turns it into
// instructions through the program type's table, and run executes them with the packet, XDP buffer
// or hook state as context, answering what is left in R0. The packet comes from the base fixture
// and is shared by the steps of a case, so their order matters. The helper tables and the socket
// casts need no program and are called directly.
class NetTypes : public CtxRewriteTest {
protected:
    // R1 carries the context on entry and R0 the return value, so loading into R0 makes the field
    // the program's result. The default width is four bytes; packet pointers must be asked for
    // with BPF_SZ_PTR or they would not come back whole.
    u64 tc_load(int off, u8 size = BPF_SZ_W) { return run(rewrite(tc_verifier_ops, ldx_mem(size, BPF_R0, BPF_R1, s16(off))), skb); }
    // The store needs its value in a register and R1 is taken by the context, so an extra
    // instruction handed to rewrite puts v into R2 first.
    void tc_store(int off, u32 v)
    {
        run(rewrite(tc_verifier_ops, stx_mem(BPF_SZ_W, BPF_R1, BPF_R2, s16(off)), {mov32_imm(BPF_R2, s32(v))}), skb);
    }
};

TEST_F(NetTypes, ClassifierStoresAndLoads)
{
    // Starting from 3, not 0, tells an ignored store from one that cleared the field.
    skb->queue_index = 3;
    tc_store(SKB_CTX_QUEUE_MAPPING, 0xffff);
    EXPECT_EQ(skb->queue_index, 3) << "0xffff names no queue: the mapping stays";
    tc_store(SKB_CTX_QUEUE_MAPPING, 5);
    EXPECT_EQ(skb->queue_index, 5);
    // Reading back through the rewrite as well as from the record shows that the load and the
    // store agree on how the mapping is kept.
    EXPECT_EQ(tc_load(SKB_CTX_QUEUE_MAPPING), 5u);

    // The upper half is set on purpose: 0x00010002 cut to 16 bits is 0x0002, so a wider store or
    // load would show the 1.
    tc_store(SKB_CTX_TC_CLASSID, 0x00010002);
    EXPECT_EQ(tc_load(SKB_CTX_TC_CLASSID), 0x0002u) << "16 bits of the control block";
    tc_store(SKB_CTX_TC_INDEX, 0x1234);
    EXPECT_EQ(skb->hdr.tc_class, 0x1234);
    tc_store(SKB_CTX_MARK, 0xfeed);
    EXPECT_EQ(skb->hdr.mark, 0xfeedu);

    EXPECT_EQ(tc_load(SKB_CTX_IFINDEX), u64(init_net.loopback_dev->ifindex));
    // The wire length is taken from the queueing layer's control block, not from the packet's own
    // length; 1514 differs from the 60 bytes of data here, so a mix-up would fail.
    qdisc_cb(skb)->pkt_len = 1514;
    EXPECT_EQ(tc_load(SKB_CTX_WIRE_LEN), 1514u);
    // Works out the packet pointers for the buffer as it stands, so it has to come before the
    // loads of the end and metadata pointers below.
    bpf_compute_data_pointers(skb);
    const u64 data = tc_load(SKB_CTX_DATA, BPF_SZ_PTR);
    EXPECT_EQ(data, u64(uintptr_t(skb->data)));
    EXPECT_EQ(tc_load(SKB_CTX_DATA_END, BPF_SZ_PTR), data + 60);
    EXPECT_EQ(tc_load(SKB_CTX_DATA_META, BPF_SZ_PTR), data) << "no metadata: it starts at the data";
}

TEST_F(NetTypes, XdpContextOverTheDriversBuffer)
{
    alignas(8) u8 frame[128] = {};
    // The device and the queue number are held here and not in the xdp_buff, so the last two rows
    // of the table test loads that must first follow the buffer's rxq pointer.
    xdp_rxq_info rxq{init_net.loopback_dev, 7, REG_STATE_REGISTERED, {MEM_PAGE_SINGLE, 0}};
    // Metadata starts at 32, the packet at 40 and its end is at 100, giving 8 bytes of metadata
    // and 60 of packet. The offsets all differ, so a load that picks the wrong pointer is caught.
    xdp_buff xdp{frame + 40, frame + 100, frame + 32, frame, 0, &rxq};
    const struct {
        int off;
        u64 want;
    } cases[] = {
        {XDP_CTX_DATA, u64(uintptr_t(frame + 40))},
        {XDP_CTX_DATA_END, u64(uintptr_t(frame + 100))},
        {XDP_CTX_DATA_META, u64(uintptr_t(frame + 32))},
        {XDP_CTX_INGRESS_IFINDEX, u64(init_net.loopback_dev->ifindex)},
        {XDP_CTX_RX_QUEUE_INDEX, 7},
    };
    for (auto& c : cases) {
        // The width follows from the offset: fields up to the metadata pointer are loaded
        // pointer-wide, later ones as four-byte words. A new row must fit that split.
        const u8 size = c.off <= XDP_CTX_DATA_META ? BPF_SZ_PTR : BPF_SZ_W;
        EXPECT_EQ(run(rewrite(xdp_verifier_ops, ldx_mem(size, BPF_R0, BPF_R1, s16(c.off))), &xdp), c.want) << c.off;
    }
}

TEST_F(NetTypes, UnclonePrologueUnsharesBeforeDirectWrites)
{
    // The prologue replays the program's first instruction at its end, because it takes that
    // instruction's place. A result of 42 therefore proves that the run went through the prologue
    // and into the program.
    prog->insns[0] = mov64_imm(BPF_R0, 42);
    bpf_insn buf[PROLOGUE_BUF_INSNS];
    EXPECT_EQ(tc_prologue(buf, false, prog), 0u) << "nothing for a program that writes no packet bytes";
    const u32 n = tc_prologue(buf, true, prog);
    // The count includes the replayed first instruction. It is asserted because the copy below
    // takes n instructions from buf.
    ASSERT_EQ(n, 11u);
    std::vector<bpf_insn> text(buf, buf + n);
    // The replayed move falls through, so one exit completes the program.
    text.push_back(exit());

    EXPECT_EQ(run(text, skb), 42u) << "a private buffer goes straight to the program";
    // The clone shares the data with skb, and that sharing is what sends the second run down the
    // un-sharing path.
    skbuff* clone = skb_clone(skb, GFP_KERNEL);
    ASSERT_NE(clone, nullptr);
    ASSERT_TRUE(skb_cloned(skb));
    EXPECT_EQ(run(text, skb), 42u);
    EXPECT_FALSE(skb_cloned(skb)) << "the prologue pulled the buffer private";
    // The byte is read through skb->data again, since un-sharing can move the data: a pointer
    // taken before the run could still name the clone's buffer.
    EXPECT_EQ(skb->data[0], 0x11);
    kfree_skb(clone);
}

TEST_F(NetTypes, HelperSetsByType)
{
    const s32 cpu = BPF_HELPER_GET_SMP_PROCESSOR_ID;
    const struct {
        const char* type;
        // Maps a helper number to the prototype a program type gets. One number can lead to
        // different prototypes: BPF_HELPER_REDIRECT gives the skb form for tc and the XDP form for
        // xdp.
        const bpf_func_proto* (*set)(s32, const bpf_prog*);
        s32 id;
        // Compared by address, so a row pins the exact prototype; null means that the type must
        // not offer the helper.
        const bpf_func_proto* want;
    } cases[] = {
        {"tc", tc_helper_set, BPF_HELPER_SKB_STORE_BYTES, &bpf_skb_store_bytes_proto},
        {"tc", tc_helper_set, BPF_HELPER_REDIRECT, &bpf_skb_redirect_proto},
        {"tc", tc_helper_set, BPF_HELPER_XDP_ADJUST_HEAD, nullptr},
        {"tc", tc_helper_set, cpu, &bpf_get_smp_processor_id_proto},
        {"xdp", xdp_helper_set, BPF_HELPER_REDIRECT, &bpf_xdp_redirect_proto},
        {"xdp", xdp_helper_set, BPF_HELPER_REDIRECT_MAP, &bpf_xdp_redirect_map_proto},
        {"xdp", xdp_helper_set, BPF_HELPER_SKB_STORE_BYTES, nullptr},
        {"xdp", xdp_helper_set, BPF_HELPER_TRACE_PRINTK, nullptr},
        {"lwt in", lwt_in_helper_set, BPF_HELPER_SKB_STORE_BYTES, nullptr},
        {"lwt in", lwt_in_helper_set, BPF_HELPER_SKB_PULL_DATA, &bpf_skb_pull_data_proto},
        {"lwt xmit", lwt_xmit_helper_set, BPF_HELPER_SKB_STORE_BYTES, &bpf_skb_store_bytes_proto},
        {"lwt xmit", lwt_xmit_helper_set, BPF_HELPER_SKB_CHANGE_HEAD, &bpf_skb_change_head_proto},
        {"lwt out", lwt_out_helper_set, BPF_HELPER_SKB_CHANGE_HEAD, nullptr},
        // Socket storage: the packet, socket-operation and socket-address types, never XDP.
        {"tc", tc_helper_set, BPF_HELPER_SK_STORAGE_GET, &bpf_sk_storage_get_proto},
        {"cgroup skb", cgroup_skb_helper_set, BPF_HELPER_SK_STORAGE_DELETE, &bpf_sk_storage_delete_proto},
        {"sock ops", sock_ops_helper_set, BPF_HELPER_SK_STORAGE_GET, &bpf_sk_storage_get_proto},
        {"sock addr", sock_addr_helper_set, BPF_HELPER_SK_STORAGE_DELETE, &bpf_sk_storage_delete_proto},
        {"xdp", xdp_helper_set, BPF_HELPER_SK_STORAGE_GET, nullptr},
        // Beside the packet: tunnel keys, IPsec states and socket groups where the types offer them.
        {"tc", tc_helper_set, BPF_HELPER_SKB_GET_TUNNEL_KEY, &bpf_skb_get_tunnel_key_proto},
        {"tc", tc_helper_set, BPF_HELPER_SKB_GET_XFRM_STATE, &bpf_skb_get_xfrm_state_proto},
        {"tc", tc_helper_set, BPF_HELPER_SKB_ANCESTOR_CGROUP_ID, &bpf_skb_ancestor_cgroup_id_proto},
        {"cgroup skb", cgroup_skb_helper_set, BPF_HELPER_SKB_CGROUP_ID, &bpf_skb_cgroup_id_proto},
        {"cgroup skb", cgroup_skb_helper_set, BPF_HELPER_SKB_GET_TUNNEL_KEY, nullptr},
        {"lwt in", lwt_in_helper_set, BPF_HELPER_SKB_UNDER_CGROUP, &bpf_skb_under_cgroup_proto},
        {"lwt xmit", lwt_xmit_helper_set, BPF_HELPER_SKB_GET_TUNNEL_OPT, &bpf_skb_get_tunnel_opt_proto},
        {"lwt out", lwt_out_helper_set, BPF_HELPER_SKB_GET_TUNNEL_KEY, nullptr},
        {"xdp", xdp_helper_set, BPF_HELPER_SKB_CGROUP_ID, nullptr},
        // The stream parser, messages and the flow dissector.
        {"stream", sk_skb_helper_set, BPF_HELPER_SKB_CHANGE_TAIL, &sk_skb_change_tail_proto},
        {"stream", sk_skb_helper_set, BPF_HELPER_SKB_CHANGE_HEAD, &sk_skb_change_head_proto},
        {"stream", sk_skb_helper_set, BPF_HELPER_SKB_PULL_DATA, &sk_skb_pull_data_proto},
        {"stream", sk_skb_helper_set, BPF_HELPER_SKB_STORE_BYTES, &bpf_skb_store_bytes_proto},
        {"stream", sk_skb_helper_set, BPF_HELPER_SK_LOOKUP_TCP, &bpf_sk_lookup_tcp_proto},
        {"stream", sk_skb_helper_set, BPF_HELPER_SK_RELEASE, &bpf_sk_release_proto},
        {"stream", sk_skb_helper_set, BPF_HELPER_SKB_CHANGE_PROTO, nullptr},
        {"stream", sk_skb_helper_set, BPF_HELPER_REDIRECT, nullptr},
        {"message", sk_msg_helper_set, BPF_HELPER_MSG_APPLY_BYTES, &bpf_msg_apply_bytes_proto},
        {"message", sk_msg_helper_set, BPF_HELPER_MSG_PULL_DATA, &bpf_msg_pull_data_proto},
        {"message", sk_msg_helper_set, BPF_HELPER_SKB_LOAD_BYTES, nullptr},
        {"dissector", flow_dissector_helper_set, BPF_HELPER_SKB_LOAD_BYTES, &bpf_flow_dissector_load_bytes_proto},
        {"dissector", flow_dissector_helper_set, BPF_HELPER_SKB_STORE_BYTES, nullptr},
        {"dissector", flow_dissector_helper_set, BPF_HELPER_MAP_LOOKUP_ELEM, &bpf_map_lookup_elem_proto},
        // Socket lookups: each type gets the form that finds its namespace and device.
        {"tc", tc_helper_set, BPF_HELPER_SK_LOOKUP_TCP, &bpf_sk_lookup_tcp_proto},
        {"tc", tc_helper_set, BPF_HELPER_SKC_LOOKUP_TCP, &bpf_skc_lookup_tcp_proto},
        {"tc", tc_helper_set, BPF_HELPER_SK_RELEASE, &bpf_sk_release_proto},
        {"tc", tc_helper_set, BPF_HELPER_TCP_GEN_SYNCOOKIE, &bpf_tcp_gen_syncookie_proto},
        {"xdp", xdp_helper_set, BPF_HELPER_SK_LOOKUP_UDP, &bpf_xdp_sk_lookup_udp_proto},
        {"xdp", xdp_helper_set, BPF_HELPER_SK_RELEASE, &bpf_sk_release_proto},
        {"xdp", xdp_helper_set, BPF_HELPER_TCP_CHECK_SYNCOOKIE, &bpf_tcp_check_syncookie_proto},
        {"sock addr", sock_addr_helper_set, BPF_HELPER_SK_LOOKUP_TCP, &bpf_sock_addr_sk_lookup_tcp_proto},
        {"sock addr", sock_addr_helper_set, BPF_HELPER_SK_RELEASE, &bpf_sk_release_proto},
        {"sock addr", sock_addr_helper_set, BPF_HELPER_TCP_CHECK_SYNCOOKIE, nullptr},
        {"lwt in", lwt_in_helper_set, BPF_HELPER_SK_LOOKUP_TCP, nullptr},
        {"cgroup skb", cgroup_skb_helper_set, BPF_HELPER_SK_LOOKUP_TCP, nullptr},
        {"sock ops", sock_ops_helper_set, BPF_HELPER_SETSOCKOPT, &bpf_setsockopt_proto},
        {"sock ops", sock_ops_helper_set, BPF_HELPER_GETSOCKOPT, &bpf_getsockopt_proto},
        {"sock ops", sock_ops_helper_set, BPF_HELPER_SK_LOOKUP_TCP, nullptr},
        // The forwarding lookup in each form; the tunnel push's input form on type 10 alone.
        {"tc", tc_helper_set, BPF_HELPER_FIB_LOOKUP, &bpf_skb_fib_lookup_proto},
        {"xdp", xdp_helper_set, BPF_HELPER_FIB_LOOKUP, &bpf_xdp_fib_lookup_proto},
        {"lwt in", lwt_in_helper_set, BPF_HELPER_FIB_LOOKUP, nullptr},
        {"lwt in", lwt_in_helper_set, BPF_HELPER_LWT_PUSH_ENCAP, &bpf_lwt_in_push_encap_proto},
        {"lwt out", lwt_out_helper_set, BPF_HELPER_LWT_PUSH_ENCAP, nullptr},
        // The segment-routing helpers on type 19 alone.
        {"lwt seg6", lwt_seg6_helper_set, BPF_HELPER_LWT_SEG6_STORE_BYTES, &bpf_lwt_seg6_store_bytes_proto},
        {"lwt seg6", lwt_seg6_helper_set, BPF_HELPER_LWT_SEG6_ADJUST_SRH, &bpf_lwt_seg6_adjust_srh_proto},
        {"lwt seg6", lwt_seg6_helper_set, BPF_HELPER_LWT_SEG6_ACTION, &bpf_lwt_seg6_action_proto},
        {"lwt seg6", lwt_seg6_helper_set, BPF_HELPER_SKB_PULL_DATA, &bpf_skb_pull_data_proto},
        {"lwt out", lwt_out_helper_set, BPF_HELPER_LWT_SEG6_ACTION, nullptr},
    };
    // The program argument is null, so a row can only name a helper whose lookup gets by without
    // looking into the program.
    for (auto& c : cases)
        EXPECT_EQ(c.set(c.id, nullptr), c.want) << c.type << " helper " << c.id;
    // The transmit form of the tunnel push always refuses.
    const bpf_func_proto* push = lwt_xmit_helper_set(BPF_HELPER_LWT_PUSH_ENCAP, nullptr);
    // Lookup succeeds here, unlike for the lwt out type, so the refusal has to come from the call
    // itself.
    ASSERT_NE(push, nullptr);
    // A helper answers in an unsigned 64-bit register; the cast turns 0xffffffffffffffea back into
    // -22 before the comparison.
    EXPECT_EQ(s64(push->entry(0, 0, 0, 0, 0)), -EINVAL);
}


TEST_F(NetTypes, SocketOperationsReadTcpFieldsOnlyOfFullSockets)
{
    auto* tp = static_cast<tcp_sock*>(kzalloc(sizeof(tcp_sock), GFP_KERNEL));
    ASSERT_NE(tp, nullptr);
    // The cast relies on the sock lying at the very start of the tcp_sock, so one allocation
    // serves both the common and the TCP fields.
    sock* sk = reinterpret_cast<sock*>(tp);
    tp->cong_window = 10;
    // Wider than 32 bits, so a load that moved only the low word would give 0x23456789 and fail.
    tp->stat_bytes_acked = 0x123456789ull;
    sk->sk_state = 7;
    sk->sk_num = 8080;
    sock_ops_hook_state ops{};
    ops.sk = sk;
    ops.op = 4;
    ops.args[1] = 99;
    // A read into another register than the context's, and into the context's own (which
    // takes a scratch register through the record's scratch word).
    auto load = [&](int off, u8 size, bool into_ctx) {
        const u8 dst = into_ctx ? BPF_R1 : BPF_R0;
        std::vector<bpf_insn> t = rewrite(sock_ops_verifier_ops, ldx_mem(size, dst, BPF_R1, s16(off)));
        // The last instruction is taken to be the exit, so successive insertions at end() - 1 line
        // up in front of it: copy to R0, test R9, spoil R0, exit. With R0 as destination the copy
        // changes nothing.
        t.insert(t.end() - 1, mov64_reg(BPF_R0, dst));
        // R9 gets a known value before the access. A rewrite that borrows it as scratch has to put
        // it back.
        t.insert(t.begin(), mov64_imm(BPF_R9, 0x5151));
        // The jump of 1 skips the next instruction when R9 still holds 0x5151, leaving the loaded
        // value in R0; otherwise the result becomes 0xdead.
        t.insert(t.end() - 1, jmp_imm(BPF_OP_JEQ, BPF_R9, 0x5151, 1));
        t.insert(t.end() - 1, mov64_imm(BPF_R0, 0xdead));  // the scratch register was lost
        return run(t, &ops);
    };
    for (bool into_ctx : {false, true}) {
        // Only the flag changes between the two halves. The socket behind it keeps its values, so
        // the zeros below come from the check on the flag and not from empty fields.
        ops.is_fullsock = 0;
        // Offsets are those of the program's view of the context: 76 is the congestion window, 176
        // the acknowledged bytes, 184 the socket pointer, 88 the state and 68 the local port.
        EXPECT_EQ(load(76, BPF_SZ_W, into_ctx), 0u) << "a request socket's window reads 0";
        EXPECT_EQ(load(176, BPF_SZ_DW, into_ctx), 0u);
        EXPECT_EQ(load(184, BPF_SZ_DW, into_ctx), 0u) << "no full socket: null";
        EXPECT_EQ(load(88, BPF_SZ_W, into_ctx), 7u) << "the state is read from any socket";
        EXPECT_EQ(load(68, BPF_SZ_W, into_ctx), 8080u);
        ops.is_fullsock = 1;
        EXPECT_EQ(load(76, BPF_SZ_W, into_ctx), 10u);
        EXPECT_EQ(load(176, BPF_SZ_DW, into_ctx), 0x123456789ull);
        EXPECT_EQ(load(184, BPF_SZ_DW, into_ctx), u64(uintptr_t(sk)));
        EXPECT_EQ(load(0, BPF_SZ_W, into_ctx), 4u);
        // Offset 8 is args[1], which was set to 99 above.
        EXPECT_EQ(load(8, BPF_SZ_W, into_ctx), 99u);
    }
    // The transmit hash is written only into a full socket; the reply word always.
    for (u32 full : {0u, 1u}) {
        ops.is_fullsock = full;
        // Reset in each round, so that 1 afterwards means the store was skipped and 77 that it
        // went through.
        sk->sk_txhash = 1;
        run(rewrite(sock_ops_verifier_ops, stx_mem(BPF_SZ_W, BPF_R1, BPF_R2, 164), {mov32_imm(BPF_R2, 77)}), &ops);
        EXPECT_EQ(sk->sk_txhash, full ? 77u : 1u);
    }
    run(rewrite(sock_ops_verifier_ops, stx_mem(BPF_SZ_W, BPF_R1, BPF_R2, 4), {mov32_imm(BPF_R2, 5)}), &ops);
    EXPECT_EQ(ops.reply, 5u);

    const struct {
        // Eight-byte fields must be read whole: offset 168 passes with size 8 and fails with 4. A
        // two-byte read of the window fails too, and 192 is the first byte past the socket pointer
        // (184 + 8).
        int off, size;
        ctx_access_type type;
        bool ok;
    } access[] = {{4, 4, CTX_ACCESS_WRITE, true},  {8, 4, CTX_ACCESS_WRITE, false}, {164, 4, CTX_ACCESS_WRITE, true},
                  {168, 8, CTX_ACCESS_READ, true}, {168, 4, CTX_ACCESS_READ, false}, {76, 2, CTX_ACCESS_READ, false},
                  {184, 8, CTX_ACCESS_READ, true}, {192, 4, CTX_ACCESS_READ, false}};
    for (auto& a : access) {
        // Made anew for each row because the check receives it by pointer and can change it.
        ctx_access_info info{REG_SCALAR, 0};
        EXPECT_EQ(sock_ops_access_ok(a.off, a.size, a.type, nullptr, &info), a.ok) << a.off << "/" << a.size;
    }
    kfree(tp);
}

TEST(SocketCasts, EachAnswersNullForAnotherKind)
{
    alignas(8) static u8 raw[3][sizeof(tcp_sock)];
    // Static storage starts zeroed only once per process; the clearing keeps a repeated run from
    // seeing the states and flags of the one before.
    memset(raw, 0, sizeof raw);
    sock* full = reinterpret_cast<sock*>(raw[0]);
    sock* listener = reinterpret_cast<sock*>(raw[1]);
    sock* other = reinterpret_cast<sock*>(raw[2]);
    // Helpers take and return plain 64-bit registers, so pointers are converted for both the
    // arguments and the expected answers.
    auto P = [](const void* p) { return u64(uintptr_t(p)); };
    full->sk_state = TCP_ESTABLISHED;
    full->sk_protocol = IPPROTO_TCP;
    EXPECT_EQ(bpf_sk_fullsock(P(full), 0, 0, 0, 0), P(full));
    EXPECT_EQ(bpf_tcp_sock(P(full), 0, 0, 0, 0), P(full));
    // The state stays TCP_ESTABLISHED, so the protocol alone makes the cast fail.
    full->sk_protocol = IPPROTO_UDP;
    EXPECT_EQ(bpf_tcp_sock(P(full), 0, 0, 0, 0), 0u) << "a UDP socket is no TCP socket";
    // Sockets in these two states are TCP's small records without the fields of a full sock, so
    // handing them out as one would allow reads past their end.
    for (u8 state : {u8(TCP_TIME_WAIT), u8(TCP_NEW_SYN_RECV)}) {
        other->sk_state = state;
        EXPECT_EQ(bpf_sk_fullsock(P(other), 0, 0, 0, 0), 0u) << int(state);
    }
    // A request socket leads to its listener, but only to one freed after a grace period.
    listener->sk_state = TCP_LISTEN;
    other->sk_state = TCP_NEW_SYN_RECV;
    // The same bytes are now viewed as a request socket, whose listener link the helper follows.
    inet_reqsk(other)->common.rsk_listener = listener;
    EXPECT_EQ(bpf_get_listener_sock(P(other), 0, 0, 0, 0), 0u);
    sock_set_flag(listener, SOCK_RCU_FREE);
    EXPECT_EQ(bpf_get_listener_sock(P(other), 0, 0, 0, 0), P(listener));
    // A listener passed in directly is answered with itself, without going through a request
    // socket.
    EXPECT_EQ(bpf_get_listener_sock(P(listener), 0, 0, 0, 0), P(listener));
    EXPECT_EQ(bpf_get_listener_sock(P(full), 0, 0, 0, 0), 0u) << "not a listener";
}

}  // namespace
}  // namespace varnu::netdevtest
