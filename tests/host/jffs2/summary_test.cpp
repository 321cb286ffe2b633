// Erase-block summaries read at mount: a summary that passes its checksums but describes
// nodes it cannot hold (entries past the node, offsets past the block or before nodes already
// taken, an entry type it does not know) costs a full scan of its block and nothing else; and
// a summary entry the scan cannot allocate leaves the block without a summary rather than
// with one that omits a node.
#include "jffs2_fixture.h"

#include <host_alloc.h>

#include "../../fuzz/jffs2_fuzz_common.h"

#include <varnu/crc32.h>
#include <varnu/errno.h>

namespace varnu::jffs2_test {
namespace {

constexpr u32 ERASE = 0x10000;

u32 be32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
u16 be16(const u8* p) { return u16(p[0] << 8 | p[1]); }
void put32(u8* p, u32 v)
{
    p[0] = u8(v >> 24);
    p[1] = u8(v >> 16);
    p[2] = u8(v >> 8);
    p[3] = u8(v);
}
void put16(u8* p, u16 v)
{
    p[0] = u8(v >> 8);
    p[1] = u8(v);
}

// The summary node of one erase block of an image, with its entries.
struct summary_view {
    u8* node = nullptr;  // null: the block has none
    u32 len = 0;
    u8* entries = nullptr;
    u32 count = 0;

    summary_view(std::vector<u8>& image, u32 block)
    {
        u8* end = image.data() + (block + 1) * ERASE;
        if (be32(end - 4) != 0x02851885)
            return;
        const u32 pos = be32(end - 8);
        node = image.data() + block * ERASE + pos;
        len = ERASE - pos;
        entries = node + 32;
        count = be32(node + 12);
    }
    // The offset of entry i from the first entry.
    u32 entry_at(u32 i) const
    {
        u32 at = 0;
        for (u32 n = 0; n < i; n++) {
            const u16 type = be16(entries + at);
            at += type == 0xe001 ? 24 + entries[at + 22] : type == 0xe009 ? 6 : 18;
        }
        return at;
    }
    // The node offset field of entry i.
    u8* offset_field(u32 i) const
    {
        u8* e = entries + entry_at(i);
        return be16(e) == 0xe001 ? e + 6 : be16(e) == 0xe009 ? e + 2 : e + 10;
    }
    // Checksums over the changed bytes, as a writer would have made them.
    void resign() const
    {
        put32(node + 24, crc32_le(0, node + 32, len - 32));
        put32(node + 28, crc32_le(0, node, 24));
    }
};

struct SummaryMount : Jffs2Mount {
    work_dir dir;
    std::vector<u8> image;

    void SetUp() override
    {
        Jffs2Mount::SetUp();
        if (HasFatalFailure())
            return;
        make_tree(dir.src());
        image_opts o;
        o.erase = ERASE;
        o.summary = true;
        image = make_image(dir, o);
        ASSERT_GE(image.size(), 2 * ERASE) << "the tree fills more than one block";
        ASSERT_NE(summary_view(image, 0).node, nullptr);
    }

    // Mounts the image and checks the whole tree and the space accounting.
    void expect_full_scan_reads_everything()
    {
        flash_image(image, ERASE);
        ASSERT_EQ(mount(), 0) << klog;
        expect_same_tree(dir.src());
        jffs2_fs_info* c = info();
        EXPECT_EQ(c->free_size + c->dirty_size + c->used_size + c->wasted_bytes + c->unchecked_bytes +
                      c->erasing_bytes + c->bad_bytes,
                  c->flash_size);
        for (u32 i = 0; i < c->nr_blocks; i++) {
            jffs2_erase_block_info* jeb = &c->blocks[i];
            EXPECT_EQ(jeb->free_size + jeb->dirty_size + jeb->used_size + jeb->wasted_bytes + jeb->unchecked_bytes,
                      ERASE)
                << "block " << i;
        }
    }
};

TEST_F(SummaryMount, AnIntactSummaryIsUsedInPlaceOfTheScan)
{
    expect_full_scan_reads_everything();
    EXPECT_FALSE(logged("scanning the block")) << klog;
    EXPECT_FALSE(logged("Summary node crc error")) << klog;
    // Nodes taken from a summary are checked only when read: the block's first data node that
    // no file read touched is still unchecked.
    EXPECT_GT(info()->blocks[0].unchecked_bytes + info()->blocks[0].used_size, 0u);
}

TEST_F(SummaryMount, EntriesRunningPastTheSummaryNodeCostAFullScan)
{
    summary_view s(image, 0);
    put32(s.node + 12, s.count + 500);
    s.resign();
    expect_full_scan_reads_everything();
    EXPECT_TRUE(logged("Summary of eraseblock at 0x00000000 names nodes it cannot hold")) << klog;
}

TEST_F(SummaryMount, OffsetsOrLengthsPastTheBlockCostAFullScan)
{
    struct mutation {
        const char* what;
        void (*apply)(const summary_view& s);
    };
    const mutation mutations[] = {
        {"offset past the block", [](const summary_view& s) { put32(s.offset_field(1), 3 * ERASE); }},
        {"unaligned offset", [](const summary_view& s) { put32(s.offset_field(1), be32(s.offset_field(1)) + 2); }},
        {"length past the summary", [](const summary_view& s) {
             u8* e = s.entries + s.entry_at(s.count - 1);
             u8* len = be16(e) == 0xe001 ? e + 2 : e + 14;
             put32(len, ERASE);
         }},
        {"offset before a node already taken", [](const summary_view& s) {
             put32(s.offset_field(2), be32(s.offset_field(1)));
         }},
    };
    for (const mutation& m : mutations) {
        SCOPED_TRACE(m.what);
        std::vector<u8> saved = image;
        m.apply(summary_view(image, 0));
        summary_view(image, 0).resign();
        klog.clear();
        expect_full_scan_reads_everything();
        EXPECT_TRUE(logged("names nodes it cannot hold")) << klog;
        unmount();
        EXPECT_EQ(mtd_device_unregister(&flash.mtd), 0);
        flash_registered = false;
        test::ram_flash_release(&flash);
        image = saved;
    }
}

TEST_F(SummaryMount, AnUnknownDeletableEntryCostsAFullScanAndIncompatibleOneTheMount)
{
    summary_view s(image, 0);
    const u32 last = s.entry_at(s.count - 1);
    std::vector<u8> saved = image;
    put16(s.entries + last, 0x0011);  // a compatible type that may be dropped
    s.resign();
    expect_full_scan_reads_everything();
    EXPECT_TRUE(logged("Unsupported node type 11 found in summary! Exiting...")) << klog;
    unmount();
    EXPECT_EQ(mtd_device_unregister(&flash.mtd), 0);
    flash_registered = false;
    test::ram_flash_release(&flash);

    image = saved;
    summary_view t(image, 0);
    put16(t.entries + last, 0xc011);
    t.resign();
    flash_image(image, ERASE);
    EXPECT_EQ(mount(), -EIO);
}

TEST_F(SummaryMount, AChecksumMismatchIsAFullScan)
{
    summary_view s(image, 0);
    put32(s.offset_field(0), 0x12340);  // not re-signed
    expect_full_scan_reads_everything();
    EXPECT_TRUE(logged("Summary node crc error, skipping summary information.")) << klog;
}


// The scan collects a summary for the block that writing resumes in. An entry that cannot be
// allocated must not leave that block with a summary that omits its node: whenever a build
// succeeds although an allocation failed, the collector either stopped for the block or lists
// every node of it. The allocations that may fail without ending the build are the summary
// entries of the medium's last nodes, found by letting the last n allocations of a build fail.
TEST_F(SummaryMount, AnEntryThatCannotBeAllocatedStopsCollectingForTheBlock)
{
    fuzz::jffs2_fuzz_started = true;
    image_opts o;
    o.erase = ERASE;
    std::vector<u8> plain = make_image(dir, o);  // no summaries: every block is scanned
    test::ram_flash rf{};
    ASSERT_EQ(test::ram_flash_init(&rf, "jffs2sum", 8 * ERASE, ERASE, 1, MTD_BIT_WRITEABLE, nullptr), 0);
    ASSERT_LE(plain.size(), 6 * ERASE);
    memcpy(rf.mem, plain.data(), plain.size());
    jffs2_fs_info* c = fuzz::jffs2_fuzz_record(&rf);
    host::alloc_fail_after = 1L << 30;
    ASSERT_EQ(jffs2_mount_structures(c), 0);
    const long used = (1L << 30) - host::alloc_fail_after;
    host::alloc_fail_after = -1;
    ASSERT_NE(c->nextblock, nullptr);
    ASSERT_FALSE(jffs2_sum_disabled(c->summary));
    fuzz::jffs2_fuzz_record_free(c, true);

    auto nodes_in = [&](jffs2_erase_block_info* jeb) {
        u32 n = 0;
        for (jffs2_node_ref* r = jeb->first_node; r; r = jffs2_ref_next(r)) {
            if (jffs2_ref_is_obsolete(r))
                continue;
            const u16 type = be16(rf.mem + jffs2_ref_ofs(r) + 2);
            if (type == JFFS2_NODETYPE_INODE || type == JFFS2_NODETYPE_DIRENT)
                n++;
        }
        return n;
    };
    int survived = 0;
    for (long n = used - 1; n >= used - 40 && n > 0; n--) {
        jffs2_fs_info* t = fuzz::jffs2_fuzz_record(&rf);
        host::alloc_fail_after = n;
        const int err = jffs2_mount_structures(t);
        host::alloc_fail_after = -1;
        if (!err) {
            survived++;
            ASSERT_NE(t->nextblock, nullptr);
            if (!jffs2_sum_disabled(t->summary))
                EXPECT_EQ(t->summary->count, nodes_in(t->nextblock)) << "the last " << used - n << " failing";
        }
        fuzz::jffs2_fuzz_record_free(t, !err);
    }
    EXPECT_GT(survived, 0) << "no build outlived a failed allocation: the case shows nothing";
    test::ram_flash_release(&rf);
}

}  // namespace
}  // namespace varnu::jffs2_test
