// Character-device regions and the map: dynamic majors 254..234 then 511..384, the range
// checks and their messages, overlaps, ranges split at major boundaries (and released whole
// on failure), the /proc/devices text, and opening a node through the map.
#include <gtest/gtest.h>

#include <host_alloc.h>
#include <host_console.h>
#include <host_kmod.h>

#include <optional>
#include <string>
#include <vector>

#include <varnu/cdev.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/seq_file.h>

namespace varnu {
namespace {

// The character half of /proc/devices, as the proc file asks for it: majors 0 to 511.
std::string devices_text()
{
    static char buf[65536];
    seq_file m{buf, sizeof(buf), 0, 0};
    for (int major = 0; major < int(CHRDEV_MAJOR_MAX); major++)
        show_chrdev_majors(&m, major);
    return std::string(buf, m.count);
}

struct Chardev : ::testing::Test {
    long allocs_at_start = 0;
    std::string log;
    std::optional<host::console_capture> capture;

    void SetUp() override
    {
        chrdev_init();
        allocs_at_start = host::alloc_live;
        capture.emplace(&log);
    }
    void TearDown() override
    {
        capture.reset();
        // Every case releases what it reserved: no region is left and nothing leaks.
        EXPECT_EQ(devices_text(), "");
        EXPECT_EQ(host::alloc_live, allocs_at_start);
    }
};

TEST_F(Chardev, DynamicMajorsComeFromTheTopSlotsThenTheExtendedRange)
{
    std::vector<dev_t> got;
    for (int i = 0; i < 21 + 128; i++) {
        dev_t dev = 0;
        ASSERT_EQ(alloc_chrdev_region(&dev, 3, 2, "dyn"), 0) << i;
        EXPECT_EQ(MINOR(dev), 3u);
        got.push_back(dev);
    }
    for (int i = 0; i < 21; i++)
        EXPECT_EQ(MAJOR(got[i]), unsigned(254 - i));
    for (int i = 0; i < 128; i++)
        EXPECT_EQ(MAJOR(got[21 + i]), unsigned(511 - i));

    dev_t dev = 0;
    EXPECT_EQ(alloc_chrdev_region(&dev, 0, 1, "one-too-many"), -EBUSY);
    EXPECT_NE(log.find("CHRDEV \"one-too-many\" dynamic allocation region is full\n"), std::string::npos);

    for (dev_t d : got)
        unregister_chrdev_region(d, 2);
}

TEST_F(Chardev, ASlotHoldingAnyMajorIsNotFreeForADynamicOne)
{
    // 509 hashes to slot 254, so 254 is not free although no region has that major.
    ASSERT_EQ(register_chrdev_region(MKDEV(509, 0), 1, "high"), 0);
    dev_t dev = 0;
    ASSERT_EQ(alloc_chrdev_region(&dev, 0, 1, "dyn"), 0);
    EXPECT_EQ(MAJOR(dev), 253u);
    unregister_chrdev_region(dev, 1);
    unregister_chrdev_region(MKDEV(509, 0), 1);
}

TEST_F(Chardev, OutOfRangeRequestsAreRefusedWithTheirMessages)
{
    struct {
        dev_t first;
        unsigned count;
        const char* message;
    } cases[] = {
        {MKDEV(512, 0), 1, "CHRDEV \"bad\" major requested (512) is greater than the maximum (511)\n"},
        {MKDEV(4095, 7), 1, "CHRDEV \"bad\" major requested (4095) is greater than the maximum (511)\n"},
    };
    for (auto& c : cases) {
        log.clear();
        EXPECT_EQ(register_chrdev_region(c.first, c.count, "bad"), -EINVAL);
        EXPECT_EQ(log, c.message);
    }
    // The dynamic form takes its range within one major.
    log.clear();
    dev_t dev = 0;
    EXPECT_EQ(alloc_chrdev_region(&dev, 0x100000 - 5, 10, "bad"), -EINVAL);
    EXPECT_EQ(log, "CHRDEV \"bad\" minor range requested (1048571-1048580) is out of range of maximum range (0-1048575) for a single major\n");
    EXPECT_EQ(__register_chrdev(0, 0x100000 - 5, 10, "bad", nullptr), -EINVAL);
}

TEST_F(Chardev, RegionsOfOneMajorMustNotOverlap)
{
    ASSERT_EQ(register_chrdev_region(MKDEV(20, 10), 10, "base"), 0);  // minors 10..19
    struct {
        unsigned minor, count;
        int result;
    } cases[] = {
        {0, 10, 0},   // ends just before
        {20, 5, 0},   // starts just after
        {5, 6, -EBUSY},
        {19, 1, -EBUSY},
        {0, 30, -EBUSY},
        {12, 2, -EBUSY},
    };
    for (auto& c : cases) {
        EXPECT_EQ(register_chrdev_region(MKDEV(20, c.minor), c.count, "probe"), c.result) << c.minor;
        if (c.result == 0)
            unregister_chrdev_region(MKDEV(20, c.minor), c.count);
    }
    // Same minors on another major in the same slot (20 + 255) do not collide.
    EXPECT_EQ(register_chrdev_region(MKDEV(275, 10), 10, "other"), 0);
    EXPECT_EQ(devices_text(), " 20 base\n275 other\n");
    unregister_chrdev_region(MKDEV(275, 10), 10);
    unregister_chrdev_region(MKDEV(20, 10), 10);
}

TEST_F(Chardev, ARangeAcrossMajorsIsSplitAndReleasedWholeOnFailure)
{
    ASSERT_EQ(register_chrdev_region(MKDEV(30, 0xffffe), 4, "span"), 0);
    EXPECT_EQ(devices_text(), " 30 span\n 31 span\n");
    // A partial release of one piece leaves the other.
    unregister_chrdev_region(MKDEV(31, 0), 2);
    EXPECT_EQ(devices_text(), " 30 span\n");
    unregister_chrdev_region(MKDEV(30, 0xffffe), 2);

    // The second piece collides: the first one must not stay reserved.
    ASSERT_EQ(register_chrdev_region(MKDEV(41, 1), 1, "busy"), 0);
    EXPECT_EQ(register_chrdev_region(MKDEV(40, 0xfffff), 3, "span"), -EBUSY);
    EXPECT_EQ(devices_text(), " 41 busy\n");
    unregister_chrdev_region(MKDEV(41, 1), 1);
}

TEST_F(Chardev, ProcDevicesListsAMajorOncePerRegionInMinorOrder)
{
    ASSERT_EQ(register_chrdev_region(MKDEV(7, 50), 1, "late"), 0);
    ASSERT_EQ(register_chrdev_region(MKDEV(7, 0), 1, "early"), 0);
    std::string long_name(70, 'n');
    ASSERT_EQ(register_chrdev_region(MKDEV(100, 0), 1, long_name.c_str()), 0);
    EXPECT_EQ(devices_text(), "  7 early\n  7 late\n100 " + long_name.substr(0, 63) + "\n");
    unregister_chrdev_region(MKDEV(7, 50), 1);
    unregister_chrdev_region(MKDEV(7, 0), 1);
    unregister_chrdev_region(MKDEV(100, 0), 1);
}

// A driver whose open counts its calls and can fail.
int driver_opens;
int driver_open_result;
int driver_open(inode*, filp* file)
{
    driver_opens++;
    file->private_data = &driver_opens;
    return driver_open_result;
}
const file_operations driver_fops = {.open = driver_open};

struct Node {
    inode in{};
    filp file{};
    explicit Node(dev_t rdev)
    {
        in.i_mode = S_IFCHR | 0600;
        in.i_rdev = rdev;
        in.i_mapping = &in.i_data;
        list_init(&in.i_devices);
        file.f_op = &def_chr_fops;
        file.f_inode = &in;
    }
    // What the last close and the eviction of the node do.
    void close() { cdev_put(in.i_cdev); }
    void evict() { cd_forget(&in); }
};

TEST_F(Chardev, OpeningANodeSwitchesToTheDriverAndCachesTheCdev)
{
    driver_opens = 0;
    driver_open_result = 0;
    int major = __register_chrdev(0, 0, 4, "drv", &driver_fops);
    ASSERT_EQ(major, 254);
    EXPECT_EQ(__register_chrdev(60, 0, 1, "fixed", &driver_fops), 0);
    EXPECT_EQ(devices_text(), " 60 fixed\n254 drv\n");

    Node a(MKDEV(major, 2));
    ASSERT_EQ(a.file.f_op->open(&a.in, &a.file), 0);
    EXPECT_EQ(a.file.f_op, &driver_fops);
    EXPECT_EQ(driver_opens, 1);
    ASSERT_NE(a.in.i_cdev, nullptr);
    cdev* p = a.in.i_cdev;
    EXPECT_EQ(p->dev, MKDEV(major, 0));
    EXPECT_EQ(p->count, 4u);
    EXPECT_EQ(p->list.next, &a.in.i_devices);

    // A second open of the same node uses the cached cdev; the driver's failure is returned.
    filp again{};
    again.f_op = &def_chr_fops;
    driver_open_result = -EIO;
    EXPECT_EQ(chrdev_open(&a.in, &again), -EIO);
    EXPECT_EQ(driver_opens, 2);
    EXPECT_EQ(a.in.i_cdev, p);

    // The cdev outlives its removal while the node is open; the region goes at once.
    __unregister_chrdev(major, 0, 4, "drv");
    EXPECT_EQ(devices_text(), " 60 fixed\n");
    a.close();
    a.evict();
    EXPECT_EQ(a.in.i_cdev, nullptr);
    EXPECT_TRUE(list_empty(&a.in.i_devices));
    __unregister_chrdev(60, 0, 1, "fixed");
}

TEST_F(Chardev, AnUnservedNumberAsksForItsModuleAndFails)
{
    ASSERT_EQ(register_chrdev_region(MKDEV(77, 0), 8, "regiononly"), 0);
    Node n(MKDEV(77, 5));
    int before = host::module_requests;
    EXPECT_EQ(chrdev_open(&n.in, &n.file), -ENXIO);
    // One request: the helper did not come back with a positive status, so the major-only
    // name is not asked for.
    EXPECT_EQ(host::module_requests - before, 1);
    EXPECT_STREQ(host::last_module_request, "char-major-77-5");
    EXPECT_EQ(n.in.i_cdev, nullptr);
    EXPECT_EQ(n.file.f_op, &def_chr_fops);
    unregister_chrdev_region(MKDEV(77, 0), 8);
}

TEST_F(Chardev, ADriverCdevCoversOnlyItsNumbers)
{
    driver_opens = 0;
    driver_open_result = 0;
    dev_t base = 0;
    ASSERT_EQ(alloc_chrdev_region(&base, 0, 8, "emb"), 0);
    cdev c;
    cdev_init(&c, &driver_fops);
    ASSERT_EQ(cdev_add(&c, base + 2, 2), 0);

    Node inside(base + 3), outside(base + 4);
    EXPECT_EQ(chrdev_open(&inside.in, &inside.file), 0);
    EXPECT_EQ(inside.in.i_cdev, &c);
    EXPECT_EQ(chrdev_open(&outside.in, &outside.file), -ENXIO);

    cdev_del(&c);
    // The open keeps the embedded record's count above zero until its close.
    EXPECT_EQ(atomic_read(&c.kobj.kref.refcount), 1);
    inside.close();
    // The last reference's release purged the inode list.
    EXPECT_EQ(inside.in.i_cdev, nullptr);
    unregister_chrdev_region(base, 8);
}

}  // namespace
}  // namespace varnu
