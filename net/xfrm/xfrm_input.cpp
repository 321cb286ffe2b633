// IPsec input: removes the transforms from a received packet, nested ones in one loop, and
// records every association used in the packet's security path for the policy check.
//
// A family's receive glue hands the packet over with its transport header at the ESP, AH or
// IPComp header and the outer family and destination offset in XFRM_INPUT_CB. Per-association
// checks and counters are taken under the association's lock, which is not held while the
// type's `input` runs (it may finish asynchronously and come back through xfrm_input_resume).
// Tunnel-mode results enter the stack again through the GRO cells of the IPsec device;
// transport-mode results through the family's `transport_finish`.
#include <net/xfrm_io.h>

#include <net/dst.h>
#include <net/gro_cells.h>
#include <net/ip.h>
#include <net/ip_output.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <net/nf_conntrack.h>
#include <net/xfrm.h>
#include <varnu/bug.h>
#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/if_ether.h>
#include <varnu/interrupt.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>
#include <varnu/socket.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>
#include <uapi/varnu/in.h>

namespace varnu {

namespace {

constexpr u8 BEET_PSEUDO_HEADER = 94;  // the BEET pseudo-header protocol

spinlock xfrm_input_afinfo_lock;
const xfrm_input_afinfo* xfrm_input_afinfo_table[XFRM_INPUT_FAMILY_SLOTS];

// The IPsec device whose GRO cells take decapsulated packets, and the reinjection queue.
net_device* xfrm_napi_dev;
gro_cells xfrm_gro_cells;
tasklet xfrm_trans_tasklet;
skb_list xfrm_trans_queue_list;

// The finishing function of a queued packet, kept in its control block behind the family's.
struct xfrm_trans_cb {
    int (*finish)(net_namespace* net, sock* sk, skbuff* skb);
};
// The record starts XFRM_CB_OFFSET bytes into the control block, so writing it leaves the family's
// own bytes in front untouched. The assertion below stops the build if it would run past the
// block's end.
xfrm_trans_cb* XFRM_TRANS_SKB_CB(skbuff* skb)
{
    return reinterpret_cast<xfrm_trans_cb*>(skb->control + XFRM_CB_OFFSET);
}
static_assert(XFRM_CB_OFFSET + sizeof(xfrm_trans_cb) <= sizeof(skbuff::control));

struct beet_phdr {
    u8 nexthdr;
    u8 hdrlen;
    u8 padlen;
    u8 reserved;
};

constexpr u8 ECN_MASK = 3;
constexpr u8 ECN_CE = 3;

void secpath_reset(skbuff* skb)
{
    if (skb_sec_path(skb))
        __skb_ext_del(skb, SKB_EXT_SEC_PATH);
}

// The head is about to be written: a clone gets its own copy, and `room` bytes must fit in front.
int make_head_writable(skbuff* skb, unsigned room)
{
    // With a room of 34 bytes and a headroom of 30, the head grows by 4. A clone with enough
    // headroom is still expanded, by 0, because that gives it a private copy. The buffer may move,
    // so callers take their header pointers after this call.
    int nhead = int(room) - int(skb_headroom(skb));
    if (nhead < 0)
        nhead = 0;
    if (!nhead && !skb_cloned(skb))
        return 0;
    return pskb_expand_head(skb, nhead, 0, GFP_ATOMIC);
}

// The link-layer header goes in front of the new network header (decapsulation moved it).
void mac_header_rebuild(skbuff* skb, u16 proto)
{
    // The link header is moved only if it fits between the buffer's start and the network header.
    // Otherwise the MAC offset is set to the network offset, which leaves a link header of zero
    // length.
    unsigned mac_len = skb->link_hdr_len;
    if (skb_mac_header_was_set(skb) && mac_len) {
        u8* old_mac = skb_mac_header(skb);
        u8* new_mac = skb_network_header(skb) - mac_len;
        if (new_mac >= skb->head) {
            memmove(new_mac, old_mac, mac_len);
            skb->hdr.mac_off = u16(new_mac - skb->head);
            // The last two bytes of the link header carry the packet's type.
            put_unaligned_be16(proto, new_mac + mac_len - 2);
            return;
        }
    }
    skb->hdr.mac_off = skb->hdr.net_off;
}

u8 ecn_of(u8 dsfield) { return dsfield & ECN_MASK; }

// Tunnel mode, IPv4 inside.
int mode_tunnel_input4(xfrm_state* x, skbuff* skb)
{
    xfrm_mode_skb_cb* m = XFRM_MODE_SKB_CB(skb);
    if (m->protocol != IPPROTO_IPIP || !pskb_may_pull(skb, IPV4_HDR_LEN))
        return -EINVAL;
    if (int err = make_head_writable(skb, 0))
        return err;
    auto* inner = reinterpret_cast<ipv4_hdr*>(skb->data);
    u8 outer_tos = m->tos;
    bool changed = false;
    // The outer DSCP replaces the inner one while the inner ECN bits stay. With outer 0xbb and
    // inner 0x01 this gives 0xb9, and the congestion step below then turns it into 0xbb.
    if (x->props.flags & XFRM_STATE_DECAP_DSCP) {
        inner->tos = u8((outer_tos & ~ECN_MASK) | ecn_of(inner->tos));
        changed = true;
    }
    // A congestion mark is carried inward only if the inner ECN field is non-zero. A sender that
    // did not declare ECN support keeps its 0, since its receiver could not react to the mark.
    if (!(x->props.flags & XFRM_STATE_NOECN) && ecn_of(outer_tos) == ECN_CE && ecn_of(inner->tos)) {
        inner->tos |= ECN_CE;
        changed = true;
    }
    if (changed)
        ip_send_check(reinterpret_cast<u8*>(inner));
    skb_reset_network_header(skb);
    mac_header_rebuild(skb, ETH_TYPE_IPV4);
    return 0;
}

// Tunnel mode, IPv6 inside.
int mode_tunnel_input6(xfrm_state* x, skbuff* skb)
{
    xfrm_mode_skb_cb* m = XFRM_MODE_SKB_CB(skb);
    if (m->protocol != IPPROTO_IPV6 || !pskb_may_pull(skb, IPV6_HDR_LEN))
        return -EINVAL;
    if (int err = make_head_writable(skb, 0))
        return err;
    auto* inner = reinterpret_cast<ipv6_hdr*>(skb->data);
    u8 outer_tc = m->tos;
    // The traffic class straddles two bytes, so it is handled as bits 20 to 27 of the first word
    // in host order. For example, 0x60212345 holds class 0x02; a congestion mark makes it 0x03 and
    // the word 0x60312345, with version and flow label kept. IPv6 has no header checksum to redo.
    u32 word = be32_to_cpu(inner->ver_tc_flow);
    u8 tc = u8(word >> 20);
    if (x->props.flags & XFRM_STATE_DECAP_DSCP)
        tc = u8((outer_tc & ~ECN_MASK) | ecn_of(tc));
    if (!(x->props.flags & XFRM_STATE_NOECN) && ecn_of(outer_tc) == ECN_CE && ecn_of(tc))
        tc |= ECN_CE;
    inner->ver_tc_flow = cpu_to_be32((word & ~(0xffu << 20)) | (u32(tc) << 20));
    skb_reset_network_header(skb);
    mac_header_rebuild(skb, ETH_TYPE_IPV6);
    return 0;
}

// BEET packets carry no inner IP header, so one is built from the control block's fields and the
// selector's addresses. IPv4 options travel behind a pseudo-header and end up directly after the
// rebuilt 20 bytes.
int mode_beet_input4(xfrm_state* x, skbuff* skb)
{
    xfrm_mode_skb_cb* m = XFRM_MODE_SKB_CB(skb);
    int optlen = 0;
    if (m->protocol == BEET_PSEUDO_HEADER) {
        if (!pskb_may_pull(skb, sizeof(beet_phdr)))
            return -EINVAL;
        auto* ph = reinterpret_cast<const beet_phdr*>(skb->data);
        // phlen is the pseudo-header with its padding, and optlen is what the stated length leaves
        // for options. With hdrlen 1 and padlen 0, phlen is 4 and optlen is 8 + 8 - 4 = 12; with
        // hdrlen 0 and padlen 4, optlen is 0. A negative value or one that is not a multiple of 4
        // cannot be IPv4 options.
        int phlen = int(sizeof(beet_phdr)) + ph->padlen;
        optlen = ph->hdrlen * 8 + 8 - phlen;
        if (optlen < 0 || (optlen & 3) || optlen > 250)
            return -EINVAL;
        if (!pskb_may_pull(skb, unsigned(phlen)))
            return -EINVAL;
        m->protocol = ph->nexthdr;
        skb_pull(skb, unsigned(phlen));
    }
    if (int err = make_head_writable(skb, IPV4_HDR_LEN + skb->link_hdr_len))
        return err;
    skb_push(skb, IPV4_HDR_LEN);
    skb_reset_network_header(skb);
    auto* iph = ip_hdr(skb);
    // The header length counts 32-bit words: 12 bytes of options give 5 + 3 = 8 and the byte 0x48,
    // no options give 0x45.
    iph->ver_ihl = u8(0x40 | (5 + optlen / 4));
    iph->tos = m->tos;
    iph->tot_len = cpu_to_be16(u16(skb->len));
    iph->id = m->id;
    iph->frag_off = m->frag_off;
    iph->ttl = m->ttl;
    iph->protocol = m->protocol;
    iph->daddr = x->selector.daddr.a4;
    iph->saddr = x->selector.saddr.a4;
    ip_send_check(reinterpret_cast<u8*>(iph));
    skb_set_transport_header(skb, int(IPV4_HDR_LEN) + optlen);
    mac_header_rebuild(skb, ETH_TYPE_IPV4);
    return 0;
}

int mode_beet_input6(xfrm_state* x, skbuff* skb)
{
    xfrm_mode_skb_cb* m = XFRM_MODE_SKB_CB(skb);
    if (int err = make_head_writable(skb, IPV6_HDR_LEN + skb->link_hdr_len))
        return err;
    skb_push(skb, IPV6_HDR_LEN);
    skb_reset_network_header(skb);
    auto* ip6 = ipv6_hdr_of(skb);
    // The flow label has 20 bits, so the upper half of the first byte is masked off: bytes f1 23
    // 45 give 0x12345.
    u32 flow = (u32(m->flow_lbl[0]) << 16 | u32(m->flow_lbl[1]) << 8 | m->flow_lbl[2]) & 0xfffff;
    ip6->ver_tc_flow = cpu_to_be32((6u << 28) | (u32(m->tos) << 20) | flow);
    ip6->payload_len = cpu_to_be16(u16(skb->len - IPV6_HDR_LEN));
    ip6->nexthdr = m->protocol;
    ip6->hop_limit = m->ttl;
    memcpy(&ip6->daddr, x->selector.daddr.bytes, 16);
    memcpy(&ip6->saddr, x->selector.saddr.bytes, 16);
    skb_set_transport_header(skb, IPV6_HDR_LEN);
    mac_header_rebuild(skb, ETH_TYPE_IPV6);
    return 0;
}

// Transport mode: the network header moves up against the payload, closing the transform's gap.
int mode_transport_input(skbuff* skb, unsigned family)
{
    // The transport header has to stand one network-header length before the data, extension
    // headers and options included. With the network header at 100, the transport header at 116
    // and the data at 136, ihl is 20: the header is copied to 116, and 60 bytes of payload give a
    // tot_len of 80.
    int ihl = int(skb->data - skb_transport_header(skb));
    if (ihl < 0)
        return -EINVAL;
    if (skb->hdr.trans_off != skb->hdr.net_off) {
        memmove(skb_transport_header(skb), skb_network_header(skb), unsigned(ihl));
        skb->hdr.net_off = skb->hdr.trans_off;
    }
    if (family == AF_INET)
        ip_hdr(skb)->tot_len = cpu_to_be16(u16(skb->len + unsigned(ihl)));
    else
        ipv6_hdr_of(skb)->payload_len = cpu_to_be16(u16(skb->len + unsigned(ihl) - IPV6_HDR_LEN));
    skb_reset_transport_header(skb);
    return 0;
}

// The inner mode for the packet's next header (an association whose selector leaves the
// family open carries either family inside).
const xfrm_mode* choose_inner_mode(const xfrm_state* x, int nexthdr)
{
    if (x->selector.family != AF_UNSPEC)
        return &x->inner_mode;
    // With an open selector and an IPv4 outer header, next header IPPROTO_IPIP keeps inner_mode,
    // while IPPROTO_IPV6 selects the other family's mode.
    unsigned outer = x->props.family;
    if ((nexthdr == IPPROTO_IPIP && outer == AF_INET) || (nexthdr == IPPROTO_IPV6 && outer == AF_INET6))
        return &x->inner_mode;
    return &x->inner_mode_other_family;
}

int inner_mode_input(xfrm_state* x, skbuff* skb, const xfrm_mode* inner)
{
    switch (inner->encap) {
    case XFRM_MODE_TUNNEL:
    case XFRM_MODE_BEET: {
        // The mode functions read the outer header's values from the control block, so
        // extract_input has to succeed first. Without a record for the outer family the packet
        // fails with -EAFNOSUPPORT.
        int err = -EAFNOSUPPORT;
        rcu_read_lock();
        if (xfrm_state_afinfo* afinfo = xfrm_state_afinfo_get_rcu(x->outer_mode.family))
            err = afinfo->extract_input(x, skb);
        rcu_read_unlock();
        if (err)
            return err;
        // The mode is chosen again from the protocol in the control block as extract_input left
        // it, and replaces the one the caller passed.
        inner = choose_inner_mode(x, XFRM_MODE_SKB_CB(skb)->protocol);
        if (inner->family == AF_INET)
            skb->hdr.proto = cpu_to_be16(ETH_TYPE_IPV4);
        else if (inner->family == AF_INET6)
            skb->hdr.proto = cpu_to_be16(ETH_TYPE_IPV6);
        else
            WARN_ON_ONCE(1);
        bool tunnel = inner->encap == XFRM_MODE_TUNNEL;
        if (inner->family == AF_INET)
            return tunnel ? mode_tunnel_input4(x, skb) : mode_beet_input4(x, skb);
        if (inner->family == AF_INET6)
            return tunnel ? mode_tunnel_input6(x, skb) : mode_beet_input6(x, skb);
        WARN_ON_ONCE(1);
        return -EOPNOTSUPP;
    }
    case XFRM_MODE_TRANSPORT:
        if (inner->family == AF_INET || inner->family == AF_INET6)
            return mode_transport_input(skb, inner->family);
        WARN_ON_ONCE(1);
        return -EOPNOTSUPP;
    default:
        WARN_ON_ONCE(1);
        return -EOPNOTSUPP;
    }
}

void xfrm_trans_reinject(unsigned long)
{
    skb_list queue;
    skb_list_init(&queue);
    // Taking the whole list at once bounds the run: a packet queued by a finish function goes onto
    // the global list and waits for the next run.
    skb_queue_splice_tail_init(&xfrm_trans_queue_list, &queue);
    while (skbuff* skb = skb_dequeue(&queue))
        XFRM_TRANS_SKB_CB(skb)->finish(netdev_namespace(skb->dev), nullptr, skb);
}

}  // namespace

// ---- records and start-up ----

int xfrm_input_register_afinfo(const xfrm_input_afinfo* afinfo)
{
    if (WARN_ON(afinfo->family >= XFRM_INPUT_FAMILY_SLOTS))
        return -EAFNOSUPPORT;
    spin_lock_bh_guard g(&xfrm_input_afinfo_lock);
    if (xfrm_input_afinfo_table[afinfo->family])
        return -EEXIST;
    rcu_assign_pointer(xfrm_input_afinfo_table[afinfo->family], afinfo);
    return 0;
}

int xfrm_input_unregister_afinfo(const xfrm_input_afinfo* afinfo)
{
    if (afinfo->family >= XFRM_INPUT_FAMILY_SLOTS)
        return -EAFNOSUPPORT;
    int err = 0;
    {
        spin_lock_bh_guard g(&xfrm_input_afinfo_lock);
        const xfrm_input_afinfo* cur = xfrm_input_afinfo_table[afinfo->family];
        if (cur == afinfo)
            rcu_assign_pointer(xfrm_input_afinfo_table[afinfo->family], static_cast<const xfrm_input_afinfo*>(nullptr));
        else if (cur)
            err = -EINVAL;
    }
    // The wait stands outside the lock because synchronize_rcu can sleep. An empty slot counts as
    // success, while a slot held by another record is left alone and gives -EINVAL.
    synchronize_rcu();
    return err;
}

int ipsec_input_init()
{
    // Once: start-up calls it, and so may a test that runs before or after start-up did.
    if (xfrm_napi_dev)
        return 0;
    skb_list_init(&xfrm_trans_queue_list);
    tasklet_init(&xfrm_trans_tasklet, xfrm_trans_reinject, 0);
    xfrm_napi_dev = static_cast<net_device*>(kzalloc(sizeof(net_device), GFP_KERNEL));
    if (!xfrm_napi_dev)
        return -ENOMEM;
    init_dummy_netdev(xfrm_napi_dev);
    // Without cells the packets still reach the stack, through the plain backlog.
    if (gro_cells_init(&xfrm_gro_cells, xfrm_napi_dev))
        xfrm_gro_cells.cells = nullptr;
    return 0;
}

// err tells the family's callback the outcome: 0 before delivery, -1 from the drop path. A family
// without a record raises no objection and yields 0; a non-zero result before delivery makes
// xfrm_input drop the packet.
int xfrm_rcv_cb(skbuff* skb, unsigned family, u8 protocol, int err)
{
    if (family >= XFRM_INPUT_FAMILY_SLOTS)
        return 0;
    int ret = 0;
    rcu_read_lock();
    if (const xfrm_input_afinfo* afinfo = rcu_dereference(xfrm_input_afinfo_table[family]))
        ret = afinfo->callback(skb, protocol, err);
    rcu_read_unlock();
    return ret;
}

xfrm_security_path* secpath_set(skbuff* skb)
{
    if (xfrm_security_path* sp = skb_sec_path(skb))
        return sp;
    // A new area comes zeroed: no associations, no offload entry.
    return static_cast<xfrm_security_path*>(skb_ext_add(skb, SKB_EXT_SEC_PATH));
}

// Returns 0 when the values were found, 1 when nexthdr is none of the three protocols, and a
// negative error when the header is cut short. After transport mode xfrm_input takes 1 as the
// normal end of its loop and drops the packet only on a negative value.
int xfrm_parse_spi(skbuff* skb, u8 nexthdr, u32* spi, u32* seq)
{
    unsigned hlen, spi_off, seq_off;
    switch (nexthdr) {
    case IPPROTO_AH:
        hlen = 12, spi_off = 4, seq_off = 8;
        break;
    case IPPROTO_ESP:
        hlen = 8, spi_off = 0, seq_off = 4;
        break;
    case IPPROTO_COMP: {
        if (!pskb_may_pull(skb, unsigned(skb_transport_offset(skb)) + 4))
            return -EINVAL;
        // The 16-bit CPI is widened so that one lookup serves all protocols: CPI 0x0003 becomes
        // SPI 0x00000003 in network order. IPComp has no sequence number, hence the 0.
        u16 cpi = get_unaligned<u16>(skb_transport_header(skb) + 2);
        *spi = cpu_to_be32(be16_to_cpu(cpi));
        *seq = 0;
        return 0;
    }
    default:
        return 1;
    }
    if (skb_transport_offset(skb) < 0 || !pskb_may_pull(skb, unsigned(skb_transport_offset(skb)) + hlen))
        return -EINVAL;
    *spi = get_unaligned<u32>(skb_transport_header(skb) + spi_off);
    // The replay windows count in host order; the SPI stays as the lookups hash it.
    *seq = get_unaligned_be32(skb_transport_header(skb) + seq_off);
    return 0;
}

// The drop path frees the packet and still returns 0, so a result of 0 does not mean that the
// packet was accepted. The variables are declared at the top because `goto lock` and `goto resume`
// enter the loop, and C++ forbids jumping past an initialisation.
int xfrm_input(skbuff* skb, int nexthdr, u32 spi, int encap_type)
{
    net_namespace* net = netdev_namespace(skb->dev);
    xfrm_input_cb* cb = XFRM_INPUT_CB(skb);
    xfrm_state* x = nullptr;
    unsigned family = cb->family;
    u32 seq = 0;
    u32 mark = skb->hdr.mark;
    bool crypto_done = false;
    bool async = false;
    bool decaps = false;
    bool dev_held = false;
    const xfrm_address* daddr;
    xfrm_security_path* sp;
    const xfrm_mode* inner = nullptr;

    // A negative encap_type means that the last entry of the security path already names the
    // association, so the lookup is skipped. The packet is either coming back from an asynchronous
    // type or was given its association before this call.
    if (encap_type < 0) {
        sp = skb_sec_path(skb);
        if (!sp || !sp->len)
            goto drop;
        x = sp->xvec[sp->len - 1];
        family = x->outer_mode.family;
        if (encap_type == XFRM_ENCAP_RESUME) {
            // The device reference taken before `input` ran is still held. Noting that before the
            // state test lets the drop path release it.
            async = true;
            dev_held = true;
            if (READ_ONCE(x->walk.state) != XFRM_STATE_VALID)
                goto drop;
            seq = cb->seq.seq_low;
            goto resume;
        }
        if (READ_ONCE(x->walk.state) != XFRM_STATE_VALID)
            goto drop;
        encap_type = 0;
        seq = cb->seq.seq_low;
        if (xfrm_offload* xo = xfrm_offload_of(skb); xo && (xo->flags & CRYPTO_DONE)) {
            family = cb->family;
            if (!(xo->status & CRYPTO_SUCCESS)) {
                if (xo->status & CRYPTO_INTEGRITY_FAILURE_BITS)
                    x->stats.integrity_failed++;
                goto drop;
            }
            if (xfrm_parse_spi(skb, u8(nexthdr), &spi, &seq))
                goto drop;
            crypto_done = true;
        }
        goto lock;
    }

    // A virtual tunnel interface selects its associations by its input key.
    if (cb->tunnel == XFRM_TUNNEL_IP4 && family == AF_INET)
        mark = be32_to_cpu(cb->tunnel_i_key);
    else if (cb->tunnel == XFRM_TUNNEL_IP6 && family == AF_INET6)
        mark = be32_to_cpu(cb->tunnel_i_key);

    if (!secpath_set(skb))
        goto drop;
    if (!spi && xfrm_parse_spi(skb, u8(nexthdr), &spi, &seq)) {
        secpath_reset(skb);
        goto drop;
    }
    daddr = reinterpret_cast<const xfrm_address*>(skb_network_header(skb) + cb->daddroff);

    for (;;) {
        sp = skb_sec_path(skb);
        // On a second pass x still names the previous association, whose reference belongs to the
        // path. secpath_reset may release it, so x is cleared first and the drop path cannot read
        // it.
        x = nullptr;
        if (sp->len == XFRM_MAX_DEPTH) {
            secpath_reset(skb);
            goto drop;
        }
        x = xfrm_state_lookup(net, mark, daddr, spi, u8(nexthdr), u16(family));
        if (!x) {
            secpath_reset(skb);
            goto drop;
        }
        // Only the bits in smark.m change: mark 0x1234 with mask 0x00ff and value 0x0056 becomes
        // 0x1256. Later lookups in this loop still use the local `mark`.
        skb->hdr.mark = (skb->hdr.mark & ~x->props.smark.m) | (x->props.smark.v & x->props.smark.m);
        sp->xvec[sp->len++] = x;  // the lookup's reference now belongs to the path
        skb_dst_force(skb);
        if (!skb_dst(skb))
            goto drop;

    lock:
        {
            // A goto out of this block runs the guard's destructor, so the drop path starts
            // without the lock. Checking here spares replayed and expired packets the cost of the
            // transform.
            spin_lock_bh_guard g(&x->lock);
            if (x->walk.state != XFRM_STATE_VALID)
                goto drop;
            if ((x->encap ? int(x->encap->encap_type) : 0) != encap_type)
                goto drop;
            if (x->replay_ops->check(x, skb, seq))
                goto drop;
            if (xfrm_state_check_expire(x))
                goto drop;
        }
        if (cb->tunnel != XFRM_TUNNEL_NONE && (family == AF_INET || family == AF_INET6) &&
            !(x->outer_mode.flags & XFRM_MODE_FLAG_TUNNEL))
            goto drop;

        // The locals are gone when an asynchronous type finishes, so the sequence number is kept
        // in the control block, where the resumed call finds it.
        cb->seq.seq_low = seq;
        cb->seq.seq_high = xfrm_replay_seqhi(x, seq);
        dev_ref_get(skb->dev);
        dev_held = true;
        if (crypto_done)
            nexthdr = x->type_offload->input_tail(x, skb);
        else
            nexthdr = x->type->input(x, skb);
        // The packet may already be in other hands, so nothing of it is touched from here on. The
        // device reference stays held for xfrm_input_resume to release.
        if (nexthdr == -EINPROGRESS)
            return 0;

    resume:
        dev_ref_put(skb->dev);
        dev_held = false;
        {
            spin_lock_bh_guard g(&x->lock);
            if (nexthdr < 0) {
                if (nexthdr == -EBADMSG)
                    x->stats.integrity_failed++;
                goto drop;
            }
            encap_type = 0;
            // The lock was free while the type ran, so another packet with the same number may
            // have been accepted meanwhile; hence the second check. The window advances only after
            // the type has succeeded, so a packet that fails authentication cannot move it.
            if (x->replay_ops->recheck(x, skb, seq))
                goto drop;
            x->replay_ops->advance(x, seq);
            x->curlft.bytes += skb->len;
            x->curlft.packets++;
        }

        XFRM_MODE_SKB_CB(skb)->protocol = u8(nexthdr);
        inner = choose_inner_mode(x, nexthdr);
        if (inner_mode_input(x, skb, inner))
            goto drop;

        // A tunnel result is a complete packet of its own and goes through the stack again, so any
        // further IPsec header in it is not handled in this loop.
        if (x->outer_mode.flags & XFRM_MODE_FLAG_TUNNEL) {
            decaps = true;
            break;
        }
        // Transport mode: a further transform may follow right behind.
        daddr = &x->id.daddr;
        family = x->outer_mode.family;
        int err = xfrm_parse_spi(skb, u8(nexthdr), &spi, &seq);
        if (err < 0)
            goto drop;
        if (err == 1)
            break;
        crypto_done = false;
    }

    if (xfrm_rcv_cb(skb, family, x->type->proto, 0))
        goto drop;
    nf_reset_ct(skb);

    if (decaps) {
        if (xfrm_security_path* p = skb_sec_path(skb))
            p->olen = 0;
        // The route was found for the outer packet, so it is dropped and the inner packet gets its
        // own lookup.
        skb_dst_drop(skb);
        gro_cells_receive(&xfrm_gro_cells, skb);
        return 0;
    }
    {
        xfrm_offload* xo = xfrm_offload_of(skb);
        bool xfrm_gro = xo && (xo->flags & XFRM_GRO);
        int err = -EAFNOSUPPORT;
        rcu_read_lock();
        if (xfrm_state_afinfo* afinfo = xfrm_state_afinfo_get_rcu(inner->family))
            err = afinfo->transport_finish(skb, xfrm_gro || async);
        rcu_read_unlock();
        // Only a GRO packet is still handled here after transport_finish. Otherwise the packet is
        // left to that function and only its result is passed on.
        if (xfrm_gro) {
            skb_sec_path(skb)->olen = 0;
            skb_dst_drop(skb);
            gro_cells_receive(&xfrm_gro_cells, skb);
        }
        return err;
    }

drop:
    // This point is reached with or without an association; without one, the protocol reported is
    // the caller's nexthdr. The callback comes before kfree_skb because it is given the packet.
    if (dev_held)
        dev_ref_put(skb->dev);
    xfrm_rcv_cb(skb, family, x && x->type ? x->type->proto : u8(nexthdr), -1);
    kfree_skb(skb);
    return 0;
}

int xfrm_input_resume(skbuff* skb, int nexthdr)
{
    return xfrm_input(skb, nexthdr, 0, XFRM_ENCAP_RESUME);
}

int xfrm_trans_queue(skbuff* skb, int (*finish)(net_namespace* net, sock* sk, skbuff* skb))
{
    // On -ENOBUFS the packet is neither queued nor freed and stays with the caller.
    if (xfrm_trans_queue_list.qlen >= u32(netdev_max_backlog))
        return -ENOBUFS;
    // The function is stored before queueing, because the tasklet may take the packet off the list
    // at once.
    XFRM_TRANS_SKB_CB(skb)->finish = finish;
    skb_queue_tail(&xfrm_trans_queue_list, skb);
    tasklet_schedule(&xfrm_trans_tasklet);
    return 0;
}

}  // namespace varnu
