// Mount namespaces and their namespace files: creation order and anonymous namespaces, what
// a failed creation gives back, the one nsfs dentry per namespace and its release, the
// ioctls, the loop check of binding a namespace file, and entering a namespace.
#include "mntns_fixture.h"

#include <host_cred.h>
#include <host_hooks.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/signal.h>
#include <varnu/task_work.h>
#include <varnu/ucount.h>
#include <varnu/user_namespace.h>
#include <varnu/workqueue.h>

#include <uapi/varnu/clone.h>
#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/nsfs.h>
#include <uapi/varnu/resource.h>


namespace varnu {
namespace {

using mntns_test::dev;
using mntns_test::settle;
using mntns_test::MountNsFixture;
using mntns_test::TestSb;

// The namespace file system is mounted once, as at start-up, and the current task gets a
// descriptor table of its own for each case.
struct NsFiles : MountNsFixture {
    files_table* saved_files = nullptr;
    rlimit saved_nofile{};
    int mnt_ucount = 0;

    static void SetUpTestSuite()
    {
        static bool once = [] {
            workqueue_host_setup();
            files_init();
            files_table_cache_init();
            wait_bit_init();
            if (!inode_cachep)
                inode_cache_init();
            if (dcache_init(8) || mnt_init_cache() || namei_init())
                return false;
            nsfs_init();
            return true;
        }();
        ASSERT_TRUE(once);
    }
    void SetUp() override
    {
        settle();
        mnt_ucount = ucount_read(&init_user_ns, current_euid(), UCOUNT_MNT_NAMESPACES);
        MountNsFixture::SetUp();
        saved_nofile = current->signal->rlim[RLIMIT_NOFILE];
        current->signal->rlim[RLIMIT_NOFILE].rlim_cur = 64;
        saved_files = current->files;
        current->files = alloc_files_table();
        ASSERT_NE(current->files, nullptr);
    }
    void TearDown() override
    {
        exit_task_files(current);
        current->files = saved_files;
        current->signal->rlim[RLIMIT_NOFILE] = saved_nofile;
        settle();
        MountNsFixture::TearDown();
        EXPECT_EQ(ucount_read(&init_user_ns, current_euid(), UCOUNT_MNT_NAMESPACES), mnt_ucount)
            << "a namespace was not uncounted";
    }
    filp* open_ns_file(path* p)
    {
        filp* f = dentry_open(p, O_RDONLY, current_cred());
        EXPECT_FALSE(IS_ERR(f));
        return f;
    }
};

TEST_F(NsFiles, OrdinaryNamespacesAreNumberedInOrderAndAnonymousOnesNotAtAll)
{
    int inums_before = host::nsfs_inums_live();
    mount_namespace* a = alloc_mount_namespace(&init_user_ns, mount_ns_anon::no);
    mount_namespace* b = alloc_mount_namespace(&init_user_ns, mount_ns_anon::no);
    mount_namespace* anon = alloc_mount_namespace(&init_user_ns, mount_ns_anon::yes);
    ASSERT_FALSE(IS_ERR(a));
    ASSERT_FALSE(IS_ERR(b));
    ASSERT_FALSE(IS_ERR(anon));
    EXPECT_GT(a->seq, ns->seq);
    EXPECT_EQ(b->seq, a->seq + 1);
    EXPECT_NE(a->ns.inum, b->ns.inum);
    EXPECT_EQ(anon->seq, 0u);
    EXPECT_TRUE(is_anon_ns(anon));
    EXPECT_EQ(host::nsfs_inums_live(), inums_before + 2) << "an anonymous namespace took a number";
    EXPECT_EQ(a->ns.ops, &mount_ns_operations);
    EXPECT_EQ(atomic_read(&a->count), 1);
    put_mount_namespace(anon);
    put_mount_namespace(b);
    put_mount_namespace(a);
}

TEST_F(NsFiles, AFailedCreationGivesBackItsCountAndNumber)
{
    int inums_before = host::nsfs_inums_live();
    host::alloc_fail_after = 0;
    mount_namespace* failed = alloc_mount_namespace(&init_user_ns, mount_ns_anon::no);
    host::alloc_fail_after = -1;
    EXPECT_EQ(PTR_ERR(failed), -ENOMEM);
    EXPECT_EQ(host::nsfs_inums_live(), inums_before);
}

// One dentry per namespace while somebody holds it; the file's inode holds the namespace.
// Once the last holder lets go the dentry goes at once and the stash is empty again.
TEST_F(NsFiles, ANamespaceHasOneFileDentryWhileItIsHeld)
{
    path p1, p2;
    ASSERT_EQ(ns_path_of_task(&p1, current, &mount_ns_operations), 0);
    EXPECT_EQ(atomic_read(&ns->count), 2);
    ASSERT_EQ(ns_path_of_task(&p2, current, &mount_ns_operations), 0);
    EXPECT_EQ(p2.dentry, p1.dentry);
    EXPECT_EQ(atomic_read(&ns->count), 2) << "the second request kept its reference";
    EXPECT_EQ(ns->ns.stashed, p1.dentry);

    inode* in = d_inode(p1.dentry);
    EXPECT_EQ(in->i_mode, S_IFREG | 0444);
    EXPECT_TRUE(in->i_flags & S_IMMUTABLE);
    EXPECT_EQ(in->i_ino, ns->ns.inum);
    EXPECT_TRUE(is_mount_ns_file(p1.dentry));
    EXPECT_FALSE(is_mount_ns_file(new_sb(dev(8, 1))->sb.s_root));
    char buf[64];
    char* name = p1.dentry->d_op->make_name(p1.dentry, buf, sizeof(buf));
    EXPECT_EQ(std::string(name), "mnt:[" + std::to_string(ns->ns.inum) + "]");
    char formatted[32];
    EXPECT_GT(format_ns_name(formatted, sizeof(formatted), current, &mount_ns_operations), 0);
    EXPECT_EQ(std::string(formatted), "mnt:[" + std::to_string(ns->ns.inum) + "]");

    path_put(&p2);
    path_put(&p1);
    settle();
    EXPECT_EQ(ns->ns.stashed, nullptr);
    EXPECT_EQ(atomic_read(&ns->count), 1);

    // Without a namespace set there is nothing to name.
    nsproxy* saved = current->nsproxy;
    current->nsproxy = nullptr;
    EXPECT_EQ(ns_path_of_task(&p1, current, &mount_ns_operations), -ENOENT);
    EXPECT_EQ(format_ns_name(formatted, sizeof(formatted), current, &mount_ns_operations),
              -ENOENT);
    current->nsproxy = saved;
}

TEST_F(NsFiles, IoctlsAnswerForTheKind)
{
    path p;
    ASSERT_EQ(ns_path_of_task(&p, current, &mount_ns_operations), 0);
    filp* f = open_ns_file(&p);
    path_put(&p);
    ASSERT_FALSE(IS_ERR(f));
    struct {
        unsigned cmd;
        long result;
    } cases[] = {
        {NSIO_KIND, long(CLONE_NEWNS)},
        {NSIO_PARENT, -EINVAL},    // mount namespaces have no hierarchy
        {NSIO_OWNER_UID, -EINVAL}, // only user namespaces have an owner ID
        {0x2000b7ff, -ENOTTY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        EXPECT_EQ(f->f_op->unlocked_ioctl(f, c.cmd, 0), c.result);
    }
    // The owner is the initial user namespace: a new descriptor of its file.
    long fd = f->f_op->unlocked_ioctl(f, NSIO_OWNER_USERNS, 0);
    ASSERT_GE(fd, 0);
    filp* owner = get_ns_file(int(fd));
    ASSERT_FALSE(IS_ERR(owner));
    EXPECT_EQ(ns_of_file(owner), &init_user_ns.ns);
    fput(owner);
    EXPECT_EQ(__close_fd(current->files, unsigned(fd)), 0);
    fput(f);
}

// A user namespace answers with its owner's file and its creator's ID as the caller sees
// them; the initial one has no owner, and a caller inside a namespace cannot reach above it.
TEST_F(NsFiles, UserNamespacesAnswerWithTheirOwnerAndCreator)
{
    int saved_max[UCOUNT_COUNTS];
    memcpy(saved_max, init_user_ns.ucount_max, sizeof saved_max);
    static const bool cache = [] {
        user_ns_cache_init();  // which sizes the limits too
        return true;
    }();
    ASSERT_TRUE(cache);
    init_user_ns.ucount_max[UCOUNT_USER_NAMESPACES] = 8;
    // Creation looks at the namespace's root: a task that is not chrooted.
    TestSb* s = new_sb(dev(8, 5));
    mount* m = add_mount(s, s->sb.s_root, "none", 0);
    chroot(m, s->sb.s_root);
    cred* maker = new cred(*current_cred());
    maker->uid = maker->euid = maker->suid = maker->fsuid = kuid_t{1000};
    maker->gid = maker->egid = maker->sgid = maker->fsgid = kgid_t{1000};
    maker->user_ns = get_user_ns(&init_user_ns);
    ASSERT_EQ(user_ns_create(maker), 0);
    user_namespace* child = maker->user_ns;
    // The file of a user namespace, or an error.
    auto open_user_ns_file = [&](user_namespace* ns) {
        path p;
        int err = ns_path_from_callback(
            &p, [](void* data) { return &get_user_ns(static_cast<user_namespace*>(data))->ns; }, ns);
        if (err)
            return ERR_PTR<filp>(err);
        filp* f = open_ns_file(&p);
        path_put(&p);
        return f;
    };
    filp* child_file = open_user_ns_file(child);
    filp* init_file = open_user_ns_file(&init_user_ns);
    ASSERT_FALSE(IS_ERR(child_file));
    ASSERT_FALSE(IS_ERR(init_file));

    u32 uid = 7;
    EXPECT_EQ(child_file->f_op->unlocked_ioctl(child_file, NSIO_OWNER_UID, reinterpret_cast<unsigned long>(&uid)), 0);
    EXPECT_EQ(uid, 1000u);
    EXPECT_EQ(init_file->f_op->unlocked_ioctl(init_file, NSIO_OWNER_UID, reinterpret_cast<unsigned long>(&uid)), 0);
    EXPECT_EQ(uid, 0u);

    long fd = child_file->f_op->unlocked_ioctl(child_file, NSIO_OWNER_USERNS, 0);
    ASSERT_GE(fd, 0);
    filp* owner = get_ns_file(int(fd));
    ASSERT_FALSE(IS_ERR(owner));
    EXPECT_EQ(ns_of_file(owner), &init_user_ns.ns);
    fput(owner);
    EXPECT_EQ(__close_fd(current->files, unsigned(fd)), 0);
    EXPECT_EQ(init_file->f_op->unlocked_ioctl(init_file, NSIO_OWNER_USERNS, 0), -EPERM);
    {
        // Seen from inside the child: its owner lies above, and the creator is unmapped.
        host::cred_scope inside;
        inside.playing.user_ns = child;
        EXPECT_EQ(child_file->f_op->unlocked_ioctl(child_file, NSIO_OWNER_USERNS, 0), -EPERM);
        EXPECT_EQ(child_file->f_op->unlocked_ioctl(child_file, NSIO_OWNER_UID, reinterpret_cast<unsigned long>(&uid)), 0);
        EXPECT_EQ(uid, 65534u);
    }
    EXPECT_EQ(get_unused_fd_flags(0), 0) << "nothing is left reserved in the table";
    put_unused_fd(0);
    fput(init_file);
    fput(child_file);
    put_user_ns(child);
    delete maker;
    settle();
    memcpy(init_user_ns.ucount_max, saved_max, sizeof saved_max);
}

TEST_F(NsFiles, OnlyNamespaceFilesAreTakenForThem)
{
    EXPECT_EQ(PTR_ERR(get_ns_file(5)), -EBADF);
    path p;
    ASSERT_EQ(ns_path_of_task(&p, current, &mount_ns_operations), 0);
    filp* f = open_ns_file(&p);
    path_put(&p);
    ASSERT_FALSE(IS_ERR(f));
    int fd = get_unused_fd_flags(0);
    ASSERT_GE(fd, 0);
    fd_install(unsigned(fd), f);
    filp* got = get_ns_file(fd);
    ASSERT_FALSE(IS_ERR(got));
    EXPECT_EQ(ns_of_file(got), &ns->ns);
    fput(got);

    // A file of another kind.
    TestSb* s = new_sb(dev(8, 2));
    mount* m = add_mount(s, s->sb.s_root, "none", 0);
    path other = {&m->mnt, s->sb.s_root};
    filp* dir = dentry_open(&other, O_RDONLY, current_cred());
    ASSERT_FALSE(IS_ERR(dir));
    int dfd = get_unused_fd_flags(0);
    fd_install(unsigned(dfd), dir);
    EXPECT_EQ(PTR_ERR(get_ns_file(dfd)), -EINVAL);
}

// Binding a namespace file into a tree is refused unless its namespace is newer than the
// caller's: an older one (or the caller's own) could end up holding itself.
TEST_F(NsFiles, BindingAFileOfTheOwnOrAnOlderNamespaceWouldLoop)
{
    mount_namespace* newer = alloc_mount_namespace(&init_user_ns, mount_ns_anon::no);
    ASSERT_FALSE(IS_ERR(newer));
    path own, young;
    ASSERT_EQ(ns_path_of_task(&own, current, &mount_ns_operations), 0);
    get_mount_namespace(newer);  // the path's inode takes this one
    struct holder {
        mount_namespace* ns;
    } h = {newer};
    ASSERT_EQ(ns_path_from_callback(
                  &young, [](void* data) { return &static_cast<holder*>(data)->ns->ns; }, &h),
              0);
    EXPECT_TRUE(mount_ns_loop(own.dentry));
    EXPECT_FALSE(mount_ns_loop(young.dentry));
    // Entered the newer namespace, the caller's own older one loops.
    current->nsproxy->mnt_ns = newer;
    EXPECT_TRUE(mount_ns_loop(own.dentry));
    EXPECT_TRUE(mount_ns_loop(young.dentry));
    current->nsproxy->mnt_ns = ns;
    TestSb* s = new_sb(dev(8, 3));
    EXPECT_FALSE(mount_ns_loop(s->sb.s_root));
    path_put(&young);
    path_put(&own);
    settle();
    put_mount_namespace(newer);
}

struct install_case {
    const char* what;
    bool anonymous;
    int fs_users;
    bool privileged;
    int result;
};

TEST_F(NsFiles, EnteringANamespaceIsRefusedWithoutRightsOrWithSharedRoots)
{
    TestSb* s = new_sb(dev(8, 4));
    mount* m = add_mount(s, s->sb.s_root, "none", 0);
    chroot(m, s->sb.s_root);
    const install_case cases[] = {
        {"an anonymous namespace", true, 1, true, -EINVAL},
        {"roots shared with another task", false, 2, true, -EINVAL},
        {"without the administration capability", false, 1, false, -EPERM},
    };
    for (const install_case& c : cases) {
        SCOPED_TRACE(c.what);
        mount_namespace* target = alloc_mount_namespace(
            &init_user_ns, c.anonymous ? mount_ns_anon::yes : mount_ns_anon::no);
        ASSERT_FALSE(IS_ERR(target));
        fs.users = c.fs_users;
        if (!c.privileged)
            creds.unprivileged();
        nsproxy set = {};
        set.mnt_ns = ns;
        EXPECT_EQ(mount_ns_install(&set, &target->ns), c.result);
        EXPECT_EQ(set.mnt_ns, ns);
        EXPECT_EQ(atomic_read(&target->count), 1);
        creds.playing = initial_cred;
        fs.users = 1;
        put_mount_namespace(target);
    }
}

// Entering moves the set to the namespace and the task's root and working directory to the
// top of the namespace's root.
TEST_F(NsFiles, EnteringANamespaceMovesRootAndWorkingDirectory)
{
    TestSb* here = new_sb(dev(8, 5));
    mount* m = add_mount(here, here->sb.s_root, "none", 0);
    chroot(m, here->sb.s_root);

    mount_namespace* target = alloc_mount_namespace(&init_user_ns, mount_ns_anon::no);
    ASSERT_FALSE(IS_ERR(target));
    TestSb* there = new_sb(dev(8, 6));
    mount* tm = alloc_mount_record("there");
    ASSERT_NE(tm, nullptr);
    atomic_inc(&there->sb.s_active);
    tm->mnt.mnt_sb = &there->sb;
    tm->mnt.mnt_root = dget(there->sb.s_root);
    tm->mnt_parent = tm;
    tm->mnt_mountpoint = tm->mnt.mnt_root;
    tm->mnt_ns = target;
    target->root = tm;
    list_push_back(&tm->mnt_list, &target->list);

    nsproxy set = {};
    set.mnt_ns = ns;
    get_mount_namespace(ns);  // the set's reference, which the switch gives up
    ASSERT_EQ(mount_ns_install(&set, &target->ns), 0);
    EXPECT_EQ(set.mnt_ns, target);
    EXPECT_EQ(atomic_read(&target->count), 2);
    EXPECT_EQ(fs.root.mnt, &tm->mnt);
    EXPECT_EQ(fs.root.dentry, there->sb.s_root);
    EXPECT_EQ(fs.pwd.mnt, &tm->mnt);
    path_put(&fs.root);
    path_put(&fs.pwd);
    fs.root = fs.pwd = {};
    put_mount_namespace(set.mnt_ns);

    list_unlink_init(&tm->mnt_list);
    tm->mnt_ns = nullptr;
    target->root = nullptr;
    put_mount_namespace(target);
    mntput(&tm->mnt);
}

TEST_F(NsFiles, WithoutANewNamespaceFlagTheCopyIsTheSameNamespace)
{
    mount_namespace* same = copy_mount_namespace(CLONE_NEWUTS, ns, &init_user_ns, &fs);
    EXPECT_EQ(same, ns);
    EXPECT_EQ(atomic_read(&ns->count), 2);
    put_mount_namespace(same);
}

}  // namespace
}  // namespace varnu
