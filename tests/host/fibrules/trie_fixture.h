// The real forwarding table under the rule and request code: the trie's caches once for the
// run, a table hash of the case in the initial namespace, "lo" with an IPv4 device record (so
// that routes through it pass the next-hop checks), helpers that put a route into a table
// through the trie and that read a table's routes back from the trie.
#pragma once

#include <cstring>
#include <vector>

#include <net/fib_rules4.h>
#include <net/flow.h>
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/nexthop.h>
#include <net/route.h>
#include <uapi/varnu/in_route.h>
#include <varnu/byteorder.h>
#include <varnu/slab.h>

#include "../../../net/ipv4/fib_trie_internal.h"

namespace varnu::fibtest {

// A route as the trie holds it.
struct stored_route {
    u32 dst;
    u8 dst_len;
    u8 type;
    u8 tos;
    fib_info* fi;
};

struct trie_state {
    in_device lo_idev{};
    ipv4_conf_values all{};
};

inline trie_state* trie = nullptr;

inline void trie_caches_once()
{
    static bool started;
    if (!started) {
        fib_trie_caches_init();
        started = true;
    }
}

// A fresh, empty table hash in the initial namespace.
inline void trie_reset();
inline std::vector<stored_route> routes_in(u32 id);

// Every table flushed and freed, the hash gone.
inline void trie_release()
{
    net_namespace* net = &init_net;
    if (net->ipv4.fib_table_hash) {
        rtnl_lock();
        rcu_assign_pointer(net->ipv4.fib_main, static_cast<fib_table*>(nullptr));
        rcu_assign_pointer(net->ipv4.fib_default, static_cast<fib_table*>(nullptr));
        // The routes go as dead ones, as when their devices go.
        for (u32 h = 0; h < FIB_TABLE_HASH_SIZE; h++)
            for (fib_table* tb : hlist_entries(&net->ipv4.fib_table_hash[h], &fib_table::tb_hlist))
                for (const stored_route& r : routes_in(tb->tb_id))
                    r.fi->flags |= RTNH_F_DEAD;
        // From the top bucket down: the local table before the main table it may share.
        for (int h = FIB_TABLE_HASH_SIZE - 1; h >= 0; h--)
            for (fib_table* tb : hlist_entries_safe(&net->ipv4.fib_table_hash[h], &fib_table::tb_hlist)) {
                hlist_unlink_rcu(&tb->tb_hlist);
                (void)fib_trie_flush_table(net, tb, true);
                fib_trie_table_free(tb);
            }
        rtnl_unlock();
        rcu_barrier();
        kfree(net->ipv4.fib_table_hash);
        net->ipv4.fib_table_hash = nullptr;
    }
    if (trie) {
        if (init_net.loopback_dev)
            init_net.loopback_dev->ip_state = nullptr;
        init_net.ipv4.conf_all = nullptr;
        delete trie;
        trie = nullptr;
    }
}

inline void trie_reset()
{
    trie_caches_once();
    trie_release();
    trie = new trie_state;
    trie->lo_idev.device = init_net.loopback_dev;
    init_net.loopback_dev->ip_state = &trie->lo_idev;
    init_net.ipv4.conf_all = &trie->all;
    init_net.ipv4.fib_table_hash =
        static_cast<hlist_head*>(kcalloc(FIB_TABLE_HASH_SIZE, sizeof(hlist_head), GFP_KERNEL));
    // Fresh tables hold no route of a case before.
    init_net.ipv4.fib_has_custom_local_routes = 0;
}

// The routes of table `id` in key order (the table's own, not those of a table it shares a
// trie with).
inline std::vector<stored_route> routes_in(u32 id)
{
    std::vector<stored_route> out;
    fib_table* tb = fib_table_by_id(&init_net, id);
    if (!tb)
        return out;
    fib_trie_node* tn = &tb->tb_data->kv;
    u32 key = 0;
    for (fib_trie_node* l; (l = fib_trie_leaf_next(&tn, key));) {
        for (ip_fib_alias* fa : hlist_entries(&l->leaf, &ip_fib_alias::fa_list))
            if (fa->tb_id == tb->tb_id)
                out.push_back({cpu_to_be32(l->key), u8(32 - fa->fa_slen), fa->fa_type, fa->fa_tos, fa->fa_info});
        key = l->key + 1;
        if (!key)
            break;
    }
    return out;
}

inline size_t route_count()
{
    size_t n = 0;
    for (u32 h = 0; h < FIB_TABLE_HASH_SIZE; h++)
        for (fib_table* tb : hlist_entries(&init_net.ipv4.fib_table_hash[h], &fib_table::tb_hlist))
            n += routes_in(tb->tb_id).size();
    return n;
}

// A route of host scope through "lo" into table `table`, made through the trie.
inline int add_route(u32 table, u32 dst_host, u8 len, u8 type = RTN_UNICAST)
{
    fib_route_config cfg{};
    cfg.dst = cpu_to_be32(dst_host);
    cfg.dst_len = len;
    cfg.type = type;
    cfg.scope = RT_SCOPE_HOST;
    cfg.protocol = RTPROT_BOOT;
    cfg.table = table;
    cfg.oif = fib_route_type_props[type].error ? 0 : 1;  // error routes have no device
    cfg.nlflags = NLM_F_CREATE;
    cfg.info.netns = &init_net;
    nl_ext_ack ack{};
    rtnl_lock();
    fib_table* tb = fib_new_table(&init_net, table);
    int err = tb ? fib_trie_route_insert(&init_net, tb, &cfg, &ack) : -ENOBUFS;
    rtnl_unlock();
    EXPECT_EQ(err, 0) << "route " << std::hex << dst_host << "/" << std::dec << int(len) << " into " << table << ": "
                      << (ack.msg ? ack.msg : "");
    return err;
}

// Removes a route the case put in with add_route.
inline int remove_route(u32 table, u32 dst_host, u8 len)
{
    fib_route_config cfg{};
    cfg.dst = cpu_to_be32(dst_host);
    cfg.dst_len = len;
    cfg.scope = RT_SCOPE_NOWHERE;
    cfg.table = table;
    cfg.info.netns = &init_net;
    nl_ext_ack ack{};
    rtnl_lock();
    fib_table* tb = fib_table_by_id(&init_net, table);
    int err = tb ? fib_trie_route_delete(&init_net, tb, &cfg, &ack) : -ESRCH;
    rtnl_unlock();
    return err;
}

}  // namespace varnu::fibtest
