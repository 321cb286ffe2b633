// /proc/net: a namespace's own directory tree outside the proc tree, its files' opens that
// hold the namespace, the refusals (write mode without a write function, a namespace being
// destroyed) and the tear-down that leaves nothing allocated.
#include "../proc/procfs_fixture.h"

#include <net/net_namespace.h>
#include <varnu/nsproxy.h>

namespace varnu::procfs_test {

namespace {

int net_show(seq_file* m, void* v)
{
    seq_printf(m, "net %p\n", m->private_);
    return 0;
}

void* one_start(seq_file* m, s64* pos) { return *pos == 0 ? SEQ_HEADER_TOKEN : nullptr; }
void* one_next(seq_file* m, void* v, s64* pos)
{
    ++*pos;
    return nullptr;
}
void one_stop(seq_file* m, void* v) {}
int one_show(seq_file* m, void* v)
{
    seq_puts(m, "row\n");
    return 0;
}
const seq_operations one_ops = {one_start, one_stop, one_next, one_show};

int accept_write(filp*, char*, size_t) { return 0; }

struct ProcNet : procfs_fixture {
    net_namespace fixture_net{};
    void SetUp() override
    {
        procfs_fixture::SetUp();
        refcount_set(&fixture_net.count, 1);
        fixture_net.user_ns = &init_user_ns;
        ASSERT_EQ(proc_net_namespace_init(&fixture_net), 0);
    }
    void TearDown() override
    {
        if (fixture_net.proc_net)
            proc_net_namespace_exit(&fixture_net);
        procfs_fixture::TearDown();
    }
    // Opens the entry's inode directly, as a lookup through /proc/self/net would find it.
    int open_entry(proc_dir_entry* de, filp* file, u32 mode)
    {
        inode* in = proc_get_inode(mnt->mnt_sb, proc_entry_get(de));
        if (!in)
            return -ENOMEM;
        file->f_inode = in;
        file->f_mode = mode;
        inodes.push_back(in);
        return de->proc_fops->open(in, file);
    }
    std::vector<inode*> inodes;
    void drop_inodes()
    {
        for (inode* in : inodes)
            iput(in);
        inodes.clear();
    }
};

TEST_F(ProcNet, NamespaceDirectoryIsDetachedWithItsStatDirectory)
{
    proc_dir_entry* netd = fixture_net.proc_net;
    ASSERT_NE(netd, nullptr);
    EXPECT_EQ(netd->parent, &proc_root_entry);
    EXPECT_EQ(netd->data, &fixture_net);
    EXPECT_EQ(netd->nlink, 3u);  // 2 and the "stat" directory
    EXPECT_TRUE(S_ISDIR(netd->mode));
    EXPECT_TRUE(uid_eq(netd->uid, GLOBAL_ROOT_UID));
    ASSERT_NE(fixture_net.proc_net_stat, nullptr);
    EXPECT_EQ(fixture_net.proc_net_stat->data, &fixture_net);
    EXPECT_EQ(fixture_net.proc_net_stat->parent, netd);
    // The root's own "net" (the link to self/net, if made) is not this directory.
    EXPECT_NE(proc_lookup_entry("net"), netd);
}

TEST_F(ProcNet, OpensHoldTheNamespaceAndRefuseWhatTheEntryCannotDo)
{
    proc_dir_entry* ro = proc_create_net_data("ro", 0, fixture_net.proc_net, &one_ops,
                                              sizeof(void*) * 2, nullptr);
    proc_dir_entry* rw = proc_create_net_data_write("rw", 0644, fixture_net.proc_net_stat,
                                                    &one_ops, accept_write, sizeof(void*), nullptr);
    proc_dir_entry* single = proc_create_net_single("single", 0, fixture_net.proc_net, net_show,
                                                    nullptr);
    ASSERT_NE(ro, nullptr);
    ASSERT_NE(rw, nullptr);
    ASSERT_NE(single, nullptr);
    {
        filp f;
        EXPECT_EQ(open_entry(ro, &f, FM_READ | FM_WRITE), -EACCES);
    }
    {
        filp f;
        ASSERT_EQ(open_entry(rw, &f, FM_READ | FM_WRITE), 0);
        EXPECT_EQ(refcount_read(&fixture_net.count), 2u);
        auto* m = static_cast<seq_file*>(f.private_data);
        EXPECT_EQ(seq_file_net_namespace(m), &fixture_net);
        rw->proc_fops->release(f.f_inode, &f);
        EXPECT_EQ(refcount_read(&fixture_net.count), 1u);
    }
    {
        filp f;
        ASSERT_EQ(open_entry(single, &f, FM_READ), 0);
        auto* m = static_cast<seq_file*>(f.private_data);
        EXPECT_EQ(m->private_, &fixture_net);
        EXPECT_EQ(refcount_read(&fixture_net.count), 2u);
        single->proc_fops->release(f.f_inode, &f);
        EXPECT_EQ(refcount_read(&fixture_net.count), 1u);
    }
    refcount_set(&fixture_net.count, 0);  // being destroyed
    {
        filp f;
        EXPECT_EQ(open_entry(ro, &f, FM_READ), -ENXIO);
        filp g;
        EXPECT_EQ(open_entry(single, &g, FM_READ), -ENXIO);
    }
    refcount_set(&fixture_net.count, 1);
    drop_inodes();
}

TEST_F(ProcNet, SmallStateSizeWarnsAndStillOpens)
{
    proc_dir_entry* de = proc_create_net_data("tiny", 0, fixture_net.proc_net, &one_ops, 0,
                                              nullptr);
    ASSERT_NE(de, nullptr);
    filp f;
    ASSERT_EQ(open_entry(de, &f, FM_READ), 0);
    auto* m = static_cast<seq_file*>(f.private_data);
    EXPECT_EQ(seq_file_net_namespace(m), &fixture_net);
    de->proc_fops->release(f.f_inode, &f);
    drop_inodes();
}

TEST_F(ProcNet, ExitRemovesFilesLeftInTheTree)
{
    ASSERT_NE(proc_create_net_single("a", 0, fixture_net.proc_net_stat, net_show, nullptr),
              nullptr);
    ASSERT_NE(proc_create_net_single("b", 0, fixture_net.proc_net, net_show, nullptr), nullptr);
    ASSERT_NE(proc_mkdir("dir", fixture_net.proc_net), nullptr);
    ASSERT_NE(proc_create_net_single("dir/c", 0, fixture_net.proc_net, net_show, nullptr),
              nullptr);
    proc_net_namespace_exit(&fixture_net);
    EXPECT_EQ(fixture_net.proc_net, nullptr);
    // The fixture's tear-down checks that nothing of the tree stayed allocated.
}

}  // namespace

}  // namespace varnu::procfs_test
