// Wireless statistics: the handler of WEXT_GET_STATS and /proc/net/wireless, one line for
// every device of the namespace that has wireless handlers. The file walks the namespace's
// device list under RTNL, held from start to stop.
#include "wext_internal.h"

#include <net/net_namespace.h>
#include <varnu/errno.h>
#include <varnu/netdevice.h>
#include <varnu/proc_fs.h>
#include <varnu/seq_file.h>
#include <varnu/string.h>

namespace varnu {

namespace {

wext_link_stats* driver_stats(net_device* dev)
{
    const wext_handler_table* t = dev->wireless_ops;
    return t && t->get_stats ? t->get_stats(dev) : nullptr;
}

// A level or noise byte as the file shows it: in dBm (value - 256) when the flag says so.
int shown_level(u8 v, u8 updated) { return (updated & WEXT_QUAL_DBM) ? int(v) - 256 : int(v); }
char updated_mark(u8 updated, u8 bit) { return (updated & bit) ? '.' : ' '; }

net_device* device_at(seq_file* seq, s64 pos)
{
    net_namespace* n = seq_file_net_namespace(seq);
    s64 i = 0;
    for (net_device* dev : list_entries(&n->dev_base_head, &net_device::namespace_link))
        if (++i == pos)
            return dev;
    return nullptr;
}

void* wireless_seq_start(seq_file* seq, s64* pos)
{
    rtnl_lock();
    return *pos ? device_at(seq, *pos) : SEQ_HEADER_TOKEN;
}

void* wireless_seq_next(seq_file* seq, void* v, s64* pos)
{
    (void)v;
    ++*pos;
    return device_at(seq, *pos);
}

void wireless_seq_stop(seq_file* seq, void* v)
{
    (void)seq;
    (void)v;
    rtnl_unlock();
}

int wireless_seq_show(seq_file* seq, void* v)
{
    if (v == SEQ_HEADER_TOKEN) {
        seq_printf(seq,
                   "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
                   " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | %d\n",
                   WEXT_VERSION);
        return 0;
    }
    auto* dev = static_cast<net_device*>(v);
    wext_link_stats* stats = driver_stats(dev);
    static const wext_link_stats nullstats = {};
    const wext_link_stats* shown = stats;
    if (!shown && dev->wireless_ops)
        shown = &nullstats;
    if (!shown)
        return 0;
    u8 up = shown->qual.updated;
    seq_printf(seq, "%6s: %04x  %3d%c  %3d%c  %3d%c  %6d %6d %6d %6d %6d   %6d\n", dev->name, shown->status,
               shown->qual.qual, updated_mark(up, WEXT_QUAL_QUAL_UPDATED), shown_level(shown->qual.level, up),
               updated_mark(up, WEXT_QUAL_LEVEL_UPDATED), shown_level(shown->qual.noise, up),
               updated_mark(up, WEXT_QUAL_NOISE_UPDATED), int(shown->discard_nwid), int(shown->discard_crypt),
               int(shown->discard_frag), int(shown->discard_retries), int(shown->discard_misc),
               int(shown->missed_beacons));
    if (stats)
        stats->qual.updated &= u8(~WEXT_QUAL_ALL_UPDATED);
    return 0;
}

}  // namespace

const seq_operations wext_proc_seq_ops = {
    .start = wireless_seq_start,
    .stop = wireless_seq_stop,
    .next = wireless_seq_next,
    .show = wireless_seq_show,
};

int wext_get_stats_handler(net_device* dev, wext_request_info* info, wext_value* wrqu, char* extra)
{
    (void)info;
    wext_link_stats* stats = driver_stats(dev);
    if (!stats)
        return -EOPNOTSUPP;
    memcpy(extra, stats, sizeof(*stats));
    wrqu->data.length = sizeof(*stats);
    // A non-zero flag asks for the updated bits to be cleared once read.
    if (wrqu->data.flags)
        stats->qual.updated &= u8(~WEXT_QUAL_ALL_UPDATED);
    return 0;
}

int wext_proc_net_init(net_namespace* n)
{
    if (!proc_create_net_data("wireless", 0444, n->proc_net, &wext_proc_seq_ops, sizeof(void*), nullptr))
        return -ENOMEM;
    return 0;
}

void wext_proc_net_exit(net_namespace* n)
{
    remove_proc_entry("wireless", n->proc_net);
}

}  // namespace varnu
