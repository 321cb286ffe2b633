// What the write side puts on flash mounts again: files created, written (compressed and raw,
// across pages), linked, unlinked and overwritten through the node writers read back through
// the mount exactly as written, with and without the write buffer, and the collector's and
// eraser's work on the same medium keeps every surviving file intact.
#include "../jffs2/jffs2_fixture.h"

#include "../../../fs/jffs2/nodemgmt.h"
#include "../jffs2w/medium_fixture.h"

#include <memory>

namespace varnu::jffs2_test {
namespace {

using jffs2w_test::record_for;
using jffs2w_test::record_release;
using jffs2w_test::test_inode;

struct WrittenMedium : Jffs2Mount {
    jffs2_fs_info* c = nullptr;
    std::unique_ptr<test_inode> root;

    // An erased flash of `blocks` blocks, written through a record of the write side's own.
    void start(u32 flags, u32 blocks = 16, u32 erase = 0x10000, bool summaries = false)
    {
        flash_image({}, erase, flags, true, 0, u64(blocks) * erase);
        ASSERT_FALSE(HasFatalFailure());
        c = record_for(&flash.mtd, JFFS2_CLEANMARKER_SIZE, summaries);
        ASSERT_NE(c, nullptr);
        // The root directory is inode 1 and has no node of its own.
        root = std::make_unique<test_inode>(c, 040755);
        ASSERT_EQ(root->f.ic->ino, 1u);
        root->f.ic->flags |= INOCACHE_IS_DIR;
    }

    // A regular file with these bytes under the root.
    u32 create(const char* name, const std::vector<u8>& data, test_inode** out = nullptr)
    {
        auto* ino = new test_inode(c, 0100644);
        files.emplace_back(ino);
        ino->f.fragtree = RB_ROOT;
        ino->ri.uid = j16_of(0);
        ino->ri.gid = j16_of(0);
        ino->ri.ctime = ino->ri.mtime = ino->ri.atime = j32_of(1000);
        EXPECT_EQ(jffs2_create_entry(c, &root->f, &ino->f, &ino->ri, name, u32(strlen(name))), 0);
        if (!data.empty())
            write(ino, 0, data);
        if (out)
            *out = ino;
        return ino->f.ic->ino;
    }

    void write(test_inode* ino, u32 offset, const std::vector<u8>& data)
    {
        u32 written = 0;
        EXPECT_EQ(jffs2_write_inode_range(c, &ino->f, &ino->ri, data.data(), offset, u32(data.size()), &written), 0);
        EXPECT_EQ(written, data.size());
    }

    // Drops the writer's record (the write buffer goes out) and mounts read-only.
    void remount()
    {
        // The records only: what they point at stays valid on the flash.
        for (auto& f : files) {
            jffs2_fragtree_kill(&f->f.fragtree, nullptr);
            if (f->f.metadata)
                jffs2_free_full_dnode(f->f.metadata);
        }
        files.clear();
        jffs2_dirent_list_free(root->f.dents);
        root.reset();
        record_release(c);
        c = nullptr;
        ASSERT_EQ(mount(), 0) << klog;
    }

    void TearDown() override
    {
        if (c) {
            files.clear();
            root.reset();
            record_release(c);
        }
        Jffs2Mount::TearDown();
    }

    std::vector<std::unique_ptr<test_inode>> files;

    bool on_list(jffs2_erase_block_info* jeb, list_head* head) { return jffs2_on_list(&jeb->list, head); }
};

struct medium_case {
    const char* name;
    u32 flags;
    bool summaries;
};
const medium_case media[] = {
    {"NOR writing single bits", MTD_BIT_WRITEABLE, false},
    {"NOR programmed in 16-byte units through the write buffer", 0, false},
    {"NOR writing single bits, with erase-block summaries", MTD_BIT_WRITEABLE, true},
    {"page-programmed NOR with erase-block summaries", 0, true},
};

std::string case_name(const ::testing::TestParamInfo<medium_case>& i)
{
    const char* names[] = {"Direct", "Buffered", "DirectSummaries", "BufferedSummaries"};
    return names[i.index];
}

struct RoundTrip : WrittenMedium, ::testing::WithParamInterface<medium_case> {};

TEST_P(RoundTrip, WrittenFilesReadBackAfterAMount)
{
    start(GetParam().flags, 16, 0x10000, GetParam().summaries);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<u8> text(10000);
    for (size_t i = 0; i < text.size(); i++)
        text[i] = u8("flash node block "[i % 17]);
    std::vector<u8> noise = jffs2w_test::pattern(9000, 5);
    create("text", text);
    test_inode* patched = nullptr;
    create("noise", noise, &patched);
    // An overwrite in the middle of a page supersedes part of the older node.
    std::vector<u8> patch(300, 0x5a);
    write(patched, 5000, patch);
    std::copy(patch.begin(), patch.end(), noise.begin() + 5000);
    create("empty", {});
    create("gone", text);
    ASSERT_EQ(jffs2_unlink_entry(c, &root->f, "gone", 4, nullptr, 1001), 0);
    u32 linked = create("first", {'h', 'i'});
    ASSERT_EQ(jffs2_link_entry(c, &root->f, linked, DT_REG_JFFS2, "second", 6, 1002), 0);

    remount();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::string> names;
    for (const auto& l : list(sb->s_root->d_inode))
        names.push_back(l.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "empty", "first", "noise", "second", "text"}));
    EXPECT_TRUE(view("text").data == text);
    EXPECT_TRUE(view("noise").data == noise);
    EXPECT_EQ(view("empty").size, 0);
    EXPECT_TRUE(view("second").data == (std::vector<u8>{'h', 'i'}));
    EXPECT_EQ(view("first").nlink, 2u);
}

// The collector moves a dirty block's valid nodes (copied as they are: the inodes are not in
// memory) to nextblock, the eraser returns the block to free_list with a fresh clean marker,
// and the mount finds every file as it was written.
TEST_F(WrittenMedium, CollectedAndErasedBlocksKeepEveryFile)
{
    start(MTD_BIT_WRITEABLE);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<u8> keep = jffs2w_test::pattern(40000, 11);
    std::vector<u8> first = jffs2w_test::pattern(40000, 12);
    std::vector<u8> second = jffs2w_test::pattern(40000, 13);
    create("keep", keep);
    test_inode* old = nullptr;
    create("old", first, &old);
    write(old, 0, second);
    jffs2_erase_block_info* b0 = &c->blocks[0];
    ASSERT_NE(c->nextblock, b0);
    ASSERT_GT(b0->dirty_size, 0u);
    // As after the checking pass with nothing in memory: nodes are copied as they are.
    for (auto& f : files)
        f->f.ic->state = INOCACHE_ABSENT;
    root->f.ic->state = INOCACHE_ABSENT;
    // A fresh nextblock takes every copy whole (a node that did not fit would be rewritten
    // from the inode in memory instead).
    {
        spin_lock_guard g(&c->erase_completion_lock);
        jffs2_finish_nextblock(c, c->nextblock);
    }
    jiffies = on_list(b0, &c->very_dirty_blocks) ? 1 : 115;
    ASSERT_TRUE(on_list(b0, &c->very_dirty_blocks) || on_list(b0, &c->dirty_blocks));

    int passes = 0;
    while (!on_list(b0, &c->free_list) && passes < 200) {
        int ret = jffs2_garbage_collect_pass(c);
        ASSERT_TRUE(ret == 0 || ret == -EAGAIN) << ret << " after " << passes << " passes\n" << klog;
        passes++;
    }
    ASSERT_TRUE(on_list(b0, &c->free_list)) << passes << " passes";
    EXPECT_EQ(b0->used_size, JFFS2_CLEANMARKER_SIZE);
    EXPECT_EQ(b0->free_size, c->erase_size - JFFS2_CLEANMARKER_SIZE);
    u32 sum = c->free_size + c->dirty_size + c->used_size + c->erasing_bytes + c->bad_bytes + c->wasted_bytes +
              c->unchecked_bytes;
    EXPECT_EQ(sum, c->flash_size);

    remount();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(view("keep").data == keep);
    EXPECT_TRUE(view("old").data == second);
}

INSTANTIATE_TEST_SUITE_P(Media, RoundTrip, ::testing::ValuesIn(media),
                         case_name);

} // namespace
} // namespace varnu::jffs2_test
