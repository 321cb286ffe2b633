// Test runs of networking programs on a caller's packet. Every path frees what it allocated
// on every exit; the program's result is reported in the request, never as the call's.
//
// Buffer programs run on a socket buffer built around the caller's data, XDP programs on an
// XDP buffer with the driver's headroom in front of it, flow-dissector programs through the
// dissection on the caller's flat frame.
#include <net/bpf_test_run.h>
#include <net/filter_packet.h>
#include <net/flow_dissector_bpf.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/xdp.h>
#include <varnu/bpf.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/etherdevice.h>
#include <varnu/netdevice.h>
#include <varnu/nsproxy.h>
#include <varnu/preempt.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

constexpr unsigned ETH_HDR = 14;
constexpr unsigned SKB_TEST_HEADROOM = RX_HEADROOM_PAD + IP_ALIGN_PAD;  // 66
// The shared information's room (256 bytes on the board: 3774 bytes of data at most).
constexpr unsigned SKB_TEST_TAILROOM = SHINFO_RESERVE;
constexpr unsigned TEST_DATA_MAX = 4096;
constexpr unsigned CB_WORDS_AT = 8;  // in the buffer's control area
// What a driver leaves in front of an XDP buffer's data.
constexpr unsigned XDP_TEST_HEADROOM = 256;

void __user* user_ptr(u64 v) { return reinterpret_cast<void __user*>(uintptr_t(v)); }

// The caller's data after `headroom` zeroed bytes, `tailroom` more after it.
void* test_data_init(const prog_test_run_request* kattr, u32 size, u32 headroom, u32 tailroom)
{
    if (size < ETH_HDR || size > TEST_DATA_MAX - headroom - tailroom)
        return ERR_PTR<void>(-EINVAL);
    // Rounded so that the shared information behind the data is aligned as a buffer's is.
    u8* data = static_cast<u8*>(kzalloc(skb_data_align(size + headroom) + tailroom, GFP_USER));
    if (!data)
        return ERR_PTR<void>(-ENOMEM);
    if (user_copy_in(data + headroom, user_ptr(kattr->data_in), size)) {
        kfree(data);
        return ERR_PTR<void>(-EFAULT);
    }
    return data;
}

// The caller's context, or null when none was named: up to `max` bytes; a longer one only
// when the excess is zero.
void* test_ctx_init(const prog_test_run_request* kattr, u32 max)
{
    if (!kattr->ctx_in && !kattr->ctx_out)
        return nullptr;
    u8* ctx = static_cast<u8*>(kzalloc(max, GFP_USER));
    if (!ctx)
        return ERR_PTR<void>(-ENOMEM);
    if (kattr->ctx_in) {
        u32 size = kattr->ctx_size_in;
        u32 copy = size < max ? size : max;
        if (user_copy_in(ctx, user_ptr(kattr->ctx_in), copy)) {
            kfree(ctx);
            return ERR_PTR<void>(-EFAULT);
        }
        const u8 __user* tail = static_cast<const u8 __user*>(user_ptr(kattr->ctx_in)) + copy;
        for (u32 i = copy; i < size; i++) {
            u8 b;
            if (user_copy_in(&b, tail + (i - copy), 1)) {
                kfree(ctx);
                return ERR_PTR<void>(-EFAULT);
            }
            if (b) {
                kfree(ctx);
                return ERR_PTR<void>(-E2BIG);
            }
        }
    }
    return ctx;
}

// `repeat` rounds (0 counts as 1) with preemption off and under the RCU read lock, leaving
// both for a due reschedule; -EINTR when a signal comes. The average time of a round goes
// to *duration.
template <typename Round>
int repeat_rounds(u32 repeat, u32* duration, Round round)
{
    if (!repeat)
        repeat = 1;
    int err = 0;
    u64 time_spent = 0;
    rcu_read_lock();
    preempt_disable();
    u64 time_start = ktime_get_ns();
    for (u32 i = 0; i < repeat; i++) {
        round();
        if (signal_pending(current)) {
            err = -EINTR;
            break;
        }
        if (need_resched()) {
            time_spent += ktime_get_ns() - time_start;
            preempt_enable();
            rcu_read_unlock();
            cond_resched();
            rcu_read_lock();
            preempt_disable();
            time_start = ktime_get_ns();
        }
    }
    time_spent += ktime_get_ns() - time_start;
    preempt_enable();
    rcu_read_unlock();
    u64 avg = time_spent / repeat;
    *duration = avg > 0xffffffffull ? 0xffffffffu : u32(avg);
    return err;
}

int test_prog_repeat(bpf_prog* prog, void* ctx, u32 repeat, u32* retval, u32* duration)
{
    return repeat_rounds(repeat, duration, [&] { *retval = bpf_prog_run(prog, ctx); });
}

int test_result_finish(const prog_test_run_request* kattr, prog_test_run_request __user* uattr, const void* data,
                       u32 size, u32 retval, u32 duration)
{
    int err = -EFAULT;
    if (kattr->data_size_out && size > kattr->data_size_out) {
        size = kattr->data_size_out;
        err = -ENOSPC;
    }
    if (kattr->data_out && user_copy_out(user_ptr(kattr->data_out), data, size))
        return -EFAULT;
    if (user_copy_out(&uattr->data_size_out, &size, sizeof(size)) ||
        user_copy_out(&uattr->retval, &retval, sizeof(retval)) ||
        user_copy_out(&uattr->duration, &duration, sizeof(duration)))
        return -EFAULT;
    return err == -ENOSPC ? err : 0;
}

int test_ctx_finish(const prog_test_run_request* kattr, prog_test_run_request __user* uattr, const void* ctx,
                    u32 size)
{
    if (!ctx || !kattr->ctx_out)
        return 0;
    int err = 0;
    if (kattr->ctx_size_out && size > kattr->ctx_size_out) {
        size = kattr->ctx_size_out;
        err = -ENOSPC;
    }
    if (user_copy_out(user_ptr(kattr->ctx_out), ctx, size) ||
        user_copy_out(&uattr->ctx_size_out, &size, sizeof(size)))
        return -EFAULT;
    return err;
}

// Only the priority and the control-buffer words of a context may be set.
bool ctx_only_settable_fields(const u8* ctx)
{
    for (unsigned i = 0; i < PROG_CTX_SIZE; i++) {
        bool settable = (i >= PROG_CTX_PRIORITY && i < PROG_CTX_PRIORITY + 4) ||
                        (i >= PROG_CTX_CB && i < PROG_CTX_CB + PROG_CTX_CB_LEN);
        if (ctx[i] && !settable)
            return false;
    }
    return true;
}

// Program types that see the link-layer header, and those with direct packet access.
bool type_sees_link_header(u32 type) { return type == 3 || type == 4; }

}  // namespace

int skb_prog_test_run(bpf_prog* prog, const prog_test_run_request* kattr, prog_test_run_request __user* uattr)
{
    const u32 size = kattr->data_size_in;
    void* data = test_data_init(kattr, size, SKB_TEST_HEADROOM, SKB_TEST_TAILROOM);
    if (IS_ERR(data))
        return int(PTR_ERR(data));
    u8* ctx = static_cast<u8*>(test_ctx_init(kattr, PROG_CTX_SIZE));
    if (IS_ERR(ctx)) {
        kfree(data);
        return int(PTR_ERR(ctx));
    }
    if (ctx && !ctx_only_settable_fields(ctx)) {
        kfree(ctx);
        kfree(data);
        return -EINVAL;
    }
    net_namespace* net = current->nsproxy->net_ns;
    sock* sk = static_cast<sock*>(kzalloc(sizeof(sock), GFP_USER));
    if (!sk) {
        kfree(ctx);
        kfree(data);
        return -ENOMEM;
    }
    sk->sk_net = net;
    sock_init_data(nullptr, sk);

    int ret = -ENOMEM;
    u32 retval = 0, duration = 0;
    skbuff* skb = build_skb(data, 0);
    if (!skb) {
        kfree(sk);
        kfree(ctx);
        kfree(data);
        return -ENOMEM;
    }
    skb->sk = sk;
    skb_reserve_room(skb, SKB_TEST_HEADROOM);
    (void)skb_put(skb, size);
    skb->hdr.proto = eth_type_trans(skb, net->loopback_dev);
    skb_reset_network_header(skb);
    if (type_sees_link_header(prog->type))
        (void)skb_push(skb, ETH_HDR);
    if (ctx) {
        memcpy(&skb->hdr.priority, ctx + PROG_CTX_PRIORITY, 4);
        memcpy(skb->control + CB_WORDS_AT, ctx + PROG_CTX_CB, PROG_CTX_CB_LEN);
    }
    bpf_compute_data_pointers(skb);
    ret = test_prog_repeat(prog, skb, kattr->repeat, &retval, &duration);
    if (ret)
        goto out;
    if (!type_sees_link_header(prog->type)) {
        // The caller gets a whole frame back: a zero link-layer header in front.
        if (skb_headroom(skb) < ETH_HDR && pskb_expand_head(skb, 16, 0, GFP_USER)) {
            ret = -ENOMEM;
            goto out;
        }
        memset(skb_push(skb, ETH_HDR), 0, ETH_HDR);
    }
    if (ctx) {
        memcpy(ctx + PROG_CTX_PRIORITY, &skb->hdr.priority, 4);
        memcpy(ctx + PROG_CTX_CB, skb->control + CB_WORDS_AT, PROG_CTX_CB_LEN);
    }
    ret = test_result_finish(kattr, uattr, skb->data, skb->len, retval, duration);
    if (!ret)
        ret = test_ctx_finish(kattr, uattr, ctx, PROG_CTX_SIZE);
out:
    skb->sk = nullptr;
    kfree_skb(skb);
    kfree(sk);
    kfree(ctx);
    return ret;
}

int xdp_prog_test_run(bpf_prog* prog, const prog_test_run_request* kattr, prog_test_run_request __user* uattr)
{
    if (kattr->ctx_in || kattr->ctx_out)
        return -EINVAL;
    const u32 size = kattr->data_size_in;
    u8* data = static_cast<u8*>(test_data_init(kattr, size, XDP_TEST_HEADROOM, 0));
    if (IS_ERR(data))
        return int(PTR_ERR(data));
    // The loopback device's first queue stands for the receiving queue.
    xdp_rxq_info rxq{current->nsproxy->net_ns->loopback_dev, 0, REG_STATE_REGISTERED, {MEM_PAGE_FRAG, 0}};
    xdp_buff xdp{};
    xdp.data_hard_start = data;
    xdp.data = data + XDP_TEST_HEADROOM;
    xdp.data_meta = xdp.data;
    xdp.data_end = data + XDP_TEST_HEADROOM + size;
    xdp.rxq = &rxq;
    u32 retval = 0, duration = 0;
    int ret = test_prog_repeat(prog, &xdp, kattr->repeat, &retval, &duration);
    if (!ret)
        ret = test_result_finish(kattr, uattr, xdp.data,
                                 u32(static_cast<u8*>(xdp.data_end) - static_cast<u8*>(xdp.data)), retval, duration);
    kfree(data);
    return ret;
}

int flow_dissector_prog_test_run(bpf_prog* prog, const prog_test_run_request* kattr,
                                 prog_test_run_request __user* uattr)
{
    if (prog->type != BPF_PROGTYPE_FLOW_DISSECTOR)
        return -EINVAL;
    const u32 size = kattr->data_size_in;
    u8* data = static_cast<u8*>(test_data_init(kattr, size, 0, 0));
    if (IS_ERR(data))
        return int(PTR_ERR(data));
    auto* user_keys = static_cast<::flow_dissector_keys*>(test_ctx_init(kattr, sizeof(::flow_dissector_keys)));
    if (IS_ERR(user_keys)) {
        kfree(data);
        return int(PTR_ERR(user_keys));
    }
    // Of the caller's keys only the dissection flags may be set.
    if (user_keys) {
        const auto* bytes = reinterpret_cast<const u8*>(user_keys);
        for (unsigned i = 0; i < sizeof(*user_keys); i++) {
            if (bytes[i] && (i < offsetof(::flow_dissector_keys, flags) || i >= offsetof(::flow_dissector_keys, flow_label))) {
                kfree(user_keys);
                kfree(data);
                return -EINVAL;
            }
        }
    }
    const unsigned flags = user_keys ? user_keys->flags : 0;
    u16 proto;
    memcpy(&proto, data + 12, 2);  // the frame's Ethernet type, network order
    ::flow_dissector_keys keys;
    bpf_flow_dissector ctx = {&keys, nullptr, data, data + size};
    u32 retval = 0, duration = 0;
    // The result is the dissection's: 1 when the program's keys are good, else 0.
    int ret = repeat_rounds(kattr->repeat, &duration,
                            [&] { retval = bpf_flow_dissect(prog, &ctx, proto, ETH_HDR, int(size), flags); });
    if (!ret)
        ret = test_result_finish(kattr, uattr, &keys, sizeof(keys), retval, duration);
    if (!ret)
        ret = test_ctx_finish(kattr, uattr, user_keys, sizeof(*user_keys));
    kfree(user_keys);
    kfree(data);
    return ret;
}

}  // namespace varnu
