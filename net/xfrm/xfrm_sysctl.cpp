// The IPsec core's start-up and its per-namespace block: the bucket arrays of the policy and
// association tables, the namespace set-up and tear-down, the "net/core" settings and the
// device notifier that refuses ESP offload (this image has none).
#include "xfrm_policy_internal.h"

#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/mm.h>
#include <varnu/netdevice.h>
#include <varnu/notifier.h>
#include <varnu/panic.h>
#include <varnu/slab.h>
#include <varnu/sysctl.h>
#include <varnu/user_namespace.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/xfrm_io.h>

namespace varnu {

namespace {

// The smallest page order that holds `size` bytes.
unsigned bucket_order(unsigned size)
{
    unsigned order = 0;
    // The order is the number of doublings of one page: if PAGE_SIZE is 4096, a size of 12288
    // passes 4096 and 8192, stops at 16384 and gives 2. A size of one page or less gives 0.
    while ((PAGE_SIZE << order) < size)
        order++;
    return order;
}

}  // namespace

// Returns a zeroed array of `size` bytes, or null on failure. Arrays of up to one page come from
// the slab and larger ones from whole pages, so the memory must go back through ipsec_bucket_free,
// which makes the same split.
void* ipsec_bucket_alloc(unsigned size)
{
    if (size <= PAGE_SIZE)
        return kzalloc(size, GFP_KERNEL);
    // __GFP_ZERO matches what kzalloc does on the other path, and __GFP_NOWARN keeps a failed
    // large request out of the log, leaving the null result to the caller.
    return reinterpret_cast<void*>(__get_free_pages(GFP_KERNEL | __GFP_NOWARN | __GFP_ZERO, bucket_order(size)));
}

// `size` must be the value given at allocation: it selects the allocator and the page order, and
// nothing stored with the array records either. A null array is ignored.
void ipsec_bucket_free(void* array, unsigned size)
{
    if (!array)
        return;
    if (size <= PAGE_SIZE)
        kfree(array);
    else
        free_pages(reinterpret_cast<unsigned long>(array), bucket_order(size));
}

namespace {

// A template that each namespace copies. xfrm_sysctl_init repoints the entries by index, so their
// order here must match the assignments there; the empty entry ends the table.
sysctl_table xfrm_core_table[] = {
    {"xfrm_aevent_etime", &init_net.xfrm.sysctl_aevent_etime, sizeof(u32), 0644, nullptr, proc_douintvec, nullptr,
     nullptr, nullptr},
    {"xfrm_aevent_rseqth", &init_net.xfrm.sysctl_aevent_rseqth, sizeof(u32), 0644, nullptr, proc_douintvec,
     nullptr, nullptr, nullptr},
    {"xfrm_larval_drop", &init_net.xfrm.sysctl_larval_drop, sizeof(int), 0644, nullptr, proc_dointvec, nullptr,
     nullptr, nullptr},
    {"xfrm_acq_expires", &init_net.xfrm.sysctl_acq_expires, sizeof(int), 0644, nullptr, proc_dointvec, nullptr,
     nullptr, nullptr},
    {},
};

int xfrm_sysctl_init(net_namespace* net)
{
    xfrm_netns_state* x = &net->xfrm;
    // The defaults are in place before registration makes the settings readable and writable.
    x->sysctl_aevent_etime = 10;
    x->sysctl_aevent_rseqth = 2;
    x->sysctl_larval_drop = 1;
    x->sysctl_acq_expires = 30;
    // The copy is needed because the data pointers differ per namespace; sizeof takes in the
    // closing empty entry too.
    auto* tbl = static_cast<sysctl_table*>(kmemdup(xfrm_core_table, sizeof(xfrm_core_table), GFP_KERNEL));
    if (!tbl)
        return -ENOMEM;
    tbl[0].data = &x->sysctl_aevent_etime;
    tbl[1].data = &x->sysctl_aevent_rseqth;
    tbl[2].data = &x->sysctl_larval_drop;
    tbl[3].data = &x->sysctl_acq_expires;
    // A namespace that an unprivileged user owns shows none of them.
    if (net->user_ns != &init_user_ns)
        tbl[0].procname = nullptr;
    x->sysctl_hdr = register_net_sysctl(net, "net/core", tbl);
    if (!x->sysctl_hdr) {
        kfree(tbl);
        return -ENOMEM;
    }
    // Kept so that xfrm_sysctl_fini can free the copy once the header is gone.
    x->sysctl_tbl = tbl;
    return 0;
}

void xfrm_sysctl_fini(net_namespace* net)
{
    xfrm_netns_state* x = &net->xfrm;
    // Unregistering comes first, since the registered header still refers to the table freed
    // below.
    unregister_net_sysctl_table(x->sysctl_hdr);
    x->sysctl_hdr = nullptr;
    kfree(x->sysctl_tbl);
    x->sysctl_tbl = nullptr;
}

// Builds association state, then policy tables, then settings; a failing step undoes the earlier
// ones in reverse order and returns its error.
int policy_net_init(net_namespace* net)
{
    int err = xfrm_state_init(net);
    if (err)
        return err;
    // The bundle cache and the policy bin table are set up once, with the initial namespace,
    // before its policy tables; a failure here panics instead of unwinding.
    if (net_eq(net, &init_net)) {
        if (xfrm_bundle_cache_init() != 0)
            panic("IPsec: failed to allocate bundle cache\n");
        if (policy_bin_table_init() != 0)
            panic("IPsec: failed to allocate policy bin table\n");
    }
    err = policy_tables_init(net);
    if (err) {
        xfrm_state_fini(net);
        return err;
    }
    err = xfrm_sysctl_init(net);
    if (err) {
        policy_tables_fini(net);
        xfrm_state_fini(net);
        return err;
    }
    return 0;
}

void policy_net_exit(net_namespace* net)
{
    xfrm_sysctl_fini(net);
    policy_tables_fini(net);
    xfrm_state_fini(net);
}

pernet_ops xfrm_net_ops = {
    .init = policy_net_init,
    .exit = policy_net_exit,
};

// The 1ull matters: bits 49 and 50 do not fit in a 32-bit type.
constexpr u64 NETIF_F_HW_ESP = 1ull << 49;
constexpr u64 NETIF_F_HW_ESP_TX_CSUM = 1ull << 50;

int xfrm_device_notifier(notifier_block* nb, unsigned long event, void* ptr)
{
    net_device* dev = netdev_event_dev(ptr);
    switch (event) {
    case NETDEV_REGISTER:
    case NETDEV_FEAT_CHANGE:
        // Either offload bit is enough for the veto, both when a device registers and when its
        // features change later.
        if (dev->features & (NETIF_F_HW_ESP | NETIF_F_HW_ESP_TX_CSUM))
            return NOTIFY_BAD;
        return NOTIFY_DONE;
    // The flush result is dropped, so a failure there does not hold up the device going down.
    case NETDEV_DOWN:
    case NETDEV_UNREGISTER:
        if (dev->features & NETIF_F_HW_ESP)
            (void)xfrm_dev_state_flush(netdev_namespace(dev), dev, true);
        return NOTIFY_DONE;
    default:
        return NOTIFY_DONE;
    }
}

notifier_block xfrm_dev_notifier = {.notifier_call = xfrm_device_notifier, .next = nullptr, .priority = 0};

}  // namespace

// Gives one address family its own copy of the dst operations and of the settings table.
// `table_size` is in bytes, and the table's first entry must be the gc_thresh setting. The slots
// are written only on success.
int xfrm_family_net_init(net_namespace* net, const xfrm_family_net& slots, const dst_family_ops* tmpl,
                         const char* path, const sysctl_table* table, unsigned table_size)
{
    auto* ops = static_cast<dst_family_ops*>(kmemdup(tmpl, sizeof(*tmpl), GFP_KERNEL));
    auto* tbl = static_cast<sysctl_table*>(kmemdup(table, table_size, GFP_KERNEL));
    sysctl_header* hdr = nullptr;
    // Both allocations are checked together; if either failed, hdr stays null and the shared error
    // path frees whichever copy exists, as kfree accepts null.
    if (ops && tbl) {
        // The copy starts counting from zero, whatever the template's count holds.
        ops->entry_count = 0;
        tbl[0].data = &ops->gc_thresh;
        hdr = register_net_sysctl(net, path, tbl);
    }
    if (!hdr) {
        kfree(tbl);
        kfree(ops);
        return -ENOMEM;
    }
    *slots.ops = ops;
    *slots.table = tbl;
    *slots.header = hdr;
    return 0;
}

void xfrm_family_net_exit(const xfrm_family_net& slots)
{
    // The table goes before the operations are freed, because its first entry points at gc_thresh
    // inside them.
    unregister_net_sysctl_table(*slots.header);
    kfree(*slots.table);
    kfree(*slots.ops);
    *slots.header = nullptr;
    *slots.table = nullptr;
    *slots.ops = nullptr;
}

int ipsec_core_init()
{
    int err = register_pernet_subsys(&xfrm_net_ops);
    if (err)
        return err;
    err = register_netdevice_notifier(&xfrm_dev_notifier);
    if (err)
        return err;
    seqcount_init(&policy_table_generation);
    err = ipsec_input_init();
    // Runs whether or not ipsec_input_init succeeded; its result is still what the caller
    // receives.
    xfrm_if_unregister_cb();
    return err;
}

}  // namespace varnu
