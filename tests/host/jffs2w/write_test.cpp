// Node writing: a range splits into page-sized data nodes with the pristine rule, a name with
// a NUL is never written, and a failed write is retried once in fresh space.
#include "medium_fixture.h"

namespace varnu::jffs2w_test {
namespace {

struct Write : Medium {};

struct node_view {
    u32 ofs;
    u32 offset;
    u32 data_len;
    u32 state;
};

// The data nodes of an inode's chain, oldest first.
std::vector<node_view> data_nodes(Write* t, jffs2_inode_cache* ic)
{
    std::vector<node_view> out;
    for (jffs2_node_ref* r = ic->nodes; r && r != reinterpret_cast<jffs2_node_ref*>(ic); r = r->chain) {
        const u8* n = t->flash(jffs2_ref_ofs(r));
        if (be16_at(n + 2) != JFFS2_NODETYPE_INODE)
            continue;
        out.insert(out.begin(), {jffs2_ref_ofs(r), be32_at(n + 44), be32_at(n + 52), jffs2_ref_state(r)});
    }
    return out;
}

TEST_F(Write, ARangeSplitsAtPagesAndPristineNodesAreMarked)
{
    mount(NOR_BITS);
    ASSERT_FALSE(HasFatalFailure());
    test_inode ino(c);
    ino.f.fragtree = RB_ROOT;
    // Noise: stored raw, so each node holds exactly its page part.
    std::vector<u8> data = pattern(10000, 7);
    u32 written = 0;
    ino.ri.file_size = j32_of(0);
    ASSERT_EQ(jffs2_write_inode_range(c, &ino.f, &ino.ri, data.data(), 0, 10000, &written), 0);
    EXPECT_EQ(written, 10000u);
    std::vector<node_view> nodes = data_nodes(this, ino.f.ic);
    ASSERT_EQ(nodes.size(), 3u);
    const u32 want_offset[] = {0, 4096, 8192};
    const u32 want_len[] = {4096, 4096, 1808};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(nodes[i].offset, want_offset[i]);
        EXPECT_EQ(nodes[i].data_len, want_len[i]);
        // Whole pages, and a page start up to the end of the file.
        EXPECT_EQ(nodes[i].state, REF_PRISTINE);
        EXPECT_EQ(memcmp(flash(nodes[i].ofs) + 68, data.data() + want_offset[i], want_len[i]), 0);
    }
    // 100 bytes in the middle of a page is a normal node.
    ASSERT_EQ(jffs2_write_inode_range(c, &ino.f, &ino.ri, data.data(), 100, 100, &written), 0);
    nodes = data_nodes(this, ino.f.ic);
    ASSERT_EQ(nodes.size(), 4u);
    EXPECT_EQ(nodes[3].offset, 100u);
    EXPECT_EQ(nodes[3].state, REF_NORMAL);
    jffs2_fragtree_kill(&ino.f.fragtree, c);
    expect_accounting();
}

TEST_F(Write, ANameWithANulIsNeverWritten)
{
    mount(NOR_BITS);
    ASSERT_FALSE(HasFatalFailure());
    std::string log;
    host::console_capture cap(&log);
    test_inode dir(c, 040755);
    const char name[] = {'a', 0, 'b'};
    u32 len;
    ASSERT_EQ(jffs2_reserve_space(c, 40 + 3, &len, ALLOC_NORMAL, JFFS2_SUM_DIRENT_SIZE(3)), 0);
    u32 free_before = c->nextblock->free_size;
    jffs2_raw_dirent rd = {};
    rd.version = j32_of(++dir.f.highest_version);
    mutex_lock(&dir.f.sem);
    jffs2_dirent_info* fd = jffs2_write_dirent(c, &dir.f, &rd, reinterpret_cast<const u8*>(name), 3, ALLOC_NORMAL);
    mutex_unlock(&dir.f.sem);
    EXPECT_EQ(PTR_ERR(fd), -EIO);
    EXPECT_EQ(c->nextblock->free_size, free_before);
    jffs2_reservation_done(c);
    EXPECT_TRUE(cap.has("Error in jffs2_write_dirent() -- name contains zero bytes!"));
}

TEST_F(Write, EntriesLinkAndUnlink)
{
    mount(NOR_BITS);
    ASSERT_FALSE(HasFatalFailure());
    test_inode dir(c, 040755);
    dir.f.ic->flags |= INOCACHE_IS_DIR;
    ASSERT_EQ(jffs2_link_entry(c, &dir.f, 77, DT_REG_JFFS2, "file", 4, 1000), 0);
    ASSERT_NE(dir.f.dents, nullptr);
    EXPECT_EQ(dir.f.dents->ino, 77u);
    EXPECT_STREQ(dir.f.dents->name, "file");
    jffs2_node_ref* first = dir.f.dents->raw;
    const u8* n = flash(jffs2_ref_ofs(first));
    EXPECT_EQ(be16_at(n + 2), JFFS2_NODETYPE_DIRENT);
    EXPECT_EQ(be32_at(n + 20), 77u);
    EXPECT_EQ(memcmp(n + 40, "file", 4), 0);
    EXPECT_EQ(jffs2_ref_state(first), REF_PRISTINE);

    // The deletion entry replaces it with inode 0 and is a normal node.
    ASSERT_EQ(jffs2_unlink_entry(c, &dir.f, "file", 4, nullptr, 1001), 0);
    ASSERT_NE(dir.f.dents, nullptr);
    EXPECT_EQ(dir.f.dents->ino, 0u);
    EXPECT_EQ(jffs2_ref_state(dir.f.dents->raw), REF_NORMAL);
    EXPECT_TRUE(jffs2_ref_is_obsolete(first));
    jffs2_dirent_list_free(dir.f.dents);
    dir.f.dents = nullptr;
    expect_accounting();
}

TEST_F(Write, AFailedWriteIsRetriedOnceAndReported)
{
    mount(NOR_BITS);
    ASSERT_FALSE(HasFatalFailure());
    std::string log;
    host::console_capture cap(&log);
    test_inode ino(c);
    std::vector<u8> data = pattern(100, 9);
    u32 free_before = c->free_size;
    unsigned writes_before = rf.writes;
    rf.write_error = -EROFS;
    jffs2_full_dnode* fn = write_data_node(c, &ino, data.data(), 0, 100, 100);
    EXPECT_EQ(PTR_ERR(fn), -EROFS);
    // Both attempts reached the driver; it wrote nothing, so no space went dirty.
    EXPECT_EQ(rf.writes - writes_before, 2u);
    EXPECT_EQ(cap.count("because the flash driver returned retlen zero"), 2);
    EXPECT_EQ(c->free_size, free_before);
    rf.write_error = 0;
    fn = write_data_node(c, &ino, data.data(), 0, 100, 100);
    ASSERT_FALSE(IS_ERR(fn));
    jffs2_free_full_dnode(fn);
    expect_accounting();
}

// The summary that closes a block goes out only when the mount's reader would take it: an
// entry whose name starts with a zero byte (which would stop that mount) leaves the block
// without a summary, to be scanned whole.
TEST_F(Write, ASummaryTheMountWouldRefuseIsNotWritten)
{
    struct summary_case {
        const char* name;
        u8 name_bytes[2];
        bool written;
    };
    const summary_case cases[] = {
        {"a name", {'o', 'k'}, true},
        {"a name starting with a zero byte", {0, 'x'}, false},
    };
    for (const summary_case& t : cases) {
        SCOPED_TRACE(t.name);
        mount(NOR_BITS);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(jffs2_sum_init(c), 0);
        std::string log;
        host::console_capture cap(&log);
        u32 len;
        ASSERT_EQ(jffs2_reserve_space(c, 64, &len, ALLOC_NORMAL, JFFS2_SUM_DIRENT_SIZE(2)), 0);
        // As the scan collects an entry it finds in the block.
        jffs2_raw_dirent rd = {};
        rd.nodetype = j16_of(JFFS2_NODETYPE_DIRENT);
        rd.totlen = j32_of(sizeof(rd) + 2);
        rd.parent = j32_of(1);
        rd.version = j32_of(1);
        rd.ino = j32_of(2);
        rd.name_len = 2;
        mtd_kvec vecs[2] = {{&rd, sizeof(rd)}, {t.name_bytes, 2}};
        jffs2_erase_block_info* jeb = c->nextblock;
        const u32 at = jffs2_block_end(c, jeb);
        ASSERT_EQ(jffs2_sum_add_kvec(c, vecs, 2, at), 0);
        {
            spin_lock_guard g(&c->erase_completion_lock);
            (void)jffs2_link_node_ref(c, jeb, at | REF_PRISTINE, jffs2_pad(sizeof(rd) + 2), nullptr);
        }
        EXPECT_EQ(jffs2_sum_write_sumnode(c), 0);
        jffs2_reservation_done(c);
        const u8* end = flash(jeb->offset + c->erase_size);
        EXPECT_EQ(be32_at(end - 4) == JFFS2_SUM_MAGIC, t.written);
        EXPECT_EQ(jffs2_sum_disabled(c->summary), !t.written);
        EXPECT_EQ(cap.has("would not be read back, writing none"), !t.written) << log;
        record_release(c);
        c = nullptr;
        test::ram_flash_release(&rf);
    }
}

} // namespace
} // namespace varnu::jffs2w_test
