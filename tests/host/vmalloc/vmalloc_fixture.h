// Shared fixture of the kernel-virtual-area tests: the area allocator booted once over the
// host window (see host_vmalloc.h), a console that captures messages, and helpers that read
// the free tree and check its invariants.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <host_console.h>
#include <host_alloc.h>
#include <host_hooks.h>
#include <host_pages.h>
#include <host_vmalloc.h>
#include <varnu/console.h>
#include <varnu/err.h>
#include <varnu/jiffies.h>
#include <varnu/sprintf.h>
#include <varnu/mm_types.h>
#include <varnu/mmzone.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>
#include <varnu/printk.h>
#include <varnu/seq_file.h>
#include <varnu/vmalloc.h>
#include <varnu/workqueue.h>

#include "../../../kernel/printk/internal.h"
#include "../../../mm/vmalloc_internal.h"

namespace varnu::vmtest {

inline std::string out;

using range = std::pair<unsigned long, unsigned long>;

// Free ranges overlapping [lo, hi), in list order.
inline std::vector<range> free_ranges(unsigned long lo, unsigned long hi)
{
    std::vector<range> r;
    for (vmap_area* va : list_entries(&vmap_free_list, &vmap_area::list))
        if (va->range_end > lo && va->range_start < hi)
            r.push_back({va->range_start, va->range_end});
    return r;
}

// Every node's value is the largest size in its subtree, the list is sorted and disjoint,
// and no two free ranges touch (they would have been merged).
inline unsigned long check_free_node(rb_node* n, bool* ok)
{
    if (!n)
        return 0;
    vmap_area* va = rb_entry(n, &vmap_area::rb);
    unsigned long m = va->range_end - va->range_start;
    unsigned long l = check_free_node(n->rb_left, ok), r = check_free_node(n->rb_right, ok);
    m = std::max(m, std::max(l, r));
    if (va->subtree_largest_free != m) {
        *ok = false;
        fprintf(stderr, "node [%lx, %lx) holds %lx, subtree max %lx\n", va->range_start, va->range_end,
                va->subtree_largest_free, m);
    }
    return m;
}

inline bool free_tree_sound()
{
    bool ok = true;
    check_free_node(vmap_free_tree.node, &ok);
    unsigned long prev_end = 0;
    for (vmap_area* va : list_entries(&vmap_free_list, &vmap_area::list)) {
        if (va->range_start >= va->range_end || va->range_start <= prev_end) {
            ok = false;
            fprintf(stderr, "free range [%lx, %lx) after one ending at %lx\n", va->range_start, va->range_end,
                    prev_end);
        }
        prev_end = va->range_end;
    }
    return ok;
}

inline std::string vmallocinfo()
{
    static char buf[1 << 16];
    seq_file m = {buf, sizeof(buf), 0, 0};
    vmallocinfo_show(&m);
    return std::string(buf, m.count);
}

class VmallocTest : public ::testing::Test {
protected:
    std::optional<host::console_capture> capture;
    unsigned long window = 0;
    long pages_before = 0;
    long live_before = 0;

    void SetUp() override
    {
        ::varnu::workqueue_host_setup();
        capture.emplace(&out, 8, host::capture_log::fresh);
        host::alloc_fail_after = -1;
        kptr_restrict = 1;  // the boot task may see the addresses
        jiffies += 10000;   // past the page allocator's report rate limit
        window = host::vmalloc_boot_once();
        settle();
        out.clear();
        pages_before = host::pages_live();
        live_before = live_objects();
    }

    void TearDown() override
    {
        host::alloc_fail_after = -1;
        ioremap_bot = window + host::VMALLOC_WINDOW_BYTES;
        settle();
        EXPECT_TRUE(free_tree_sound());
        kptr_restrict = 0;
        capture.reset();
    }

    // Runs deferred frees and purges every lazily freed range.
    static void settle()
    {
        workqueue_host_run_pending();
        vm_unmap_aliases();
        rcu_barrier();
    }

    // Objects allocated through the stand-in, less the spare split record, which comes and
    // goes with the allocations' own timing.
    static long live_objects() { return host::alloc_live - (vmap_split_spare ? 1 : 0); }

    static bool contains(const std::string& s) { return out.find(s) != std::string::npos; }
};

}  // namespace varnu::vmtest
