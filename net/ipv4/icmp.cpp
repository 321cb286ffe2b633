// ICMP for IPv4: receive with the per-type handlers, echo and timestamp replies, the errors the
// stack reports through __icmp_send, and the two rate limits every outgoing message passes.
//
// Outgoing messages are built here whole (ICMP header, the quoted bytes, the IPv4 header with
// the reply options) and leave through ip_local_out on an output route of their own.
//
// Contexts: receive runs in softirq context; senders disable bottom halves. The global bucket
// has its own lock with a lock-free early refusal; per-peer buckets change without a lock.
#include <net/icmp.h>
#include <net/inetdevice.h>
#include <net/inetpeer.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/ip_output.h>
#include <net/net_namespace.h>
#include <net/ping.h>
#include <net/protocol.h>
#include <net/raw.h>
#include <net/route.h>
#include <net/xfrm_io.h>
#include <net/xfrm_policy.h>
#include <uapi/varnu/in_route.h>
#include <varnu/bottom_half.h>
#include <varnu/byteorder.h>
#include <varnu/checksum.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/inet_utils.h>
#include <varnu/jiffies.h>
#include <varnu/lock_guard.h>
#include <varnu/netdevice.h>
#include <varnu/netfilter.h>
#include <varnu/printk.h>
#include <varnu/random.h>
#include <varnu/slab.h>
#include <varnu/string.h>

#include "ip_out_private.h"

namespace varnu {

const icmp_err_entry icmp_err_convert[ICMP_UNREACH_CODE_LAST + 1] = {
    {ENETUNREACH, 0},  {EHOSTUNREACH, 0}, {ENOPROTOOPT, 1},  {ECONNREFUSED, 1},
    {EMSGSIZE, 0},     {EOPNOTSUPP, 0},   {ENETUNREACH, 1},  {EHOSTDOWN, 1},
    {ENONET, 1},       {ENETUNREACH, 1},  {EHOSTUNREACH, 1}, {ENETUNREACH, 0},
    {EHOSTUNREACH, 0}, {EHOSTUNREACH, 1}, {EHOSTUNREACH, 1}, {EHOSTUNREACH, 1},
};

icmp_global_state icmp_global;
int sysctl_icmp_msgs_per_sec = 1000;
int sysctl_icmp_msgs_burst = 50;

namespace {

constexpr unsigned ICMP_HEADER_LEN = 8;
constexpr unsigned ICMP_ERROR_MAX_LEN = 576;
constexpr u32 ICMP_DUMMY_SOURCE = 0xc0000008;  // 192.0.0.8, host order
constexpr unsigned long ICMP_REFILL_MIN = 5;    // jiffies: 1/50 s
constexpr unsigned long ICMP_REFILL_SPAN = 250;  // jiffies: one second

// What one outgoing message is made of: its header part (8 bytes, 20 for timestamp replies),
// the bytes it quotes from the source packet and the options to send back.
struct icmp_message_builder {
    icmp_header hdr;
    u32 times[3];  // timestamp replies: originate, receive, transmit (network order)
    skbuff* skb;   // the packet quoted
    int offset;    // of the quoted bytes, from skb->data
    int data_len;
    int head_len;
    ipv4_options_room replyopts;
};

icmp_counters* icmp_stats_of(net_namespace* ns) { return ns->ipv4.icmp_stats; }

void icmp_count(net_namespace* ns, u64 icmp_counters::*field)
{
    if (icmp_counters* c = icmp_stats_of(ns))
        c->*field += 1;
}

using icmp_handler = bool (*)(skbuff* skb);

bool icmp_discard(skbuff*) { return true; }
bool icmp_unreach(skbuff* skb);
bool icmp_redirect(skbuff* skb);
bool icmp_echo(skbuff* skb);
bool icmp_timestamp(skbuff* skb);

struct icmp_type_entry {
    icmp_handler handler;
    s16 error;
};

// Echo replies go to the ping socket holding their identifier.
const icmp_type_entry icmp_type_table[ICMP_MSG_LAST + 1] = {
    {ping_rcv, 0},       // echo reply
    {icmp_discard, 1},   {icmp_discard, 1},
    {icmp_unreach, 1},   // destination unreachable
    {icmp_unreach, 1},   // source quench
    {icmp_redirect, 1},  // redirect
    {icmp_discard, 1},   {icmp_discard, 1},
    {icmp_echo, 0},      // echo request
    {icmp_discard, 1},   {icmp_discard, 1},
    {icmp_unreach, 1},   // time exceeded
    {icmp_unreach, 1},   // parameter problem
    {icmp_timestamp, 0}, // timestamp request
    {icmp_discard, 0},   {icmp_discard, 0}, {icmp_discard, 0}, {icmp_discard, 0}, {icmp_discard, 0},
};

bool icmp_is_error_type(int type) { return type <= ICMP_MSG_LAST && icmp_type_table[type].error; }

// Types above the table and fragmentation needed are never limited; the rest as the mask says.
bool icmp_type_limited(net_namespace* ns, int type, int code)
{
    if (type > ICMP_MSG_LAST)
        return false;
    if (type == ICMP_MSG_UNREACHABLE && code == ICMP_UNREACH_NEEDS_FRAG)
        return false;
    return ns->ipv4.sysctl_icmp_ratemask & (1 << type);
}

bool icmp_type_global_allow(net_namespace* ns, int type, int code)
{
    return !icmp_type_limited(ns, type, code) || icmp_global_allow();
}

bool icmp_peer_rate_allow(net_namespace* ns, const ipv4_route* rt, const ipv4_flow* fl, int type, int code)
{
    if (!icmp_type_limited(ns, type, code))
        return true;
    if (rt->dst.netdev && (rt->dst.netdev->flags & IFACE_LOOPBACK))
        return true;
    if (!ns->ipv4.peers)
        return true;
    inet_peer* peer = inet_getpeer_v4(ns->ipv4.peers, fl->daddr, 0, 1);
    bool ok = inet_peer_xrlim_allow(peer, ns->ipv4.sysctl_icmp_ratelimit);
    if (peer)
        inet_putpeer(peer);
    return ok;
}

// Copies the quoted bytes behind the header part; errors take the source's tracking entry.
int icmp_copy_quoted(const icmp_message_builder* b, u8* to)
{
    if (b->data_len && skb_copy_bits(b->skb, b->offset, to, b->data_len) < 0)
        return -EFAULT;
    return 0;
}

// Builds the message and its IPv4 header on the route `rt` (reference kept by the caller) and
// sends it. Failures count as output errors.
void icmp_push_frames(net_namespace* ns, icmp_message_builder* b, const ipv4_flow* fl, u8 tos, u32 mark,
                      ipv4_route* rt)
{
    net_device* dev = rt->dst.netdev;
    const ipv4_options* opt = &b->replyopts.opt;
    unsigned hh_room = ip_reserved_link_room(dev);
    unsigned ip_len = IPV4_HDR_LEN + opt->optlen;
    unsigned msg_len = unsigned(b->head_len + b->data_len);
    skbuff* skb = alloc_skb(hh_room + ip_len + msg_len, GFP_ATOMIC);
    if (!skb) {
        icmp_count(ns, &icmp_counters::out_errors);
        return;
    }
    skb_reserve_room(skb, hh_room + ip_len);
    u8* msg = skb_put(skb, msg_len);
    icmp_header hdr = b->hdr;
    hdr.checksum = 0;
    memcpy(msg, &hdr, ICMP_HEADER_LEN);
    if (b->head_len > int(ICMP_HEADER_LEN))
        memcpy(msg + ICMP_HEADER_LEN, b->times, size_t(b->head_len) - ICMP_HEADER_LEN);
    if (icmp_copy_quoted(b, msg + b->head_len) < 0) {
        kfree_skb(skb);
        icmp_count(ns, &icmp_counters::out_errors);
        return;
    }
    if (icmp_is_error_type(hdr.type))
        nf_ct_attach(skb, b->skb);
    u16 sum = csum_fold(csum_partial(msg, msg_len, 0));
    put_unaligned_be16(sum, msg + 2);
    skb->hdr.ip_summed = CSUM_NONE;
    skb_reset_transport_header(skb);

    skb_push(skb, ip_len);
    skb_reset_network_header(skb);
    ipv4_hdr* iph = ip_hdr(skb);
    iph->ver_ihl = u8(0x40 | (ip_len / 4));
    iph->tos = tos;
    iph->frag_off = 0;  // control messages never carry DF
    iph->ttl = u8(ip_select_ttl(nullptr, &rt->dst));
    iph->protocol = IPPROTO_ICMP;
    iph->saddr = fl->saddr;
    iph->daddr = fl->daddr;
    __ip_select_ident(ns, iph, 1);
    memset(ipv4_cb(skb), 0, sizeof(ipv4_skb_cb));
    if (opt->optlen)
        ip_options_write(skb, opt, fl->daddr, rt, false);
    skb->hdr.priority = 0;
    skb->hdr.mark = mark;
    skb->hdr.proto = cpu_to_be16(ETH_P_IPV4);
    dst_hold(&rt->dst);
    skb->dst_ref = reinterpret_cast<unsigned long>(&rt->dst);
    icmp_count_out(ns, hdr.type);
    (void)ip_local_out(ns, nullptr, skb);
}

void icmp_send_reply(net_namespace* ns, icmp_message_builder* b, skbuff* skb)
{
    ipv4_route* in_rt = skb_route(skb);
    if (ip_options_build_echo(ns, &b->replyopts.opt, skb, &ipv4_cb(skb)->opt))
        return;
    local_bh_disable();
    if (icmp_type_global_allow(ns, b->hdr.type, b->hdr.code)) {
        const ipv4_hdr* iph = ip_hdr(skb);
        ipv4_flow fl{};
        fl.daddr = iph->saddr;
        if (b->replyopts.opt.optlen && b->replyopts.opt.srr)
            fl.daddr = b->replyopts.opt.faddr;
        fl.saddr = fib_reply_source_addr(skb);
        fl.mark = ns->ipv4.sysctl_fwmark_reflect ? skb->hdr.mark : 0;
        fl.tos = iph->tos & IPTOS_TOS_MASK;
        fl.protocol = IPPROTO_ICMP;
        fl.uid = GLOBAL_ROOT_UID;
        ipv4_route* rt = ip_route_output_key(ns, &fl);
        if (rt && !IS_ERR(rt)) {
            if (icmp_peer_rate_allow(ns, rt, &fl, b->hdr.type, b->hdr.code))
                icmp_push_frames(ns, b, &fl, iph->tos, fl.mark, rt);
            dst_release(&rt->dst);
        }
    }
    (void)in_rt;
    local_bh_enable();
}


// The route of an error about skb_in: to its sender (or the first hop of the source route the
// reply carries back), through the bundle the output policies give that flow. Where IPsec
// refuses that flow or leaves the route as it was, the error may still go back the way the
// packet came: the packet's own flow reversed, routed as it would have been had it been sent
// from here (an output route when its source is one of this host's, an input route on the
// device that leads to it otherwise) and looked up again in ICMP mode. `fl` is left with the
// flow of the route returned; an error pointer when there is none.
ipv4_route* icmp_error_route(net_namespace* ns, skbuff* skb_in, const ipv4_hdr* iph, ipv4_flow* fl, u32 saddr,
                             u8 tos, u32 mark, int type, int code, const ipv4_options* replyopts)
{
    *fl = ipv4_flow{};
    fl->daddr = replyopts->srr ? replyopts->faddr : iph->saddr;
    fl->saddr = saddr;
    fl->mark = mark;
    fl->uid = GLOBAL_ROOT_UID;
    fl->tos = tos & IPTOS_TOS_MASK;
    fl->protocol = IPPROTO_ICMP;
    fl->sport = cpu_to_be16(u16(type));
    fl->dport = cpu_to_be16(u16(code));
    ipv4_route* rt = ip_route_output_key_hash(ns, fl, skb_in);
    if (IS_ERR(rt))
        return rt;

    ipv4_route* first = rt;
    dst* bundled = xfrm_lookup(ns, &rt->dst, xfrm_flow_of(fl), nullptr, 0);
    if (!IS_ERR(bundled)) {
        rt = reinterpret_cast<ipv4_route*>(bundled);
        // Without output policies nothing of IPsec can differ on the way back either.
        if (rt != first || !xfrm_has_out_policies(ns))
            return rt;
    } else if (PTR_ERR(bundled) == -EPERM) {
        rt = nullptr;  // the lookup let go of the route
    } else {
        return reinterpret_cast<ipv4_route*>(bundled);
    }

    ipv4_flow rev{};
    int err = __xfrm_decode_session(skb_in, xfrm_flow_of(&rev), AF_INET, true);
    ipv4_route* back = nullptr;
    if (!err) {
        if (inet_addr_type_dev_table(ns, skb_in->dev, rev.saddr) == RTN_LOCAL) {
            back = ip_route_output_key(ns, &rev);
            if (IS_ERR(back)) {
                err = int(PTR_ERR(back));
                back = nullptr;
            }
        } else {
            ipv4_flow toward{};
            toward.daddr = rev.saddr;
            ipv4_route* via = ip_route_output_key(ns, &toward);
            if (IS_ERR(via)) {
                err = int(PTR_ERR(via));
            } else {
                // The input lookup leaves its route on the packet: the packet's own is put back.
                unsigned long saved = skb_in->dst_ref;
                skb_in->dst_ref = 0;
                rcu_read_lock();
                err = ip_route_input_noref(skb_in, rev.daddr, rev.saddr, tos & IPTOS_TOS_MASK, via->dst.netdev);
                ipv4_route* in = skb_route(skb_in);
                if (!err && in && dst_hold_safe(&in->dst))
                    back = in;
                else if (!err)
                    err = -ENETUNREACH;
                skb_dst_drop(skb_in);
                rcu_read_unlock();
                skb_in->dst_ref = saved;
                dst_release(&via->dst);
            }
        }
    }
    if (!err && back) {
        dst* again = xfrm_lookup(ns, &back->dst, xfrm_flow_of(&rev), nullptr, XFRM_LOOKUP_ICMP);
        if (!IS_ERR(again)) {
            if (rt)
                dst_release(&rt->dst);
            *fl = rev;
            return reinterpret_cast<ipv4_route*>(again);
        }
        if (PTR_ERR(again) == -EPERM) {
            if (rt)
                dst_release(&rt->dst);
            return reinterpret_cast<ipv4_route*>(again);
        }
        err = int(PTR_ERR(again));
    }
    return rt ? rt : reinterpret_cast<ipv4_route*>(ERR_PTR(err ? err : -EPERM));
}

}  // namespace

bool icmp_global_allow()
{
    // Lock-free refusal while the bucket is empty and no refill is due.
    if (!READ_ONCE(icmp_global.credit) && u32(jiffies) - READ_ONCE(icmp_global.stamp) < ICMP_REFILL_MIN)
        return false;
    spin_lock_guard g(&icmp_global.lock);
    u32 now = u32(jiffies);
    u32 delta = now - icmp_global.stamp;
    if (delta > ICMP_REFILL_SPAN)
        delta = ICMP_REFILL_SPAN;
    u32 credit = icmp_global.credit;
    if (delta >= ICMP_REFILL_MIN) {
        u32 incr = u32(sysctl_icmp_msgs_per_sec) * delta / ICMP_REFILL_SPAN;
        if (incr)
            icmp_global.stamp = now;
        credit += incr;
    }
    if (credit > u32(sysctl_icmp_msgs_burst))
        credit = u32(sysctl_icmp_msgs_burst);
    bool ok = credit != 0;
    if (ok) {
        u32 take = get_random_u32() % 3;
        credit = take > credit ? 0 : credit - take;
    }
    icmp_global.credit = credit;
    return ok;
}

void icmp_count_out(net_namespace* ns, int type)
{
    if (icmp_counters* c = icmp_stats_of(ns)) {
        c->out_type[type & 0xff]++;
        c->out_msgs++;
    }
}

void __icmp_send(skbuff* skb_in, int type, int code, u32 info, const ipv4_options* opt)
{
    ipv4_route* rt = skb_route(skb_in);
    if (!rt)
        return;
    net_namespace* ns = rt->dst.netdev ? netdev_namespace(rt->dst.netdev)
                                       : skb_in->dev ? netdev_namespace(skb_in->dev) : nullptr;
    if (!ns)
        return;

    u8* nh = skb_network_header(skb_in);
    if (nh < skb_in->head || nh + IPV4_HDR_LEN > skb_in->tail)
        return;
    const ipv4_hdr* iph = reinterpret_cast<const ipv4_hdr*>(nh);

    // No errors about link-layer broadcasts, broadcast or multicast routes, later fragments.
    if (skb_in->hdr.pkttype != PKT_HOST)
        return;
    if (rt->route_flags & (ROUTE_F_BROADCAST | ROUTE_F_MULTICAST))
        return;
    if (iph->frag_off & cpu_to_be16(IP_OFFSET))
        return;

    // No errors about errors.
    if (icmp_is_error_type(type) && iph->protocol == IPPROTO_ICMP) {
        u8 inner_type;
        int off = int(nh - skb_in->data) + iph->ihl() * 4;
        if (skb_copy_bits(skb_in, off, &inner_type, 1) < 0)
            return;
        if (inner_type > ICMP_MSG_LAST || icmp_type_table[inner_type].error)
            return;
    }

    icmp_message_builder b{};
    local_bh_disable();
    bool from_loopback = skb_in->dev && (skb_in->dev->flags & IFACE_LOOPBACK);
    if (!from_loopback && !icmp_type_global_allow(ns, type, code)) {
        local_bh_enable();
        return;
    }

    u32 saddr = 0;
    if (rt->route_flags & ROUTE_F_LOCAL) {
        saddr = iph->daddr;
    } else if (rt->is_input && ns->ipv4.sysctl_icmp_errors_use_inbound_ifaddr) {
        int iif = rt->input_ifindex ? rt->input_ifindex : skb_in->hdr.iif;
        rcu_read_lock();
        if (net_device* dev = dev_get_by_index_rcu(ns, iif))
            saddr = inet_select_addr(dev, 0, RT_SCOPE_LINK);
        rcu_read_unlock();
    }

    u8 tos = icmp_is_error_type(type) ? u8((iph->tos & IPTOS_TOS_MASK) | 0xc0) : iph->tos;
    u32 mark = ns->ipv4.sysctl_fwmark_reflect ? skb_in->hdr.mark : 0;

    ipv4_options none{};
    if (ip_options_build_echo(ns, &b.replyopts.opt, skb_in, opt ? opt : &none)) {
        local_bh_enable();
        return;
    }
    b.hdr.type = u8(type);
    b.hdr.code = u8(code);
    b.hdr.un.rest = cpu_to_be32(info);
    b.skb = skb_in;
    b.offset = int(nh - skb_in->data);

    ipv4_flow fl{};
    ipv4_route* out = icmp_error_route(ns, skb_in, iph, &fl, saddr, tos, mark, type, code, &b.replyopts.opt);
    if (!out || IS_ERR(out)) {
        local_bh_enable();
        return;
    }
    if (icmp_peer_rate_allow(ns, out, &fl, type, code)) {
        unsigned mtu = out->dst.family_ops && out->dst.family_ops->path_mtu
                           ? out->dst.family_ops->path_mtu(&out->dst) : out->dst.netdev->mtu;
        if (mtu > ICMP_ERROR_MAX_LEN)
            mtu = ICMP_ERROR_MAX_LEN;
        int room = int(mtu) - int(IPV4_HDR_LEN) - b.replyopts.opt.optlen - int(ICMP_HEADER_LEN);
        int quoted = int(skb_in->len) - b.offset;
        b.data_len = quoted < room ? quoted : (room > 0 ? room : 0);
        b.head_len = ICMP_HEADER_LEN;
        if (!fl.saddr)
            fl.saddr = cpu_to_be32(ICMP_DUMMY_SOURCE);
        icmp_push_frames(ns, &b, &fl, tos, mark, out);
    }
    dst_release(&out->dst);
    local_bh_enable();
}

void icmp_send(skbuff* skb, int type, int code, u32 info)
{
    __icmp_send(skb, type, code, info, &ipv4_cb(skb)->opt);
}

void icmp_ndo_send(skbuff* skb, int type, int code, u32 info)
{
    // Address translation joins with connection tracking; until then no packet was translated.
    ipv4_options none{};
    __icmp_send(skb, type, code, info, &none);
}

namespace {

// Hands an error to raw sockets and the protocol it quotes; `skb->data` is at the quoted header.
void icmp_deliver_to_protocol(skbuff* skb, u32 info)
{
    net_namespace* ns = netdev_namespace(skb->dev);
    const ipv4_hdr* iph = reinterpret_cast<const ipv4_hdr*>(skb->data);
    if (!pskb_may_pull(skb, iph->ihl() * 4 + 8)) {
        icmp_count(ns, &icmp_counters::in_errors);
        return;
    }
    iph = reinterpret_cast<const ipv4_hdr*>(skb->data);
    raw_deliver_icmp_error(skb, iph->protocol, info);
    rcu_read_lock();
    const inet_protocol* ipprot = rcu_dereference(inet_protos[iph->protocol]);
    if (ipprot && ipprot->err_handler)
        ipprot->err_handler(skb, info);
    rcu_read_unlock();
}

bool icmp_unreach(skbuff* skb)
{
    net_namespace* ns = netdev_namespace(skb->dev);
    const icmp_header* icmph = reinterpret_cast<const icmp_header*>(skb_transport_header(skb));
    if (!pskb_may_pull(skb, IPV4_HDR_LEN)) {
        icmp_count(ns, &icmp_counters::in_errors);
        return false;
    }
    icmph = reinterpret_cast<const icmp_header*>(skb_transport_header(skb));
    const ipv4_hdr* iph = reinterpret_cast<const ipv4_hdr*>(skb->data);
    if (iph->ihl() < 5) {
        icmp_count(ns, &icmp_counters::in_errors);
        return false;
    }
    u32 info = 0;
    switch (icmph->type) {
    case ICMP_MSG_UNREACHABLE:
        if ((icmph->code & 15) == ICMP_UNREACH_NEEDS_FRAG) {
            switch (ns->ipv4.sysctl_ip_no_pmtu_disc) {
            case 0:
                info = be16_to_cpu(icmph->un.frag.mtu);
                break;
            case 2:
                return true;
            case 3: {
                const inet_protocol* p = rcu_dereference(inet_protos[iph->protocol]);
                if (!p || !p->icmp_strict_tag_validation)
                    return true;
                info = be16_to_cpu(icmph->un.frag.mtu);
                break;
            }
            default:
                break;
            }
        }
        if (icmph->code > ICMP_UNREACH_CODE_LAST)
            return true;
        break;
    case ICMP_MSG_PARAM_PROBLEM:
        info = icmph->un.pointer;
        break;
    case ICMP_MSG_TIME_EXCEEDED:
        icmp_count(ns, &icmp_counters::in_time_excds);
        if (icmph->code == ICMP_EXCEEDED_REASSEMBLY)
            return true;
        break;
    default:
        break;
    }
    if (!ns->ipv4.sysctl_icmp_ignore_bogus_error_responses &&
        inet_addr_type_dev_table(ns, skb->dev, iph->daddr) == RTN_BROADCAST) {
        if (net_ratelimit()) {
            u32 src = be32_to_cpu(ip_hdr(skb)->saddr), dst = be32_to_cpu(iph->daddr);
            pr_warn("icmp: %u.%u.%u.%u sent an invalid ICMP type %u, code %u error to a broadcast: "
                    "%u.%u.%u.%u on %s\n",
                    src >> 24, (src >> 16) & 0xff, (src >> 8) & 0xff, src & 0xff, icmph->type, icmph->code,
                    dst >> 24, (dst >> 16) & 0xff, (dst >> 8) & 0xff, dst & 0xff, skb->dev->name);
        }
        return true;
    }
    icmp_deliver_to_protocol(skb, info);
    return true;
}

bool icmp_redirect(skbuff* skb)
{
    net_namespace* ns = netdev_namespace(skb->dev);
    if (skb->len < IPV4_HDR_LEN) {
        icmp_count(ns, &icmp_counters::in_errors);
        return false;
    }
    if (!pskb_may_pull(skb, IPV4_HDR_LEN))
        return false;
    const icmp_header* icmph = reinterpret_cast<const icmp_header*>(skb_transport_header(skb));
    icmp_deliver_to_protocol(skb, be32_to_cpu(icmph->un.gateway));
    return true;
}

bool icmp_echo(skbuff* skb)
{
    net_namespace* ns = netdev_namespace(skb->dev);
    if (ns->ipv4.sysctl_icmp_echo_ignore_all)
        return true;
    icmp_message_builder b{};
    memcpy(&b.hdr, skb_transport_header(skb), ICMP_HEADER_LEN);
    b.hdr.type = ICMP_MSG_ECHO_REPLY;
    b.skb = skb;
    b.offset = 0;
    b.data_len = int(skb->len);
    b.head_len = ICMP_HEADER_LEN;
    icmp_send_reply(ns, &b, skb);
    return true;
}

bool icmp_timestamp(skbuff* skb)
{
    net_namespace* ns = netdev_namespace(skb->dev);
    if (skb->len < 4) {
        icmp_count(ns, &icmp_counters::in_errors);
        return false;
    }
    icmp_message_builder b{};
    b.times[1] = inet_current_timestamp();
    b.times[2] = b.times[1];
    if (skb_copy_bits(skb, 0, &b.times[0], 4) < 0)
        return false;
    memcpy(&b.hdr, skb_transport_header(skb), ICMP_HEADER_LEN);
    b.hdr.type = ICMP_MSG_TIMESTAMP_REPLY;
    b.hdr.code = 0;
    b.skb = skb;
    b.offset = 0;
    b.data_len = 0;
    b.head_len = ICMP_HEADER_LEN + 12;
    icmp_send_reply(ns, &b, skb);
    return true;
}

bool icmp_checksum_ok(skbuff* skb)
{
    if (skb_csum_unnecessary(skb))
        return true;
    if (skb->hdr.ip_summed == CSUM_COMPLETE && !csum_fold(skb->hdr.csum))
        return true;
    return csum_fold(skb_checksum(skb, 0, int(skb->len), 0)) == 0;
}

}  // namespace

int icmp_receive(skbuff* skb)
{
    // The protocol record skips the IP layer's policy check: an error about a packet we sent
    // may come back through an association whose policy would refuse it in clear.
    if (!xfrm_icmp_policy_check(skb, ICMP_HEADER_LEN, IPV4_HDR_LEN, AF_INET)) {
        kfree_skb(skb);
        return 1;
    }
    net_namespace* ns = netdev_namespace(skb->dev);
    ipv4_route* rt = skb_route(skb);
    icmp_count(ns, &icmp_counters::in_msgs);

    if (!icmp_checksum_ok(skb)) {
        icmp_count(ns, &icmp_counters::in_csum_errors);
    } else if (pskb_may_pull(skb, ICMP_HEADER_LEN)) {
        skb_reset_transport_header(skb);
        const icmp_header* icmph = reinterpret_cast<const icmp_header*>(skb->data);
        u8 type = icmph->type;
        skb_pull(skb, ICMP_HEADER_LEN);
        if (icmp_counters* c = icmp_stats_of(ns))
            c->in_type[type]++;
        bool dropped = type > ICMP_MSG_LAST;
        if (!dropped && rt && (rt->route_flags & (ROUTE_F_BROADCAST | ROUTE_F_MULTICAST))) {
            if ((type == ICMP_MSG_ECHO_REQUEST || type == ICMP_MSG_TIMESTAMP) &&
                ns->ipv4.sysctl_icmp_echo_ignore_broadcasts)
                dropped = true;
            else if (type != ICMP_MSG_ECHO_REQUEST && type != ICMP_MSG_TIMESTAMP &&
                     type != ICMP_MSG_MASK_REQUEST && type != ICMP_MSG_MASK_REPLY)
                dropped = true;
        }
        if (!dropped) {
            if (icmp_type_table[type].handler(skb)) {
                consume_skb(skb);
                return 0;
            }
            kfree_skb(skb);
            return 1;
        }
    }
    icmp_count(ns, &icmp_counters::in_errors);
    kfree_skb(skb);
    return 1;
}

int icmp_error_handler(skbuff* skb, u32 info)
{
    const ipv4_hdr* iph = reinterpret_cast<const ipv4_hdr*>(skb->data);
    int offset = iph->ihl() * 4;
    const icmp_header* icmph = reinterpret_cast<const icmp_header*>(skb->data + offset);
    net_namespace* ns = netdev_namespace(skb->dev);
    // Errors about other messages (echo requests) belong to ping sockets.
    if (icmph->type != ICMP_MSG_ECHO_REPLY) {
        ping_err(skb, offset, info);
        return 0;
    }
    const icmp_header* outer = reinterpret_cast<const icmp_header*>(skb_transport_header(skb));
    if (outer->type == ICMP_MSG_UNREACHABLE && outer->code == ICMP_UNREACH_NEEDS_FRAG)
        ipv4_update_pmtu(skb, ns, info, 0, IPPROTO_ICMP);
    else if (outer->type == ICMP_MSG_REDIRECT)
        ipv4_redirect(skb, ns, 0, IPPROTO_ICMP);
    return 0;
}

int icmp_net_init(net_namespace* ns)
{
    auto* stats = static_cast<icmp_counters*>(kzalloc(sizeof(icmp_counters), GFP_KERNEL));
    if (!stats)
        return -ENOMEM;
    ipv4_net_state& v4 = ns->ipv4;
    v4.icmp_stats = stats;
    v4.sysctl_icmp_echo_ignore_all = 0;
    v4.sysctl_icmp_echo_ignore_broadcasts = 1;
    v4.sysctl_icmp_ignore_bogus_error_responses = 1;
    v4.sysctl_icmp_ratelimit = 250;
    v4.sysctl_icmp_ratemask = 0x1818;
    v4.sysctl_icmp_errors_use_inbound_ifaddr = 0;
    v4.sysctl_ip_default_ttl = IPDEFTTL;
    v4.sysctl_ip_forward_update_priority = 1;
    return 0;
}

void icmp_net_exit(net_namespace* ns)
{
    kfree(ns->ipv4.icmp_stats);
    ns->ipv4.icmp_stats = nullptr;
}

pernet_ops icmp_pernet_ops = {
    .init = icmp_net_init,
    .exit = icmp_net_exit,
};

const inet_protocol icmp_protocol = {
    .handler = icmp_receive,
    .err_handler = icmp_error_handler,
    .no_policy = 1,
    .netns_ok = 1,
};

int icmp_start_up()
{
    spin_lock_init(&icmp_global.lock);
    int err = register_pernet_subsys(&icmp_pernet_ops);
    if (err) {
        pr_crit("icmp: cannot set up the namespaces' ICMP state\n");
        return err;
    }
    err = inet_add_protocol(&icmp_protocol, IPPROTO_ICMP);
    if (err)
        pr_crit("icmp: cannot add the protocol\n");
    return err;
}

}  // namespace varnu
