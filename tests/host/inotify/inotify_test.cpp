// Inotify through its system calls: the records read returns (names padded to 16, merging of
// identical neighbours, buffers too small), watch updates and removal with their last
// record, one-shot watches, cyclic watch descriptors, the argument errors, the limits on
// instances, watches and queued records, poll, the readable-bytes ioctl, the fdinfo lines,
// and failures part-way through that must leave nothing counted or allocated.
#include "notify_fixture.h"

#include <host_cred.h>

#include <varnu/user_namespace.h>

#include <uapi/varnu/inotify.h>
#include <varnu/signal.h>

namespace varnu::watch_test {
namespace {

struct record {
    s32 wd;
    u32 mask;
    u32 cookie;
    u32 len;
    std::string name;  // up to the first zero byte
    bool padded;       // every byte after the name is zero
    bool operator==(const record& o) const
    {
        return wd == o.wd && mask == o.mask && cookie == o.cookie && len == o.len &&
               name == o.name && padded == o.padded;
    }
};

std::ostream& operator<<(std::ostream& os, const record& r)
{
    return os << "{wd " << r.wd << " mask 0x" << std::hex << r.mask << std::dec << " cookie "
              << r.cookie << " len " << r.len << " '" << r.name << "'" << (r.padded ? "" : " unpadded")
              << "}";
}

record rec(s32 wd, u32 mask, std::string name = "", u32 cookie = 0)
{
    u32 len = name.empty() ? 0 : (u32(name.size()) + 16) & ~15u;
    return {wd, mask, cookie, len, name, true};
}

struct InotifyTest : notify_fixture {
    int fd = -1;

    void SetUp() override
    {
        notify_fixture::SetUp();
        if (HasFatalFailure())
            return;
        fd = int(sys_inotify_init1(O_NONBLOCK));
        ASSERT_GE(fd, 0);
    }

    long add(const char* name, u32 mask) { return sys_inotify_add_watch(fd, name, mask); }

    // Reads once with a buffer of `size` bytes: the records, or the error in `err`.
    std::vector<record> read_records(size_t size = 4096, long* err = nullptr)
    {
        std::vector<char> buf(size, char(0x5a));
        long n = sys_read(unsigned(fd), buf.data(), size);
        if (err)
            *err = n < 0 ? n : 0;
        std::vector<record> out;
        if (n < 0)
            return out;
        size_t at = 0;
        while (at + sizeof(inotify_user_record) <= size_t(n)) {
            inotify_user_record h;
            memcpy(&h, buf.data() + at, sizeof h);
            at += sizeof h;
            record r{h.wd, h.mask, h.cookie, h.len, "", true};
            if (h.len) {
                r.name = std::string(buf.data() + at, strnlen(buf.data() + at, h.len));
                for (size_t i = r.name.size(); i < h.len; i++)
                    r.padded &= buf[at + i] == 0;
                r.padded &= r.name.size() < h.len;
            }
            at += h.len;
            out.push_back(r);
        }
        EXPECT_EQ(at, size_t(n)) << "a read ends on a record boundary";
        return out;
    }
};

// An instance belongs to the memory cgroup of the task that made it: it holds a reference on
// the group while it lives, and its records are allocated with that group active (charged to
// it) whichever group the task whose change they report is in.
TEST_F(InotifyTest, RecordsAreChargedToTheCreatorsGroup)
{
    memcg_pair groups;
    ASSERT_TRUE(groups.first && groups.second);
    groups.enter(groups.first);
    unsigned refs = memcg_pair::refs(groups.first);
    int ifd = memcg_pair::as_user([] { return int(sys_inotify_init1(0)); });
    ASSERT_GE(ifd, 0);
    fd_ref f = fd_ref_from_word(__fdget(unsigned(ifd)));
    auto* group = static_cast<notify_group*>(f.file->private_data);
    fdput(f);
    EXPECT_EQ(group->memcg, groups.first);
    EXPECT_EQ(memcg_pair::refs(groups.first), refs + 1);

    groups.enter(groups.second);
    ASSERT_EQ(sys_inotify_add_watch(ifd, "f", FSN_MODIFY), 1);
    host::last_accounted_memcg = nullptr;
    path_event("f", FSN_MODIFY);
    EXPECT_EQ(host::last_accounted_memcg, groups.first);
    EXPECT_EQ(current->active_memcg, nullptr) << "active for the allocation only";

    close_fd(ifd);
    EXPECT_EQ(memcg_pair::refs(groups.first), refs);
}

TEST_F(InotifyTest, NamesArePaddedToSixteenWithAtLeastOneZero)
{
    long wd = add("d", FSN_CREATE);
    ASSERT_EQ(wd, 1);
    const char* names[] = {"abcde", "fifteen-bytes-x", "sixteen-bytes-xy", "a"};
    for (const char* n : names)
        entry_event("d", n, FSN_CREATE);
    std::vector<record> want;
    for (const char* n : names)
        want.push_back(rec(1, FSN_CREATE, n));
    std::vector<record> got = read_records();
    EXPECT_EQ(got, want);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].len, 16u);  // 5 bytes
    EXPECT_EQ(got[1].len, 16u);  // 15 bytes and the terminator
    EXPECT_EQ(got[2].len, 32u);  // 16 bytes
}

TEST_F(InotifyTest, OnlyIdenticalNeighboursMerge)
{
    ASSERT_EQ(add("f", FSN_MODIFY | FSN_ATTRIB), 1);
    ASSERT_EQ(add("d", FSN_CREATE), 2);
    path_event("f", FSN_MODIFY);
    path_event("f", FSN_MODIFY);
    path_event("f", FSN_ATTRIB);
    path_event("f", FSN_MODIFY);
    // Same mask and directory, different names: two records.
    entry_event("d", "x", FSN_CREATE);
    entry_event("d", "y", FSN_CREATE);
    entry_event("d", "y", FSN_CREATE);
    EXPECT_EQ(read_records(), (std::vector<record>{rec(1, FSN_MODIFY), rec(1, FSN_ATTRIB),
                                                   rec(1, FSN_MODIFY), rec(2, FSN_CREATE, "x"),
                                                   rec(2, FSN_CREATE, "y")}));
}

TEST_F(InotifyTest, ReadTakesWholeRecordsThatFit)
{
    ASSERT_EQ(add("d", FSN_CREATE), 1);
    entry_event("d", "first", FSN_CREATE);
    entry_event("d", "second", FSN_CREATE);
    long err = 0;
    EXPECT_TRUE(read_records(31, &err).empty());
    EXPECT_EQ(err, -EINVAL);
    EXPECT_EQ(readable_bytes(fd), 64);
    EXPECT_EQ(read_records(47), (std::vector<record>{rec(1, FSN_CREATE, "first")}));
    EXPECT_EQ(read_records(), (std::vector<record>{rec(1, FSN_CREATE, "second")}));
    read_records(4096, &err);
    EXPECT_EQ(err, -EAGAIN);
}

TEST_F(InotifyTest, PollAndReadableBytesFollowTheQueue)
{
    ASSERT_EQ(add("f", FSN_MODIFY), 1);
    EXPECT_EQ(poll_events(fd), 0);
    EXPECT_EQ(readable_bytes(fd), 0);
    path_event("f", FSN_MODIFY);
    EXPECT_EQ(poll_events(fd), POLLIN | POLLRDNORM);
    EXPECT_EQ(readable_bytes(fd), 16);
    EXPECT_EQ(sys_ioctl(unsigned(fd), 0x5401, 0), -ENOTTY);
    read_records();
    EXPECT_EQ(poll_events(fd), 0);
}

TEST_F(InotifyTest, AddingAgainUpdatesTheSameWatch)
{
    ASSERT_EQ(add("f", FSN_MODIFY), 1);
    // Replaced: modifications are no longer reported.
    EXPECT_EQ(add("f", FSN_ATTRIB), 1);
    path_event("f", FSN_MODIFY);
    path_event("f", FSN_ATTRIB);
    EXPECT_EQ(read_records(), (std::vector<record>{rec(1, FSN_ATTRIB)}));
    // Added to: both.
    EXPECT_EQ(add("f", FSN_MODIFY | INW_MASK_ADD), 1);
    path_event("f", FSN_MODIFY);
    path_event("f", FSN_ATTRIB);
    EXPECT_EQ(read_records(), (std::vector<record>{rec(1, FSN_MODIFY), rec(1, FSN_ATTRIB)}));
    EXPECT_EQ(add("f", FSN_MODIFY | INW_MASK_CREATE), -EEXIST);
    EXPECT_EQ(add("g", FSN_MODIFY | INW_MASK_CREATE), 2);
}

TEST_F(InotifyTest, RemovedWatchesEndWithIgnoredAndNumbersAreNotReusedAtOnce)
{
    ASSERT_EQ(add("f", FSN_MODIFY), 1);
    EXPECT_EQ(sys_inotify_rm_watch(fd, 1), 0);
    EXPECT_EQ(sys_inotify_rm_watch(fd, 1), -EINVAL);
    path_event("f", FSN_MODIFY);
    EXPECT_EQ(read_records(), (std::vector<record>{rec(1, FSN_IGNORED)}));
    EXPECT_EQ(add("f", FSN_MODIFY), 2);
    EXPECT_EQ(add("g", FSN_MODIFY), 3);
}

TEST_F(InotifyTest, OneShotWatchReportsOnceThenEnds)
{
    ASSERT_EQ(add("f", FSN_MODIFY | INW_ONESHOT), 1);
    path_event("f", FSN_MODIFY);
    path_event("f", FSN_MODIFY);
    EXPECT_EQ(read_records(), (std::vector<record>{rec(1, FSN_MODIFY), rec(1, FSN_IGNORED)}));
    EXPECT_EQ(sys_inotify_rm_watch(fd, 1), -EINVAL);
}

TEST_F(InotifyTest, SelfEventsDropTheDirectoryBitAndRenamesKeepTheirCookie)
{
    ASSERT_EQ(add("d", FSN_DELETE_SELF | FSN_MOVED_FROM | FSN_MOVED_TO), 1);
    path_event("d", FSN_DELETE_SELF | FSN_ISDIR);
    entry_event("d", "c", FSN_MOVED_FROM, 7);
    entry_event("d", "e", FSN_MOVED_TO | FSN_ISDIR, 7);
    EXPECT_EQ(read_records(), (std::vector<record>{rec(1, FSN_DELETE_SELF),
                                                   rec(1, FSN_MOVED_FROM, "c", 7),
                                                   rec(1, FSN_MOVED_TO | FSN_ISDIR, "e", 7)}));
}

TEST_F(InotifyTest, ExclUnlinkSkipsEventsThroughRemovedNames)
{
    ASSERT_EQ(add("f", FSN_MODIFY | INW_EXCL_UNLINK), 1);
    ASSERT_EQ(add("g", FSN_MODIFY), 2);
    path pf, pg;
    ASSERT_EQ(kern_path("f", 0, &pf), 0);
    ASSERT_EQ(kern_path("g", 0, &pg), 0);
    ASSERT_EQ(sys_unlink("f"), 0);
    ASSERT_EQ(sys_unlink("g"), 0);
    // Discard what the unlinks themselves reported.
    read_records();
    fsnotify(pf.dentry->d_inode, FSN_MODIFY, &pf, NDATA_PATH, nullptr, 0);
    fsnotify(pg.dentry->d_inode, FSN_MODIFY, &pg, NDATA_PATH, nullptr, 0);
    EXPECT_EQ(read_records(), (std::vector<record>{rec(2, FSN_MODIFY)}));
    path_put(&pf);
    path_put(&pg);
}

struct add_case {
    const char* what;
    const char* name;
    u32 mask;
    long err;
};

const add_case add_refusals[] = {
    {"a bit outside the accepted ones", "f", FSN_MODIFY | 0x1000, -EINVAL},
    {"a permission event", "f", FSN_MODIFY | FSN_OPEN_PERM, -EINVAL},
    {"the children bit", "f", FSN_MODIFY | FSN_ON_CHILD, -EINVAL},
    {"nothing asked for", "f", 0, -EINVAL},
    {"add and create together", "f", FSN_MODIFY | INW_MASK_ADD | INW_MASK_CREATE, -EINVAL},
    {"a directory is required", "f", FSN_MODIFY | INW_ONLYDIR, -ENOTDIR},
    {"no such name", "nothing", FSN_MODIFY, -ENOENT},
};

TEST_F(InotifyTest, AddWatchRefusesBadArguments)
{
    for (const add_case& c : add_refusals)
        EXPECT_EQ(add(c.name, c.mask), c.err) << c.what;
    EXPECT_EQ(sys_inotify_add_watch(99, "f", FSN_MODIFY), -EBADF);
    EXPECT_EQ(sys_inotify_rm_watch(99, 1), -EBADF);
    long other = sys_open("f", O_RDONLY, 0);
    ASSERT_GE(other, 0);
    EXPECT_EQ(sys_inotify_add_watch(int(other), "f", FSN_MODIFY), -EINVAL);
    EXPECT_EQ(sys_inotify_rm_watch(int(other), 1), -EINVAL);
    close_fd(int(other));
    EXPECT_EQ(sys_inotify_init1(O_RDWR), -EINVAL);
    EXPECT_EQ(sys_inotify_init1(0x1), -EINVAL);
    // Reported bits are accepted, and a directory passes ONLYDIR.
    EXPECT_EQ(add("d", FSN_IGNORED | FSN_ISDIR | INW_ONLYDIR), 1);
}

TEST_F(InotifyTest, UnreadableObjectsCannotBeWatched)
{
    ASSERT_EQ(sys_mknod("secret", S_IFREG | 0200, 0), 0);
    host::cred_scope who;
    who.playing.fsuid = make_kuid(current_user_ns(), 1000);
    who.playing.euid = who.playing.fsuid;
    who.unprivileged();
    EXPECT_EQ(add("secret", FSN_MODIFY), -EACCES);
}

TEST_F(InotifyTest, ABlockingReadWithASignalPendingAsksForARestartUnlessRecordsWait)
{
    int blocking = int(sys_inotify_init());
    ASSERT_GE(blocking, 0);
    ASSERT_EQ(sys_inotify_add_watch(blocking, "f", FSN_MODIFY), 1);
    char buf[64];
    set_tsk_sigpending(current);
    EXPECT_EQ(sys_read(unsigned(blocking), buf, sizeof buf), -ERESTARTSYS);
    path_event("f", FSN_MODIFY);
    EXPECT_EQ(sys_read(unsigned(blocking), buf, sizeof buf), 16);
    clear_tsk_sigpending(current);
    close_fd(blocking);
}

// Through the file-system core's own hooks: what a process sees for its directory calls.
TEST_F(InotifyTest, DirectoryCallsReportNamesCookiesAndTheEndOfDeletedFiles)
{
    ASSERT_EQ(add("d", FSN_CREATE | FSN_DELETE | FSN_MOVED_FROM | FSN_MOVED_TO), 1);
    ASSERT_EQ(add("d/c", FSN_DELETE_SELF), 2);
    ASSERT_EQ(sys_mkdir("d/sub", 0755), 0);
    ASSERT_EQ(sys_rename("d/sub", "d/moved"), 0);
    ASSERT_EQ(sys_unlink("d/c"), 0);
    task_work_run_all();
    // Each watch's records in order; how the directory's and the file's interleave is the
    // file-system core's business.
    std::vector<record> dir, file;
    for (const record& r : read_records())
        (r.wd == 1 ? dir : file).push_back(r);
    ASSERT_EQ(dir.size(), 4u) << ::testing::PrintToString(dir);
    EXPECT_NE(dir[1].cookie, 0u);
    EXPECT_EQ(dir, (std::vector<record>{rec(1, FSN_CREATE | FSN_ISDIR, "sub"),
                                        rec(1, FSN_MOVED_FROM | FSN_ISDIR, "sub", dir[1].cookie),
                                        rec(1, FSN_MOVED_TO | FSN_ISDIR, "moved", dir[1].cookie),
                                        rec(1, FSN_DELETE, "c")}));
    // The watched file's last link went and nothing holds its inode: its watch ends.
    EXPECT_EQ(file, (std::vector<record>{rec(2, FSN_DELETE_SELF), rec(2, FSN_IGNORED)}));
}

TEST_F(InotifyTest, UnmountEndsWatchesWithUnmountThenIgnored)
{
    mount_public* other = kern_mount(&ramfs_fs_type);
    ASSERT_FALSE(IS_ERR(other));
    // Named through the working directory, which is for the moment the other instance's root.
    path saved = fs.pwd;
    fs.pwd = {other, other->mnt_root};
    long wd = add(".", FSN_CREATE);
    fs.pwd = saved;
    ASSERT_EQ(wd, 1);
    kern_unmount(other);
    ramfs_fixture::settle();
    EXPECT_EQ(read_records(), (std::vector<record>{rec(1, FSN_UNMOUNT), rec(1, FSN_IGNORED)}));
}

// The limits are the sysctl values at the time of each call; lowering them keeps the cases
// small while taking the same paths as the defaults would.
struct limit_scope {
    int* var;
    int saved;
    limit_scope(int* v, int value) : var(v), saved(*v) { *v = value; }
    ~limit_scope() { *var = saved; }
};

TEST_F(InotifyTest, InstancesAndWatchesAreLimitedPerUser)
{
    {
        // The fixture's instance is the first.
        limit_scope l(&inotify_max_user_instances, 3);
        long a = sys_inotify_init();
        long b = sys_inotify_init();
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        EXPECT_EQ(sys_inotify_init(), -EMFILE);
        close_fd(int(b));
        long c = sys_inotify_init();
        EXPECT_GE(c, 0);
        close_fd(int(a));
        close_fd(int(c));
    }
    limit_scope l(&inotify_max_user_watches, 2);
    EXPECT_EQ(add("f", FSN_MODIFY), 1);
    EXPECT_EQ(add("g", FSN_MODIFY), 2);
    EXPECT_EQ(add("d", FSN_CREATE), -ENOSPC);
    // An update is not a new watch.
    EXPECT_EQ(add("f", FSN_ATTRIB), 1);
    ASSERT_EQ(sys_inotify_rm_watch(fd, 2), 0);
    EXPECT_EQ(add("d", FSN_CREATE), 4);
}

TEST_F(InotifyTest, AFullQueueEndsWithOneOverflowRecord)
{
    limit_scope l(&inotify_max_queued_events, 2);
    int small = int(sys_inotify_init1(O_NONBLOCK));
    ASSERT_GE(small, 0);
    std::swap(fd, small);
    ASSERT_EQ(add("d", FSN_CREATE), 1);
    for (const char* n : {"a", "b", "c", "d", "e"})
        entry_event("d", n, FSN_CREATE);
    EXPECT_EQ(read_records(), (std::vector<record>{rec(1, FSN_CREATE, "a"), rec(1, FSN_CREATE, "b"),
                                                   rec(-1, FSN_Q_OVERFLOW)}));
    // Drained: records are queued again.
    entry_event("d", "f", FSN_CREATE);
    EXPECT_EQ(read_records(), (std::vector<record>{rec(1, FSN_CREATE, "f")}));
    std::swap(fd, small);
    close_fd(small);
}

TEST_F(InotifyTest, ARecordThatCannotBeAllocatedBecomesTheOverflowRecord)
{
    ASSERT_EQ(add("f", FSN_MODIFY), 1);
    path p;
    ASSERT_EQ(kern_path("f", 0, &p), 0);
    host::alloc_fail_after = 0;
    EXPECT_EQ(fsnotify(p.dentry->d_inode, FSN_MODIFY, &p, NDATA_PATH, nullptr, 0), 0);
    host::alloc_fail_after = -1;
    path_put(&p);
    path_event("f", FSN_MODIFY);
    EXPECT_EQ(read_records(), (std::vector<record>{rec(-1, FSN_Q_OVERFLOW), rec(1, FSN_MODIFY)}));
}

TEST_F(InotifyTest, AFaultWhileCopyingLosesOnlyThatRecord)
{
    ASSERT_EQ(add("d", FSN_CREATE), 1);
    entry_event("d", "one", FSN_CREATE);
    entry_event("d", "two", FSN_CREATE);
    entry_event("d", "three", FSN_CREATE);
    // The buffer's second record faults: the read fails, the first record was taken and the
    // faulting one is gone with it.
    static char buf[96];
    host::user_unmapped = buf + 40;
    host::user_unmapped_len = 8;
    EXPECT_EQ(sys_read(unsigned(fd), buf, sizeof buf), -EFAULT);
    host::user_unmapped = nullptr;
    host::user_unmapped_len = 0;
    EXPECT_EQ(read_records(), (std::vector<record>{rec(1, FSN_CREATE, "three")}));
}

TEST_F(InotifyTest, FdinfoShowsEachWatch)
{
    ASSERT_EQ(add("f", FSN_MODIFY | FSN_ATTRIB | INW_ONESHOT), 1);
    inode* in = inode_at("f");
    char want[128];
    snprintf(want, sizeof want, "inotify wd:1 ino:%lx sdev:%x mask:6 ignored_mask:0 ",
             (unsigned long)in->i_ino, unsigned(in->i_sb->s_dev));
    std::string info = fdinfo(fd);
    EXPECT_EQ(info.rfind(want, 0), 0u) << info;
    EXPECT_EQ(info.back(), '\n');
}

TEST_F(InotifyTest, ClosingEndsEveryWatchAndGivesItsCountsBack)
{
    limit_scope watches(&inotify_max_user_watches, 2);
    limit_scope instances(&inotify_max_user_instances, 1);
    ASSERT_EQ(add("f", FSN_MODIFY), 1);
    ASSERT_EQ(add("d", FSN_CREATE), 2);
    inode* f = inode_at("f");
    close_fd(fd);
    fd = int(sys_inotify_init1(O_NONBLOCK));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(f->i_fsnotify_marks, nullptr);
    EXPECT_EQ(f->i_fsnotify_mask, 0u);
    EXPECT_EQ(add("f", FSN_MODIFY), 1);
    EXPECT_EQ(add("d", FSN_CREATE), 2);
}

// Each attempt runs on an instance of its own, closed after a failure: what the attempt
// allocated must all come back. The watch limit set to 1 shows that no failed attempt left a
// watch counted.
TEST_F(InotifyTest, EveryFailedStepOfAddWatchLeavesNothingBehind)
{
    limit_scope watches(&inotify_max_user_watches, 1);
    long wd = -ENOMEM;
    for (long k = 0; k < 64 && wd == -ENOMEM; k++) {
        fill_id_reserve();
        long live = host::alloc_live;
        int other = int(sys_inotify_init1(O_NONBLOCK));
        ASSERT_GE(other, 0);
        host::alloc_fail_after = k;
        wd = sys_inotify_add_watch(other, "f", FSN_MODIFY);
        host::alloc_fail_after = -1;
        if (wd != -ENOMEM) {
            std::swap(fd, other);
            close_fd(other);
            break;
        }
        EXPECT_EQ(inode_at("f")->i_fsnotify_marks, nullptr) << "after " << k;
        close_fd(other);
        ramfs_fixture::settle();
        fill_id_reserve();
        EXPECT_EQ(host::alloc_live, live) << "after " << k << " allocations";
    }
    ASSERT_GT(wd, 0);
    path_event("f", FSN_MODIFY);
    EXPECT_EQ(read_records(), (std::vector<record>{rec(s32(wd), FSN_MODIFY)}));
}

}  // namespace
}  // namespace varnu::watch_test
