// Fanotify through its system calls: the init and mark argument rules, records with an open
// descriptor of the object (merged per object however far apart), inode, mount and
// superblock marks, ignored masks, removal and flushing, the mark and group limits (a group
// holds exactly its mark limit), the overflow record, the readable-bytes ioctl, poll, write
// and the fdinfo lines.
#include "../inotify/notify_fixture.h"

#include <host_cred.h>
#include <host_hooks.h>

#include <uapi/varnu/fanotify.h>
#include <varnu/exportfs.h>
#include <varnu/pid.h>
#include <varnu/super.h>

#include "../../../fs/mount.h"

namespace varnu::watch_test {
namespace {

// What a test compares of one record. The descriptor's number depends on what else is open, so the
// inode number of the file behind it stands in for it.
struct event {
    u64 mask;
    bool has_fd;
    u32 ino;  // of the descriptor's file, 0 without one
    int pid;
    bool operator==(const event& o) const
    {
        return mask == o.mask && has_fd == o.has_fd && ino == o.ino && pid == o.pid;
    }
};

std::ostream& operator<<(std::ostream& os, const event& e)
{
    // The stream goes back to decimal after the mask, or the inode number and pid would print in
    // hex.
    return os << "{mask 0x" << std::hex << e.mask << std::dec << (e.has_fd ? " fd" : " no fd")
              << " ino " << e.ino << " pid " << e.pid << "}";
}

// Gives each test one group in `fd`. It is non-blocking, so reading an empty queue returns -EAGAIN
// where it would otherwise sleep and hang the test.
struct FanotifyTest : notify_fixture {
    int fd = -1;

    void SetUp() override
    {
        notify_fixture::SetUp();
        // A fatal assertion in the base `SetUp` returns only from that function, so its failure
        // has to be checked here before going on.
        if (HasFatalFailure())
            return;
        fd = int(sys_fanotify_init(FANI_NONBLOCK, O_RDONLY));
        ASSERT_GE(fd, 0);
    }

    // The call takes the 64-bit mask as two words, high one first: `1ull << 32 | FSN_MODIFY` goes
    // in as 1 and `FSN_MODIFY`. With a null `name` the object marked is the open file `dfd`.
    long mark(unsigned flags, u64 mask, const char* name, int dfd = AT_FDCWD)
    {
        return sys_fanotify_mark(fd, flags, u32(mask >> 32), u32(mask), dfd, name);
    }

    // Reaches the group through the open file's private data. The file reference is given back
    // before returning, so the pointer is good only while `fd` stays open.
    notify_group* group()
    {
        fd_ref f = fd_ref_from_word(__fdget(unsigned(fd)));
        auto* g = static_cast<notify_group*>(f.file->private_data);
        fdput(f);
        return g;
    }

    // The thread group's id, which is what the records are expected to carry as their pid, not the
    // id of a single thread.
    static int me() { return pid_vnr(get_task_pid_noref()); }
    // The reference is dropped before the pointer is returned, so the result relies on the current
    // task keeping its own pid alive.
    static pid* get_task_pid_noref()
    {
        pid* p = get_task_pid(current, PIDTYPE_TGID);
        put_pid(p);
        return p;
    }

    // Builds the expected record for an event on `name`. A null name means a record without a
    // descriptor, such as the overflow record, with inode number 0.
    event ev(u64 mask, const char* name)
    {
        return {mask, name != nullptr, name ? inode_at(name)->i_ino : 0, me()};
    }

    // One read: the records it returned (their descriptors closed), or the error in err.
    std::vector<event> read_events(size_t size = 4096, long* err = nullptr)
    {
        std::vector<char> buf(size);
        long n = sys_read(unsigned(fd), buf.data(), size);
        if (err)
            *err = n < 0 ? n : 0;
        std::vector<event> out;
        size_t at = 0;
        // Steps through the buffer by each record's own length. A failed read gives a negative
        // `n`, which skips the loop and leaves the list empty.
        while (n > 0 && at + sizeof(fanotify_metadata_rec) <= size_t(n)) {
            fanotify_metadata_rec m;
            memcpy(&m, buf.data() + at, sizeof m);
            // These checks hold for descriptor records only: one with an identifier is longer than
            // its metadata, so the identifier test parses its buffer itself.
            EXPECT_EQ(m.vers, FANR_VERSION);
            EXPECT_EQ(m.meta_len, FANR_META_LEN);
            EXPECT_EQ(m.total_len, FANR_META_LEN);
            event e{m.mask, m.fd >= 0, 0, m.pid};
            if (m.fd >= 0) {
                // The read installed this descriptor in the caller's own table. It is looked up
                // for its inode and then closed, or each record read would leave one more file
                // open.
                fd_ref f = fd_ref_from_word(__fdget(unsigned(m.fd)));
                EXPECT_NE(f.file, nullptr);
                if (f.file) {
                    e.ino = f.file->f_inode->i_ino;
                    // A file opened for a record must not raise events itself, otherwise the
                    // reader's use of it would queue further records.
                    EXPECT_TRUE(f.file->f_mode & FM_NONOTIFY);
                    fdput(f);
                }
                close_fd(m.fd);
            } else {
                EXPECT_EQ(m.fd, FANR_NO_FD);
            }
            at += m.total_len;
            out.push_back(e);
        }
        // The lengths must add up to exactly what the read returned, so a cut-off record or stray
        // bytes at the end fail here.
        EXPECT_EQ(n < 0 ? 0 : size_t(n), at);
        return out;
    }
};

struct init_case {
    const char* what;
    unsigned flags;
    unsigned event_f_flags;
};

// Each row breaks one rule with the rest valid, so the refusal points at that rule. Access mode 3
// sets both access bits and is none of `O_RDONLY`, `O_WRONLY` and `O_RDWR` (0, 1 and 2).
const init_case init_refusals[] = {
    {"an unknown init flag", 0x40, O_RDONLY},
    {"access mode 3", 0, 3},
    {"an event file flag outside the accepted ones", 0, O_RDONLY | O_CREAT},
    {"identifiers with the content class", FANI_REPORT_FID | FANI_CLASS_CONTENT, O_RDONLY},
    {"both content classes", FANI_CLASS_CONTENT | FANI_CLASS_PRE_CONTENT, O_RDONLY},
};

// A group belongs to the memory cgroup of the task that made it: it holds a reference on the
// group while it lives, and its records are allocated with that group active (charged to it)
// whichever group the task whose access they report is in.
TEST_F(FanotifyTest, RecordsAreChargedToTheCreatorsGroup)
{
    memcg_pair groups;
    ASSERT_TRUE(groups.first && groups.second);
    groups.enter(groups.first);
    // The baseline is taken before the new group exists: the count must be one higher while the
    // group lives and back at this value once it is closed.
    unsigned refs = memcg_pair::refs(groups.first);
    close_fd(fd);  // the fixture's, made in the root group
    fd = memcg_pair::as_user([] { return int(sys_fanotify_init(FANI_NONBLOCK, O_RDONLY)); });
    ASSERT_GE(fd, 0);
    EXPECT_EQ(group()->memcg, groups.first);
    EXPECT_EQ(memcg_pair::refs(groups.first), refs + 1);

    // The task moves to the second group before the event, so the creator's group and the group of
    // the task causing the event differ and the charge shows which one was used.
    groups.enter(groups.second);
    ASSERT_EQ(mark(FANM_ADD, FSN_MODIFY, "f"), 0);
    // Cleared first, so a value left by an earlier allocation cannot satisfy the check below.
    host::last_accounted_memcg = nullptr;
    path_event("f", FSN_MODIFY);
    EXPECT_EQ(host::last_accounted_memcg, groups.first);
    EXPECT_EQ(current->active_memcg, nullptr) << "active for the allocation only";
    EXPECT_EQ(read_events().size(), 1u);

    close_fd(fd);
    fd = -1;
    EXPECT_EQ(memcg_pair::refs(groups.first), refs);
}

TEST_F(FanotifyTest, InitRefusesBadFlagsAndUnprivilegedCallers)
{
    for (const init_case& c : init_refusals)
        EXPECT_EQ(sys_fanotify_init(c.flags, c.event_f_flags), -EINVAL) << c.what;
    // The bad flags are tried while the caller is still privileged. The call below has valid
    // arguments, so its -EPERM can come only from the credentials.
    host::cred_scope who;
    who.unprivileged();
    EXPECT_EQ(sys_fanotify_init(0, O_RDONLY), -EPERM);
}

struct class_case {
    unsigned flags;
    u32 priority;
    u32 max_events;
    u32 max_marks;
};

// The class alone sets the priority, 0 to 2. Each unlimited flag lifts just its own limit, to the
// largest u32, and leaves the other at its default.
const class_case classes[] = {
    {0, 0, FANOTIFY_QUEUE_LIMIT, FANOTIFY_MARK_LIMIT},
    {FANI_CLASS_CONTENT, 1, FANOTIFY_QUEUE_LIMIT, FANOTIFY_MARK_LIMIT},
    {FANI_CLASS_PRE_CONTENT, 2, FANOTIFY_QUEUE_LIMIT, FANOTIFY_MARK_LIMIT},
    {FANI_UNLIMITED_QUEUE, 0, 0xffffffff, FANOTIFY_MARK_LIMIT},
    {FANI_UNLIMITED_MARKS | FANI_CLASS_CONTENT, 1, FANOTIFY_QUEUE_LIMIT, 0xffffffff},
};

TEST_F(FanotifyTest, ClassesSetThePriorityAndTheUnlimitedFlagsLiftTheLimits)
{
    for (const class_case& c : classes) {
        int g = int(sys_fanotify_init(c.flags, O_RDONLY));
        ASSERT_GE(g, 0) << c.flags;
        // `group()` looks only at `fd`, so the new group is swapped in for the checks. These are
        // non-fatal, so the swap back is always reached and `close_fd` gets the new group, not the
        // fixture's.
        std::swap(fd, g);
        EXPECT_EQ(group()->priority, c.priority) << c.flags;
        EXPECT_EQ(group()->max_events, c.max_events) << c.flags;
        EXPECT_EQ(group()->fanotify_data.max_marks, c.max_marks) << c.flags;
        std::swap(fd, g);
        close_fd(g);
    }
}

struct mark_case {
    const char* what;
    unsigned flags;
    u64 mask;
    const char* name;
    long err;
};

// Every row is refused and so leaves no mark behind; the last row depends on that, as `f` must
// still be unmarked. The two -ENOENT rows differ in origin: one name does not exist, the other
// exists but has no mark to remove.
const mark_case mark_refusals[] = {
    {"a high mask word", FANM_ADD, 1ull << 32 | FSN_MODIFY, "f", -EINVAL},
    {"a flag past the last", FANM_ADD | 0x200, FSN_MODIFY, "f", -EINVAL},
    {"mount and file system together", FANM_ADD | FANM_MOUNT | FANM_FILESYSTEM, FSN_MODIFY, "f", -EINVAL},
    {"no action", 0, FSN_MODIFY, "f", -EINVAL},
    {"add and remove", FANM_ADD | FANM_REMOVE, FSN_MODIFY, "f", -EINVAL},
    {"add with an empty mask", FANM_ADD, 0, "f", -EINVAL},
    {"flush with another flag", FANM_FLUSH | FANM_ONLYDIR, 0, "f", -EINVAL},
    {"a mask bit outside the accepted ones", FANM_ADD, FSN_MODIFY | FSN_UNMOUNT, "f", -EINVAL},
    {"a permission event", FANM_ADD, FSN_OPEN_PERM, "f", -EINVAL},
    {"an inode event without identifiers", FANM_ADD, FSN_CREATE, "d", -EINVAL},
    {"a directory is required", FANM_ADD | FANM_ONLYDIR, FSN_MODIFY, "f", -ENOTDIR},
    {"no such name", FANM_ADD, FSN_MODIFY, "nothing", -ENOENT},
    {"removing what was never marked", FANM_REMOVE, FSN_MODIFY, "f", -ENOENT},
};

TEST_F(FanotifyTest, MarkRefusesBadArguments)
{
    for (const mark_case& c : mark_refusals)
        EXPECT_EQ(mark(c.flags, c.mask, c.name), c.err) << c.what;
    // A number that is not open gives -EBADF, while an open file that is not a fanotify group, as
    // below, gives -EINVAL.
    EXPECT_EQ(sys_fanotify_mark(99, FANM_ADD, 0, FSN_MODIFY, AT_FDCWD, "f"), -EBADF);
    long other = sys_open("f", O_RDONLY, 0);
    ASSERT_GE(other, 0);
    EXPECT_EQ(sys_fanotify_mark(int(other), FANM_ADD, 0, FSN_MODIFY, AT_FDCWD, "f"), -EINVAL);
    // Without a path the object is the file at dfd.
    EXPECT_EQ(mark(FANM_ADD, FSN_MODIFY, nullptr, 99), -EBADF);
    // `other` is the regular file `f`, so asking for a directory fails; the same call without that
    // flag marks it.
    EXPECT_EQ(mark(FANM_ADD | FANM_ONLYDIR, FSN_MODIFY, nullptr, int(other)), -ENOTDIR);
    EXPECT_EQ(mark(FANM_ADD, FSN_MODIFY, nullptr, int(other)), 0);
    close_fd(int(other));

    long fid = sys_fanotify_init(FANI_REPORT_FID | FANI_NONBLOCK, O_RDONLY);
    ASSERT_GE(fid, 0);
    // An identifier group may ask for entry events such as create, but not on a mount mark: these
    // events carry no path, so there is no mount to match them against.
    EXPECT_EQ(sys_fanotify_mark(int(fid), FANM_ADD | FANM_MOUNT, 0, FSN_CREATE, AT_FDCWD, "d"),
              -EINVAL);
    // ramfs has no file-system identifier to report.
    EXPECT_EQ(sys_fanotify_mark(int(fid), FANM_ADD, 0, FSN_CREATE, AT_FDCWD, "d"), -ENODEV);
    close_fd(int(fid));
}

TEST_F(FanotifyTest, RecordsCarryADescriptorAndMergePerObject)
{
    ASSERT_EQ(mark(FANM_ADD, FSN_MODIFY | FSN_CLOSE_WRITE, "f"), 0);
    ASSERT_EQ(mark(FANM_ADD, FSN_MODIFY, "g"), 0);
    // The record for `g` is queued between the first event on `f` and the ten later ones. Those
    // still merge into the first record, which keeps its place at the head and gathers both mask
    // bits, so twelve path events leave two records.
    path_event("f", FSN_MODIFY);
    path_event("g", FSN_MODIFY);
    for (int i = 0; i < 9; i++)
        path_event("f", FSN_MODIFY);
    path_event("f", FSN_CLOSE_WRITE);
    // The classic reader is handed descriptors: events without a path are not for it.
    fsnotify(inode_at("f"), FSN_MODIFY, inode_at("f"), NDATA_INODE, nullptr, 0);
    EXPECT_EQ(readable_bytes(fd), 2 * FANR_META_LEN);
    EXPECT_EQ(read_events(), (std::vector<event>{ev(FSN_MODIFY | FSN_CLOSE_WRITE, "f"),
                                                 ev(FSN_MODIFY, "g")}));
}

TEST_F(FanotifyTest, ReadTakesWholeRecordsThatFit)
{
    ASSERT_EQ(mark(FANM_ADD, FSN_MODIFY, "f"), 0);
    ASSERT_EQ(mark(FANM_ADD, FSN_MODIFY, "g"), 0);
    path_event("f", FSN_MODIFY);
    path_event("g", FSN_MODIFY);
    long err = 0;
    // One byte short of a record is an error, not an empty read, and the record stays queued for
    // the next read.
    EXPECT_TRUE(read_events(FANR_META_LEN - 1, &err).empty());
    EXPECT_EQ(err, -EINVAL);
    // Eight spare bytes do not hold a second record, so only the first is returned and `g` waits
    // for the next call.
    EXPECT_EQ(read_events(FANR_META_LEN + 8), (std::vector<event>{ev(FSN_MODIFY, "f")}));
    EXPECT_EQ(read_events(), (std::vector<event>{ev(FSN_MODIFY, "g")}));
    read_events(4096, &err);
    EXPECT_EQ(err, -EAGAIN);
}

TEST_F(FanotifyTest, AFaultWhileCopyingGivesTheDescriptorBack)
{
    ASSERT_EQ(mark(FANM_ADD, FSN_MODIFY, "f"), 0);
    // New descriptors take the lowest free number. Opening and closing a file finds out which one
    // that is, and getting the same number after the failed read shows that none was left in use.
    long lowest = sys_open("g", O_RDONLY, 0);
    ASSERT_GE(lowest, 0);
    close_fd(int(lowest));
    path_event("f", FSN_MODIFY);
    static char buf[64];
    // Makes the host treat the buffer as unmapped, so the read fails at the copy to the user,
    // after the record has been taken off the queue. Both variables are reset right after the read
    // so that later copies work.
    host::user_unmapped = buf;
    host::user_unmapped_len = sizeof buf;
    EXPECT_EQ(sys_read(unsigned(fd), buf, sizeof buf), -EFAULT);
    host::user_unmapped = nullptr;
    host::user_unmapped_len = 0;
    // The descriptor the record would have carried is free again, and the record is gone.
    long again = sys_open("g", O_RDONLY, 0);
    EXPECT_EQ(again, lowest);
    close_fd(int(again));
    long err = 0;
    read_events(4096, &err);
    EXPECT_EQ(err, -EAGAIN);
}

TEST_F(FanotifyTest, DirectoriesReportOnlyWhenAskedAndChildrenOnlyToInodeMarks)
{
    ASSERT_EQ(mark(FANM_ADD, FSN_OPEN, "d"), 0);
    // The mark lacks `FSN_ISDIR`, so an open of the directory itself is dropped although the open
    // bit matches.
    path_event("d", FSN_OPEN | FSN_ISDIR);
    EXPECT_TRUE(read_events().empty());
    ASSERT_EQ(mark(FANM_ADD, FSN_OPEN | FSN_ISDIR | FSN_ON_CHILD, "d"), 0);
    path_event("d", FSN_OPEN | FSN_ISDIR);
    // `FSN_ISDIR` lets the event through but is not part of the mask a descriptor reader gets.
    EXPECT_EQ(read_events(), (std::vector<event>{ev(FSN_OPEN, "d")}));

    // A child's event passed up to the directory, as the parent hook sends it.
    path pc;
    ASSERT_EQ(kern_path("d/c", 0, &pc), 0);
    hashed_name name = {1, 0, "c"};
    // The event goes to the directory's inode but carries the child's path, so the record's
    // descriptor is for `d/c` and not for `d`.
    fsnotify(inode_at("d"), FSN_OPEN | FSN_ON_CHILD, &pc, NDATA_PATH, &name, 0);
    EXPECT_EQ(read_events(), (std::vector<event>{ev(FSN_OPEN, "d/c")}));
    // A mount mark does not take the children's events through their directory.
    ASSERT_EQ(mark(FANM_REMOVE, FSN_OPEN | FSN_ISDIR | FSN_ON_CHILD, "d"), 0);
    ASSERT_EQ(mark(FANM_ADD | FANM_MOUNT, FSN_OPEN, "d"), 0);
    // The child does lie on the marked mount, so the event is dropped for its `FSN_ON_CHILD` bit
    // and not for its path.
    fsnotify(inode_at("d"), FSN_OPEN | FSN_ON_CHILD, &pc, NDATA_PATH, &name, 0);
    EXPECT_TRUE(read_events().empty());
    path_put(&pc);
}

TEST_F(FanotifyTest, MountMarksSeeOneMountAndSuperblockMarksSeeAll)
{
    mount* other = mount_clone(real_mount(mnt), root, MCOPY_PRIVATE);
    ASSERT_FALSE(IS_ERR(other));
    path pf;
    ASSERT_EQ(kern_path("f", 0, &pf), 0);
    // The same dentry seen through the cloned mount, so only the mount differs between the two
    // events. This path takes no references of its own; that is why only `pf` is put at the end.
    path through_other = {&other->mnt, pf.dentry};

    ASSERT_EQ(mark(FANM_ADD | FANM_MOUNT, FSN_MODIFY, "f"), 0);
    fsnotify(pf.dentry->d_inode, FSN_MODIFY, &pf, NDATA_PATH, nullptr, 0);
    fsnotify(pf.dentry->d_inode, FSN_MODIFY, &through_other, NDATA_PATH, nullptr, 0);
    EXPECT_EQ(read_events(), (std::vector<event>{ev(FSN_MODIFY, "f")}));

    // The mount mark has to go first, or it would also match the event on the first mount and the
    // result would no longer show what the superblock mark does alone.
    ASSERT_EQ(mark(FANM_FLUSH | FANM_MOUNT, 0, "f"), 0);
    ASSERT_EQ(mark(FANM_ADD | FANM_FILESYSTEM, FSN_MODIFY, "f"), 0);
    fsnotify(pf.dentry->d_inode, FSN_MODIFY, &pf, NDATA_PATH, nullptr, 0);
    fsnotify(pf.dentry->d_inode, FSN_MODIFY, &through_other, NDATA_PATH, nullptr, 0);
    // Two records: they differ in their mount.
    EXPECT_EQ(read_events(), (std::vector<event>{ev(FSN_MODIFY, "f"), ev(FSN_MODIFY, "f")}));
    path_put(&pf);
    ASSERT_EQ(mark(FANM_FLUSH | FANM_FILESYSTEM, 0, "f"), 0);
    // Both records have been read by now, so none still holds a path on the clone. Its cleanup is
    // deferred and is run here, before the test ends.
    mntput(&other->mnt);
    flush_deferred_mount_cleanups();
}

TEST_F(FanotifyTest, IgnoredMasksSuppressUntilAModification)
{
    ASSERT_EQ(mark(FANM_ADD | FANM_MOUNT, FSN_OPEN | FSN_MODIFY, "f"), 0);
    // The ignored mask sits on the inode's mark while the mask asking for opens sits on the
    // mount's. The two are weighed together, so the inode's mark silences what the mount's would
    // report.
    ASSERT_EQ(mark(FANM_ADD | FANM_IGNORED_MASK, FSN_OPEN, "f"), 0);
    path_event("f", FSN_OPEN);
    EXPECT_TRUE(read_events().empty());
    // A modification clears an ignored mask that does not survive it.
    path_event("f", FSN_MODIFY);
    path_event("f", FSN_OPEN);
    // The modification itself is reported and the open after it joins the same record, since both
    // concern the same object.
    EXPECT_EQ(read_events(), (std::vector<event>{ev(FSN_MODIFY | FSN_OPEN, "f")}));

    // With the surviving flag the modification leaves the ignored mask in place, so the second
    // open stays silent.
    ASSERT_EQ(mark(FANM_ADD | FANM_IGNORED_MASK | FANM_IGNORED_SURV_MODIFY, FSN_OPEN, "f"), 0);
    path_event("f", FSN_MODIFY);
    path_event("f", FSN_OPEN);
    EXPECT_EQ(read_events(), (std::vector<event>{ev(FSN_MODIFY, "f")}));
}

TEST_F(FanotifyTest, IgnoredMaskOnAFileOpenForWritingIsSkippedUnlessItSurvives)
{
    long w = sys_open("f", O_WRONLY, 0);
    ASSERT_GE(w, 0);
    // The call succeeds but adds no mark: with a writer present the next write would clear the
    // mask at once. Only the fdinfo text shows that nothing was added.
    EXPECT_EQ(mark(FANM_ADD | FANM_IGNORED_MASK, FSN_OPEN, "f"), 0);
    EXPECT_EQ(fdinfo(fd).find("fanotify ino:"), std::string::npos) << fdinfo(fd);
    EXPECT_EQ(mark(FANM_ADD | FANM_IGNORED_MASK | FANM_IGNORED_SURV_MODIFY, FSN_OPEN, "f"), 0);
    // The fdinfo values are in hex: 20 is `FSN_OPEN`, held in the ignored mask only, so the
    // ordinary mask stays 0.
    EXPECT_NE(fdinfo(fd).find("mflags:40 mask:0 ignored_mask:20 "), std::string::npos) << fdinfo(fd);
    close_fd(int(w));
}

TEST_F(FanotifyTest, RemovingTheLastBitsEndsTheMark)
{
    ASSERT_EQ(mark(FANM_ADD, FSN_MODIFY | FSN_OPEN, "f"), 0);
    // Taking away one of two bits keeps the mark with the other. Once the last bit is gone the
    // mark is gone too, so a further removal finds nothing and returns -ENOENT.
    ASSERT_EQ(mark(FANM_REMOVE, FSN_OPEN, "f"), 0);
    path_event("f", FSN_OPEN);
    path_event("f", FSN_MODIFY);
    EXPECT_EQ(read_events(), (std::vector<event>{ev(FSN_MODIFY, "f")}));
    ASSERT_EQ(mark(FANM_REMOVE, FSN_MODIFY, "f"), 0);
    EXPECT_EQ(mark(FANM_REMOVE, FSN_MODIFY, "f"), -ENOENT);
    path_event("f", FSN_MODIFY);
    EXPECT_TRUE(read_events().empty());
    // The inode's combined mask must be worked out again when a mark goes, or the inode would
    // still look watched.
    EXPECT_EQ(inode_at("f")->i_fsnotify_mask, 0u);
}

TEST_F(FanotifyTest, FlushRemovesOnlyMarksOfItsKind)
{
    ASSERT_EQ(mark(FANM_ADD, FSN_MODIFY, "f"), 0);
    ASSERT_EQ(mark(FANM_ADD, FSN_MODIFY, "g"), 0);
    ASSERT_EQ(mark(FANM_ADD | FANM_MOUNT, FSN_OPEN, "f"), 0);
    // A flush without a mount or file system flag takes all inode marks of the group, the one on
    // `g` too, though the path names `f`.
    ASSERT_EQ(mark(FANM_FLUSH, 0, "f"), 0);
    std::string info = fdinfo(fd);
    EXPECT_EQ(info.find("fanotify ino:"), std::string::npos) << info;
    EXPECT_NE(info.find("fanotify mnt_id:"), std::string::npos) << info;
}

// A new mark is refused only once the count is already above the limit: a group holds one
// mark past it.
TEST_F(FanotifyTest, AGroupHoldsOneMarkPastItsLimit)
{
    // With the limit at 2, the third mark finds a count of 2, which is not above the limit, and
    // fits; the fourth finds 3 and is refused. Removing the mark on `g` below brings the count
    // back to 2, so `d/c` then fits.
    group()->fanotify_data.max_marks = 2;
    EXPECT_EQ(mark(FANM_ADD, FSN_MODIFY, "f"), 0);
    EXPECT_EQ(mark(FANM_ADD, FSN_MODIFY, "g"), 0);
    EXPECT_EQ(mark(FANM_ADD, FSN_MODIFY, "d"), 0);
    EXPECT_EQ(mark(FANM_ADD, FSN_MODIFY, "d/c"), -ENOSPC);
    // More bits on a mark it holds are no new mark.
    EXPECT_EQ(mark(FANM_ADD, FSN_OPEN, "f"), 0);
    ASSERT_EQ(mark(FANM_REMOVE, FSN_MODIFY, "g"), 0);
    EXPECT_EQ(mark(FANM_ADD, FSN_MODIFY, "d/c"), 0);
}

// The default limit itself: 8193 marks fit, the 8194th is refused.
TEST_F(FanotifyTest, TheDefaultMarkLimitIs8192)
{
    EXPECT_EQ(group()->fanotify_data.max_marks, FANOTIFY_MARK_LIMIT);
    ASSERT_EQ(sys_mkdir("many", 0755), 0);
    char name[32];
    // Runs `i` from 0 to 8193: the passes 0 to 8192 add the 8193 marks that fit, and the last one
    // must fail.
    for (u32 i = 0; i <= FANOTIFY_MARK_LIMIT + 1; i++) {
        snprintf(name, sizeof name, "many/%u", i);
        ASSERT_EQ(sys_mknod(name, S_IFREG | 0644, 0), 0);
        long want = i <= FANOTIFY_MARK_LIMIT ? 0 : -ENOSPC;
        ASSERT_EQ(mark(FANM_ADD, FSN_MODIFY, name), want) << name;
    }
}

TEST_F(FanotifyTest, AFullQueueEndsWithTheCreatorsOverflowRecord)
{
    // Three different files, so nothing merges. The first event fills the queue, the second brings
    // the overflow record, and the third adds nothing, as that record is already queued.
    group()->max_events = 1;
    ASSERT_EQ(mark(FANM_ADD | FANM_MOUNT, FSN_MODIFY, "f"), 0);
    path_event("f", FSN_MODIFY);
    path_event("g", FSN_MODIFY);
    path_event("d/c", FSN_MODIFY);
    EXPECT_EQ(read_events(), (std::vector<event>{ev(FSN_MODIFY, "f"), ev(FSN_Q_OVERFLOW, nullptr)}));
}

TEST_F(FanotifyTest, GroupsPerUserStopPastTheLimit)
{
    std::vector<long> more;
    // The fixture's group is the first; the user may hold one past the listed 128.
    for (int i = 1; i < FANOTIFY_USER_GROUP_LIMIT + 1; i++) {
        long g = sys_fanotify_init(0, O_RDONLY);
        ASSERT_GE(g, 0) << i;
        // With `i` from 1 to 128 and the fixture's group, 129 groups are open after the loop, and
        // the next one is refused.
        more.push_back(g);
    }
    EXPECT_EQ(sys_fanotify_init(0, O_RDONLY), -EMFILE);
    // Closing one group must give its place back, so the same call then succeeds.
    close_fd(int(more.back()));
    more.pop_back();
    long again = sys_fanotify_init(0, O_RDONLY);
    EXPECT_GE(again, 0);
    more.push_back(again);
    for (long g : more)
        close_fd(g);
}

TEST_F(FanotifyTest, WritePollAndClosingWithRecordsQueued)
{
    char answer[8] = {};
    // Writing is for answering permission events, which marks here cannot ask for, so there is
    // nothing to answer.
    EXPECT_EQ(sys_write(unsigned(fd), answer, sizeof answer), -EINVAL);
    EXPECT_EQ(sys_ioctl(unsigned(fd), 0x5401, 0), -ENOTTY);
    ASSERT_EQ(mark(FANM_ADD, FSN_MODIFY, "f"), 0);
    EXPECT_EQ(poll_events(fd), 0);
    path_event("f", FSN_MODIFY);
    EXPECT_EQ(poll_events(fd), POLLIN | POLLRDNORM);
    // The queued record holds the file's path: closing frees it (the fixture checks).
    close_fd(fd);
    fd = -1;
}

TEST_F(FanotifyTest, FdinfoShowsTheFlagsAndEachMark)
{
    int g = int(sys_fanotify_init(FANI_NONBLOCK | FANI_CLASS_CONTENT, O_RDWR | O_CLOEXEC));
    ASSERT_GE(g, 0);
    std::swap(fd, g);
    ASSERT_EQ(mark(FANM_ADD | FANM_FILESYSTEM, FSN_MODIFY, "f"), 0);
    ASSERT_EQ(mark(FANM_ADD | FANM_MOUNT, FSN_OPEN, "f"), 0);
    ASSERT_EQ(mark(FANM_ADD, FSN_CLOSE_WRITE, "f"), 0);
    inode* in = inode_at("f");
    unsigned sdev = unsigned(in->i_sb->s_dev);
    char want[256];
    std::string info = fdinfo(fd);
    snprintf(want, sizeof want, "fanotify flags:%x event-flags:%x\n",
             FANI_NONBLOCK | FANI_CLASS_CONTENT, O_RDWR | O_CLOEXEC);
    // `rfind` with position 0 matches only at the start, so the flags line has to come first. The
    // mark lines are searched for anywhere, and their order is left open.
    EXPECT_EQ(info.rfind(want, 0), 0u) << info;
    snprintf(want, sizeof want, "fanotify sdev:%x mflags:0 mask:2 ignored_mask:0\n", sdev);
    EXPECT_NE(info.find(want), std::string::npos) << info;
    snprintf(want, sizeof want, "fanotify mnt_id:%x mflags:0 mask:20 ignored_mask:0\n",
             unsigned(real_mount(mnt)->mnt_id));
    EXPECT_NE(info.find(want), std::string::npos) << info;
    // The text ends in a space and not a newline because the inode's line goes on after the
    // ignored mask.
    snprintf(want, sizeof want, "fanotify ino:%lx sdev:%x mflags:0 mask:8 ignored_mask:0 ",
             (unsigned long)in->i_ino, sdev);
    EXPECT_NE(info.find(want), std::string::npos) << info;
    std::swap(fd, g);
    close_fd(g);
}

// ramfs reports no file-system identifier and decodes no handles; for the identifier mode the
// case lends its superblock both for the scope.
struct fid_capable_scope {
    // The superblock points into this object while the scope lasts, so it must outlive every use
    // of the lent operations. `op` starts as a copy of the real table and only `statfs` is
    // replaced, so everything else works as before.
    superblock* sb;
    const super_operations* saved_op;
    const export_operations* saved_export;
    super_operations op;
    export_operations exp = {};

    explicit fid_capable_scope(superblock* s)
        : sb(s), saved_op(s->s_op), saved_export(s->s_export_op), op(*s->s_op)
    {
        op.statfs = [](dentry* d, kstatfs* buf) {
            buf->f_fsid[0] = 0x1234;
            buf->f_fsid[1] = 0x5678;
            return 0;
        };
        // The test never turns a handle back into a dentry; the superblock only has to offer a
        // decoder, so this one always fails.
        exp.fh_to_dentry = [](superblock*, const u32*, int, int) { return ERR_PTR<dentry>(-ESTALE); };
        sb->s_op = &op;
        sb->s_export_op = &exp;
    }
    ~fid_capable_scope()
    {
        sb->s_op = saved_op;
        sb->s_export_op = saved_export;
    }
};

TEST_F(FanotifyTest, IdentifierModeReportsTheFileHandle)
{
    // Declared before the group is made and destroyed after it is closed, so the group's whole
    // life falls within the scope.
    fid_capable_scope lend(mnt->mnt_sb);
    int g = int(sys_fanotify_init(FANI_REPORT_FID | FANI_NONBLOCK, O_RDONLY));
    ASSERT_GE(g, 0);
    std::swap(fd, g);
    // `FSN_ISDIR` is needed for the third event, the creation of a directory, to be reported.
    ASSERT_EQ(mark(FANM_ADD, FSN_CREATE | FSN_DELETE | FSN_ISDIR, "d"), 0);
    entry_event("d", "x", FSN_CREATE);
    entry_event("d", "y", FSN_DELETE);
    entry_event("d", "z", FSN_CREATE | FSN_ISDIR);
    // Entry events are about the directory: the first two merge; a directory entry's do not.
    constexpr u32 fid_len = (8 + 23) & ~3u;
    constexpr u32 total = FANR_META_LEN + fid_len;
    // The ioctl counts only the metadata of each record, while the read below returns 28 more
    // bytes for each: (8 + 23) & ~3 is 31 rounded down to a multiple of 4.
    EXPECT_EQ(readable_bytes(fd), 2 * FANR_META_LEN);
    char buf[256];
    ASSERT_EQ(sys_read(unsigned(fd), buf, sizeof buf), long(2 * total));
    inode* d = inode_at("d");
    // Unlike in descriptor mode, `FSN_ISDIR` is part of the reported mask here, and it keeps the
    // directory's creation apart from the file entries.
    const u64 masks[] = {FSN_CREATE | FSN_DELETE, FSN_CREATE | FSN_ISDIR};
    for (int i = 0; i < 2; i++) {
        fanotify_metadata_rec m;
        fanotify_fid_rec f;
        u32 handle[2];
        // A record is the metadata, then the identifier header, then the handle's two words; the
        // second record starts `total` bytes after the first.
        memcpy(&m, buf + i * total, sizeof m);
        memcpy(&f, buf + i * total + sizeof m, sizeof f);
        memcpy(handle, buf + i * total + sizeof m + sizeof f, sizeof handle);
        EXPECT_EQ(m.total_len, total);
        EXPECT_EQ(m.mask, masks[i]);
        EXPECT_EQ(m.fd, FANR_NO_FD);
        EXPECT_EQ(m.pid, me());
        EXPECT_EQ(f.record_type, FANR_TYPE_ID);
        EXPECT_EQ(f.len, fid_len);
        EXPECT_EQ(f.fsid[0], 0x1234);
        EXPECT_EQ(f.fsid[1], 0x5678);
        EXPECT_EQ(f.handle_len, 8u);
        EXPECT_EQ(f.handle_kind, FILEID_INO32_GEN);
        // The handle names the directory `d` by inode number and generation, not the entries `x`,
        // `y` or `z`.
        EXPECT_EQ(handle[0], d->i_ino);
        EXPECT_EQ(handle[1], d->i_generation);
    }
    std::swap(fd, g);
    close_fd(g);
}

}  // namespace
}  // namespace varnu::watch_test
