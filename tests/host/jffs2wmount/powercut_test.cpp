// Power cuts under the node writers: a workload of creates, writes, overwrites, links and
// unlinks on NOR flash is cut at every program and erase the flash sees, the cut one torn
// (half its bytes, or half the block erased) and the flash dead after it. After every cut
// the medium mounts, its space accounting adds up, and every file whose writes had all
// returned before the cut reads back exactly as written.
#include "../jffs2/jffs2_fixture.h"

#include "../../../fs/jffs2/nodemgmt.h"
#include "../jffs2w/medium_fixture.h"
#include "nor_cut.h"

#include <map>
#include <memory>

namespace varnu::jffs2_test {
namespace {

using jffs2w_test::record_for;
using jffs2w_test::record_release;
using jffs2w_test::test_inode;

struct PowerCut : Jffs2Mount {
    // One run of the workload; returns the files whose writes all completed, by name.
    std::vector<std::string> removed;  // names whose unlink returned

    std::map<std::string, std::vector<u8>> workload(jffs2_fs_info* c)
    {
        std::map<std::string, std::vector<u8>> synced;
        std::vector<std::unique_ptr<test_inode>> inodes;
        auto root = std::make_unique<test_inode>(c, 040755);
        root->f.ic->flags |= INOCACHE_IS_DIR;
        auto make = [&](const std::string& name, const std::vector<u8>& data) -> test_inode* {
            auto* ino = new test_inode(c, 0100644);
            inodes.emplace_back(ino);
            ino->f.fragtree = RB_ROOT;
            ino->ri.ctime = ino->ri.mtime = ino->ri.atime = j32_of(1000);
            if (jffs2_create_entry(c, &root->f, &ino->f, &ino->ri, name.c_str(), u32(name.size())))
                return nullptr;
            u32 written = 0;
            if (!data.empty() &&
                jffs2_write_inode_range(c, &ino->f, &ino->ri, data.data(), 0, u32(data.size()), &written))
                return nullptr;
            synced[name] = data;
            return ino;
        };
        for (int round = 0; round < 2; round++) {
            std::string r = std::to_string(round);
            test_inode* a = make("a" + r, jffs2w_test::pattern(6000, 1 + round));
            make("b" + r, std::vector<u8>(9000, u8('b' + round)));
            test_inode* e = make("e" + r, {});
            if (!a || !e)
                break;
            // An append and an overwrite: the file is synced again only once both returned.
            std::vector<u8> data = synced["a" + r];
            synced.erase("a" + r);
            std::vector<u8> more = jffs2w_test::pattern(3000, 7 + round);
            u32 written = 0;
            if (jffs2_write_inode_range(c, &a->f, &a->ri, more.data(), 6000, 3000, &written))
                break;
            data.insert(data.end(), more.begin(), more.end());
            std::vector<u8> patch(500, 0x33);
            if (jffs2_write_inode_range(c, &a->f, &a->ri, patch.data(), 100, 500, &written))
                break;
            std::copy(patch.begin(), patch.end(), data.begin() + 100);
            synced["a" + r] = data;
            // A second name, then the first one goes: the file stays reachable.
            synced.erase("e" + r);
            if (jffs2_link_entry(c, &root->f, e->f.ic->ino, DT_REG_JFFS2, ("f" + r).c_str(), 2, 1001) ||
                jffs2_unlink_entry(c, &root->f, ("e" + r).c_str(), 2, nullptr, 1002))
                break;
            synced["f" + r] = {};
            removed.push_back("e" + r);
        }
        for (auto& f : inodes) {
            jffs2_fragtree_kill(&f->f.fragtree, nullptr);
            if (f->f.metadata)
                jffs2_free_full_dnode(f->f.metadata);
        }
        jffs2_dirent_list_free(root->f.dents);
        return synced;
    }

    void run_with_cut(int cut_at, int* ops_seen)
    {
        flash_image({}, 0x10000, MTD_BIT_WRITEABLE, true, 0, 8 * 0x10000);
        ASSERT_FALSE(HasFatalFailure());
        // The medium is formatted (erased, clean markers written) before the cuts begin.
        jffs2_fs_info* c = record_for(&flash.mtd, JFFS2_CLEANMARKER_SIZE);
        ASSERT_NE(c, nullptr);
        nor_cut_arm(&flash.mtd, cut_at);
        std::map<std::string, std::vector<u8>> synced = workload(c);
        record_release(c);
        *ops_seen = cut.ops;
        nor_cut_disarm(&flash.mtd);

        ASSERT_EQ(mount(), 0) << "cut at " << cut_at << "\n" << klog;
        jffs2_fs_info* m = info();
        EXPECT_EQ(m->free_size + m->dirty_size + m->used_size + m->erasing_bytes + m->bad_bytes + m->wasted_bytes +
                      m->unchecked_bytes,
                  m->flash_size)
            << "cut at " << cut_at;
        for (const auto& [name, data] : synced) {
            dentry* d = walk(name);
            ASSERT_TRUE(d && !IS_ERR(d)) << name << " lost at cut " << cut_at;
            dput(d);
            EXPECT_TRUE(view(name).data == data) << name << " differs at cut " << cut_at;
        }
        // A completed rename shows one name.
        for (const std::string& name : removed) {
            dentry* d = walk(name);
            EXPECT_EQ(d, nullptr) << name << " came back at cut " << cut_at;
            if (d && !IS_ERR(d))
                dput(d);
        }
        removed.clear();
        unmount();
        EXPECT_EQ(mtd_device_unregister(&flash.mtd), 0);
        flash_registered = false;
        test::ram_flash_release(&flash);
        memset(static_cast<void*>(&flash), 0, sizeof(flash));
    }
};

TEST_F(PowerCut, EverySyncedFileSurvivesACutAtAnyOperation)
{
    int total = 0;
    run_with_cut(0, &total);
    ASSERT_FALSE(HasFatalFailure());
    // Every node program and, once blocks fill, more: each is a cut point.
    ASSERT_GT(total, 20);
    for (int n = 1; n <= total; n++) {
        int seen = 0;
        run_with_cut(n, &seen);
        ASSERT_FALSE(HasFatalFailure()) << "cut at " << n;
    }
}

} // namespace
} // namespace varnu::jffs2_test
