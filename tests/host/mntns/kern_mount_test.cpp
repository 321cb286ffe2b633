// Kernel-internal mounts, pins and the path checks: internal mounts are marked and released
// at once, failures of the context come back unchanged, submounts below a less privileged
// superblock are refused, and the checks answer across mounts.
#include "mntns_fixture.h"

#include <varnu/fs_context.h>

#include "../../../drivers/char/mem.h"

namespace varnu {
namespace {

using mntns_test::dev;
using mntns_test::MountNsFixture;
using mntns_test::TestSb;

// Tests kernel-internal mounts first and then checks that depend on how mounts hang together. One
// fixture hands a pseudo file system to the mount calls, which reach its init_context, where a
// shared error switch decides whether setup fails. The other builds a small mount tree by hand and
// asks path, chroot, set-id, clone and pin questions of it. Both run the base fixture's SetUp
// before adding their own state, and cases that alter a mount or superblock for one check undo it
// before the next check needs it.
constexpr u32 KM_MAGIC = 0x6b6d6673;

struct KernMounts : MountNsFixture {
    // Static because init_context is called through a plain function pointer and has no fixture
    // object to read from.
    static inline int init_error = 0;
    fs_type pseudo{};

    static int init_context(fs_context* fc)
    {
        // Returning before init_pseudo runs means the error a test sees is exactly the one it set;
        // a null result from init_pseudo is the separate -ENOMEM case.
        if (init_error)
            return init_error;
        return init_pseudo(fc, KM_MAGIC) ? 0 : -ENOMEM;
    }
    void SetUp() override
    {
        MountNsFixture::SetUp();
        // The static value outlives a test, so a case that ended early with it set would otherwise
        // make later mounts fail.
        init_error = 0;
        pseudo.name = "kmfs";
        pseudo.init_fs_context = init_context;
        pseudo.kill_sb = kill_anon_super;
    }
};

TEST_F(KernMounts, InternalMountsBelongToNoNamespaceAndGoAtOnce)
{
    mount_public* m = kern_mount(&pseudo);
    ASSERT_FALSE(IS_ERR(m));
    EXPECT_EQ(real_mount(m)->mnt_ns, MNT_NS_INTERNAL);
    // Compared for equality, not tested as a bit, so any additional flag fails too.
    EXPECT_EQ(m->mnt_flags, MFLAG_INTERNAL);
    EXPECT_EQ(m->mnt_sb->s_magic, KM_MAGIC);
    EXPECT_STREQ(real_mount(m)->mnt_source, "kmfs");
    EXPECT_EQ(m->mnt_root, m->mnt_sb->s_root);
    EXPECT_TRUE(list_empty(&real_mount(m)->mnt_list)) << "listed in a namespace";
    kern_unmount(m);
    // Null and an error pointer must both be accepted as nothing to unmount.
    kern_unmount(nullptr);
    kern_unmount(ERR_PTR<mount_public>(-ENOMEM));
    // The fixture checks that the superblock and the mount are gone.
}

TEST_F(KernMounts, TheDevmemPseudoFileSystemIsAnAnonymousSuperblockWithItsMagic)
{
    mount_public* m = kern_mount(&devmem_fs);
    ASSERT_FALSE(IS_ERR(m)) << PTR_ERR(m);
    EXPECT_EQ(m->mnt_sb->s_magic, DEVMEM_MAGIC);
    EXPECT_EQ(m->mnt_sb->s_type, &devmem_fs);
    EXPECT_TRUE(m->mnt_sb->s_flags & SB_NOUSER) << "user space can never mount it";
    EXPECT_STREQ(real_mount(m)->mnt_source, "devmem");
    kern_unmount(m);
}

TEST_F(KernMounts, ContextFailuresComeBackUnchanged)
{
    init_error = -ENODEV;
    EXPECT_EQ(PTR_ERR(kern_mount(&pseudo)), -ENODEV);
    init_error = 0;
    EXPECT_EQ(PTR_ERR(vfs_kern_mount(nullptr, 0, "x", nullptr)), -EINVAL);

    // A context without a tree makes no mount.
    fs_context* fc = fs_context_for_mount(&pseudo, 0);
    ASSERT_FALSE(IS_ERR(fc));
    // Counted after the context exists, so the two readings differ only if the refused mount left
    // something allocated or freed something. The context stays with the caller on failure, hence
    // the put below.
    long before = host::alloc_live;
    EXPECT_EQ(PTR_ERR(vfs_create_mount(fc)), -EINVAL);
    EXPECT_EQ(host::alloc_live, before);
    put_fs_context(fc);
}

TEST_F(KernMounts, SubmountsBelowALessPrivilegedSuperblockAreRefused)
{
    user_namespace child = {};
    child.parent = &init_user_ns;
    child.level = 1;
    TestSb* s = new_sb(dev(0, 20));
    s->sb.s_user_ns = &child;
    EXPECT_EQ(PTR_ERR(vfs_submount(s->sb.s_root, &pseudo, "x", nullptr)), -EPERM);
    // Only the owner changes between the two attempts, so it alone explains the refusal. This also
    // drops the superblock's pointer to child, which lives on this stack frame.
    s->sb.s_user_ns = &init_user_ns;
    mount_public* sub = vfs_submount(s->sb.s_root, &pseudo, "x", nullptr);
    ASSERT_FALSE(IS_ERR(sub));
    EXPECT_TRUE(sub->mnt_sb->s_flags & SB_SUBMOUNT);
    mntput(sub);
}

// A tree: A at the root, B on A's "mnt", and C attached nowhere.
struct PathChecks : MountNsFixture {
    TestSb* a = nullptr;
    TestSb* b = nullptr;
    TestSb* c = nullptr;
    mount *ma = nullptr, *mb = nullptr, *mc = nullptr;
    dentry* mnt = nullptr;
    dentry* sub = nullptr;

    void SetUp() override
    {
        MountNsFixture::SetUp();
        a = new_sb(dev(8, 1));
        b = new_sb(dev(8, 2));
        c = new_sb(dev(8, 3));
        mnt = a->mkdir(a->sb.s_root, "mnt");
        sub = a->mkdir(a->sb.s_root, "sub");
        ma = add_mount(a, a->sb.s_root, "a", 0);
        mb = add_mount(b, b->sb.s_root, "b", MFLAG_NOSUID, ma, mnt);
        mc = add_mount(c, c->sb.s_root, "c", 0);
        // A mount that is its own parent has nothing above it, which is where an upward walk ends.
        mc->mnt_parent = mc;
        // The namespace root and the task's root start out equal, so the task counts as not
        // chrooted until a test moves it.
        ns->root = ma;
        chroot(ma, a->sb.s_root);
    }
};

TEST_F(PathChecks, PathIsUnderFollowsMountPoints)
{
    path a_root = {&ma->mnt, a->sb.s_root};
    path a_mnt = {&ma->mnt, mnt};
    path a_sub = {&ma->mnt, sub};
    path b_root = {&mb->mnt, b->sb.s_root};
    path c_root = {&mc->mnt, c->sb.s_root};
    // For example, b_root against a_mnt climbs from mb to its mount point mnt on ma and matches.
    // Against a_sub the same climb lands on mnt, a sibling of sub, so the answer is false. mc has
    // no parent to climb to and never reaches ma.
    struct {
        const char* what;
        const path* p1;
        const path* p2;
        bool under;
    } cases[] = {
        {"a path under itself", &a_mnt, &a_mnt, true},
        {"a mount under its mount point", &b_root, &a_mnt, true},
        {"a mount under the parent's root", &b_root, &a_root, true},
        {"a mount beside another directory", &b_root, &a_sub, false},
        {"the parent under its child", &a_root, &b_root, false},
        {"unrelated mounts", &c_root, &a_root, false},
    };
    // Inside this loop c is the table row and hides the fixture's superblock of the same name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(path_is_under(c.p1, c.p2), c.under);
    }
}

TEST_F(PathChecks, ATaskIsChrootedWhenItsRootIsNotTheNamespaceRoot)
{
    EXPECT_FALSE(task_is_chrooted());
    chroot(ma, sub);
    EXPECT_TRUE(task_is_chrooted());
    // Here the directory is the root of its own mount, but the mount is not the namespace's root
    // mount; the step before differed in the directory alone.
    chroot(mb, b->sb.s_root);
    EXPECT_TRUE(task_is_chrooted());
}

TEST_F(PathChecks, SetIdBitsCountOnlyOnTrustedMountsOfTheCallersNamespace)
{
    user_namespace child = {};
    child.parent = &init_user_ns;
    child.level = 1;
    EXPECT_TRUE(mount_allows_suid(&ma->mnt));
    EXPECT_FALSE(mount_allows_suid(&mb->mnt)) << "no set-id bits on this mount";
    mc->mnt_ns = nullptr;
    EXPECT_FALSE(mount_allows_suid(&mc->mnt)) << "not in the caller's namespace";
    // Back in the caller's namespace, so the next refusal can come only from the superblock's
    // owner.
    mc->mnt_ns = ns;
    c->sb.s_user_ns = &child;
    EXPECT_FALSE(mount_allows_suid(&mc->mnt)) << "owned by a less privileged namespace";
    c->sb.s_user_ns = &init_user_ns;
}

TEST_F(PathChecks, PrivateClonesAreRefusedForUnbindableOrForeignMounts)
{
    path b_root = {&mb->mnt, b->sb.s_root};
    mb->mnt.mnt_flags |= MFLAG_UNBINDABLE;
    EXPECT_EQ(PTR_ERR(clone_private_mount(&b_root)), -EINVAL);
    // Cleared so that the second refusal is due to the missing namespace and not to this flag.
    mb->mnt.mnt_flags &= ~MFLAG_UNBINDABLE;
    mb->mnt_ns = nullptr;
    EXPECT_EQ(PTR_ERR(clone_private_mount(&b_root)), -EINVAL);
    mb->mnt_ns = ns;
}

// Pins: each kill runs once and removes its pin; a pin already removed is left alone; the
// superblock's list is killed through the other link.
struct TestPin {
    mount_pin pin;
    int kills = 0;
    static void kill(mount_pin* p)
    {
        container_of(p, &TestPin::pin)->kills++;
        // Removal is the callback's job: it unlinks the pin and marks it done, which the emptied
        // lists below depend on.
        pin_remove(p);
    }
};

TEST_F(PathChecks, KillingPinsEndsEachOnceAndEmptiesTheLists)
{
    TestPin pins[3];
    for (TestPin& t : pins) {
        init_mount_pin(&t.pin, TestPin::kill);
        pin_insert(&t.pin, &mb->mnt);
    }
    kill_pin(&pins[0].pin);
    EXPECT_EQ(pins[0].kills, 1);
    EXPECT_GT(pins[0].pin.done, 0);
    kill_pin(&pins[0].pin);
    EXPECT_EQ(pins[0].kills, 1) << "a removed pin was killed again";

    // pins[0] is already unlinked, so this reaches just the other two.
    kill_mount_pins(mb);
    EXPECT_EQ(pins[1].kills, 1);
    EXPECT_EQ(pins[2].kills, 1);
    EXPECT_TRUE(hlist_is_empty(&mb->mnt_pins));
    EXPECT_TRUE(hlist_is_empty(&b->sb.s_pins));

    // Fresh pins are needed because the earlier ones are marked done and would not be killed
    // again.
    TestPin more[2];
    for (TestPin& t : more) {
        init_mount_pin(&t.pin, TestPin::kill);
        pin_insert(&t.pin, &mb->mnt);
    }
    kill_pin_group(&b->sb.s_pins);
    EXPECT_EQ(more[0].kills + more[1].kills, 2);
    // The kill went through the superblock's list, so an empty mount list shows that removal
    // undoes both links.
    EXPECT_TRUE(hlist_is_empty(&mb->mnt_pins));
}

}  // namespace
}  // namespace varnu
