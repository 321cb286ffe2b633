// The classic mount calls: decoding of mount's flag word (refused bits, per-mount flags and
// the access-time rule, the propagation type), the data page copy at the end of the user
// range, the refusals of unmount, and the shared checks (locked flags, too revealing mounts,
// the timestamp-range warning).
#include "mntns_fixture.h"

#include <host_console.h>
#include <host_uaccess.h>

#include <cstring>

#include <varnu/fs_context.h>
#include <varnu/uaccess.h>

#include <uapi/varnu/mount.h>

namespace varnu {
namespace {

using mntns_test::dev;
using mntns_test::MountNsFixture;
using mntns_test::TestSb;

struct MountCalls : MountNsFixture {
    TestSb* a = nullptr;
    mount* root = nullptr;
    dentry* sub = nullptr;
    void SetUp() override
    {
        MountNsFixture::SetUp();
        static bool once = namei_init() == 0;
        ASSERT_TRUE(once);
        a = new_sb(dev(8, 1));
        sub = a->mkdir(a->sb.s_root, "sub");
        root = add_mount(a, a->sb.s_root, "/dev/root", MFLAG_RELATIME);
        chroot(root, a->sb.s_root);
    }
    path root_path() { return {&root->mnt, a->sb.s_root}; }
};

struct decode_case {
    const char* what;
    unsigned long flags;
    const char* type;
    int result;
};

// Refusals decided by the flag word and the target alone: the trees stay as they are.
TEST_F(MountCalls, BadFlagWordsAndTargetsAreRefused)
{
    const decode_case cases[] = {
        {"the no-user bit", MREQ_NOUSER, "testfs", -EINVAL},
        {"mandatory locking", MREQ_MANDLOCK, "testfs", -EPERM},
        {"a propagation type with a per-mount flag", MREQ_SHARED | MREQ_NOSUID, nullptr, -EINVAL},
        {"two propagation types", MREQ_SHARED | MREQ_PRIVATE, nullptr, -EINVAL},
        {"a new mount without a type", 0, nullptr, -EINVAL},
        {"a new mount of an unknown type", 0, "nosuchfs", -ENODEV},
        {"a bind without a source", MREQ_BIND, nullptr, -EINVAL},
        {"a move without a source", MREQ_MOVE, nullptr, -EINVAL},
    };
    path p = root_path();
    for (const decode_case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(mount_from_user_strings(nullptr, &p, c.type, c.flags, nullptr), c.result);
        EXPECT_EQ(root->mnt.mnt_flags, MFLAG_RELATIME);
    }
    // Changes of an existing mount need its root, and propagation changes too.
    path below = {&root->mnt, sub};
    for (unsigned long flags : {MREQ_REMOUNT | MREQ_BIND, MREQ_REMOUNT, MREQ_SHARED | MREQ_REC}) {
        SCOPED_TRACE(flags);
        EXPECT_EQ(mount_from_user_strings(nullptr, &below, nullptr, flags, nullptr), -EINVAL);
    }
    // A mount of another namespace cannot be changed.
    root->mnt_ns = nullptr;
    EXPECT_EQ(mount_from_user_strings(nullptr, &p, nullptr, MREQ_REMOUNT | MREQ_BIND, nullptr),
              -EINVAL);
    root->mnt_ns = ns;
    creds.unprivileged();
    EXPECT_EQ(mount_from_user_strings(nullptr, &p, nullptr, MREQ_REMOUNT | MREQ_BIND, nullptr),
              -EPERM);
}

TEST_F(MountCalls, MandatoryLockingIsRefusedWithAWarning)
{
    std::string out;
    host::console_capture capture(&out);
    path p = root_path();
    EXPECT_EQ(mount_from_user_strings(nullptr, &p, "testfs", MREQ_MANDLOCK, nullptr), -EPERM);
    printk(KERN_WARNING "\n");  // the warning has no newline of its own
    EXPECT_NE(out.find("VFS: \"mand\" mount option not supported"), std::string::npos) << out;
}

struct flags_case {
    const char* what;
    unsigned long request;
    u32 before;
    u32 after;
};

// Remount with bind changes only the per-mount flags. A remount that names no access-time
// mode keeps the mount's; naming one replaces it.
TEST_F(MountCalls, ChangingPerMountFlagsKeepsOrReplacesTheAccessTimeMode)
{
    const flags_case cases[] = {
        {"flags only, relative times kept", MREQ_NOSUID | MREQ_NODEV, MFLAG_RELATIME,
         MFLAG_RELATIME | MFLAG_NOSUID | MFLAG_NODEV},
        {"no access times kept", MREQ_NOEXEC, MFLAG_NOATIME, MFLAG_NOATIME | MFLAG_NOEXEC},
        {"no access times requested", MREQ_NOATIME, MFLAG_RELATIME, MFLAG_NOATIME},
        {"strict access times", MREQ_STRICTATIME, MFLAG_RELATIME | MFLAG_NOATIME, 0},
        {"read-only", MREQ_RDONLY, MFLAG_RELATIME, MFLAG_RELATIME | MFLAG_READONLY},
        {"writable again", 0, MFLAG_READONLY | MFLAG_RELATIME, MFLAG_RELATIME},
        {"the legacy magic drops the upper half", MREQ_LEGACY_MAGIC | MREQ_NOSUID, MFLAG_RELATIME,
         MFLAG_RELATIME | MFLAG_NOSUID},
    };
    path p = root_path();
    for (const flags_case& c : cases) {
        SCOPED_TRACE(c.what);
        root->mnt.mnt_flags = c.before | MFLAG_SHARED;
        u64 event = ns->event;
        EXPECT_EQ(mount_from_user_strings(nullptr, &p, nullptr,
                                          c.request | MREQ_REMOUNT | MREQ_BIND, nullptr),
                  0);
        // Bits a user cannot set stay as they were.
        EXPECT_EQ(root->mnt.mnt_flags, c.after | MFLAG_SHARED);
        EXPECT_NE(ns->event, event) << "the namespace did not see the change";
    }
}

struct locked_case {
    const char* what;
    u32 mount_flags;
    u32 new_flags;
    bool allowed;
};

TEST_F(MountCalls, LockedFlagsCannotBeCleared)
{
    const locked_case cases[] = {
        {"nothing locked", MFLAG_READONLY, 0, true},
        {"read-only locked and kept", MFLAG_READONLY | MFLAG_LOCK_READONLY, MFLAG_READONLY, true},
        {"read-only locked and cleared", MFLAG_READONLY | MFLAG_LOCK_READONLY, 0, false},
        {"no devices locked and cleared", MFLAG_NODEV | MFLAG_LOCK_NODEV, 0, false},
        {"no set-id locked and cleared", MFLAG_NOSUID | MFLAG_LOCK_NOSUID, 0, false},
        {"no exec locked and cleared", MFLAG_NOEXEC | MFLAG_LOCK_NOEXEC, 0, false},
        {"access time locked and kept", MFLAG_NOATIME | MFLAG_LOCK_ATIME, MFLAG_NOATIME, true},
        {"access time locked and changed", MFLAG_NOATIME | MFLAG_LOCK_ATIME, MFLAG_RELATIME, false},
    };
    path p = root_path();
    for (const locked_case& c : cases) {
        SCOPED_TRACE(c.what);
        root->mnt.mnt_flags = c.mount_flags;
        EXPECT_EQ(mount_change_allowed(root, c.new_flags), c.allowed);
    }
    // Through the call: refused and unchanged.
    root->mnt.mnt_flags = MFLAG_READONLY | MFLAG_LOCK_READONLY | MFLAG_RELATIME;
    EXPECT_EQ(mount_from_user_strings(nullptr, &p, nullptr, MREQ_REMOUNT | MREQ_BIND, nullptr),
              -EPERM);
    EXPECT_EQ(root->mnt.mnt_flags, MFLAG_READONLY | MFLAG_LOCK_READONLY | MFLAG_RELATIME);
}

TEST_F(MountCalls, AMountWithWritersDoesNotTurnReadOnly)
{
    path p = root_path();
    ASSERT_EQ(mount_get_write_count(&root->mnt), 0);
    EXPECT_EQ(mount_from_user_strings(nullptr, &p, nullptr,
                                      MREQ_REMOUNT | MREQ_BIND | MREQ_RDONLY, nullptr),
              -EBUSY);
    EXPECT_FALSE(root->mnt.mnt_flags & MFLAG_READONLY);
    mount_put_write_count(&root->mnt);
}

// A file system that keeps the data page it is given and then refuses the mount.
struct PageFs {
    static inline char seen[4096];
    static int parse_blob(fs_context* fc, void* data)
    {
        memcpy(seen, data, sizeof(seen));
        return -EIO;
    }
    static constexpr fs_context_ops ops = {.parse_blob = parse_blob};
    static int init(fs_context* fc)
    {
        fc->ops = &ops;
        return 0;
    }
};

// The page is read up to the end of the user range and the rest is zero; a page of which not
// even the first byte can be read is a fault.
TEST_F(MountCalls, TheDataPageEndsWithTheUserRange)
{
    fs_type pagefs{};
    pagefs.name = "pagefs";
    pagefs.init_fs_context = PageFs::init;
    ASSERT_EQ(register_filesystem(&pagefs), 0);
    // The strings and the page in one buffer, the page last, 100 bytes of it below the limit.
    static char user[8192];
    strcpy(user, "pagefs");
    strcpy(user + 16, "/");
    char* data = user + 4096;
    memset(data, 'x', 4096);
    unsigned long saved_limit = get_addr_limit();
    set_addr_limit(reinterpret_cast<unsigned long>(data) + 99);
    memset(PageFs::seen, 0, sizeof(PageFs::seen));
    long ret = sys_mount(nullptr, user + 16, user, 0, data);
    set_addr_limit(saved_limit);
    EXPECT_EQ(ret, -EIO);
    EXPECT_EQ(std::string(PageFs::seen, 100), std::string(100, 'x'));
    EXPECT_EQ(std::string(PageFs::seen + 100, 4096 - 100), std::string(4096 - 100, '\0'));

    host::user_unreadable = data;
    host::user_unreadable_len = 4096;
    EXPECT_EQ(sys_mount(nullptr, user + 16, user, 0, data), -EFAULT);
    host::user_unreadable = nullptr;
    host::user_unreadable_len = 0;
    EXPECT_EQ(unregister_filesystem(&pagefs), 0);
}

// The flag word is judged before the directory is looked up, for both calls.
TEST_F(MountCalls, BadFlagsWinOverABadPath)
{
    EXPECT_EQ(sys_mount(nullptr, "/no/such/dir", "testfs", MREQ_NOUSER, nullptr), -EINVAL);
    EXPECT_EQ(sys_mount(nullptr, "/no/such/dir", "testfs", MREQ_LEGACY_MAGIC | MREQ_BIND, nullptr), -ENOENT)
        << "the magic's upper half is no user bit";
    EXPECT_EQ(sys_umount2("/no/such/dir", 0x10), -EINVAL);
}

TEST_F(MountCalls, UnmountRefusesBadFlagsAndTargets)
{
    EXPECT_EQ(sys_umount2("/", 0x10), -EINVAL);
    struct {
        const char* what;
        dentry* d;
        u32 extra_flags;
        bool other_ns;
    } cases[] = {
        {"not the root of its mount", sub, 0, false},
        {"a locked mount", nullptr, MFLAG_LOCKED, false},
        {"a mount of another namespace", nullptr, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        root->mnt.mnt_flags |= c.extra_flags;
        if (c.other_ns)
            root->mnt_ns = nullptr;
        path p = {mntget(&root->mnt), dget(c.d ? c.d : a->sb.s_root)};
        int count = root->mnt_count;
        EXPECT_EQ(mount_umount_path(&p, 0), -EINVAL);
        EXPECT_EQ(root->mnt_count, count - 1) << "the path's reference was not consumed";
        root->mnt_ns = ns;
        root->mnt.mnt_flags &= ~c.extra_flags;
    }
    creds.unprivileged();
    EXPECT_EQ(sys_umount2("/", 0), -EPERM);
    EXPECT_EQ(sys_umount("/"), -EPERM);
    EXPECT_EQ(sys_pivot_root("/", "/sub"), -EPERM);
}

// A file system a less privileged namespace may see is mounted there only where that
// namespace already sees all of it, no less restricted.
TEST_F(MountCalls, TooRevealingMountsAreRefused)
{
    user_namespace child = {};
    child.parent = &init_user_ns;
    child.level = 1;
    fs_type visible_type{};
    visible_type.name = "visiblefs";
    TestSb* v = new_sb(dev(0, 9), &visible_type);
    v->sb.s_iflags = 0x10 | 0x2 | 0x4;  // visible in user namespaces, no exec, no devices
    u32 flags = MFLAG_NOSUID;

    EXPECT_FALSE(mount_too_revealing_check(&v->sb, &flags)) << "the initial namespace sees all";
    ns->user_ns = &child;
    EXPECT_TRUE(mount_too_revealing_check(&v->sb, &flags)) << "no mount of it is visible yet";

    mount* seen = add_mount(v, v->sb.s_root, "none", MFLAG_LOCK_ATIME | MFLAG_RELATIME, root, sub);
    flags = MFLAG_NOATIME;
    EXPECT_TRUE(mount_too_revealing_check(&v->sb, &flags)) << "a locked access time differs";
    flags = MFLAG_RELATIME;
    EXPECT_FALSE(mount_too_revealing_check(&v->sb, &flags));
    EXPECT_EQ(flags, MFLAG_RELATIME | MFLAG_LOCK_ATIME) << "the visible mount's lock passes on";
    v->sb.s_flags |= SB_RDONLY;
    flags = MFLAG_RELATIME;
    EXPECT_TRUE(mount_too_revealing_check(&v->sb, &flags)) << "writable where it is read-only";
    v->sb.s_flags &= ~SB_RDONLY;
    seen->mnt.mnt_flags = MFLAG_RELATIME;

    TestSb* other = new_sb(dev(0, 10), &visible_type);
    other->sb.s_iflags = 0x10;  // visible, but without the no-exec and no-device marks
    std::string out;
    {
        host::console_capture capture(&out);
        EXPECT_TRUE(mount_too_revealing_check(&other->sb, &flags));
    }
    EXPECT_NE(out.find("Expected s_iflags to contain 0x6"), std::string::npos) << out;
    ns->user_ns = &init_user_ns;
}

TEST_F(MountCalls, MountsOfFileSystemsWithAShortTimeRangeAreReported)
{
    TestSb* t = new_sb(dev(0, 11));
    t->sb.s_time_max = 900000000;  // 1998, well before any clock's now plus thirty years
    dentry* mnt = a->mkdir(a->sb.s_root, "mnt");
    mount* m = add_mount(t, t->sb.s_root, "none", MFLAG_RELATIME, root, mnt);
    path where = {&root->mnt, mnt};
    std::string out;
    {
        host::console_capture capture(&out);
        mount_warn_time_range(&where, &m->mnt);
        m->mnt_ns = nullptr;
        mount_warn_time_range(&where, &m->mnt);
        m->mnt_ns = ns;
        m->mnt.mnt_flags |= MFLAG_READONLY;
        mount_warn_time_range(&where, &m->mnt);  // read-only: nothing to warn about
    }
    EXPECT_EQ(out,
              "testfs filesystem being remounted at /mnt supports timestamps until 1998 "
              "(0x35a4e900)\n"
              "testfs filesystem being mounted at /mnt supports timestamps until 1998 "
              "(0x35a4e900)\n");
}

}  // namespace
}  // namespace varnu
