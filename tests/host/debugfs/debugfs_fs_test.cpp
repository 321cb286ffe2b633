// debugfs's file system: creation before and after start-up, names in use, the mount options
// of its single superblock, the proxies that guard owner operations against removal, renames
// and recursive removal.
#include "debugfs_fixture.h"

#include <host_console.h>
#include <host_hooks.h>
#include <uapi/varnu/stat.h>
#include <varnu/fsnotify_backend.h>
#include <varnu/libfs.h>
#include <varnu/namei.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>

namespace varnu {
namespace {

using debugfs_fs = debugfs_fixture;

TEST_F(debugfs_fs, nothing_is_created_before_start_up)
{
    // SetUp has already declared debugfs ready, so the flag is cleared to get the state before
    // start-up. The creators then answer with an error pointer, but the lookup with a plain null.
    debugfs_ready = false;
    EXPECT_EQ(PTR_ERR(debugfs_create_dir("d", nullptr)), -ENOENT);
    EXPECT_EQ(PTR_ERR(debugfs_create_file("f", 0444, nullptr, nullptr, nullptr)), -ENOENT);
    EXPECT_EQ(debugfs_lookup("d", nullptr), nullptr);
    debugfs_ready = true;
    // An error-pointer parent is passed on unchanged.
    EXPECT_EQ(PTR_ERR(debugfs_create_dir("d", ERR_PTR<dentry>(-EPERM))), -EPERM);
}

TEST_F(debugfs_fs, a_name_in_use_is_refused_and_the_first_entry_kept)
{
    host::console_capture log;
    dentry* dir = debugfs_create_dir("d", nullptr);
    ASSERT_FALSE(IS_ERR(dir));
    EXPECT_EQ(d_inode(dir)->i_mode, S_IFDIR | 0755);
    dentry* x = debugfs_create_file("x", 0444, dir, nullptr, nullptr);
    ASSERT_FALSE(IS_ERR(x));
    inode* first = d_inode(x);

    // The mode differs from the first file's 0444 on purpose: the mode check further down then
    // shows that the refused call changed nothing.
    EXPECT_EQ(PTR_ERR(debugfs_create_file("x", 0600, dir, nullptr, nullptr)), -EEXIST);
    EXPECT_TRUE(log.has("debugfs: File 'x' in directory 'd' already present!\n")) << log.text();
    EXPECT_EQ(PTR_ERR(debugfs_create_dir("d", nullptr)), -EEXIST);
    EXPECT_TRUE(log.has("debugfs: Directory 'd' with parent '/' already present!\n")) << log.text();

    dentry* found = debugfs_lookup("x", dir);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(d_inode(found), first);
    EXPECT_EQ(first->i_mode, S_IFREG | 0444);
    // The lookup returned a counted reference, which the caller has to drop.
    dput(found);
    EXPECT_EQ(debugfs_pin_count, 2) << "one pin per entry, none for the refused ones";
    debugfs_remove_recursive(dir);
}

// Checks that options given to a second mount act on the superblock shared with the internal
// mount, and that a bad value fails the remount.
TEST_F(debugfs_fs, mount_options_set_the_root_and_a_remount_resets_the_mode)
{
    // This entry also pins the internal mount, so debugfs_internal_mount can be compared below.
    dentry* keep = debugfs_create_dir("keep", nullptr);  // the superblock exists already
    ASSERT_FALSE(IS_ERR(keep));
    char options[] = "mode=755,uid=1000,nosuchoption";
    vfsmount* m = vfs_kern_mount(&debugfs_fs_type, 0, "debugfs", options);
    // The mount succeeds although the last option is unknown: such options do not fail it.
    ASSERT_FALSE(IS_ERR(m)) << PTR_ERR(m);
    EXPECT_EQ(m->mnt_sb, debugfs_internal_mount->mnt_sb) << "one superblock for every mount";
    EXPECT_EQ(m->mnt_sb->s_magic, DEBUGFS_MAGIC);

    // Calls show_options directly on a small stack buffer. The string is built from seq.count
    // bytes, so the text needs no terminator.
    auto shown = [&] {
        char text[128];
        seq_file seq = {text, sizeof(text), 0, 0};
        EXPECT_EQ(m->mnt_sb->s_op->show_options(&seq, m->mnt_root), 0);
        return std::string(text, seq.count);
    };
    inode* root = d_inode(m->mnt_root);
    // The options come out in a fixed order, uid before mode, although the mount named mode first.
    EXPECT_EQ(shown(), ",uid=1000,mode=755");
    EXPECT_EQ(root->i_mode, S_IFDIR | 0755);
    EXPECT_EQ(root->i_uid.val, 1000u);

    char none[] = "";
    int flags = 0;
    EXPECT_EQ(m->mnt_sb->s_op->remount_fs(m->mnt_sb, &flags, none), 0);
    // The remount puts the mode back to 0700, which is not listed, while the uid of the earlier
    // mount stays at 1000.
    EXPECT_EQ(shown(), ",uid=1000");
    EXPECT_EQ(root->i_mode, S_IFDIR | 0700);

    // 4294967295 is 2^32 - 1, the same bits as -1, which is reserved as "no user" and so is no
    // valid uid.
    char bad[] = "uid=4294967295";
    EXPECT_EQ(m->mnt_sb->s_op->remount_fs(m->mnt_sb, &flags, bad), -EINVAL);
    kern_unmount(m);
    debugfs_remove(keep);
}

// An owner's table of a file whose text is "owner\n", counting opens and releases.
struct owner_calls {
    int opens = 0;
    int releases = 0;
    // Returned by owner_open as it is: 0 lets the open succeed, a negative errno makes it fail.
    int fail_open = 0;
};
// The callbacks count through this pointer, so each case that uses the table points it at its own
// local counters before opening a file.
owner_calls* calls;

int owner_open(inode* in, filp* f)
{
    // Counted before the result is returned, so a failed open counts as well.
    calls->opens++;
    return calls->fail_open;
}
ssize_t owner_read(filp* f, char __user* buf, size_t count, s64* pos)
{
    // Copies from *pos onwards, advances it and returns 0 at the end. The 6 is the length of
    // "owner\n" without its terminator.
    return simple_read_from_buffer(buf, count, pos, "owner\n", 6);
}
int owner_release(inode* in, filp* f)
{
    calls->releases++;
    return 0;
}
const file_operations owner_fops = {
    .llseek = default_llseek,
    .read = owner_read,
    .open = owner_open,
    .release = owner_release,
};

TEST_F(debugfs_fs, a_proxied_file_serves_its_owner_until_removed_then_fails_with_eio)
{
    owner_calls c;
    calls = &c;
    dentry* d = debugfs_create_file("owned", 0444, nullptr, nullptr, &owner_fops);
    ASSERT_FALSE(IS_ERR(d));
    filp* f = open(d, O_RDONLY);
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_NE(f->f_op, &owner_fops) << "the full proxy stands between the file and its owner";
    EXPECT_EQ(read(f), "owner\n");
    EXPECT_EQ(debugfs_real_fops(f), &owner_fops);

    debugfs_remove(d);  // nobody is inside the owner's read: returns at once
    // The open file outlives its removed entry, but the proxy now refuses to enter the owner's
    // read and answers -EIO itself.
    EXPECT_EQ(read(f), "error " + std::to_string(-EIO));
    close(f);
    EXPECT_EQ(c.opens, 1);
    EXPECT_EQ(c.releases, 1) << "the owner's release runs unguarded, after the removal too";
}

// An owner's open that fails must not be paired with a release, and must leave the entry fit for a
// later open.
TEST_F(debugfs_fs, a_failed_owner_open_leaves_the_default_table)
{
    owner_calls c;
    c.fail_open = -EBUSY;
    calls = &c;
    dentry* d = debugfs_create_file("busy", 0444, nullptr, nullptr, &owner_fops);
    ASSERT_FALSE(IS_ERR(d));
    // The error pointer is not recorded by the fixture, so there is no file to close here.
    EXPECT_EQ(PTR_ERR(open(d, O_RDONLY)), -EBUSY);
    EXPECT_EQ(c.releases, 0);
    // The same entry is opened again, now with success, which shows that the failure left nothing
    // behind on it.
    c.fail_open = 0;
    EXPECT_EQ(read_file(d), "owner\n");
    debugfs_remove(d);
}

// With the unsafe variant the open installs the owner's own table, so later calls on the file do
// not pass through a full proxy as they do for "owned".
TEST_F(debugfs_fs, an_unsafe_file_is_opened_straight_into_its_owner)
{
    owner_calls c;
    calls = &c;
    dentry* d = debugfs_create_file_unsafe("raw", 0444, nullptr, nullptr, &owner_fops);
    ASSERT_FALSE(IS_ERR(d));
    filp* f = open(d, O_RDONLY);
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_EQ(f->f_op, &owner_fops);
    // Closed before the removal, unlike the proxied case, because here the file calls straight
    // into its owner.
    close(f);
    EXPECT_EQ(c.releases, 1);
    debugfs_remove(d);
}

TEST_F(debugfs_fs, a_file_without_operations_reads_empty_and_takes_every_write)
{
    dentry* d = debugfs_create_file_size("nothing", 0644, nullptr, nullptr, nullptr, 77);
    ASSERT_FALSE(IS_ERR(d));
    // The given size only shows in the inode; it does not promise any content, and the read below
    // still returns nothing.
    EXPECT_EQ(d_inode(d)->i_size, 77);
    EXPECT_EQ(read_file(d), "");
    // The write reports its full length, 8 for "whatever", so writers see success.
    EXPECT_EQ(write_file(d, "whatever"), 8);
    debugfs_remove(d);
}

TEST_F(debugfs_fs, rename_moves_an_entry_but_never_onto_an_existing_name)
{
    dentry* a = debugfs_create_dir("a", nullptr);
    dentry* b = debugfs_create_dir("b", nullptr);
    dentry* f = debugfs_create_file("f", 0444, a, nullptr, nullptr);
    dentry* g = debugfs_create_file("g", 0444, b, nullptr, nullptr);
    ASSERT_FALSE(IS_ERR(f));
    ASSERT_FALSE(IS_ERR(g));

    // "g" is taken in b, so the move is refused and f keeps its name and parent, which the next
    // call relies on.
    EXPECT_EQ(PTR_ERR(debugfs_rename(a, f, b, "g")), -EINVAL);
    // Success returns the same dentry, moved rather than replaced, so pointers to it stay valid.
    EXPECT_EQ(debugfs_rename(a, f, b, "h"), f);
    EXPECT_EQ(debugfs_lookup("f", a), nullptr);
    dentry* h = debugfs_lookup("h", b);
    EXPECT_EQ(h, f);
    dput(h);
    // A null entry is passed back as null, not as an error pointer.
    EXPECT_EQ(debugfs_rename(a, nullptr, b, "x"), nullptr);

    debugfs_remove_recursive(a);
    // The moved file now lives under b, so this call removes both "g" and "h".
    debugfs_remove_recursive(b);
}

// Watchers of a debugfs directory hear its entries come, move and go.
struct debugfs_watched : debugfs_fixture {
    // A static pointer, because note is a plain callback without access to the fixture object. The
    // test sets it before any mark is attached and clears it after the group is gone.
    static inline std::vector<std::pair<u32, std::string>>* heard;
    // Runs once, ahead of the first SetUp, so what fsnotify_init allocates is already part of
    // allocs_at_start and is not counted as left behind.
    static void SetUpTestSuite()
    {
        workqueue_host_setup();
        fsnotify_init();
    }
    static int note(notify_group*, inode*, u32 mask, const void*, int, const hashed_name* name, u32,
                    notify_iter_info*)
    {
        // The copy is bounded by name->len; an event without a name is recorded with an empty one.
        heard->push_back({mask, name ? std::string(name->name, name->len) : ""});
        return 0;
    }
    // Matches the kzalloc in the test: whoever drops the last reference on a mark frees it through
    // here.
    static void free_mark(fsnotify_mark* m) { kfree(m); }
    static constexpr notify_group_ops ops = {.handle_event = note, .free_mark = free_mark};
};

TEST_F(debugfs_watched, entries_created_renamed_and_removed_tell_their_directory)
{
    std::vector<std::pair<u32, std::string>> events;
    debugfs_watched::heard = &events;
    dentry* w = debugfs_create_dir("w", nullptr);
    ASSERT_FALSE(IS_ERR(w));
    notify_group* g = fsnotify_alloc_group(&ops);
    ASSERT_FALSE(IS_ERR(g));
    auto* m = static_cast<fsnotify_mark*>(kzalloc(sizeof(fsnotify_mark), GFP_KERNEL));
    fsnotify_init_mark(m, g);
    // FSN_MOVE covers both halves of a rename, so one debugfs_rename is heard as a moved-from and
    // a moved-to event.
    m->mask = FSN_CREATE | FSN_DELETE | FSN_MOVE;
    ASSERT_EQ(fsnotify_add_inode_mark(m, d_inode(w), false), 0);
    // The attached mark keeps its own reference; this drops the one from the initialisation,
    // leaving destruction of the group to free the mark.
    fsnotify_put_mark(m);

    dentry* f = debugfs_create_file("f", 0444, w, nullptr, nullptr);
    dentry* d = debugfs_create_dir("d", w);
    ASSERT_FALSE(IS_ERR(debugfs_create_symlink("l", w, "f")));
    EXPECT_EQ(debugfs_rename(w, f, w, "g"), f);
    debugfs_remove(f);
    debugfs_remove(d);
    // The order is part of the check. The symlink "l" has no entry, since its creation raises no
    // event, and the mark came too late to hear of "w" itself.
    const std::vector<std::pair<u32, std::string>> want = {
        {FSN_CREATE, "f"},
        {FSN_CREATE | FSN_ISDIR, "d"},
        {FSN_MOVED_FROM | FSN_DN_RENAME, "f"},
        {FSN_MOVED_TO, "g"},
        {FSN_DELETE, "g"},
        {FSN_DELETE | FSN_ISDIR, "d"},
    };
    EXPECT_EQ(events, want);
    // Destroyed before the tree goes, so the removal of "l" and "w" is not reported to this group.
    notify_group_destroy(g);
    debugfs_remove_recursive(w);
    debugfs_watched::heard = nullptr;
}

TEST_F(debugfs_fs, recursive_removal_takes_a_whole_tree_and_gives_back_every_pin)
{
    dentry* top = debugfs_create_dir("top", nullptr);
    dentry* mid = debugfs_create_dir("mid", top);
    dentry* low = debugfs_create_dir("low", mid);
    ASSERT_FALSE(IS_ERR(low));
    ASSERT_FALSE(IS_ERR(debugfs_create_file("f1", 0444, top, nullptr, nullptr)));
    ASSERT_FALSE(IS_ERR(debugfs_create_file("f2", 0444, low, nullptr, nullptr)));
    dentry* link = debugfs_create_symlink("up", mid, "../f1");
    ASSERT_FALSE(IS_ERR(link));
    // The target is kept as the text given and is not resolved at creation.
    EXPECT_STREQ(d_inode(link)->i_link, "../f1");
    ASSERT_FALSE(IS_ERR(debugfs_create_dir("empty", low)));
    // One pin each for top, mid, low, f1, f2, up and empty.
    EXPECT_EQ(debugfs_pin_count, 7);
    // A new directory starts with two links and mid adds the third; the file f1 adds none.
    EXPECT_EQ(d_inode(top)->i_nlink, 3u) << "a directory counts its child directories";

    // A plain removal refuses a directory with children and keeps its pin.
    debugfs_remove(mid);
    EXPECT_EQ(debugfs_pin_count, 7);

    debugfs_remove_recursive(top);
    EXPECT_EQ(debugfs_lookup("top", nullptr), nullptr);
}

// Always fails with an errno of its own, so seeing -ENODEV proves that this function was called.
vfsmount* no_mount(dentry*, void*) { return ERR_PTR<vfsmount>(-ENODEV); }

TEST_F(debugfs_fs, an_automount_directory_keeps_its_function_and_data)
{
    int data = 0;
    dentry* d = debugfs_create_automount("auto", nullptr, no_mount, &data);
    ASSERT_FALSE(IS_ERR(d));
    inode* in = d_inode(d);
    EXPECT_TRUE(S_ISDIR(in->i_mode));
    EXPECT_TRUE(in->i_flags & S_AUTOMOUNT);
    EXPECT_TRUE(inode_is_empty_dir(in));
    EXPECT_EQ(in->i_private, &data);
    // The walk position is filled in by hand and the dentry operation called directly, which
    // spares the test a real path walk.
    walk_position pos;
    pos.path = {debugfs_internal_mount, d};
    EXPECT_EQ(PTR_ERR(d->d_op->auto_mount(&pos)), -ENODEV) << "walking in calls the function";
    debugfs_remove(d);  // its release must not free the function
}

}  // namespace
}  // namespace varnu
