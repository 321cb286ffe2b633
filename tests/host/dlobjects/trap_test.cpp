// Devlink packet traps: registration checks and their undo, groups made with their first
// trap and removed with their last, the trap and group messages, the set commands' action
// rules with their texts, and the counters that reports add to.
#include "devlink_fixture.h"

#include <varnu/skbuff.h>

#include <map>

namespace varnu::nltest {
namespace {

// Fixture that plays a driver with packet traps: its ops callbacks count and record each call on
// the fixture, reached through self. Cases compare these records with the notices from seen, to
// check both what the driver was asked to do and what listeners were told.
struct TrapTest : DevlinkTest {
    int init_calls = 0;
    int fini_calls = 0;
    int set_calls = 0;
    int group_inits = 0;
    const char* fail_init_of = nullptr;  // init_trap fails for this trap
    // Trap name and action of each set_trap_action call in call order, which is how the order of
    // the undo is checked.
    std::vector<std::pair<std::string, int>> actions;

    static TrapTest* self(devlink* d) { return static_cast<TrapTest*>(of(d)); }
    // Runs the base SetUp first and then fills the ops. The lambdas capture nothing, so that they
    // convert to plain function pointers, and find the fixture from the devlink argument.
    void SetUp() override
    {
        DevlinkTest::SetUp();
        ops.init_trap = [](devlink* d, const devlink_trap* t, void*) {
            self(d)->init_calls++;
            // Fails only for the trap named by fail_init_of; a null pointer there, the default,
            // lets all succeed. The call is counted before the outcome is known, so a failed init
            // counts too.
            return self(d)->fail_init_of && !strcmp(t->name, self(d)->fail_init_of) ? -EIO : 0;
        };
        ops.fini_trap = [](devlink* d, const devlink_trap*, void*) { self(d)->fini_calls++; };
        ops.set_trap_action = [](devlink* d, const devlink_trap* t, int action) {
            self(d)->set_calls++;
            self(d)->actions.push_back({t->name, action});
            return 0;
        };
        ops.init_trap_group = [](devlink* d, const devlink_trap_group*) {
            self(d)->group_inits++;
            return 0;
        };
    }
    // Passes the fixture as the private pointer, which can be read back from the trap item. The
    // unregistration is queued only on success and keeps the pointer t, so the array has to be
    // static.
    int reg(const devlink_trap* t, size_t n)
    {
        int err = devlink_traps_register(dl, t, n, this);
        if (!err)
            cleanups.push_back([this, t, n] { devlink_traps_unregister(dl, t, n); });
        return err;
    }
    // Announcements as (command, trap or group name).
    std::vector<std::pair<int, std::string>> seen()
    {
        // Reading the notices uses them up: a second call returns only what was sent since the
        // first.
        std::vector<std::pair<int, std::string>> out;
        for (auto& d : notes()) {
            // The command picks the attribute, because a trap's message carries its group's name
            // as well and would otherwise be mistaken for a group's.
            const tattr* name = d.find(d.cmd == DL_CMD_TRAP_NEW || d.cmd == DL_CMD_TRAP_DEL ? DL_ATTR_TRAP_NAME
                                                                                        : DL_ATTR_TRAP_GROUP_NAME);
            // A missing name becomes a question mark, which then shows up in the comparison
            // instead of a null pointer being followed.
            out.push_back({d.cmd, name ? name->str() : "?"});
        }
        return out;
    }
    // Returns packets first and bytes second. Without statistics it records a failure and returns
    // zeros, so the caller's comparison can still run.
    static std::pair<u64, u64> stats_of(const dmsg& d)
    {
        const tattr* st = d.find(DL_ATTR_STATS);
        EXPECT_NE(st, nullptr);
        if (!st)
            return {0, 0};
        EXPECT_TRUE(st->nested_flag);
        auto kids = st->kids();
        return {find_in(kids, DL_STATS_PACKETS)->u64v(), find_in(kids, DL_STATS_BYTES)->u64v()};
    }
};

// Generic groups, whose id and name have to match: 0 with l2_drops and 1 with l3_drops.
constexpr devlink_trap_group L2 = {"l2_drops", 0, true};
constexpr devlink_trap_group L3 = {"l3_drops", 1, true};

// Builds a generic trap with drop as its initial action. The type is a parameter because
// registration compares it with the one known for the id.
constexpr devlink_trap generic(u16 id, const char* name, u32 type, devlink_trap_group g = L2, u32 caps = 0)
{
    return {type, DL_TRAP_ACTION_DROP, true, id, name, g, caps};
}
// Builds a driver's own trap, which has type drop here; cases use ids from 20 up, clear of the
// generic range.
constexpr devlink_trap own(u16 id, const char* name, devlink_trap_group g = L2)
{
    return {DL_TRAP_TYPE_DROP, DL_TRAP_ACTION_DROP, false, id, name, g, 0};
}

TEST_F(TrapTest, RegistrationRefusesBadDeclarations)
{
    // The first rows spoil the trap and the later ones only its group, with a trap that is itself
    // acceptable. The last row has the same trap in a valid driver group, so the refusals before
    // it are due to the group.
    struct {
        const char* what;
        devlink_trap t;
        int err;
    } cases[] = {
        {"a driver trap with a generic name", own(20, "tail_drop"), -EEXIST},
        {"a generic trap of the wrong type", generic(7, "ttl_value_is_too_small", DL_TRAP_TYPE_DROP), -EINVAL},
        {"a generic id under another name", generic(8, "tail", DL_TRAP_TYPE_DROP), -EINVAL},
        {"a generic id past the table", generic(9, "x", DL_TRAP_TYPE_DROP), -EINVAL},
        {"a driver id in the generic range", own(3, "mine"), -EINVAL},
        {"no name", own(20, nullptr), -EINVAL},
        {"no group name", own(20, "mine", {nullptr, 9, false}), -EINVAL},
        {"a generic group of another name", own(20, "mine", {"l2", 0, true}), -EINVAL},
        {"a generic group id past the table", own(20, "mine", {"x", 3, true}), -EINVAL},
        {"a driver group in the generic range", own(20, "mine", {"mine", 1, false}), -EINVAL},
        {"a driver group with a generic name", own(20, "mine", {"buffer_drops", 5, false}), -EEXIST},
        {"a driver trap in a driver group", own(20, "mine", {"mine", 5, false}), 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        int err = devlink_traps_register(dl, &c.t, 1, this);
        EXPECT_EQ(err, c.err);
        if (!err)
            devlink_traps_unregister(dl, &c.t, 1);
        EXPECT_TRUE(list_empty(&dl->trap_list));
        // Groups are made on demand by a trap's registration, so a refusal must leave no empty
        // group behind either.
        EXPECT_TRUE(list_empty(&dl->trap_group_list));
    }
    // No init fails in this case, so equal counts mean that each trap the driver accepted was also
    // taken back.
    EXPECT_EQ(init_calls, fini_calls);
    ops.init_trap = nullptr;
    // The declaration is valid; only the missing init_trap callback makes the call fail.
    static const devlink_trap ok = own(20, "mine");
    EXPECT_EQ(devlink_traps_register(dl, &ok, 1, this), -EINVAL) << "a driver that cannot take traps";
}

TEST_F(TrapTest, AGroupComesWithItsFirstTrapAndGoesWithItsLast)
{
    static const devlink_trap traps[] = {
        generic(0, "source_mac_is_multicast", DL_TRAP_TYPE_DROP),
        generic(1, "vlan_tag_mismatch", DL_TRAP_TYPE_DROP),
    };
    // Called directly and not through reg, because the case does the unregistration itself and
    // looks at its effects.
    ASSERT_EQ(devlink_traps_register(dl, traps, 2, this), 0);
    // Both traps default to the L2 group, so the second finds it there and the driver is not asked
    // to set it up again.
    EXPECT_EQ(group_inits, 1);
    EXPECT_EQ(seen(), (std::vector<std::pair<int, std::string>>{{DL_CMD_TRAP_GROUP_NEW, "l2_drops"},
                                                                {DL_CMD_TRAP_NEW, "source_mac_is_multicast"},
                                                                {DL_CMD_TRAP_NEW, "vlan_tag_mismatch"}}));
    devlink_traps_unregister(dl, traps, 2);
    EXPECT_EQ(actions, (std::vector<std::pair<std::string, int>>{{"vlan_tag_mismatch", 0}, {"source_mac_is_multicast", 0}}))
        << "every trap turned to drop, last first, before removal";
    // The exact mirror of the registration: the group's delete follows that of its last trap, so
    // listeners do not see a trap whose group is already gone.
    EXPECT_EQ(seen(), (std::vector<std::pair<int, std::string>>{{DL_CMD_TRAP_DEL, "vlan_tag_mismatch"},
                                                                {DL_CMD_TRAP_DEL, "source_mac_is_multicast"},
                                                                {DL_CMD_TRAP_GROUP_DEL, "l2_drops"}}));
    EXPECT_EQ(fini_calls, 2);
}

TEST_F(TrapTest, AFailedInitUndoesTheCallsEarlierTraps)
{
    // Traps a and c share the L2 group while b has L3 to itself. When c fails, L2 is still held by
    // a and must outlive the removal of b.
    static const devlink_trap traps[] = {own(20, "a"), own(21, "b", L3), own(22, "c")};
    fail_init_of = "c";
    EXPECT_EQ(devlink_traps_register(dl, traps, 3, this), -EIO);
    EXPECT_TRUE(list_empty(&dl->trap_list));
    EXPECT_TRUE(list_empty(&dl->trap_group_list));
    // Trap c is not announced in either direction, as its init failed first. L3 goes right after
    // b, its only trap, and L2 after a.
    EXPECT_EQ(seen(), (std::vector<std::pair<int, std::string>>{{DL_CMD_TRAP_GROUP_NEW, "l2_drops"},
                                                                {DL_CMD_TRAP_NEW, "a"},
                                                                {DL_CMD_TRAP_GROUP_NEW, "l3_drops"},
                                                                {DL_CMD_TRAP_NEW, "b"},
                                                                {DL_CMD_TRAP_DEL, "b"},
                                                                {DL_CMD_TRAP_GROUP_DEL, "l3_drops"},
                                                                {DL_CMD_TRAP_DEL, "a"},
                                                                {DL_CMD_TRAP_GROUP_DEL, "l2_drops"}}));
}

TEST_F(TrapTest, TrapMessageCarriesTypeActionMetadataAndStatistics)
{
    static const devlink_trap traps[] = {generic(7, "ttl_value_is_too_small", DL_TRAP_TYPE_EXCEPTION, L3,
                                                 DL_TRAP_META_IN_PORT),
                                         own(20, "mine", L3)};
    ASSERT_EQ(reg(traps, 2), 0);
    // The first item is the TTL trap, the first one registered; its counters below confirm that
    // the reports went to it.
    devlink_trap_item* item = list_first_entry(&dl->trap_list, &devlink_trap_item::list);
    EXPECT_EQ(devlink_trap_ctx_priv(item), this);
    for (unsigned len : {60u, 1500u}) {
        skbuff* skb = alloc_skb(len, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        // alloc_skb only reserves room and leaves the length at zero. Without skb_put the byte
        // counter would have nothing to add.
        skb_put(skb, len);
        devlink_trap_report(dl, skb, item, nullptr);
        // The report only counts and does not take over the buffer, so the test frees it.
        kfree_skb(skb);
    }
    auto r = replies(ask(DL_CMD_TRAP_GET, str_attr(DL_ATTR_TRAP_NAME, "ttl_value_is_too_small")));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].cmd, DL_CMD_TRAP_NEW);
    // Compares the full list in order, so an attribute added, dropped or moved in the message
    // fails here.
    EXPECT_EQ(r[0].types(), (std::vector<int>{DL_ATTR_BUS_NAME, DL_ATTR_DEV_NAME, DL_ATTR_TRAP_GROUP_NAME,
                                              DL_ATTR_TRAP_NAME, DL_ATTR_TRAP_TYPE, DL_ATTR_GENERIC, DL_ATTR_TRAP_ACTION,
                                              DL_ATTR_TRAP_METADATA, DL_ATTR_STATS}));
    EXPECT_EQ(r[0].find(DL_ATTR_TRAP_TYPE)->u8v(), DL_TRAP_TYPE_EXCEPTION);
    const tattr* meta = r[0].find(DL_ATTR_TRAP_METADATA);
    EXPECT_TRUE(meta->nested_flag);
    // One capability bit was declared, so one metadata attribute is expected and not the whole
    // set.
    ASSERT_EQ(meta->kids().size(), 1u);
    EXPECT_EQ(meta->kids()[0].type, DL_TRAP_METADATA_IN_PORT);
    // Two packets of 60 and 1500 bytes make 1560.
    EXPECT_EQ(stats_of(r[0]), (std::pair<u64, u64>{2, 1560}));
    auto g = replies(ask(DL_CMD_TRAP_GROUP_GET, str_attr(DL_ATTR_TRAP_GROUP_NAME, "l3_drops")));
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].cmd, DL_CMD_TRAP_GROUP_NEW);
    EXPECT_NE(g[0].find(DL_ATTR_GENERIC), nullptr);
    // The group has counters of its own, to which the same reports are added. They equal the
    // trap's because the other trap in the group got no report.
    EXPECT_EQ(stats_of(g[0]), (std::pair<u64, u64>{2, 1560}));
    EXPECT_EQ(replies(dump(DL_CMD_TRAP_GET)).size(), 2u);
    EXPECT_EQ(replies(dump(DL_CMD_TRAP_GROUP_GET)).size(), 1u);
}

TEST_F(TrapTest, SetCommandsFollowTheActionRules)
{
    // With no trap registered the command is not supported at all; once traps exist, an unknown
    // name gives -ENOENT instead.
    EXPECT_EQ(status(DL_CMD_TRAP_GET, str_attr(DL_ATTR_TRAP_NAME, "mine")), -EOPNOTSUPP) << "no traps";
    EXPECT_EQ(status(DL_CMD_TRAP_GROUP_SET, str_attr(DL_ATTR_TRAP_GROUP_NAME, "l2_drops")), -EOPNOTSUPP);
    // The L3 group holds a non-drop trap and a drop trap, so one group command meets both rules;
    // the trap other is in L2 and should stay untouched.
    static const devlink_trap traps[] = {generic(7, "ttl_value_is_too_small", DL_TRAP_TYPE_EXCEPTION, L3),
                                         own(20, "mine", L3), own(21, "other")};
    ASSERT_EQ(reg(traps, 3), 0);
    auto trap = [](const char* n, int action) {
        return cat({str_attr(DL_ATTR_TRAP_NAME, n), u8_attr(DL_ATTR_TRAP_ACTION, u8(action))});
    };
    auto group = [](const char* n, int action) {
        return cat({str_attr(DL_ATTR_TRAP_GROUP_NAME, n), u8_attr(DL_ATTR_TRAP_ACTION, u8(action))});
    };
    // Each row gives the status, the exact ack text, empty when none is sent, and the number of
    // driver calls. Status 0 does not mean that the action changed: the non-drop row succeeds with
    // a text and no call, and a set without an action succeeds silently.
    struct {
        const char* what;
        u8 cmd;
        std::vector<u8> attrs;
        int err;
        const char* text;
        int driver_calls;
    } cases[] = {
        {"a non-drop trap's action is kept", DL_CMD_TRAP_SET, trap("ttl_value_is_too_small", 1), 0,
         "devlink: Cannot change action of non-drop traps. Skipping", 0},
        {"the current action again reaches the driver", DL_CMD_TRAP_SET, trap("mine", 0), 0, "", 1},
        {"a drop trap's action changes", DL_CMD_TRAP_SET, trap("mine", 1), 0, "", 1},
        {"an action past trap", DL_CMD_TRAP_SET, trap("mine", 2), -EINVAL, "devlink: Invalid trap action", 0},
        {"no action", DL_CMD_TRAP_SET, str_attr(DL_ATTR_TRAP_NAME, "mine"), 0, "", 0},
        {"an unknown trap", DL_CMD_TRAP_SET, trap("yours", 1), -ENOENT, "devlink: Device did not register this trap", 0},
        {"no trap name", DL_CMD_TRAP_GET, {}, -ENOENT, "devlink: Device did not register this trap", 0},
        {"a group action past trap", DL_CMD_TRAP_GROUP_SET, group("l3_drops", 2), -EINVAL, "devlink: Invalid trap action", 0},
        {"an unknown group", DL_CMD_TRAP_GROUP_GET, str_attr(DL_ATTR_TRAP_GROUP_NAME, "x"), -ENOENT,
         "devlink: Device did not register this trap group", 0},
        {"a group set reaches its drop traps only", DL_CMD_TRAP_GROUP_SET, group("l3_drops", 1), 0,
         "devlink: Cannot change action of non-drop traps. Skipping", 1},
    };
    // The rows share one set of registered traps and run in order, so the actions they set add up
    // to the state checked at the end.
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        set_calls = 0;
        std::string text;
        EXPECT_EQ(status(c.cmd, c.attrs, &text), c.err);
        EXPECT_EQ(text, c.text);
        // The group set gives 1 although its group has two traps: the exception trap is skipped
        // with a text and mine is set.
        EXPECT_EQ(set_calls, c.driver_calls);
    }
    // Reads the stored actions directly. Only mine moved from 0 to 1; the refused action 2 left no
    // trace, and the exception trap kept its drop action through both attempts.
    std::map<std::string, u32> now;
    for (devlink_trap_item* t : list_entries(&dl->trap_list, &devlink_trap_item::list))
        now[t->trap->name] = t->action;
    EXPECT_EQ(now, (std::map<std::string, u32>{{"ttl_value_is_too_small", 0}, {"mine", 1}, {"other", 0}}));
}

}  // namespace
}  // namespace varnu::nltest
