// A function's sysfs files over the configuration-space model: what the text attributes read
// and refuse, which groups each kind of function shows, the bin files' clipping and the pieces
// their configuration accesses are made of, the ROM switch, and making and removing the files.
#include <gtest/gtest.h>

#include <host_cred.h>

#include <varnu/capability.h>
#include <varnu/file.h>

#include <string>
#include <utility>
#include <vector>

#include "../pcibind/pcibind_fixture.h"

namespace varnu {
namespace {

using test::pci_model_fn;

// Exercises the sysfs files of a PCI function by building one on a modelled bus, finding its nodes
// by path and calling their handlers directly, without opening a file. The shared `accesses` list
// records what the modelled function sees, which lets the "config" case check how one request was
// split into reads. All functions here sit in the same slot, so a case that needs several removes
// one before it makes the next. The global flag that allows files to be made is switched on for a
// case and put back afterwards.
constexpr unsigned DEVFN = PCI_DEVFN(3, 0);
constexpr int PCIE_POS = 0x40;

struct PciSysfsTest : test::PciBindTest {
    // Initialised when the fixture is constructed, before SetUp() changes the flag, so it holds
    // the value the case must leave behind.
    bool ready_before = pci_sysfs_ready;
    std::vector<std::pair<int, int>> accesses;  // (offset, size) of the reads the function saw

    void SetUp() override
    {
        PciBindTest::SetUp();
        // With the flag off, pci_create_sysfs_dev_files() returns -EACCES, as the boot case shows,
        // and the expectations in make() would fail.
        pci_sysfs_ready = true;
    }
    void TearDown() override
    {
        PciBindTest::TearDown();
        // Restored last, so that the base tear-down still runs with the setting the case ran
        // under.
        pci_sysfs_ready = ready_before;
    }

    // A function of the PCI device kind, registered, with its bin files made. `shape` may
    // lay out its configuration before the record is read from it.
    template <typename Shape>
    pci_dev* make(u16 vendor, u16 device, u32 class_code, Shape shape, u8 header_type = 0)
    {
        pci_dev* d = new_dev(root, DEVFN, vendor, device, class_code, 0, 0, false);
        pci_model_fn& fn = *model.find(0, DEVFN);
        fn.set8(pcicfg::header_type, header_type);
        d->header_type = header_type;
        d->config_size = 256;
        d->dev.type = &pci_dev_type;
        // Runs before the device is added, because which files exist is settled from the record at
        // that point: a BAR, a capability position or `reset_capable` set later would come too
        // late for the has() checks.
        shape(*d, fn);
        // Installed after `shape`, so its own accesses are not noted. Reads made while the device
        // and its files are added still are, so a case that compares the list must clear it first.
        fn.on_read([this](pci_model_fn&, int where, int size) { accesses.emplace_back(where, size); });
        d->driver_match_ok = true;
        d->core_flags |= PCI_DEV_ADDED;
        // Must be set before device_add(), which creates the groups' files along with the device.
        d->dev.groups = pci_dev_attr_groups;  // as the scan adds a function once sysfs is ready
        EXPECT_EQ(device_add(&d->dev), 0);
        EXPECT_EQ(pci_create_sysfs_dev_files(d), 0);
        return d;
    }
    pci_dev* make(u16 vendor = 0x1af4, u16 device = 0x1000, u32 class_code = 0x020000)
    {
        return make(vendor, device, class_code, [](pci_dev&, pci_model_fn&) {});
    }

    static std::string path(pci_dev* d, const char* file)
    {
        return std::string("devices/pci0000:00/") + pci_name(d) + "/" + file;
    }
    // Show functions format into a page of their own, as the file layer hands them one.
    std::string text(pci_dev* d, const char* file)
    {
        alignas(PAGE_SIZE_SYSFS) char buf[PAGE_SIZE_SYSFS];
        varnu::ssize_t n = sysfs_read(node(path(d, file).c_str()), buf);
        // A refused read becomes text such as "error -22", so it shows up in a string comparison
        // instead of looking like an empty file.
        return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
    }
    varnu::ssize_t put(pci_dev* d, const char* file, const char* value) { return write(path(d, file).c_str(), value); }
    bool has(pci_dev* d, const char* file) { return node(path(d, file).c_str()) != nullptr; }

    // A read or write of a bin file as through an open file of the current credentials.
    varnu::ssize_t bin(pci_dev* d, const char* file, bool writing, char* buf, s64 off, size_t count)
    {
        // The attribute's own handler is called, so any clipping or refusal a case sees comes from
        // that handler and not from a layer above it.
        kernfs_node* kn = node(path(d, file).c_str());
        if (!kn)
            return -ENOENT;
        bin_attribute* attr = sysfs_node_bin(kn);
        filp f{};
        // Takes the credentials in force at the time of the call, so a cred_scope around bin()
        // decides whether the reader counts as privileged.
        f.f_cred = get_current()->cred;
        auto op = writing ? attr->write : attr->read;
        return op(&f, &d->dev.kobj, attr, buf, off, count);
    }
};

// ---- text attributes ----

TEST_F(PciSysfsTest, IdentityAttributesReadAsTheirFormats)
{
    pci_dev* d = make(0x1af4, 0x1000, 0x020000);
    // These fields are changed after the files were made, so the expected texts also show that the
    // values are formatted at each read and not kept from creation.
    d->revision = 0x01;
    d->subsystem_vendor = 0x1af4;
    d->subsystem_device = 0x0001;
    d->irq = 17;
    // Thirty-two one bits, hence "32" from dma_mask_bits below. The consistent mask is not set
    // here and reads as 0.
    d->dma_mask = 0xffffffff;
    // The modalias joins several of these fields: class 0x020000 is split into its three bytes as
    // bc02, sc00 and i00, and the ids are widened to eight digits.
    const std::pair<const char*, const char*> cases[] = {
        {"vendor", "0x1af4\n"},
        {"device", "0x1000\n"},
        {"subsystem_vendor", "0x1af4\n"},
        {"subsystem_device", "0x0001\n"},
        {"revision", "0x01\n"},
        {"class", "0x020000\n"},
        {"irq", "17\n"},
        {"modalias", "pci:v00001AF4d00001000sv00001AF4sd00000001bc02sc00i00\n"},
        {"dma_mask_bits", "32\n"},
        {"consistent_dma_mask_bits", "0\n"},
        {"enable", "0\n"},
        {"broken_parity_status", "0\n"},
        {"msi_bus", "1\n"},
        {"driver_override", "(null)\n"},
        {"ari_enabled", "0\n"},
        {"devspec", ""},
        {"local_cpus", "1\n"},
        {"local_cpulist", "0\n"},
    };
    for (const auto& [file, want] : cases)
        EXPECT_EQ(text(d, file), want) << file;
}

TEST_F(PciSysfsTest, ResourceListsBarsAndRomOrAllWindowsOfABridge)
{
    auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
    pci_dev* d = make();
    d->resource[0] = {.start = 0x1000, .end = 0x101f, .flags = IORESOURCE_IO};
    std::string res = text(d, "resource");
    // Six standard BARs and the ROM, one line each, with unset resources listed as well.
    EXPECT_EQ(lines(res), 7);
    // A line is 57 characters: three numbers of 18 ("0x" and 16 digits), two spaces and the
    // newline. 0x100 is the I/O resource flag.
    EXPECT_EQ(res.substr(0, 57), "0x0000000000001000 0x000000000000101f 0x0000000000000100\n");
    // Having a subordinate bus is enough to add the four bridge windows, 7 + 4 = 11 lines. The bus
    // is a local variable, so the pointer has to be cleared before the case ends, or tear-down
    // would be left with a dangling one.
    pci_bus fake_sub{};
    d->subordinate = &fake_sub;
    EXPECT_EQ(lines(text(d, "resource")), 11);
    d->subordinate = nullptr;
}

TEST_F(PciSysfsTest, WritableAttributesParseAndRefuse)
{
    pci_dev* d = make();
    // An accepted write returns the whole count, newline included, here 2. A refused one leaves
    // the earlier value standing, as the "yes" below shows.
    EXPECT_EQ(put(d, "broken_parity_status", "1\n"), 2);
    EXPECT_TRUE(d->parity_status_unreliable);
    EXPECT_EQ(put(d, "broken_parity_status", "yes"), -EINVAL);
    EXPECT_TRUE(d->parity_status_unreliable);

    // The sense is inverted between file and record: writing 0 sets `msi_forbidden`, and the file
    // then reads back as 0.
    EXPECT_EQ(put(d, "msi_bus", "0"), 1);
    EXPECT_TRUE(d->msi_forbidden);
    EXPECT_EQ(text(d, "msi_bus"), "0\n");
    EXPECT_TRUE(logged("MSI/MSI-X disallowed for future drivers")) << test::test_log;

    // Nothing enabled: disabling has nothing to drop.
    EXPECT_EQ(put(d, "enable", "0"), -EIO);
    EXPECT_EQ(put(d, "enable", "z"), -EINVAL);
    {
        // The handlers check the privilege themselves, since no file mode is consulted on this
        // path. The same texts would be well-formed input from a privileged writer.
        host::cred_scope as;
        as.unprivileged();
        EXPECT_EQ(put(d, "enable", "1"), -EPERM);
        EXPECT_EQ(put(d, "msi_bus", "1"), -EPERM);
    }
    // None of the three writes to "enable" took effect, so the count is still at its start.
    EXPECT_EQ(atomic_read(&d->enable_count), 0);
}

TEST_F(PciSysfsTest, DriverOverrideIsCutAtTheNewlineAndClearedByAnEmptyText)
{
    pci_dev* d = make();
    // Fifteen bytes are reported as taken (10 + 1 + 4) although just the ten before the newline
    // are kept. Returning less would make a writer send the rest as a second write.
    EXPECT_EQ(put(d, "driver_override", "virtio-pci\nrest"), 15);
    EXPECT_EQ(text(d, "driver_override"), "virtio-pci\n");
    // Cutting at the newline leaves an empty name, which drops the override to null instead of
    // storing an empty string.
    EXPECT_EQ(put(d, "driver_override", "\n"), 1);
    EXPECT_EQ(d->driver_override, nullptr);
    EXPECT_EQ(text(d, "driver_override"), "(null)\n");
    // An overlong text is refused as a whole, not truncated, and the record stays without an
    // override.
    std::string huge(4095, 'a');
    EXPECT_EQ(put(d, "driver_override", huge.c_str()), -EINVAL);
    EXPECT_EQ(d->driver_override, nullptr);
}

// ---- the device kind's groups ----

TEST_F(PciSysfsTest, GroupsFollowTheKindOfFunction)
{
    // The first fields describe the function to build, the last three the files expected of it.
    struct kind_case {
        const char* name;
        u32 class_code;
        u8 header_type;
        bool pcie;
        bool boot_vga, bus_numbers, link;
    };
    const kind_case cases[] = {
        {"endpoint", 0x020000, 0, false, false, false, false},
        {"VGA controller", 0x030000, 0, false, true, false, false},
        {"bridge", 0x060400, 1, false, false, true, false},
        {"PCI Express endpoint", 0x010802, 0, true, false, false, true},
    };
    for (const kind_case& c : cases) {
        SCOPED_TRACE(c.name);
        pci_dev* d = make(0x1b36, 0x0010, c.class_code, [&](pci_dev& dev, pci_model_fn& fn) {
            if (c.pcie) {
                model.pcie_cap(fn, PCIE_POS, pcicfg::exp_type_endpoint);
                // The position has to be given in the record as well as in the model, because
                // these functions do not go through the scan that would find the capability.
                dev.pcie_cap_pos = PCIE_POS;
            }
        }, c.header_type);
        EXPECT_EQ(has(d, "boot_vga"), c.boot_vga);
        EXPECT_EQ(has(d, "secondary_bus_number"), c.bus_numbers);
        EXPECT_EQ(has(d, "subordinate_bus_number"), c.bus_numbers);
        EXPECT_EQ(has(d, "current_link_speed"), c.link);
        EXPECT_EQ(has(d, "max_link_width"), c.link);
        // Expected of every kind in the table, unlike the files above.
        EXPECT_TRUE(has(d, "remove"));
        EXPECT_TRUE(has(d, "rescan"));
        // Frees the slot, since the next row makes its function at the same address.
        pci_stop_and_remove_bus_device(d);
    }
}

TEST_F(PciSysfsTest, LinkFilesNameTheSpeedsEachListKnows)
{
    pci_dev* d = make(0x1b36, 0x0010, 0x010802, [&](pci_dev& dev, pci_model_fn& fn) {
        // Capable of 32 GT/s (speed code 5 in Link Capabilities) and running at it, x4 of x8.
        model.pcie_cap(fn, PCIE_POS, pcicfg::exp_type_endpoint, 1, false, 0, 0x05 | (8 << 4));
        // The low four bits are the speed code and the next field the width: 0x45 is code 5 at x4,
        // and the capability value 0x85 is code 5 at x8.
        fn.set16(PCIE_POS + pcicfg::exp_lnksta, 0x05 | (4 << 4));
        dev.pcie_cap_pos = PCIE_POS;
    });
    EXPECT_EQ(text(d, "current_link_speed"), "32 GT/s\n");
    // The same code 5 that reads as "32 GT/s" for the current speed has no name in the list used
    // for the maximum, so the two files must not be assumed to share one table.
    EXPECT_EQ(text(d, "max_link_speed"), "Unknown speed\n");
    EXPECT_EQ(text(d, "current_link_width"), "4\n");
    EXPECT_EQ(text(d, "max_link_width"), "8\n");
    // 0x12 is code 2 at x1. Changing the register after the files exist shows that the link status
    // is read afresh each time.
    model.find(0, DEVFN)->set16(PCIE_POS + pcicfg::exp_lnksta, 0x02 | (1 << 4));
    EXPECT_EQ(text(d, "current_link_speed"), "5 GT/s\n");
    model.find(0, DEVFN)->set16(PCIE_POS + pcicfg::exp_lnksta, 0x07);
    EXPECT_EQ(text(d, "current_link_speed"), "Unknown speed\n");
}

// ---- "config" ----

TEST_F(PciSysfsTest, ConfigReadsAreClippedAndMadeOfAlignedPieces)
{
    using access = std::pair<int, int>;
    struct read_case {
        const char* name;
        bool admin;
        u8 header_type;
        s64 off;
        size_t count;
        varnu::ssize_t result;
        // The exact reads expected, in order, as offset and size.
        std::vector<access> pieces;
    };
    // The rows follow one rule: climb to a dword boundary with a byte and a word as needed, go on
    // in dwords, end with a word and a byte. Seven bytes from offset 2 cover 2 to 8, so a word at
    // 2, a dword at 4 and a byte at 8. An unprivileged reader is cut at 64 bytes, or at 128 for
    // header type 2, so 16 bytes from 120 shrink to 8.
    const read_case cases[] = {
        {"odd start: a byte, then a word", true, 0, 1, 3, 3, {{1, 1}, {2, 2}}},
        {"word to the dword boundary, dword, tail byte", true, 0, 2, 7, 7, {{2, 2}, {4, 4}, {8, 1}}},
        {"odd start, one byte left at the boundary", true, 0, 3, 2, 2, {{3, 1}, {4, 1}}},
        {"dwords with a word tail", true, 0, 0, 10, 10, {{0, 4}, {4, 4}, {8, 2}}},
        {"unprivileged reader stops at the header", false, 0, 60, 16, 4, {{60, 4}}},
        {"unprivileged reader beyond the header", false, 0, 64, 4, 0, {}},
        {"unprivileged reader of a CardBus bridge", false, 2, 120, 16, 8, {{120, 4}, {124, 4}}},
        {"at the end of the space", true, 0, 256, 4, 0, {}},
        {"cut at the end of the space", true, 0, 254, 8, 2, {{254, 2}}},
    };
    for (const read_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Bytes past the standard header hold their own offset, so a piece copied to the wrong
        // place in the buffer does not match.
        pci_dev* d = make(0x1af4, 0x1000, 0x020000, [](pci_dev&, pci_model_fn& fn) {
            for (int i = 0x40; i < 256; i++)
                fn.set8(i, u8(i));
        }, c.header_type);
        // Opened after make(), so the function is created with full credentials and the
        // restriction covers the read.
        host::cred_scope as;
        if (!c.admin)
            as.unprivileged();
        // Drops the reads made while the function was being added.
        accesses.clear();
        char buf[16];
        memset(buf, 0x5a, sizeof(buf));
        varnu::ssize_t n = bin(d, "config", false, buf, c.off, c.count);
        EXPECT_EQ(n, c.result);
        EXPECT_EQ(accesses, c.pieces);
        for (varnu::ssize_t i = 0; i < n; i++)
            EXPECT_EQ(u8(buf[i]), model.find(0, DEVFN)->get8(int(c.off + i))) << "byte " << i;
        pci_stop_and_remove_bus_device(d);
    }
}

TEST_F(PciSysfsTest, ConfigWritesAreLittleEndianAndClippedToTheSpace)
{
    pci_dev* d = make();
    pci_model_fn& fn = *model.find(0, DEVFN);
    // Cache line size and latency timer: one word written from two buffer bytes, low first.
    char word[2] = {0x10, 0x20};
    EXPECT_EQ(bin(d, "config", true, word, pcicfg::cache_line_size, 2), 2);
    EXPECT_EQ(fn.get8(pcicfg::cache_line_size), 0x10);
    EXPECT_EQ(fn.get8(pcicfg::latency_timer), 0x20);
    char byte = 0x33;
    // The space is 256 bytes, so this starts exactly at its end and writes nothing, without an
    // error.
    EXPECT_EQ(bin(d, "config", true, &byte, 256, 1), 0);
    {
        // Unlike reading, writing is not cut at the header for anyone the file lets write.
        host::cred_scope as;
        as.unprivileged();
        char line = 0x0b;
        EXPECT_EQ(bin(d, "config", true, &line, pcicfg::interrupt_line, 1), 1);
    }
    EXPECT_EQ(fn.get8(pcicfg::interrupt_line), 0x0b);
}

// ---- "rom", "reset", the BAR files and their lifetime ----

TEST_F(PciSysfsTest, RomReadsStopAfterZeroAndNewlineUntilAnythingElseIsWritten)
{
    pci_dev* d = make(0x8086, 0x100e, 0x020000, [](pci_dev& dev, pci_model_fn&) {
        // The end address is inclusive: 0xc003ffff - 0xc0000000 + 1 gives the file size of 0x40000
        // checked below.
        dev.resource[PCI_ROM_RESOURCE] = {.start = 0xc0000000, .end = 0xc003ffff, .flags = IORESOURCE_MEM};
    });
    ASSERT_TRUE(has(d, "rom"));
    EXPECT_EQ(d->rom_file->size, 0x40000u);
    char buf[4];
    char off[] = "0\n";
    EXPECT_EQ(bin(d, "rom", false, buf, 0, 4), -EINVAL);  // starts disabled
    char on[] = "1\n";
    EXPECT_EQ(bin(d, "rom", true, on, 0, 2), 2);
    EXPECT_TRUE(d->rom_file_enabled);
    // Turning it off takes this text at offset 0. The same text written at offset 1 further down
    // switches it on.
    EXPECT_EQ(bin(d, "rom", true, off, 0, 2), 2);
    EXPECT_FALSE(d->rom_file_enabled);
    EXPECT_EQ(bin(d, "rom", false, buf, 0, 4), -EINVAL);
    EXPECT_EQ(bin(d, "rom", true, off, 1, 2), 2);  // not at the start: turns it on
    EXPECT_TRUE(d->rom_file_enabled);
}

TEST_F(PciSysfsTest, ResetTakesOnlyOneAndExistsOnlyForAResettableFunction)
{
    pci_dev* plain = make();
    EXPECT_FALSE(has(plain, "reset"));
    pci_stop_and_remove_bus_device(plain);

    pci_dev* d = make(0x1af4, 0x1000, 0x020000, [](pci_dev& dev, pci_model_fn&) { dev.reset_capable = true; });
    ASSERT_TRUE(has(d, "reset"));
    // "2" and "0" are numbers and "one" is not, yet all three give the same error.
    EXPECT_EQ(put(d, "reset", "2"), -EINVAL);
    EXPECT_EQ(put(d, "reset", "0"), -EINVAL);
    EXPECT_EQ(put(d, "reset", "one"), -EINVAL);
    pci_remove_sysfs_dev_files(d);
    EXPECT_FALSE(has(d, "reset"));
    // Removing the files also clears the capability in the record, so a later pass that makes
    // files would not bring "reset" back by itself.
    EXPECT_FALSE(d->reset_capable);
}

TEST_F(PciSysfsTest, BarFilesFollowTheBarsAndGoWithTheFunction)
{
    pci_dev* d = make(0x1af4, 0x1000, 0x020000, [](pci_dev& dev, pci_model_fn&) {
        // One BAR of each sort: I/O, prefetchable memory and plain memory. A "_wc" file is
        // expected for the prefetchable one alone, and the unset BARs get no file.
        dev.resource[0] = {.start = 0x1000, .end = 0x101f, .flags = IORESOURCE_IO};
        dev.resource[2] = {.start = 0xc0000000, .end = 0xc0003fff, .flags = IORESOURCE_MEM | IORESOURCE_PREFETCH};
        dev.resource[4] = {.start = 0xc0010000, .end = 0xc0010fff, .flags = IORESOURCE_MEM};
    });
    const std::pair<const char*, bool> files[] = {
        {"config", true},     {"resource0", true},  {"resource0_wc", false}, {"resource1", false},
        {"resource2", true},  {"resource2_wc", true}, {"resource4", true},   {"resource4_wc", false},
        {"rom", false},
    };
    for (const auto& [file, present] : files)
        EXPECT_EQ(has(d, file), present) << file;
    EXPECT_EQ(d->bar_files[2]->size, 0x4000u);
    // I/O BAR files take 1, 2 or 4 bytes inside the BAR, nothing past it.
    char buf[4];
    EXPECT_EQ(bin(d, "resource0", false, buf, 0, 3), -EINVAL);
    // The BAR is 0x20 bytes long, so four bytes from 0x1e would run to 0x22 and are refused. A
    // start at 0x20 is the end of the file instead and reads as 0 bytes.
    EXPECT_EQ(bin(d, "resource0", false, buf, 0x1e, 4), -EINVAL);
    EXPECT_EQ(bin(d, "resource0", false, buf, 0x20, 1), 0);

    pci_remove_sysfs_dev_files(d);
    for (const auto& [file, present] : files)
        EXPECT_FALSE(has(d, file)) << file;
    // The record must not go on pointing at attributes whose files are gone.
    for (int bar = 0; bar < PCI_STD_NUM_BARS; bar++)
        EXPECT_EQ(d->bar_files[bar], nullptr);
}

// The boot's functions are added before sysfs is ready: no files at all, then every one of
// them at the late start-up step, text attributes included.
TEST_F(PciSysfsTest, BootFunctionsGetTheirFilesAtTheLateStep)
{
    pci_sysfs_ready = false;
    // Calls new_dev() directly, because make() sets the groups beforehand and expects the files to
    // be created.
    pci_dev* d = new_dev(root, DEVFN, 0x1af4, 0x1000, 0x020000);
    d->config_size = 256;
    EXPECT_EQ(pci_create_sysfs_dev_files(d), -EACCES);
    EXPECT_FALSE(has(d, "config"));
    EXPECT_FALSE(has(d, "vendor"));
    ASSERT_EQ(pci_sysfs_create_all(), 0);
    EXPECT_TRUE(has(d, "config"));
    EXPECT_EQ(text(d, "vendor"), "0x1af4\n");
    EXPECT_EQ(d->dev.groups, pci_dev_attr_groups);  // they go with the device
    pci_remove_sysfs_dev_files(d);
}

TEST_F(PciSysfsTest, RemoveTakesTheFunctionAway)
{
    pci_dev* d = make();
    // Built up front, because the path is still needed once the function has been removed and its
    // name can no longer be asked for.
    std::string dir = std::string("devices/pci0000:00/") + pci_name(d);
    // Zero is a valid number and is accepted, but removes nothing.
    EXPECT_EQ(put(d, "remove", "0"), 1);
    EXPECT_NE(node(dir.c_str()), nullptr);
    EXPECT_EQ(put(d, "remove", "x"), -EINVAL);
    // As the file layer runs a store: inside the node's active reference, which the store
    // gives up when it removes its own file.
    kernfs_node* kn = node((dir + "/remove").c_str());
    ASSERT_EQ(kernfs_enter_active(kn), kn);
    EXPECT_EQ(sysfs_write(kn, "1", 1), 1);
    EXPECT_EQ(node(dir.c_str()), nullptr);
    EXPECT_TRUE(list_empty(&root->devices));
}

TEST_F(PciSysfsTest, LegacyIoTakesOnlyWholePortSizes)
{
    pci_create_legacy_files(root);
    ASSERT_NE(root->legacy_io, nullptr);
    EXPECT_EQ(root->legacy_io->size, 0xffffu);
    EXPECT_EQ(root->legacy_mem->size, 0x100000u);
    char buf[4];
    filp f{};
    f.f_cred = get_current()->cred;
    // Port accesses are 1, 2 or 4 bytes wide. Other counts are refused before any port is touched,
    // not split or rounded.
    for (size_t count : {size_t(0), size_t(3), size_t(8)})
        EXPECT_EQ(root->legacy_io->read(&f, &root->dev.kobj, root->legacy_io, buf, 0x80, count), -EINVAL) << count;
    pci_remove_legacy_files(root);
    EXPECT_EQ(root->legacy_io, nullptr);
    EXPECT_EQ(node("devices/pci0000:00/0000:00/legacy_io"), nullptr);
}

}  // namespace
}  // namespace varnu
