// The bridge's forwarding database: which port an address (in a VLAN) lives behind.
//
// Entries sit in two places: the bridge's resizable hash (keyed by {address, VLAN id}, read by
// the packet path without locks) and the bridge's forwarding list (newest first, walked by
// ageing, flushes and dumps). Creation, deletion and flag changes hold the hash lock; the
// packet path writes `updated` and `used` without it, and only when the value changes, so
// that a busy entry does not dirty its cache line on every frame. A deleted entry is freed
// after a grace period: readers that found it keep a valid record.
#include "br_private.h"

#include <net/af_netlink.h>
#include <net/neighbour.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <uapi/varnu/neighbour.h>
#include <uapi/varnu/rtnetlink.h>
#include <varnu/bottom_half.h>
#include <varnu/etherdevice.h>
#include <varnu/inet_utils.h>
#include <varnu/jhash.h>
#include <varnu/jiffies.h>
#include <varnu/printk.h>
#include <varnu/rhashtable.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/time.h>

namespace varnu {

namespace {

// The key as the two words the table hashes (its hash function is jhash2 over them, as
// rhashtable_init chose for an 8-byte key).
struct fdb_key_words {
    u32 w[2];
};

fdb_key_words fdb_words(const void* key)
{
    fdb_key_words k;
    memcpy(k.w, key, sizeof(k.w));
    return k;
}

bool fdb_words_differ(const fdb_key_words& a, const fdb_key_words& b)
{
    return ((a.w[0] ^ b.w[0]) | (a.w[1] ^ b.w[1])) != 0;
}

// Keys compare as two words, inline: the library's memcmp would cost a call and a loop per entry.
int fdb_key_cmp(rhashtable_compare_arg* arg, const void* obj)
{
    return fdb_words_differ(fdb_words(static_cast<const u8*>(obj) + offsetof(bridge_fdb_entry, key)),
                            fdb_words(arg->key));
}

const rht_params br_fdb_rht_params = {
    .nelem_hint = 0,
    .key_len = sizeof(br_fdb_key),
    .key_offset = offsetof(bridge_fdb_entry, key),
    .head_offset = offsetof(bridge_fdb_entry, rhnode),
    .max_size = 0,
    .min_size = 0,
    .automatic_shrinking = true,
    .hashfn = nullptr,
    .obj_hashfn = nullptr,
    .obj_cmpfn = fdb_key_cmp,
};

// Neighbour-message flags of a forwarding entry.
constexpr u8 FDB_NTF_EXT_LEARNED = 0x10;
constexpr u8 FDB_NTF_OFFLOADED = 0x20;
constexpr u8 FDB_NTF_STICKY = 0x40;
// Neighbour-message states (the generic neighbour names differ: these are the wire values).
constexpr u16 FDB_NUD_REACHABLE = 0x02;
constexpr u16 FDB_NUD_STALE = 0x04;
constexpr u16 FDB_NUD_NOARP = 0x40;
constexpr u16 FDB_NUD_PERMANENT = 0x80;

// Header, address, master index, cache information and VLAN: 60 bytes of payload.
constexpr u32 FDB_MSG_PAYLOAD = 12 + 12 + 8 + 20 + 8;
constexpr u32 FDB_MSG_TOTAL = nlmsg_space(FDB_MSG_PAYLOAD);
static_assert(FDB_MSG_TOTAL == 76);

// Ageing never runs more often than every 10 ms.
constexpr unsigned long FDB_GC_MIN_DELAY = 3;

bool fdb_has(const bridge_fdb_entry* f, u8 flag) { return READ_ONCE(f->flags) & flag; }
// Flag changes hold the hash lock: a plain read-modify-write cannot lose a concurrent one.
void fdb_set(bridge_fdb_entry* f, u8 flag) { WRITE_ONCE(f->flags, u8(f->flags | flag)); }
void fdb_clear(bridge_fdb_entry* f, u8 flag) { WRITE_ONCE(f->flags, u8(f->flags & ~flag)); }
bool fdb_test_and_set(bridge_fdb_entry* f, u8 flag)
{
    bool was = f->flags & flag;
    fdb_set(f, flag);
    return was;
}
bool fdb_test_and_clear(bridge_fdb_entry* f, u8 flag)
{
    bool was = f->flags & flag;
    fdb_clear(f, flag);
    return was;
}

bool vlan_usable(const br_vlan_entry* v)
{
    return !(v->flags & BR_VLAN_F_MASTER) || (v->flags & BR_VLAN_F_BRIDGE_MEMBER);
}

bool port_can_learn(const bridge_port* p)
{
    return p->state == BR_STATE_LEARNING || p->state == BR_STATE_FORWARDING;
}

unsigned long hold_time(const br_bridge* br)
{
    return br->topology_change ? br->forward_delay : br->ageing_time;
}

bool has_expired(const br_bridge* br, const bridge_fdb_entry* f)
{
    return !fdb_has(f, BR_FDB_STATIC | BR_FDB_ADDED_BY_EXT_LEARN) &&
           time_before_eq(READ_ONCE(f->updated) + hold_time(br), jiffies);
}

// Hundredths of a second since `then`; a time in the future counts as 0.
u32 clock_since(unsigned long then)
{
    long d = long(jiffies - then);
    return d < 0 ? 0 : u32(jiffies_to_clock_t((unsigned long)d));
}

// The table's lookup with its hash and key compare in line: the two words hashed and compared
// directly instead of through the table's function pointers.
bridge_fdb_entry* fdb_find_rcu(br_bridge* br, const u8* addr, u16 vid)
{
    static_assert(sizeof(br_fdb_key) == sizeof(fdb_key_words) && offsetof(br_fdb_key, vlan_id) == BR_ADDR_LEN);
    br_fdb_key key;
    memcpy(key.addr, addr, BR_ADDR_LEN);
    key.vlan_id = vid;
    const fdb_key_words k = fdb_words(&key);
    rhashtable* ht = &br->fdb_hash_tbl;
    rht_bucket_table* tbl = rcu_dereference(ht->tbl);
    do {
        rht_entry_link** bkt = rht_bucket(tbl, rht_bucket_index(tbl, jhash2(k.w, 2, tbl->hash_rnd)));
        rht_entry_link* he;
        // An entry moved to another bucket while we walked ends in that bucket's marker: walk
        // this bucket again.
        do {
            for (he = rht_ptr(bkt); !rht_is_a_nulls(he); he = rcu_dereference(he->next)) {
                auto* f = container_of(he, &bridge_fdb_entry::rhnode);
                if (!fdb_words_differ(fdb_words(&f->key), k))
                    return f;
            }
        } while (he != rht_nulls_marker(bkt));
        // A resize may have moved the entry on already.
        smp_rmb();
        tbl = rcu_dereference(tbl->future_tbl);
    } while (tbl);
    return nullptr;
}

u16 fdb_to_nud(const br_bridge* br, const bridge_fdb_entry* f)
{
    if (fdb_has(f, BR_FDB_LOCAL))
        return FDB_NUD_PERMANENT;
    if (fdb_has(f, BR_FDB_STATIC))
        return FDB_NUD_NOARP;
    if (has_expired(br, f))
        return FDB_NUD_STALE;
    return FDB_NUD_REACHABLE;
}

int fdb_fill_info(skbuff* skb, const br_bridge* br, const bridge_fdb_entry* f, u32 portid, u32 seq,
                  int type, unsigned flags)
{
    nlmsg_header* nlh = nlmsg_append(skb, portid, seq, type, sizeof(nbr_msg), int(flags));
    if (!nlh)
        return -EMSGSIZE;
    auto* ndm = static_cast<nbr_msg*>(nlmsg_payload(nlh));
    memset(ndm, 0, sizeof(*ndm));
    ndm->family = RTNL_FAMILY_BRIDGE;
    const bridge_port* dst = READ_ONCE(f->dst);
    ndm->ifindex = dst ? dst->dev->ifindex : br->dev->ifindex;
    ndm->state = fdb_to_nud(br, f);
    if (fdb_has(f, BR_FDB_OFFLOADED))
        ndm->flags |= FDB_NTF_OFFLOADED;
    if (fdb_has(f, BR_FDB_ADDED_BY_EXT_LEARN))
        ndm->flags |= FDB_NTF_EXT_LEARNED;
    if (fdb_has(f, BR_FDB_STICKY))
        ndm->flags |= FDB_NTF_STICKY;
    nbr_cacheinfo ci{};
    ci.since_used = clock_since(READ_ONCE(f->used));
    ci.since_confirmed = 0;
    ci.since_updated = clock_since(READ_ONCE(f->updated));
    ci.refcount = 0;
    if (nla_put(skb, NBRA_LLADDR, BR_ADDR_LEN, f->key.addr) ||
        nla_put_word(skb, NBRA_MASTER, u32(br->dev->ifindex)) ||
        nla_put(skb, NBRA_CACHEINFO, sizeof(ci), &ci) ||
        (f->key.vlan_id && nla_put_half(skb, NBRA_VLAN, f->key.vlan_id))) {
        nlmsg_drop(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_finish(skb, nlh);
    return 0;
}

void fdb_notify(br_bridge* br, const bridge_fdb_entry* f, int type)
{
    net_namespace* ns = netdev_namespace(br->dev);
    if (!ns || !rtnl_socket_of(ns))
        return;  // no ROUTE socket in this namespace (yet, or any more)
    int err = -ENOBUFS;
    skbuff* skb = alloc_skb(FDB_MSG_TOTAL, GFP_ATOMIC);
    if (skb) {
        err = fdb_fill_info(skb, br, f, 0, 0, type, 0);
        if (err >= 0) {
            rtnl_notify(skb, ns, 0, RTGROUP_NEIGH, nullptr, GFP_ATOMIC);
            return;
        }
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
    }
    rtnl_set_sk_err(ns, RTGROUP_NEIGH, err);
}

// Adds a static address to the unicast filters of every port that is not promiscuous; on the
// first refusal the ports tried before it lose it again.
void br_fdb_hw_addr_add(br_bridge* br, const u8* addr)
{
    for (bridge_port* p : list_entries(&br->port_list, &bridge_port::list)) {
        if (p->flags & BR_PROMISC)
            continue;
        if (dev_uc_add(p->dev, addr) == 0)
            continue;
        for (bridge_port* q : list_entries(&br->port_list, &bridge_port::list)) {
            if (q == p)
                break;
            if (!(q->flags & BR_PROMISC))
                (void)dev_uc_del(q->dev, addr);
        }
        return;
    }
}

void br_fdb_hw_addr_del(br_bridge* br, const u8* addr)
{
    for (bridge_port* p : list_entries(&br->port_list, &bridge_port::list))
        if (!(p->flags & BR_PROMISC))
            (void)dev_uc_del(p->dev, addr);
}

void fdb_rcu_free(rcu_head* head)
{
    kmem_cache_free(br_fdb_cache, container_of(head, &bridge_fdb_entry::rcu));
}

// Hash lock held.
void br_fdb_entry_delete(br_bridge* br, bridge_fdb_entry* f)
{
    if (fdb_has(f, BR_FDB_STATIC))
        br_fdb_hw_addr_del(br, f->key.addr);
    hlist_unlink_init_rcu(&f->fdb_node);
    (void)rhashtable_remove_fast(&br->fdb_hash_tbl, &f->rhnode, br_fdb_rht_params);
    fdb_notify(br, f, RTM_DELNEIGH);
    call_rcu(&f->rcu, fdb_rcu_free);
}

// Hash lock held. None when allocation fails or an entry of that key exists.
bridge_fdb_entry* br_fdb_entry_create(br_bridge* br, bridge_port* source, const u8* addr, u16 vid, u8 flags)
{
    auto* f = static_cast<bridge_fdb_entry*>(kmem_cache_alloc(br_fdb_cache, GFP_ATOMIC));
    if (!f)
        return nullptr;
    memset(f, 0, sizeof(*f));
    memcpy(f->key.addr, addr, BR_ADDR_LEN);
    f->key.vlan_id = vid;
    f->dst = source;
    f->flags = flags;
    f->updated = f->used = jiffies;
    if (rhashtable_lookup_insert_fast(&br->fdb_hash_tbl, &f->rhnode, br_fdb_rht_params)) {
        kmem_cache_free(br_fdb_cache, f);
        return nullptr;
    }
    hlist_push_front_rcu(&f->fdb_node, &br->fdb_list);
    return f;
}

// A local entry whose owner goes away: it moves to another port that has the address (and the
// VLAN), else to the bridge itself when the bridge device has it, else it is deleted. Hash
// lock held.
void br_fdb_local_entry_delete(br_bridge* br, const bridge_port* p, bridge_fdb_entry* f)
{
    const u8* addr = f->key.addr;
    u16 vid = f->key.vlan_id;
    for (bridge_port* op : list_entries(&br->port_list, &bridge_port::list)) {
        if (op != p && ether_addr_equal(op->dev->dev_addr, addr) &&
            (!vid || br_vlan_entry_find(op->vlgrp, vid))) {
            WRITE_ONCE(f->dst, op);
            fdb_clear(f, BR_FDB_ADDED_BY_USER);
            return;
        }
    }
    const br_vlan_entry* v = vid ? br_vlan_entry_find(br->vlgrp, vid) : nullptr;
    if (p && ether_addr_equal(br->dev->dev_addr, addr) && (!vid || (v && vlan_usable(v)))) {
        WRITE_ONCE(f->dst, nullptr);
        fdb_clear(f, BR_FDB_ADDED_BY_USER);
        return;
    }
    br_fdb_entry_delete(br, f);
}

// Hash lock held.
int fdb_add_local_locked(br_bridge* br, bridge_port* source, const u8* addr, u16 vid)
{
    if (!is_valid_ether_addr(addr))
        return -EINVAL;
    if (bridge_fdb_entry* f = fdb_find_rcu(br, addr, vid)) {
        if (fdb_has(f, BR_FDB_LOCAL))
            return 0;
        printk(KERN_WARNING "%s: adding interface %s with same address as a received packet (addr:%pM, vlan:%u)\n",
               br->dev->name, source ? source->dev->name : br->dev->name, addr, unsigned(vid));
        br_fdb_entry_delete(br, f);
    }
    bridge_fdb_entry* f = br_fdb_entry_create(br, source, addr, vid, BR_FDB_LOCAL | BR_FDB_STATIC);
    if (!f)
        return -ENOMEM;
    br_fdb_hw_addr_add(br, addr);
    fdb_notify(br, f, RTM_NEWNEIGH);
    return 0;
}

bool has_vlans(const br_vlan_table* vg) { return vg && !list_empty(&vg->vlan_list); }

}  // namespace

// ---- hash life cycle and lookups ----

int br_fdb_table_setup(br_bridge* br)
{
    return rhashtable_init(&br->fdb_hash_tbl, &br_fdb_rht_params);
}

void br_fdb_table_teardown(br_bridge* br)
{
    rhashtable_destroy(&br->fdb_hash_tbl);
}

bridge_fdb_entry* br_fdb_lookup(br_bridge* br, const u8* addr, u16 vid)
{
    return fdb_find_rcu(br, addr, vid);
}

net_device* br_fdb_find_port(const net_device* br_dev, const u8* addr, u16 vid)
{
    ASSERT_RTNL();
    if (!netif_is_bridge_master(br_dev))
        return nullptr;
    rcu_read_lock();
    bridge_fdb_entry* f = fdb_find_rcu(br_from_dev(br_dev), addr, vid);
    net_device* dev = f && f->dst ? f->dst->dev : nullptr;
    rcu_read_unlock();
    return dev;
}

// ---- learning ----

void br_fdb_learn(br_bridge* br, bridge_port* source, const u8* addr, u16 vid, bool added_by_user)
{
    // With no hold time every unicast frame is flooded: nothing is worth learning.
    if (hold_time(br) == 0)
        return;
    if (!port_can_learn(source))
        return;
    bridge_fdb_entry* f = fdb_find_rcu(br, addr, vid);
    if (f) {
        if (unlikely(fdb_has(f, BR_FDB_LOCAL))) {
            if (net_ratelimit())
                printk(KERN_WARNING "%s: received packet on %s with own address as source address (addr:%pM, vlan:%u)\n",
                       br->dev->name, source->dev->name, addr, unsigned(vid));
            return;
        }
        unsigned long now = jiffies;
        bool moved = false;
        // A move, or a flag the entry lacks, is rare: only then the hash lock.
        if (unlikely(READ_ONCE(f->dst) != source && !fdb_has(f, BR_FDB_STICKY)) ||
            unlikely(added_by_user && !fdb_has(f, BR_FDB_ADDED_BY_USER))) {
            spin_lock_bh_guard g(&br->hash_lock);
            if (f->dst != source && !fdb_has(f, BR_FDB_STICKY)) {
                WRITE_ONCE(f->dst, source);
                fdb_clear(f, BR_FDB_ADDED_BY_EXT_LEARN);
                moved = true;
            }
            if (added_by_user)
                fdb_set(f, BR_FDB_ADDED_BY_USER);
        }
        if (now != READ_ONCE(f->updated))
            WRITE_ONCE(f->updated, now);
        if (moved)
            fdb_notify(br, f, RTM_NEWNEIGH);
        return;
    }
    spin_lock_bh_guard g(&br->hash_lock);
    // A concurrent insert wins; this learning event is then lost, which is harmless.
    f = br_fdb_entry_create(br, source, addr, vid, 0);
    if (!f)
        return;
    if (added_by_user)
        fdb_set(f, BR_FDB_ADDED_BY_USER);
    fdb_notify(br, f, RTM_NEWNEIGH);
}

int br_fdb_ext_learn(br_bridge* br, bridge_port* p, const u8* addr, u16 vid, bool by_user)
{
    spin_lock_bh_guard g(&br->hash_lock);
    bridge_fdb_entry* f = fdb_find_rcu(br, addr, vid);
    if (!f) {
        f = br_fdb_entry_create(br, p, addr, vid, 0);
        if (!f)
            return -ENOMEM;
        if (by_user)
            fdb_set(f, BR_FDB_ADDED_BY_USER);
        fdb_set(f, BR_FDB_ADDED_BY_EXT_LEARN);
        fdb_notify(br, f, RTM_NEWNEIGH);
        return 0;
    }
    bool modified = false;
    f->updated = jiffies;
    if (f->dst != p) {
        WRITE_ONCE(f->dst, p);
        modified = true;
    }
    if (fdb_has(f, BR_FDB_ADDED_BY_EXT_LEARN)) {
        f->used = jiffies;
    } else if (!fdb_has(f, BR_FDB_ADDED_BY_USER)) {
        fdb_set(f, BR_FDB_ADDED_BY_EXT_LEARN);
        modified = true;
    }
    if (by_user)
        fdb_set(f, BR_FDB_ADDED_BY_USER);
    if (modified)
        fdb_notify(br, f, RTM_NEWNEIGH);
    return 0;
}

// ---- changes ----

int br_fdb_add_local(br_bridge* br, bridge_port* source, const u8* addr, u16 vid)
{
    spin_lock_bh_guard g(&br->hash_lock);
    return fdb_add_local_locked(br, source, addr, vid);
}

void br_fdb_delete_port_entries(br_bridge* br, const bridge_port* p, u16 vid, bool do_all)
{
    spin_lock_bh_guard g(&br->hash_lock);
    for (bridge_fdb_entry* f : hlist_entries_safe(&br->fdb_list, &bridge_fdb_entry::fdb_node)) {
        if (f->dst != p)
            continue;
        if (!do_all && (fdb_has(f, BR_FDB_STATIC) || (vid && f->key.vlan_id != vid)))
            continue;
        if (fdb_has(f, BR_FDB_LOCAL))
            br_fdb_local_entry_delete(br, p, f);
        else
            br_fdb_entry_delete(br, f);
    }
}

void br_fdb_flush_dynamic(br_bridge* br)
{
    spin_lock_bh_guard g(&br->hash_lock);
    for (bridge_fdb_entry* f : hlist_entries_safe(&br->fdb_list, &bridge_fdb_entry::fdb_node))
        if (!fdb_has(f, BR_FDB_STATIC))
            br_fdb_entry_delete(br, f);
}

void br_fdb_delete_local_if_owned(br_bridge* br, const bridge_port* p, const u8* addr, u16 vid)
{
    spin_lock_bh_guard g(&br->hash_lock);
    bridge_fdb_entry* f = fdb_find_rcu(br, addr, vid);
    if (f && fdb_has(f, BR_FDB_LOCAL) && !fdb_has(f, BR_FDB_ADDED_BY_USER) && f->dst == p)
        br_fdb_local_entry_delete(br, p, f);
}

void br_fdb_port_addr_change(bridge_port* p, const u8* newaddr)
{
    br_bridge* br = p->br;
    br_vlan_table* vg = p->vlgrp;
    spin_lock_bh_guard g(&br->hash_lock);
    for (bridge_fdb_entry* f : hlist_entries_safe(&br->fdb_list, &bridge_fdb_entry::fdb_node)) {
        if (f->dst != p || !fdb_has(f, BR_FDB_LOCAL) || fdb_has(f, BR_FDB_ADDED_BY_USER))
            continue;
        br_fdb_local_entry_delete(br, p, f);
        // Without VLANs the port owns one local entry only.
        if (!has_vlans(vg))
            break;
    }
    (void)fdb_add_local_locked(br, p, newaddr, 0);
    if (!has_vlans(vg))
        return;
    for (br_vlan_entry* v : list_entries(&vg->vlan_list, &br_vlan_entry::vlist))
        (void)fdb_add_local_locked(br, p, newaddr, v->vid);
}

void br_fdb_bridge_addr_change(br_bridge* br, const u8* newaddr)
{
    spin_lock_bh_guard g(&br->hash_lock);
    auto replace = [&](u16 vid) {
        bridge_fdb_entry* f = fdb_find_rcu(br, br->dev->dev_addr, vid);
        if (f && fdb_has(f, BR_FDB_LOCAL) && !f->dst && !fdb_has(f, BR_FDB_ADDED_BY_USER))
            br_fdb_local_entry_delete(br, nullptr, f);
        (void)fdb_add_local_locked(br, nullptr, newaddr, vid);
    };
    replace(0);
    br_vlan_table* vg = br->vlgrp;
    if (!vg)
        return;
    for (br_vlan_entry* v : list_entries(&vg->vlan_list, &br_vlan_entry::vlist))
        if (vlan_usable(v))
            replace(v->vid);
}

int br_fdb_static_sync(br_bridge* br, bridge_port* p)
{
    ASSERT_RTNL();
    int err = 0;
    rcu_read_lock();
    bridge_fdb_entry* failed = nullptr;
    for (bridge_fdb_entry* f : hlist_entries_rcu(&br->fdb_list, &bridge_fdb_entry::fdb_node)) {
        if (!fdb_has(f, BR_FDB_STATIC))
            continue;
        err = dev_uc_add(p->dev, f->key.addr);
        if (err) {
            failed = f;
            break;
        }
    }
    if (failed) {
        for (bridge_fdb_entry* f : hlist_entries_rcu(&br->fdb_list, &bridge_fdb_entry::fdb_node)) {
            if (f == failed)
                break;
            if (fdb_has(f, BR_FDB_STATIC))
                (void)dev_uc_del(p->dev, f->key.addr);
        }
    }
    rcu_read_unlock();
    return err;
}

void br_fdb_static_unsync(br_bridge* br, bridge_port* p)
{
    ASSERT_RTNL();
    rcu_read_lock();
    for (bridge_fdb_entry* f : hlist_entries_rcu(&br->fdb_list, &bridge_fdb_entry::fdb_node))
        if (fdb_has(f, BR_FDB_STATIC))
            (void)dev_uc_del(p->dev, f->key.addr);
    rcu_read_unlock();
}

void br_fdb_clear_offload(const net_device* dev, u16 vid)
{
    ASSERT_RTNL();
    bridge_port* p = br_port_get_rtnl(dev);
    if (!p)
        return;
    spin_lock_bh_guard g(&p->br->hash_lock);
    for (bridge_fdb_entry* f : hlist_entries(&p->br->fdb_list, &bridge_fdb_entry::fdb_node))
        if (f->dst == p && f->key.vlan_id == vid)
            fdb_clear(f, BR_FDB_OFFLOADED);
}

int br_fdb_fill_user_buf(br_bridge* br, void* buf, unsigned long maxnum, unsigned long skip)
{
    auto* fe = static_cast<br_fdb_user_entry*>(buf);
    memset(buf, 0, maxnum * sizeof(br_fdb_user_entry));
    int num = 0;
    rcu_read_lock();
    for (bridge_fdb_entry* f : hlist_entries_rcu(&br->fdb_list, &bridge_fdb_entry::fdb_node)) {
        if ((unsigned long)num >= maxnum)
            break;
        const bridge_port* dst = READ_ONCE(f->dst);
        if (has_expired(br, f) || !dst)
            continue;
        if (skip) {
            skip--;
            continue;
        }
        memcpy(fe->mac_addr, f->key.addr, BR_ADDR_LEN);
        fe->port_no = u8(dst->port_no);
        fe->port_hi = u8(dst->port_no >> 8);
        fe->is_local = fdb_has(f, BR_FDB_LOCAL);
        if (!fdb_has(f, BR_FDB_STATIC))
            fe->ageing_timer_value = clock_since(READ_ONCE(f->updated));
        fe++;
        num++;
    }
    rcu_read_unlock();
    return num;
}

// ---- ageing ----

void br_fdb_expire_work(work_item* work)
{
    br_bridge* br = container_of(to_delayed_work(work), &br_bridge::gc_work);
    unsigned long delay = hold_time(br);
    unsigned long work_delay = delay;
    unsigned long now = jiffies;
    rcu_read_lock();
    for (bridge_fdb_entry* f : hlist_entries_rcu(&br->fdb_list, &bridge_fdb_entry::fdb_node)) {
        if (fdb_has(f, BR_FDB_STATIC | BR_FDB_ADDED_BY_EXT_LEARN))
            continue;
        unsigned long this_timer = READ_ONCE(f->updated) + delay;
        if (time_after(this_timer, now)) {
            if (this_timer - now < work_delay)
                work_delay = this_timer - now;
            continue;
        }
        spin_lock_bh_guard g(&br->hash_lock);
        // Another path may have deleted it since the walk found it.
        if (!hlist_unlinked(&f->fdb_node))
            br_fdb_entry_delete(br, f);
    }
    rcu_read_unlock();
    if (work_delay < FDB_GC_MIN_DELAY)
        work_delay = FDB_GC_MIN_DELAY;
    mod_delayed_work(system_long_wq, &br->gc_work, work_delay);
}

// ---- neighbour operations of the bridge device ----

namespace {

// Hash lock held.
int fdb_add_entry(br_bridge* br, bridge_port* source, const u8* addr, u16 state, u16 nlh_flags, u16 vid,
                  bool sticky)
{
    if (source && !(state & (FDB_NUD_PERMANENT | FDB_NUD_NOARP)) && !port_can_learn(source))
        return -EPERM;
    if (!source && !(state & FDB_NUD_PERMANENT)) {
        pr_info("bridge: RTM_NEWNEIGH %s without NUD_PERMANENT\n", br->dev->name);
        return -EINVAL;
    }
    if (sticky && (state & FDB_NUD_PERMANENT))
        return -EINVAL;
    bool modified = false;
    bridge_fdb_entry* f = fdb_find_rcu(br, addr, vid);
    if (!f) {
        if (!(nlh_flags & NLM_F_CREATE))
            return -ENOENT;
        f = br_fdb_entry_create(br, source, addr, vid, 0);
        if (!f)
            return -ENOMEM;
        modified = true;
    } else {
        if (nlh_flags & NLM_F_EXCL)
            return -EEXIST;
        if (f->dst != source) {
            WRITE_ONCE(f->dst, source);
            modified = true;
        }
    }
    if (fdb_to_nud(br, f) != state) {
        if (state & FDB_NUD_PERMANENT) {
            fdb_set(f, BR_FDB_LOCAL);
            if (!fdb_test_and_set(f, BR_FDB_STATIC))
                br_fdb_hw_addr_add(br, addr);
        } else if (state & FDB_NUD_NOARP) {
            fdb_clear(f, BR_FDB_LOCAL);
            if (!fdb_test_and_set(f, BR_FDB_STATIC))
                br_fdb_hw_addr_add(br, addr);
        } else {
            fdb_clear(f, BR_FDB_LOCAL);
            if (fdb_test_and_clear(f, BR_FDB_STATIC))
                br_fdb_hw_addr_del(br, addr);
        }
        modified = true;
    }
    if (sticky != fdb_has(f, BR_FDB_STICKY)) {
        if (sticky)
            fdb_set(f, BR_FDB_STICKY);
        else
            fdb_clear(f, BR_FDB_STICKY);
        modified = true;
    }
    fdb_set(f, BR_FDB_ADDED_BY_USER);
    f->used = jiffies;
    if (modified) {
        f->updated = jiffies;
        fdb_notify(br, f, RTM_NEWNEIGH);
    }
    return 0;
}

int br_fdb_neigh_add_one(br_bridge* br, bridge_port* p, const u8* addr, const nbr_msg* ndm, u16 nlh_flags, u16 vid)
{
    if (ndm->flags & NTF_USE) {
        if (!p) {
            pr_info("bridge: RTM_NEWNEIGH %s with NTF_USE is not supported\n", br->dev->name);
            return -EINVAL;
        }
        local_bh_disable();
        rcu_read_lock();
        br_fdb_learn(br, p, addr, vid, true);
        rcu_read_unlock();
        local_bh_enable();
        return 0;
    }
    if (ndm->flags & FDB_NTF_EXT_LEARNED)
        return br_fdb_ext_learn(br, p, addr, vid, true);
    spin_lock_bh_guard g(&br->hash_lock);
    return fdb_add_entry(br, p, addr, ndm->state, nlh_flags, vid, ndm->flags & FDB_NTF_STICKY);
}

// The table and port a neighbour request on `dev` works on: the bridge itself (no port) or one
// of its ports; false for any other device.
bool request_target(net_device* dev, br_bridge** br, bridge_port** p, br_vlan_table** vg)
{
    if (netif_is_bridge_master(dev)) {
        *br = br_from_dev(dev);
        *p = nullptr;
        *vg = (*br)->vlgrp;
        return true;
    }
    *p = br_port_get_rtnl(dev);
    if (!*p)
        return false;
    *br = (*p)->br;
    *vg = (*p)->vlgrp;
    return true;
}

// Deletes the entry of (address, VLAN) when it belongs to `p` (none: the bridge itself).
int fdb_delete_by_addr_and_port(br_bridge* br, const bridge_port* p, const u8* addr, u16 vid)
{
    spin_lock_bh_guard g(&br->hash_lock);
    bridge_fdb_entry* f = fdb_find_rcu(br, addr, vid);
    if (!f || f->dst != p)
        return -ENOENT;
    br_fdb_entry_delete(br, f);
    return 0;
}

}  // namespace

int br_fdb_neigh_add(void* ndmv, void* tb[], net_device* dev, const u8* addr, u16 vid, u16 nlh_flags,
                     nl_ext_ack* extack)
{
    (void)tb;
    (void)extack;
    const auto* ndm = static_cast<const nbr_msg*>(ndmv);
    if (!(ndm->state & (FDB_NUD_PERMANENT | FDB_NUD_NOARP | FDB_NUD_REACHABLE))) {
        pr_info("bridge: RTM_NEWNEIGH with invalid state %#x\n", unsigned(ndm->state));
        return -EINVAL;
    }
    if (is_zero_ether_addr(addr)) {
        pr_info("bridge: RTM_NEWNEIGH with invalid ether address\n");
        return -EINVAL;
    }
    br_bridge* br;
    bridge_port* p;
    br_vlan_table* vg;
    if (!request_target(dev, &br, &p, &vg)) {
        pr_info("bridge: RTM_NEWNEIGH %s not a bridge port\n", dev->name);
        return -EINVAL;
    }
    if (vid) {
        const br_vlan_entry* v = br_vlan_entry_find(vg, vid);
        if (!v || !vlan_usable(v)) {
            pr_info("bridge: RTM_NEWNEIGH with unconfigured vlan %d on %s\n", int(vid), dev->name);
            return -EINVAL;
        }
        return br_fdb_neigh_add_one(br, p, addr, ndm, nlh_flags, vid);
    }
    int err = br_fdb_neigh_add_one(br, p, addr, ndm, nlh_flags, 0);
    if (err || !has_vlans(vg))
        return err;
    for (br_vlan_entry* v : list_entries(&vg->vlan_list, &br_vlan_entry::vlist)) {
        if (!vlan_usable(v))
            continue;
        err = br_fdb_neigh_add_one(br, p, addr, ndm, nlh_flags, v->vid);
        if (err)
            break;
    }
    return err;
}

int br_fdb_neigh_del(void* ndm, void* tb[], net_device* dev, const u8* addr, u16 vid)
{
    (void)ndm;
    (void)tb;
    br_bridge* br;
    bridge_port* p;
    br_vlan_table* vg;
    if (!request_target(dev, &br, &p, &vg)) {
        pr_info("bridge: RTM_DELNEIGH %s not a bridge port\n", dev->name);
        return -EINVAL;
    }
    if (vid) {
        if (!br_vlan_entry_find(vg, vid)) {
            pr_info("bridge: RTM_DELNEIGH with unconfigured vlan %d on %s\n", int(vid), dev->name);
            return -EINVAL;
        }
        return fdb_delete_by_addr_and_port(br, p, addr, vid);
    }
    bool any = fdb_delete_by_addr_and_port(br, p, addr, 0) == 0;
    if (vg)
        for (br_vlan_entry* v : list_entries(&vg->vlan_list, &br_vlan_entry::vlist))
            if (vlan_usable(v))
                any |= fdb_delete_by_addr_and_port(br, p, addr, v->vid) == 0;
    return any ? 0 : -ENOENT;
}

int br_fdb_neigh_dump(skbuff* skb, void* cbv, net_device* dev, net_device* filter_dev, int* idx)
{
    auto* cb = static_cast<nl_callback*>(cbv);
    if (!netif_is_bridge_master(dev))
        return 0;
    br_bridge* br = br_from_dev(dev);
    int err = 0;
    if (!filter_dev) {
        err = ndo_dflt_fdb_dump(skb, cb, dev, nullptr, idx);
        if (err < 0)
            return err;
    }
    u32 portid = nl_skb_cb(cb->skb)->portid;
    u32 seq = cb->nlh->msg_seq;
    rcu_read_lock();
    for (bridge_fdb_entry* f : hlist_entries_rcu(&br->fdb_list, &bridge_fdb_entry::fdb_node)) {
        const bridge_port* dst = READ_ONCE(f->dst);
        bool wanted;
        if (!filter_dev)
            wanted = !dst;
        else
            wanted = dst ? dst->dev == filter_dev : filter_dev == dev;
        if (*idx >= cb->args[2] && wanted) {
            err = fdb_fill_info(skb, br, f, portid, seq, RTM_NEWNEIGH, NLM_F_MULTI);
            if (err < 0)
                break;
        }
        *idx += 1;
    }
    rcu_read_unlock();
    return err;
}

int br_fdb_neigh_get(skbuff* skb, void* tb[], net_device* dev, const u8* addr, u16 vid, u32 portid, u32 seq,
                     nl_ext_ack* extack)
{
    (void)tb;
    br_bridge* br = br_from_dev(dev);
    rcu_read_lock();
    int err;
    bridge_fdb_entry* f = fdb_find_rcu(br, addr, vid);
    if (!f) {
        NL_SET_ERR_MSG(extack, "Fdb entry not found");
        err = -ENOENT;
    } else {
        err = fdb_fill_info(skb, br, f, portid, seq, RTM_NEWNEIGH, 0);
    }
    rcu_read_unlock();
    return err;
}

}  // namespace varnu
