// The memory controller tests' fixture: groups made over the host's control-group stand-in,
// pages charged to them, the control files by name, and everything undone after each case.
#pragma once

#include <gtest/gtest.h>

#include <host_cgroup.h>
#include <host_hooks.h>
#include <host_pages.h>

#include <string>
#include <vector>

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/memcontrol.h>
#include <varnu/mm_region.h>
#include <varnu/mm_types.h>
#include <varnu/radix-tree.h>
#include <varnu/sched.h>
#include <varnu/workqueue.h>

#include "../../../mm/memcontrol_internal.h"

namespace varnu {

// Keeps two lists that drive cleanup: mkdir records each group it makes in `made`, and
// charged_page records each page in `pages`. TearDown uncharges and frees the pages first, then
// removes the groups, then runs the work still queued. A test that removes a group or frees a page
// itself must therefore also erase it from its list, or TearDown handles it twice.
constexpr unsigned long PAGE = 4096;

struct memcg : ::testing::Test {
    std::vector<cgroup_subsys_state*> made;
    std::vector<page*> pages;
    bool dfl = true;

    static void SetUpTestSuite()
    {
        // The function-local static runs the setup once per process, even when derived suites call
        // this again; later calls only assert the stored result.
        static bool once = [] {
            radix_tree_cache_init();
            workqueue_host_setup();
            return !IS_ERR_OR_NULL(host::cgroup_root_css(&memory_cgrp_subsys));
        }();
        ASSERT_TRUE(once);
    }

    void SetUp() override { use_version(true); }

    // The hierarchy version the controller is bound to, as binding sets the root.
    void use_version(bool on_dfl)
    {
        dfl = on_dfl;
        host::memcg_on_dfl = on_dfl;
        memory_cgrp_subsys.bind(&root_mem_cgroup->css);
    }

    void TearDown() override
    {
        for (page* p : pages) {
            mem_cgroup_uncharge(p);
            // Clears the anon marker charged_page may have set, so the page is not freed with a
            // mapping.
            p->mapping = nullptr;
            __free_page(p);
        }
        pages.clear();
        unsigned long stocked;
        // Charges can be held ahead in the stock for a group, so they are drained before that
        // group is removed.
        if (mem_cgroup* cached = memcg_stock_cached(&stocked))
            drain_all_stock(cached);
        // Newest first: with a parent made before its child, `made` is {parent, child} and the
        // child goes first.
        while (!made.empty()) {
            host::cgroup_rmdir(made.back());
            made.pop_back();
        }
        workqueue_host_run_pending();
        host::memcg_on_dfl = false;
        memory_cgrp_subsys.broken_hierarchy = false;
    }

    mem_cgroup* mkdir(mem_cgroup* parent = nullptr)
    {
        cgroup_subsys_state* css = host::cgroup_mkdir(parent ? &parent->css : &root_mem_cgroup->css);
        EXPECT_FALSE(IS_ERR(css));
        // EXPECT does not stop the test, so a failed group is kept out of `made` and the caller
        // gets null.
        if (IS_ERR(css))
            return nullptr;
        made.push_back(css);
        return mem_cgroup_from_css(css);
    }

    static unsigned long usage(mem_cgroup* m) { return page_counter_read(&m->memory); }
    static long events(mem_cgroup* m, memcg_event_item e) { return atomic_read(&m->memory_events[e]); }
    static long local_events(mem_cgroup* m, memcg_event_item e) { return atomic_read(&m->memory_events_local[e]); }

    std::string read(mem_cgroup* m, const char* name)
    {
        host::cgroup_file f(&m->css, name);
        if (!f.cft)
            return "<no file>";
        if (f.cft->seq_show)
            return f.read();
        // Files without seq_show are formatted to look like text, so a value of 0 reads as "0\n".
        return std::to_string(f.cft->read_u64(&m->css, f.cft)) + "\n";
    }
    ssize_t write(mem_cgroup* m, const char* name, const char* text)
    {
        host::cgroup_file f(&m->css, name);
        if (!f.cft)
            return -ENOENT;
        return f.write(text);
    }
    bool has_file(mem_cgroup* m, const char* name)
    {
        host::cgroup_file f(&m->css, name);
        return f.cft != nullptr;
    }

    // A page charged to `m` through the fault path's try and commit.
    page* charged_page(mem_cgroup* m, bool anon)
    {
        page* p = alloc_page(GFP_KERNEL);
        EXPECT_NE(p, nullptr);
        p->mapping = anon ? reinterpret_cast<void*>(PAGE_MAPPING_ANON) : nullptr;
        EXPECT_EQ(try_charge(m, GFP_KERNEL, 1), 0);
        mem_cgroup_commit_charge(p, m, false, false);
        // Recorded only after the commit, so TearDown's uncharge matches the one page charged
        // here.
        pages.push_back(p);
        return p;
    }
};

}  // namespace varnu
