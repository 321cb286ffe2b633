// Page counters. Lock-free: usage and the protected-usage sums change only by atomic
// operations, and a try-charge applies its charge first and takes it back on refusal, so two
// racing chargers may both see a transient excess and both be refused.
#include <varnu/page_counter.h>

#include <varnu/bug.h>
#include <varnu/cmdline.h>
#include <varnu/compiler.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/preempt.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// The protected part of `usage` against one protection value: all of it while usage is
// within the protection, nothing once above it. A change is passed on to the parent's sum.
void propagate_one(long usage, unsigned long protection, atomic_long_t* protected_usage,
                   atomic_long_t* parent_sum)
{
    if (!protection && !atomic_read(protected_usage))
        return;
    long now = static_cast<unsigned long>(usage) <= protection ? usage : 0;
    long old = atomic_xchg(protected_usage, now);
    if (now != old)
        atomic_add(now - old, parent_sum);
}

void propagate_protected_usage(page_counter* c, long usage)
{
    if (!c->parent)
        return;
    propagate_one(usage, READ_ONCE(c->min), &c->min_usage, &c->parent->children_min_usage);
    propagate_one(usage, READ_ONCE(c->low), &c->low_usage, &c->parent->children_low_usage);
}

void raise_watermark(page_counter* c, long usage)
{
    if (static_cast<unsigned long>(usage) > READ_ONCE(c->watermark))
        WRITE_ONCE(c->watermark, static_cast<unsigned long>(usage));
}

}  // namespace

void page_counter_cancel(page_counter* counter, unsigned long nr_pages)
{
    long now = atomic_sub_return(long(nr_pages), &counter->usage);
    propagate_protected_usage(counter, now);
    // More was uncharged than charged: the counter keeps the negative value.
    WARN_ON_ONCE(now < 0);
}

void page_counter_charge(page_counter* counter, unsigned long nr_pages)
{
    for (page_counter* c = counter; c; c = c->parent) {
        long now = atomic_add_return(long(nr_pages), &c->usage);
        propagate_protected_usage(c, now);
        raise_watermark(c, now);
    }
}

bool page_counter_try_charge(page_counter* counter, unsigned long nr_pages, page_counter** fail)
{
    for (page_counter* c = counter; c; c = c->parent) {
        long now = atomic_add_return(long(nr_pages), &c->usage);
        if (static_cast<unsigned long>(now) > READ_ONCE(c->max)) {
            atomic_sub(long(nr_pages), &c->usage);
            propagate_protected_usage(c, now);
            WRITE_ONCE(c->failcnt, READ_ONCE(c->failcnt) + 1);
            *fail = c;
            for (page_counter* undo = counter; undo != c; undo = undo->parent)
                page_counter_cancel(undo, nr_pages);
            return false;
        }
        propagate_protected_usage(c, now);
        raise_watermark(c, now);
    }
    return true;
}

void page_counter_uncharge(page_counter* counter, unsigned long nr_pages)
{
    for (page_counter* c = counter; c; c = c->parent)
        page_counter_cancel(c, nr_pages);
}

int page_counter_set_max(page_counter* counter, unsigned long nr_pages)
{
    for (;;) {
        long usage = atomic_read(&counter->usage);
        if (static_cast<unsigned long>(usage) > nr_pages)
            return -EBUSY;
        unsigned long old = xchg(&counter->max, nr_pages);
        // A charge that raced past the new limit puts the old one back and tries again.
        if (atomic_read(&counter->usage) <= usage)
            return 0;
        WRITE_ONCE(counter->max, old);
        cond_resched();
    }
}

void page_counter_set_min(page_counter* counter, unsigned long nr_pages)
{
    WRITE_ONCE(counter->min, nr_pages);
    for (page_counter* c = counter; c; c = c->parent)
        propagate_protected_usage(c, atomic_read(&c->usage));
}

void page_counter_set_low(page_counter* counter, unsigned long nr_pages)
{
    WRITE_ONCE(counter->low, nr_pages);
    for (page_counter* c = counter; c; c = c->parent)
        propagate_protected_usage(c, atomic_read(&c->usage));
}

int page_counter_memparse(const char* buf, const char* max_word, unsigned long* nr_pages)
{
    if (!strcmp(buf, max_word)) {
        *nr_pages = PAGE_COUNTER_MAX;
        return 0;
    }
    char* end;
    u64 bytes = memparse(buf, &end);
    // An empty text is no limit of 0 pages: only a whole number is taken.
    if (end == buf || *end != '\0')
        return -EINVAL;
    *nr_pages = static_cast<unsigned long>(min<u64>(bytes >> 12, PAGE_COUNTER_MAX));
    return 0;
}

}  // namespace varnu
