// Diagnostics of the page allocator: the per-page checks on freeing and handing out, the
// rate-limited bad-page report, the page dump and the free-area report.
#include <varnu/address_space.h>
#include <varnu/bug.h>
#include <varnu/dcache.h>
#include <varnu/hexdump.h>
#include <varnu/inode.h>
#include <varnu/jiffies.h>
#include <varnu/mm.h>
#include <varnu/mmzone.h>
#include <varnu/module.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/usercopy.h>

#include "internal.h"

namespace varnu {

namespace {

// 60 reports a minute at most; the rest are counted.
unsigned long bad_nr_shown;
// Reports held back since the last time the tally was printed. It goes back to zero once that
// number is logged.
unsigned long bad_nr_unshown;
// Jiffies value before which a full quota of reports stays silent. It is set by the first report
// of a window, when bad_nr_shown goes from 0 to 1.
unsigned long bad_resume;

// Returns null for a page fit to change hands, otherwise a string literal. The tests run in
// sequence without an early exit, so the last failing one names the reason: a page with a mapping
// and a refcount of 1 is reported as "nonzero _refcount". bad_flags is written on every path, so
// callers may pass it uninitialised.
const char* page_check_reason(const page* p, bool at_free, unsigned long* bad_flags)
{
    const char* reason = nullptr;
    *bad_flags = 0;
    // The counter is biased by one: -1 stands for no mappings, 0 for one.
    if (atomic_read(&p->_mapcount) != -1)
        reason = "nonzero mapcount";
    if (p->mapping)
        reason = "non-NULL mapping";
    if (page_ref_count(p) != 0)
        reason = "nonzero _refcount";
    // Freeing and handing out test different masks, and one call tests just one of them.
    if (at_free && (p->flags & PAGE_FLAGS_CHECK_AT_FREE)) {
        reason = "PAGE_FLAGS_CHECK_AT_FREE flag(s) set";
        *bad_flags = PAGE_FLAGS_CHECK_AT_FREE;
    }
    if (!at_free && (p->flags & PAGE_FLAGS_CHECK_AT_PREP)) {
        reason = "PAGE_FLAGS_CHECK_AT_PREP flag set";
        *bad_flags = PAGE_FLAGS_CHECK_AT_PREP;
    }
    // This overrides a flag reason but leaves bad_flags alone, so a report can name the cgroup and
    // still list offending flags.
    if (p->mem_cgroup)
        reason = "page still charged to cgroup";
    return reason;
}

}  // namespace

// Suppression affects only the printing: the mapcount reset and the taint at the end happen for
// every bad page, shown or not.
void page_report_bad(page* p, const char* reason, unsigned long bad_flags)
{
    bool show = true;
    // The deadline matters only once the quota is used up. Reports 1 to 60 print; number 61 is
    // counted silently if bad_resume lies ahead, otherwise it logs the suppressed tally, zeroes
    // the count and prints as the first report of a new window.
    if (bad_nr_shown == 60) {
        // time_before compares by signed difference, so the test survives a wrap of jiffies.
        if (time_before(jiffies, bad_resume)) {
            bad_nr_unshown++;
            show = false;
        } else {
            if (bad_nr_unshown) {
                pr_alert("BUG: Bad page state: %lu messages suppressed\n", bad_nr_unshown);
                bad_nr_unshown = 0;
            }
            bad_nr_shown = 0;
        }
    }
    if (show) {
        if (bad_nr_shown++ == 0)
            bad_resume = jiffies + 15000;
        pr_alert("BUG: Bad page state in process %s  pfn:%05lx\n", current->comm, page_to_pfn(p));
        dump_page(p, reason);
        // The caller passes the whole mask that was tested; this narrows it to the bits the page
        // really has. It becomes 0 when no flag check failed, and the flags line is then left out.
        bad_flags &= p->flags;
        if (bad_flags)
            pr_alert("bad because of flags: %#lx(%pGp)\n", bad_flags, &bad_flags);
        modules_print_loaded();
        dump_stack();
    }
    // Keeps the page out of circulation for good; this also removes a buddy mark.
    atomic_set(&p->_mapcount, -1);
    add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

namespace {

// True means the page is bad and has already been reported, so callers need not log it again.
bool page_check_bad(page* p, bool at_free)
{
    unsigned long flags;
    const char* reason = page_check_reason(p, at_free, &flags);
    if (!reason)
        return false;
    page_report_bad(p, reason, flags);
    return true;
}

}  // namespace

bool page_check_free_bad(page* p) { return page_check_bad(p, true); }

bool page_check_new_bad(page* p) { return page_check_bad(p, false); }

namespace {

// The mapping line of a page dump: the mapping's operations and, when its owner has a name,
// the first of them. The descriptor being dumped may hold any value, so every word behind it
// is read through the safe probes; a word that cannot be read drops what needs it.
void dump_page_owner(address_space* mapping)
{
    const address_space_operations* a_ops;
    inode* host;
    if (probe_kernel_read(&a_ops, &mapping->a_ops, sizeof(a_ops)) ||
        probe_kernel_read(&host, &mapping->host, sizeof(host)))
        return;
    hlist_link* alias = nullptr;
    hashed_name name;
    char text[256];
    // The order matters: each probe supplies the pointer the next one needs. container_of only
    // does address arithmetic, so a bogus alias is not dereferenced before the probe checks it.
    if (host && !probe_kernel_read(&alias, &host->i_dentry.first, sizeof(alias)) && alias &&
        !probe_kernel_read(&name, &container_of(alias, &dentry::d_alias_link)->d_name, sizeof(name))) {
        // The length comes from memory that may be corrupt, so it is capped at 255, leaving one
        // byte of text for the terminator.
        size_t len = min<size_t>(name.len, sizeof(text) - 1);
        if (!probe_kernel_read(text, name.name, len)) {
            text[len] = 0;
            pr_warn("%ps name:\"%s\"\n", a_ops, text);
            return;
        }
    }
    pr_warn("%ps\n", a_ops);
}

}  // namespace

void dump_page_reason(page* p, const char* reason)
{
    // With all flag bits set the other fields mean nothing, so following the head, mapping or
    // cgroup pointers is avoided and only the raw words are dumped.
    bool poisoned = p->flags == ~0ul;
    if (poisoned) {
        pr_warn("page:%px is uninitialized and poisoned", p);
    } else {
        page* head = compound_head(p);
        // Kept as an integer because the low bits of the pointer can carry tags such as
        // PAGE_MAPPING_ANON, which must be tested before the word is used as an address_space.
        unsigned long mapping_word = reinterpret_cast<unsigned long>(head->mapping);
        int mapcount = PageSlab(head) ? 0 : page_mapcount(p);
        if (PageCompound(p))
            pr_warn("page:%px refcount:%d mapcount:%d mapping:%px index:%#lx compound_mapcount: %d\n", p,
                    page_ref_count(head), mapcount, p->mapping, p->index,
                    PageHead(head) ? atomic_read(&head[1].compound_mapcount) + 1 : 0);
        else
            pr_warn("page:%px refcount:%d mapcount:%d mapping:%px index:%#lx\n", p, page_ref_count(p), mapcount,
                    p->mapping, p->index);
        // A local copy, since %pGp takes a pointer; the hex value and the decoded names then come
        // from the same read.
        unsigned long flags = p->flags;
        if (mapping_word & PAGE_MAPPING_ANON) {
            pr_warn("%sflags: %#lx(%pGp)\n", "anon ", flags, &flags);
        } else {
            if (address_space* mapping = page_mapping(head))
                dump_page_owner(mapping);
            pr_warn("%sflags: %#lx(%pGp)\n", "", flags, &flags);
        }
    }
    print_hex_dump(KERN_WARNING, "raw: ", DUMP_PREFIX_NONE, 32, 4, p, PAGE_DESC_BYTES, false);
    if (reason)
        pr_warn("page dumped because: %s\n", reason);
    if (!poisoned && p->mem_cgroup)
        pr_warn("page->mem_cgroup:%px\n", p->mem_cgroup);
}

void dump_page(page* p, const char* reason)
{
    dump_page_reason(p, reason);
}

// Skipping needs both the filter bit and a mask that lacks the node. With bits[0] equal to 2, node
// 0 is skipped and node 1 is kept. Only the first mask word is consulted, so nid must be smaller
// than the number of bits in an unsigned long.
bool memory_node_skip(unsigned filter, int nid, const nodemask_t* nodemask)
{
    if (!(filter & SHOW_MEM_FILTER_NODES))
        return false;
    if (!nodemask)
        return false;  // every node of this system has memory
    return !(nodemask->bits[0] & (1ul << nid));
}

// A zone without a pageset counts as 0 pages.
unsigned long zone_pcp_count(const zone* z)
{
    return z->pageset ? unsigned(z->pageset->count) : 0;
}

namespace {

// With 4 KiB pages the shift is 2, so 3 pages give 12.
unsigned long kb(unsigned long pages) { return pages << (PAGE_SHIFT - 10); }

}  // namespace

void memory_free_areas_show(unsigned filter, nodemask_t* nodemask)
{
    pgdat* node = &contig_page_data;
    // Decided once for the single node; every per-node and per-zone section below obeys it.
    bool skip_node = memory_node_skip(filter, node->node_id, nodemask);
    unsigned long free_pcp = 0;
    for (zone& z : node->node_zones)
        if (populated_zone(&z) && !skip_node)
            free_pcp += zone_pcp_count(&z);

    auto g = global_node_page_state;
    // These totals are in pages, unlike the kB figures further down, and are printed even when the
    // node is filtered out; free_pcp is then 0.
    printk("active_anon:%lu inactive_anon:%lu isolated_anon:%lu\n active_file:%lu inactive_file:%lu "
           "isolated_file:%lu\n unevictable:%lu dirty:%lu writeback:%lu unstable:%lu\n slab_reclaimable:%lu "
           "slab_unreclaimable:%lu\n mapped:%lu shmem:%lu pagetables:%lu bounce:%lu\n free:%lu free_pcp:%lu "
           "free_cma:%lu\n",
           g(NR_ACTIVE_ANON), g(NR_INACTIVE_ANON), g(NR_ISOLATED_ANON), g(NR_ACTIVE_FILE), g(NR_INACTIVE_FILE),
           g(NR_ISOLATED_FILE), g(NR_UNEVICTABLE), g(NR_FILE_DIRTY), g(NR_WRITEBACK), g(NR_UNSTABLE_NFS),
           g(NR_SLAB_RECLAIMABLE), g(NR_SLAB_UNRECLAIMABLE), g(NR_FILE_MAPPED), g(NR_SHMEM),
           global_zone_page_state(NR_PAGETABLE), global_zone_page_state(NR_BOUNCE),
           global_zone_page_state(NR_FREE_PAGES), free_pcp, global_zone_page_state(NR_FREE_CMA_PAGES));

    if (!skip_node) {
        auto n = [&](node_stat_item i) { return kb(node_page_state(node, i)); };
        printk("Node %d active_anon:%lukB inactive_anon:%lukB active_file:%lukB inactive_file:%lukB "
               "unevictable:%lukB isolated(anon):%lukB isolated(file):%lukB mapped:%lukB dirty:%lukB "
               "writeback:%lukB shmem:%lukB writeback_tmp:%lukB unstable:%lukB all_unreclaimable? %s\n",
               node->node_id, n(NR_ACTIVE_ANON), n(NR_INACTIVE_ANON), n(NR_ACTIVE_FILE), n(NR_INACTIVE_FILE),
               n(NR_UNEVICTABLE), n(NR_ISOLATED_ANON), n(NR_ISOLATED_FILE), n(NR_FILE_MAPPED), n(NR_FILE_DIRTY),
               n(NR_WRITEBACK), n(NR_SHMEM), n(NR_WRITEBACK_TEMP), n(NR_UNSTABLE_NFS),
               node->kswapd_failures >= 16 ? "yes" : "no");
    }

    for (zone& z : node->node_zones) {
        if (!populated_zone(&z) || skip_node)
            continue;
        auto s = [&](zone_stat_item i) { return kb(zone_page_state(&z, i)); };
        // NR_KERNEL_STACK_KB is already kept in kB, so it bypasses the page conversion that s
        // applies.
        printk(KERN_CONT "%s free:%lukB min:%lukB low:%lukB high:%lukB active_anon:%lukB inactive_anon:%lukB "
                         "active_file:%lukB inactive_file:%lukB unevictable:%lukB writepending:%lukB "
                         "present:%lukB managed:%lukB mlocked:%lukB kernel_stack:%lukB pagetables:%lukB "
                         "bounce:%lukB free_pcp:%lukB local_pcp:%ukB free_cma:%lukB\n",
               z.name, s(NR_FREE_PAGES), kb(min_wmark_pages(&z)), kb(low_wmark_pages(&z)), kb(high_wmark_pages(&z)),
               s(NR_ZONE_ACTIVE_ANON), s(NR_ZONE_INACTIVE_ANON), s(NR_ZONE_ACTIVE_FILE), s(NR_ZONE_INACTIVE_FILE),
               s(NR_ZONE_UNEVICTABLE), s(NR_ZONE_WRITE_PENDING), kb(z.pages_present), kb(zone_managed_pages(&z)),
               s(NR_MLOCK), zone_page_state(&z, NR_KERNEL_STACK_KB), s(NR_PAGETABLE), s(NR_BOUNCE),
               kb(zone_pcp_count(&z)), unsigned(kb(zone_pcp_count(&z))), s(NR_FREE_CMA_PAGES));
        printk(KERN_CONT "lowmem_reserve[]:");
        // The reserves are printed in pages, without conversion.
        for (int i = 0; i < ZONE_COUNT; i++)
            printk(KERN_CONT " %ld", long(z.lowmem_reserve[i]));
        printk(KERN_CONT "\n");
    }

    for (zone& z : node->node_zones) {
        if (!populated_zone(&z) || skip_node)
            continue;
        unsigned long nr[BUDDY_ORDERS];
        unsigned char types[BUDDY_ORDERS];
        unsigned long total = 0;
        printk(KERN_CONT "%s: ", z.name);
        {
            // The lock covers only the copying into local arrays, so the counts and type bits of
            // all orders belong to one moment while the slow printing runs without it.
            spin_lock_irqsave_guard lock(&z.lock);
            for (unsigned o = 0; o < BUDDY_ORDERS; o++) {
                nr[o] = z.buddy_free_area[o].free_count;
                // A block of order o holds 2^o pages: 3 blocks of order 0 and 2 of order 1 make 3
                // + 4 = 7 pages, or 28 kB with 4 KiB pages.
                total += nr[o] << o;
                types[o] = 0;
                for (int t = 0; t < MIGRATETYPE_COUNT; t++)
                    if (!list_empty(&z.buddy_free_area[o].free_list[t]))
                        types[o] |= 1u << t;
            }
        }
        for (unsigned o = 0; o < BUDDY_ORDERS; o++) {
            printk(KERN_CONT "%lu*%lukB ", nr[o], kb(1ul << o));
            if (nr[o]) {
                static const char letters[MIGRATETYPE_COUNT] = {'U', 'M', 'E', 'H'};
                char tmp[MIGRATETYPE_COUNT + 1];
                int k = 0;
                // Turns the type bits into letters in index order: bits 0 and 2 set (value 5) give
                // "UE".
                for (int t = 0; t < MIGRATETYPE_COUNT; t++)
                    if (types[o] & (1u << t))
                        tmp[k++] = letters[t];
                tmp[k] = 0;
                printk(KERN_CONT "(%s) ", tmp);
            }
        }
        printk(KERN_CONT "= %lukB\n", kb(total));
    }

    printk("%ld total pagecache pages\n", long(global_node_page_state(NR_FILE_PAGES)));
    // The swap-cache report comes with swap.
}

}  // namespace varnu
