// The neighbour state machine: the state timer and its probes, the output gate with the queue
// of packets waiting for resolution, updates from the protocols and administrators, the
// output functions, sending by address, and the proxy queue.
//
// The entry lock is held across every state change and dropped around each call out
// (solicit, report_unreachable, the output of queued packets): those may come back to the
// same entry.
#include "neighbour_internal.h"

#include <net/dst.h>
#include <net/netlink.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/etherdevice.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/random.h>
#include <varnu/string.h>

namespace varnu {

namespace {

int max_probes(const neighbour* n)
{
    const neigh_params* p = n->params;
    return neigh_var(p, NEIGH_VAR_UCAST_SOLICIT) + neigh_var(p, NEIGH_VAR_APP_SOLICIT) +
           ((n->state & NUD_PROBING) ? neigh_var(p, NEIGH_VAR_MCAST_RESOLICIT) : neigh_var(p, NEIGH_VAR_MCAST_SOLICIT));
}

// The timer holds a reference while armed.
void neigh_arm_timer(neighbour* n, unsigned long when)
{
    neigh_hold(n);
    if (mod_timer(&n->timer, when)) {
        printk("NEIGH: BUG, double timer add, state is %x\n", n->state);
        dump_stack();
    }
}

// Sends a probe; entered with the entry locked, returns with it unlocked.
void neigh_send_probe(neighbour* n)
{
    skbuff* clone = nullptr;
    if (!skb_list_empty(&n->pending))
        clone = skb_clone(n->pending.prev, GFP_ATOMIC);
    neigh_write_unlock(&n->lock);
    if (n->resolver_ops && n->resolver_ops->solicit)
        n->resolver_ops->solicit(n, clone);
    atomic_inc(&n->probes);
    if (clone)
        consume_skb(clone);
}

// A resolution that failed: every queued packet is reported unreachable (entry locked).
void neigh_fail_resolution(neighbour* n)
{
    neigh_stat_inc(n->table, &neigh_statistics::res_failed);
    n->updated_at = jiffies;
    while (n->state == NUD_UNRESOLVED) {
        skbuff* skb = skb_dequeue(&n->pending);
        if (!skb)
            break;
        n->queued_bytes -= skb->true_size;
        neigh_write_unlock(&n->lock);
        if (n->resolver_ops && n->resolver_ops->report_unreachable)
            n->resolver_ops->report_unreachable(n, skb);
        else
            kfree_skb(skb);
        neigh_write_lock(&n->lock);
    }
    skb_queue_purge(&n->pending);
    n->queued_bytes = 0;
}

void set_output(neighbour* n, bool fast)
{
    if (n->resolver_ops)
        n->output_fn = fast ? n->resolver_ops->fast_output : n->resolver_ops->slow_output;
}

}  // namespace

// A queued packet keeps its route: a borrowed reference becomes a counted one, or is dropped
// when the route is already going.
void skb_dst_force(skbuff* skb)
{
    if (!(skb->dst_ref & 1))
        return;
    dst* d = skb_dst(skb);
    skb->dst_ref = dst_hold_safe(d) ? reinterpret_cast<unsigned long>(d) : 0;
}

namespace {


int dev_hard_header(skbuff* skb, net_device* dev, u16 type, const void* daddr, const void* saddr, unsigned len)
{
    if (!dev->header_ops || !dev->header_ops->create)
        return 0;
    return dev->header_ops->create(skb, dev, type, daddr, saddr, len);
}

// The data start goes back to the network header before a link header is built.
void to_network_header(skbuff* skb)
{
    int off = skb_network_offset(skb);
    if (off > 0)
        skb_pull(skb, unsigned(off));
    else if (off < 0)
        skb_push(skb, unsigned(-off));
}

// Builds the link header from the entry's address, retrying while the address changes.
int build_link_header(neighbour* n, skbuff* skb)
{
    net_device* dev = n->netdev;
    int err;
    unsigned seq;
    do {
        to_network_header(skb);
        seq = read_seqcount_begin(&n->lladdr_seq);
        err = dev_hard_header(skb, dev, be16_to_cpu(skb->hdr.proto), n->lladdr, nullptr, skb->len);
    } while (read_seqcount_retry(&n->lladdr_seq, seq));
    return err;
}

void update_gc_list(neighbour* n)
{
    neigh_table* tbl = n->table;
    neigh_write_guard tg(&tbl->lock);
    neigh_write_guard g(&n->lock);
    if (n->unlinked)
        return;
    bool exempt = (n->state & NUD_PERMANENT) || (n->ntf_flags & NTF_EXTERNAL);
    bool on_list = !list_empty(&n->gc_link);
    if (exempt && on_list) {
        list_unlink_init(&n->gc_link);
        atomic_dec(&tbl->gc_entries);
    } else if (!exempt && !on_list) {
        list_push_back(&n->gc_link, &tbl->gc_list);
        atomic_inc(&tbl->gc_entries);
    }
}

}  // namespace

void neigh_ha_snapshot(u8* to, const neighbour* n, const net_device* dev)
{
    unsigned seq;
    do {
        seq = read_seqcount_begin(&n->lladdr_seq);
        memcpy(to, n->lladdr, dev->addr_len);
    } while (read_seqcount_retry(&n->lladdr_seq, seq));
}

void neigh_state_timer(wheel_timer* t)
{
    neighbour* n = from_timer(t, &neighbour::timer);
    bool notify = false;
    neigh_write_lock(&n->lock);
    unsigned long now = jiffies;
    u8 state = n->state;
    const neigh_params* p = n->params;
    unsigned long reachable = unsigned(p->reachable_time);
    unsigned long delay = unsigned(neigh_var(p, NEIGH_VAR_DELAY_FIRST_PROBE_TIME));
    unsigned long retrans = unsigned(neigh_var(p, NEIGH_VAR_RETRANS_TIME));
    unsigned long next = now + 250;

    if (!(state & NUD_TIMED)) {
        neigh_write_unlock(&n->lock);
        goto out;
    }
    if (state & NUD_CONFIRMED) {
        if (time_before_eq(now, n->confirmed_at + reachable)) {
            next = n->confirmed_at + reachable;
        } else if (time_before_eq(now, n->used_at + delay)) {
            n->state = NUD_DELAYED;
            n->updated_at = now;
            set_output(n, false);
            next = now + delay;
        } else {
            n->state = NUD_UNCONFIRMED;
            n->updated_at = now;
            set_output(n, false);
            notify = true;
        }
    } else if (state & NUD_DELAYED) {
        if (time_before_eq(now, n->confirmed_at + delay)) {
            n->state = NUD_CONFIRMED;
            n->updated_at = now;
            set_output(n, true);
            notify = true;
            next = n->confirmed_at + reachable;
        } else {
            n->state = NUD_PROBING;
            n->updated_at = now;
            atomic_set(&n->probes, 0);
            notify = true;
            next = now + retrans;
        }
    } else {
        next = now + retrans;  // resolving or probing
    }

    if ((n->state & (NUD_RESOLVING | NUD_PROBING)) && atomic_read(&n->probes) >= max_probes(n)) {
        n->state = NUD_UNRESOLVED;
        notify = true;
        neigh_fail_resolution(n);
        neigh_write_unlock(&n->lock);
        goto out;
    }
    if (n->state & NUD_TIMED) {
        if (time_before(next, now + NEIGH_MIN_TIMER))
            next = now + NEIGH_MIN_TIMER;
        if (!mod_timer(&n->timer, next))
            neigh_hold(n);
    }
    if (n->state & (NUD_RESOLVING | NUD_PROBING))
        neigh_send_probe(n);
    else
        neigh_write_unlock(&n->lock);
out:
    if (notify)
        neigh_notify(n, neigh_event::changed);
    neigh_release(n);
}

int __neigh_event_send(neighbour* n, skbuff* skb)
{
    int rc = 0;
    bool probe_now = false;
    neigh_write_lock(&n->lock);
    if (n->state & (NUD_LIVE | NUD_DELAYED | NUD_PROBING))
        goto out_unlock;
    if (n->unlinked) {
        if (n->state == NUD_UNCONFIRMED)
            goto out_unlock;
        neigh_write_unlock(&n->lock);
        kfree_skb(skb);
        return 1;
    }

    if (!(n->state & (NUD_UNCONFIRMED | NUD_RESOLVING))) {
        const neigh_params* p = n->params;
        if (neigh_var(p, NEIGH_VAR_MCAST_SOLICIT) + neigh_var(p, NEIGH_VAR_APP_SOLICIT)) {
            unsigned long retrans = unsigned(neigh_var(p, NEIGH_VAR_RETRANS_TIME));
            unsigned long next = jiffies + (retrans > NEIGH_MIN_TIMER ? retrans : NEIGH_MIN_TIMER);
            atomic_set(&n->probes, neigh_var(p, NEIGH_VAR_UCAST_SOLICIT));
            neigh_disarm_timer(n);
            n->state = NUD_RESOLVING;
            n->updated_at = jiffies;
            neigh_arm_timer(n, next);
            probe_now = true;
        } else {
            n->state = NUD_UNRESOLVED;
            n->updated_at = jiffies;
            neigh_write_unlock(&n->lock);
            kfree_skb(skb);
            return 1;
        }
    } else if (n->state & NUD_UNCONFIRMED) {
        neigh_disarm_timer(n);
        n->state = NUD_DELAYED;
        n->updated_at = jiffies;
        neigh_arm_timer(n, jiffies + unsigned(neigh_var(n->params, NEIGH_VAR_DELAY_FIRST_PROBE_TIME)));
    }

    if (n->state == NUD_RESOLVING) {
        if (skb) {
            u32 limit = u32(neigh_var(n->params, NEIGH_VAR_UNRES_QLEN_BYTES));
            // Oldest first; a packet larger than the limit still goes into an empty queue.
            while (n->queued_bytes + skb->true_size > limit) {
                skbuff* old = skb_dequeue(&n->pending);
                if (!old)
                    break;
                n->queued_bytes -= old->true_size;
                kfree_skb(old);
                neigh_stat_inc(n->table, &neigh_statistics::unresolved_discards);
            }
            skb_dst_force(skb);
            skb_queue_tail(&n->pending, skb);
            n->queued_bytes += skb->true_size;
        }
        rc = 1;
    }
out_unlock:
    if (probe_now)
        neigh_send_probe(n);
    else
        neigh_write_unlock(&n->lock);
    return rc;
}

int neigh_update_full(neighbour* n, const u8* lladdr, u8 new_state, u32 flags, u32 msg_pid, nl_ext_ack* extack)
{
    net_device* dev = n->netdev;
    bool notify = false;
    bool update_router = false;
    bool ext_changed = false;
    int err = -EPERM;
    u8 old;

    neigh_write_lock(&n->lock);
    old = n->state;
    if (n->unlinked) {
        nl_set_err_msg(extack, "Neighbor entry is now dead");
        new_state = old;
        goto out;
    }
    if (!(flags & NEIGH_UPDATE_ADMIN) && (old & (NUD_NO_RESOLVE | NUD_PERMANENT)))
        goto out;

    if (flags & NEIGH_UPDATE_ADMIN) {
        u8 ntf = (flags & NEIGH_UPDATE_EXT_LEARNED) ? u8(n->ntf_flags | NTF_EXTERNAL) : u8(n->ntf_flags & ~NTF_EXTERNAL);
        if (ntf != n->ntf_flags) {
            n->ntf_flags = ntf;
            ext_changed = true;
            notify = true;
        }
    }
    if (flags & NEIGH_UPDATE_USE) {
        new_state = old & ~NUD_PERMANENT;
        n->state = new_state;
        err = 0;
        goto out;
    }

    if (!(new_state & NUD_USABLE)) {
        neigh_disarm_timer(n);
        if (old & NUD_LIVE)
            set_output(n, false);
        n->state = new_state;
        err = 0;
        notify = old & NUD_USABLE;
        if ((old & (NUD_RESOLVING | NUD_PROBING)) && (new_state & NUD_UNRESOLVED)) {
            neigh_fail_resolution(n);
            notify = true;
        }
        goto out;
    }

    if (!dev->addr_len) {
        lladdr = n->lladdr;
    } else if (lladdr) {
        if ((old & NUD_USABLE) && !memcmp(lladdr, n->lladdr, dev->addr_len))
            lladdr = n->lladdr;
    } else {
        if (!(old & NUD_USABLE)) {
            nl_set_err_msg(extack, "No link layer address given");
            err = -EINVAL;
            goto out;
        }
        lladdr = n->lladdr;
    }

    if (new_state & NUD_LIVE)
        n->confirmed_at = jiffies;
    err = 0;
    update_router = flags & NEIGH_UPDATE_OVERRIDE_ROUTER;
    if (old & NUD_USABLE) {
        if (lladdr != n->lladdr && !(flags & NEIGH_UPDATE_OVERRIDE)) {
            update_router = false;
            if ((flags & NEIGH_UPDATE_WEAK_OVERRIDE) && (old & NUD_LIVE)) {
                lladdr = n->lladdr;
                new_state = NUD_UNCONFIRMED;
            } else {
                goto out;
            }
        } else if (lladdr == n->lladdr && new_state == NUD_UNCONFIRMED && !(flags & NEIGH_UPDATE_ADMIN)) {
            new_state = old;
        }
    }

    if (new_state != old || lladdr != n->lladdr)
        n->updated_at = jiffies;
    if (new_state != old) {
        neigh_disarm_timer(n);
        if (new_state & NUD_PROBING)
            atomic_set(&n->probes, 0);
        if (new_state & NUD_TIMED)
            neigh_arm_timer(n, jiffies + ((new_state & NUD_CONFIRMED) ? unsigned(n->params->reachable_time) : 0));
        n->state = new_state;
        notify = true;
    }

    if (lladdr != n->lladdr) {
        write_seqcount_begin(&n->lladdr_seq);
        memcpy(n->lladdr, lladdr, dev->addr_len);
        write_seqcount_end(&n->lladdr_seq);
        if (dev->header_ops && dev->header_ops->cache_update && n->hdr_cache.hdr_len) {
            write_seqcount_begin(&n->hdr_cache.hdr_seq);
            dev->header_ops->cache_update(&n->hdr_cache, dev, n->lladdr);
            write_seqcount_end(&n->hdr_cache.hdr_seq);
        }
        if (!(new_state & NUD_LIVE))
            n->confirmed_at = jiffies - 2ul * unsigned(neigh_var(n->params, NEIGH_VAR_BASE_REACHABLE_TIME));
        notify = true;
    }
    if (new_state == old)
        goto out;
    set_output(n, new_state & NUD_LIVE);
    if (!(old & NUD_USABLE)) {
        // Resolved: send what waited, each through the neighbour its route names now (a
        // stacked device may resolve through another entry).
        while (n->state & NUD_USABLE) {
            skbuff* skb = skb_dequeue(&n->pending);
            if (!skb)
                break;
            n->queued_bytes -= skb->true_size;
            neigh_write_unlock(&n->lock);
            rcu_read_lock();
            neighbour* via = nullptr;
            dst* d = skb_dst(skb);
            if (d && d->staleness != DST_OBSOLETE_DEAD && d->family_ops && d->family_ops->next_hop_lookup) {
                via = d->family_ops->next_hop_lookup(d, skb, nullptr);
                if (IS_ERR(via))
                    via = nullptr;
            }
            neighbour* out_n = via ? via : n;
            out_n->output_fn(out_n, skb);
            if (via)
                neigh_release(via);
            rcu_read_unlock();
            neigh_write_lock(&n->lock);
        }
        skb_queue_purge(&n->pending);
        n->queued_bytes = 0;
    }
out:
    if (update_router) {
        u8 ntf = (flags & NEIGH_UPDATE_ROUTER) ? u8(n->ntf_flags | NTF_IS_ROUTER) : u8(n->ntf_flags & ~NTF_IS_ROUTER);
        if (ntf != n->ntf_flags) {
            n->ntf_flags = ntf;
            notify = true;
        }
    }
    neigh_write_unlock(&n->lock);
    if (((new_state ^ old) & NUD_PERMANENT) || ext_changed)
        update_gc_list(n);
    if (notify)
        neigh_notify(n, neigh_event::changed, msg_pid);
    return err;
}

int neigh_update(neighbour* n, const u8* lladdr, u8 new_state, u32 flags, u32 msg_pid)
{
    return neigh_update_full(n, lladdr, new_state, flags, msg_pid, nullptr);
}

void __neigh_set_probe_once(neighbour* n)
{
    if (n->unlinked)
        return;
    n->updated_at = jiffies;
    if (!(n->state & NUD_UNRESOLVED))
        return;
    n->state = NUD_RESOLVING;
    atomic_set(&n->probes, max_probes(n));
    neigh_arm_timer(n, jiffies + unsigned(neigh_var(n->params, NEIGH_VAR_RETRANS_TIME)));
}

int neigh_resolve_output(neighbour* n, skbuff* skb)
{
    if (neigh_output_gate(n, skb))
        return 0;
    net_device* dev = n->netdev;
    if (dev->header_ops && dev->header_ops->cache && !READ_ONCE(n->hdr_cache.hdr_len)) {
        neigh_write_guard g(&n->lock);
        if (!n->hdr_cache.hdr_len)
            dev->header_ops->cache(n, &n->hdr_cache, n->table->protocol);
    }
    if (build_link_header(n, skb) < 0) {
        kfree_skb(skb);
        return -EINVAL;
    }
    return dev_queue_xmit(skb);
}

int neigh_connected_output(neighbour* n, skbuff* skb)
{
    if (build_link_header(n, skb) < 0) {
        kfree_skb(skb);
        return -EINVAL;
    }
    return dev_queue_xmit(skb);
}

int neigh_direct_output(neighbour*, skbuff* skb)
{
    return dev_queue_xmit(skb);
}

neighbour* neigh_event_ns(neigh_table* tbl, const u8* lladdr, const void* saddr, net_device* dev)
{
    neighbour* n = neigh_lookup(tbl, saddr, dev);
    if (!n && (lladdr || !dev->addr_len)) {
        n = __neigh_create(tbl, saddr, dev, true);
        if (IS_ERR(n))
            n = nullptr;
    }
    if (n)
        neigh_update(n, lladdr, NUD_UNCONFIRMED, NEIGH_UPDATE_OVERRIDE, 0);
    return n;
}

// Sends `skb` to the next hop `addr` through table `index`, or with the link-layer address
// `addr` for NEIGH_LINK_TABLE. The packet is consumed on every path, errors included: callers
// (forwarding offloads, tunnels) hand it over and never see it again.
int neigh_xmit(int index, net_device* dev, const void* addr, skbuff* skb)
{
    int err = -EAFNOSUPPORT;
    if (index < NEIGH_NR_TABLES) {
        neigh_table* tbl = neigh_table_of(index);
        if (!tbl)
            goto out_free;
        neigh_read_lock();
        neighbour* n;
        if (index == NEIGH_ARP_TABLE) {
            u32 key = 0;
            if (!(dev->flags & (IFACE_LOOPBACK | IFACE_POINTOPOINT)))
                memcpy(&key, addr, 4);
            neigh_hash_table* nht = rcu_dereference(tbl->hash_table);
            u32 h = u32((key ^ u32(reinterpret_cast<uintptr_t>(dev))) * nht->hash_rnd[0]) >> (32 - nht->shift);
            n = rcu_dereference(nht->buckets[h]);
            while (n && !(n->netdev == dev && !memcmp(n->key, &key, 4)))
                n = rcu_dereference(n->hash_next);
        } else {
            n = __neigh_lookup_noref(tbl, addr, dev);
        }
        if (!n)
            n = __neigh_create(tbl, addr, dev, false);
        if (IS_ERR(n)) {
            err = int(PTR_ERR(n));
            neigh_read_unlock();
            goto out_free;
        }
        err = n->output_fn(n, skb);
        neigh_read_unlock();
        return err;
    }
    if (index == NEIGH_LINK_TABLE) {
        err = dev_hard_header(skb, dev, be16_to_cpu(skb->hdr.proto), addr, nullptr, skb->len);
        if (err < 0)
            goto out_free;
        return dev_queue_xmit(skb);
    }
out_free:
    kfree_skb(skb);
    return err;
}

void pneigh_enqueue(neigh_table* tbl, neigh_params* p, skbuff* skb)
{
    unsigned long now = jiffies;
    unsigned delay = unsigned(neigh_var(p, NEIGH_VAR_PROXY_DELAY));
    // Without a delay the request is answered at the next tick.
    unsigned long due = now + (delay ? get_random_u32() % delay : 0);
    if (tbl->proxy_queue.qlen > unsigned(neigh_var(p, NEIGH_VAR_PROXY_QLEN))) {
        kfree_skb(skb);
        return;
    }
    neigh_proxy_cb* cb = neigh_proxy_cb_of(skb);
    cb->sched_next = due;
    cb->flags |= 1;
    irq_save_guard irq;
    if (del_timer(&tbl->proxy_timer) && time_before(tbl->proxy_timer.expires, due))
        due = tbl->proxy_timer.expires;
    skb_dst_drop(skb);
    dev_ref_get(skb->dev);
    skb_queue_tail(&tbl->proxy_queue, skb);
    mod_timer(&tbl->proxy_timer, due);
}

void neigh_proxy_run(wheel_timer* t)
{
    neigh_table* tbl = from_timer(t, &neigh_table::proxy_timer);
    long next = 0;
    unsigned long now = jiffies;
    irq_save_guard irq;
    skb_list* q = &tbl->proxy_queue;
    for (skbuff* skb = q->next; skb != reinterpret_cast<skbuff*>(q);) {
        skbuff* following = skb->next;
        long tdif = long(neigh_proxy_cb_of(skb)->sched_next - now);
        if (tdif <= 0) {
            net_device* dev = skb->dev;
            skb_unlink(skb, q);
            if (tbl->proxy_redo && netdev_started(dev)) {
                rcu_read_lock();
                tbl->proxy_redo(skb);
                rcu_read_unlock();
            } else {
                kfree_skb(skb);
            }
            dev_ref_put(dev);
        } else if (!next || tdif < next) {
            next = tdif;
        }
        skb = following;
    }
    del_timer(&tbl->proxy_timer);
    if (next)
        mod_timer(&tbl->proxy_timer, now + unsigned(next));
}

}  // namespace varnu
