// Policy rules through routing netlink with a test family: requests and their refusals (the
// engine's own size checks when a family's policy gives none), exclusive adds and delete
// matching, default priorities, goto targets that come and go, the actions a lookup carries
// out, device names bound as devices appear, and the listeners told of each change.
#include "rtnl_fixture.h"

#include <net/fib_rules.h>
#include <varnu/notifier.h>

namespace varnu::rtnltest {
namespace {

constexpr int TEST_FAMILY = 12;
constexpr int TEST_GROUP = 7;

// The family's rule: a destination prefix. Its lookups "find" a route of the prefix length
// that `route_len` gives for the table.
struct test_rule {
    fib_rule common;
    u32 dst;
    u8 dst_len;
};
struct test_flow {
    fib_rule_flow common;
    u32 dst;
};
struct test_result {
    u32 table;
    int prefix_len;
};

int route_len(u32 table)
{
    return table == 10 ? 0 : 24;
}

int test_match(fib_rule* rule, fib_rule_flow* flow, int)
{
    auto* r = reinterpret_cast<test_rule*>(rule);
    auto* f = reinterpret_cast<test_flow*>(flow);
    u32 mask = r->dst_len ? ~0u << (32 - r->dst_len) : 0;
    return ((f->dst ^ r->dst) & mask) == 0;
}
int test_action(fib_rule* rule, fib_rule_flow*, int, fib_lookup_arg* arg)
{
    switch (rule->action) {
    case RULE_ACT_TO_TABLE:
        if (rule->table == 99)
            return -EAGAIN;  // an empty table: go on
        static_cast<test_result*>(arg->result)->table = rule->table;
        static_cast<test_result*>(arg->result)->prefix_len = route_len(rule->table);
        return 0;
    case RULE_ACT_BLACKHOLE:
        return -EINVAL;
    case RULE_ACT_UNREACHABLE:
        return -ENETUNREACH;
    case RULE_ACT_PROHIBIT:
        return -EACCES;
    default:
        return -EINVAL;
    }
}
bool test_suppress(fib_rule* rule, int, fib_lookup_arg* arg)
{
    return rule->suppress_prefixlen >= 0 && static_cast<test_result*>(arg->result)->prefix_len <= rule->suppress_prefixlen;
}
int test_configure(fib_rule* rule, skbuff*, rule_msg* frh, nla_header** tb, nl_ext_ack*)
{
    auto* r = reinterpret_cast<test_rule*>(rule);
    r->dst_len = frh->dst_len;
    if (frh->dst_len)
        r->dst = be32_to_cpu(nla_read_u32(tb[RULEA_DST]));
    return 0;
}
int test_compare(fib_rule* rule, rule_msg* frh, nla_header** tb)
{
    auto* r = reinterpret_cast<test_rule*>(rule);
    if (frh->dst_len != r->dst_len)
        return 0;
    return !frh->dst_len || be32_to_cpu(nla_read_u32(tb[RULEA_DST])) == r->dst;
}
int test_fill(fib_rule* rule, skbuff* skb, rule_msg* frh)
{
    auto* r = reinterpret_cast<test_rule*>(rule);
    frh->dst_len = r->dst_len;
    return r->dst_len ? nla_put_word(skb, RULEA_DST, cpu_to_be32(r->dst)) : 0;
}

constexpr auto make_test_policy()
{
    struct table {
        nla_policy_entry e[RULEA_MAX + 1];
    } t{};
    t.e[RULEA_DST] = nla_policy_of(NLA_KIND_U32);
    return t;
}
constexpr auto test_policy = make_test_policy();

fib_rule_family_ops test_template()
{
    fib_rule_family_ops t{};
    t.family = TEST_FAMILY;
    t.rule_size = sizeof(test_rule);
    t.addr_size = 4;
    t.action = test_action;
    t.suppress = test_suppress;
    t.match = test_match;
    t.configure = test_configure;
    t.compare = test_compare;
    t.fill = test_fill;
    t.nlgroup = TEST_GROUP;
    t.policy = test_policy.e;
    return t;
}

// One rule as a dump shows it.
struct shown_rule {
    rule_msg hdr{};
    std::map<int, std::vector<u8>> a;
    u32 priority() const { return a.count(RULEA_PRIORITY) ? reply::word(a.at(RULEA_PRIORITY)) : 0; }
    u32 table() const { return reply::word(a.at(RULEA_TABLE)); }
};

// A rule request of the test family.
request rule_request(u16 type, u16 flags, u8 action, u8 table = 0, rule_msg frh = {})
{
    frh.family = frh.family ? frh.family : TEST_FAMILY;
    frh.action = action;
    frh.table = table;
    return request(type, u16(flags | NLM_F_ACK), &frh, sizeof(frh));
}

class FibRulesTest : public RtnlTest {
protected:
    fib_rule_family_ops* ops = nullptr;
    std::optional<route_socket> sock;
    route_socket* sp = nullptr;

    static void SetUpTestSuite()
    {
        RtnlTest::SetUpTestSuite();
        static const bool started = [] {
            if (fib_notifier_start() || fib_rules_start())
                return false;
            // One registration and its removal first: what their first run sets up for good
            // (the deferred-free machinery behind them) goes before any case counts.
            fib_rule_family_ops t = test_template();
            rtnl_lock();
            fib_rule_family_ops* ops = fib_rules_register(&t, &init_net);
            if (!IS_ERR(ops))
                fib_rules_unregister(ops);
            rtnl_unlock();
            rcu_barrier();
            return !IS_ERR(ops);
        }();
        ASSERT_TRUE(started);
    }
    void SetUp() override
    {
        RtnlTest::SetUp();
        sp = &sock.emplace();
        s().option(NLO_EXTENDED_ACKS, 1);
        fib_rule_family_ops t = test_template();
        rtnl_lock();
        ops = fib_rules_register(&t, &init_net);
        rtnl_unlock();
        ASSERT_FALSE(IS_ERR(ops));
    }
    void TearDown() override
    {
        rtnl_lock();
        fib_rules_unregister(ops);
        rtnl_unlock();
        rcu_barrier();
        delete_links();
        sock.reset();
        // The socket's release frees in stages: a grace period, deferred work, another.
        rcu_barrier();
        workqueue_host_run_pending();
        rcu_barrier();
        RtnlTest::TearDown();
    }

    route_socket& s() { return *sp; }
    int add(request r, std::string* text = nullptr) { return s().ack_of(r.done(), text); }
    int add_rule(u32 priority, u8 action, u32 table, u32 goto_target = 0)
    {
        request r = rule_request(RTM_RULE_ADD, NLM_F_CREATE, action);
        r.word(RULEA_PRIORITY, priority);
        if (table)
            r.word(RULEA_TABLE, table);
        if (goto_target)
            r.word(RULEA_GOTO, goto_target);
        return add(r);
    }
    int del_rule(u32 priority)
    {
        request r = rule_request(RTM_RULE_DEL, 0, 0);
        r.word(RULEA_PRIORITY, priority);
        return add(r);
    }
    std::vector<shown_rule> dump(int family = TEST_FAMILY)
    {
        rule_msg frh{};
        frh.family = u8(family);
        EXPECT_GE(s().send(request(RTM_RULE_QUERY, NLM_F_DUMP, &frh, sizeof(frh)).done()), 0);
        std::vector<shown_rule> out;
        for (reply& r : s().drain()) {
            if (r.hdr.msg_type != RTM_RULE_ADD)
                continue;
            EXPECT_TRUE(r.hdr.msg_flags & NLM_F_MULTI);
            shown_rule sr;
            memcpy(&sr.hdr, r.payload.data(), sizeof(sr.hdr));
            sr.a = reply::attrs_in(r.payload.data() + sizeof(rule_msg), r.payload.size() - sizeof(rule_msg));
            out.push_back(sr);
        }
        return out;
    }
    std::vector<u32> priorities()
    {
        std::vector<u32> p;
        for (const shown_rule& r : dump())
            p.push_back(r.priority());
        return p;
    }
    // The lookup's result: the error, and the table chosen.
    std::pair<int, u32> lookup(u32 dst, int iif = 0, u32 mark = 0, u32 uid = 0)
    {
        test_flow fl{};
        fl.common.iif = iif;
        fl.common.mark = mark;
        fl.common.uid = kuid_t{uid};
        fl.dst = dst;
        test_result res{};
        fib_lookup_arg arg{};
        arg.result = &res;
        arg.flags = FIB_LOOKUP_NOREF;
        int err = fib_rules_lookup(ops, &fl.common, 0, &arg);
        return {err, err ? 0 : res.table};
    }
};

TEST_F(FibRulesTest, RuleWithoutPriorityGoesBeforeTheSecondRule)
{
    rtnl_lock();
    fib_rules_unregister(ops);
    fib_rule_family_ops t = test_template();
    ops = fib_rules_register(&t, &init_net);
    rtnl_unlock();
    ASSERT_FALSE(IS_ERR(ops));
    ASSERT_EQ(fib_default_rule_add(ops, 0, 255, 0), 0);
    ASSERT_EQ(fib_default_rule_add(ops, 32766, 254, 0), 0);
    ASSERT_EQ(fib_default_rule_add(ops, 32767, 253, 0), 0);
    EXPECT_EQ(add(rule_request(RTM_RULE_ADD, NLM_F_CREATE, RULE_ACT_TO_TABLE, 5)), 0);
    EXPECT_EQ(priorities(), (std::vector<u32>{0, 32765, 32766, 32767}));
    std::vector<shown_rule> rules = dump();
    ASSERT_EQ(rules.size(), 4u);
    EXPECT_EQ(rules[0].a[RULEA_PROTOCOL], std::vector<u8>{2}) << "default rules are the kernel's";
    EXPECT_EQ(rules[1].table(), 5u);
    EXPECT_EQ(rules[1].hdr.table, 5);
}

TEST_F(FibRulesTest, RequestRefusals)
{
    struct row {
        const char* name;
        u8 action;
        rule_msg frh;
        void (*attrs)(request& r);
        int error;
        const char* text;
    } rows[] = {
        {"unknown family", RULE_ACT_TO_TABLE, {.family = 44}, [](request&) {}, -EAFNOSUPPORT,
         "Rule family not supported"},
        {"source length without source", RULE_ACT_TO_TABLE, {.src_len = 8}, [](request&) {}, -EINVAL,
         "Invalid source address"},
        {"destination prefix too long", RULE_ACT_TO_TABLE, {.dst_len = 33}, [](request& r) { r.word(RULEA_DST, 0); },
         -EINVAL, "Invalid dst address"},
        {"goto without target", RULE_ACT_GOTO, {}, [](request& r) { r.word(RULEA_PRIORITY, 10); }, -EINVAL,
         "Missing goto target for action goto"},
        {"target for another action", RULE_ACT_TO_TABLE, {}, [](request& r) { r.word(RULEA_GOTO, 20); }, -EINVAL,
         "Unexpected goto"},
        {"backward goto", RULE_ACT_GOTO, {}, [](request& r) { r.word(RULEA_PRIORITY, 20).word(RULEA_GOTO, 20); },
         -EINVAL, "Backward goto not supported"},
        {"l3mdev", RULE_ACT_TO_TABLE, {}, [](request& r) { r.byte(RULEA_L3MDEV, 1); }, -EINVAL,
         "l3mdev support is not enabled in kernel"},
        {"source port zero", RULE_ACT_TO_TABLE, {},
         [](request& r) {
             rule_port_range p{0, 80};
             r.attr(RULEA_SPORT_RANGE, &p, sizeof(p));
         },
         -EINVAL, "Invalid sport range"},
        {"destination port 65535", RULE_ACT_TO_TABLE, {},
         [](request& r) {
             rule_port_range p{10, 65535};
             r.attr(RULEA_DPORT_RANGE, &p, sizeof(p));
         },
         -EINVAL, "Invalid dport range"},
        {"user range reversed", RULE_ACT_TO_TABLE, {},
         [](request& r) {
             rule_uid_range u{100, 50};
             r.attr(RULEA_UID_RANGE, &u, sizeof(u));
         },
         -EINVAL, "Invalid uid range"},
        {"short destination by the family's policy", RULE_ACT_TO_TABLE, {.dst_len = 8},
         [](request& r) { r.byte(RULEA_DST, 1); }, -EINVAL, "Error parsing msg"},
    };
    for (const row& c : rows) {
        request r = rule_request(RTM_RULE_ADD, NLM_F_CREATE, c.action, 0, c.frh);
        c.attrs(r);
        std::string text;
        EXPECT_EQ(add(r, &text), c.error) << c.name;
        EXPECT_EQ(text, c.text) << c.name;
    }
    std::string text;
    std::vector<u8> short_msg = request(RTM_RULE_ADD, NLM_F_ACK, "\x0c\0\0\0", 4).done();
    EXPECT_EQ(s().ack_of(short_msg, &text), -EINVAL);
    EXPECT_EQ(text, "Invalid msg length");
    EXPECT_TRUE(dump().empty()) << "no refused request left a rule";
}

// A family whose policy says nothing of the generic attributes: the engine still refuses one
// shorter than what it reads, instead of reading past it.
TEST_F(FibRulesTest, ShortGenericAttributeIsRefusedWhateverTheFamilyPolicy)
{
    rtnl_lock();
    fib_rules_unregister(ops);
    fib_rule_family_ops t = test_template();
    t.policy = nullptr;
    ops = fib_rules_register(&t, &init_net);
    rtnl_unlock();
    ASSERT_FALSE(IS_ERR(ops));
    struct row {
        const char* name;
        u16 type;
        size_t len;
    } rows[] = {
        {"priority of one byte", RULEA_PRIORITY, 1},
        {"table of two bytes", RULEA_TABLE, 2},
        {"goto of one byte", RULEA_GOTO, 1},
        {"mark of three bytes", RULEA_FWMARK, 3},
        {"tunnel id of four bytes", RULEA_TUN_ID, 4},
        {"user range of four bytes", RULEA_UID_RANGE, 4},
        {"port range of two bytes", RULEA_SPORT_RANGE, 2},
        {"suppress length of one byte", RULEA_SUPPRESS_PREFIXLEN, 1},
    };
    for (const row& c : rows) {
        u8 bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        request r = rule_request(RTM_RULE_ADD, NLM_F_CREATE, RULE_ACT_TO_TABLE, 3);
        r.attr(c.type, bytes, c.len);
        std::string text;
        EXPECT_EQ(add(r, &text), -EINVAL) << c.name;
        EXPECT_EQ(text, "Error parsing msg") << c.name;
        request d = rule_request(RTM_RULE_DEL, 0, 0);
        d.attr(c.type, bytes, c.len);
        EXPECT_EQ(add(d), -EINVAL) << c.name << " (delete)";
    }
    EXPECT_TRUE(dump().empty());
    // The same attributes at their sizes pass.
    EXPECT_EQ(add_rule(7, RULE_ACT_TO_TABLE, 3), 0);
}

TEST_F(FibRulesTest, RegistrationRefusesIncompleteAndRepeatedFamilies)
{
    fib_rule_family_ops t = test_template();
    rtnl_lock();
    EXPECT_EQ(PTR_ERR(fib_rules_register(&t, &init_net)), -EEXIST);
    t.family = TEST_FAMILY + 1;
    t.rule_size = sizeof(fib_rule) - 1;
    EXPECT_EQ(PTR_ERR(fib_rules_register(&t, &init_net)), -EINVAL);
    t.rule_size = sizeof(test_rule);
    t.compare = nullptr;
    EXPECT_EQ(PTR_ERR(fib_rules_register(&t, &init_net)), -EINVAL);
    rtnl_unlock();
}

TEST_F(FibRulesTest, ExclusiveAddAndDeleteMatching)
{
    ASSERT_EQ(add_rule(100, RULE_ACT_TO_TABLE, 10), 0);
    request dup = rule_request(RTM_RULE_ADD, NLM_F_CREATE | NLM_F_EXCL, RULE_ACT_TO_TABLE);
    dup.word(RULEA_PRIORITY, 100).word(RULEA_TABLE, 10);
    EXPECT_EQ(add(dup), -EEXIST);
    request other = rule_request(RTM_RULE_ADD, NLM_F_CREATE | NLM_F_EXCL, RULE_ACT_TO_TABLE);
    other.word(RULEA_PRIORITY, 100).word(RULEA_TABLE, 11);
    EXPECT_EQ(add(other), 0) << "another table is another rule";
    EXPECT_EQ(add_rule(100, RULE_ACT_TO_TABLE, 10), 0) << "without the exclusive flag a copy is added";
    EXPECT_EQ(priorities(), (std::vector<u32>{100, 100, 100}));

    // A delete naming only the table removes the first rule of that table.
    request by_table = rule_request(RTM_RULE_DEL, 0, 0);
    by_table.word(RULEA_TABLE, 11);
    EXPECT_EQ(add(by_table), 0);
    for (const shown_rule& r : dump())
        EXPECT_EQ(r.table(), 10u);
    EXPECT_EQ(del_rule(300), -ENOENT);
    EXPECT_EQ(del_rule(100), 0);
    EXPECT_EQ(del_rule(100), 0);
    EXPECT_EQ(del_rule(100), -ENOENT);

    request perm = rule_request(RTM_RULE_ADD, NLM_F_CREATE, RULE_ACT_TO_TABLE, 0, {.flags = RULE_PERMANENT});
    perm.word(RULEA_PRIORITY, 5).word(RULEA_TABLE, 3);
    ASSERT_EQ(add(perm), 0);
    EXPECT_EQ(del_rule(5), -EPERM);
}

TEST_F(FibRulesTest, GotoTargetsResolveAndReresolve)
{
    ASSERT_EQ(add_rule(100, RULE_ACT_GOTO, 0, 200), 0);
    std::vector<shown_rule> rules = dump();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_TRUE(rules[0].hdr.flags & RULE_UNRESOLVED);
    EXPECT_EQ(lookup(1).first, -ESRCH) << "an unresolved goto is skipped";

    ASSERT_EQ(add_rule(150, RULE_ACT_TO_TABLE, 15), 0);
    ASSERT_EQ(add_rule(200, RULE_ACT_TO_TABLE, 20), 0);
    ASSERT_EQ(add_rule(200, RULE_ACT_TO_TABLE, 21), 0);
    EXPECT_FALSE(dump()[0].hdr.flags & RULE_UNRESOLVED);
    EXPECT_EQ(lookup(1), std::make_pair(0, 20u)) << "the goto skips priority 150";

    request first200 = rule_request(RTM_RULE_DEL, 0, 0);
    first200.word(RULEA_PRIORITY, 200).word(RULEA_TABLE, 20);
    ASSERT_EQ(add(first200), 0);
    EXPECT_EQ(lookup(1), std::make_pair(0, 21u)) << "re-pointed at the next rule of the same priority";
    ASSERT_EQ(del_rule(200), 0);
    EXPECT_TRUE(dump()[0].hdr.flags & RULE_UNRESOLVED);
    EXPECT_EQ(lookup(1), std::make_pair(0, 15u)) << "unresolved again: skipped, the next rule decides";
    ASSERT_EQ(add_rule(200, RULE_ACT_TO_TABLE, 22), 0);
    EXPECT_EQ(lookup(1), std::make_pair(0, 22u));
}

TEST_F(FibRulesTest, LookupCarriesOutActionsInOrder)
{
    struct row {
        const char* name;
        u8 action;
        int error;
    } rows[] = {
        {"blackhole", RULE_ACT_BLACKHOLE, -EINVAL},
        {"unreachable", RULE_ACT_UNREACHABLE, -ENETUNREACH},
        {"prohibit", RULE_ACT_PROHIBIT, -EACCES},
    };
    for (const row& c : rows) {
        ASSERT_EQ(add_rule(10, RULE_ACT_NOP, 0), 0);
        ASSERT_EQ(add_rule(20, RULE_ACT_TO_TABLE, 99), 0);  // an empty table: the walk goes on
        ASSERT_EQ(add_rule(30, c.action, 0), 0);
        ASSERT_EQ(add_rule(40, RULE_ACT_TO_TABLE, 40), 0);
        EXPECT_EQ(lookup(1).first, c.error) << c.name;
        ASSERT_EQ(del_rule(30), 0);
        EXPECT_EQ(lookup(1), std::make_pair(0, 40u)) << c.name;
        for (u32 p : {10u, 20u, 40u})
            ASSERT_EQ(del_rule(p), 0);
    }
}

TEST_F(FibRulesTest, SelectorsAndSuppression)
{
    // A mark under a mask, a user range, a destination prefix of the family.
    request marked = rule_request(RTM_RULE_ADD, NLM_F_CREATE, RULE_ACT_TO_TABLE, 1);
    marked.word(RULEA_PRIORITY, 10).word(RULEA_FWMARK, 0x10).word(RULEA_FWMASK, 0xf0);
    ASSERT_EQ(add(marked), 0);
    request users = rule_request(RTM_RULE_ADD, NLM_F_CREATE, RULE_ACT_TO_TABLE, 2);
    rule_uid_range u{1000, 1999};
    users.word(RULEA_PRIORITY, 20).attr(RULEA_UID_RANGE, &u, sizeof(u));
    ASSERT_EQ(add(users), 0);
    request prefix = rule_request(RTM_RULE_ADD, NLM_F_CREATE, RULE_ACT_TO_TABLE, 3, {.dst_len = 8});
    prefix.word(RULEA_PRIORITY, 30).word(RULEA_DST, cpu_to_be32(0x0a000000));
    ASSERT_EQ(add(prefix), 0);
    // The default route of table 10 is suppressed for prefixes up to /0.
    request suppressed = rule_request(RTM_RULE_ADD, NLM_F_CREATE, RULE_ACT_TO_TABLE, 10);
    suppressed.word(RULEA_PRIORITY, 40).word(RULEA_SUPPRESS_PREFIXLEN, 0);
    ASSERT_EQ(add(suppressed), 0);
    ASSERT_EQ(add_rule(50, RULE_ACT_TO_TABLE, 50), 0);

    struct row {
        const char* name;
        u32 dst, mark, uid;
        u32 table;
    } rows[] = {
        {"mark within the mask", 0xc0000001, 0x1f, 0, 1},
        {"mark outside the mask", 0xc0000001, 0x20, 0, 50},
        {"user in range", 0xc0000001, 0, 1500, 2},
        {"user past the range", 0xc0000001, 0, 2000, 50},
        {"destination in the prefix", 0x0a010203, 0, 0, 3},
    };
    for (const row& c : rows)
        EXPECT_EQ(lookup(c.dst, 0, c.mark, c.uid), std::make_pair(0, c.table)) << c.name;

    std::vector<shown_rule> rules = dump();
    ASSERT_EQ(rules.size(), 5u);
    EXPECT_EQ(reply::word(rules[0].a[RULEA_FWMASK]), 0xf0u);
    rule_uid_range shown{};
    memcpy(&shown, rules[1].a[RULEA_UID_RANGE].data(), sizeof(shown));
    EXPECT_EQ(shown.start, 1000u);
    EXPECT_EQ(shown.end, 1999u);
    EXPECT_EQ(rules[2].hdr.dst_len, 8);
    EXPECT_EQ(s32(reply::word(rules[3].a[RULEA_SUPPRESS_PREFIXLEN])), 0);
    EXPECT_EQ(s32(reply::word(rules[4].a[RULEA_SUPPRESS_PREFIXLEN])), -1);
}

TEST_F(FibRulesTest, DeviceNamesBindAsDevicesComeAndGo)
{
    request inverted = rule_request(RTM_RULE_ADD, NLM_F_CREATE, RULE_ACT_TO_TABLE, 7, {.flags = RULE_INVERT});
    inverted.word(RULEA_PRIORITY, 10).str(RULEA_IIFNAME, "ghost0");
    ASSERT_EQ(add(inverted), 0);
    ASSERT_EQ(add_rule(20, RULE_ACT_TO_TABLE, 20), 0);
    std::vector<shown_rule> rules = dump();
    EXPECT_TRUE(rules[0].hdr.flags & RULE_IIF_DETACHED);
    EXPECT_EQ(reply::text(rules[0].a[RULEA_IIFNAME]), "ghost0");
    // Bound to no device: no flow comes from index -1, so the inverted rule takes them all.
    EXPECT_EQ(lookup(1, 1), std::make_pair(0, 7u));

    new_simeth(s(), "ghost0");
    net_device* dev = dev_named("ghost0");
    ASSERT_NE(dev, nullptr);
    EXPECT_FALSE(dump()[0].hdr.flags & RULE_IIF_DETACHED);
    EXPECT_EQ(lookup(1, dev->ifindex), std::make_pair(0, 20u)) << "inverted: not from ghost0";
    EXPECT_EQ(lookup(1, 1), std::make_pair(0, 7u)) << "inverted: from every other device";

    delete_links();
    EXPECT_TRUE(dump()[0].hdr.flags & RULE_IIF_DETACHED);
}

struct refusing_listener {
    notifier_block nb;
    int adds = 0;
    int dels = 0;
    int refuse = 0;
};
refusing_listener listener;

int listener_event(notifier_block*, unsigned long event, void* ptr)
{
    auto* info = static_cast<fib_notifier_info*>(ptr);
    if (info->family != TEST_FAMILY)
        return NOTIFY_DONE;
    if (event == FIB_EVENT_RULE_ADD) {
        listener.adds++;
        return notifier_from_errno(listener.refuse);
    }
    if (event == FIB_EVENT_RULE_DEL)
        listener.dels++;
    return NOTIFY_DONE;
}

TEST_F(FibRulesTest, ListenersAreToldAndMayRefuseAnAdd)
{
    listener = {};
    listener.nb.notifier_call = listener_event;
    ASSERT_EQ(register_fib_notifier(&listener.nb, nullptr), 0);
    route_socket watcher(1u << (TEST_GROUP - 1));
    rtnl_lock();
    unsigned seq = fib_rules_seq_read(&init_net, TEST_FAMILY);
    rtnl_unlock();

    ASSERT_EQ(add_rule(10, RULE_ACT_TO_TABLE, 1), 0);
    listener.refuse = -EBUSY;
    EXPECT_EQ(add_rule(20, RULE_ACT_TO_TABLE, 2), -EBUSY);
    listener.refuse = 0;
    ASSERT_EQ(del_rule(10), 0);
    EXPECT_EQ(listener.adds, 2);
    EXPECT_EQ(listener.dels, 1);
    EXPECT_TRUE(dump().empty()) << "the refused rule was not added";
    rtnl_lock();
    EXPECT_EQ(fib_rules_seq_read(&init_net, TEST_FAMILY), seq + 3);
    rtnl_unlock();

    std::vector<int> types;
    for (reply& r : watcher.drain())
        types.push_back(r.hdr.msg_type);
    EXPECT_EQ(types, (std::vector<int>{RTM_RULE_ADD, RTM_RULE_DEL}));
    EXPECT_EQ(unregister_fib_notifier(&listener.nb), 0);
}

TEST_F(FibRulesTest, StrictDumpChecksTheHeader)
{
    s().option(NLO_STRICT_GETS, 1);
    struct row {
        const char* name;
        rule_msg frh;
        size_t len;
        const char* text;
    } rows[] = {
        {"short", {.family = TEST_FAMILY}, 4, "Invalid header for fib rule dump request"},
        {"table set", {.family = TEST_FAMILY, .table = 3}, sizeof(rule_msg),
         "Invalid values in header for fib rule dump request"},
        {"data after", {.family = TEST_FAMILY}, sizeof(rule_msg) + 4,
         "Invalid data after header in fib rule dump request"},
    };
    for (const row& c : rows) {
        u8 buf[sizeof(rule_msg) + 4] = {};
        memcpy(buf, &c.frh, sizeof(c.frh));
        std::string text;
        EXPECT_EQ(s().ack_of(request(RTM_RULE_QUERY, NLM_F_DUMP | NLM_F_ACK, buf, c.len).done(), &text), -EINVAL)
            << c.name;
        EXPECT_EQ(text, c.text) << c.name;
    }
    ASSERT_EQ(add_rule(10, RULE_ACT_TO_TABLE, 1), 0);
    EXPECT_EQ(dump().size(), 1u);
    EXPECT_EQ(dump(0).size(), 1u) << "family 0 dumps every family";
}

}  // namespace
}  // namespace varnu::rtnltest
