// The bridge subsystem: its start-up, the per-namespace teardown of bridges, and the option
// bits and boolean options of a bridge.
#include "br_private.h"

#include <net/net_namespace.h>
#include <net/net_start.h>
#include <net/stp.h>
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/net.h>
#include <varnu/notifier.h>
#include <varnu/printk.h>
#include <varnu/slab.h>

namespace varnu {

// Starts the bridge subsystem, removes a namespace's bridges when it goes away, and maps numbered
// boolean options to bits in a bridge's options word. The multi-option calls loop over the ids and
// use the single-option ones, which translate each id to its bit. Start-up registers one service
// after another and, on failure, undoes those already done in reverse order.
kmem_cache* br_fdb_cache;

void br_option_set(br_bridge* br, br_option opt, bool on)
{
    // An unchanged option causes no write to the options word.
    if (br_opt_get(br, opt) == on)
        return;
    if (on)
        set_bit(opt, &br->options);
    else
        clear_bit(opt, &br->options);
}

// Returns 0 for an unknown option too, after the warning. A new id needs a case here and in
// br_boolopt_read, since the loops below visit every id under BR_BOOLOPT_MAX.
int br_boolopt_write(br_bridge* br, br_boolopt_id opt, bool on, nl_ext_ack*)
{
    switch (opt) {
    case BR_BOOLOPT_NO_LL_LEARN:
        br_option_set(br, BROPT_NO_LINKLOCAL_LEARN, on);
        break;
    default:
        // A caller passed an option it did not check against the mask.
        WARN_ON(1);
        break;
    }
    return 0;
}

int br_boolopt_write_all(br_bridge* br, const br_boolopt_multi* bm, nl_ext_ack* extack)
{
    // Further mask bits name options that do not exist; they are ignored.
    for (unsigned id = 0; id < BR_BOOLOPT_MAX; id++) {
        // Only masked options change: optmask 1 with optval 0 clears option 0, while optmask 0
        // changes nothing.
        if (!(bm->optmask & (1u << id)))
            continue;
        int err = br_boolopt_write(br, br_boolopt_id(id), bm->optval & (1u << id), extack);
        if (err)
            return err;
    }
    return 0;
}

bool br_boolopt_read(const br_bridge* br, br_boolopt_id opt)
{
    switch (opt) {
    case BR_BOOLOPT_NO_LL_LEARN:
        return br_opt_get(br, BROPT_NO_LINKLOCAL_LEARN);
    default:
        WARN_ON(1);
        return false;
    }
}

void br_boolopt_read_all(const br_bridge* br, br_boolopt_multi* bm)
{
    u32 values = 0;
    for (unsigned id = 0; id < BR_BOOLOPT_MAX; id++)
        if (br_boolopt_read(br, br_boolopt_id(id)))
            values |= 1u << id;
    bm->optval = values;
    // The mask tells the reader which bits of optval carry a meaning.
    bm->optmask = BR_BOOLOPT_MASK;
}

void br_netns_exit(net_namespace* ns)
{
    list_head kill;
    list_init(&kill);
    rtnl_lock();
    // The safe walk lets the current device leave the list inside the loop. Bridges are collected
    // on kill and unregistered as one batch, all under RTNL.
    for (net_device* dev : list_entries_safe(&ns->dev_base_head, &net_device::namespace_link))
        if (netif_is_bridge_master(dev))
            br_bridge_destroy(dev, &kill);
    unregister_netdevice_many(&kill);
    rtnl_unlock();
}

namespace {

// The generic receiver of BPDUs (LLC SAP 0x42, all-zero group address).
const stp_proto br_stp_proto = {
    .group_address = {},
    .rcv = br_bpdu_receive,
    .data = nullptr,
};

pernet_ops br_net_ops = {
    .exit = br_netns_exit,
};

}  // namespace

notifier_block br_device_notifier = {
    .notifier_call = br_netdev_event,
};

int br_module_init()
{
    int err = stp_proto_register(&br_stp_proto);
    if (err < 0) {
        pr_err("bridge: can't register sap for STP\n");
        return err;
    }

    // Created before netlink is registered, since from then on bridges, and with them forwarding
    // entries, can be made.
    br_fdb_cache = kmem_cache_create("bridge_fdb_cache", sizeof(bridge_fdb_entry), 0, SLAB_HWCACHE_ALIGN,
                                     nullptr);
    if (!br_fdb_cache) {
        err = -ENOMEM;
        goto err_stp;
    }

    err = register_pernet_subsys(&br_net_ops);
    if (err)
        goto err_cache;

    br_fake_route_counter_reset();

    err = register_netdevice_notifier(&br_device_notifier);
    if (err)
        goto err_pernet;

    err = br_netlink_register();
    if (err)
        goto err_notifier;

    // Comes after the last step that can fail, so no label has to undo it.
    brioctl_set(br_ioctl_global);

    pr_info("bridge: filtering via arp/ip/ip6tables is no longer available by default. Update your scripts to "
            "load br_netfilter if you need this.\n");
    return 0;

// The labels fall through: a failed br_netlink_register runs all of them, a failed cache creation
// just the last.
err_notifier:
    unregister_netdevice_notifier(&br_device_notifier);
err_pernet:
    unregister_pernet_subsys(&br_net_ops);
err_cache:
    kmem_cache_destroy(br_fdb_cache);
    br_fdb_cache = nullptr;
err_stp:
    stp_proto_unregister(&br_stp_proto);
    return err;
}

}  // namespace varnu
