// The "null" transform and the answering key manager (see xfrm_null.h).
#include "xfrm_null.h"

#include <net/ip.h>
#include <net/ipv6.h>
#include <net/sock.h>
#include <net/xfrm_policy.h>
#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/skbuff.h>
#include <varnu/socket.h>
#include <varnu/string.h>
#include <uapi/varnu/in.h>
#include <uapi/varnu/in6.h>

namespace varnu {

xfrm_null_knobs xfrm_null;
xfrm_null_km_state xfrm_null_km;

void xfrm_null_reset()
{
    if (xfrm_null.held)
        kfree_skb(xfrm_null.held);
    xfrm_null = {};
}

namespace {

constexpr unsigned BEET_PSEUDO_HEADER_ROOM = 8;

int null_init_state(xfrm_state* x)
{
    unsigned outer = x->props.family == AF_INET6 ? IPV6_HDR_LEN : IPV4_HDR_LEN;
    int len = XFRM_NULL_HDR_LEN;
    if (x->props.mode == XFRM_MODE_TUNNEL) {
        len += int(outer);
    } else if (x->props.mode == XFRM_MODE_BEET && x->selector.family != AF_INET6) {
        // The outer header takes the inner one's place; an IPv4 inner packet may need a
        // pseudo-header for its options, and is 20 bytes shorter than an IPv6 outer header.
        len += int(BEET_PSEUDO_HEADER_ROOM);
        if (x->props.family == AF_INET6)
            len += int(IPV6_HDR_LEN - IPV4_HDR_LEN);
    }
    x->props.header_len = len;
    x->props.trailer_len = XFRM_NULL_TRAILER_LEN;
    return 0;
}

void null_destructor(xfrm_state*) {}

u32 output_sequence(const xfrm_state* x)
{
    return x->replay_esn ? x->replay_esn->oseq : x->replay.oseq;
}

// Called with the outer header at the network offset, its header space at the transport offset
// and the payload at the data; ends with the data at the network header.
int null_output(xfrm_state* x, skbuff* skb)
{
    xfrm_null.outputs++;
    if (skb_linearize(skb))
        return -ENOMEM;
    if (skb_tailroom(skb) < XFRM_NULL_TRAILER_LEN && pskb_expand_head(skb, 0, XFRM_NULL_TRAILER_LEN, GFP_ATOMIC))
        return -ENOMEM;
    u8* proto = skb_mac_header(skb);
    u8 nexthdr = *proto;
    *proto = IPPROTO_ESP;
    u8* trailer = skb_put(skb, XFRM_NULL_TRAILER_LEN);
    trailer[0] = 0;
    trailer[1] = nexthdr;
    u8* h = skb_transport_header(skb);
    put_unaligned<u32>(x->id.spi, h);
    put_unaligned_be32(output_sequence(x), h + 4);
    skb_push(skb, unsigned(skb->data - skb_network_header(skb)));
    return 0;
}

// Called with the transport offset at the header; answers the next header with the header and
// trailer removed (in transport mode the transport offset then marks the outer header's end
// in front of the payload, as the mode step expects).
int null_input(xfrm_state* x, skbuff* skb)
{
    xfrm_null.inputs++;
    if (xfrm_null.fail_input)
        return -EBADMSG;
    if (skb_linearize(skb))
        return -ENOMEM;
    int off = skb_transport_offset(skb);
    if (off < 0 || skb->len < unsigned(off) + XFRM_NULL_HDR_LEN + XFRM_NULL_TRAILER_LEN)
        return -EINVAL;
    const u8* tail = skb->data + skb->len - XFRM_NULL_TRAILER_LEN;
    unsigned padlen = tail[0];
    int nexthdr = tail[1];
    if (skb->len < unsigned(off) + XFRM_NULL_HDR_LEN + XFRM_NULL_TRAILER_LEN + padlen)
        return -EINVAL;
    skb_trim(skb, skb->len - XFRM_NULL_TRAILER_LEN - padlen);
    int ihl = int(skb_transport_header(skb) - skb_network_header(skb));
    skb_pull(skb, unsigned(off) + XFRM_NULL_HDR_LEN);
    if (x->props.mode == XFRM_MODE_TRANSPORT)
        skb_set_transport_header(skb, -ihl);
    else
        skb_reset_transport_header(skb);
    if (xfrm_null.async_input) {
        xfrm_null.held = skb;
        xfrm_null.held_nexthdr = nexthdr;
        return -EINPROGRESS;
    }
    return nexthdr;
}

// IPv6 transport mode: the header goes right behind the fixed header (no extension headers
// are kept in front of it).
int null_hdr_offset(xfrm_state*, skbuff* skb, u8** prevhdr)
{
    *prevhdr = skb_network_header(skb) + offsetof(ipv6_hdr, nexthdr);
    return IPV6_HDR_LEN;
}

int km_notify(xfrm_state*, const km_event* c)
{
    if (c->event == XFRM_KM_EXPIRE) {
        if (c->data)
            xfrm_null_km.expired_hard++;
        else
            xfrm_null_km.expired_soft++;
    }
    return 0;
}

int km_acquire(xfrm_state* x, xfrm_template* t, xfrm_policy*)
{
    xfrm_null_km.acquires++;
    if (xfrm_null_km.answer && !xfrm_null_km.pending) {
        // The answer is added from a work item: the lookup that asked still holds its locks.
        xfrm_state_hold(x);
        xfrm_null_km.pending = x;
        xfrm_null_km.tmpl = *t;
        schedule_work(&xfrm_null_km.answer_work);
    }
    return 0;
}

xfrm_policy* km_compile_policy(sock* sk, int opt, u8* data, int len, int* dir)
{
    *dir = -EOPNOTSUPP;
    if ((opt != IP_XFRM_POLICY && opt != IPV6_POLICY_NETLINK) || len != int(sizeof(xfrm_null_sk_policy)))
        return nullptr;
    xfrm_null_sk_policy r;
    memcpy(&r, data, sizeof(r));
    if (r.dir > XFRM_POLICY_OUT || r.action > XFRM_POLICY_BLOCK) {
        *dir = -EINVAL;
        return nullptr;
    }
    // Called under the RCU read lock.
    xfrm_policy* p = xfrm_policy_alloc(sock_net(sk), GFP_ATOMIC);
    if (!p) {
        *dir = -ENOBUFS;
        return nullptr;
    }
    p->selector.family = sk->sk_family;
    p->family = sk->sk_family;
    p->action = r.action;
    if (r.proto) {
        xfrm_template& t = p->xfrm_vec[p->xfrm_nr++];
        t.id.proto = r.proto;
        t.mode = r.mode;
        t.optional = r.optional;
        t.allalgs = 1;
        t.encap_family = sk->sk_family;
    }
    *dir = r.dir;
    return p;
}

int km_notify_policy(xfrm_policy*, int, const km_event*)
{
    xfrm_null_km.policy_events++;
    return 0;
}

bool km_alive(const km_event*) { return true; }

void km_answer(work_item*)
{
    xfrm_state* p = xfrm_null_km.pending;
    if (!p)
        return;
    xfrm_state* n = xfrm_state_alloc(p->net);
    int err = -ENOMEM;
    if (n) {
        n->id.daddr = p->id.daddr;
        n->id.spi = cpu_to_be32(xfrm_null_km.next_spi++);
        n->id.proto = xfrm_null_km.tmpl.id.proto;
        n->props.saddr = p->props.saddr;
        n->props.family = p->props.family;
        n->props.mode = xfrm_null_km.tmpl.mode;
        n->props.reqid = xfrm_null_km.tmpl.reqid;
        n->selector = p->selector;
        n->mark = p->mark;
        n->if_id = p->if_id;
        err = xfrm_init_state(n);
        if (!err)
            err = xfrm_state_add(n);
        if (err) {
            n->walk.state = XFRM_STATE_DEAD;
            xfrm_state_put(n);
        }
    }
    xfrm_null_km.last_add_error = err;
    xfrm_null_km.answered++;
    xfrm_null_km.pending = nullptr;
    xfrm_state_put(p);
}

}  // namespace

const xfrm_type xfrm_null_type = {
    .description = "null",
    .owner = nullptr,
    .proto = IPPROTO_ESP,
    .flags = XFRM_TYPE_REPLAY_PROT,
    .init_state = null_init_state,
    .destructor = null_destructor,
    .input = null_input,
    .output = null_output,
    .hdr_offset = null_hdr_offset,
};

xfrm_key_manager xfrm_null_key_manager = {
    .notify = km_notify,
    .acquire = km_acquire,
    .compile_policy = km_compile_policy,
    .notify_policy = km_notify_policy,
    .is_alive = km_alive,
};

void xfrm_null_km_register()
{
    xfrm_null_km = {};
    xfrm_null_km.next_spi = 0x1000;
    INIT_WORK(&xfrm_null_km.answer_work, km_answer);
    xfrm_register_km(&xfrm_null_key_manager);
}

void xfrm_null_km_unregister()
{
    xfrm_unregister_km(&xfrm_null_key_manager);
    flush_work(&xfrm_null_km.answer_work);
}

}  // namespace varnu
