// The flow dissector and the flow hash.
//
// A walk alternates between two steps: the network-protocol step reads one link- or
// network-layer header (named by an EtherType) and the IP-protocol step one header named by
// an IP protocol number. Every read goes through header_at(), which takes the bytes from the
// flat data when the header length covers them and otherwise copies them out of the buffer,
// so a frame cut anywhere ends the walk as bad instead of reading past its end.
#include <net/flow.h>
#include <net/flow_dissector.h>
#include <net/flow_dissector_bpf.h>
#include <net/ip_tunnels.h>
#include <net/nf_conntrack.h>
#include <net/sock.h>
#include <varnu/bug.h>
#include <varnu/byteorder.h>
#include <varnu/init.h>
#include <varnu/netdevice.h>
#include <varnu/once.h>
#include <varnu/random.h>
#include <varnu/rcupdate.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>

namespace varnu {

// Layouts shared by the callers further down. skb_flow_dissector_init() fills them at start-up
// through flow_dissector_builtin_init(); until then they hold no keys, and a walk needs at least
// control and basic. The full one feeds the packet hash, the symmetric one the direction-neutral
// hash, and the basic one only locates the payload.
flow_dissector flow_keys_dissector;
flow_dissector flow_keys_dissector_symmetric;
flow_dissector flow_keys_basic_dissector;

namespace {

// EtherTypes the walk knows (host order).
constexpr u16 ETH_IPV4 = 0x0800;
constexpr u16 ETH_ARP = 0x0806;
constexpr u16 ETH_RARP = 0x8035;
constexpr u16 ETH_8021Q = 0x8100;
constexpr u16 ETH_8021AD = 0x88a8;
constexpr u16 ETH_IPV6 = 0x86dd;
constexpr u16 ETH_PPP_SES = 0x8864;
constexpr u16 ETH_TIPC = 0x88ca;
constexpr u16 ETH_MPLS_UC = 0x8847;
constexpr u16 ETH_MPLS_MC = 0x8848;
constexpr u16 ETH_FCOE = 0x8906;
constexpr u16 ETH_BATMAN = 0x4305;
constexpr u16 ETH_TEB = 0x6558;
constexpr u16 ETH_PPP = 0x880b;

// PPP protocol numbers.
constexpr u16 PPP_IP = 0x0021;
constexpr u16 PPP_IPV6 = 0x0057;

// IP protocol numbers.
constexpr u8 IPP_HOPOPTS = 0;
constexpr u8 IPP_ICMP = 1;
constexpr u8 IPP_IGMP = 2;
constexpr u8 IPP_IPIP = 4;
constexpr u8 IPP_TCP = 6;
constexpr u8 IPP_UDP = 17;
constexpr u8 IPP_DCCP = 33;
constexpr u8 IPP_IPV6 = 41;
constexpr u8 IPP_ROUTING = 43;
constexpr u8 IPP_FRAGMENT = 44;
constexpr u8 IPP_GRE = 47;
constexpr u8 IPP_ESP = 50;
constexpr u8 IPP_AH = 51;
constexpr u8 IPP_ICMPV6 = 58;
constexpr u8 IPP_DSTOPTS = 60;
constexpr u8 IPP_SCTP = 132;
constexpr u8 IPP_UDPLITE = 136;
constexpr u8 IPP_MPLS = 137;

// GRE flag bits (first 16 bits of the header).
constexpr u16 GRE_CSUM = 0x8000;
constexpr u16 GRE_ROUTING = 0x4000;
constexpr u16 GRE_KEY = 0x2000;
constexpr u16 GRE_SEQ = 0x1000;
constexpr u16 GRE_ACK = 0x0080;
constexpr u16 GRE_VERSION = 0x0007;

// Reserved MPLS label value announcing that the next stack entry carries an entropy label.
constexpr u32 MPLS_ENTROPY_INDICATOR = 7;

// The bytes [offset, offset + len) of the walk: from the flat data, else copied into `buf`
// from the buffer; null when neither holds them.
const u8* header_at(const skbuff* skb, int offset, int len, const void* data, int hlen, void* buf)
{
    // Negative values are refused before the sum below, because offsets are built up from lengths
    // found in the packet.
    if (offset < 0 || len < 0)
        return nullptr;
    // The whole range has to lie in the flat bytes. With hlen 60, a 20-byte header at offset 54
    // would end at 74, so it is copied out of the buffer instead. The result may therefore point
    // into `data` or into `buf`, and callers must keep `buf` alive as long as they use it.
    if (data && offset + len <= hlen)
        return static_cast<const u8*>(data) + offset;
    // A walk over raw bytes alone has no buffer to fall back on, so the flat length is its hard
    // limit.
    if (!skb || skb_copy_bits(skb, offset, buf, len))
        return nullptr;
    return static_cast<const u8*>(buf);
}

// Gives the place in `target` where the layout keeps a key, or null when the caller did not ask
// for it. Testing the result is how each step skips unwanted keys, since the offset of an unused
// key means nothing.
template <typename T>
T* key_of(const flow_dissector* layout, flow_key_id id, void* target)
{
    if (!dissector_uses_key(layout, id))
        return nullptr;
    return skb_flow_dissector_target<T>(layout, id, target);
}

// go_on keeps the loop in __skb_flow_dissect() running. good and bad both end it, and only the
// returned bool tells them apart: the keys filled so far stay in the target either way.
enum class walk_result { go_on, good, bad };

// State of one walk. Each step reads the header at nhoff, then moves nhoff past it and sets proto
// or ip_proto to name what follows. Steps write straight into the target, so for a tunnelled
// packet the inner addresses overwrite the outer ones. VLAN keys are the exception, with one slot
// each for the first two tags.
struct walk {
    const skbuff* skb;
    const flow_dissector* layout;
    void* target;
    const void* data;
    int hlen;
    unsigned flags;
    // Points into the target. The steps only OR bits into its flags, so the caller must hand in a
    // zeroed target or stale flags survive.
    flow_key_control* control;
    u16 proto;  // host order
    u8 ip_proto;
    int nhoff;
    unsigned headers;
    unsigned vlan_tags;
    bool first_pass;  // no header read yet: an accelerated VLAN tag may stand for the first

    const u8* at(int offset, int len, void* buf) const { return header_at(skb, offset, len, data, hlen, buf); }
    template <typename T>
    T* key(flow_key_id id) const
    {
        return key_of<T>(layout, id, target);
    }
    // Called after proto names the inner header, and for GRE and the mesh header after nhoff has
    // moved as well. A walk stopped here thus reports the inner protocol and the inner header's
    // offset, while ip_proto still holds the last outer IP protocol.
    walk_result encapsulated()
    {
        control->flags |= FLOW_CTRL_ENCAP;
        return flags & DISSECT_STOP_AT_ENCAP ? walk_result::good : walk_result::go_on;
    }

    walk_result ipv4();
    walk_result ipv6();
    walk_result vlan();
    walk_result mpls();
    walk_result arp();
    walk_result batman();
    walk_result gre();
    walk_result ipv6_ext();
    walk_result ipv6_frag();
    void transport();
};

// Reads the fixed 20 bytes, skips options by the header length and leaves ip_proto for the next
// step. Later fragments end the walk well, as they carry no transport header.
walk_result walk::ipv4()
{
    u8 buf[20];
    const u8* iph = at(nhoff, 20, buf);
    if (!iph)
        return walk_result::bad;
    unsigned ihl = iph[0] & 0x0f;
    // Five 32-bit words are the smallest legal header; a lower value would put nhoff inside the
    // header just read.
    if (ihl < 5)
        return walk_result::bad;
    nhoff += int(ihl * 4);
    ip_proto = iph[9];
    if (auto* a = key<flow_key_ipv4_addrs>(flow_key_id::ipv4_addrs)) {
        memcpy(&a->src, iph + 12, 4);
        memcpy(&a->dst, iph + 16, 4);
        control->addr_type = u16(flow_key_id::ipv4_addrs);
    }
    if (auto* k = key<flow_key_ip>(flow_key_id::ip)) {
        k->tos = iph[1];
        k->ttl = iph[8];
    }
    // The mask 0x3fff keeps the more-fragments bit and the 13-bit offset but drops don't-fragment:
    // 0x4000 is a whole packet, 0x2000 a first fragment, and 0x00b9 a later one starting at 185 *
    // 8 = 1480 bytes.
    u16 frag = get_unaligned_be16(iph + 6);
    if (frag & 0x3fff) {
        control->flags |= FLOW_CTRL_FRAGMENT;
        if (frag & 0x1fff)
            return walk_result::good;
        control->flags |= FLOW_CTRL_FIRST_FRAG;
        // Even a first fragment stops here unless asked otherwise, so that by default all
        // fragments of a packet yield the same keys, without transport fields only the first one
        // has.
        if (!(flags & DISSECT_PARSE_FIRST_FRAG))
            return walk_result::good;
    }
    return walk_result::go_on;
}

// Takes the fixed 40-byte header; extension headers are left to the IP step, which sees their
// number in ip_proto.
walk_result walk::ipv6()
{
    u8 buf[40];
    const u8* iph = at(nhoff, 40, buf);
    if (!iph)
        return walk_result::bad;
    ip_proto = iph[6];
    nhoff += 40;
    if (auto* a = key<flow_key_ipv6_addrs>(flow_key_id::ipv6_addrs)) {
        memcpy(a->src, iph + 8, 16);
        memcpy(a->dst, iph + 24, 16);
        control->addr_type = u16(flow_key_id::ipv6_addrs);
    }
    // The first word holds version, traffic class and flow label. For 0x6b812345 the shift by 20
    // gives 0x6b8, cut to the class 0xb8, and the low 20 bits give the label 0x12345.
    u32 first = get_unaligned_be32(iph);
    if (auto* k = key<flow_key_ip>(flow_key_id::ip)) {
        k->tos = u8(first >> 20);
        k->ttl = iph[7];
    }
    u32 label = first & 0x000fffff;
    if (label) {
        if (auto* t = key<flow_key_tags>(flow_key_id::flow_label))
            t->flow_label = label;
        // With this flag a non-zero label stands in for the ports, and the walk ends before
        // extension or transport headers are read. A zero label means none was set, so the walk
        // goes on.
        if (flags & DISSECT_STOP_AT_FLOW_LABEL)
            return walk_result::good;
    }
    return walk_result::go_on;
}

// Takes one tag, either from the buffer's metadata or from the packet, and leaves the inner
// protocol in proto. The loop stays in its network step, so stacked tags are handled one per
// round.
walk_result walk::vlan()
{
    u16 tci;
    // Saved first because proto is overwritten with the inner type below, while the key must
    // report the tag's own type.
    u16 tpid = proto;
    // Only the first header of a walk can be the accelerated tag. Without the first_pass test, an
    // in-packet tag of the same type would be answered from the metadata again and nhoff would not
    // move.
    if (first_pass && skb && skb->hdr.vlan_tagged && be16_to_cpu(skb->hdr.vlan_tpid) == proto) {
        // The tag travels outside the packet; the packet itself starts with the inner protocol.
        tci = skb->hdr.vlan_tag;
        proto = be16_to_cpu(skb->hdr.proto);
    } else {
        u8 buf[4];
        const u8* tag = at(nhoff, 4, buf);
        if (!tag)
            return walk_result::bad;
        tci = get_unaligned_be16(tag);
        proto = get_unaligned_be16(tag + 2);
        nhoff += 4;
    }
    // Tags past the second are still skipped over but not recorded. A tag word of 0x6064 gives id
    // 0x064 = 100 and priority 3.
    flow_key_id which = vlan_tags == 0 ? flow_key_id::vlan : flow_key_id::inner_vlan;
    if (vlan_tags < 2) {
        if (auto* v = key<flow_key_vlan>(which)) {
            v->vlan_id = tci & 0x0fff;
            v->vlan_priority = tci >> 13;
            v->vlan_tpid = cpu_to_be16(tpid);
        }
    }
    vlan_tags++;
    return walk_result::go_on;
}

// Ends the walk in every case: a label does not say what it carries, so nothing behind the stack
// is parsed. With neither key wanted, the header is not even read.
walk_result walk::mpls()
{
    auto* m = key<flow_key_mpls>(flow_key_id::mpls);
    auto* e = key<flow_key_mpls_entropy>(flow_key_id::mpls_entropy);
    if (!m && !e)
        return walk_result::good;
    // The first two stack entries are read together, since the entropy label sits in the entry
    // after its indicator.
    u8 buf[8];
    const u8* lse = at(nhoff, 8, buf);
    if (!lse)
        return walk_result::bad;
    // An entry packs label, class, bottom-of-stack bit and TTL into 20, 3, 1 and 8 bits:
    // 0x000101ff is label 16, class 0, bottom of stack, TTL 255.
    u32 first = get_unaligned_be32(lse);
    if (m) {
        m->label = first >> 12;
        m->tc = (first >> 9) & 7;
        m->bos = (first >> 8) & 1;
        m->ttl = first & 0xff;
    }
    if (e && (first >> 12) == MPLS_ENTROPY_INDICATOR)
        e->label = get_unaligned_be32(lse + 4) >> 12;
    return walk_result::good;
}

// Fills the key only for Ethernet/IPv4 requests and replies. Without that key the packet counts as
// good unread; with it, other hardware, protocol or address sizes make it bad, because the fixed
// offsets below would not fit them.
walk_result walk::arp()
{
    auto* k = key<flow_key_arp>(flow_key_id::arp);
    if (!k)
        return walk_result::good;
    u8 buf[8];
    const u8* h = at(nhoff, 8, buf);
    if (!h)
        return walk_result::bad;
    u16 op = get_unaligned_be16(h + 6);
    if (get_unaligned_be16(h) != 1 || get_unaligned_be16(h + 2) != ETH_IPV4 || h[4] != 6 || h[5] != 4 ||
        (op != 1 && op != 2))
        return walk_result::bad;
    // Sender MAC, sender IP, target MAC and target IP follow the 8 fixed bytes, at 0, 6, 10 and 16
    // given the 6- and 4-byte address sizes just checked.
    u8 abuf[20];
    const u8* a = at(nhoff + 8, 20, abuf);
    if (!a)
        return walk_result::bad;
    memcpy(k->sha, a, 6);
    memcpy(&k->sip, a + 6, 4);
    memcpy(k->tha, a + 10, 6);
    memcpy(&k->tip, a + 16, 4);
    k->op = u8(op);
    return walk_result::good;
}

// The mesh protocol's unicast header: packet type, version, then 8 bytes of routing data and
// the carried frame's Ethernet header; its type names what follows.
walk_result walk::batman()
{
    // 2 + 8 + 14 bytes are read in one go, which puts the carried frame's type at offset 22.
    u8 buf[24];
    const u8* h = at(nhoff, 24, buf);
    if (!h || h[0] != 0x40 || h[1] != 15)
        return walk_result::bad;
    proto = get_unaligned_be16(h + 22);
    nhoff += 24;
    return encapsulated();
}

// Handles version 0, which carries any EtherType, and version 1, which carries PPP. Other variants
// end the walk well with nhoff still at the GRE header, so the reported transport offset points at
// GRE itself.
walk_result walk::gre()
{
    u8 buf[4];
    const u8* h = at(nhoff, 4, buf);
    if (!h)
        return walk_result::bad;
    u16 gflags = get_unaligned_be16(h);
    u16 gproto = get_unaligned_be16(h + 2);
    unsigned version = gflags & GRE_VERSION;
    if ((gflags & GRE_ROUTING) || version >= 2)
        return walk_result::good;
    if (version == 1 && (gproto != ETH_PPP || !(gflags & GRE_KEY)))
        return walk_result::good;
    // Length of the header so far; optional fields come in the fixed order checksum, key,
    // sequence, acknowledgement, and each present one adds 4. Version 1 with key, sequence and
    // acknowledgement (0x3081) puts PPP at 16 and the payload at 20.
    int off = 4;
    if (gflags & GRE_CSUM)
        off += 4;
    // The key word is read even when no caller wants it, so a header cut off here is reported as
    // bad.
    if (gflags & GRE_KEY) {
        u8 kbuf[4];
        const u8* key_word = at(nhoff + off, 4, kbuf);
        if (!key_word)
            return walk_result::bad;
        if (auto* k = key<flow_key_keyid>(flow_key_id::gre_keyid)) {
            u32 v = get_unaligned_be32(key_word);
            if (version == 1)
                v &= 0xffff;  // the call id; the high half is the payload length
            k->keyid = cpu_to_be32(v);
        }
        off += 4;
    }
    if (gflags & GRE_SEQ)
        off += 4;
    if (version == 0) {
        proto = gproto;
        // A bridged Ethernet frame follows, so its 14-byte header is skipped too and its type
        // decides the next step. With only the key bit set, the inner packet begins at 4 + 4 + 14
        // = 22.
        if (gproto == ETH_TEB) {
            u8 ebuf[14];
            const u8* eth = at(nhoff + off, 14, ebuf);
            if (!eth)
                return walk_result::bad;
            proto = get_unaligned_be16(eth + 12);
            off += 14;
        }
    } else {
        if (gflags & GRE_ACK)
            off += 4;
        u8 pbuf[4];
        const u8* ppp = at(nhoff + off, 4, pbuf);
        if (!ppp)
            return walk_result::bad;
        u16 pp = get_unaligned_be16(ppp + 2);
        // A PPP protocol other than IPv4 or IPv6 becomes ETH_PPP, which the network step does not
        // know, so the walk then ends as bad unless a flag stops it at the encapsulation.
        proto = pp == PPP_IP ? ETH_IPV4 : pp == PPP_IPV6 ? ETH_IPV6 : ETH_PPP;
        off += 4;
    }
    // Moved only once the whole header has been measured, so the bad returns above leave nhoff at
    // the GRE header.
    nhoff += off;
    return encapsulated();
}

walk_result walk::ipv6_ext()
{
    u8 buf[2];
    const u8* h = at(nhoff, 2, buf);
    if (!h)
        return walk_result::bad;
    ip_proto = h[0];
    // The length byte counts 8-byte units beyond the first: 0 means 8 bytes, 2 means 24. Only the
    // first 2 bytes were read, so nhoff may now lie past the end; the next read or the final clamp
    // deals with that.
    nhoff += (int(h[1]) + 1) * 8;
    return walk_result::go_on;
}

// Sets the same flags as ipv4(), but after moving past the 8-byte header, so thoff points at the
// fragment's data.
walk_result walk::ipv6_frag()
{
    u8 buf[8];
    const u8* h = at(nhoff, 8, buf);
    if (!h)
        return walk_result::bad;
    control->flags |= FLOW_CTRL_FRAGMENT;
    ip_proto = h[0];
    nhoff += 8;
    // The upper 13 bits are the offset; the low three hold reserved bits and more-fragments.
    // 0x0001 is thus a first fragment with more to come.
    if (get_unaligned_be16(h + 2) & 0xfff8)
        return walk_result::good;
    control->flags |= FLOW_CTRL_FIRST_FRAG;
    return flags & DISSECT_PARSE_FIRST_FRAG ? walk_result::go_on : walk_result::good;
}

// Fills the transport keys on a best-effort basis: a truncated header leaves them as they were and
// does not turn the walk bad.
void walk::transport()
{
    if (ip_proto == IPP_TCP) {
        if (auto* t = key<flow_key_tcp>(flow_key_id::tcp)) {
            u8 buf[2];
            // The 16 bits at offset 12 hold the data offset in the top four, which the mask
            // removes so that only flag bits are stored.
            if (const u8* f = at(nhoff + 12, 2, buf))
                t->flags = cpu_to_be16(get_unaligned_be16(f) & 0x0fff);
        }
    }
    bool fragment = control->flags & FLOW_CTRL_FRAGMENT;
    // Ports are left out for every fragment, a first one included, since the later fragments of
    // the same packet could not supply them and would land in another flow.
    if (auto* p = key<flow_key_ports>(flow_key_id::ports); p && !fragment)
        p->ports = __skb_flow_get_ports(skb, nhoff, ip_proto, data, hlen);
    if (ip_proto == IPP_ICMP || ip_proto == IPP_ICMPV6) {
        if (auto* ic = key<flow_key_icmp>(flow_key_id::icmp); ic && !fragment) {
            u8 buf[2];
            if (const u8* h = at(nhoff, 2, buf)) {
                ic->type = h[0];
                ic->code = h[1];
            }
        }
    }
}

}  // namespace

// Builds a layout from a key list: one bit per key in used_keys plus its offset in the target. A
// bad list is a programming error and stops the kernel, whether through an unknown id, a repeated
// key or an offset too large for the 16-bit table.
void skb_flow_dissector_init(flow_dissector* d, const flow_dissector_key* keys, unsigned count)
{
    memset(d, 0, sizeof(*d));
    for (unsigned i = 0; i < count; i++) {
        unsigned id = unsigned(keys[i].key_id);
        BUG_ON(id >= FLOW_KEY_KINDS);
        BUG_ON(keys[i].offset > 0xffff);
        BUG_ON(d->used_keys & (1u << id));
        d->used_keys |= 1u << id;
        d->offset[id] = u16(keys[i].offset);
    }
    // The walk writes these two without asking whether they are wanted, so a layout lacking them
    // would send the writes to a meaningless offset.
    BUG_ON(!dissector_uses_key(d, flow_key_id::control));
    BUG_ON(!dissector_uses_key(d, flow_key_id::basic));
}

void flow_dissector_builtin_init()
{
    // The three address kinds all go into addrs, and control.addr_type records which one the walk
    // stored. Readers such as hash_length() must look at it before touching an address.
    static const flow_dissector_key full[] = {
        {flow_key_id::control, offsetof(flow_keys, control)},
        {flow_key_id::basic, offsetof(flow_keys, basic)},
        {flow_key_id::ipv4_addrs, offsetof(flow_keys, addrs.v4addrs)},
        {flow_key_id::ipv6_addrs, offsetof(flow_keys, addrs.v6addrs)},
        {flow_key_id::tipc, offsetof(flow_keys, addrs.tipckey)},
        {flow_key_id::ports, offsetof(flow_keys, ports)},
        {flow_key_id::vlan, offsetof(flow_keys, vlan)},
        {flow_key_id::flow_label, offsetof(flow_keys, tags)},
        {flow_key_id::gre_keyid, offsetof(flow_keys, keyid)},
    };
    // Leaves out the VLAN tag, flow label and GRE key, which the two directions of a flow need not
    // share.
    static const flow_dissector_key symmetric[] = {
        {flow_key_id::control, offsetof(flow_keys, control)},
        {flow_key_id::basic, offsetof(flow_keys, basic)},
        {flow_key_id::ipv4_addrs, offsetof(flow_keys, addrs.v4addrs)},
        {flow_key_id::ipv6_addrs, offsetof(flow_keys, addrs.v6addrs)},
        {flow_key_id::ports, offsetof(flow_keys, ports)},
    };
    static const flow_dissector_key basic[] = {
        {flow_key_id::control, offsetof(flow_keys_basic, control)},
        {flow_key_id::basic, offsetof(flow_keys_basic, basic)},
    };
    skb_flow_dissector_init(&flow_keys_dissector, full, ARRAY_SIZE(full));
    skb_flow_dissector_init(&flow_keys_dissector_symmetric, symmetric, ARRAY_SIZE(symmetric));
    skb_flow_dissector_init(&flow_keys_basic_dissector, basic, ARRAY_SIZE(basic));
}

int flow_dissectors_start()
{
    flow_dissector_builtin_init();
    return 0;
}

// Returns four raw bytes in network order, both ports at once or a security parameter index. Zero
// means the protocol has none or the bytes are not there; callers cannot tell these apart.
u32 __skb_flow_get_ports(const skbuff* skb, int thoff, u8 ip_proto, const void* data, int hlen)
{
    int poff;
    switch (ip_proto) {
    case IPP_TCP:
    case IPP_UDP:
    case IPP_DCCP:
    case IPP_ESP:
    case IPP_SCTP:
    case IPP_UDPLITE:
        // The listed port protocols open with source and destination port; ESP opens with its
        // security parameter index, which fills the same four bytes.
        poff = 0;
        break;
    case IPP_AH:
        poff = 4;  // the security parameter index stands in for the ports
        break;
    default:
        return 0;
    }
    u8 buf[4];
    const u8* p = header_at(skb, thoff + poff, 4, data, hlen, buf);
    if (!p)
        return 0;
    u32 ports;
    memcpy(&ports, p, 4);
    return ports;
}

namespace {

// The namespace a buffer is dissected in: its device's, else its socket's.
const net_namespace* dissect_namespace(const net_namespace* given, const skbuff* skb)
{
    if (given)
        return given;
    if (skb->dev)
        return netdev_namespace(skb->dev);
    return skb->sk ? sock_net(skb->sk) : nullptr;
}

}  // namespace

// Runs the walk and fills the target. With null `data`, the buffer supplies protocol, offset and
// length and the caller's values are ignored; otherwise the caller describes the bytes and skb may
// be null. `proto` is in network order. False means a truncated or unknown header, yet the control
// and basic keys are still written.
bool __skb_flow_dissect(const net_namespace* ns, const skbuff* skb, const flow_dissector* layout, void* target, const void* data,
                        u16 proto, int nhoff, int hlen, unsigned flags)
{
    if (!data) {
        if (!skb)
            return false;
        data = skb->data;
        // An accelerated tag is the outermost header although it is not in the packet bytes, so
        // the walk must start with its type; walk::vlan() then takes the tag from the metadata.
        proto = skb->hdr.vlan_tagged ? skb->hdr.vlan_tpid : skb->hdr.proto;
        nhoff = skb_network_offset(skb);
        hlen = int(skb_headlen(skb));
    }

    // A namespace's own dissector program replaces the walk for its buffers.
    if (skb) {
        // The read lock keeps the namespace's program from being freed while it runs. The result
        // is copied to the target after unlocking, as it sits on the stack by then.
        rcu_read_lock();
        if (const bpf_prog* prog = flow_dissector_prog_of(dissect_namespace(ns, skb))) {
            ::flow_dissector_keys keys;
            bpf_flow_dissector ctx = {&keys, skb, const_cast<void*>(data),
                                      const_cast<u8*>(static_cast<const u8*>(data)) + hlen};
            const bool good = bpf_flow_dissect(prog, &ctx, proto, nhoff, hlen, flags);
            rcu_read_unlock();
            flow_dissector_keys_to_target(&keys, layout, target);
            return good;
        }
        rcu_read_unlock();
    }

    // Zeroed so that the header and tag counters start at 0 and ip_proto has a defined value if no
    // IP header is reached.
    walk w{};
    w.skb = skb;
    w.layout = layout;
    w.target = target;
    w.data = data;
    w.hlen = hlen;
    w.flags = flags;
    w.control = skb_flow_dissector_target<flow_key_control>(layout, flow_key_id::control, target);
    w.proto = be16_to_cpu(proto);
    w.nhoff = nhoff;
    w.first_pass = true;

    // The first 12 bytes of the Ethernet header are the two MAC addresses. They lie before the
    // network header, outside the range walked, hence the separate copy.
    if (skb && skb_mac_header_was_set(skb)) {
        if (auto* e = w.key<flow_key_eth_addrs>(flow_key_id::eth_addrs))
            memcpy(e, skb_mac_header(skb), 12);
    }

    walk_result r = walk_result::go_on;
    enum class step { network, ip } next = step::network;
    // Counts the headers read so far; past the limit the walk ends well where it stands. An
    // IP protocol that only names the next network header (IP in IP) is no header of its own.
    auto too_deep = [&w] { return ++w.headers > FLOW_MAX_HEADERS; };
    // Network headers lead to the IP step, or back to the network step after a VLAN tag or PPP
    // session header. Tunnels lead from the IP step back to the network step. Every round consumes
    // a header or switches step, and the header limit bounds the total for crafted nesting.
    while (r == walk_result::go_on) {
        if (next == step::network) {
            if (too_deep()) {
                r = walk_result::good;
                break;
            }
            switch (w.proto) {
            case ETH_IPV4:
                r = w.ipv4();
                next = step::ip;
                break;
            case ETH_IPV6:
                r = w.ipv6();
                next = step::ip;
                break;
            case ETH_8021Q:
            case ETH_8021AD:
                r = w.vlan();
                break;
            case ETH_PPP_SES: {
                u8 buf[8];
                const u8* h = w.at(w.nhoff, 8, buf);
                // A header that cannot be read gives protocol 0, which matches neither case below
                // and so ends as bad. The PPP protocol follows the 6-byte session header, making 8
                // bytes to skip.
                u16 pp = h ? get_unaligned_be16(h + 6) : 0;
                if (pp == PPP_IP)
                    w.proto = ETH_IPV4;
                else if (pp == PPP_IPV6)
                    w.proto = ETH_IPV6;
                else {
                    r = walk_result::bad;
                    break;
                }
                w.nhoff += 8;
                break;
            }
            case ETH_TIPC: {
                // The key is the originating node, the header's fourth word.
                u8 buf[16];
                const u8* h = w.at(w.nhoff, 16, buf);
                if (!h) {
                    r = walk_result::bad;
                    break;
                }
                if (auto* t = w.key<flow_key_tipc>(flow_key_id::tipc)) {
                    memcpy(&t->key, h + 12, 4);
                    w.control->addr_type = u16(flow_key_id::tipc);
                }
                r = walk_result::good;
                break;
            }
            case ETH_MPLS_UC:
            case ETH_MPLS_MC:
                r = w.mpls();
                break;
            case ETH_ARP:
            case ETH_RARP:
                r = w.arp();
                break;
            case ETH_FCOE:
                if (w.hlen < w.nhoff + 38) {
                    r = walk_result::bad;
                    break;
                }
                w.nhoff += 38;
                r = walk_result::good;
                break;
            case ETH_BATMAN:
                r = w.batman();
                break;
            default:
                r = walk_result::bad;
                break;
            }
            // Cleared after any first header, not just a tag, so the accelerated tag can be used
            // at most once.
            w.first_pass = false;
            continue;
        }

        // These numbers name extension headers only behind IPv6; behind IPv4 they are treated as a
        // plain transport protocol. proto keeps its value while extension headers are chained, so
        // the test holds for the whole chain.
        bool after_ipv6 = w.proto == ETH_IPV6;
        bool header = w.ip_proto == IPP_GRE ||
                      (after_ipv6 && (w.ip_proto == IPP_HOPOPTS || w.ip_proto == IPP_ROUTING ||
                                      w.ip_proto == IPP_DSTOPTS || w.ip_proto == IPP_FRAGMENT));
        // Counted before reading, so a long chain of extension headers uses up the same limit as
        // nested network headers. The walk then ends well with ip_proto naming the header left
        // unread.
        if (header && too_deep()) {
            r = walk_result::good;
            break;
        }
        switch (w.ip_proto) {
        case IPP_GRE:
            r = w.gre();
            next = step::network;
            break;
        case IPP_IPIP:
            w.proto = ETH_IPV4;
            r = w.encapsulated();
            next = step::network;
            break;
        case IPP_IPV6:
            w.proto = ETH_IPV6;
            r = w.encapsulated();
            next = step::network;
            break;
        case IPP_MPLS:
            // Does not pass through encapsulated(), so neither the encapsulation flag nor
            // DISSECT_STOP_AT_ENCAP applies to labels carried in IP.
            w.proto = ETH_MPLS_UC;
            next = step::network;
            break;
        case IPP_HOPOPTS:
        case IPP_ROUTING:
        case IPP_DSTOPTS:
            if (after_ipv6) {
                r = w.ipv6_ext();
                break;
            }
            w.transport();
            r = walk_result::good;
            break;
        case IPP_FRAGMENT:
            if (after_ipv6) {
                r = w.ipv6_frag();
                break;
            }
            w.transport();
            r = walk_result::good;
            break;
        default:
            w.transport();
            r = walk_result::good;
            break;
        }
    }

    int end = skb ? int(skb->len) : hlen;
    // nhoff can run past the end, because extension headers are skipped by their stated length.
    // The clamp keeps thoff within the packet, or within the flat bytes when there is no buffer.
    w.control->thoff = u16(w.nhoff < end ? w.nhoff : end);
    // Written on both outcomes: n_proto is the innermost network protocol reached and ip_proto the
    // last IP protocol seen.
    auto* b = skb_flow_dissector_target<flow_key_basic>(layout, flow_key_id::basic, target);
    b->n_proto = cpu_to_be16(w.proto);
    b->ip_proto = w.ip_proto;
    return r == walk_result::good;
}

// Flow hashes.

namespace {

// Random key for the flow hashes, so that outsiders cannot predict which flows collide. It must
// not change once in use, or packets of one flow would hash differently.
siphash_key_t flow_hash_secret;

void init_flow_hash_secret()
{
    u8 bytes[SIPHASH_KEY_SIZE];
    get_random_bytes(bytes, sizeof(bytes));
    flow_hash_secret = siphash_key_from_bytes(bytes);
}

void ensure_secret()
{
    // The key is drawn on first use rather than at start-up, and only once however many callers
    // arrive.
    DO_ONCE(init_flow_hash_secret);
}

// Number of bytes to hash, counted from FLOW_KEYS_HASH_OFFSET. The addresses come last in the
// hashed range, so the length can stop after the kind actually stored; with no known address kind,
// none of the address area is hashed.
unsigned hash_length(const flow_keys* keys)
{
    switch (flow_key_id(keys->control.addr_type)) {
    case flow_key_id::ipv4_addrs:
        return offsetof(flow_keys, addrs) + sizeof(flow_key_ipv4_addrs) - FLOW_KEYS_HASH_OFFSET;
    case flow_key_id::ipv6_addrs:
        return offsetof(flow_keys, addrs) + sizeof(flow_key_ipv6_addrs) - FLOW_KEYS_HASH_OFFSET;
    case flow_key_id::tipc:
        return offsetof(flow_keys, addrs) + sizeof(flow_key_tipc) - FLOW_KEYS_HASH_OFFSET;
    default:
        return offsetof(flow_keys, addrs) - FLOW_KEYS_HASH_OFFSET;
    }
}

void swap_ports(flow_keys* keys)
{
    u16 t = keys->ports.src;
    keys->ports.src = keys->ports.dst;
    keys->ports.dst = t;
}

// Both directions of a flow hash alike: the lower address (and port) always comes first.
void make_symmetric(flow_keys* keys)
{
    // Only breaks ties between equal addresses. With the same address on both ends, source port
    // 5000 and destination port 80, 80 < 5000 swaps them, and the reverse packet is already in
    // that order.
    bool ports_reversed = be16_to_cpu(keys->ports.dst) < be16_to_cpu(keys->ports.src);
    switch (flow_key_id(keys->control.addr_type)) {
    case flow_key_id::ipv4_addrs: {
        flow_key_ipv4_addrs& a = keys->addrs.v4addrs;
        s32 diff = s32(be32_to_cpu(a.dst) - be32_to_cpu(a.src));
        if (diff < 0 || (diff == 0 && ports_reversed)) {
            u32 t = a.src;
            a.src = a.dst;
            a.dst = t;
            swap_ports(keys);
        }
        break;
    }
    case flow_key_id::ipv6_addrs: {
        flow_key_ipv6_addrs& a = keys->addrs.v6addrs;
        // The addresses are byte arrays in network order, so memcmp() compares them as numbers.
        // Ports move along with the addresses so that each stays with its own host.
        int diff = memcmp(a.dst, a.src, 16);
        if (diff < 0 || (diff == 0 && ports_reversed)) {
            u8 t[16];
            memcpy(t, a.src, 16);
            memcpy(a.src, a.dst, 16);
            memcpy(a.dst, t, 16);
            swap_ports(keys);
        }
        break;
    }
    default:
        break;
    }
}

// Reorders the caller's keys in place before hashing, so source and destination may be exchanged
// afterwards.
u32 hash_keys(flow_keys* keys, const siphash_key_t* key)
{
    make_symmetric(keys);
    const u8* from = reinterpret_cast<const u8*>(keys) + FLOW_KEYS_HASH_OFFSET;
    u32 h = u32(__siphash_unaligned(from, hash_length(keys), key));
    // Zero is kept out of the results, so a computed hash can be told from an unset one; a real 0
    // becomes 1.
    return h ? h : 1;
}

}  // namespace

// Hashes with the boot-time secret. The keys may come back with source and destination swapped; a
// caller that still needs the direction must save it first.
u32 flow_hash_from_keys(flow_keys* keys)
{
    ensure_secret();
    return hash_keys(keys, &flow_hash_secret);
}

// Computes and stores the packet's hash. The dissector's result is ignored on purpose: a walk that
// ended as bad leaves the keys found so far, and these are hashed all the same.
void __skb_get_hash(skbuff* skb)
{
    flow_keys keys;
    memset(&keys, 0, sizeof(keys));
    (void)__skb_flow_dissect(nullptr, skb, &flow_keys_dissector, &keys, nullptr, 0, 0, 0, DISSECT_STOP_AT_FLOW_LABEL);
    // Marks whether the hash tells apart flows between the same two hosts. A flow label counts
    // like ports, because the walk stops at a label and then leaves the ports at zero.
    bool l4 = keys.ports.ports || keys.tags.flow_label;
    skb->hdr.hash = flow_hash_from_keys(&keys);
    skb->hdr.hash_sw = 1;
    skb->hdr.hash_l4 = l4;
}

u32 __skb_get_hash_symmetric(const skbuff* skb)
{
    flow_keys keys;
    memset(&keys, 0, sizeof(keys));
    (void)__skb_flow_dissect(nullptr, skb, &flow_keys_dissector_symmetric, &keys, nullptr, 0, 0, 0,
                             DISSECT_STOP_AT_FLOW_LABEL);
    return flow_hash_from_keys(&keys);
}

// Same keys as __skb_get_hash(), but hashed under the caller's key and not stored in the buffer,
// so a caller can change its key to redistribute flows.
u32 skb_get_hash_perturb(const skbuff* skb, const siphash_key_t* perturb)
{
    flow_keys keys;
    memset(&keys, 0, sizeof(keys));
    (void)__skb_flow_dissect(nullptr, skb, &flow_keys_dissector, &keys, nullptr, 0, 0, 0, DISSECT_STOP_AT_FLOW_LABEL);
    return hash_keys(&keys, perturb);
}

namespace {
// Folds a 128-bit address into 32 bits by XOR of its four words. The loads are unaligned because
// the address is a plain byte array; different addresses can fold to the same value.
u32 v6_fold(const u8* a)
{
    return get_unaligned<u32>(a) ^ get_unaligned<u32>(a + 4) ^ get_unaligned<u32>(a + 8) ^ get_unaligned<u32>(a + 12);
}
}  // namespace

// The value stays in the byte order of the stored key: an IPv4 address comes back in network
// order. An unknown address kind gives 0.
u32 flow_get_u32_src(const flow_keys* keys)
{
    switch (flow_key_id(keys->control.addr_type)) {
    case flow_key_id::ipv4_addrs:
        return keys->addrs.v4addrs.src;
    case flow_key_id::ipv6_addrs:
        return v6_fold(keys->addrs.v6addrs.src);
    case flow_key_id::tipc:
        return keys->addrs.tipckey.key;
    default:
        return 0;
    }
}

u32 flow_get_u32_dst(const flow_keys* keys)
{
    switch (flow_key_id(keys->control.addr_type)) {
    case flow_key_id::ipv4_addrs:
        return keys->addrs.v4addrs.dst;
    case flow_key_id::ipv6_addrs:
        return v6_fold(keys->addrs.v6addrs.dst);
    // A TIPC key holds a single node, so there is no destination to return and it falls under the
    // default.
    default:
        return 0;
    }
}

// Packs the protocols, ports and address words at fixed positions. The memset matters because byte
// 3 is not written below, and digests compared bytewise must not differ there.
void make_flow_keys_digest(flow_keys_digest* digest, const flow_keys* keys)
{
    memset(digest, 0, sizeof(*digest));
    memcpy(digest->data, &keys->basic.n_proto, 2);
    digest->data[2] = keys->basic.ip_proto;
    memcpy(digest->data + 4, &keys->ports.ports, 4);
    memcpy(digest->data + 8, &keys->addrs.v4addrs.src, 4);
    memcpy(digest->data + 12, &keys->addrs.v4addrs.dst, 4);
}

// Turns the transport offset of an earlier dissection into the payload offset. Where the transport
// protocol is unknown, the transport offset itself is returned.
u32 payload_offset_from_keys(const skbuff* skb, const void* data, int hlen, const flow_keys_basic* keys)
{
    u32 poff = keys->control.thoff;
    // A later fragment has no transport header, so its payload starts right behind the IP headers.
    if ((keys->control.flags & FLOW_CTRL_FRAGMENT) && !(keys->control.flags & FLOW_CTRL_FIRST_FRAG))
        return poff;
    switch (keys->basic.ip_proto) {
    case IPP_TCP: {
        u8 buf[1];
        const u8* doff = header_at(skb, int(poff) + 12, 1, data, hlen, buf);
        if (!doff)
            return poff;
        // The upper four bits count 32-bit words: 0x80 gives 8 * 4 = 32 bytes. Values below the
        // 20-byte minimum are taken as 20.
        u32 len = u32(doff[0] >> 4) * 4;
        return poff + (len < 20 ? 20 : len);
    }
    case IPP_UDP:
    case IPP_UDPLITE:
    case IPP_ICMP:
    case IPP_IGMP:
    case IPP_ICMPV6:
        return poff + 8;
    case IPP_DCCP:
    case IPP_SCTP:
        return poff + 12;
    default:
        return poff;
    }
}

u32 skb_payload_offset(const skbuff* skb)
{
    flow_keys_basic keys;
    memset(&keys, 0, sizeof(keys));
    // Zero reports a failed dissection. No flags are passed, so a first fragment ends the walk
    // right after its IP headers, and its transport header is then added by
    // payload_offset_from_keys().
    if (!__skb_flow_dissect(nullptr, skb, &flow_keys_basic_dissector, &keys, nullptr, 0, 0, 0, 0))
        return 0;
    return payload_offset_from_keys(skb, skb->data, int(skb_headlen(skb)), &keys);
}

void skb_flow_dissect_meta(const skbuff* skb, const flow_dissector* layout, void* target)
{
    if (auto* m = key_of<flow_key_meta>(layout, flow_key_id::meta, target))
        m->ingress_ifindex = skb->hdr.iif;
}

// Copies the outer header's fields from the tunnel metadata attached to the buffer, not from
// packet bytes. Keys are left untouched when there is no metadata, so the caller's zeroed target
// then reads as no tunnel.
void skb_flow_dissect_tunnel_info(const skbuff* skb, const flow_dissector* layout, void* target)
{
    constexpr u32 tunnel_keys = (1u << unsigned(flow_key_id::tunnel_keyid)) |
                                (1u << unsigned(flow_key_id::tunnel_ipv4_addrs)) |
                                (1u << unsigned(flow_key_id::tunnel_ipv6_addrs)) |
                                (1u << unsigned(flow_key_id::tunnel_control)) |
                                (1u << unsigned(flow_key_id::tunnel_ports)) | (1u << unsigned(flow_key_id::tunnel_ip)) |
                                (1u << unsigned(flow_key_id::tunnel_opts));
    // Spares the metadata lookup for layouts that want no tunnel key.
    if (!(layout->used_keys & tunnel_keys))
        return;
    const iptunnel_info_record* info = skb_tunnel_info(skb);
    if (!info)
        return;
    const ip_tunnel_key* key = tunnel_key(info);
    bool v6 = info->mode & IP_TUNNEL_INFO_IPV6;
    // The address kind is recorded even if the layout omits the address key itself, so a reader
    // can still tell IPv4 from IPv6 tunnels.
    if (auto* c = key_of<flow_key_control>(layout, flow_key_id::tunnel_control, target))
        c->addr_type = u16(v6 ? flow_key_id::tunnel_ipv6_addrs : flow_key_id::tunnel_ipv4_addrs);
    if (v6) {
        if (auto* a = key_of<flow_key_ipv6_addrs>(layout, flow_key_id::tunnel_ipv6_addrs, target)) {
            memcpy(a->src, key->u.ipv6.src, 16);
            memcpy(a->dst, key->u.ipv6.dst, 16);
        }
    } else if (auto* a = key_of<flow_key_ipv4_addrs>(layout, flow_key_id::tunnel_ipv4_addrs, target)) {
        a->src = key->u.ipv4.src;
        a->dst = key->u.ipv4.dst;
    }
    if (auto* ip = key_of<flow_key_ip>(layout, flow_key_id::tunnel_ip, target)) {
        ip->tos = key->tos;
        ip->ttl = key->ttl;
    }
    // The 32-bit key id is the low half of the 64-bit tunnel id; both in network order, so
    // it is the id's last four bytes.
    if (auto* k = key_of<flow_key_keyid>(layout, flow_key_id::tunnel_keyid, target))
        memcpy(&k->keyid, reinterpret_cast<const u8*>(&key->tun_id) + 4, 4);
    if (auto* p = key_of<flow_key_ports>(layout, flow_key_id::tunnel_ports, target)) {
        p->src = key->tp_src;
        p->dst = key->tp_dst;
    }
    if (auto* o = key_of<flow_key_enc_opts>(layout, flow_key_id::tunnel_opts, target)) {
        unsigned len = info->options_len;
        if (len) {
            memcpy(o->data, ip_tunnel_info_opts(info), len);
            o->len = u8(len);
            o->dst_opt_type = key->tun_flags;
        }
    }
}

// Copies the connection's state, zone, mark and labels. `ctinfo_map` translates the small state
// number into the caller's own bits.
void skb_flow_dissect_ct(const skbuff* skb, const flow_dissector* layout, void* target, const u16* ctinfo_map,
                         unsigned mapsize)
{
    auto* k = key_of<flow_key_ct>(layout, flow_key_id::conntrack, target);
    if (!k)
        return;
    // The connection pointer and its state share one word: the low three bits hold the state, the
    // rest the address. Both masks must agree with whatever stores ct_ref.
    auto* ct = reinterpret_cast<const nf_conntrack*>(skb->ct_ref & ~7ul);
    if (!ct)
        return;
    unsigned ctinfo = unsigned(skb->ct_ref & 7);
    // A state number beyond the caller's table is reported as 0 instead of being read past its
    // end.
    k->ct_state = ctinfo < mapsize ? ctinfo_map[ctinfo] : 0;
    k->ct_zone = ct->zone;
    k->ct_mark = ct->mark;
    memcpy(k->ct_labels, ct->labels, sizeof(k->ct_labels));
}

// Hashes a flow description for which no packet exists yet, by filling the keys by hand and using
// the same secret as packet hashes. addr_type has to be set, or hash_length() would leave the
// addresses out.
u32 __get_hash_from_flowi6(const ipv6_flow* fl6)
{
    flow_keys keys;
    memset(&keys, 0, sizeof(keys));
    memcpy(keys.addrs.v6addrs.src, fl6->saddr, 16);
    memcpy(keys.addrs.v6addrs.dst, fl6->daddr, 16);
    keys.control.addr_type = u16(flow_key_id::ipv6_addrs);
    keys.ports.src = fl6->sport;
    keys.ports.dst = fl6->dport;
    // Converted to host order and cut to 20 bits, the form walk::ipv6() stores, which drops the
    // version and traffic class bits above the label.
    keys.tags.flow_label = be32_to_cpu(fl6->flowlabel) & 0xfffff;
    keys.basic.ip_proto = fl6->protocol;
    keys.basic.n_proto = cpu_to_be16(ETH_IPV6);
    return flow_hash_from_keys(&keys);
}

}  // namespace varnu
