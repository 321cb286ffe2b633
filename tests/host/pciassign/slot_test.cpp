// Slot objects under /sys/bus/pci/slots: unique names, reuse of a numbered slot, hot-plug
// owners, the attribute files, and the functions that point at their slot.
#include <string>
#include <vector>

#include "assign_fixture.h"

#include <host_sysfs.h>
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/ksysfs.h>

using namespace varnu;
using varnu::test::PciTree;

namespace {

class PciSlotTest : public PciTree {
protected:
    void SetUp() override
    {
        PciTree::SetUp();
        static bool started;
        if (!started) {
            host_sysfs_setup();
            device_model_init();
            ASSERT_EQ(bus_register(&pci_bus_type), 0);
            ASSERT_EQ(pci_slot_init(), 0);
            started = true;
        }
        bus_ = new_bus(root_, 1);
    }

    void TearDown() override
    {
        for (pci_slot* s : made_)
            pci_destroy_slot(s);
        PciTree::TearDown();
    }

    pci_slot* create(int nr, const char* name, hotplug_slot* hp = nullptr)
    {
        pci_slot* s = pci_create_slot(bus_, nr, name, hp);
        if (!IS_ERR(s))
            made_.push_back(s);
        return s;
    }

    static std::string read(const std::string& path)
    {
        alignas(PAGE_SIZE_SYSFS) static char buf[PAGE_SIZE_SYSFS];  // as sysfs hands it: a page
        varnu::ssize_t n = sysfs_read(sysfs_lookup(nullptr, path.c_str()), buf);
        return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
    }

    static int refs(pci_slot* s) { return atomic_read(&s->kobj.kref.refcount); }

    pci_bus* bus_ = nullptr;
    std::vector<pci_slot*> made_;  // one entry per reference the test holds
};

TEST_F(PciSlotTest, DuplicateNamesGetNumberedSuffixes)
{
    std::vector<std::string> names;
    for (int i = 0; i < 12; i++) {
        pci_slot* s = create(-1, "abc");  // placeholders: always a new slot
        ASSERT_FALSE(IS_ERR(s));
        names.push_back(pci_slot_name(s));
    }
    EXPECT_EQ(names[0], "abc");
    EXPECT_EQ(names[1], "abc-1");
    EXPECT_EQ(names[2], "abc-2");
    EXPECT_EQ(names[10], "abc-10");  // the suffix outgrows the first buffer
    EXPECT_EQ(names[11], "abc-11");
    EXPECT_NE(sysfs_lookup(nullptr, "bus/pci/slots/abc-10"), nullptr);
}

TEST_F(PciSlotTest, NumberedSlotIsSharedAndOwnedByOneHotplugDriver)
{
    pci_slot* s = create(3, "three");
    ASSERT_FALSE(IS_ERR(s));
    int before = refs(s);

    // Without an owner the caller gets the same slot and one more reference.
    EXPECT_EQ(create(3, "other"), s);
    EXPECT_EQ(refs(s), before + 1);
    EXPECT_STREQ(pci_slot_name(s), "three");

    // A hot-plug driver takes a slot without owner and renames it.
    auto* hp = reinterpret_cast<hotplug_slot*>(0x1000);
    EXPECT_EQ(create(3, "hp3", hp), s);
    EXPECT_STREQ(pci_slot_name(s), "hp3");
    EXPECT_NE(sysfs_lookup(nullptr, "bus/pci/slots/hp3"), nullptr);
    EXPECT_EQ(sysfs_lookup(nullptr, "bus/pci/slots/three"), nullptr);

    // Once owned, another driver is refused and no reference stays behind.
    s->hotplug = hp;
    int owned = refs(s);
    EXPECT_EQ(pci_create_slot(bus_, 3, "again", hp), ERR_PTR(-EBUSY));
    EXPECT_EQ(refs(s), owned);
    s->hotplug = nullptr;
}

TEST_F(PciSlotTest, AttributesShowAddressAndSpeeds)
{
    bus_->max_bus_speed = PCIE_SPEED_2_5GT;
    bus_->cur_bus_speed = PCI_SPEED_UNKNOWN;
    ASSERT_FALSE(IS_ERR(create(5, "s5")));
    ASSERT_FALSE(IS_ERR(create(-1, "ph")));
    EXPECT_EQ(read("bus/pci/slots/s5/address"), "0000:01:05\n");
    EXPECT_EQ(read("bus/pci/slots/ph/address"), "0000:01\n");
    EXPECT_EQ(read("bus/pci/slots/s5/max_bus_speed"), "2.5 GT/s PCIe\n");
    EXPECT_EQ(read("bus/pci/slots/s5/cur_bus_speed"), "Unknown\n");

    struct {
        u8 code;
        const char* shown;
    } speeds[] = {
        {PCI_SPEED_33MHz, "33 MHz PCI\n"},
        {PCI_SPEED_66MHz_PCIX_ECC, "Unknown\n"},  // a code without a name
        {AGP_8X, "8x AGP\n"},
        {PCIE_SPEED_32_0GT, "32.0 GT/s PCIe\n"},
        {25, "Unknown\n"},
    };
    for (auto& c : speeds) {
        bus_->cur_bus_speed = c.code;
        EXPECT_EQ(read("bus/pci/slots/s5/cur_bus_speed"), c.shown) << int(c.code);
    }
    EXPECT_EQ(sysfs_write(sysfs_lookup(nullptr, "bus/pci/slots/s5/address"), "x", 1), -EACCES);
}

TEST_F(PciSlotTest, FunctionsPointAtTheirSlotWhileItLives)
{
    pci_dev* before = add_dev(bus_, 7, 0x020000);
    pci_dev* other = add_dev(bus_, 8, 0x020000);
    pci_slot* s = pci_create_slot(bus_, 7, "seven", nullptr);
    ASSERT_FALSE(IS_ERR(s));
    EXPECT_EQ(before->slot, s);
    EXPECT_EQ(other->slot, nullptr);

    // A function found later is attached by the scan.
    pci_dev* later = add_dev(bus_, 7, 0x020000);
    later->devfn = PCI_DEVFN(7, 1);
    pci_dev_attach_slot(later);
    EXPECT_EQ(later->slot, s);
    pci_dev_attach_slot(other);
    EXPECT_EQ(other->slot, nullptr);

    // The last reference detaches them and unlinks the slot from its bus.
    pci_destroy_slot(s);
    EXPECT_EQ(before->slot, nullptr);
    EXPECT_EQ(later->slot, nullptr);
    EXPECT_TRUE(list_empty(&bus_->slots));
    EXPECT_EQ(sysfs_lookup(nullptr, "bus/pci/slots/seven"), nullptr);
}

}  // namespace
