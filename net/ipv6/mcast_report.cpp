// The listener side of MLD on the wire: version 1 reports and done messages, version 2
// current-state, initial-state and state-change reports packed into MTU-sized packets, the
// per-group report timer and the three device timers (general-query response, interface
// change, DAD), and what a received query or another host's report does to them.
//
// Timers and the receive handlers run in softirq context; each pending timer holds one
// reference (on its group, or on the device state) that its callback, or whoever stops it,
// drops. Reports are built under the device's `mc_lock` and the group's lock and allocated
// without blocking.
#include <net/mld.h>

#include <net/addrconf.h>
#include <net/dst.h>
#include <net/icmpv6.h>
#include <net/if_inet6.h>
#include <net/ip6_output.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/mc_filter.h>
#include <net/net_namespace.h>
#include <uapi/varnu/ipv6.h>
#include <varnu/checksum.h>
#include <varnu/errno.h>
#include <varnu/inet_utils.h>
#include <varnu/jiffies.h>
#include <varnu/lock_guard.h>
#include <varnu/netdevice.h>
#include <varnu/notifier.h>
#include <varnu/printk.h>
#include <varnu/random.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr u8 NEXTHDR_HOP = 0;
constexpr u8 NEXTHDR_ICMPV6 = 58;
constexpr u32 MLD_PRIORITY = 7;  // control
// A record with n sources takes RECORD_HEADER + n * SOURCE_LEN bytes: with the 20-byte header,
// three sources need 68.
constexpr unsigned RECORD_HEADER = sizeof(mld2_group_record);
constexpr unsigned SOURCE_LEN = sizeof(in6_addr);

// ff02::16, where version 2 reports go.
constexpr in6_addr MLD2_ALL_ROUTERS = {{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x16}};

net_namespace* namespace_of(const inet6_dev* idev) { return netdev_namespace(idev->net_dev); }

// Yields 0 to bound - 1, and 0 for a zero bound, which would otherwise divide by zero.
unsigned long random_below(unsigned long bound) { return bound ? get_random_u32() % bound : 0; }

// Rounds up, so a short non-zero delay does not vanish: at HZ 250, 1 ms gives 1 tick and 10 ms
// give 3. Zero stays zero, which is why the query code raises it to 1 itself.
unsigned long ms_to_ticks(unsigned long ms) { return (ms * HZ + 999) / 1000; }

// Rounds the link header space down to a multiple of 16 and adds 16, so the result exceeds the
// sum: 14 gives 16, and 16 gives 32.
unsigned link_headroom(const net_device* dev) { return ((dev->hard_header_len + dev->extra_headroom) & ~15u) + 16; }

// The IPv6 header and the hop-by-hop header with the router alert for MLD, at `data`.
void push_envelope(skbuff* skb, inet6_dev* idev, const in6_addr* daddr)
{
    skb_reset_network_header(skb);
    // Both headers start zeroed; the payload length stays 0 until mld_finish_and_send knows the
    // full size.
    u8* h = skb_put(skb, IPV6_HDR_LEN + MLD_HOPOPT_LEN);
    memset(h, 0, IPV6_HDR_LEN + MLD_HOPOPT_LEN);
    auto* ip6 = reinterpret_cast<ipv6_hdr*>(h);
    ip6->ver_tc_flow = cpu_to_be32(6u << 28);
    ip6->nexthdr = NEXTHDR_HOP;
    // Keeps the packet on the link; mld_query_receive demands the same value of what it accepts.
    ip6->hop_limit = 1;
    // If the lookup yields no link-local address the packet leaves from the unspecified address, a
    // source that mld_report_receive accepts too.
    if (inet6_dev_first_linklocal(idev->net_dev, &ip6->saddr, IFA6_F_TENTATIVE) != 0)
        ip6->saddr = in6addr_any;
    ip6->daddr = *daddr;
    u8* hop = h + IPV6_HDR_LEN;
    // The header fills exactly eight bytes: two of its own, four of router alert and two of
    // padding. Its length byte counts units of eight beyond the first, hence 0.
    hop[0] = NEXTHDR_ICMPV6;
    hop[1] = 0;
    hop[2] = IPV6_TLV_ROUTER_ALERT;
    hop[3] = 2;
    hop[4] = 0;  // MLD
    hop[5] = 0;
    hop[6] = IPV6_TLV_PADN;
    hop[7] = 0;
    // Marks where the MLD message will begin. The callers put it right behind, and the record
    // count and checksum are later reached through this offset.
    skb_set_transport_header(skb, int(IPV6_HDR_LEN + MLD_HOPOPT_LEN));
}

// Room left for records: the tail room less what is reserved at the tail.
unsigned free_room(const skbuff* skb)
{
    // A missing packet counts as full, which leads mld_report_add_record to allocate one.
    if (!skb || skb->paged_len)
        return 0;
    unsigned tail = skb_tailroom(skb);
    // Less tail room than the reserve must give 0, as the unsigned difference would wrap to a huge
    // size.
    return tail > skb->hdr.reserved_tail ? tail - skb->hdr.reserved_tail : 0;
}

// Finishes the ICMPv6 checksum, routes the packet as ICMPv6 `type` and sends it.
void mld_finish_and_send(skbuff* skb, inet6_dev* idev, u8 type)
{
    net_namespace* net = namespace_of(idev);
    net_device* dev = idev->net_dev;
    auto* ip6 = ipv6_hdr_of(skb);
    unsigned len = skb->len;
    // The payload includes the hop-by-hop header: a version 1 message makes 40 + 8 + 24 = 72
    // bytes, so 32 is stored.
    ip6->payload_len = cpu_to_be16(u16(len - IPV6_HDR_LEN));
    ip6_count_packet_call(net, idev, IP_CNT_OUT_REQUESTS, IP_CNT_OUT_OCTETS, len);
    u8* msg = skb_transport_header(skb);
    unsigned mlen = unsigned(skb->tail - msg);
    // The checksum field must be zero while it is summed. The sum also covers both addresses, so
    // they may not change after this.
    put_unaligned_be16(0, msg + 2);
    u16 sum = csum_ipv6_magic(&ip6->saddr, &ip6->daddr, mlen, NEXTHDR_ICMPV6, csum_partial(msg, mlen, 0));
    put_unaligned_be16(sum, msg + 2);
    ipv6_flow fl;
    icmpv6_fill_flow(nullptr, &fl, type, &ip6->saddr, &ip6->daddr, dev->ifindex);
    dst* d = ip6_icmp_route_alloc(dev, &fl);
    // Up to here the packet still belongs to this function, so a failed route lookup has to free
    // it.
    if (!d || IS_ERR(d)) {
        kfree_skb(skb);
        ip6_count(net, idev, IP_CNT_OUT_DISCARDS);
        return;
    }
    skb->dst_ref = reinterpret_cast<unsigned long>(d);
    skb->dev = dev;
    skb->hdr.proto = cpu_to_be16(0x86dd);
    // The output path takes over the packet whatever the result, so the error branch below just
    // counts.
    int err = ip6_local_out(net, nullptr, skb);
    if (!err) {
        icmp6_msg_count(net, idev, true, type);
        icmp6_count(net, idev, ICMP6_CNT_OUT_MSGS);
    } else {
        ip6_count(net, idev, IP_CNT_OUT_DISCARDS);
    }
}

// Arms a device timer at now + a random delay below `max_delay` + 2 ticks; a timer that was
// idle takes a reference on the device state.
void device_timer_start(inet6_dev* idev, wheel_timer* t, unsigned long max_delay)
{
    // The result lies 2 to max_delay + 1 ticks ahead; a max_delay of 1 gives exactly 2.
    unsigned long expires = jiffies + random_below(max_delay) + 2;
    // mod_timer returns 0 for an idle timer. A pending one is merely moved and keeps the reference
    // it already has, so one reference stands for one pending run.
    if (!mod_timer(t, expires))
        inet6_dev_hold_ref(idev);
}

// The range is the one mld_update_from_v2_query stored from the latest version 2 query.
void mld_gq_timer_start(inet6_dev* idev) { device_timer_start(idev, &idev->mc_gq_timer, idev->mc_maxdelay); }

void mld_change_timer_start(inet6_dev* idev, unsigned long max_delay)
{
    device_timer_start(idev, &idev->mc_ifc_timer, max_delay);
}

void mld_dad_timer_start(inet6_dev* idev, unsigned long max_delay)
{
    device_timer_start(idev, &idev->mc_dad_timer, max_delay);
}

void mld_gq_timer_stop(inet6_dev* idev)
{
    idev->mc_gq_running = 0;
    // A non-zero result means the callback will not run for this arming, so its reference is
    // dropped here; otherwise the callback drops it.
    if (del_timer(&idev->mc_gq_timer))
        inet6_dev_drop_ref(idev);
}

void mld_ifc_timer_stop(inet6_dev* idev)
{
    // With the count at zero, mld_change_timer_fired does not arm the timer again.
    idev->mc_ifc_count = 0;
    if (del_timer(&idev->mc_ifc_timer))
        inet6_dev_drop_ref(idev);
}

// Arms a group's report timer to answer a query within `max_delay`; the group's lock is held.
void mld_group_schedule_response(ipv6_mc_group* g, unsigned long max_delay)
{
    // Neither the all-nodes group nor groups of scope 0 or 1, which do not leave the host, are
    // reported.
    if (ipv6_addr_is_ll_all_nodes(&g->address) || ipv6_addr_mc_scope(&g->address) <= 1)
        return;
    unsigned long delay = random_below(max_delay);
    // An answer already due sooner than max_delay keeps its time, so repeated queries do not push
    // it back. With max_delay 100, 40 ticks left stay 40, while 300 left are replaced by a new
    // draw below 100.
    if (timer_pending(&g->report_timer)) {
        unsigned long left = g->report_timer.expires - jiffies;
        if (long(left) >= 0 && left < max_delay)
            delay = left;
        mod_timer(&g->report_timer, jiffies + delay);
    } else {
        // The reference belongs to the armed timer: mld_group_timer_fired puts it, or
        // mld_report_receive drops it on cancelling the timer.
        atomic_inc(&g->refcnt);
        mod_timer(&g->report_timer, jiffies + delay);
    }
    g->flags |= MLD_GROUP_TIMER_RUNNING;
}

// Marks the group's sources named by a group-and-source query: whether to answer.
bool mld_mark_queried_sources(ipv6_mc_group* g, const in6_addr* sources, unsigned n)
{
    // An excluding group wants every source but the blocked ones, so it stays silent just when all
    // n queried sources are blocked. With three queried, two blocked still call for an answer.
    if (g->filter_mode == MCAST_EXCLUDE) {
        unsigned excluded = 0;
        for (unsigned i = 0; i < n; i++) {
            for (const ipv6_mc_source* s = g->sources; s; s = s->next) {
                if (!ipv6_addr_equal(&s->address, &sources[i]))
                    continue;
                // Blocked for the whole group means that no socket includes the source and every
                // excluding socket lists it, so the two counts are equal.
                if (!s->include_count && s->exclude_count == g->exclude_count)
                    excluded++;
                break;
            }
        }
        // The answer will then be the group's full state, not a selection of sources.
        g->flags &= ~MLD_GROUP_SOURCE_QUERY;
        return excluded != n;
    }
    unsigned marked = 0;
    // An including group answers for the queried sources on its list; the walk ends early once n
    // of them are marked.
    for (ipv6_mc_source* s = g->sources; s && marked < n; s = s->next) {
        for (unsigned i = 0; i < n; i++) {
            if (ipv6_addr_equal(&s->address, &sources[i])) {
                // The mark lasts until mld_report_add_record writes the source into a
                // current-state record.
                s->query_marked = 1;
                marked++;
                break;
            }
        }
    }
    // None of the queried sources is wanted here, so no response gets scheduled.
    if (!marked) {
        g->flags &= ~MLD_GROUP_SOURCE_QUERY;
        return false;
    }
    g->flags |= MLD_GROUP_SOURCE_QUERY;
    return true;
}

// Whether the first `len` bytes of the MLD message lie in the linear part (pulled there when
// needed). ICMPv6 hands the message over with `data` past its 8-byte header.
bool message_readable(skbuff* skb, unsigned len)
{
    // The offset is negative because data has moved past the ICMPv6 header: at -8, a 24-byte
    // message needs 16 bytes from data on. A pull may move the buffer, so header pointers must be
    // fetched again afterwards.
    int upto = skb_transport_offset(skb) + int(len);
    return upto <= 0 || pskb_may_pull(skb, unsigned(upto));
}

// The length of the IPv6 header chain before the ICMPv6 header.
unsigned header_chain_len(const skbuff* skb) { return unsigned(skb_transport_header(skb) - skb_network_header(skb)); }

// Handles a version 2 query's fixed part: the device's values; the maximum delay in ticks.
unsigned long mld_update_from_v2_query(inet6_dev* idev, const mld2_query* q)
{
    unsigned long max_ms = mld2_decode_response_code(be16_to_cpu(q->max_response_code));
    unsigned long max_delay = ms_to_ticks(max_ms);
    // A robustness of 0 in the query carries no value and leaves the device's own in place.
    if (u8 qrv = q->flags & 7)
        idev->mc_qrv = qrv;
    // The setting can lower the floor but not raise it above 2: a setting of 1 gives 1, and 5
    // gives 2.
    u8 floor = u8(sysctl_mld_qrv < 2 ? sysctl_mld_qrv : 2);
    if (idev->mc_qrv < floor) {
        if (net_ratelimit())
            pr_warn("IPv6: MLD: clamping QRV from %u to %u!\n", unsigned(idev->mc_qrv), unsigned(floor));
        idev->mc_qrv = floor;
    }
    idev->mc_qi = mld2_decode_interval_code(q->query_interval_code) * HZ;
    idev->mc_qri = max_delay;
    // mc_qri keeps the plain value, which may be 0, while the range for drawing a delay is at
    // least 1 tick.
    idev->mc_maxdelay = max_delay ? max_delay : 1;
    return idev->mc_maxdelay;
}

}  // namespace

// ---- version 1 ----

void mld_v1_xmit(inet6_dev* idev, const in6_addr* group, u8 type)
{
    net_device* dev = idev->net_dev;
    unsigned head = link_headroom(dev);
    unsigned size = IPV6_HDR_LEN + MLD_HOPOPT_LEN + MLD_V1_LEN;
    // Does not sleep, since mld_group_timer_fired calls this in softirq context.
    skbuff* skb = alloc_skb(head + size + dev->extra_tailroom, GFP_ATOMIC);
    if (!skb) {
        ip6_count(namespace_of(idev), idev, IP_CNT_OUT_DISCARDS);
        return;
    }
    skb->hdr.priority = MLD_PRIORITY;
    skb_reserve_room(skb, head);
    // A done message goes to the routers. A report goes to the group itself, where other members
    // hear it and cancel their own in mld_report_receive.
    push_envelope(skb, idev, type == ICMPV6_MGM_REDUCTION ? &in6addr_linklocal_allrouters : group);
    auto* m = reinterpret_cast<mld_msg*>(skb_put(skb, MLD_V1_LEN));
    memset(m, 0, MLD_V1_LEN);
    m->type = type;
    // A done message's destination does not tell which group it is about, so the group is repeated
    // in the body.
    m->group = *group;
    mld_finish_and_send(skb, idev, type);
}

// ---- version 2 records ----

bool mld_source_in_record(const ipv6_mc_group* g, const ipv6_mc_source* s, u8 type, bool group_deleted,
                          bool source_deleted)
{
    return mc_source_in_record(g, s, type, group_deleted, source_deleted);
}

// Returns a packet with headers and an empty report, but without its device. Callers set skb->dev
// themselves before mld_report_send, which finds the IPv6 state through it.
skbuff* mld_report_alloc(inet6_dev* idev, unsigned mtu)
{
    net_device* dev = idev->net_dev;
    unsigned head = link_headroom(dev);
    unsigned tlen = dev->extra_tailroom;
    skbuff* skb = alloc_skb(head + mtu + tlen, GFP_ATOMIC);
    if (!skb)
        return nullptr;
    skb->hdr.priority = MLD_PRIORITY;
    skb_reserve_room(skb, head);
    unsigned tail = skb_tailroom(skb);
    // The allocator may hand out more than was asked for, and the surplus must not let the packet
    // outgrow the MTU. With an MTU of 1500, a tail of 1600 and no extra tail room, 100 bytes are
    // reserved and 1500 stay usable.
    skb->hdr.reserved_tail = mtu < tail - tlen ? tail - mtu : tlen;
    push_envelope(skb, idev, &MLD2_ALL_ROUTERS);
    auto* rep = reinterpret_cast<mld2_report*>(skb_put(skb, sizeof(mld2_report)));
    // The zeroed record count is what has_records takes as an empty report.
    memset(rep, 0, sizeof(*rep));
    rep->type = ICMPV6_MLD2_REPORT;
    return skb;
}

// Takes over the packet in every case, and frees it when the device has no IPv6 state any more.
void mld_report_send(skbuff* skb)
{
    inet6_dev* idev = in6_dev_of(skb->dev);
    if (!idev) {
        kfree_skb(skb);
        return;
    }
    mld_finish_and_send(skb, idev, ICMPV6_MLD2_REPORT);
}

// Opens a record, in a new packet if none is given. An existing packet must have RECORD_HEADER
// bytes free, which is not checked here. The source count stays 0 until the caller closes the
// record, and the returned record pointer is good as long as that packet is.
skbuff* mld_report_add_record_head(skbuff* skb, ipv6_mc_group* g, u8 type, mld2_group_record** record,
                                   unsigned mtu)
{
    if (!skb) {
        skb = mld_report_alloc(g->idev, mtu);
        if (!skb)
            return nullptr;
        skb->dev = g->idev->net_dev;
    }
    auto* rec = reinterpret_cast<mld2_group_record*>(skb_put(skb, RECORD_HEADER));
    rec->record_type = type;
    rec->aux_length = 0;
    rec->source_count = 0;
    rec->group = g->address;
    auto* rep = reinterpret_cast<mld2_report*>(skb_transport_header(skb));
    rep->record_count = cpu_to_be16(u16(be16_to_cpu(rep->record_count) + 1));
    *record = rec;
    return skb;
}

namespace {

// Gives up the old packet for sending and returns an empty one for the same device. On null the
// old one is gone as well, so the caller must not touch it.
skbuff* send_and_renew(skbuff* skb, inet6_dev* idev, unsigned mtu)
{
    if (skb)
        mld_report_send(skb);
    skbuff* n = mld_report_alloc(idev, mtu);
    if (n)
        n->dev = idev->net_dev;
    return n;
}

bool has_records(const skbuff* skb)
{
    // Comparing with zero needs no byte swap.
    return skb && reinterpret_cast<const mld2_report*>(skb_transport_header(skb))->record_count != 0;
}

}  // namespace

// Adds one group's record, sending full packets along the way. Callers must go on with the
// returned packet, which may be a new one, or null after a failed allocation. The lists are walked
// and entries freed, so the lock guarding the group must be held: its own, or mc_tomb_lock for a
// deleted group.
skbuff* mld_report_add_record(skbuff* skb, ipv6_mc_group* g, u8 type, bool group_deleted, bool sources_deleted,
                              bool send_anyway)
{
    inet6_dev* idev = g->idev;
    unsigned mtu = idev->net_dev->mtu;
    // Returns the packet as it came, so records of earlier groups are not lost.
    if ((g->flags & MLD_GROUP_NEVER_REPORT) || mtu < MLD_MIN_MTU)
        return skb;
    bool answer = type == MLD2_MODE_IS_INCLUDE || type == MLD2_MODE_IS_EXCLUDE;
    // An exclude list has to stand in one record, because a second one would replace the first at
    // the router. It is cut short when full; a source left out merely keeps flowing.
    bool truncate = type == MLD2_MODE_IS_EXCLUDE || type == MLD2_CHANGE_TO_EXCLUDE;
    bool change_type = type == MLD2_ALLOW_NEW_SOURCES || type == MLD2_BLOCK_OLD_SOURCES;
    ipv6_mc_source** list = sources_deleted ? &g->deleted_sources : &g->sources;
    mld2_group_record* rec = nullptr;
    unsigned in_record = 0, total = 0;
    if (*list) {
        // If the whole exclude list does not fit behind the records already there, a fresh packet
        // loses fewer sources to the cut. Ten sources need 20 + 160 = 180 bytes.
        if (truncate && has_records(skb)) {
            unsigned wanted = 0;
            for (ipv6_mc_source* s = *list; s; s = s->next)
                if (mld_source_in_record(g, s, type, group_deleted, sources_deleted))
                    wanted++;
            if (free_room(skb) < RECORD_HEADER + SOURCE_LEN * wanted) {
                skb = send_and_renew(skb, idev, mtu);
                if (!skb)
                    return nullptr;
            }
        }
        ipv6_mc_source* prev = nullptr;
        for (ipv6_mc_source *s = *list, *next; s; s = next) {
            next = s->next;
            // With send_anyway set, as in the initial report, a source is taken even if it is not
            // selected for this type.
            if (!mld_source_in_record(g, s, type, group_deleted, sources_deleted) && !send_anyway) {
                prev = s;
                continue;
            }
            // While a filter-mode change is pending, the mode record speaks for the sources, so
            // allow and block records leave the changed ones out. Their retransmission count still
            // goes down below.
            bool mode_change = (group_deleted && g->filter_mode == MCAST_EXCLUDE) || (!group_deleted && g->change_count);
            if (!(change_type && s->change_count && mode_change)) {
                if (answer)
                    s->query_marked = 0;
                // A source needs 16 bytes, or 36 when its record has yet to be opened.
                if (free_room(skb) < SOURCE_LEN + (rec ? 0 : RECORD_HEADER)) {
                    if (truncate && rec)
                        break;  // the rest of this record is left out
                    // The count has to be written before the packet goes; the remaining sources
                    // then continue in a new record of the same type.
                    if (rec)
                        rec->source_count = cpu_to_be16(u16(in_record));
                    skb = send_and_renew(skb, idev, mtu);
                    if (!skb)
                        return nullptr;
                    // The old record lies in the packet just sent, so a new one must be opened.
                    rec = nullptr;
                }
                if (!rec) {
                    skb = mld_report_add_record_head(skb, g, type, &rec, mtu);
                    if (!skb)
                        return nullptr;
                    in_record = 0;
                }
                memcpy(skb_put(skb, SOURCE_LEN), &s->address, SOURCE_LEN);
                // in_record restarts with each record, while total spans all packets and tells
                // below whether anything was written.
                in_record++;
                total++;
            }
            if (change_type && s->change_count) {
                // Each pass uses up one retransmission. An entry of a deleted source or group
                // exists just to be reported, so it is freed at 0; with a count of 2 that happens
                // in the second report. On a live list the source stays.
                if (--s->change_count == 0 && (sources_deleted || group_deleted)) {
                    if (prev)
                        prev->next = next;
                    else
                        *list = next;
                    kfree(s);
                    // prev stays where it is, since its successor has just been unlinked.
                    continue;
                }
            }
            prev = s;
        }
        if (rec)
            rec->source_count = cpu_to_be16(u16(in_record));
    }
    if (!total) {
        // An allow or block record without sources says nothing, so none is sent, even with
        // send_anyway.
        if (change_type)
            return skb;
        // For the other types an empty record has a meaning: excluding nothing asks for all
        // sources, and changing to include nothing leaves the group.
        if (g->change_count || answer || send_anyway) {
            if (skb && free_room(skb) < RECORD_HEADER) {
                skb = send_and_renew(skb, idev, mtu);
                if (!skb)
                    return nullptr;
            }
            skb = mld_report_add_record_head(skb, g, type, &rec, mtu);
        }
    }
    // The source query has been answered, so the next current-state record covers the full state
    // again unless a new query sets the flag.
    if (answer)
        g->flags &= ~MLD_GROUP_SOURCE_QUERY;
    return skb;
}

// ---- reports ----

namespace {

// One excluding socket is enough to put the whole group in exclude mode.
u8 current_state_type(const ipv6_mc_group* g) { return g->exclude_count ? MLD2_MODE_IS_EXCLUDE : MLD2_MODE_IS_INCLUDE; }

}  // namespace

// Reports one group, or all groups of the device when only is null. In the second case mc_lock is
// taken before each group's lock, and the packet is sent after both are released.
void mld_report_current_state(inet6_dev* idev, ipv6_mc_group* only)
{
    skbuff* skb = nullptr;
    if (only) {
        spin_lock_bh_guard lock(&only->lock);
        skb = mld_report_add_record(skb, only, current_state_type(only), false, false, false);
    } else {
        spin_lock_bh_guard list(&idev->mc_lock);
        for (ipv6_mc_group* g = idev->mc_list; g; g = g->next) {
            if (g->flags & MLD_GROUP_NEVER_REPORT)
                continue;
            spin_lock_bh_guard lock(&g->lock);
            skb = mld_report_add_record(skb, g, current_state_type(g), false, false, false);
        }
    }
    if (skb)
        mld_report_send(skb);
}

// Announces all groups as if just joined: an excluding group by a change to exclude, an including
// one by allowing its sources. No retransmission count of a group is used up, except those of the
// sources in allow records.
void mld_report_initial_state(inet6_dev* idev)
{
    skbuff* skb = nullptr;
    {
        spin_lock_bh_guard list(&idev->mc_lock);
        for (ipv6_mc_group* g = idev->mc_list; g; g = g->next) {
            spin_lock_bh_guard lock(&g->lock);
            u8 type = g->exclude_count ? MLD2_CHANGE_TO_EXCLUDE : MLD2_ALLOW_NEW_SOURCES;
            skb = mld_report_add_record(skb, g, type, false, false, true);
        }
    }
    if (skb)
        mld_report_send(skb);
}

// Sends one round of pending changes, deleted groups first, then live ones, all packed into the
// same packets. The locks nest as mc_lock, then mc_tomb_lock, then the group's lock.
void mld_report_changes(inet6_dev* idev)
{
    skbuff* skb = nullptr;
    {
        spin_lock_bh_guard list(&idev->mc_lock);
        spin_lock_bh_guard tomb(&idev->mc_tomb_lock);
        // Walking by the link that points to the group lets a finished one be unlinked without
        // tracking its predecessor.
        for (ipv6_mc_group **link = &idev->mc_tomb, *g; (g = *link) != nullptr;) {
            // A deleted including group is withdrawn by blocking its sources, both those it had at
            // the end and those dropped earlier.
            if (g->filter_mode == MCAST_INCLUDE) {
                skb = mld_report_add_record(skb, g, MLD2_BLOCK_OLD_SOURCES, true, false, false);
                skb = mld_report_add_record(skb, g, MLD2_BLOCK_OLD_SOURCES, true, true, false);
            }
            if (g->change_count) {
                // For a deleted excluding group the change to include takes back the whole
                // membership.
                if (g->filter_mode == MCAST_EXCLUDE)
                    skb = mld_report_add_record(skb, g, MLD2_CHANGE_TO_INCLUDE, true, false, false);
                if (--g->change_count == 0) {
                    mc_sources_drop_reported(&g->sources);
                    mc_sources_drop_reported(&g->deleted_sources);
                }
            }
            // Nothing is left to repeat, so the group leaves the list, gives back its reference on
            // the device state and is freed.
            if (!g->change_count && !g->sources && !g->deleted_sources) {
                *link = g->next;
                inet6_dev_drop_ref(g->idev);
                kfree(g);
                continue;
            }
            link = &g->next;
        }
        for (ipv6_mc_group* g = idev->mc_list; g; g = g->next) {
            spin_lock_bh_guard lock(&g->lock);
            u8 first = MLD2_ALLOW_NEW_SOURCES, second = MLD2_BLOCK_OLD_SOURCES;
            // In exclude mode the live list holds blocked sources, so additions to it block and
            // removals allow; in include mode it is the other way round.
            if (g->exclude_count) {
                first = MLD2_BLOCK_OLD_SOURCES;
                second = MLD2_ALLOW_NEW_SOURCES;
            }
            skb = mld_report_add_record(skb, g, first, false, false, false);
            skb = mld_report_add_record(skb, g, second, false, true, false);
            if (g->change_count) {
                u8 type = g->filter_mode == MCAST_EXCLUDE ? MLD2_CHANGE_TO_EXCLUDE : MLD2_CHANGE_TO_INCLUDE;
                skb = mld_report_add_record(skb, g, type, false, false, false);
                // Counted down after the records, because mld_report_add_record reads the count to
                // hold back source changes and to permit an empty mode record.
                g->change_count--;
            }
        }
    }
    if (skb)
        mld_report_send(skb);
}

// ---- timers ----

void mld_change_event(inet6_dev* idev)
{
    // Version 1 has no state-change reports, so nothing is armed.
    if (mld_v1_compat_active(idev))
        return;
    // The count is the number of rounds to send. With a robustness of 2, the first goes out 2
    // ticks from now, the second after a random part of the unsolicited interval, and then the
    // count is 0.
    idev->mc_ifc_count = mld_robustness(idev);
    mld_change_timer_start(idev, 1);
}

void mld_group_timer_fired(wheel_timer* t)
{
    ipv6_mc_group* g = from_timer(t, &ipv6_mc_group::report_timer);
    inet6_dev* idev = g->idev;
    // The group's lock is not held here, since mld_report_current_state takes it itself.
    if (mld_v1_compat_active(idev))
        mld_v1_xmit(idev, &g->address, ICMPV6_MGM_REPORT);
    else
        mld_report_current_state(idev, g);
    {
        spin_lock_bh_guard lock(&g->lock);
        // Remembers that this host answered last; a report heard from another host clears the flag
        // again.
        g->flags |= MLD_GROUP_LAST_REPORTER;
        g->flags &= ~MLD_GROUP_TIMER_RUNNING;
    }
    // Drops the timer's reference, possibly the last one, so the group must not be used after
    // this.
    mld_group_put(g);
}

// One timer answers for all groups of the device, which lets their records share packets.
void mld_general_query_timer_fired(wheel_timer* t)
{
    inet6_dev* idev = from_timer(t, &inet6_dev::mc_gq_timer);
    idev->mc_gq_running = 0;
    mld_report_current_state(idev, nullptr);
    inet6_dev_drop_ref(idev);
}

void mld_change_timer_fired(wheel_timer* t)
{
    inet6_dev* idev = from_timer(t, &inet6_dev::mc_ifc_timer);
    mld_report_changes(idev);
    // The count may already be 0, when mld_ifc_timer_stop cleared it, and must not be taken below
    // that.
    if (idev->mc_ifc_count) {
        idev->mc_ifc_count--;
        if (idev->mc_ifc_count)
            mld_change_timer_start(idev, mld_unsolicited_interval(idev));
    }
    // Drops the reference of the run that just ended; a timer armed again above took one of its
    // own.
    inet6_dev_drop_ref(idev);
}

void mld_dad_timer_fired(wheel_timer* t)
{
    inet6_dev* idev = from_timer(t, &inet6_dev::mc_dad_timer);
    // Under version 1 no report is sent, but the rounds are still counted down.
    if (!mld_v1_compat_active(idev))
        mld_report_initial_state(idev);
    if (idev->mc_dad_count) {
        idev->mc_dad_count--;
        if (idev->mc_dad_count)
            mld_dad_timer_start(idev, mld_unsolicited_interval(idev));
    }
    inet6_dev_drop_ref(idev);
}

// Sends the first initial-state report at once and leaves the rest to the timer: with a robustness
// of 2, one goes out now and one later.
void mld_dev_dad_done(inet6_dev* idev)
{
    idev->mc_dad_count = mld_robustness(idev);
    if (!idev->mc_dad_count)
        return;
    if (!mld_v1_compat_active(idev))
        mld_report_initial_state(idev);
    idev->mc_dad_count--;
    if (idev->mc_dad_count)
        mld_dad_timer_start(idev, mld_unsolicited_interval(idev));
}

// ---- receive ----

int mld_query_receive(skbuff* skb)
{
    if (!message_readable(skb, MLD_V1_LEN))
        return -EINVAL;
    const ipv6_hdr* ip6 = ipv6_hdr_of(skb);
    const inet6_rcv_cb* cb = inet6_cb(skb);
    // Queries count only from a link-local source with hop limit 1 and the MLD router alert, as a
    // router on this link sends them.
    if (!(ipv6_addr_type(&ip6->saddr) & IPV6_ADDR_LINKLOCAL) || ip6->hop_limit != 1 ||
        !(cb->rcv_flags & IP6RCV_ROUTER_ALERT) || cb->router_alert != cpu_to_be16(IPV6_ROUTER_ALERT_MLD))
        return -EINVAL;
    inet6_dev* idev = in6_dev_of(skb->dev);
    if (!idev)
        return 0;
    const auto* m = reinterpret_cast<const mld_msg*>(skb_transport_header(skb));
    // Copied because a later pull may move the buffer and leave m dangling.
    in6_addr group = m->group;
    // The unspecified address marks a general query; anything else must be a multicast group.
    if (!ipv6_addr_any(&group) && !ipv6_addr_is_multicast(&group))
        return -EINVAL;
    // The length comes from the IPv6 header, so link-layer padding does not count. A payload of 32
    // behind a 48-byte header chain gives 40 + 32 - 48 = 24, a version 1 query.
    unsigned total = IPV6_HDR_LEN + be16_to_cpu(ip6->payload_len);
    unsigned chain = header_chain_len(skb);
    unsigned len = total > chain ? total - chain : 0;
    if (len < MLD_V1_LEN)
        return -EINVAL;

    unsigned long max_delay;
    bool source_query = false;
    unsigned nsrcs = 0;
    const in6_addr* sources = nullptr;
    // A longer query is also treated as version 1 while the device is in compatibility mode.
    if (len == MLD_V1_LEN || mld_v1_compat_active(idev)) {
        const ipv6_dev_settings* all = namespace_of(idev)->ipv6.conf_all;
        // A version set for all devices outranks the device's own.
        int forced = all && all->force_mld_version ? all->force_mld_version : idev->conf.force_mld_version;
        if (forced == 2)
            return -EINVAL;
        unsigned long ms = be16_to_cpu(m->max_delay);
        // In a longer query, values above 32767 are an encoded form and not plain milliseconds, so
        // the delay is capped there.
        if (len != MLD_V1_LEN && ms > 32767)
            ms = 32767;
        max_delay = ms_to_ticks(ms);
        if (!max_delay)
            max_delay = 1;
        // Just a real version 1 query extends the compatibility period. With a robustness of 2, an
        // interval of 125 s and a response time of 10 s, it lasts 260 s.
        if (len == MLD_V1_LEN)
            idev->mc_v1_seen = jiffies + idev->mc_qrv * idev->mc_qi + idev->mc_qri;
        // Version 2 answers and change reports still pending have no place in version 1 mode, so
        // both timers and the deleted groups are dropped.
        mld_gq_timer_stop(idev);
        mld_ifc_timer_stop(idev);
        mld_tomb_clear(idev);
    } else if (len < MLD_V2_QUERY_LEN) {
        return -EINVAL;
    } else {
        if (!message_readable(skb, MLD_V2_QUERY_LEN))
            return -EINVAL;
        const auto* q = reinterpret_cast<const mld2_query*>(skb_transport_header(skb));
        max_delay = mld_update_from_v2_query(idev, q);
        nsrcs = be16_to_cpu(q->source_count);
        if (ipv6_addr_any(&group)) {
            // A general query cannot name sources.
            if (nsrcs)
                return -EINVAL;
            // The device timer answers a version 2 general query for all groups together, so no
            // group timer is armed.
            idev->mc_gq_running = 1;
            mld_gq_timer_start(idev);
            return 0;
        }
        if (nsrcs) {
            // The sources follow the fixed part and must be linear too. The message pointer is
            // fetched again after the pull, which may have moved the buffer.
            if (!message_readable(skb, MLD_V2_QUERY_LEN + nsrcs * SOURCE_LEN))
                return -EINVAL;
            source_query = true;
            sources = reinterpret_cast<const mld2_query*>(skb_transport_header(skb))->sources;
        }
    }

    spin_lock_bh_guard list(&idev->mc_lock);
    // General queries reach this point in version 1 handling alone, where each group answers by
    // its own timer.
    if (ipv6_addr_any(&group)) {
        for (ipv6_mc_group* g = idev->mc_list; g; g = g->next) {
            spin_lock_bh_guard lock(&g->lock);
            mld_group_schedule_response(g, max_delay);
        }
        return 0;
    }
    for (ipv6_mc_group* g = idev->mc_list; g; g = g->next) {
        if (!ipv6_addr_equal(&g->address, &group))
            continue;
        spin_lock_bh_guard lock(&g->lock);
        // An answer already pending may become wider but not narrower: a group query clears the
        // source restriction, while a source query leaves a pending full answer full.
        if (g->flags & MLD_GROUP_TIMER_RUNNING) {
            if (!source_query)
                g->flags &= ~MLD_GROUP_SOURCE_QUERY;
        } else if (source_query) {
            g->flags |= MLD_GROUP_SOURCE_QUERY;
        } else {
            g->flags &= ~MLD_GROUP_SOURCE_QUERY;
        }
        // Without the source flag the whole group answers and no marking is needed; otherwise the
        // group answers if a queried source matters to it.
        if (!(g->flags & MLD_GROUP_SOURCE_QUERY) || mld_mark_queried_sources(g, sources, nsrcs))
            mld_group_schedule_response(g, max_delay);
        break;
    }
    return 0;
}

int mld_report_receive(skbuff* skb)
{
    // The host's own report looped back would cancel its own pending answers.
    if (skb->hdr.pkttype == PKT_LOOPBACK)
        return 0;
    if (skb->hdr.pkttype != PKT_MULTICAST && skb->hdr.pkttype != PKT_BROADCAST)
        return 0;
    if (!message_readable(skb, MLD_V1_LEN))
        return -EINVAL;
    const ipv6_hdr* ip6 = ipv6_hdr_of(skb);
    int stype = ipv6_addr_type(&ip6->saddr);
    // Besides link-local addresses the unspecified one is accepted, which a host without a
    // link-local address uses.
    if (stype != IPV6_ADDR_ANY && !(stype & IPV6_ADDR_LINKLOCAL))
        return -EINVAL;
    inet6_dev* idev = in6_dev_of(skb->dev);
    if (!idev)
        return -ENODEV;
    const auto* m = reinterpret_cast<const mld_msg*>(skb_transport_header(skb));
    spin_lock_bh_guard list(&idev->mc_lock);
    for (ipv6_mc_group* g = idev->mc_list; g; g = g->next) {
        if (!ipv6_addr_equal(&g->address, &m->group))
            continue;
        spin_lock_bh_guard lock(&g->lock);
        // Another member has answered, so this host's report is superfluous. If the timer was not
        // pending, there is no reference to drop here.
        if (del_timer(&g->report_timer))
            atomic_dec(&g->refcnt);  // the list still holds one
        g->flags &= ~(MLD_GROUP_LAST_REPORTER | MLD_GROUP_TIMER_RUNNING);
        break;
    }
    return 0;
}

// ---- device events ----

int mld_device_event(notifier_block*, unsigned long event, void* ptr)
{
    // Other device events are ignored here; this one asks for the memberships to be announced
    // again.
    if (event != NETDEV_RESEND_IGMP)
        return NOTIFY_DONE;
    net_device* dev = netdev_event_dev(ptr);
    inet6_dev* idev = in6_dev_of(dev);
    if (!idev)
        return NOTIFY_DONE;
    // RTNL keeps the group list stable, so the walk below goes without mc_lock.
    ASSERT_RTNL();
    // Version 1 needs a message per group, while version 2 covers them all in one current-state
    // report.
    if (mld_v1_compat_active(idev)) {
        for (ipv6_mc_group* g = idev->mc_list; g; g = g->next)
            if (!(g->flags & MLD_GROUP_NEVER_REPORT))
                mld_v1_announce(g);
    } else {
        mld_report_current_state(idev, nullptr);
    }
    return NOTIFY_DONE;
}

}  // namespace varnu
