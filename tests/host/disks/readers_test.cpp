// The GPT and MBR readers over images written by sfdisk and sgdisk: every slot against what
// the tool lists, the scan line, the GPT warnings, damaged and moved headers with and
// without "gpt", the entry checks (an entry that ends before it starts is skipped), the MBR
// special cases (protective entries, FAT boot sectors, AIX labels, chains that never end)
// and failed reads.
#include "image_disk.h"

#include <algorithm>
#include <cctype>

#include <varnu/byteorder.h>
#include <varnu/err.h>

namespace disktest {
namespace {

// The sfdisk script of the MBR cases: two primaries (the second a RAID member), an extended
// partition and two logical partitions in its chain.
const char* const MBR_SCRIPT =
    "label: dos\\nlabel-id: 0x1badd00d\\nunit: sectors\\n\\n"
    "start=2048, size=4096, type=83\\n"
    "start=6144, size=2048, type=fd, bootable\\n"
    "start=8192, size=16384, type=5\\n"
    "start=10240, size=2048, type=83\\n"
    "start=14336, size=4096, type=82\\n";

// The sgdisk arguments of the GPT cases: three named partitions, the second a RAID member.
const char* const GPT_ARGS =
    "-o -n 1:2048:+1M -c 1:boot -t 1:8300 -n 2:0:+2M -c 2:rootfs -t 2:fd00 "
    "-u 2:0a1b2c3d-4e5f-6789-abcd-ef0123456789 -n 3:0:+1M -c 3:data";

// The images, made once per run: the tools are slow, and what they write does not change.
struct tool_image {
    std::vector<u8> img;
    std::vector<tool_part> listing;
};

const tool_image& mbr_image()
{
    static const tool_image t = [] {
        tool_image t;
        t.img = sfdisk_image(16 << 20, MBR_SCRIPT, &t.listing);
        return t;
    }();
    return t;
}

const tool_image& gpt_image()
{
    static const tool_image t = [] {
        tool_image t;
        t.img = sgdisk_image(8 << 20, GPT_ARGS, {1, 2, 3}, &t.listing);
        return t;
    }();
    return t;
}

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// What the MBR reader must make of sfdisk's listing: the extended entry's slot covers only
// its own table (2 sectors), the identities are the label id and the slot number.
std::vector<slot_view> mbr_expected(const std::vector<tool_part>& listing, const char* label_id, unsigned ss = 1)
{
    std::vector<slot_view> want;
    for (const tool_part& p : listing) {
        char uuid[16];
        snprintf(uuid, sizeof(uuid), "%s-%02x", label_id, p.number);
        bool extended = p.type == "5" || p.type == "f" || p.type == "85";
        want.push_back({p.number, p.start * ss, extended ? std::max(2u, ss) : p.size * ss,
                        p.type == "fd" ? PART_FLAG_RAID : 0, extended ? "" : uuid, ""});
    }
    return want;
}

std::vector<slot_view> gpt_expected(const std::vector<tool_part>& listing)
{
    std::vector<slot_view> want;
    for (const tool_part& p : listing)
        want.push_back({p.number, p.start, p.size,
                        p.type == "A19D880F-05FC-4D3B-A006-743F0F84911E" ? PART_FLAG_RAID : 0, lower(p.guid),
                        p.name});
    return want;
}

struct Readers : DiskTest {};

TEST_F(Readers, AnMbrWithAnExtendedChainGivesEverySlotSfdiskWrote)
{
    const auto& [img, listing] = mbr_image();
    ASSERT_EQ(listing.size(), 5u);
    // The scan line names partitions after the disk, with a "p" after a trailing digit.
    struct {
        const char* disk;
        const char* line;
    } cases[] = {
        {"sda", " sda: sda1 sda2 sda3 < sda5 sda6 >\n"},
        {"mmcblk0", " mmcblk0: p1 p2 p3 < p5 p6 >\n"},
    };
    for (auto& c : cases) {
        log.clear();
        image_disk d(c.disk, img);
        part_scan_state* state = d.probe();
        ASSERT_FALSE(IS_ERR_OR_NULL(state)) << c.disk;
        EXPECT_EQ(used_slots(state), mbr_expected(listing, "1badd00d")) << c.disk;
        EXPECT_EQ(log, c.line);
        parsed_partitions_free(state);
    }
}

TEST_F(Readers, MbrEntriesCountLogicalBlocks)
{
    std::vector<tool_part> listing;
    std::vector<u8> img = sfdisk_image(
        16 << 20, "label: dos\\nlabel-id: 0x00c0ffee\\n\\nstart=16, size=64, type=83\\nstart=80, size=32, type=fd\\n",
        &listing);
    image_disk d("sdb", img, 4096);
    part_scan_state* state = d.probe();
    ASSERT_FALSE(IS_ERR_OR_NULL(state));
    EXPECT_EQ(used_slots(state), mbr_expected(listing, "00c0ffee", 8));
    parsed_partitions_free(state);
}

TEST_F(Readers, AGptWithNamesGivesEverySlotSgdiskWrote)
{
    const auto& [img, listing] = gpt_image();
    ASSERT_EQ(listing.size(), 3u);
    image_disk d("sda", img);
    part_scan_state* state = d.probe();
    ASSERT_FALSE(IS_ERR_OR_NULL(state));
    EXPECT_EQ(used_slots(state), gpt_expected(listing));
    EXPECT_EQ(log, " sda: sda1 sda2 sda3\n");
    parsed_partitions_free(state);
}

TEST_F(Readers, GptNamesKeepTheLowByteOfEachUnitAndMarkWhatIsNotPrintable)
{
    // "x" U+0141 U+0101 "y": the units 41 01 and 01 01 keep their low bytes 'A' and 0x01.
    std::vector<u8> img = sgdisk_image(8 << 20, "-o -n 1:2048:+1M -c '1:x\xc5\x81\xc4\x81y'", {}, nullptr);
    image_disk d("sda", img);
    part_scan_state* state = d.probe();
    ASSERT_FALSE(IS_ERR_OR_NULL(state));
    ASSERT_EQ(used_slots(state).size(), 1u);
    EXPECT_EQ(used_slots(state)[0].volname, "xA!y");
    parsed_partitions_free(state);
}

// Header damage and moves: which header is used, with the warnings exactly as logged.
TEST_F(Readers, GptHeadersDamagedOrMovedAreReportedExactly)
{
    using edit_fn = void (*)(std::vector<u8>&);
    // Offset 8 of the primary header is covered by its CRC; offset 4 of the alternate, in the
    // last sector, is its signature.
    edit_fn corrupt_primary = [](std::vector<u8>& i) { i[512 + 8] ^= 0xff; };
    edit_fn corrupt_alternate = [](std::vector<u8>& i) { i[i.size() - 512 + 4] ^= 0xff; };
    edit_fn drop_pmbr = [](std::vector<u8>& i) { memset(i.data(), 0, 512); };
    edit_fn grow = [](std::vector<u8>& i) { i.resize(12 << 20); };
    struct {
        const char* what;
        edit_fn edit;
        bool force;
        bool parts;
        std::string warnings;
    } cases[] = {
        {"intact", nullptr, false, true, ""},
        {"primary damaged", corrupt_primary, false, false, ""},
        {"primary damaged, gpt", corrupt_primary, true, true, "Primary GPT is invalid, using alternate GPT.\n"},
        {"alternate damaged", corrupt_alternate, false, true, "Alternate GPT is invalid, using primary GPT.\n"},
        {"no protective MBR", drop_pmbr, false, false, ""},
        {"no protective MBR, gpt", drop_pmbr, true, true, ""},
        {"disk grown", grow, false, true,
         "GPT:Primary header thinks Alt. header is not at the end of the disk.\n"
         "GPT:16383 != 24575\n"
         "GPT:Alternate GPT header not at the end of the disk.\n"
         "GPT:16383 != 24575\n"
         "GPT: Use GNU Parted to correct GPT errors.\n"},
    };
    const auto& listing = gpt_image().listing;
    for (auto& c : cases) {
        std::vector<u8> img = gpt_image().img;
        if (c.edit)
            c.edit(img);
        log.clear();
        gpt_force = c.force;
        image_disk d("sda", img);
        part_scan_state* state = d.probe();
        if (!c.parts) {
            EXPECT_EQ(state, nullptr) << c.what;
            EXPECT_EQ(log, "") << c.what;
            continue;
        }
        ASSERT_FALSE(IS_ERR_OR_NULL(state)) << c.what;
        EXPECT_EQ(used_slots(state), gpt_expected(listing)) << c.what;
        EXPECT_EQ(log, c.warnings + " sda: sda1 sda2 sda3\n") << c.what;
        parsed_partitions_free(state);
    }
}

// ---- hand-made GPT entries ----

u32 crc32_ieee(const u8* p, size_t n)
{
    u32 crc = ~0u;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (0xedb88320u & -(crc & 1));
    }
    return ~crc;
}

// Rewrites one field of entry `index` in both arrays and makes both headers consistent again.
void patch_gpt_entry(std::vector<u8>& img, int index, size_t field, u64 value)
{
    for (u64 header_lba : {u64(1), u64(img.size() / 512 - 1)}) {
        u8* h = img.data() + header_lba * 512;
        u64 entries_lba = get_unaligned_le64(h + 72);
        u32 num = get_unaligned_le32(h + 80);
        u8* entries = img.data() + entries_lba * 512;
        put_unaligned_le64(value, entries + index * 128 + field);
        put_unaligned_le32(crc32_ieee(entries, num * 128), h + 88);
        u32 size = get_unaligned_le32(h + 12);
        put_unaligned_le32(0, h + 16);
        put_unaligned_le32(crc32_ieee(h, size), h + 16);
    }
}

TEST_F(Readers, AGptEntryEndingBeforeItStartsIsSkipped)
{
    const auto& listing = gpt_image().listing;
    std::vector<u8> img = gpt_image().img;
    // Entry 2 (slot 2) ends one block before its first block: a wrapped size would make it
    // reach over the rest of the disk.
    patch_gpt_entry(img, 1, 40, listing[1].start - 1);
    image_disk d("sda", img);
    part_scan_state* state = d.probe();
    ASSERT_FALSE(IS_ERR_OR_NULL(state));
    std::vector<slot_view> want = gpt_expected(listing);
    want.erase(want.begin() + 1);
    EXPECT_EQ(used_slots(state), want);
    EXPECT_EQ(log, " sda: sda1 sda3\n");
    parsed_partitions_free(state);
}

TEST_F(Readers, GptEntriesPastTheLastBlockOrTheSlotLimitAreLeftOut)
{
    const auto& [img, listing] = gpt_image();
    std::vector<u8> past_end = img;
    patch_gpt_entry(past_end, 2, 40, img.size() / 512);  // entry 3 ends one block past the last
    const std::vector<slot_view> all = gpt_expected(listing);
    struct {
        const char* what;
        const std::vector<u8>& img;
        int minors;
        size_t slots;
        const char* line;
    } cases[] = {
        {"past the end", past_end, 16, 2, " sda: sda1 sda2\n"},
        {"two slots", img, 2, 1, " sda: sda1\n"},
    };
    for (auto& c : cases) {
        log.clear();
        image_disk d("sda", c.img);
        d.disk.minors = c.minors;
        part_scan_state* state = d.probe();
        ASSERT_FALSE(IS_ERR_OR_NULL(state)) << c.what;
        EXPECT_EQ(used_slots(state), std::vector<slot_view>(all.begin(), all.begin() + long(c.slots))) << c.what;
        EXPECT_EQ(log, c.line) << c.what;
        parsed_partitions_free(state);
    }
}

// ---- hand-made MBR sectors ----

void mbr_entry(std::vector<u8>& img, u64 table_sector, int i, u8 type, u32 start, u32 count, u8 boot = 0)
{
    u8* e = img.data() + table_sector * 512 + 446 + 16 * i;
    e[0] = boot;
    e[4] = type;
    put_unaligned_le32(start, e + 8);
    put_unaligned_le32(count, e + 12);
    img[table_sector * 512 + 510] = 0x55;
    img[table_sector * 512 + 511] = 0xaa;
}

TEST_F(Readers, MbrSpecialSectors)
{
    auto base = [] {
        std::vector<u8> img(4 << 20);
        mbr_entry(img, 0, 0, 0x0c, 2048, 2048);
        return img;
    };
    struct {
        const char* what;
        std::vector<u8> img;
        bool recognised;
        std::vector<slot_view> slots;
    } cases[] = {
        {"plain", base(), true, {{1, 2048, 2048, 0, "00000000-01", ""}}},
        {"protective entry", [&] { auto i = base(); mbr_entry(i, 0, 1, 0xee, 1, 100); return i; }(), false, {}},
        {"FAT boot sector", [&] {
             auto i = base();
             i[446] = 0xeb;  // no boot indicator: boot code
             put_unaligned_le16(32, i.data() + 14);
             i[16] = 2;
             i[21] = 0xf8;
             return i;
         }(), true, {}},
        {"bad boot indicator", [&] { auto i = base(); i[446 + 16] = 0x12; return i; }(), false, {}},
        {"AIX label", [&] {
             auto i = base();
             memcpy(i.data(), "\xc9\xc2\xd4\xc1", 4);
             memcpy(i.data() + 7 * 512, "_LVM", 4);
             return i;
         }(), false, {}},
        {"AIX magic without the LVM record", [&] {
             auto i = base();
             memcpy(i.data(), "\xc9\xc2\xd4\xc1", 4);
             return i;
         }(), true, {{1, 2048, 2048, 0, "00000000-01", ""}}},
        {"AIX magic with a native file-system entry", [&] {
             auto i = base();
             memcpy(i.data(), "\xc9\xc2\xd4\xc1", 4);
             memcpy(i.data() + 7 * 512, "_LVM", 4);
             mbr_entry(i, 0, 1, 0x83, 8192, 16);
             return i;
         }(), true, {{1, 2048, 2048, 0, "00000000-01", ""}, {2, 8192, 16, 0, "00000000-02", ""}}},
        {"no signature", [&] { auto i = base(); i[511] = 0; return i; }(), false, {}},
    };
    for (auto& c : cases) {
        image_disk d("sda", c.img);
        part_scan_state* state = d.probe();
        EXPECT_FALSE(IS_ERR(state)) << c.what;
        EXPECT_EQ(state != nullptr, c.recognised) << c.what;
        if (!IS_ERR_OR_NULL(state)) {
            EXPECT_EQ(used_slots(state), c.slots) << c.what;
            parsed_partitions_free(state);
        }
    }
}

// A chain of extended tables, each in the sector after the previous one, the last holding a
// data partition: found when it is at most the 100th table of the chain.
std::vector<u8> chain_of(int tables)
{
    std::vector<u8> img(4 << 20);
    mbr_entry(img, 0, 0, 0x05, 100, 4000);
    for (int t = 0; t < tables; t++) {
        u64 sector = 100 + u64(t);
        if (t == tables - 1)
            mbr_entry(img, sector, 0, 0x83, 10, 20);
        else
            mbr_entry(img, sector, 1, 0x05, u32(t + 1), 1);
    }
    return img;
}

TEST_F(Readers, AnExtendedChainIsGivenUpAfterAHundredEmptyLinks)
{
    struct {
        int tables;
        bool found;
    } cases[] = {{100, true}, {101, false}};
    for (auto& c : cases) {
        log.clear();
        image_disk d("sda", chain_of(c.tables));
        part_scan_state* state = d.probe();
        ASSERT_FALSE(IS_ERR_OR_NULL(state));
        std::vector<slot_view> want = {{1, 100, 2, 0, "", ""}};
        if (c.found)
            want.push_back({5, 100 + u64(c.tables - 1) + 10, 20, 0, "00000000-05", ""});
        EXPECT_EQ(used_slots(state), want) << c.tables;
        parsed_partitions_free(state);
    }
    // A table that links to itself ends the same way.
    log.clear();
    std::vector<u8> img(4 << 20);
    mbr_entry(img, 0, 0, 0x05, 100, 4000);
    mbr_entry(img, 100, 1, 0x05, 0, 1);
    image_disk d("sda", img);
    part_scan_state* state = d.probe();
    ASSERT_FALSE(IS_ERR_OR_NULL(state));
    EXPECT_EQ(log, " sda: sda1 < >\n");
    parsed_partitions_free(state);
}

// A table that links to itself, with a data partition: every pass would record another one.
// However few slots the disk has, the walk ends at the last one it can fill.
TEST_F(Readers, LogicalPartitionsStopAtTheSlotLimit)
{
    std::vector<u8> img(4 << 20);
    mbr_entry(img, 0, 0, 0x05, 100, 4000);
    mbr_entry(img, 100, 0, 0x83, 10, 20);
    mbr_entry(img, 100, 1, 0x05, 0, 1);
    struct {
        int minors;
        const char* log;
    } cases[] = {
        {8, " sda: sda1 < sda5 sda6 sda7 >\n"},
        {6, " sda: sda1 < sda5 >\n"},
        {5, " sda: sda1 < >\n"},
        {4, " sda: sda1 < >\n"},
        {2, " sda: sda1 < >\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.minors);
        log.clear();
        image_disk d("sda", img);
        d.disk.minors = c.minors;
        part_scan_state* state = d.probe();
        ASSERT_FALSE(IS_ERR_OR_NULL(state));
        std::vector<slot_view> want = {{1, 100, 2, 0, "", ""}};
        for (int n = 5; n < c.minors; n++)
            want.push_back({n, 110, 20, 0, "00000000-0" + std::to_string(n), ""});
        EXPECT_EQ(used_slots(state), want);
        EXPECT_EQ(log, c.log);
        parsed_partitions_free(state);
    }
}

// A long chain of tables, each on a page of its own and each with a data partition: the walk
// reads no further than the slots it can still fill, whatever the chain's length.
TEST_F(Readers, AChainOfDataTablesIsReadOnlyAsFarAsTheSlotsGo)
{
    constexpr int tables = 300;
    std::vector<u8> img(4 << 20);
    mbr_entry(img, 0, 0, 0x05, 100, 8 * tables);
    for (int t = 0; t < tables; t++) {
        u64 sector = 100 + 8 * u64(t);
        mbr_entry(img, sector, 0, 0x83, 1, 2);
        if (t + 1 < tables)
            mbr_entry(img, sector, 1, 0x05, u32(8 * (t + 1)), 8);
    }
    for (int minors : {2, 4, 5, 7}) {
        SCOPED_TRACE(minors);
        log.clear();
        image_disk d("sda", img);
        d.disk.minors = minors;
        part_scan_state* state = d.probe();
        ASSERT_FALSE(IS_ERR_OR_NULL(state));
        const int logical = minors > 5 ? minors - 5 : 0;
        EXPECT_EQ(int(used_slots(state).size()), 1 + logical);
        // Sector 0's page, then one page per table read.
        EXPECT_LE(d.page_reads, 1 + logical) << "tables read past the last slot";
        parsed_partitions_free(state);
    }
}

TEST_F(Readers, ReadsThatFailOrRunPastTheEnd)
{
    // Sector 0 unreadable: the MBR reader fails and the scan says so.
    {
        image_disk d("sda", std::vector<u8>(1 << 20));
        d.bad_pages.insert(0);
        part_scan_state* state = d.probe();
        EXPECT_TRUE(IS_ERR(state));
        EXPECT_EQ(log, " sda: unable to read partition table\n");
    }
    // A disk too small for the AIX check's sector 7: no table, but a read past the end.
    {
        log.clear();
        std::vector<u8> img(4 * 512);
        memcpy(img.data(), "\xc9\xc2\xd4\xc1", 4);
        image_disk d("sda", img);
        part_scan_state* state = d.probe();
        ASSERT_TRUE(IS_ERR(state));
        EXPECT_EQ(PTR_ERR(state), -ENOSPC);
        EXPECT_EQ(log, " sda: unable to read partition table\n");
    }
    // A chain that leaves the disk: the table is recognised, with the read past the end noted.
    {
        log.clear();
        std::vector<u8> img(1 << 20);
        mbr_entry(img, 0, 0, 0x83, 100, 100);
        mbr_entry(img, 0, 1, 0x05, 4000, 100);
        image_disk d("sda", img);
        part_scan_state* state = d.probe();
        ASSERT_FALSE(IS_ERR_OR_NULL(state));
        EXPECT_TRUE(state->beyond_end);
        EXPECT_EQ(log, " sda: sda1 sda2 < >\n");
        parsed_partitions_free(state);
    }
}

}  // namespace
}  // namespace disktest
