// IPv4 policy rules: the default rules and the lookup through them, the actions, the selectors
// an IPv4 rule matches on, what a new rule sets up (its table, the split of the local table,
// the class-id count), the attribute sizes a rule request must have, and the IPv4 side of the
// FIB notifier chain.
#include "fixture.h"

#include <varnu/notifier.h>

namespace varnu::fibtest {
namespace {

request rule_request(u16 type, u16 flags, u8 action, u8 table = 0, rule_msg frh = {})
{
    frh.family = 2;
    frh.action = action;
    frh.table = table;
    return request(type, u16(flags | NLM_F_ACK), &frh, sizeof(frh));
}

struct lookup_result {
    int err;
    u32 table;
    u8 prefixlen;
    u32 tclassid;
};

lookup_result lookup(u32 daddr, u32 saddr = 0, u8 tos = 0, u8 protocol = 0, u16 dport = 0)
{
    ipv4_flow fl{};
    fl.daddr = daddr;
    fl.saddr = saddr;
    fl.tos = tos;
    fl.protocol = protocol;
    fl.dport = cpu_to_be16(dport);
    fib_result res{};
    res.tclassid = 0xdead;
    int err = __fib_lookup(&init_net, &fl, &res, FIB_LOOKUP_NOREF);
    return {err, err ? 0 : res.table->tb_id, res.prefixlen, res.tclassid};
}

using Ipv4Rules = Ipv4FibTest;

TEST_F(Ipv4Rules, DefaultRulesConsultLocalThenMainThenDefault)
{
    add_route(RT_TABLE_LOCAL, 0x0a000001, 32, RTN_LOCAL);
    add_route(RT_TABLE_MAIN, 0x0a000000, 8);
    add_route(RT_TABLE_DEFAULT, 0, 0);

    struct {
        u32 dst;
        u32 table;
        u8 len;
    } cases[] = {
        {ip(10, 0, 0, 1), RT_TABLE_LOCAL, 32},  // the local address, though main also covers it
        // Without custom rules the local table shares the main table's trie: the first rule's
        // lookup finds main's routes already and names the table it looked in.
        {ip(10, 9, 9, 9), RT_TABLE_LOCAL, 8},
        {ip(192, 168, 0, 1), RT_TABLE_DEFAULT, 0},
    };
    for (auto c : cases) {
        lookup_result r = lookup(c.dst);
        EXPECT_EQ(r.err, 0);
        EXPECT_EQ(r.table, c.table);
        EXPECT_EQ(r.prefixlen, c.len);
        EXPECT_EQ(r.tclassid, 0u) << "no class id on the default rules";
    }
    ASSERT_EQ(remove_route(RT_TABLE_DEFAULT, 0, 0), 0);
    EXPECT_EQ(lookup(ip(192, 168, 0, 1)).err, -ENETUNREACH) << "no rule gave a result";

    // The three are the default ones, in priority order, and nothing custom yet.
    std::vector<std::pair<u32, u32>> seen;
    for (fib_rule* r : list_entries(&init_net.ipv4.rules_ops->rules_list, &fib_rule::list)) {
        seen.push_back({r->rule_priority, r->table});
        EXPECT_TRUE(fib4_rule_default(r));
    }
    EXPECT_EQ(seen, (std::vector<std::pair<u32, u32>>{{0, 255}, {32766, 254}, {32767, 253}}));
    EXPECT_FALSE(init_net.ipv4.fib_has_custom_rules);
    fib_table* local = fib_table_by_id(&init_net, RT_TABLE_LOCAL);
    ASSERT_NE(local, nullptr);
    EXPECT_NE(local->tb_data, &local->tb_trie) << "the local table still shares the main table's trie";
}

TEST_F(Ipv4Rules, ActionsOfAMatchingRule)
{
    add_route(RT_TABLE_MAIN, 0, 0);
    struct {
        u8 action;
        u32 table;
        int err;
        u32 table_used;
    } cases[] = {
        {RULE_ACT_UNREACHABLE, 0, -ENETUNREACH, 0},
        {RULE_ACT_PROHIBIT, 0, -EACCES, 0},
        {RULE_ACT_BLACKHOLE, 0, -EINVAL, 0},
        {RULE_ACT_TO_TABLE, 77, 0, RT_TABLE_MAIN},  // no table 77: on to the next rule
    };
    for (auto c : cases) {
        rule_msg frh{};
        frh.dst_len = 24;
        request r = rule_request(RTM_RULE_ADD, NLM_F_CREATE, c.action, 0, frh);
        r.word(RULEA_PRIORITY, 100).word(RULEA_DST, ip(192, 168, 1, 0));
        if (c.table)
            r.word(RULEA_TABLE, c.table);
        ASSERT_EQ(ack(r), 0) << int(c.action);
        lookup_result got = lookup(ip(192, 168, 1, 7));
        EXPECT_EQ(got.err, c.err) << int(c.action);
        EXPECT_EQ(got.table, c.table_used);
        EXPECT_EQ(lookup(ip(192, 168, 2, 7)).err, 0) << "outside the rule's prefix";
        request d = rule_request(RTM_RULE_DEL, 0, c.action, 0, frh);
        d.word(RULEA_PRIORITY, 100).word(RULEA_DST, ip(192, 168, 1, 0));
        ASSERT_EQ(ack(d), 0);
    }
}

TEST_F(Ipv4Rules, SelectorsOfAnIpv4Rule)
{
    add_route(RT_TABLE_MAIN, 0, 0);
    add_route(50, 0, 0);
    rule_msg frh{};
    frh.src_len = 16;
    frh.tos = 0x10;
    request r = rule_request(RTM_RULE_ADD, NLM_F_CREATE, RULE_ACT_TO_TABLE, 50, frh);
    rule_port_range dports{53, 54};
    r.word(RULEA_PRIORITY, 10).word(RULEA_SRC, ip(10, 1, 0, 0)).byte(RULEA_IP_PROTO, 17);
    r.attr(RULEA_DPORT_RANGE, &dports, sizeof(dports));
    ASSERT_EQ(ack(r), 0);
    EXPECT_EQ(init_net.ipv4.fib_rules_require_fldissect, 1u) << "protocol and ports need the flow dissected";

    struct {
        u32 src;
        u8 tos;
        u8 proto;
        u16 dport;
        u32 table;
    } cases[] = {
        {ip(10, 1, 200, 3), 0x10, 17, 53, 50},
        {ip(10, 1, 0, 1), 0x10, 17, 54, 50},
        {ip(10, 2, 0, 1), 0x10, 17, 53, RT_TABLE_MAIN},  // source outside the prefix
        {ip(10, 1, 0, 1), 0x08, 17, 53, RT_TABLE_MAIN},  // other TOS
        {ip(10, 1, 0, 1), 0x10, 6, 53, RT_TABLE_MAIN},   // other protocol
        {ip(10, 1, 0, 1), 0x10, 17, 55, RT_TABLE_MAIN},  // port past the range
        {ip(10, 1, 0, 1), 0x10, 17, 52, RT_TABLE_MAIN},
    };
    for (auto c : cases)
        EXPECT_EQ(lookup(ip(8, 8, 8, 8), c.src, c.tos, c.proto, c.dport).table, c.table)
            << std::hex << be32_to_cpu(c.src) << " tos " << int(c.tos) << std::dec << " proto " << int(c.proto)
            << " port " << c.dport;

    request d = rule_request(RTM_RULE_DEL, 0, RULE_ACT_TO_TABLE, 50, frh);
    d.word(RULEA_PRIORITY, 10).word(RULEA_SRC, ip(10, 1, 0, 0));
    ASSERT_EQ(ack(d), 0);
    EXPECT_EQ(init_net.ipv4.fib_rules_require_fldissect, 0u);
}

TEST_F(Ipv4Rules, NewRulesSplitTheLocalTableAndGetAFreeTable)
{
    add_route(RT_TABLE_LOCAL, 0x0a000001, 32, RTN_LOCAL);
    std::string text;
    rule_msg bad{};
    bad.tos = 0x01;
    EXPECT_EQ(ack(rule_request(RTM_RULE_ADD, NLM_F_CREATE, RULE_ACT_TO_TABLE, 5, bad), &text), -EINVAL);
    EXPECT_EQ(text, "Invalid tos");

    EXPECT_EQ(ack(rule_request(RTM_RULE_ADD, NLM_F_CREATE, RULE_ACT_TO_TABLE, 0).word(RULEA_PRIORITY, 10)), 0);
    EXPECT_TRUE(init_net.ipv4.fib_has_custom_rules);
    fib_table* local = fib_table_by_id(&init_net, RT_TABLE_LOCAL);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->tb_data, &local->tb_trie) << "the local table has a trie of its own";
    EXPECT_EQ(lookup(ip(10, 0, 0, 1)).table, RT_TABLE_LOCAL) << "its routes are still found";
    EXPECT_NE(fib_table_by_id(&init_net, 1), nullptr) << "table 1 was free";
    // Table 2 taken by someone else: the next unnamed table is 3.
    fib_new_table(&init_net, 2);
    EXPECT_EQ(ack(rule_request(RTM_RULE_ADD, NLM_F_CREATE, RULE_ACT_TO_TABLE, 0).word(RULEA_PRIORITY, 11)), 0);
    std::vector<u32> tables;
    for (fib_rule* r : list_entries(&init_net.ipv4.rules_ops->rules_list, &fib_rule::list))
        tables.push_back(r->table);
    EXPECT_EQ(tables, (std::vector<u32>{255, 1, 3, 254, 253}));

    // No table can be made: the rule is refused.
    request no_table = rule_request(RTM_RULE_ADD, NLM_F_CREATE, RULE_ACT_TO_TABLE, 0).word(RULEA_PRIORITY, 12);
    EXPECT_TRUE(has(acks_under_failure(no_table), -ENOBUFS)) << "a rule without its table is refused";
}

TEST_F(Ipv4Rules, TheSplitsFailureIsTheRequests)
{
    // The first custom rule splits the local table off; without memory for the copy the
    // request fails.
    for (u32 last : {1, 2, 3})
        add_route(RT_TABLE_LOCAL, 0x0a000000 | last, 32, RTN_LOCAL);
    request r = rule_request(RTM_RULE_ADD, NLM_F_CREATE, RULE_ACT_TO_TABLE, 5).word(RULEA_PRIORITY, 13);
    std::vector<int> errs = acks_under_failure(r);
    ASSERT_EQ(errs.back(), 0) << "it goes through at last";
    // The tries that failed in the split (the request's last allocations) are the last
    // refusals before it went through.
    ASSERT_GE(errs.size(), 2u);
    EXPECT_EQ(errs[errs.size() - 2], -ENOMEM);
    fib_table* local = fib_table_by_id(&init_net, RT_TABLE_LOCAL);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->tb_data, &local->tb_trie) << "split once the request went through";
    for (u8 last : {1, 2, 3})
        EXPECT_EQ(lookup(ip(10, 0, 0, last)).table, RT_TABLE_LOCAL) << "the local routes survive the failed splits";
}

TEST_F(Ipv4Rules, AttributesOfWrongSizeAreRefused)
{
    // The flow class and the tunnel id are read whenever present: only the attribute policy
    // stands between a short attribute and a full-width read.
    struct {
        u16 type;
        size_t len;
    } cases[] = {
        {RULEA_FLOW, 2}, {RULEA_FLOW, 5}, {RULEA_TUN_ID, 4},
    };
    const u8 bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (auto c : cases) {
        std::string text;
        request r = rule_request(RTM_RULE_ADD, NLM_F_CREATE, RULE_ACT_TO_TABLE, 5);
        r.word(RULEA_PRIORITY, 20).attr(c.type, bytes, c.len);
        EXPECT_EQ(ack(r, &text), -EINVAL) << c.type << " of " << c.len;
        EXPECT_EQ(text, "Error parsing msg") << c.type << " of " << c.len;
    }
    EXPECT_EQ(init_net.ipv4.rules_ops->rules_list.next->next->next->next, &init_net.ipv4.rules_ops->rules_list)
        << "only the three default rules";

    // The right sizes pass.
    u64 tun = 7;
    request ok = rule_request(RTM_RULE_ADD, NLM_F_CREATE, RULE_ACT_TO_TABLE, 5);
    ok.word(RULEA_PRIORITY, 20).word(RULEA_SRC, 1).word(RULEA_FLOW, 3).attr(RULEA_TUN_ID, &tun, 8);
    EXPECT_EQ(ack(ok), 0);
}

TEST_F(Ipv4Rules, AnEmptyPrefixOfLengthZeroMatchesEverything)
{
    // "from all" and "to all" travel as a header length of 0 with an empty address attribute:
    // the rule takes every source and destination, and deleting it by the same request works.
    request r = rule_request(RTM_RULE_ADD, NLM_F_CREATE, RULE_ACT_TO_TABLE, 50);
    r.word(RULEA_PRIORITY, 10).attr(RULEA_SRC, "", 0).attr(RULEA_DST, "", 0);
    ASSERT_EQ(ack(r), 0);
    ASSERT_EQ(add_route(50, 0, 0), 0);
    EXPECT_EQ(lookup(ip(203, 0, 113, 7), ip(172, 16, 0, 1)).table, 50u);

    request d = rule_request(RTM_RULE_DEL, 0, RULE_ACT_TO_TABLE, 50);
    d.word(RULEA_PRIORITY, 10).attr(RULEA_SRC, "", 0);
    EXPECT_EQ(ack(d), 0);
    EXPECT_EQ(lookup(ip(203, 0, 113, 7)).err, -ENETUNREACH) << "the rule is gone";

    // A prefix that the header asks for must come whole.
    struct {
        u16 type;
        size_t len;
        const char* text;
    } cases[] = {
        {RULEA_SRC, 1, "Invalid source address"},
        {RULEA_SRC, 8, "Invalid source address"},
        {RULEA_DST, 0, "Invalid dst address"},
        {RULEA_DST, 3, "Invalid dst address"},
    };
    const u8 bytes[8] = {10, 2, 3, 4, 5, 6, 7, 8};
    for (auto c : cases) {
        rule_msg frh{};
        (c.type == RULEA_SRC ? frh.src_len : frh.dst_len) = 8;
        request r = rule_request(RTM_RULE_ADD, NLM_F_CREATE, RULE_ACT_TO_TABLE, 50, frh);
        r.word(RULEA_PRIORITY, 11).attr(c.type, bytes, c.len);
        std::string text;
        EXPECT_EQ(ack(r, &text), -EINVAL) << c.type << " of " << c.len;
        EXPECT_EQ(text, c.text) << c.type << " of " << c.len;
    }
}

TEST_F(Ipv4Rules, ClassIdIsCountedShownAndMatchedOnDelete)
{
    add_route(60, 0, 0);
    rule_msg frh{};
    frh.dst_len = 8;
    request r = rule_request(RTM_RULE_ADD, NLM_F_CREATE, RULE_ACT_TO_TABLE, 60, frh);
    r.word(RULEA_PRIORITY, 30).word(RULEA_DST, ip(10, 0, 0, 0)).word(RULEA_FLOW, 0x10002);
    int generation = atomic_read(&init_net.ipv4.route_generation);
    ASSERT_EQ(ack(r), 0);
    EXPECT_NE(atomic_read(&init_net.ipv4.route_generation), generation) << "cached routes go stale";
    EXPECT_EQ(atomic_read(&init_net.ipv4.fib_num_tclassid_users), 1);
    lookup_result got = lookup(ip(10, 3, 3, 3));
    EXPECT_EQ(got.table, 60u);
    EXPECT_EQ(got.tclassid, 0x10002u) << "the matching rule's class id";

    // The dump shows the IPv4 part of the rule.
    rule_msg q{};
    q.family = 2;
    ASSERT_GE(s().send(request(RTM_RULE_QUERY, NLM_F_DUMP, &q, sizeof(q)).done()), 0);
    bool found = false;
    for (reply& m : s().drain()) {
        if (m.hdr.msg_type != RTM_RULE_ADD)
            continue;
        rule_msg h;
        memcpy(&h, m.payload.data(), sizeof(h));
        auto a = reply::attrs_in(m.payload.data() + sizeof(h), m.payload.size() - sizeof(h));
        if (!a.count(RULEA_FLOW))
            continue;
        found = true;
        EXPECT_EQ(h.dst_len, 8);
        EXPECT_EQ(reply::word(a[RULEA_FLOW]), 0x10002u);
        EXPECT_EQ(reply::word(a[RULEA_DST]), ip(10, 0, 0, 0));
        EXPECT_EQ(a.count(RULEA_SRC), 0u);
    }
    EXPECT_TRUE(found);

    // A delete names the rule by its IPv4 fields: another class id or prefix is another rule.
    request wrong_flow = rule_request(RTM_RULE_DEL, 0, RULE_ACT_TO_TABLE, 60, frh);
    wrong_flow.word(RULEA_DST, ip(10, 0, 0, 0)).word(RULEA_FLOW, 0x10003);
    EXPECT_EQ(ack(wrong_flow), -ENOENT);
    request wrong_dst = rule_request(RTM_RULE_DEL, 0, RULE_ACT_TO_TABLE, 60, frh);
    wrong_dst.word(RULEA_DST, ip(11, 0, 0, 0));
    EXPECT_EQ(ack(wrong_dst), -ENOENT);
    request right = rule_request(RTM_RULE_DEL, 0, RULE_ACT_TO_TABLE, 60, frh);
    right.word(RULEA_DST, ip(10, 0, 0, 0)).word(RULEA_FLOW, 0x10002);
    EXPECT_EQ(ack(right), 0);
    EXPECT_EQ(atomic_read(&init_net.ipv4.fib_num_tclassid_users), 0);
}

TEST_F(Ipv4Rules, SuppressedResultsFallThrough)
{
    add_route(RT_TABLE_MAIN, 0, 0);
    add_route(RT_TABLE_MAIN, 0x0a000000, 8);
    add_route(RT_TABLE_DEFAULT, 0, 0);
    // A main-table rule that lets only routes more specific than /0 stand.
    request r = rule_request(RTM_RULE_ADD, NLM_F_CREATE, RULE_ACT_TO_TABLE, RT_TABLE_MAIN);
    r.word(RULEA_PRIORITY, 5).word(RULEA_SUPPRESS_PREFIXLEN, 0);
    ASSERT_EQ(ack(r), 0);
    EXPECT_EQ(lookup(ip(10, 1, 1, 1)).table, RT_TABLE_MAIN);
    lookup_result other = lookup(ip(172, 16, 0, 1));
    EXPECT_EQ(other.err, 0);
    EXPECT_EQ(other.table, RT_TABLE_MAIN) << "suppressed by the custom rule, then found by main's default rule";
    fib_info* fi = routes_in(RT_TABLE_MAIN).at(0).fi;
    int info_refs = atomic_read(&fi->clntref);
    lookup(ip(172, 16, 0, 1));
    EXPECT_EQ(atomic_read(&fi->clntref), info_refs) << "a lookup without references takes none";

    // A lookup that takes references hands the caller the route only: the rule's is dropped.
    fib_rule* custom = nullptr;
    for (fib_rule* rule : list_entries(&init_net.ipv4.rules_ops->rules_list, &fib_rule::list))
        if (rule->rule_priority == 5)
            custom = rule;
    ASSERT_NE(custom, nullptr);
    int refs = atomic_read(&custom->refcount);
    ipv4_flow fl{};
    fl.daddr = ip(10, 1, 1, 1);
    fib_result res{};
    EXPECT_EQ(__fib_lookup(&init_net, &fl, &res, 0), 0);
    EXPECT_EQ(atomic_read(&custom->refcount), refs);
    ASSERT_NE(res.fi, nullptr);
    fib_info_put(res.fi);
    // A suppressed result's reference goes with it: the default route, suppressed once and
    // then taken, holds the one reference of the result.
    fl.daddr = ip(172, 16, 0, 1);
    res = {};
    EXPECT_EQ(__fib_lookup(&init_net, &fl, &res, 0), 0);
    EXPECT_EQ(res.fi, fi);
    EXPECT_EQ(atomic_read(&fi->clntref), info_refs + 1);
    fib_info_put(res.fi);
}

struct event_listener {
    notifier_block nb{};
    std::vector<unsigned long> events;
    std::vector<int> families;
    static int call(notifier_block* nb, unsigned long event, void* ptr)
    {
        auto* l = container_of(nb, &event_listener::nb);
        l->events.push_back(event);
        l->families.push_back(static_cast<fib_notifier_info*>(ptr)->family);
        return NOTIFY_DONE;
    }
    event_listener() { nb.notifier_call = call; }
};

TEST_F(Ipv4Rules, NotifierReplaysRulesThenRoutesAndCountsEvents)
{
    rtnl_lock();
    ASSERT_EQ(fib4_notifier_init(&init_net), 0);
    EXPECT_EQ(fib4_notifier_init(&init_net), -EEXIST) << "one IPv4 family per namespace";
    rtnl_unlock();
    add_route(RT_TABLE_MAIN, 0x0a000000, 8);
    event_listener l;
    EXPECT_EQ(register_fib_notifier(&l.nb, nullptr), 0);  // takes RTNL itself
    EXPECT_EQ(l.events, (std::vector<unsigned long>{FIB_EVENT_RULE_ADD, FIB_EVENT_RULE_ADD, FIB_EVENT_RULE_ADD,
                                                    FIB_EVENT_ENTRY_ADD}))
        << "the routes after the rules";

    l.events.clear();
    l.families.clear();
    rtnl_lock();
    u32 before = init_net.ipv4.fib_seq;
    fib_notifier_info info{};
    info.netns = &init_net;
    EXPECT_EQ(fib4_notify_chain(&init_net, FIB_EVENT_ENTRY_ADD, &info), 0);
    EXPECT_EQ(init_net.ipv4.fib_seq, before + 1);
    EXPECT_EQ(fib4_notify_one(&l.nb, FIB_EVENT_ENTRY_DEL, &info), 0);
    EXPECT_EQ(init_net.ipv4.fib_seq, before + 1) << "one listener's event is not a change";
    EXPECT_EQ(l.events, (std::vector<unsigned long>{FIB_EVENT_ENTRY_ADD, FIB_EVENT_ENTRY_DEL}));
    EXPECT_EQ(l.families, (std::vector<int>{2, 2}));
    EXPECT_EQ(unregister_fib_notifier(&l.nb), 0);
    fib4_notifier_exit(&init_net);
    rtnl_unlock();
    rcu_barrier();
}

}  // namespace
}  // namespace varnu::fibtest
