// Fixture of the memory-region tests: an address space built from a short list of regions,
// and a validator that checks the list, the tree and every gap value from scratch.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include <host_file_record.h>
#include <host_console.h>
#include <host_alloc.h>
#include <varnu/console.h>
#include <varnu/errno.h>
#include <varnu/mm.h>
#include <varnu/printk.h>
#include <varnu/rbtree.h>
#include <varnu/rmap.h>

#include "../../../kernel/printk/internal.h"
#include "region_check.h"

namespace varnu::regiontest {

constexpr unsigned long PG = 4096;

struct region_desc {
    unsigned long start, end, flags;
    filp* f;
    unsigned long pgoff;  // for file regions; anonymous ones get start >> 12
};

struct shape {
    unsigned long start, end, flags, pgoff;
    bool operator==(const shape&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const shape& s)
{
    return os << std::hex << "[" << s.start << ", " << s.end << ") flags " << s.flags << " pgoff " << s.pgoff;
}

inline std::string out;

class RegionTest : public ::testing::Test {
protected:
    mm_struct mm = {};
    std::optional<host::console_capture> capture;
    // Distinct identities for file-backed regions: the region code only compares, counts and
    // hands back file pointers.
    host::held_file files[2];
    filp* fp(int i) { return &files[i]; }

    void SetUp() override
    {
        mm = mm_struct{};
        mm.mm_rb = RB_ROOT;
        vma_records_cache_init();
        anon_vma_init();
        host::alloc_fail_after = -1;
        capture.emplace(&out, 8, host::capture_log::fresh);
        out.clear();
    }

    void TearDown() override
    {
        host::alloc_fail_after = -1;
        vm_area_struct* v = mm.mmap;
        while (v) {
            unlink_anon_vmas(v);
            unlink_file_vma(v);
            v = remove_vma(v);
        }
        for (vm_area_struct* d : donors) {
            unlink_anon_vmas(d);
            vma_free_record(d);
        }
        donors.clear();
        capture.reset();
    }

    vm_area_struct* make(const region_desc& s)
    {
        vm_area_struct* v = vma_alloc_for_mm(&mm);
        v->vm_start = s.start;
        v->vm_end = s.end;
        v->vm_flags = s.flags;
        v->vm_file = s.f;
        v->vm_pgoff = s.pgoff;
        if (!s.f)
            v->vm_ops = nullptr;  // anonymous
        return v;
    }

    // Regions outside the address space that gave a test region its reverse-map records.
    mm_struct other_mm = {};
    std::vector<vm_area_struct*> donors;

    // A real anon_vma of a region outside the address space.
    struct anon_vma* foreign_anon()
    {
        vm_area_struct* d = vma_alloc_for_mm(&other_mm);
        d->vm_ops = nullptr;
        d->vm_start = 0x100000;
        d->vm_end = 0x101000;
        donors.push_back(d);
        EXPECT_EQ(anon_vma_prepare(d), 0);
        return d->anon_vma;
    }

    // Gives v real reverse-map records: its own anon_vma (one link), or, inherited at fork
    // from a region outside the address space, the parent's and its own (two links).
    struct anon_vma* give_anon(vm_area_struct* v, int links)
    {
        if (links == 1) {
            EXPECT_EQ(anon_vma_prepare(v), 0);
            return v->anon_vma;
        }
        vm_area_struct* parent = vma_alloc_for_mm(&other_mm);
        parent->vm_ops = nullptr;
        parent->vm_start = v->vm_start;
        parent->vm_end = v->vm_end;
        parent->vm_pgoff = v->vm_pgoff;
        donors.push_back(parent);
        EXPECT_EQ(anon_vma_prepare(parent), 0);
        EXPECT_EQ(anon_vma_fork(v, parent), 0);
        return v->anon_vma;
    }

    vm_area_struct* add(const region_desc& s)
    {
        vm_area_struct* v = make(s);
        EXPECT_EQ(insert_vm_struct(&mm, v), 0);
        return v;
    }

    void build(const std::vector<region_desc>& descs)
    {
        for (const region_desc& s : descs)
            add(s);
        validate();
    }

    vm_area_struct* nth(int i)
    {
        vm_area_struct* v = mm.mmap;
        while (v && i--)
            v = v->vm_next;
        return v;
    }

    static vm_area_struct* of(rb_node* n) { return regioncheck::of(n); }

    // Every invariant of the region set, recomputed from nothing.
    void validate() { regioncheck::check_region_set(mm); }

    std::vector<shape> regions()
    {
        std::vector<shape> r;
        for (vm_area_struct* v = mm.mmap; v; v = v->vm_next)
            r.push_back({v->vm_start, v->vm_end, v->vm_flags, v->vm_pgoff});
        return r;
    }
};

}  // namespace varnu::regiontest
