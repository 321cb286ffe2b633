// Multi-page block I/O: runs of page-cache pages whose blocks lie contiguously on disk go
// out in one bio, with no buffer heads on the pages. The file system's get_block is asked
// for whole runs and its answer reused across pages; any page that does not fit the simple
// shape (buffers already attached, a hole before mapped data, blocks out of order, data the
// file system filled itself) takes the buffer-head path instead.
#include <varnu/mpage.h>

#include <varnu/address_space.h>
#include <varnu/bio.h>
#include <varnu/blkdev.h>
#include <varnu/bug.h>
#include <varnu/buffer_head.h>
#include <varnu/errno.h>
#include <varnu/filemap.h>
#include <varnu/inode.h>
#include <varnu/list.h>
#include <varnu/mm_inline.h>
#include <varnu/pagemap.h>
#include <varnu/sched.h>
#include <varnu/string.h>
#include <varnu/writeback.h>

#include "../block/blk.h"

namespace varnu {

namespace {

// Sizes the on-stack block arrays for the smallest block the code expects, 512 bytes. With
// 4096-byte pages that gives 8 entries.
constexpr unsigned MAX_BLOCKS_PER_PAGE = PAGE_SIZE / 512;
// Upper limit on the segments requested for one bio. Reads ask for fewer when fewer pages remain
// in the pass; writes ask for the full number because they cannot tell how many pages will follow.
constexpr unsigned MPAGE_MAX_VECS = 256;

// Carried from page to page in one read pass. It must start zeroed: a zero map_bh counts as
// unmapped, so the first page cannot reuse a run that was never looked up.
struct mpage_read_state {
    // The bio still collecting pages, or null. Whoever runs the pass must submit what is left here
    // at the end, or those pages stay locked with no I/O started.
    bio* b;
    page* pg;
    unsigned nr_pages;        // pages of the pass from this one on
    bool is_readahead;
    // Meaningful only while b is set. A page may join the bio only if its first block is this
    // number plus one.
    u64 last_block_in_bio;
    buffer_head map_bh;       // the last answer of get_block, kept across pages
    u64 first_logical_block;  // file block where map_bh's run starts
    get_block_t get_block;
};

struct mpage_write_state {
    bio* b;
    u64 last_block_in_bio;
    get_block_t get_block;
    // Decides what happens to a page that does not fit: true hands it to the mapping's writepage,
    // false returns -EAGAIN to the caller.
    bool use_writepage;
};

void mpage_bio_done(bio* b)
{
    bool is_write = bio_op_number(b) != BIO_OP_READ;
    int err = blk_status_to_errno(b->status);
    for (unsigned i = 0; i < b->vec_count; i++) {
        const bvec& v = b->io_vec[i];
        // A segment may run over several pages.
        unsigned first = v.offset >> PAGE_SHIFT;
        // The -1 keeps a segment that ends exactly on a page border from touching the next page:
        // offset 0 with length 4096 gives last 0. Offset 512 with length 8192 gives 8703 >> 12 =
        // 2, so three pages are finished.
        unsigned last = (v.offset + v.len - 1) >> PAGE_SHIFT;
        for (unsigned k = first; k <= last; k++)
            page_endio(v.page + k, is_write, err);
    }
    bio_put(b);
}

// Gives the bio away: completion may free it at any moment after submission. The null result lets
// callers overwrite their pointer in the same statement, so the next page starts a new bio.
bio* mpage_submit(u32 op, u32 op_flags, bio* b)
{
    b->end_io = mpage_bio_done;
    b->op_flags = op | op_flags;
    bio_guard_device_end(b);
    (void)submit_bio(b);
    return nullptr;
}

bio* mpage_bio_alloc(block_device* bdev, u64 first_sector, unsigned nr_vecs, gfp_t gfp)
{
    // Drops bits that concern only page-cache pages, such as placement hints in a mapping's mask,
    // before the bio itself is allocated.
    gfp &= GFP_KERNEL;
    bio* b = bio_alloc_bioset(gfp, nr_vecs, &fs_bio_set);
    if (!b && (current->flags & PF_MEMALLOC)) {
        // A task that is itself freeing memory settles for a smaller bio: 256 segments become 128,
        // then 64, down to 1, and the loop stops when the division gives 0. Other tasks get null
        // at once, and the callers then use the buffer-head path.
        while (!b && (nr_vecs /= 2))
            b = bio_alloc_bioset(gfp, nr_vecs, &fs_bio_set);
    }
    if (b) {
        bio_point_at(b, bdev);
        b->iter.sector = first_sector;
    }
    return b;
}

// Adds one locked page to the pass and returns the bio that is still open, or null; the caller
// must store the result in args->b. Block numbers come first from the kept run, then from
// get_block; the unmapped tail is zeroed, and the page joins the bio or starts a new one. The page
// is unlocked here or when its I/O completes.
bio* mpage_read_one(mpage_read_state* args)
{
    page* pg = args->pg;
    inode* ino = page_mapping(pg)->host;
    const unsigned blkbits = ino->i_blkbits;
    const unsigned blocks_per_page = PAGE_SIZE >> blkbits;
    const unsigned blocksize = 1u << blkbits;
    buffer_head* map_bh = &args->map_bh;
    u64 blocks[MAX_BLOCKS_PER_PAGE];
    unsigned page_block = 0;
    unsigned first_hole = blocks_per_page;
    block_device* bdev = nullptr;
    bool fully_mapped = true;
    u32 op_flags = 0;
    gfp_t gfp;
    u64 block_in_file, last_block, last_block_in_file;
    unsigned nblocks, relative_block;

    if (args->is_readahead) {
        op_flags = BIO_OPF_READAHEAD;
        gfp = mapping_gfp_mask(ino->i_mapping) | __GFP_NORETRY | __GFP_NOWARN;
    } else {
        gfp = mapping_gfp_mask(ino->i_mapping) & GFP_KERNEL;
    }

    // Attached buffers may hold state of their own, such as a block that is newer than the disk.
    // Reading the whole page over them would lose it.
    if (page_has_buffers(pg))
        goto confused;

    block_in_file = u64(pg->index) << (PAGE_SHIFT - blkbits);
    // The exclusive end of the lookup covers all remaining pages of the pass, not just this one,
    // so a single get_block call can answer for many pages.
    last_block = block_in_file + u64(args->nr_pages) * blocks_per_page;
    // Rounded up, so a partly filled last block is still read. A size of 5000 with 1024-byte
    // blocks gives 6023 >> 10 = 5, meaning blocks 0 to 4.
    last_block_in_file = (u64(i_size_read(ino)) + blocksize - 1) >> blkbits;
    if (last_block > last_block_in_file)
        last_block = last_block_in_file;

    // The run of the previous call may cover this page too.
    nblocks = unsigned(map_bh->b_size >> blkbits);
    if (buffer_mapped(map_bh) && block_in_file > args->first_logical_block &&
        block_in_file < args->first_logical_block + nblocks) {
        // For a run that starts at file block 8, is 8 blocks long and lies at disk block 100, a
        // page starting at block 12 has offset 4. With four blocks to a page it takes disk blocks
        // 104 to 107.
        unsigned map_offset = unsigned(block_in_file - args->first_logical_block);
        unsigned last = nblocks - map_offset;
        for (relative_block = 0;; relative_block++) {
            // Tested before the page-full check, so a run that ends exactly with the page is
            // marked used up. Only the mapped bit is cleared; b_size stays for the boundary test
            // further down.
            if (relative_block == last) {
                clear_buffer_mapped(map_bh);
                break;
            }
            if (page_block == blocks_per_page)
                break;
            blocks[page_block] = map_bh->b_blocknr + map_offset + relative_block;
            page_block++;
            block_in_file++;
        }
        bdev = map_bh->b_device;
    }

    map_bh->b_host_page = pg;
    while (page_block < blocks_per_page) {
        // The state must be clean before each lookup. At or beyond last_block get_block is not
        // called at all, so the block stays unmapped and is treated as a hole.
        map_bh->b_state = 0;
        map_bh->b_size = 0;
        if (block_in_file < last_block) {
            map_bh->b_size = size_t(last_block - block_in_file) << blkbits;
            if (args->get_block(ino, block_in_file, map_bh, 0))
                goto confused;
            // Set only after a successful lookup, because later pages compute their offset into
            // the run from it.
            args->first_logical_block = block_in_file;
        }
        if (!buffer_mapped(map_bh)) {
            fully_mapped = false;
            // Only the first hole is kept. Everything from there to the end of the page has to be
            // unmapped too, otherwise the page cannot be read as one piece.
            if (first_hole == blocks_per_page)
                first_hole = page_block;
            page_block++;
            block_in_file++;
            continue;
        }
        // The file system filled the data itself: hand its answer to the page's buffers.
        if (buffer_uptodate(map_bh)) {
            if (blkbits == PAGE_SHIFT) {
                // One block fills the whole page, so nothing is left to read and the exit path
                // only unlocks it.
                SetPageUptodate(pg);
            } else {
                if (!page_has_buffers(pg))
                    create_empty_buffers(pg, blocksize, 0);
                buffer_head* bh = page_buffers(pg);
                // Steps round the page's buffer ring to the block in question. The buffer-head
                // reader then finds it up to date and reads only the others.
                for (unsigned k = 0; k < page_block; k++)
                    bh = bh->b_next_in_page;
                bh->b_state = map_bh->b_state;
                bh->b_device = map_bh->b_device;
                bh->b_blocknr = map_bh->b_blocknr;
            }
            goto confused;
        }
        if (first_hole != blocks_per_page)
            goto confused;  // mapped data after a hole
        if (page_block && blocks[page_block - 1] != map_bh->b_blocknr - 1)
            goto confused;  // not contiguous on disk
        // The run may reach beyond this page. What the loop does not use stays in map_bh, still
        // mapped, for the next page to pick up.
        nblocks = unsigned(map_bh->b_size >> blkbits);
        for (relative_block = 0;; relative_block++) {
            if (relative_block == nblocks) {
                clear_buffer_mapped(map_bh);
                break;
            }
            if (page_block == blocks_per_page)
                break;
            blocks[page_block] = map_bh->b_blocknr + relative_block;
            page_block++;
            block_in_file++;
        }
        bdev = map_bh->b_device;
    }

    if (first_hole != blocks_per_page) {
        // With 1024-byte blocks and first_hole 3, the last 1024 bytes are cleared. Only the blocks
        // before the hole are read from disk.
        memset(static_cast<char*>(page_address(pg)) + (first_hole << blkbits), 0,
               PAGE_SIZE - (first_hole << blkbits));
        // A page that is all hole is complete without I/O. The open bio is returned untouched, so
        // a later page can still join it.
        if (!first_hole) {
            SetPageUptodate(pg);
            unlock_page(pg);
            return args->b;
        }
    } else if (fully_mapped) {
        page_flag_set(pg, PG_mappedtodisk);
    }

    // A bio describes one unbroken run of sectors, so a gap closes it. Entry 0 is always filled
    // here, because pages starting with a hole have already returned.
    if (args->b && args->last_block_in_bio != blocks[0] - 1)
        args->b = mpage_submit(BIO_OP_READ, op_flags, args->b);

alloc_new:
    if (!args->b) {
        // A whole page in one piece may go straight through the driver's page operation.
        if (first_hole == blocks_per_page && !bdev_read_page(bdev, blocks[0] << (blkbits - 9), pg))
            return args->b;
        int want = int(args->nr_pages) < int(MPAGE_MAX_VECS) ? int(args->nr_pages) : int(MPAGE_MAX_VECS);
        // Shifting by blkbits - 9 turns block numbers into 512-byte sectors: block 100 of 1024
        // bytes is sector 200.
        args->b = mpage_bio_alloc(bdev, blocks[0] << (blkbits - 9), unsigned(want), gfp);
        if (!args->b)
            goto confused;
    }
    {
        unsigned length = first_hole << blkbits;
        // A short count means the full bio did not take the page. It is sent off and the page
        // tried again with a new one.
        if (bio_add_page(args->b, pg, length, 0) < length) {
            args->b = mpage_submit(BIO_OP_READ, op_flags, args->b);
            goto alloc_new;
        }
        relative_block = unsigned(block_in_file - args->first_logical_block);
        nblocks = unsigned(map_bh->b_size >> blkbits);
        // The file system marks a boundary where it will probably have to read metadata before the
        // next run. Sending the bio at the end of such a run lets the data go first. A page with a
        // hole also ends the bio, since its last block on disk is not followed by the next page's
        // data.
        if ((buffer_boundary(map_bh) && relative_block == nblocks) || first_hole != blocks_per_page)
            args->b = mpage_submit(BIO_OP_READ, op_flags, args->b);
        else
            args->last_block_in_bio = blocks[blocks_per_page - 1];
    }
    return args->b;

confused:
    // Pages already collected go out before the slow path, which may block and issues its own I/O.
    if (args->b)
        args->b = mpage_submit(BIO_OP_READ, op_flags, args->b);
    if (!PageUptodate(pg))
        (void)block_read_full_page(pg, args->get_block);
    else
        unlock_page(pg);
    return args->b;
}

// Clears the first n buffers' dirty bits after the page went out in a multi-page write; a
// system short of buffer heads drops them.
void mpage_clean_buffers(page* pg, unsigned n)
{
    if (!page_has_buffers(pg))
        return;
    buffer_head* head = page_buffers(pg);
    buffer_head* bh = head;
    unsigned i = 0;
    do {
        // Stops after n buffers, or when the ring comes round to its head, whichever is first. A
        // count larger than the page has therefore cleans them all.
        if (i++ == n)
            break;
        clear_buffer_dirty(bh);
        bh = bh->b_next_in_page;
    } while (bh != head);
    // Buffers can be dropped only once they are clean. The page must be up to date as well,
    // because otherwise the buffers alone record which blocks are valid.
    if (bh_over_limit && PageUptodate(pg))
        (void)try_to_free_buffers(pg);
}

// Writes the following device block if it is cached and dirty: a file system's boundary
// block is typically followed by its indirect block.
void write_next_block_if_dirty(block_device* bdev, u64 block, unsigned size)
{
    // Looks only at what is already cached and starts no read. The reference it returns is dropped
    // below whether or not the block was dirty.
    buffer_head* bh = __find_get_block(bdev, block + 1, size);
    if (!bh)
        return;
    if (buffer_dirty(bh))
        ll_rw_block(BIO_OP_WRITE, 0, 1, &bh);
    brelse(bh);
}

// Called for one locked dirty page. Block numbers come from the page's buffers if it has any,
// otherwise from get_block; both ways meet at page_is_mapped with blocks and first_unmapped filled
// in. The open bio stays in mpd->b for the caller to submit.
int mpage_write_one(page* pg, writeback_control* wbc, void* data)
{
    auto* mpd = static_cast<mpage_write_state*>(data);
    address_space* mapping = page_mapping(pg);
    inode* ino = mapping->host;
    const unsigned blkbits = ino->i_blkbits;
    const unsigned blocks_per_page = PAGE_SIZE >> blkbits;
    const unsigned blocksize = 1u << blkbits;
    u64 blocks[MAX_BLOCKS_PER_PAGE];
    unsigned page_block;
    unsigned first_unmapped = blocks_per_page;
    block_device* bdev = nullptr;
    bool boundary = false;
    u64 boundary_block = 0;
    block_device* boundary_bdev = nullptr;
    u32 op_flags = wbc_write_flags(wbc);
    s64 i_size = i_size_read(ino);
    u32 end_index = u32(i_size >> PAGE_SHIFT);
    int ret = 0;

    if (page_has_buffers(pg)) {
        buffer_head* head = page_buffers(pg);
        buffer_head* bh = head;
        page_block = 0;
        do {
            BUG_ON(buffer_locked(bh));
            // A clean unmapped buffer needs no write and may only form the tail of the page. A
            // dirty one still needs a block on disk, which is left to the page writer.
            if (!buffer_mapped(bh)) {
                if (buffer_dirty(bh))
                    goto confused;
                if (first_unmapped == blocks_per_page)
                    first_unmapped = page_block;
                page_block++;
                // In a do-while loop this jumps to the condition, so bh still moves on to the next
                // buffer.
                continue;
            }
            if (first_unmapped != blocks_per_page)
                goto confused;  // mapped after unmapped
            // The page goes out as one piece, so each mapped block must be both dirty and valid. A
            // mixed page needs the writer that picks single buffers.
            if (!buffer_dirty(bh) || !buffer_uptodate(bh))
                goto confused;
            if (page_block && blocks[page_block - 1] != bh->b_blocknr - 1)
                goto confused;
            blocks[page_block++] = bh->b_blocknr;
            boundary = buffer_boundary(bh);
            if (boundary) {
                boundary_block = bh->b_blocknr;
                boundary_bdev = bh->b_device;
            }
            bdev = bh->b_device;
        } while ((bh = bh->b_next_in_page) != head);
        if (first_unmapped)
            goto page_is_mapped;
        // The page has buffers but none of them is mapped: the writer maps it through them.
        goto confused;
    }

    {
        // Without buffers nothing records which blocks are valid, so the whole page has to be.
        BUG_ON(!PageUptodate(pg));
        // Nothing past the end of file gets blocks allocated for it.
        if (pg->index > end_index || (pg->index == end_index && !(i_size & (PAGE_SIZE - 1))))
            goto confused;
        u64 block_in_file = u64(pg->index) << (PAGE_SHIFT - blkbits);
        // Inclusive, unlike the limit in the read path. A size of 5000 with 1024-byte blocks gives
        // 4, so page 1 maps only block 4 and first_unmapped becomes 1. A size of 0 never gets
        // here.
        u64 last_block = u64((i_size - 1) >> blkbits);
        buffer_head map_bh = {};
        map_bh.b_host_page = pg;
        for (page_block = 0; page_block < blocks_per_page;) {
            map_bh.b_state = 0;
            // Asks for one block at a time with the create flag set, so holes inside the file get
            // blocks here.
            map_bh.b_size = blocksize;
            if (mpd->get_block(ino, block_in_file, &map_bh, 1))
                goto confused;
            // The block device's own cache may still hold a dirty buffer for the block's former
            // use. Written later, it would overwrite the new file data.
            if (buffer_new(&map_bh))
                clean_bdev_aliases(map_bh.b_device, map_bh.b_blocknr, 1);
            if (buffer_boundary(&map_bh)) {
                boundary_block = map_bh.b_blocknr;
                boundary_bdev = map_bh.b_device;
            }
            if (page_block && blocks[page_block - 1] != map_bh.b_blocknr - 1)
                goto confused;
            blocks[page_block++] = map_bh.b_blocknr;
            boundary = buffer_boundary(&map_bh);
            bdev = map_bh.b_device;
            if (block_in_file == last_block)
                break;
            block_in_file++;
        }
        BUG_ON(page_block == 0);
        first_unmapped = page_block;
    }

page_is_mapped:
    if (pg->index >= end_index) {
        // The page holding the end of file, or one wholly past it.
        unsigned offset = unsigned(i_size & (PAGE_SIZE - 1));
        // Pages with buffers skipped the earlier end-of-file test, so it is made here for both
        // ways in.
        if (pg->index > end_index || !offset)
            goto confused;
        // A memory mapping can leave bytes past the end of file, and these must not reach the
        // disk. For a size of 5000 the offset is 904 and the remaining 3192 bytes are cleared.
        memset(static_cast<char*>(page_address(pg)) + offset, 0, PAGE_SIZE - offset);
    }

    if (mpd->b && mpd->last_block_in_bio != blocks[0] - 1)
        mpd->b = mpage_submit(BIO_OP_WRITE, op_flags, mpd->b);

alloc_new:
    if (!mpd->b) {
        if (first_unmapped == blocks_per_page &&
            !bdev_write_page(bdev, blocks[0] << (blkbits - 9), pg, wbc))
            return 0;  // written, cleaned and unlocked by the driver's page operation
        // GFP_NOFS keeps memory reclaim from calling back into the file system, which may hold
        // locks during writeback.
        mpd->b = mpage_bio_alloc(bdev, blocks[0] << (blkbits - 9), MPAGE_MAX_VECS, GFP_NOFS | __GFP_HIGH);
        if (!mpd->b)
            goto confused;
        if (wbc->wb)
            bio_associate_blkg_from_css(mpd->b, wbc->wb->blkcg_css);
        mpd->b->write_hint = ino->i_write_hint;
    }
    wbc_account_cgroup_owner(wbc, pg, PAGE_SIZE);
    {
        unsigned length = first_unmapped << blkbits;
        if (bio_add_page(mpd->b, pg, length, 0) < length) {
            mpd->b = mpage_submit(BIO_OP_WRITE, op_flags, mpd->b);
            goto alloc_new;
        }
    }
    // Done only once the bio holds the page: had an earlier step failed, the page writer would
    // still need the dirty bits to know what to write.
    mpage_clean_buffers(pg, first_unmapped);
    BUG_ON(PageWriteback(pg));
    (void)__test_set_page_writeback(pg, false);
    // Writeback is set before the unlock, so nobody can take the lock and find the page apparently
    // idle. It is also set before the bio is submitted, because completion ends it.
    unlock_page(pg);
    // A page with an unmapped tail ends the bio, since the next page cannot continue it on disk.
    if (boundary || first_unmapped != blocks_per_page) {
        mpd->b = mpage_submit(BIO_OP_WRITE, op_flags, mpd->b);
        if (boundary_block)
            write_next_block_if_dirty(boundary_bdev, boundary_block, blocksize);
    } else {
        mpd->last_block_in_bio = blocks[blocks_per_page - 1];
    }
    return 0;

confused:
    // Collected pages are submitted first, so that file order is roughly kept and none of them
    // waits on the page writer.
    if (mpd->b)
        mpd->b = mpage_submit(BIO_OP_WRITE, op_flags, mpd->b);
    if (!mpd->use_writepage)
        return -EAGAIN;
    ret = mapping->a_ops->writepage(pg, wbc);
    // The page writer's error reaches fsync through the mapping.
    if (ret) {
        __filemap_set_wb_err(mapping, ret);
        set_bit(ret == -ENOSPC ? AS_ENOSPC : AS_EIO, &mapping->flags);
    }
    return ret;
}

}  // namespace

int mpage_readpages(address_space* mapping, list_head* pages, unsigned nr_pages, get_block_t get_block)
{
    mpage_read_state args = {};
    args.get_block = get_block;
    args.is_readahead = true;
    for (unsigned i = 0; i < nr_pages; i++) {
        // Pages are taken from the tail, so the lowest index has to sit there for runs to form.
        page* pg = list_last_entry(pages, &page::lru);
        list_unlink(&pg->lru);
        if (!add_to_page_cache_lru(pg, mapping, u32(pg->index),
                                   mapping_gfp_mask(mapping) | __GFP_NORETRY | __GFP_NOWARN)) {
            args.pg = pg;
            // Counts this page and those still on the list, which limits how far ahead get_block
            // is asked to map.
            args.nr_pages = nr_pages - i;
            args.b = mpage_read_one(&args);
        }
        // Drops the list's reference. A page that entered the cache is held there; one that did
        // not, for example because its index was already present, is released.
        put_page(pg);
    }
    // nr_pages must equal the length of the list. The return value is always 0, and read errors
    // show up in the state of the pages.
    BUG_ON(!list_empty(pages));
    if (args.b)
        (void)mpage_submit(BIO_OP_READ, BIO_OPF_READAHEAD, args.b);
    return 0;
}

int mpage_readpage(page* pg, get_block_t get_block)
{
    mpage_read_state args = {};
    args.pg = pg;
    args.nr_pages = 1;
    args.get_block = get_block;
    args.b = mpage_read_one(&args);
    if (args.b)
        (void)mpage_submit(BIO_OP_READ, 0, args.b);
    return 0;
}

int mpage_writepages(address_space* mapping, writeback_control* wbc, get_block_t get_block)
{
    // While plugged, the bios of this pass are held back so that the block layer can merge
    // neighbours before the driver sees them.
    blk_plug plug;
    blk_start_plug(&plug);
    int ret;
    if (!get_block) {
        ret = generic_writepages(mapping, wbc);
    } else {
        mpage_write_state mpd = {nullptr, 0, get_block, true};
        ret = write_cache_pages(mapping, wbc, mpage_write_one, &mpd);
        // The last bio is still open when the walk ends, even if it ended with an error, and its
        // pages are already marked as under writeback.
        if (mpd.b)
            (void)mpage_submit(BIO_OP_WRITE, wbc->sync_mode == WB_SYNC_ALL ? BIO_OPF_SYNC : 0, mpd.b);
    }
    blk_finish_plug(&plug);
    return ret;
}

int mpage_writepage(page* pg, get_block_t get_block, writeback_control* wbc)
{
    // With use_writepage false, a page that does not fit comes back as -EAGAIN and the mapping's
    // writepage is not called.
    mpage_write_state mpd = {nullptr, 0, get_block, false};
    int ret = mpage_write_one(pg, wbc, &mpd);
    if (mpd.b)
        (void)mpage_submit(BIO_OP_WRITE, wbc->sync_mode == WB_SYNC_ALL ? BIO_OPF_SYNC : 0, mpd.b);
    return ret;
}

void mpage_clean_all_buffers(page* pg)
{
    // The count is larger than any page's number of buffers, so the walk ends when the ring
    // closes.
    mpage_clean_buffers(pg, ~0u);
}

}  // namespace varnu
