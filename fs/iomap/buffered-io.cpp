// The extent service's page-cache side: the block state of a page, page reads and read-ahead,
// buffered writes, zeroing, re-dirtying, write faults and the page life-cycle helpers.
//
// A page whose inode has blocks smaller than the page carries a block state from its first
// read, write or fault until it is released, invalidated whole or migrated; it holds one page
// reference. Read completion runs in interrupt context: it changes the uptodate bits under the
// state's lock with interrupts off and counts the read segments down atomically; the last one
// unlocks the page. The page lock is held from preparing a page for a write until it is
// finished, and user memory is touched meanwhile only with page faults disabled.
#include "iomap_internal.h"

#include <asm/cacheflush.h>

#include <varnu/bio.h>
#include <varnu/blkdev.h>
#include <varnu/bug.h>
#include <varnu/buffer_head.h>
#include <varnu/dirty_limits.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/file.h>
#include <varnu/filemap.h>
#include <varnu/inode.h>
#include <varnu/iov_iter.h>
#include <varnu/list.h>
#include <varnu/migrate.h>
#include <varnu/mm.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_types.h>
#include <varnu/pagemap.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/swap.h>
#include <varnu/uaccess.h>
#include <varnu/writeback.h>

#include "../../block/blk.h"

namespace varnu {

namespace iomap_detail {

// With 1024-byte blocks and 4096-byte pages this gives 4. A block as large as the page gives 1,
// the case in which the page flags alone describe the page and no block state is made.
unsigned blocks_per_page(const inode* ino) { return PAGE_BYTES >> ino->i_blkbits; }

iomap_block_state* block_state_of(page* p)
{
    return PagePrivate(p) ? reinterpret_cast<iomap_block_state*>(p->private_data) : nullptr;
}

// Returns the state the page already has, or makes one, so it can be called again on each pass
// over the page. A null result means a one-block page, and callers must handle it. Callers hold
// the page lock, which keeps two of them from attaching at once.
iomap_block_state* iomap_attach_block_state(inode* ino, page* p)
{
    iomap_block_state* state = block_state_of(p);
    if (state || blocks_per_page(ino) <= 1)
        return state;
    // GFP_NOFS keeps the allocation from calling back into the filesystem, and __GFP_NOFAIL is why
    // the result is not tested. Zeroed memory means both counts start at zero and no block is
    // marked uptodate.
    state = static_cast<iomap_block_state*>(
        kzalloc(sizeof(*state), GFP_NOFS | __GFP_NOFAIL));
    spin_lock_init(&state->uptodate_lock);
    get_page(p);
    // The pointer is stored before the flag is set, because block_state_of uses private_data as
    // soon as it sees PG_private.
    p->private_data = reinterpret_cast<unsigned long>(state);
    page_flag_set(p, PG_private);
    return state;
}

// Undoes iomap_attach_block_state: detaches the pointer, gives back the page reference taken there
// and frees the state. A page without a state is left as it is.
void iomap_drop_block_state(page* p)
{
    iomap_block_state* state = block_state_of(p);
    if (!state)
        return;
    // A read still counted here would later have its completion decrement a count in freed memory.
    WARN_ON_ONCE(atomic_read(&state->read_count));
    WARN_ON_ONCE(atomic_read(&state->write_count));
    page_flag_clear(p, PG_private);
    p->private_data = 0;
    put_page(p);
    kfree(state);
}

// Marks each block touched by offset..offset+length-1, and sets the page flag once the last
// missing block is in. With 1024-byte blocks, offset 1024 and length 2048 set bits 1 and 2; the
// page becomes uptodate only when bits 0 and 3 are set as well.
void iomap_mark_range_uptodate(page* p, unsigned offset, unsigned length)
{
    // Once one segment of the page has failed, later good segments must not make the page look
    // valid.
    if (PageError(p))
        return;
    address_space* mapping = page_mapping(p);
    iomap_block_state* state = block_state_of(p);
    if (!state || !mapping || !length) {
        if (length)
            SetPageUptodate(p);
        return;
    }
    inode* ino = mapping->host;
    unsigned bits = ino->i_blkbits;
    unsigned first = offset >> bits;
    unsigned last = (offset + length - 1) >> bits;
    // One bit for each block of the page: 4 blocks give 0xf, 8 blocks give 0xff.
    unsigned all = (1u << blocks_per_page(ino)) - 1;
    bool whole;
    {
        unsigned long flags = spin_lock_irqsave(&state->uptodate_lock);
        for (unsigned b = first; b <= last; b++)
            state->uptodate |= 1u << b;
        // Tested under the same lock hold as the update. When two bios finish parts of one page at
        // the same time, the later one is then sure to see the other's bits and sets the page
        // flag.
        whole = (state->uptodate & all) == all;
        spin_unlock_irqrestore(&state->uptodate_lock, flags);
    }
    if (whole)
        SetPageUptodate(p);
}

// Narrows a request to one run of blocks within the page that still needs data. With 1024-byte
// blocks, a whole-page request and blocks 0 and 3 already valid, *pos moves on by 1024, *poff is
// 1024 and *plen is 2048. *plen is 0 when nothing is left to read. *pos may move, so callers that
// report progress keep the old value.
void iomap_trim_read_range(inode* ino, iomap_block_state* state, s64* pos, s64 length,
                           unsigned* poff, unsigned* plen)
{
    const unsigned bits = ino->i_blkbits;
    const unsigned block = 1u << bits;
    const s64 orig_pos = *pos;
    const s64 size = i_size_read(ino);
    unsigned off = unsigned(*pos & (PAGE_BYTES - 1));
    unsigned len = unsigned(min(s64(PAGE_BYTES - off), length));
    unsigned first = off >> bits;
    unsigned last = (off + len - 1) >> bits;

    if (state) {
        // Blocks that hold valid data are not read again: skip the leading ones, and stop
        // before the next one.
        while (first <= last && (state->uptodate & (1u << first))) {
            *pos += block;
            off += block;
            len = len > block ? len - block : 0;
            first++;
        }
        for (unsigned b = first; b <= last; b++) {
            if (state->uptodate & (1u << b)) {
                // Drops block b and all after it. With last = 3 and b = 2, two blocks go and last
                // becomes 1; valid blocks further on are looked at again by the next call.
                len -= (last - b + 1) << bits;
                last = b - 1;
                break;
            }
        }
    }
    // Blocks wholly past the end of the file are zeroed by a call of their own.
    if (orig_pos <= size && orig_pos + length > size && len) {
        // The block holding the last byte of the file. With size 5000, 1024-byte blocks and a
        // request at 4096, it is block 0, so len falls from 4096 to 1024. The next call starts at
        // 5120, past the size, and takes the zeroing path.
        unsigned end_block = unsigned((size - 1) & (PAGE_BYTES - 1)) >> bits;
        // The end block only means something if the file ends in this very page. A request can
        // span several pages, and the size may then lie in a later one.
        if (size > 0 && ((size - 1) >> 12) == (orig_pos >> 12) && first <= end_block &&
            end_block < last)
            len -= (last - end_block) << bits;
    }
    *poff = off;
    *plen = len;
}

// Checks that inline data stays within the page of memory it starts in, both for the current file
// size and for the range about to be written. Returns 0 or -EIO.
int check_inline(inode* ino, const iomap* map, s64 pos, s64 length)
{
    // Bytes from the start of the inline data to the end of its page: data starting 256 bytes into
    // a 4096-byte page has room for 3840.
    const unsigned room = PAGE_BYTES - unsigned(reinterpret_cast<uintptr_t>(map->inline_data) &
                                                (PAGE_BYTES - 1));
    const s64 end = max(i_size_read(ino), pos + length);
    // Once per boot (and clearable): the trace names this site.
    if (WARN_ON_ONCE(pos >= s64(PAGE_BYTES) || end > s64(room) || !map->inline_data))
        return -EIO;
    return 0;
}

int iomap_read_inline(inode* ino, page* p, const iomap* map)
{
    if (PageUptodate(p))
        return 0;
    // The empty range makes this a test of the file size alone. It also bounds size to one page,
    // without which the memset length below would wrap around.
    int err = check_inline(ino, map, 0, 0);
    if (err)
        return err;
    // Inline data fills the first page of a file and no other.
    if (WARN_ON_ONCE(p->index))
        return -EIO;
    const size_t size = size_t(i_size_read(ino));
    char* addr = static_cast<char*>(kmap(p));
    memcpy(addr, map->inline_data, size);
    memset(addr + size, 0, PAGE_BYTES - size);
    flush_dcache_page(p);
    SetPageUptodate(p);
    return 0;
}

void bio_at_extent(bio* b, const iomap* map)
{
    bio_point_at(b, map->bdev);
}

}  // namespace iomap_detail

using namespace iomap_detail;

namespace {

// ---- reads ----

struct iomap_read_ctx {
    // Stays set between actor calls, because one page can be covered by several extents.
    page* cur_page;
    // Decides who unlocks cur_page: read completion if part of it went into a bio, otherwise the
    // code that finishes walking the page.
    bool cur_page_in_bio;
    bool is_readahead;
    // The bio being filled. It is kept across extents so that neighbouring sectors can share it,
    // and whoever ends the walk must submit it.
    bio* open_bio;
    list_head* pages;  // read-ahead: the new pages, taken from the tail
};

// Each single-page piece of a finished read bio.
void iomap_read_bio_done(bio* b)
{
    int err = blk_status_to_errno(b->status);
    for (unsigned i = 0; i < b->vec_count; i++) {
        const bvec& v = b->io_vec[i];
        // One segment can cover several physically contiguous pages, so it is cut at page
        // boundaries and each page gets its own result. A segment at offset 0 with length 8192 is
        // handled as two pieces of 4096.
        for (unsigned done = 0; done < v.len;) {
            unsigned at = v.offset + done;
            page* p = v.page + at / PAGE_BYTES;
            unsigned off = at % PAGE_BYTES;
            unsigned len = min(v.len - done, PAGE_BYTES - off);
            iomap_block_state* state = block_state_of(p);
            if (err) {
                ClearPageUptodate(p);
                SetPageError(p);
            } else {
                iomap_mark_range_uptodate(p, off, len);
            }
            // Pairs with the increments in iomap_read_extent_actor, one for each page piece in a
            // bio. A page without a state is read as a single piece, so its lock is released at
            // once.
            if (!state || atomic_dec_and_test(&state->read_count))
                unlock_page(p);
            done += len;
        }
    }
    bio_put(b);
}

// Handles at most one run of blocks in cur_page and returns the bytes dealt with, counting the
// valid blocks that were skipped, so the caller can continue right after them. Data that is not on
// disk is zeroed here; the rest is added to the open bio and finishes later.
s64 iomap_read_extent_actor(inode* ino, s64 pos, s64 length, void* data, iomap* map)
{
    auto* ctx = static_cast<iomap_read_ctx*>(data);
    page* p = ctx->cur_page;
    iomap_block_state* state = iomap_attach_block_state(ino, p);
    const s64 orig_pos = pos;

    if (map->kind == IOMAP_KIND_INLINE) {
        WARN_ON_ONCE(pos);
        int err = iomap_read_inline(ino, p, map);
        return err ? s64(err) : s64(PAGE_BYTES);
    }

    unsigned poff, plen;
    iomap_trim_read_range(ino, state, &pos, length, &poff, &plen);
    // All the requested blocks were already valid; the distance pos moved is the progress.
    if (!plen)
        return pos - orig_pos;

    if (map->kind != IOMAP_KIND_MAPPED || pos >= i_size_read(ino)) {
        memset(static_cast<char*>(kmap(p)) + poff, 0, plen);
        flush_dcache_page(p);
        iomap_mark_range_uptodate(p, poff, plen);
        return pos - orig_pos + plen;
    }

    ctx->cur_page_in_bio = true;
    const u64 sector = iomap_sector(map, pos);
    bool contiguous = false;
    // Only a piece that starts at the sector where the open bio ends can join it.
    if (ctx->open_bio && bio_end_pos(ctx->open_bio) == sector) {
        bool same_page = false;
        if (__bio_try_merge_page(ctx->open_bio, p, plen, poff, &same_page)) {
            // A merge that grew this page's own segment is already counted and completes as one
            // piece. A merge into a segment that ended in another page is a new piece for this
            // page. Counting after the merge is early enough because the bio has not been
            // submitted.
            if (state && !same_page)
                atomic_inc(&state->read_count);
            return pos - orig_pos + plen;
        }
        contiguous = true;
    }
    // Counted before the open bio may go: its completion must not unlock the page early.
    if (state)
        atomic_inc(&state->read_count);

    // A gap on disk or a full bio ends the open one, which is submitted before its replacement is
    // allocated. Waiting for memory while holding an unsubmitted bio could stall.
    if (!ctx->open_bio || !contiguous || bio_is_full(ctx->open_bio, plen)) {
        gfp_t gfp = mapping_gfp_mask(page_mapping(p)) & GFP_KERNEL;
        if (ctx->is_readahead)
            gfp |= __GFP_NORETRY | __GFP_NOWARN;
        if (ctx->open_bio)
            submit_bio(ctx->open_bio);
        // Sized for the rest of the extent, so read-ahead can keep adding pages: 10000 bytes ask
        // for 3 vectors, up to the limit of the set.
        unsigned nr = unsigned(min<u64>(BIO_SET_MAX_VECS, (u64(length) + PAGE_BYTES - 1) / PAGE_BYTES));
        bio* b = bio_alloc_bioset(gfp, nr ? nr : 1, &fs_bio_set);
        // The first attempt may fail, above all for read-ahead, which does not retry hard. The
        // second, for a single vector, does not fail, so the read goes on with a smaller bio.
        if (!b)
            b = bio_alloc_bioset(GFP_NOFS | __GFP_NOFAIL, 1, &fs_bio_set);
        b->op_flags = BIO_OP_READ | (ctx->is_readahead ? BIO_OPF_READAHEAD : 0);
        b->iter.sector = sector;
        bio_at_extent(b, map);
        b->end_io = iomap_read_bio_done;
        ctx->open_bio = b;
    }
    (void)bio_add_page(ctx->open_bio, p, plen, poff);
    return pos - orig_pos + plen;
}

// Feeds the pages of one extent to iomap_read_extent_actor. The current page and the open bio live
// in ctx, so a page cut by an extent boundary is continued by the next walk.
s64 iomap_readahead_actor(inode* ino, s64 pos, s64 length, void* data, iomap* map)
{
    auto* ctx = static_cast<iomap_read_ctx*>(data);
    s64 done = 0;
    while (done < length) {
        // At a page boundary the previous page is complete. Its reference is dropped here, and its
        // lock too unless a bio will release it.
        if (ctx->cur_page && ((pos + done) & (PAGE_BYTES - 1)) == 0) {
            if (!ctx->cur_page_in_bio)
                unlock_page(ctx->cur_page);
            put_page(ctx->cur_page);
            ctx->cur_page = nullptr;
        }
        if (!ctx->cur_page) {
            bool found = false;
            while (!list_empty(ctx->pages)) {
                page* p = list_last_entry(ctx->pages, &page::lru);
                // This page starts past the extent. It stays on the list for the next walk, which
                // brings the record that covers it.
                if (page_offset(p) >= pos + length)
                    return done;
                list_unlink(&p->lru);
                if (!add_to_page_cache_lru(p, ino->i_mapping, u32(p->index), GFP_NOFS)) {
                    ctx->cur_page = p;
                    ctx->cur_page_in_bio = false;
                    found = true;
                    break;
                }
                // Already cached: that page stands, this one goes.
                put_page(p);
                // The skipped page counts as handled, which keeps pos + done in step with the
                // offset of the next page on the list.
                done += PAGE_BYTES;
            }
            if (!found)
                return done;
        }
        s64 ret = iomap_read_extent_actor(ino, pos + done, length - done, ctx, map);
        // Progress is reported before an error; the next walk starts at the failing position.
        if (ret <= 0)
            return done ? done : ret;
        done += ret;
    }
    return done;
}

}  // namespace

// Walks the page extent by extent: if the first covers 1024 bytes, the next walk asks for the
// remaining 3072. Failure is reported through the page's error flag while the return value stays
// 0.
int iomap_readpage(page* p, const iomap_extent_ops* ops)
{
    iomap_read_ctx ctx = {p, false, false, nullptr, nullptr};
    inode* ino = p->mapping ? static_cast<address_space*>(p->mapping)->host : nullptr;
    for (unsigned poff = 0; poff < PAGE_BYTES;) {
        s64 ret = iomap_walk_extent(ino, page_offset(p) + poff, PAGE_BYTES - poff, 0, ops, &ctx,
                                    iomap_read_extent_actor);
        if (ret <= 0) {
            WARN_ON_ONCE(ret == 0);
            SetPageError(p);
            break;
        }
        poff += unsigned(ret);
    }
    // Once a bio holds part of the page, its completion owns the unlock, even if a later part of
    // the page failed in the loop.
    if (ctx.open_bio) {
        submit_bio(ctx.open_bio);
        WARN_ON_ONCE(!ctx.cur_page_in_bio);
    } else {
        WARN_ON_ONCE(ctx.cur_page_in_bio);
        unlock_page(p);
    }
    return 0;
}
EXPORT_SYMBOL(iomap_readpage);

int iomap_readpages(address_space* mapping, list_head* pages, unsigned nr_pages,
                    const iomap_extent_ops* ops)
{
    if (list_empty(pages))
        return 0;
    iomap_read_ctx ctx = {nullptr, false, true, nullptr, pages};
    // The list runs from the highest index at its head to the lowest at its tail. With indexes 7,
    // 6, 5 and 4096-byte pages, pos is 20480 and length is 12288.
    s64 pos = page_offset(list_last_entry(pages, &page::lru));
    s64 length = page_offset(list_first_entry(pages, &page::lru)) - pos + PAGE_BYTES;
    s64 ret = 0;
    while (length > 0) {
        ret = iomap_walk_extent(mapping->host, pos, length, 0, ops, &ctx, iomap_readahead_actor);
        if (ret <= 0) {
            WARN_ON_ONCE(ret == 0);
            break;
        }
        pos += ret;
        length -= ret;
    }
    if (ctx.open_bio)
        submit_bio(ctx.open_bio);
    // The actor releases a page only when it moves on to the next, so the last one is released
    // here.
    if (ctx.cur_page) {
        if (!ctx.cur_page_in_bio)
            unlock_page(ctx.cur_page);
        put_page(ctx.cur_page);
    }
    WARN_ON_ONCE(!ret && !list_empty(pages));
    return ret < 0 ? int(ret) : 0;
}
EXPORT_SYMBOL(iomap_readpages);

// Returns 1 if every block the range touches is valid. With 1024-byte blocks, from 1000 and count
// 100 touch blocks 0 and 1, and both must be set. A page without a state gives 0, as there is no
// finer record than the page flag.
int iomap_is_partially_uptodate(page* p, unsigned long from, unsigned long count)
{
    iomap_block_state* state = block_state_of(p);
    if (!state)
        return 0;
    inode* ino = page_mapping(p)->host;
    unsigned long len = min(PAGE_BYTES - from, count);
    if (!len)
        return 1;
    unsigned first = unsigned(from >> ino->i_blkbits);
    unsigned last = unsigned((from + len - 1) >> ino->i_blkbits);
    for (unsigned b = first; b <= last; b++)
        if (!(state->uptodate & (1u << b)))
            return 0;
    return 1;
}
EXPORT_SYMBOL(iomap_is_partially_uptodate);

int iomap_releasepage(page* p, gfp_t)
{
    // A dirty page or one under writeback still needs its state, so the release is refused with 0.
    if (PageDirty(p) || PageWriteback(p))
        return 0;
    iomap_drop_block_state(p);
    return 1;
}
EXPORT_SYMBOL(iomap_releasepage);

void iomap_invalidatepage(page* p, unsigned offset, unsigned length)
{
    // After a partial invalidation the remaining blocks still depend on the state.
    if (offset || length != PAGE_BYTES)
        return;
    WARN_ON_ONCE(PageWriteback(p));
    __cancel_dirty_page(p);
    iomap_drop_block_state(p);
}
EXPORT_SYMBOL(iomap_invalidatepage);

int iomap_migrate_page(address_space* mapping, page* newpage, page* p, int mode)
{
    int ret = migrate_page_move_mapping(mapping, newpage, p, 0);
    if (ret)
        return ret;
    // The state itself changes owner and is not copied, so its uptodate bits carry over. The page
    // reference that goes with it is dropped on the old page and taken on the new one.
    if (PagePrivate(p)) {
        unsigned long priv = p->private_data;
        page_flag_clear(p, PG_private);
        p->private_data = 0;
        put_page(p);
        get_page(newpage);
        newpage->private_data = priv;
        page_flag_set(newpage, PG_private);
    }
    constexpr int MIGRATE_SYNC_NO_COPY = 3;
    if (mode != MIGRATE_SYNC_NO_COPY)
        migrate_page_copy(newpage, p);
    else
        migrate_page_states(newpage, p);
    return 0;
}
EXPORT_SYMBOL(iomap_migrate_page);

// ---- writes ----

namespace {

// to_bh_extent copies the kind as a plain number; renumbering either set stops the build here.
static_assert(IOMAP_KIND_HOLE == BH_EXTENT_HOLE && IOMAP_KIND_DELALLOC == BH_EXTENT_DELALLOC &&
              IOMAP_KIND_MAPPED == BH_EXTENT_MAPPED && IOMAP_KIND_UNWRITTEN == BH_EXTENT_UNWRITTEN);

// The part of an extent record the buffer-head write path needs.
bh_extent to_bh_extent(const iomap* map)
{
    bh_extent be = {};
    be.addr = map->address;
    be.offset = u64(map->offset);
    be.length = map->length;
    be.type = map->kind;  // the kinds share their numbers
    be.flags = (map->flags & IOMAP_EXT_NEW) ? BH_EXTENT_F_NEW : 0;
    be.bdev = map->bdev;
    return be;
}

// Writes that fail leave no cached blocks past the end of the file.
void iomap_drop_failed_write(inode* ino, s64 pos, unsigned length)
{
    s64 size = i_size_read(ino);
    // With size 5000, a failed write at 4000 of 3000 bytes drops cache from 5000 on; data below
    // the size stays.
    if (pos + length > size)
        truncate_pagecache_range(ino, max(pos, size), pos + length);
}

// Makes the part of a block outside from..to valid before a partial write. Blocks with nothing on
// disk are zeroed around the write: for a 4096-byte block and a write of 100..299, bytes 0..99 and
// 300..4095 are cleared. Others are read, and the call waits.
int iomap_read_block_sync(inode* ino, s64 block_start, page* p, unsigned poff, unsigned plen,
                          unsigned from, unsigned to, const iomap* map)
{
    if (map->kind != IOMAP_KIND_MAPPED || block_start >= i_size_read(ino)) {
        char* addr = static_cast<char*>(kmap(p));
        // The parts of the block the write does not cover read as zeros.
        if (poff < from)
            memset(addr + poff, 0, min(from, poff + plen) - poff);
        if (poff + plen > to)
            memset(addr + max(to, poff), 0, poff + plen - max(to, poff));
        flush_dcache_page(p);
        iomap_mark_range_uptodate(p, poff, plen);
        return 0;
    }
    bvec vec;
    bio b;
    // The bio and its single vector can live on the stack because submit_bio_wait returns only
    // after the read has ended.
    bio_init(&b, &vec, 1);
    b.op_flags = BIO_OP_READ;
    b.iter.sector = iomap_sector(map, block_start);
    bio_at_extent(&b, map);
    __bio_add_page(&b, p, plen, poff);
    int err = submit_bio_wait(&b);
    bio_uninit(&b);
    if (!err)
        iomap_mark_range_uptodate(p, poff, plen);
    return err;
}

int prepare_blocks(inode* ino, s64 pos, unsigned len, page* p, const iomap* map)
{
    iomap_block_state* state = iomap_attach_block_state(ino, p);
    if (PageUptodate(p))
        return 0;
    ClearPageError(p);
    const unsigned block = 1u << ino->i_blkbits;
    // Rounded out to whole blocks: with 1024-byte blocks, a write of 3072 bytes at 512 gives 0 to
    // 4096.
    s64 block_start = pos & ~s64(block - 1);
    s64 block_end = (pos + len + block - 1) & ~s64(block - 1);
    const unsigned from = unsigned(pos & (PAGE_BYTES - 1));
    const unsigned to = from + len;
    do {
        unsigned poff, plen;
        iomap_trim_read_range(ino, state, &block_start, block_end - block_start, &poff, &plen);
        if (!plen)
            break;
        // Blocks the write covers whole need no read.
        if ((from > poff && from < poff + plen) || (to > poff && to < poff + plen)) {
            int err = iomap_read_block_sync(ino, block_start, p, poff, plen, from, to, map);
            if (err)
                return err;
        }
        block_start += plen;
    } while (block_start < block_end);
    return 0;
}

// On success the page comes back locked and referenced, and iomap_finish_write_page must follow to
// release both. On failure neither is held.
int iomap_prepare_write_page(inode* ino, s64 pos, unsigned len, page** pagep, iomap* map)
{
    const iomap_page_hooks* hooks = map->page_hooks;
    int err = 0;
    page* p = nullptr;
    BUG_ON(pos + len > map->offset + s64(map->length));
    if (fatal_signal_pending(current))
        return -EINTR;
    // A successful prepare is matched by one done call: with 0 bytes on the failure path here, or
    // from iomap_finish_write_page. If prepare itself fails, done is not called.
    if (hooks && hooks->prepare) {
        err = hooks->prepare(ino, pos, len, map);
        if (err)
            return err;
    }
    p = grab_cache_page_write_begin(ino->i_mapping, u32(pos >> PAGE_SHIFT), AOP_FLAG_NOFS);
    if (!p) {
        err = -ENOMEM;
        goto out_no_page;
    }
    if (map->kind == IOMAP_KIND_INLINE) {
        err = check_inline(ino, map, pos, len);
        if (!err)
            err = iomap_read_inline(ino, p, map);
    } else if (map->flags & IOMAP_EXT_BUFFER_HEADS) {
        const bh_extent be = to_bh_extent(map);
        err = block_prepare_range(p, pos, len, nullptr, &be);
    } else {
        err = prepare_blocks(ino, pos, len, p, map);
    }
    if (!err) {
        *pagep = p;
        return 0;
    }
    unlock_page(p);
    put_page(p);
    // Runs after the unlock, since truncating the page cache takes page locks itself.
    iomap_drop_failed_write(ino, pos, len);
out_no_page:
    if (hooks && hooks->done)
        hooks->done(ino, pos, 0, nullptr, map);
    return err;
}

// The bytes accepted of `copied`.
unsigned iomap_finish_write_page(inode* ino, s64 pos, unsigned len, unsigned copied, page* p,
                                 iomap* map)
{
    const iomap_page_hooks* hooks = map->page_hooks;
    // Taken before the size is updated below, to tell later whether the write began past the old
    // end of the file.
    const s64 old_size = i_size_read(ino);
    unsigned accepted;
    if (map->kind == IOMAP_KIND_INLINE) {
        WARN_ON_ONCE(!PageUptodate(p));
        if (check_inline(ino, map, pos, copied)) {
            accepted = 0;
        } else {
            memcpy(static_cast<char*>(map->inline_data) + pos,
                   static_cast<char*>(kmap(p)) + pos, copied);
            __mark_inode_dirty(ino, int(I_DIRTY));
            accepted = copied;
        }
    } else if (map->flags & IOMAP_EXT_BUFFER_HEADS) {
        accepted = unsigned(max(0, block_write_end(nullptr, ino->i_mapping, pos, len, copied, p, nullptr)));
    } else {
        flush_dcache_page(p);
        // A short copy into a page that is not uptodate cannot be kept: the bytes the copy
        // missed hold nothing valid.
        if (copied < len && !PageUptodate(p)) {
            accepted = 0;
        } else {
            // The whole len is marked, not just copied: either everything was copied, or the page
            // was uptodate before and the missed bytes still hold valid data.
            iomap_mark_range_uptodate(p, unsigned(pos & (PAGE_BYTES - 1)), len);
            iomap_set_page_dirty(p);
            accepted = copied;
        }
    }
    if (pos + accepted > i_size_read(ino)) {
        i_size_write(ino, pos + accepted);
        // The walk hands this same record to extent_end, which can see there that the file grew.
        map->flags |= IOMAP_EXT_SIZE_CHANGED;
    }
    unlock_page(p);
    if (old_size < pos)
        pagecache_isize_extended(ino, old_size, pos);
    if (hooks && hooks->done)
        hooks->done(ino, pos, accepted, p, map);
    // Last use of the page: the done hook above still receives it after the unlock, so the
    // reference has to outlast that call.
    put_page(p);
    if (accepted < len)
        iomap_drop_failed_write(ino, pos, len);
    return accepted;
}

// Writes page by page within one extent: fault in the source, prepare, copy, finish. Returns the
// bytes written, or the error if there were none; after partial progress the next walk meets the
// error again.
s64 iomap_write_extent_actor(inode* ino, s64 pos, s64 length, void* data, iomap* map)
{
    auto* i = static_cast<iov_iter*>(data);
    s64 written = 0;
    long status = 0;
    unsigned limit = PAGE_BYTES;  // narrowed to one segment after a copy that got nothing
    while (iov_iter_count(i) && length) {
        unsigned offset = unsigned(pos & (PAGE_BYTES - 1));
        unsigned bytes = unsigned(min<size_t>(min(PAGE_BYTES - offset, limit), iov_iter_count(i)));
        if (s64(bytes) > length)
            bytes = unsigned(length);
        // Fault the source in before the page lock: the copy under it may not fault.
        if (iov_iter_fault_in_readable(i, bytes)) {
            status = -EFAULT;
            break;
        }
        page* p;
        status = iomap_prepare_write_page(ino, pos, bytes, &p, map);
        if (status)
            break;
        if (atomic_read(&ino->i_mapping->i_mmap_writable) > 0)
            flush_dcache_page(p);
        // A fault on the source could need the very page locked here. With faults disabled the
        // copy comes back short instead of deadlocking.
        pagefault_disable();
        size_t copied = iov_iter_copy_from_user_atomic(p, i, offset, bytes);
        pagefault_enable();
        flush_dcache_page(p);
        status = iomap_finish_write_page(ino, pos, bytes, unsigned(copied), p, map);
        (void)_cond_resched();
        // Moves on by the accepted bytes, not the copied ones, so rejected data is still in the
        // iterator for the retry.
        iov_iter_advance(i, size_t(status));
        if (!status) {
            // Copying across segments may keep failing: retry with one segment's bytes.
            limit = unsigned(max<size_t>(1, min<size_t>(PAGE_BYTES - offset, iov_iter_single_seg_count(i))));
            continue;
        }
        limit = PAGE_BYTES;
        pos += status;
        written += status;
        length -= status;
        balance_dirty_pages_ratelimited(ino->i_mapping);
    }
    return written ? written : status;
}

s64 iomap_zero_extent_actor(inode* ino, s64 pos, s64 count, void* data, iomap* map)
{
    auto* did_zero = static_cast<bool*>(data);
    // These already read as zeros, so the range counts as done without touching the cache, and
    // did_zero is left alone.
    if (map->kind == IOMAP_KIND_HOLE || map->kind == IOMAP_KIND_UNWRITTEN)
        return count;
    s64 written = 0;
    do {
        unsigned offset = unsigned(pos & (PAGE_BYTES - 1));
        unsigned bytes = unsigned(min(s64(PAGE_BYTES - offset), count));
        page* p;
        int status = iomap_prepare_write_page(ino, pos, bytes, &p, map);
        if (status)
            return status;
        memset(static_cast<char*>(kmap(p)) + offset, 0, bytes);
        flush_dcache_page(p);
        mark_page_accessed(p);
        unsigned done = iomap_finish_write_page(ino, pos, bytes, bytes, p, map);
        if (!done)
            return written ? written : -EIO;
        pos += done;
        count -= done;
        written += done;
        if (did_zero)
            *did_zero = true;
    } while (count > 0);
    return written;
}

// Dirties existing data without changing it. Each page is first read in, so the write path finds
// it uptodate and needs no fill, and finishing it as a full copy marks it dirty.
s64 iomap_redirty_actor(inode* ino, s64 pos, s64 length, void*, iomap* map)
{
    s64 written = 0;
    do {
        unsigned offset = unsigned(pos & (PAGE_BYTES - 1));
        unsigned bytes = unsigned(min(s64(PAGE_BYTES - offset), length));
        page* rpage = read_cache_page(ino->i_mapping, u32(pos >> PAGE_SHIFT), nullptr, nullptr);
        if (IS_ERR(rpage))
            return PTR_ERR(rpage);
        if (!PageUptodate(rpage)) {
            put_page(rpage);
            return -EIO;
        }
        page* p;
        int status = iomap_prepare_write_page(ino, pos, bytes, &p, map);
        // The reference from the read is held until the prepare step has taken its own, so the
        // page cannot be reclaimed between the two.
        put_page(rpage);
        if (status)
            return status;
        WARN_ON_ONCE(!PageUptodate(p));
        unsigned done = iomap_finish_write_page(ino, pos, bytes, bytes, p, map);
        if (WARN_ON_ONCE(!done))
            return -EIO;
        (void)_cond_resched();
        pos += done;
        written += done;
        length -= done;
        balance_dirty_pages_ratelimited(ino->i_mapping);
    } while (length);
    return written;
}

s64 iomap_mkwrite_actor(inode* ino, s64 pos, s64 length, void* data, iomap* map)
{
    page* p = static_cast<page*>(data);
    if (map->flags & IOMAP_EXT_BUFFER_HEADS) {
        const bh_extent be = to_bh_extent(map);
        int err = block_prepare_range(p, pos, unsigned(length), nullptr, &be);
        if (!err)
            err = block_commit_write(p, 0, unsigned(length));
        return err ? s64(err) : length;
    }
    WARN_ON_ONCE(!PageUptodate(p));
    (void)iomap_attach_block_state(ino, p);
    (void)set_page_dirty(p);
    return length;
}

}  // namespace

// Repeats the walk until the iterator is empty or a walk makes no progress. Bytes already written
// win over a later error. iocb->ki_pos is read but not advanced here.
ssize_t iomap_file_buffered_write(kiocb* iocb, iov_iter* i, const iomap_extent_ops* ops)
{
    inode* ino = iocb->ki_filp->f_mapping->host;
    s64 pos = iocb->ki_pos;
    s64 written = 0, ret = 0;
    while (iov_iter_count(i)) {
        ret = iomap_walk_extent(ino, pos, s64(iov_iter_count(i)), IOMAP_REQ_WRITE, ops, i,
                                iomap_write_extent_actor);
        if (ret <= 0)
            break;
        pos += ret;
        written += ret;
    }
    return written ? ssize_t(written) : ssize_t(ret);
}
EXPORT_SYMBOL(iomap_file_buffered_write);

int iomap_file_dirty(inode* ino, s64 pos, s64 length, const iomap_extent_ops* ops)
{
    while (length) {
        s64 ret = iomap_walk_extent(ino, pos, length, IOMAP_REQ_WRITE, ops, nullptr, iomap_redirty_actor);
        if (ret <= 0)
            return int(ret);
        pos += ret;
        length -= ret;
    }
    return 0;
}
EXPORT_SYMBOL(iomap_file_dirty);

int iomap_zero_range(inode* ino, s64 pos, s64 length, bool* did_zero, const iomap_extent_ops* ops)
{
    while (length > 0) {
        s64 ret = iomap_walk_extent(ino, pos, length, IOMAP_REQ_ZERO, ops, did_zero,
                                    iomap_zero_extent_actor);
        if (ret <= 0)
            return int(ret);
        pos += ret;
        length -= ret;
    }
    return 0;
}
EXPORT_SYMBOL(iomap_zero_range);

// Zeroes from pos to the end of its block: with 1024-byte blocks, pos 5000 is 904 bytes into a
// block, so 120 bytes are cleared. A pos on a block boundary needs nothing.
int iomap_truncate_page(inode* ino, s64 pos, bool* did_zero, const iomap_extent_ops* ops)
{
    const unsigned block = 1u << ino->i_blkbits;
    unsigned off = unsigned(pos & (block - 1));
    if (!off)
        return 0;
    return iomap_zero_range(ino, pos, block - off, did_zero, ops);
}
EXPORT_SYMBOL(iomap_truncate_page);

unsigned iomap_page_mkwrite(vm_fault* vmf, const iomap_extent_ops* ops)
{
    page* p = vmf->page;
    inode* ino = vmf->vma->vm_file->f_inode;
    lock_page(p);
    const s64 size = i_size_read(ino);
    // The page may have been truncated or moved to another mapping before the lock was taken.
    // VM_FAULT_NOPAGE lets the access fault again and look the page up afresh.
    if (page_mapping(p) != ino->i_mapping || page_offset(p) > size) {
        unlock_page(p);
        return VM_FAULT_NOPAGE;
    }
    s64 length = PAGE_BYTES;
    // In the last page only the bytes inside the file need blocks: size 5000 and the page at 4096
    // give 904.
    if (page_offset(p) > size - s64(PAGE_BYTES))
        length = size & (PAGE_BYTES - 1);
    s64 offset = page_offset(p);
    s64 ret = 0;
    while (length > 0) {
        ret = iomap_walk_extent(ino, offset, length, IOMAP_REQ_WRITE | IOMAP_REQ_FAULT, ops, p,
                                iomap_mkwrite_actor);
        if (ret <= 0)
            break;
        offset += ret;
        length -= ret;
    }
    if (length > 0) {
        // A fault that mapped nothing is an error too: nothing would back the page's data.
        int err = ret < 0 ? int(ret) : -EIO;
        unlock_page(p);
        if (err == -EFAULT || err == -EAGAIN)
            return VM_FAULT_NOPAGE;
        if (err == -ENOMEM)
            return VM_FAULT_OOM;
        return VM_FAULT_SIGBUS;
    }
    // The page stays locked, as VM_FAULT_LOCKED tells the fault code. The wait keeps the page from
    // being modified under a writeback that needs stable contents.
    wait_for_stable_page(p);
    return VM_FAULT_LOCKED;
}
EXPORT_SYMBOL(iomap_page_mkwrite);

// Returns 1 if this call made the page dirty and 0 if it was dirty already. The atomic
// test-and-set lets just one of several racing callers do the accounting below.
int iomap_set_page_dirty(page* p)
{
    address_space* mapping = page_mapping(p);
    if (!mapping)
        return !page_flag_test_set(p, PG_dirty);
    if (page_flag_test_set(p, PG_dirty))
        return 0;
    __set_page_dirty(p, mapping, 0);
    if (mapping->host)
        __mark_inode_dirty(mapping->host, int(I_DIRTY_PAGES));
    return 1;
}
EXPORT_SYMBOL(iomap_set_page_dirty);

}  // namespace varnu
