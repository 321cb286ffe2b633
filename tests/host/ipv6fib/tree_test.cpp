// The IPv6 forwarding tree: longest-prefix match against a brute-force reference over random
// prefix sets (with the node invariants checked after every phase), the placement and pruning
// of intermediate nodes, the per-node lists (duplicates, multipath groups, replace), source
// subtrees with their climb back, serial numbers, walkers moved by pruning, and the garbage
// collector on the virtual clock.
#include "fib6_fixture.h"

#include <map>
#include <random>
#include <set>

#include <varnu/sysctl.h>

namespace varnu::fib6test {
namespace {

bool prefix_contains(const in6_addr& p, int plen, const in6_addr& a)
{
    for (int i = 0; i < plen; i++) {
        int bit = 7 - (i & 7);
        if (((p.s6_addr[i >> 3] >> bit) & 1) != ((a.s6_addr[i >> 3] >> bit) & 1))
            return false;
    }
    return true;
}

struct tree_counts {
    unsigned nodes = 0;
    unsigned route_nodes = 0;
    unsigned entries = 0;
};

// Every node has a leaf, its children sit deeper on the side their key bit names and point
// back to it, and a node with routes lists them in ascending metric, each pointing back.
void check_tree(fib6_node* fn, fib6_node* parent, fib6_info* nullrt, tree_counts* c, bool is_root)
{
    ASSERT_NE(fn->leaf, nullptr) << "every node has a leaf";
    if (!is_root) {
        ASSERT_EQ(fn->parent, parent);
        c->nodes++;
    }
    if (fn->fn_flags & RTN_RTINFO) {
        if (!(fn->fn_flags & RTN_TL_ROOT) || fn->leaf != nullrt)
            c->route_nodes += is_root ? 0 : 1;
        u32 metric = 0;
        for (fib6_info* f = fn->leaf; f && f != nullrt; f = f->fib6_next) {
            ASSERT_GE(f->fib6_metric, metric) << "ascending metric";
            metric = f->fib6_metric;
            ASSERT_EQ(f->fib6_node, fn);
            c->entries++;
        }
    }
    for (fib6_node* child : {fn->left, fn->right}) {
        if (!child)
            continue;
        ASSERT_GT(child->fn_bit, fn->fn_bit) << "children sit deeper";
        check_tree(child, fn, nullrt, c, false);
    }
    if (fn->subtree) {
        ASSERT_TRUE(fn->subtree->fn_flags & RTN_ROOT);
        ASSERT_EQ(fn->subtree->parent, fn);
        c->nodes++;
        tree_counts sub;
        check_tree(fn->subtree, fn, nullrt, &sub, true);
        c->nodes += sub.nodes;
        c->route_nodes += sub.route_nodes;
        c->entries += sub.entries;
    }
}

in6_addr random_addr(std::mt19937& rng)
{
    in6_addr a{};
    // Few distinct leading bytes, so that prefixes share long stretches and split often.
    a.s6_addr[0] = 0x20;
    a.s6_addr[1] = u8(rng() % 3);
    for (int i = 2; i < 16; i++)
        a.s6_addr[i] = u8(rng() % 4 == 0 ? rng() : (i < 8 ? i : 0));
    return a;
}

in6_addr masked(in6_addr a, int plen)
{
    for (int i = plen; i < 128; i++)
        a.s6_addr[i >> 3] &= u8(~(0x80 >> (i & 7)));
    return a;
}

TEST_F(Fib6Test, LongestPrefixMatchAgreesWithBruteForceAcrossInsertAndDelete)
{
    std::mt19937 rng(6);
    std::map<std::pair<std::string, int>, in6_addr> routes;
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 120; i++) {
            int plen = int(rng() % 129);
            in6_addr p = masked(random_addr(rng), plen);
            auto key = std::make_pair(str6(p), plen);
            int err = add({.dst = key.first.c_str(), .dst_len = plen});
            if (routes.count(key))
                EXPECT_EQ(err, -EEXIST);
            else
                EXPECT_EQ(err, 0) << key.first << "/" << plen;
            routes[key] = p;
        }
        // Drop about a third.
        for (auto it = routes.begin(); it != routes.end();) {
            if (rng() % 3 == 0) {
                fib6_node* fn = exact(it->first.first.c_str(), it->first.second);
                ASSERT_NE(fn, nullptr) << it->first.first << "/" << it->first.second;
                ASSERT_EQ(remove(fn->leaf), 0);
                it = routes.erase(it);
            } else {
                ++it;
            }
        }
        tree_counts c;
        check_tree(root(), nullptr, st->fib6_reject_entry, &c, true);
        EXPECT_EQ(c.entries, routes.size() - routes.count({"::", 0}));
        EXPECT_EQ(st->rt6_stats->fib_rt_entries, routes.size());
        EXPECT_EQ(st->rt6_stats->fib_nodes, c.nodes);

        for (int q = 0; q < 400; q++) {
            in6_addr a = random_addr(rng);
            int best = -1;
            for (auto& [k, p] : routes)
                if (k.second > best && prefix_contains(p, k.second, a))
                    best = k.second;
            fib6_info* got = match(str6(a).c_str());
            if (best < 0) {
                EXPECT_EQ(got, nullptr) << str6(a);
            } else {
                ASSERT_NE(got, nullptr) << str6(a);
                EXPECT_EQ(got->fib6_dst.plen, best) << str6(a);
                EXPECT_TRUE(prefix_contains(got->fib6_dst.addr, best, a)) << str6(a);
            }
        }
    }
}

TEST_F(Fib6Test, DefaultRouteLivesOnTheTableRoot)
{
    ASSERT_EQ(add({.dst = "::", .dst_len = 0}), 0);
    fib6_node* r = root();
    EXPECT_EQ(r->fn_flags, RTN_TL_ROOT | RTN_ROOT | RTN_RTINFO);
    ASSERT_NE(r->leaf, st->fib6_reject_entry);
    EXPECT_EQ(r->leaf->fib6_node, r);
    EXPECT_EQ(st->rt6_stats->fib_nodes, 0u) << "no node allocated";
    ASSERT_EQ(remove(r->leaf), 0);
    EXPECT_EQ(r->leaf, st->fib6_reject_entry) << "the reject entry is back";
    EXPECT_EQ(r->fn_flags, RTN_TL_ROOT | RTN_ROOT | RTN_RTINFO);
}

TEST_F(Fib6Test, LessSpecificNodeStaysOnlyWhileItJoinsTwoBranches)
{
    ASSERT_EQ(add({.dst = "2001:db8::", .dst_len = 32}), 0);
    ASSERT_EQ(add({.dst = "2001:db8:1::", .dst_len = 48}), 0);
    fib6_node* n32 = exact("2001:db8::", 32);
    ASSERT_NE(n32, nullptr);
    ASSERT_EQ(remove(n32->leaf), 0);
    EXPECT_EQ(exact("2001:db8::", 32), nullptr);
    EXPECT_EQ(st->rt6_stats->fib_nodes, 1u) << "the /32 node was pruned: one child only";
    EXPECT_EQ(match("2001:db8:1::5")->fib6_dst.plen, 48);
    EXPECT_EQ(match("2001:db8:2::5"), nullptr);

    ASSERT_EQ(add({.dst = "2001:db8::", .dst_len = 32}), 0);
    ASSERT_EQ(add({.dst = "2001:db8:8000::", .dst_len = 48}), 0);
    n32 = exact("2001:db8::", 32);
    ASSERT_NE(n32, nullptr);
    ASSERT_EQ(remove(n32->leaf), 0);
    in6_addr p32 = a6("2001:db8::");
    fib6_node* kept = fib6_tree_find_exact(root(), &p32, 32, nullptr, 0, true);
    EXPECT_EQ(kept, nullptr) << "no routes of its own";
    tree_counts c;
    check_tree(root(), nullptr, st->fib6_reject_entry, &c, true);
    EXPECT_EQ(c.nodes, 3u) << "the /32 joins two /48 branches and stays with a borrowed leaf";
    EXPECT_EQ(c.route_nodes, 2u);
    EXPECT_EQ(match("2001:db8:2::5"), nullptr) << "a borrowed leaf does not match outside its prefix";
}

TEST_F(Fib6Test, DuplicateIsRefusedAndRefreshesTheExpiry)
{
    ASSERT_EQ(add({.dst = "2001:db8::", .dst_len = 64, .gw = "fe80::1", .expires_in = 100}), 0);
    fib6_info* first = entries_at("2001:db8::", 64).at(0);
    unsigned long was = first->expires;
    EXPECT_EQ(add({.dst = "2001:db8::", .dst_len = 64, .gw = "fe80::1", .expires_in = 900}), -EEXIST);
    EXPECT_EQ(first->expires, was + 800) << "the new expiry";
    EXPECT_EQ(add({.dst = "2001:db8::", .dst_len = 64, .gw = "fe80::1"}), -EEXIST);
    EXPECT_FALSE(first->fib6_flags & RTF_EXPIRES) << "a duplicate without expiry makes it permanent";
    EXPECT_EQ(add({.dst = "2001:db8::", .dst_len = 64, .gw = "fe80::1"}), -EEXIST);
    EXPECT_EQ(entries_at("2001:db8::", 64).size(), 1u);
}

TEST_F(Fib6Test, EqualMetricGatewayRoutesFormOneWeightedGroup)
{
    ASSERT_EQ(add({.dst = "::", .dst_len = 0, .gw = "fe80::1", .weight = 1}), 0);
    ASSERT_EQ(add({.dst = "::", .dst_len = 0, .gw = "fe80::2", .weight = 3}), 0);
    ASSERT_EQ(add({.dst = "::", .dst_len = 0, .gw = "fe80::3", .flags = RTF_UP | RTF_ADDRCONF}), 0);
    ASSERT_EQ(add({.dst = "::", .dst_len = 0, .metric = 1, .gw = "fe80::4"}), 0);
    std::vector<fib6_info*> list;
    for (fib6_info* f = root()->leaf; f; f = f->fib6_next)
        list.push_back(f);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0]->fib6_metric, 1u) << "lower metric first";
    EXPECT_EQ(list[1]->fib6_nsiblings, 1u);
    EXPECT_EQ(list[2]->fib6_nsiblings, 1u);
    EXPECT_EQ(list[3]->fib6_nsiblings, 0u) << "an address-configured route never joins";
    EXPECT_EQ(atomic_read(&list[1]->fib6_nh[0].nh_common.upper_bound), 536870911);
    EXPECT_EQ(atomic_read(&list[2]->fib6_nh[0].nh_common.upper_bound), 2147483647);

    ASSERT_EQ(remove(list[1]), 0);
    EXPECT_EQ(list[2]->fib6_nsiblings, 0u) << "the group dissolves";
    EXPECT_TRUE(list_empty(&list[2]->fib6_siblings));
}

TEST_F(Fib6Test, ReplaceRequestsFollowTheCreateFlag)
{
    const u16 replace = FIB6_NLM_F_REPLACE;
    EXPECT_EQ(add({.dst = "2001:db8::", .dst_len = 64}, replace), -ENOENT);
    EXPECT_NE(log.find("IPv6: Can't replace route, no match found"), std::string::npos) << log;
    EXPECT_EQ(st->rt6_stats->fib_nodes, 0u) << "nothing is left behind";
    ASSERT_EQ(add({.dst = "2001:db8::", .dst_len = 64}, replace | FIB6_NLM_F_CREATE), 0);
    fib6_info* old = entries_at("2001:db8::", 64).at(0);
    fib6_info_hold(old);
    ASSERT_EQ(add({.dst = "2001:db8::", .dst_len = 64, .flags = RTF_UP | RTF_PREFIX_RT}, replace), 0);
    auto now = entries_at("2001:db8::", 64);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], old);
    EXPECT_TRUE(now[0]->fib6_flags & RTF_PREFIX_RT);
    EXPECT_EQ(old->fib6_node, nullptr) << "the replaced entry left the tree";
    fib6_info_release(old);
    EXPECT_EQ(add({.dst = "2001:db8::", .dst_len = 64, .metric = 7}, FIB6_NLM_F_CREATE | FIB6_NLM_F_EXCL), 0);
    EXPECT_EQ(add({.dst = "2001:db8::", .dst_len = 64, .metric = 7, .gw = "fe80::9"},
                  FIB6_NLM_F_CREATE | FIB6_NLM_F_EXCL),
              -EEXIST);
}

TEST_F(Fib6Test, SourceSubtreeMatchesAndClimbsBackToTheDestinationTree)
{
    ASSERT_EQ(add({.dst = "2001:db8::", .dst_len = 32, .metric = 1}), 0);
    ASSERT_EQ(add({.dst = "2001:db8:1::", .dst_len = 48, .src = "2001:db8:aaaa::", .src_len = 48}), 0);
    fib6_info* hit = match("2001:db8:1::1", "2001:db8:aaaa::7");
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->fib6_src.plen, 48);
    fib6_info* other = match("2001:db8:1::1", "2001:db8:bbbb::7");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->fib6_dst.plen, 32) << "a source outside the subtree climbs to the /32";

    // The climb back from the subtree's node reaches the /32.
    in6_addr d = a6("2001:db8:1::1"), s = a6("2001:db8:aaaa::7");
    fib6_node* fn = fib6_tree_match(root(), &d, &s);
    fib6_node* back = fib6_tree_climb_back(fn, &s);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->leaf->fib6_dst.plen, 32);

    ASSERT_EQ(remove(hit), 0);
    EXPECT_EQ(exact("2001:db8:1::", 48), nullptr) << "the destination node went with its subtree";
}

TEST_F(Fib6Test, SerialNumbersWrapToOneAndClimbToTheRoot)
{
    atomic_set(&init_net.ipv6.fib6_sernum, 2147483646);
    EXPECT_EQ(fib6_new_sernum(&init_net), 2147483647);
    EXPECT_EQ(fib6_new_sernum(&init_net), 1);
    ASSERT_EQ(add({.dst = "2001:db8:1::", .dst_len = 48}), 0);
    fib6_node* fn = exact("2001:db8:1::", 48);
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn->fn_sernum, 2);
    EXPECT_EQ(root()->fn_sernum, 2) << "every node up to the root";
    // The stamp code outside IPv6 reaches takes the table's lock and stamps the same way.
    fib6_stamp_serial(&init_net, fn->leaf);
    EXPECT_EQ(fn->fn_sernum, 3);
    EXPECT_EQ(root()->fn_sernum, 3);
    EXPECT_FALSE(spin_is_locked(&fn->leaf->fib6_table->tb6_lock));
}

// Records the prefix length of each node visited (the root's reject entry aside).
int count_visit(fib6_tree_walker* w)
{
    if (w->leaf == fib6_net(&init_net)->fib6_reject_entry) {
        w->leaf = nullptr;
        return 0;
    }
    (*static_cast<std::vector<int>*>(w->args)).push_back(w->leaf->fib6_dst.plen);
    w->leaf = nullptr;
    return 1;  // pause after each node
}

TEST_F(Fib6Test, PausedWalkerResumesAfterItsNodeIsPruned)
{
    for (int len : {40, 48, 56, 64})
        ASSERT_EQ(add({.dst = "2001:db8::", .dst_len = len}), 0);
    std::vector<int> seen;
    fib6_tree_walker w{};
    w.root = root();
    w.func = count_visit;
    w.args = &seen;
    ASSERT_EQ(fib6_walk_whole(&init_net, &w), 1);
    ASSERT_EQ(seen, std::vector<int>{64});
    // Remove the /56 above the paused walker, then resume.
    ASSERT_EQ(remove(exact("2001:db8::", 56)->leaf), 0);
    ASSERT_EQ(remove(exact("2001:db8::", 64)->leaf), 0);
    while (fib6_walker_step(&w) > 0) {
    }
    fib6_walker_unlink(&init_net, &w);
    EXPECT_EQ(seen, (std::vector<int>{64, 48, 40}));
}

TEST_F(Fib6Test, CollectorRemovesExpiredEntriesAndRearmsWhileSomeRemain)
{
    ASSERT_EQ(add({.dst = "2001:db8:1::", .dst_len = 64, .expires_in = 10}), 0);
    ASSERT_EQ(add({.dst = "2001:db8:2::", .dst_len = 64, .expires_in = 1000}), 0);
    ASSERT_EQ(add({.dst = "2001:db8:3::", .dst_len = 64}), 0);
    EXPECT_TRUE(timer_pending(&st->ip6_fib_timer)) << "an expiring entry arms the timer";
    jiffies += 11;
    fib6_collect_garbage(0, &init_net);
    EXPECT_EQ(exact("2001:db8:1::", 64), nullptr);
    EXPECT_NE(exact("2001:db8:2::", 64), nullptr);
    EXPECT_TRUE(timer_pending(&st->ip6_fib_timer)) << "one still expires";
    jiffies += 1000;
    fib6_collect_garbage(0, &init_net);
    EXPECT_EQ(exact("2001:db8:2::", 64), nullptr);
    EXPECT_NE(exact("2001:db8:3::", 64), nullptr) << "entries without expiry stay";
    EXPECT_FALSE(timer_pending(&st->ip6_fib_timer)) << "nothing left to age";
    EXPECT_EQ(st->rt6_stats->fib_discarded_routes, 2u);
}

TEST_F(Fib6Test, InsertionIsAnnouncedToTheRouteGroup)
{
    route_socket listener(1u << (RTGROUP_IPV6_ROUTE - 1));
    ASSERT_EQ(insert(build({.dst = "2001:db8::", .dst_len = 64, .metric = 5}), FIB6_NLM_F_CREATE, false), 0);
    auto msgs = listener.drain();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].hdr.msg_type, RTM_NEWROUTE);
    EXPECT_EQ(msgs[0].hdr.msg_flags & (FIB6_NLM_F_CREATE | FIB6_NLM_F_EXCL), FIB6_NLM_F_CREATE | FIB6_NLM_F_EXCL);
    rt_route_header rtm;
    memcpy(&rtm, msgs[0].payload.data(), sizeof(rtm));
    EXPECT_EQ(rtm.family, AF_INET6);
    EXPECT_EQ(rtm.dst_len, 64);
    EXPECT_EQ(rtm.table, RT6_TABLE_MAIN);
}

}  // namespace
}  // namespace varnu::fib6test

namespace varnu::fib6test {
namespace {

const sysctl_table* route_entry(fib6_net_state* st, const char* name)
{
    for (const sysctl_table* t = st->route_hdr->ctl_table_arg; t->procname; t++)
        if (std::string(t->procname) == name)
            return t;
    ADD_FAILURE() << name;
    return nullptr;
}

std::string read_entry(const sysctl_table* t)
{
    std::vector<char> buf(64, '\0');
    size_t len = buf.size() - 1;
    s64 pos = 0;
    int err = t->proc_handler(t, 0, buf.data(), &len, &pos);
    return err ? "error " + std::to_string(err) : std::string(buf.data(), len);
}

int write_entry(const sysctl_table* t, const char* text)
{
    std::string buf = text;
    size_t len = buf.size();
    s64 pos = 0;
    return t->proc_handler(t, 1, buf.data(), &len, &pos);
}

TEST_F(Fib6Test, RouteSettingsShowTheirUnitsAndFlushCollects)
{
    struct row {
        const char* name;
        const char* shown;
    };
    for (const row& r : std::vector<row>{{"gc_thresh", "1024\n"},
                                         {"max_size", "4096\n"},
                                         {"gc_min_interval", "0\n"},
                                         {"gc_min_interval_ms", "500\n"},
                                         {"gc_timeout", "60\n"},
                                         {"gc_interval", "30\n"},
                                         {"gc_elasticity", "9\n"},
                                         {"mtu_expires", "600\n"},
                                         {"min_adv_mss", "1220\n"},
                                         {"skip_notify_on_dev_down", "0\n"}})
        EXPECT_EQ(read_entry(route_entry(st, r.name)), r.shown) << r.name;
    EXPECT_EQ(write_entry(route_entry(st, "skip_notify_on_dev_down"), "2"), -EINVAL);

    const sysctl_table* flush = route_entry(st, "flush");
    EXPECT_EQ(read_entry(flush), "error -22") << "flush is write-only";
    ASSERT_EQ(add({.dst = "2001:db8:1::", .dst_len = 64, .expires_in = 10}), 0);
    jiffies += 11;
    EXPECT_EQ(write_entry(flush, "5"), 0);
    EXPECT_EQ(exact("2001:db8:1::", 64), nullptr) << "the write ran a collection";
    EXPECT_EQ(st->sysctl.flush_delay, 5);
    st->sysctl.flush_delay = 0;
}

}  // namespace
}  // namespace varnu::fib6test
