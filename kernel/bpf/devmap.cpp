// Device maps: the device map (type 14, one slot per index) and the device-hash map (type 25,
// any u32 key), targets of XDP redirects. User space stores interface indexes; the entries
// hold the devices. Redirected frames wait in per-CPU bulk queues of 16 and go to the
// driver's XDP transmit operation at the end of the receive poll or when a queue is full.
//
// Locking: slots change only by atomic exchange (the device notifier uses compare-and-
// exchange, so that one of two racing removals frees the entry); hash buckets change under
// the map's index lock with interrupts disabled and are read under RCU. Entries are freed
// after a grace period, so a packet in flight keeps its entry. The list of all device maps
// has its own lock and is read under RCU by the notifier.
#include <net/xdp.h>
#include <uapi/varnu/capability.h>
#include <varnu/bpf.h>
#include <varnu/bpf_xdp.h>
#include <varnu/capability.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/list.h>
#include <varnu/netdevice.h>
#include <varnu/nsproxy.h>
#include <varnu/percpu.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>

#include "map_types.h"
#include "xdp_map_common.h"

namespace varnu {

struct bpf_dtab;

// Per CPU and entry.
struct xdp_dev_bulk_queue {
    xdp_frame* q[DEV_MAP_BULK_SIZE];
    list_head flush_node;  // on this CPU's flush list of the map while prev is set
    net_device* dev_rx;    // the receiving device of the frames queued
    bpf_dtab_netdev* obj;
    unsigned count;
};

struct bpf_dtab_netdev {
    net_device* dev;  // holds a device reference
    hlist_link index_hlist;
    bpf_dtab* dtab;
    xdp_dev_bulk_queue* bulkq;  // per CPU
    rcu_head rcu;
    u32 idx;
};

struct bpf_dtab {
    bpf_map map;
    bpf_dtab_netdev** netdev_map;  // device map: one slot per index
    list_head* flush_list;         // per CPU
    list_head list;                // in dev_map_list
    // Device-hash map:
    hlist_head* dev_index_head;
    spinlock index_lock;  // irqsave; guards the buckets' writers and items
    u32 items;
    u32 n_buckets;
};

namespace {

DEFINE_SPINLOCK(dev_map_lock);
list_head dev_map_list = list_head_init(dev_map_list);

constexpr u32 DEV_CREATE_FLAGS = BPF_MAPF_NUMA_NODE | BPF_MAPF_RDONLY | BPF_MAPF_WRONLY;

bpf_dtab* dtab_of(bpf_map* map) { return container_of(map, &bpf_dtab::map); }

bool is_hash(const bpf_dtab* dtab) { return dtab->map.map_type == BPF_MAPTYPE_DEVMAP_HASH; }

hlist_head* dev_map_index_hash(bpf_dtab* dtab, u32 idx)
{
    return &dtab->dev_index_head[idx & (dtab->n_buckets - 1)];
}

int dev_map_init_map(bpf_dtab* dtab, const ::bpf_attr* attr)
{
    const ::bpf_attr_map_create& a = attr->map_create;
    if (a.max_entries == 0 || a.key_size != 4 || a.value_size != 4 || (a.map_flags & ~DEV_CREATE_FLAGS))
        return -EINVAL;
    bpf_map_fill_from_attr(&dtab->map, attr);
    // Programs read the interface index through the looked-up pointer, never write it.
    dtab->map.map_flags |= BPF_MAPF_RDONLY_PROG;

    u64 cost = u64(sizeof(list_head)) * XDP_MAP_POSSIBLE_CPUS;
    if (is_hash(dtab)) {
        dtab->n_buckets = bpf_roundup_pow2(dtab->map.max_entries);
        if (!dtab->n_buckets)
            return -EINVAL;
        cost += u64(sizeof(hlist_head)) * dtab->n_buckets;
    } else {
        cost += u64(sizeof(bpf_dtab_netdev*)) * dtab->map.max_entries;
    }
    // A charge that does not fit is a wrong size here, not a lack of memory.
    if (bpf_map_charge_memlock(&dtab->map.memory, cost))
        return -EINVAL;

    dtab->flush_list = xdp_map_flush_lists_alloc();
    if (!dtab->flush_list)
        goto free_charge;
    if (is_hash(dtab)) {
        dtab->dev_index_head = static_cast<hlist_head*>(
            bpf_map_mem_alloc(u64(sizeof(hlist_head)) * dtab->n_buckets, dtab->map.numa_node));
        if (!dtab->dev_index_head)
            goto free_percpu;
        spin_lock_init(&dtab->index_lock);
    } else {
        dtab->netdev_map = static_cast<bpf_dtab_netdev**>(
            bpf_map_mem_alloc(u64(sizeof(bpf_dtab_netdev*)) * dtab->map.max_entries, dtab->map.numa_node));
        if (!dtab->netdev_map)
            goto free_percpu;
    }
    return 0;

free_percpu:
    free_percpu(dtab->flush_list);
free_charge:
    bpf_map_uncharge_memlock(&dtab->map.memory);
    return -ENOMEM;
}

bpf_map* dev_map_alloc(const ::bpf_attr* attr)
{
    if (!capable(CAP_NET_ADMIN))
        return ERR_PTR<bpf_map>(-EPERM);
    auto* dtab = static_cast<bpf_dtab*>(kzalloc(sizeof(bpf_dtab), GFP_USER));
    if (!dtab)
        return ERR_PTR<bpf_map>(-ENOMEM);
    dtab->map.map_type = attr->map_create.map_type;
    if (int err = dev_map_init_map(dtab, attr)) {
        kfree(dtab);
        return ERR_PTR<bpf_map>(err);
    }
    {
        spin_lock_guard g(&dev_map_lock);
        list_push_back_rcu(&dtab->list, &dev_map_list);
    }
    return &dtab->map;
}

// ---- sending ----

// Sends a bulk queue to its device's driver. Frames the driver refused as a whole go back
// to their owner; of a partial send the driver owns the rest.
void bq_xmit_all(xdp_dev_bulk_queue* bq, u32 flags, bool in_napi)
{
    if (unlikely(!bq->count))
        return;
    net_device* dev = bq->obj->dev;
    int sent = dev->ops->xdp_xmit(dev, int(bq->count), reinterpret_cast<void**>(bq->q), flags);
    if (sent < 0) {
        for (unsigned i = 0; i < bq->count; i++) {
            if (in_napi)
                xdp_return_frame_rx_napi(bq->q[i]);
            else
                xdp_return_frame(bq->q[i]);
        }
    }
    bq->count = 0;
    bq->dev_rx = nullptr;
    xdp_flush_node_unlink(&bq->flush_node);
}

bool dev_has_xdp_xmit(const net_device* dev) { return dev->ops && dev->ops->xdp_xmit; }

// ---- entries ----

void dev_map_entry_free_now(bpf_dtab_netdev* dev)
{
    free_percpu(dev->bulkq);
    dev_ref_put(dev->dev);
    kfree(dev);
}

// After a grace period: what is still queued goes out, outside the receive poll.
void __dev_map_entry_free(rcu_head* rcu)
{
    bpf_dtab_netdev* dev = container_of(rcu, &bpf_dtab_netdev::rcu);
    if (dev_has_xdp_xmit(dev->dev))
        for (unsigned cpu = 0; cpu < XDP_MAP_POSSIBLE_CPUS; cpu++)
            bq_xmit_all(per_cpu_ptr(dev->bulkq, cpu), XDP_XMIT_FLUSH, false);
    dev_map_entry_free_now(dev);
}

void dev_map_entry_retire(bpf_dtab_netdev* dev) { call_rcu(&dev->rcu, __dev_map_entry_free); }

bpf_dtab_netdev* dev_map_entry_alloc(net_namespace* net, bpf_dtab* dtab, u32 ifindex, u32 idx)
{
    constexpr gfp_t gfp = GFP_ATOMIC | __GFP_NOWARN;
    auto* dev = static_cast<bpf_dtab_netdev*>(kzalloc(sizeof(bpf_dtab_netdev), gfp));
    if (!dev)
        return ERR_PTR<bpf_dtab_netdev>(-ENOMEM);
    dev->bulkq = static_cast<xdp_dev_bulk_queue*>(
        __alloc_percpu_gfp(sizeof(xdp_dev_bulk_queue), alignof(xdp_dev_bulk_queue) < 4 ? 4 : alignof(xdp_dev_bulk_queue), gfp));
    if (!dev->bulkq) {
        kfree(dev);
        return ERR_PTR<bpf_dtab_netdev>(-ENOMEM);
    }
    for (unsigned cpu = 0; cpu < XDP_MAP_POSSIBLE_CPUS; cpu++) {
        xdp_dev_bulk_queue* bq = per_cpu_ptr(dev->bulkq, cpu);
        xdp_flush_node_init(&bq->flush_node);
        bq->obj = dev;
    }
    dev->dev = dev_get_by_index(net, int(ifindex));
    if (!dev->dev) {
        free_percpu(dev->bulkq);
        kfree(dev);
        return ERR_PTR<bpf_dtab_netdev>(-EINVAL);
    }
    dev->idx = idx;
    dev->dtab = dtab;
    return dev;
}

net_namespace* caller_net() { return current->nsproxy->net_ns; }

// ---- the device map ----

void* dev_map_lookup_elem(bpf_map* map, const void* key)
{
    bpf_dtab_netdev* obj = dev_map_lookup_entry(map, xdp_map_key(key));
    return obj ? &obj->dev->ifindex : nullptr;
}

int dev_map_update_elem(bpf_map* map, const void* key, const void* value, u64 flags)
{
    bpf_dtab* dtab = dtab_of(map);
    if (int err = xdp_map_check_update_flags(flags))
        return err;
    u32 i = xdp_map_key(key);
    if (unlikely(i >= map->max_entries))
        return -E2BIG;
    if (unlikely(flags == BPF_ELEM_NOEXIST))
        return -EEXIST;
    u32 ifindex = xdp_map_key(value);
    bpf_dtab_netdev* dev = nullptr;
    if (ifindex) {
        dev = dev_map_entry_alloc(caller_net(), dtab, ifindex, i);
        if (IS_ERR(dev))
            return int(PTR_ERR(dev));
    }
    bpf_dtab_netdev* old = xchg(&dtab->netdev_map[i], dev);
    if (old)
        dev_map_entry_retire(old);
    return 0;
}

int dev_map_delete_elem(bpf_map* map, const void* key)
{
    bpf_dtab* dtab = dtab_of(map);
    u32 i = xdp_map_key(key);
    if (i >= map->max_entries)
        return -EINVAL;
    bpf_dtab_netdev* old = xchg(&dtab->netdev_map[i], static_cast<bpf_dtab_netdev*>(nullptr));
    if (old)
        dev_map_entry_retire(old);
    return 0;
}

// ---- the device-hash map ----

bpf_dtab_netdev* hash_next_rcu(bpf_dtab_netdev* dev)
{
    hlist_link* n = READ_ONCE(dev->index_hlist.next);
    return n ? container_of(n, &bpf_dtab_netdev::index_hlist) : nullptr;
}

bpf_dtab_netdev* hash_first_rcu(hlist_head* head)
{
    hlist_link* n = READ_ONCE(head->first);
    return n ? container_of(n, &bpf_dtab_netdev::index_hlist) : nullptr;
}

void* dev_map_hash_lookup_elem(bpf_map* map, const void* key)
{
    bpf_dtab_netdev* obj = dev_map_hash_lookup_entry(map, xdp_map_key(key));
    return obj ? &obj->dev->ifindex : nullptr;
}

int dev_map_hash_get_next_key(bpf_map* map, const void* key, void* next_key)
{
    bpf_dtab* dtab = dtab_of(map);
    u32 i = 0;
    if (key) {
        u32 idx = xdp_map_key(key);
        if (bpf_dtab_netdev* dev = dev_map_hash_lookup_entry(map, idx)) {
            if (bpf_dtab_netdev* next = hash_next_rcu(dev)) {
                xdp_map_put_key(next_key, next->idx);
                return 0;
            }
            i = (idx & (dtab->n_buckets - 1)) + 1;
        }
    }
    for (; i < dtab->n_buckets; i++) {
        if (bpf_dtab_netdev* first = hash_first_rcu(&dtab->dev_index_head[i])) {
            xdp_map_put_key(next_key, first->idx);
            return 0;
        }
    }
    return -ENOENT;
}

bpf_dtab_netdev* hash_find_locked(bpf_dtab* dtab, u32 idx)
{
    for (bpf_dtab_netdev* dev : hlist_entries(dev_map_index_hash(dtab, idx), &bpf_dtab_netdev::index_hlist))
        if (dev->idx == idx)
            return dev;
    return nullptr;
}

int dev_map_hash_update_elem(bpf_map* map, const void* key, const void* value, u64 flags)
{
    bpf_dtab* dtab = dtab_of(map);
    u32 idx = xdp_map_key(key);
    u32 ifindex = xdp_map_key(value);
    if (xdp_map_check_update_flags(flags) || !ifindex)
        return -EINVAL;

    unsigned long irq = spin_lock_irqsave(&dtab->index_lock);
    bpf_dtab_netdev* old = hash_find_locked(dtab, idx);
    if (old && flags == BPF_ELEM_NOEXIST) {
        spin_unlock_irqrestore(&dtab->index_lock, irq);
        return -EEXIST;
    }
    bpf_dtab_netdev* dev = dev_map_entry_alloc(caller_net(), dtab, ifindex, idx);
    if (IS_ERR(dev)) {
        spin_unlock_irqrestore(&dtab->index_lock, irq);
        return int(PTR_ERR(dev));
    }
    if (old) {
        hlist_unlink_rcu(&old->index_hlist);
    } else if (dtab->items >= map->max_entries) {
        spin_unlock_irqrestore(&dtab->index_lock, irq);
        dev_map_entry_retire(dev);
        return -E2BIG;
    } else {
        dtab->items++;
    }
    hlist_push_front_rcu(&dev->index_hlist, dev_map_index_hash(dtab, idx));
    spin_unlock_irqrestore(&dtab->index_lock, irq);
    if (old)
        dev_map_entry_retire(old);
    return 0;
}

int dev_map_hash_delete_elem(bpf_map* map, const void* key)
{
    bpf_dtab* dtab = dtab_of(map);
    u32 idx = xdp_map_key(key);
    unsigned long irq = spin_lock_irqsave(&dtab->index_lock);
    bpf_dtab_netdev* old = hash_find_locked(dtab, idx);
    if (!old) {
        spin_unlock_irqrestore(&dtab->index_lock, irq);
        return -ENOENT;
    }
    dtab->items--;
    hlist_unlink_rcu(&old->index_hlist);
    spin_unlock_irqrestore(&dtab->index_lock, irq);
    dev_map_entry_retire(old);
    return 0;
}

// ---- free ----

void dev_map_free(bpf_map* map)
{
    bpf_dtab* dtab = dtab_of(map);
    {
        spin_lock_guard g(&dev_map_lock);
        list_unlink_rcu(&dtab->list);
    }
    bpf_redirect_map_forget(map);
    // No program holds the map any more; wait for the packet path that may still use it,
    // and for the entry frees it queued, which flush through this map's lists.
    synchronize_rcu();
    rcu_barrier();
    for (unsigned cpu = 0; cpu < XDP_MAP_POSSIBLE_CPUS; cpu++)
        while (!list_empty(per_cpu_ptr(dtab->flush_list, cpu)))
            cond_resched();

    if (is_hash(dtab)) {
        for (u32 i = 0; i < dtab->n_buckets; i++)
            for (bpf_dtab_netdev* dev : hlist_entries_safe(&dtab->dev_index_head[i], &bpf_dtab_netdev::index_hlist)) {
                hlist_unlink(&dev->index_hlist);
                dev_map_entry_free_now(dev);
            }
        bpf_map_mem_free(dtab->dev_index_head);
    } else {
        for (u32 i = 0; i < map->max_entries; i++)
            if (bpf_dtab_netdev* dev = dtab->netdev_map[i])
                dev_map_entry_free_now(dev);
        bpf_map_mem_free(dtab->netdev_map);
    }
    free_percpu(dtab->flush_list);
    kfree(dtab);
}

// ---- device unregistration ----

void dev_map_hash_remove_netdev(bpf_dtab* dtab, net_device* netdev)
{
    unsigned long irq = spin_lock_irqsave(&dtab->index_lock);
    for (u32 i = 0; i < dtab->n_buckets; i++)
        for (bpf_dtab_netdev* dev : hlist_entries_safe(&dtab->dev_index_head[i], &bpf_dtab_netdev::index_hlist)) {
            if (dev->dev != netdev)
                continue;
            dtab->items--;
            hlist_unlink_rcu(&dev->index_hlist);
            dev_map_entry_retire(dev);
        }
    spin_unlock_irqrestore(&dtab->index_lock, irq);
}

int dev_map_notification(notifier_block*, unsigned long event, void* ptr)
{
    if (event != NETDEV_UNREGISTER)
        return NOTIFY_OK;
    net_device* netdev = netdev_event_dev(ptr);
    rcu_read_lock();
    for (bpf_dtab* dtab : list_entries_rcu(&dev_map_list, &bpf_dtab::list)) {
        if (is_hash(dtab)) {
            dev_map_hash_remove_netdev(dtab, netdev);
            continue;
        }
        for (u32 i = 0; i < dtab->map.max_entries; i++) {
            bpf_dtab_netdev* dev = READ_ONCE(dtab->netdev_map[i]);
            if (!dev || dev->dev != netdev)
                continue;
            // A racing update or delete may have taken the slot first: only the one that
            // cleared it frees the entry.
            if (cmpxchg(&dtab->netdev_map[i], dev, static_cast<bpf_dtab_netdev*>(nullptr)) == dev)
                dev_map_entry_retire(dev);
        }
    }
    rcu_read_unlock();
    return NOTIFY_OK;
}

notifier_block dev_map_notifier = {.notifier_call = dev_map_notification};

}  // namespace

int dev_map_init()
{
    // The device maps work without it; only unregistered devices would stay referenced.
    (void)register_netdevice_notifier(&dev_map_notifier);
    return 0;
}
subsys_initcall(dev_map_init);

// ---- the packet path ----

bpf_dtab_netdev* dev_map_lookup_entry(bpf_map* map, u32 key)
{
    bpf_dtab* dtab = dtab_of(map);
    if (key >= map->max_entries)
        return nullptr;
    return READ_ONCE(dtab->netdev_map[key]);
}

bpf_dtab_netdev* dev_map_hash_lookup_entry(bpf_map* map, u32 key)
{
    bpf_dtab* dtab = dtab_of(map);
    for (bpf_dtab_netdev* dev : hlist_entries_rcu(dev_map_index_hash(dtab, key), &bpf_dtab_netdev::index_hlist))
        if (dev->idx == key)
            return dev;
    return nullptr;
}

net_device* dev_map_entry_dev(const bpf_dtab_netdev* entry) { return entry->dev; }

// Whether a packet of `len` bytes may leave through `dev`: 0, -ENETDOWN or -EMSGSIZE.
static int xdp_ok_fwd_dev(const net_device* dev, unsigned len)
{
    if (unlikely(!(dev->flags & IFACE_UP)))
        return -ENETDOWN;
    if (len > dev->mtu + dev->hard_header_len + XDP_VLAN_HLEN)
        return -EMSGSIZE;
    return 0;
}

int dev_map_enqueue_frame(bpf_dtab_netdev* dst, xdp_buff* xdp, net_device* dev_rx)
{
    net_device* dev = dst->dev;
    if (!dev_has_xdp_xmit(dev))
        return -EOPNOTSUPP;
    unsigned len = unsigned(static_cast<u8*>(xdp->data_end) - static_cast<u8*>(xdp->data));
    if (int err = xdp_ok_fwd_dev(dev, len))
        return err;
    xdp_frame* xdpf = convert_to_xdp_frame(xdp);
    if (unlikely(!xdpf))
        return -EOVERFLOW;

    list_head* flush_list = this_cpu_ptr(dst->dtab->flush_list);
    xdp_dev_bulk_queue* bq = this_cpu_ptr(dst->bulkq);
    if (unlikely(bq->count == DEV_MAP_BULK_SIZE))
        bq_xmit_all(bq, 0, true);
    // The receiving device is the one of the whole batch: a receive poll serves one device.
    if (!bq->dev_rx)
        bq->dev_rx = dev_rx;
    bq->q[bq->count++] = xdpf;
    if (!xdp_flush_node_linked(&bq->flush_node))
        list_push_back(&bq->flush_node, flush_list);
    return 0;
}

int dev_map_redirect_skb(bpf_dtab_netdev* dst, skbuff* skb, bpf_prog* prog)
{
    if (int err = xdp_ok_fwd_dev(dst->dev, skb->len))
        return err;
    skb->dev = dst->dev;
    generic_xdp_tx(skb, prog);
    return 0;
}

void dev_map_flush_queues(bpf_map* map)
{
    list_head* flush_list = this_cpu_ptr(dtab_of(map)->flush_list);
    for (xdp_dev_bulk_queue* bq : list_entries_safe(flush_list, &xdp_dev_bulk_queue::flush_node))
        bq_xmit_all(bq, XDP_XMIT_FLUSH, true);
}

const bpf_map_ops dev_map_ops = {
    .alloc = dev_map_alloc,
    .free = dev_map_free,
    .get_next_key = array_map_get_next_key,
    .lookup = dev_map_lookup_elem,
    .update = dev_map_update_elem,
    .delete_elem = dev_map_delete_elem,
    .check_btf = bpf_map_check_btf_refuse,
};

const bpf_map_ops dev_map_hash_ops = {
    .alloc = dev_map_alloc,
    .free = dev_map_free,
    .get_next_key = dev_map_hash_get_next_key,
    .lookup = dev_map_hash_lookup_elem,
    .update = dev_map_hash_update_elem,
    .delete_elem = dev_map_hash_delete_elem,
    .check_btf = bpf_map_check_btf_refuse,
};

}  // namespace varnu
