// The per-CPU area allocator.
//
// One processor: every chunk has one unit of 32768 bytes, and a per-CPU pointer is the
// object's address in it. Space in a chunk is a bitmap of 4-byte granules (alloc_bits), with
// a second bitmap (boundary_bits) marking where each area starts and where it ends, so that
// free needs no size. The bitmap is split into blocks of one page; each block and the chunk
// as a whole carry hints (largest free run, free bits at either end, first free bit) so that
// a chunk too fragmented for a request is passed over without touching its bitmap.
//
// Chunks sit on slot lists by their largest free run; the last slot holds wholly free
// chunks. The first chunk comes from boot memory and is never freed; later chunks are one
// page block each, populated from the start, and the balance work keeps at most one wholly
// free chunk and a few empty pages in reserve for atomic requests.
//
// percpu_lock (taken with interrupts disabled) guards chunks, bitmaps, hints, slot lists and
// counters; percpu_alloc_mutex serialises non-atomic allocations with chunk creation and the
// balance work.
#include <varnu/bitmap.h>
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/cpumask.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/kernel.h>
#include <varnu/memblock.h>
#include <varnu/mm_types.h>
#include <varnu/mutex.h>
#include <varnu/panic.h>
#include <varnu/percpu.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>
#include <varnu/vmalloc.h>
#include <varnu/workqueue.h>

#include "percpu_internal.h"

namespace varnu {

void* pcpu_base_addr;

int percpu_unit_pages;
int percpu_unit_bytes;
int percpu_unit_count;
int percpu_chunk_record_size;
int percpu_slot_count;
list_head* percpu_slots;
percpu_chunk* percpu_first_chunk;
percpu_chunk* percpu_reserved_chunk;
int percpu_empty_populated_pages;
unsigned long percpu_pages_populated;
bool percpu_atomic_failed;
bool percpu_async_enabled;

namespace {

unsigned long percpu_group_offsets[1];
size_t percpu_group_sizes[1];
unsigned percpu_unit_map[NR_CPUS];
unsigned long percpu_unit_offsets[NR_CPUS];
int percpu_nr_groups;

DEFINE_SPINLOCK(percpu_lock);
DEFINE_MUTEX(percpu_alloc_mutex);

constexpr int WARN_BUDGET = 10;
int warn_limit = WARN_BUDGET;

void percpu_balance_work(work_item* work);
constinit work_item balance_item = WORK_INITIALIZER(balance_item, percpu_balance_work);

void schedule_balance()
{
    if (percpu_async_enabled)
        schedule_work(&balance_item);
}

int chunk_bits(const percpu_chunk* c) { return c->nr_pages * PCPU_BITMAP_BLOCK_BITS; }

int size_to_slot(int size)
{
    if (size_t(size) == PCPU_MIN_UNIT_SIZE)
        return percpu_slot_count - 1;
    int slot = fls(unsigned(size)) - PCPU_MIN_ALLOC_SHIFT - 1;
    return slot > 1 ? slot : 1;
}

int chunk_slot(const percpu_chunk* c)
{
    int contig = c->chunk_hint.contig_free_hint;
    if (c->free_bytes < int(PCPU_MIN_ALLOC_SIZE) || contig == 0)
        return 0;
    return size_to_slot(contig * int(PCPU_MIN_ALLOC_SIZE));
}

// Moves the chunk to the list of its slot after a change that moved it from `oslot`: to the
// head when it grew (it is the best candidate there), to the tail when it shrank.
void percpu_chunk_reslot(percpu_chunk* c, int oslot)
{
    int nslot = chunk_slot(c);
    if (c == percpu_reserved_chunk || oslot == nslot)
        return;
    list_unlink(&c->list);
    if (oslot < nslot)
        list_push_front(&c->list, &percpu_slots[nslot]);
    else
        list_push_back(&c->list, &percpu_slots[nslot]);
}

// Walks the free runs of bits [base, limit) in order, calling fn(start, end) with offsets
// from base.
template <typename Fn>
void for_each_free_run(const u32* bits, int base, int limit, Fn fn)
{
    for (int at = base; at < limit;) {
        int s = int(find_next_zero_bit(bits, limit, at));
        if (s >= limit)
            break;
        int e = int(find_next_bit(bits, limit, s));
        fn(s - base, e - base);
        at = e;
    }
}

}  // namespace

// Takes one free run [start, end) into a hint. The contig hint is the largest run (of equal
// ones the better aligned, a run at 0 best of all); the scan hint a large run before it, so
// that a search for more than the scan hint may start past its end. A scan hint never lies at
// or after the contig hint: where the run that becomes the contig hint starts before it, the
// scan hint is dropped.
void percpu_block_hint_update(percpu_block_hint* h, int start, int end)
{
    int len = end - start;
    if (start < h->first_free_bit)
        h->first_free_bit = start;
    if (start == 0)
        h->free_at_left = len;
    if (end == h->nr_bits)
        h->free_at_right = len;
    bool better_aligned =
        start == 0 || (h->contig_free_start && __ffs(unsigned(start)) > __ffs(unsigned(h->contig_free_start)));
    if (len > h->contig_free_hint || (len == h->contig_free_hint && better_aligned)) {
        if (h->contig_free_hint && h->contig_free_start < start) {
            if (h->contig_free_hint > h->scan_free_hint) {
                h->scan_free_hint = h->contig_free_hint;
                h->scan_free_start = h->contig_free_start;
            }
        } else if (h->scan_free_hint && h->scan_free_start >= start) {
            h->scan_free_hint = h->scan_free_start = 0;
        }
        h->contig_free_hint = len;
        h->contig_free_start = start;
    } else if (start < h->contig_free_start &&
               (len > h->scan_free_hint || (len == h->scan_free_hint && start > h->scan_free_start))) {
        h->scan_free_hint = len;
        h->scan_free_start = start;
    }
}

namespace {

// Rebuilds a hint from the bitmap bits [base, limit), one free run after the other.
__noinline void hint_rebuild(percpu_block_hint* h, const u32* bits, int base, int limit)
{
    int nr = h->nr_bits;
    *h = {};
    h->nr_bits = nr;
    h->first_free_bit = nr;
    for_each_free_run(bits, base, limit, [h](int start, int end) { percpu_block_hint_update(h, start, end); });
}

// The scan hint of a chunk-wide hint: the largest run before `limit` (the contig hint's
// start), of equal ones the farther.
__noinline void scan_hint_rebuild(percpu_block_hint* h, const u32* bits, int limit)
{
    h->scan_free_hint = h->scan_free_start = 0;
    for_each_free_run(bits, 0, limit, [h](int start, int end) {
        if (end - start >= h->scan_free_hint) {
            h->scan_free_hint = end - start;
            h->scan_free_start = start;
        }
    });
}

bool overlaps(int s1, int e1, int s2, int len2) { return len2 && s1 < s2 + len2 && s2 < e1; }

// The chunk's ends and first free bit, from the bitmap.
void chunk_edges_refresh(percpu_chunk* c)
{
    percpu_block_hint* h = &c->chunk_hint;
    int nbits = chunk_bits(c);
    h->free_at_left = int(find_next_bit(c->alloc_bits, nbits, 0));
    unsigned long last = find_last_bit(c->alloc_bits, nbits);
    h->free_at_right = last >= unsigned(nbits) ? nbits : nbits - 1 - int(last);
    h->first_free_bit = int(find_next_zero_bit(c->alloc_bits, nbits, 0));
}

// The hint over bits [base, base + nr_bits) after the free bits [start, end) (offsets from
// base, inside one free run) were allocated. The largest run is found again without walking
// every free run where the change leaves it known: outside it, it stays; cutting into it when
// it is the last run, it is the larger of the two pieces and of the scan hint's run (the
// largest before it, or none at all before it); only where the scan hint's run would win, or
// where runs before or after it are unknown, are the runs walked. The scan hint cut into is
// found again among the runs before the largest.
void hint_after_alloc(percpu_block_hint* h, const u32* bits, int base, int start, int end)
{
    int nr = h->nr_bits;
    int cs = h->contig_free_start, ce = cs + h->contig_free_hint;
    int first = h->first_free_bit < start ? h->first_free_bit
                                          : int(find_next_zero_bit(bits, unsigned(base + nr), unsigned(base + end))) - base;
    int left = h->free_at_left > start ? start : h->free_at_left;
    int right = end > nr - h->free_at_right ? nr - end : h->free_at_right;
    if (overlaps(start, end, cs, h->contig_free_hint)) {
        bool before_known = h->scan_free_hint || h->first_free_bit >= cs;
        if (ce != nr || !before_known) {
            hint_rebuild(h, bits, base, base + nr);
            return;
        }
        percpu_block_hint f = {};
        f.nr_bits = nr;
        f.first_free_bit = nr;
        int scan_start = h->scan_free_start, scan = h->scan_free_hint;
        // In order: the scan hint's run, the piece before the allocation, the one after.
        const int runs[3][2] = {{scan_start, scan_start + scan}, {cs, start}, {end, nr}};
#pragma GCC unroll 1
        for (const auto& r : runs)
            if (r[0] < r[1])
                percpu_block_hint_update(&f, r[0], r[1]);
        if ((scan && f.contig_free_start == scan_start) || !f.contig_free_hint) {
            hint_rebuild(h, bits, base, base + nr);
            return;
        }
        f.first_free_bit = first;
        f.free_at_left = left;
        f.free_at_right = right;
        *h = f;
        return;
    }
    h->first_free_bit = first;
    h->free_at_left = left;
    h->free_at_right = right;
    if (overlaps(start, end, h->scan_free_start, h->scan_free_hint))
        scan_hint_rebuild(h, bits + base / 32, h->contig_free_start);
}

// Rebuilds the hints of the blocks holding bits [start, end), keeping the count of wholly
// free (empty populated) pages in step, and then the chunk's: rebuilt whole only when the
// change reaches its contig hint (an allocation inside it, a freed run that may now be the
// largest), else its scan hint and ends are kept up to date. `freed` tells which change it was.
void hints_refresh(percpu_chunk* c, int start, int end, bool freed)
{
    int first = start / PCPU_BITMAP_BLOCK_BITS;
    int last = (end - 1) / PCPU_BITMAP_BLOCK_BITS;
    for (int i = first; i <= last; i++) {
        percpu_block_hint* b = &c->block_hints[i];
        bool was_empty = b->contig_free_hint == PCPU_BITMAP_BLOCK_BITS;
        int base = i * PCPU_BITMAP_BLOCK_BITS;
        if (freed)
            hint_rebuild(b, c->alloc_bits, base, base + PCPU_BITMAP_BLOCK_BITS);
        else
            hint_after_alloc(b, c->alloc_bits, base, max(start, base) - base,
                             min(end, base + PCPU_BITMAP_BLOCK_BITS) - base);
        bool is_empty = b->contig_free_hint == PCPU_BITMAP_BLOCK_BITS;
        if (was_empty != is_empty) {
            int delta = is_empty ? 1 : -1;
            c->empty_populated_pages += delta;
            if (c != percpu_reserved_chunk)
                percpu_empty_populated_pages += delta;
        }
    }

    percpu_block_hint* h = &c->chunk_hint;
    int nbits = chunk_bits(c);
    if (!freed) {
        hint_after_alloc(h, c->alloc_bits, 0, start, end);
        return;
    }
    // The freed bits joined with the free neighbours on either side.
    unsigned long before = find_last_bit(c->alloc_bits, unsigned(start));
    int run_start = before >= unsigned(start) ? 0 : int(before) + 1;
    int run_end = int(find_next_bit(c->alloc_bits, nbits, end));
    bool had_scan_hint = h->scan_free_hint;
    percpu_block_hint_update(h, run_start, run_end);
    // A scan hint dropped for a new contig hint further left is found again among the runs
    // before it, so that a search never skips a fit.
    if (had_scan_hint && !h->scan_free_hint)
        scan_hint_rebuild(h, c->alloc_bits, h->contig_free_start);
    chunk_edges_refresh(c);
}

void chunk_init_free(percpu_chunk* c)
{
    int nbits = chunk_bits(c);
    for (int i = 0; i < c->nr_pages; i++)
        c->block_hints[i] = {0, 0, PCPU_BITMAP_BLOCK_BITS, 0, PCPU_BITMAP_BLOCK_BITS,
                             PCPU_BITMAP_BLOCK_BITS, 0, PCPU_BITMAP_BLOCK_BITS};
    c->chunk_hint = {0, 0, nbits, 0, nbits, nbits, 0, nbits};
}

// Marks [start, start + bits) allocated as one area.
void mark_area(percpu_chunk* c, int start, int bits)
{
    __bitmap_set(c->alloc_bits, unsigned(start), bits);
    __set_bit(unsigned(start), c->boundary_bits);
    if (bits > 1)
        __bitmap_clear(c->boundary_bits, unsigned(start + 1), bits - 1);
    __set_bit(unsigned(start + bits), c->boundary_bits);
}

}  // namespace

int percpu_chunk_slot(const percpu_chunk* chunk) { return chunk_slot(chunk); }

namespace {

// Where a search for `bits` under this hint may start: past the scan hint when that run,
// the largest before the contig hint, is too short anyway.
int next_fit_start(const percpu_block_hint* h, int bits)
{
    if (h->scan_free_hint && h->scan_free_start < h->contig_free_start && h->scan_free_hint < bits)
        return h->scan_free_start + h->scan_free_hint;
    return h->first_free_bit;
}

}  // namespace

// Where the area search for `bits` at `align` (bytes) is to start, or -1 when the hints show
// no fit. A chunk whose largest run cannot hold the request once aligned is refused from its
// hint alone; otherwise the blocks are walked by their hints: a run carried over a block end,
// or a block whose own largest run holds the request.
int percpu_chunk_find_fit(percpu_chunk* c, int bits, size_t align, bool populated_only)
{
    int align_bits = int(align >> PCPU_MIN_ALLOC_SHIFT);
    const percpu_block_hint* h = &c->chunk_hint;
    int waste = int(round_up(unsigned(h->contig_free_start), unsigned(align_bits))) - h->contig_free_start;
    if (waste + bits > h->contig_free_hint)
        return -1;

    constexpr int BB = PCPU_BITMAP_BLOCK_BITS;
    int start = next_fit_start(h, bits);
    int run_start = 0, run = 0;
    for (int i = start / BB, off = start % BB; i < c->nr_pages; i++, off = 0) {
        const percpu_block_hint* b = &c->block_hints[i];
        if (run) {
            run += b->free_at_left;
            if (run >= bits)
                return run_start;
            if (b->free_at_left == BB)
                continue;
        }
        if (b->contig_free_hint && b->contig_free_start >= off) {
            int cs = i * BB + b->contig_free_start;
            int w = int(round_up(unsigned(cs), unsigned(align_bits))) - cs;
            if (b->contig_free_hint >= bits + w)
                return i * BB + max(next_fit_start(b, bits), off);
        }
        // A run reaching the block's end may go on into the next block.
        run = 0;
        if (b->free_at_right) {
            int rs = int(round_up(unsigned(i * BB + max(BB - b->free_at_right, off)),
                                  unsigned(align_bits)));
            if (rs < (i + 1) * BB) {
                run_start = rs;
                run = (i + 1) * BB - rs;
            }
        }
    }
    // Every page of a chunk here is populated: nothing to skip for atomic requests.
    return -1;
}

// Allocates `bits` at `align` from the fit at `start`; the byte offset, or -1.
int percpu_chunk_alloc_area(percpu_chunk* c, int bits, size_t align, int start)
{
    int align_bits = int(align >> PCPU_MIN_ALLOC_SHIFT);
    int nbits = chunk_bits(c);
    int end = start + bits + PCPU_BITMAP_BLOCK_BITS;
    if (end > nbits)
        end = nbits;
    unsigned long bit = bitmap_find_next_zero_area(c->alloc_bits, end, start, unsigned(bits),
                                                   unsigned(align_bits - 1));
    if (bit >= unsigned(end))
        return -1;
    int oslot = chunk_slot(c);
    mark_area(c, int(bit), bits);
    c->free_bytes -= bits * int(PCPU_MIN_ALLOC_SIZE);
    hints_refresh(c, int(bit), int(bit) + bits, false);
    percpu_chunk_reslot(c, oslot);
    return int(bit) * int(PCPU_MIN_ALLOC_SIZE);
}

// Frees the area at byte `off`; its size in bytes.
int percpu_chunk_free_area(percpu_chunk* c, int off)
{
    int bit = off / int(PCPU_MIN_ALLOC_SIZE);
    int nbits = chunk_bits(c);
    int oslot = chunk_slot(c);
    int end = int(find_next_bit(c->boundary_bits, nbits + 1, bit + 1));
    int bits = end - bit;
    __bitmap_clear(c->alloc_bits, unsigned(bit), bits);
    c->free_bytes += bits * int(PCPU_MIN_ALLOC_SIZE);
    hints_refresh(c, bit, end, true);
    percpu_chunk_reslot(c, oslot);
    return bits * int(PCPU_MIN_ALLOC_SIZE);
}

namespace {

void* zalloc_record(size_t size, gfp_t gfp)
{
    if (size <= PAGE_SIZE)
        return kzalloc(size, gfp);
    return vzalloc(size);
}

void free_record(void* p)
{
    kvfree(p);
}

bool chunk_is_free(const percpu_chunk* c)
{
    return c->chunk_hint.contig_free_hint * int(PCPU_MIN_ALLOC_SIZE) == percpu_unit_bytes;
}

}  // namespace

percpu_chunk* percpu_chunk_create(gfp_t gfp)
{
    int nr_pages = percpu_unit_pages;
    auto* c = static_cast<percpu_chunk*>(zalloc_record(sizeof(percpu_chunk), gfp));
    if (!c)
        return nullptr;
    list_init(&c->list);
    c->nr_pages = nr_pages;
    c->alloc_bits = static_cast<u32*>(zalloc_record(size_t(nr_pages) * 128, gfp));
    c->boundary_bits = static_cast<u32*>(zalloc_record(size_t(nr_pages) * 128 + 4, gfp));
    c->block_hints = static_cast<percpu_block_hint*>(
        zalloc_record(size_t(nr_pages) * sizeof(percpu_block_hint), gfp));
    unsigned order = unsigned(ktl::bit_width(unsigned(nr_pages - 1)));
    page* pages = (c->alloc_bits && c->boundary_bits && c->block_hints)
                      ? alloc_pages(gfp, order)
                      : nullptr;
    if (!pages) {
        free_record(c->block_hints);
        free_record(c->boundary_bits);
        free_record(c->alloc_bits);
        free_record(c);
        return nullptr;
    }
    chunk_init_free(c);
    c->free_bytes = nr_pages * PCPU_BITMAP_BLOCK_SIZE;
    // free_percpu finds a created chunk through the pages' index word.
    for (int i = 0; i < nr_pages; i++)
        pages[i].index = reinterpret_cast<unsigned long>(c);
    c->data = pages;
    c->base_addr = page_address(pages);
    c->populated[0] = (nr_pages >= 32) ? ~0ul : ((1ul << nr_pages) - 1);
    c->populated_count = nr_pages;
    c->empty_populated_pages = nr_pages;
    {
        spin_lock_irqsave_guard g(&percpu_lock);
        percpu_empty_populated_pages += nr_pages;
        percpu_pages_populated += unsigned(nr_pages);
    }
    return c;
}

void percpu_chunk_destroy(percpu_chunk* c)
{
    if (!c)
        return;
    unsigned order = unsigned(ktl::bit_width(unsigned(c->nr_pages - 1)));
    if (c->data)
        __free_pages(static_cast<page*>(c->data), order);
    free_record(c->block_hints);
    free_record(c->boundary_bits);
    free_record(c->alloc_bits);
    free_record(c);
}

namespace {

// Searches the slots from the request's upward; under percpu_lock.
int find_and_alloc(int bits, size_t align, bool atomic, percpu_chunk** out)
{
    for (int slot = size_to_slot(bits * int(PCPU_MIN_ALLOC_SIZE)); slot < percpu_slot_count;
         slot++) {
        for (percpu_chunk* c : list_entries_safe(&percpu_slots[slot], &percpu_chunk::list)) {
            int fit = percpu_chunk_find_fit(c, bits, align, atomic);
            if (fit < 0) {
                // Too fragmented for requests of this size: out of the way of later ones.
                if (slot < PCPU_SLOT_FAIL_THRESHOLD) {
                    list_unlink(&c->list);
                    list_push_back(&c->list, &percpu_slots[0]);
                }
                continue;
            }
            int off = percpu_chunk_alloc_area(c, bits, align, fit);
            if (off >= 0) {
                *out = c;
                return off;
            }
        }
    }
    return -1;
}

void* percpu_area_alloc(size_t size, size_t align, bool reserved, gfp_t gfp)
{
    if (align < PCPU_MIN_ALLOC_SIZE)
        align = PCPU_MIN_ALLOC_SIZE;
    size = round_up(size, PCPU_MIN_ALLOC_SIZE);
    int bits = int(size >> PCPU_MIN_ALLOC_SHIFT);
    if (unlikely(!size || size > PCPU_MIN_UNIT_SIZE || align > PCPU_MAX_ALIGN ||
                 (align & (align - 1)))) {
        WARN(!(gfp & __GFP_NOWARN), "illegal size (%zu) or align (%zu) for percpu allocation\n",
             size, align);
        return nullptr;
    }

    bool atomic = (gfp & GFP_KERNEL) != GFP_KERNEL;
    bool do_warn = !(gfp & __GFP_NOWARN);
    gfp_t pcpu_gfp = gfp & (GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN);
    const char* err = "";

    if (!atomic) {
        if (gfp & __GFP_NOFAIL) {
            mutex_lock(&percpu_alloc_mutex);
        } else if (mutex_lock_killable(&percpu_alloc_mutex)) {
            return nullptr;
        }
    }

    percpu_chunk* chunk = nullptr;
    int off = -1;
    unsigned long flags = spin_lock_irqsave(&percpu_lock);
    if (reserved && percpu_reserved_chunk) {
        chunk = percpu_reserved_chunk;
        int fit = percpu_chunk_find_fit(chunk, bits, align, atomic);
        off = fit < 0 ? -1 : percpu_chunk_alloc_area(chunk, bits, align, fit);
        if (off < 0)
            err = "alloc from reserved chunk failed";
    } else {
        for (;;) {
            off = find_and_alloc(bits, align, atomic, &chunk);
            if (off >= 0 || atomic)
                break;
            if (!list_empty(&percpu_slots[percpu_slot_count - 1]))
                break;  // a free chunk would have served: the request cannot be met
            spin_unlock_irqrestore(&percpu_lock, flags);
            percpu_chunk* fresh = percpu_chunk_create(pcpu_gfp);
            flags = spin_lock_irqsave(&percpu_lock);
            if (!fresh) {
                err = "failed to allocate new chunk";
                break;
            }
            list_push_back(&fresh->list, &percpu_slots[chunk_slot(fresh)]);
        }
        if (off < 0 && !*err)
            err = atomic ? "atomic alloc failed, no space left" : "no space left";
    }

    if (off >= 0) {
        bool low = percpu_empty_populated_pages < PCPU_EMPTY_POP_PAGES_LOW;
        spin_unlock_irqrestore(&percpu_lock, flags);
        // Every page of every chunk is populated: nothing to populate here.
        if (!atomic)
            mutex_unlock(&percpu_alloc_mutex);
        if (low)
            schedule_balance();
        void* ptr = static_cast<char*>(chunk->base_addr) + off;
        memset(ptr, 0, size);
        return ptr;
    }

    spin_unlock_irqrestore(&percpu_lock, flags);
    if (!atomic && do_warn && warn_limit) {
        pr_warn("percpu: allocation failed, size=%zu align=%zu atomic=%d, %s\n", size, align,
                int(atomic), err);
        dump_stack();
        if (!--warn_limit)
            pr_info("percpu: limit reached, disable warning\n");
    }
    if (atomic) {
        percpu_atomic_failed = true;
        schedule_balance();
    } else {
        mutex_unlock(&percpu_alloc_mutex);
    }
    return nullptr;
}

bool addr_in_chunk(const percpu_chunk* c, const void* addr)
{
    if (!c)
        return false;
    auto a = reinterpret_cast<uintptr_t>(addr);
    auto base = reinterpret_cast<uintptr_t>(c->base_addr);
    return a >= base + unsigned(c->start_offset) &&
           a < base + unsigned(c->nr_pages * PCPU_BITMAP_BLOCK_SIZE - c->end_offset);
}

void percpu_balance_work(work_item*)
{
    mutex_guard m(&percpu_alloc_mutex);

    // Keep one wholly free chunk; give back the others.
    list_head* free_list = &percpu_slots[percpu_slot_count - 1];
    list_head to_free;
    list_init(&to_free);
    {
        spin_lock_irqsave_guard g(&percpu_lock);
        bool first = true;
        for (percpu_chunk* c : list_entries_safe(free_list, &percpu_chunk::list)) {
            if (first) {
                first = false;
                continue;
            }
            WARN_ON(c->immutable);
            if (c->immutable)
                continue;
            list_unlink(&c->list);
            list_push_back(&c->list, &to_free);
        }
    }
    for (percpu_chunk* c : list_entries_safe(&to_free, &percpu_chunk::list)) {
        {
            spin_lock_irqsave_guard g(&percpu_lock);
            list_unlink(&c->list);
            percpu_empty_populated_pages -= c->empty_populated_pages;
            percpu_pages_populated -= unsigned(c->populated_count);
        }
        percpu_chunk_destroy(c);
        _cond_resched();
    }

    // Keep a few empty pages for atomic requests. Chunks here are populated whole, so the
    // only way to add pages is a new chunk.
    for (;;) {
        int nr_to_pop;
        {
            spin_lock_irqsave_guard g(&percpu_lock);
            if (percpu_atomic_failed) {
                nr_to_pop = PCPU_EMPTY_POP_PAGES_HIGH;
                percpu_atomic_failed = false;
            } else {
                nr_to_pop = clamp(PCPU_EMPTY_POP_PAGES_HIGH - percpu_empty_populated_pages, 0,
                                  PCPU_EMPTY_POP_PAGES_HIGH);
            }
        }
        if (!nr_to_pop)
            break;
        percpu_chunk* c = percpu_chunk_create(GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN);
        if (!c)
            break;
        spin_lock_irqsave_guard g(&percpu_lock);
        list_push_back(&c->list, &percpu_slots[chunk_slot(c)]);
    }
}

}  // namespace

void* __alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp)
{
    return percpu_area_alloc(size, align, false, gfp);
}

void* __alloc_percpu(size_t size, size_t align)
{
    return percpu_area_alloc(size, align, false, GFP_KERNEL);
}

void free_percpu(void* ptr)
{
    if (!ptr)
        return;
    bool need_balance = false;
    {
        spin_lock_irqsave_guard g(&percpu_lock);
        percpu_chunk* c;
        if (addr_in_chunk(percpu_first_chunk, ptr))
            c = percpu_first_chunk;
        else if (addr_in_chunk(percpu_reserved_chunk, ptr))
            c = percpu_reserved_chunk;
        else
            c = reinterpret_cast<percpu_chunk*>(virt_to_page(ptr)->index);
        int off = int(static_cast<char*>(ptr) - static_cast<char*>(c->base_addr));
        percpu_chunk_free_area(c, off);
        if (chunk_is_free(c)) {
            for (percpu_chunk* pos :
                 list_entries(&percpu_slots[percpu_slot_count - 1], &percpu_chunk::list)) {
                if (pos != c) {
                    need_balance = true;
                    break;
                }
            }
        }
    }
    if (need_balance)
        schedule_balance();
}

unsigned long percpu_pages_total()
{
    return percpu_pages_populated * unsigned(percpu_unit_count);
}

// ---- the first chunk ----

namespace {

int digits(unsigned v)
{
    int n = 1;
    while (v >= 10) {
        v /= 10;
        n++;
    }
    return n;
}

__init_text void* boot_table(size_t size, const char* who)
{
    void* p = memblock_alloc_try_nid(size, 4, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
    if (!p)
        panic("%s: Failed to allocate %zu bytes\n", who, size);
    return p;
}

__init_text percpu_chunk* pcpu_alloc_first_chunk(uintptr_t tmp_addr, int map_size)
{
    uintptr_t aligned_addr = tmp_addr & PAGE_MASK;
    int start_offset = int(tmp_addr - aligned_addr);
    int region_size = int(round_up((unsigned long)(start_offset + map_size), PAGE_SIZE));
    const char* who = "pcpu_alloc_first_chunk";

    auto* c = static_cast<percpu_chunk*>(boot_table(sizeof(percpu_chunk), who));
    list_init(&c->list);
    c->base_addr = reinterpret_cast<void*>(aligned_addr);
    c->start_offset = start_offset;
    c->end_offset = region_size - start_offset - map_size;
    c->nr_pages = region_size >> PAGE_SHIFT;
    int nbits = chunk_bits(c);
    c->alloc_bits = static_cast<u32*>(boot_table(BITS_TO_U32(nbits) * sizeof(u32), who));
    c->boundary_bits =
        static_cast<u32*>(boot_table(BITS_TO_U32(nbits + 1) * sizeof(u32), who));
    c->block_hints = static_cast<percpu_block_hint*>(
        boot_table(size_t(c->nr_pages) * sizeof(percpu_block_hint), who));
    chunk_init_free(c);
    c->immutable = true;
    c->populated[0] = (c->nr_pages >= 32) ? ~0ul : ((1ul << c->nr_pages) - 1);
    c->populated_count = c->nr_pages;
    c->empty_populated_pages = c->nr_pages;
    c->free_bytes = map_size;

    // The hidden start and end read as allocated areas, so no request is ever placed there.
    if (c->start_offset) {
        int bits = c->start_offset / int(PCPU_MIN_ALLOC_SIZE);
        mark_area(c, 0, bits);
        hints_refresh(c, 0, bits, false);
    }
    if (c->end_offset) {
        int bits = c->end_offset / int(PCPU_MIN_ALLOC_SIZE);
        mark_area(c, nbits - bits, bits);
        hints_refresh(c, nbits - bits, nbits, false);
    }
    return c;
}

__init_text void setup_failed(const percpu_layout_info* ai, const char* what)
{
    pr_emerg("percpu: failed to initialize, %s\n", what);
    char mask[16];
    bitmap_format_mask(mask, sizeof(mask), reinterpret_cast<const u32*>(&__cpu_possible_mask),
                       nr_cpu_ids);
    pr_emerg("percpu: cpu_possible_mask=%s\n", mask);
    percpu_layout_dump(KERN_EMERG, ai);
    BUG();
}

__init_text int verify_layout(const percpu_layout_info* ai)
{
    if (ai->nr_groups > 1) {
        pr_crit("percpu: can't handle more than one group\n");
        return -EINVAL;
    }
    size_t pages = ai->groups[0].nr_units * ai->unit_size >> PAGE_SHIFT;
    size_t rounded = size_t(1) << ktl::bit_width(pages - 1);
    if (pages && rounded != pages)
        pr_warn("percpu: wasting %zu pages per chunk\n", rounded - pages);
    return 0;
}

}  // namespace

void percpu_layout_dump(const char* lvl, const percpu_layout_info* ai)
{
    int group_width = digits(unsigned(ai->nr_groups));
    int cpu_width = digits(nr_cpu_ids);
    char empty_str[] = "--------";
    empty_str[min(cpu_width, int(sizeof(empty_str)) - 1)] = '\0';
    int upa = int(ai->alloc_size / ai->unit_size);
    int width = upa * (cpu_width + 1) + group_width + 3;
    int apl = 1 << (fls(unsigned(max(60 / width, 1))) - 1);

    printk("%spcpu-alloc: s%zu r%zu d%zu u%zu alloc=%zu*%zu", lvl, ai->static_size,
           ai->reserved_size, ai->dyn_size, ai->unit_size, ai->alloc_size / ai->atom_size,
           ai->atom_size);
    int alloc = 0;
    for (int group = 0; group < ai->nr_groups; group++) {
        const percpu_group_info* gi = &ai->groups[group];
        for (int alloc_end = alloc + gi->nr_units / upa, unit = 0; alloc < alloc_end; alloc++) {
            if (!(alloc % apl)) {
                pr_cont("\n");
                printk("%spcpu-alloc: ", lvl);
            }
            pr_cont("[%0*d] ", group_width, group);
            for (int end = unit + upa; unit < end; unit++) {
                if (gi->cpu_map[unit] != nr_cpu_ids)
                    pr_cont("%0*d ", cpu_width, int(gi->cpu_map[unit]));
                else
                    pr_cont("%s ", empty_str);
            }
        }
    }
    pr_cont("\n");
}

__init_text void pcpu_setup_first_chunk(const percpu_layout_info* ai, void* base_addr)
{
    size_t size_sum = ai->static_size + ai->reserved_size + ai->dyn_size;
    uintptr_t base = reinterpret_cast<uintptr_t>(base_addr);

    if (ai->nr_groups <= 0)
        setup_failed(ai, "ai->nr_groups <= 0");
    if (!base_addr)
        setup_failed(ai, "!base_addr");
    if (base & ~PAGE_MASK)
        setup_failed(ai, "offset_in_page(base_addr)");
    if (ai->unit_size < size_sum)
        setup_failed(ai, "ai->unit_size < size_sum");
    if (ai->unit_size & ~PAGE_MASK)
        setup_failed(ai, "offset_in_page(ai->unit_size)");
    if (ai->unit_size < PCPU_MIN_UNIT_SIZE)
        setup_failed(ai, "ai->unit_size < PCPU_MIN_UNIT_SIZE");
    if (ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE)
        setup_failed(ai, "ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE");
    if ((ai->reserved_size & (PCPU_MIN_ALLOC_SIZE - 1)))
        setup_failed(ai, "!IS_ALIGNED(ai->reserved_size, PCPU_MIN_ALLOC_SIZE)");
    if (verify_layout(ai) < 0)
        setup_failed(ai, "pcpu_verify_alloc_info(ai) < 0");

    percpu_nr_groups = ai->nr_groups;
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
        percpu_unit_map[cpu] = ~0u;
    int units = 0;
    for (int group = 0; group < ai->nr_groups; group++) {
        const percpu_group_info* gi = &ai->groups[group];
        percpu_group_offsets[group] = gi->base_offset;
        percpu_group_sizes[group] = gi->nr_units * ai->unit_size;
        for (int i = 0; i < gi->nr_units; i++) {
            unsigned cpu = gi->cpu_map[i];
            if (cpu == nr_cpu_ids)
                continue;
            if (cpu >= nr_cpu_ids)
                setup_failed(ai, "cpu >= nr_cpu_ids");
            if (percpu_unit_map[cpu] != ~0u)
                setup_failed(ai, "unit_map[cpu] != UINT_MAX");
            percpu_unit_map[cpu] = unsigned(units + i);
            percpu_unit_offsets[cpu] = gi->base_offset + i * ai->unit_size;
        }
        units += gi->nr_units;
    }
    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
        if (cpu_possible(cpu) && percpu_unit_map[cpu] == ~0u)
            setup_failed(ai, "unit_map[cpu] == UINT_MAX");
    percpu_unit_count = units;

    percpu_layout_dump(KERN_DEBUG, ai);

    percpu_unit_pages = int(ai->unit_size >> PAGE_SHIFT);
    percpu_unit_bytes = percpu_unit_pages << PAGE_SHIFT;
    percpu_chunk_record_size = 88 + 4 * int(BITS_TO_U32(unsigned(percpu_unit_pages)));
    percpu_slot_count = max(fls(unsigned(percpu_unit_bytes)) - PCPU_MIN_ALLOC_SHIFT - 1, 1) + 2;
    percpu_slots = static_cast<list_head*>(
        boot_table(size_t(percpu_slot_count) * sizeof(list_head), "pcpu_setup_first_chunk"));
    for (int i = 0; i < percpu_slot_count; i++)
        list_init(&percpu_slots[i]);

    size_t static_size = round_up(ai->static_size, PCPU_MIN_ALLOC_SIZE);
    size_t dyn_size = ai->dyn_size - (static_size - ai->static_size);
    uintptr_t tmp_addr = base + static_size;
    int map_size = int(ai->reserved_size ? ai->reserved_size : dyn_size);
    percpu_chunk* chunk = pcpu_alloc_first_chunk(tmp_addr, map_size);
    percpu_reserved_chunk = nullptr;
    if (ai->reserved_size) {
        percpu_reserved_chunk = chunk;
        chunk = pcpu_alloc_first_chunk(tmp_addr + ai->reserved_size, int(dyn_size));
    }
    percpu_first_chunk = chunk;
    percpu_empty_populated_pages = chunk->empty_populated_pages;
    list_push_back(&chunk->list, &percpu_slots[chunk_slot(chunk)]);
    percpu_pages_populated += unsigned(chunk->nr_pages);
    pcpu_base_addr = base_addr;
}

__init_text void percpu_areas_boot_setup()
{
    // One group of one unit, processor 0 in it. The description lives only for the set-up.
    auto* ai = static_cast<percpu_layout_info*>(
        boot_table(sizeof(percpu_layout_info) + sizeof(unsigned), "pcpu_alloc_alloc_info"));
    auto* cpu_map = reinterpret_cast<unsigned*>(ai + 1);
    ai->__ai_size = sizeof(percpu_layout_info) + sizeof(unsigned);
    ai->nr_groups = 1;
    ai->groups[0].nr_units = 1;
    ai->groups[0].cpu_map = cpu_map;
    cpu_map[0] = 0;

    // Above 1 GiB first, where it stays out of the way of the low memory everything else
    // wants; memblock retries without the lower limit when there is none.
    void* base = memblock_alloc_try_nid(PCPU_MIN_UNIT_SIZE, PAGE_SIZE, 0x40000000,
                                        MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
    if (!base)
        panic("Failed to allocate memory for percpu areas.");
    ai->static_size = 0;
    ai->reserved_size = 0;
    ai->dyn_size = ai->unit_size = ai->atom_size = ai->alloc_size = PCPU_MIN_UNIT_SIZE;

    pcpu_setup_first_chunk(ai, base);
    memblock_free(memblock_virt_to_phys(ai), ai->__ai_size);
}

namespace {

int percpu_enable_async()
{
    percpu_async_enabled = true;
    return 0;
}

}  // namespace

subsys_initcall(percpu_enable_async);

}  // namespace varnu
