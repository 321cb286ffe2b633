// Processor devices: the cpu bus's root files and vulnerability reports, CPU 0's device and
// its module alias, the topology group, devices below a processor and the container bus.
#include <host_alloc.h>
#include <host_cpuinfo.h>

#include <asm/cputable.h>

#include <varnu/cpu.h>
#include <varnu/cpuhotplug.h>
#include <varnu/cpumask.h>
#include <varnu/err.h>
#include <varnu/errno.h>

#include "cpu_fixture.h"

using namespace varnu;
using namespace varnu::test;

namespace {

// Checks the processor devices mostly as user space sees them, by reading and writing files below
// devices/system/cpu and comparing the exact text, newline included. The cases share the CPU 0
// device that the fixture registers once, so each case that changes a global or adds a device puts
// things back before it ends. The later cases create devices of their own, first below CPU 0 and
// then on the container bus, and follow them through failure, offline and removal.
TEST_F(CpuTest, RootFilesOfTheOneProcessor)
{
    // The modalias lists feature bits as four-digit hexadecimal numbers counted across both words:
    // bit 27 of the second word is 32 + 27 = 59, printed as 003B.
    const struct {
        const char* file;
        const char* text;
    } cases[] = {
        {"online", "0\n"},   {"possible", "0\n"}, {"present", "0\n"},
        {"kernel_max", "0\n"}, {"offline", "\n"}, {"isolated", "\n"},
        // Feature bits 15, 23, 26 and 31 of the first word, 27 of the second (59).
        {"modalias", "cpu:type:ppc8548:feature:,000F,0017,001A,001F,003B\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read((std::string("devices/system/cpu/") + c.file).c_str()), c.text) << c.file;
}

TEST_F(CpuTest, OfflineListsProcessorsTheFirmwareDescribedBeyondTheIds)
{
    // Only id 0 is possible here, so described processors from id 1 up count as offline: four
    // described gives ids 1 to 3, and one described leaves an empty line.
    const struct {
        unsigned described;
        const char* text;
    } cases[] = {{1, "\n"}, {2, "1\n"}, {4, "1-3\n"}};
    for (const auto& c : cases) {
        described_cpu_count = c.described;
        EXPECT_EQ(read("devices/system/cpu/offline"), c.text) << c.described;
    }
    // The count is a global, and RootFilesOfTheOneProcessor expects an empty offline list.
    described_cpu_count = 1;
}

TEST_F(CpuTest, VulnerabilitiesAreNotAffectedExceptTheArchitecturesTwo)
{
    const char* generic[] = {"meltdown", "spec_store_bypass", "l1tf", "mds", "tsx_async_abort",
                             "itlb_multihit", "srbds"};
    for (const char* f : generic)
        EXPECT_EQ(read((std::string("devices/system/cpu/vulnerabilities/") + f).c_str()), "Not affected\n") << f;
    EXPECT_EQ(read("devices/system/cpu/vulnerabilities/spectre_v1"), host_spectre_v1_text);
    EXPECT_EQ(read("devices/system/cpu/vulnerabilities/spectre_v2"), host_spectre_v2_text);
}

TEST_F(CpuTest, ProcessorDeviceOnTheCpuBus)
{
    device* dev = get_cpu_device(0);
    // Later lines dereference dev, so a wrong pointer ends the case here.
    ASSERT_EQ(dev, &cpu0.dev);
    EXPECT_EQ(get_cpu_device(1), nullptr);
    EXPECT_STREQ(dev_name(dev), "cpu0");
    EXPECT_NE(node("devices/system/cpu/cpu0"), nullptr);
    EXPECT_NE(node("bus/cpu/devices/cpu0"), nullptr);
    EXPECT_FALSE(cpu_is_hotpluggable(0));
    // Processor 1 has no device, and the question is answered with false and not with an error.
    EXPECT_FALSE(cpu_is_hotpluggable(1));
    // Not hotpluggable: it cannot be taken offline, and it is online.
    EXPECT_TRUE(dev->offline_disabled);
    EXPECT_FALSE(dev->offline);
    // CPU 0 is shared with the other cases, so the refusal must also leave it online.
    EXPECT_EQ(device_offline(dev), -EPERM);
}

TEST_F(CpuTest, UeventCarriesTheModuleAlias)
{
    // The alias keeps its newline inside the variable, so the file shows an empty line after it.
    EXPECT_EQ(read("devices/system/cpu/cpu0/uevent"), "MODALIAS=cpu:type:ppc8548:feature:,000F,0017,001A,001F,003B\n\n");
    // The write returns the number of bytes taken, 6 for "change". The fixture emptied the event
    // list, so the one event found next comes from this write.
    ASSERT_EQ(write("devices/system/cpu/cpu0/uevent", "change"), 6);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].header, "change@/devices/system/cpu/cpu0");
    EXPECT_TRUE(events[0].has("SUBSYSTEM=cpu"));
    EXPECT_TRUE(events[0].has("MODALIAS=cpu:type:ppc8548:feature:,000F,0017,001A,001F,003B\n"));
}

TEST_F(CpuTest, ModaliasWithoutFeatures)
{
    // A zeroed entry has no feature bits, so the alias ends right after "feature:" with no comma.
    cpu_table_entry bare{};
    bare.platform = "ppc8548";
    cpu_table_entry* saved = cur_cpu_spec;
    cur_cpu_spec = &bare;
    char buf[4096];
    varnu::ssize_t n = cpu_modalias_format(buf);
    // Put back at once, because bare lives on this stack frame and other readers of the alias use
    // the same pointer.
    cur_cpu_spec = saved;
    EXPECT_EQ(std::string(buf, size_t(n)), "cpu:type:ppc8548:feature:\n");
}

TEST_F(CpuTest, TopologyGroupOfCpu0)
{
    // With one processor every sibling group holds CPU 0 alone, so each mask reads 1 and each list
    // reads 0.
    const struct {
        const char* file;
        const char* text;
    } cases[] = {
        {"physical_package_id", "-1\n"}, {"die_id", "-1\n"},         {"core_id", "0\n"},
        {"thread_siblings", "1\n"},      {"thread_siblings_list", "0\n"}, {"core_cpus", "1\n"},
        {"core_cpus_list", "0\n"},       {"core_siblings", "1\n"},   {"core_siblings_list", "0\n"},
        {"die_cpus", "1\n"},             {"die_cpus_list", "0\n"},   {"package_cpus", "1\n"},
        {"package_cpus_list", "0\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read((std::string("devices/system/cpu/cpu0/topology/") + c.file).c_str()), c.text) << c.file;
}

TEST_F(CpuTest, DeviceBelowTheProcessor)
{
    int data = 7;
    // The name is formatted from the trailing arguments, giving probe3. The device keeps the
    // address of data, which outlives it because the device is unregistered before the case ends.
    device* dev = cpu_device_create(get_cpu_device(0), &data, nullptr, "probe%d", 3);
    ASSERT_FALSE(IS_ERR(dev));
    EXPECT_EQ(dev_get_drvdata(dev), &data);
    EXPECT_NE(node("devices/system/cpu/cpu0/probe3"), nullptr);
    device_unregister(dev);  // released by freeing: ASan reports a leak or a double free
    EXPECT_EQ(node("devices/system/cpu/cpu0/probe3"), nullptr);
}

TEST_F(CpuTest, DeviceWhoseNameCannotBeMadeIsAnErrorPointer)
{
    host::alloc_fail_after = 1;  // the device record, then not its name
    device* dev = cpu_device_create(get_cpu_device(0), nullptr, nullptr, "named%d", 1);
    // Turned off before the checks, so that their own allocations and those of later cases
    // succeed.
    host::alloc_fail_after = -1;
    // IS_ERR is false for a null pointer, so null is ruled out separately: the failure must arrive
    // as an encoded error.
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(IS_ERR(dev));
    EXPECT_EQ(PTR_ERR(dev), -ENOMEM);
    EXPECT_EQ(node("devices/system/cpu/cpu0/named1"), nullptr);
}

// A container whose offline step is counted and can refuse.
struct test_container {
    // Embedded in the record, so the offline step can get from the container_dev it is given back
    // to the counters.
    container_dev cdev;
    int offlines = 0;
    // What the offline step returns: 0 lets the container go offline, an error refuses.
    int answer = 0;
};

TEST_F(CpuTest, ContainerOfflineRunsTheDevicesOwnStep)
{
    EXPECT_NE(node("devices/system/container"), nullptr);
    test_container box{};
    box.cdev.dev.bus = &container_bus;
    box.cdev.dev.init_name = "box0";
    // The box is on the stack, so there is nothing to free when the last reference goes.
    box.cdev.dev.release = [](device*) {};
    box.cdev.offline = [](container_dev* c) {
        // The step is a plain function pointer and cannot capture box, so it finds the record
        // through its member.
        test_container* t = container_of(c, &test_container::cdev);
        t->offlines++;
        return t->answer;
    };
    ASSERT_EQ(device_register(&box.cdev.dev), 0);
    EXPECT_STREQ(dev_name(&box.cdev.dev), "box0");
    box.answer = -EBUSY;
    // The step's error reaches the caller unchanged, and the device stays marked online.
    EXPECT_EQ(device_offline(&box.cdev.dev), -EBUSY);
    EXPECT_FALSE(box.cdev.dev.offline);
    box.answer = 0;
    EXPECT_EQ(device_offline(&box.cdev.dev), 0);
    EXPECT_TRUE(box.cdev.dev.offline);
    // The refused attempt counts too: one call answered -EBUSY and one answered 0.
    EXPECT_EQ(box.offlines, 2);
    EXPECT_EQ(device_online(&box.cdev.dev), 0);
    EXPECT_FALSE(box.cdev.dev.offline);
    // Must come before box goes out of scope, since the device model still refers to it.
    device_unregister(&box.cdev.dev);
}

}  // namespace
