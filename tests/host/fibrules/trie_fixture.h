// A recording stand-in for the forwarding table's trie and front end and the nexthop lookup, for the rule and request code under test: tables are kept in the
// namespace's table hash as the real front end keeps them, routes are the request records as
// they arrived, a lookup takes the longest matching prefix, and every other call is counted.
// One file of a test binary defines FIBTEST_DEFINE_TRIE before including it: that file holds
// the stand-in's definitions.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <vector>

#include <net/fib_rules4.h>
#include <net/flow.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/nexthop.h>
#include <net/route.h>
#include <varnu/byteorder.h>

namespace varnu::fibtest {

struct stored_route {
    fib_route_config cfg;
    std::vector<u8> metrics;  // the metrics stream, copied (the caller frees its own)
};

struct trie_state {
    std::map<u32, std::unique_ptr<fib_table>> tables;
    std::map<u32, std::vector<stored_route>> routes;  // by table id
    std::vector<hlist_head> hash = std::vector<hlist_head>(FIB_TABLE_HASH_SIZE);
    std::map<u32, unsigned> addr_types;  // fib_addr_type_in_table answers, else unicast
    std::set<u32> nexthop_ids;
    std::vector<u32> dumped_tables;
    route_dump_filter last_filter{};
    int split_calls = 0;
    int split_error = 0;
    int insert_error = 0;
    bool new_table_fails = false;
    int info_puts = 0;
    int replays = 0;
};

inline trie_state* trie = nullptr;

// A fresh state, its table hash in the initial namespace.
inline void trie_reset()
{
    delete trie;
    trie = new trie_state;
    init_net.ipv4.fib_table_hash = trie->hash.data();
}
inline void trie_release()
{
    init_net.ipv4.fib_table_hash = nullptr;
    delete trie;
    trie = nullptr;
}

inline void add_route(u32 table, u32 dst_host, u8 len, u8 type = RTN_UNICAST)
{
    fib_new_table(&init_net, table);
    stored_route r{};
    r.cfg.dst = cpu_to_be32(dst_host);
    r.cfg.dst_len = len;
    r.cfg.type = type;
    r.cfg.table = table;
    trie->routes[table].push_back(r);
}

}  // namespace varnu::fibtest

#ifdef FIBTEST_DEFINE_TRIE
namespace varnu {

fib_table* fib_table_by_id(net_namespace*, u32 id)
{
    auto it = fibtest::trie->tables.find(id);
    return it == fibtest::trie->tables.end() ? nullptr : it->second.get();
}

fib_table* fib_new_table(net_namespace* net, u32 id)
{
    if (fibtest::trie->new_table_fails)
        return nullptr;
    if (fib_table* tb = fib_table_by_id(net, id))
        return tb;
    auto tb = std::make_unique<fib_table>();
    tb->tb_id = id;
    hlist_push_front(&tb->tb_hlist, &fibtest::trie->hash[id & (FIB_TABLE_HASH_SIZE - 1)]);
    return (fibtest::trie->tables[id] = std::move(tb)).get();
}

int fib_table_lookup(fib_table* tb, const ipv4_flow* flp, fib_result* res, int)
{
    const fibtest::stored_route* best = nullptr;
    for (const auto& r : fibtest::trie->routes[tb->tb_id]) {
        u32 mask = r.cfg.dst_len ? cpu_to_be32(~0u << (32 - r.cfg.dst_len)) : 0;
        if (((flp->daddr ^ r.cfg.dst) & mask) == 0 && (!best || r.cfg.dst_len > best->cfg.dst_len))
            best = &r;
    }
    if (!best)
        return -EAGAIN;
    res->prefix = best->cfg.dst;
    res->prefixlen = best->cfg.dst_len;
    res->type = best->cfg.type;
    res->scope = best->cfg.scope;
    res->table = tb;
    return 0;
}

int fib_trie_route_insert(net_namespace*, fib_table* tb, fib_route_config* cfg, nl_ext_ack*)
{
    if (fibtest::trie->insert_error)
        return fibtest::trie->insert_error;
    fibtest::stored_route r{*cfg, {}};
    if (cfg->metrics)
        r.metrics.assign(static_cast<u8*>(cfg->metrics), static_cast<u8*>(cfg->metrics) + cfg->metrics_len);
    r.cfg.metrics = nullptr;
    fibtest::trie->routes[tb->tb_id].push_back(r);
    return 0;
}

int fib_trie_route_delete(net_namespace*, fib_table* tb, fib_route_config* cfg, nl_ext_ack*)
{
    auto& v = fibtest::trie->routes[tb->tb_id];
    for (auto it = v.begin(); it != v.end(); ++it)
        if (it->cfg.dst == cfg->dst && it->cfg.dst_len == cfg->dst_len) {
            v.erase(it);
            return 0;
        }
    return -ESRCH;
}

int fib_trie_dump_table(fib_table* tb, skbuff*, nl_callback*, route_dump_filter* filter)
{
    fibtest::trie->dumped_tables.push_back(tb->tb_id);
    fibtest::trie->last_filter = *filter;
    return 0;
}

void fib_trie_replay(net_namespace*, notifier_block*) { fibtest::trie->replays++; }

int fib_local_table_split(net_namespace*)
{
    fibtest::trie->split_calls++;
    return fibtest::trie->split_error;
}

unsigned fib_addr_type_in_table(net_namespace*, u32 addr, u32)
{
    auto it = fibtest::trie->addr_types.find(addr);
    return it == fibtest::trie->addr_types.end() ? unsigned(RTN_UNICAST) : it->second;
}

void fib_info_put(fib_info*) { fibtest::trie->info_puts++; }

nexthop* nexthop_find_by_id(net_namespace*, u32 id)
{
    alignas(16) static char object[512];
    return fibtest::trie->nexthop_ids.count(id) ? reinterpret_cast<nexthop*>(object) : nullptr;
}

}  // namespace varnu
#endif
