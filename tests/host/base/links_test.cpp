// Device links: the creation rules, references of stateless and managed links, probing held
// back until the suppliers are bound, consumers unbound before their supplier, autoremoval,
// deletion, and the shutdown order.
#include "fixture.h"

#include <host_hooks.h>
#include <varnu/devres.h>
#include <varnu/errno.h>
#include <varnu/srcu.h>
#include <varnu/workqueue.h>

#include "../../../drivers/base/base.h"

using namespace varnu;
using namespace varnu::test;

namespace {

// The driver callbacks append one entry per call, in the order they run. SetUp empties the list,
// and a test that compares the whole list clears it again once its devices are bound.
std::vector<std::string> calls;

// Binds to devices whose name starts with its own; probes with the result the test chooses.
struct link_driver {
    // The probe callback gets from this member back to the enclosing object with container_of, so
    // the object must stay where it is while the driver is registered.
    driver drv{};
    // Read at the moment of each probe, so a test can change the outcome between two attempts: 0
    // binds, -ENODEV turns the device down, -EIO is a failed probe.
    int result = 0;
    // Counts calls of the callback whatever it returns. An attempt the core holds back before the
    // callback leaves it unchanged, which is how the tests tell a deferred consumer from a failed
    // one.
    int probes = 0;
    // Fills in the driver without registering it; the caller does that once the bus is registered.
    // The callbacks capture nothing, because the driver stores plain function pointers.
    link_driver(bus_type* bus, const char* name)
    {
        drv.name = name;
        drv.bus = bus;
        drv.probe = [](device* dev) {
            link_driver* t = container_of(dev->driver, &link_driver::drv);
            t->probes++;
            calls.push_back(std::string("probe ") + dev_name(dev));
            return t->result;
        };
        drv.remove = [](device* dev) {
            calls.push_back(std::string("remove ") + dev_name(dev));
            return 0;
        };
    }
};

// Compares as many characters as the driver's name has, so "con0" matches the driver "con" and
// "late0" matches "late". Names such as "xs" and "xc" match none of the drivers here and stay
// unbound.
int name_match(device* dev, driver* drv)
{
    return !varnu::strncmp(dev_name(dev), drv->name, varnu::strlen(drv->name));
}

// A device whose memory belongs to the test's stack frame. It must be unregistered, and the grace
// period for its links waited out, before it goes out of scope, as a link holds references to both
// of its devices.
struct tdev {
    device dev{};
    tdev(bus_type* bus, const char* name, device* parent = nullptr)
    {
        dev.bus = bus;
        dev.parent = parent;
        dev.init_name = name;
        // Nothing to free: the device is part of this object. A release callback is set all the
        // same, since the driver core expects one when the last reference goes.
        dev.release = [](device*) {};
    }
};

// Reads the raw count, so tests compare it with an earlier reading instead of assuming an absolute
// number.
int refs(device* dev) { return atomic_read(&dev->kobj.kref.refcount); }
int refs(device_link* link) { return atomic_read(&link->kref.refcount); }
// Tells whether the supplier has some consumer link, not which one. Tests that rely on it
// therefore give the supplier a single consumer.
bool linked(device* supplier) { return !list_empty(&supplier->links.consumers); }
// Freed links drop their device references only now; a test's devices must outlive that.
void grace() { synchronize_srcu(&device_links_srcu); }

// Gives each test a private bus with a supplier driver "sup" and a consumer driver "con" already
// registered, so adding a device named "sup0" or "con0" probes it at once.
struct LinkTest : DeviceModelTest {
    bus_type bus{};
    link_driver sup{&bus, "sup"}, con{&bus, "con"};
    // The deferred-probe switch is global, so its former value is kept here and put back in
    // TearDown.
    bool saved_enable = false;
    void SetUp() override
    {
        ::varnu::workqueue_host_setup();
        DeviceModelTest::SetUp();
        calls.clear();
        // Deferred devices are retried only while this switch is on, so it goes on before the
        // first device can be deferred.
        saved_enable = driver_deferred_probe_enable;
        driver_deferred_probe_enable = true;
        bus.name = "lbus";
        // The match function has to be in place before registration, because drivers and devices
        // are matched through it from then on.
        bus.match = name_match;
        ASSERT_EQ(bus_register(&bus), 0);
        ASSERT_EQ(driver_register(&sup.drv), 0);
        ASSERT_EQ(driver_register(&con.drv), 0);
    }
    void TearDown() override
    {
        // Queued retries run first, while the bus and both drivers still exist. Then the setup is
        // undone in reverse: drivers, bus, and last a grace period for links still waiting to be
        // freed.
        workqueue_host_run_pending();
        driver_unregister(&con.drv);
        driver_unregister(&sup.drv);
        bus_unregister(&bus);
        synchronize_srcu(&device_links_srcu);
        driver_deferred_probe_enable = saved_enable;
        DeviceModelTest::TearDown();
    }
    // Looks for the name followed by its newline, so that "con0" is not found in an entry for
    // "con01".
    static bool deferred(const char* name)
    {
        char buf[512];
        // The buffer starts uninitialised; the length returned by the show function marks how much
        // of it is valid.
        std::string list(buf, size_t(deferred_devices_show(buf, sizeof(buf))));
        return list.find(std::string(name) + "\n") != std::string::npos;
    }
};

// Builds one chain of links, tries requests that must all be refused against it, and then checks
// that counts and lists are as they were before the refusals.
TEST_F(LinkTest, CreationRulesRefuseBadFlagsUnregisteredSuppliersAndCycles)
{
    // Devices without a driver of their own ("x" matches none).
    tdev parent(&bus, "xparent"), child(&bus, "xchild", &parent.dev), other(&bus, "xother"),
        mid(&bus, "xmid"), last(&bus, "xlast");
    for (tdev* n : {&parent, &child, &other, &mid, &last})
        ASSERT_EQ(device_register(&n->dev), 0);
    // other <- mid <- last: mid consumes other, last consumes mid.
    ASSERT_NE(device_link_add(&mid.dev, &other.dev, LINKF_STATELESS), nullptr);
    ASSERT_NE(device_link_add(&last.dev, &mid.dev, 0), nullptr);
    // This device is initialised but never added, so it holds a valid reference without being in
    // sysfs. It is given up with put_device at the end, not with device_unregister.
    tdev unregistered(&bus, "xnew");
    device_initialize(&unregistered.dev);

    // Every row must yield no link. The rows name existing devices where they can, so that the
    // flag or the dependency named in the text is the reason for the refusal.
    struct {
        const char* what;
        device* consumer;
        device* supplier;
        u32 flags;
    } refused[] = {
        {"no consumer", nullptr, &other.dev, 0},
        {"no supplier", &child.dev, nullptr, 0},
        {"the internal managed flag", &child.dev, &other.dev, LINKF_MANAGED},
        {"an unknown flag", &child.dev, &other.dev, 0x80},
        {"stateless with consumer autoremove", &child.dev, &other.dev, LINKF_STATELESS | LINKF_AUTOREMOVE_CONSUMER},
        {"stateless with supplier autoremove", &child.dev, &other.dev, LINKF_STATELESS | LINKF_AUTOREMOVE_SUPPLIER},
        {"stateless with autoprobe", &child.dev, &other.dev, LINKF_STATELESS | LINKF_AUTOPROBE_CONSUMER},
        {"autoprobe with consumer autoremove", &child.dev, &other.dev, LINKF_AUTOPROBE_CONSUMER | LINKF_AUTOREMOVE_CONSUMER},
        {"autoprobe with supplier autoremove", &child.dev, &other.dev, LINKF_AUTOPROBE_CONSUMER | LINKF_AUTOREMOVE_SUPPLIER},
        {"a supplier not in sysfs", &child.dev, &unregistered.dev, 0},
        {"a device on itself", &other.dev, &other.dev, LINKF_STATELESS},
        {"the consumer's child as supplier", &parent.dev, &child.dev, LINKF_STATELESS},
        {"a direct cycle", &other.dev, &mid.dev, LINKF_STATELESS},
        {"a cycle through two links", &other.dev, &last.dev, 0},
    };
    // Taken after the chain is built, so the count for the supplier "xother" already includes the
    // reference held by the link from "xmid".
    int other_refs = refs(&other.dev), child_refs = refs(&child.dev);
    for (const auto& c : refused)
        EXPECT_EQ(device_link_add(c.consumer, c.supplier, c.flags), nullptr) << c.what;
    EXPECT_EQ(refs(&other.dev), other_refs) << "a refused link takes no reference";
    EXPECT_EQ(refs(&child.dev), child_refs);
    // The counts alone would not show a link left half inserted, so the lists on the consumer's
    // and the supplier's side are checked as well.
    EXPECT_TRUE(list_empty(&child.dev.links.suppliers));
    EXPECT_TRUE(list_empty(&parent.dev.links.consumers));

    // Its own parent may supply a device.
    device_link* up = device_link_add(&child.dev, &parent.dev, LINKF_STATELESS);
    ASSERT_NE(up, nullptr);
    // A stateless link does not follow the binding of its devices, so it stays in the NONE state.
    EXPECT_EQ(up->status, LINK_STATE_NONE);
    EXPECT_EQ(up->flags, LINKF_STATELESS);
    device_link_del(up);

    put_device(&unregistered.dev);
    // Children go before their parent and consumers before their suppliers, so no device is
    // removed while another one here still depends on it.
    for (tdev* n : {&child, &parent, &last, &mid, &other})
        device_unregister(&n->dev);
    grace();
}

// Writes the driver states of both devices by hand and checks the state a new managed link starts
// in. A probing supplier with an unbound consumer gives DORMANT, for example, while a bound
// supplier with the same consumer gives AVAILABLE.
TEST_F(LinkTest, InitialStateFollowsBothDevices)
{
    // The name matches no driver, so no real binding changes the states written below.
    tdev s(&bus, "xs");
    ASSERT_EQ(device_register(&s.dev), 0);
    struct {
        dl_dev_state supplier, consumer;
        device_link_state expect;
    } rows[] = {
        {LINKS_PROBING, LINKS_PROBING, LINK_STATE_CONSUMER_PROBE},
        {LINKS_PROBING, LINKS_NO_DRIVER, LINK_STATE_DORMANT},
        {LINKS_DRIVER_BOUND, LINKS_PROBING, LINK_STATE_CONSUMER_PROBE},
        {LINKS_DRIVER_BOUND, LINKS_DRIVER_BOUND, LINK_STATE_ACTIVE},
        {LINKS_DRIVER_BOUND, LINKS_UNBINDING, LINK_STATE_AVAILABLE},
        {LINKS_DRIVER_BOUND, LINKS_NO_DRIVER, LINK_STATE_AVAILABLE},
        {LINKS_UNBINDING, LINKS_DRIVER_BOUND, LINK_STATE_SUPPLIER_UNBIND},
        {LINKS_NO_DRIVER, LINKS_DRIVER_BOUND, LINK_STATE_DORMANT},
    };
    for (const auto& r : rows) {
        // A fresh consumer in every round makes the request create a new link; a repeated request
        // for the same pair would return the existing one with its old state.
        tdev c(&bus, "xc");
        ASSERT_EQ(device_register(&c.dev), 0);
        s.dev.links.status = r.supplier;
        c.dev.links.status = r.consumer;
        device_link* link = device_link_add(&c.dev, &s.dev, 0);
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(link->status, r.expect) << r.supplier << "/" << r.consumer;
        // No flags were passed: a request without the stateless flag is marked managed by the core
        // itself.
        EXPECT_EQ(link->flags, LINKF_MANAGED);
        // Back to quiet states, so that deletion finds nothing to report.
        link->status = LINK_STATE_DORMANT;
        s.dev.links.status = c.dev.links.status = LINKS_NO_DRIVER;
        device_unregister(&c.dev);
        EXPECT_FALSE(linked(&s.dev));
        // The consumer leaves scope at the end of this round, so the link's reference to it has to
        // be dropped here and not after the loop.
        grace();
    }
    device_unregister(&s.dev);
    grace();
    EXPECT_FALSE(logged("WARNING"));
}

// Sends a series of requests for the same pair and follows how flags, references and the
// power-management count of the one link change.
TEST_F(LinkTest, RepeatedRequestsShareOneLink)
{
    tdev s(&bus, "xs"), c(&bus, "xc");
    ASSERT_EQ(device_register(&s.dev), 0);
    ASSERT_EQ(device_register(&c.dev), 0);

    // Two autoremove flags: the supplier's (longer) lifetime is kept.
    device_link* link = device_link_add(&c.dev, &s.dev, LINKF_AUTOREMOVE_CONSUMER | LINKF_AUTOREMOVE_SUPPLIER);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->flags, LINKF_MANAGED | LINKF_AUTOREMOVE_SUPPLIER);
    // The count rests at 1, not 0; a request that makes the supplier active raises it to 2.
    EXPECT_EQ(refcount_read(&link->rpm_active), 1u);

    // The rows build on each other: every request meets the link as the previous row left it. The
    // request with no flags clears the supplier autoremove, and the third row shows that asking
    // for it again does not bring it back.
    struct {
        u32 flags;
        u32 expect;
        int refs;
        // Goes from 1 to 2 in the row that passes both power-management flags. The next row passes
        // the active flag alone and leaves it at 2.
        unsigned rpm;
    } steps[] = {
        // A consumer autoremove does not shorten a supplier autoremove.
        {LINKF_AUTOREMOVE_CONSUMER, LINKF_MANAGED | LINKF_AUTOREMOVE_SUPPLIER, 1, 1},
        // No autoremove flag: the link lives until deleted with a device.
        {0, LINKF_MANAGED, 1, 1},
        {LINKF_AUTOREMOVE_SUPPLIER, LINKF_MANAGED, 1, 1},
        // Run-time power management is recorded; the active flag raises its count.
        {LINKF_PM_RUNTIME | LINKF_RPM_ACTIVE, LINKF_MANAGED | LINKF_PM_RUNTIME, 1, 2},
        {LINKF_RPM_ACTIVE, LINKF_MANAGED | LINKF_PM_RUNTIME, 1, 2},
        // A stateless request takes a reference of its own.
        {LINKF_STATELESS, LINKF_MANAGED | LINKF_PM_RUNTIME | LINKF_STATELESS, 2, 2},
    };
    for (const auto& st : steps) {
        // The same pointer must come back: a pair of devices has one link, and later requests
        // amend it.
        EXPECT_EQ(device_link_add(&c.dev, &s.dev, st.flags), link) << st.flags;
        EXPECT_EQ(link->flags, st.expect) << st.flags;
        EXPECT_EQ(refs(link), st.refs) << st.flags;
        EXPECT_EQ(refcount_read(&link->rpm_active), st.rpm) << st.flags;
    }
    // The stateless creator drops its reference; the managed one stays.
    device_link_del(link);
    EXPECT_EQ(refs(link), 1);
    EXPECT_TRUE(linked(&s.dev));
    // The reference that is left belongs to the managed link, and it goes when the consumer is
    // deleted, though neither device ever had a driver.
    device_unregister(&c.dev);
    EXPECT_FALSE(linked(&s.dev));
    device_unregister(&s.dev);
    grace();
}

TEST_F(LinkTest, StatelessLinkBecomesManagedOnRequest)
{
    // The name "sup0" matches the supplier driver, so registering this device binds it, whereas
    // the consumer "xc" stays without a driver.
    tdev s(&bus, "sup0"), c(&bus, "xc");
    ASSERT_EQ(device_register(&s.dev), 0);
    ASSERT_EQ(device_register(&c.dev), 0);
    device_link* link = device_link_add(&c.dev, &s.dev, LINKF_STATELESS | LINKF_PM_RUNTIME | LINKF_RPM_ACTIVE);
    ASSERT_NE(link, nullptr);
    // One above the resting count of 1, because the link was created with run-time power
    // management and the active flag.
    EXPECT_EQ(refcount_read(&link->rpm_active), 2u);
    EXPECT_EQ(link->status, LINK_STATE_NONE);
    EXPECT_EQ(device_link_add(&c.dev, &s.dev, 0), link);
    // One reference belongs to the stateless creator and one to the managed use, so each can end
    // without the other.
    EXPECT_EQ(refs(link), 2);
    EXPECT_TRUE(link->flags & LINKF_MANAGED);
    EXPECT_EQ(link->status, LINK_STATE_AVAILABLE) << "the supplier is bound";
    device_link_del(link);
    EXPECT_EQ(refs(link), 1) << "the creator's reference went; the managed one stays";
    EXPECT_TRUE(linked(&s.dev));
    device_unregister(&c.dev);
    device_unregister(&s.dev);
    grace();
}

// Follows the references on the link and on its devices separately: the link leaves the lists at
// once, but the devices are let go only after the SRCU grace period.
TEST_F(LinkTest, DeletionReleasesTheReferencesAfterTheGracePeriod)
{
    tdev s(&bus, "xs"), c(&bus, "xc");
    ASSERT_EQ(device_register(&s.dev), 0);
    ASSERT_EQ(device_register(&c.dev), 0);
    // Read before a link exists, so that the checks below can count exactly what the link adds.
    int s_refs = refs(&s.dev), c_refs = refs(&c.dev);

    device_link* link = device_link_add(&c.dev, &s.dev, LINKF_STATELESS);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(refs(&s.dev), s_refs + 1);
    EXPECT_EQ(refs(&c.dev), c_refs + 1);
    // The second request raises the link's own count to 2; the devices' counts do not move, since
    // the link already holds them.
    EXPECT_EQ(device_link_add(&c.dev, &s.dev, LINKF_STATELESS), link);
    // Finds the link by its two devices and drops one reference, as deleting it through its
    // pointer does. Two requests therefore need two drops, in either form.
    device_link_remove(&c.dev, &s.dev);
    EXPECT_TRUE(linked(&s.dev)) << "one reference left";
    device_link_del(link);
    EXPECT_FALSE(linked(&s.dev));
    EXPECT_TRUE(list_empty(&c.dev.links.suppliers));
    EXPECT_EQ(refs(&s.dev), s_refs + 1) << "a reader may still stand on the link";
    // After this no reader that could have seen the link is left, and the references to both
    // devices have been dropped.
    synchronize_srcu(&device_links_srcu);
    EXPECT_EQ(refs(&s.dev), s_refs);
    EXPECT_EQ(refs(&c.dev), c_refs);

    // A device linked to itself is only reported.
    test_log.clear();
    device_link_remove(&c.dev, &c.dev);
    EXPECT_TRUE(logged("WARNING"));

    // A managed link is not its creator's to delete.
    test_log.clear();
    device_link* managed = device_link_add(&c.dev, &s.dev, 0);
    ASSERT_NE(managed, nullptr);
    // The link was never requested as stateless, so the caller has no reference to give back. The
    // call logs a message and leaves the link in place.
    device_link_del(managed);
    EXPECT_TRUE(logged("Unable to drop a managed device link reference"));
    EXPECT_TRUE(linked(&s.dev));
    // Deleting either device takes its links with it.
    device_unregister(&s.dev);
    EXPECT_TRUE(list_empty(&c.dev.links.suppliers));
    synchronize_srcu(&device_links_srcu);
    EXPECT_EQ(refs(&c.dev), c_refs);
    device_unregister(&c.dev);
    grace();
}

TEST_F(LinkTest, ConsumerProbesOnlyAfterItsSupplierBound)
{
    // sup0's driver comes later; the link is made before the consumer appears.
    link_driver late(&bus, "late");
    // The name "late0" matches only the driver made above, which is not registered yet, so the
    // supplier stays unbound at first.
    tdev s(&bus, "late0"), c(&bus, "con0");
    ASSERT_EQ(device_register(&s.dev), 0);
    // Initialising without adding lets the link be made first. Adding the device starts its probe,
    // and by then the dependency has to be known.
    device_initialize(&c.dev);
    device_link* link = device_link_add(&c.dev, &s.dev, 0);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->status, LINK_STATE_DORMANT);
    ASSERT_EQ(device_add(&c.dev), 0);
    EXPECT_EQ(con.probes, 0) << "held back before its probe";
    EXPECT_TRUE(deferred("con0"));
    EXPECT_EQ(c.dev.links.status, LINKS_NO_DRIVER) << "a deferred device is not probing";

    // Another device binding retries the consumer, which defers again; a second, bound
    // supplier linked meanwhile is merely available.
    tdev s2(&bus, "sup1");
    ASSERT_EQ(device_register(&s2.dev), 0);
    // Retries run from the workqueue. The host build runs queued work only on request, so the test
    // decides when the consumer gets its next chance.
    workqueue_host_run_pending();
    ASSERT_EQ(s2.dev.driver, &sup.drv);
    EXPECT_EQ(c.dev.driver, nullptr);
    EXPECT_TRUE(deferred("con0"));
    // The consumer is not probing at this point, so a link to the bound "sup1" starts as AVAILABLE
    // and not as CONSUMER_PROBE.
    device_link* link2 = device_link_add(&c.dev, &s2.dev, 0);
    ASSERT_NE(link2, nullptr);
    EXPECT_EQ(link2->status, LINK_STATE_AVAILABLE);

    // The first supplier binds; the consumer follows on the retry.
    ASSERT_EQ(driver_register(&late.drv), 0);
    ASSERT_EQ(s.dev.driver, &late.drv);
    // Binding the supplier moves the link from DORMANT to AVAILABLE, but the consumer itself is
    // still waiting for its retry.
    EXPECT_EQ(link->status, LINK_STATE_AVAILABLE);
    workqueue_host_run_pending();
    EXPECT_EQ(c.dev.driver, &con.drv);
    // Exactly one call: the attempts made while "late0" was unbound never reached the driver.
    EXPECT_EQ(con.probes, 1);
    EXPECT_EQ(link->status, LINK_STATE_ACTIVE);
    EXPECT_EQ(link2->status, LINK_STATE_ACTIVE);
    EXPECT_EQ(c.dev.links.status, LINKS_DRIVER_BOUND);
    EXPECT_FALSE(logged("WARNING"));

    device_unregister(&c.dev);
    device_unregister(&s2.dev);
    device_unregister(&s.dev);
    // This driver is local to the test, so the fixture's TearDown does not know it; it must leave
    // the bus before the function returns.
    driver_unregister(&late.drv);
    grace();
}

// Runs the same sequence with and without the autoprobe flag. The consumer was turned down and not
// deferred, so the supplier's binding alone does not bring it back.
TEST_F(LinkTest, AutoprobeRetriesAConsumerThatWasNotWaiting)
{
    for (u32 flags : {0u, LINKF_AUTOPROBE_CONSUMER}) {
        tdev s(&bus, "sup0"), c(&bus, "con0");
        con.result = -ENODEV;  // first try: not this driver's device, so not deferred
        con.probes = 0;
        ASSERT_EQ(device_register(&c.dev), 0);
        ASSERT_EQ(con.probes, 1);
        con.result = 0;
        // Registering the supplier must not bind it, so that the link exists before the binding
        // that may trigger the consumer's probe.
        sup.result = -ENODEV;
        ASSERT_EQ(device_register(&s.dev), 0);
        ASSERT_NE(device_link_add(&c.dev, &s.dev, flags), nullptr);
        sup.result = 0;
        // The return value 1 means that a driver was bound; the explicit attach stands in for the
        // supplier's driver succeeding later.
        ASSERT_EQ(device_attach(&s.dev), 1);
        workqueue_host_run_pending();
        // Both sides are truth values: the consumer must be bound with the flag and must be
        // unbound without it.
        EXPECT_EQ(c.dev.driver == &con.drv, flags == LINKF_AUTOPROBE_CONSUMER) << flags;
        device_unregister(&c.dev);
        device_unregister(&s.dev);
        grace();
    }
}

// Releases the supplier's driver under three kinds of link and checks whether the consumer is
// unbound first and whether the link survives.
TEST_F(LinkTest, SupplierUnbindFollowsTheLinkFlags)
{
    struct {
        u32 flags;
        bool consumer_unbound;
        bool link_stays;
    } rows[] = {
        {0, true, true},
        {LINKF_AUTOREMOVE_SUPPLIER, true, false},
        {LINKF_STATELESS, false, true},
    };
    for (const auto& r : rows) {
        tdev s(&bus, "sup0"), c(&bus, "con0");
        ASSERT_EQ(device_register(&s.dev), 0);
        ASSERT_EQ(device_register(&c.dev), 0);
        // Both devices are bound by now, so a managed link starts out ACTIVE.
        device_link* link = device_link_add(&c.dev, &s.dev, r.flags);
        ASSERT_NE(link, nullptr);
        if (!(r.flags & LINKF_STATELESS))
            EXPECT_EQ(link->status, LINK_STATE_ACTIVE) << r.flags;
        // Drops the two probe entries, leaving the list to show nothing but the order of removal.
        calls.clear();
        device_release_driver(&s.dev);
        // For a managed link the consumer's entry is put in front: "remove con0" has to come
        // before "remove sup0". For a stateless link the consumer is not touched.
        std::vector<std::string> expect = {"remove sup0"};
        if (r.consumer_unbound)
            expect.insert(expect.begin(), "remove con0");
        EXPECT_EQ(calls, expect) << r.flags;
        EXPECT_EQ(c.dev.driver == nullptr, r.consumer_unbound) << r.flags;
        EXPECT_EQ(linked(&s.dev), r.link_stays) << r.flags;
        // The pointer is read only where the link is expected to stay; with supplier autoremove it
        // has been dropped by the unbinding.
        if (r.link_stays && !(r.flags & LINKF_STATELESS))
            EXPECT_EQ(link->status, LINK_STATE_DORMANT);
        if (r.flags & LINKF_STATELESS)
            device_link_del(link);
        device_unregister(&c.dev);
        device_unregister(&s.dev);
        grace();
    }
    EXPECT_FALSE(logged("WARNING"));
}

TEST_F(LinkTest, ConsumerSideEndsWithItsDriver)
{
    // What a consumer's unbinding or failed probe leaves of its link.
    struct {
        const char* what;
        u32 flags;
        bool fail_probe;
        bool link_stays;
    } rows[] = {
        {"unbind", 0, false, true},
        {"unbind, consumer autoremove", LINKF_AUTOREMOVE_CONSUMER, false, false},
        {"failed probe", 0, true, true},
        {"failed probe, consumer autoremove", LINKF_AUTOREMOVE_CONSUMER, true, false},
    };
    for (const auto& r : rows) {
        tdev s(&bus, "sup0"), c(&bus, "con0");
        ASSERT_EQ(device_register(&s.dev), 0);
        // The link is made between initialising and adding, so it already exists when the
        // consumer's probe fails or succeeds.
        device_initialize(&c.dev);
        device_link* link = device_link_add(&c.dev, &s.dev, r.flags);
        ASSERT_NE(link, nullptr);
        con.result = r.fail_probe ? -EIO : 0;
        // Adding the device succeeds even if the probe fails with -EIO; the failure shows in the
        // missing driver, not in the return value.
        ASSERT_EQ(device_add(&c.dev), 0);
        EXPECT_EQ(c.dev.driver == nullptr, r.fail_probe) << r.what;
        // A failed probe has left no driver bound, so there is nothing to release in those rows.
        if (!r.fail_probe)
            device_release_driver(&c.dev);
        EXPECT_EQ(c.dev.links.status, LINKS_NO_DRIVER) << r.what;
        EXPECT_EQ(linked(&s.dev), r.link_stays) << r.what;
        if (r.link_stays)
            EXPECT_EQ(link->status, LINK_STATE_AVAILABLE) << r.what;
        EXPECT_EQ(s.dev.driver, &sup.drv) << "the supplier is untouched";
        device_unregister(&c.dev);
        device_unregister(&s.dev);
        grace();
    }
    con.result = 0;
    EXPECT_FALSE(logged("WARNING"));
}

TEST_F(LinkTest, ProbeRefusedForLeftoverResourcesReleasesTheSuppliers)
{
    tdev s(&bus, "sup0"), c(&bus, "con0");
    ASSERT_EQ(device_register(&s.dev), 0);
    device_initialize(&c.dev);
    device_link* link = device_link_add(&c.dev, &s.dev, 0);
    ASSERT_NE(link, nullptr);
    // A managed allocation made before the device is added stays on its resource list, which makes
    // the core refuse the probe.
    ASSERT_NE(devm_kzalloc(&c.dev, 8, GFP_KERNEL), nullptr);
    ASSERT_EQ(device_add(&c.dev), 0);
    EXPECT_TRUE(logged("Resources present before probing"));
    // The refusal comes before the driver's callback, so the core itself has to take the link out
    // of its probing state.
    EXPECT_EQ(con.probes, 0);
    EXPECT_EQ(link->status, LINK_STATE_AVAILABLE) << "not left waiting for a probe that never comes";
    // The supplier's unbinding would otherwise wait for that probe for ever.
    device_release_driver(&s.dev);
    EXPECT_EQ(s.dev.driver, nullptr);
    EXPECT_EQ(link->status, LINK_STATE_DORMANT);
    device_unregister(&c.dev);
    device_unregister(&s.dev);
    grace();
}

// The consumer's probe releases the driver of its own supplier. Waiting for the consumer's probe
// to end would then be waiting for itself, so the unbinding must go on and report the consumer
// instead.
TEST_F(LinkTest, ConsumerProbeUnbindingItsSupplierDoesNotHang)
{
    tdev s(&bus, "sup0"), c(&bus, "con0");
    ASSERT_EQ(device_register(&s.dev), 0);
    // The probe callback is a plain function pointer and cannot capture, so it reaches the
    // supplier through this static.
    static device* supplier;
    supplier = &s.dev;
    // Replaces the fixture's callback for this test, so neither the probe counter nor the call
    // list is updated here.
    con.drv.probe = [](device*) {
        device_release_driver(supplier);
        return 0;
    };
    device_initialize(&c.dev);
    ASSERT_NE(device_link_add(&c.dev, &s.dev, 0), nullptr);
    ASSERT_EQ(device_add(&c.dev), 0);
    EXPECT_EQ(s.dev.driver, nullptr);
    EXPECT_TRUE(logged("sup0: consumer con0 still probing"));
    device_unregister(&c.dev);
    device_unregister(&s.dev);
    grace();
}

TEST_F(LinkTest, ConsumersMoveBehindTheirSuppliersInShutdownOrder)
{
    tdev c(&bus, "xc"), cc(&bus, "xcc", &c.dev), s(&bus, "xs"), t(&bus, "xt");
    for (tdev* n : {&c, &cc, &s, &t})
        ASSERT_EQ(device_register(&n->dev), 0);
    // Lists the test's devices in the order of the global device list. Names are filtered by a
    // leading "x", so devices made elsewhere do not disturb the comparison.
    auto order = [] {
        std::vector<std::string> names;
        for (kobject* k : list_entries(&device_root_set->list, &kobject::entry)) {
            std::string n = kobject_name(k);
            if (n.size() > 1 && n[0] == 'x')
                names.push_back(n);
        }
        return names;
    };
    ASSERT_EQ(order(), (std::vector<std::string>{"xc", "xcc", "xs", "xt"}));
    // The consumer registered before its supplier, so making the link moves "xc" and its child
    // "xcc" to the end. A shutdown walking the list backwards then reaches them before "xs".
    ASSERT_NE(device_link_add(&c.dev, &s.dev, LINKF_STATELESS), nullptr);
    EXPECT_EQ(order(), (std::vector<std::string>{"xs", "xt", "xc", "xcc"})) << "the consumer takes its child along";
    // A deferred retry moves a device, its children and its consumers the same way.
    device_pm_move_to_tail(&s.dev);
    // From xs, xt, xc, xcc the supplier goes to the end first, then its consumer, then that
    // consumer's child, which leaves "xt" in front.
    EXPECT_EQ(order(), (std::vector<std::string>{"xt", "xs", "xc", "xcc"}));
    device_link_remove(&c.dev, &s.dev);
    for (tdev* n : {&cc, &c, &s, &t})
        device_unregister(&n->dev);
    grace();
}

}  // namespace
