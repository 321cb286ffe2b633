// The twelve attribute system calls: what they take from user memory (names, values, sizes,
// flags) and what they refuse, faults on either side, the path and descriptor forms, the id
// mapping of ACL values and the conversion of file capabilities. A refused call changes
// nothing.
#include "attr_fs.h"

#include <host_cred.h>
#include <host_hooks.h>
#include <host_uaccess.h>
#include <host_xattr_standins.h>

#include <cstring>
#include <string>
#include <vector>

#include <varnu/errno.h>
#include <varnu/fdtable.h>
#include <varnu/file.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/task_work.h>
#include <varnu/workqueue.h>
#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/resource.h>

#include "../../../fs/mount.h"

using namespace varnu;
using attr_test::attr_fs;
using attr_test::mem_inode;
using attr_test::REG;

namespace {

// Every path names one test inode; faulting user ranges are cleared again afterwards.
struct SyscallTest : ::testing::Test {
    // Members are initialised in declaration order: `m` is made by `fs`, and `target` reads `m`,
    // so moving either above what it depends on would read a member that is not set yet.
    attr_fs fs;
    mem_inode* m = fs.make(REG);
    mount the_mount{};
    path target{&the_mount.mnt, &m->d};

    void SetUp() override
    {
        the_mount.mnt.mnt_sb = &fs.sb;
        the_mount.mnt.mnt_root = &m->d;
        // The count of 1 is the test's own reference and the baseline TearDown compares with.
        the_mount.mnt_count = 1;
        the_mount.mnt_parent = &the_mount;
        // Path walks end at `target` whatever string is passed, so "/f" in the tests is a filler;
        // a null target makes a walk fail with -ENOENT.
        host::walk_target = &target;
        host::walk_stale_results = 0;
    }
    void TearDown() override
    {
        EXPECT_EQ(the_mount.mnt_writers, 0) << "write access to the mount was not given back";
        EXPECT_EQ(the_mount.mnt_count, 1) << "a mount reference was leaked or dropped twice";
        // The host hooks are globals, while `target` and the faulting buffers live in the fixture
        // or on a test's stack. Left set, they would point at dead memory, and a later test
        // reusing those addresses would see faults.
        host::walk_target = nullptr;
        host::walk_stale_results = 0;
        host::user_unreadable = host::user_unmapped = nullptr;
        host::user_unreadable_len = host::user_unmapped_len = 0;
    }

    // Asks the inode's in-memory list directly, past the system calls and their permission checks.
    // A null buffer of size 0 yields the length, so an empty value (0) counts as present.
    bool has(const char* name) { return get_simple_xattr(&m->xattrs, name, nullptr, 0) >= 0; }
};

TEST_F(SyscallTest, NamesMayBeUpTo255BytesAndNotEmpty)
{
    // 5 + 250 = 255 bytes, the terminating NUL not counted; one more `x` makes 256 and is refused.
    std::string longest = "user." + std::string(250, 'n');
    ASSERT_EQ(longest.size(), 255u);
    EXPECT_EQ(sys_setxattr("/f", longest.c_str(), "v", 1, 0), 0);
    EXPECT_TRUE(has(longest.c_str()));
    std::string too_long = longest + "x";
    EXPECT_EQ(sys_setxattr("/f", too_long.c_str(), "v", 1, 0), -ERANGE);
    EXPECT_FALSE(has(too_long.c_str()));
    EXPECT_EQ(sys_setxattr("/f", "", "v", 1, 0), -ERANGE);
    char buf[4];
    // No attribute of that name exists, so a lookup would give -ENODATA; -ERANGE shows that the
    // name's length is judged first.
    EXPECT_EQ(sys_getxattr("/f", too_long.c_str(), buf, sizeof(buf)), -ERANGE);
    EXPECT_EQ(sys_removexattr("/f", ""), -ERANGE);
}

TEST_F(SyscallTest, BadFlagsSizesAndFaultsChangeNothing)
{
    EXPECT_EQ(sys_setxattr("/f", "user.a", "v", 1, 0x4), -EINVAL);
    EXPECT_EQ(sys_setxattr("/f", "user.a", "v", 1, XATTR_CREATE | XATTR_REPLACE | 0x8), -EINVAL);
    std::vector<char> big(XATTR_SIZE_MAX + 1, 'b');
    EXPECT_EQ(sys_setxattr("/f", "user.a", big.data(), big.size(), 0), -E2BIG);
    EXPECT_EQ(sys_setxattr("/f", "user.a", big.data(), XATTR_SIZE_MAX, 0), 0) << "the limit itself is fine";
    ASSERT_EQ(sys_removexattr("/f", "user.a"), 0);

    // A value whose last byte faults, and a name that faults.
    char value[8] = "1234567";
    // The array holds seven digits and the NUL, so byte 7 is the last of the eight passed. The
    // seven readable bytes before the fault must not end up as a shortened value.
    host::user_unreadable = value + 7;
    host::user_unreadable_len = 1;
    EXPECT_EQ(sys_setxattr("/f", "user.a", value, sizeof(value), 0), -EFAULT);
    char name[] = "user.b";
    // The length of 1 set above still holds, so the range now covers just the fourth character of
    // the name.
    host::user_unreadable = name + 3;
    EXPECT_EQ(sys_setxattr("/f", name, "v", 1, 0), -EFAULT);
    EXPECT_FALSE(has("user.a"));
    EXPECT_FALSE(has("user.b"));
}

TEST_F(SyscallTest, GetCopiesOutOrSaysWhyNot)
{
    ASSERT_EQ(sys_setxattr("/f", "user.a", "value", 5, 0), 0);
    char buf[16] = {};
    EXPECT_EQ(sys_getxattr("/f", "user.a", buf, sizeof(buf)), 5);
    EXPECT_EQ(std::string(buf, 5), "value");
    EXPECT_EQ(sys_getxattr("/f", "user.a", nullptr, 0), 5);
    EXPECT_EQ(sys_getxattr("/f", "user.a", buf, 4), -ERANGE);
    EXPECT_EQ(sys_getxattr("/f", "user.none", buf, sizeof(buf)), -ENODATA);
    // The attribute exists and the buffer is long enough, so -EFAULT comes from copying out: the
    // third of the five bytes cannot be written.
    host::user_unmapped = buf + 2;
    host::user_unmapped_len = 1;
    EXPECT_EQ(sys_getxattr("/f", "user.a", buf, sizeof(buf)), -EFAULT);
}

TEST_F(SyscallTest, AValueLongerThanAnyBufferIsTooBigNotOutOfRange)
{
    // Larger than the system calls would ever store, as a file system might still hold.
    std::vector<char> huge(XATTR_SIZE_MAX + 100, 'h');
    ASSERT_EQ(set_simple_xattr(&m->xattrs, "user.huge", huge.data(), huge.size(), 0), 0);
    std::vector<char> buf(100000);
    // The caller's size picks the error: with 100000 bytes offered a larger buffer would not help,
    // so -E2BIG; with 10 it is the buffer that is short, so -ERANGE.
    EXPECT_EQ(sys_getxattr("/f", "user.huge", buf.data(), buf.size()), -E2BIG);
    EXPECT_EQ(sys_getxattr("/f", "user.huge", buf.data(), 10), -ERANGE);
}

TEST_F(SyscallTest, ListCountsCopiesAndRefuses)
{
    ASSERT_EQ(sys_setxattr("/f", "user.a", "1", 1, 0), 0);
    ASSERT_EQ(sys_setxattr("/f", "user.b", "2", 1, 0), 0);
    char buf[32];
    // Each name takes its 6 characters and a NUL: 2 * 7 = 14. With 13 the call fails as a whole
    // instead of returning the first name.
    EXPECT_EQ(sys_listxattr("/f", nullptr, 0), 14);
    EXPECT_EQ(sys_listxattr("/f", buf, 13), -ERANGE);
    ASSERT_EQ(sys_listxattr("/f", buf, sizeof(buf)), 14);
    // The explicit length is needed because a string built from the bare literal would end at the
    // first NUL.
    EXPECT_EQ(std::string(buf, 14), std::string("user.b\0user.a\0", 14));
    host::user_unmapped = buf;
    host::user_unmapped_len = 1;
    EXPECT_EQ(sys_listxattr("/f", buf, sizeof(buf)), -EFAULT);
}

TEST_F(SyscallTest, AListLongerThanAnyBufferIsTooBig)
{
    // 300 names of 255 bytes: more than 65536 bytes of list.
    for (int i = 0; i < 300; i++) {
        // 5 + 4 + 246 = 255: counting from 1000 keeps the number at four digits, so the names
        // differ but are equally long. With their NULs the list takes 300 * 256 = 76800 bytes,
        // which would fit the 100000-byte buffer and is refused all the same.
        std::string name = "user." + std::to_string(1000 + i) + std::string(246, 'n');
        ASSERT_EQ(set_simple_xattr(&m->xattrs, name.c_str(), "v", 1, 0), 0);
    }
    std::vector<char> buf(100000);
    EXPECT_EQ(sys_listxattr("/f", buf.data(), buf.size()), -E2BIG);
    EXPECT_EQ(sys_listxattr("/f", buf.data(), 1000), -ERANGE);
}

TEST_F(SyscallTest, PathFormsFollowTheFinalLinkOrNot)
{
    char buf[4];
    // The order of the cases matters: lremovexattr takes away what was set before, and `lsetxattr
    // again` puts it back so that removexattr has something to remove.
    struct {
        const char* call;
        long (*run)(char* buf);
        unsigned flags;
    } cases[] = {
        {"setxattr", [](char*) { return sys_setxattr("/f", "user.a", "v", 1, 0); }, WALK_FOLLOW},
        {"lsetxattr", [](char*) { return sys_lsetxattr("/f", "user.a", "v", 1, 0); }, 0},
        {"getxattr", [](char* b) { return sys_getxattr("/f", "user.a", b, 4); }, WALK_FOLLOW},
        {"lgetxattr", [](char* b) { return sys_lgetxattr("/f", "user.a", b, 4); }, 0},
        {"listxattr", [](char* b) { return sys_listxattr("/f", b, 0); }, WALK_FOLLOW},
        {"llistxattr", [](char* b) { return sys_llistxattr("/f", b, 0); }, 0},
        {"lremovexattr", [](char*) { return sys_lremovexattr("/f", "user.a"); }, 0},
        {"lsetxattr again", [](char*) { return sys_lsetxattr("/f", "user.a", "v", 1, 0); }, 0},
        {"removexattr", [](char*) { return sys_removexattr("/f", "user.a"); }, WALK_FOLLOW},
    };
    for (const auto& c : cases) {
        // A marker that matches none of the expected flags, so a form that did not walk at all
        // cannot pass on the flags left by the case before.
        host::walk_flags_seen = 0xdead;
        EXPECT_GE(c.run(buf), 0) << c.call;
        EXPECT_EQ(host::walk_flags_seen, c.flags) << c.call;
    }
    host::walk_target = nullptr;
    EXPECT_EQ(sys_getxattr("/missing", "user.a", buf, sizeof(buf)), -ENOENT);
}

TEST_F(SyscallTest, ChangesNeedWriteAccessToTheMountAndReadsDoNot)
{
    ASSERT_EQ(sys_setxattr("/f", "user.a", "v", 1, 0), 0);
    the_mount.mnt.mnt_flags = MFLAG_READONLY;
    EXPECT_EQ(sys_setxattr("/f", "user.b", "v", 1, 0), -EROFS);
    EXPECT_EQ(sys_lsetxattr("/f", "user.a", "w", 1, 0), -EROFS);
    EXPECT_EQ(sys_removexattr("/f", "user.a"), -EROFS);
    char buf[8];
    EXPECT_EQ(sys_getxattr("/f", "user.a", buf, sizeof(buf)), 1);
    // Also shows that the refused lsetxattr did not put `w` in its place.
    EXPECT_EQ(buf[0], 'v');
    EXPECT_EQ(sys_listxattr("/f", buf, sizeof(buf)), 7);
    EXPECT_FALSE(has("user.b"));
}

TEST_F(SyscallTest, AStaleResultIsTriedOnceMoreWithRevalidation)
{
    // The number of walks that end in a stale result: with 1 the first attempt fails and the
    // second, whose flags are the ones recorded, succeeds.
    host::walk_stale_results = 1;
    EXPECT_EQ(sys_setxattr("/f", "user.a", "v", 1, 0), 0);
    EXPECT_EQ(host::walk_flags_seen, WALK_FOLLOW | WALK_REVAL);
    // Two stale results use up the single retry, so -ESTALE reaches the caller and the attribute
    // stays.
    host::walk_stale_results = 2;
    EXPECT_EQ(sys_removexattr("/f", "user.a"), -ESTALE);
    EXPECT_TRUE(has("user.a"));
}

// ---------------------------------------------------------------------------------------
// ACL values carry ids as the caller's user namespace sees them

std::vector<u8> acl_value(u32 named_uid)
{
    const u32 none = 0xffffffffu;
    struct {
        u16 tag, perm;
        u32 id;
    } entries[] = {{ACL_USER_OBJ, 6, none}, {ACL_USER, 4, named_uid}, {ACL_GROUP_OBJ, 4, none},
                   {ACL_MASK, 4, none}, {ACL_OTHER, 0, none}};
    // A little-endian header holding 2, then 8 bytes an entry (tag, permissions, id): 4 + 5 * 8 =
    // 44 bytes. Writing byte by byte keeps the result independent of the host's byte order.
    std::vector<u8> v = {2, 0, 0, 0};
    for (const auto& e : entries) {
        v.push_back(u8(e.tag));
        v.push_back(u8(e.tag >> 8));
        v.push_back(u8(e.perm));
        v.push_back(u8(e.perm >> 8));
        for (int s = 0; s < 32; s += 8)
            v.push_back(u8(e.id >> s));
    }
    return v;
}

TEST_F(SyscallTest, AclIdsAreMappedFromAndToTheCallersNamespace)
{
    user_namespace child = init_user_ns;
    child.parent = &init_user_ns;
    child.level = 1;
    // One extent: ids 0 to 999 inside stand for 100000 to 100999 outside, so user 5 becomes
    // 100005.
    child.uid_map = {1, {{{0, 100000, 1000}}}};
    child.gid_map = {1, {{{0, 100000, 1000}}}};
    m->vfs.i_uid = {100000};  // owned by the child's root
    m->vfs.i_gid = {100000};
    host::cred_scope who;
    who.playing.user_ns = &child;

    std::vector<u8> value = acl_value(5);
    ASSERT_EQ(sys_setxattr("/f", XATTR_NAME_POSIX_ACL_ACCESS, value.data(), value.size(), 0), 0);
    ASSERT_NE(m->vfs.i_acl, nullptr);
    EXPECT_EQ(m->vfs.i_acl->a_entries[1].e_uid.val, 100005u) << "stored as the kernel id";
    std::vector<u8> back(value.size());
    ASSERT_EQ(sys_getxattr("/f", XATTR_NAME_POSIX_ACL_ACCESS, back.data(), back.size()),
              long(value.size()));
    EXPECT_EQ(back, value) << "shown as the caller's id again";
}

// ---------------------------------------------------------------------------------------
// File capabilities

std::vector<u8> caps_value(u32 revision, size_t size, u32 rootid = 0)
{
    // Five words make the 20 bytes of revision 2; `rootid` is the sixth and gets in just for size
    // 24. `size` must be a multiple of 4 and at most 24, or the loop runs past its arrays.
    std::vector<u8> v(size, 0);
    u32 words[6] = {revision | 1, 0x20, 0x4, 0, 0, rootid};  // effective; permitted 5, inheritable 2
    for (size_t i = 0; i * 4 < size; i++)
        for (int s = 0; s < 4; s++)
            v[i * 4 + size_t(s)] = u8(words[i] >> (8 * s));
    return v;
}

TEST_F(SyscallTest, FileCapabilitiesAreStoredAndShownForTheCallersNamespace)
{
    // Puts the dentry on the inode's alias list, the way from an inode back to a dentry of it.
    hlist_push_front(&m->d.d_alias_link, &m->vfs.i_dentry);
    char buf[32];

    // Revision 2 is stored as written; revision 3 with root 0 is shown as revision 2.
    std::vector<u8> v2 = caps_value(0x02000000, 20);
    ASSERT_EQ(sys_setxattr("/f", XATTR_NAME_CAPS, v2.data(), v2.size(), 0), 0);
    EXPECT_EQ(get_simple_xattr(&m->xattrs, XATTR_NAME_CAPS, nullptr, 0), 20);
    std::vector<u8> v3 = caps_value(0x03000000, 24, 0);
    ASSERT_EQ(sys_setxattr("/f", XATTR_NAME_CAPS, v3.data(), v3.size(), 0), 0);
    EXPECT_EQ(get_simple_xattr(&m->xattrs, XATTR_NAME_CAPS, nullptr, 0), 24);
    // The length reported is that of the converted form, so a caller can size its buffer by it.
    EXPECT_EQ(sys_getxattr("/f", XATTR_NAME_CAPS, nullptr, 0), 20);
    ASSERT_EQ(sys_getxattr("/f", XATTR_NAME_CAPS, buf, sizeof(buf)), 20);
    EXPECT_EQ(std::vector<u8>(buf, buf + 20), v2);
    EXPECT_EQ(sys_getxattr("/f", XATTR_NAME_CAPS, buf, 19), -ERANGE);

    // A value owned by a child namespace's root reads as revision 3 from outside it.
    std::vector<u8> owned = caps_value(0x03000000, 24, 100000);
    ASSERT_EQ(sys_setxattr("/f", XATTR_NAME_CAPS, owned.data(), owned.size(), 0), 0);
    ASSERT_EQ(sys_getxattr("/f", XATTR_NAME_CAPS, buf, sizeof(buf)), 24);
    EXPECT_EQ(std::vector<u8>(buf, buf + 24), owned);

    // Only revisions 2 and 3 with their exact sizes, and only with CAP_SETFCAP.
    for (const auto& bad : {caps_value(0x01000000, 12), caps_value(0x02000000, 24),
                            caps_value(0x03000000, 20), caps_value(0x04000000, 24)})
        EXPECT_EQ(sys_setxattr("/f", XATTR_NAME_CAPS, bad.data(), bad.size(), 0), -EINVAL);
    // Goes straight into the list, since the system call has just refused the same value.
    ASSERT_EQ(set_simple_xattr(&m->xattrs, XATTR_NAME_CAPS, caps_value(0x01000000, 12).data(), 12, 0), 0);
    EXPECT_EQ(sys_getxattr("/f", XATTR_NAME_CAPS, buf, sizeof(buf)), -EINVAL)
        << "a stored revision 1 is not shown";
    host::cred_scope who;
    who.unprivileged();
    // `v2` was accepted above, so the refusal is due to the caller alone.
    EXPECT_EQ(sys_setxattr("/f", XATTR_NAME_CAPS, v2.data(), v2.size(), 0), -EPERM);
    EXPECT_EQ(sys_removexattr("/f", XATTR_NAME_CAPS), -EPERM);
    EXPECT_TRUE(has(XATTR_NAME_CAPS));
}

// ---------------------------------------------------------------------------------------
// The descriptor forms, on a file opened on the test inode

const file_operations plain_fops = {};

struct DescriptorTest : SyscallTest {
    files_table* saved_files = nullptr;
    rlimit saved_nofile{};
    int fd = -1;

    static void SetUpTestSuite()
    {
        // The static local keeps the result, so the caches are set up once per process even if the
        // suite is entered again.
        static bool once = [] {
            workqueue_host_setup();
            files_init();
            files_table_cache_init();
            return dcache_init(8) == 0;
        }();
        ASSERT_TRUE(once);
    }

    void SetUp() override
    {
        SyscallTest::SetUp();
        host::walk_target = nullptr;  // only descriptors name the file here
        m->vfs.i_fop = &plain_fops;
        m->vfs.i_mapping = &m->vfs.i_data;
        m->vfs.i_data.host = &m->vfs;
        saved_nofile = current->signal->rlim[RLIMIT_NOFILE];
        // With a limit of 64 the highest number a descriptor can have is 63, which the
        // bad-descriptor test relies on.
        current->signal->rlim[RLIMIT_NOFILE].rlim_cur = 64;
        saved_files = current->files;
        current->files = alloc_files_table();
        ASSERT_NE(current->files, nullptr);
        filp* f = dentry_open(&target, O_RDONLY, current_cred());
        ASSERT_FALSE(IS_ERR(f));
        fd = get_unused_fd_flags(0);
        ASSERT_GE(fd, 0);
        fd_install(unsigned(fd), f);
    }

    void TearDown() override
    {
        // Closes the file through `current->files`, so it has to run before the saved table is put
        // back.
        exit_task_files(current);
        current->files = saved_files;
        current->signal->rlim[RLIMIT_NOFILE] = saved_nofile;
        // The last reference to a file may be dropped late, by task work, delayed work or an RCU
        // callback. All three are drained before the base TearDown, whose mount count would
        // otherwise still include the file's reference.
        task_work_run_all();
        flush_delayed_fput();
        rcu_barrier();
        SyscallTest::TearDown();
    }
};

TEST_F(DescriptorTest, EachCallWorksOnTheFilesDentry)
{
    char buf[16];
    ASSERT_EQ(sys_fsetxattr(fd, "user.a", "value", 5, 0), 0);
    EXPECT_EQ(sys_fgetxattr(fd, "user.a", buf, sizeof(buf)), 5);
    EXPECT_EQ(std::string(buf, 5), "value");
    EXPECT_EQ(sys_flistxattr(fd, buf, sizeof(buf)), 7);
    EXPECT_EQ(sys_fremovexattr(fd, "user.a"), 0);
    EXPECT_EQ(sys_fgetxattr(fd, "user.a", buf, sizeof(buf)), -ENODATA);
    // A write-opened descriptor is not needed: attributes are no file data.
    the_mount.mnt.mnt_flags = MFLAG_READONLY;
    EXPECT_EQ(sys_fsetxattr(fd, "user.b", "v", 1, 0), -EROFS);
    // `user.b` does not exist, yet the answer is -EROFS and not -ENODATA: write access to the
    // mount is asked for first, at the time of the call and not of the open.
    EXPECT_EQ(sys_fremovexattr(fd, "user.b"), -EROFS);
    EXPECT_FALSE(has("user.b"));
}

TEST_F(DescriptorTest, ANumberThatNamesNoFileIsABadDescriptor)
{
    char buf[4];
    // A free number next to the open one, the last number under the limit, and one that is no
    // descriptor number at all.
    for (int bad : {fd + 1, 63, -1}) {
        EXPECT_EQ(sys_fsetxattr(bad, "user.a", "v", 1, 0), -EBADF);
        EXPECT_EQ(sys_fgetxattr(bad, "user.a", buf, sizeof(buf)), -EBADF);
        EXPECT_EQ(sys_flistxattr(bad, buf, sizeof(buf)), -EBADF);
        EXPECT_EQ(sys_fremovexattr(bad, "user.a"), -EBADF);
    }
    EXPECT_FALSE(has("user.a"));
}

}  // namespace
