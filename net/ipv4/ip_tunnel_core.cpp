// What IPv4 tunnel devices share: sending inside an outer IPv4 header, stripping a tunnel
// header on receive, the offload preparation, the counters, the reply metadata, and the
// lightweight-tunnel types 2 (IPv4) and 4 (IPv6) by which routes carry tunnel information.
#include <net/inetpeer.h>
#include <net/ip.h>
#include <net/ip_output.h>
#include <net/ip_tunnels.h>
#include <net/lwtunnel.h>
#include <net/netlink.h>
#include <net/route.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/byteorder.h>
#include <varnu/etherdevice.h>
#include <varnu/export.h>
#include <varnu/if_ether.h>
#include <varnu/jump_label.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

const ip_tunnel_encap_ops* iptun_encaps[MAX_IPTUN_ENCAP_OPS];
const ip_tunnel_encap_ops* ip6tun_encaps[MAX_IPTUN_ENCAP_OPS];
EXPORT_SYMBOL(iptun_encaps);
EXPORT_SYMBOL(ip6tun_encaps);

DEFINE_STATIC_KEY_FALSE(ip_tunnel_metadata_cnt);

namespace {

// The tunnel segmentation kinds a strip removes from a packet's segmentation type.
constexpr u32 GSO_GRE = 0x40;
constexpr u32 GSO_GRE_CSUM = 0x80;
constexpr u32 GSO_IPIP6 = 0x200;
constexpr u32 GSO_UDP_TUNNEL = 0x400;
constexpr u32 GSO_UDP_TUNNEL_CSUM = 0x800;
constexpr u32 TUNNEL_GSO_TYPES = GSO_GRE | GSO_GRE_CSUM | GSO_IPIP4 | GSO_IPIP6 | GSO_UDP_TUNNEL | GSO_UDP_TUNNEL_CSUM;


metadata_entry* metadata_of(const skbuff* skb)
{
    dst* d = skb_dst(skb);
    if (!d || !(d->flags & DST_IS_METADATA))
        return nullptr;
    return container_of(d, &metadata_entry::dst);
}

// Switching a key before static branches may be switched is a start-up ordering fault.
void count_metadata_user(int delta, const char* op)
{
    if (!static_key_initialized)
        pr_warn("%s(): static key '%pS' used before call to jump_label_init()\n", op, &ip_tunnel_metadata_cnt);
    if (delta > 0)
        atomic_inc(&ip_tunnel_metadata_cnt.enabled);
    else
        atomic_dec(&ip_tunnel_metadata_cnt.enabled);
}

int unshare_header(skbuff* skb, gfp_t gfp)
{
    return skb_header_cloned(skb) ? pskb_expand_head(skb, 0, 0, gfp) : 0;
}

}  // namespace

iptunnel_info_record* skb_tunnel_info(const skbuff* skb)
{
    metadata_entry* md = metadata_of(skb);
    return md && md->type == METADATA_IP_TUNNEL ? &md->u.tun_info : nullptr;
}

const u8* ip_tunnel_info_opts(const iptunnel_info_record* info)
{
    // The record is the first member of the entry's union, which sits at a fixed place.
    auto* md = reinterpret_cast<const metadata_entry*>(reinterpret_cast<const u8*>(info) -
                                                       __builtin_offsetof(metadata_entry, u));
    return md->options;
}

void ip_tunnel_need_metadata() { count_metadata_user(1, "static_key_slow_inc"); }
EXPORT_SYMBOL(ip_tunnel_need_metadata);
void ip_tunnel_unneed_metadata() { count_metadata_user(-1, "static_key_slow_dec"); }
EXPORT_SYMBOL(ip_tunnel_unneed_metadata);

void iptunnel_xmit(sock* sk, ipv4_route* rt, skbuff* skb, u32 src, u32 dst, u8 proto, u8 tos,
                   u8 ttl, u16 df, bool xnet)
{
    int pkt_len = int(skb->len) - int(skb->head + skb->hdr.inner_net_off - skb->data);
    net_namespace* ns = netdev_namespace(rt->dst.netdev);
    net_device* dev = skb->dev;

    skb_scrub_packet(skb, xnet);
    if (!skb->hdr.hash_l4)
        skb->hdr.hash = 0;
    skb->dst_ref = reinterpret_cast<unsigned long>(&rt->dst);  // the route's reference passes here
    memset(ipv4_cb(skb), 0, sizeof(ipv4_skb_cb));

    skb_push(skb, IPV4_HDR_LEN);
    skb_reset_network_header(skb);
    ipv4_hdr* iph = ip_hdr(skb);
    iph->ver_ihl = 0x45;
    iph->frag_off = ip_dst_mtu_locked(&rt->dst) ? 0 : df;
    iph->protocol = proto;
    iph->tos = tos;
    iph->daddr = dst;
    iph->saddr = src;
    iph->ttl = ttl;
    u16 segs = skb_is_gso(skb) ? skb_shinfo(skb)->gso_segs : 1;
    __ip_select_ident(ns, iph, segs ? segs : 1);

    int err = ip_local_out(ns, sk, skb);
    if (!dev)
        return;
    if (err != 0 && err != NET_XMIT_CN)
        pkt_len = 0;
    if (pkt_len > 0) {
        if (tunnel_stats* ts = dev->tstats) {
            write_seqcount_begin(&ts->seq);
            ts->tx_packets++;
            ts->tx_bytes += u64(pkt_len);
            write_seqcount_end(&ts->seq);
        }
    } else if (pkt_len == 0) {
        dev->stats.tx_dropped++;
    } else {
        dev->stats.tx_errors++;
        dev->stats.tx_aborted_errors++;
    }
}
EXPORT_SYMBOL(iptunnel_xmit);

int __iptunnel_pull_header(skbuff* skb, int hdr_len, u16 inner_proto, bool raw_proto, bool xnet)
{
    if (!pskb_may_pull(skb, unsigned(hdr_len)))
        return -ENOMEM;
    skb_pull_rcsum(skb, unsigned(hdr_len));

    if (!raw_proto && inner_proto == cpu_to_be16(ETH_TYPE_TEB)) {
        if (!pskb_may_pull(skb, ETH_HEADER_LEN))
            return -ENOMEM;
        u16 type = get_unaligned_be16(skb->data + 12);
        skb->hdr.proto = cpu_to_be16(type >= ETH_TYPE_MIN ? type : ETH_TYPE_8022);
    } else {
        skb->hdr.proto = inner_proto;
    }

    if (!skb->hdr.hash_l4)
        skb->hdr.hash = 0;
    skb->hdr.vlan_tagged = 0;
    skb->hdr.vlan_tag = 0;
    skb->hdr.vlan_tpid = 0;
    skb->queue_index = 0;
    skb_scrub_packet(skb, xnet);

    if (skb_is_gso(skb)) {
        int err = unshare_header(skb, GFP_ATOMIC);
        if (err)
            return err;
        skb_shinfo(skb)->gso_type &= ~TUNNEL_GSO_TYPES;
    }
    skb->hdr.encapsulated = 0;
    return 0;
}
EXPORT_SYMBOL(__iptunnel_pull_header);

metadata_entry* iptunnel_metadata_reply(metadata_entry* md, gfp_t flags)
{
    if (!md || md->type != METADATA_IP_TUNNEL || (md->u.tun_info.mode & IP_TUNNEL_INFO_TX))
        return nullptr;
    metadata_entry* res = metadata_dst_alloc(0, METADATA_IP_TUNNEL, flags);
    if (!res)
        return nullptr;
    const iptunnel_info_record* src = &md->u.tun_info;
    iptunnel_info_record* dst = &res->u.tun_info;
    const ip_tunnel_key* sk = tunnel_key(src);
    ip_tunnel_key* dk = tunnel_key(dst);
    dk->tun_id = sk->tun_id;
    if (src->mode & IP_TUNNEL_INFO_IPV6)
        memcpy(dk->u.ipv6.dst, sk->u.ipv6.src, 16);
    else
        dk->u.ipv4.dst = sk->u.ipv4.src;
    dk->tun_flags = sk->tun_flags;
    dst->mode = src->mode | IP_TUNNEL_INFO_TX;
    return res;
}
EXPORT_SYMBOL(iptunnel_metadata_reply);

int iptunnel_handle_offloads(skbuff* skb, u32 gso_type_mask)
{
    if (!skb->hdr.encapsulated) {
        skb->hdr.inner_mac_off = skb->hdr.mac_off;
        skb->hdr.inner_net_off = skb->hdr.net_off;
        skb->hdr.inner_trans_off = skb->hdr.trans_off;
        skb->hdr.encapsulated = 1;
    }
    if (skb_is_gso(skb)) {
        int err = unshare_header(skb, GFP_ATOMIC);
        if (err)
            return err;
        skb_shinfo(skb)->gso_type |= gso_type_mask;
        return 0;
    }
    if (skb->hdr.ip_summed != CSUM_PARTIAL) {
        skb->hdr.ip_summed = CSUM_NONE;
        skb->hdr.encapsulated = 0;
    }
    return 0;
}
EXPORT_SYMBOL(iptunnel_handle_offloads);

void ip_tunnel_get_stats64(net_device* dev, device_stats64* totals)
{
    netdev_stats_to_stats64(totals, &dev->stats);
    tunnel_stats* ts = dev->tstats;
    if (!ts)
        return;
    u64 rx_packets, rx_bytes, tx_packets, tx_bytes;
    unsigned start;
    do {
        start = read_seqcount_begin(&ts->seq);
        rx_packets = ts->rx_packets;
        rx_bytes = ts->rx_bytes;
        tx_packets = ts->tx_packets;
        tx_bytes = ts->tx_bytes;
    } while (read_seqcount_retry(&ts->seq, start));
    totals->rx_packets += rx_packets;
    totals->rx_bytes += rx_bytes;
    totals->tx_packets += tx_packets;
    totals->tx_bytes += tx_bytes;
}
EXPORT_SYMBOL(ip_tunnel_get_stats64);

u16 ip_tunnel_parse_protocol(const skbuff* skb)
{
    const u8* nh = skb_network_header(skb);
    if (nh >= skb->head && nh + 20 <= skb->tail && (nh[0] >> 4) == 4)
        return cpu_to_be16(ETH_TYPE_IPV4);
    if (nh >= skb->head && nh + 40 <= skb->tail && (nh[0] >> 4) == 6)
        return cpu_to_be16(ETH_TYPE_IPV6);
    return 0;
}
EXPORT_SYMBOL(ip_tunnel_parse_protocol);

const header_ops ip_tunnel_header_ops = {
    .create = nullptr,
    .parse = nullptr,
    .cache = nullptr,
    .cache_update = nullptr,
    .validate = nullptr,
    .parse_protocol = ip_tunnel_parse_protocol,
};
EXPORT_SYMBOL(ip_tunnel_header_ops);

// ---- lightweight tunnels ----

namespace {

enum : int {
    LWT_IP_ID = 1,
    LWT_IP_DST = 2,
    LWT_IP_SRC = 3,
    LWT_IP_TTL = 4,
    LWT_IP_TOS = 5,
    LWT_IP_FLAGS = 6,
    LWT_IP_PAD = 7,
    LWT_IP_MAX = 7,
};

constexpr auto make_policy(u16 addr_len)
{
    struct table {
        nla_policy_entry e[LWT_IP_MAX + 1];
    } t{};
    t.e[LWT_IP_ID] = nla_policy_of(NLA_KIND_U64);
    t.e[LWT_IP_DST] = addr_len == 4 ? nla_policy_of(NLA_KIND_U32) : nla_policy_of(NLA_KIND_BINARY, addr_len);
    t.e[LWT_IP_SRC] = t.e[LWT_IP_DST];
    t.e[LWT_IP_TTL] = nla_policy_of(NLA_KIND_U8);
    t.e[LWT_IP_TOS] = nla_policy_of(NLA_KIND_U8);
    t.e[LWT_IP_FLAGS] = nla_policy_of(NLA_KIND_U16);
    return t;
}
constexpr auto ip_lwt_policy = make_policy(4);
constexpr auto ip6_lwt_policy = make_policy(16);

iptunnel_info_record* lwt_info(lwtunnel_state* ts) { return reinterpret_cast<iptunnel_info_record*>(ts->data); }

int lwt_build(nla_header* attr, const nla_policy_entry* policy, u16 type, bool ipv6, lwtunnel_state** out,
              nl_ext_ack* extack)
{
    nla_header* tb[LWT_IP_MAX + 1];
    int err = nla_parse_nest_liberal(tb, LWT_IP_MAX, attr, policy, extack);
    if (err < 0)
        return err;
    // An IPv6 address attribute must carry the whole address.
    if (ipv6) {
        if ((tb[LWT_IP_DST] && nla_payload_len(tb[LWT_IP_DST]) < 16) ||
            (tb[LWT_IP_SRC] && nla_payload_len(tb[LWT_IP_SRC]) < 16))
            return -EINVAL;
    }
    lwtunnel_state* ts = lwtunnel_state_alloc(int(sizeof(iptunnel_info_record)));
    if (!ts)
        return -ENOMEM;
    ts->type = type;
    iptunnel_info_record* info = lwt_info(ts);
    if (!ipv6) {
        err = dst_cache_init(&info->route_cache, GFP_KERNEL);
        if (err) {
            kfree(ts);  // never handed out: no operations to run on it
            return err;
        }
    }
    ip_tunnel_key* key = tunnel_key(info);
    if (tb[LWT_IP_ID])
        key->tun_id = nla_read_u64(tb[LWT_IP_ID]);
    if (ipv6) {
        if (tb[LWT_IP_DST])
            memcpy(key->u.ipv6.dst, nla_payload(tb[LWT_IP_DST]), 16);
        if (tb[LWT_IP_SRC])
            memcpy(key->u.ipv6.src, nla_payload(tb[LWT_IP_SRC]), 16);
    } else {
        if (tb[LWT_IP_DST])
            key->u.ipv4.dst = nla_read_u32(tb[LWT_IP_DST]);
        if (tb[LWT_IP_SRC])
            key->u.ipv4.src = nla_read_u32(tb[LWT_IP_SRC]);
    }
    if (tb[LWT_IP_TTL])
        key->ttl = nla_read_u8(tb[LWT_IP_TTL]);
    if (tb[LWT_IP_TOS])
        key->tos = nla_read_u8(tb[LWT_IP_TOS]);
    if (tb[LWT_IP_FLAGS])
        key->tun_flags = nla_read_u16(tb[LWT_IP_FLAGS]);
    info->mode = ipv6 ? (IP_TUNNEL_INFO_TX | IP_TUNNEL_INFO_IPV6) : IP_TUNNEL_INFO_TX;
    info->options_len = 0;
    *out = ts;
    return 0;
}

int iptun_lwt_build(nla_header* attr, unsigned, const void*, lwtunnel_state** ts, nl_ext_ack* extack)
{
    return lwt_build(attr, ip_lwt_policy.e, LWTUNNEL_ENCAP_IP, false, ts, extack);
}

int ip6tun_lwt_build(nla_header* attr, unsigned, const void*, lwtunnel_state** ts, nl_ext_ack* extack)
{
    return lwt_build(attr, ip6_lwt_policy.e, LWTUNNEL_ENCAP_IP6, true, ts, extack);
}

void iptun_lwt_destroy(lwtunnel_state* ts) { dst_cache_destroy(&lwt_info(ts)->route_cache); }

int lwt_fill(skbuff* skb, lwtunnel_state* ts, bool ipv6)
{
    const ip_tunnel_key* key = tunnel_key(lwt_info(ts));
    u64 id = key->tun_id;
    if (nla_put_64bit(skb, LWT_IP_ID, 8, &id, LWT_IP_PAD))
        return -ENOMEM;
    if (ipv6) {
        if (nla_put(skb, LWT_IP_DST, 16, key->u.ipv6.dst) || nla_put(skb, LWT_IP_SRC, 16, key->u.ipv6.src))
            return -ENOMEM;
    } else if (nla_put_word(skb, LWT_IP_DST, key->u.ipv4.dst) || nla_put_word(skb, LWT_IP_SRC, key->u.ipv4.src)) {
        return -ENOMEM;
    }
    if (nla_put_byte(skb, LWT_IP_TOS, key->tos) || nla_put_byte(skb, LWT_IP_TTL, key->ttl) ||
        nla_put_half(skb, LWT_IP_FLAGS, key->tun_flags))
        return -ENOMEM;
    return 0;
}

int iptun_lwt_fill(skbuff* skb, lwtunnel_state* ts) { return lwt_fill(skb, ts, false); }
int ip6tun_lwt_fill(skbuff* skb, lwtunnel_state* ts) { return lwt_fill(skb, ts, true); }

// The attributes' sizes without the id's padding.
int iptun_lwt_size(lwtunnel_state*) { return nla_space(8) + 2 * nla_space(4) + 3 * nla_space(2); }
int ip6tun_lwt_size(lwtunnel_state*) { return nla_space(8) + 2 * nla_space(16) + 3 * nla_space(2); }

int iptun_lwt_compare(lwtunnel_state* a, lwtunnel_state* b)
{
    return memcmp(lwt_info(a)->key, lwt_info(b)->key, sizeof(ip_tunnel_key));
}

const lwtunnel_encap_ops ip_tun_lwt_ops = {
    .build_state = iptun_lwt_build,
    .destroy_state = iptun_lwt_destroy,
    .output = nullptr,
    .input = nullptr,
    .fill_encap = iptun_lwt_fill,
    .get_encap_size = iptun_lwt_size,
    .cmp_encap = iptun_lwt_compare,
    .xmit = nullptr,
    .owner = nullptr,
};

const lwtunnel_encap_ops ip6_tun_lwt_ops = {
    .build_state = ip6tun_lwt_build,
    .destroy_state = nullptr,
    .output = nullptr,
    .input = nullptr,
    .fill_encap = ip6tun_lwt_fill,
    .get_encap_size = ip6tun_lwt_size,
    .cmp_encap = iptun_lwt_compare,
    .xmit = nullptr,
    .owner = nullptr,
};

}  // namespace

int ip_tunnel_core_init()
{
    lwtunnel_encap_add_ops(&ip_tun_lwt_ops, LWTUNNEL_ENCAP_IP);
    lwtunnel_encap_add_ops(&ip6_tun_lwt_ops, LWTUNNEL_ENCAP_IP6);
    return 0;
}

}  // namespace varnu
