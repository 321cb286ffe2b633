// The mount calls over a live tree grown by the mount-tree operations: bind mounts with and
// without their submounts (and through the legacy magic), a propagation change of a whole
// tree, expiry, the root switch, a new mount of a registered type, the copy of a namespace
// and a subtree mount.
#include "mntns_fixture.h"

#include <host_hooks.h>
#include <varnu/fs_context.h>
#include <varnu/ramfs.h>

#include <uapi/varnu/clone.h>
#include <uapi/varnu/mount.h>

namespace varnu {
namespace {

using mntns_test::dev;
using mntns_test::MountNsFixture;
using mntns_test::SeqBuf;
using mntns_test::TestSb;

struct TreeCalls : MountNsFixture {
    TestSb* a = nullptr;
    TestSb* b = nullptr;
    mount* root = nullptr;
    dentry *src = nullptr, *inner = nullptr, *dst = nullptr, *other = nullptr, *r = nullptr,
           *n = nullptr, *old = nullptr;

    void SetUp() override
    {
        collect_tree = true;
        MountNsFixture::SetUp();
        static bool once = namei_init() == 0;
        ASSERT_TRUE(once);
        a = new_sb(dev(8, 1));
        b = new_sb(dev(8, 2));
        dentry* top = a->sb.s_root;
        src = a->mkdir(top, "src");
        inner = a->mkdir(src, "inner");
        dst = a->mkdir(top, "dst");
        other = a->mkdir(top, "other");
        r = a->mkdir(top, "r");
        n = a->mkdir(r, "n");
        old = a->mkdir(n, "old");
        root = add_mount(a, top, "/dev/root", MFLAG_RELATIME);
        chroot(root, top);
    }
    long mount_at(const char* source, const char* target, unsigned long flags,
                  const char* type = nullptr, char* page = nullptr)
    {
        path p;
        int err = kern_path(target, WALK_FOLLOW, &p);
        if (err)
            return err;
        long ret = mount_from_user_strings(source, &p, type, flags, page);
        path_put(&p);
        return ret;
    }
    // Where a name leads: its mount and dentry (the references are dropped again).
    path where(const char* name)
    {
        path p = {};
        EXPECT_EQ(kern_path(name, WALK_FOLLOW, &p), 0) << name;
        path_put(&p);
        return p;
    }
    std::string listing(mount_line_fn show)
    {
        mount_listing* l = mount_listing_open(current, show);
        EXPECT_FALSE(IS_ERR(l));
        SeqBuf out;
        s64 pos = 0;
        EXPECT_EQ(mount_listing_read(l, &out.m, &pos), 0);
        mount_listing_release(l);
        return out.text();
    }
};

struct bind_case {
    const char* what;
    unsigned long flags;
    bool submount_follows;
};

TEST_F(TreeCalls, BindMountsCopyTheSourceWithOrWithoutItsSubmounts)
{
    ASSERT_EQ(mount_at("/other", "/src/inner", MREQ_BIND), 0);
    const bind_case cases[] = {
        {"a bind", MREQ_BIND, false},
        {"a recursive bind", MREQ_BIND | MREQ_REC, true},
        {"a bind through the legacy magic", MREQ_LEGACY_MAGIC | MREQ_BIND, false},
        {"a recursive bind through the legacy magic", MREQ_LEGACY_MAGIC | MREQ_BIND | MREQ_REC,
         true},
    };
    for (const bind_case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(mount_at("/src", "/dst", c.flags), 0);
        path top = where("/dst");
        EXPECT_NE(top.mnt, &root->mnt);
        EXPECT_EQ(top.dentry, src);
        path below = where("/dst/inner");
        EXPECT_EQ(below.dentry == other, c.submount_follows);
        EXPECT_EQ(sys_umount2("/dst", UMOUNT_DETACH), 0);
        EXPECT_EQ(where("/dst").mnt, &root->mnt);
    }
    // The bind's root is shown as its path within the file system.
    ASSERT_EQ(mount_at("/src", "/dst", MREQ_BIND), 0);
    std::string info = listing(show_mountinfo_line);
    EXPECT_NE(info.find(" /src /dst rw,relatime - testfs /dev/root rw\n"), std::string::npos)
        << info;
}

TEST_F(TreeCalls, ABindOfAMissingSourceChangesNothing)
{
    EXPECT_EQ(mount_at("/nowhere", "/dst", MREQ_BIND), -ENOENT);
    EXPECT_EQ(where("/dst").mnt, &root->mnt);
    EXPECT_EQ(ns->mounts, 1u);
}

// A propagation change with the recursive flag reaches every mount of the tree; the silent
// flag does not count as a second type.
TEST_F(TreeCalls, PropagationChangesReachTheWholeTree)
{
    ASSERT_EQ(mount_at("/other", "/dst", MREQ_BIND), 0);
    mount* bound = real_mount(where("/dst").mnt);
    ASSERT_EQ(mount_at(nullptr, "/", MREQ_SHARED | MREQ_REC | MREQ_SILENT), 0);
    EXPECT_TRUE(root->mnt.mnt_flags & MFLAG_SHARED);
    EXPECT_TRUE(bound->mnt.mnt_flags & MFLAG_SHARED);
    EXPECT_NE(root->mnt_group_id, 0);
    EXPECT_NE(bound->mnt_group_id, root->mnt_group_id);
    ASSERT_EQ(mount_at(nullptr, "/dst", MREQ_PRIVATE), 0);
    EXPECT_FALSE(bound->mnt.mnt_flags & MFLAG_SHARED);
    EXPECT_TRUE(root->mnt.mnt_flags & MFLAG_SHARED) << "only the named mount without the flag";
    ASSERT_EQ(mount_at(nullptr, "/", MREQ_PRIVATE | MREQ_REC), 0);
}

// An expiry request marks an unused mount and asks again; the second request unmounts it if
// nothing used it meanwhile.
TEST_F(TreeCalls, ExpiryTakesTwoRequests)
{
    ASSERT_EQ(mount_at("/other", "/dst", MREQ_BIND), 0);
    EXPECT_EQ(sys_umount2("/dst", UMOUNT_EXPIRE), -EAGAIN);
    EXPECT_NE(where("/dst").mnt, &root->mnt) << "the first request unmounted";
    // Looking the name up used the mount: the mark is gone and the next request marks again.
    EXPECT_EQ(sys_umount2("/dst", UMOUNT_EXPIRE), -EAGAIN);
    EXPECT_EQ(sys_umount2("/dst", UMOUNT_EXPIRE), 0);
    EXPECT_EQ(where("/dst").mnt, &root->mnt);
    EXPECT_EQ(sys_umount2("/dst", UMOUNT_EXPIRE | UMOUNT_FORCE), -EINVAL) << "not a mount root";
}

// The root switch: the task's root is a mount /r, the new root a mount on /r/n, the old root
// goes to /r/n/old.
TEST_F(TreeCalls, TheRootSwitchMovesTheOldRootUnderTheNewOne)
{
    ASSERT_EQ(mount_at("/r", "/r", MREQ_BIND), 0);
    ASSERT_EQ(mount_at("/r/n", "/r/n", MREQ_BIND), 0);
    dentry* side = a->mkdir(r, "side");
    ASSERT_EQ(mount_at("/other", "/r/side", MREQ_BIND), 0);
    path new_root = where("/r/n");
    path old_root = where("/r");
    chroot(real_mount(old_root.mnt), old_root.dentry);
    // Paths are now relative to /r.
    EXPECT_EQ(sys_pivot_root("/n", "/side"), -EINVAL) << "put-old outside the new root";
    EXPECT_NE(side, nullptr);
    EXPECT_EQ(sys_pivot_root("/", "/n/old"), -EBUSY) << "the new root is the current root";
    EXPECT_EQ(sys_pivot_root("/n", "/n/old"), 0);
    EXPECT_EQ(fs.root.mnt, new_root.mnt);
    EXPECT_EQ(fs.pwd.mnt, new_root.mnt);
    mount* nm = real_mount(new_root.mnt);
    mount* om = real_mount(old_root.mnt);
    EXPECT_EQ(nm->mnt_parent, root);
    EXPECT_EQ(nm->mnt_mountpoint, r);
    EXPECT_EQ(om->mnt_parent, nm);
    EXPECT_EQ(om->mnt_mountpoint, old);
    EXPECT_EQ(where("/old").mnt, old_root.mnt);
    chroot(root, a->sb.s_root);
}

// A registered type mounted through the call shows in the listings with its source; an
// internal file system's type cannot be mounted from user space.
TEST_F(TreeCalls, ANewMountOfARegisteredTypeIsListed)
{
    static fs_type kind{};
    kind.name = "memfs";
    kind.init_fs_context = ramfs_init_context;
    kind.kill_sb = ramfs_fs_type.kill_sb;
    static fs_type internal{};
    internal.name = "kmfs";
    internal.init_fs_context = [](fs_context* fc) { return init_pseudo(fc, 0x6b6d6673) ? 0 : -ENOMEM; };
    internal.kill_sb = kill_anon_super;
    ASSERT_EQ(register_filesystem(&kind), 0);
    ASSERT_EQ(register_filesystem(&internal), 0);
    EXPECT_EQ(mount_at("src dev", "/dst", MREQ_NOSUID, "memfs"), 0);
    EXPECT_EQ(where("/dst").mnt->mnt_sb->s_type, &kind);
    std::string text = listing(show_mounts_line);
    EXPECT_NE(text.find(" /dst memfs rw,nosuid,relatime"), std::string::npos) << text;
    EXPECT_EQ(sys_umount("/dst"), 0);
    EXPECT_EQ(mount_at("x", "/dst", 0, "kmfs"), -EINVAL);
    EXPECT_EQ(where("/dst").mnt, &root->mnt);
    mntns_test::settle();
    flush_deferred_mount_cleanups();
    EXPECT_EQ(unregister_filesystem(&internal), 0);
    EXPECT_EQ(unregister_filesystem(&kind), 0);
}

struct remount_case {
    const char* what;
    unsigned long flags;
    const char* options;  // the data page's text, or none
    int result;
    bool mount_readonly;
    bool sb_readonly;
};

// A mount made by the mount call and changed again through it: a plain remount switches the
// superblock and the mount, a bind remount only the mount; per-mount options given as text
// are refused and change nothing.
TEST_F(TreeCalls, AMountBelowTheRootIsRemountedThroughTheCall)
{
    static fs_type kind{};
    kind.name = "memfs";
    kind.init_fs_context = ramfs_init_context;
    kind.kill_sb = ramfs_fs_type.kill_sb;
    ASSERT_EQ(register_filesystem(&kind), 0);
    ASSERT_EQ(mount_at("r", "/dst", 0, "memfs"), 0);
    vfsmount* m = where("/dst").mnt;
    ASSERT_NE(m, &root->mnt);
    const remount_case cases[] = {
        {"read-only", MREQ_REMOUNT | MREQ_RDONLY, nullptr, 0, true, true},
        {"writable again", MREQ_REMOUNT, nullptr, 0, false, false},
        {"the mount alone read-only", MREQ_REMOUNT | MREQ_BIND | MREQ_RDONLY, nullptr, 0, true,
         false},
        {"the mount alone writable again", MREQ_REMOUNT | MREQ_BIND, nullptr, 0, false, false},
        {"a per-mount option as text", MREQ_REMOUNT | MREQ_RDONLY, "relatime", -EINVAL, false,
         false},
    };
    std::vector<char> page(PAGE_SIZE);
    for (const remount_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::fill(page.begin(), page.end(), 0);
        if (c.options)
            strcpy(page.data(), c.options);
        EXPECT_EQ(mount_at(nullptr, "/dst", c.flags, nullptr, c.options ? page.data() : nullptr),
                  c.result);
        EXPECT_EQ(bool(m->mnt_flags & MFLAG_READONLY), c.mount_readonly);
        EXPECT_EQ(sb_rdonly(m->mnt_sb), c.sb_readonly);
    }
    EXPECT_EQ(sys_umount("/dst"), 0);
    mntns_test::settle();
    flush_deferred_mount_cleanups();
    EXPECT_EQ(unregister_filesystem(&kind), 0);
}

// An unshare's copy holds every mount, unbindable ones too, and takes the task's root and
// working directory along.
TEST_F(TreeCalls, ACopiedNamespaceHoldsEveryMountAndTheTasksPaths)
{
    ASSERT_EQ(mount_at("/other", "/dst", MREQ_BIND), 0);
    ASSERT_EQ(mount_at(nullptr, "/dst", MREQ_UNBINDABLE), 0);
    ASSERT_EQ(mount_at("/r", "/src/inner", MREQ_BIND), 0);
    u32 old_mounts = ns->mounts;
    mount_namespace* copy = copy_mount_namespace(CLONE_NEWNS, ns, &init_user_ns, &fs);
    ASSERT_FALSE(IS_ERR(copy));
    EXPECT_GT(copy->seq, ns->seq);
    EXPECT_EQ(copy->mounts, old_mounts);
    u32 listed = 0;
    for (mount* m : list_entries(&copy->list, &mount::mnt_list)) {
        EXPECT_EQ(m->mnt_ns, copy);
        listed++;
    }
    EXPECT_EQ(listed, old_mounts);
    EXPECT_EQ(real_mount(fs.root.mnt)->mnt_ns, copy);
    EXPECT_EQ(real_mount(fs.pwd.mnt)->mnt_ns, copy);
    EXPECT_EQ(fs.root.dentry, a->sb.s_root);
    EXPECT_EQ(ns->mounts, old_mounts) << "the old namespace lost a mount";
    // The task goes back before the copy is dropped: the last put unmounts the copy.
    chroot(root, a->sb.s_root);
    put_mount_namespace(copy);
}

// Unsharing gives the caller a namespace of its own: what it unmounts there stays mounted
// in the namespace it left.
TEST_F(TreeCalls, UnsharingTheMountNamespaceGivesTheCallerACopy)
{
    static bool caches = [] {
        nsproxy_cache_init();
        return true;
    }();
    ASSERT_TRUE(caches);
    ASSERT_EQ(mount_at("/other", "/dst", MREQ_BIND), 0);
    nsproxy* before = current->nsproxy;
    get_nsproxy(before);
    ASSERT_EQ(ksys_unshare(CLONE_NEWNS), 0);
    nsproxy* after = current->nsproxy;
    ASSERT_NE(after, before);
    mount_namespace* copy = after->mnt_ns;
    EXPECT_NE(copy, ns);
    EXPECT_EQ(copy->mounts, ns->mounts);
    EXPECT_EQ(real_mount(fs.root.mnt)->mnt_ns, copy);
    EXPECT_EQ(sys_umount2("/dst", 0), 0);
    EXPECT_EQ(copy->mounts, 1u);
    EXPECT_EQ(ns->mounts, 2u) << "the unmount reached the namespace the caller left";
    // Back in the original namespace; the set's last holder lets the copy go.
    chroot(root, a->sb.s_root);
    nsproxy_switch(current, before);
}

TEST_F(TreeCalls, ASubtreeMountOfAMissingNameLeavesNoMount)
{
    static fs_type kind{};
    kind.name = "memfs";
    kind.init_fs_context = ramfs_init_context;
    kind.kill_sb = ramfs_fs_type.kill_sb;
    vfsmount* m = vfs_kern_mount(&kind, 0, "sub", nullptr);
    ASSERT_FALSE(IS_ERR(m));
    EXPECT_EQ(PTR_ERR(mount_subtree(m, "missing")), -ENOENT);

    m = vfs_kern_mount(&kind, 0, "sub", nullptr);
    ASSERT_FALSE(IS_ERR(m));
    superblock* sb = m->mnt_sb;
    dentry* d = mount_subtree(m, "/");
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_EQ(d, sb->s_root);
    // The caller owns the dentry, an active reference and the umount lock.
    up_write(&sb->s_umount);
    dput(d);
    deactivate_super(sb);
}

}  // namespace
}  // namespace varnu
