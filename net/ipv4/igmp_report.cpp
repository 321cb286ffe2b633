// The host side of IGMP versions 1, 2 and 3: reports, leaves and version 3 current-state and
// state-change reports sent through the output path, the per-group report timers, the two
// per-device timers (general-query response, state-change retransmission), and what a
// received query or another host's report does to them.
//
// Timer callbacks and the receive handler run in softirq context under RCU; each pending
// timer holds one reference (on its group or device record) that its callback, or whoever
// stops it, drops.
#include <net/igmp.h>

#include <net/inetdevice.h>
#include <net/ip.h>
#include <net/ip_output.h>
#include <net/mc_filter.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <uapi/varnu/in.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/jiffies.h>
#include <varnu/netdevice.h>
#include <varnu/notifier.h>
#include <varnu/random.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/string.h>

#include "ip_out_private.h"

namespace varnu {

namespace {

constexpr unsigned IGMP_IP_HEADER_LEN = 24;  // with the Router Alert option
constexpr unsigned IGMP_PRIORITY = 7;        // control
constexpr unsigned IGMPV3_MIN_BUFFER = 256;

net_namespace* namespace_of(const in_device* in_dev) { return netdev_namespace(in_dev->device); }

bool v3_mode(const in_device* in_dev) { return !igmp_v1_mode(in_dev) && !igmp_v2_mode(in_dev); }

int report_type(const in_device* in_dev)
{
    if (igmp_v1_mode(in_dev))
        return IGMPV1_MEMBERSHIP_REPORT;
    if (igmp_v2_mode(in_dev))
        return IGMPV2_MEMBERSHIP_REPORT;
    return IGMPV3_MEMBERSHIP_REPORT;
}

unsigned long random_below(unsigned long bound) { return bound ? get_random_u32() % bound : 0; }

// An output route to `daddr` on the device, its source in `fl`; null on failure.
ipv4_route* igmp_route(net_device* dev, u32 daddr, ipv4_flow* fl)
{
    *fl = ipv4_flow{};
    fl->daddr = daddr;
    fl->oif = dev->ifindex;
    fl->protocol = IPPROTO_IGMP;
    ipv4_route* rt = ip_route_output_key(netdev_namespace(dev), fl);
    return (!rt || IS_ERR(rt)) ? nullptr : rt;
}

// Pushes the 24-byte IPv4 header with the Router Alert option in front of the message.
void push_ip_header(skbuff* skb, u32 saddr, u32 daddr)
{
    u8* h = skb_push(skb, IGMP_IP_HEADER_LEN);
    skb_reset_network_header(skb);
    memset(h, 0, IGMP_IP_HEADER_LEN);
    auto* iph = reinterpret_cast<ipv4_hdr*>(h);
    iph->ver_ihl = 0x46;
    iph->tos = 0xc0;
    iph->frag_off = cpu_to_be16(IP_DF);
    iph->ttl = 1;
    iph->protocol = IPPROTO_IGMP;
    iph->saddr = saddr;
    iph->daddr = daddr;
    iph->id = 0;  // DF packets of this host carry identification 0
    h[20] = 0x94;  // Router Alert
    h[21] = 4;
}

// The source of a version 3 report: the route's source when it is the device's own.
u32 report_source(const in_device* in_dev, u32 route_source)
{
    for (const in_ifaddr* ifa = rcu_dereference(in_dev->address_list); ifa; ifa = rcu_dereference(ifa->next))
        if (ifa->local == route_source)
            return route_source;
    return 0;
}

// A version 3 report being built: the buffer, the most bytes of packet it may hold, and the
// record header being filled.
struct igmpv3_report_buffer {
    skbuff* skb;
    unsigned limit;
    u8* record;
};

unsigned room(const igmpv3_report_buffer* b)
{
    if (!b->skb || skb_is_nonlinear(b->skb))
        return 0;
    unsigned tail = skb_tailroom(b->skb);
    unsigned left = b->limit > b->skb->len ? b->limit - b->skb->len : 0;
    return tail < left ? tail : left;
}

bool igmpv3_report_new(igmpv3_report_buffer* b, net_device* dev, unsigned size)
{
    unsigned head = ip_reserved_link_room(dev);
    skbuff* skb = nullptr;
    for (;;) {
        skb = alloc_skb(size + head + dev->extra_tailroom, GFP_ATOMIC | __GFP_NOWARN);
        if (skb)
            break;
        size >>= 1;
        if (size < IGMPV3_MIN_BUFFER)
            return false;
    }
    skb->hdr.priority = IGMP_PRIORITY;
    ipv4_flow fl;
    ipv4_route* rt = igmp_route(dev, cpu_to_be32(IGMPV3_ALL_ROUTERS), &fl);
    if (!rt) {
        kfree_skb(skb);
        return false;
    }
    skb->dst_ref = reinterpret_cast<unsigned long>(&rt->dst);
    skb->dev = dev;
    skb_reserve_room(skb, head + IGMP_IP_HEADER_LEN);
    skb_reset_transport_header(skb);
    in_device* in_dev = in_dev_of(dev);
    u32 saddr = in_dev ? report_source(in_dev, fl.saddr) : 0;
    u8* rep = skb_put(skb, sizeof(igmpv3_report));
    memset(rep, 0, sizeof(igmpv3_report));
    rep[0] = IGMPV3_MEMBERSHIP_REPORT;
    push_ip_header(skb, saddr, cpu_to_be32(IGMPV3_ALL_ROUTERS));
    b->skb = skb;
    b->limit = size;
    b->record = nullptr;
    return true;
}

int igmpv3_report_send(igmpv3_report_buffer* b)
{
    skbuff* skb = b->skb;
    b->skb = nullptr;
    b->record = nullptr;
    u8* igmp = skb_transport_header(skb);
    unsigned len = unsigned(skb->tail - igmp);
    put_unaligned_be16(0, igmp + 2);
    put_unaligned_be16(csum_fold(csum_partial(igmp, len, 0)), igmp + 2);
    return ip_local_out(netdev_namespace(skb->dev), nullptr, skb);
}

bool igmpv3_record_header_add(igmpv3_report_buffer* b, net_device* dev, const ipv4_mc_group* g, int type)
{
    if (!b->skb && !igmpv3_report_new(b, dev, dev->mtu))
        return false;
    u8* rec = skb_put(b->skb, sizeof(igmpv3_group_record));
    rec[0] = u8(type);
    rec[1] = 0;
    put_unaligned_be16(0, rec + 2);
    memcpy(rec + 4, &g->group, 4);
    u8* count = skb_transport_header(b->skb) + 6;
    put_unaligned_be16(u16(get_unaligned_be16(count) + 1), count);
    b->record = rec;
    return true;
}

void record_set_count(igmpv3_report_buffer* b, unsigned n)
{
    if (b->record)
        put_unaligned_be16(u16(n), b->record + 2);
}

void send_and_renew(igmpv3_report_buffer* b, net_device* dev)
{
    if (b->skb)
        (void)igmpv3_report_send(b);
    (void)igmpv3_report_new(b, dev, dev->mtu);
}

// Adds the group's record of `type` (its sources as the type selects); the group's lock is
// held. The buffer may be sent and replaced on the way; on failure it is gone (b->skb null).
void igmpv3_record_add(igmpv3_report_buffer* b, ipv4_mc_group* g, int type, bool gdel, bool sdel)
{
    in_device* in_dev = g->in_dev;
    net_device* dev = in_dev->device;
    if (igmp_group_unreported(in_dev, g->group) || dev->mtu < 68)
        return;
    bool answer = type == IGMPV3_MODE_IS_INCLUDE || type == IGMPV3_MODE_IS_EXCLUDE;
    bool truncate = type == IGMPV3_MODE_IS_EXCLUDE || type == IGMPV3_CHANGE_TO_EXCLUDE;
    bool change_type = type == IGMPV3_ALLOW_NEW_SOURCES || type == IGMPV3_BLOCK_OLD_SOURCES;
    ipv4_mc_source** list = sdel ? &g->deleted_sources : &g->sources;
    unsigned total = 0, in_record = 0;
    if (*list) {
        if (truncate && b->skb && b->record) {
            unsigned wanted = 0;
            for (ipv4_mc_source* s = g->sources; s; s = s->next)
                if (mc_source_in_record(g, s, type, gdel, sdel))
                    wanted++;
            if (room(b) < sizeof(igmpv3_group_record) + 4 * wanted) {
                send_and_renew(b, dev);
            }
        }
        bool first = true;
        ipv4_mc_source* prev = nullptr;
        for (ipv4_mc_source* s = *list, *next; s; s = next) {
            next = s->next;
            if (!mc_source_in_record(g, s, type, gdel, sdel)) {
                prev = s;
                continue;
            }
            bool mode_change = (gdel && g->filter_mode == MCAST_EXCLUDE) || (!gdel && g->change_count);
            if (!(mode_change && change_type && s->change_count)) {
                if (answer)
                    s->query_marked = 0;
                if (room(b) < (first ? sizeof(igmpv3_group_record) + 4 : 4u)) {
                    if (truncate && !first)
                        break;  // the rest of this record is left out
                    record_set_count(b, in_record);
                    send_and_renew(b, dev);
                    first = true;
                }
                if (first) {
                    if (!igmpv3_record_header_add(b, dev, g, type))
                        return;
                    first = false;
                    in_record = 0;
                }
                if (!b->skb)
                    return;
                memcpy(skb_put(b->skb, 4), &s->address, 4);
                in_record++;
                total++;
            }
            if (change_type && s->change_count) {
                if (--s->change_count == 0 && (gdel || sdel)) {
                    if (prev)
                        prev->next = next;
                    else
                        *list = next;
                    kfree(s);
                    continue;
                }
            }
            prev = s;
        }
        record_set_count(b, in_record);
    }
    if (!total) {
        if (change_type)
            return;
        if (g->change_count || answer) {
            if (b->skb && room(b) < sizeof(igmpv3_group_record))
                send_and_renew(b, dev);
            if (!igmpv3_record_header_add(b, dev, g, type))
                return;
        }
    }
    if (answer)
        g->source_query = 0;
}

void igmpv3_add_current_state(igmpv3_report_buffer* b, ipv4_mc_group* g)
{
    spin_lock_bh_guard lock(&g->lock);
    igmpv3_record_add(b, g, g->exclude_count ? IGMPV3_MODE_IS_EXCLUDE : IGMPV3_MODE_IS_INCLUDE, false, false);
}

int igmpv3_current_state_report(in_device* in_dev, ipv4_mc_group* only)
{
    igmpv3_report_buffer b{};
    if (only) {
        igmpv3_add_current_state(&b, only);
    } else {
        rcu_read_lock();
        for (ipv4_mc_group* g = rcu_dereference(in_dev->group_list); g; g = rcu_dereference(g->next))
            if (!igmp_group_unreported(in_dev, g->group))
                igmpv3_add_current_state(&b, g);
        rcu_read_unlock();
    }
    return b.skb ? igmpv3_report_send(&b) : 0;
}

void igmpv3_state_change_report(in_device* in_dev)
{
    igmpv3_report_buffer b{};
    rcu_read_lock();
    {
        spin_lock_bh_guard lock(&in_dev->delete_records_lock);
        for (ipv4_mc_group** link = &in_dev->delete_records; *link;) {
            ipv4_mc_group* r = *link;
            if (r->filter_mode == MCAST_INCLUDE) {
                igmpv3_record_add(&b, r, IGMPV3_BLOCK_OLD_SOURCES, true, false);
                igmpv3_record_add(&b, r, IGMPV3_BLOCK_OLD_SOURCES, true, true);
            }
            if (r->change_count) {
                if (r->filter_mode == MCAST_EXCLUDE)
                    igmpv3_record_add(&b, r, IGMPV3_CHANGE_TO_INCLUDE, true, false);
                if (--r->change_count == 0) {
                    mc_sources_drop_reported(&r->sources);
                    mc_sources_drop_reported(&r->deleted_sources);
                }
            }
            if (!r->change_count && !r->sources && !r->deleted_sources) {
                *link = r->next;
                in_device_put(r->in_dev);
                kfree(r);
                continue;
            }
            link = &r->next;
        }
    }
    for (ipv4_mc_group* g = rcu_dereference(in_dev->group_list); g; g = rcu_dereference(g->next)) {
        spin_lock_bh_guard lock(&g->lock);
        if (g->exclude_count) {
            igmpv3_record_add(&b, g, IGMPV3_BLOCK_OLD_SOURCES, false, false);
            igmpv3_record_add(&b, g, IGMPV3_ALLOW_NEW_SOURCES, false, true);
        } else {
            igmpv3_record_add(&b, g, IGMPV3_ALLOW_NEW_SOURCES, false, false);
            igmpv3_record_add(&b, g, IGMPV3_BLOCK_OLD_SOURCES, false, true);
        }
        if (g->change_count) {
            igmpv3_record_add(&b, g,
                              g->filter_mode == MCAST_EXCLUDE ? IGMPV3_CHANGE_TO_EXCLUDE : IGMPV3_CHANGE_TO_INCLUDE,
                              false, false);
            g->change_count--;
        }
    }
    rcu_read_unlock();
    if (b.skb)
        (void)igmpv3_report_send(&b);
}

// Restarts a group's report timer to answer a query within `bound` ticks, unless it already
// fires sooner. Group lock held.
void group_timer_modify(ipv4_mc_group* g, unsigned long bound)
{
    g->unsolicited_left = 0;
    if (del_timer(&g->report_timer)) {
        if (long(g->report_timer.expires - jiffies) < long(bound)) {
            add_timer(&g->report_timer);
            g->timer_running = 1;
            return;
        }
        atomic_dec(&g->ref_count);
    }
    igmp_group_timer_start(g, bound);
}

bool source_in(u32 a, const u32* s, unsigned n)
{
    for (unsigned i = 0; i < n; i++)
        if (s[i] == a)
            return true;
    return false;
}

// Marks the sources a group-and-source query names; whether the group must answer.
bool mark_queried_sources(ipv4_mc_group* g, const u32* srcs, unsigned n)
{
    unsigned count = 0;
    if (g->filter_mode == MCAST_EXCLUDE) {
        for (ipv4_mc_source* s = g->sources; s && count < n; s = s->next)
            if (!s->include_count && s->exclude_count == g->exclude_count && source_in(s->address, srcs, n))
                count++;
        g->source_query = 0;
        return count != n;
    }
    for (ipv4_mc_source* s = g->sources; s && count < n; s = s->next) {
        if (source_in(s->address, srcs, n)) {
            s->query_marked = 1;
            count++;
        }
    }
    if (!count) {
        g->source_query = 0;
        return false;
    }
    g->source_query = 1;
    return true;
}

void stop_change_timer(in_device* in_dev)
{
    in_dev->change_report_count = 0;
    if (del_timer(&in_dev->change_report_timer))
        in_device_put(in_dev);
}

// A query on the device: true when the packet counts as dropped.
bool igmp_query_received(in_device* in_dev, skbuff* skb, unsigned len)
{
    const u8* q = skb->data;
    u32 group;
    memcpy(&group, q + 4, 4);
    u8 code = q[1];
    unsigned long max_delay;
    const u32* srcs = nullptr;
    unsigned n = 0;
    bool mark = false;
    if (len == 8) {
        unsigned long span = in_dev->robustness * in_dev->query_interval + in_dev->query_response_interval;
        if (!code) {
            max_delay = IGMP_V1_MAX_DELAY;
            in_dev->v1_querier_until = jiffies + span;
            group = 0;
        } else {
            max_delay = code * (HZ / 10);
            in_dev->v2_querier_until = jiffies + span;
        }
        stop_change_timer(in_dev);
        igmpv3_delete_records_clear(in_dev);
    } else if (len < 12) {
        return true;
    } else if (igmp_v1_mode(in_dev)) {
        max_delay = IGMP_V1_MAX_DELAY;
        group = 0;
    } else if (igmp_v2_mode(in_dev)) {
        max_delay = igmpv3_decode_code(code) * (HZ / 10);
        if (!max_delay)
            max_delay = 1;
    } else {
        if (!pskb_may_pull(skb, sizeof(igmpv3_query)))
            return true;
        n = get_unaligned_be16(skb->data + 10);
        if (!pskb_may_pull(skb, sizeof(igmpv3_query) + 4 * n))
            return true;
        q = skb->data;
        srcs = reinterpret_cast<const u32*>(q + sizeof(igmpv3_query));
        max_delay = igmpv3_decode_code(code) * (HZ / 10);
        if (!max_delay)
            max_delay = 1;
        in_dev->query_max_delay = max_delay;
        u8 qrv = q[8] & 7;
        in_dev->robustness = qrv ? qrv : u8(namespace_of(in_dev)->ipv4.sysctl_igmp_qrv);
        unsigned long qi = igmpv3_decode_code(q[9]) * HZ;
        in_dev->query_interval = qi ? qi : IGMP_QUERY_INTERVAL;
        if (in_dev->query_response_interval >= in_dev->query_interval)
            in_dev->query_response_interval = (in_dev->query_interval / HZ - 1) * HZ;
        if (!group) {
            if (n)
                return true;
            unsigned long expiry = jiffies + (max_delay ? get_random_u32() % max_delay : get_random_u32()) + 2;
            if (in_dev->general_query_pending && !time_after(in_dev->general_query_timer.expires, expiry))
                return false;
            in_dev->general_query_pending = 1;
            if (!mod_timer(&in_dev->general_query_timer, expiry))
                in_device_get(in_dev);
            return false;
        }
        mark = n > 0;
    }
    rcu_read_lock();
    for (ipv4_mc_group* g = rcu_dereference(in_dev->group_list); g; g = rcu_dereference(g->next)) {
        if (group && g->group != group)
            continue;
        if (igmp_group_unreported(in_dev, g->group))
            continue;
        spin_lock_bh_guard lock(&g->lock);
        g->source_query = g->timer_running ? (g->source_query && mark) : mark;
        bool changed = !g->source_query || mark_queried_sources(g, srcs, n);
        if (changed)
            group_timer_modify(g, max_delay);
    }
    rcu_read_unlock();
    return false;
}

void igmp_report_received(in_device* in_dev, u32 group)
{
    if (igmp_group_unreported(in_dev, group))
        return;
    rcu_read_lock();
    for (ipv4_mc_group* g = rcu_dereference(in_dev->group_list); g; g = rcu_dereference(g->next)) {
        if (g->group == group) {
            igmp_group_timer_stop(g);
            break;
        }
    }
    rcu_read_unlock();
}

}  // namespace

int igmp_report_emit(in_device* in_dev, ipv4_mc_group* g, int type)
{
    if (type == IGMPV3_MEMBERSHIP_REPORT)
        return igmpv3_current_state_report(in_dev, g);
    u32 group = g ? g->group : 0;
    if ((be32_to_cpu(group) & 0xffffff00u) == 0xe0000000u && !namespace_of(in_dev)->ipv4.sysctl_igmp_llm_reports)
        return 0;
    u32 daddr = type == IGMP_LEAVE_GROUP ? cpu_to_be32(IGMP_ALL_ROUTERS) : group;
    net_device* dev = in_dev->device;
    ipv4_flow fl;
    ipv4_route* rt = igmp_route(dev, daddr, &fl);
    if (!rt)
        return -1;
    unsigned head = ip_reserved_link_room(dev);
    skbuff* skb = alloc_skb(head + IGMP_IP_HEADER_LEN + sizeof(igmp_message) + dev->extra_tailroom, GFP_ATOMIC);
    if (!skb) {
        dst_release(&rt->dst);
        return -1;
    }
    skb->hdr.priority = IGMP_PRIORITY;
    skb->dst_ref = reinterpret_cast<unsigned long>(&rt->dst);
    skb->dev = dev;
    skb_reserve_room(skb, head + IGMP_IP_HEADER_LEN);
    skb_reset_transport_header(skb);
    u8* m = skb_put(skb, sizeof(igmp_message));
    m[0] = u8(type);
    m[1] = 0;
    put_unaligned_be16(0, m + 2);
    memcpy(m + 4, &group, 4);
    put_unaligned_be16(csum_fold(csum_partial(m, sizeof(igmp_message), 0)), m + 2);
    push_ip_header(skb, fl.saddr, daddr);
    return ip_local_out(netdev_namespace(dev), nullptr, skb);
}

void igmp_group_timer_start(ipv4_mc_group* g, unsigned long max_delay)
{
    g->timer_running = 1;
    if (!mod_timer(&g->report_timer, jiffies + random_below(max_delay) + 2))
        atomic_inc(&g->ref_count);
}

void igmp_change_timer_start(in_device* in_dev, unsigned long max_delay)
{
    if (!mod_timer(&in_dev->change_report_timer, jiffies + random_below(max_delay) + 2))
        in_device_get(in_dev);
}

void igmp_change_event(in_device* in_dev)
{
    if (!v3_mode(in_dev))
        return;
    in_dev->change_report_count = igmp_robustness(in_dev);
    igmp_change_timer_start(in_dev, 1);
}

unsigned long igmp_unsolicited_interval(const in_device* in_dev)
{
    int ms = in_dev_conf(in_dev, v3_mode(in_dev) ? IPV4_CONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL
                                                 : IPV4_CONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL);
    unsigned long t = ms > 0 ? __msecs_to_jiffies(unsigned(ms)) : 0;
    return t ? t : 1;
}

void igmp_group_timer_expired(wheel_timer* t)
{
    ipv4_mc_group* g = from_timer(t, &ipv4_mc_group::report_timer);
    in_device* in_dev = g->in_dev;
    {
        spin_lock_bh_guard lock(&g->lock);
        g->timer_running = 0;
        if (g->unsolicited_left) {
            g->unsolicited_left--;
            if (g->unsolicited_left)
                igmp_group_timer_start(g, igmp_unsolicited_interval(in_dev));
        }
        g->reporter = 1;
    }
    (void)igmp_report_emit(in_dev, g, report_type(in_dev));
    ipv4_mc_group_put(g);
}

void igmp_general_query_timer(wheel_timer* t)
{
    in_device* in_dev = from_timer(t, &in_device::general_query_timer);
    in_dev->general_query_pending = 0;
    (void)igmpv3_current_state_report(in_dev, nullptr);
    in_device_put(in_dev);
}

void igmp_change_timer_expired(wheel_timer* t)
{
    in_device* in_dev = from_timer(t, &in_device::change_report_timer);
    igmpv3_state_change_report(in_dev);
    // A query may reset the count meanwhile: decrement only what is still there.
    for (;;) {
        u32 c = READ_ONCE(in_dev->change_report_count);
        if (!c)
            break;
        if (try_cmpxchg(&in_dev->change_report_count, &c, c - 1)) {
            igmp_change_timer_start(in_dev, igmp_unsolicited_interval(in_dev));
            break;
        }
    }
    in_device_put(in_dev);
}

int igmp_receive(skbuff* skb)
{
    net_device* dev = skb->dev;
    if (dev->private_flags & 0x40000) {  // a layer-3 master: the packet's own input device
        dev = dev_get_by_index_rcu(netdev_namespace(dev), skb->hdr.iif);
        if (!dev) {
            kfree_skb(skb);
            return 0;
        }
    }
    in_device* in_dev = in_dev_of(dev);
    unsigned len = skb->len;
    if (!in_dev || !pskb_may_pull(skb, sizeof(igmp_message)) || igmp_checksum_validate(skb)) {
        kfree_skb(skb);
        return 0;
    }
    const u8* m = skb->data;
    bool drop = true;
    switch (m[0]) {
    case IGMP_MEMBERSHIP_QUERY:
        drop = igmp_query_received(in_dev, skb, len);
        break;
    case IGMPV1_MEMBERSHIP_REPORT:
    case IGMPV2_MEMBERSHIP_REPORT: {
        ipv4_route* rt = skb_route(skb);
        if ((rt && !rt->is_input) ||
            (skb->hdr.pkttype != PKT_MULTICAST && skb->hdr.pkttype != PKT_BROADCAST))
            break;
        u32 group;
        memcpy(&group, m + 4, 4);
        igmp_report_received(in_dev, group);
        drop = false;
        break;
    }
    default:
        break;
    }
    if (drop)
        kfree_skb(skb);
    else
        consume_skb(skb);
    return 0;
}

int igmp_device_event(notifier_block*, unsigned long event, void* ptr)
{
    if (event != NETDEV_RESEND_IGMP)
        return NOTIFY_DONE;
    net_device* dev = netdev_event_dev(ptr);
    ASSERT_RTNL();
    in_device* in_dev = in_dev_of(dev);
    if (!in_dev)
        return NOTIFY_DONE;
    int type = report_type(in_dev);
    for (ipv4_mc_group* g = in_dev->group_list; g; g = g->next)
        if (!igmp_group_unreported(in_dev, g->group))
            (void)igmp_report_emit(in_dev, g, type);
    return NOTIFY_DONE;
}

}  // namespace varnu
