// Multicast routing records shared by the address families: table allocation, slot set-up and
// the entry lookups (exact, shared-tree and (*,*)). The family enters only through its key
// length and its all-zero key.
#include <net/mroute_base.h>

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/jhash.h>
#include <varnu/jiffies.h>
#include <varnu/netdevice.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

mr_table* mr_table_alloc(net_namespace* net, u32 id, const mr_table_family_ops* ops, void (*expire)(wheel_timer* t),
                         void (*table_set)(mr_table* mrt, net_namespace* net))
{
    mr_table* mrt = static_cast<mr_table*>(kzalloc(sizeof(mr_table), GFP_KERNEL));
    if (!mrt)
        return ERR_PTR<mr_table>(-ENOMEM);
    mrt->id = id;
    mrt->net = net;
    mrt->ops = *ops;
    for (hlist_head& h : mrt->mfc_hash)
        hlist_init(&h);
    list_init(&mrt->mfc_cache_list);
    list_init(&mrt->mfc_unres_queue);
    timer_setup(&mrt->ipmr_expire_timer, expire, 0);
    mrt->mroute_reg_vif_num = -1;
    table_set(mrt, net);
    return mrt;
}

void vif_device_init(vif_device* v, net_device* dev, u32 rate_limit, u8 threshold, u16 flags, u16 get_iflink_mask)
{
    v->dev = nullptr;
    v->bytes_in = v->bytes_out = 0;
    v->pkt_in = v->pkt_out = 0;
    v->rate_limit = rate_limit;
    v->flags = flags;
    v->threshold = threshold;
    v->link = (v->flags & get_iflink_mask) ? dev_get_iflink(dev) : dev->ifindex;
}

hlist_head* mr_mfc_bucket(mr_table* mrt, const void* key)
{
    return &mrt->mfc_hash[jhash(key, mrt->ops.key_len, 0) % MFC_HASH_BUCKETS];
}

mr_mfc* mr_mfc_find_parent(mr_table* mrt, const void* key, int parent)
{
    for (mr_mfc* c : hlist_entries_rcu(mr_mfc_bucket(mrt, key), &mr_mfc::hash_link)) {
        if (memcmp(mr_mfc_key(c), key, mrt->ops.key_len))
            continue;
        if (parent == -1 || parent == c->parent)
            return c;
    }
    return nullptr;
}

mr_mfc* mr_mfc_find_any_parent(mr_table* mrt, int vifi)
{
    const void* any = mrt->ops.any_key;
    for (mr_mfc* c : hlist_entries_rcu(mr_mfc_bucket(mrt, any), &mr_mfc::hash_link)) {
        if (!memcmp(mr_mfc_key(c), any, mrt->ops.key_len) && c->mfc_un.res.ttls[vifi] != MFC_TTL_NONE)
            return c;
    }
    return nullptr;
}

mr_mfc* mr_mfc_find_any(mr_table* mrt, int vifi, const void* key)
{
    for (mr_mfc* c : hlist_entries_rcu(mr_mfc_bucket(mrt, key), &mr_mfc::hash_link)) {
        if (memcmp(mr_mfc_key(c), key, mrt->ops.key_len))
            continue;
        if (c->mfc_un.res.ttls[vifi] != MFC_TTL_NONE)
            return c;
        // The entry's own parent may lie on the shared tree that reaches this interface.
        if (c->parent < MAXVIFS) {
            mr_mfc* proxy = mr_mfc_find_any_parent(mrt, c->parent);
            if (proxy && proxy->mfc_un.res.ttls[vifi] != MFC_TTL_NONE)
                return c;
        }
    }
    return mr_mfc_find_any_parent(mrt, vifi);
}

void mr_cache_put(mr_mfc* c)
{
    if (refcount_dec_and_test(&c->mfc_un.res.refcount))
        call_rcu(&c->rcu, c->free);
}

void mr_set_thresholds(mr_table* mrt, mr_mfc* c, const u8* ttls)
{
    c->mfc_un.res.minvif = MAXVIFS;
    c->mfc_un.res.maxvif = 0;
    memset(c->mfc_un.res.ttls, MFC_TTL_NONE, MAXVIFS);
    for (int vifi = 0; vifi < mrt->maxvif; vifi++) {
        if (vif_exists(mrt, vifi) && ttls[vifi] && ttls[vifi] < MFC_TTL_NONE) {
            c->mfc_un.res.ttls[vifi] = ttls[vifi];
            if (c->mfc_un.res.minvif > vifi)
                c->mfc_un.res.minvif = vifi;
            if (c->mfc_un.res.maxvif <= vifi)
                c->mfc_un.res.maxvif = vifi + 1;
        }
    }
    c->mfc_un.res.lastuse = jiffies;
}

}  // namespace varnu
