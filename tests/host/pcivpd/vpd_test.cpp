// Vital Product Data: the F-flag handshake and its time-out, the size found from the resource
// tags, reads and writes cut and checked against it, function-0 sharing, the tag and keyword
// lookups, the "vpd" file and the fixup hooks.
#include <varnu/jiffies.h>

#include "../pciscan/scan_fixture.h"

namespace varnu::test {
namespace {

// Tests the VPD code against a simulated device whose handshake is completed by a hook on writes
// to its address register. A case fills the model, scans the root bus and then reads or writes
// through the functions under test, while the shared `vpd_store` holds the device's bytes and
// notes the requests it got. The scan leaves the size at its maximum and unsettled; the first
// access walks the tags to find it, unless the case has set one. Sleeping only moves `jiffies`
// forward, so time-outs pass without waiting. Tag and keyword lookups run on plain byte arrays,
// with no device.
constexpr int vpd_pos = 0x50;

// A device's VPD store behind its capability: a read request (F clear) loads the dword at the
// address and sets F; a write request (F set) stores the data and clears F. A dead device
// never answers. Every address-register write is noted.
struct vpd_store {
    std::vector<u8> image;
    bool dead = false;
    std::vector<u16> requests;
};

std::shared_ptr<vpd_store> attach_vpd(pci_model& m, pci_model_fn& fn, std::vector<u8> image)
{
    // Held both by the hook and by the caller, so a case can change the bytes or stop the device
    // answering after the scan, and the store lasts as long as the hook does.
    auto st = std::make_shared<vpd_store>();
    st->image = std::move(image);
    // Fills the whole 15-bit address range, so any address masked with 0x7fff is a valid index.
    // Bytes beyond the given image read as 0xff.
    st->image.resize(0x8000, 0xff);
    m.cap(fn, vpd_pos, cfg::cap_id_vpd, 8);
    fn.set_wmask(vpd_pos + cfg::vpd_addr, 2, 0xffff);
    fn.set_wmask(vpd_pos + cfg::vpd_data, 4, 0xffffffff);
    fn.on_write([st](pci_model_fn& f, int where, int, u32, u32) {
        // A write to the data register starts nothing. The transfer happens on the address write,
        // so the code under test has to put the data in place first.
        if (where != vpd_pos + cfg::vpd_addr)
            return;
        u16 reg = f.get16(vpd_pos + cfg::vpd_addr);
        st->requests.push_back(reg);
        // The request is noted, but F stays as the requester wrote it, and that is what a waiting
        // caller sees as no answer.
        if (st->dead)
            return;
        unsigned addr = reg & cfg::vpd_addr_mask;
        // F set asks for a write: the dword goes out low byte first, and the address is put back
        // without F to report completion.
        if (reg & cfg::vpd_addr_f) {
            u32 d = f.get32(vpd_pos + cfg::vpd_data);
            for (int i = 0; i < 4; i++)
                st->image[(addr + i) & 0x7fff] = u8(d >> (8 * i));
            f.set16(vpd_pos + cfg::vpd_addr, u16(addr));
        } else {
            // F clear asks for a read: the four bytes are joined low byte first, and the data is
            // placed before F is raised, since F tells the reader that the data is ready.
            u32 d = 0;
            for (int i = 0; i < 4; i++)
                d |= u32(st->image[(addr + i) & 0x7fff]) << (8 * i);
            f.set32(vpd_pos + cfg::vpd_data, d);
            f.set16(vpd_pos + cfg::vpd_addr, u16(reg | cfg::vpd_addr_f));
        }
    });
    return st;
}

// Identifier string "abc", read-only data holding PN = "x", the end tag: 14 bytes.
std::vector<u8> small_image()
{
    // The string item takes offsets 0 to 5 (3 header bytes and 3 of data), the read-only item 6 to
    // 12 (3 and 4), and the end tag is at 13. Many expected offsets below rest on this layout.
    return {0x82, 3, 0, 'a', 'b', 'c', 0x90, 4, 0, 'P', 'N', 1, 'x', 0x78};
}

class Vpd : public PciScanTest {
protected:
    void SetUp() override
    {
        PciScanTest::SetUp();
        // Has to follow the base SetUp(), which installs a hook that leaves the clock alone. Here
        // the full sleep is added to `jiffies`; otherwise a wait bounded by the clock would see no
        // time pass with a dead device. The base tear-down removes the hook.
        host_schedule_timeout = [](long t) -> long {
            jiffies += static_cast<unsigned long>(t);
            return 0;
        };
    }

    // A function with VPD at 00:devfn, scanned.
    pci_dev* scan_with(std::vector<u8> image, u8 devfn = 0)
    {
        // The function has to be in the model before the scan, and so does any other function a
        // case wants, because the scan happens in here. `store` and `bus` are left for the case to
        // use.
        pci_model_fn& fn = model.add(0, devfn, 0x1af4, 0x1000, 0x020000);
        store = attach_vpd(model, fn, std::move(image));
        bus = scan_root();
        return bus ? find_dev(bus, devfn) : nullptr;
    }
    std::shared_ptr<vpd_store> store;
    pci_bus* bus = nullptr;
};

TEST_F(Vpd, TheScanSetsUpOnlyFunctionsWithTheCapability)
{
    // Added before scan_with(), which performs the scan.
    model.add(0, PCI_DEVFN(1, 0), 0x1af4, 0x1001);
    pci_dev* dev = scan_with(small_image());
    ASSERT_NE(dev, nullptr);
    ASSERT_NE(dev->vpd, nullptr);
    EXPECT_EQ(dev->vpd->cap, vpd_pos);
    // Until the tags have been walked the length is just the upper limit, and `valid` tells the
    // two states apart.
    EXPECT_EQ(dev->vpd->len, PCI_VPD_MAX_SIZE);
    EXPECT_FALSE(dev->vpd->valid);
    pci_dev* none = find_dev(bus, PCI_DEVFN(1, 0));
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->vpd, nullptr);
    u8 b;
    EXPECT_EQ(pci_read_vpd(none, 0, 1, &b), -ENODEV);
    EXPECT_EQ(pci_write_vpd(none, 0, 4, "abcd"), -ENODEV);
    EXPECT_EQ(pci_set_vpd_size(none, 64), -ENODEV);
}

// ---- size discovery ----

struct size_case {
    const char* name;
    std::vector<u8> image;
    // Zero stands for a device without usable VPD.
    u32 want_len;
    const char* want_log;  // null: no warning
};
// Lets the test framework print the row's name instead of the raw bytes of the structure.
void PrintTo(const size_case& c, std::ostream* os) { *os << c.name; }

class VpdSize : public Vpd, public ::testing::WithParamInterface<size_case> {};

// In the third row 0x79 is an end tag whose low three bits give a length of 1, so the size is 3 +
// 1 + 1 = 5, with that byte counted. In the fifth, 0x21 is a short item of type 4, found at offset
// 4 after a four-byte string item. In the last, the length 0x7fff puts the next tag at 0x8002,
// past the 0x8000 limit, which gives size 0 without a warning.
const size_case size_cases[] = {
    {"id string, read-only data, end", small_image(), 14, nullptr},
    {"end tag alone", {0x78}, 1, nullptr},
    {"small end tag with length bits", {0x82, 0, 0, 0x79, 0xee}, 5, nullptr},
    {"unknown large item", {0x81, 2, 0, 1, 2, 0x78}, 0, "invalid large VPD tag 01 at offset 0"},
    {"unknown short item after the id", {0x82, 1, 0, 'a', 0x21, 0}, 0, "invalid short VPD tag 04 at offset 4"},
    {"running past the store", {0x82, 0xff, 0x7f}, 0, nullptr},
};

TEST_P(VpdSize, IsTheOffsetAfterTheEndTag)
{
    const size_case& c = GetParam();
    pci_dev* dev = scan_with(c.image);
    ASSERT_NE(dev, nullptr);
    u8 b[64] = {};
    // This one-byte read is what sets off the tag walk.
    varnu::ssize_t ret = pci_read_vpd(dev, 0, 1, b);
    // Set even when the walk found nothing usable: the answer "no VPD" is settled too, and later
    // accesses get -EIO from it.
    EXPECT_TRUE(dev->vpd->valid);
    EXPECT_EQ(dev->vpd->len, c.want_len);
    if (c.want_len) {
        EXPECT_EQ(ret, 1);
        EXPECT_EQ(b[0], c.image[0]);
        // Asks for more than any row holds, so the returned count shows the cut at the size found.
        ASSERT_EQ(pci_read_vpd(dev, 0, sizeof(b), b), varnu::ssize_t(c.want_len));
        EXPECT_EQ(std::vector<u8>(b, b + c.want_len), std::vector<u8>(c.image.begin(), c.image.begin() + c.want_len));
    } else {
        EXPECT_EQ(ret, -EIO) << "no usable VPD";
        EXPECT_EQ(pci_write_vpd(dev, 0, 4, "abcd"), -EIO);
    }
    if (c.want_log)
        EXPECT_TRUE(logged(c.want_log)) << log;
    else
        EXPECT_FALSE(logged("invalid")) << log;
}
INSTANTIATE_TEST_SUITE_P(Cases, VpdSize, ::testing::ValuesIn(size_cases));

// ---- reads and writes ----

TEST_F(Vpd, ReadsTakeWholeDwordsAndKeepTheBytesAsked)
{
    pci_dev* dev = scan_with(small_image());
    ASSERT_NE(dev, nullptr);
    // Settles the size by hand, so that the read below does not walk the tags first and add its
    // own requests to the list.
    ASSERT_EQ(pci_set_vpd_size(dev, 64), 0);
    store->requests.clear();
    u8 b[2] = {};
    // Bytes 3 and 4 lie in different dwords, so two requests are needed, at 0 and at 4. The last
    // byte of the first and the first byte of the second are kept.
    ASSERT_EQ(pci_read_vpd(dev, 3, 2, b), 2);
    EXPECT_EQ(b[0], 'a');
    EXPECT_EQ(b[1], 'b');
    EXPECT_EQ(store->requests, (std::vector<u16>{0, 4}));
}

TEST_F(Vpd, ReadsStopAtTheSize)
{
    pci_dev* dev = scan_with(small_image());
    ASSERT_NE(dev, nullptr);
    u8 b[32] = {};
    EXPECT_EQ(pci_read_vpd(dev, 10, 32, b), 4) << "cut at the 14 bytes found";
    EXPECT_EQ(b[3], 0x78);
    // Starting at the size or beyond it is the end of the data, not an error; a negative offset is
    // one.
    EXPECT_EQ(pci_read_vpd(dev, 14, 4, b), 0);
    EXPECT_EQ(pci_read_vpd(dev, 15, 4, b), 0);
    EXPECT_EQ(pci_read_vpd(dev, -1, 4, b), -EINVAL);
}

TEST_F(Vpd, WritesAreWholeDwordsWithinTheSize)
{
    pci_dev* dev = scan_with(small_image());
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(pci_set_vpd_size(dev, 16), 0);
    // Refused in turn for a misaligned offset, a count that is not a multiple of four, a negative
    // offset and an end beyond the size.
    EXPECT_EQ(pci_write_vpd(dev, 2, 4, "wxyz"), -EINVAL);
    EXPECT_EQ(pci_write_vpd(dev, 4, 3, "wxy"), -EINVAL);
    EXPECT_EQ(pci_write_vpd(dev, -4, 4, "wxyz"), -EINVAL);
    EXPECT_EQ(pci_write_vpd(dev, 16, 4, "wxyz"), -EINVAL) << "past the end";
    store->requests.clear();
    // Ends exactly at the size of 16, which is still allowed. It becomes two requests, at 8 and
    // 12, both carrying F to mark them as writes.
    ASSERT_EQ(pci_write_vpd(dev, 8, 8, "wxyz1234"), 8);
    EXPECT_EQ(std::string(store->image.begin() + 8, store->image.begin() + 16), "wxyz1234");
    EXPECT_EQ(store->requests, (std::vector<u16>{8 | cfg::vpd_addr_f, 12 | cfg::vpd_addr_f}));
    u8 b[4];
    ASSERT_EQ(pci_read_vpd(dev, 12, 4, b), 4);
    EXPECT_EQ(std::string(b, b + 4), "1234");
}

TEST_F(Vpd, SetSizeBounds)
{
    pci_dev* dev = scan_with(small_image());
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(pci_set_vpd_size(dev, 0), -EIO);
    EXPECT_EQ(pci_set_vpd_size(dev, 0x8001), -EIO);
    // A refused size changes nothing, so the tags would still be walked on the first access.
    EXPECT_FALSE(dev->vpd->valid);
    // The limit itself is allowed; one more was refused above.
    EXPECT_EQ(pci_set_vpd_size(dev, 0x8000), 0);
    EXPECT_TRUE(dev->vpd->valid);
    EXPECT_EQ(dev->vpd->len, 0x8000u);
}

// A device that never flips F: the access gives up after 125 ms (32 ticks) with the warning,
// and the next one waits for the same access again before starting a new one.
TEST_F(Vpd, ADeadDeviceTimesOutAndStaysBusy)
{
    pci_dev* dev = scan_with(small_image());
    ASSERT_NE(dev, nullptr);
    // Without a settled size the first read would start with the tag walk, and the timing and
    // request count below would be those of the walk.
    ASSERT_EQ(pci_set_vpd_size(dev, 64), 0);
    store->dead = true;
    store->requests.clear();
    unsigned long start = jiffies;
    u8 b[4];
    EXPECT_EQ(pci_read_vpd(dev, 0, 4, b), -ETIMEDOUT);
    unsigned long took = jiffies - start;
    EXPECT_GT(took, __msecs_to_jiffies(125));
    // Up to three ticks over are allowed, since the last sleep may carry the clock past the
    // deadline.
    EXPECT_LE(took, __msecs_to_jiffies(125) + 3);
    EXPECT_EQ(count("VPD access failed.  This is likely a firmware bug on this device.  Contact the card vendor "
                    "for a firmware update"),
              1)
        << log;
    // Stays set after a time-out because the device may still finish the request. Issuing another
    // over it could mix up the two answers, so the next access first waits for this one.
    EXPECT_TRUE(dev->vpd->busy);
    EXPECT_EQ(store->requests.size(), 1u);
    EXPECT_EQ(pci_read_vpd(dev, 0, 4, b), -ETIMEDOUT);
    EXPECT_EQ(store->requests.size(), 1u) << "no new request while the old one is outstanding";

    // The device comes back: the outstanding read completes and the next access works.
    store->dead = false;
    // Changed so that the value read at the end can only come from a fresh request after the
    // recovery.
    store->image[0] = 0x5a;
    pci_model_fn* fn = model.find(0, 0);
    // Raises F at address 0 by hand, as the device would on finishing the old read. The next
    // access then gets past its wait and sends its own request, which the store now answers.
    fn->set16(vpd_pos + cfg::vpd_addr, cfg::vpd_addr_f);
    ASSERT_EQ(pci_read_vpd(dev, 0, 1, b), 1);
    EXPECT_EQ(b[0], 0x5a);
    EXPECT_FALSE(dev->vpd->busy);
}

// ---- function 0's VPD ----

TEST_F(Vpd, SharedFunctionsReadFunctionZerosVpd)
{
    pci_model_fn& f0 = model.add(0, PCI_DEVFN(2, 0), 0x8086, 0x10c9, 0x020000);
    // Without the multi-function bit on function 0 the scan would not look for functions 1 and 2.
    f0.set8(cfg::header_type, cfg::header_type_mfd);
    auto st = attach_vpd(model, f0, small_image());
    pci_model_fn& f1 = model.add(0, PCI_DEVFN(2, 1), 0x8086, 0x10c9, 0x020000);
    // Function 1 gets a different image, just an end tag, so the "abc" read through it later can
    // only have come from function 0.
    attach_vpd(model, f1, {0x78});
    pci_model_fn& other = model.add(0, PCI_DEVFN(2, 2), 0x8086, 0x10ca, 0x020000);
    attach_vpd(model, other, {0x78});
    bus = scan_root();
    ASSERT_NE(bus, nullptr);
    pci_dev* d0 = find_dev(bus, PCI_DEVFN(2, 0));
    pci_dev* d1 = find_dev(bus, PCI_DEVFN(2, 1));
    pci_dev* d2 = find_dev(bus, PCI_DEVFN(2, 2));
    ASSERT_TRUE(d0 && d1 && d2);

    struct hook_case {
        pci_dev* dev;
        bool want;
    };
    // Function 0 has no one to forward to, function 1 carries the same ids and is linked, and
    // function 2 differs in its device id (0x10ca) and is left alone.
    for (hook_case c : {hook_case{d0, false}, hook_case{d1, true}, hook_case{d2, false}}) {
        // Cleared first, so that the result is that of this call and not of an earlier pass.
        c.dev->quirk_flags &= ~PCI_QUIRK_VPD_FROM_F0;
        pci_vpd_link_func0_quirk(c.dev);
        EXPECT_EQ(bool(c.dev->quirk_flags & PCI_QUIRK_VPD_FROM_F0), c.want) << pci_name(c.dev);
    }
    // Set-up again, as the scan would after the early pass.
    pci_vpd_release(d1);
    ASSERT_EQ(pci_vpd_init(d1), 0);
    u8 b[3];
    ASSERT_EQ(pci_read_vpd(d1, 3, 3, b), 3);
    EXPECT_EQ(std::string(b, b + 3), "abc");
    EXPECT_TRUE(d0->vpd->valid) << "function 0 settled its own size";
    EXPECT_FALSE(d1->vpd->valid);
    // The size goes to function 0 as well, which changes what both functions can read.
    ASSERT_EQ(pci_set_vpd_size(d1, 32), 0);
    EXPECT_EQ(d0->vpd->len, 32u);

    // Function 0 gone from the bus: nothing to forward to.
    {
        rwsem_write_guard w(&pci_bus_list_sem);
        // Taken off the list under the write lock, as the lookup of function 0 goes through the
        // bus. The record itself stays intact, so `d0` can be put back.
        list_unlink(&d0->bus_link);
    }
    EXPECT_EQ(pci_read_vpd(d1, 0, 1, b), -ENODEV);
    EXPECT_EQ(pci_write_vpd(d1, 0, 4, "abcd"), -ENODEV);
    EXPECT_EQ(pci_set_vpd_size(d1, 32), -ENODEV);
    {
        rwsem_write_guard w(&pci_bus_list_sem);
        // Needed for tear-down, which finds the functions to retire by walking this list.
        list_push_front(&d0->bus_link, &bus->devices);
    }
}

// ---- the "vpd" file ----

TEST_F(Vpd, TheFileReadsAndWritesThroughTheProtocol)
{
    pci_dev* dev = scan_with(small_image());
    ASSERT_NE(dev, nullptr);
    pci_vpd_sysfs_create(dev);
    bin_attribute* attr = dev->vpd->file;
    ASSERT_NE(attr, nullptr);
    EXPECT_STREQ(attr->attribute.name, "vpd");
    EXPECT_EQ(attr->attribute.mode, 0600);
    // Size 0 leaves the file unbounded; the limit comes from the VPD size, applied when it is
    // read.
    EXPECT_EQ(attr->size, 0u);
    char b[8] = {};
    EXPECT_EQ(attr->read(nullptr, &dev->dev.kobj, attr, b, 3, 3), 3);
    EXPECT_EQ(std::string(b, 3), "abc");
    char w[] = "QRST";
    // Overwrites offsets 4 to 7 of the image, a whole aligned dword as the protocol requires.
    EXPECT_EQ(attr->write(nullptr, &dev->dev.kobj, attr, w, 4, 4), 4);
    EXPECT_EQ(store->image[4], 'Q');
    // A bounded attribute would clip a request to its size first.
    attr->size = 6;
    // Eight bytes from offset 4 are cut to 2 by the size of 6, and a start at 6 reads nothing.
    EXPECT_EQ(attr->read(nullptr, &dev->dev.kobj, attr, b, 4, 8), 2);
    EXPECT_EQ(attr->read(nullptr, &dev->dev.kobj, attr, b, 6, 8), 0);
    attr->size = 0;
    pci_vpd_sysfs_remove(dev);
    EXPECT_EQ(dev->vpd->file, nullptr);

    // This is the same function as `dev`, looked up again; once its VPD has been released it
    // serves as one that has none.
    pci_dev* none = find_dev(bus, 0);
    pci_vpd_release(none);
    pci_vpd_sysfs_create(none);  // no VPD: no file, no crash
    EXPECT_EQ(none->vpd, nullptr);
}

// ---- tag and keyword lookups ----

struct find_case {
    const char* name;
    std::vector<u8> image;
    unsigned off;
    u8 tag;
    int want;
};
void PrintTo(const find_case& c, std::ostream* os) { *os << c.name; }

// The result is the offset of the item's header, not of its data. The walk stops at the end tag,
// so the 0x91 behind it is not found. A length of 0xffff steps past the buffer, so the 0x90 lying
// inside that item's data is not taken for a tag. Offset 7 is already inside the read-only item's
// header, and the search does not go back to 6.
const find_case find_cases[] = {
    {"read-only data after the id", small_image(), 0, PCI_VPD_LRDT_RO_DATA, 6},
    {"the id itself", small_image(), 0, PCI_VPD_LRDT_ID_STRING, 0},
    {"the end tag", small_image(), 0, PCI_VPD_SRDT_END, 13},
    {"nothing past the end tag", {0x78, 0x91, 0, 0}, 0, PCI_VPD_LRDT_RW_DATA, -ENOENT},
    {"end tag first", {0x78}, 0, PCI_VPD_LRDT_ID_STRING, -ENOENT},
    {"a large header cut by the length", {0x82, 3}, 0, PCI_VPD_LRDT_ID_STRING, -ENOENT},
    {"a length running off", {0x82, 0xff, 0xff, 0x90}, 0, PCI_VPD_LRDT_RO_DATA, -ENOENT},
    {"starting past the match", small_image(), 7, PCI_VPD_LRDT_RO_DATA, -ENOENT},
};

class VpdFindTag : public ::testing::TestWithParam<find_case> {};

TEST_P(VpdFindTag, WalksTheResourceTags)
{
    const find_case& c = GetParam();
    EXPECT_EQ(pci_vpd_find_tag(c.image.data(), c.off, unsigned(c.image.size()), c.tag), c.want);
}
INSTANTIATE_TEST_SUITE_P(Cases, VpdFindTag, ::testing::ValuesIn(find_cases));

TEST(VpdKeyword, FindsTheFieldWithinTheResource)
{
    // Read-only data of 14 bytes: PN (2 bytes), SN (3 bytes), RV (0 bytes).
    const u8 ro[] = {'P', 'N', 2, '1', '2', 'S', 'N', 3, 'a', 'b', 'c', 'R', 'V', 0, 'X', 'Y', 0};
    // A field is a two-letter keyword, a length byte and the data. PN takes 0 to 4, so SN starts
    // at 5; its three data bytes put RV at 11, whose header ends exactly at 14. That is why a
    // length of 13 loses RV even though the field holds no data.
    EXPECT_EQ(pci_vpd_find_info_keyword(ro, 0, 14, "PN"), 0);
    EXPECT_EQ(pci_vpd_find_info_keyword(ro, 0, 14, "SN"), 5);
    EXPECT_EQ(pci_vpd_find_info_keyword(ro, 0, 14, "RV"), 11);
    EXPECT_EQ(pci_vpd_find_info_keyword(ro, 0, 13, "RV"), -ENOENT) << "the header must fit";
    EXPECT_EQ(pci_vpd_find_info_keyword(ro, 0, 14, "XY"), -ENOENT) << "past the resource";
    // The range begins at SN and ends at 14 as before, so PN lies in front of it.
    EXPECT_EQ(pci_vpd_find_info_keyword(ro, 5, 9, "PN"), -ENOENT);
}

// ---- fixup hooks ----

struct quirk_case {
    const char* name;
    void (*hook)(pci_dev*);
    u16 vendor, device;
    u8 revision;
    // 0x8000 is the length the scan sets, so in this column it means that the hook left the record
    // alone.
    u32 want_len;
    // Merely lowering the limit leaves the real size to be found by the tag walk, while a size set
    // outright counts as settled.
    bool want_valid;
    const char* want_log;
};
void PrintTo(const quirk_case& c, std::ostream* os) { *os << c.name; }

// The revision rows sit on both sides of the limit, 0x0f and 0x10. In the rows for 0x1425 the top
// hex digit of the device id is the chip, the next the function and the low two the product:
// 0x4701 is chip 4, function 7, and 0x0020 is chip 0, product 0x20.
const quirk_case quirk_cases[] = {
    {"128 bytes for 164a", pci_vpd_limit_128_quirk, 0x14e4, 0x164a, 0, 128, false, nullptr},
    {"128 bytes for 16ac", pci_vpd_limit_128_quirk, 0x14e4, 0x16ac, 0, 128, false, nullptr},
    {"128 bytes for an early 1639", pci_vpd_limit_128_quirk, 0x14e4, 0x1639, 0x0f, 128, false, nullptr},
    {"a later 1639 untouched", pci_vpd_limit_128_quirk, 0x14e4, 0x1639, 0x10, 0x8000, false, nullptr},
    {"163a untouched", pci_vpd_limit_128_quirk, 0x14e4, 0x163a, 0, 0x8000, false, nullptr},
    {"non-standard format disabled", pci_vpd_disable_quirk, 0x1000, 0x005f, 0, 0, false,
     "[Firmware Bug]: disabling VPD access (can't determine size of non-standard VPD format)"},
    {"chip 0 product 0x20: 8 KiB", pci_vpd_extend_quirk, 0x1425, 0x0020, 0, 8192, true, nullptr},
    {"chip 0 product 0x1f untouched", pci_vpd_extend_quirk, 0x1425, 0x001f, 0, 0x8000, false, nullptr},
    {"chip 4 function 7: 2 KiB", pci_vpd_extend_quirk, 0x1425, 0x4701, 0, 2048, true, nullptr},
    {"chip 5 function 8 untouched", pci_vpd_extend_quirk, 0x1425, 0x5801, 0, 0x8000, false, nullptr},
    {"chip 3 untouched", pci_vpd_extend_quirk, 0x1425, 0x3001, 0, 0x8000, false, nullptr},
};

class VpdQuirk : public Vpd, public ::testing::WithParamInterface<quirk_case> {};

TEST_P(VpdQuirk, SetsTheSize)
{
    const quirk_case& c = GetParam();
    pci_model_fn& fn = model.add(0, 0, c.vendor, c.device, 0x020000);
    // Written before the scan, which fills the record that the hook looks at.
    fn.set8(cfg::revision_id, c.revision);
    store = attach_vpd(model, fn, small_image());
    model.add(0, PCI_DEVFN(1, 0), c.vendor, c.device, 0x020000);  // the same ids, no VPD
    bus = scan_root();
    ASSERT_NE(bus, nullptr);
    pci_dev* dev = find_dev(bus, 0);
    // Called directly on the state the scan left, before any access has settled the size.
    c.hook(dev);
    EXPECT_EQ(dev->vpd->len, c.want_len);
    EXPECT_EQ(dev->vpd->valid, c.want_valid);
    if (c.want_log)
        EXPECT_TRUE(logged(c.want_log)) << log;
    pci_dev* without = find_dev(bus, PCI_DEVFN(1, 0));
    c.hook(without);  // nothing to change and no crash
    EXPECT_EQ(without->vpd, nullptr);
    if (c.want_log)
        EXPECT_EQ(count(c.want_log), 1) << "only the function with VPD warns";
}
INSTANTIATE_TEST_SUITE_P(Cases, VpdQuirk, ::testing::ValuesIn(quirk_cases));

}  // namespace
}  // namespace varnu::test
