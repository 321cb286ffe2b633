// IPv6 policy rules: the fast path of a namespace without rules of its own, the selectors a
// rule matches on (source, destination, traffic class, mark), the actions that give special
// routes, a table with nothing for the flow passing the lookup on, a received packet's
// protocol and ports matched by a rule, and the rule messages
// (table creation, refusals, dump of the addresses, deletion by selectors); the FIB notifier's
// replay of the rules and entries to a new listener, and its events and sequence.
#include "fib6_fixture.h"

#include <net/fib6_rules.h>
#include <net/ipv6.h>
#include <varnu/notifier.h>

namespace varnu::fib6test {
namespace {

request rule_request(u16 type, u16 flags, u8 action, u32 table, rule_msg frh = {})
{
    frh.family = AF_INET6;
    frh.action = action;
    request r(type, u16(flags | NLM_F_ACK), &frh, sizeof(frh));
    if (table)
        r.word(RULEA_TABLE, table);
    return r;
}

// What a lookup gave: its error, and the table of the entry behind the route (0: a special
// route).
struct outcome {
    int err;
    u32 table;
    ipv6_route* rt;
};

struct flow_spec {
    const char* dst;
    const char* src = nullptr;
    u32 mark = 0;
    u8 tclass = 0;
};

class Fib6Rules : public Fib6Test {
protected:
    net_device* dev = nullptr;

    void SetUp() override
    {
        Fib6Test::SetUp();
        dev = up_device("v6f0");
    }

    void route(const char* dst, int len, u32 table)
    {
        in6_addr d = a6(dst);
        request r = route_request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, u8(len));
        r.attr(RTA_DST, &d, 16).word(RTA_OIF, u32(dev->ifindex)).word(RTA_TABLE, table);
        std::string text;
        ASSERT_EQ(sock->ack_of(r.done(), &text), 0) << dst << ": " << text;
    }

    outcome lookup(const flow_spec& f)
    {
        ipv6_flow fl6{};
        in6_addr d = a6(f.dst);
        memcpy(fl6.daddr, &d, 16);
        int flags = 0;
        if (f.src) {
            in6_addr s = a6(f.src);
            memcpy(fl6.saddr, &s, 16);
            flags |= lookup_flag_has_saddr;
        }
        fl6.mark = f.mark;
        fl6.flowlabel = cpu_to_be32(u32(f.tclass) << 20);
        dst* got = fib6_policy_lookup(&init_net, &fl6, nullptr, flags, ip6_pol_route_simple);
        ipv6_route* rt = ipv6_route_of(got);
        fib6_info* from = rt->from;
        outcome o{got->error, from ? from->fib6_table->tb6_id : 0, rt};
        dst_release(got);
        return o;
    }

    int add_rule(request r, std::string* text = nullptr) { return sock->ack_of(r.done(), text); }
};

TEST_F(Fib6Rules, FreshNamespaceTakesLocalThenMainWithoutRules)
{
    EXPECT_FALSE(st->fib6_has_custom_rules);
    route("2001:db8:5::", 64, RT6_TABLE_LOCAL);
    route("2001:db8::", 32, RT6_TABLE_MAIN);
    EXPECT_EQ(lookup({"2001:db8:5::1"}).table, RT6_TABLE_LOCAL) << "local is consulted first";
    EXPECT_EQ(lookup({"2001:db8:6::1"}).table, RT6_TABLE_MAIN);
    outcome none = lookup({"2001:db9::1"});
    EXPECT_EQ(none.rt, st->ip6_route_unreachable);
    EXPECT_EQ(none.err, -ENETUNREACH);

    // The two default rules are there, and are what a dump of a fresh namespace shows.
    int defaults = 0;
    for (fib_rule* r : list_entries(&st->fib6_rules_ops->rules_list, &fib_rule::list))
        defaults += fib6_rule_default(r);
    EXPECT_EQ(defaults, 2);
}

TEST_F(Fib6Rules, SelectorsSendMatchingFlowsToTheRulesTable)
{
    route("2001:db8:9::", 64, RT6_TABLE_MAIN);
    route("2001:db8:9::", 64, 100);
    struct rule_case {
        const char* name;
        rule_msg frh;
        const char* addr;  // the source or destination attribute, by the header's lengths
        u32 mark;
        flow_spec hit;
        flow_spec miss;
    } cases[] = {
        {"from 2001:db8::/32", {.src_len = 32}, "2001:db8::", 0, {"2001:db8:9::1", "2001:db8:77::1"},
         {"2001:db8:9::1", "2001:db9::1"}},
        {"to 2001:db8:9::/120", {.dst_len = 120}, "2001:db8:9::", 0, {"2001:db8:9::12"}, {"2001:db8:9::1:1"}},
        {"tclass 0x28", {.tos = 0x28}, nullptr, 0, {"2001:db8:9::1", nullptr, 0, 0x28},
         {"2001:db8:9::1", nullptr, 0, 0x29}},
        {"fwmark 7", {}, nullptr, 7, {"2001:db8:9::1", nullptr, 7}, {"2001:db8:9::1", nullptr, 8}},
    };
    for (rule_case& c : cases) {
        SCOPED_TRACE(c.name);
        request r = rule_request(RTM_RULE_ADD, NLM_F_CREATE, RULE_ACT_TO_TABLE, 100, c.frh);
        r.word(RULEA_PRIORITY, 100);
        in6_addr a = c.addr ? a6(c.addr) : in6_addr{};
        if (c.frh.src_len)
            r.attr(RULEA_SRC, &a, 16);
        if (c.frh.dst_len)
            r.attr(RULEA_DST, &a, 16);
        if (c.mark)
            r.word(RULEA_FWMARK, c.mark);
        std::string text;
        ASSERT_EQ(add_rule(r, &text), 0) << text;
        EXPECT_TRUE(st->fib6_has_custom_rules);
        EXPECT_EQ(lookup(c.hit).table, 100u);
        EXPECT_EQ(lookup(c.miss).table, RT6_TABLE_MAIN);

        request d = rule_request(RTM_RULE_DEL, 0, RULE_ACT_TO_TABLE, 100, c.frh);
        d.word(RULEA_PRIORITY, 100);
        if (c.frh.src_len)
            d.attr(RULEA_SRC, &a, 16);
        if (c.frh.dst_len)
            d.attr(RULEA_DST, &a, 16);
        if (c.mark)
            d.word(RULEA_FWMARK, c.mark);
        ASSERT_EQ(add_rule(d, &text), 0) << text;
        EXPECT_EQ(lookup(c.hit).table, RT6_TABLE_MAIN) << "the rule went with its delete";
    }
}

TEST_F(Fib6Rules, ActionsGiveTheirSpecialRoutes)
{
    route("2001:db8:9::", 64, RT6_TABLE_MAIN);
    struct {
        u8 action;
        ipv6_route* fib6_net_state::*special;
        int err;
    } cases[] = {
        {RULE_ACT_UNREACHABLE, &fib6_net_state::ip6_route_unreachable, -ENETUNREACH},
        {RULE_ACT_PROHIBIT, &fib6_net_state::ip6_route_prohibit, -EACCES},
        {RULE_ACT_BLACKHOLE, &fib6_net_state::ip6_route_blackhole, -EINVAL},
        {RULE_ACT_POLICY_FAILED, &fib6_net_state::ip6_route_policy_failed, -EACCES},
    };
    in6_addr to = a6("2001:db8:9::");
    for (auto& c : cases) {
        SCOPED_TRACE(int(c.action));
        rule_msg frh{.dst_len = 64};
        request r = rule_request(RTM_RULE_ADD, NLM_F_CREATE, c.action, 0, frh);
        r.word(RULEA_PRIORITY, 10).attr(RULEA_DST, &to, 16);
        std::string text;
        ASSERT_EQ(add_rule(r, &text), 0) << text;
        int refs = atomic_read(&(st->*c.special)->dst.refcnt);
        outcome o = lookup({"2001:db8:9::1"});
        EXPECT_EQ(o.rt, st->*c.special);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(atomic_read(&(st->*c.special)->dst.refcnt), refs) << "the reference handed out came back";
        EXPECT_EQ(lookup({"2001:db8:8::1"}).table, 0u) << "other destinations go on to main, which has nothing";
        request d = rule_request(RTM_RULE_DEL, 0, c.action, 0, frh);
        d.word(RULEA_PRIORITY, 10).attr(RULEA_DST, &to, 16);
        ASSERT_EQ(add_rule(d, &text), 0) << text;
    }
}

TEST_F(Fib6Rules, TableWithNothingForTheFlowPassesToTheNextRule)
{
    route("2001:db8:9::", 64, RT6_TABLE_MAIN);
    route("2001:db8:44::", 64, 100);  // table 100 exists but has nothing for 2001:db8:9::/64
    ASSERT_EQ(add_rule(rule_request(RTM_RULE_ADD, NLM_F_CREATE, RULE_ACT_TO_TABLE, 100).word(RULEA_PRIORITY, 5)), 0);
    EXPECT_EQ(lookup({"2001:db8:9::1"}).table, RT6_TABLE_MAIN);
    EXPECT_EQ(lookup({"2001:db8:44::1"}).table, 100u);
    outcome none = lookup({"2001:db9::1"});
    EXPECT_EQ(none.rt, st->ip6_route_unreachable) << "after the last rule";
    EXPECT_EQ(none.err, -ENETUNREACH);

    // The same through the table search that fills a result.
    ipv6_flow fl6{};
    in6_addr d = a6("2001:db8:9::1");
    memcpy(fl6.daddr, &d, 16);
    fib6_lookup_result res{};
    rcu_read_lock();
    EXPECT_EQ(fib6_policy_lookup_result(&init_net, 0, &fl6, &res, 0), 0);
    ASSERT_NE(res.f6i, nullptr);
    EXPECT_EQ(res.f6i->fib6_table->tb6_id, RT6_TABLE_MAIN);
    rcu_read_unlock();
}

TEST_F(Fib6Rules, MessagesCreateTheTableRefuseTableZeroAndDumpTheAddresses)
{
    ASSERT_EQ(fib6_get_table(&init_net, 300), nullptr);
    rule_msg frh{.src_len = 48};
    in6_addr from = a6("2001:db8:1::");
    request r = rule_request(RTM_RULE_ADD, NLM_F_CREATE, RULE_ACT_TO_TABLE, 300, frh);
    r.word(RULEA_PRIORITY, 1000).attr(RULEA_SRC, &from, 16);
    std::string text;
    ASSERT_EQ(add_rule(r, &text), 0) << text;
    EXPECT_NE(fib6_get_table(&init_net, 300), nullptr) << "the rule's table is made with it";

    EXPECT_EQ(add_rule(rule_request(RTM_RULE_ADD, NLM_F_CREATE, RULE_ACT_TO_TABLE, 0).word(RULEA_PRIORITY, 9), &text),
              -EINVAL);
    EXPECT_EQ(text, "Invalid table");
    in6_addr shortaddr{};
    request bad = rule_request(RTM_RULE_ADD, NLM_F_CREATE, RULE_ACT_TO_TABLE, 300, frh);
    bad.attr(RULEA_SRC, &shortaddr, 4);
    EXPECT_EQ(add_rule(bad), -EINVAL) << "a source of the wrong size";

    rule_msg q{};
    q.family = AF_INET6;
    ASSERT_GE(sock->send(request(RTM_RULE_QUERY, NLM_F_DUMP, &q, sizeof(q)).done()), 0);
    std::vector<u32> prios;
    bool saw_source = false;
    for (reply& m : sock->drain()) {
        if (m.hdr.msg_type != RTM_RULE_ADD)
            continue;
        rule_msg h;
        memcpy(&h, m.payload.data(), sizeof(h));
        EXPECT_EQ(h.family, AF_INET6);
        auto attrs = reply::attrs_in(m.payload.data() + sizeof(h), m.payload.size() - sizeof(h));
        prios.push_back(attrs.count(RULEA_PRIORITY) ? reply::word(attrs[RULEA_PRIORITY]) : 0);
        if (attrs.count(RULEA_SRC)) {
            EXPECT_EQ(h.src_len, 48);
            ASSERT_EQ(attrs[RULEA_SRC].size(), 16u);
            EXPECT_EQ(memcmp(attrs[RULEA_SRC].data(), &from, 16), 0);
            saw_source = true;
        }
    }
    EXPECT_EQ(prios, (std::vector<u32>{0, 1000, 0x7FFE}));
    EXPECT_TRUE(saw_source);

    // A delete names the rule by its selectors: another source length finds nothing.
    rule_msg other{.src_len = 64};
    request miss = rule_request(RTM_RULE_DEL, 0, RULE_ACT_TO_TABLE, 300, other);
    miss.attr(RULEA_SRC, &from, 16);
    EXPECT_EQ(add_rule(miss), -ENOENT);
    request del = rule_request(RTM_RULE_DEL, 0, RULE_ACT_TO_TABLE, 300, frh);
    del.attr(RULEA_SRC, &from, 16);
    EXPECT_EQ(add_rule(del), 0);
}

TEST_F(Fib6Rules, ReceivedPacketsMatchRulesOnProtocolAndPorts)
{
    route("2001:db8:9::", 64, RT6_TABLE_MAIN);
    route("2001:db8:9::", 64, 100);
    rule_port_range dns{53, 53};
    request r = rule_request(RTM_RULE_ADD, NLM_F_CREATE, RULE_ACT_TO_TABLE, 100);
    r.word(RULEA_PRIORITY, 50).byte(RULEA_IP_PROTO, IPPROTO_UDP).attr(RULEA_DPORT_RANGE, &dns, sizeof(dns));
    std::string text;
    ASSERT_EQ(add_rule(r, &text), 0) << text;
    EXPECT_EQ(st->fib6_rules_require_fldissect, 1);

    struct {
        u8 proto;
        u16 dport;
        u32 table;
    } cases[] = {
        {IPPROTO_UDP, 53, 100},
        {IPPROTO_UDP, 54, RT6_TABLE_MAIN},
        {IPPROTO_TCP, 53, RT6_TABLE_MAIN},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.proto) + " port " + std::to_string(c.dport));
        skbuff* skb = alloc_skb(128, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        skb->dev = dev;
        skb_reset_network_header(skb);
        auto* h = reinterpret_cast<ipv6_hdr*>(skb_put(skb, sizeof(ipv6_hdr)));
        memset(h, 0, sizeof(*h));
        h->ver_tc_flow = cpu_to_be32(6u << 28);
        h->nexthdr = c.proto;
        h->hop_limit = 64;
        h->payload_len = cpu_to_be16(8);
        h->saddr = a6("2001:db8:ff::1");
        h->daddr = a6("2001:db8:9::1");
        u16 ports[4] = {cpu_to_be16(1000), cpu_to_be16(c.dport), 0, 0};
        memcpy(skb_put(skb, sizeof(ports)), ports, sizeof(ports));
        ip6_route_input_set_dst(skb);
        ipv6_route* rt = ipv6_route_of(skb_dst(skb));
        ASSERT_NE(rt->from, nullptr);
        EXPECT_EQ(rt->from->fib6_table->tb6_id, c.table);
        kfree_skb(skb);
    }
}

struct event_listener {
    notifier_block nb{};
    std::vector<unsigned long> events;
    std::vector<fib6_info*> entries;  // of the IPv6 entry events, in order
    static int call(notifier_block* nb, unsigned long event, void* ptr)
    {
        auto* l = container_of(nb, &event_listener::nb);
        auto* info = static_cast<fib_notifier_info*>(ptr);
        EXPECT_EQ(info->family, AF_INET6);
        l->events.push_back(event);
        if (event <= FIB_EVENT_ENTRY_DEL)
            l->entries.push_back(reinterpret_cast<fib6_entry_notifier_info*>(info)->rt);
        return NOTIFY_DONE;
    }
    event_listener() { nb.notifier_call = call; }
};

TEST_F(Fib6Rules, NotifierReplaysTheRulesThenTheEntriesAndCountsChanges)
{
    route("2001:db8:9::", 64, RT6_TABLE_MAIN);
    ASSERT_EQ(add_rule(rule_request(RTM_RULE_ADD, NLM_F_CREATE, RULE_ACT_TO_TABLE, 100).word(RULEA_PRIORITY, 5)), 0);
    fib6_info* entry = entries_at("2001:db8:9::", 64).at(0);

    event_listener l;
    ASSERT_EQ(register_fib_notifier(&l.nb, nullptr), 0);
    EXPECT_EQ(l.events, (std::vector<unsigned long>{FIB_EVENT_RULE_ADD, FIB_EVENT_RULE_ADD, FIB_EVENT_RULE_ADD,
                                                    FIB_EVENT_ENTRY_ADD}))
        << "the rules, then the entries without the reject entry";
    EXPECT_EQ(l.entries, (std::vector<fib6_info*>{entry}));

    l.events.clear();
    l.entries.clear();
    rtnl_lock();
    unsigned before = fib6_notifier_seq(&init_net);
    rtnl_unlock();
    route("2001:db8:a::", 64, RT6_TABLE_MAIN);
    rtnl_lock();
    EXPECT_NE(fib6_notifier_seq(&init_net), before) << "a new entry is a change a replay must see";
    rtnl_unlock();
    ASSERT_EQ(l.entries.size(), 1u);
    EXPECT_EQ(l.entries[0], entries_at("2001:db8:a::", 64).at(0));
    EXPECT_EQ(unregister_fib_notifier(&l.nb), 0);
}

}  // namespace
}  // namespace varnu::fib6test
