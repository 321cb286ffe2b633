// The 32 per-device IPv4 settings: the namespace's "all" and "default" blocks, the files under
// /proc/sys/net/ipv4/conf/<all|default|device>/ and net/ipv4/ip_forward with their write
// rules, and the classic interface-address ioctls with the interface listing.
//
// A "default" write reaches only the device blocks whose bit for that value was never set;
// the bit is set by a write through the general handler, by link information and by
// configuring an address on the device. Forwarding writes change devices under RTNL, taken
// without waiting (a busy RTNL restarts the system call).
#include "devinet_internal.h"

#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/neighbour.h>
#include <uapi/varnu/capability.h>
#include <uapi/varnu/sockios.h>
#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/sysctl.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

// How a settings file treats a write. handler_of() turns the rule into a handler, and
// inet_conf_sysctl_add() turns read_only into mode 0444.
enum class conf_rule : u8 { general, read_only, flush, forwarding };

struct conf_file {
    const char* name;
    // One-based: setting i is stored in values[i - 1] and owns bit i - 1 of explicit_set.
    int index;
    conf_rule rule;
};

// The files of a directory, in the order they are listed.
constexpr conf_file conf_files[IPV4_CONF_COUNT] = {
    {"forwarding", IPV4_CONF_FORWARDING, conf_rule::forwarding},
    {"mc_forwarding", IPV4_CONF_MC_FORWARDING, conf_rule::read_only},
    {"bc_forwarding", IPV4_CONF_BC_FORWARDING, conf_rule::general},
    {"accept_redirects", IPV4_CONF_ACCEPT_REDIRECTS, conf_rule::general},
    {"secure_redirects", IPV4_CONF_SECURE_REDIRECTS, conf_rule::general},
    {"shared_media", IPV4_CONF_SHARED_MEDIA, conf_rule::general},
    {"rp_filter", IPV4_CONF_RP_FILTER, conf_rule::general},
    {"send_redirects", IPV4_CONF_SEND_REDIRECTS, conf_rule::general},
    {"accept_source_route", IPV4_CONF_ACCEPT_SOURCE_ROUTE, conf_rule::general},
    {"accept_local", IPV4_CONF_ACCEPT_LOCAL, conf_rule::general},
    {"src_valid_mark", IPV4_CONF_SRC_VALID_MARK, conf_rule::general},
    {"proxy_arp", IPV4_CONF_PROXY_ARP, conf_rule::general},
    {"medium_id", IPV4_CONF_MEDIUM_ID, conf_rule::general},
    {"bootp_relay", IPV4_CONF_BOOTP_RELAY, conf_rule::general},
    {"log_martians", IPV4_CONF_LOG_MARTIANS, conf_rule::general},
    {"tag", IPV4_CONF_TAG, conf_rule::general},
    {"arp_filter", IPV4_CONF_ARP_FILTER, conf_rule::general},
    {"arp_announce", IPV4_CONF_ARP_ANNOUNCE, conf_rule::general},
    {"arp_ignore", IPV4_CONF_ARP_IGNORE, conf_rule::general},
    {"arp_accept", IPV4_CONF_ARP_ACCEPT, conf_rule::general},
    {"arp_notify", IPV4_CONF_ARP_NOTIFY, conf_rule::general},
    {"proxy_arp_pvlan", IPV4_CONF_PROXY_ARP_PVLAN, conf_rule::general},
    {"force_igmp_version", IPV4_CONF_FORCE_IGMP_VERSION, conf_rule::general},
    {"igmpv2_unsolicited_report_interval", IPV4_CONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL, conf_rule::general},
    {"igmpv3_unsolicited_report_interval", IPV4_CONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL, conf_rule::general},
    {"ignore_routes_with_linkdown", IPV4_CONF_IGNORE_ROUTES_WITH_LINKDOWN, conf_rule::general},
    {"drop_gratuitous_arp", IPV4_CONF_DROP_GRATUITOUS_ARP, conf_rule::general},
    {"disable_xfrm", IPV4_CONF_DISABLE_XFRM, conf_rule::flush},
    {"disable_policy", IPV4_CONF_DISABLE_POLICY, conf_rule::flush},
    {"promote_secondaries", IPV4_CONF_PROMOTE_SECONDARIES, conf_rule::flush},
    {"route_localnet", IPV4_CONF_ROUTE_LOCALNET, conf_rule::flush},
    {"drop_unicast_in_l2_multicast", IPV4_CONF_DROP_UNICAST_IN_L2_MULTICAST, conf_rule::flush},
};

// Every value appears once.
constexpr bool conf_files_cover_all()
{
    // One bit per setting. The table has 32 entries, so all 32 bits end up set only if no index is
    // repeated: a duplicate leaves another bit clear and fails the assertion. An entry left out
    // would have index 0, and the shift by -1 is not a constant expression, so that fails to
    // compile too.
    u32 seen = 0;
    for (const conf_file& f : conf_files)
        seen |= 1u << (f.index - 1);
    return seen == ~0u;
}
static_assert(conf_files_cover_all());

// extra1 holds the settings block and extra2 the namespace, for the per-directory tables as well
// as for ip_forward. The handlers rely on both being filled in before registration.
ipv4_conf_values* block_of(const sysctl_table* t) { return static_cast<ipv4_conf_values*>(t->extra1); }
net_namespace* net_of(const sysctl_table* t) { return static_cast<net_namespace*>(t->extra2); }
int index_of(const sysctl_table* t)
{
    // Recovers the setting from the position of its value inside the block: a data pointer to
    // values[5] gives index 6.
    return int(static_cast<s32*>(t->data) - block_of(t)->values) + 1;
}

// Valid just for a block embedded in an in_device. The "all" and "default" blocks are separate
// allocations, so callers must compare against those two first.
in_device* in_dev_of_block(ipv4_conf_values* c) { return container_of(c, &in_device::conf); }

int inet_conf_write(const sysctl_table* t, int write, void __user* buffer, size_t* lenp, s64* ppos)
{
    // proc_dointvec() stores straight into the block, so the old value has to be read before the
    // call.
    const int old = *static_cast<int*>(t->data);
    const int ret = proc_dointvec(t, write, buffer, lenp, ppos);
    if (!write)
        return ret;
    ipv4_conf_values* c = block_of(t);
    net_namespace* n = net_of(t);
    const int i = index_of(t);
    const int v = ipv4_conf_get(c, i);
    const u32 bit = 1u << (i - 1);
    // The bit is set even when the written value equals the old one. Writing the current value to
    // a device's file is therefore enough to detach that setting from later "default" writes.
    c->explicit_set |= bit;
    if (c == n->ipv4.conf_default) {
        rcu_read_lock();
        for (net_device* dev : list_entries_rcu(&n->dev_base_head, &net_device::namespace_link)) {
            in_device* in_dev = rcu_dereference(dev->ip_state);
            // The value is stored directly and the device's bit stays clear, so the next "default"
            // write reaches this device again. Devices without IPv4 state are passed over.
            if (in_dev && !(in_dev->conf.explicit_set & bit))
                in_dev->conf.values[i - 1] = v;
        }
        rcu_read_unlock();
    }
    // Cached routes are invalidated when accept_local goes from nonzero to 0, not when it is
    // switched on. For bc_forwarding below, a change in either direction does it.
    if (i == IPV4_CONF_ACCEPT_LOCAL && v == 0 && old != 0)
        devinet_flush_routes(n);
    if (i == IPV4_CONF_BC_FORWARDING && v != old)
        devinet_flush_routes(n);
    if (v != old) {
        // Three of the settings handled here are announced to netconf listeners; 0 means the
        // change goes unannounced.
        int which = i == IPV4_CONF_RP_FILTER                       ? NETCONF_ATTR_RP_FILTER
                    : i == IPV4_CONF_PROXY_ARP                     ? NETCONF_ATTR_PROXY_NEIGH
                    : i == IPV4_CONF_IGNORE_ROUTES_WITH_LINKDOWN ? NETCONF_ATTR_IGNORE_LINKDOWN
                                                                   : 0;
        if (which)
            inet_netconf_notify(n, RTM_NETCONF_NEW, which, devinet_conf_index(n, c), c);
    }
    return ret;
}

// Used for settings whose change must invalidate cached routes. Unlike inet_conf_write(), it
// neither marks the setting as explicitly set nor copies a "default" write to the devices.
int inet_conf_write_and_flush(const sysctl_table* t, int write, void __user* buffer, size_t* lenp, s64* ppos)
{
    const int old = *static_cast<int*>(t->data);
    const int ret = proc_dointvec(t, write, buffer, lenp, ppos);
    if (write && *static_cast<int*>(t->data) != old)
        devinet_flush_routes(net_of(t));
    return ret;
}

// Forwarding switched for the whole namespace (its "all" value or ip_forward).
void inet_forwarding_change(net_namespace* n)
{
    ipv4_conf_values* all = n->ipv4.conf_all;
    ipv4_conf_values* dflt = n->ipv4.conf_default;
    // The new value is already in the "all" block, because the handler stored it before calling
    // here. The caller holds RTNL, which the plain walk over the device list and the direct read
    // of ip_state depend on.
    const int on = ipv4_conf_get(all, IPV4_CONF_FORWARDING);
    // Accepting redirects is the opposite of routing: forwarding 1 sets the "all" accept_redirects
    // to 0, and forwarding 0 sets it back to 1, whatever was written there before.
    all->values[IPV4_CONF_ACCEPT_REDIRECTS - 1] = !on;
    dflt->values[IPV4_CONF_FORWARDING - 1] = on;
    inet_netconf_notify(n, RTM_NETCONF_NEW, NETCONF_ATTR_FORWARDING, NETCONF_INDEX_ALL, all);
    inet_netconf_notify(n, RTM_NETCONF_NEW, NETCONF_ATTR_FORWARDING, NETCONF_INDEX_DEFAULT, dflt);
    for (net_device* dev : list_entries(&n->dev_base_head, &net_device::namespace_link)) {
        // Large receive offload merges incoming packets, which must not happen to packets that
        // will be forwarded. Switching forwarding off does not turn the offload on again.
        if (on)
            dev_disable_lro(dev);
        if (in_device* in_dev = dev->ip_state) {
            // Each device with IPv4 state takes the value, even one whose forwarding had been set
            // individually.
            ipv4_conf_set(&in_dev->conf, IPV4_CONF_FORWARDING, on);
            inet_netconf_notify(n, RTM_NETCONF_NEW, NETCONF_ATTR_FORWARDING, dev->ifindex, &in_dev->conf);
        }
    }
}

// Serves the forwarding file of every directory and ip_forward, whose data and extra1 point into
// the "all" block. A write to ip_forward thus acts exactly like one to conf/all/forwarding.
int inet_forwarding_write(const sysctl_table* t, int write, void __user* buffer, size_t* lenp, s64* ppos)
{
    int* valp = static_cast<int*>(t->data);
    const int old = *valp;
    const s64 pos = *ppos;
    const int ret = proc_dointvec(t, write, buffer, lenp, ppos);
    // Reads, and writes that leave the value as it was, end here without a lock, a message or a
    // flush.
    if (!write || *valp == old)
        return ret;
    ipv4_conf_values* c = block_of(t);
    net_namespace* n = net_of(t);
    // The "default" value is just a template for devices: no device changes, so neither RTNL nor a
    // route flush is needed.
    if (c == n->ipv4.conf_default) {
        inet_netconf_notify(n, RTM_NETCONF_NEW, NETCONF_ATTR_FORWARDING, NETCONF_INDEX_DEFAULT, c);
        return ret;
    }
    // Waiting here could deadlock: an RTNL holder that removes this table would wait for the
    // running handler, while the handler waited for RTNL.
    if (!rtnl_trylock()) {
        // Retried from the start, with the value and the position as they were.
        *valp = old;
        *ppos = pos;
        return system_call_restart();
    }
    if (c == n->ipv4.conf_all) {
        inet_forwarding_change(n);
    } else {
        // Neither "all" nor "default", so the block is a device's own and container_of() is valid.
        // Just this device changes.
        in_device* in_dev = in_dev_of_block(c);
        if (*valp)
            dev_disable_lro(in_dev->device);
        inet_netconf_notify(n, RTM_NETCONF_NEW, NETCONF_ATTR_FORWARDING, in_dev->device->ifindex, c);
    }
    rtnl_unlock();
    // Reached for "all" and for single devices, after RTNL has been released.
    devinet_flush_routes(n);
    return ret;
}

sysctl_handler handler_of(conf_rule r)
{
    switch (r) {
    case conf_rule::flush:
        return inet_conf_write_and_flush;
    case conf_rule::forwarding:
        return inet_forwarding_write;
    // read_only shares the general handler with the ordinary settings; mode 0444 is what sets its
    // files apart.
    default:
        return inet_conf_write;
    }
}

// Creates the directory for one block and announces the block. On failure both allocations are
// freed and c->sysctl is left untouched, so the caller has nothing of this call to undo.
int inet_conf_sysctl_add(net_namespace* n, const char* dir, int index, ipv4_conf_values* c)
{
    auto* set = static_cast<ipv4_conf_sysctl_set*>(kzalloc(sizeof(ipv4_conf_sysctl_set), GFP_KERNEL));
    // The extra zeroed entry ends the table.
    auto* table = static_cast<sysctl_table*>(kzalloc(sizeof(sysctl_table) * (IPV4_CONF_COUNT + 1), GFP_KERNEL));
    if (!set || !table) {
        kfree(set);
        kfree(table);
        return -ENOMEM;
    }
    for (int k = 0; k < IPV4_CONF_COUNT; k++) {
        const conf_file& f = conf_files[k];
        sysctl_table& e = table[k];
        e.procname = f.name;
        // Each file points directly at its slot in the block, so the block must outlive the
        // registration.
        e.data = &c->values[f.index - 1];
        e.maxlen = sizeof(int);
        e.mode = f.rule == conf_rule::read_only ? 0444 : 0644;
        e.proc_handler = handler_of(f.rule);
        e.extra1 = c;
        e.extra2 = n;
    }
    // The fixed part of the path takes 14 bytes, which leaves 17 for the directory name and its
    // terminator.
    char path[31];
    snprintf(path, sizeof(path), "net/ipv4/conf/%s", dir);
    set->table = table;
    set->header = register_net_sysctl(n, path, table);
    if (!set->header) {
        kfree(table);
        kfree(set);
        return -ENOMEM;
    }
    // Stored after registration has succeeded, so a non-null pointer means there is a directory to
    // remove.
    c->sysctl = set;
    inet_netconf_notify(n, RTM_NETCONF_NEW, -1, index, c);
    return 0;
}

// Does nothing to the files when the block has no directory, but the delete message goes out
// either way.
void inet_conf_sysctl_remove(net_namespace* n, ipv4_conf_values* c, int index)
{
    if (ipv4_conf_sysctl_set* set = c->sysctl) {
        c->sysctl = nullptr;
        // The table is unregistered before it is freed, since the registration still refers to it
        // and to its entries.
        unregister_net_sysctl_table(set->header);
        kfree(set->table);
        kfree(set);
    }
    inet_netconf_notify(n, RTM_NETCONF_DEL, 0, index, nullptr);
}

// The settings blocks are allocated by the init function itself, so no per-namespace storage is
// requested here (id null, size 0).
pernet_ops inet_conf_pernet_ops = {
    .list = {},
    .init = inet_conf_net_init,
    .pre_exit = nullptr,
    .exit = inet_conf_net_exit,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

}  // namespace

void devinet_conf_defaults(ipv4_conf_values* c, bool is_default)
{
    // Also clears explicit_set and the sysctl pointer, so a fresh block has no setting marked and
    // no directory.
    memset(c, 0, sizeof(*c));
    ipv4_conf_values& v = *c;
    v.values[IPV4_CONF_ACCEPT_REDIRECTS - 1] = 1;
    v.values[IPV4_CONF_SECURE_REDIRECTS - 1] = 1;
    v.values[IPV4_CONF_SEND_REDIRECTS - 1] = 1;
    v.values[IPV4_CONF_SHARED_MEDIA - 1] = 1;
    // Source routes are accepted in the "default" block and refused in the "all" block.
    v.values[IPV4_CONF_ACCEPT_SOURCE_ROUTE - 1] = is_default ? 1 : 0;
    v.values[IPV4_CONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL - 1] = 10000;
    v.values[IPV4_CONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL - 1] = 1000;
}

void devinet_mark_all_set(in_device* in_dev)
{
    ipv4_conf_set_all(&in_dev->conf);
    // The ARP parameters are null when the device record was set up before the ARP table was
    // ready.
    if (in_dev->arp_parameters)
        neigh_params_set_all(in_dev->arp_parameters);
}

int devinet_conf_index(net_namespace* n, const ipv4_conf_values* c)
{
    if (c == n->ipv4.conf_all)
        return NETCONF_INDEX_ALL;
    if (c == n->ipv4.conf_default)
        return NETCONF_INDEX_DEFAULT;
    // The cast is needed because the helper takes a mutable pointer; nothing is written through
    // it.
    return in_dev_of_block(const_cast<ipv4_conf_values*>(c))->device->ifindex;
}

// Builds the two shared blocks, then registers "all", "default" and ip_forward in that order. A
// failure unwinds in reverse through the labels at the end, each of which undoes the steps that
// had succeeded.
int inet_conf_net_init(net_namespace* n)
{
    auto* all = static_cast<ipv4_conf_values*>(kmalloc(sizeof(ipv4_conf_values), GFP_KERNEL));
    auto* dflt = static_cast<ipv4_conf_values*>(kmalloc(sizeof(ipv4_conf_values), GFP_KERNEL));
    auto* fwd = static_cast<sysctl_table*>(kzalloc(sizeof(sysctl_table) * 2, GFP_KERNEL));
    int err = -ENOMEM;
    if (!all || !dflt || !fwd)
        goto fail;
    devinet_conf_defaults(all, false);
    devinet_conf_defaults(dflt, true);
    // A new namespace starts from the initial namespace's current settings, unless the network
    // core's "devconf_inherit_init_net" is 2 (the table defaults, then).
    if (n != &init_net && init_net.ipv4.conf_all && READ_ONCE(sysctl_devconf_inherit_init_net) != 2) {
        *all = *init_net.ipv4.conf_all;
        *dflt = *init_net.ipv4.conf_default;
        // The copied pointers belong to the initial namespace's directories. If they stayed,
        // removing this namespace's blocks could tear those directories down.
        all->sysctl = dflt->sysctl = nullptr;
    }
    fwd[0].procname = "ip_forward";
    fwd[0].data = &all->values[IPV4_CONF_FORWARDING - 1];
    fwd[0].maxlen = sizeof(int);
    fwd[0].mode = 0644;
    fwd[0].proc_handler = inet_forwarding_write;
    fwd[0].extra1 = all;
    fwd[0].extra2 = n;
    // Published before any file is registered, because a handler can run as soon as its file
    // exists. It compares its block with these two pointers, and a mismatch would make it treat a
    // shared block as part of a device.
    n->ipv4.conf_all = all;
    n->ipv4.conf_default = dflt;
    err = inet_conf_sysctl_add(n, "all", NETCONF_INDEX_ALL, all);
    if (err)
        goto fail;
    err = inet_conf_sysctl_add(n, "default", NETCONF_INDEX_DEFAULT, dflt);
    if (err)
        goto fail_all;
    n->ipv4.forward_header = register_net_sysctl(n, "net/ipv4", fwd);
    if (!n->ipv4.forward_header) {
        err = -ENOMEM;
        goto fail_dflt;
    }
    return 0;
fail_dflt:
    inet_conf_sysctl_remove(n, dflt, NETCONF_INDEX_DEFAULT);
fail_all:
    inet_conf_sysctl_remove(n, all, NETCONF_INDEX_ALL);
// The namespace pointers are cleared before the blocks are freed. kfree() accepts null, so this
// also serves a partly failed allocation.
fail:
    n->ipv4.conf_all = nullptr;
    n->ipv4.conf_default = nullptr;
    kfree(fwd);
    kfree(dflt);
    kfree(all);
    return err;
}

void inet_conf_net_exit(net_namespace* n)
{
    // The table is reachable just through the header, so its address is fetched before
    // unregistering gives the header up.
    sysctl_table* fwd = n->ipv4.forward_header ? n->ipv4.forward_header->ctl_table_arg : nullptr;
    unregister_net_sysctl_table(n->ipv4.forward_header);
    n->ipv4.forward_header = nullptr;
    kfree(fwd);
    // The directories go before the blocks are freed, since their files point into them.
    inet_conf_sysctl_remove(n, n->ipv4.conf_default, NETCONF_INDEX_DEFAULT);
    inet_conf_sysctl_remove(n, n->ipv4.conf_all, NETCONF_INDEX_ALL);
    kfree(n->ipv4.conf_default);
    kfree(n->ipv4.conf_all);
    n->ipv4.conf_default = nullptr;
    n->ipv4.conf_all = nullptr;
}

int in_device_sysctl_add(in_device* in_dev)
{
    net_device* dev = in_dev->device;
    // These two names would collide with the directories of the shared blocks.
    if (!strcmp(dev->name, "default") || !strcmp(dev->name, "all"))
        return -EINVAL;
    // The ARP files are registered first; if the settings directory then fails, they are taken
    // back, so the device ends up with both sets or neither.
    if (in_dev->arp_parameters)
        if (int err = neigh_sysctl_register(dev, in_dev->arp_parameters, nullptr))
            return err;
    int err = inet_conf_sysctl_add(netdev_namespace(dev), dev->name, dev->ifindex, &in_dev->conf);
    if (err && in_dev->arp_parameters)
        neigh_sysctl_unregister(in_dev->arp_parameters);
    return err;
}

void in_device_sysctl_remove(in_device* in_dev)
{
    // Removal runs in the reverse order of in_device_sysctl_add().
    net_device* dev = in_dev->device;
    inet_conf_sysctl_remove(netdev_namespace(dev), &in_dev->conf, dev->ifindex);
    if (in_dev->arp_parameters)
        neigh_sysctl_unregister(in_dev->arp_parameters);
}

// ---- address ioctls ----

namespace {

// The socket address at offset 16 of an interface request.
struct inet_request_address {
    u16 family;
    u16 port;
    // In network byte order, as the conversions with be32_to_cpu() further down show.
    u32 addr;
    u8 zero[8];
};
// The struct is copied over the request's union as a whole, so its size must match a socket
// address exactly.
static_assert(sizeof(inet_request_address) == 16);

constexpr u16 AF_INET_FAMILY = 2;

inet_request_address request_address(const netif_request* ifr)
{
    inet_request_address a;
    memcpy(&a, &ifr->u, sizeof(a));
    return a;
}

void put_request_address(netif_request* ifr, u32 addr)
{
    // All 16 bytes are rewritten, so the port and the padding go back as zero.
    inet_request_address a = {};
    a.family = AF_INET_FAMILY;
    a.addr = addr;
    memcpy(&ifr->u, &a, sizeof(a));
}

bool is_get(unsigned cmd)
{
    return cmd == NETIOC_GET_ADDRESS || cmd == NETIOC_GET_PEER_ADDRESS || cmd == NETIOC_GET_BROADCAST ||
           cmd == NETIOC_GET_NETMASK;
}

bool is_set(unsigned cmd)
{
    // NETIOC_SET_FLAGS is left out because it carries flags instead of an address, so the address
    // family check must not apply to it.
    return cmd == NETIOC_SET_ADDRESS || cmd == NETIOC_SET_PEER_ADDRESS || cmd == NETIOC_SET_BROADCAST ||
           cmd == NETIOC_SET_NETMASK;
}

// Re-inserts an address taken off its list for a change; the insertion's error.
int reinsert(in_ifaddr* ifa)
{
    return inet_address_insert(ifa, nullptr, 0, nullptr);
}

}  // namespace

bool inet_address_ioctl_wanted(unsigned cmd, const netif_request* ifr)
{
    if (is_get(cmd) || is_set(cmd))
        return true;
    // A flags request belongs here just when the name is an alias such as "eth0:1". The search is
    // bounded by the field size because the name need not be terminated yet.
    return cmd == NETIOC_SET_FLAGS && memchr(ifr->name, ':', NETIF_NAME_SIZE);
}

int inet_address_class_prefix(u32 addr)
{
    const u32 a = be32_to_cpu(addr);
    if (a == 0 || a == 0xFFFFFFFFu)
        return 0;
    if (!(a & 0x80000000u))
        return 8;
    if ((a & 0xC0000000u) == 0x80000000u)
        return 16;
    if ((a & 0xE0000000u) == 0xC0000000u)
        return 24;
    if ((a & 0xF0000000u) == 0xF0000000u)
        return 32;
    return -1;
}

int inet_address_ioctl(net_namespace* n, unsigned cmd, netif_request* ifr)
{
    ifr->name[NETIF_NAME_SIZE - 1] = 0;
    // Copied first, because a get request clears this part of the structure before the lookup
    // compares against it.
    const inet_request_address sin = request_address(ifr);
    char* colon = strchr(ifr->name, ':');
    // The alias suffix is cut off so that "eth0:1" finds the device "eth0". It is put back after
    // the device lookup, since addresses are matched by their full label.
    if (colon)
        *colon = 0;
    // Done before RTNL is taken, because loading a driver may itself register devices under RTNL.
    dev_load(n, ifr->name);

    bool match = false;
    if (is_get(cmd)) {
        match = sin.family == AF_INET_FAMILY;
        put_request_address(ifr, 0);
    } else if (is_set(cmd) || cmd == NETIOC_SET_FLAGS) {
        // The capability is checked in the user namespace that owns the network namespace, so a
        // container's administrator can configure the container's own devices.
        if (!ns_capable(n->user_ns, CAP_NET_ADMIN))
            return -EPERM;
        if (is_set(cmd) && sin.family != AF_INET_FAMILY)
            return -EINVAL;
    } else {
        return -EINVAL;
    }

    rtnl_lock();
    net_device* dev = __dev_get_by_name(n, ifr->name);
    if (colon)
        *colon = ':';
    if (!dev) {
        rtnl_unlock();
        return -ENODEV;
    }
    in_device* in_dev = dev->ip_state;
    // Points at the pointer that leads to the entry, not at the entry, so that
    // inet_address_delete() can unlink it.
    in_ifaddr** link = nullptr;
    in_ifaddr* ifa = nullptr;
    if (in_dev) {
        if (match)
            for (in_ifaddr** l = &in_dev->address_list; *l; l = &(*l)->next)
                if (!strcmp(ifr->name, (*l)->label) && (*l)->local == sin.addr) {
                    link = l;
                    break;
                }
        if (!link)
            for (in_ifaddr** l = &in_dev->address_list; *l; l = &(*l)->next)
                if (!strcmp(ifr->name, (*l)->label)) {
                    link = l;
                    break;
                }
        if (link)
            ifa = *link;
    }

    int ret = 0;
    // Setting an address may create the entry, and a flags request may concern the device itself,
    // so those two go on without one.
    if (!ifa && cmd != NETIOC_SET_ADDRESS && cmd != NETIOC_SET_FLAGS) {
        ret = -EADDRNOTAVAIL;
        goto out;
    }
    switch (cmd) {
    case NETIOC_GET_ADDRESS:
        put_request_address(ifr, ifa->local);
        break;
    case NETIOC_GET_PEER_ADDRESS:
        put_request_address(ifr, ifa->address);
        break;
    case NETIOC_GET_BROADCAST:
        put_request_address(ifr, ifa->broadcast);
        break;
    case NETIOC_GET_NETMASK:
        put_request_address(ifr, ifa->mask);
        break;
    case NETIOC_SET_FLAGS: {
        short flags;
        memcpy(&flags, &ifr->u, sizeof(flags));
        if (colon) {
            if (!ifa) {
                ret = -EADDRNOTAVAIL;
                break;
            }
            // Taking an alias down deletes its address; bringing it up changes nothing.
            if (!(flags & IFACE_UP))
                inet_address_delete(in_dev, link, 1, nullptr, 0);
            break;
        }
        // The step through u16 prevents sign extension: 0x8000 as a short is negative and would
        // otherwise become 0xFFFF8000.
        ret = dev_change_flags(dev, u32(u16(flags)), nullptr);
        break;
    }
    case NETIOC_SET_ADDRESS: {
        if (inet_address_class_prefix(sin.addr) < 0) {
            ret = -EINVAL;
            break;
        }
        if (!ifa) {
            ifa = in_ifaddr_alloc();
            if (!ifa) {
                ret = -ENOBUFS;
                break;
            }
            (void)strscpy(ifa->label, colon ? ifr->name : dev->name, sizeof(ifa->label));
        } else {
            // Setting the same address again succeeds without touching anything, so a netmask
            // configured earlier survives.
            if (ifa->local == sin.addr)
                break;
            // The entry leaves the list before its fields change and is inserted again at the end.
            // The 0 keeps the record alive for that; the alias deletion above passes 1 and does
            // not use the record afterwards.
            inet_address_delete(in_dev, link, 0, nullptr, 0);
            ifa->broadcast = 0;
            ifa->scope = 0;
        }
        ifa->local = ifa->address = sin.addr;
        if (dev->flags & IFACE_POINTOPOINT) {
            ifa->prefix_length = 32;
            ifa->mask = inet_prefix_mask(32);
        } else {
            ifa->prefix_length = u8(inet_address_class_prefix(sin.addr));
            ifa->mask = inet_prefix_mask(ifa->prefix_length);
            if ((dev->flags & IFACE_BROADCAST) && ifa->prefix_length < 31)
                ifa->broadcast = ifa->address | ~ifa->mask;
        }
        inet_set_address_lifetime(ifa, ADDRESS_LIFETIME_INFINITE, ADDRESS_LIFETIME_INFINITE);
        // Attach: the address now belongs to this device's record.
        if (!in_dev) {
            in_ifaddr_free(ifa);
            ret = -ENOBUFS;
            break;
        }
        devinet_mark_all_set(in_dev);
        // A new record takes a reference on the device's IPv4 state; a reused one already has it.
        // A record tied to a different device would trigger the warning.
        if (ifa->in_dev != in_dev) {
            WARN_ON(ifa->in_dev);
            in_device_get(in_dev);
            ifa->in_dev = in_dev;
        }
        if ((be32_to_cpu(ifa->local) & 0xFF000000u) == 0x7F000000u)
            ifa->scope = ADDRESS_SCOPE_HOST;
        ret = reinsert(ifa);
        break;
    }
    case NETIOC_SET_BROADCAST:
        if (ifa->broadcast != sin.addr) {
            inet_address_delete(in_dev, link, 0, nullptr, 0);
            ifa->broadcast = sin.addr;
            ret = reinsert(ifa);
        }
        break;
    case NETIOC_SET_PEER_ADDRESS:
        if (ifa->address == sin.addr)
            break;
        if (inet_address_class_prefix(sin.addr) < 0) {
            ret = -EINVAL;
            break;
        }
        inet_address_delete(in_dev, link, 0, nullptr, 0);
        ifa->address = sin.addr;
        ret = reinsert(ifa);
        break;
    case NETIOC_SET_NETMASK: {
        const u32 m = ~be32_to_cpu(sin.addr);
        if (m & (m + 1)) {
            ret = -EINVAL;
            break;
        }
        if (ifa->mask == sin.addr)
            break;
        inet_address_delete(in_dev, link, 0, nullptr, 0);
        const u32 old_mask = ifa->mask;
        ifa->mask = sin.addr;
        ifa->prefix_length = u8(32 - __builtin_popcount(m));
        if ((dev->flags & IFACE_BROADCAST) && ifa->prefix_length < 31 && ifa->broadcast == (ifa->local | ~old_mask))
            ifa->broadcast = ifa->local | ~sin.addr;
        ret = reinsert(ifa);
        break;
    }
    default:
        break;
    }
out:
    rtnl_unlock();
    return ret;
}

int inet_list_interface_addresses(net_device* dev, char __user* buf, int len, int size)
{
    // The caller chooses how many bytes each entry has; more than the structure holds would copy
    // beyond the local variable.
    if (WARN_ON(size > int(sizeof(netif_request))))
        return 0;
    in_device* in_dev = dev->ip_state;
    if (!in_dev)
        return 0;
    int done = 0;
    for (in_ifaddr* ifa = in_dev->address_list; ifa; ifa = ifa->next) {
        // Without a buffer, the function just adds up the space the full listing needs.
        if (!buf) {
            done += size;
            continue;
        }
        // Entries are written whole: the listing stops at the first one that does not fit, and the
        // result counts the bytes written so far.
        if (len < size)
            break;
        netif_request ifr;
        // Cleared so that bytes not filled in below do not carry kernel stack contents to user
        // space.
        memset(&ifr, 0, sizeof(ifr));
        (void)strscpy(ifr.name, ifa->label, sizeof(ifr.name));
        put_request_address(&ifr, ifa->local);
        if (user_copy_out(buf + done, &ifr, size_t(size)))
            return -EFAULT;
        len -= size;
        done += size;
    }
    return done;
}

int devinet_conf_start_up()
{
    // Registration also runs the init function for namespaces that already exist, so their
    // settings are in place when this returns.
    int err = register_pernet_subsys(&inet_conf_pernet_ops);
    if (err)
        return err;
    return register_gifconf(AF_INET_FAMILY, inet_list_interface_addresses);
}

}  // namespace varnu
