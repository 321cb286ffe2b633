// UBIFS regular files: pages filled from data nodes (or zeroed for holes), every page budgeted
// before it becomes dirty and its budget returned when the journal writes it or it is dropped,
// page write-out, mapped writes, fsync, and the attribute operations of every UBIFS inode.
#include "ubifs.h"

#include <asm/cacheflush.h>
#include <uapi/varnu/stat.h>
#include <varnu/address_space.h>
#include <varnu/dcache.h>
#include <varnu/file.h>
#include <varnu/filemap.h>
#include <varnu/libfs.h>
#include <varnu/migrate.h>
#include <varnu/mm.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_inline.h>
#include <varnu/mm_types.h>
#include <varnu/pagemap.h>
#include <varnu/read_write.h>
#include <varnu/slab.h>
#include <varnu/splice.h>
#include <varnu/string.h>
#include <varnu/writeback.h>

namespace varnu {

namespace {

// A page with no data node behind it (a hole, or written from scratch).
constexpr unsigned long PG_checked = PG_owner_priv_1;

// A checked page is budgeted as newly created, an unchecked one as the rewrite of an existing
// node, so the mark has to be right before a budget is claimed and must stay until that budget is
// returned.
bool page_checked(const page* p) { return p->flags & PG_checked; }
void set_page_checked(page* p) { page_flag_set(p, PG_checked); }
void clear_page_checked(page* p) { page_flag_clear(p, PG_checked); }
// The private mark stands for a dirty page that owns a budget and is counted in dirty_pg_cnt. All
// three begin together, and write-out and full invalidation end them together.
void set_page_private_mark(page* p) { page_flag_set(p, PG_private); }
void clear_page_private_mark(page* p) { page_flag_clear(p, PG_private); }

inode* page_host(const page* p) { return static_cast<address_space*>(p->mapping)->host; }

bool inode_is_sync(const inode* i) { return (i->i_sb->s_flags & SB_SYNCHRONOUS) || (i->i_flags & S_SYNC); }

// Returns the page budget a private page holds.
void return_page_budget(ubifs_fs* fs, const page* p)
{
    // Must run before clear_page_checked, because the mark is the only record of which kind of
    // budget the page holds.
    budget_request req{};
    if (page_checked(p)) {
        req.recount = 1;
        req.page_created = 1;
    } else {
        req.dd_growth = fs->bi.page_budget;
    }
    ubifs_budget_return(fs, &req);
}

// Returns a created-page claim whatever the page's own marks say. The paths that claim the worst
// case before locking the page use it when the page turns out to own a budget already.
void return_new_page_budget(ubifs_fs* fs)
{
    budget_request req{};
    req.recount = 1;
    req.page_created = 1;
    ubifs_budget_return(fs, &req);
}

void return_dirty_page_budget(ubifs_fs* fs)
{
    budget_request req{};
    req.dd_growth = fs->bi.page_budget;
    ubifs_budget_return(fs, &req);
}

// The budget of an inode made dirty: its node and its inline data.
budget_request inode_budget(const ubifs_inode* ui)
{
    budget_request req{};
    req.dirtied_ino = 1;
    // Inline data is counted rounded up to 8 bytes, so 13 bytes cost 16.
    req.dirtied_ino_d = unsigned(ubifs_align8(ui->data_len));
    return req;
}

// New modification and change times, the inode dirty for them: whether it was dirty already
// (and so holds an inode budget, so that the caller's goes back).
bool touch_inode(inode* i)
{
    ubifs_inode* ui = ubifs_inode_of(i);
    mutex_lock(&ui->ui_mutex);
    i->i_mtime = i->i_ctime = current_time(i);
    // Has to be read before the inode is marked dirty and under ui_mutex. Otherwise two callers
    // could both see a clean inode and both keep a budget for it.
    bool was_dirty = ui->dirty;
    __mark_inode_dirty(i, int(I_DIRTY_SYNC));
    mutex_unlock(&ui->ui_mutex);
    return was_dirty;
}

// Lets callers skip the claim and the inode update when both stamps already equal the present
// time, as happens for writes that fall within one step of the clock.
bool times_differ(const inode* i, const timespec64& now)
{
    return i->i_mtime.tv_sec != now.tv_sec || i->i_mtime.tv_nsec != now.tv_nsec ||
           i->i_ctime.tv_sec != now.tv_sec || i->i_ctime.tv_nsec != now.tv_nsec;
}

// Decompresses one data node into a block of the page; false when the node is bad.
bool fill_block(ubifs_fs* fs, const inode* i, const ubifs_data_node* dn, int node_len, u8* out)
{
    // A node older than its inode's creation is the medium's fault (an edited creation
    // number): a bad node, not a broken invariant of ours.
    if (le64_to_cpu(dn->ch.sqnum) <= ubifs_inode_of(i)->creat_sqnum)
        return false;
    // The size comes from the medium, so it is checked before it drives the decompression check
    // and the memset: a node holds from 1 to UBIFS_BLOCK_SIZE bytes of file data.
    int size = int(le32_to_cpu(dn->size));
    if (size <= 0 || size > UBIFS_BLOCK_SIZE)
        return false;
    if (ubifs_inode_of(i)->flags & UBIFS_CRYPT_FL) {
        ubifs_assert(fs, !(ubifs_inode_of(i)->flags & UBIFS_CRYPT_FL));
        return false;
    }
    // What follows the node header is the compressed data. A node shorter than its header gives a
    // negative length and is refused.
    int dlen = node_len - UBIFS_DATA_NODE_SZ;
    if (dlen < 0 || dlen > UBIFS_BLOCK_SIZE + 64)
        return false;
    // out_len goes in as the room available and comes back as the bytes produced, which must equal
    // the size the node declares.
    int out_len = UBIFS_BLOCK_SIZE;
    int err = ubifs_decompress_block(fs, dn->data, dlen, out, &out_len, le16_to_cpu(dn->compr_type));
    if (err || out_len != size)
        return false;
    // A short node leaves the rest of the block to be cleared: with 4096-byte blocks, 1808 bytes
    // of data are followed by 2288 zeros, so nothing the page held before shows through.
    if (size < UBIFS_BLOCK_SIZE)
        memset(out + size, 0, size_t(UBIFS_BLOCK_SIZE - size));
    return true;
}

}  // namespace

// Fills a locked page and leaves it locked, up to date on success and marked in error on failure;
// unlocking is the caller's job. The page must carry neither mark on entry: a private page has
// changes that the flash copy would overwrite.
int ubifs_page_read_fill(page* pg)
{
    inode* i = page_host(pg);
    ubifs_fs* fs = ubifs_fs_of(i);
    ubifs_assert(fs, !page_checked(pg) && !PagePrivate(pg));
    u8* addr = static_cast<u8*>(kmap(pg));
    s64 size = i_size_read(i);
    // Blocks covered by the size, rounded up: with 4096-byte blocks a size of 5000 gives 2, so
    // pages 0 and 1 are looked up and page 2 onward is zeroed without a lookup. The page index
    // serves directly as the block number.
    unsigned long beyond = (unsigned long)((size + UBIFS_BLOCK_SIZE - 1) / UBIFS_BLOCK_SIZE);
    ubifs_data_node* dn = nullptr;
    int err = 0;
    if (pg->index >= beyond) {
        set_page_checked(pg);
        memset(addr, 0, PAGE_SIZE);
        goto done;
    }
    // GFP_NOFS keeps memory reclaim from entering the filesystem again while this page is locked.
    dn = static_cast<ubifs_data_node*>(kmalloc(UBIFS_MAX_DATA_NODE_SZ, GFP_NOFS));
    if (!dn) {
        err = -ENOMEM;
        goto error;
    }
    {
        ubifs_key key;
        if (!data_key_init(&key, i->i_ino, u32(pg->index))) {
            err = -EINVAL;
            goto error;
        }
        err = ubifs_tnc_fetch(fs, &key, dn, nullptr, nullptr);
    }
    // No node inside the size means a hole, not a failure. The checked mark makes a later write to
    // the page claim a created-page budget.
    if (err == -ENOENT) {
        err = 0;
        memset(addr, 0, PAGE_SIZE);
        set_page_checked(pg);
        goto done;
    }
    if (err)
        goto error;
    if (!fill_block(fs, i, dn, int(le32_to_cpu(dn->ch.len)), addr)) {
        ubifs_error(fs, "bad data node (block %u, inode %lu)", unsigned(pg->index), (unsigned long)i->i_ino);
        dbg_print_node(fs, dn, UBIFS_MAX_DATA_NODE_SZ);
        err = -EINVAL;
        goto error;
    }
    // A shrunk file whose truncation has not reached the node: only the bytes below the size.
    if (pg->index + 1 == beyond && (size & (UBIFS_BLOCK_SIZE - 1)))
        memset(addr + (size & (UBIFS_BLOCK_SIZE - 1)), 0,
               size_t(UBIFS_BLOCK_SIZE - (size & (UBIFS_BLOCK_SIZE - 1))));
// The zero-filled paths arrive here too, some with dn still null, which kfree accepts.
done:
    kfree(dn);
    SetPageUptodate(pg);
    ClearPageError(pg);
    flush_dcache_page(pg);
    kunmap(pg);
    return 0;

error:
    if (err != -ENOMEM)
        ubifs_error(fs, "cannot read page %lu of inode %lu, error %d", (unsigned long)pg->index,
                    (unsigned long)i->i_ino, err);
    kfree(dn);
    ClearPageUptodate(pg);
    SetPageError(pg);
    flush_dcache_page(pg);
    kunmap(pg);
    return err;
}

namespace {

// Fills a page from a gathered run: its block's node (by *next, the first branch not yet
// used), or zeros for a hole or a page beyond the size.
int bulk_fill_page(ubifs_fs* fs, page* pg, bulk_read_request* bu, int* next)
{
    inode* i = page_host(pg);
    s64 size = i_size_read(i);
    u8* addr = static_cast<u8*>(kmap(pg));
    u32 block = u32(pg->index);
    // Index of the last page with data. Subtracting one first matters at exact multiples: with
    // 4096-byte pages, 8192 bytes end in page 1, not page 2.
    unsigned long last = size ? (unsigned long)((size - 1) >> PAGE_SHIFT) : 0;
    int n = *next;
    if (!size || pg->index > last) {
        memset(addr, 0, PAGE_SIZE);
        set_page_checked(pg);
    } else {
        // Pages are filled in rising order, so the position only moves forward. With branches for
        // blocks 7, 8 and 10, page 9 stops at the branch of block 10 and is zeroed, and page 10
        // then uses that same branch.
        while (n < bu->cnt && key_block(&bu->zbranch[n].key) < block)
            n++;
        if (n < bu->cnt && key_block(&bu->zbranch[n].key) == block) {
            const ubifs_zbranch& zbr = bu->zbranch[n];
            // The buffer begins at the flash offset of the first branch, so a node sits at the
            // difference of the offsets: with the first at 2048 and this one at 6200, it is 4152
            // bytes in.
            auto* dn = reinterpret_cast<const ubifs_data_node*>(static_cast<u8*>(bu->buf) + zbr.offs -
                                                                bu->zbranch[0].offs);
            if (!fill_block(fs, i, dn, zbr.len, addr)) {
                ClearPageUptodate(pg);
                SetPageError(pg);
                flush_dcache_page(pg);
                kunmap(pg);
                ubifs_error(fs, "bad data node (block %u, inode %lu)", block, (unsigned long)i->i_ino);
                return -EINVAL;
            }
            n++;
        } else {
            memset(addr, 0, PAGE_SIZE);
            set_page_checked(pg);
        }
        // The last node may still hold bytes from before the file shrank, so everything from the
        // size to the page end is cleared.
        if (pg->index == last && (size & (PAGE_SIZE - 1)))
            memset(addr + (size & (PAGE_SIZE - 1)), 0, size_t(PAGE_SIZE - (size & (PAGE_SIZE - 1))));
    }
    SetPageUptodate(pg);
    ClearPageError(pg);
    flush_dcache_page(pg);
    kunmap(pg);
    *next = n;
    return 0;
}

// One flash read of the run of data nodes from page pg's block, filling pg and the pages
// after it that are not in the cache yet: true when pg was filled (and unlocked).
bool bulk_read(ubifs_fs* fs, page* pg, bulk_read_request* bu)
{
    inode* i = page_host(pg);
    ubifs_inode* ui = ubifs_inode_of(i);
    address_space* mapping = i->i_mapping;
    bool allocated = false;
    bool done = false;
    int err = ubifs_tnc_collect_bulk_keys(fs, bu);
    if (err)
        goto warn;
    // Bulk mode goes off for the reads to come, but the run just collected is still used.
    if (bu->eof) {
        ui->read_in_a_row = 1;
        ui->bulk_read = 0;
    }
    if (!bu->blk_cnt) {
        ui->read_in_a_row = 0;
        ui->bulk_read = 0;
        return false;
    }
    if (bu->cnt) {
        if (!bu->buf) {
            const ubifs_zbranch& first = bu->zbranch[0];
            const ubifs_zbranch& end = bu->zbranch[bu->cnt - 1];
            // The span runs from the start of the first node to the end of the last, gaps
            // included: first at 2048, last at 10240 with length 3000, makes 11192 bytes. The run
            // must fit in one eraseblock, as the assertion checks.
            int len = end.offs + end.len - first.offs;
            ubifs_assert(fs, len > 0 && len <= fs->leb_size);
            bu->buf = kmalloc(size_t(len), GFP_NOFS | __GFP_NOWARN);
            if (!bu->buf) {
                // Failing to get the buffer is no read error. The page is read singly, and the
                // inode has to earn bulk mode again by reading in sequence.
                ui->read_in_a_row = 0;
                ui->bulk_read = 0;
                return false;
            }
            bu->buf_len = len;
            allocated = true;
        }
        err = ubifs_tnc_read_bulk(fs, bu);
        if (err)
            goto warn;
    }
    {
        // Shared by all the fills of this run, so each page carries on from the branch where the
        // one before it stopped.
        int next = 0;
        err = bulk_fill_page(fs, pg, bu, &next);
        if (err)
            goto warn;
        // From here on the result must be true: pg is filled and unlocked, and the caller would
        // otherwise read and unlock it a second time. Errors on later pages therefore only end the
        // loop.
        unlock_page(pg);
        done = true;
        unsigned long handled = pg->index;
        s64 size = i_size_read(i);
        if (size) {
            unsigned long last = (unsigned long)((size - 1) >> PAGE_SHIFT);
            // The pages that follow are a bonus. Getting them must not enter the filesystem, retry
            // hard, log a failure or wait for a page lock; a page that cannot be had ends the run.
            gfp_t gfp = (mapping_gfp_mask(mapping) & ~__GFP_FS) | __GFP_NORETRY | __GFP_NOWARN;
            for (unsigned long idx = pg->index + 1; idx < pg->index + unsigned(bu->blk_cnt) && idx <= last; idx++) {
                page* p = pagecache_get_page(mapping, u32(idx), FGP_LOCK | FGP_ACCESSED | FGP_CREAT | FGP_NOWAIT, gfp);
                if (!p)
                    break;
                // A page already up to date may hold changes newer than the flash copy, so it is
                // left alone. Its branch is skipped by the next fill.
                err = PageUptodate(p) ? 0 : bulk_fill_page(fs, p, bu, &next);
                unlock_page(p);
                put_page(p);
                if (err)
                    break;
                handled = idx;
            }
        }
        // Counts the whole run as read. If pages 12 to 19 were filled, this becomes 19, and a
        // later read of page 20 still follows in sequence and stays in bulk mode.
        ui->last_page_read = handled;
    }
    if (allocated) {
        kfree(bu->buf);
        bu->buf = nullptr;
    }
    return done;

// Nothing is lost on this path: pg is still locked, and the caller falls back to reading it
// singly.
warn:
    ubifs_warning(fs, "ignoring error %d and skipping bulk-read", err);
    if (allocated) {
        kfree(bu->buf);
        bu->buf = nullptr;
    }
    return false;
}

// The sequential-read bookkeeping of readpage and the bulk read it leads to: the inode switches
// to bulk reading on its third page read in sequence and off again on a read that does not
// follow. True when the bulk read filled the page (and unlocked it).
bool try_bulk_read(ubifs_fs* fs, page* pg)
{
    inode* i = page_host(pg);
    ubifs_inode* ui = ubifs_inode_of(i);
    unsigned long previous = ui->last_page_read;
    ui->last_page_read = pg->index;
    // Bulk reading is only an optimization, so when ui_mutex is busy the page is read singly
    // instead of waiting with the page locked.
    if (!fs->bulk_read || !mutex_trylock(&ui->ui_mutex))
        return false;
    bool done = false;
    // Reading pages 10, 11 and 12 sets the count to 1, raises it to 2, then to 3, which starts
    // bulk mode. A jump to page 40 sets it back to 1.
    if (pg->index != previous + 1) {
        ui->read_in_a_row = 1;
        ui->bulk_read = 0;
    } else if (!ui->bulk_read && ++ui->read_in_a_row < 3) {
        // Not yet three in a row.
    } else {
        ui->bulk_read = 1;
        // The mount's request and buffer when they are free, else a request of our own whose
        // buffer is made to the run's size.
        bool shared = mutex_trylock(&fs->bu_mutex);
        if (shared && !fs->bu_buf) {
            mutex_unlock(&fs->bu_mutex);
            shared = false;
        }
        bulk_read_request* bu = shared ? fs->bulk_req
                                       : static_cast<bulk_read_request*>(
                                             kmalloc(sizeof(bulk_read_request), GFP_NOFS | __GFP_NOWARN));
        if (bu) {
            memset(bu, 0, sizeof(*bu));
            bu->buf = shared ? fs->bu_buf : nullptr;
            // For the shared request this is the capacity of the mount's buffer. A request of our
            // own has no buffer yet, and bulk_read stores the real length once it has allocated
            // one.
            bu->buf_len = fs->max_bulk_bytes;
            (void)data_key_init(&bu->key, i->i_ino, u32(pg->index));
            done = bulk_read(fs, pg, bu);
            if (shared)
                mutex_unlock(&fs->bu_mutex);
            else
                kfree(bu);
        }
    }
    mutex_unlock(&ui->ui_mutex);
    return done;
}

// Returns 0 even when the read failed; the reader learns of it from the page, which is then in
// error and not up to date. A successful bulk read has already unlocked the page, hence the early
// return.
int ubifs_page_read(filp*, page* pg)
{
    if (try_bulk_read(ubifs_fs_of(page_host(pg)), pg))
        return 0;
    (void)ubifs_page_read_fill(pg);
    unlock_page(pg);
    return 0;
}

// Claims the worst case, a created page, before any page is locked, since a full claim may have to
// write dirty pages back and that needs page locks. The excess is given back once the page's state
// is known. On success the page is locked, and ui_mutex is held as well for an appending write.
int write_prepare_slow(ubifs_fs* fs, inode* i, address_space* mapping, s64 pos, unsigned len, unsigned flags,
                       page** pagep, bool appending)
{
    ubifs_inode* ui = ubifs_inode_of(i);
    u32 index = u32(pos >> PAGE_SHIFT);
    budget_request req{};
    req.page_created = 1;
    if (appending)
        req.dirtied_ino = 1;
    int err = ubifs_budget_claim(fs, &req);
    if (err)
        return err;
    page* pg = grab_cache_page_write_begin(mapping, index, flags);
    if (!pg) {
        ubifs_budget_return(fs, &req);
        return -ENOMEM;
    }
    if (!PageUptodate(pg)) {
        // A write covering the whole page needs no read. Whether a node exists on flash is then
        // unknown, so the page counts as created, the larger claim.
        if (!(pos & (PAGE_SIZE - 1)) && len == PAGE_SIZE) {
            set_page_checked(pg);
        } else {
            err = ubifs_page_read_fill(pg);
            if (err) {
                unlock_page(pg);
                put_page(pg);
                ubifs_budget_return(fs, &req);
                return err;
            }
        }
        SetPageUptodate(pg);
        ClearPageError(pg);
    }
    // Settles the claim: a private page already owns a budget, so the new one goes back; an
    // unchecked page has a node, so the claim shrinks to that of a dirtied page; a checked page
    // keeps it whole.
    if (PagePrivate(pg))
        return_new_page_budget(fs);
    else if (!page_checked(pg))
        ubifs_budget_page_to_dirty(fs);
    if (appending) {
        mutex_lock(&ui->ui_mutex);
        // An inode that is already dirty holds its own budget, so the one just claimed is surplus.
        if (ui->dirty)
            ubifs_budget_return_inode(fs, ui);
    }
    *pagep = pg;
    return 0;
}

// The quick way into a write: lock the page first, then claim exactly what it needs. On success
// the page stays locked, and for an appending write ui_mutex stays held too, until
// ubifs_page_write_done releases both. The order is page lock first, ui_mutex second.
int ubifs_page_write_prepare(filp*, address_space* mapping, s64 pos, unsigned len, unsigned flags, page** pagep,
                             void**)
{
    inode* i = mapping->host;
    ubifs_fs* fs = ubifs_fs_of(i);
    ubifs_inode* ui = ubifs_inode_of(i);
    u32 index = u32(pos >> PAGE_SHIFT);
    // With a size of 5000, writing 500 bytes at 4096 ends at 4596 and does not append; writing
    // 1000 there ends at 5096 and does.
    bool appending = pos + len > i_size_read(i);
    bool skipped_read = false;
    ubifs_assert(fs, ui->ui_size == i->i_size);
    ubifs_assert(fs, !fs->ro_media && !fs->ro_mount);
    if (fs->ro_error)
        return -EROFS;
    page* pg = grab_cache_page_write_begin(mapping, index, flags);
    if (!pg)
        return -ENOMEM;
    if (!PageUptodate(pg)) {
        if (!(pos & (PAGE_SIZE - 1)) && len == PAGE_SIZE) {
            set_page_checked(pg);
            skipped_read = true;
        } else {
            int err = ubifs_page_read_fill(pg);
            if (err) {
                unlock_page(pg);
                put_page(pg);
                return err;
            }
        }
        SetPageUptodate(pg);
        ClearPageError(pg);
    }
    budget_request req{};
    // The page is locked, so this claim must not start write-back. It fails with -ENOSPC instead,
    // and the slow path tries again without the lock.
    req.quick = 1;
    bool claim = false;
    // A private page already owns its budget, so at most the inode needs one, and that only when
    // the file grows and the inode is clean.
    if (PagePrivate(pg)) {
        if (appending) {
            mutex_lock(&ui->ui_mutex);
            if (!ui->dirty) {
                req.dirtied_ino = 1;
                claim = true;
            }
        }
    } else {
        claim = true;
        if (page_checked(pg))
            req.page_created = 1;
        else
            req.page_dirtied = 1;
        if (appending) {
            mutex_lock(&ui->ui_mutex);
            if (!ui->dirty)
                req.dirtied_ino = 1;
        }
    }
    int err = claim ? ubifs_budget_claim(fs, &req) : 0;
    if (!err) {
        *pagep = pg;
        return 0;
    }
    ubifs_assert(fs, err == -ENOSPC);
    // The page was marked up to date without being read, and no data has been copied in yet. Both
    // marks must go before the lock does, or readers would take its contents for file data.
    if (skipped_read) {
        clear_page_checked(pg);
        ClearPageUptodate(pg);
    }
    if (appending) {
        ubifs_assert(fs, mutex_is_locked(&ui->ui_mutex));
        mutex_unlock(&ui->ui_mutex);
    }
    unlock_page(pg);
    put_page(pg);
    return write_prepare_slow(fs, i, mapping, pos, len, flags, pagep, appending);
}

int ubifs_page_write_done(filp*, address_space* mapping, s64 pos, unsigned len, unsigned copied, page* pg, void*)
{
    inode* i = mapping->host;
    ubifs_fs* fs = ubifs_fs_of(i);
    ubifs_inode* ui = ubifs_inode_of(i);
    // The size has not moved since ubifs_page_write_prepare, so this gives the same answer as
    // there and tells whether ui_mutex is held.
    bool appending = pos + len > i_size_read(i);
    if (copied < len && len == PAGE_SIZE) {
        // A short copy into a page that was not read: give it back as it is on flash.
        if (appending) {
            // ui_mutex has been held since the claim, so an inode that is still clean means the
            // claim included its budget, which now goes back.
            if (!ui->dirty)
                ubifs_budget_return_inode(fs, ui);
            mutex_unlock(&ui->ui_mutex);
        }
        if (!PagePrivate(pg)) {
            if (page_checked(pg))
                return_new_page_budget(fs);
            else
                return_dirty_page_budget(fs);
        }
        clear_page_checked(pg);
        ClearPageUptodate(pg);
        int err = ubifs_page_read_fill(pg);
        unlock_page(pg);
        put_page(pg);
        // Zero tells the generic write loop that no bytes were taken, so it tries again.
        return err ? err : 0;
    }
    // The first change to a clean page turns the claim into the page's own budget. A page already
    // private claimed nothing and is already counted.
    if (!PagePrivate(pg)) {
        set_page_private_mark(pg);
        atomic_inc(&fs->dirty_pg_cnt);
        (void)__set_page_dirty_nobuffers(pg);
    }
    if (appending) {
        i_size_write(i, pos + copied);
        ui->ui_size = i->i_size;
        // A changed size is needed to read the data back, so the inode gets the flag that makes
        // ubifs_file_sync write it even for a datasync.
        __mark_inode_dirty(i, int(I_DIRTY_DATASYNC));
        ubifs_assert(fs, mutex_is_locked(&ui->ui_mutex));
        mutex_unlock(&ui->ui_mutex);
    }
    unlock_page(pg);
    put_page(pg);
    return int(copied);
}

int ubifs_page_mark_dirty(page* pg)
{
    // Zero means the page was dirty already. The write and fault paths dirty pages themselves
    // after claiming, so a page newly dirtied here would have no budget behind it.
    int ret = __set_page_dirty_nobuffers(pg);
    ubifs_assert(ubifs_fs_of(page_host(pg)), ret == 0);
    return ret;
}

}  // namespace

// Takes a locked page, writes its first len bytes, and leaves it unlocked with write-back ended,
// on failure as well. Callers must not unlock it again.
int ubifs_page_write_out(page* pg, int len)
{
    inode* i = page_host(pg);
    ubifs_fs* fs = ubifs_fs_of(i);
    int err = 0;
    set_page_writeback(pg);
    if (len > 0) {
        ubifs_key key;
        (void)data_key_init(&key, i->i_ino, u32(pg->index));
        void* addr = kmap(pg);
        err = ubifs_jnl_data_block(fs, i, &key, addr, len);
        kunmap(pg);
        if (err) {
            SetPageError(pg);
            ubifs_error(fs, "cannot write page %lu of inode %lu, error %d", (unsigned long)pg->index,
                        (unsigned long)i->i_ino, err);
            ubifs_switch_to_ro_once(fs, err);
        }
    }
    ubifs_assert(fs, PagePrivate(pg));
    // The budget goes back before the marks it depends on are cleared, and all of it before the
    // unlock, so that nobody can dirty the page again halfway through.
    return_page_budget(fs, pg);
    atomic_dec(&fs->dirty_pg_cnt);
    clear_page_private_mark(pg);
    clear_page_checked(pg);
    unlock_page(pg);
    end_page_writeback(pg);
    return err;
}

namespace {

int ubifs_page_write(page* pg, writeback_control* wbc)
{
    inode* i = page_host(pg);
    ubifs_fs* fs = ubifs_fs_of(i);
    ubifs_inode* ui = ubifs_inode_of(i);
    s64 size = i_size_read(i);
    // With 4096-byte pages a size of 10000 gives end 2 and tail 1808: pages 0 and 1 are written
    // whole, page 2 for 1808 bytes, page 3 not at all. At 8192 the tail is 0 and page 2 is skipped
    // too.
    unsigned long end = (unsigned long)(size >> PAGE_SHIFT);
    int tail = int(size & (PAGE_SIZE - 1));
    ubifs_assert(fs, PagePrivate(pg));
    if (pg->index > end || (pg->index == end && !tail)) {
        unlock_page(pg);
        return 0;
    }
    if (pg->index < end) {
        // The page lies past the size last written to flash, so the inode goes first; after a
        // power cut the data would otherwise lie beyond the recorded size. With 8192 synced, page
        // 2 triggers this and page 1 does not.
        if (s64(pg->index) >= (ui->synced_i_size >> PAGE_SHIFT)) {
            int err = ubifs_inode_writeback(i, wbc);
            if (err) {
                unlock_page(pg);
                return err;
            }
        }
        return ubifs_page_write_out(pg, PAGE_SIZE);
    }
    u8* addr = static_cast<u8*>(kmap(pg));
    // A mapping can store bytes beyond the file's end in its last page. They are cleared so that
    // they do not appear if the file grows later.
    memset(addr + tail, 0, size_t(PAGE_SIZE - tail));
    kunmap(pg);
    flush_dcache_page(pg);
    if (size > ui->synced_i_size) {
        int err = ubifs_inode_writeback(i, wbc);
        if (err) {
            unlock_page(pg);
            return err;
        }
    }
    return ubifs_page_write_out(pg, tail);
}

void ubifs_page_invalidate(page* pg, unsigned offset, unsigned length)
{
    ubifs_fs* fs = ubifs_fs_of(page_host(pg));
    ubifs_assert(fs, PagePrivate(pg));
    // Part of the page survives, so it stays dirty and keeps its budget.
    if (offset || length != PAGE_SIZE)
        return;
    return_page_budget(fs, pg);
    atomic_dec(&fs->dirty_pg_cnt);
    clear_page_private_mark(pg);
    clear_page_checked(pg);
}

int ubifs_page_release(page* pg, gfp_t)
{
    if (PageWriteback(pg))
        return 0;
    ubifs_fs* fs = ubifs_fs_of(page_host(pg));
    ubifs_assert(fs, PagePrivate(pg));
    // Fails unconditionally: a page that is still private here is dirty and holds a budget, and
    // such a page should have been written or invalidated first.
    ubifs_assert(fs, 0);
    clear_page_private_mark(pg);
    clear_page_checked(pg);
    return 1;
}

int ubifs_page_migrate(address_space* mapping, page* newpage, page* pg, int mode)
{
    int err = migrate_page_move_mapping(mapping, newpage, pg, 0);
    if (err)
        return err;
    // The budget passes to the new page with the mark. The number of dirty pages stays the same,
    // so dirty_pg_cnt is not touched.
    if (PagePrivate(pg)) {
        clear_page_private_mark(pg);
        set_page_private_mark(newpage);
    }
    if (mode != MIGRATE_SYNC_NO_COPY)
        migrate_page_copy(newpage, pg);
    else
        migrate_page_states(newpage, pg);
    return 0;
}

ssize_t ubifs_file_write(kiocb* iocb, iov_iter* from)
{
    inode* i = iocb->ki_filp->f_inode;
    ubifs_fs* fs = ubifs_fs_of(i);
    ubifs_inode* ui = ubifs_inode_of(i);
    timespec64 now = current_time(i);
    if (times_differ(i, now)) {
        budget_request req = inode_budget(ui);
        int err = ubifs_budget_claim(fs, &req);
        if (err)
            return err;
        if (touch_inode(i))
            ubifs_budget_return(fs, &req);
    }
    return generic_file_write_iter(iocb, from);
}

// Runs when a mapped page is first written. The page is not locked yet and its state is unknown,
// so a created page is claimed, and the excess is returned under the lock as in
// write_prepare_slow.
vm_fault_t ubifs_page_fault_write(vm_fault* vmf)
{
    page* pg = vmf->page;
    inode* i = vmf->vma->vm_file->f_inode;
    ubifs_fs* fs = ubifs_fs_of(i);
    ubifs_inode* ui = ubifs_inode_of(i);
    timespec64 now = current_time(i);
    ubifs_assert(fs, !fs->ro_media && !fs->ro_mount);
    if (fs->ro_error)
        return VM_FAULT_SIGBUS;
    budget_request req{};
    req.page_created = 1;
    bool update_time = times_differ(i, now);
    if (update_time)
        req.dirtied_ino = 1;
    int err = ubifs_budget_claim(fs, &req);
    if (err) {
        if (err == -ENOSPC)
            ubifs_warning(fs, "out of space for mmapped file (inode number %lu)", (unsigned long)i->i_ino);
        return VM_FAULT_SIGBUS;
    }
    lock_page(pg);
    // The page was unlocked during the claim, so a truncation may have removed it from the file in
    // the meantime.
    if (pg->mapping != i->i_mapping || page_offset(pg) > i_size_read(i)) {
        unlock_page(pg);
        ubifs_budget_return(fs, &req);
        return VM_FAULT_SIGBUS;
    }
    if (PagePrivate(pg)) {
        return_new_page_budget(fs);
    } else {
        if (!page_checked(pg))
            ubifs_budget_page_to_dirty(fs);
        set_page_private_mark(pg);
        atomic_inc(&fs->dirty_pg_cnt);
        (void)__set_page_dirty_nobuffers(pg);
    }
    if (update_time && touch_inode(i))
        ubifs_budget_return_inode(fs, ui);
    wait_for_stable_page(pg);
    // Tells the fault handler that the page is still locked, which is why the success path never
    // unlocks it.
    return VM_FAULT_LOCKED;
}

const vm_operations ubifs_file_vmops = {
    .fault = filemap_fault,
    .map_pages = filemap_map_pages,
    .page_mkwrite = ubifs_page_fault_write,
};

int ubifs_file_map(filp* file, vm_area_struct* vma)
{
    int err = generic_file_mmap(file, vma);
    if (err)
        return err;
    // Must follow generic_file_mmap, which installs its own operations; those would let a page
    // become writable without a budget.
    vma->vm_ops = &ubifs_file_vmops;
    return 0;
}

int ubifs_file_open_check(inode* i, filp* file)
{
    if (ubifs_inode_of(i)->flags & UBIFS_CRYPT_FL)
        return -EOPNOTSUPP;
    return generic_file_open(i, file);
}

int truncate_to(ubifs_fs* fs, inode* i, const iattr* attr)
{
    ubifs_inode* ui = ubifs_inode_of(i);
    s64 old_size = i->i_size, new_size = attr->ia_size;
    int tail = int(new_size & (PAGE_SIZE - 1));
    budget_request req{};
    req.dirtied_ino = 1;
    // The space for the truncation node is claimed as if it were inline data of the inode.
    req.dirtied_ino_d = UBIFS_TRUN_NODE_SZ;
    // A cut in the middle of a page means its last block is written again: with 4096-byte pages,
    // cutting to 5000 leaves a tail of 904, cutting to 8192 leaves none.
    if (tail)
        req.page_dirtied = 1;
    int err = ubifs_budget_claim(fs, &req);
    bool budgeted = !err;
    // Truncation to zero goes on even without space, since it is a way to free some.
    if (err && !(err == -ENOSPC && new_size == 0))
        return err;
    truncate_setsize(i, new_size);
    if (tail) {
        page* pg = find_lock_page(i->i_mapping, u32(new_size >> PAGE_SHIFT));
        if (pg) {
            if (PageDirty(pg)) {
                ubifs_assert(fs, PagePrivate(pg));
                (void)clear_page_dirty_for_io(pg);
                // The journal shortens the last data node as it finds it on flash. A dirty page is
                // newer than that node, so it is written first, already cut to the tail.
                err = ubifs_page_write_out(pg, tail);
                // ubifs_page_write_out has unlocked the page, so only the reference from
                // find_lock_page is left to drop.
                put_page(pg);
                if (err) {
                    if (budgeted)
                        ubifs_budget_return(fs, &req);
                    return err;
                }
            } else {
                unlock_page(pg);
                put_page(pg);
            }
        }
    }
    mutex_lock(&ui->ui_mutex);
    ui->ui_size = i->i_size;
    i->i_mtime = i->i_ctime = current_time(i);
    setattr_copy(i, attr);
    err = ubifs_jnl_shrink_file(fs, i, old_size, new_size);
    mutex_unlock(&ui->ui_mutex);
    if (budgeted) {
        // The claim covered only this operation, whose nodes the journal call has dealt with by
        // now, so it goes back on success and failure alike.
        ubifs_budget_return(fs, &req);
    } else {
        ubifs_budget_clear_nospace(fs);
    }
    return err;
}

int plain_change(ubifs_fs* fs, inode* i, const iattr* attr)
{
    ubifs_inode* ui = ubifs_inode_of(i);
    budget_request req = inode_budget(ui);
    int err = ubifs_budget_claim(fs, &req);
    if (err)
        return err;
    bool sized = attr->ia_valid & ATTR_SIZE;
    if (sized)
        truncate_setsize(i, attr->ia_size);
    mutex_lock(&ui->ui_mutex);
    if (sized) {
        i->i_mtime = i->i_ctime = current_time(i);
        ui->ui_size = i->i_size;
    }
    setattr_copy(i, attr);
    bool was_dirty = ui->dirty;
    // Only a size change has to reach flash on a datasync; owner, mode or time changes can wait
    // for a full sync.
    __mark_inode_dirty(i, int(sized ? I_DIRTY_DATASYNC : I_DIRTY_SYNC));
    mutex_unlock(&ui->ui_mutex);
    if (was_dirty)
        ubifs_budget_return(fs, &req);
    if (inode_is_sync(i))
        return write_inode_now(i, 1);
    return 0;
}

}  // namespace

int ubifs_inode_setattr(dentry* d, iattr* attr)
{
    inode* i = d->d_inode;
    ubifs_fs* fs = ubifs_fs_of(i);
    int err = setattr_prepare(d, attr);
    if (!err)
        err = dbg_verify_synced_size(fs, i);
    if (err)
        return err;
    bool sized = attr->ia_valid & ATTR_SIZE;
    if (sized && (ubifs_inode_of(i)->flags & UBIFS_CRYPT_FL))
        return -EOPNOTSUPP;
    // Only a real shrink needs the journal's truncation. An equal or larger size is a plain inode
    // change, and the added range reads as a hole.
    if (sized && attr->ia_size < i->i_size)
        return truncate_to(fs, i, attr);
    return plain_change(fs, i, attr);
}

int ubifs_inode_getattr(const path* p, kstat* stat, u32, unsigned)
{
    inode* i = p->dentry->d_inode;
    ubifs_inode* ui = ubifs_inode_of(i);
    mutex_lock(&ui->ui_mutex);
    if (ui->flags & UBIFS_APPEND_FL)
        stat->attributes |= 0x20;
    if (ui->flags & UBIFS_COMPR_FL)
        stat->attributes |= 0x04;
    if (ui->flags & UBIFS_CRYPT_FL)
        stat->attributes |= 0x800;
    if (ui->flags & UBIFS_IMMUTABLE_FL)
        stat->attributes |= 0x10;
    // The sum of the four bits above, 0x800 + 0x20 + 0x10 + 0x04: it names the attributes reported
    // here, so that a clear bit means "not set" and not "unknown".
    stat->attributes_mask |= 0x834;
    generic_fillattr(i, stat);
    stat->blksize = UBIFS_BLOCK_SIZE;
    // Replaces what generic_fillattr stored, so it has to come after that call. ui_size is the
    // copy of the size kept under ui_mutex, which is held here.
    stat->size = ui->ui_size;
    // Counts 512-byte units from the size, without regard to holes or compression. With 4096-byte
    // blocks, 5000 bytes and no extended attributes round up to 2 blocks, reported as 16.
    if (S_ISREG(i->i_mode))
        stat->blocks = (u64(ui->ui_size + ui->xattr_size + UBIFS_BLOCK_SIZE - 1) / UBIFS_BLOCK_SIZE) *
                           (UBIFS_BLOCK_SIZE / 512);
    else
        stat->blocks = 0;
    mutex_unlock(&ui->ui_mutex);
    return 0;
}

int ubifs_time_update(inode* i, timespec64* time, int flags) { return generic_update_time(i, time, flags); }

int ubifs_file_sync(filp* file, s64 start, s64 end, int datasync)
{
    inode* i = file->f_inode;
    ubifs_fs* fs = ubifs_fs_of(i);
    if (fs->ro_mount)
        return 0;
    // The order matters: pages first, since writing them can change the inode, then the inode,
    // then the write-buffers.
    int err = file_write_and_wait_range(file, start, end);
    if (err)
        return err;
    inode_lock(i);
    if (!datasync || (i->i_state & I_DIRTY_DATASYNC)) {
        err = i->i_sb->s_op->write_inode(i, nullptr);
        if (err) {
            inode_unlock(i);
            return err;
        }
    }
    // Nodes of this inode may still sit in a write-buffer in memory after the journal has accepted
    // them. Until those are flushed, the data is not on flash and the sync is not done.
    err = ubifs_sync_wbufs_of_inode(fs, i);
    inode_unlock(i);
    return err;
}

const address_space_operations ubifs_file_aops = {
    .writepage = ubifs_page_write,
    .readpage = ubifs_page_read,
    .set_page_dirty = ubifs_page_mark_dirty,
    .write_begin = ubifs_page_write_prepare,
    .write_end = ubifs_page_write_done,
    .invalidatepage = ubifs_page_invalidate,
    .releasepage = ubifs_page_release,
    .migratepage = ubifs_page_migrate,
};

const file_operations ubifs_file_fops = {
    .llseek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .write_iter = ubifs_file_write,
    .unlocked_ioctl = ubifs_file_ioctl,
    .mmap = ubifs_file_map,
    .open = ubifs_file_open_check,
    .fsync = ubifs_file_sync,
    .splice_write = iter_file_splice_write,
    .splice_read = generic_file_splice_read,
};

const inode_operations ubifs_file_inode_operations = {
    .setattr = ubifs_inode_setattr,
    .getattr = ubifs_inode_getattr,
    .listxattr = ubifs_xattr_list,
    .update_time = ubifs_time_update,
};

}  // namespace varnu
