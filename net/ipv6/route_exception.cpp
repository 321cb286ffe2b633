// Route exceptions: per-destination route records (path MTU, redirects) hung in a hash table
// off the nexthop of the forwarding entry they were cloned from.
//
// Lock rule: one bottom-half lock for every exception table of the system serialises changes;
// lookups walk a bucket under RCU. The nexthop's bucket pointer has bit 0 set once the nexthop
// was flushed for destruction, after which nothing is inserted.
#include <net/if_inet6.h>
#include <net/ip6_fib.h>
#include <net/lwtunnel.h>
#include <net/nexthop.h>
#include <net/ip6_route.h>
#include <net/net_namespace.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/netdevice.h>
#include <varnu/random.h>
#include <varnu/siphash.h>
#include <varnu/slab.h>
#include <varnu/string.h>

#include "route_internal.h"

namespace varnu {

namespace {

constexpr unsigned FIB6_EXCEPTION_BUCKET_SIZE_SHIFT = 10;
constexpr unsigned FIB6_EXCEPTION_BUCKET_SIZE = 1u << FIB6_EXCEPTION_BUCKET_SIZE_SHIFT;
constexpr unsigned FIB6_MAX_DEPTH = 5;
constexpr unsigned long FIB6_EXCEPTION_BUCKET_FLUSHED = 0x1;

DEFINE_SPINLOCK(rt6_exception_lock);

siphash_key_t exception_hash_key;
bool exception_hash_key_set;

fib6_exception_bucket* bucket_array(const fib6_nexthop* nh)
{
    return reinterpret_cast<fib6_exception_bucket*>(READ_ONCE(nh->rt6i_exception_bucket) &
                                                    ~FIB6_EXCEPTION_BUCKET_FLUSHED);
}

u32 exception_hash(const u8* dst, const u8* src)
{
    if (!exception_hash_key_set) {
        u8 bytes[SIPHASH_KEY_SIZE];
        get_random_bytes(bytes, sizeof(bytes));
        exception_hash_key = siphash_key_from_bytes(bytes);
        exception_hash_key_set = true;
    }
    u8 key[32] = {};
    memcpy(key, dst, 16);
    if (src)
        memcpy(key + 16, src, 16);
    u64 v = siphash(key, sizeof(key), &exception_hash_key);
    u32 x = (u32(v) ^ (u32(v >> 32) * 0x61C88647u)) * 0x61C88647u;
    return x >> (32 - FIB6_EXCEPTION_BUCKET_SIZE_SHIFT);
}

// The entry's own MTU: its MTU metric, else its device's IPv6 MTU, capped, less the
// encapsulation's headroom.
u32 entry_mtu(const fib6_lookup_result* res)
{
    u32 mtu = fib6_metric_get(res->f6i, RTAX_MTU);
    if (!mtu) {
        const net_device* dev = res->nh->nh_common.dev;
        const inet6_dev* idev = dev ? in6_dev_of(dev) : nullptr;
        mtu = idev ? u32(idev->conf.mtu) : IPV6_MIN_MTU;
    }
    if (mtu > IP6_MAX_MTU)
        mtu = IP6_MAX_MTU;
    const lwtunnel_state* lwt = res->nh->nh_common.lwtstate;
    if (lwt && (lwt->flags & (LWT_REDIRECTS_OUTPUT | LWT_REDIRECTS_XMIT)) && lwt->headroom < mtu)
        mtu -= lwt->headroom;
    return mtu;
}

void exception_entry_free_rcu(rcu_head* head)
{
    kfree(container_of(head, &fib6_exception_entry::rcu));
}

// Under the exception lock.
void exception_remove(fib6_exception_bucket* bucket, fib6_exception_entry* e)
{
    ipv6_route* rt = e->rt6i;
    if (rt->dst.netdev)
        fib6_net(netdev_namespace(rt->dst.netdev))->rt6_stats->fib_rt_cache--;
    fib6_info* from = __atomic_exchange_n(&rt->from, static_cast<fib6_info*>(nullptr), __ATOMIC_SEQ_CST);
    fib6_info_release(from);
    dst_dev_put(&rt->dst);
    hlist_unlink_rcu(&e->hlist);
    dst_release(&rt->dst);
    call_rcu(&e->rcu, exception_entry_free_rcu);
    WARN_ON_ONCE(!bucket->depth);
    bucket->depth--;
}

fib6_exception_entry* exception_lookup(fib6_exception_bucket* bucket, const u8* dst, const u8* src)
{
    for (fib6_exception_entry* e : hlist_entries(&bucket->chain, &fib6_exception_entry::hlist)) {
        ipv6_route* rt = e->rt6i;
        if (memcmp(rt->rt6i_dst.addr.s6_addr, dst, 16) == 0 && (!src || memcmp(rt->rt6i_src.addr.s6_addr, src, 16) == 0))
            return e;
    }
    return nullptr;
}

bool exception_expired(const ipv6_route* rt)
{
    if (rt->rt6i_flags & RTF_EXPIRES)
        return time_after(jiffies, rt->dst.expiry);
    return false;
}

void flush_nexthop(fib6_nexthop* nh, const fib6_info* from, bool mark_flushed)
{
    spin_lock_bh(&rt6_exception_lock);
    fib6_exception_bucket* buckets = bucket_array(nh);
    if (buckets) {
        for (unsigned i = 0; i < FIB6_EXCEPTION_BUCKET_SIZE; i++) {
            fib6_exception_bucket* b = &buckets[i];
            for (hlist_link* n = b->chain.first; n;) {
                fib6_exception_entry* e = container_of(n, &fib6_exception_entry::hlist);
                n = n->next;
                if (!from || rcu_dereference(e->rt6i->from) == from)
                    exception_remove(b, e);
            }
            WARN_ON_ONCE(!from && b->depth);
        }
    }
    if (mark_flushed)
        WRITE_ONCE(nh->rt6i_exception_bucket, nh->rt6i_exception_bucket | FIB6_EXCEPTION_BUCKET_FLUSHED);
    spin_unlock_bh(&rt6_exception_lock);
}

int flush_member(fib6_nexthop* nh, void* arg)
{
    flush_nexthop(nh, static_cast<fib6_info*>(arg), false);
    return 0;
}

}  // namespace

void fib6_exception_flush(fib6_nexthop* nh, fib6_info* from)
{
    flush_nexthop(nh, from, !from);
}

void rt6_flush_nexthop_exceptions(fib6_nexthop* nh)
{
    fib6_exception_flush(nh, nullptr);
    kfree(bucket_array(nh));
    nh->rt6i_exception_bucket = FIB6_EXCEPTION_BUCKET_FLUSHED;
}

void rt6_flush_exceptions(fib6_info* f6i)
{
    if (f6i->nh)
        nexthop_for_each_fib6_nh(f6i->nh, flush_member, f6i);
    else
        fib6_exception_flush(&f6i->fib6_nh[0], f6i);
}

int fib6_exception_insert(ipv6_route* nrt, const fib6_lookup_result* res)
{
    fib6_info* f6i = res->f6i;
    fib6_nexthop* nh = res->nh;
    int err = 0;
    spin_lock_bh(&rt6_exception_lock);
    if (nh->rt6i_exception_bucket & FIB6_EXCEPTION_BUCKET_FLUSHED) {
        err = -EINVAL;
        goto out;
    }
    {
        fib6_exception_bucket* buckets = bucket_array(nh);
        if (!buckets) {
            buckets = static_cast<fib6_exception_bucket*>(
                kzalloc(sizeof(fib6_exception_bucket) * FIB6_EXCEPTION_BUCKET_SIZE, GFP_ATOMIC));
            if (!buckets) {
                err = -ENOMEM;
                goto out;
            }
            WRITE_ONCE(nh->rt6i_exception_bucket, reinterpret_cast<unsigned long>(buckets));
        }
        // An exception only ever lowers the path MTU.
        u32 nrt_mtu = dst_metrics_ptr(&nrt->dst)[RTAX_MTU - 1];
        if (nrt_mtu >= entry_mtu(res)) {
            err = -EINVAL;
            goto out;
        }
        const u8* src = f6i->fib6_src.plen ? nrt->rt6i_src.addr.s6_addr : nullptr;
        fib6_exception_bucket* b = &buckets[exception_hash(nrt->rt6i_dst.addr.s6_addr, src)];
        if (fib6_exception_entry* old = exception_lookup(b, nrt->rt6i_dst.addr.s6_addr, src))
            exception_remove(b, old);
        auto* e = static_cast<fib6_exception_entry*>(kzalloc(sizeof(fib6_exception_entry), GFP_ATOMIC));
        if (!e) {
            err = -ENOMEM;
            goto out;
        }
        e->rt6i = nrt;
        e->stamp = jiffies;
        hlist_push_front_rcu(&e->hlist, &b->chain);
        b->depth++;
        net_namespace* net = netdev_namespace(nrt->dst.netdev);
        fib6_net(net)->rt6_stats->fib_rt_cache++;

        unsigned max_depth = FIB6_MAX_DEPTH + unsigned((u64(get_random_u32()) * 5) >> 32);
        while (b->depth > max_depth) {
            fib6_exception_entry* oldest = nullptr;
            for (fib6_exception_entry* x : hlist_entries(&b->chain, &fib6_exception_entry::hlist))
                if (!oldest || time_before(x->stamp, oldest->stamp))
                    oldest = x;
            exception_remove(b, oldest);
        }
    }
out:
    spin_unlock_bh(&rt6_exception_lock);
    if (!err) {
        net_namespace* net = netdev_namespace(nrt->dst.netdev);
        spin_lock_bh(&f6i->fib6_table->tb6_lock);
        fib6_stamp_serial_node(net, f6i);
        spin_unlock_bh(&f6i->fib6_table->tb6_lock);
        fib6_gc_kick(net);
    }
    return err;
}

ipv6_route* fib6_exception_find(const fib6_lookup_result* res, const in6_addr* dst6, const in6_addr* src6)
{
    const u8* daddr = dst6->s6_addr;
    const u8* saddr = src6 ? src6->s6_addr : nullptr;
    fib6_exception_bucket* buckets = bucket_array(res->nh);
    if (!buckets)
        return nullptr;
    const u8* src = res->f6i->fib6_src.plen ? saddr : nullptr;
    for (int pass = 0; pass < 2; pass++) {
        fib6_exception_bucket* b = &buckets[exception_hash(daddr, src)];
        fib6_exception_entry* e = exception_lookup(b, daddr, src);
        if (e && !exception_expired(e->rt6i))
            return e->rt6i;
        if (!src || pass)
            break;
        src = res->f6i->fib6_src.addr.s6_addr;
    }
    return nullptr;
}

int fib6_exception_remove_route(ipv6_route* rt)
{
    fib6_info* from = rcu_dereference(rt->from);
    if (!from || !(rt->rt6i_flags & RTF_CACHE))
        return -EINVAL;
    int err = -ENOENT;
    fib6_nexthop* nh = from->nh ? nullptr : &from->fib6_nh[0];
    if (!nh)
        return err;
    spin_lock_bh(&rt6_exception_lock);
    fib6_exception_bucket* buckets = bucket_array(nh);
    if (buckets) {
        const u8* src = from->fib6_src.plen ? rt->rt6i_src.addr.s6_addr : nullptr;
        fib6_exception_bucket* b = &buckets[exception_hash(rt->rt6i_dst.addr.s6_addr, src)];
        fib6_exception_entry* e = exception_lookup(b, rt->rt6i_dst.addr.s6_addr, src);
        if (e && e->rt6i == rt) {
            exception_remove(b, e);
            err = 0;
        }
    }
    spin_unlock_bh(&rt6_exception_lock);
    return err;
}

void fib6_exception_age(fib6_info* f6i, unsigned long timeout, unsigned long now, int* more)
{
    if (f6i->nh)
        return;  // exceptions of object nexthops are aged through the object's own entries
    fib6_nexthop* nh = &f6i->fib6_nh[0];
    spin_lock_bh(&rt6_exception_lock);
    fib6_exception_bucket* buckets = bucket_array(nh);
    if (buckets) {
        for (unsigned i = 0; i < FIB6_EXCEPTION_BUCKET_SIZE; i++) {
            fib6_exception_bucket* b = &buckets[i];
            for (hlist_link* n = b->chain.first; n;) {
                fib6_exception_entry* e = container_of(n, &fib6_exception_entry::hlist);
                n = n->next;
                ipv6_route* rt = e->rt6i;
                bool gone;
                if (!(rt->rt6i_flags & RTF_EXPIRES))
                    gone = time_after_eq(now, rt->dst.last_used + timeout);
                else
                    gone = time_after(now, rt->dst.expiry);
                if (gone)
                    exception_remove(b, e);
                else
                    (*more)++;
            }
        }
    }
    spin_unlock_bh(&rt6_exception_lock);
}

}  // namespace varnu
