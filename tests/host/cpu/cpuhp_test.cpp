// Processor hotplug states on the one always-online processor: fixed and dynamic state
// allocation with its limits, start-up callbacks run at registration and tear-down at
// removal, failures that undo the registration, multi-instance nodes, the
// online mask and count, and the "mitigations" option.
#include <gtest/gtest.h>

#include <vector>

#include <varnu/cpuhotplug.h>
#include <varnu/cpumask.h>
#include <varnu/errno.h>

#include <host_console.h>
#include <host_hooks.h>

using namespace varnu;

namespace {

std::vector<int> calls;  // +state for a start-up, -state for a tear-down (single states)
int fail_startup_with;

int startup_at(unsigned cpu) { calls.push_back(int(cpu) + 1000); return fail_startup_with; }
int teardown_at(unsigned cpu) { calls.push_back(-(int(cpu) + 1000)); return 0; }

struct node {
    hlist_link link;
    int id;
    bool fails;
};
std::vector<int> node_calls;  // +id start-up, -id tear-down

int node_startup(unsigned, hlist_link* l)
{
    auto* n = reinterpret_cast<node*>(l);
    node_calls.push_back(n->id);
    return n->fails ? -EIO : 0;
}
int node_teardown(unsigned, hlist_link* l)
{
    node_calls.push_back(-reinterpret_cast<node*>(l)->id);
    return 0;
}

class Hotplug : public ::testing::Test {
protected:
    void SetUp() override
    {
        cpuhp_test_reset();
        calls.clear();
        node_calls.clear();
        fail_startup_with = 0;
    }
    void TearDown() override { cpuhp_test_reset(); }

    static int setup(int state, const char* name, bool invoke = true, bool multi = false)
    {
        return multi ? __cpuhp_setup_state(state, name, invoke,
                                           reinterpret_cast<void*>(node_startup),
                                           reinterpret_cast<void*>(node_teardown), true)
                     : __cpuhp_setup_state(state, name, invoke,
                                           reinterpret_cast<void*>(startup_at),
                                           reinterpret_cast<void*>(teardown_at), false);
    }
};

TEST_F(Hotplug, DynamicOnlineStatesAreHandedOutUntilTheRangeIsFull)
{
    int first = setup(CPUHP_AP_ONLINE_DYN, "a", false);
    int second = setup(CPUHP_AP_ONLINE_DYN, "b", false);
    EXPECT_EQ(first, CPUHP_AP_ONLINE_DYN);
    EXPECT_EQ(second, CPUHP_AP_ONLINE_DYN + 1);
    for (int s = second + 1; s <= CPUHP_AP_ONLINE_DYN_END; s++)
        ASSERT_EQ(setup(CPUHP_AP_ONLINE_DYN, "more", false), s);
    host::console_capture log;
    EXPECT_EQ(setup(CPUHP_AP_ONLINE_DYN, "one too many", false), -ENOSPC);
    EXPECT_TRUE(log.has("No more dynamic states available for CPU hotplug")) << log.text();
    // The preparation range is separate, and a freed state is handed out again.
    EXPECT_EQ(setup(CPUHP_BP_PREPARE_DYN, "prep", false), CPUHP_BP_PREPARE_DYN);
    __cpuhp_remove_state(second, false);
    EXPECT_EQ(setup(CPUHP_AP_ONLINE_DYN, "again", false), second);
}

TEST_F(Hotplug, FixedStatesAreRefusedWhenTakenOrOutOfRange)
{
    EXPECT_EQ(setup(100, "first", false), 0);
    EXPECT_EQ(setup(100, "second", false), -EBUSY);
    EXPECT_EQ(setup(CPUHP_OFFLINE, "x"), -EINVAL);
    EXPECT_EQ(setup(CPUHP_ONLINE, "x"), -EINVAL);
    EXPECT_EQ(setup(50, nullptr), -EINVAL);
    EXPECT_TRUE(calls.empty());
    // The existing entry was kept: removing it with invoke runs its tear-down.
    __cpuhp_remove_state(100, true);
    EXPECT_EQ(calls, (std::vector<int>{-1000}));
}

TEST_F(Hotplug, InvokeRunsStartupAtOnceAndRemovalRunsTeardown)
{
    EXPECT_EQ(setup(120, "inv"), 0);
    EXPECT_EQ(calls, (std::vector<int>{1000}));  // processor 0
    __cpuhp_remove_state(120, true);
    EXPECT_EQ(calls, (std::vector<int>{1000, -1000}));
    // Without invoke neither runs.
    calls.clear();
    EXPECT_EQ(setup(120, "quiet", false), 0);
    __cpuhp_remove_state(120, false);
    EXPECT_TRUE(calls.empty());
}

TEST_F(Hotplug, StartupBeyondTheProcessorsStateIsNotRun)
{
    cpuhp_boot_state()->state = 100;
    EXPECT_EQ(setup(120, "later"), 0);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(setup(80, "earlier"), 0);
    EXPECT_EQ(calls, (std::vector<int>{1000}));
}

TEST_F(Hotplug, FailingStartupFreesTheState)
{
    fail_startup_with = -EIO;
    EXPECT_EQ(setup(130, "bad"), -EIO);
    fail_startup_with = 0;
    EXPECT_EQ(setup(130, "good"), 0);  // the state is free again

    // An injected failure hits the next callback of its state once.
    cpuhp_boot_state()->fail = 131;
    EXPECT_EQ(setup(131, "injected"), -EAGAIN);
    EXPECT_EQ(cpuhp_boot_state()->fail, -1);
    EXPECT_EQ(setup(131, "injected"), 0);
}

TEST_F(Hotplug, InstancesRunForTheirOwnNode)
{
    ASSERT_EQ(setup(140, "multi", false, true), 0);
    node a = {{}, 1, false}, b = {{}, 2, false}, bad = {{}, 3, true};
    EXPECT_EQ(__cpuhp_state_add_instance(140, &a.link, true), 0);
    EXPECT_EQ(__cpuhp_state_add_instance(140, &b.link, true), 0);
    EXPECT_EQ(__cpuhp_state_add_instance(140, &bad.link, true), -EIO);
    EXPECT_EQ(node_calls, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(__cpuhp_state_add_instance(120, &a.link, true), -EINVAL);  // no such multi state

    // Removing the state with instances left warns and calls nothing.
    node_calls.clear();
    {
        host::console_capture log;
        __cpuhp_remove_state(140, true);
        EXPECT_TRUE(log.has("Error: Removing state 140 which has instances left.")) << log.text();
    }
    EXPECT_TRUE(node_calls.empty());

    // Removing a node runs the tear-down for that node only; with none left the state
    // goes without a warning.
    ASSERT_EQ(setup(150, "multi2", false, true), 0);
    node c = {{}, 4, false}, d = {{}, 5, false};
    ASSERT_EQ(__cpuhp_state_add_instance(150, &c.link, false), 0);
    ASSERT_EQ(__cpuhp_state_add_instance(150, &d.link, false), 0);
    EXPECT_TRUE(node_calls.empty());
    EXPECT_EQ(__cpuhp_state_remove_instance(150, &c.link, true), 0);
    EXPECT_EQ(__cpuhp_state_remove_instance(150, &d.link, false), 0);
    EXPECT_EQ(node_calls, (std::vector<int>{-4}));
    host::console_capture log;
    __cpuhp_remove_state(150, true);
    EXPECT_FALSE(log.has("instances left")) << log.text();
}

TEST_F(Hotplug, OnlineMarkCountsOnlyRealChanges)
{
    unsigned long saved_mask = __cpu_online_mask;
    unsigned saved_count = __num_online_cpus;
    __cpu_online_mask = 0;
    __num_online_cpus = 0;
    cpu_mark_online(0, true);
    cpu_mark_online(0, true);
    EXPECT_TRUE(cpu_online(0));
    EXPECT_EQ(num_online_cpus(), 1u);
    cpu_mark_online(0, false);
    cpu_mark_online(0, false);
    EXPECT_FALSE(cpu_online(0));
    EXPECT_EQ(num_online_cpus(), 0u);
    __cpu_online_mask = saved_mask;
    __num_online_cpus = saved_count;
}

TEST_F(Hotplug, MitigationsOption)
{
    struct {
        const char* text;
        int mode;
        bool off, nosmt, complains;
    } cases[] = {
        {"off", 0, true, false, false},
        {"auto", 1, false, false, false},
        {"auto,nosmt", 2, false, true, false},
        {"on", 2, false, true, true},  // refused: the previous mode stays
    };
    for (auto& c : cases) {
        host::console_capture log;
        char text[32];
        strcpy(text, c.text);
        EXPECT_EQ(mitigations_option(text), 0);
        EXPECT_EQ(mitigations_mode, c.mode) << c.text;
        EXPECT_EQ(cpu_mitigations_off(), c.off) << c.text;
        EXPECT_EQ(cpu_mitigations_auto_nosmt(), c.nosmt) << c.text;
        EXPECT_EQ(log.has("Unsupported mitigations=on, system may still be vulnerable\n"),
                  c.complains)
            << c.text;
    }
}

}  // namespace
