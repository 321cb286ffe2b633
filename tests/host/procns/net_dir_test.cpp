// /proc/PID/net: the directory shows the "net" tree of the process's current network
// namespace, found again on every call, and nothing once the process has no namespace set.
#include "../procpid/procpid_fixture.h"

#include <net/net_namespace.h>
#include <varnu/nsproxy.h>

namespace varnu::procpid_test {

namespace {

struct net_dir : procpid_fixture {
    static void SetUpTestSuite()
    {
        procpid_fixture::SetUpTestSuite();
        static const bool once = (proc_caches_init(), true);
        (void)once;
    }
    void SetUp() override
    {
        procpid_fixture::SetUp();
        ASSERT_EQ(init_net.proc_net, nullptr);
        ASSERT_EQ(proc_net_namespace_init(&init_net), 0);
    }
    void TearDown() override
    {
        proc_net_namespace_exit(&init_net);
        procpid_fixture::TearDown();
    }
    dentry* net_of(test_task* t)
    {
        dentry* pd = lookup(root, std::to_string(t->nr()).c_str());
        EXPECT_FALSE(IS_ERR(pd));
        dentry* d = lookup(pd, "net");
        dput(pd);
        return d;
    }
};

TEST_F(net_dir, shows_the_namespace_tree_of_the_process)
{
    test_task* a = process("sh");
    a->task.nsproxy = &init_nsproxy;
    dentry* net = net_of(a);
    ASSERT_FALSE(IS_ERR(net));
    EXPECT_EQ(d_inode(net)->i_mode, S_IFDIR | 0555);
    dentry* stat = lookup(net, "stat");
    ASSERT_FALSE(IS_ERR(stat));
    EXPECT_TRUE(S_ISDIR(d_inode(stat)->i_mode));
    EXPECT_EQ(PDE(d_inode(stat)), init_net.proc_net_stat);
    // This superblock evicts its inodes without proc's step that drops the entry reference
    // an entry inode holds: drop it here, as proc's eviction would.
    proc_entry_put(PDE(d_inode(stat)));
    dput(stat);
    EXPECT_EQ(PTR_ERR(lookup(net, "dev")), -ENOENT);
    auto f = open(net);
    s64 pos = 0;
    EXPECT_EQ(names(list(&f->f, &pos)), (std::vector<std::string>{".", "..", "stat"}));
    f.reset();
    kstat st{};
    path p = {&mnt.mnt, net};
    EXPECT_EQ(d_inode(net)->i_op->getattr(&p, &st, 0, 0), 0);
    EXPECT_EQ(st.nlink, 3u);
    dput(net);
}

TEST_F(net_dir, a_process_without_namespaces_shows_nothing)
{
    test_task* a = process("sh");
    a->task.nsproxy = &init_nsproxy;
    dentry* net = net_of(a);
    ASSERT_FALSE(IS_ERR(net));
    a->task.nsproxy = nullptr;  // as at exit
    EXPECT_EQ(PTR_ERR(lookup(net, "stat")), -ENOENT);
    auto f = open(net);
    listing_ctx l{{collect_entry, 2}, {}, 100};
    EXPECT_EQ(f->f.f_op->iterate_shared(&f->f, &l.ctx), -EINVAL);
    f.reset();
    dput(net);
}

}  // namespace

}  // namespace varnu::procpid_test
