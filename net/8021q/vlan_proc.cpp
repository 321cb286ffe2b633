// /proc/net/vlan: the "config" file of a namespace's VLAN devices and one statistics file
// per VLAN device, named after it.
#include <net/net_namespace.h>
#include <varnu/errno.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/proc_fs.h>
#include <varnu/rcupdate.h>
#include <varnu/seq_file.h>
#include <varnu/string.h>

#include "vlan.h"

namespace varnu {

// Builds the proc directory of a namespace and prints VLAN state as text. The config listing is a
// seq_file walk over the namespace's device list, under the RCU read lock from start to stop, with
// a token standing for the header lines. Each device file has its net_device as private data and
// prints counters and priority maps in one go. The directory must exist before device files are
// added to it. The names here are indexed by the namespace's name_type.
const char* const vlan_name_type_names[4] = {
    "VLAN_NAME_TYPE_PLUS_VID",
    "VLAN_NAME_TYPE_RAW_PLUS_VID",
    "VLAN_NAME_TYPE_PLUS_VID_NO_PAD",
    "VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD",
};

namespace {

constexpr const char VLAN_PROC_CONFIG[] = "config";
// Differs from null, which ends a sequence, and from any real device pointer.
void* const HEADER_TOKEN = reinterpret_cast<void*>(1);

// The VLAN device at position `pos` (counting from 1) of the namespace's device list.
net_device* vlan_dev_at(net_namespace* n, s64 pos)
{
    s64 i = 0;
    for (net_device* dev : list_entries_rcu(&n->dev_base_head, &net_device::namespace_link))
        if (is_vlan_dev(dev) && ++i == pos)
            return dev;
    return nullptr;
}

void* vlan_config_seq_start(seq_file* m, s64* pos)
{
    // Taken before any return, because seq_file calls stop even when start yields null, and stop
    // always unlocks.
    rcu_read_lock();
    if (*pos == 0)
        return HEADER_TOKEN;
    // Each new read finds its place again by counting, so a device added or removed between two
    // reads can shift the listing.
    return vlan_dev_at(seq_file_net_namespace(m), *pos);
}

void* vlan_config_seq_next(seq_file* m, void* v, s64* pos)
{
    // The position moves on even when no device follows, as seq_file expects of a next callback.
    ++*pos;
    net_namespace* n = seq_file_net_namespace(m);
    // Continues from the current device's own link instead of counting from the front; after the
    // header it starts at the list head.
    list_head* from = v == HEADER_TOKEN ? &n->dev_base_head : &static_cast<net_device*>(v)->namespace_link;
    // The list is circular, so arriving back at the head means the end.
    for (list_head* l = rcu_dereference(from->next); l != &n->dev_base_head; l = rcu_dereference(l->next)) {
        net_device* dev = container_of(l, &net_device::namespace_link);
        if (is_vlan_dev(dev))
            return dev;
    }
    return nullptr;
}

void vlan_config_seq_stop(seq_file*, void*) { rcu_read_unlock(); }

int vlan_config_seq_show(seq_file* m, void* v)
{
    if (v == HEADER_TOKEN) {
        u16 type = vlan_netns_of(seq_file_net_namespace(m))->name_type;
        seq_puts(m, "VLAN Dev name\t | VLAN ID\n");
        // The bound check keeps an unexpected name_type from indexing past the four names.
        seq_printf(m, "Name-Type: %s\n", type < 4 ? vlan_name_type_names[type] : "UNKNOWN");
        return 0;
    }
    const net_device* dev = static_cast<const net_device*>(v);
    const vlan_dev_state* vs = vlan_dev_state_of(dev);
    seq_printf(m, "%-15s| %d  | %s\n", dev->name, vs->vlan_id, vs->lower->name);
    return 0;
}

}  // namespace

const seq_operations vlan_config_seq_ops = {
    .start = vlan_config_seq_start,
    .stop = vlan_config_seq_stop,
    .next = vlan_config_seq_next,
    .show = vlan_config_seq_show,
};

int vlan_dev_proc_show(seq_file* m, void*)
{
    // The pointer given to proc_create_single_data in vlan_proc_dev_add.
    net_device* dev = static_cast<net_device*>(m->private_);
    if (!is_vlan_dev(dev))
        return 0;
    const vlan_dev_state* vs = vlan_dev_state_of(dev);
    device_stats64 storage;
    const device_stats64* stats = dev_get_stats(dev, &storage);
    // REORDER_HDR is printed as the masked bit, and of the private flags only the low 16 bits
    // appear.
    seq_printf(m, "%s  VID: %d\t REORDER_HDR: %i  dev->priv_flags: %hx\n", dev->name, vs->vlan_id,
               int(vs->flags & VLAN_FLAG_REORDER_HDR), u16(dev->private_flags));
    seq_printf(m, "%30s %12llu\n", "total frames received", (unsigned long long)stats->rx_packets);
    seq_printf(m, "%30s %12llu\n", "total bytes received", (unsigned long long)stats->rx_bytes);
    seq_printf(m, "%30s %12llu\n", "Broadcast/Multicast Rcvd", (unsigned long long)stats->multicast);
    seq_puts(m, "\n");
    seq_printf(m, "%30s %12llu\n", "total frames transmitted", (unsigned long long)stats->tx_packets);
    seq_printf(m, "%30s %12llu\n", "total bytes transmitted", (unsigned long long)stats->tx_bytes);
    // Has no newline of its own; the next format string begins with it.
    seq_printf(m, "Device: %s", vs->lower->name);
    const u32* in = vs->ingress_map;
    seq_printf(m, "\nINGRESS priority mappings: 0:%u  1:%u  2:%u  3:%u  4:%u  5:%u  6:%u 7:%u\n", in[0], in[1],
               in[2], in[3], in[4], in[5], in[6], in[7]);
    seq_puts(m, " EGRESS priority mappings: ");
    // Entries whose tag bits are 0 are printed too, for example "6:0", while vlan_link_fill leaves
    // them out.
    for (const vlan_egress_map_entry* head : vs->egress_map)
        for (const vlan_egress_map_entry* e = head; e; e = e->next)
            seq_printf(m, "%u:%hu ", e->skb_priority, u16(e->tag_bits >> VLAN_PRIO_SHIFT));
    seq_puts(m, "\n");
    return 0;
}

int vlan_proc_net_init(net_namespace* n)
{
    vlan_netns_state* vn = vlan_netns_of(n);
    vn->proc_dir = proc_mkdir_data("vlan", 0, n->proc_net, n);
    if (vn->proc_dir)
        vn->proc_config = proc_create_net_data(VLAN_PROC_CONFIG, 0600, vn->proc_dir, &vlan_config_seq_ops,
                                               sizeof(void*), nullptr);
    // Either failure is undone by vlan_proc_net_exit, which copes with a directory that has no
    // config file or with neither.
    if (!vn->proc_dir || !vn->proc_config) {
        pr_err("8021q: can't create entry in proc filesystem!\n");
        vlan_proc_net_exit(n);
        return -ENOBUFS;
    }
    return 0;
}

// Removes the file before the directory that holds it. Clearing both pointers makes a second call
// do nothing.
void vlan_proc_net_exit(net_namespace* n)
{
    vlan_netns_state* vn = vlan_netns_of(n);
    if (vn->proc_config)
        remove_proc_entry(VLAN_PROC_CONFIG, vn->proc_dir);
    if (vn->proc_dir)
        remove_proc_entry("vlan", n->proc_net);
    vn->proc_config = nullptr;
    vn->proc_dir = nullptr;
}

int vlan_proc_dev_add(net_device* dev)
{
    vlan_dev_state* vs = vlan_dev_state_of(dev);
    vlan_netns_state* vn = vlan_netns_of(netdev_namespace(dev));
    // A device with this name would clash with the listing file in the same directory.
    if (!strcmp(dev->name, VLAN_PROC_CONFIG))
        return -EINVAL;
    vs->proc_entry = proc_create_single_data(dev->name, 0600, vn->proc_dir, vlan_dev_proc_show, dev);
    return vs->proc_entry ? 0 : -ENOBUFS;
}

void vlan_proc_dev_remove(net_device* dev)
{
    vlan_dev_state* vs = vlan_dev_state_of(dev);
    // The file's private data is the device itself, so the entry has to go before the device is
    // freed.
    proc_remove(vs->proc_entry);
    vs->proc_entry = nullptr;
}

}  // namespace varnu
