// devpts instances: their options and what they show, the ptmx and slave nodes they make, and
// the system-wide and per-instance limits on terminal numbers.
#include <gtest/gtest.h>

#include <host_alloc.h>
#include <host_hooks.h>

#include <string>
#include <vector>

#include <uapi/varnu/stat.h>
#include <varnu/dcache.h>
#include <varnu/devpts_fs.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fs_struct.h>
#include <varnu/fsnotify_backend.h>
#include <varnu/inode.h>
#include <varnu/kdev_t.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/radix-tree.h>
#include <varnu/rcupdate.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/task_work.h>

#include "../../../fs/mount.h"
#include <varnu/wait_bit.h>
#include <varnu/workqueue.h>

namespace varnu {
namespace {

struct devpts_fixture : ::testing::Test {
    std::vector<vfsmount*> mounts;
    long allocs_at_start = 0;
    int saved_max = 0, saved_reserve = 0;

    void SetUp() override
    {
        ASSERT_EQ(dcache_init(8), 0);
        ASSERT_EQ(namei_init(), 0);
        ASSERT_EQ(mnt_init_cache(), 0);
        ASSERT_EQ(fs_info_init(), 0);
        radix_tree_cache_init();
        workqueue_host_setup();
        if (!inode_cachep)
            inode_cache_init();
        wait_bit_init();
        settle();
        allocs_at_start = host::alloc_live;
        saved_max = devpts_pty_max;
        saved_reserve = devpts_pty_reserve;
        ASSERT_EQ(atomic_read(&devpts_pty_count), 0);
    }

    void TearDown() override
    {
        for (vfsmount* m : mounts)
            kern_unmount(m);
        settle();
        devpts_pty_max = saved_max;
        devpts_pty_reserve = saved_reserve;
        EXPECT_EQ(atomic_read(&devpts_pty_count), 0) << "a terminal number was not given back";
        EXPECT_EQ(host::alloc_live, allocs_at_start) << "the unmount left memory behind";
    }

    static void settle()
    {
        for (int i = 0; i < 3; i++) {
            // Unmounts of mounts that are not kernel-internal finish as deferred work.
            flush_deferred_mount_cleanups();
            rcu_barrier();
            workqueue_host_run_pending();
        }
    }

    // A new instance mounted with the option text (null: none); an error pointer on failure.
    vfsmount* mount(const char* options)
    {
        std::string text = options ? options : "";
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        vfsmount* m = vfs_kern_mount(&devpts_fs_type, 0, "devpts", options ? buf.data() : nullptr);
        if (!IS_ERR(m))
            mounts.push_back(m);
        return m;
    }

    static devpts_instance* instance(vfsmount* m) { return devpts_sb_instance(m->mnt_sb); }

    static int remount(vfsmount* m, const char* options)
    {
        std::vector<char> buf(options, options + strlen(options) + 1);
        int flags = 0;
        return m->mnt_sb->s_op->remount_fs(m->mnt_sb, &flags, buf.data());
    }

    static std::string shown(vfsmount* m)
    {
        char text[256];
        seq_file seq = {text, sizeof(text), 0, 0};
        EXPECT_EQ(m->mnt_sb->s_op->show_options(&seq, m->mnt_root), 0);
        return std::string(text, seq.count);
    }

    // The inode of a name in the instance's root, or none.
    static inode* node(vfsmount* m, const char* name)
    {
        dentry* root = m->mnt_root;
        inode_lock(root->d_inode);
        dentry* d = lookup_one_len(name, root, int(strlen(name)));
        inode_unlock(root->d_inode);
        if (IS_ERR(d))
            return nullptr;
        inode* in = d->d_inode;
        dput(d);
        return in;
    }
};

TEST_F(devpts_fixture, every_mount_is_an_instance_with_its_own_ptmx_and_numbers)
{
    vfsmount* a = mount(nullptr);
    vfsmount* b = mount(nullptr);
    ASSERT_FALSE(IS_ERR(a));
    ASSERT_FALSE(IS_ERR(b));
    ASSERT_NE(a->mnt_sb, b->mnt_sb);
    EXPECT_EQ(a->mnt_sb->s_magic, DEVPTS_SUPER_MAGIC);
    EXPECT_EQ(a->mnt_sb->s_blocksize, 1024u);
    EXPECT_EQ(a->mnt_sb->s_iflags & SB_I_NODEV, 0u) << "slave nodes must be openable";

    inode* root = a->mnt_root->d_inode;
    EXPECT_EQ(root->i_ino, 1u);
    EXPECT_EQ(root->i_mode, S_IFDIR | 0755);

    for (vfsmount* m : {a, b}) {
        inode* ptmx = node(m, "ptmx");
        ASSERT_NE(ptmx, nullptr);
        EXPECT_EQ(ptmx->i_ino, DEVPTS_PTMX_INO);
        EXPECT_EQ(ptmx->i_mode, S_IFCHR | 0000);
        EXPECT_EQ(ptmx->i_rdev, MKDEV(5, 2));
    }

    int a0 = devpts_alloc_pty_index(instance(a));
    int a1 = devpts_alloc_pty_index(instance(a));
    int b0 = devpts_alloc_pty_index(instance(b));
    EXPECT_EQ(a0, 0);
    EXPECT_EQ(a1, 1);
    EXPECT_EQ(b0, 0) << "numbering is per instance";
    EXPECT_EQ(atomic_read(&devpts_pty_count), 3) << "the count is system-wide";
    // The lowest free number is reused.
    devpts_free_pty_index(instance(a), a0);
    EXPECT_EQ(devpts_alloc_pty_index(instance(a)), 0);
    devpts_free_pty_index(instance(a), 0);
    devpts_free_pty_index(instance(a), a1);
    devpts_free_pty_index(instance(b), b0);
}

TEST_F(devpts_fixture, slave_nodes_take_the_mount_options_and_go_away_when_removed)
{
    vfsmount* m = mount("gid=5,mode=620");
    ASSERT_FALSE(IS_ERR(m));
    devpts_instance* fsi = instance(m);
    int tty_stand_in = 0;
    int idx = devpts_alloc_pty_index(fsi);
    ASSERT_EQ(idx, 0);
    dentry* d = devpts_add_pty_node(fsi, idx, &tty_stand_in);
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_STREQ(d->d_name.name, "0");
    EXPECT_EQ(devpts_pty_node_data(d), &tty_stand_in);
    EXPECT_EQ(devpts_pty_node_data(m->mnt_root), nullptr);

    inode* in = node(m, "0");
    ASSERT_EQ(in, d->d_inode) << "the node is found by name";
    EXPECT_EQ(in->i_ino, 3u);
    EXPECT_EQ(in->i_mode, S_IFCHR | 0620);
    EXPECT_EQ(in->i_gid.val, 5u);
    EXPECT_EQ(in->i_uid.val, 0u) << "without uid= the owner is the caller";
    EXPECT_EQ(in->i_rdev, MKDEV(136, 0));

    devpts_remove_pty_node(d);
    devpts_free_pty_index(fsi, idx);
    EXPECT_EQ(node(m, "0"), nullptr) << "a removed node is no longer found";
}

// Watchers of the instance's root hear slave nodes come and go.
struct devpts_watched : devpts_fixture {
    static inline std::vector<std::pair<u32, std::string>>* heard;
    static void SetUpTestSuite()
    {
        workqueue_host_setup();
        fsnotify_init();
    }
    static int note(notify_group*, inode*, u32 mask, const void*, int, const hashed_name* name, u32,
                    notify_iter_info*)
    {
        heard->push_back({mask, name ? std::string(name->name, name->len) : ""});
        return 0;
    }
    static void free_mark(fsnotify_mark* m) { kfree(m); }
    static constexpr notify_group_ops ops = {.handle_event = note, .free_mark = free_mark};
};

TEST_F(devpts_watched, slave_nodes_tell_the_root_directory)
{
    std::vector<std::pair<u32, std::string>> events;
    heard = &events;
    vfsmount* m = mount("");
    ASSERT_FALSE(IS_ERR(m));
    notify_group* g = fsnotify_alloc_group(&ops);
    ASSERT_FALSE(IS_ERR(g));
    auto* mark = static_cast<fsnotify_mark*>(kzalloc(sizeof(fsnotify_mark), GFP_KERNEL));
    fsnotify_init_mark(mark, g);
    mark->mask = FSN_CREATE | FSN_DELETE;
    ASSERT_EQ(fsnotify_add_inode_mark(mark, m->mnt_root->d_inode, false), 0);
    fsnotify_put_mark(mark);
    devpts_instance* fsi = instance(m);
    int tty_stand_in = 0;
    int idx = devpts_alloc_pty_index(fsi);
    dentry* d = devpts_add_pty_node(fsi, idx, &tty_stand_in);
    ASSERT_FALSE(IS_ERR(d));
    devpts_remove_pty_node(d);
    devpts_free_pty_index(fsi, idx);
    const std::vector<std::pair<u32, std::string>> want = {{FSN_CREATE, "0"}, {FSN_DELETE, "0"}};
    EXPECT_EQ(events, want);
    notify_group_destroy(g);
    heard = nullptr;
}

TEST_F(devpts_fixture, remount_resets_options_not_repeated_and_retypes_ptmx)
{
    vfsmount* m = mount("mode=620,max=4,ptmxmode=600");
    ASSERT_FALSE(IS_ERR(m));
    EXPECT_EQ(shown(m), ",mode=620,ptmxmode=600,max=4");
    ASSERT_EQ(remount(m, "ptmxmode=666"), 0);
    EXPECT_EQ(node(m, "ptmx")->i_mode, S_IFCHR | 0666);
    EXPECT_EQ(shown(m), ",mode=600,ptmxmode=666") << "mode and max return to their defaults";
    // A failed remount still applies the ptmx mode it reset.
    EXPECT_EQ(remount(m, "ptmxmode=644,bogus"), -EINVAL);
    EXPECT_EQ(node(m, "ptmx")->i_mode, S_IFCHR | 0644);
}

TEST_F(devpts_fixture, option_texts)
{
    struct {
        const char* text;
        int result;
        const char* shown;
    } cases[] = {
        {nullptr, 0, ",mode=600,ptmxmode=000"},
        {"", 0, ",mode=600,ptmxmode=000"},
        {",,newinstance,", 0, ",mode=600,ptmxmode=000"},
        {"uid=7,gid=5,mode=10620,ptmxmode=0666", 0, ",uid=7,gid=5,mode=620,ptmxmode=666"},
        {"max=0", 0, ",mode=600,ptmxmode=000,max=0"},
        {"max=1048576", 0, ",mode=600,ptmxmode=000"},
        {"max=1048577", -EINVAL, nullptr},
        {"max=-1", -EINVAL, nullptr},
        {"mode=9", -EINVAL, nullptr},
        {"uid=x", -EINVAL, nullptr},
        {"size=10", -EINVAL, nullptr},
        {"mode=600,nosuchoption", -EINVAL, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(none)");
        vfsmount* m = mount(c.text);
        if (c.result) {
            ASSERT_TRUE(IS_ERR(m));
            EXPECT_EQ(PTR_ERR(m), c.result);
        } else {
            ASSERT_FALSE(IS_ERR(m));
            EXPECT_EQ(shown(m), c.shown);
        }
    }
}

TEST_F(devpts_fixture, system_wide_limit_allows_exactly_the_maximum)
{
    vfsmount* m = mount(nullptr);
    ASSERT_FALSE(IS_ERR(m));
    devpts_instance* fsi = instance(m);
    ASSERT_TRUE(fsi->mount_opts.reserve) << "the test task lives in the initial namespace";

    struct {
        int max, reserve;
        bool reserve_allowed;
        int allowed;
    } cases[] = {
        {4, 1, true, 4},   // the initial namespace may use the reserve: up to max
        {4, 1, false, 3},  // others stop at max - reserve
        {4, 4, false, 0},
        {0, 0, true, 0},   // a maximum of 0 refuses every terminal
        {2, 0, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "max " << c.max << " reserve " << c.reserve
                                        << (c.reserve_allowed ? " reserved" : ""));
        devpts_pty_max = c.max;
        devpts_pty_reserve = c.reserve;
        fsi->mount_opts.reserve = c.reserve_allowed;
        std::vector<int> got;
        for (int i = 0; i < c.allowed; i++) {
            int idx = devpts_alloc_pty_index(fsi);
            EXPECT_EQ(idx, i);
            if (idx >= 0)
                got.push_back(idx);
        }
        EXPECT_EQ(devpts_alloc_pty_index(fsi), -ENOSPC);
        EXPECT_EQ(atomic_read(&devpts_pty_count), c.allowed) << "a refusal gives its count back";
        for (int idx : got)
            devpts_free_pty_index(fsi, idx);
    }
}

TEST_F(devpts_fixture, instance_max_bounds_its_numbers)
{
    vfsmount* m = mount("max=2");
    vfsmount* none = mount("max=0");
    ASSERT_FALSE(IS_ERR(m));
    ASSERT_FALSE(IS_ERR(none));
    EXPECT_EQ(devpts_alloc_pty_index(instance(none)), -ENOSPC);
    EXPECT_EQ(devpts_alloc_pty_index(instance(m)), 0);
    EXPECT_EQ(devpts_alloc_pty_index(instance(m)), 1);
    EXPECT_EQ(devpts_alloc_pty_index(instance(m)), -ENOSPC);
    EXPECT_EQ(atomic_read(&devpts_pty_count), 2);
    devpts_free_pty_index(instance(m), 0);
    devpts_free_pty_index(instance(m), 1);
}

}  // namespace
}  // namespace varnu
