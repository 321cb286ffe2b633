// The MTD registry: lowest free numbers, the refusals at registration, /proc/mtd, the sysfs
// attributes, references and busy removal, users' notifiers and the "rootfs" root rule.
#include "mtd_fixture.h"

#include <varnu/devnum.h>
#include <varnu/err.h>
#include <varnu/initramfs.h>

namespace varnu::test {
namespace {

// Registers and unregisters RAM flashes and observes the registry through what it publishes:
// device numbers, /proc/mtd, sysfs nodes, log lines and notifier calls. The expected numbers
// assume an empty registry at the start, so the tests unregister what they register. Registration
// can also set the global root_dev, so the fixture saves it, starts each test with 0 and puts the
// old value back.
struct Registry : MtdTest {
    dev_t saved_root;
    void SetUp() override
    {
        MtdTest::SetUp();
        saved_root = root_dev;
        root_dev = 0;
    }
    void TearDown() override
    {
        root_dev = saved_root;
        MtdTest::TearDown();
    }
};

TEST_F(Registry, NumbersAreTheLowestFreeAndProcMtdListsThemInOrder)
{
    ram_flash* a = flash("a", 0x100000);
    ram_flash* b = flash("b", 0x80000, 0x20000);
    ram_flash* c = flash("c", 0x40000);
    ASSERT_EQ(mtd_device_register(&a->mtd, nullptr, 0), 0);
    ASSERT_EQ(mtd_device_register(&b->mtd, nullptr, 0), 0);
    EXPECT_EQ(a->mtd.index, 0);
    EXPECT_EQ(b->mtd.index, 1);
    // Opens a gap at 0 while 1 stays in use. The next device takes 0 and not 2, and the listing
    // follows the numbers, so c comes before the older b.
    EXPECT_EQ(mtd_device_unregister(&a->mtd), 0);
    ASSERT_EQ(mtd_device_register(&c->mtd, nullptr, 0), 0);
    EXPECT_EQ(c->mtd.index, 0);
    EXPECT_EQ(proc_mtd(), "dev:    size   erasesize  name\n"
                          "mtd0: 00040000 00010000 \"c\"\n"
                          "mtd1: 00080000 00020000 \"b\"\n");
    // sysfs prints the size in decimal (0x80000 is 524288), while /proc/mtd shows it in hex
    // without a prefix.
    EXPECT_EQ(read("/devices/virtual/mtd/mtd1/size"), "524288\n");
    EXPECT_EQ(read("/devices/virtual/mtd/mtd1/type"), "nor\n");
    EXPECT_EQ(read("/devices/virtual/mtd/mtd1/flags"), "0x400\n");
    // The device has a second, read-only node beside its own, which must disappear together with
    // it.
    EXPECT_NE(node("/devices/virtual/mtd/mtd1ro"), nullptr);
    EXPECT_EQ(mtd_device_unregister(&b->mtd), 0);
    EXPECT_EQ(node("/devices/virtual/mtd/mtd1ro"), nullptr);
    EXPECT_EQ(mtd_device_unregister(&c->mtd), 0);
    // A record may be registered again after it went.
    ASSERT_EQ(mtd_device_register(&a->mtd, nullptr, 0), 0);
    EXPECT_EQ(a->mtd.index, 0);
    EXPECT_EQ(mtd_device_unregister(&a->mtd), 0);
}

int fake_read_oob(mtd_device*, u64, mtd_oob_ops*) { return 0; }

TEST_F(Registry, DriversThatFillBothFormsOrLackAnEraseAreRefused)
{
    ram_flash* a = flash("both", 0x10000);
    // The RAM flash already fills the plain slots, so setting this one gives the record both forms
    // at once.
    a->mtd.read_oob = fake_read_oob;
    EXPECT_EQ(mtd_add_device(&a->mtd), -EINVAL);
    // -1 marks a record that has no number; a refused registration must not leave one behind.
    EXPECT_EQ(a->mtd.index, -1);
    a->mtd.read_oob = nullptr;
    a->mtd.erasesize = 0;
    EXPECT_EQ(mtd_add_device(&a->mtd), -EINVAL);
    a->mtd.flags |= MTD_NO_ERASE;  // a device that needs no erase may go without
    ASSERT_EQ(mtd_add_device(&a->mtd), 0);
    // Adding and deleting are not idempotent: a second add of a live record gives -EEXIST, and a
    // second delete gives -ENODEV.
    EXPECT_EQ(mtd_add_device(&a->mtd), -EEXIST);
    EXPECT_EQ(mtd_del_device(&a->mtd), 0);
    EXPECT_EQ(mtd_del_device(&a->mtd), -ENODEV);
}

TEST_F(Registry, AttributesReportTheRecordAndTheThresholdIsWritable)
{
    ram_flash* a = flash("attrs", 0x20000);
    // A type that has no name, so the attribute falls back to "unknown".
    a->mtd.type = 9;
    a->mtd.ecc_strength = 4;
    a->mtd.ecc_counts.corrected_bits = 7;
    ASSERT_EQ(mtd_device_register(&a->mtd, nullptr, 0), 0);
    EXPECT_EQ(read("/devices/virtual/mtd/mtd0/type"), "unknown\n");
    EXPECT_EQ(read("/devices/virtual/mtd/mtd0/bitflip_threshold"), "4\n");  // 0 became the strength
    EXPECT_EQ(read("/devices/virtual/mtd/mtd0/corrected_bits"), "7\n");
    EXPECT_EQ(read("/devices/virtual/mtd/mtd0/name"), "attrs\n");
    // A good write returns the number of characters taken, 4 for "0x10", and the prefix makes the
    // value 16. Text that is no number is refused and leaves the old threshold in place.
    EXPECT_EQ(write("/devices/virtual/mtd/mtd0/bitflip_threshold", "0x10"), 4);
    EXPECT_EQ(a->mtd.bitflip_threshold, 16u);
    EXPECT_EQ(write("/devices/virtual/mtd/mtd0/bitflip_threshold", "abc"), -EINVAL);
    EXPECT_EQ(a->mtd.bitflip_threshold, 16u);
    EXPECT_EQ(mtd_device_unregister(&a->mtd), 0);
}

TEST_F(Registry, LookupsTakeReferencesAndAReferencedDeviceStays)
{
    ram_flash* a = flash("first", 0x10000);
    ram_flash* b = flash("second", 0x10000);
    ASSERT_EQ(mtd_device_register(&a->mtd, nullptr, 0), 0);
    ASSERT_EQ(mtd_device_register(&b->mtd, nullptr, 0), 0);
    EXPECT_EQ(PTR_ERR(get_mtd_device(nullptr, -1)), -ENODEV);
    // When both a record and a number are given they have to match: number 1 belongs to b, so
    // asking for a with it fails.
    EXPECT_EQ(PTR_ERR(get_mtd_device(&a->mtd, 1)), -ENODEV);
    EXPECT_EQ(PTR_ERR(get_mtd_device(nullptr, 5)), -ENODEV);
    EXPECT_EQ(PTR_ERR(get_mtd_device(nullptr, -2)), -ENODEV);
    EXPECT_EQ(PTR_ERR(get_mtd_device_nm("third")), -ENODEV);
    mtd_device* got = get_mtd_device_nm("second");
    ASSERT_EQ(got, &b->mtd);
    EXPECT_EQ(b->mtd.use_count, 1);
    // With a record given, -1 stands for any number. A successful lookup takes a reference, which
    // has to be put back or the unregistering below would be refused.
    EXPECT_EQ(get_mtd_device(&a->mtd, -1), &a->mtd);
    put_mtd_device(&a->mtd);

    // The refusal changes nothing: the device stays listed under its number, and the same call
    // succeeds once the reference is gone.
    EXPECT_EQ(mtd_device_unregister(&b->mtd), -EBUSY);
    EXPECT_TRUE(logged("Removing MTD device #1 (second) with use count 1"));
    EXPECT_NE(proc_mtd().find("mtd1: "), std::string::npos);
    put_mtd_device(got);
    EXPECT_EQ(mtd_device_unregister(&b->mtd), 0);
    EXPECT_EQ(mtd_device_unregister(&a->mtd), 0);
}

// Global because the notifier callbacks are plain functions; the test clears it before use.
std::vector<std::string> notes;
void note_add(mtd_device* m) { notes.push_back("add " + std::string(m->name)); }
void note_remove(mtd_device* m) { notes.push_back("remove " + std::string(m->name)); }

TEST_F(Registry, UsersHearOfExistingAndNewDevicesInOrder)
{
    notes.clear();
    ram_flash* a = flash("x", 0x10000);
    ram_flash* b = flash("y", 0x10000);
    ASSERT_EQ(mtd_device_register(&a->mtd, nullptr, 0), 0);
    mtd_notifier n = {note_add, note_remove, {}};
    // Registering a user replays the devices already present, so "add x" is noted here, before y
    // exists.
    register_mtd_user(&n);
    ASSERT_EQ(mtd_device_register(&b->mtd, nullptr, 0), 0);
    EXPECT_EQ(mtd_device_unregister(&a->mtd), 0);
    // Leaving works the other way round: the user is told to remove y, which is still registered.
    // The real removal of y on the next line adds no note.
    EXPECT_EQ(unregister_mtd_user(&n), 0);
    EXPECT_EQ(mtd_device_unregister(&b->mtd), 0);
    EXPECT_EQ(notes, (std::vector<std::string>{"add x", "add y", "remove x", "remove y"}));
}

TEST_F(Registry, TheFirstRootfsBecomesTheRootDeviceOnce)
{
    // Occupies number 0, so that the expected root device has minor 1 and can't be matched by a
    // default of 0.
    ram_flash* other = flash("boot", 0x10000);
    ram_flash* a = flash("rootfs", 0x10000);
    ram_flash* b = flash("rootfs", 0x10000);
    ASSERT_EQ(mtd_device_register(&other->mtd, nullptr, 0), 0);
    ASSERT_EQ(mtd_device_register(&a->mtd, nullptr, 0), 0);
    EXPECT_EQ(root_dev, MKDEV(MTD_BLOCK_MAJOR, 1));
    EXPECT_TRUE(logged("mtd: device 1 (rootfs) set to be root filesystem"));
    // Without this the message of the first rootfs would still be found by the check below.
    test_log.clear();
    ASSERT_EQ(mtd_device_register(&b->mtd, nullptr, 0), 0);
    EXPECT_EQ(root_dev, MKDEV(MTD_BLOCK_MAJOR, 1));
    EXPECT_FALSE(logged("set to be root filesystem"));
    for (ram_flash* rf : {other, a, b})
        EXPECT_EQ(mtd_device_unregister(&rf->mtd), 0);
}

TEST_F(Registry, FallbackPartitionsAreUsedWhenNoParserFindsAny)
{
    ram_flash* a = flash("nor0", 0x100000);
    // data starts where boot ends, at 0x20000 (131072 in sysfs), and takes the remaining 0x100000
    // - 0x20000 = 0xe0000 bytes.
    const mtd_partition parts[] = {
        {"boot", nullptr, 0x20000, 0, MTD_WRITEABLE, nullptr},
        {"data", nullptr, MTDPART_SIZ_FULL, MTDPART_OFS_APPEND, 0, nullptr},
    };
    ASSERT_EQ(mtd_device_register(&a->mtd, parts, 2), 0);
    EXPECT_EQ(a->mtd.index, -1);  // the master itself is not registered
    EXPECT_EQ(proc_mtd(), "dev:    size   erasesize  name\n"
                          "mtd0: 00020000 00010000 \"boot\"\n"
                          "mtd1: 000e0000 00010000 \"data\"\n");
    EXPECT_EQ(read("/devices/virtual/mtd/mtd1/offset"), "131072\n");
    EXPECT_FALSE(by_name("boot")->flags & MTD_WRITEABLE);
    // Works on a master that has no number itself: the call removes its partitions, and the
    // listing is empty afterwards.
    EXPECT_EQ(mtd_device_unregister(&a->mtd), 0);
    EXPECT_EQ(proc_mtd(), "dev:    size   erasesize  name\n");
}

}  // namespace
}  // namespace varnu::test
