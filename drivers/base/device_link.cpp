// Device links: a consumer device depends on a supplier device. Managed links follow both
// drivers through probe, bind and unbind (a consumer probes only once its suppliers are bound,
// a supplier unbinds only after its consumers), and the shutdown order keeps every consumer
// behind its suppliers.
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/mutex.h>
#include <varnu/sched.h>
#include <varnu/slab.h>

#include "base.h"

namespace varnu {

DEFINE_STATIC_SRCU(device_links_srcu);

namespace {

// Every change of a link or of a link list; readers that only walk use device_links_srcu.
DEFINE_MUTEX(device_links_mutex);

constexpr u32 LINKF_ADD_VALID =
    LINKF_STATELESS | LINKF_AUTOREMOVE_CONSUMER | LINKF_PM_RUNTIME | LINKF_RPM_ACTIVE |
    LINKF_AUTOREMOVE_SUPPLIER | LINKF_AUTOPROBE_CONSUMER;

bool link_managed(const device_link* link) { return link->flags & LINKF_MANAGED; }

bool link_busy(const device_link* link)
{
    return link->status == LINK_STATE_CONSUMER_PROBE || link->status == LINK_STATE_ACTIVE;
}

int device_is_dependent(device* dev, void* target);

int child_is_dependent(device* child, void* target) { return device_is_dependent(child, target); }

// Whether `target` is `dev`, lies below it, or depends on it through a consumer link. The
// link graph has no cycles (device_link_add refuses them), so the walk ends.
int device_is_dependent(device* dev, void* target)
{
    for (device* d = static_cast<device*>(target); d; d = d->parent)
        if (d == dev)
            return 1;
    if (device_for_each_child(dev, target, child_is_dependent))
        return 1;
    for (device_link* link : list_entries(&dev->links.consumers, &device_link::s_node))
        if (link->consumer == target || device_is_dependent(link->consumer, target))
            return 1;
    return 0;
}

void devices_kset_move_last(device* dev)
{
    spin_lock_guard g(&device_root_set->list_lock);
    list_move_back(&dev->kobj.entry, &device_root_set->list);
}

// Moves the device behind everything it depends on in the shutdown order, and what depends
// on it behind the device.
int device_reorder_to_tail(device* dev, void*)
{
    if (device_is_registered(dev))
        devices_kset_move_last(dev);
    device_for_each_child(dev, nullptr, device_reorder_to_tail);
    for (device_link* link : list_entries(&dev->links.consumers, &device_link::s_node))
        device_reorder_to_tail(link->consumer, nullptr);
    return 0;
}

device_link_state device_link_init_status(device* consumer, device* supplier)
{
    switch (supplier->links.status) {
    case LINKS_PROBING:
        return consumer->links.status == LINKS_PROBING ? LINK_STATE_CONSUMER_PROBE : LINK_STATE_DORMANT;
    case LINKS_DRIVER_BOUND:
        switch (consumer->links.status) {
        case LINKS_PROBING:
            return LINK_STATE_CONSUMER_PROBE;
        case LINKS_DRIVER_BOUND:
            return LINK_STATE_ACTIVE;
        default:
            return LINK_STATE_AVAILABLE;
        }
    case LINKS_UNBINDING:
        return LINK_STATE_SUPPLIER_UNBIND;
    default:
        return LINK_STATE_DORMANT;
    }
}

void device_link_free(rcu_head* head)
{
    device_link* link = container_of(head, &device_link::rcu_head);
    // No run-time power management exists to hand the remaining count back to; it goes
    // with the record.
    put_device(link->consumer);
    put_device(link->supplier);
    kfree(link);
}

// The last reference: off both lists at once, freed when the list readers are done.
void device_link_release(device_link* link)
{
    list_unlink_rcu(&link->s_node);
    list_unlink_rcu(&link->c_node);
    call_srcu(&device_links_srcu, &link->rcu_head, device_link_free);
}

void device_link_put(device_link* link)
{
    if (atomic_dec_and_test(&link->kref.refcount))
        device_link_release(link);
}

void device_link_put_kref(device_link* link)
{
    if (link->flags & LINKF_STATELESS)
        device_link_put(link);
    else
        WARN(1, "Unable to drop a managed device link reference\n");
}

void device_link_drop_managed(device_link* link)
{
    link->flags &= ~LINKF_MANAGED;
    link->status = LINK_STATE_NONE;
    device_link_put(link);
}

// The driver of `dev` is gone or never came: its consumer side lets go of its suppliers.
void device_links_no_driver_locked(device* dev)
{
    for (device_link* link : list_entries_reverse_safe(&dev->links.suppliers, &device_link::c_node)) {
        if (!link_managed(link))
            continue;
        if (link->flags & LINKF_AUTOREMOVE_CONSUMER)
            device_link_drop_managed(link);
        else if (link_busy(link))
            link->status = LINK_STATE_AVAILABLE;
    }
    dev->links.status = LINKS_NO_DRIVER;
}

}  // namespace

device_link* device_link_add(device* consumer, device* supplier, u32 flags)
{
    if (!consumer || !supplier || (flags & ~LINKF_ADD_VALID))
        return nullptr;
    if (flags & LINKF_STATELESS) {
        if (flags & (LINKF_AUTOREMOVE_CONSUMER | LINKF_AUTOREMOVE_SUPPLIER | LINKF_AUTOPROBE_CONSUMER))
            return nullptr;
    } else {
        if ((flags & LINKF_AUTOPROBE_CONSUMER) && (flags & (LINKF_AUTOREMOVE_CONSUMER | LINKF_AUTOREMOVE_SUPPLIER)))
            return nullptr;
        flags |= LINKF_MANAGED;
    }

    mutex_guard m(&device_links_mutex);
    if (!device_is_registered(supplier))
        return nullptr;
    // The supplier must not be the consumer, lie below it, or already depend on it.
    if (device_is_dependent(consumer, supplier))
        return nullptr;
    // Of the two lifetimes the longer wins.
    if ((flags & LINKF_AUTOREMOVE_CONSUMER) && (flags & LINKF_AUTOREMOVE_SUPPLIER))
        flags &= ~LINKF_AUTOREMOVE_CONSUMER;

    for (device_link* link : list_entries(&supplier->links.consumers, &device_link::s_node)) {
        if (link->consumer != consumer)
            continue;
        if (flags & LINKF_PM_RUNTIME) {
            link->flags |= LINKF_PM_RUNTIME;
            if (flags & LINKF_RPM_ACTIVE)
                refcount_inc(&link->rpm_active);
        }
        if (flags & LINKF_STATELESS) {
            link->flags |= LINKF_STATELESS;
            atomic_inc(&link->kref.refcount);
            return link;
        }
        if (flags & LINKF_AUTOREMOVE_SUPPLIER) {
            if (link->flags & LINKF_AUTOREMOVE_CONSUMER) {
                link->flags &= ~LINKF_AUTOREMOVE_CONSUMER;
                link->flags |= LINKF_AUTOREMOVE_SUPPLIER;
            }
        } else if (!(flags & LINKF_AUTOREMOVE_CONSUMER)) {
            link->flags &= ~(LINKF_AUTOREMOVE_CONSUMER | LINKF_AUTOREMOVE_SUPPLIER);
        }
        // One managed reference however often the link is asked for: the autoremove and
        // purge paths drop exactly one, and nothing else can drop a managed reference.
        if (!link_managed(link)) {
            atomic_inc(&link->kref.refcount);
            link->flags |= LINKF_MANAGED;
            link->status = device_link_init_status(consumer, supplier);
        }
        return link;
    }

    device_link* link = static_cast<device_link*>(kzalloc(sizeof(*link), GFP_KERNEL));
    if (!link)
        return nullptr;
    refcount_set(&link->rpm_active, 1);
    if ((flags & LINKF_PM_RUNTIME) && (flags & LINKF_RPM_ACTIVE))
        refcount_inc(&link->rpm_active);
    link->supplier = get_device(supplier);
    link->consumer = get_device(consumer);
    atomic_set(&link->kref.refcount, 1);
    link->flags = flags;
    link->status = (flags & LINKF_STATELESS) ? LINK_STATE_NONE : device_link_init_status(consumer, supplier);
    // Consumers are shut down before their suppliers.
    device_reorder_to_tail(consumer, nullptr);
    list_push_back_rcu(&link->s_node, &supplier->links.consumers);
    list_push_back_rcu(&link->c_node, &consumer->links.suppliers);
    return link;
}

void device_link_del(device_link* link)
{
    if (!link)
        return;
    mutex_guard m(&device_links_mutex);
    device_link_put_kref(link);
}

void device_link_remove(device* consumer, device* supplier)
{
    if (!consumer || !supplier || WARN_ON(consumer == supplier))
        return;
    mutex_guard m(&device_links_mutex);
    for (device_link* link : list_entries(&supplier->links.consumers, &device_link::s_node)) {
        if (link->consumer == consumer) {
            device_link_put_kref(link);
            return;
        }
    }
}

int device_links_check_suppliers(device* dev)
{
    mutex_guard m(&device_links_mutex);
    int ret = 0;
    for (device_link* link : list_entries(&dev->links.suppliers, &device_link::c_node)) {
        if (!link_managed(link))
            continue;
        if (link->status != LINK_STATE_AVAILABLE) {
            for (device_link* l : list_entries(&dev->links.suppliers, &device_link::c_node))
                if (l->status == LINK_STATE_CONSUMER_PROBE)
                    l->status = LINK_STATE_AVAILABLE;
            ret = -EPROBE_DEFER;
            break;
        }
        link->status = LINK_STATE_CONSUMER_PROBE;
    }
    // A deferred device does not probe; calling it probing would make links added while it
    // waits start in the consumer-probe state, which no later probe could get past.
    dev->links.status = ret ? LINKS_NO_DRIVER : LINKS_PROBING;
    return ret;
}

void device_links_driver_bound(device* dev)
{
    mutex_guard m(&device_links_mutex);
    for (device_link* link : list_entries(&dev->links.consumers, &device_link::s_node)) {
        if (!link_managed(link) || link_busy(link))
            continue;
        WARN_ON(link->status != LINK_STATE_DORMANT);
        link->status = LINK_STATE_AVAILABLE;
        if (link->flags & LINKF_AUTOPROBE_CONSUMER)
            driver_deferred_probe_add(link->consumer);
    }
    for (device_link* link : list_entries(&dev->links.suppliers, &device_link::c_node)) {
        if (!link_managed(link))
            continue;
        WARN_ON(link->status != LINK_STATE_CONSUMER_PROBE);
        link->status = LINK_STATE_ACTIVE;
    }
    dev->links.status = LINKS_DRIVER_BOUND;
}

void device_links_no_driver(device* dev)
{
    mutex_guard m(&device_links_mutex);
    // Consumer links that say "bound" were added by a consumer probing while this device
    // was: the relation stays, the availability goes.
    for (device_link* link : list_entries(&dev->links.consumers, &device_link::s_node))
        if (link_managed(link) && link_busy(link))
            link->status = LINK_STATE_DORMANT;
    device_links_no_driver_locked(dev);
}

void device_links_driver_cleanup(device* dev)
{
    mutex_guard m(&device_links_mutex);
    for (device_link* link : list_entries_safe(&dev->links.consumers, &device_link::s_node)) {
        if (!link_managed(link))
            continue;
        WARN_ON(link->flags & LINKF_AUTOREMOVE_CONSUMER);
        WARN_ON(link->status != LINK_STATE_SUPPLIER_UNBIND);
        if (link->status == LINK_STATE_SUPPLIER_UNBIND && (link->flags & LINKF_AUTOREMOVE_SUPPLIER)) {
            device_link_drop_managed(link);
            continue;
        }
        link->status = LINK_STATE_DORMANT;
    }
    device_links_no_driver_locked(dev);
}

bool device_links_busy(device* dev)
{
    mutex_guard m(&device_links_mutex);
    bool ret = false;
    for (device_link* link : list_entries(&dev->links.consumers, &device_link::s_node)) {
        if (!link_managed(link))
            continue;
        if (link_busy(link)) {
            ret = true;
            break;
        }
        link->status = LINK_STATE_SUPPLIER_UNBIND;
    }
    dev->links.status = LINKS_UNBINDING;
    return ret;
}

void device_links_unbind_consumers(device* dev)
{
    for (;;) {
        device* consumer = nullptr;
        bool wait = false;
        {
            mutex_guard m(&device_links_mutex);
            for (device_link* link : list_entries(&dev->links.consumers, &device_link::s_node)) {
                if (!link_managed(link))
                    continue;
                device_link_state status = link->status;
                if (status == LINK_STATE_CONSUMER_PROBE) {
                    // A probe in another thread ends: wait for it. One on this very call
                    // stack (the probing task holds its device's lock) would never end
                    // while we wait; its driver is not bound yet: nothing to unbind.
                    if (__mutex_owner(&link->consumer->mutex) != current) {
                        wait = true;
                        break;
                    }
                    WARN(1, "%s: consumer %s still probing\n", dev_name(dev), dev_name(link->consumer));
                }
                link->status = LINK_STATE_SUPPLIER_UNBIND;
                if (status == LINK_STATE_ACTIVE) {
                    consumer = get_device(link->consumer);
                    break;
                }
            }
        }
        if (wait) {
            wait_for_device_probe();
            continue;
        }
        if (!consumer)
            return;
        // The consumer's driver code runs without the links mutex; the lists may change
        // meanwhile, so the walk starts over.
        device_release_driver_internal(consumer, nullptr, consumer->parent);
        put_device(consumer);
    }
}

void device_links_purge(device* dev)
{
    mutex_guard m(&device_links_mutex);
    for (device_link* link : list_entries_reverse_safe(&dev->links.suppliers, &device_link::c_node)) {
        WARN_ON(link->status == LINK_STATE_SUPPLIER_UNBIND);
        device_link_release(link);
    }
    for (device_link* link : list_entries_reverse_safe(&dev->links.consumers, &device_link::s_node)) {
        WARN_ON(link->status != LINK_STATE_DORMANT && link->status != LINK_STATE_NONE);
        device_link_release(link);
    }
}

void device_pm_move_to_tail(device* dev)
{
    int idx = srcu_read_lock(&device_links_srcu);
    device_reorder_to_tail(dev, nullptr);
    srcu_read_unlock(&device_links_srcu, idx);
}

}  // namespace varnu
