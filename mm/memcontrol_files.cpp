// The memory controller's control files: the memory.* files of the unified hierarchy and of
// the first version. Sizes are bytes in text and pages inside.
#include <varnu/backing-dev.h>
#include <varnu/bug.h>
#include <varnu/jiffies.h>
#include <varnu/errno.h>
#include <varnu/kernfs.h>
#include <varnu/kstrtox.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/timer.h>
#include <varnu/vmscan.h>

#include "memcontrol_internal.h"

namespace varnu {

namespace {

// This counts only fruitless reclaim passes in memory_max_write. A pass that frees something does
// not use it up, so a slow but steady shrink can go on for as long as it needs.
constexpr int MEMCG_OOM_RETRIES = 5;

// The write handlers reach their group through the open file, and seq_memcg does the same for the
// show handlers through the seq_file.
mem_cgroup* of_memcg(kernfs_open_file* of) { return mem_cgroup_from_css(of_css(of)); }
mem_cgroup* seq_memcg(seq_file* sf) { return mem_cgroup_from_css(seq_css(sf)); }

// Pages are 4096 bytes here, so 3 pages become 12288. The cast comes before the shift so that the
// product is computed in 64 bits even where unsigned long has 32.
u64 bytes(unsigned long pages) { return u64(pages) << 12; }

// Prints a limit in the form the unified write handlers accept, so text read from a file can be
// written back. "max" stands for PAGE_COUNTER_MAX, which would otherwise come out as a huge and
// meaningless byte count.
int seq_puts_memcg_tunable(seq_file* sf, unsigned long value)
{
    // The comparison is made in pages, before the conversion, because PAGE_COUNTER_MAX is a page
    // count.
    if (value == PAGE_COUNTER_MAX)
        seq_puts(sf, "max\n");
    else
        seq_printf(sf, "%llu\n", static_cast<unsigned long long>(bytes(value)));
    return 0;
}

// ---- the unified hierarchy ----

u64 memory_current_read(cgroup_subsys_state* css, cftype* cft)
{
    return bytes(page_counter_read(&mem_cgroup_from_css(css)->memory));
}

int memory_min_show(seq_file* sf, void* v) { return seq_puts_memcg_tunable(sf, READ_ONCE(seq_memcg(sf)->memory.min)); }
int memory_low_show(seq_file* sf, void* v) { return seq_puts_memcg_tunable(sf, READ_ONCE(seq_memcg(sf)->memory.low)); }
int memory_high_show(seq_file* sf, void* v) { return seq_puts_memcg_tunable(sf, READ_ONCE(seq_memcg(sf)->high)); }
int memory_max_show(seq_file* sf, void* v) { return seq_puts_memcg_tunable(sf, READ_ONCE(seq_memcg(sf)->memory.max)); }

// The text is parsed in full before the counter is touched, so bad input returns the parser's
// error and leaves the old value in force. The low, high and max handlers keep the same order.
ssize_t memory_min_write(kernfs_open_file* of, char* buf, size_t nbytes, s64 off)
{
    unsigned long min;
    if (int err = page_counter_memparse(strim(buf), "max", &min))
        return err;
    page_counter_set_min(&of_memcg(of)->memory, min);
    return ssize_t(nbytes);
}

ssize_t memory_low_write(kernfs_open_file* of, char* buf, size_t nbytes, s64 off)
{
    unsigned long low;
    if (int err = page_counter_memparse(strim(buf), "max", &low))
        return err;
    page_counter_set_low(&of_memcg(of)->memory, low);
    return ssize_t(nbytes);
}

// Sets the threshold and then makes one reclaim attempt for the excess. With 1000 pages in use and
// a new value of 600, it asks for 400 pages. The result is ignored, so the write succeeds even if
// usage stays above the threshold.
ssize_t memory_high_write(kernfs_open_file* of, char* buf, size_t nbytes, s64 off)
{
    mem_cgroup* memcg = of_memcg(of);
    unsigned long high;
    if (int err = page_counter_memparse(strim(buf), "max", &high))
        return err;
    // The value is stored before usage is read, so the excess is measured against a threshold
    // already in force. memory_high_show reads it with READ_ONCE and no lock, hence the matching
    // WRITE_ONCE.
    WRITE_ONCE(memcg->high, high);
    unsigned long nr_pages = page_counter_read(&memcg->memory);
    if (nr_pages > high)
        (void)try_to_free_mem_cgroup_pages(memcg, nr_pages - high, GFP_KERNEL, true);
    return ssize_t(nbytes);
}

// Installs the new limit first and then works usage down to it in growing steps: drain the cached
// charges, reclaim, and at last kill. The limit is not rolled back, so the write reports success
// even when the loop gives up with usage still above it.
ssize_t memory_max_write(kernfs_open_file* of, char* buf, size_t nbytes, s64 off)
{
    mem_cgroup* memcg = of_memcg(of);
    unsigned long max;
    if (int err = page_counter_memparse(strim(buf), "max", &max))
        return err;
    (void)xchg(&memcg->memory.max, max);
    // With 1000 pages in use and a limit of 800, the first pass drains the stocks, and the second
    // reads usage again. If that is still 1000, it asks reclaim for 200 pages.
    int nr_reclaims = MEMCG_OOM_RETRIES;
    bool drained = false;
    for (;;) {
        // Usage is read afresh on each pass, since draining, reclaim, exiting tasks and new
        // charges all move it.
        unsigned long nr_pages = page_counter_read(&memcg->memory);
        if (nr_pages <= max)
            break;
        // A signal ends the wait but not the setting: the new limit stays and the caller still
        // gets nbytes.
        if (signal_pending(current))
            break;
        // Draining is done once, ahead of reclaim, because charges held in stocks count as usage
        // without backing any page in use. The continue then checks whether that alone was enough.
        if (!drained) {
            drain_all_stock(memcg);
            drained = true;
            continue;
        }
        // Once the retries are spent this branch is never taken again, so later passes go straight
        // to the out-of-memory step.
        if (nr_reclaims) {
            if (!try_to_free_mem_cgroup_pages(memcg, nr_pages - max, GFP_KERNEL, true))
                nr_reclaims--;
            continue;
        }
        // The event is counted on each pass that gets here, before it is known whether a victim
        // can be found. If none is found, the loop ends, since nothing more can bring usage down.
        memcg_memory_event(memcg, MEMCG_OOM);
        if (!mem_cgroup_out_of_memory(memcg, GFP_KERNEL, 0))
            break;
        // The victim needs the processor to exit and give its pages back.
        (void)schedule_timeout_killable(1);
    }
    return ssize_t(nbytes);
}

// Both events files share this printer, so their keys and order stay alike. The array passed in
// must be indexed by the MEMCG_* event numbers.
void print_events(seq_file* sf, atomic_long_t* events)
{
    seq_printf(sf, "low %lu\n", static_cast<unsigned long>(atomic_read(&events[MEMCG_LOW])));
    seq_printf(sf, "high %lu\n", static_cast<unsigned long>(atomic_read(&events[MEMCG_HIGH])));
    seq_printf(sf, "max %lu\n", static_cast<unsigned long>(atomic_read(&events[MEMCG_MAX])));
    seq_printf(sf, "oom %lu\n", static_cast<unsigned long>(atomic_read(&events[MEMCG_OOM])));
    seq_printf(sf, "oom_kill %lu\n", static_cast<unsigned long>(atomic_read(&events[MEMCG_OOM_KILL])));
}

int memory_events_show(seq_file* sf, void* v)
{
    print_events(sf, seq_memcg(sf)->memory_events);
    return 0;
}

int memory_events_local_show(seq_file* sf, void* v)
{
    print_events(sf, seq_memcg(sf)->memory_events_local);
    return 0;
}

// Formats into a temporary heap buffer, which keeps 4096 bytes off the kernel stack. The result of
// memory_stat_format can be ignored because the text is terminated even when it did not all fit.
int memory_stat_show(seq_file* sf, void* v)
{
    char* buf = static_cast<char*>(kmalloc(4096, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    (void)memory_stat_format(seq_memcg(sf), buf, 4096);
    seq_puts(sf, buf);
    kfree(buf);
    return 0;
}

int memory_oom_group_show(seq_file* sf, void* v)
{
    seq_printf(sf, "%d\n", int(READ_ONCE(seq_memcg(sf)->oom_group)));
    return 0;
}

ssize_t memory_oom_group_write(kernfs_open_file* of, char* buf, size_t nbytes, s64 off)
{
    int oom_group;
    if (int err = kstrtoint(strim(buf), 0, &oom_group))
        return err;
    // Only 0 and 1 are accepted. Without this check the later comparison with zero would turn a
    // value such as 7 into true.
    if (oom_group != 0 && oom_group != 1)
        return -EINVAL;
    WRITE_ONCE(of_memcg(of)->oom_group, oom_group != 0);
    return ssize_t(nbytes);
}

// ---- the first version ----

enum res_type { _MEM, _MEMSWAP, _OOM_TYPE, _KMEM, _TCP };
// These values go in the low half of a cftype's private_value, and the res_type values in the high
// half.
enum { RES_USAGE, RES_LIMIT, RES_MAX_USAGE, RES_FAILCNT, RES_SOFT_LIMIT };
// Packs which counter and which of its attributes a file stands for into one number, so a few
// handlers can serve many files. For example, _KMEM is 3 and RES_FAILCNT is 3, which gives
// 0x30003; MEMFILE_TYPE and MEMFILE_ATTR each get 3 back. The attribute must fit in 16 bits or it
// would spill into the type.
constexpr unsigned long MEMFILE_PRIVATE(int type, int attr) { return (unsigned long)(type) << 16 | unsigned(attr); }
int MEMFILE_TYPE(unsigned long val) { return int(val >> 16); }
int MEMFILE_ATTR(unsigned long val) { return int(val & 0xffff); }

// Maps the type half of a private_value to the group's counter. _OOM_TYPE has no counter and ends
// in BUG(), so a file of that type must not use the handlers that call this.
page_counter* counter_of(mem_cgroup* memcg, unsigned long priv)
{
    switch (MEMFILE_TYPE(priv)) {
    case _MEM:
        return &memcg->memory;
    case _MEMSWAP:
        return &memcg->memsw;
    case _KMEM:
        return &memcg->kmem;
    case _TCP:
        return &memcg->tcpmem;
    default:
        BUG();
    }
}

}  // namespace

// Returns usage in pages, with swap included on request. For the root group the figure is built
// from the page statistics instead of the page counters; any other group reads its memsw or memory
// counter directly.
unsigned long mem_cgroup_usage(mem_cgroup* memcg, bool swap)
{
    if (mem_cgroup_is_root(memcg)) {
        unsigned long val = memcg_page_state(memcg, MEMCG_CACHE) + memcg_page_state(memcg, MEMCG_RSS);
        if (swap)
            val += memcg_page_state(memcg, MEMCG_SWAP);
        return val;
    }
    return page_counter_read(swap ? &memcg->memsw : &memcg->memory);
}

namespace {

// Serves the numeric files of the first version: the type half of private_value picks the counter
// and the attribute half picks the field. An attribute outside the enum is a mistake in the file
// tables and stops at BUG().
u64 mem_cgroup_read_u64(cgroup_subsys_state* css, cftype* cft)
{
    mem_cgroup* memcg = mem_cgroup_from_css(css);
    page_counter* counter = counter_of(memcg, cft->private_value);
    switch (MEMFILE_ATTR(cft->private_value)) {
    case RES_USAGE:
        // These two counters go through mem_cgroup_usage because the root group needs its special
        // case. The kmem and tcpmem counters are read as they are, for the root as well.
        if (counter == &memcg->memory)
            return bytes(mem_cgroup_usage(memcg, false));
        if (counter == &memcg->memsw)
            return bytes(mem_cgroup_usage(memcg, true));
        return bytes(page_counter_read(counter));
    case RES_LIMIT:
        return bytes(counter->max);
    case RES_MAX_USAGE:
        return bytes(counter->watermark);
    // This is a number of failures, not of pages, so it is not converted to bytes.
    case RES_FAILCNT:
        return counter->failcnt;
    // The soft limit lives in the group and not in a page_counter, so the type half plays no part
    // here.
    case RES_SOFT_LIMIT:
        return bytes(memcg->soft_limit);
    default:
        BUG();
    }
}

// Sets the limit and, on first success, activates the group under one lock, so two writers cannot
// both see tcpmem_active clear and raise the key twice. A failed limit change activates nothing.
int memcg_update_tcp_max(mem_cgroup* memcg, unsigned long max)
{
    mutex_lock(&memcg_max_mutex);
    int ret = page_counter_set_max(&memcg->tcpmem, max);
    // The first limit turns socket accounting on for the group (and off again at its free).
    if (!ret && !memcg->tcpmem_active) {
        memcg_sockets_enabled_key++;
        memcg->tcpmem_active = true;
    }
    mutex_unlock(&memcg_max_mutex);
    return ret;
}

// Shared by all groups, so the deprecation message is printed for the first kmem limit write and
// not once per group.
bool kmem_limit_warned;

// Handles limit and soft limit writes of the first version. Here "-1" is the word for no limit,
// where the unified files use "max". The type is looked at only for RES_LIMIT, and each counter
// has its own way of being changed.
ssize_t mem_cgroup_write(kernfs_open_file* of, char* buf, size_t nbytes, s64 off)
{
    mem_cgroup* memcg = of_memcg(of);
    unsigned long priv = of_cft(of)->private_value;
    unsigned long nr_pages;
    int ret = page_counter_memparse(strim(buf), "-1", &nr_pages);
    if (ret)
        return ret;
    switch (MEMFILE_ATTR(priv)) {
    case RES_LIMIT:
        // The root group has no limit of its own.
        if (mem_cgroup_is_root(memcg)) {
            ret = -EINVAL;
            break;
        }
        switch (MEMFILE_TYPE(priv)) {
        case _MEM:
            ret = mem_cgroup_resize_max(memcg, nr_pages, false);
            break;
        case _MEMSWAP:
            ret = mem_cgroup_resize_max(memcg, nr_pages, true);
            break;
        case _KMEM:
            if (!kmem_limit_warned) {
                kmem_limit_warned = true;
                pr_warn("kmem.limit_in_bytes is deprecated and will be removed. Please report your usecase "
                         "to the memory-management mailing list (varnu-mm@lists.varnu.org) if you depend on "
                        "this functionality.\n");
            }
            // The same mutex is taken in memcg_update_tcp_max, so changes to the kmem and tcpmem
            // limits are serialised against each other.
            mutex_lock(&memcg_max_mutex);
            ret = page_counter_set_max(&memcg->kmem, nr_pages);
            mutex_unlock(&memcg_max_mutex);
            break;
        case _TCP:
            ret = memcg_update_tcp_max(memcg, nr_pages);
            break;
        }
        break;
    // There is no root check on this path, so the root group accepts a soft limit. The value is
    // only stored; no reclaim is started here.
    case RES_SOFT_LIMIT:
        memcg->soft_limit = nr_pages;
        ret = 0;
        break;
    }
    return ret ? ret : ssize_t(nbytes);
}

// Any write resets the field, since the text in buf is never looked at. The private_value says
// whether the peak or the failure count is meant.
ssize_t mem_cgroup_reset(kernfs_open_file* of, char* buf, size_t nbytes, s64 off)
{
    mem_cgroup* memcg = of_memcg(of);
    page_counter* counter = counter_of(memcg, of_cft(of)->private_value);
    switch (MEMFILE_ATTR(of_cft(of)->private_value)) {
    case RES_MAX_USAGE:
        // The peak restarts from present usage and not from zero, because a peak below what is in
        // use would be wrong. With a peak of 500 pages and 120 in use, it becomes 120.
        WRITE_ONCE(counter->watermark, page_counter_read(counter));
        break;
    case RES_FAILCNT:
        counter->failcnt = 0;
        break;
    default:
        BUG();
    }
    return ssize_t(nbytes);
}

// Tries to reclaim everything charged to the group. It stops when usage reaches zero or when the
// passes that free nothing have used up the retries, and in both cases returns nbytes, so success
// does not prove that the group is empty. The written text is ignored.
ssize_t mem_cgroup_force_empty_write(kernfs_open_file* of, char* buf, size_t nbytes, s64 off)
{
    mem_cgroup* memcg = of_memcg(of);
    if (mem_cgroup_is_root(memcg))
        return -EINVAL;
    // Cached charges would keep the counter above zero even with no pages left, so they are given
    // back first.
    drain_all_stock(memcg);
    int nr_retries = MEM_CGROUP_RECLAIM_RETRIES;
    while (nr_retries && page_counter_read(&memcg->memory)) {
        if (signal_pending(current))
            return -EINTR;
        // Only a pass without progress costs a retry, and it is followed by a wait of up to a
        // tenth of a second so that writeback can make pages reclaimable.
        if (!try_to_free_mem_cgroup_pages(memcg, 1, GFP_KERNEL, true)) {
            nr_retries--;
            (void)congestion_wait(BLK_RW_ASYNC, HZ / 10);
        }
    }
    return ssize_t(nbytes);
}

u64 mem_cgroup_hierarchy_read(cgroup_subsys_state* css, cftype* cft) { return mem_cgroup_from_css(css)->use_hierarchy; }

// Rewriting the present value succeeds even when the group has children or a hierarchical parent.
// A real change needs a parent that is not hierarchical, or no parent, and a group without
// children.
int mem_cgroup_hierarchy_write(cgroup_subsys_state* css, cftype* cft, u64 val)
{
    mem_cgroup* memcg = mem_cgroup_from_css(css);
    // The bound on val matters: without it, writing 2 to a group already set would match as true
    // and be accepted, instead of reaching the -EINVAL below.
    if (memcg->use_hierarchy == (val != 0) && val <= 1)
        return 0;
    mem_cgroup* parent = css->parent ? mem_cgroup_from_css(css->parent) : nullptr;
    if ((parent && parent->use_hierarchy) || val > 1)
        return -EINVAL;
    // Children already charge as the old setting says.
    if (css_next_child(nullptr, css))
        return -EBUSY;
    memcg->use_hierarchy = val != 0;
    return 0;
}

// Prints three sections in a fixed order: the group's own figures, the effective limits, and the
// same figures again with a "total_" prefix from the non-local readers. The swap lines appear only
// when memsw accounting is on.
int memcg_stat_show(seq_file* sf, void* v)
{
    mem_cgroup* memcg = seq_memcg(sf);
    struct named {
        int item;
        const char* name;
    };
    // Both the local and the total section walk these tables, so an entry added here shows up in
    // each. Entries in stats are printed as bytes, so they must be items counted in pages.
    static const named stats[] = {
        {MEMCG_CACHE, "cache"},   {MEMCG_RSS, "rss"},          {MEMCG_RSS_HUGE, "rss_huge"},
        {NR_SHMEM, "shmem"},      {NR_FILE_MAPPED, "mapped_file"}, {NR_FILE_DIRTY, "dirty"},
        {NR_WRITEBACK, "writeback"},
    };
    static const named events[] = {
        {PGPGIN, "pgpgin"}, {PGPGOUT, "pgpgout"}, {PGFAULT, "pgfault"}, {PGMAJFAULT, "pgmajfault"}};
    // The names are matched by position with the items from NR_INACTIVE_ANON on, so the order must
    // follow the LRU lists and there must be a name for each of the NR_LRU_LISTS.
    static const char* const lru_names[] = {"inactive_anon", "active_anon", "inactive_file", "active_file",
                                            "unevictable"};
    for (const named& s : stats)
        seq_printf(sf, "%s %llu\n", s.name, static_cast<unsigned long long>(bytes(memcg_page_state_local(memcg, s.item))));
    if (do_memsw_account())
        seq_printf(sf, "swap %llu\n", static_cast<unsigned long long>(bytes(memcg_page_state_local(memcg, MEMCG_SWAP))));
    for (const named& e : events)
        seq_printf(sf, "%s %lu\n", e.name, memcg_events_local(memcg, e.item));
    for (int i = 0; i < NR_LRU_LISTS; i++)
        seq_printf(sf, "%s %llu\n", lru_names[i],
                   static_cast<unsigned long long>(bytes(memcg_page_state_local(memcg, NR_INACTIVE_ANON + i))));
    // The effective limit is the smallest one from this group up to the top ancestor. A group
    // limited to 800 pages under a parent limited to 500 reports 500 pages, or 2048000 bytes.
    unsigned long memory = PAGE_COUNTER_MAX;
    for (mem_cgroup* mi = memcg; mi; mi = parent_mem_cgroup(mi))
        memory = min(memory, READ_ONCE(mi->memory.max));
    seq_printf(sf, "hierarchical_memory_limit %llu\n", static_cast<unsigned long long>(bytes(memory)));
    if (do_memsw_account()) {
        unsigned long memsw = PAGE_COUNTER_MAX;
        for (mem_cgroup* mi = memcg; mi; mi = parent_mem_cgroup(mi))
            memsw = min(memsw, READ_ONCE(mi->memsw.max));
        seq_printf(sf, "hierarchical_memsw_limit %llu\n", static_cast<unsigned long long>(bytes(memsw)));
    }
    for (const named& s : stats)
        seq_printf(sf, "total_%s %llu\n", s.name, static_cast<unsigned long long>(bytes(memcg_page_state(memcg, s.item))));
    if (do_memsw_account())
        seq_printf(sf, "total_swap %llu\n", static_cast<unsigned long long>(bytes(memcg_page_state(memcg, MEMCG_SWAP))));
    for (const named& e : events)
        seq_printf(sf, "total_%s %llu\n", e.name, static_cast<unsigned long long>(memcg_events(memcg, e.item)));
    for (int i = 0; i < NR_LRU_LISTS; i++)
        seq_printf(sf, "total_%s %llu\n", lru_names[i],
                   static_cast<unsigned long long>(bytes(memcg_page_state(memcg, NR_INACTIVE_ANON + i))));
    return 0;
}

u64 mem_cgroup_swappiness_read(cgroup_subsys_state* css, cftype* cft)
{
    return u64(mem_cgroup_swappiness(mem_cgroup_from_css(css)));
}

// A group with a parent gets its own value, while a write to the root changes the global
// vm_swappiness.
int mem_cgroup_swappiness_write(cgroup_subsys_state* css, cftype* cft, u64 val)
{
    if (val > 100)
        return -EINVAL;
    mem_cgroup* memcg = mem_cgroup_from_css(css);
    if (css->parent)
        memcg->swappiness = int(val);
    else
        vm_swappiness = int(val);
    return 0;
}

u64 mem_cgroup_move_charge_read(cgroup_subsys_state* css, cftype* cft)
{
    return mem_cgroup_from_css(css)->move_charge_at_immigrate;
}

// Only the two lowest bits may be set, so 0 to 3 are accepted and 4 gives -EINVAL.
int mem_cgroup_move_charge_write(cgroup_subsys_state* css, cftype* cft, u64 val)
{
    if (val & ~u64(3))
        return -EINVAL;
    mem_cgroup_from_css(css)->move_charge_at_immigrate = static_cast<unsigned long>(val);
    return 0;
}

int mem_cgroup_oom_control_read(seq_file* sf, void* v)
{
    mem_cgroup* memcg = seq_memcg(sf);
    seq_printf(sf, "oom_kill_disable %d\n", memcg->oom_kill_disable);
    seq_printf(sf, "under_oom %d\n", memcg->under_oom ? 1 : 0);
    // This comes from the same array that memory_events_show prints.
    seq_printf(sf, "oom_kill %lu\n", static_cast<unsigned long>(atomic_read(&memcg->memory_events[MEMCG_OOM_KILL])));
    return 0;
}

// The root group is refused, as is anything but 0 or 1. The new setting is stored before
// memcg_oom_recover runs, and that call is made only when killing is allowed again.
int mem_cgroup_oom_control_write(cgroup_subsys_state* css, cftype* cft, u64 val)
{
    mem_cgroup* memcg = mem_cgroup_from_css(css);
    if (!css->parent || !(val == 0 || val == 1))
        return -EINVAL;
    memcg->oom_kill_disable = int(val);
    if (!val)
        memcg_oom_recover(memcg);
    return 0;
}

}  // namespace

// Writes the statistics as "name value" lines into the caller's buffer and returns false if any
// line did not fit. The size must be at least 1, since the terminator is written without a check.
// The text is always terminated and holds only whole lines.
bool memory_stat_format(mem_cgroup* memcg, char* buf, size_t size)
{
    size_t len = 0;
    bool overflow = false;
    auto put = [&](const char* name, u64 value) {
        int n = snprintf(buf + len, size - len, "%s %llu\n", name, static_cast<unsigned long long>(value));
        // snprintf returns the length it wanted, without the terminator, so equality already means
        // a cut line. With 10 bytes left, "anon 4096" and its newline need 10 plus the terminator
        // and do not fit. The partial line is then erased and len stays put, so a later, shorter
        // line may still be added.
        if (n < 0 || size_t(n) >= size - len) {
            overflow = true;
            buf[len] = '\0';
            return;
        }
        len += size_t(n);
    };
    auto pages = [&](int item) { return bytes(memcg_page_state(memcg, item)); };
    buf[0] = '\0';
    put("anon", pages(MEMCG_RSS));
    put("file", pages(MEMCG_CACHE));
    // This item is counted in kilobytes, so it is multiplied by 1024 and does not go through the
    // page conversion.
    put("kernel_stack", u64(memcg_page_state(memcg, MEMCG_KERNEL_STACK_KB)) * 1024);
    put("slab", bytes(memcg_page_state(memcg, NR_SLAB_RECLAIMABLE) + memcg_page_state(memcg, NR_SLAB_UNRECLAIMABLE)));
    put("sock", pages(MEMCG_SOCK));
    put("shmem", pages(NR_SHMEM));
    put("file_mapped", pages(NR_FILE_MAPPED));
    put("file_dirty", pages(NR_FILE_DIRTY));
    put("file_writeback", pages(NR_WRITEBACK));
    put("anon_thp", pages(MEMCG_RSS_HUGE));
    static const char* const lru_names[] = {"inactive_anon", "active_anon", "inactive_file", "active_file",
                                            "unevictable"};
    for (int i = 0; i < NR_LRU_LISTS; i++)
        put(lru_names[i], pages(NR_INACTIVE_ANON + i));
    put("slab_reclaimable", pages(NR_SLAB_RECLAIMABLE));
    put("slab_unreclaimable", pages(NR_SLAB_UNRECLAIMABLE));
    // From here on the values are plain counts, so they are passed on without conversion to bytes.
    put("pgfault", memcg_events(memcg, PGFAULT));
    put("pgmajfault", memcg_events(memcg, PGMAJFAULT));
    put("workingset_refault", memcg_page_state(memcg, WORKINGSET_REFAULT));
    put("workingset_activate", memcg_page_state(memcg, WORKINGSET_ACTIVATE));
    put("workingset_nodereclaim", memcg_page_state(memcg, WORKINGSET_NODERECLAIM));
    put("pgrefill", memcg_events(memcg, PGREFILL));
    // Background and direct reclaim are counted apart and reported as one sum, here and for
    // pgsteal.
    put("pgscan", memcg_events(memcg, PGSCAN_KSWAPD) + memcg_events(memcg, PGSCAN_DIRECT));
    put("pgsteal", memcg_events(memcg, PGSTEAL_KSWAPD) + memcg_events(memcg, PGSTEAL_DIRECT));
    put("pgactivate", memcg_events(memcg, PGACTIVATE));
    put("pgdeactivate", memcg_events(memcg, PGDEACTIVATE));
    put("pglazyfree", memcg_events(memcg, PGLAZYFREE));
    put("pglazyfreed", memcg_events(memcg, PGLAZYFREED));
    // By now the buffer holds whatever fitted. The warning, given once, tells developers that the
    // caller's buffer has become too small for the list.
    WARN_ON_ONCE(overflow);
    return !overflow;
}

// The files of the unified hierarchy, all kept off the root group. The two events entries also
// give the offset of a member of mem_cgroup for their file handle. The empty entry ends the table
// and must stay last.
cftype memory_files[] = {
    {.name = "current", .flags = CFTYPE_NOT_ON_ROOT, .read_u64 = memory_current_read},
    {.name = "min", .flags = CFTYPE_NOT_ON_ROOT, .seq_show = memory_min_show, .write = memory_min_write},
    {.name = "low", .flags = CFTYPE_NOT_ON_ROOT, .seq_show = memory_low_show, .write = memory_low_write},
    {.name = "high", .flags = CFTYPE_NOT_ON_ROOT, .seq_show = memory_high_show, .write = memory_high_write},
    {.name = "max", .flags = CFTYPE_NOT_ON_ROOT, .seq_show = memory_max_show, .write = memory_max_write},
    {.name = "events",
     .flags = CFTYPE_NOT_ON_ROOT,
     .seq_show = memory_events_show,
     .file_offset = offsetof(mem_cgroup, events_file)},
    {.name = "events.local",
     .flags = CFTYPE_NOT_ON_ROOT,
     .seq_show = memory_events_local_show,
     .file_offset = offsetof(mem_cgroup, events_local_file)},
    {.name = "stat", .flags = CFTYPE_NOT_ON_ROOT, .seq_show = memory_stat_show},
    {.name = "oom.group",
     .flags = CFTYPE_NOT_ON_ROOT | CFTYPE_NS_DELEGATABLE,
     .seq_show = memory_oom_group_show,
     .write = memory_oom_group_write},
    {},
};

// The files of the first version. An entry served by mem_cgroup_read_u64, mem_cgroup_write or
// mem_cgroup_reset must carry a private_value which that handler knows: writes take only the limit
// and soft limit, and resets only the peak and failure count. The oom_control handlers never look
// at theirs. The empty entry ends the table.
cftype mem_cgroup_legacy_files[] = {
    {.name = "usage_in_bytes", .private_value = MEMFILE_PRIVATE(_MEM, RES_USAGE), .read_u64 = mem_cgroup_read_u64},
    {.name = "max_usage_in_bytes",
     .private_value = MEMFILE_PRIVATE(_MEM, RES_MAX_USAGE),
     .write = mem_cgroup_reset,
     .read_u64 = mem_cgroup_read_u64},
    {.name = "limit_in_bytes",
     .private_value = MEMFILE_PRIVATE(_MEM, RES_LIMIT),
     .write = mem_cgroup_write,
     .read_u64 = mem_cgroup_read_u64},
    {.name = "soft_limit_in_bytes",
     .private_value = MEMFILE_PRIVATE(_MEM, RES_SOFT_LIMIT),
     .write = mem_cgroup_write,
     .read_u64 = mem_cgroup_read_u64},
    {.name = "failcnt",
     .private_value = MEMFILE_PRIVATE(_MEM, RES_FAILCNT),
     .write = mem_cgroup_reset,
     .read_u64 = mem_cgroup_read_u64},
    {.name = "stat", .seq_show = memcg_stat_show},
    {.name = "force_empty", .write = mem_cgroup_force_empty_write},
    {.name = "use_hierarchy", .write_u64 = mem_cgroup_hierarchy_write, .read_u64 = mem_cgroup_hierarchy_read},
    {.name = "swappiness", .write_u64 = mem_cgroup_swappiness_write, .read_u64 = mem_cgroup_swappiness_read},
    {.name = "move_charge_at_immigrate",
     .write_u64 = mem_cgroup_move_charge_write,
     .read_u64 = mem_cgroup_move_charge_read},
    {.name = "oom_control",
     .private_value = MEMFILE_PRIVATE(_OOM_TYPE, 0),
     .seq_show = mem_cgroup_oom_control_read,
     .write_u64 = mem_cgroup_oom_control_write},
    {.name = "cgroup.event_control",
     .flags = CFTYPE_NO_PREFIX | CFTYPE_WORLD_WRITABLE,
     .write = memcg_write_event_control},
    {.name = "pressure_level"},
    {.name = "kmem.limit_in_bytes",
     .private_value = MEMFILE_PRIVATE(_KMEM, RES_LIMIT),
     .write = mem_cgroup_write,
     .read_u64 = mem_cgroup_read_u64},
    {.name = "kmem.usage_in_bytes", .private_value = MEMFILE_PRIVATE(_KMEM, RES_USAGE), .read_u64 = mem_cgroup_read_u64},
    {.name = "kmem.failcnt",
     .private_value = MEMFILE_PRIVATE(_KMEM, RES_FAILCNT),
     .write = mem_cgroup_reset,
     .read_u64 = mem_cgroup_read_u64},
    {.name = "kmem.max_usage_in_bytes",
     .private_value = MEMFILE_PRIVATE(_KMEM, RES_MAX_USAGE),
     .write = mem_cgroup_reset,
     .read_u64 = mem_cgroup_read_u64},
    {.name = "kmem.tcp.limit_in_bytes",
     .private_value = MEMFILE_PRIVATE(_TCP, RES_LIMIT),
     .write = mem_cgroup_write,
     .read_u64 = mem_cgroup_read_u64},
    {.name = "kmem.tcp.usage_in_bytes", .private_value = MEMFILE_PRIVATE(_TCP, RES_USAGE), .read_u64 = mem_cgroup_read_u64},
    {.name = "kmem.tcp.failcnt",
     .private_value = MEMFILE_PRIVATE(_TCP, RES_FAILCNT),
     .write = mem_cgroup_reset,
     .read_u64 = mem_cgroup_read_u64},
    {.name = "kmem.tcp.max_usage_in_bytes",
     .private_value = MEMFILE_PRIVATE(_TCP, RES_MAX_USAGE),
     .write = mem_cgroup_reset,
     .read_u64 = mem_cgroup_read_u64},
    {},
};

// Added at start-up with swap accounting.
cftype memsw_legacy_files[] = {
    {.name = "memsw.usage_in_bytes",
     .private_value = MEMFILE_PRIVATE(_MEMSWAP, RES_USAGE),
     .read_u64 = mem_cgroup_read_u64},
    {.name = "memsw.max_usage_in_bytes",
     .private_value = MEMFILE_PRIVATE(_MEMSWAP, RES_MAX_USAGE),
     .write = mem_cgroup_reset,
     .read_u64 = mem_cgroup_read_u64},
    {.name = "memsw.limit_in_bytes",
     .private_value = MEMFILE_PRIVATE(_MEMSWAP, RES_LIMIT),
     .write = mem_cgroup_write,
     .read_u64 = mem_cgroup_read_u64},
    {.name = "memsw.failcnt",
     .private_value = MEMFILE_PRIVATE(_MEMSWAP, RES_FAILCNT),
     .write = mem_cgroup_reset,
     .read_u64 = mem_cgroup_read_u64},
    {},
};

}  // namespace varnu
