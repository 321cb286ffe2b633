// Segment Routing local behaviours (route encapsulation type 7): a route whose prefix is a
// local segment hands the packets received for it to its behaviour, which advances them
// along their Segment Routing header, sends them towards a nexthop, out of an interface or
// through a table, removes the outer headers, or adds a new header.
//
// A state is built with its route and never changes; the handlers run in packet-processing
// context, never sleep, and free every packet they refuse (returning -EINVAL unless a builder
// or the device layer gave another error).
#include <net/dst.h>
#include <net/flow.h>
#include <net/ip.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/ipv6_exthdrs.h>
#include <net/lwtunnel.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/route.h>
#include <net/seg6.h>
#include <net/seg6_local.h>
#include <net/sock.h>
#include <uapi/varnu/in.h>
#include <uapi/varnu/seg6_local.h>
#include <net/filter_packet.h>
#include <varnu/bpf.h>
#include <varnu/bug.h>
#include <varnu/byteorder.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/preempt.h>
#include <varnu/if_ether.h>
#include <varnu/inet_utils.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Declared ahead because the state points to its action while the action's handler takes the
// state.
struct seg6_local_action;

// Lives in the data area of an lwtunnel_state. Fields that the action does not require keep their
// initial zero, and srh, prog_name and prog are owned here and released by
// seg6_local_state_destroy.
struct seg6_local_state {
    int action;
    ipv6_sr_hdr* srh;  // own copy
    u32 table;
    u32 nh4;  // network order
    in6_addr nh6;
    u32 iif;  // never set: no behaviour requires it
    u32 oif;
    // Bytes the behaviour may push: the action's static part plus the length of a configured
    // header.
    int headroom;
    const seg6_local_action* desc;
    bpf_prog* prog;   // behaviour 15: a counted reference for the state's life
    char* prog_name;  // own copy
};

// One row of the behaviour table: which attributes a route must supply, and the handler that
// consumes the packet.
struct seg6_local_action {
    int action;
    u32 attrs;  // bit n: attribute n is required
    int (*input)(skbuff* skb, seg6_local_state* slwt);
    int static_headroom;
};

seg6_local_state* seg6_local_lwtunnel(lwtunnel_state* lwt) { return reinterpret_cast<seg6_local_state*>(lwt->data); }

// Frees the packet and yields the common error, so that a handler can refuse a packet in one
// return statement.
int seg6_drop(skbuff* skb)
{
    kfree_skb(skb);
    return -EINVAL;
}

// The packet's Segment Routing header, linear and well formed, or none.
ipv6_sr_hdr* seg6_local_get_srh(skbuff* skb)
{
    unsigned srhoff = 0;
    if (ipv6_find_hdr(skb, &srhoff, NEXTHDR_ROUTING, nullptr, nullptr) < 0)
        return nullptr;
    // Two pulls are needed: the first makes the fixed part linear so that the length can be read,
    // the second covers the whole header that this length describes.
    if (!pskb_may_pull(skb, srhoff + SEG6_HDR_FIXED_LEN))
        return nullptr;
    auto* srh = reinterpret_cast<ipv6_sr_hdr*>(skb->data + srhoff);
    int len = seg6_srh_len(srh);
    if (!pskb_may_pull(skb, srhoff + unsigned(len)))
        return nullptr;
    // The second pull may have moved the packet data, so the pointer is computed again.
    srh = reinterpret_cast<ipv6_sr_hdr*>(skb->data + srhoff);
    if (!seg6_check_srh(srh, len))
        return nullptr;
    return srh;
}

// The header with a segment still to visit, made private so that the next-segment step may
// write into it and into the fixed header: a received packet may share its data with a
// clone (a packet tap's), which must keep seeing what arrived.
ipv6_sr_hdr* seg6_get_and_validate_srh(skbuff* skb)
{
    if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
        return nullptr;
    // Looked up after the copy above, since that may move the data and would leave an earlier
    // pointer stale.
    ipv6_sr_hdr* srh = seg6_local_get_srh(skb);
    if (!srh || srh->segments_left == 0)
        return nullptr;
    return srh;
}

// Needs segments_left above zero, which seg6_get_and_validate_srh ensures; at zero the decrement
// would wrap and index far past the list. From segments_left 2 it goes to 1 and the destination
// becomes segments[1].
void seg6_advance_nextseg(ipv6_sr_hdr* srh, in6_addr* daddr)
{
    srh->segments_left--;
    *daddr = srh->segments[srh->segments_left];
}

}  // namespace

// Strips everything in front of the payload of type proto and leaves data, network header and
// transport header all at its start; callers then place the transport header themselves. On false
// the packet still belongs to the caller, who must free it.
bool seg6_local_decap(skbuff* skb, int proto)
{
    unsigned off = 0;
    ipv6_sr_hdr* srh = seg6_local_get_srh(skb);
    // With segments still to visit this is not the end of the path, so the outer headers must
    // stay. A packet without a Segment Routing header may pass.
    if (srh && srh->segments_left > 0)
        return false;
    // off becomes the offset of the payload: behind a 40-byte IPv6 header and a 24-byte Segment
    // Routing header it is 64.
    if (ipv6_find_hdr(skb, &off, proto, nullptr, nullptr) < 0)
        return false;
    if (!pskb_may_pull(skb, off))
        return false;
    // Also takes the removed bytes out of a complete checksum, which would otherwise no longer
    // match the data.
    skb_pull_rcsum(skb, off);
    skb_reset_network_header(skb);
    skb_reset_transport_header(skb);
    if (skb_is_gso(skb)) {
        // The shared info block is common to all clones, so the packet gets its own before
        // gso_type is changed.
        if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
            return false;
        skb_shinfo(skb)->gso_type &= ~u32(0xFC0);
    }
    skb->hdr.encapsulated = 0;
    return true;
}

namespace {

// Passes the caller's reference on to the packet without releasing a previous one, so the old
// route has to be dropped first.
void seg6_attach(skbuff* skb, dst* d) { skb->dst_ref = reinterpret_cast<unsigned long>(d); }

// Calls the input function of the route the behaviour attached.
int seg6_lookup_and_input(skbuff* skb) { return skb_dst(skb)->input_fn(skb); }

}  // namespace

// Looks up a route and attaches it in place of the current one. A given nhaddr replaces the
// destination in the lookup key alone; the packet's header is not changed. The packet leaves with
// a route in each case, so a caller may ignore the returned error and call the route's input
// function.
int seg6_route_to_nexthop(skbuff* skb, const in6_addr* nhaddr, u32 tbl_id)
{
    net_namespace* net = netdev_namespace(skb->dev);
    const ipv6_hdr* hdr = ipv6_hdr_of(skb);
    ipv6_flow fl6{};
    fl6.iif = skb->dev->ifindex;
    memcpy(fl6.daddr, nhaddr ? nhaddr : &hdr->daddr, 16);
    memcpy(fl6.saddr, &hdr->saddr, 16);
    fl6.flowlabel = hdr->ver_tc_flow & cpu_to_be32(0x0fffffff);
    fl6.mark = skb->hdr.mark;
    fl6.protocol = hdr->nexthdr;
    if (nhaddr)
        fl6.flags = IPV4_FLOW_KNOWN_NEXTHOP;

    dst* d = nullptr;
    // Table 0 means the ordinary input lookup. Otherwise the named table alone is searched, and if
    // it does not exist d stays null and the blackhole route is used.
    if (!tbl_id) {
        d = ip6_route_input_lookup(net, skb->dev, &fl6, skb, lookup_flag_has_saddr);
    } else if (fib6_route_table* table = fib6_get_table(net, tbl_id)) {
        ipv6_route* rt = ip6_pol_route(net, table, 0, &fl6, skb, lookup_flag_has_saddr);
        d = rt ? &rt->dst : nullptr;
    }
    // A local segment's packet must not be delivered here through the loopback device.
    if (d && d->netdev && (d->netdev->flags & IFACE_LOOPBACK) && !d->error) {
        dst_release(d);
        d = nullptr;
    }
    if (!d) {
        // This route is shared by the namespace, so the packet needs a reference of its own.
        // Without this fallback seg6_lookup_and_input would follow a null route.
        d = &net->ipv6.fib6->ip6_route_blackhole->dst;
        dst_hold(d);
    }
    // The old route is dropped after the lookup because nhaddr may point into the state that this
    // route carries.
    skb_dst_drop(skb);
    seg6_attach(skb, d);
    return d->error;
}

namespace {

// End, End.X and End.T: the next segment, then the lookup the behaviour names.
int seg6_end_to(skbuff* skb, const in6_addr* nhaddr, u32 tbl_id)
{
    // Without a valid header and a remaining segment there is nowhere to advance to, so the packet
    // is refused.
    ipv6_sr_hdr* srh = seg6_get_and_validate_srh(skb);
    if (!srh)
        return seg6_drop(skb);
    // The destination must change before the lookup, which uses it as the key when no nexthop is
    // given.
    seg6_advance_nextseg(srh, &ipv6_hdr_of(skb)->daddr);
    seg6_route_to_nexthop(skb, nhaddr, tbl_id);
    return seg6_lookup_and_input(skb);
}

int seg6_end(skbuff* skb, seg6_local_state*) { return seg6_end_to(skb, nullptr, 0); }
int seg6_end_x(skbuff* skb, seg6_local_state* slwt) { return seg6_end_to(skb, &slwt->nh6, 0); }
int seg6_end_t(skbuff* skb, seg6_local_state* slwt) { return seg6_end_to(skb, nullptr, slwt->table); }

// Sends the inner Ethernet frame out of the configured interface with no route lookup. The payload
// type sought is the one seg6_push_header writes when it wraps a whole frame.
int seg6_end_dx2(skbuff* skb, seg6_local_state* slwt)
{
    if (!seg6_local_decap(skb, NEXTHDR_NONE))
        return seg6_drop(skb);
    if (!pskb_may_pull(skb, ETH_HEADER_LEN))
        return seg6_drop(skb);
    // data stays at the Ethernet header rather than behind it, as dev_queue_xmit expects a frame
    // that begins with its link-layer header.
    skb_reset_mac_header(skb);
    const auto* eth = reinterpret_cast<const ethhdr*>(skb->data);
    u16 proto = eth->h_proto;
    // A length field rather than an EtherType: not an Ethernet II frame.
    if (be16_to_cpu(proto) < ETH_TYPE_MIN)
        return seg6_drop(skb);

    net_namespace* net = netdev_namespace(skb->dev);
    rcu_read_lock();
    net_device* odev = dev_get_by_index_rcu(net, int(slwt->oif));
    // The frame leaves with its own Ethernet header, so the device must be of Ethernet type, as
    // well as up and with carrier.
    bool usable = odev && odev->type == HWTYPE_ETHER && (odev->flags & IFACE_UP) && netdev_has_carrier(odev);
    rcu_read_unlock();
    if (!usable)
        return seg6_drop(skb);

    // Detaches the packet from a socket it may still be charged to before it is sent on.
    skb_orphan(skb);
    // A segment size without a GSO type marks a packet merged by large receive offload, which
    // cannot be split again for sending.
    if (skb_is_gso(skb) && skb_is_nonlinear(skb) && !skb_shinfo(skb)->gso_type) {
        __skb_warn_lro_forwarding(skb);
        return seg6_drop(skb);
    }
    // A complete checksum is a receive-side result and has no meaning on transmit.
    if (skb->hdr.ip_summed == CSUM_COMPLETE)
        skb->hdr.ip_summed = CSUM_NONE;
    // The MTU does not count the link-layer header: with an MTU of 1500 a 1514-byte frame passes
    // and a 1515-byte one is dropped. The subtraction cannot wrap, as the pull above proved that
    // the header is there.
    if (skb->len - ETH_HEADER_LEN > odev->mtu)
        return seg6_drop(skb);
    skb_dst_drop(skb);
    skb->dev = odev;
    skb->hdr.proto = proto;
    return dev_queue_xmit(skb);
}

// Unwraps an inner IPv6 packet and routes it towards the configured nexthop. hdr.proto needs no
// change, because seg6_local_receive admits IPv6 packets only.
int seg6_end_dx6(skbuff* skb, seg6_local_state* slwt)
{
    if (!seg6_local_decap(skb, IPPROTO_IPV6))
        return seg6_drop(skb);
    if (!pskb_may_pull(skb, sizeof(ipv6_hdr)))
        return seg6_drop(skb);
    skb_set_transport_header(skb, int(sizeof(ipv6_hdr)));
    // An all-zero nexthop selects the inner packet's own destination.
    const in6_addr* nhaddr = ipv6_addr_any(&slwt->nh6) ? nullptr : &slwt->nh6;
    seg6_route_to_nexthop(skb, nhaddr, 0);
    return seg6_lookup_and_input(skb);
}

// Unwraps an inner IPv4 packet and routes it by the nexthop, or by its own destination when the
// nexthop is zero.
int seg6_end_dx4(skbuff* skb, seg6_local_state* slwt)
{
    if (!seg6_local_decap(skb, IPPROTO_IPIP))
        return seg6_drop(skb);
    if (!pskb_may_pull(skb, sizeof(ipv4_hdr)))
        return seg6_drop(skb);
    // The packet arrived as IPv6, so its protocol must be switched before IPv4 code sees it.
    skb->hdr.proto = cpu_to_be16(ETH_TYPE_IPV4);
    const auto* iph = reinterpret_cast<const ipv4_hdr*>(skb_network_header(skb));
    // Copied out before the route is dropped, since slwt belongs to that route.
    u32 nhaddr = slwt->nh4 ? slwt->nh4 : iph->daddr;
    skb_dst_drop(skb);
    skb_set_transport_header(skb, int(sizeof(ipv4_hdr)));
    if (ip_route_input_noref(skb, nhaddr, iph->saddr, 0, skb->dev))
        return seg6_drop(skb);
    // The lookup attaches the route without a reference. Forcing one can fail if the route is
    // already going away, which leaves the packet with none, hence the check that follows.
    skb_dst_force(skb);
    if (!skb_dst(skb))
        return seg6_drop(skb);
    return seg6_lookup_and_input(skb);
}

// Takes the same steps as seg6_end_dx6, but looks up the inner destination in the configured
// table.
int seg6_end_dt6(skbuff* skb, seg6_local_state* slwt)
{
    if (!seg6_local_decap(skb, IPPROTO_IPV6))
        return seg6_drop(skb);
    if (!pskb_may_pull(skb, sizeof(ipv6_hdr)))
        return seg6_drop(skb);
    skb_set_transport_header(skb, int(sizeof(ipv6_hdr)));
    seg6_route_to_nexthop(skb, nullptr, slwt->table);
    return seg6_lookup_and_input(skb);
}

// Completes a header made by one of the builders: seg6_do_srh_encap does not write payload_len and
// seg6_do_srh_inline copies the old one. data must be at the IPv6 header; a packet of 1104 bytes
// gets a payload length of 1104 - 40 = 1064.
void seg6_finish_new_header(skbuff* skb)
{
    ipv6_hdr_of(skb)->payload_len = cpu_to_be16(u16(skb->len - sizeof(ipv6_hdr)));
    skb_set_transport_header(skb, int(sizeof(ipv6_hdr)));
}

// Inserts the configured header in front of the packet's own. The existing header is checked but
// not advanced: seg6_do_srh_inline stores the current destination in segments[0] of the new
// header, so it becomes the last stop of the inserted path.
int seg6_end_b6(skbuff* skb, seg6_local_state* slwt)
{
    if (!seg6_get_and_validate_srh(skb))
        return seg6_drop(skb);
    int err = seg6_do_srh_inline(skb, slwt->srh);
    if (err) {
        kfree_skb(skb);
        return err;
    }
    seg6_finish_new_header(skb);
    seg6_route_to_nexthop(skb, nullptr, 0);
    return seg6_lookup_and_input(skb);
}

// Advances the packet's own header first, then wraps the result in a new IPv6 header with the
// configured segments, so the inner packet already carries its next destination.
int seg6_end_b6_encap(skbuff* skb, seg6_local_state* slwt)
{
    ipv6_sr_hdr* srh = seg6_get_and_validate_srh(skb);
    if (!srh)
        return seg6_drop(skb);
    seg6_advance_nextseg(srh, &ipv6_hdr_of(skb)->daddr);
    // The offsets are saved before the encapsulation, which points the network header at the new
    // outer one.
    skb->hdr.inner_trans_off = skb->hdr.trans_off;
    skb->hdr.inner_net_off = skb->hdr.net_off;
    skb->hdr.inner_mac_off = skb->hdr.mac_off;
    skb->hdr.encapsulated = 1;
    int err = seg6_do_srh_encap(skb, slwt->srh, IPPROTO_IPV6);
    if (err) {
        kfree_skb(skb);
        return err;
    }
    seg6_finish_new_header(skb);
    seg6_route_to_nexthop(skb, nullptr, 0);
    return seg6_lookup_and_input(skb);
}

// What a behaviour program answers: go on and route the packet again, drop it, or keep the
// route the program chose itself (through a behaviour helper).
constexpr u32 SEG6_PROG_OK = 0;
constexpr u32 SEG6_PROG_DROP = 2;
constexpr u32 SEG6_PROG_REDIRECT = 7;

// Behaviour 15: the packet, advanced to its next segment, goes through the route's program,
// whose helpers may edit the header the processor's program state records. The state is
// valid only while preemption stays disabled, so every exit re-enables it after the last use.
int seg6_end_program(skbuff* skb, seg6_local_state* slwt)
{
    ipv6_sr_hdr* srh = seg6_get_and_validate_srh(skb);
    if (!srh)
        return seg6_drop(skb);
    seg6_advance_nextseg(srh, &ipv6_hdr_of(skb)->daddr);

    preempt_disable();
    seg6_program_srh_state* st = seg6_program_srh_state_this_cpu();
    st->srh = srh;
    // The program state counts bytes after the first 8, not 8-byte units: a hdrlen of 4 is kept as
    // 32, and seg6_program_srh_valid divides it back.
    st->hdrlen = u16(srh->hdrlen << 3);
    // Starts out true because seg6_get_and_validate_srh has just checked this header.
    st->valid = true;

    rcu_read_lock();
    // Sets the data bounds that the program's direct packet accesses are compared with, so it must
    // come right before the run.
    bpf_compute_data_pointers(skb);
    const u32 ret = bpf_prog_run_counted(slwt->prog, skb);
    rcu_read_unlock();

    bool keep = true;
    switch (ret) {
    case SEG6_PROG_OK:
    case SEG6_PROG_REDIRECT:
        break;
    case SEG6_PROG_DROP:
        keep = false;
        break;
    // An unknown answer is treated as a drop, with a warning the first time.
    default:
        WARN_ONCE_PRINTK("bpf-seg6local: Illegal return value %u\n", ret);
        keep = false;
        break;
    }
    // A header the program resized is used only once its length and contents check again.
    if (keep && st->srh && !seg6_program_srh_valid(skb))
        keep = false;
    // Both the last read of the program state and a possible write to the header length are done
    // by now, and the rest works on the packet alone.
    preempt_enable();
    if (!keep)
        return seg6_drop(skb);
    // After a redirect this lookup is skipped, since it would replace the route that the program
    // attached.
    if (ret == SEG6_PROG_OK)
        seg6_route_to_nexthop(skb, nullptr, 0);
    return seg6_lookup_and_input(skb);
}

// Maps an attribute number to its mask bit, for example 3 to 8.
constexpr u32 attr_bit(int n) { return 1u << n; }

// Each row lists the attributes a route must carry for its behaviour. Only the encapsulating one
// has static headroom, for the outer IPv6 header; the length of a configured header is added by
// parse_nla_srh.
constexpr seg6_local_action seg6_local_action_desc[] = {
    {SEG6_BEHAVIOUR_END, 0, seg6_end, 0},
    {SEG6_BEHAVIOUR_END_X, attr_bit(SEG6_LOCAL_ATTR_NEXTHOP6), seg6_end_x, 0},
    {SEG6_BEHAVIOUR_END_T, attr_bit(SEG6_LOCAL_ATTR_TABLE), seg6_end_t, 0},
    {SEG6_BEHAVIOUR_END_DX2, attr_bit(SEG6_LOCAL_ATTR_OUT_IFINDEX), seg6_end_dx2, 0},
    {SEG6_BEHAVIOUR_END_DX6, attr_bit(SEG6_LOCAL_ATTR_NEXTHOP6), seg6_end_dx6, 0},
    {SEG6_BEHAVIOUR_END_DX4, attr_bit(SEG6_LOCAL_ATTR_NEXTHOP4), seg6_end_dx4, 0},
    {SEG6_BEHAVIOUR_END_DT6, attr_bit(SEG6_LOCAL_ATTR_TABLE), seg6_end_dt6, 0},
    {SEG6_BEHAVIOUR_END_B6, attr_bit(SEG6_LOCAL_ATTR_SRH), seg6_end_b6, 0},
    {SEG6_BEHAVIOUR_END_B6_ENCAP, attr_bit(SEG6_LOCAL_ATTR_SRH), seg6_end_b6_encap, int(sizeof(ipv6_hdr))},
    {SEG6_BEHAVIOUR_END_PROGRAM, attr_bit(SEG6_LOCAL_ATTR_PROGRAM), seg6_end_program, 0},
};

// Returns null for a behaviour without a row, which the state builder turns into -EINVAL.
const seg6_local_action* __get_action_desc(int action)
{
    for (const seg6_local_action& d : seg6_local_action_desc)
        if (d.action == action)
            return &d;
    return nullptr;
}

// Entry point for packets that hit a local segment route. The handler takes the packet over and
// either frees it or passes it on.
int seg6_local_receive(skbuff* skb)
{
    if (skb->hdr.proto != cpu_to_be16(ETH_TYPE_IPV6))
        return seg6_drop(skb);
    seg6_local_state* slwt = seg6_local_lwtunnel(skb_dst(skb)->lwtstate);
    return slwt->desc->input(skb, slwt);
}

struct seg6_local_policy_table {
    nla_policy_entry e[SEG6_LOCAL_ATTR_MAX + 1];
    constexpr seg6_local_policy_table() : e{}
    {
        e[SEG6_LOCAL_ATTR_ACTION] = nla_policy_of(NLA_KIND_U32);
        e[SEG6_LOCAL_ATTR_SRH] = nla_policy_of(NLA_KIND_BINARY);
        e[SEG6_LOCAL_ATTR_TABLE] = nla_policy_of(NLA_KIND_U32);
        e[SEG6_LOCAL_ATTR_NEXTHOP4] = nla_policy_of(NLA_KIND_BINARY, 4);
        e[SEG6_LOCAL_ATTR_NEXTHOP6] = nla_policy_of(NLA_KIND_BINARY, 16);
        e[SEG6_LOCAL_ATTR_IN_IFINDEX] = nla_policy_of(NLA_KIND_U32);
        e[SEG6_LOCAL_ATTR_OUT_IFINDEX] = nla_policy_of(NLA_KIND_U32);
        e[SEG6_LOCAL_ATTR_PROGRAM] = nla_policy_of(NLA_KIND_NESTED);
    }
};
constexpr seg6_local_policy_table seg6_local_policy;

// Per-attribute parse, put and compare; the attributes are read only when the behaviour
// requires them.
struct seg6_local_attr_op {
    int (*parse)(nla_header** attrs, seg6_local_state* slwt);
    int (*put)(skbuff* skb, const seg6_local_state* slwt);
    bool (*differ)(const seg6_local_state* a, const seg6_local_state* b);
    int size;  // what put adds, or -1 when it depends on the state
};

// Stores a checked copy of the header, as the attribute belongs to the request message. The copy
// is released by seg6_local_state_build if a later step fails.
int parse_nla_srh(nla_header** attrs, seg6_local_state* slwt)
{
    const nla_header* a = attrs[SEG6_LOCAL_ATTR_SRH];
    int len = nla_payload_len(a);
    // The smallest header is 8 fixed bytes and one 16-byte segment. This test must come first,
    // because seg6_check_srh reads the fixed fields without looking at len beforehand.
    if (len < 24)
        return -EINVAL;
    const auto* srh = static_cast<const ipv6_sr_hdr*>(nla_payload(a));
    if (!seg6_check_srh(srh, len))
        return -EINVAL;
    slwt->srh = static_cast<ipv6_sr_hdr*>(kmalloc(size_t(len), GFP_KERNEL));
    if (!slwt->srh)
        return -ENOMEM;
    memcpy(slwt->srh, srh, size_t(len));
    slwt->headroom += len;
    return 0;
}
int put_nla_srh(skbuff* skb, const seg6_local_state* slwt)
{
    return nla_put(skb, SEG6_LOCAL_ATTR_SRH, seg6_srh_len(slwt->srh), slwt->srh) ? -EMSGSIZE : 0;
}
// Lengths are compared first, so memcmp does not run past the shorter copy.
bool cmp_nla_srh(const seg6_local_state* a, const seg6_local_state* b)
{
    int len = seg6_srh_len(a->srh);
    return len != seg6_srh_len(b->srh) || memcmp(a->srh, b->srh, size_t(len)) != 0;
}

// The member pointer and attribute number are template arguments, so one body serves table, iif
// and oif while each instance still fits the plain function pointers of the table.
template <u32 seg6_local_state::*field, int attr>
int parse_nla_u32(nla_header** attrs, seg6_local_state* slwt)
{
    slwt->*field = nla_read_u32(attrs[attr]);
    return 0;
}
template <u32 seg6_local_state::*field, int attr>
int put_nla_u32(skbuff* skb, const seg6_local_state* slwt)
{
    return nla_put_word(skb, attr, slwt->*field) ? -EMSGSIZE : 0;
}
template <u32 seg6_local_state::*field>
bool cmp_nla_u32(const seg6_local_state* a, const seg6_local_state* b)
{
    return a->*field != b->*field;
}

// The policy bounds the addresses from above only: a shorter one is refused here rather
// than read past its end.
int parse_nla_nh4(nla_header** attrs, seg6_local_state* slwt)
{
    if (nla_payload_len(attrs[SEG6_LOCAL_ATTR_NEXTHOP4]) != 4)
        return -EINVAL;
    memcpy(&slwt->nh4, nla_payload(attrs[SEG6_LOCAL_ATTR_NEXTHOP4]), 4);
    return 0;
}
int put_nla_nh4(skbuff* skb, const seg6_local_state* slwt)
{
    return nla_put(skb, SEG6_LOCAL_ATTR_NEXTHOP4, 4, &slwt->nh4) ? -EMSGSIZE : 0;
}
bool cmp_nla_nh4(const seg6_local_state* a, const seg6_local_state* b) { return a->nh4 != b->nh4; }

int parse_nla_nh6(nla_header** attrs, seg6_local_state* slwt)
{
    if (nla_payload_len(attrs[SEG6_LOCAL_ATTR_NEXTHOP6]) != 16)
        return -EINVAL;
    memcpy(&slwt->nh6, nla_payload(attrs[SEG6_LOCAL_ATTR_NEXTHOP6]), 16);
    return 0;
}
int put_nla_nh6(skbuff* skb, const seg6_local_state* slwt)
{
    return nla_put(skb, SEG6_LOCAL_ATTR_NEXTHOP6, 16, &slwt->nh6) ? -EMSGSIZE : 0;
}
bool cmp_nla_nh6(const seg6_local_state* a, const seg6_local_state* b)
{
    return memcmp(&a->nh6, &b->nh6, 16) != 0;
}

struct seg6_local_prog_policy_table {
    nla_policy_entry e[SEG6_LOCAL_PROG_ATTR_MAX + 1];
    constexpr seg6_local_prog_policy_table() : e{}
    {
        e[SEG6_LOCAL_PROG_ATTR_FD] = nla_policy_of(NLA_KIND_U32);
        e[SEG6_LOCAL_PROG_ATTR_NAME] = nla_policy_of(NLA_KIND_NUL_STRING, SEG6_LOCAL_PROG_NAME_MAX);
    }
};
constexpr seg6_local_prog_policy_table seg6_local_prog_policy;

// Needs both the descriptor and the name. On success the state owns a copy of the name and one
// program reference.
int parse_nla_bpf(nla_header** attrs, seg6_local_state* slwt)
{
    nla_header* tb[SEG6_LOCAL_PROG_ATTR_MAX + 1];
    int err = nla_parse_nest_liberal(tb, SEG6_LOCAL_PROG_ATTR_MAX, attrs[SEG6_LOCAL_ATTR_PROGRAM],
                                     seg6_local_prog_policy.e, nullptr);
    if (err < 0)
        return err;
    if (!tb[SEG6_LOCAL_PROG_ATTR_FD] || !tb[SEG6_LOCAL_PROG_ATTR_NAME])
        return -EINVAL;
    slwt->prog_name = nla_strdup(tb[SEG6_LOCAL_PROG_ATTR_NAME], GFP_KERNEL);
    if (!slwt->prog_name)
        return -ENOMEM;
    // The number is a file descriptor of the requesting process, so this has to run in that
    // process's context. Failure comes back as an error pointer, not as null.
    bpf_prog* p = bpf_prog_get_type_dev(int(nla_read_u32(tb[SEG6_LOCAL_PROG_ATTR_FD])), BPF_PROGTYPE_LWT_SEG6LOCAL, false);
    if (IS_ERR(p)) {
        kfree(slwt->prog_name);
        // Cleared because seg6_local_state_build frees prog_name again on its error path.
        slwt->prog_name = nullptr;
        return PTR_ERR(p);
    }
    slwt->prog = p;
    return 0;
}
int put_nla_bpf(skbuff* skb, const seg6_local_state* slwt)
{
    if (!slwt->prog)
        return 0;
    nla_header* nest = nla_nest_open(skb, SEG6_LOCAL_ATTR_PROGRAM);
    if (!nest)
        return -EMSGSIZE;
    // The attribute that carried a descriptor on the way in carries the program's global id on the
    // way out, as a descriptor means nothing to another process.
    if (nla_put_word(skb, SEG6_LOCAL_PROG_ATTR_FD, slwt->prog->aux->id) ||
        (slwt->prog_name && nla_put_text(skb, SEG6_LOCAL_PROG_ATTR_NAME, slwt->prog_name))) {
        // Removes the half-written nest, so the message holds no truncated attribute.
        nla_nest_drop(skb, nest);
        return -EMSGSIZE;
    }
    nla_nest_close(skb, nest);
    return 0;
}
// Programs are told apart by their names: a route replaced with a new load of the same
// program compares equal.
bool cmp_nla_bpf(const seg6_local_state* a, const seg6_local_state* b)
{
    if (!a->prog_name && !b->prog_name)
        return false;
    if (!a->prog_name || !b->prog_name)
        return true;
    return strcmp(a->prog_name, b->prog_name) != 0;
}

// Indexed by attribute number, so the row order matters. The first two rows are empty because the
// action is read and written directly. Sizes include the 4-byte attribute header: 8 for a word, 20
// for an IPv6 address, and 276 for the program as 4 + 8 + 264, the last being header, 256
// characters and terminator rounded up to 4.
constexpr seg6_local_attr_op seg6_local_attr_ops[SEG6_LOCAL_ATTR_MAX + 1] = {
    {nullptr, nullptr, nullptr, 0},
    {nullptr, nullptr, nullptr, 0},
    {parse_nla_srh, put_nla_srh, cmp_nla_srh, -1},
    {parse_nla_u32<&seg6_local_state::table, SEG6_LOCAL_ATTR_TABLE>,
     put_nla_u32<&seg6_local_state::table, SEG6_LOCAL_ATTR_TABLE>, cmp_nla_u32<&seg6_local_state::table>, 8},
    {parse_nla_nh4, put_nla_nh4, cmp_nla_nh4, 8},
    {parse_nla_nh6, put_nla_nh6, cmp_nla_nh6, 20},
    {parse_nla_u32<&seg6_local_state::iif, SEG6_LOCAL_ATTR_IN_IFINDEX>,
     put_nla_u32<&seg6_local_state::iif, SEG6_LOCAL_ATTR_IN_IFINDEX>, cmp_nla_u32<&seg6_local_state::iif>, 8},
    {parse_nla_u32<&seg6_local_state::oif, SEG6_LOCAL_ATTR_OUT_IFINDEX>,
     put_nla_u32<&seg6_local_state::oif, SEG6_LOCAL_ATTR_OUT_IFINDEX>, cmp_nla_u32<&seg6_local_state::oif>, 8},
    // A nest header, the program id and a name of at most 256 bytes.
    {parse_nla_bpf, put_nla_bpf, cmp_nla_bpf, 276},
};

// Walks the required attributes in number order. Attributes the behaviour does not need are
// ignored, not refused: a table given to End.X has no effect. After an error, earlier results stay
// in the state for the caller to release.
int parse_nla_action(nla_header** attrs, seg6_local_state* slwt)
{
    u32 mask = slwt->desc->attrs;
    for (int i = 0; i <= SEG6_LOCAL_ATTR_MAX; i++) {
        if (!(mask & attr_bit(i)))
            continue;
        if (!attrs[i] || !seg6_local_attr_ops[i].parse)
            return -EINVAL;
        int err = seg6_local_attr_ops[i].parse(attrs, slwt);
        if (err < 0)
            return err;
    }
    return 0;
}

// Turns a route's attributes into a state and hands it out through ts only once it is complete.
// The program descriptor is resolved here too, so a later packet needs no lookup of its own.
int seg6_local_state_build(nla_header* nla, unsigned family, const void*, lwtunnel_state** ts, nl_ext_ack* extack)
{
    if (family != AF_INET6)
        return -EINVAL;
    nla_header* tb[SEG6_LOCAL_ATTR_MAX + 1];
    int err = nla_parse_nest_liberal(tb, SEG6_LOCAL_ATTR_MAX, nla, seg6_local_policy.e, extack);
    if (err < 0)
        return err;
    if (!tb[SEG6_LOCAL_ATTR_ACTION])
        return -EINVAL;
    // The state must start zeroed: headroom is added to without being set, and the error path
    // frees pointers that may not have been filled.
    lwtunnel_state* newts = lwtunnel_state_alloc(int(sizeof(seg6_local_state)));
    if (!newts)
        return -ENOMEM;
    seg6_local_state* slwt = seg6_local_lwtunnel(newts);
    slwt->action = int(nla_read_u32(tb[SEG6_LOCAL_ATTR_ACTION]));
    slwt->desc = __get_action_desc(slwt->action);
    if (!slwt->desc)
        err = -EINVAL;
    else if (!slwt->desc->input)
        err = -EOPNOTSUPP;
    else {
        slwt->headroom += slwt->desc->static_headroom;
        err = parse_nla_action(tb, slwt);
    }
    // Covers a failure at each stage: pointers not reached yet are null, which kfree accepts,
    // while the program reference needs its own test.
    if (err < 0) {
        kfree(slwt->srh);
        kfree(slwt->prog_name);
        if (slwt->prog)
            bpf_prog_put(slwt->prog);
        kfree(newts);  // never handed out: no operations to run on it
        return err;
    }
    newts->type = LWTUNNEL_ENCAP_SEG6_LOCAL;
    // Received packets alone are redirected, in line with the operations below, which have no
    // output function.
    newts->flags = LWT_REDIRECTS_INPUT;
    // For the encapsulating behaviour with a one-segment header this is 40 + 24 = 64.
    newts->headroom = u16(slwt->headroom);
    *ts = newts;
    return 0;
}

// Releases what the state owns; the enclosing lwtunnel_state is not freed here.
void seg6_local_state_destroy(lwtunnel_state* lwt)
{
    seg6_local_state* slwt = seg6_local_lwtunnel(lwt);
    kfree(slwt->srh);
    kfree(slwt->prog_name);
    if (slwt->prog)
        bpf_prog_put(slwt->prog);
}

// Writes the action and then the required attributes, which is the same set that
// seg6_local_state_build reads. A full message gives -EMSGSIZE.
int seg6_local_fill(skbuff* skb, lwtunnel_state* lwt)
{
    const seg6_local_state* slwt = seg6_local_lwtunnel(lwt);
    if (nla_put_word(skb, SEG6_LOCAL_ATTR_ACTION, u32(slwt->action)))
        return -EMSGSIZE;
    for (int i = 0; i <= SEG6_LOCAL_ATTR_MAX; i++) {
        if (!(slwt->desc->attrs & attr_bit(i)) || !seg6_local_attr_ops[i].put)
            continue;
        if (seg6_local_attr_ops[i].put(skb, slwt) < 0)
            return -EMSGSIZE;
    }
    return 0;
}

// Must come to at least what seg6_local_fill writes, so both walk the same mask. End.T needs 8 + 8
// = 16 bytes; a one-segment header adds 4 + 24 = 28 to the 8 for the action.
int seg6_local_size(lwtunnel_state* lwt)
{
    const seg6_local_state* slwt = seg6_local_lwtunnel(lwt);
    int size = nla_space(4);
    for (int i = 0; i <= SEG6_LOCAL_ATTR_MAX; i++) {
        if (!(slwt->desc->attrs & attr_bit(i)))
            continue;
        int s = seg6_local_attr_ops[i].size;
        // A negative size belongs to the Segment Routing header row alone, so slwt->srh is set
        // whenever it is read here.
        size += s >= 0 ? s : nla_space(seg6_srh_len(slwt->srh));
    }
    return size;
}

// Returns 0 for equal states and 1 otherwise, comparing just the attributes that the behaviour
// uses.
int seg6_local_cmp(lwtunnel_state* a, lwtunnel_state* b)
{
    const seg6_local_state* sa = seg6_local_lwtunnel(a);
    const seg6_local_state* sb = seg6_local_lwtunnel(b);
    // Must precede the loop: equal masks mean that both states had the same attributes parsed, so
    // cmp_nla_srh finds a header on either side.
    if (sa->action != sb->action || sa->desc->attrs != sb->desc->attrs)
        return 1;
    for (int i = 0; i <= SEG6_LOCAL_ATTR_MAX; i++) {
        if (!(sa->desc->attrs & attr_bit(i)) || !seg6_local_attr_ops[i].differ)
            continue;
        if (seg6_local_attr_ops[i].differ(sa, sb))
            return 1;
    }
    return 0;
}

const lwtunnel_encap_ops seg6_local_tunnel_ops = {
    .build_state = seg6_local_state_build,
    .destroy_state = seg6_local_state_destroy,
    .output = nullptr,
    .input = seg6_local_receive,
    .fill_encap = seg6_local_fill,
    .get_encap_size = seg6_local_size,
    .cmp_encap = seg6_local_cmp,
    .xmit = nullptr,
    .owner = nullptr,
};

// One processor: the program state needs no per-processor copies.
seg6_program_srh_state seg6_program_state;

}  // namespace

seg6_program_srh_state* seg6_program_srh_state_this_cpu() { return &seg6_program_state; }

// Finds the header again and records its new place, for use after packet data may have moved.
// hdrlen and valid are left as they are.
void seg6_srh_state_update(skbuff* skb)
{
    seg6_program_srh_state* st = seg6_program_srh_state_this_cpu();
    unsigned off = 0;
    // Cleared first, so each early return leaves "no header" instead of a stale pointer.
    st->srh = nullptr;
    // The fixed part must already be linear, because the type is read directly and nothing is
    // pulled here.
    if (ipv6_find_hdr(skb, &off, NEXTHDR_ROUTING, nullptr, nullptr) < 0 || off + SEG6_HDR_FIXED_LEN > skb_headlen(skb))
        return;
    auto* srh = reinterpret_cast<ipv6_sr_hdr*>(skb->data + off);
    if (srh->type == 4)
        st->srh = srh;
}

// Rechecks the recorded header unless valid is still set. Code that edits the header must
// therefore clear valid, and after a resize also update hdrlen, or the change goes unchecked.
bool seg6_program_srh_valid(skbuff*)
{
    seg6_program_srh_state* st = seg6_program_srh_state_this_cpu();
    if (!st->srh)
        return false;
    if (st->valid)
        return true;
    // The header's length field counts units of 8 bytes, so a byte count such as 36 cannot be
    // expressed and is refused.
    if (st->hdrlen & 7)
        return false;
    // Written back before the check, which reads it: 40 bytes become 5, and the header is then
    // checked as (5 + 1) * 8 = 48 bytes long.
    st->srh->hdrlen = u8(st->hdrlen / 8);
    if (!seg6_check_srh(st->srh, (int(st->srh->hdrlen) + 1) * 8))
        return false;
    st->valid = true;
    return true;
}

int seg6_local_register() { return lwtunnel_encap_add_ops(&seg6_local_tunnel_ops, LWTUNNEL_ENCAP_SEG6_LOCAL); }
void seg6_local_unregister() { lwtunnel_encap_del_ops(&seg6_local_tunnel_ops, LWTUNNEL_ENCAP_SEG6_LOCAL); }

}  // namespace varnu
