// The newc unpacker: what each kind of entry becomes, the built-in archive, hard links,
// replacing what stands in the way, padding between archives, and every way an archive can
// be wrong (each must give its message, or be skipped, and leave nothing open or allocated).
#include "initramfs_fixture.h"

#include <host_hooks.h>
#include <varnu/kstrtox.h>
#include <varnu/of_fdt.h>

namespace varnu::initramfs_test {
namespace {

using Unpack = initramfs_fixture;

TEST_F(Unpack, TheBuiltInArchiveMakesTheConsoleNodeAndTwoDirectories)
{
    EXPECT_EQ(builtin_initramfs_size, 512u);
    for (unsigned i = 480; i < 512; i++)
        ASSERT_EQ(builtin_initramfs.bytes[i], 0) << i;
    const char* msg = cpio_unpack(reinterpret_cast<const char*>(builtin_initramfs.bytes),
                                  builtin_initramfs_size);
    EXPECT_EQ(msg, nullptr);

    node_info dev = stat("/dev"), con = stat("/dev/console"), r = stat("/root");
    ASSERT_TRUE(dev.exists && con.exists && r.exists);
    EXPECT_EQ(dev.mode, S_IFDIR | 0755);
    EXPECT_EQ(con.mode, S_IFCHR | 0600);
    EXPECT_EQ(con.rdev, MKDEV(5, 1));
    EXPECT_EQ(r.mode, S_IFDIR | 0700);
    for (const node_info& n : {dev, con, r}) {
        EXPECT_EQ(n.uid, 0u);
        EXPECT_EQ(n.gid, 0u);
        // The build time; the directories get it after their contents were made.
        EXPECT_EQ(n.mtime, builtin_initramfs_mtime);
        EXPECT_EQ(n.atime, builtin_initramfs_mtime);
    }
    EXPECT_GT(builtin_initramfs_mtime, 1600000000);  // parsed, not left at 0
}

TEST_F(Unpack, EachKindOfEntryIsMadeWithItsOwnerModeAndTime)
{
    std::string a = newc({
        {"d", S_IFDIR | 0750, "", 0, 2, 111, 5, 6},
        {"d/fifo", S_IFIFO | 0640, "", 0, 1, 222, 7, 8},
        {"d/blk", S_IFBLK | 0660, "", 0, 1, 333, 0, 0, 8, 1},
        // A minor above 255 travels in the upper bits of the user encoding.
        {"d/chr", S_IFCHR | 0620, "", 0, 1, 444, 0, 0, 4, 300},
        {"d/link", S_IFLNK | 0777, "../elsewhere", 0, 1, 555, 9, 10},
        {"d/sock", S_IFSOCK | 0600, "", 0, 1, 666},
        {"empty", S_IFREG | 0604, "", 0, 1, 777, 11, 12},
    });
    ASSERT_EQ(unpack(a), "");

    struct want {
        const char* name;
        u16 mode;
        u32 uid, gid;
        s64 mtime;
        dev_t rdev;
    } cases[] = {
        {"/d", S_IFDIR | 0750, 5, 6, 111, 0},
        {"/d/fifo", S_IFIFO | 0640, 7, 8, 222, 0},
        {"/d/blk", S_IFBLK | 0660, 0, 0, 333, MKDEV(8, 1)},
        {"/d/chr", S_IFCHR | 0620, 0, 0, 444, MKDEV(4, 300)},
        {"/d/link", S_IFLNK | 0777, 9, 10, 555, 0},
        {"/d/sock", S_IFSOCK | 0600, 0, 0, 666, 0},
        {"/empty", S_IFREG | 0604, 11, 12, 777, 0},
    };
    for (const want& w : cases) {
        node_info n = stat(w.name);
        ASSERT_TRUE(n.exists) << w.name;
        EXPECT_EQ(n.mode, w.mode) << w.name;  // the umask does not apply
        EXPECT_EQ(n.uid, w.uid) << w.name;
        EXPECT_EQ(n.gid, w.gid) << w.name;
        EXPECT_EQ(n.mtime, w.mtime) << w.name;
        EXPECT_EQ(n.atime, w.mtime) << w.name;
        if (w.rdev)
            EXPECT_EQ(n.rdev, w.rdev) << w.name;
    }
    EXPECT_EQ(stat("/d/link").link, "../elsewhere");
}

// Header fields are read as simple_strtoul reads 8 characters in base 16, whatever they
// hold: a "0x" in front, lower-case digits, and the first character that is no digit
// ending the number.
TEST_F(Unpack, HeaderFieldsAreReadAsBaseSixteenNumbersEndAtTheFirstNonDigit)
{
    const char* fields[] = {
        "0000002a", "0x00002A", "0X0000fF", "12G45678", "0000zz12", "0xzzzzzz",
        " 0000012", "FFFFFFFF", "7fffffff", "0x", "00000000", "abcdefAB",
    };
    std::vector<cpio_entry> entries;
    for (size_t i = 0; i < std::size(fields); i++)
        entries.push_back({"f" + std::to_string(i), S_IFIFO | 0600, "", 0, 1, 0});
    std::string a = newc(entries);
    size_t off = 0;
    for (const char* f : fields) {
        // The mtime field, at 46; a short text keeps the rest of the field's zeros.
        a.replace(off + 46, strlen(f), f);
        unsigned long namesize = std::stoul(a.substr(off + 94, 8), nullptr, 16);
        off += (110 + namesize + 3) / 4 * 4;
    }
    ASSERT_EQ(unpack(a), "");
    for (size_t i = 0; i < std::size(fields); i++) {
        std::string text = std::string(fields[i]) + std::string(8 - strlen(fields[i]), '0');
        s64 want = s64(simple_strtoul(text.c_str(), nullptr, 16));
        std::string name = "/f" + std::to_string(i);
        node_info n = stat(name.c_str());
        ASSERT_TRUE(n.exists) << fields[i];
        EXPECT_EQ(n.mtime, want) << fields[i];
    }
    // Spot checks against the reader above, so that both cannot drift together.
    EXPECT_EQ(stat("/f1").mtime, 0x2a);
    EXPECT_EQ(stat("/f3").mtime, 0x12);
    EXPECT_EQ(stat("/f5").mtime, 0);
    EXPECT_EQ(stat("/f7").mtime, 0xffffffffLL);
}

TEST_F(Unpack, EntriesWithTheSameInodeAndNlinkTwoBecomeOneFile)
{
    std::string a = newc({
        {"a", S_IFREG | 0644, "", 7, 2},
        {"b", S_IFREG | 0644, "", 7, 2},
        // Same ino on another device of origin: a file of its own.
        {"c", S_IFREG | 0644, "", 7, 2, 1000, 0, 0, 0, 0, 3, 0},
        // Same ino, nlink 1: not a link candidate.
        {"d", S_IFREG | 0644, "", 7, 1},
    });
    ASSERT_EQ(unpack(a), "");
    node_info na = stat("/a"), nb = stat("/b"), nc = stat("/c"), nd = stat("/d");
    ASSERT_TRUE(na.exists && nb.exists && nc.exists && nd.exists);
    EXPECT_EQ(na.ino, nb.ino);
    EXPECT_EQ(na.nlink, 2u);
    EXPECT_NE(nc.ino, na.ino);
    EXPECT_NE(nd.ino, na.ino);
    EXPECT_EQ(nc.nlink, 1u);
}

TEST_F(Unpack, AHardLinkTableDoesNotOutliveItsArchive)
{
    // Without a trailer the table would stay allocated; the fixture counts what is left.
    ASSERT_EQ(unpack(newc({{"a", S_IFREG | 0644, "", 9, 2}}, false)), "");
    ASSERT_EQ(unpack(newc({{"b", S_IFREG | 0644, "", 9, 2}})), "");
    EXPECT_NE(stat("/a").ino, stat("/b").ino);
}

TEST_F(Unpack, AnEntryOfAnotherTypeReplacesOnlyWhatCanBeRemoved)
{
    ASSERT_EQ(mkdir(root, "emptydir"), 0);
    ASSERT_EQ(mkdir(root, "fulldir"), 0);
    dentry* full = child(root, "fulldir");
    ASSERT_EQ(create(full, "x"), 0);
    dput(full);
    ASSERT_EQ(create(root, "wasfile"), 0);
    ASSERT_EQ(symlink(root, "waslink", "nowhere"), 0);
    ASSERT_EQ(create(root, "filetolink"), 0);
    ASSERT_EQ(symlink(root, "relinked", "old"), 0);
    ASSERT_EQ(mkdir(root, "fulllinkdir"), 0);
    full = child(root, "fulllinkdir");
    ASSERT_EQ(create(full, "x"), 0);
    dput(full);

    ASSERT_EQ(unpack(newc({
                  {"emptydir", S_IFREG | 0600, ""},
                  {"fulldir", S_IFREG | 0600, ""},
                  {"wasfile", S_IFDIR | 0700, ""},
                  {"waslink", S_IFCHR | 0600, "", 0, 1, 1000, 0, 0, 1, 3},
                  // A link replaces whatever can be removed, a link included.
                  {"filetolink", S_IFLNK | 0777, "target"},
                  {"relinked", S_IFLNK | 0777, "new"},
                  {"fulllinkdir", S_IFLNK | 0777, "target"},
              })),
              "");
    EXPECT_EQ(stat("/filetolink").link, "target");
    EXPECT_EQ(stat("/relinked").link, "new");
    EXPECT_EQ(stat("/fulllinkdir").mode & S_IFMT, S_IFDIR);
    EXPECT_TRUE(stat("/fulllinkdir/x").exists);
    EXPECT_EQ(stat("/emptydir").mode, S_IFREG | 0600);
    EXPECT_EQ(stat("/fulldir").mode & S_IFMT, S_IFDIR);  // rmdir refused: the entry is dropped
    EXPECT_TRUE(stat("/fulldir/x").exists);
    EXPECT_EQ(stat("/wasfile").mode, S_IFDIR | 0700);
    EXPECT_EQ(stat("/waslink").mode, S_IFCHR | 0600);
}

TEST_F(Unpack, NulPaddingBetweenArchivesIsSkippedWhenTheNextOneIsAligned)
{
    for (size_t pad : {size_t(0), size_t(4), size_t(12), size_t(512)}) {
        std::string name = "p" + std::to_string(pad);
        std::string a = newc({{name + "a", S_IFDIR | 0755, ""}}) + std::string(pad, '\0') +
                        newc({{name + "b", S_IFDIR | 0755, ""}});
        EXPECT_EQ(unpack(a), "") << pad;
        EXPECT_TRUE(stat(("/" + name + "a").c_str()).exists) << pad;
        EXPECT_TRUE(stat(("/" + name + "b").c_str()).exists) << pad;
    }
}

TEST_F(Unpack, BadArchivesGiveTheirMessageAndKeepWhatCameBefore)
{
    std::string good = newc({{"kept", S_IFDIR | 0755, ""}});
    struct bad_case {
        const char* what;
        std::string tail;
        const char* message;
    } cases[] = {
        {"odc magic", newc({{"x", S_IFDIR | 0755, ""}}, true, "070707"),
         "incorrect cpio method used: use -H newc option"},
        {"other magic", newc({{"x", S_IFDIR | 0755, ""}}, true, "07070X"), "no cpio magic"},
        {"gzip", std::string("\x1f\x8b\x08\x00", 4), "compression method gzip not configured"},
        {"gzip, old magic", std::string("\x1f\x9e", 2), "compression method gzip not configured"},
        {"xz", std::string("\xfd\x37zXZ", 5), "compression method xz not configured"},
        {"lz4", std::string("\x02\x21\x4c\x18", 4), "compression method lz4 not configured"},
        {"unknown", "junk", "invalid magic at start of compressed archive"},
        {"misaligned", std::string(2, '\0') + newc({{"x", S_IFDIR | 0755, ""}}), "broken padding"},
        {"one odd byte", std::string("\x01", 1), "invalid magic at start of compressed archive"},
    };
    for (const bad_case& c : cases) {
        EXPECT_EQ(unpack(good + c.tail), c.message) << c.what;
        EXPECT_TRUE(stat("/kept").exists) << c.what;
        EXPECT_FALSE(stat("/x").exists) << c.what;
    }
}

TEST_F(Unpack, ACutArchiveIsReportedWhereverItStops)
{
    std::string a = newc({{"d", S_IFDIR | 0755, ""}, {"d/l", S_IFLNK | 0777, "target"},
                          {"d/n", S_IFCHR | 0600, "", 0, 1, 1000, 0, 0, 1, 3}},
                         false);
    // Every cut inside an entry leaves the machine waiting for more; at entry boundaries
    // the archive just lacks its trailer.
    std::vector<size_t> boundaries = {0};
    for (size_t off = 0; off < a.size();) {
        unsigned long namesize = std::stoul(a.substr(off + 94, 8), nullptr, 16);
        unsigned long filesize = std::stoul(a.substr(off + 54, 8), nullptr, 16);
        off += (110 + namesize + 3) / 4 * 4;
        off += (filesize + 3) / 4 * 4;
        boundaries.push_back(off);
    }
    for (size_t cut = 1; cut < a.size(); cut++) {
        bool at_boundary = std::find(boundaries.begin(), boundaries.end(), cut) != boundaries.end();
        std::string got = unpack(a.substr(0, cut));
        if (at_boundary)
            EXPECT_EQ(got, "") << cut;
        else
            EXPECT_EQ(got, "truncated archive") << cut;
    }
}

TEST_F(Unpack, NamesAndLinksThatDoNotFitAreSkipped)
{
    std::string long_target(4097, 't');
    cpio_entry unterminated{"noterm", S_IFDIR | 0755, ""};
    unterminated.namesize = 6;  // "noter" plus 't' where the NUL should be
    cpio_entry zero_name{"zero", S_IFDIR | 0755, ""};
    zero_name.namesize = 0;
    std::string a = newc({
        {"toolong", S_IFLNK | 0777, long_target},
        unterminated,
        zero_name,
        {std::string(4096, 'n'), S_IFDIR | 0755, ""},  // 4097 with its NUL
        {"fine", S_IFDIR | 0755, ""},
    });
    EXPECT_EQ(unpack(a), "");
    EXPECT_FALSE(stat("/toolong").exists);
    EXPECT_FALSE(stat("/noter").exists);
    EXPECT_FALSE(stat("/noterm").exists);
    EXPECT_TRUE(stat("/fine").exists);
}

TEST_F(Unpack, TheCompressionTableNamesEachMagic)
{
    struct {
        const char* in;
        long len;
        const char* name;
    } cases[] = {
        {"\x1f\x8b", 2, "gzip"}, {"\x1f\x9e", 2, "gzip"}, {"BZh", 3, "bzip2"},
        {"\x5d\x00", 2, "lzma"}, {"\x6d\x00", 2, "lzma-pravlet"}, {"\xfd\x37", 2, "xz"},
        {"\x89\x4c", 2, "lzo"},  {"\x02\x21", 2, "lz4"},  {"\x1f", 1, nullptr},
        {"07", 2, nullptr},
    };
    for (auto& c : cases) {
        const char* name = "unset";
        EXPECT_EQ(decompressor_lookup(reinterpret_cast<const unsigned char*>(c.in), c.len, &name),
                  nullptr);
        if (c.name)
            EXPECT_STREQ(name, c.name) << c.in;
        else
            EXPECT_EQ(name, nullptr) << c.in;
    }
}

}  // namespace
}  // namespace varnu::initramfs_test

namespace varnu::initramfs_test {
namespace {

struct Populate : initramfs_fixture {
    void TearDown() override
    {
        initrd_start = initrd_end = 0;
        initramfs_test_reset();
        initramfs_fixture::TearDown();
    }
};

TEST_F(Populate, ABadInitrdIsReportedAndLeavesTheRootDeviceAlone)
{
    char keep[] = "";
    ASSERT_EQ(retain_initrd_option(keep), 1);
    // A good entry, then a gzip member: what came first stays, the boot goes on.
    std::string initrd = newc({{"fromrd", S_IFDIR | 0711, ""}}, false) + std::string("\x1f\x8b\x08", 3);
    initrd_start = reinterpret_cast<unsigned long>(initrd.data());
    initrd_end = initrd_start + initrd.size();
    dev_t before = root_dev;
    EXPECT_EQ(rootfs_populate(), 0);
    EXPECT_NE(log.find("Unpacking initramfs...\n"), std::string::npos);
    EXPECT_NE(log.find("Initramfs unpacking failed: compression method gzip not configured\n"),
              std::string::npos)
        << log;
    EXPECT_TRUE(stat("/dev/console").exists);
    EXPECT_EQ(stat("/fromrd").mode, S_IFDIR | 0711);
    EXPECT_EQ(initrd_start, 0u);
    EXPECT_EQ(initrd_end, 0u);
    // Unpacking an initrd never makes the RAM disk the root device.
    EXPECT_EQ(root_dev, before);
}

TEST_F(Populate, WithoutAnInitrdOnlyTheBuiltInArchiveIsUnpacked)
{
    EXPECT_EQ(rootfs_populate(), 0);
    EXPECT_EQ(log.find("Unpacking initramfs"), std::string::npos);
    EXPECT_EQ(stat("/dev/console").mode, S_IFCHR | 0600);
    EXPECT_EQ(stat("/root").mode, S_IFDIR | 0700);
}

}  // namespace
}  // namespace varnu::initramfs_test

namespace varnu::initramfs_test {
namespace {

using UnpackData = initramfs_fixture;

TEST_F(UnpackData, FilesHoldTheirDataAcrossPageBoundaries)
{
    std::string big(3 * 4096 + 123, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = char('a' + i % 23);
    ASSERT_EQ(unpack(newc({{"one", S_IFREG | 0644, "x"},
                           {"odd", S_IFREG | 0600, "abcde"},
                           {"big", S_IFREG | 0755, big, 0, 1, 4242}})),
              "");
    EXPECT_EQ(contents("/one"), "x");
    EXPECT_EQ(contents("/odd"), "abcde");
    EXPECT_EQ(contents("/big"), big);
    node_info n = stat("/big");
    EXPECT_EQ(n.size, s64(big.size()));
    EXPECT_EQ(n.mode, S_IFREG | 0755);
    EXPECT_EQ(n.mtime, 4242);  // set after the data was written
}

TEST_F(UnpackData, ALinkEntrysDataIsWrittenOverTheSharedFileFromItsStart)
{
    ASSERT_EQ(unpack(newc({{"a", S_IFREG | 0644, "first-version", 5, 2},
                           {"b", S_IFREG | 0644, "NEW", 5, 2},
                           // A link entry without data leaves the shared data alone.
                           {"c", S_IFREG | 0644, "keep this", 6, 2},
                           {"d", S_IFREG | 0644, "", 6, 2}})),
              "");
    // Opened without truncation, then sized to the entry's data: its bytes from the start.
    EXPECT_EQ(contents("/a"), "NEW");
    EXPECT_EQ(contents("/b"), "NEW");
    EXPECT_EQ(stat("/a").ino, stat("/b").ino);
    EXPECT_EQ(stat("/a").nlink, 2u);
    EXPECT_EQ(contents("/c"), "keep this");
    EXPECT_EQ(contents("/d"), "keep this");
    EXPECT_EQ(stat("/d").nlink, 2u);
}

TEST_F(UnpackData, AnExistingFileIsReplacedNotAppendedTo)
{
    ASSERT_EQ(unpack(newc({{"f", S_IFREG | 0644, "a long old content"}})), "");
    ASSERT_EQ(unpack(newc({{"f", S_IFREG | 0644, "new"}})), "");
    EXPECT_EQ(contents("/f"), "new");
}

TEST_F(UnpackData, AnArchiveCutInsideAFileClosesItWithWhatArrived)
{
    std::string a = newc({{"cut", S_IFREG | 0644, std::string(5000, 'z')}});
    // Header and name take 116 bytes; 1000 bytes of data arrive.
    EXPECT_EQ(unpack(a.substr(0, 116 + 1000)), "truncated archive");
    std::string got = contents("/cut");
    // The length was set from the header; what did not arrive reads as zeros.
    ASSERT_EQ(got.size(), 5000u);
    EXPECT_EQ(got.substr(0, 1000), std::string(1000, 'z'));
    EXPECT_EQ(got.substr(1000), std::string(4000, '\0'));
    // The fixture's teardown finds nothing left open or allocated.
}

}  // namespace
}  // namespace varnu::initramfs_test
