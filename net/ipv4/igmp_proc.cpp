// The IGMP validator used by multicast snooping, the namespace's /proc/net/igmp and
// /proc/net/mcfilter, the namespace's autojoin socket, and IGMP's start-up.
//
// The /proc walks hold the RCU read side from start to stop; /proc/net/mcfilter also holds
// the lock of the group whose sources it is showing (bottom halves off), and moving on to the
// next group releases it.
#include <net/igmp.h>

#include <net/inet_sock.h>
#include <net/inetdevice.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/protocol.h>
#include <uapi/varnu/in.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/jiffies.h>
#include <varnu/net.h>
#include <varnu/netdevice.h>
#include <varnu/notifier.h>
#include <varnu/printk.h>
#include <varnu/proc_fs.h>
#include <varnu/rcupdate.h>
#include <varnu/seq_file.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// ---- validation ----

int check_ipv4_header(skbuff* skb, unsigned* transport_len)
{
    // The network header need not be at the start of the buffer, so the lengths to pull and
    // compare are counted from this offset.
    unsigned off = unsigned(skb_network_offset(skb));
    if (!pskb_may_pull(skb, off + IPV4_HDR_LEN))
        return -EINVAL;
    const ipv4_hdr* iph = ip_hdr(skb);
    // The header length is in 32-bit words; 5 words are the 20 bytes of a header without options.
    if (iph->version() != 4 || iph->ihl() < 5)
        return -EINVAL;
    unsigned hlen = iph->ihl() * 4;
    if (!pskb_may_pull(skb, off + hlen))
        return -EINVAL;
    // Pulling may move the header to new memory, so the pointer is fetched again.
    iph = ip_hdr(skb);
    // Summed with its own checksum field included, an intact header folds to 0.
    if (csum_fold(csum_partial(iph, hlen, 0)))
        return -EINVAL;
    // The packet may be longer than its total length, as with link padding: a 24-byte header and a
    // total of 32 in a 46-byte payload pass and give a transport length of 8.
    unsigned total = be16_to_cpu(iph->tot_len);
    if (off + total > skb->len || total < hlen)
        return -EINVAL;
    skb_set_transport_header(skb, int(off + hlen));
    *transport_len = total - hlen;
    return 0;
}

// ---- /proc/net/igmp ----

struct igmp_walk_state {
    // Read but not set by the walk functions, so it has to be filled in before a start function
    // runs.
    net_namespace* net;
    // The walk's position. It and `in_dev` are set together by first_group_from, and both are null
    // before the walk begins and after the last device.
    net_device* dev;
    in_device* in_dev;
};

struct mcfilter_walk_state {
    net_namespace* net;
    net_device* dev;
    in_device* in_dev;
    // Non-null exactly while the walk holds this group's lock, which is how igmp_mcfilter_stop
    // knows whether to release it.
    ipv4_mc_group* group;  // locked while its sources are shown
};

net_device* next_device(net_namespace* n, net_device* after)
{
    // The device list is circular through its head. A null `after` starts from the head, and
    // reaching the head again is the end.
    list_head* pos = after ? rcu_dereference(after->namespace_link.next) : rcu_dereference(n->dev_base_head.next);
    if (pos == &n->dev_base_head)
        return nullptr;
    return container_of(pos, &net_device::namespace_link);
}

// The first group at or after `g` on the walk's device, moving on to later devices.
template <typename W>
ipv4_mc_group* first_group_from(W* w, net_device* dev)
{
    for (; dev; dev = next_device(w->net, dev)) {
        // A device without IPv4 state, or with no groups, is passed over.
        in_device* in_dev = rcu_dereference(dev->ip_state);
        if (!in_dev)
            continue;
        if (ipv4_mc_group* g = rcu_dereference(in_dev->group_list)) {
            w->dev = dev;
            w->in_dev = in_dev;
            return g;
        }
    }
    w->dev = nullptr;
    w->in_dev = nullptr;
    return nullptr;
}

ipv4_mc_group* next_group(igmp_walk_state* w, ipv4_mc_group* g)
{
    if (ipv4_mc_group* n = rcu_dereference(g->next))
        return n;
    // The device's list has run out. `w->dev` still names that device, so the search goes on from
    // the one after it.
    return first_group_from(w, next_device(w->net, w->dev));
}

igmp_walk_state* igmp_walk(seq_file* m) { return static_cast<igmp_walk_state*>(m->private_); }
mcfilter_walk_state* mcfilter_walk(seq_file* m) { return static_cast<mcfilter_walk_state*>(m->private_); }

const char* version_name(const in_device* in_dev)
{
    // Version 1 is tested first because both modes can hold at once, and the older one decides.
    if (igmp_v1_mode(in_dev))
        return "V1";
    if (igmp_v2_mode(in_dev))
        return "V2";
    return "V3";
}

// ---- /proc/net/mcfilter ----

// The first source at or after the walk's group `g` (locked on return with its source),
// moving through later groups and devices.
ipv4_mc_source* first_source_from(mcfilter_walk_state* w, ipv4_mc_group* g)
{
    for (;;) {
        for (; g; g = rcu_dereference(g->next)) {
            // The lock is kept when a source is found, so the returned pointer stays valid for the
            // show call; a group with no sources is unlocked at once.
            spin_lock_bh(&g->lock);
            if (g->sources) {
                w->group = g;
                return g->sources;
            }
            spin_unlock_bh(&g->lock);
        }
        // No device is left to continue from: first_group_from cleared it at the end of the walk.
        if (!w->dev)
            break;
        g = first_group_from(w, next_device(w->net, w->dev));
        if (!g)
            break;
    }
    w->group = nullptr;
    return nullptr;
}

ipv4_mc_source* next_source(mcfilter_walk_state* w, ipv4_mc_source* s)
{
    // Following the link relies on the group's lock, still held since the source `s` was returned.
    if (s->next)
        return s->next;
    ipv4_mc_group* g = w->group;
    // Released before the next group is locked, so the walk never holds two group locks. The RCU
    // read side keeps `g` alive for reading its `next` below.
    spin_unlock_bh(&g->lock);
    // Cleared with the unlock, or igmp_mcfilter_stop would unlock the group a second time.
    w->group = nullptr;
    if (ipv4_mc_group* n = rcu_dereference(g->next))
        return first_source_from(w, n);
    ipv4_mc_group* first = first_group_from(w, next_device(w->net, w->dev));
    return first ? first_source_from(w, first) : nullptr;
}

// ---- the namespace ----

int igmp_device_notify(notifier_block* nb, unsigned long event, void* ptr) { return igmp_device_event(nb, event, ptr); }

notifier_block igmp_device_notifier = {
    .notifier_call = igmp_device_notify,
    .next = nullptr,
    .priority = 0,
};

const inet_protocol igmp_protocol = {
    .early_demux = nullptr,
    .early_demux_handler = nullptr,
    .handler = igmp_receive,
    .err_handler = nullptr,
    .no_policy = 0,
    .netns_ok = 1,
    .icmp_strict_tag_validation = 0,
};

pernet_ops igmp_pernet_ops = {
    .list = {},
    .init = igmp_namespace_init,
    .pre_exit = nullptr,
    .exit = igmp_namespace_exit,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

}  // namespace

// Returns 0 for a good checksum. IGMP sums only its own message, with no pseudo header, so a
// complete hardware sum that folds to 0 is enough; otherwise the sum is worked out in software.
u16 igmp_checksum_validate(skbuff* skb)
{
    if (skb_csum_unnecessary(skb))
        return 0;
    if (skb->hdr.ip_summed == CSUM_COMPLETE && !csum_fold(skb->hdr.csum))
        return 0;
    return __skb_checksum_complete(skb);
}

// Returns 0 for a well-formed IGMP message, -ENOMSG for another protocol or an unknown type, and
// -EINVAL for a malformed packet. On success the transport header is set for the caller.
int ip_mc_check_igmp(skbuff* skb)
{
    unsigned tlen = 0;
    if (int err = check_ipv4_header(skb, &tlen))
        return err;
    if (ip_hdr(skb)->protocol != IPPROTO_IGMP)
        return -ENOMSG;
    unsigned toff = unsigned(skb_transport_offset(skb));
    // `tlen` comes from the IP header, so link padding cannot make a short message look long
    // enough.
    if (tlen < sizeof(igmp_message) || !pskb_may_pull(skb, toff + sizeof(igmp_message)))
        return -EINVAL;
    skbuff* checked = skb_checksum_trimmed(skb, tlen, igmp_checksum_validate);
    if (!checked)
        return -EINVAL;
    // A packet with trailing bytes is checked through a trimmed copy, which belongs to this
    // function; without them the result is `skb` itself and must not be freed.
    if (checked != skb)
        kfree_skb(checked);
    u8 type = skb_transport_header(skb)[0];
    switch (type) {
    case IGMPV1_MEMBERSHIP_REPORT:
    case IGMPV2_MEMBERSHIP_REPORT:
    case IGMP_LEAVE_GROUP:
        return 0;
    case IGMPV3_MEMBERSHIP_REPORT:
        // Only the fixed part of the report is checked here, not the group records behind it.
        if (tlen < sizeof(igmpv3_report) || !pskb_may_pull(skb, toff + sizeof(igmpv3_report)))
            return -EINVAL;
        return 0;
    case IGMP_MEMBERSHIP_QUERY: {
        // Version 1 and 2 queries are exactly 8 bytes and version 3 queries at least 12, so a
        // length of 10 is rejected.
        if (tlen != sizeof(igmp_message)) {
            if (tlen < sizeof(igmpv3_query) || !pskb_may_pull(skb, toff + sizeof(igmpv3_query)))
                return -EINVAL;
        }
        u32 group;
        memcpy(&group, skb_transport_header(skb) + 4, 4);
        // A zero group makes this a general query, which must be addressed to all hosts,
        // 224.0.0.1. A query for one group may have another destination.
        if (!group && ip_hdr(skb)->daddr != cpu_to_be32(IGMP_ALL_HOSTS))
            return -EINVAL;
        return 0;
    }
    default:
        return -ENOMSG;
    }
}

void* igmp_groups_start(seq_file* m, s64* pos)
{
    // Taken even when there is nothing to show; igmp_groups_stop releases it.
    rcu_read_lock();
    igmp_walk_state* w = igmp_walk(m);
    w->dev = nullptr;
    w->in_dev = nullptr;
    if (*pos == 0)
        return SEQ_HEADER_TOKEN;
    // Position 0 is the header and position n the nth group, counted again from the first device.
    // For position 3 the loop runs for i = 1 and 2 and takes two steps on from the first group.
    ipv4_mc_group* g = first_group_from(w, next_device(w->net, nullptr));
    for (s64 i = 1; g && i < *pos; i++)
        g = next_group(w, g);
    return g;
}

void* igmp_groups_next(seq_file* m, void* v, s64* pos)
{
    // Advanced even when no group follows, so that a later start at this position also finds the
    // end.
    ++*pos;
    igmp_walk_state* w = igmp_walk(m);
    if (v == SEQ_HEADER_TOKEN)
        return first_group_from(w, next_device(w->net, nullptr));
    return next_group(w, static_cast<ipv4_mc_group*>(v));
}

void igmp_groups_stop(seq_file*, void*) { rcu_read_unlock(); }

int igmp_groups_show(seq_file* m, void* v)
{
    if (v == SEQ_HEADER_TOKEN) {
        seq_puts(m, "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n");
        return 0;
    }
    igmp_walk_state* w = igmp_walk(m);
    auto* g = static_cast<ipv4_mc_group*>(v);
    // The device's line is printed once, ahead of the group at the head of its list.
    if (g == rcu_dereference(w->in_dev->group_list))
        seq_printf(m, "%d\t%-10s: %5d %7s\n", w->dev->ifindex, w->dev->name, int(w->in_dev->group_count),
                   version_name(w->in_dev));
    unsigned long left = 0;
    if (g->timer_running) {
        // The signed difference turns an expiry already past into 0. Ticks become hundredths of a
        // second: at HZ 1000, 250 ticks give 25, shown in hex as 00000019.
        long d = long(g->report_timer.expires - jiffies);
        left = d > 0 ? (unsigned long)d * 100 / HZ : 0;
    }
    seq_printf(m, "\t\t\t\t%08X %5d %d:%08lX\t\t%d\n", be32_to_cpu(g->group), g->users, int(g->timer_running), left,
               int(g->reporter));
    return 0;
}

void* igmp_mcfilter_start(seq_file* m, s64* pos)
{
    rcu_read_lock();
    mcfilter_walk_state* w = mcfilter_walk(m);
    w->dev = nullptr;
    w->in_dev = nullptr;
    // Cleared before the header is returned, so that a stop right after it has no lock to release.
    w->group = nullptr;
    if (*pos == 0)
        return SEQ_HEADER_TOKEN;
    ipv4_mc_group* g = first_group_from(w, next_device(w->net, nullptr));
    ipv4_mc_source* s = g ? first_source_from(w, g) : nullptr;
    // Each step may release one group's lock and take another's. If the sources run out first, `s`
    // is null and no lock is held.
    for (s64 i = 1; s && i < *pos; i++)
        s = next_source(w, s);
    return s;
}

void* igmp_mcfilter_next(seq_file* m, void* v, s64* pos)
{
    ++*pos;
    mcfilter_walk_state* w = mcfilter_walk(m);
    if (v == SEQ_HEADER_TOKEN) {
        ipv4_mc_group* g = first_group_from(w, next_device(w->net, nullptr));
        return g ? first_source_from(w, g) : nullptr;
    }
    return next_source(w, static_cast<ipv4_mc_source*>(v));
}

void igmp_mcfilter_stop(seq_file* m, void*)
{
    mcfilter_walk_state* w = mcfilter_walk(m);
    // Reading can end in the middle of a group, with its lock still held. It is released before
    // the RCU read side, which keeps the group's memory valid.
    if (w->group) {
        spin_unlock_bh(&w->group->lock);
        w->group = nullptr;
    }
    rcu_read_unlock();
}

int igmp_mcfilter_show(seq_file* m, void* v)
{
    if (v == SEQ_HEADER_TOKEN) {
        seq_puts(m, "Idx Device        MCA        SRC    INC    EXC\n");
        return 0;
    }
    mcfilter_walk_state* w = mcfilter_walk(m);
    auto* s = static_cast<ipv4_mc_source*>(v);
    // The group and the source are read under the lock the walk holds. The device name is cut to 6
    // characters.
    seq_printf(m, "%3d %6.6s 0x%08x 0x%08x %6lu %6lu\n", w->dev->ifindex, w->dev->name, be32_to_cpu(w->group->group),
               be32_to_cpu(s->address), (unsigned long)s->include_count, (unsigned long)s->exclude_count);
    return 0;
}

namespace {

const seq_operations igmp_groups_seq_ops = {
    .start = igmp_groups_start,
    .stop = igmp_groups_stop,
    .next = igmp_groups_next,
    .show = igmp_groups_show,
};

const seq_operations igmp_mcfilter_seq_ops = {
    .start = igmp_mcfilter_start,
    .stop = igmp_mcfilter_stop,
    .next = igmp_mcfilter_next,
    .show = igmp_mcfilter_show,
};

void remove_files(net_namespace* n)
{
    // Without a "net" directory igmp_namespace_init created no files.
    if (!n->proc_net)
        return;
    remove_proc_entry("mcfilter", n->proc_net);
    remove_proc_entry("igmp", n->proc_net);
}

}  // namespace

int igmp_namespace_init(net_namespace* n)
{
    // A namespace made before the proc file system has no "net" directory to hold the files.
    if (n->proc_net) {
        if (!proc_create_net_data("igmp", 0444, n->proc_net, &igmp_groups_seq_ops, sizeof(igmp_walk_state),
                                  nullptr))
            return -ENOMEM;
        if (!proc_create_net_data("mcfilter", 0444, n->proc_net, &igmp_mcfilter_seq_ops,
                                  sizeof(mcfilter_walk_state), nullptr)) {
            // Takes back the first file, so a failed start leaves neither behind.
            remove_proc_entry("igmp", n->proc_net);
            return -ENOMEM;
        }
    }
    int err = inet_ctl_sock_create(&n->ipv4.mc_autojoin_sk, 2, SOCK_DGRAM, 0, n);
    if (err < 0) {
        pr_err("Failed to initialize the IGMP autojoin socket (err %d)\n", err);
        // Left null so that igmp_namespace_exit does not release a socket that was never made.
        n->ipv4.mc_autojoin_sk = nullptr;
        remove_files(n);
        return -ENOMEM;
    }
    return 0;
}

void igmp_namespace_exit(net_namespace* n)
{
    remove_files(n);
    if (sock* sk = n->ipv4.mc_autojoin_sk) {
        // The namespace's pointer is cleared before the socket it names is released.
        n->ipv4.mc_autojoin_sk = nullptr;
        sock_release(sk->sk_socket);
    }
}

int igmp_start_up()
{
    int err = inet_add_protocol(&igmp_protocol, IPPROTO_IGMP);
    // An error of -1 or a positive value is turned into -EEXIST, the protocol number being taken;
    // other negative errors pass through.
    if (err)
        return err < 0 && err != -1 ? err : -EEXIST;
    err = register_pernet_subsys(&igmp_pernet_ops);
    if (err) {
        (void)inet_del_protocol(&igmp_protocol, IPPROTO_IGMP);
        return err;
    }
    return register_netdevice_notifier(&igmp_device_notifier);
}

}  // namespace varnu
