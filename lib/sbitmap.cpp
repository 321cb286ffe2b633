// Scalable bitmaps and tag queues.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/hweight.h>
#include <varnu/irqflags.h>
#include <varnu/kernel.h>
#include <varnu/prandom.h>
#include <varnu/sbitmap.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>

namespace varnu {

namespace {

inline u32 low_mask(unsigned bits)
{
    return bits >= 32 ? ~0u : (1u << bits) - 1;
}

// First clear bit at or after `from` among the first `depth` bits; depth when none.
unsigned find_next_zero(u32 word, unsigned depth, unsigned from)
{
    if (from >= depth)
        return depth;
    u32 free = ~word & low_mask(depth) & ~low_mask(from);
    return free ? unsigned(__builtin_ctz(free)) : depth;
}

int sbitmap_word_get(u32* word, unsigned depth, unsigned hint, bool wrap)
{
    unsigned orig_hint = hint;
    for (;;) {
        unsigned nr = find_next_zero(READ_ONCE(*word), depth, hint);
        if (unlikely(nr >= depth)) {
            // The bits below the hint have not been looked at yet.
            if (orig_hint && hint && wrap) {
                hint = orig_hint = 0;
                continue;
            }
            return -1;
        }
        u32 bit = 1u << nr;
        if (!(word_fetch_or(word, bit) & bit))
            return int(nr);
        // Another allocator took it first.
        hint = nr + 1;
        if (hint >= depth - 1)
            hint = 0;
    }
}

// Moves the freed bits of a word out of its allocation word; true when there were any.
bool sbitmap_word_reclaim(sbitmap_word* map)
{
    irq_save_guard irq;
    if (!READ_ONCE(map->cleared))
        return false;
    u32 mask = xchg(&map->cleared, 0u);
    u32 val = READ_ONCE(map->word);
    while (!try_cmpxchg(&map->word, &val, val & ~mask)) {
    }
    return true;
}

// The depth a bitmap may take without writing past the words it has: the word array is
// never reallocated.
unsigned sbitmap_depth_limit(const sbitmap* sb, unsigned depth)
{
    unsigned long most = (unsigned long)sb->map_nr << sb->shift;
    if (WARN_ON_ONCE(depth > most))
        return unsigned(most);
    return depth;
}

unsigned sbq_calc_wake_batch(const sbitmap_queue* sbq, unsigned depth)
{
    unsigned bits_per_word = 1u << sbq->sb.shift;
    // With shallow allocations only the first min_shallow_depth bits of each word are ever
    // handed out; a batch larger than that part could wait for frees that cannot come.
    unsigned shallow = min(bits_per_word, sbq->min_shallow_depth);
    unsigned usable = (depth >> sbq->sb.shift) * shallow + min(depth & (bits_per_word - 1), shallow);
    return clamp(usable / SBQ_WAIT_QUEUES, 1u, SBQ_WAKE_BATCH);
}

void sbq_update_wake_batch(sbitmap_queue* sbq, unsigned depth)
{
    unsigned wake_batch = sbq_calc_wake_batch(sbq, depth);
    if (sbq->wake_batch != wake_batch) {
        WRITE_ONCE(sbq->wake_batch, wake_batch);
        // Counters set for the old batch could hold back a wake-up: restart them all at 1 so
        // that the next free on each queue wakes it and reloads the new batch.
        smp_mb();
        for (unsigned i = 0; i < SBQ_WAIT_QUEUES; i++)
            atomic_set(&sbq->ws[i].wait_cnt, 1);
    }
}

void sbq_store_hint(sbitmap_queue* sbq, u32 hint)
{
    irq_save_guard irq;
    *sbq->alloc_hint = hint;
}

u32 sbq_get_hint(sbitmap_queue* sbq, unsigned depth)
{
    u32 hint = READ_ONCE(*sbq->alloc_hint);
    if (unlikely(hint >= depth)) {
        hint = depth ? prandom_u32() % depth : 0;
        sbq_store_hint(sbq, hint);
    }
    return hint;
}

void sbq_update_hint(sbitmap_queue* sbq, int nr, u32 hint, unsigned depth)
{
    if (nr == -1) {
        // The map is full: start from the beginning next time.
        sbq_store_hint(sbq, 0);
    } else if (u32(nr) == hint || unlikely(sbq->round_robin)) {
        hint = u32(nr) + 1;
        if (hint >= depth - 1)
            hint = 0;
        sbq_store_hint(sbq, hint);
    }
}

inline int sbq_index_inc(int index)
{
    return (index + 1) & int(SBQ_WAIT_QUEUES - 1);
}

void sbq_index_atomic_inc(atomic_t* index)
{
    int old = atomic_read(index);
    atomic_cmpxchg(index, old, sbq_index_inc(old));
}

sbq_wait_state* sbq_wake_ptr(sbitmap_queue* sbq)
{
    if (!atomic_read(&sbq->ws_active))
        return nullptr;
    int wake_index = atomic_read(&sbq->wake_index);
    for (unsigned i = 0; i < SBQ_WAIT_QUEUES; i++) {
        sbq_wait_state* ws = &sbq->ws[wake_index];
        if (waitqueue_active(&ws->wait)) {
            if (wake_index != atomic_read(&sbq->wake_index))
                atomic_set(&sbq->wake_index, wake_index);
            return ws;
        }
        wake_index = sbq_index_inc(wake_index);
    }
    return nullptr;
}

// One step of the wake-up; true when it must be repeated.
bool __sbq_wake_up(sbitmap_queue* sbq)
{
    sbq_wait_state* ws = sbq_wake_ptr(sbq);
    if (!ws)
        return false;
    int wait_cnt = atomic_dec_return(&ws->wait_cnt);
    if (wait_cnt > 0)
        return false;
    int wake_batch = int(READ_ONCE(sbq->wake_batch));
    // Whoever resets the counter wakes the batch; a loser retries, since another queue may
    // be due as well.
    if (atomic_cmpxchg(&ws->wait_cnt, wait_cnt, wake_batch) != wait_cnt)
        return true;
    sbq_index_atomic_inc(&sbq->wake_index);
    wake_up_nr(&ws->wait, wake_batch);
    return false;
}

}  // namespace

int sbitmap_init_node(sbitmap* sb, unsigned depth, int shift, gfp_t flags, int node)
{
    if (shift < 0) {
        shift = 5;
        // Small maps spread over about four words, so that allocators still meet rarely.
        if (depth >= 4) {
            while ((4u << shift) > depth)
                shift--;
        }
    }
    if (shift > 5)
        return -EINVAL;
    unsigned bits_per_word = 1u << shift;

    sb->shift = unsigned(shift);
    sb->depth = depth;
    sb->map_nr = div_round_up(depth, bits_per_word);
    if (depth == 0) {
        sb->map = nullptr;
        return 0;
    }
    sb->map = static_cast<sbitmap_word*>(kcalloc(sb->map_nr, sizeof(*sb->map), flags));
    if (!sb->map)
        return -ENOMEM;
    for (unsigned i = 0; i < sb->map_nr; i++) {
        sb->map[i].depth = min(depth, bits_per_word);
        depth -= sb->map[i].depth;
    }
    return 0;
}

void sbitmap_free(sbitmap* sb)
{
    kfree(sb->map);
    sb->map = nullptr;
}

void sbitmap_resize(sbitmap* sb, unsigned depth)
{
    unsigned bits_per_word = 1u << sb->shift;
    for (unsigned i = 0; i < sb->map_nr; i++)
        sbitmap_word_reclaim(&sb->map[i]);
    depth = sbitmap_depth_limit(sb, depth);
    sb->depth = depth;
    sb->map_nr = div_round_up(depth, bits_per_word);
    for (unsigned i = 0; i < sb->map_nr; i++) {
        sb->map[i].depth = min(depth, bits_per_word);
        depth -= sb->map[i].depth;
    }
}

int sbitmap_get(sbitmap* sb, unsigned alloc_hint, bool round_robin)
{
    if (!sb->map_nr)
        return -1;
    unsigned index = sbitmap_word_index(sb, alloc_hint);
    if (unlikely(index >= sb->map_nr)) {
        index = 0;
        alloc_hint = 0;
    }
    // Without round robin each word is searched from its start, which keeps tags low and
    // packed; with it the search resumes after the last tag handed out.
    unsigned bit_hint = round_robin ? sbitmap_word_bit(sb, alloc_hint) : 0;
    for (unsigned i = 0; i < sb->map_nr; i++) {
        for (;;) {
            int nr = sbitmap_word_get(&sb->map[index].word, sb->map[index].depth, bit_hint, !round_robin);
            if (nr != -1)
                return nr + int(index << sb->shift);
            if (!sbitmap_word_reclaim(&sb->map[index]))
                break;
        }
        bit_hint = 0;
        if (++index >= sb->map_nr)
            index = 0;
    }
    return -1;
}

int sbitmap_get_shallow(sbitmap* sb, unsigned alloc_hint, unsigned long shallow_depth)
{
    if (!sb->map_nr)
        return -1;
    unsigned index = sbitmap_word_index(sb, alloc_hint);
    if (unlikely(index >= sb->map_nr))
        index = alloc_hint = 0;
    unsigned bit_hint = sbitmap_word_bit(sb, alloc_hint);
    for (unsigned i = 0; i < sb->map_nr; i++) {
        for (;;) {
            unsigned depth = unsigned(min((unsigned long)sb->map[index].depth, shallow_depth));
            int nr = sbitmap_word_get(&sb->map[index].word, depth, bit_hint, true);
            if (nr != -1)
                return nr + int(index << sb->shift);
            if (!sbitmap_word_reclaim(&sb->map[index]))
                break;
        }
        // The next word starts with the hint of its first tag, which lies beyond the word's
        // depth, so its search wraps to bit 0; after the last word the hint is 0 again.
        index++;
        bit_hint = index << sb->shift;
        if (index >= sb->map_nr)
            index = bit_hint = 0;
    }
    return -1;
}

bool sbitmap_any_bit_set(const sbitmap* sb)
{
    for (unsigned i = 0; i < sb->map_nr; i++) {
        if (READ_ONCE(sb->map[i].word) & ~READ_ONCE(sb->map[i].cleared))
            return true;
    }
    return false;
}

bool sbitmap_any_bit_clear(const sbitmap* sb)
{
    for (unsigned i = 0; i < sb->map_nr; i++) {
        const sbitmap_word* w = &sb->map[i];
        u32 used = READ_ONCE(w->word) & ~READ_ONCE(w->cleared);
        if (find_next_zero(used, w->depth, 0) < w->depth)
            return true;
    }
    return false;
}

void sbitmap_show(sbitmap* sb, seq_file* m)
{
    unsigned busy = 0, cleared = 0;
    for (unsigned i = 0; i < sb->map_nr; i++) {
        u32 word = READ_ONCE(sb->map[i].word);
        u32 cl = READ_ONCE(sb->map[i].cleared);
        busy += hweight32(word) - hweight32(cl);
        cleared += hweight32(cl);
    }
    seq_printf(m, "depth=%u\n", sb->depth);
    seq_printf(m, "busy=%u\n", busy);
    seq_printf(m, "cleared=%u\n", cleared);
    seq_printf(m, "bits_per_word=%u\n", 1u << sb->shift);
    seq_printf(m, "map_nr=%u\n", sb->map_nr);
}

static void emit_byte(seq_file* m, unsigned offset, u8 byte)
{
    if ((offset & 0xf) == 0) {
        if (offset != 0)
            seq_putc(m, '\n');
        seq_printf(m, "%08x:", offset);
    }
    if ((offset & 0x1) == 0)
        seq_putc(m, ' ');
    seq_printf(m, "%02x", byte);
}

void sbitmap_bitmap_show(sbitmap* sb, seq_file* m)
{
    u8 byte = 0;
    unsigned byte_bits = 0;
    unsigned offset = 0;
    // Each word contributes exactly its depth bits, so tag n is always bit n of the dump.
    for (unsigned i = 0; i < sb->map_nr; i++) {
        u32 word = READ_ONCE(sb->map[i].word);
        unsigned word_bits = READ_ONCE(sb->map[i].depth);
        while (word_bits > 0) {
            unsigned bits = min(8 - byte_bits, word_bits);
            byte |= u8((word & low_mask(bits)) << byte_bits);
            byte_bits += bits;
            if (byte_bits == 8) {
                emit_byte(m, offset, byte);
                byte = 0;
                byte_bits = 0;
                offset++;
            }
            word = bits >= 32 ? 0 : word >> bits;
            word_bits -= bits;
        }
    }
    if (byte_bits) {
        emit_byte(m, offset, byte);
        offset++;
    }
    if (offset)
        seq_putc(m, '\n');
}

int sbitmap_queue_init_node(sbitmap_queue* sbq, unsigned depth, int shift, bool round_robin, gfp_t flags,
                            int node)
{
    int ret = sbitmap_init_node(&sbq->sb, depth, shift, flags, node);
    if (ret)
        return ret;

    sbq->alloc_hint = static_cast<u32*>(kzalloc(sizeof(u32), flags));
    if (!sbq->alloc_hint) {
        sbitmap_free(&sbq->sb);
        return -ENOMEM;
    }
    if (depth && !round_robin)
        *sbq->alloc_hint = prandom_u32() % depth;

    sbq->min_shallow_depth = 0xFFFFFFFFu;
    sbq->wake_batch = sbq_calc_wake_batch(sbq, depth);
    atomic_set(&sbq->wake_index, 0);
    atomic_set(&sbq->ws_active, 0);

    sbq->ws = static_cast<sbq_wait_state*>(kcalloc(SBQ_WAIT_QUEUES, sizeof(*sbq->ws), flags));
    if (!sbq->ws) {
        kfree(sbq->alloc_hint);
        sbq->alloc_hint = nullptr;
        sbitmap_free(&sbq->sb);
        return -ENOMEM;
    }
    for (unsigned i = 0; i < SBQ_WAIT_QUEUES; i++) {
        __init_waitqueue_head(&sbq->ws[i].wait, "&sbq->ws[i].wait", nullptr);
        atomic_set(&sbq->ws[i].wait_cnt, int(sbq->wake_batch));
    }
    sbq->round_robin = round_robin;
    return 0;
}

void sbitmap_queue_free(sbitmap_queue* sbq)
{
    kfree(sbq->ws);
    sbq->ws = nullptr;
    kfree(sbq->alloc_hint);
    sbq->alloc_hint = nullptr;
    sbitmap_free(&sbq->sb);
}

void sbitmap_queue_resize(sbitmap_queue* sbq, unsigned depth)
{
    depth = sbitmap_depth_limit(&sbq->sb, depth);
    sbq_update_wake_batch(sbq, depth);
    sbitmap_resize(&sbq->sb, depth);
}

int __sbitmap_queue_get(sbitmap_queue* sbq)
{
    unsigned depth = READ_ONCE(sbq->sb.depth);
    u32 hint = sbq_get_hint(sbq, depth);
    int nr = sbitmap_get(&sbq->sb, hint, sbq->round_robin);
    sbq_update_hint(sbq, nr, hint, depth);
    return nr;
}

int __sbitmap_queue_get_shallow(sbitmap_queue* sbq, unsigned shallow_depth)
{
    WARN_ON_ONCE(shallow_depth < sbq->min_shallow_depth);
    unsigned depth = READ_ONCE(sbq->sb.depth);
    u32 hint = sbq_get_hint(sbq, depth);
    int nr = sbitmap_get_shallow(&sbq->sb, hint, shallow_depth);
    sbq_update_hint(sbq, nr, hint, depth);
    return nr;
}

void sbitmap_queue_min_shallow_depth(sbitmap_queue* sbq, unsigned min_shallow_depth)
{
    sbq->min_shallow_depth = min_shallow_depth;
    sbq_update_wake_batch(sbq, sbq->sb.depth);
}

void sbitmap_queue_clear(sbitmap_queue* sbq, unsigned nr, unsigned cpu)
{
    // A tag outside the words would be an OR into memory that is not the map's.
    if (WARN_ON_ONCE(sbitmap_word_index(&sbq->sb, nr) >= sbq->sb.map_nr))
        return;
    sbitmap_deferred_clear_bit(&sbq->sb, nr);
    // The free is visible before the wake-up looks for sleepers, who re-check after queueing.
    smp_mb();
    sbitmap_queue_wake_up(sbq);
    // A freed tag is handed out again first, while its data is still warm in the caches.
    if (likely(!sbq->round_robin && nr < sbq->sb.depth))
        *sbq->alloc_hint = nr;
}

void sbitmap_queue_wake_up(sbitmap_queue* sbq)
{
    while (__sbq_wake_up(sbq)) {
    }
}

void sbitmap_queue_wake_all(sbitmap_queue* sbq)
{
    // Pairs with the barrier in the waiters' prepare: whoever queued is seen here.
    smp_mb();
    int wake_index = atomic_read(&sbq->wake_index);
    for (unsigned i = 0; i < SBQ_WAIT_QUEUES; i++) {
        sbq_wait_state* ws = &sbq->ws[wake_index];
        if (waitqueue_active(&ws->wait))
            wake_up(&ws->wait);
        wake_index = sbq_index_inc(wake_index);
    }
}

void sbitmap_queue_show(sbitmap_queue* sbq, seq_file* m)
{
    sbitmap_show(&sbq->sb, m);
    seq_puts(m, "alloc_hint={");
    // One processor: one hint.
    seq_printf(m, "%u", *sbq->alloc_hint);
    seq_puts(m, "}\n");
    seq_printf(m, "wake_batch=%u\n", sbq->wake_batch);
    seq_printf(m, "wake_index=%d\n", atomic_read(&sbq->wake_index));
    seq_printf(m, "ws_active=%d\n", atomic_read(&sbq->ws_active));
    seq_puts(m, "ws={\n");
    for (unsigned i = 0; i < SBQ_WAIT_QUEUES; i++) {
        sbq_wait_state* ws = &sbq->ws[i];
        seq_printf(m, "\t{.wait_cnt=%d, .wait=%s},\n", atomic_read(&ws->wait_cnt),
                   waitqueue_active(&ws->wait) ? "active" : "inactive");
    }
    seq_puts(m, "}\n");
    seq_printf(m, "round_robin=%d\n", sbq->round_robin);
    seq_printf(m, "min_shallow_depth=%u\n", sbq->min_shallow_depth);
}

void sbitmap_prepare_to_wait(sbitmap_queue* sbq, sbq_wait_state* ws, sbq_waiter* sbq_wait, int state)
{
    if (!sbq_wait->sbq) {
        atomic_inc(&sbq->ws_active);
        sbq_wait->sbq = sbq;
    }
    prepare_to_wait_exclusive(&ws->wait, &sbq_wait->wait, state);
}

void sbitmap_finish_wait(sbitmap_queue* sbq, sbq_wait_state* ws, sbq_waiter* sbq_wait)
{
    finish_wait(&ws->wait, &sbq_wait->wait);
    if (sbq_wait->sbq) {
        atomic_dec(&sbq->ws_active);
        sbq_wait->sbq = nullptr;
    }
}

void sbitmap_add_wait_queue(sbitmap_queue* sbq, sbq_wait_state* ws, sbq_waiter* sbq_wait)
{
    if (!sbq_wait->sbq) {
        sbq_wait->sbq = sbq;
        atomic_inc(&sbq->ws_active);
        add_wait_queue(&ws->wait, &sbq_wait->wait);
    }
}

void sbitmap_del_wait_queue(sbq_waiter* sbq_wait)
{
    list_unlink_init(&sbq_wait->wait.entry);
    if (sbq_wait->sbq) {
        atomic_dec(&sbq_wait->sbq->ws_active);
        sbq_wait->sbq = nullptr;
    }
}

}  // namespace varnu
