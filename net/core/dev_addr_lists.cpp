// Hardware address lists: the unicast and multicast filters of a device and its own
// addresses, with pushing (syncing) of one list into another device's list or driver.
#include <varnu/errno.h>
#include <varnu/netdevice.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>
#include <varnu/string.h>

#include "dev_internal.h"

namespace varnu {

namespace {

using entry = hw_addr_entry;

// Compares only the device's address length; bytes beyond it in the entry play no part.
bool addr_matches(const entry& ha, const u8* addr, int addr_len)
{
    return !memcmp(ha.addr, addr, size_t(addr_len));
}

// The caller has made sure the address is absent or wants a separate entry. Allocation must not
// sleep, since the filter lists are changed under a spinlock. The entry is filled before it is
// linked, because RCU readers can see it from then on.
int create_entry(hw_addr_list* list, const u8* addr, int addr_len, u8 type, bool global, bool sync)
{
    auto* ha = static_cast<entry*>(kmalloc(sizeof(entry), GFP_ATOMIC));
    if (!ha)
        return -ENOMEM;
    memset(ha, 0, sizeof(*ha));
    memcpy(ha->addr, addr, size_t(addr_len));
    ha->type = type;
    ha->refcount = 1;
    ha->global_use = global;
    ha->synced = sync ? 1 : 0;
    ha->sync_cnt = 0;
    list_push_back_rcu(&ha->list, &list->list);
    list->count++;
    return 0;
}

// The memory is freed after a grace period, so a reader standing on the entry can still follow its
// link to the next.
void del_entry(hw_addr_list* list, entry* ha)
{
    list_unlink_rcu(&ha->list);
    kfree_rcu(ha, rcu);
    list->count--;
}

// Drops one reference of an entry, removing it at zero.
void put_entry(hw_addr_list* list, entry* ha)
{
    if (--ha->refcount)
        return;
    del_entry(list, ha);
}

// A caller can only take back the kind of hold it gave: a global or synced deletion of an entry
// without that mark returns -ENOENT and changes nothing. Otherwise the mark and one reference go
// together.
int del_found(hw_addr_list* list, entry* ha, bool global, bool sync)
{
    if (global && !ha->global_use)
        return -ENOENT;
    if (sync && !ha->synced)
        return -ENOENT;
    if (global)
        ha->global_use = false;
    if (sync)
        ha->synced--;
    put_entry(list, ha);
    return 0;
}

// Pushes an address and records the push on the source: sync_cnt counts the lists holding it, and
// each push adds a reference. An entry with refcount 1 and sync_cnt 0 becomes 2 and 1. -EEXIST
// means the target already has it from a sync, which counts as success without a second reference.
int sync_one(hw_addr_list* to, entry* ha, int addr_len)
{
    int err = hw_addr_list_add(to, ha->addr, addr_len, ha->type, false, true, ha->sync_cnt);
    if (err && err != -EEXIST)
        return err;
    if (!err) {
        ha->sync_cnt++;
        ha->refcount++;
    }
    return 0;
}

// Reverses sync_one. If the target does not hold the address as synced, the source counters stay
// as they are; otherwise dropping the reference may free ha, so callers walk the source with the
// safe iterator.
void unsync_one(hw_addr_list* to, hw_addr_list* from, entry* ha, int addr_len)
{
    if (hw_addr_list_del(to, ha->addr, addr_len, ha->type, false, true))
        return;
    ha->sync_cnt--;
    put_entry(from, ha);
}

}  // namespace

void __hw_addr_init(hw_addr_list* list)
{
    list_init(&list->list);
    list->count = 0;
}

int hw_addr_list_add(hw_addr_list* list, const u8* addr, int addr_len, u8 type, bool global,
                     bool sync, int sync_count)
{
    if (addr_len < 0 || unsigned(addr_len) > MAX_ADDR_LEN_DEV)
        return -EINVAL;
    for (entry* ha : list_entries(&list->list, &entry::list)) {
        if (ha->type != type || !addr_matches(*ha, addr, addr_len))
            continue;
        // Global use is a flag, not a count: a second global add succeeds without taking a
        // reference, so one global delete is enough to undo both.
        if (global) {
            if (ha->global_use)
                return 0;
            ha->global_use = true;
        }
        if (sync) {
            // A source that has pushed this entry before passes a nonzero count and is told it is
            // there already. A source pushing for the first time passes 0 and adds its own hold,
            // so several devices can share one target entry.
            if (ha->synced && sync_count)
                return -EEXIST;
            ha->synced++;
        }
        ha->refcount++;
        return 0;
    }
    return create_entry(list, addr, addr_len, type, global, sync);
}

int hw_addr_list_del(hw_addr_list* list, const u8* addr, int addr_len, u8 type, bool global,
                     bool sync)
{
    if (addr_len < 0 || unsigned(addr_len) > MAX_ADDR_LEN_DEV)
        return -ENOENT;
    // A type of 0 matches whatever type the entry has. The first match decides, even when
    // del_found then refuses it.
    for (entry* ha : list_entries(&list->list, &entry::list)) {
        if (addr_matches(*ha, addr, addr_len) && (!type || ha->type == type))
            return del_found(list, ha, global, sync);
    }
    return -ENOENT;
}

// Ignores reference counts: entries go whoever still holds them.
void hw_addr_list_flush(hw_addr_list* list)
{
    for (entry* ha : list_entries_safe(&list->list, &entry::list)) {
        list_unlink_rcu(&ha->list);
        kfree_rcu(ha, rcu);
    }
    list->count = 0;
}

// For a source with a single target. With refcount 2 and sync_cnt 1, a delete by the user leaves 1
// and 1: only the push still holds the address, so the next call removes it from the target and
// then from the source. A failure stops the walk and keeps what was pushed so far.
int __hw_addr_sync(hw_addr_list* to, hw_addr_list* from, int addr_len)
{
    for (entry* ha : list_entries_safe(&from->list, &entry::list)) {
        if (!ha->sync_cnt) {
            int err = sync_one(to, ha, addr_len);
            if (err)
                return err;
        } else if (ha->refcount == 1) {
            unsync_one(to, from, ha, addr_len);
        }
    }
    return 0;
}

// For a source pushed to several targets. One user and two targets make refcount 3 and sync_cnt 2;
// once the user deletes it both are 2, no holder but the pushes is left, and each target's next
// sync withdraws its own copy until the entry goes at zero.
int hw_addr_sync_multiple(hw_addr_list* to, hw_addr_list* from, int addr_len)
{
    for (entry* ha : list_entries_safe(&from->list, &entry::list)) {
        if (ha->sync_cnt == ha->refcount) {
            unsync_one(to, from, ha, addr_len);
        } else {
            int err = sync_one(to, ha, addr_len);
            if (err)
                return err;
        }
    }
    return 0;
}

// Entries with other holders stay in the source; those kept alive by the push alone disappear from
// both lists.
void __hw_addr_unsync(hw_addr_list* to, hw_addr_list* from, int addr_len)
{
    for (entry* ha : list_entries_safe(&from->list, &entry::list)) {
        if (ha->sync_cnt)
            unsync_one(to, from, ha, addr_len);
    }
}

int __hw_addr_sync_dev(hw_addr_list* list, net_device* dev, hw_addr_sync_fn sync,
                       hw_addr_sync_fn unsync)
{
    for (entry* ha : list_entries_safe(&list->list, &entry::list)) {
        // Only addresses that are in the driver and have no other holder are withdrawn. This pass
        // comes first, so the driver can release filter slots before new addresses ask for them.
        if (!ha->sync_cnt || ha->refcount != 1)
            continue;
        // If the driver refuses, the entry keeps its counters and the next call tries again.
        // Without a callback the withdrawal counts as done.
        if (unsync && unsync(dev, ha->addr))
            continue;
        ha->sync_cnt--;
        put_entry(list, ha);
    }
    for (entry* ha : list_entries_safe(&list->list, &entry::list)) {
        if (ha->sync_cnt)
            continue;
        // On a failure, addresses accepted earlier stay marked as pushed, so a later call goes on
        // with the rest.
        int err = sync(dev, ha->addr);
        if (err)
            return err;
        ha->sync_cnt++;
        ha->refcount++;
    }
    return 0;
}

// Entries that users still hold remain with sync_cnt 0, so a later __hw_addr_sync_dev pushes them
// again.
void __hw_addr_unsync_dev(hw_addr_list* list, net_device* dev, hw_addr_sync_fn unsync)
{
    for (entry* ha : list_entries_safe(&list->list, &entry::list)) {
        if (!ha->sync_cnt)
            continue;
        if (unsync && unsync(dev, ha->addr))
            continue;
        ha->sync_cnt--;
        put_entry(list, ha);
    }
}

// Here the driver is told how many holders an address has, not just whether it is present.
int __hw_addr_ref_sync_dev(hw_addr_list* list, net_device* dev, hw_addr_ref_sync_fn sync,
                           hw_addr_ref_sync_fn unsync)
{
    // An entry pushed with count k holds 2k references: k of the holders and k of the push.
    for (entry* ha : list_entries_safe(&list->list, &entry::list)) {
        // Picks entries that lost holders. From refcount 4 and sync_cnt 2, one delete leaves 3 and
        // 2, so k is 1 and the pair becomes 2 and 1. After two deletes k is 0 and the entry is
        // removed.
        if (2 * ha->sync_cnt <= ha->refcount)
            continue;
        int k = ha->refcount - ha->sync_cnt;
        if (unsync && unsync(dev, ha->addr, k))
            continue;
        ha->sync_cnt = k;
        ha->refcount = 2 * k;
        if (!ha->refcount)
            del_entry(list, ha);
    }
    for (entry* ha : list_entries_safe(&list->list, &entry::list)) {
        // Picks entries that gained holders: refcount 3 with sync_cnt 1 gives k = 2, stored as 4
        // and 2. A new entry at 1 and 0 becomes 2 and 1.
        if (2 * ha->sync_cnt >= ha->refcount)
            continue;
        int k = ha->refcount - ha->sync_cnt;
        int err = sync(dev, ha->addr, k);
        if (err)
            return err;
        ha->refcount = 2 * k;
        ha->sync_cnt = k;
    }
    return 0;
}

void __hw_addr_ref_unsync_dev(hw_addr_list* list, net_device* dev, hw_addr_ref_sync_fn unsync)
{
    for (entry* ha : list_entries_safe(&list->list, &entry::list)) {
        if (!ha->sync_cnt)
            continue;
        if (unsync && unsync(dev, ha->addr, ha->sync_cnt))
            continue;
        // Takes off the push's share alone: 4 and 2 become 2 and 0, leaving the two holders'
        // references.
        ha->refcount -= ha->sync_cnt;
        ha->sync_cnt = 0;
        if (!ha->refcount)
            del_entry(list, ha);
    }
}

// ---- the device's own addresses (RTNL) ----

int dev_addr_init(net_device* dev)
{
    // The address length may not be known yet, so a zero entry of the maximum length is created.
    // dev_addr points into it, which gives the device readable address bytes from the start.
    static const u8 zero[MAX_ADDR_LEN_DEV] = {};
    __hw_addr_init(&dev->dev_addrs);
    int err = hw_addr_list_add(&dev->dev_addrs, zero, sizeof(zero), HW_ADDR_OWN, false, false, 0);
    if (!err) {
        entry* ha = list_first_entry(&dev->dev_addrs.list, &entry::list);
        dev->dev_addr = ha->addr;
    }
    return err;
}

// The pointer is cleared because the entry it pointed into is on its way to being freed.
void dev_addr_flush(net_device* dev)
{
    hw_addr_list_flush(&dev->dev_addrs);
    dev->dev_addr = nullptr;
}

// Listeners are asked before the list changes and can veto the address; the second event goes out
// only after a successful add.
int dev_addr_add(net_device* dev, const u8* addr, u8 type)
{
    ASSERT_RTNL();
    netdev_addr_info info = {{dev, nullptr}, addr};
    int err = notifier_to_errno(call_netdevice_notifiers_info(NETDEV_PRE_CHANGEADDR, &info.info));
    if (err)
        return err;
    err = hw_addr_list_add(&dev->dev_addrs, addr, dev->addr_len, type, false, false, 0);
    if (!err)
        call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    return err;
}

int dev_addr_del(net_device* dev, const u8* addr, u8 type)
{
    ASSERT_RTNL();
    // The first entry backs dev_addr: its last holder cannot go.
    entry* first = list_first_entry(&dev->dev_addrs.list, &entry::list);
    // With more than one reference the delete goes through and merely lowers the count, so
    // dev_addr stays valid.
    if (!memcmp(first->addr, addr, dev->addr_len) && first->type == type && first->refcount == 1)
        return -ENOENT;
    int err = hw_addr_list_del(&dev->dev_addrs, addr, dev->addr_len, type, false, false);
    if (!err)
        call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    return err;
}

// ---- unicast and multicast filters ----

namespace {

// An exclusive add fails if the address is present, where a plain add would take another
// reference. It creates its entry as global whatever the caller passed. Search and insertion share
// one lock hold, so no duplicate can slip in between, and the receive filter is applied only when
// the list changed without error.
int list_add_locked(net_device* dev, hw_addr_list* list, const u8* addr, u8 type, bool global,
                    bool excl)
{
    spin_lock_bh(&dev->addr_list_lock);
    int err = 0;
    if (excl) {
        for (entry* ha : list_entries(&list->list, &entry::list)) {
            if (ha->type == type && addr_matches(*ha, addr, dev->addr_len)) {
                err = -EEXIST;
                break;
            }
        }
    }
    if (!err)
        err = excl ? create_entry(list, addr, dev->addr_len, type, true, false)
                   : hw_addr_list_add(list, addr, dev->addr_len, type, global, false, 0);
    if (!err)
        __dev_apply_rx_mode(dev);
    spin_unlock_bh(&dev->addr_list_lock);
    return err;
}

// The receive mode is applied under the same lock, so the list cannot change while the driver is
// given it.
int list_del_locked(net_device* dev, hw_addr_list* list, const u8* addr, u8 type, bool global)
{
    spin_lock_bh(&dev->addr_list_lock);
    int err = hw_addr_list_del(list, addr, dev->addr_len, type, global, false);
    if (!err)
        __dev_apply_rx_mode(dev);
    spin_unlock_bh(&dev->addr_list_lock);
    return err;
}

using list_of = hw_addr_list net_device::*;

// Lists of different address lengths cannot be compared and are refused before the lock is taken.
int dev_list_sync(net_device* to, net_device* from, list_of which, bool multiple)
{
    if (to->addr_len != from->addr_len)
        return -EINVAL;
    // The caller holds the lock of `from`; the lock of `to` nests inside it.
    spin_lock(&to->addr_list_lock);
    int err = multiple ? hw_addr_sync_multiple(&(to->*which), &(from->*which), to->addr_len)
                       : __hw_addr_sync(&(to->*which), &(from->*which), to->addr_len);
    if (!err)
        __dev_apply_rx_mode(to);
    spin_unlock(&to->addr_list_lock);
    return err;
}

// Unlike dev_list_sync it takes both locks itself, source first, keeping the same nesting order.
// Bottom halves are already off when the inner lock is taken, so that one needs no _bh form.
void dev_list_unsync(net_device* to, net_device* from, list_of which)
{
    if (to->addr_len != from->addr_len)
        return;
    spin_lock_bh(&from->addr_list_lock);
    spin_lock(&to->addr_list_lock);
    __hw_addr_unsync(&(to->*which), &(from->*which), to->addr_len);
    __dev_apply_rx_mode(to);
    spin_unlock(&to->addr_list_lock);
    spin_unlock_bh(&from->addr_list_lock);
}

// Empties the list without applying the receive mode, so the driver is not called.
void dev_list_flush(net_device* dev, hw_addr_list* list)
{
    spin_lock_bh(&dev->addr_list_lock);
    hw_addr_list_flush(list);
    spin_unlock_bh(&dev->addr_list_lock);
}

}  // namespace

void dev_uc_init(net_device* dev)
{
    __hw_addr_init(&dev->uc);
    // One lock serves both the unicast and the multicast list, which is why dev_mc_init sets up
    // none; a device needs both calls before its filters are used.
    spin_lock_init(&dev->addr_list_lock);
}

void dev_mc_init(net_device* dev)
{
    __hw_addr_init(&dev->mc);
}

int dev_uc_add(net_device* dev, const u8* addr)
{
    return list_add_locked(dev, &dev->uc, addr, HW_ADDR_UNICAST, false, false);
}

// The entry starts with one reference, so a single dev_uc_del removes it if nothing else has taken
// hold of it.
int dev_uc_add_excl(net_device* dev, const u8* addr)
{
    return list_add_locked(dev, &dev->uc, addr, HW_ADDR_UNICAST, true, true);
}

int dev_uc_del(net_device* dev, const u8* addr)
{
    return list_del_locked(dev, &dev->uc, addr, HW_ADDR_UNICAST, false);
}

// Call with the source's address lock held; meant for a source that feeds one target.
int dev_uc_sync(net_device* to, net_device* from)
{
    return dev_list_sync(to, from, &net_device::uc, false);
}

// Use this form when several targets draw on the same source; the single-target rule would misread
// the references of the other pushes.
int dev_uc_sync_multiple(net_device* to, net_device* from)
{
    return dev_list_sync(to, from, &net_device::uc, true);
}

void dev_uc_unsync(net_device* to, net_device* from)
{
    dev_list_unsync(to, from, &net_device::uc);
}

void dev_uc_flush(net_device* dev)
{
    dev_list_flush(dev, &dev->uc);
}

int dev_mc_add(net_device* dev, const u8* addr)
{
    return list_add_locked(dev, &dev->mc, addr, HW_ADDR_MULTICAST, false, false);
}

// Repeated global adds of one address count once, while dev_mc_add counts each call.
int dev_mc_add_global(net_device* dev, const u8* addr)
{
    return list_add_locked(dev, &dev->mc, addr, HW_ADDR_MULTICAST, true, false);
}

int dev_mc_add_excl(net_device* dev, const u8* addr)
{
    return list_add_locked(dev, &dev->mc, addr, HW_ADDR_MULTICAST, true, true);
}

int dev_mc_del(net_device* dev, const u8* addr)
{
    return list_del_locked(dev, &dev->mc, addr, HW_ADDR_MULTICAST, false);
}

// Gives back the global hold only; ordinary holders of the address keep the entry alive.
int dev_mc_del_global(net_device* dev, const u8* addr)
{
    return list_del_locked(dev, &dev->mc, addr, HW_ADDR_MULTICAST, true);
}

int dev_mc_sync(net_device* to, net_device* from)
{
    return dev_list_sync(to, from, &net_device::mc, false);
}

int dev_mc_sync_multiple(net_device* to, net_device* from)
{
    return dev_list_sync(to, from, &net_device::mc, true);
}

// Takes the source's lock itself, so it must not be called with that lock held, unlike
// dev_mc_sync.
void dev_mc_unsync(net_device* to, net_device* from)
{
    dev_list_unsync(to, from, &net_device::mc);
}

void dev_mc_flush(net_device* dev)
{
    dev_list_flush(dev, &dev->mc);
}

}  // namespace varnu
