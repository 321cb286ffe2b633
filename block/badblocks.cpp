// Bad-block lists: setting, clearing, checking, acknowledging, and the text of a disk's
// "badblocks" attribute.
//
// Positions are converted from 512-byte sectors to the list's blocks by `shift`: set and
// check round outward (a partly bad block is bad), clear rounds inward (a partly cleared
// block stays bad).
#include <varnu/badblocks.h>

#include <varnu/devres.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr size_t BB_PAGE_BYTES = BB_MAX_RANGES * sizeof(u64);

// Clears unacked_exist once no unacknowledged range is left.
void badblocks_update_acked(badblocks* bb)
{
    if (!bb->unacked_exist)
        return;
    for (int i = 0; i < bb->count; i++)
        if (!BB_ACK(bb->page[i]))
            return;
    bb->unacked_exist = 0;
}

// Narrows [lo, hi) over the `count` sorted ranges to the last range starting before `key`
// (at or before it when `inclusive`) at lo; hi > lo unless there are no ranges. lo may still
// start past the key when every range does.
void bb_bisect(const u64* p, int count, u64 key, bool inclusive, int* lo_out, int* hi_out)
{
    int lo = 0, hi = count;
    while (hi - lo > 1) {
        int mid = (lo + hi) / 2;
        if (BB_OFFSET(p[mid]) < key || (inclusive && BB_OFFSET(p[mid]) == key))
            lo = mid;
        else
            hi = mid;
    }
    *lo_out = lo;
    *hi_out = hi;
}

void remove_entries(badblocks* bb, int at, int n)
{
    memmove(bb->page + at, bb->page + at + n, size_t(bb->count - at - n) * sizeof(u64));
    bb->count -= n;
}

void open_entry(badblocks* bb, int at)
{
    memmove(bb->page + at + 1, bb->page + at, size_t(bb->count - at) * sizeof(u64));
    bb->count++;
}

int badblocks_setup(device* dev, badblocks* bb, int enable)
{
    bb->dev = dev;
    bb->count = 0;
    bb->shift = enable ? 0 : -1;
    bb->page = static_cast<u64*>(dev ? devm_kzalloc(dev, BB_PAGE_BYTES, GFP_KERNEL)
                                     : kzalloc(BB_PAGE_BYTES, GFP_KERNEL));
    if (!bb->page) {
        bb->shift = -1;
        return -ENOMEM;
    }
    seqlock_init(&bb->lock);
    return 0;
}

}  // namespace

int badblocks_init(badblocks* bb, int enable)
{
    return badblocks_setup(nullptr, bb, enable);
}

int devm_init_badblocks(device* dev, badblocks* bb)
{
    if (!bb)
        return -EINVAL;
    return badblocks_setup(dev, bb, 1);
}

void badblocks_exit(badblocks* bb)
{
    if (!bb)
        return;
    if (bb->dev)
        devm_kfree(bb->dev, bb->page);
    else
        kfree(bb->page);
    bb->page = nullptr;
}

int badblocks_check(badblocks* bb, u64 s, int sectors, u64* first_bad, int* bad_sectors)
{
    u64 target = s + u64(sectors);
    if (bb->shift > 0) {
        s >>= bb->shift;
        target = (target + (1u << bb->shift) - 1) >> bb->shift;
    }
    int rv;
    unsigned seq;
    do {
        seq = read_seqbegin(&bb->lock);
        const u64* p = bb->page;
        rv = 0;
        // The last range starting before the end of the query.
        int lo, hi;
        bb_bisect(p, bb->count, target, false, &lo, &hi);
        if (hi > lo) {
            for (; lo >= 0 && BB_OFFSET(p[lo]) + BB_LEN(p[lo]) > s; lo--) {
                if (BB_OFFSET(p[lo]) >= target)
                    continue;
                rv = rv != -1 && BB_ACK(p[lo]) ? 1 : -1;
                *first_bad = BB_OFFSET(p[lo]);
                *bad_sectors = int(BB_LEN(p[lo]));
            }
        }
    } while (read_seqretry(&bb->lock, seq));
    return rv;
}

int badblocks_set(badblocks* bb, u64 s, int sectors_in, int acknowledged)
{
    if (bb->shift < 0)
        return 1;
    u64 sectors = u64(sectors_in);
    if (bb->shift) {
        u64 next = s + sectors;
        s >>= bb->shift;
        next = (next + (1u << bb->shift) - 1) >> bb->shift;
        sectors = next - s;
    }
    const bool ack_new = acknowledged;
    int rv = 0;
    irq_save_guard irq;
    write_seqlock(&bb->lock);
    u64* p = bb->page;
    // The last range starting at or before s (lo), the first after it (hi).
    int lo, hi;
    bb_bisect(p, bb->count, s, true, &lo, &hi);
    if (hi > lo && BB_OFFSET(p[lo]) > s)
        hi = lo;

    if (hi > lo) {
        u64 a = BB_OFFSET(p[lo]), e = a + BB_LEN(p[lo]);
        bool ack = BB_ACK(p[lo]);
        if (e >= s) {
            // Merge with the range before.
            ack = s == a && s + sectors >= e ? ack_new : ack && ack_new;
            if (e < s + sectors)
                e = s + sectors;
            if (e - a <= BB_MAX_LEN) {
                p[lo] = BB_MAKE(a, e - a, ack);
                s = e;
            } else {
                p[lo] = BB_MAKE(a, BB_MAX_LEN, ack);
                s = a + BB_MAX_LEN;
            }
            sectors = e - s;
        }
    }
    if (sectors && hi < bb->count) {
        // Merge with the start of the range after.
        u64 a = BB_OFFSET(p[hi]), e = a + BB_LEN(p[hi]);
        bool ack = BB_ACK(p[hi]);
        if (a <= s + sectors) {
            if (e <= s + sectors) {
                e = s + sectors;
                ack = ack_new;
            } else {
                ack = ack && ack_new;
            }
            a = s;
            if (e - a <= BB_MAX_LEN) {
                p[hi] = BB_MAKE(a, e - a, ack);
                s = e;
            } else {
                p[hi] = BB_MAKE(a, BB_MAX_LEN, ack);
                s = a + BB_MAX_LEN;
            }
            sectors = e - s;
            lo = hi;
            hi++;
        }
    }
    if (sectors == 0 && hi < bb->count) {
        // s is the end of lo: close the gap to hi when the two fit in one range.
        u64 a = BB_OFFSET(p[hi]);
        u64 newlen = BB_LEN(p[lo]) + BB_LEN(p[hi]) - (s - a);
        if (s >= a && newlen < BB_MAX_LEN) {
            bool ack = BB_ACK(p[lo]) && BB_ACK(p[hi]);
            p[lo] = BB_MAKE(BB_OFFSET(p[lo]), newlen, ack);
            remove_entries(bb, hi, 1);
        }
    }
    while (sectors) {
        if (bb->count >= BB_MAX_RANGES) {
            rv = 1;
            break;
        }
        u64 this_sectors = sectors > BB_MAX_LEN ? BB_MAX_LEN : sectors;
        open_entry(bb, hi);
        p[hi] = BB_MAKE(s, this_sectors, ack_new);
        sectors -= this_sectors;
        s += this_sectors;
        // The pieces of a long range go in ascending order.
        hi++;
    }
    bb->changed = 1;
    if (!acknowledged)
        bb->unacked_exist = 1;
    else
        badblocks_update_acked(bb);
    write_sequnlock(&bb->lock);
    return rv;
}

int badblocks_clear(badblocks* bb, u64 s, int sectors)
{
    u64 target = s + u64(sectors);
    if (bb->shift > 0) {
        s = (s + (1u << bb->shift) - 1) >> bb->shift;
        target >>= bb->shift;
    }
    int rv = 0;
    irq_save_guard irq;
    write_seqlock(&bb->lock);
    u64* p = bb->page;
    // The last range starting before the end of the cleared range.
    int lo, hi;
    bb_bisect(p, bb->count, target, false, &lo, &hi);
    if (hi > lo) {
        // Only this range can run past the end of the cleared range: keep its tail.
        if (BB_OFFSET(p[lo]) + BB_LEN(p[lo]) > target && BB_OFFSET(p[lo]) < target) {
            bool ack = BB_ACK(p[lo]);
            u64 a = BB_OFFSET(p[lo]), end = a + BB_LEN(p[lo]);
            if (a < s) {
                if (bb->count >= BB_MAX_RANGES) {
                    rv = -ENOSPC;
                    goto out;
                }
                open_entry(bb, lo);
                p[lo] = BB_MAKE(a, s - a, ack);
                lo++;
            }
            p[lo] = BB_MAKE(target, end - target, ack);
            hi = lo;
            lo--;
        }
        for (; lo >= 0 && BB_OFFSET(p[lo]) + BB_LEN(p[lo]) > s && BB_OFFSET(p[lo]) < target; lo--) {
            if (BB_OFFSET(p[lo]) < s) {
                // Keep the head; nothing before it overlaps.
                bool ack = BB_ACK(p[lo]);
                u64 start = BB_OFFSET(p[lo]);
                p[lo] = BB_MAKE(start, s - start, ack);
                break;
            }
        }
        // lo is before the cleared range, hi after it: drop what lies between.
        if (hi - lo > 1)
            remove_entries(bb, lo + 1, hi - lo - 1);
    }
    badblocks_update_acked(bb);
    bb->changed = 1;
out:
    write_sequnlock(&bb->lock);
    return rv;
}

void ack_all_badblocks(badblocks* bb)
{
    if (!bb->page || bb->changed)
        return;
    irq_save_guard irq;
    write_seqlock(&bb->lock);
    if (!bb->changed && bb->unacked_exist) {
        for (int i = 0; i < bb->count; i++)
            if (!BB_ACK(bb->page[i]))
                bb->page[i] = BB_MAKE(BB_OFFSET(bb->page[i]), BB_LEN(bb->page[i]), true);
        bb->unacked_exist = 0;
    }
    write_sequnlock(&bb->lock);
}

ssize_t badblocks_show(badblocks* bb, char* page, int unack)
{
    if (bb->shift < 0)
        return 0;
    size_t len;
    unsigned seq;
    do {
        seq = read_seqbegin(&bb->lock);
        len = 0;
        for (int i = 0; len < BB_PAGE_BYTES && i < bb->count; i++) {
            u64 e = bb->page[i];
            if (unack && BB_ACK(e))
                continue;
            len += size_t(scnprintf(page + len, BB_PAGE_BYTES - len, "%llu %u\n",
                                    (unsigned long long)(BB_OFFSET(e) << bb->shift),
                                    unsigned(BB_LEN(e) << bb->shift)));
        }
        if (unack && len == 0)
            bb->unacked_exist = 0;
    } while (read_seqretry(&bb->lock, seq));
    return ssize_t(len);
}

ssize_t badblocks_store(badblocks* bb, const char* page, size_t len, int unack)
{
    unsigned long long sector;
    int length;
    char newline;
    switch (sscanf(page, "%llu %d%c", &sector, &length, &newline)) {
    case 3:
        if (newline != '\n')
            return -EINVAL;
        [[fallthrough]];
    case 2:
        if (length <= 0)
            return -EINVAL;
        break;
    default:
        return -EINVAL;
    }
    if (badblocks_set(bb, sector, length, !unack))
        return -ENOSPC;
    return ssize_t(len);
}

}  // namespace varnu
