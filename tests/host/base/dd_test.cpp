// Binding: match and probe order, probe failures, deferred probing and its retries,
// asynchronous probing, unbinding with managed resources, driver registration and its
// files, and system-core shutdown.
#include "fixture.h"

#include <host_hooks.h>
#include <varnu/devres.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/syscore_ops.h>
#include <varnu/workqueue.h>

#include "../../../drivers/base/base.h"

using namespace varnu;
using namespace varnu::test;

namespace {

// A driver that matches devices whose name starts with its own, probing with a result the
// test chooses, and keeping a record of what happened to it.
struct test_driver {
    // The callbacks get back to the record from this embedded driver with container_of, so a
    // test_driver has to stay at its address for as long as drv is registered.
    driver drv{};
    // Read afresh on every probe call, so a test can change it between two devices, or between two
    // retries, without registering the driver again.
    int result = 0;  // of the next probes
    int probes = 0, removes = 0;
    std::vector<std::string>* log = nullptr;
    // Only fills in the driver; each test registers it itself, which lets the tests choose the
    // order of driver and device registration. The name is kept as a pointer and must outlive the
    // record; the tests pass string literals.
    test_driver(bus_type* bus, const char* name, std::vector<std::string>* l = nullptr) : log(l)
    {
        drv.name = name;
        drv.bus = bus;
        // A plain function pointer cannot carry captures, so the record is reached through
        // dev->driver. That relies on the core setting dev->driver before it calls probe.
        drv.probe = [](device* dev) {
            test_driver* t = container_of(dev->driver, &test_driver::drv);
            t->probes++;
            if (t->log)
                t->log->push_back(std::string(t->drv.name) + " probes " + dev_name(dev));
            return t->result;
        };
        drv.remove = [](device* dev) {
            test_driver* t = container_of(dev->driver, &test_driver::drv);
            t->removes++;
            return 0;
        };
    }
};

// Returns 1 for a match, 0 for none and a negative error to defer. "serial0" starts with both "se"
// and "ser", so either driver matches it, while "bnd1" matches "bnd" but not "bndx".
int prefix_match(device* dev, driver* drv)
{
    // Must come before the prefix test: "matchdefer" is no prefix of "defer0", so that test would
    // answer 0 and the device would never be deferred.
    if (!varnu::strncmp(dev_name(dev), "defer", 5) && !varnu::strcmp(drv->name, "matchdefer"))
        return -EPROBE_DEFER;
    return !varnu::strncmp(dev_name(dev), drv->name, varnu::strlen(drv->name));
}

// A device that lives in the test's own scope, so release has nothing to free. It is not
// registered here; a test that registers it must also unregister it before it goes out of scope.
struct test_device {
    device dev{};
    test_device(bus_type* bus, const char* name)
    {
        dev.bus = bus;
        dev.init_name = name;
        dev.release = [](device*) {};
    }
};

// Gives each case a newly registered bus using prefix_match, and a log that several drivers can
// share to show the order of their probes.
struct BindTest : DeviceModelTest {
    bus_type bus{};
    std::vector<std::string> log;
    void SetUp() override
    {
        ::varnu::workqueue_host_setup();
        DeviceModelTest::SetUp();
        // Before the late start-up step, as at boot; a case that ran that step turned
        // retries on.
        driver_deferred_probe_enable = false;
        bus.name = "bbus";
        bus.match = prefix_match;
        ASSERT_EQ(bus_register(&bus), 0);
    }
    void TearDown() override
    {
        // Work still queued, such as a retry of deferred devices, runs while the bus is
        // registered, so none is left to run after the bus has gone.
        workqueue_host_run_pending();
        bus_unregister(&bus);
        DeviceModelTest::TearDown();
    }
};

TEST_F(BindTest, FirstMatchingDriverBindsInRegistrationOrder)
{
    // The name "serial0" starts with both driver names, so the order of registration alone decides
    // which is asked first, not the longer match.
    test_driver general(&bus, "se", &log), specific(&bus, "ser", &log);
    ASSERT_EQ(driver_register(&general.drv), 0);
    ASSERT_EQ(driver_register(&specific.drv), 0);
    test_device d(&bus, "serial0");
    // Registering a driver sends an event of its own, so the list is emptied here to leave just
    // the two that the device causes, add and then bind.
    events.clear();
    ASSERT_EQ(device_register(&d.dev), 0);
    // A single entry also shows that once one probe succeeds the remaining matching drivers are
    // not tried.
    EXPECT_EQ(log, (std::vector<std::string>{"se probes serial0"}));
    EXPECT_EQ(d.dev.driver, &general.drv);
    EXPECT_TRUE(device_is_bound(&d.dev));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].header, "add@/devices/serial0");
    EXPECT_EQ(events[1].header, "bind@/devices/serial0");
    EXPECT_TRUE(events[1].has("DRIVER=se"));
    // Binding makes a link in each direction: "driver" in the device's directory, and one named
    // after the device in the driver's directory.
    EXPECT_EQ(sysfs_link_target(node("devices/serial0/driver")), &general.drv.p->kobj);
    EXPECT_EQ(sysfs_link_target(node("bus/bbus/drivers/se/serial0")), &d.dev.kobj);

    // A failing first driver lets the next one try.
    general.result = -EIO;
    // The general driver matches "serial1" first and fails with -EIO, which is the -5 in the
    // logged text, after which the specific driver binds it.
    test_device d2(&bus, "serial1");
    ASSERT_EQ(device_register(&d2.dev), 0);
    EXPECT_EQ(d2.dev.driver, &specific.drv);
    EXPECT_TRUE(logged("se: probe of serial1 failed with error -5"));

    device_unregister(&d.dev);
    device_unregister(&d2.dev);
    // One removal comes from each driver, serial0 from general and serial1 from specific. The
    // failed probe of serial1 by general adds none, as remove is for bound devices.
    EXPECT_EQ(general.removes + specific.removes, 2);
    driver_unregister(&general.drv);
    driver_unregister(&specific.drv);
}

TEST_F(BindTest, ProbeFailuresLeaveTheDeviceUnboundAndClean)
{
    // Static because the release function is a lambda without captures. It keeps its contents
    // between runs of the test, hence the clear.
    static std::vector<int> undone;
    undone.clear();
    test_driver drv(&bus, "fail");
    drv.drv.probe = [](device* dev) {
        int* r = static_cast<int*>(devres_alloc([](device*, void* res) { undone.push_back(*static_cast<int*>(res)); },
                                                sizeof(int), GFP_KERNEL));
        *r = 1;
        // From here the device owns the resource. It is added before the result is returned, so
        // every failing probe leaves exactly one resource for the core to undo.
        devres_add(dev, r);
        return container_of(dev->driver, &test_driver::drv)->result;
    };
    ASSERT_EQ(driver_register(&drv.drv), 0);
    struct {
        int result;
        // -ENODEV and -ENXIO say that the driver turns the device down, which is ordinary and not
        // logged as a failure; the other codes are.
        bool warned;
    } cases[] = {{-ENODEV, false}, {-ENXIO, false}, {-EIO, true}, {-ENOMEM, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        drv.result = c.result;
        test_log.clear();
        // Without this the second round would compare {1, 1} with the expected {1}.
        undone.clear();
        test_device d(&bus, "fail0");
        // Registration succeeds although the probe fails: a device without a driver is still a
        // valid device. Each round reuses the name "fail0", so the unregistration at its end has
        // to free it.
        ASSERT_EQ(device_register(&d.dev), 0);
        EXPECT_EQ(d.dev.driver, nullptr);
        EXPECT_FALSE(device_is_bound(&d.dev));
        EXPECT_EQ(undone, std::vector<int>{1}) << "managed resources undone";
        EXPECT_EQ(node("devices/fail0/driver"), nullptr);
        EXPECT_EQ(logged("fail: probe of fail0 failed with error " + std::to_string(c.result)), c.warned);
        device_unregister(&d.dev);
    }
    driver_unregister(&drv.drv);
}

TEST_F(BindTest, ResourcesBeforeProbingAreRefused)
{
    test_driver drv(&bus, "early");
    test_device d(&bus, "early0");
    // With autoprobe off neither registration below binds anything, which leaves a gap in which a
    // resource can be added before the first probe.
    bus.p->drivers_autoprobe = 0;
    ASSERT_EQ(device_register(&d.dev), 0);
    ASSERT_EQ(driver_register(&drv.drv), 0);
    devres_add(&d.dev, devres_alloc([](device*, void*) {}, 4, GFP_KERNEL));
    // device_attach returns 1 when the device is bound and a negative error on failure. The
    // refusal comes before the driver's probe is called, so the count stays 0.
    EXPECT_EQ(device_attach(&d.dev), -EBUSY);
    EXPECT_EQ(drv.probes, 0);
    EXPECT_TRUE(logged("bbus early0: Resources present before probing"));
    // The return value is the number of resources released, here the one added above. With the
    // list empty again the next attach goes through, even though autoprobe is still off.
    EXPECT_EQ(devres_release_device(&d.dev), 1);
    EXPECT_EQ(device_attach(&d.dev), 1);
    EXPECT_EQ(write("bus/bbus/drivers_probe", "early0"), 6) << "a bound device stays as it is";
    bus.p->drivers_autoprobe = 1;
    driver_unregister(&drv.drv);
    EXPECT_EQ(drv.removes, 1) << "unregistering unbinds";
    EXPECT_EQ(d.dev.driver, nullptr);
    device_unregister(&d.dev);
}

TEST_F(BindTest, UnbindReleasesManagedResourcesNewestFirst)
{
    static std::vector<int> undone;
    undone.clear();
    test_driver drv(&bus, "res");
    drv.drv.probe = [](device* dev) {
        // The resources carry the numbers 1 to 3 in the order they are added, so the expected {3,
        // 2, 1} shows that a later one, which may depend on an earlier one, goes first.
        for (int i = 1; i <= 3; i++) {
            int* r = static_cast<int*>(
                devres_alloc([](device*, void* res) { undone.push_back(*static_cast<int*>(res)); }, sizeof(int),
                             GFP_KERNEL));
            *r = i;
            devres_add(dev, r);
        }
        return 0;
    };
    ASSERT_EQ(driver_register(&drv.drv), 0);
    test_device d(&bus, "res0");
    ASSERT_EQ(device_register(&d.dev), 0);
    ASSERT_EQ(d.dev.driver, &drv.drv);
    // After a successful probe the resources stay with the device until it is unbound.
    EXPECT_TRUE(undone.empty());
    events.clear();
    // Unbinds without unregistering, so the checks that follow look at a device that is still
    // there and merely has no driver.
    device_release_driver(&d.dev);
    EXPECT_EQ(undone, (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(d.dev.driver, nullptr);
    EXPECT_EQ(dev_get_drvdata(&d.dev), nullptr);
    EXPECT_EQ(node("devices/res0/driver"), nullptr);
    EXPECT_EQ(node("bus/bbus/drivers/res/res0"), nullptr);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].header, "unbind@/devices/res0");
    device_unregister(&d.dev);
    driver_unregister(&drv.drv);
}

TEST_F(BindTest, DeferredDeviceIsRetriedWhenAnotherBinds)
{
    test_driver waiting(&bus, "late", &log), helper(&bus, "help", &log);
    waiting.result = -EPROBE_DEFER;
    ASSERT_EQ(driver_register(&waiting.drv), 0);
    test_device d(&bus, "late0");
    ASSERT_EQ(device_register(&d.dev), 0);
    char buf[256];
    // The string is built from the returned length, one name and a newline for each waiting
    // device, so "late0\n" is 6 bytes.
    EXPECT_EQ(std::string(buf, size_t(deferred_devices_show(buf, sizeof(buf)))), "late0\n");
    EXPECT_FALSE(logged("probe of late0 failed")) << "deferral is not a failure";

    // Before the late start-up step a binding triggers nothing.
    ASSERT_EQ(driver_register(&helper.drv), 0);
    test_device h(&bus, "help0");
    ASSERT_EQ(device_register(&h.dev), 0);
    // Running the queue first makes the check meaningful: the count stays at 1, from the
    // registration of late0, because no retry was queued and not because one is still waiting.
    workqueue_host_run_pending();
    EXPECT_EQ(waiting.probes, 1);

    // The late step retries twice.
    waiting.result = -EPROBE_DEFER;
    // Both retries happen inside the call and both defer again, taking the count from 1 to 3 and
    // leaving late0 on the list.
    EXPECT_EQ(deferred_probe_initcall(), 0);
    EXPECT_EQ(waiting.probes, 3);
    EXPECT_TRUE(driver_deferred_probe_enable);

    // From then on each binding retries the deferred ones.
    waiting.result = 0;
    // It binds to the helper at once, and that success queues the retry. The count therefore stays
    // at 3 until the queue runs, then becomes 4 when late0 binds.
    test_device h2(&bus, "help1");
    ASSERT_EQ(device_register(&h2.dev), 0);
    EXPECT_EQ(waiting.probes, 3) << "retries run from the work queue";
    workqueue_host_run_pending();
    EXPECT_EQ(waiting.probes, 4);
    EXPECT_EQ(d.dev.driver, &waiting.drv);
    EXPECT_EQ(deferred_devices_show(buf, sizeof(buf)), 0);

    // A match that defers puts the device on the list without probing.
    test_driver matchdefer(&bus, "matchdefer");
    ASSERT_EQ(driver_register(&matchdefer.drv), 0);
    // prefix_match answers -EPROBE_DEFER for this name with the "matchdefer" driver, so the device
    // is deferred before the driver's probe could be reached.
    test_device md(&bus, "defer0");
    ASSERT_EQ(device_register(&md.dev), 0);
    EXPECT_EQ(matchdefer.probes, 0);
    EXPECT_EQ(std::string(buf, size_t(deferred_devices_show(buf, sizeof(buf)))), "defer0\n");
    // With a timeout the late step arms one last retry that many seconds later, and what is
    // still waiting then is reported once.
    deferred_probe_timeout = 30;
    test_log.clear();
    // Sampled just before the work is armed. The check on the expiry is exact, so it holds only if
    // jiffies does not advance in between. The cast to u32 cuts the sum to the width that is
    // compared.
    unsigned long armed_at = jiffies;
    EXPECT_EQ(deferred_probe_initcall(), 0);
    ASSERT_TRUE(delayed_work_pending(&deferred_probe_timeout_work));
    EXPECT_EQ(deferred_probe_timeout_work.timer.expires, u32(armed_at + 30 * HZ));
    EXPECT_FALSE(logged("deferred probe pending"));
    (void)flush_delayed_work(&deferred_probe_timeout_work);  // as if the time had come
    EXPECT_TRUE(logged("bbus defer0: deferred probe pending"));
    // The work sets the timeout to 0 when it has run. The variable is global, so the value -1 is
    // put back for the cases that follow.
    EXPECT_EQ(deferred_probe_timeout, 0);
    deferred_probe_timeout = -1;

    // Two kinds of device are deleted here: bound ones, and defer0, which never had a driver and
    // is still on the deferred list.
    for (test_device* t : {&d, &h, &h2, &md})
        device_unregister(&t->dev);
    EXPECT_EQ(deferred_devices_show(buf, sizeof(buf)), 0) << "deleting a device takes it off the list";
    for (test_driver* t : {&waiting, &helper, &matchdefer})
        driver_unregister(&t->drv);
}

TEST_F(BindTest, AsynchronousProbingByTypeAndByName)
{
    // A global, comma-separated list whose entries are compared whole: "asy" is found, while the
    // shorter "as" and the longer "asyn" are not. It is emptied at the end so that drivers of
    // other cases are not affected.
    strcpy(async_probe_drv_names, "asy,other");
    struct {
        const char* name;
        probe_type type;
        // Expected answer. The list decides for the default strategy only: "x" is asynchronous
        // without being listed, and "asy" with forced synchronous probing stays synchronous
        // although it is listed.
        bool async;
    } cases[] = {
        {"asy", PROBE_DEFAULT_STRATEGY, true},
        {"other", PROBE_DEFAULT_STRATEGY, true},
        {"as", PROBE_DEFAULT_STRATEGY, false},
        {"asyn", PROBE_DEFAULT_STRATEGY, false},
        {"x", PROBE_PREFER_ASYNCHRONOUS, true},
        {"asy", PROBE_FORCE_SYNCHRONOUS, false},
    };
    for (const auto& c : cases) {
        driver drv{};
        drv.name = c.name;
        drv.probe_type = c.type;
        EXPECT_EQ(driver_allows_async_probing(&drv), c.async) << c.name << " " << c.type;
    }

    // A device added for an asynchronous driver binds when the asynchronous work runs.
    test_driver drv(&bus, "asy");
    ASSERT_EQ(driver_register(&drv.drv), 0);
    test_device d(&bus, "asy0");
    ASSERT_EQ(device_register(&d.dev), 0);
    // Registration only schedules the probe; wait_for_device_probe then carries the scheduled work
    // through, so the count goes from 0 to 1.
    EXPECT_EQ(drv.probes, 0);
    wait_for_device_probe();
    EXPECT_EQ(drv.probes, 1);
    EXPECT_EQ(d.dev.driver, &drv.drv);
    driver_unregister(&drv.drv);

    // A driver registered after its device probes it asynchronously too.
    test_driver later(&bus, "other");
    test_device d2(&bus, "other0");
    ASSERT_EQ(device_register(&d2.dev), 0);
    ASSERT_EQ(driver_register(&later.drv), 0);
    EXPECT_EQ(later.probes, 0);
    wait_for_device_probe();
    EXPECT_EQ(d2.dev.driver, &later.drv);
    driver_unregister(&later.drv);
    device_unregister(&d.dev);
    device_unregister(&d2.dev);
    async_probe_drv_names[0] = 0;
}

TEST_F(BindTest, BootOptions)
{
    // Writable arrays, since the option handlers take a char pointer that is not const.
    char good[] = "30", bad[] = "soon";
    EXPECT_EQ(deferred_probe_timeout_option(good), 1);
    EXPECT_EQ(deferred_probe_timeout, 30);
    // The result is 1 for the bad value too, so it says that the option was consumed, not that its
    // value was accepted.
    EXPECT_EQ(deferred_probe_timeout_option(bad), 1);
    EXPECT_EQ(deferred_probe_timeout, 30) << "an unparsable value is ignored";
    deferred_probe_timeout = -1;

    std::string long_list(300, 'a');
    EXPECT_EQ(driver_async_probe_option(long_list.data()), 0);
    EXPECT_TRUE(logged("Too long list of driver names for 'driver_async_probe'!"));
    // Of the 300 characters 255 are kept, followed by the terminator, so an overlong list is cut
    // and still a valid string.
    EXPECT_EQ(varnu::strlen(async_probe_drv_names), 255u);
    async_probe_drv_names[0] = 0;
}

TEST_F(BindTest, DriverRegistrationRules)
{
    // Two separate records with one name on one bus: the second is refused, and a lookup by name
    // must go on finding the first.
    test_driver a(&bus, "dup"), b(&bus, "dup");
    ASSERT_EQ(driver_register(&a.drv), 0);
    EXPECT_EQ(driver_register(&b.drv), -EBUSY);
    EXPECT_TRUE(logged("Error: Driver 'dup' is already registered, aborting..."));
    EXPECT_EQ(driver_find("dup", &bus), &a.drv);

    bus_type other{};
    other.name = "obus";
    ASSERT_EQ(bus_register(&other), 0);
    test_driver c(&other, "dup");
    EXPECT_EQ(driver_register(&c.drv), 0) << "another bus, another name space";
    driver_unregister(&c.drv);
    bus_unregister(&other);

    // Deliberately not passed to bus_register, so it has no private records a driver could be
    // added to.
    bus_type never{};
    never.name = "never";
    test_driver n(&never, "lost");
    EXPECT_EQ(driver_register(&n.drv), -EINVAL);
    EXPECT_TRUE(logged("Driver 'lost' was unable to register with bus_type 'never' because the bus was not initialized."));

    // With a probe on both the bus and the driver, registration only logs a warning and still
    // succeeds.
    bus.probe = [](device*) { return 0; };
    test_driver both(&bus, "both");
    ASSERT_EQ(driver_register(&both.drv), 0);
    EXPECT_TRUE(logged("Driver 'both' needs updating - please use bus_type methods"));
    driver_unregister(&both.drv);
    bus.probe = nullptr;

    test_log.clear();
    // The registration of b was refused above, so there is nothing to take down and only a message
    // is logged. The driver registered under the same name is a and is unregistered separately.
    driver_unregister(&b.drv);
    EXPECT_TRUE(logged("Unexpected driver unregister!"));
    driver_unregister(&a.drv);
    EXPECT_EQ(driver_find("dup", &bus), nullptr);
    EXPECT_EQ(node("bus/bbus/drivers/dup"), nullptr);
}

TEST_F(BindTest, BindAndUnbindFiles)
{
    // Keeps registration from binding anything, so the bindings seen below come from writes to the
    // bind files.
    bus.p->drivers_autoprobe = 0;
    test_driver one(&bus, "bnd"), two(&bus, "bndx");
    ASSERT_EQ(driver_register(&one.drv), 0);
    ASSERT_EQ(driver_register(&two.drv), 0);
    // Chosen to tell the refusals apart: "bndx0" matches both drivers, "bnd1" matches "bnd" only.
    test_device d(&bus, "bndx0"), e(&bus, "bnd1");
    ASSERT_EQ(device_register(&d.dev), 0);
    ASSERT_EQ(device_register(&e.dev), 0);
    EXPECT_EQ(d.dev.driver, nullptr) << "autoprobe is off";

    // The trailing newline is not taken as part of the name but is counted in the result: 5
    // characters and the newline make 6.
    EXPECT_EQ(write("bus/bbus/drivers/bnd/bind", "bndx0\n"), 6);
    EXPECT_EQ(d.dev.driver, &one.drv);
    EXPECT_EQ(write("bus/bbus/drivers/bndx/bind", "bndx0"), -ENODEV) << "already bound";
    EXPECT_EQ(write("bus/bbus/drivers/bndx/bind", "bnd1"), -ENODEV) << "no match";
    EXPECT_EQ(write("bus/bbus/drivers/bnd/bind", "nosuch"), -ENODEV);
    // The device exists and is bound, but to "bnd"; an unbind file acts only on devices of its own
    // driver.
    EXPECT_EQ(write("bus/bbus/drivers/bndx/unbind", "bndx0"), -ENODEV) << "bound to another driver";
    EXPECT_EQ(write("bus/bbus/drivers/bnd/unbind", "bndx0\n"), 6);
    EXPECT_EQ(d.dev.driver, nullptr);
    EXPECT_EQ(one.removes, 1);

    test_driver quiet(&bus, "quiet");
    // Has to be set before registration, which is when the driver's files are made. It holds back
    // bind and unbind, not uevent.
    quiet.drv.suppress_bind_attrs = true;
    ASSERT_EQ(driver_register(&quiet.drv), 0);
    EXPECT_NE(node("bus/bbus/drivers/quiet/uevent"), nullptr);
    EXPECT_EQ(node("bus/bbus/drivers/quiet/bind"), nullptr);
    EXPECT_EQ(node("bus/bbus/drivers/quiet/unbind"), nullptr);

    bus.p->drivers_autoprobe = 1;
    for (test_driver* t : {&one, &two, &quiet})
        driver_unregister(&t->drv);
    device_unregister(&d.dev);
    device_unregister(&e.dev);
}

TEST_F(BindTest, DriverUeventAndCoredumpFiles)
{
    static int dumps;
    dumps = 0;
    test_driver drv(&bus, "dump");
    // Set before the driver binds: the device's coredump file appears with the binding, and a
    // write to it ends up in this callback.
    drv.drv.coredump = [](device*) { dumps++; };
    events.clear();
    ASSERT_EQ(driver_register(&drv.drv), 0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].header, "add@/bus/bbus/drivers/dump");
    events.clear();
    EXPECT_EQ(write("bus/bbus/drivers/dump/uevent", "change\n"), 7);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].header, "change@/bus/bbus/drivers/dump");

    test_device d(&bus, "dump0");
    ASSERT_EQ(device_register(&d.dev), 0);
    EXPECT_EQ(write("devices/dump0/coredump", "1"), 1);
    EXPECT_EQ(dumps, 1);
    device_release_driver(&d.dev);
    EXPECT_EQ(node("devices/dump0/coredump"), nullptr) << "only while bound";
    device_unregister(&d.dev);
    driver_unregister(&drv.drv);
}

TEST_F(BindTest, DriverDeviceIteration)
{
    test_driver drv(&bus, "it");
    ASSERT_EQ(driver_register(&drv.drv), 0);
    test_device a(&bus, "it0"), b(&bus, "it1");
    ASSERT_EQ(device_register(&a.dev), 0);
    ASSERT_EQ(device_register(&b.dev), 0);
    static int count;
    count = 0;
    // The comma expression counts the device and returns 0, which lets the walk go on to the next
    // one.
    EXPECT_EQ(driver_for_each_device(&drv.drv, nullptr, nullptr, [](device*, void*) { return ++count, 0; }), 0);
    EXPECT_EQ(count, 2);
    device* found = driver_find_device(&drv.drv, nullptr, "it1",
                                       [](device* d, const void* n) -> int { return int(!varnu::strcmp(dev_name(d), static_cast<const char*>(n))); });
    EXPECT_EQ(found, &b.dev);
    // driver_find_device returns the device with a reference taken for the caller, which is given
    // back here.
    put_device(found);
    // Unregistering the driver unbinds every device, newest first.
    std::vector<std::string> order;
    // The callback cannot capture the local vector, so it goes through this static pointer, which
    // is set again on every run.
    static std::vector<std::string>* order_p;
    order_p = &order;
    // Replaces the callback from the constructor after both devices are bound. It is looked up
    // when the device is unbound, so the change takes effect, and the removes counter stays
    // untouched.
    drv.drv.remove = [](device* dev) { return order_p->push_back(dev_name(dev)), 0; };
    driver_unregister(&drv.drv);
    EXPECT_EQ(order, (std::vector<std::string>{"it1", "it0"}));
    device_unregister(&a.dev);
    device_unregister(&b.dev);
}

TEST(Syscore, ShutdownRunsLastRegisteredFirst)
{
    static std::string order;
    order.clear();
    // The last member is the shutdown callback. The second record has none, which checks that a
    // null callback is skipped and does not end the run.
    syscore_ops a = {{}, nullptr, nullptr, [] { order += 'a'; }};
    syscore_ops b = {{}, nullptr, nullptr, nullptr};
    syscore_ops c = {{}, nullptr, nullptr, [] { order += 'c'; }};
    register_syscore_ops(&a);
    register_syscore_ops(&b);
    register_syscore_ops(&c);
    syscore_run_shutdown();
    EXPECT_EQ(order, "ca");
    unregister_syscore_ops(&c);
    // The string is not cleared in between, so the second run adds only the "a" of the record
    // still registered to "ca".
    syscore_run_shutdown();
    EXPECT_EQ(order, "caa");
    // The records are local variables linked into a global list, so they must be taken off it
    // before the test returns.
    unregister_syscore_ops(&a);
    unregister_syscore_ops(&b);
}

}  // namespace
