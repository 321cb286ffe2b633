// The LED class and its triggers: unique and composed names, the brightness rules with and
// without a sleeping setter, hardware and software blinking in virtual time, the "trigger"
// file with attach, detach and default triggers, and the built-in timer, heartbeat and
// default-on triggers.
#include "../base/fixture.h"
#include "../of/dt_fixture.h"

#include <host_hooks.h>

#include <deque>
#include <string>
#include <vector>

#include <varnu/bitops.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/leds.h>
#include <varnu/of.h>
#include <varnu/panic.h>
#include <varnu/notifier.h>
#include <varnu/sched_clock.h>
#include <varnu/timer.h>
#include <varnu/workqueue.h>

using namespace varnu;
using namespace varnu::test;

namespace {

// One step of a blinking LED: lit or not, and for how long (jiffies).
struct step {
    bool lit;
    unsigned delay;
    bool operator==(const step&) const = default;
};
void PrintTo(const step& s, std::ostream* os) { *os << (s.lit ? "on " : "off ") << s.delay; }

// Alternating steps from the first: on, off, on, ... (or off first when inverted).
std::vector<step> alternating(std::initializer_list<unsigned> delays, bool lit_first = true)
{
    std::vector<step> out;
    bool lit = lit_first;
    for (unsigned d : delays) {
        out.push_back({lit, d});
        lit = !lit;
    }
    return out;
}

enum class setter { nonblocking, blocking };

// A test LED: what the driver was asked to show, in order, and the answers it gives.
struct test_led {
    led_classdev cdev{};
    std::vector<u32> sent;
    int blocking_result = 0;
    int blink_result = -EINVAL;  // the hardware blinker refuses unless a case says otherwise
    unsigned long hw_on = 0, hw_off = 0;
    int read_back = -1;  // brightness_get's answer; -1: the LED has no read-back
};

test_led* of(led_classdev* c) { return container_of(c, &test_led::cdev); }

void record(led_classdev* c, u32 v) { of(c)->sent.push_back(v); }
int record_blocking(led_classdev* c, u32 v)
{
    of(c)->sent.push_back(v);
    return of(c)->blocking_result;
}
int hw_blink(led_classdev* c, unsigned long* on, unsigned long* off)
{
    test_led* t = of(c);
    t->hw_on = *on;
    t->hw_off = *off;
    return t->blink_result;
}
int read_back(led_classdev* c) { return of(c)->read_back; }

struct LedTest : DeviceModelTest {
    device parent{};
    std::deque<test_led> leds;
    std::vector<led_classdev*> registered;

    void SetUp() override
    {
        DeviceModelTest::SetUp();
        static bool started;
        if (!started) {
            workqueue_host_setup();
            ASSERT_EQ(leds_host_setup(), 0);
            ledtrig_host_setup();
            started = true;
        }
        heartbeat_host_reset_panic();
        avenrun[0] = 0;
        timer_wheel_boot_init();  // the wheel counts from the case's start
        parent.init_name = "led-chip";
        parent.release = [](device*) {};
        ASSERT_EQ(device_register(&parent), 0);
    }
    void TearDown() override
    {
        for (auto it = registered.rbegin(); it != registered.rend(); ++it)
            led_classdev_unregister(*it);
        device_unregister(&parent);
        workqueue_host_run_pending();
        DeviceModelTest::TearDown();
    }

    test_led* make(const char* name, setter s = setter::nonblocking, u32 max = 0)
    {
        test_led& t = leds.emplace_back();
        t.cdev.name = name;
        t.cdev.max_brightness = max;
        t.cdev.blink_set = hw_blink;
        if (s == setter::nonblocking)
            t.cdev.brightness_set = record;
        else
            t.cdev.brightness_set_blocking = record_blocking;
        return &t;
    }
    test_led* add(const char* name, setter s = setter::nonblocking, u32 max = 0)
    {
        test_led* t = make(name, s, max);
        EXPECT_EQ(led_classdev_register(&parent, &t->cdev), 0) << name;
        registered.push_back(&t->cdev);
        return t;
    }
    // A file of the LED's directory, reached through the class's link as a reader would.
    static kernfs_node* at(const char* led, const char* name)
    {
        kobject* kobj = sysfs_link_target(node(("class/leds/" + std::string(led)).c_str()));
        return kobj ? sysfs_lookup(kobj->sd, name) : nullptr;
    }
    static std::string file(const char* led, const char* name)
    {
        alignas(PAGE_SIZE_SYSFS) static char buf[PAGE_SIZE_SYSFS];  // what show functions are given
        varnu::ssize_t n = sysfs_read(at(led, name), buf);
        return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
    }
    static varnu::ssize_t put(const char* led, const char* name, const char* text)
    {
        return sysfs_write(at(led, name), text, std::string(text).size());
    }
    // Virtual time: each tick runs the timers due and then the work they queued.
    static void advance(unsigned ticks)
    {
        for (unsigned i = 0; i < ticks; i++) {
            jiffies_64++;
            timer_softirq_host_run();
            workqueue_host_run_pending();
        }
    }
    // Runs virtual time until the timer has fired (it is then re-armed or stopped).
    static void fire(wheel_timer* timer)
    {
        unsigned long due = timer->expires;
        for (unsigned guard = 0; guard < 2000 && timer_pending(timer) && timer->expires == due; guard++)
            advance(1);
    }
    // The next `count` steps of a timer-driven LED: the state each step left and the delay it
    // armed, in jiffies (the wheel may run a timer a little late; the delay is the step's).
    // A step that did not re-arm ends the list.
    static std::vector<step> steps(test_led* t, unsigned count, wheel_timer* timer = nullptr)
    {
        if (!timer)
            timer = &t->cdev.blink_timer;
        std::vector<step> out;
        while (out.size() < count && timer_pending(timer)) {
            fire(timer);
            if (!timer_pending(timer))
                break;
            out.push_back({t->cdev.brightness != 0, unsigned(timer->expires - jiffies)});
        }
        return out;
    }
};

TEST_F(LedTest, ACollidingNameGetsTheFirstFreeSuffix)
{
    add("status");
    add("status");
    add("status");
    EXPECT_EQ(dev_name(registered[0]->dev), std::string("status"));
    EXPECT_EQ(dev_name(registered[1]->dev), std::string("status_1"));
    EXPECT_EQ(dev_name(registered[2]->dev), std::string("status_2"));
    EXPECT_TRUE(logged("Led status renamed to status_1 due to name collision")) << test_log;
    EXPECT_EQ(file("status_1", "max_brightness"), "255\n");  // 0 at registration
    // The freed name is taken again by the next one.
    led_classdev_unregister(registered[1]);
    registered.erase(registered.begin() + 1);
    add("status");
    EXPECT_EQ(dev_name(registered.back()->dev), std::string("status_1"));
}

TEST_F(LedTest, ASuffixThatDoesNotFitIsRefused)
{
    std::string name(63, 'x');
    add(name.c_str());
    test_led* second = make(name.c_str());
    EXPECT_EQ(led_classdev_register(&parent, &second->cdev), -ENOMEM);
    EXPECT_EQ(node(("class/leds/" + name + "_1").c_str()), nullptr);
    EXPECT_EQ(second->cdev.dev, nullptr);
}

TEST_F(LedTest, NamesComposedFromTheNode)
{
    dt_test::make_live_tree(dt_test::compile_dts(R"(/ {
        wan { color = <1>; function = "wan"; };
        wan2 { color = <1>; function = "wan"; function-enumerator = <2>; };
        labelled { label = "front"; color = <2>; };
        badcolor { color = <12>; function = "lan"; };
        plain { };
    };)"));
    struct {
        const char* path;
        const char* devicename;
        bool mandatory;
        const char* default_label;
        int result;
        const char* name;
    } cases[] = {
        {"/wan", nullptr, false, nullptr, 0, "red:wan"},
        {"/wan2", nullptr, false, nullptr, 0, "red:wan-2"},
        {"/wan", "sw0", true, nullptr, 0, "sw0:red:wan"},
        {"/labelled", nullptr, false, nullptr, 0, "front"},
        {"/labelled", "sw0", false, nullptr, 0, "sw0:front"},
        {"/badcolor", nullptr, false, nullptr, 0, ":lan"},
        {"/plain", nullptr, false, nullptr, 0, "plain"},
        {"/plain", "sw0", false, "port1", 0, "sw0:port1"},
        {"/plain", nullptr, false, "port1", -EINVAL, nullptr},
        {nullptr, nullptr, false, nullptr, -EINVAL, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path ? c.path : "(no node)") + " " + (c.devicename ? c.devicename : ""));
        led_init_data init{};
        init.fwnode = c.path ? of_fwnode_handle(of_find_node_by_path(c.path)) : nullptr;
        init.devicename = c.devicename;
        init.devname_mandatory = c.mandatory;
        init.default_label = c.default_label;
        char name[LED_MAX_NAME_SIZE] = {};
        EXPECT_EQ(led_compose_name(&parent, &init, name), c.result);
        if (c.name)
            EXPECT_EQ(std::string(name), c.name);
    }
    EXPECT_TRUE(logged("LED color identifier out of range")) << test_log;
    EXPECT_TRUE(logged("Legacy LED naming requires devicename segment")) << test_log;

    // Registration refuses a mandatory device name that is missing, and registers the composed one.
    test_led* t = make("unused");
    led_init_data init{};
    init.fwnode = of_fwnode_handle(of_find_node_by_path("/wan"));
    init.devname_mandatory = true;
    EXPECT_EQ(led_classdev_register_ext(&parent, &t->cdev, &init), -EINVAL);
    EXPECT_TRUE(logged("Mandatory device name is missing")) << test_log;
    init.devicename = "sw0";
    ASSERT_EQ(led_classdev_register_ext(&parent, &t->cdev, &init), 0);
    registered.push_back(&t->cdev);
    EXPECT_EQ(file("sw0:red:wan", "brightness"), "0\n");
    for (led_classdev* l : registered)
        led_classdev_unregister(l);
    registered.clear();
    dt_test::reset_live_tree();
}

TEST_F(LedTest, TheBrightnessFileClampsAndReadsBack)
{
    test_led* t = add("status", setter::nonblocking, 100);
    struct {
        const char* text;
        varnu::ssize_t result;
        const char* shown;
    } cases[] = {
        {"40\n", 3, "40\n"}, {"100", 3, "100\n"}, {"300", 3, "100\n"}, {"0", 1, "0\n"},
        {"-1", -EINVAL, "0\n"}, {"abc", -EINVAL, "0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(put("status", "brightness", c.text), c.result);
        EXPECT_EQ(file("status", "brightness"), c.shown);
    }
    EXPECT_EQ((std::vector<u32>{40, 100, 100, 0}), t->sent);
    EXPECT_EQ(file("status", "max_brightness"), "100\n");

    // A driver that reads back its hardware is asked at each read.
    t->cdev.brightness_get = read_back;
    t->read_back = 7;
    EXPECT_EQ(file("status", "brightness"), "7\n");
    t->read_back = -EIO;  // a failed read keeps the last value
    EXPECT_EQ(file("status", "brightness"), "7\n");

    led_sysfs_disable(&t->cdev);
    EXPECT_EQ(put("status", "brightness", "5"), -EBUSY);
    EXPECT_EQ(put("status", "trigger", "timer"), -EBUSY);
    led_sysfs_enable(&t->cdev);
    EXPECT_EQ(put("status", "brightness", "5"), 1);
}

TEST_F(LedTest, ASleepingSetterRunsFromTheWork)
{
    test_led* t = add("slow", setter::blocking);
    led_set_brightness(&t->cdev, 80);
    EXPECT_EQ(t->cdev.brightness, 80u);  // recorded at once
    EXPECT_TRUE(t->sent.empty());        // sent only by the work
    workqueue_host_run_pending();
    EXPECT_EQ((std::vector<u32>{80}), t->sent);

    // The synchronous setter calls it directly; it is refused while blinking.
    EXPECT_EQ(led_set_brightness_sync(&t->cdev, 300), 0);
    EXPECT_EQ(t->sent.back(), 255u);
    t->cdev.blink_delay_on = 10;
    EXPECT_EQ(led_set_brightness_sync(&t->cdev, 1), -EBUSY);
    t->cdev.blink_delay_on = 0;

    // The work's failure is reported, except a pluggable LED vanishing while unregistered.
    t->blocking_result = -EIO;
    led_set_brightness(&t->cdev, 3);
    workqueue_host_run_pending();
    EXPECT_TRUE(logged("Setting an LED's brightness failed (-5)")) << test_log;
    test_log.clear();
    t->blocking_result = -ENODEV;
    t->cdev.flags |= LED_HW_PLUGGABLE;
    led_classdev_unregister(&t->cdev);
    registered.clear();
    EXPECT_FALSE(logged("failed")) << test_log;

    // Without any blocking setter the synchronous call has nothing to use.
    test_led* fast = add("fast");
    EXPECT_EQ(led_set_brightness_sync(&fast->cdev, 1), -ENOTSUPP);
}

TEST_F(LedTest, SoftwareBlinkKeepsItsDelaysInVirtualTime)
{
    struct {
        unsigned long on, off;
        std::vector<step> steps;
    } cases[] = {
        {0, 0, alternating({125, 125, 125, 125})},  // the default 1 Hz
        {100, 900, alternating({25, 225, 25, 225})},
        {10, 3, alternating({3, 1, 3, 1})},  // rounded up to whole jiffies
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.on) + "/" + std::to_string(c.off));
        test_led* t = add("blinker");
        unsigned long on = c.on, off = c.off;
        led_blink_set(&t->cdev, &on, &off);
        EXPECT_EQ(t->hw_on, c.on);  // offered to the hardware first, which refused
        EXPECT_TRUE(test_bit(LED_BLINK_SW, &t->cdev.work_flags));
        EXPECT_EQ(steps(t, 4), c.steps);
        led_classdev_unregister(&t->cdev);
        registered.pop_back();
        EXPECT_EQ(t->cdev.brightness, 0u);
        EXPECT_FALSE(timer_pending(&t->cdev.blink_timer));
    }
}

TEST_F(LedTest, ZeroDelaysAndZeroBrightnessStopTheBlink)
{
    test_led* t = add("status");
    unsigned long on = 0, off = 100;
    led_blink_set(&t->cdev, &on, &off);  // never on
    EXPECT_EQ(t->cdev.brightness, 0u);
    EXPECT_FALSE(timer_pending(&t->cdev.blink_timer));
    on = 100, off = 0;
    led_blink_set(&t->cdev, &on, &off);  // always on
    EXPECT_EQ(t->cdev.brightness, 255u);
    EXPECT_FALSE(timer_pending(&t->cdev.blink_timer));

    on = 40, off = 40;
    led_blink_set(&t->cdev, &on, &off);
    EXPECT_EQ(steps(t, 1), alternating({10}, false));  // it was on: the blink starts off
    led_set_brightness(&t->cdev, 60);  // the next on phase's brightness; blinking goes on
    EXPECT_EQ(t->cdev.brightness, 0u);
    EXPECT_EQ(steps(t, 1), alternating({10}));
    EXPECT_EQ(t->cdev.brightness, 60u);
    led_set_brightness(&t->cdev, 0);  // stops it through the work
    workqueue_host_run_pending();
    EXPECT_EQ(t->cdev.brightness, 0u);
    EXPECT_EQ(t->sent.back(), 0u);
    EXPECT_FALSE(test_bit(LED_BLINK_SW, &t->cdev.work_flags));
    EXPECT_EQ(t->cdev.blink_delay_on, 0u);
    EXPECT_FALSE(timer_pending(&t->cdev.blink_timer));  // and it stays off
}

TEST_F(LedTest, AHardwareBlinkerThatAcceptsTakesOver)
{
    test_led* t = add("status");
    t->blink_result = 0;
    unsigned long on = 0, off = 0;
    led_blink_set(&t->cdev, &on, &off);
    EXPECT_EQ(t->hw_on, 0u);  // offered as given
    EXPECT_FALSE(timer_pending(&t->cdev.blink_timer));
    EXPECT_FALSE(test_bit(LED_BLINK_SW, &t->cdev.work_flags));
    // A one-shot blink is always the software's.
    t->hw_on = 99;
    on = 20, off = 20;
    led_blink_set_oneshot(&t->cdev, &on, &off, 0);
    EXPECT_EQ(t->hw_on, 99u);
    EXPECT_TRUE(timer_pending(&t->cdev.blink_timer));
}

TEST_F(LedTest, AOneShotBlinkIsOneCycle)
{
    for (int invert : {0, 1}) {
        SCOPED_TRACE(invert);
        test_led* t = add("oneshot");
        if (invert)
            led_set_brightness(&t->cdev, 255);
        unsigned long on = 40, off = 40;
        led_blink_set_oneshot(&t->cdev, &on, &off, invert);
        // Not inverted: on, then off and done; inverted: off, then on and done.
        EXPECT_EQ(steps(t, 3), alternating({10, 10}, !invert));
        EXPECT_EQ(t->cdev.brightness, invert ? 255u : 0u);
        EXPECT_FALSE(test_bit(LED_BLINK_SW, &t->cdev.work_flags));
        EXPECT_FALSE(timer_pending(&t->cdev.blink_timer));
        led_classdev_unregister(&t->cdev);
        registered.pop_back();
    }
}

// ---- triggers ----

led_trigger failing_trigger = {
    .name = "failing",
    .activate = [](led_classdev*) { return -EIO; },
};

TEST_F(LedTest, TheTriggerFileListsAndSelects)
{
    test_led* t = add("status");
    EXPECT_EQ(file("status", "trigger"), "[none] timer heartbeat default-on netdev \n");
    events.clear();
    EXPECT_EQ(put("status", "trigger", "timer\n"), 6);
    EXPECT_EQ(file("status", "trigger"), "none [timer] heartbeat default-on netdev \n");
    EXPECT_EQ(file("status", "delay_on"), "500\n");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].has("TRIGGER=timer"));

    EXPECT_EQ(put("status", "trigger", "bogus"), -EINVAL);
    EXPECT_EQ(file("status", "trigger"), "none [timer] heartbeat default-on netdev \n");

    events.clear();
    EXPECT_EQ(put("status", "trigger", "none"), 4);
    EXPECT_EQ(file("status", "trigger"), "[none] timer heartbeat default-on netdev \n");
    EXPECT_EQ(at("status", "delay_on"), nullptr);  // the trigger's files went with it
    EXPECT_EQ(t->cdev.brightness, 0u);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].has("TRIGGER=none"));

    // Writing 0 to "brightness" detaches as well; another value does not.
    ASSERT_EQ(put("status", "trigger", "default-on"), 10);
    EXPECT_EQ(t->cdev.brightness, 255u);
    EXPECT_EQ(put("status", "brightness", "9"), 1);
    ASSERT_NE(t->cdev.trigger, nullptr);
    EXPECT_STREQ(t->cdev.trigger->name, "default-on");
    EXPECT_EQ(put("status", "brightness", "0"), 1);
    EXPECT_EQ(t->cdev.trigger, nullptr);
}

TEST_F(LedTest, RegistrationOfTriggers)
{
    led_trigger again = {.name = "timer"};
    EXPECT_EQ(led_trigger_register(&again), -EEXIST);

    // A default trigger registered after the LED is attached then.
    test_led* t = make("late");
    t->cdev.default_trigger = "late-trigger";
    ASSERT_EQ(led_classdev_register(&parent, &t->cdev), 0);
    registered.push_back(&t->cdev);
    EXPECT_EQ(t->cdev.trigger, nullptr);
    led_trigger late = {.name = "late-trigger"};
    ASSERT_EQ(led_trigger_register(&late), 0);
    EXPECT_EQ(t->cdev.trigger, &late);
    EXPECT_TRUE(t->cdev.flags & LED_INIT_DEFAULT_TRIGGER);
    // One that exists already is attached at registration.
    test_led* u = make("early");
    u->cdev.default_trigger = "late-trigger";
    ASSERT_EQ(led_classdev_register(&parent, &u->cdev), 0);
    registered.push_back(&u->cdev);
    EXPECT_EQ(u->cdev.trigger, &late);

    // Firing reaches every LED of the trigger.
    led_trigger_event(&late, 42);
    EXPECT_EQ(t->sent.back(), 42u);
    EXPECT_EQ(u->sent.back(), 42u);
    led_trigger_blink(&late, 100, 100);
    EXPECT_TRUE(test_bit(LED_BLINK_SW, &u->cdev.work_flags));

    // Unregistering detaches it from both; a second unregistration does nothing.
    led_trigger_unregister(&late);
    EXPECT_EQ(t->cdev.trigger, nullptr);
    EXPECT_EQ(u->cdev.trigger, nullptr);
    EXPECT_EQ(u->cdev.brightness, 0u);
    led_trigger_unregister(&late);
    EXPECT_EQ(file("late", "trigger"), "[none] timer heartbeat default-on netdev \n");
}

TEST_F(LedTest, ATriggerThatFailsToActivateLeavesTheLedOff)
{
    ASSERT_EQ(led_trigger_register(&failing_trigger), 0);
    test_led* t = add("status");
    led_set_brightness(&t->cdev, 30);
    events.clear();
    EXPECT_EQ(put("status", "trigger", "failing"), -EIO);
    EXPECT_EQ(t->cdev.trigger, nullptr);
    EXPECT_EQ(t->cdev.brightness, 0u);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(list_empty(&failing_trigger.led_cdevs));
    led_trigger_unregister(&failing_trigger);
}

TEST_F(LedTest, TheTimerTriggersDelayFiles)
{
    test_led* t = add("status");
    ASSERT_EQ(put("status", "trigger", "timer"), 5);
    EXPECT_EQ(put("status", "delay_on", "100"), 3);
    EXPECT_EQ(put("status", "delay_off", "900\n"), 4);
    EXPECT_EQ(file("status", "delay_on"), "100\n");
    EXPECT_EQ(file("status", "delay_off"), "900\n");
    EXPECT_EQ(steps(t, 4), alternating({25, 225, 25, 225}));
    EXPECT_EQ(put("status", "delay_on", "x"), -EINVAL);
    EXPECT_EQ(put("status", "delay_on", "0"), 1);
    EXPECT_EQ(t->cdev.brightness, 0u);
    EXPECT_FALSE(timer_pending(&t->cdev.blink_timer));
    // Detaching switches it off and stops the timer.
    EXPECT_EQ(put("status", "delay_on", "50"), 2);
    EXPECT_EQ(steps(t, 1), alternating({13}));
    EXPECT_EQ(put("status", "trigger", "none"), 4);
    advance(1);
    EXPECT_EQ(t->cdev.brightness, 0u);
    EXPECT_FALSE(timer_pending(&t->cdev.blink_timer));
}

TEST_F(LedTest, HeartbeatPhasesFollowTheLoad)
{
    struct {
        unsigned long load;  // avenrun[0], 11 fraction bits
        bool invert;
        std::vector<unsigned> beat;  // the four phases of a beat
    } cases[] = {
        {0, false, {18, 60, 18, 219}},           // period 1260 ms = 315 jiffies
        {0, true, {18, 60, 18, 219}},
        {FIXED_1, false, {18, 35, 18, 144}},     // 860 ms = 215 jiffies
        {5 * FIXED_1, false, {18, 14, 18, 78}},  // 510 ms = 128 jiffies
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.load) + (c.invert ? " inverted" : ""));
        avenrun[0] = c.load;
        test_led* t = add("beat");
        ASSERT_EQ(put("beat", "trigger", "heartbeat"), 9);
        // The first step ran at activation.
        wheel_timer* timer = heartbeat_host_timer(&t->cdev);
        EXPECT_EQ(t->cdev.brightness, 255u);
        EXPECT_EQ(timer->expires - jiffies, c.beat[0]);
        if (c.invert) {
            EXPECT_EQ(put("beat", "invert", "0x1"), 3);
            EXPECT_EQ(file("beat", "invert"), "1\n");
        }
        std::vector<step> want = alternating({c.beat[1], c.beat[2], c.beat[3], c.beat[0], c.beat[1]}, c.invert);
        EXPECT_EQ(steps(t, 5, timer), want);
        led_classdev_unregister(&t->cdev);
        registered.pop_back();
        EXPECT_EQ(t->cdev.brightness, 0u);
    }
}

TEST_F(LedTest, AfterAPanicTheHeartbeatStaysOff)
{
    test_led* t = add("beat");
    ASSERT_EQ(put("beat", "trigger", "heartbeat"), 9);
    EXPECT_EQ(t->cdev.brightness, 255u);
    wheel_timer* timer = heartbeat_host_timer(&t->cdev);
    (void)atomic_notifier_call_chain(&panic_notifier_list, 0, nullptr);
    fire(timer);
    EXPECT_EQ(t->cdev.brightness, 0u);
    EXPECT_FALSE(timer_pending(timer));
}

TEST_F(LedTest, DefaultOnAndBrightnessDuringAHeartbeat)
{
    test_led* t = add("status", setter::nonblocking, 40);
    ASSERT_EQ(put("status", "trigger", "default-on"), 10);
    EXPECT_EQ(t->cdev.brightness, 40u);
    // A brightness set while the heartbeat runs is the beat's brightness from the next step.
    ASSERT_EQ(put("status", "trigger", "heartbeat"), 9);
    led_set_brightness(&t->cdev, 7);
    std::vector<u32> lit;
    for (unsigned i = 0; i < 400; i++) {
        advance(1);
        if (t->cdev.brightness)
            lit.push_back(t->cdev.brightness);
    }
    ASSERT_FALSE(lit.empty());
    EXPECT_EQ(lit.back(), 7u);
}

}  // namespace

namespace {

TEST_F(LedTest, HardwareChangesSuspendAndManagedRegistration)
{
    // "brightness_hw_changed" exists only when the driver reports changes, and has no value
    // until the first report.
    test_led* plain = add("plain");
    EXPECT_EQ(at("plain", "brightness_hw_changed"), nullptr);
    test_led* t = make("hw");
    t->cdev.flags |= LED_BRIGHT_HW_CHANGED;
    ASSERT_EQ(led_classdev_register(&parent, &t->cdev), 0);
    registered.push_back(&t->cdev);
    EXPECT_EQ(file("hw", "brightness_hw_changed"), "error " + std::to_string(-ENODATA));
    led_classdev_notify_brightness_hw_changed(&t->cdev, 17);
    EXPECT_EQ(file("hw", "brightness_hw_changed"), "17\n");

    // Suspended, the value is kept but not sent; resume sends it.
    led_classdev_suspend(&plain->cdev);
    EXPECT_EQ(plain->sent.back(), 0u);
    led_set_brightness(&plain->cdev, 90);
    EXPECT_EQ(plain->cdev.brightness, 90u);
    EXPECT_EQ(plain->sent.back(), 0u);
    led_classdev_resume(&plain->cdev);
    EXPECT_EQ(plain->sent.back(), 90u);

    // A managed LED goes when its owner's resources are released.
    test_led* managed = make("managed");
    ASSERT_EQ(devm_led_classdev_register_ext(&parent, &managed->cdev, nullptr), 0);
    EXPECT_NE(node("class/leds/managed"), nullptr);
    devm_led_classdev_unregister(&parent, &managed->cdev);
    EXPECT_EQ(node("class/leds/managed"), nullptr);
    EXPECT_FALSE(logged("WARNING")) << test_log;
}

}  // namespace
