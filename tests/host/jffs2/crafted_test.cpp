// Media that no writer of ours makes but whose nodes pass every checksum: an inode number near
// the top of the range, and data nodes whose sizes cannot be true. The mount and the collector
// go on, and a node that cannot be true is dropped like any corrupt node.
#include "crafted_media.h"
#include "../../../fs/jffs2/nodemgmt.h"
#include "vfs_fixture.h"

#include <host_hooks.h>

#include <algorithm>
#include <set>

namespace varnu::jffs2_test {
namespace {

constexpr u32 ERASE = 0x10000;
constexpr u32 HIGH_INO = 0xffffff86;

// Files 2..9 in the root and a file no name points at, numbered near the top of the range.
crafted_medium high_ino_medium()
{
    crafted_medium m;
    for (u32 ino = 2; ino <= 9; ino++)
        m.file(ino, std::string(1, char('a' + ino - 2)), pattern(100, ino));
    m.inode(HIGH_INO, 1, 10, 0, 10, JFFS2_COMPR_NONE, pattern(10, 1));
    return m;
}

TEST_F(Jffs2Mount, TheCheckingPhasePassesAnInodeNumberNearTheTopOfTheRange)
{
    flash_image(high_ino_medium().bytes, ERASE);
    ASSERT_EQ(mount(), 0) << klog;
    jffs2_fs_info* c = info();
    ASSERT_NE(c->unchecked_bytes, 0u);

    // One walk over the hash takes each inode at most once and then ends.
    std::set<u32> seen;
    jffs2_inode_cache* ic = nullptr;
    for (int n = 0; n < 64; n++) {
        ic = host::jffs2_gc_next_unchecked(c);
        if (!ic)
            break;
        ASSERT_TRUE(seen.insert(ic->ino).second) << "inode " << ic->ino << " taken twice";
    }
    ASSERT_EQ(ic, nullptr) << "the walk does not end";
    EXPECT_EQ(seen, (std::set<u32>{2, 3, 4, 5, 6, 7, 8, 9, HIGH_INO}));

    // The collector's passes check every linked inode, those after the high one's bucket too.
    c->checked_ino = 0;
    for (int n = 0; n < 20 && c->unchecked_bytes; n++)
        ASSERT_EQ(jffs2_garbage_collect_pass(c), 0) << klog;
    EXPECT_EQ(c->unchecked_bytes, 0u);
    for (u32 ino = 2; ino <= 9; ino++)
        EXPECT_EQ(jffs2_inocache_lookup(c, ino)->state, INOCACHE_ABSENT) << ino;
    EXPECT_TRUE(view("h").data == pattern(100, 9));
}

// A medium already using the number below the highest: one more file gets the highest, the
// next none, and nothing is numbered 0 or given a number in use.
TEST_F(Jffs2Write, NewFilesStopAtTheHighestInodeNumber)
{
    crafted_medium m;
    m.file(2, "a", pattern(10, 1));
    m.file(0xfffffffe, "top", pattern(10, 2));
    flash_image(m.bytes, ERASE, MTD_BIT_WRITEABLE, true, 0, 16 * ERASE);
    kmount();
    ASSERT_EQ(create(root(), "last"), 0);
    EXPECT_EQ(create(root(), "none"), -ENOSPC);
    ASSERT_EQ(write_at(root(), "last", 0, pattern(30, 3)), 0);

    remount_read_only();
    dentry* last = walk("last");
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->d_inode->i_ino, 0xffffffffu);
    dput(last);
    EXPECT_TRUE(view("last").data == pattern(30, 3));
    EXPECT_TRUE(view("top").data == pattern(10, 2));
    EXPECT_TRUE(view("a").data == pattern(10, 1));
    EXPECT_EQ(walk("none"), nullptr);
}

struct bad_node {
    const char* what;
    u32 offset;
    u32 dsize;
    u8 compr;
    std::vector<u8> stored;
};
const bad_node bad_nodes[] = {
    {"compressed, expanding to 512 MiB", 0, 0x20001000, JFFS2_COMPR_RTIME, {'x', 0}},
    {"compressed, one byte more than a page", 0, 4097, JFFS2_COMPR_RTIME, {'x', 0}},
    {"stored as is, its sizes unequal", 0, 0x20001000, JFFS2_COMPR_NONE, {'x', 'y', 'z', 'w'}},
    {"compressed, reaching past the largest offset", 0xfffff000, 0x2000, JFFS2_COMPR_RTIME, {'x', 0}},
};

// The file "f" holds "hello"; a newer node of it claims more than its bytes can hold.
TEST_F(Jffs2Mount, ADataNodeWhoseSizesCannotBeTrueIsDroppedAsCorrupt)
{
    const std::vector<u8> hello = {'h', 'e', 'l', 'l', 'o'};
    for (const bad_node& b : bad_nodes) {
        SCOPED_TRACE(b.what);
        crafted_medium m;
        m.file(2, "f", hello);
        m.inode(2, 2, 5, b.offset, b.dsize, b.compr, b.stored);
        flash_image(m.bytes, ERASE);
        klog.clear();
        ASSERT_EQ(mount(), 0) << klog;
        entry_view v = view("f");
        EXPECT_EQ(v.size, 5);
        EXPECT_TRUE(v.data == hello);
        EXPECT_EQ(klog.find("WARNING"), std::string::npos) << klog;
        // The log names the sizes, not a checksum that held.
        EXPECT_NE(klog.find("has impossible sizes"), std::string::npos) << klog;
        EXPECT_EQ(klog.find("CRC"), std::string::npos) << klog;

        flash_drop();
    }
}

// Erased bytes between two nodes of a block, as a cut write leaves them: the scan walks over
// them to the next node, whether the whole partition is mapped or read through the scan buffer
// (4 KiB: the longer gaps take it more than one read), and names the gap exactly.
TEST_F(Jffs2Mount, TheScanFindsTheNodeAfterAnErasedGap)
{
    for (bool mapped : {true, false})
        for (u32 gap : {4u, 28u, 600u, 5000u, 9000u}) {
            SCOPED_TRACE(std::string(mapped ? "mapped, " : "buffered, ") + std::to_string(gap) + " bytes");
            crafted_medium m;
            m.file(2, "a", pattern(100, 1));
            const u32 start = u32(m.bytes.size());
            m.bytes.resize(start + gap, 0xff);
            m.file(3, "b", pattern(300, 2));
            flash_image(m.bytes, ERASE, MTD_BIT_WRITEABLE, mapped);
            klog.clear();
            ASSERT_EQ(mount(), 0) << klog;
            EXPECT_TRUE(view("a").data == pattern(100, 1));
            EXPECT_TRUE(view("b").data == pattern(300, 2));
            char line[64];
            snprintf(line, sizeof(line), "Empty flash at 0x%08x ends at 0x%08x", start, start + gap);
            EXPECT_NE(klog.find(line), std::string::npos) << klog;
            flash_drop();
        }
}

// The scan leaves as the write block one that holds nothing but its clean marker: the rest is
// damage (zero bytes) up to a tail of 204 erased bytes. Its summary has nothing to describe,
// so a write too big for that tail and a summary fills the tail, closes the block without a
// summary and goes on in a fresh block.
// Block 0 holds the file, its own tail damaged as well, so that it is not the write block.
TEST_F(Jffs2Write, AWriteBlockHoldingOnlyItsCleanMarkerClosesWithoutASummary)
{
    constexpr u32 SMALL = 0x2000, TAIL = 204;
    crafted_medium m;
    m.file(2, "f", pattern(100, 1));
    std::vector<u8> image = m.bytes;
    image.resize(SMALL - 64, 0);
    image.resize(SMALL, 0xff);
    const std::vector<u8> cleanmarker(crafted_medium().bytes);
    image.insert(image.end(), cleanmarker.begin(), cleanmarker.end());
    image.resize(2 * SMALL - TAIL, 0);
    image.resize(2 * SMALL, 0xff);
    flash_image(image, SMALL, MTD_BIT_WRITEABLE, true, 0, 8 * SMALL);
    kmount();
    jffs2_fs_info* c = jffs2_sb_info(jmnt->mnt_sb);
    jffs2_erase_block_info* scanned = &c->blocks[1];
    ASSERT_EQ(c->nextblock, scanned);
    ASSERT_EQ(scanned->free_size, TAIL);
    ASSERT_EQ(scanned->used_size, JFFS2_CLEANMARKER_SIZE);

    ASSERT_EQ(write_at(root(), "f", 100, pattern(1500, 2)), 0) << klog;
    EXPECT_NE(c->nextblock, scanned);
    EXPECT_EQ(scanned->free_size, 0u);
    EXPECT_TRUE(jffs2_on_list(&scanned->list, &c->very_dirty_blocks));
    // A small node fits the fresh block's summary as well: the summary is collecting again.
    ASSERT_EQ(create(root(), "g"), 0);
    ASSERT_FALSE(jffs2_sum_disabled(c->summary));
    EXPECT_GT(c->summary->count, 0u);

    remount_read_only();
    std::vector<u8> want = pattern(100, 1);
    const std::vector<u8> more = pattern(1500, 2);
    want.insert(want.end(), more.begin(), more.end());
    EXPECT_TRUE(view("f").data == want);
    dentry* g = walk("g");
    EXPECT_NE(g, nullptr);
    if (g)
        dput(g);
}

// A directory entry whose name starts with a zero byte, its checksums as the scan checks
// them: the scan drops it as the summary reader would, so the root lists its other names
// without an error, and when writes fill the entry's block the summary that closes it holds
// nothing the next mount refuses.
TEST_F(Jffs2Write, AnEntryWithAnEmptyNameNeverReachesASummary)
{
    crafted_medium m;
    m.file(2, "a", pattern(100, 1));
    const size_t entry = m.bytes.size();
    m.file(3, "b", pattern(100, 2));
    auto* rd = reinterpret_cast<jffs2_raw_dirent*>(m.bytes.data() + entry);
    ASSERT_EQ(rd->name[0], 'b');
    rd->name[0] = 0;
    rd->name_crc = j32_of(jffs2_crc(rd->name, 0));
    flash_image(m.bytes, ERASE);
    kmount();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(jffs2_sb_info(jmnt->mnt_sb)->nextblock, &jffs2_sb_info(jmnt->mnt_sb)->blocks[0]);
    EXPECT_NE(klog.find("has zero at start of name"), std::string::npos) << klog;
    std::vector<std::string> names;
    for (const listed& l : list(root()->d_inode))
        names.push_back(l.name);
    EXPECT_EQ(std::count(names.begin(), names.end(), "a"), 1) << klog;
    EXPECT_EQ(std::count(names.begin(), names.end(), ""), 0) << klog;
    for (int i = 0; i < 8; i++) {
        const std::string name = "new" + std::to_string(i);
        ASSERT_EQ(create(root(), name), 0) << klog;
        ASSERT_EQ(write_at(root(), name, 0, noise(9000, u32(i))), 0) << klog;
    }
    const u8* end = flash.mem + ERASE;
    ASSERT_EQ(u32(end[-4]) << 24 | u32(end[-3]) << 16 | u32(end[-2]) << 8 | end[-1], JFFS2_SUM_MAGIC)
        << "the writes closed block 0 with a summary";

    klog.clear();
    remount_read_only();
    EXPECT_EQ(klog.find("Aborting mount"), std::string::npos) << klog;
    EXPECT_TRUE(view("a").data == pattern(100, 1));
    for (int i = 0; i < 8; i++)
        EXPECT_TRUE(view("new" + std::to_string(i)).data == noise(9000, u32(i))) << i;
}

}  // namespace
}  // namespace varnu::jffs2_test
