// "wbtestfs": see wbtestfs.h. Names live as ramfs's do (a dentry reference held from creation
// to removal); inodes are hashed so that writeback finds them; regular files read and write
// through the page cache and reach the medium only through writeback.
#include "wbtestfs.h"

#include <uapi/varnu/stat.h>
#include <varnu/backing-dev.h>
#include <varnu/dcache.h>
#include <varnu/dirops.h>
#include <varnu/errno.h>
#include <varnu/filemap.h>
#include <varnu/fs_context.h>
#include <varnu/inode.h>
#include <varnu/libfs.h>
#include <varnu/mm_types.h>
#include <varnu/pagemap.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/writeback.h>

namespace varnu::wbtest {

namespace {

// Implements a file system whose medium is an array of page copies in each inode's record, with
// knobs that make writes fail, linger or redirty the inode, and counters that tell a test what
// writeback did. Reads and partial writes fill cached pages from those copies, and writepage puts
// pages back into them. A page written while a hold or delay knob is set goes on the instance's
// list, still under writeback, until end_held finishes it, called directly or from the delayed
// work. The instance hangs off the superblock from mount until the last step of unmount, since the
// callbacks find their knobs and counters through it.
constexpr unsigned PAGE_BYTES = 4096;

// A page the medium is still writing.
struct held_page {
    list_head link;
    // Carries a page reference taken in hold_page and dropped in end_held.
    page* p;
};

// Declared early because creating a name needs it, while its definition needs the directory
// operations that list the create functions.
inode* wbtest_new_inode(superblock* sb, const inode* dir, u16 mode);

// ---- the medium ----

void fill_from_medium(inode* ino, page* p)
{
    // A page that was never written has no copy and reads as zeros.
    const u8* bytes = stored(ino, u32(p->index));
    if (bytes)
        memcpy(page_address(p), bytes, PAGE_BYTES);
    else
        memset(page_address(p), 0, PAGE_BYTES);
}

// Whether this write is one the knobs make fail (and counts it down).
bool write_fails(instance* fs, inode* ino, u32 index)
{
    knob_set& k = fs->knobs;
    if (!k.fail_error || !k.fail_count)
        return false;
    // A zero fail_ino matches every inode, but a page index of 0 is a real page, so ANY_PAGE is
    // the wildcard there. With fail_count 2, fail_ino 0 and fail_index 3, the next two writes of
    // page 3 in any file fail and the third goes through.
    if ((k.fail_ino && k.fail_ino != ino->i_ino) || (k.fail_index != ANY_PAGE && k.fail_index != index))
        return false;
    // Only a positive count runs down; a negative one keeps failing until the knob is changed.
    if (k.fail_count > 0)
        k.fail_count--;
    return true;
}

// Copies the page into the medium, allocating the copy on the first write of that index and
// overwriting it in place afterwards. Pointers handed out by stored() therefore see later writes
// too.
int store_page(inode* ino, page* p)
{
    file_record* f = file_of(ino);
    u8* copy = static_cast<u8*>(xa_load(&f->medium, u32(p->index)));
    if (!copy) {
        // GFP_NOFS because this runs inside writeback: memory reclaim must not re-enter the file
        // system from here.
        copy = static_cast<u8*>(kmalloc(PAGE_BYTES, GFP_NOFS));
        if (!copy)
            return -ENOMEM;
        void* old = xa_store(&f->medium, u32(p->index), copy, GFP_NOFS);
        if (xa_is_err(old)) {
            // The array did not take the copy, so it is still ours to free.
            kfree(copy);
            return xa_err(old);
        }
    }
    memcpy(copy, page_address(p), PAGE_BYTES);
    return 0;
}

void end_held_work_fn(work_item* work)
{
    // The work item is embedded in the instance, so unmount must cancel it before freeing the
    // instance.
    instance* fs = container_of(to_delayed_work(work), &instance::end_held_work);
    (void)end_held(fs->sb);
}

// The medium finishes the write later: the page stays under writeback until then.
void hold_page(instance* fs, page* p)
{
    auto* h = static_cast<held_page*>(kmalloc(sizeof(held_page), GFP_NOFS));
    if (!h) {
        // Without a record nobody could finish this page later, so its writeback ends at once
        // instead of never.
        end_page_writeback(p);
        return;
    }
    // Keeps the page alive while it is on the list, as the caller has already unlocked it.
    get_page(p);
    h->p = p;
    unsigned long flags = spin_lock_irqsave(&fs->held_lock);
    // List and count change under one lock, so end_held takes a matching pair.
    list_push_back(&h->link, &fs->held);
    fs->held_pages++;
    spin_unlock_irqrestore(&fs->held_lock, flags);
    // With only the hold knob set nothing is queued, and the page waits for an explicit end_held
    // or the unmount.
    if (fs->knobs.delay)
        (void)queue_delayed_work(system_wq, &fs->end_held_work, fs->knobs.delay);
}

// One dirty page to the medium. The page is locked and clean (its dirt taken for this write).
int wbtest_writepage(page* p, writeback_control* wbc)
{
    address_space* mapping = page_mapping(p);
    inode* ino = mapping->host;
    instance* fs = instance_of(ino->i_sb);
    wbc_account_cgroup_owner(wbc, p, PAGE_BYTES);
    if (write_fails(fs, ino, u32(p->index))) {
        // As a device that reports the error when the write completes: the mapping keeps it
        // for fsync, and the data that never got out stays dirty.
        atomic_inc(&fs->counts.pages_failed);
        // Returning 0 below doesn't lose the error: it is recorded in the mapping, and
        // write_cache_pages carries on with the other pages.
        mapping_set_error(mapping, fs->knobs.fail_error);
        SetPageError(p);
        (void)redirty_page_for_writepage(wbc, p);
        unlock_page(p);
        return 0;
    }
    // Set before the page is unlocked, so whoever locks it next sees the write in progress. Each
    // path from here must end the writeback or hand the page to hold_page.
    set_page_writeback(p);
    int err = store_page(ino, p);
    unlock_page(p);
    if (err) {
        mapping_set_error(mapping, err);
        end_page_writeback(p);
        return err;
    }
    atomic_inc(&fs->counts.pages_written);
    atomic_inc(&file_of(ino)->pages_written);
    if (fs->knobs.hold || fs->knobs.delay)
        hold_page(fs, p);
    else
        end_page_writeback(p);
    return 0;
}

int writepage_cb(page* p, writeback_control* wbc, void*)
{
    return wbtest_writepage(p, wbc);
}

int wbtest_writepages(address_space* mapping, writeback_control* wbc)
{
    instance* fs = instance_of(mapping->host->i_sb);
    atomic_inc(&fs->counts.writepages_calls);
    // Records the worker's name only when a workqueue thread does the writing; a call from a
    // syncing task leaves the last recorded name in place.
    if (current->flags & PF_WQ_WORKER)
        wq_worker_comm_format(fs->worker, sizeof(fs->worker), current);
    if (wbc->sync_mode == WB_SYNC_ALL)
        atomic_inc(&fs->counts.writepages_sync_all);
    return write_cache_pages(mapping, wbc, writepage_cb, nullptr);
}

int wbtest_readpage(filp*, page* p)
{
    // The copy is made at once, so the page is up to date before the unlock lets waiting readers
    // look at it.
    fill_from_medium(page_mapping(p)->host, p);
    SetPageUptodate(p);
    unlock_page(p);
    return 0;
}

// A partial write of a page that is not cached starts from what the medium holds.
int wbtest_write_begin(filp*, address_space* mapping, s64 pos, unsigned len, unsigned flags, page** pagep, void**)
{
    page* p = grab_cache_page_write_begin(mapping, u32(pos >> PAGE_SHIFT), flags);
    if (!p)
        return -ENOMEM;
    // A write of all 4096 bytes replaces the whole page and skips the fill. A write of 100 bytes
    // at position 5000 falls in page 1, whose other bytes must come from the medium first.
    if (!PageUptodate(p) && len != PAGE_BYTES) {
        fill_from_medium(mapping->host, p);
        SetPageUptodate(p);
    }
    *pagep = p;
    return 0;
}

const address_space_operations wbtest_aops = {
    .writepage = wbtest_writepage,
    .readpage = wbtest_readpage,
    .writepages = wbtest_writepages,
    .set_page_dirty = __set_page_dirty_nobuffers,
    .write_begin = wbtest_write_begin,
    .write_end = simple_write_end,
};

const file_operations wbtest_file_operations = {
    .llseek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .write_iter = generic_file_write_iter,
    .mmap = generic_file_mmap,
    .fsync = __generic_file_fsync,
};

const inode_operations wbtest_file_inode_operations = {
    .setattr = simple_setattr,
    .getattr = simple_getattr,
};

// ---- names ----

int wbtest_make_node(inode* dir, dentry* d, u16 mode)
{
    inode* ino = wbtest_new_inode(dir->i_sb, dir, mode);
    if (!ino)
        return -ENOSPC;
    d_instantiate(d, ino);
    // The extra reference pins the name in the dentry cache, which is the only place names exist
    // here. Unlink or rmdir drops it, and kill_litter_super does so for names left at unmount.
    dget(d);
    dir->i_mtime = dir->i_ctime = current_time(dir);
    return 0;
}

int wbtest_create(inode* dir, dentry* d, u16 mode, bool excl)
{
    return wbtest_make_node(dir, d, u16(mode | S_IFREG));
}

int wbtest_mkdir(inode* dir, dentry* d, u16 mode)
{
    int err = wbtest_make_node(dir, d, u16(mode | S_IFDIR));
    // The new directory's ".." counts as a link to its parent.
    if (!err)
        inc_nlink(dir);
    return err;
}

const inode_operations wbtest_dir_inode_operations = {
    .lookup = simple_lookup,
    .create = wbtest_create,
    .link = simple_link,
    .unlink = simple_unlink,
    .mkdir = wbtest_mkdir,
    .rmdir = simple_rmdir,
    .rename = simple_rename,
};

inode* wbtest_new_inode(superblock* sb, const inode* dir, u16 mode)
{
    inode* ino = new_inode(sb);
    if (!ino)
        return nullptr;
    ino->i_ino = get_next_ino();
    inode_init_owner(ino, dir, mode);
    ino->i_atime = ino->i_mtime = ino->i_ctime = current_time(ino);
    // Hashed without a bucket: writeback lists only inodes it can find.
    hlist_add_fake(&ino->i_hash);
    if (S_ISDIR(mode)) {
        ino->i_op = &wbtest_dir_inode_operations;
        ino->i_fop = &simple_dir_operations;
        // A directory starts with two links, the second for its own "." entry.
        inc_nlink(ino);
    } else {
        ino->i_op = &wbtest_file_inode_operations;
        ino->i_fop = &wbtest_file_operations;
        ino->i_mapping->a_ops = &wbtest_aops;
    }
    return ino;
}

// ---- the superblock ----

inode* wbtest_alloc_inode(superblock* sb)
{
    auto* f = static_cast<file_record*>(kmalloc(sizeof(file_record), GFP_KERNEL));
    if (!f)
        return nullptr;
    // The inode is embedded in a kmalloc'ed record that isn't zeroed, so it and the record's other
    // fields are each set up here.
    inode_init_once(&f->vfs_inode);
    xa_init(&f->medium);
    atomic_set(&f->pages_written, 0);
    atomic_set(&f->meta_writes, 0);
    return &f->vfs_inode;
}

void wbtest_free_inode(inode* ino)
{
    kfree(file_of(ino));
}

void wbtest_evict_inode(inode* ino)
{
    // The cached pages go first; after that no writeback can add to the medium, and its copies can
    // be freed. The record itself stays until wbtest_free_inode.
    truncate_inode_pages_final(&ino->i_data);
    clear_inode(ino);
    file_record* f = file_of(ino);
    u32 index;
    void* copy;
    xa_for_each (&f->medium, index, copy)
        kfree(copy);
    xa_destroy(&f->medium);
}

int wbtest_write_inode(inode* ino, writeback_control* wbc)
{
    instance* fs = instance_of(ino->i_sb);
    atomic_inc(&fs->counts.write_inode_calls);
    if (wbc->sync_mode == WB_SYNC_ALL)
        atomic_inc(&fs->counts.write_inode_sync_all);
    atomic_inc(&file_of(ino)->meta_writes);
    // Dirties the inode again from within its own write, as a change arriving at that moment
    // would, so writeback finds it dirty once more.
    if (fs->knobs.redirty_in_write_inode)
        __mark_inode_dirty(ino, int(I_DIRTY_SYNC));
    // The call is counted even when the knob makes it fail.
    return fs->knobs.write_inode_error;
}

int wbtest_sync_fs(superblock* sb, int wait)
{
    atomic_inc(wait ? &instance_of(sb)->counts.sync_fs_wait : &instance_of(sb)->counts.sync_fs_nowait);
    return 0;
}

int wbtest_freeze_fs(superblock* sb)
{
    atomic_inc(&instance_of(sb)->counts.freezes);
    return 0;
}

int wbtest_unfreeze_fs(superblock* sb)
{
    return 0;
}

const super_operations wbtest_super_operations = {
    .alloc_inode = wbtest_alloc_inode,
    .free_inode = wbtest_free_inode,
    .write_inode = wbtest_write_inode,
    .evict_inode = wbtest_evict_inode,
    .sync_fs = wbtest_sync_fs,
    .freeze_fs = wbtest_freeze_fs,
    .unfreeze_fs = wbtest_unfreeze_fs,
    .statfs = simple_statfs,
};

int wbtest_fill_super(superblock* sb, fs_context* fc)
{
    auto* fs = static_cast<instance*>(kzalloc(sizeof(instance), GFP_KERNEL));
    if (!fs)
        return -ENOMEM;
    spin_lock_init(&fs->held_lock);
    list_init(&fs->held);
    INIT_DELAYED_WORK(&fs->end_held_work, end_held_work_fn);
    fs->sb = sb;
    // The zero left by kzalloc would limit failures to page 0.
    fs->knobs.fail_index = ANY_PAGE;
    // Set before the root inode is made, and early enough that wbtest_kill_sb finds the instance
    // if a later step fails.
    sb->s_fs_info = fs;
    sb->s_maxbytes = 0x7fffffffffffll;
    sb->s_blocksize = PAGE_BYTES;
    // 1 << 12 is the 4096 of the block size.
    sb->s_blocksize_bits = 12;
    sb->s_magic = WBTEST_MAGIC;
    sb->s_op = &wbtest_super_operations;
    sb->s_time_gran = 1;
    int err = super_setup_bdi(sb);
    if (err)
        return err;
    inode* root = wbtest_new_inode(sb, nullptr, S_IFDIR | 0755);
    sb->s_root = d_make_root(root);
    return sb->s_root ? 0 : -ENOMEM;
}

int wbtest_get_tree(fs_context* fc)
{
    return get_tree_nodev(fc, wbtest_fill_super);
}

// A remount writes everything out first, as a file system on a device does before it may
// become read-only.
int wbtest_reconfigure(fs_context* fc)
{
    superblock* sb = fc->root->d_sb;
    atomic_inc(&instance_of(sb)->counts.remounts);
    return sync_filesystem(sb);
}

int wbtest_parse_one(fs_context* fc, mount_param* param)
{
    return 0;
}

const fs_context_ops wbtest_context_ops = {
    .parse_one = wbtest_parse_one,
    .build_tree = wbtest_get_tree,
    .apply_reconfigure = wbtest_reconfigure,
};

int wbtest_init_context(fs_context* fc)
{
    fc->ops = &wbtest_context_ops;
    return 0;
}

// The unmount writes everything out and waits for it: the medium stops holding and failing
// writes first, or the wait would never end.
void wbtest_kill_sb(superblock* sb)
{
    instance* fs = instance_of(sb);
    // Null when the mount failed before the instance was allocated.
    if (fs) {
        // Knobs are cleared before the work is cancelled and the list emptied, so that pages
        // written from here on complete directly and none joins the list behind end_held.
        fs->knobs = {};
        fs->knobs.fail_index = ANY_PAGE;
        (void)cancel_delayed_work_sync(&fs->end_held_work);
        (void)end_held(sb);
    }
    kill_litter_super(sb);
    // Freed only after the superblock is shut down: the final sync and inode writes still count
    // into the instance.
    kfree(fs);
    sb->s_fs_info = nullptr;
}

}  // namespace

fs_type wbtest_fs_type = {
    .name = "wbtestfs",
    .init_fs_context = wbtest_init_context,
    .kill_sb = wbtest_kill_sb,
};

int wbtest_register()
{
    // Lets each test case call this freely; a failed registration leaves the flag false, so the
    // next call tries again.
    static bool registered;
    if (registered)
        return 0;
    int err = register_filesystem(&wbtest_fs_type);
    registered = !err;
    return err;
}

instance* instance_of(superblock* sb)
{
    return static_cast<instance*>(sb->s_fs_info);
}

file_record* file_of(inode* ino)
{
    return container_of(ino, &file_record::vfs_inode);
}

// Returns the medium's own copy, not a snapshot, or null for a page never written. It is valid
// until the inode is evicted.
const u8* stored(inode* ino, u32 index)
{
    return static_cast<const u8*>(xa_load(&file_of(ino)->medium, index));
}

// Finishes every page held so far and returns how many there were. Pages held after the list is
// taken wait for the next call.
unsigned end_held(superblock* sb)
{
    instance* fs = instance_of(sb);
    list_head done = list_head_init(done);
    unsigned long flags = spin_lock_irqsave(&fs->held_lock);
    // The whole list moves to a local one, so the pages are finished without holding the spinlock.
    list_join_back_init(&fs->held, &done);
    unsigned n = fs->held_pages;
    fs->held_pages = 0;
    spin_unlock_irqrestore(&fs->held_lock, flags);
    for (held_page* h : list_entries_safe(&done, &held_page::link)) {
        // Writeback ends while our reference still keeps the page alive; the put may free it.
        end_page_writeback(h->p);
        put_page(h->p);
        kfree(h);
    }
    return n;
}

}  // namespace varnu::wbtest
