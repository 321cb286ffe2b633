// Uevents: which events go out, the order of their variables and sequence numbers, the
// helper's extra variables, the full-environment limit, and synthetic events.
#include "fixture.h"

#include <host_uevent.h>

#include <varnu/errno.h>

using namespace varnu;
using namespace varnu::test;

namespace {

struct UeventTest : DeviceModelTest {
    static inline int filter_result = 1;
    static inline const char* extra_var = nullptr;
    static inline int extra_count = 0;
    uevent_filter_ops ops = {
        .filter = [](kset*, kobject*) { return filter_result; },
        .name = [](kset*, kobject* kobj) -> const char* { return kobj->name[0] == 'n' ? nullptr : "testsub"; },
        .uevent = [](kset*, kobject*, uevent_env* env) {
            for (int i = 0; i < extra_count; i++) {
                int err = add_uevent_var(env, "%s", extra_var);
                if (err)
                    return err;
            }
            return 0;
        },
    };
    kset* set = nullptr;
    kobject* obj = nullptr;
    void SetUp() override
    {
        DeviceModelTest::SetUp();
        filter_result = 1;
        extra_var = nullptr;
        extra_count = 0;
        set = kset_create_and_add("uev", &ops, nullptr);
        ASSERT_NE(set, nullptr);
        obj = set_member(set, "obj");
        ASSERT_NE(obj, nullptr);
        events.clear();
    }
    void TearDown() override
    {
        kobject_put(obj);
        kset_unregister(set);
        DeviceModelTest::TearDown();
    }
};

TEST_F(UeventTest, VariablesInOrderWithRisingSequenceNumbers)
{
    extra_var = "MODALIAS=x:obj";
    extra_count = 1;
    char ext[] = "EXT=1";
    char* envp[] = {ext, nullptr};
    ASSERT_EQ(kobject_uevent_env(obj, UEVENT_CHANGE, envp), 0);
    ASSERT_EQ(kobject_uevent(obj, UEVENT_ONLINE), 0);
    ASSERT_EQ(events.size(), 2u);
    const event& e = events[0];
    EXPECT_EQ(e.header, "change@/uev/obj");
    ASSERT_EQ(e.vars.size(), 6u);
    EXPECT_EQ(e.vars[0], "ACTION=change");
    EXPECT_EQ(e.vars[1], "DEVPATH=/uev/obj");
    EXPECT_EQ(e.vars[2], "SUBSYSTEM=testsub");
    EXPECT_EQ(e.vars[3], "EXT=1");
    EXPECT_EQ(e.vars[4], "MODALIAS=x:obj");
    unsigned long long s1 = std::stoull(e.vars[5].substr(7));
    EXPECT_EQ(events[1].vars.back(), "SEQNUM=" + std::to_string(s1 + 1));
    EXPECT_EQ(uevent_next_seqnum(), s1 + 2);
}

// Before user space listens nothing can take an event: it is not built (the set's callback is
// not asked), but it takes its sequence number and an addition still counts as announced.
TEST_F(UeventTest, EventWithoutAudienceKeepsItsSequenceNumberOnly)
{
    static int built;
    built = 0;
    ops.uevent = [](kset*, kobject*, uevent_env*) {
        built++;
        return 0;
    };
    const u64 before = uevent_next_seqnum();
    for (const char* helper : {"", "/sbin/hotplug"}) {  // a helper that cannot start yet
        SCOPED_TRACE(helper);
        strcpy(uevent_helper, helper);
        host::uevent_broadcast_tap = nullptr;
        obj->kobject_state.add_uevent_sent = 0;
        EXPECT_EQ(kobject_uevent(obj, UEVENT_ADD), 0);
        EXPECT_EQ(built, 0);
        EXPECT_TRUE(obj->kobject_state.add_uevent_sent);
    }
    uevent_helper[0] = '\0';
    host::uevent_broadcast_tap = keep_event;
    ASSERT_EQ(kobject_uevent(obj, UEVENT_CHANGE), 0);
    EXPECT_EQ(built, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].vars.back(), "SEQNUM=" + std::to_string(before + 3));
}

TEST_F(UeventTest, UnbindDropsModaliasAndKeepsTheRestContiguous)
{
    extra_var = "MODALIAS=x:obj";
    extra_count = 2;
    ASSERT_EQ(kobject_uevent(obj, UEVENT_UNBIND), 0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].has_prefix("MODALIAS="));
    ASSERT_EQ(events[0].vars.size(), 4u) << "three base variables and the sequence number";
    EXPECT_EQ(events[0].vars[2], "SUBSYSTEM=testsub");
}

TEST_F(UeventTest, FilteredSuppressedAndNamelessEventsAreNotSent)
{
    filter_result = 0;
    EXPECT_EQ(kobject_uevent(obj, UEVENT_ADD), 0);
    filter_result = 1;
    obj->kobject_state.uevent_suppress = 1;
    EXPECT_EQ(kobject_uevent(obj, UEVENT_ADD), 0);
    obj->kobject_state.uevent_suppress = 0;
    kobject* nameless = set_member(set, "nosub");
    EXPECT_EQ(kobject_uevent(nameless, UEVENT_ADD), 0);
    kobject_put(nameless);
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(obj->kobject_state.add_uevent_sent);

    kobject* orphan = kobject_create_and_add("uev-orphan", nullptr);
    EXPECT_EQ(kobject_uevent(orphan, UEVENT_ADD), -EINVAL) << "no set in the ancestry";
    // A child without a set of its own speaks through its parent's set.
    kobject* child = kobject_create_and_add("child", obj);
    EXPECT_EQ(kobject_uevent(child, UEVENT_CHANGE), 0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].header, "change@/uev/obj/child");
    kobject_put(child);
    kobject_put(orphan);
}

TEST_F(UeventTest, FullEnvironmentSendsNothing)
{
    extra_var = "K=v";
    extra_count = 29;  // with ACTION, DEVPATH and SUBSYSTEM: 32, no room for SEQNUM
    EXPECT_EQ(kobject_uevent(obj, UEVENT_CHANGE), -ENOMEM);
    EXPECT_TRUE(logged("add_uevent_var: too many keys"));
    extra_count = 28;
    EXPECT_EQ(kobject_uevent(obj, UEVENT_CHANGE), 0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].vars.size(), 32u);

    uevent_env env{};
    std::string big(UEVENT_BUFFER_SIZE, 'x');
    EXPECT_EQ(add_uevent_var(&env, "%s", big.c_str()), -ENOMEM);
    EXPECT_TRUE(logged("add_uevent_var: buffer size too small"));
    EXPECT_EQ(env.envp_idx, 0);

    // A buffer filled to its very last byte refuses the next variable without writing past it.
    uevent_env full{};
    std::string fills(UEVENT_BUFFER_SIZE - 1, 'y');
    ASSERT_EQ(add_uevent_var(&full, "%s", fills.c_str()), 0);
    ASSERT_EQ(full.buflen, UEVENT_BUFFER_SIZE);
    EXPECT_EQ(add_uevent_var(&full, "K=v"), -ENOMEM);
    EXPECT_EQ(full.envp_idx, 1);
    EXPECT_EQ(full.buf[UEVENT_BUFFER_SIZE - 1], 0);
}

TEST_F(UeventTest, HelperGetsHomePathAndTheSubsystem)
{
    static std::vector<std::string> argv, envp;
    argv.clear();
    envp.clear();
    host::uevent_helper_tap = [](char* const a[], char* const e[]) {
        for (int i = 0; a[i]; i++)
            argv.emplace_back(a[i]);
        for (int i = 0; e[i]; i++)
            envp.emplace_back(e[i]);
    };
    strcpy(uevent_helper, "/sbin/hotplug");
    // Helpers are still disabled here, as before the start routine enables them: the event's
    // result is the helper start's refusal, and the request (environment included) is freed.
    EXPECT_EQ(kobject_uevent(obj, UEVENT_ADD), -EBUSY);
    host::uevent_helper_tap = nullptr;
    ASSERT_EQ(argv.size(), 2u);
    EXPECT_EQ(argv[0], "/sbin/hotplug");
    EXPECT_EQ(argv[1], "testsub");
    ASSERT_EQ(envp.size(), 6u);
    EXPECT_EQ(envp[4], "HOME=/");
    EXPECT_EQ(envp[5], "PATH=/sbin:/bin:/usr/sbin:/usr/bin");
    EXPECT_EQ(events.size(), 1u);  // the broadcast went out before
}

TEST_F(UeventTest, HelperIsNotStartedWithAnUnterminatedEnvironment)
{
    static int taps;
    taps = 0;
    host::uevent_helper_tap = [](char* const[], char* const[]) { taps++; };
    strcpy(uevent_helper, "/sbin/hotplug");
    // 3 standard variables, 26 of the set's and SEQNUM: HOME and PATH fill all 32 slots.
    extra_var = "K=v";
    extra_count = 26;
    EXPECT_EQ(kobject_uevent(obj, UEVENT_CHANGE), -ENOMEM);
    host::uevent_helper_tap = nullptr;
    EXPECT_EQ(taps, 0);
    EXPECT_EQ(events.size(), 1u);
}

// HOME and PATH take the text area's last bytes like any variable: the helper is reached
// when they and the argument copy fit to the last byte, and one byte short of either ends
// the event with the full-buffer warning before any helper.
TEST_F(UeventTest, HelperVariablesFillTheBufferToItsLastByte)
{
    static int taps;
    host::uevent_helper_tap = [](char* const[], char* const[]) { taps++; };
    strcpy(uevent_helper, "/sbin/hotplug");
    const size_t standard = (sizeof("ACTION=change") - 1) + (sizeof("DEVPATH=/uev/obj") - 1) + (sizeof("SUBSYSTEM=testsub") - 1) + 3;
    const size_t home = (sizeof("HOME=/") - 1) + 1, path_var = (sizeof("PATH=/sbin:/bin:/usr/sbin:/usr/bin") - 1) + 1;
    const size_t argument = (sizeof("testsub") - 1) + 1;
    struct {
        const char* name;
        size_t left;  // bytes after SEQNUM
        int result;
        bool helper;
    } cases[] = {
        {"everything fits", home + path_var + argument, -EBUSY, true},
        {"PATH one byte short", home + path_var - 1, -ENOMEM, false},
        {"HOME one byte short", home - 1, -ENOMEM, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        taps = 0;
        test_log.clear();
        const size_t seqnum = (sizeof("SEQNUM=") - 1) + std::to_string(uevent_seqnum + 1).size() + 1;
        std::string var = "K=" + std::string(UEVENT_BUFFER_SIZE - standard - seqnum - c.left - 3, 'v');
        extra_var = var.c_str();
        extra_count = 1;
        EXPECT_EQ(kobject_uevent(obj, UEVENT_CHANGE), c.result);
        EXPECT_EQ(taps, c.helper ? 1 : 0);
        EXPECT_EQ(logged("add_uevent_var: buffer size too small"), !c.helper);
    }
    host::uevent_helper_tap = nullptr;
}

TEST_F(UeventTest, SyntheticEvents)
{
    const std::string uuid = "12345678-1234-1234-1234-123456789abc";
    struct {
        std::string text;
        int result;
        std::vector<std::string> vars;  // expected after SUBSYSTEM, before SEQNUM
        const char* message;
    } cases[] = {
        {"add\n", 0, {"SYNTH_UUID=0"}, nullptr},
        {"change " + uuid + " A=1 b2=c3", 0, {"SYNTH_UUID=" + uuid, "SYNTH_ARG_A=1", "SYNTH_ARG_b2=c3"}, nullptr},
        {"added", -EINVAL, {}, "unknown uevent action string"},
        {"", -EINVAL, {}, "unknown uevent action string"},
        {"add x", -EINVAL, {}, "incorrect uevent action arguments"},
        {"add ", -EINVAL, {}, "incorrect uevent action arguments"},
        {"add " + uuid + " A=", -EINVAL, {}, "incorrect uevent action arguments"},
        {"add " + uuid + " A-1=2", -EINVAL, {}, "incorrect uevent action arguments"},
        {"add " + uuid + " A=1 ", -EINVAL, {}, "incorrect uevent action arguments"},
        {"add " + uuid.substr(1) + "x", -EINVAL, {}, "incorrect uevent action arguments"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        events.clear();
        test_log.clear();
        EXPECT_EQ(kobject_send_synthetic_uevent(obj, c.text.data(), c.text.size()), c.result);
        if (c.result) {
            EXPECT_TRUE(events.empty());
            EXPECT_TRUE(logged(std::string("synth uevent: /uev/obj: ") + c.message));
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        std::vector<std::string> middle(events[0].vars.begin() + 3, events[0].vars.end() - 1);
        EXPECT_EQ(middle, c.vars);
    }
}

}  // namespace
