// Event dispatch through the hooks of the file-system core: which groups hear an event, in
// which order, with which kinds reported, the ignored-mask rule of modifications, permission
// refusals, the parent-directory path with its lazily cleared flags, the directory-operation
// events, and the unmount and deletion of watched inodes.
#include "notify_fixture.h"

#include "../../../fs/mount.h"

namespace varnu::notify_test {
namespace {

using dispatch = notify_fixture;

// Two ordinary groups hear an event in the order of their addresses (higher first); a
// group of a higher priority hears it before both.
TEST_F(dispatch, GroupsHearAnEventInPriorityThenAddressOrder)
{
    make_file("f");
    notify_group* a = new_group(0);
    notify_group* b = new_group(0);
    notify_group* c = new_group(2);
    for (notify_group* g : {a, b, c})
        watch(g, ino("f"), FSN_MODIFY);
    int fd = open("f");
    write(fd);
    close(fd);
    ASSERT_EQ(seen.size(), 3u);
    notify_group* high = a > b ? a : b;
    notify_group* low = a > b ? b : a;
    EXPECT_EQ(seen[0].group, c);
    EXPECT_EQ(seen[1].group, high);
    EXPECT_EQ(seen[2].group, low);
    for (const call& k : seen) {
        EXPECT_EQ(k.mask, FSN_MODIFY);
        EXPECT_EQ(k.report, NOBJ_BIT_INODE);
    }
}

// What the watcher of a file hears of what is done to it through the system calls.
TEST_F(dispatch, FileCallsReportTheirEvents)
{
    make_file("f");
    ASSERT_EQ(sys_mkdir("d", 0755), 0);
    notify_group* g = new_group();
    watch(g, ino("f"), FSN_ALL_EVENTS);
    watch(g, ino("d"), FSN_ALL_EVENTS);
    struct step {
        const char* what;
        void (*run)(notify_fixture* f, int* fd);
        u32 heard;  // 0: nothing
    };
    const step steps[] = {
        {"open for writing", [](notify_fixture* f, int* fd) { *fd = f->open("f"); }, FSN_OPEN},
        {"write", [](notify_fixture* f, int* fd) { f->write(*fd, "ab"); }, FSN_MODIFY},
        {"read at the end", [](notify_fixture*, int* fd) { char c; EXPECT_EQ(sys_read(unsigned(*fd), &c, 1), 0); }, 0},
        {"close after writing", [](notify_fixture* f, int* fd) { f->close(*fd); }, FSN_CLOSE_WRITE},
        {"open for reading", [](notify_fixture* f, int* fd) { *fd = f->open("f", O_RDONLY); }, FSN_OPEN},
        {"read", [](notify_fixture*, int* fd) { char c; EXPECT_EQ(sys_read(unsigned(*fd), &c, 1), 1); }, FSN_ACCESS},
        {"close without writing", [](notify_fixture* f, int* fd) { f->close(*fd); }, FSN_CLOSE_NOWRITE},
        {"chmod", [](notify_fixture*, int*) { EXPECT_EQ(sys_chmod("f", 0600), 0); }, FSN_ATTRIB},
        {"truncate", [](notify_fixture*, int*) { EXPECT_EQ(sys_truncate("f", 0), 0); }, FSN_MODIFY},
        {"open of a directory", [](notify_fixture* f, int* fd) { *fd = f->open("d", O_RDONLY | O_DIRECTORY); }, FSN_OPEN | FSN_ISDIR},
        {"its close", [](notify_fixture* f, int* fd) { f->close(*fd); }, FSN_CLOSE_NOWRITE | FSN_ISDIR},
    };
    int fd = -1;
    for (const step& st : steps) {
        SCOPED_TRACE(st.what);
        seen.clear();
        st.run(this, &fd);
        if (!st.heard) {
            EXPECT_TRUE(seen.empty());
            continue;
        }
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].mask, st.heard);
    }
}

// An inode mark and a mount mark of one group make one call with both kinds reported; a
// group with only a mount mark gets its own call.
TEST_F(dispatch, MarksOfOneGroupOnSeveralObjectsMakeOneCall)
{
    make_file("f");
    notify_group* both = new_group();
    notify_group* mount_only = new_group();
    watch(both, ino("f"), FSN_MODIFY);
    watch(both, notify_mount_connp(real_mount(mnt)), NOBJ_MOUNT, FSN_MODIFY);
    watch(mount_only, notify_mount_connp(real_mount(mnt)), NOBJ_MOUNT, FSN_MODIFY);
    int fd = open("f");
    write(fd);
    close(fd);
    ASSERT_EQ(seen.size(), 2u);
    for (const call& k : seen) {
        if (k.group == both)
            EXPECT_EQ(k.report, NOBJ_BIT_INODE | NOBJ_BIT_MOUNT);
        else
            EXPECT_EQ(k.report, NOBJ_BIT_MOUNT);
    }
}

// A modification clears the ignored mask of a mark, unless the mark asked it to survive.
TEST_F(dispatch, AModificationClearsTheIgnoredMaskUnlessItSurvives)
{
    struct {
        u32 flags;
        bool access_heard_after_write;
    } cases[] = {{0, true}, {NMARK_IGNORED_SURV_MODIFY, false}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.flags);
        int wfd = open("f", O_RDWR | O_CREAT);
        write(wfd, "abc");
        notify_group* g = new_group();
        rec_mark* m = watch(g, ino("f"), FSN_ACCESS | FSN_MODIFY, tc.flags);
        m->m.ignored_mask = FSN_ACCESS;
        int rfd = open("f", O_RDONLY);
        char c;
        EXPECT_EQ(sys_read(unsigned(rfd), &c, 1), 1);
        EXPECT_TRUE(seen.empty()) << "an ignored event was delivered";
        write(wfd);
        EXPECT_EQ(seen.size(), 1u);
        EXPECT_EQ(m->m.ignored_mask, tc.flags ? FSN_ACCESS : 0u);
        seen.clear();
        EXPECT_EQ(sys_read(unsigned(rfd), &c, 1), 1);
        EXPECT_EQ(seen.size(), tc.access_heard_after_write ? 1u : 0u);
        close(rfd);
        close(wfd);
        seen.clear();
        fsnotify_destroy_mark(&m->m, g);
        EXPECT_EQ(sys_unlinkat(AT_FDCWD, "f", 0), 0);
    }
}

// A refusal of a permission event ends the walk and is the result; refusals of other
// events are not errors and every group still hears them.
TEST_F(dispatch, OnlyPermissionEventsCanBeRefused)
{
    make_file("f");
    notify_group* first = new_group(2);
    notify_group* second = new_group(0);
    watch(first, ino("f"), FSN_OPEN_PERM | FSN_ACCESS);
    watch(second, ino("f"), FSN_OPEN_PERM | FSN_ACCESS);
    refusing_group = first;
    EXPECT_EQ(fsnotify(ino("f"), FSN_OPEN_PERM, ino("f"), NDATA_INODE, nullptr, 0), -EPERM);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].group, first);
    seen.clear();
    EXPECT_EQ(fsnotify(ino("f"), FSN_ACCESS, ino("f"), NDATA_INODE, nullptr, 0), 0);
    EXPECT_EQ(seen.size(), 2u);
}

// A directory that watches its children hears their events with their names; once its
// last mark is gone the children's flags stay set until the next child event, which clears
// them without sending anything.
TEST_F(dispatch, ChildEventsReachTheDirectoryAndStaleFlagsClearLazily)
{
    ASSERT_EQ(sys_mkdir("d", 0755), 0);
    make_file("d/old");  // named before the watch: the watch sets its flag
    notify_group* g = new_group();
    rec_mark* m = watch(g, ino("d"), FSN_MODIFY | FSN_ON_CHILD);
    make_file("d/new");  // named after: the dentry cache sets its flag
    dentry* d = child(root, "d");
    dentry* old_d = child(d, "old");
    dentry* new_d = child(d, "new");
    EXPECT_TRUE(old_d->d_flags & DENTRY_PARENT_WATCHED);
    EXPECT_TRUE(new_d->d_flags & DENTRY_PARENT_WATCHED);

    int fd = open("d/old");
    write(fd);
    close(fd);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].mask, FSN_MODIFY | FSN_ON_CHILD);
    EXPECT_EQ(seen[0].name, "old");
    EXPECT_EQ(seen[0].ino, d->d_inode);

    fsnotify_destroy_mark(&m->m, g);
    EXPECT_EQ(d->d_inode->i_fsnotify_mask, 0u);
    EXPECT_TRUE(new_d->d_flags & DENTRY_PARENT_WATCHED);
    seen.clear();
    fd = open("d/new");
    write(fd);
    close(fd);
    EXPECT_TRUE(seen.empty());
    EXPECT_FALSE(old_d->d_flags & DENTRY_PARENT_WATCHED);
    EXPECT_FALSE(new_d->d_flags & DENTRY_PARENT_WATCHED);
    dput(new_d);
    dput(old_d);
    dput(d);
}

// What a watcher of a directory hears of each change of its entries.
TEST_F(dispatch, DirectoryOperationsTellTheDirectory)
{
    struct dir_case {
        const char* what;
        void (*prepare)(notify_fixture* f);
        long (*op)();
        std::vector<std::pair<u32, std::string>> heard;
    };
    const dir_case cases[] = {
        {"create", nullptr, [] { return sys_mknod("f", S_IFREG | 0644, 0); }, {{FSN_CREATE, "f"}}},
        {"open with create", nullptr,
         [] {
             long fd = sys_openat(AT_FDCWD, "f", O_RDWR | O_CREAT, 0644);
             return fd < 0 ? fd : sys_close(unsigned(fd));
         },
         {{FSN_CREATE, "f"}}},
        {"mkdir", nullptr, [] { return sys_mkdir("d", 0755); }, {{FSN_CREATE | FSN_ISDIR, "d"}}},
        {"symlink", nullptr, [] { return sys_symlink("x", "l"); }, {{FSN_CREATE, "l"}}},
        {"unlink", [](notify_fixture* f) { f->make_file("f"); },
         [] { return sys_unlinkat(AT_FDCWD, "f", 0); }, {{FSN_DELETE, "f"}}},
        {"rmdir", [](notify_fixture*) { ASSERT_EQ(sys_mkdir("d", 0755), 0); },
         [] { return sys_unlinkat(AT_FDCWD, "d", AT_REMOVEDIR); }, {{FSN_DELETE | FSN_ISDIR, "d"}}},
        {"rename in the directory", [](notify_fixture* f) { f->make_file("f"); },
         [] { return sys_renameat2(AT_FDCWD, "f", AT_FDCWD, "g", 0); },
         {{FSN_MOVED_FROM | FSN_DN_RENAME, "f"}, {FSN_MOVED_TO, "g"}}},
        {"hard link", [](notify_fixture* f) { f->make_file("f"); },
         [] { return sys_linkat(AT_FDCWD, "f", AT_FDCWD, "h", 0); }, {{FSN_CREATE, "h"}}},
    };
    const u32 dir_events = FSN_CREATE | FSN_DELETE | FSN_MOVE | FSN_DN_RENAME;
    for (const dir_case& tc : cases) {
        SCOPED_TRACE(tc.what);
        // A fresh directory for each case, watched after its preparation.
        ASSERT_EQ(sys_mkdir("w", 0755), 0);
        fs.pwd.dentry = child(root, "w");
        if (tc.prepare)
            tc.prepare(this);
        notify_group* g = new_group();
        rec_mark* m = watch(g, fs.pwd.dentry->d_inode, dir_events);
        seen.clear();
        EXPECT_EQ(tc.op(), 0);
        std::vector<std::pair<u32, std::string>> got;
        for (const call& k : seen)
            got.push_back({k.mask, k.name});
        EXPECT_EQ(got, tc.heard);
        if (tc.heard.size() == 2) {
            EXPECT_NE(seen[0].cookie, 0u);
            EXPECT_EQ(seen[0].cookie, seen[1].cookie) << "the two halves of a move pair up";
        }
        fsnotify_destroy_mark(&m->m, g);
        // Back to the root and remove the directory with whatever the case left in it.
        dentry* w = fs.pwd.dentry;
        fs.pwd.dentry = root;
        for (const char* n : {"f", "g", "h", "l"})
            (void)sys_unlinkat(AT_FDCWD, (std::string("w/") + n).c_str(), 0);
        (void)sys_unlinkat(AT_FDCWD, "w/d", AT_REMOVEDIR);
        dput(w);
        ASSERT_EQ(sys_unlinkat(AT_FDCWD, "w", AT_REMOVEDIR), 0);
    }
}

// Removing the last link of a watched object tells its watcher, and the marks go with the
// inode instead of keeping it alive.
TEST_F(dispatch, DeletingAWatchedObjectEndsItsMarks)
{
    struct {
        const char* what;
        void (*make)(notify_fixture* f);
        long (*remove)();
        std::vector<u32> heard;
    } cases[] = {
        {"file", [](notify_fixture* f) { f->make_file("x"); },
         [] { return sys_unlinkat(AT_FDCWD, "x", 0); }, {FSN_ATTRIB, FSN_DELETE_SELF}},
        {"directory", [](notify_fixture*) { ASSERT_EQ(sys_mkdir("x", 0755), 0); },
         [] { return sys_unlinkat(AT_FDCWD, "x", AT_REMOVEDIR); }, {FSN_DELETE_SELF | FSN_ISDIR}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        seen.clear();
        freeing = freed = 0;
        tc.make(this);
        notify_group* g = new_group();
        watch(g, ino("x"), FSN_ATTRIB | FSN_DELETE_SELF);
        EXPECT_EQ(tc.remove(), 0);
        std::vector<u32> masks;
        for (const call& k : seen)
            masks.push_back(k.mask);
        EXPECT_EQ(masks, tc.heard);
        EXPECT_EQ(freeing, 1);
        fsnotify_wait_marks_destroyed();
        EXPECT_EQ(freed, 1);
    }
}

// Unmounting sends the unmount event to each marked inode of the file system before its
// marks are destroyed, and the connectors let go of the inodes.
TEST_F(dispatch, UnmountTellsEveryMarkedInodeFirst)
{
    mount_public* other = kern_mount(&ramfs_fs_type);
    ASSERT_FALSE(IS_ERR(other));
    ASSERT_EQ(create(other->mnt_root, "a"), 0);
    ASSERT_EQ(create(other->mnt_root, "b"), 0);
    notify_group* g = new_group();
    inode* a = inode_of(other->mnt_root, "a");
    inode* b = inode_of(other->mnt_root, "b");
    watch(g, a, FSN_UNMOUNT);
    watch(g, b, FSN_UNMOUNT);
    kern_unmount(other);
    ASSERT_EQ(seen.size(), 2u);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(seen[i].mask, FSN_UNMOUNT);
        // Each inode hears the event while its own mark is still alive.
        EXPECT_EQ(seen[i].freeing_then, i);
    }
    EXPECT_TRUE((seen[0].ino == a && seen[1].ino == b) || (seen[0].ino == b && seen[1].ino == a));
    EXPECT_EQ(freeing, 2);
    fsnotify_wait_marks_destroyed();
    EXPECT_EQ(freed, 2);
}

// A superblock mark hears every inode of its file system, and goes at its unmount.
TEST_F(dispatch, ASuperblockMarkHearsItsWholeFileSystemUntilUnmounted)
{
    mount_public* other = kern_mount(&ramfs_fs_type);
    ASSERT_FALSE(IS_ERR(other));
    ASSERT_EQ(mkdir(other->mnt_root, "d"), 0);
    dentry* d = child(other->mnt_root, "d");
    ASSERT_EQ(create(d, "f"), 0);
    notify_group* g = new_group();
    watch(g, notify_sb_connp(other->mnt_sb), NOBJ_SB, FSN_ATTRIB);
    EXPECT_EQ(other->mnt_sb->s_fsnotify_mask, FSN_ATTRIB);
    make_file("here");  // another file system: not heard
    dentry* f = child(d, "f");
    fsnotify_attrib_change(f, FSN_ATTRIB);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].report, NOBJ_BIT_SB);
    EXPECT_EQ(seen[0].ino, f->d_inode);
    dput(f);
    dput(d);
    kern_unmount(other);
    EXPECT_EQ(freeing, 1);
    fsnotify_wait_marks_destroyed();
    EXPECT_EQ(freed, 1);
}

}  // namespace
}  // namespace varnu::notify_test
