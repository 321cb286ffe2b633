// The in-memory records on their own: the fragment tree's merge of new data nodes (splits,
// overlaps, the page rule that makes nodes normal), truncation, directory-entry lists with
// duplicate names, the inode-cache hash and the reserve levels of a mount.
#include "jffs2_fixture.h"

namespace varnu::jffs2_test {
namespace {

struct Records : ::testing::Test {
    jffs2_fs_info c{};
    jffs2_inode_priv f{};
    jffs2_node_ref refs[8]{};
    std::vector<jffs2_full_dnode*> nodes;

    void SetUp() override
    {
        ASSERT_TRUE(Jffs2Mount::core_ready());
        for (unsigned i = 0; i < 8; i++)
            refs[i].pos = (i * 0x1000) | REF_PRISTINE;
        spin_lock_init(&c.inocache_lock);
        init_waitqueue_head(&c.inocache_wq);
    }
    void TearDown() override
    {
        jffs2_fragtree_kill(&f.fragtree, nullptr);
    }
    // A data node covering [ofs, ofs + size); raw: a reference whose state the tests watch,
    // or none for a node the case lets go of.
    jffs2_full_dnode* node(u32 ofs, u32 size, jffs2_node_ref* raw)
    {
        jffs2_full_dnode* fn = jffs2_alloc_full_dnode();
        *fn = {raw, ofs, size, 0};
        return fn;
    }
    std::vector<std::tuple<u32, u32, jffs2_full_dnode*>> frags()
    {
        std::vector<std::tuple<u32, u32, jffs2_full_dnode*>> out;
        for (jffs2_node_frag* fr = frag_first(&f.fragtree); fr; fr = frag_next(fr))
            out.emplace_back(fr->ofs, fr->size, fr->node);
        return out;
    }
};

TEST_F(Records, ANodeInTheMiddleOfAFragmentSplitsItInThree)
{
    jffs2_full_dnode* a = node(0, 12288, &refs[0]);
    ASSERT_EQ(jffs2_inode_add_dnode(&c, &f, a), 0);
    jffs2_full_dnode* b = node(4096, 4096, &refs[1]);
    ASSERT_EQ(jffs2_inode_add_dnode(&c, &f, b), 0);
    using T = std::tuple<u32, u32, jffs2_full_dnode*>;
    EXPECT_EQ(frags(), (std::vector<T>{T{0, 4096, a}, T{4096, 4096, b}, T{8192, 4096, a}}));
    EXPECT_EQ(a->frags, 2u);
    EXPECT_EQ(b->frags, 1u);
    // A split marks both nodes normal: the old one, cut in two, can no longer be copied as it
    // is.
    EXPECT_EQ(jffs2_ref_state(&refs[0]), REF_NORMAL);
    EXPECT_EQ(jffs2_ref_state(&refs[1]), REF_NORMAL);
}

TEST_F(Records, ANodeThatBeginsInsideAPageMakesItselfAndItsNeighbourNormal)
{
    jffs2_full_dnode* a = node(0, 100, &refs[0]);
    ASSERT_EQ(jffs2_inode_add_dnode(&c, &f, a), 0);
    EXPECT_EQ(jffs2_ref_state(&refs[0]), REF_PRISTINE);
    jffs2_full_dnode* b = node(100, 100, &refs[1]);
    ASSERT_EQ(jffs2_inode_add_dnode(&c, &f, b), 0);
    EXPECT_EQ(jffs2_ref_state(&refs[0]), REF_NORMAL);
    EXPECT_EQ(jffs2_ref_state(&refs[1]), REF_NORMAL);
    // A node of whole pages after a gap keeps its state; the gap becomes a hole.
    jffs2_full_dnode* c2 = node(8192, 4096, &refs[2]);
    ASSERT_EQ(jffs2_inode_add_dnode(&c, &f, c2), 0);
    EXPECT_EQ(jffs2_ref_state(&refs[2]), REF_PRISTINE);
    using T = std::tuple<u32, u32, jffs2_full_dnode*>;
    EXPECT_EQ(frags(), (std::vector<T>{T{0, 100, a}, T{100, 100, b}, T{200, 7992, nullptr}, T{8192, 4096, c2}}));
}

TEST_F(Records, ANewerNodeOverAnOlderOneDropsWhatItCovers)
{
    // The old node goes entirely: no reference, so that dropping it marks nothing.
    jffs2_full_dnode* old = node(0, 4096, nullptr);
    ASSERT_EQ(jffs2_inode_add_dnode(&c, &f, old), 0);
    jffs2_full_dnode* tail = node(4096, 4096, &refs[1]);
    ASSERT_EQ(jffs2_inode_add_dnode(&c, &f, tail), 0);
    jffs2_full_dnode* over = node(0, 6000, &refs[2]);
    ASSERT_EQ(jffs2_inode_add_dnode(&c, &f, over), 0);
    using T = std::tuple<u32, u32, jffs2_full_dnode*>;
    EXPECT_EQ(frags(), (std::vector<T>{T{0, 6000, over}, T{6000, 2192, tail}}));
    EXPECT_EQ(jffs2_ref_state(&refs[1]), REF_NORMAL) << "cut short, it shares a page";
}

TEST_F(Records, TruncationCutsDropsAndReportsWhatIsLeft)
{
    ASSERT_EQ(jffs2_inode_add_dnode(&c, &f, node(0, 4096, &refs[0])), 0);
    ASSERT_EQ(jffs2_inode_add_dnode(&c, &f, node(4096, 4096, &refs[1])), 0);
    ASSERT_EQ(jffs2_inode_add_dnode(&c, &f, node(8192, 4096, nullptr)), 0);
    EXPECT_EQ(jffs2_fragtree_truncate(&c, &f.fragtree, 20000), 12288u) << "only what exists";
    EXPECT_EQ(jffs2_fragtree_truncate(&c, &f.fragtree, 5000), 5000u);
    auto left = frags();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(std::get<1>(left[1]), 904u);
    // The last fragment starts on a page: its node may be copied as it is.
    EXPECT_EQ(jffs2_ref_state(&refs[1]), REF_PRISTINE);
    // Nodes that lose their last fragment are made obsolete on the medium, which this case
    // has none of: they let go of their references first.
    for (auto& [ofs, size, fn] : left)
        fn->raw = nullptr;
    EXPECT_EQ(jffs2_fragtree_truncate(&c, &f.fragtree, 0), 0u);
    EXPECT_TRUE(frags().empty());
}

TEST_F(Records, ADuplicateNameKeepsTheHigherVersion)
{
    auto entry = [](const char* name, u32 version, u32 ino) {
        jffs2_dirent_info* fd = jffs2_alloc_dirent(u32(strlen(name)));
        fd->raw = nullptr;
        fd->next = nullptr;
        fd->version = version;
        fd->ino = ino;
        fd->type = DT_REG_JFFS2;
        strcpy(fd->name, name);
        fd->hash = full_name_hash(nullptr, name, u32(strlen(name)));
        return fd;
    };
    jffs2_dirent_info* list = nullptr;
    jffs2_dirent_list_add(&c, entry("a", 5, 10), &list);
    jffs2_dirent_list_add(&c, entry("b", 1, 11), &list);
    jffs2_dirent_list_add(&c, entry("a", 3, 12), &list);  // older: dropped
    jffs2_dirent_list_add(&c, entry("b", 2, 0), &list);   // newer deletion: replaces
    std::vector<std::pair<std::string, u32>> got;
    u32 last_hash = 0;
    for (jffs2_dirent_info* fd = list; fd; fd = fd->next) {
        EXPECT_GE(fd->hash, last_hash) << "sorted by hash";
        last_hash = fd->hash;
        got.emplace_back(fd->name, fd->ino);
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::pair<std::string, u32>>{{"a", 10}, {"b", 0}}));
    jffs2_dirent_list_free(list);
}

TEST_F(Records, InodeCachesSortInTheirBucketsAndAReaderKeepsItsEntry)
{
    jffs2_inode_cache* buckets[4] = {};
    c.inocache_list = buckets;
    c.inocache_hashsize = 4;
    c.highest_ino = 20;
    std::vector<jffs2_inode_cache*> made;
    for (u32 ino : {13u, 5u, 9u, 0u}) {
        jffs2_inode_cache* ic = jffs2_alloc_inode_cache();
        *ic = {};
        ic->ino = ino;
        ic->nodes = reinterpret_cast<jffs2_node_ref*>(ic);
        jffs2_inocache_add(&c, ic);
        made.push_back(ic);
    }
    EXPECT_EQ(made[3]->ino, 21u) << "number 0 takes the next free one";
    std::vector<u32> chain;
    for (jffs2_inode_cache* ic = buckets[1]; ic; ic = ic->hash_next)
        chain.push_back(ic->ino);
    EXPECT_EQ(chain, (std::vector<u32>{5, 9, 13, 21}));
    EXPECT_EQ(jffs2_inocache_lookup(&c, 9), made[2]);
    EXPECT_EQ(jffs2_inocache_lookup(&c, 17), nullptr);
    // An entry being read is only unhashed: its reader frees it.
    made[2]->state = INOCACHE_READING;
    jffs2_inocache_del(&c, made[2]);
    EXPECT_EQ(jffs2_inocache_lookup(&c, 9), nullptr);
    made[2]->state = INOCACHE_ABSENT;
    jffs2_free_inode_cache(made[2]);
    for (u32 ino : {5u, 13u, 21u})
        jffs2_inocache_del(&c, jffs2_inocache_lookup(&c, ino));
    EXPECT_EQ(buckets[1], nullptr);
}

TEST_F(Records, ReserveLevelsOfAFourMebibyteMedium)
{
    c.flash_size = 4 << 20;
    c.erase_size = 0x10000;
    c.nr_blocks = 64;
    jffs2_reserve_levels_set(&c);
    EXPECT_EQ(c.reserve_write_blocks, 4);
    EXPECT_EQ(c.reserve_delete_blocks, 2);
    EXPECT_EQ(c.gc_trigger_blocks, 5);
    EXPECT_EQ(c.very_dirty_trigger_blocks, 5);
    EXPECT_EQ(c.gc_merge_blocks, 3);
    EXPECT_EQ(c.no_space_dirty_bytes, 107479u);
}

}  // namespace
}  // namespace varnu::jffs2_test
