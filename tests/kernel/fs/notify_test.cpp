// Change notification on the running e500: a group watching a directory of an internal
// ramfs hears a creation, a rename (both halves paired by one cookie) and a removal with
// their names; destroying the group frees its mark through the reaper's grace period on the
// real workqueues.
#include <varnu/dcache.h>
#include <varnu/dirops.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fsnotify_core.h>
#include <varnu/inode.h>
#include <varnu/kernel.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/ramfs.h>
#include <varnu/slab.h>
#include <varnu/string.h>

#include "../ktest.h"

namespace varnu::ktest {

namespace {

// One event kept by value, so the checks can run after all the operations are over. The name holds
// at most seven characters and its terminator.
struct heard {
    u32 mask;
    u32 cookie;
    char name[8];
};

heard events[8];
unsigned event_count;
unsigned marks_freed;

int note_event(notify_group*, inode*, u32 mask, const void*, int, const hashed_name* name,
               u32 cookie, notify_iter_info*)
{
    if (event_count < ARRAY_SIZE(events)) {
        heard& h = events[event_count];
        h.mask = mask;
        h.cookie = cookie;
        h.name[0] = 0;
        // An event without a name, or with one of eight bytes or more, keeps the empty string
        // stored above, which matches none of the expected names.
        if (name && name->len < sizeof(h.name)) {
            memcpy(h.name, name->name, name->len);
            h.name[name->len] = 0;
        }
    }
    // Counts events beyond the array as well, so surplus ones still upset the expected total.
    event_count++;
    return 0;
}

void free_test_mark(fsnotify_mark* mark)
{
    marks_freed++;
    kfree(mark);
}

const notify_group_ops test_ops = {
    .handle_event = note_event,
    .free_mark = free_test_mark,
};

// Looks the name up and runs op with the directory's inode locked throughout; the result is the
// lookup's error or op's own. The dentry may be negative, which is what a creation needs.
template <typename Op>
int at(dentry* dir, const char* name, Op op)
{
    inode_lock(dir->d_inode);
    dentry* d = lookup_one_len(name, dir, int(strlen(name)));
    int err = IS_ERR(d) ? int(PTR_ERR(d)) : op(dir->d_inode, d);
    if (!IS_ERR(d))
        dput(d);
    inode_unlock(dir->d_inode);
    return err;
}

int rename_in(dentry* dir, const char* from, const char* to)
{
    inode_lock(dir->d_inode);
    dentry* old = lookup_one_len(from, dir, int(strlen(from)));
    dentry* neu = lookup_one_len(to, dir, int(strlen(to)));
    // Stands when either lookup fails; the lookup's own error is not passed on.
    int err = -EIO;
    if (!IS_ERR(old) && !IS_ERR(neu))
        err = vfs_rename(dir->d_inode, old, dir->d_inode, neu, nullptr, 0);
    if (!IS_ERR(neu))
        dput(neu);
    if (!IS_ERR(old))
        dput(old);
    inode_unlock(dir->d_inode);
    return err;
}

// The mask must match exactly, so an unexpected extra bit fails too. The index check keeps entries
// left from an earlier run from counting.
bool heard_is(unsigned i, u32 mask, const char* name)
{
    return i < event_count && events[i].mask == mask && strcmp(events[i].name, name) == 0;
}

void directory_watch_round()
{
    event_count = 0;
    marks_freed = 0;
    mount_public* mnt = kern_mount(&ramfs_fs_type);
    if (!KTEST_EXPECT(!IS_ERR(mnt)))
        return;
    dentry* root = mnt->mnt_root;
    notify_group* group = fsnotify_alloc_group(&test_ops);
    if (KTEST_EXPECT(!IS_ERR(group))) {
        auto* mark = static_cast<fsnotify_mark*>(kzalloc(sizeof(fsnotify_mark), GFP_KERNEL));
        if (KTEST_EXPECT(mark != nullptr)) {
            fsnotify_init_mark(mark, group);
            // Set before the mark is attached, so that the inode's combined mask takes it in.
            mark->mask = FSN_CREATE | FSN_DELETE | FSN_MOVE;
            KTEST_EXPECT(fsnotify_add_inode_mark(mark, root->d_inode, false) == 0);
            // Gives up only this function's reference: the attached mark goes on reporting until
            // the group is destroyed.
            fsnotify_put_mark(mark);
            KTEST_EXPECT(root->d_inode->i_fsnotify_mask == (FSN_CREATE | FSN_DELETE | FSN_MOVE));

            KTEST_EXPECT(at(root, "a", [](inode* i, dentry* d) { return vfs_create(i, d, 0644, true); }) == 0);
            KTEST_EXPECT(rename_in(root, "a", "b") == 0);
            KTEST_EXPECT(at(root, "b", [](inode* i, dentry* d) { return vfs_unlink(i, d, nullptr); }) == 0);

            // Three operations make four events: one for the creation, two for the rename, one for
            // the removal.
            KTEST_EXPECT(event_count == 4);
            KTEST_EXPECT(heard_is(0, FSN_CREATE, "a"));
            KTEST_EXPECT(heard_is(1, FSN_MOVED_FROM | FSN_DN_RENAME, "a"));
            KTEST_EXPECT(heard_is(2, FSN_MOVED_TO, "b"));
            KTEST_EXPECT(heard_is(3, FSN_DELETE, "b"));
            // Without the test against zero, two halves that carried no cookie at all would pass
            // as a pair.
            KTEST_EXPECT(events[1].cookie != 0 && events[1].cookie == events[2].cookie);
        }
        // The count is read straight after this call, so the mark must have been freed by the time
        // it returns: 0 would mean a leak, 2 a double free.
        notify_group_destroy(group);
        KTEST_EXPECT(marks_freed == 1);
        KTEST_EXPECT(root->d_inode->i_fsnotify_marks == nullptr);
        KTEST_EXPECT(root->d_inode->i_fsnotify_mask == 0);
    }
    kern_unmount(mnt);
}

}  // namespace

extern const test_case notify_cases[] = {
    {"notify: a directory's watcher hears create, rename and unlink; marks are reaped", directory_watch_round},
};
extern const unsigned notify_case_count = ARRAY_SIZE(notify_cases);

}  // namespace varnu::ktest
