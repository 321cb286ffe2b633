// The per-namespace device files of /proc/net: "dev" (counters), "softnet_stat" (the
// processor's receive statistics), "ptype" (packet handlers) and "dev_mcast" (multicast
// lists), with the wireless-extension file "wireless" hooked in. "dev" and "dev_mcast" walk the namespace's index hash; a position keeps the bucket
// in the bits above 23 and the place in its chain in the low 23 bits, position 0 being the
// header.
#include <net/net_namespace.h>
#include <net/wext.h>
#include <varnu/errno.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/proc_fs.h>
#include <varnu/rcupdate.h>
#include <varnu/seq_file.h>

namespace varnu {

namespace {

// Each file is a set of seq_file callbacks: a read calls start, then show and next in turn, then
// stop, and only the position number survives until the next read. The device files "dev" and
// "dev_mcast" share one walk and differ only in what they show. That walk and the handler walk
// hold the RCU read lock from start to stop, so the object just found stays valid while it is
// printed; the processor's record needs no lock to be found. The init and exit callbacks create
// and remove the files of one namespace, and dev_proc_init registers both pairs.
constexpr unsigned BUCKET_SPACE = 32 - NETDEV_HASHBITS - 1;
constexpr s64 OFFSET_MASK = (s64(1) << BUCKET_SPACE) - 1;
// Stands for the header line in the walks. It must differ from null, which ends a walk, and from
// the address of a real object.
void* const header_token = reinterpret_cast<void*>(1);

s64 get_bucket(s64 pos) { return pos >> BUCKET_SPACE; }
s64 get_offset(s64 pos) { return pos & OFFSET_MASK; }
s64 set_bucket_offset(s64 bucket, s64 offset) { return (bucket << BUCKET_SPACE) | offset; }

// Finds the device by counting along the chain from 1, so a place of 0 matches nothing. With 23
// low bits, position 41943042 is (5 << 23) | 2, the second device of bucket 5.
net_device* dev_from_same_bucket(seq_file* seq, s64* pos)
{
    net_namespace* n = seq_file_net_namespace(seq);
    hlist_head* h = &n->dev_index_head[get_bucket(*pos)];
    s64 count = 0, offset = get_offset(*pos);
    for (net_device* dev : hlist_entries_rcu(h, &net_device::index_hash_link))
        if (++count == offset)
            return dev;
    return nullptr;
}

net_device* dev_from_bucket(seq_file* seq, s64* pos)
{
    // The bucket is used as an index before the loop tests it, so the caller must pass a position
    // whose bucket is in range.
    do {
        net_device* dev = dev_from_same_bucket(seq, pos);
        if (dev)
            return dev;
        // The chain ended before the wanted place, so the walk goes on at the first place of the
        // next bucket. If bucket 0 holds two devices, position 3 becomes 8388609, bucket 1 place
        // 1. The caller's position is changed too, so a later read resumes there.
        s64 bucket = get_bucket(*pos) + 1;
        *pos = set_bucket_offset(bucket, 1);
    } while (get_bucket(*pos) < NETDEV_HASHENTRIES);
    return nullptr;
}

void* dev_seq_start(seq_file* seq, s64* pos)
{
    // Taken before any return, because seq_file calls stop even when start gives null, and stop
    // unlocks unconditionally.
    rcu_read_lock();
    if (!*pos)
        return header_token;
    // A finished walk leaves the position past the last bucket; a further read must end here and
    // not index beyond the hash table.
    if (get_bucket(*pos) >= NETDEV_HASHENTRIES)
        return nullptr;
    return dev_from_bucket(seq, pos);
}

void* dev_seq_next(seq_file* seq, void* v, s64* pos)
{
    (void)v;
    if (!*pos)
        *pos = set_bucket_offset(0, 1);
    else
        ++*pos;
    return dev_from_bucket(seq, pos);
}

void dev_seq_stop(seq_file* seq, void* v)
{
    (void)seq;
    (void)v;
    rcu_read_unlock();
}

void dev_seq_printf_stats(seq_file* seq, net_device* dev)
{
    device_stats64 temp;
    // The counters are read through the returned pointer; temp is only the storage lent to the
    // call.
    const device_stats64* s = dev_get_stats(dev, &temp);
    using ull = unsigned long long;
    // Several counters share a column: rx_dropped 3 and rx_missed_errors 2 print as a receive drop
    // of 5. The frame column sums four receive errors and the carrier column four transmit errors.
    seq_printf(seq,
               "%6s: %7llu %7llu %4llu %4llu %4llu %5llu %10llu %9llu "
               "%8llu %7llu %4llu %4llu %4llu %5llu %7llu %10llu\n",
               dev->name, ull(s->rx_bytes), ull(s->rx_packets), ull(s->rx_errors),
               ull(s->rx_dropped + s->rx_missed_errors), ull(s->rx_fifo_errors),
               ull(s->rx_length_errors + s->rx_over_errors + s->rx_crc_errors + s->rx_frame_errors),
               ull(s->rx_compressed), ull(s->multicast), ull(s->tx_bytes), ull(s->tx_packets),
               ull(s->tx_errors), ull(s->tx_dropped), ull(s->tx_fifo_errors), ull(s->collisions),
               ull(s->tx_carrier_errors + s->tx_aborted_errors + s->tx_window_errors + s->tx_heartbeat_errors),
               ull(s->tx_compressed));
}

int dev_seq_show(seq_file* seq, void* v)
{
    if (v == header_token)
        seq_puts(seq, "Inter-|   Receive                            "
                      "                    |  Transmit\n"
                      " face |bytes    packets errs drop fifo frame "
                      "compressed multicast|bytes    packets errs "
                      "drop fifo colls carrier compressed\n");
    else
        dev_seq_printf_stats(seq, static_cast<net_device*>(v));
    return 0;
}

const seq_operations dev_seq_ops = {
    .start = dev_seq_start,
    .stop = dev_seq_stop,
    .next = dev_seq_next,
    .show = dev_seq_show,
};

// One processor: one line.
void* softnet_seq_start(seq_file* seq, s64* pos)
{
    (void)seq;
    // Position 0 is the only record; there is no header line, so a second read at position 1 ends
    // at once.
    return *pos == 0 ? &softnet : nullptr;
}

void* softnet_seq_next(seq_file* seq, void* v, s64* pos)
{
    (void)seq;
    (void)v;
    // The position must move even though nothing follows, or the next read would start at 0 and
    // print the line again.
    ++*pos;
    return nullptr;
}

void softnet_seq_stop(seq_file* seq, void* v)
{
    (void)seq;
    (void)v;
}

int softnet_seq_show(seq_file* seq, void* v)
{
    auto* sd = static_cast<softnet_data*>(v);
    // Three live counters are followed by eight constant zeros, which keep the line at eleven
    // columns.
    seq_printf(seq, "%08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x\n", sd->processed, sd->dropped,
               sd->squeeze_count, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u);
    return 0;
}

const seq_operations softnet_seq_ops = {
    .start = softnet_seq_start,
    .stop = softnet_seq_stop,
    .next = softnet_seq_next,
    .show = softnet_seq_show,
};

// A handler is shown where its owners live: its socket's namespace and its device's.
bool ptype_visible(const packet_handler* pt, const net_namespace* n)
{
    // A handler without an owning namespace passes this test and is judged by its device alone;
    // one with neither is shown in every namespace.
    if (pt->owner_namespace && pt->owner_namespace != n)
        return false;
    return !pt->dev || netdev_namespace(pt->dev) == n;
}

// The handler at place `pos` (counting from 1) among the device taps, the global taps and
// the 16 type lists, in that order.
packet_handler* ptype_get_idx(seq_file* seq, s64 pos)
{
    net_namespace* n = seq_file_net_namespace(seq);
    s64 i = 0;
    // The device taps come from the reader's namespace only, while the two walks below cover lists
    // common to all namespaces. That is why the show callback still has to filter.
    for (net_device* dev : list_entries_rcu(&n->dev_base_head, &net_device::namespace_link))
        for (packet_handler* pt : list_entries_rcu(&dev->all_taps, &packet_handler::list))
            if (++i == pos)
                return pt;
    for (packet_handler* pt : list_entries_rcu(&ptype_all, &packet_handler::list))
        if (++i == pos)
            return pt;
    for (auto& head : ptype_base)
        for (packet_handler* pt : list_entries_rcu(&head, &packet_handler::list))
            if (++i == pos)
                return pt;
    return nullptr;
}

void* ptype_seq_start(seq_file* seq, s64* pos)
{
    rcu_read_lock();
    return *pos ? ptype_get_idx(seq, *pos) : header_token;
}

void* ptype_seq_next(seq_file* seq, void* v, s64* pos)
{
    (void)v;
    // Each step counts again from the first list, so the cost grows with the position, but no list
    // pointer has to be kept between reads.
    ++*pos;
    return ptype_get_idx(seq, *pos);
}

void ptype_seq_stop(seq_file* seq, void* v)
{
    (void)seq;
    (void)v;
    rcu_read_unlock();
}

int ptype_seq_show(seq_file* seq, void* v)
{
    if (v == header_token) {
        seq_puts(seq, "Type Device      Function\n");
        return 0;
    }
    auto* pt = static_cast<packet_handler*>(v);
    // A hidden handler prints nothing but keeps its place in the count, so the walk goes on past
    // it.
    if (!ptype_visible(pt, seq_file_net_namespace(seq)))
        return 0;
    // The type is held in network byte order, so the constant is converted for the comparison and
    // the type for printing. "ALL " is padded to the width of four hexadecimal digits.
    if (pt->type == cpu_to_be16(ETH_TYPE_ALL))
        seq_puts(seq, "ALL ");
    else
        seq_printf(seq, "%04x", be16_to_cpu(pt->type));
    seq_printf(seq, " %-8s %ps\n", pt->dev ? pt->dev->name : "", reinterpret_cast<void*>(pt->func));
    return 0;
}

const seq_operations ptype_seq_ops = {
    .start = ptype_seq_start,
    .stop = ptype_seq_stop,
    .next = ptype_seq_next,
    .show = ptype_seq_show,
};

int dev_mc_seq_show(seq_file* seq, void* v)
{
    // This file has no header line, but the shared walk still yields the token first, and it must
    // not be taken for a device.
    if (v == header_token)
        return 0;
    auto* dev = static_cast<net_device*>(v);
    // The address list is walked without RCU iteration, so the lock must hold it still for the
    // whole loop. A device with an empty list prints nothing.
    spin_lock_bh(&dev->addr_list_lock);
    for (hw_addr_entry* ha : list_entries(&dev->mc.list, &hw_addr_entry::list))
        seq_printf(seq, "%-4d %-15s %-5d %-5d %*phN\n", dev->ifindex, dev->name, ha->refcount,
                   ha->global_use ? 1 : 0, int(dev->addr_len), ha->addr);
    spin_unlock_bh(&dev->addr_list_lock);
    return 0;
}

const seq_operations dev_mc_seq_ops = {
    .start = dev_seq_start,
    .stop = dev_seq_stop,
    .next = dev_seq_next,
    .show = dev_mc_seq_show,
};

int netdev_proc_files_init(net_namespace* n)
{
    if (!proc_create_net_data("dev", 0444, n->proc_net, &dev_seq_ops, sizeof(void*), nullptr))
        return -ENOMEM;
    if (!proc_create_net_data("softnet_stat", 0444, n->proc_net, &softnet_seq_ops, sizeof(void*), nullptr))
        goto out_dev;
    if (!proc_create_net_data("ptype", 0444, n->proc_net, &ptype_seq_ops, sizeof(void*), nullptr))
        goto out_softnet;
    // Whatever error the wireless file reports, the caller sees -ENOMEM.
    if (wext_proc_net_init(n))
        goto out_ptype;
    return 0;
// The labels fall through, so a failure removes just the files made before it, newest first.
out_ptype:
    remove_proc_entry("ptype", n->proc_net);
out_softnet:
    remove_proc_entry("softnet_stat", n->proc_net);
out_dev:
    remove_proc_entry("dev", n->proc_net);
    return -ENOMEM;
}

void netdev_proc_files_exit(net_namespace* n)
{
    wext_proc_net_exit(n);
    remove_proc_entry("ptype", n->proc_net);
    remove_proc_entry("softnet_stat", n->proc_net);
    remove_proc_entry("dev", n->proc_net);
}

pernet_ops dev_proc_ops = {
    .init = netdev_proc_files_init,
    .exit = netdev_proc_files_exit,
};

// Kept apart from the other files with its own registration, so a failure here leaves nothing of
// its own to undo.
int dev_mc_net_init(net_namespace* n)
{
    if (!proc_create_net_data("dev_mcast", 0, n->proc_net, &dev_mc_seq_ops, sizeof(void*), nullptr))
        return -ENOMEM;
    return 0;
}

void dev_mc_net_exit(net_namespace* n)
{
    remove_proc_entry("dev_mcast", n->proc_net);
}

pernet_ops dev_mc_net_ops = {
    .init = dev_mc_net_init,
    .exit = dev_mc_net_exit,
};

}  // namespace

int dev_proc_init()
{
    int err = register_pernet_subsys(&dev_proc_ops);
    if (err)
        return err;
    // If the second registration fails the first is withdrawn, so the caller gets either both sets
    // of files or none.
    err = register_pernet_subsys(&dev_mc_net_ops);
    if (err)
        unregister_pernet_subsys(&dev_proc_ops);
    return err;
}

}  // namespace varnu
