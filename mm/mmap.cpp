// Memory regions of a user address space: the protection table, the address-ordered list and
// the red-black tree of regions augmented with the largest free gap below each subtree, and
// the primitive edits on that set (lookup, linking, unlinking, merging, splitting, adjusting),
// the copy of the whole set for fork, with the address-space limits and statistics.
//
// Every change runs with mmap_sem held for writing; lookups need it for reading. Lock order
// when editing: mmap_sem, then the file mapping's i_mmap_rwsem, then the anon_vma root lock.
#include <varnu/backing-dev.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/kernel.h>
#include <varnu/kstrtox.h>
#include <varnu/list.h>
#include <varnu/mm.h>
#include <varnu/mm_unmap.h>
#include <varnu/moduleparam.h>
#include <varnu/mutex.h>
#include <varnu/printk.h>
#include <varnu/rbtree_augmented.h>
#include <varnu/sched.h>
#include <varnu/sched/mm.h>
#include <varnu/vmacache.h>
#include <varnu/vmstat.h>

#include <asm/tlbflush.h>

#include "region_services.h"

namespace varnu {

constexpr unsigned REGION_PAGE_SHIFT = 12;

unsigned long stack_guard_gap = 256UL << REGION_PAGE_SHIFT;
bool ignore_rlimit_data;
core_param(ignore_rlimit_data, ignore_rlimit_data, bool, 0644);

int stack_guard_gap_option(char* text)
{
    unsigned long val;
    if (!_kstrtoul(text, 10, &val))
        stack_guard_gap = val << REGION_PAGE_SHIFT;
    // Also handed on to the first user process, as options nobody takes are.
    return 0;
}

// ---- the protection table ----

namespace {

// Entry bits of the e500 page tables: present, user, read-write, execute, accessed.
constexpr u32 PROT_PRESENT = 0x001;
constexpr u32 PROT_USER = 0x002;
constexpr u32 PROT_RW = 0x004;
constexpr u32 PROT_EXEC = 0x010;
constexpr u32 PROT_ACCESSED = 0x020;
// The cache attribute (write-through, uncached, coherent, guarded) a driver may have set.
constexpr u32 PROT_CACHE_MASK = 0x780;

constexpr u32 P_NONE = PROT_PRESENT | PROT_ACCESSED;
constexpr u32 P_READ = P_NONE | PROT_USER;
constexpr u32 P_RW = P_READ | PROT_RW;
constexpr u32 P_RX = P_READ | PROT_EXEC;
constexpr u32 P_RWX = P_RW | PROT_EXEC;

// Indexed by (shared, exec, write, read). A private writable page starts read-only: the first
// write copies it. Execute-only and write-only requests also allow reading.
constexpr u32 protection_map[16] = {
    P_NONE, P_READ, P_READ, P_READ, P_RX, P_RX, P_RX, P_RX,
    P_NONE, P_READ, P_RW,   P_RW,   P_RX, P_RX, P_RWX, P_RWX,
};
static_assert(P_NONE == 0x21 && P_READ == 0x23 && P_RW == 0x27 && P_RX == 0x33 && P_RWX == 0x37);

u32 prot_with_cache_of(unsigned long vm_flags, u32 old)
{
    return (vm_get_page_prot(vm_flags) & ~PROT_CACHE_MASK) | (old & PROT_CACHE_MASK);
}

}  // namespace

u32 vm_get_page_prot(unsigned long vm_flags)
{
    return protection_map[vm_flags & (VM_READ | VM_WRITE | VM_EXEC | VM_SHARED)];
}

bool vma_wants_writenotify(vm_area_struct* vma, u32 vm_page_prot)
{
    unsigned long vm_flags = vma->vm_flags;
    const vm_operations* ops = vma->vm_ops;

    if ((vm_flags & (VM_WRITE | VM_SHARED)) != (VM_WRITE | VM_SHARED))
        return false;
    if (ops && (ops->page_mkwrite || ops->pfn_mkwrite))
        return true;
    // The owner's mmap changed the protection in a way the recomputation would lose.
    if (vm_page_prot != prot_with_cache_of(vm_flags, vm_page_prot))
        return false;
    if (vm_flags & VM_PFNMAP)
        return false;
    return vma->vm_file && mapping_cap_account_dirty(file_mapping(vma->vm_file));
}

void vma_set_page_prot(vm_area_struct* vma)
{
    unsigned long vm_flags = vma->vm_flags;
    u32 prot = prot_with_cache_of(vm_flags, vma->vm_page_prot);
    if (vma_wants_writenotify(vma, prot))
        prot = prot_with_cache_of(vm_flags & ~VM_SHARED, vma->vm_page_prot);
    // One store: protection changes read it without mmap_sem.
    WRITE_ONCE(vma->vm_page_prot, prot);
}

// ---- the gap-augmented region tree ----

namespace {

vm_area_struct* rb_vma(rb_node* n) { return rb_entry(n, &vm_area_struct::vm_rb); }

// The free range right below the region (down to its predecessor, or to 0).
unsigned long vma_own_gap(const vm_area_struct* vma)
{
    unsigned long gap = vm_start_gap(vma);
    if (vma->vm_prev) {
        unsigned long prev_end = vm_end_gap(vma->vm_prev);
        gap = gap > prev_end ? gap - prev_end : 0;
    }
    return gap;
}

struct vma_gap_traits {
    using type = vm_area_struct;
    static rb_node* node(vm_area_struct* vma) { return &vma->vm_rb; }
    static vm_area_struct* entry(rb_node* n) { return rb_vma(n); }
    static unsigned long& subtree(vm_area_struct* vma) { return vma->rb_subtree_gap; }
    static unsigned long own(vm_area_struct* vma) { return vma_own_gap(vma); }
};

using vma_gap = rb_augment_max<vma_gap_traits>;

}  // namespace

// After a change of the region's start, of its predecessor's end or of the tree's shape.
void vma_gap_update(vm_area_struct* vma)
{
    vma_gap::propagate(&vma->vm_rb, nullptr);
}

namespace {

// Takes the region out of the tree and the list; the caller updates the successor's gap
// (or highest_vm_end) once every bound is final.
void __vma_unlink(mm_struct* mm, vm_area_struct* vma)
{
    vma_rb_erase(vma, &mm->mm_rb);
    __vma_unlink_list(mm, vma);
    vmacache_invalidate(mm);
}

void __vma_link(mm_struct* mm, vm_area_struct* vma, vm_area_struct* prev, rb_node** rb_link,
                rb_node* rb_parent)
{
    __vma_link_list(mm, vma, prev, rb_parent);
    __vma_link_rb(mm, vma, rb_link, rb_parent);
}

// Links a region whose bounds the caller has made free (the other half of a split).
void __insert_vm_struct(mm_struct* mm, vm_area_struct* vma)
{
    vm_area_struct* prev;
    rb_node** rb_link;
    rb_node* rb_parent;
    if (WARN_ON(find_vma_links(mm, vma->vm_start, vma->vm_end, &prev, &rb_link, &rb_parent)))
        return;
    __vma_link(mm, vma, prev, rb_link, rb_parent);
    mm->map_count++;
}

}  // namespace

void vma_rb_erase(vm_area_struct* vma, rb_root* root)
{
    rb_erase_augmented(&vma->vm_rb, root, &vma_gap::callbacks);
}

void __vma_link_list(mm_struct* mm, vm_area_struct* vma, vm_area_struct* prev, rb_node* rb_parent)
{
    vm_area_struct* next;
    vma->vm_prev = prev;
    if (prev) {
        next = prev->vm_next;
        prev->vm_next = vma;
    } else {
        // The new first region: its tree parent, if any, is its successor.
        next = mm->mmap;
        mm->mmap = vma;
    }
    vma->vm_next = next;
    if (next)
        next->vm_prev = vma;
}

void __vma_unlink_list(mm_struct* mm, vm_area_struct* vma)
{
    vm_area_struct* prev = vma->vm_prev;
    vm_area_struct* next = vma->vm_next;
    if (prev)
        prev->vm_next = next;
    else
        mm->mmap = next;
    if (next)
        next->vm_prev = prev;
}

void __vma_link_rb(mm_struct* mm, vm_area_struct* vma, rb_node** rb_link, rb_node* rb_parent)
{
    // The list already holds the region, so the successor's gap now ends at it.
    if (vma->vm_next)
        vma_gap_update(vma->vm_next);
    else
        mm->highest_vm_end = vm_end_gap(vma);

    rb_link_node(&vma->vm_rb, rb_parent, rb_link);
    vma->rb_subtree_gap = 0;
    vma_gap_update(vma);
    rb_insert_augmented(&vma->vm_rb, &mm->mm_rb, &vma_gap::callbacks);
}

void __vma_link_file(vm_area_struct* vma)
{
    filp* f = vma->vm_file;
    if (!f)
        return;
    if (vma->vm_flags & VM_DENYWRITE)
        file_writecount_dec(f);
    address_space* mapping = file_mapping(f);
    if (!mapping)
        return;
    if (vma->vm_flags & VM_SHARED)
        mapping_allow_writable(mapping);
    vma_interval_tree_insert(vma, mapping_region_tree(mapping));
}

void __remove_shared_vm_struct(vm_area_struct* vma, filp* f, address_space* mapping)
{
    if (vma->vm_flags & VM_DENYWRITE)
        file_writecount_inc(f);
    if (!mapping)
        return;
    if (vma->vm_flags & VM_SHARED)
        mapping_unmap_writable(mapping);
    vma_interval_tree_remove(vma, mapping_region_tree(mapping));
}

void unlink_file_vma(vm_area_struct* vma)
{
    filp* f = vma->vm_file;
    if (!f)
        return;
    address_space* mapping = file_mapping(f);
    if (mapping)
        i_mmap_lock_write(mapping);
    __remove_shared_vm_struct(vma, f, mapping);
    if (mapping)
        i_mmap_unlock_write(mapping);
}

void vma_link(mm_struct* mm, vm_area_struct* vma, vm_area_struct* prev, rb_node** rb_link,
              rb_node* rb_parent)
{
    address_space* mapping = vma->vm_file ? file_mapping(vma->vm_file) : nullptr;
    if (mapping)
        i_mmap_lock_write(mapping);
    __vma_link(mm, vma, prev, rb_link, rb_parent);
    __vma_link_file(vma);
    if (mapping)
        i_mmap_unlock_write(mapping);
    mm->map_count++;
}

int find_vma_links(mm_struct* mm, unsigned long addr, unsigned long end, vm_area_struct** pprev,
                   rb_node*** rb_link, rb_node** rb_parent)
{
    rb_node** link = &mm->mm_rb.node;
    rb_node* parent = nullptr;
    rb_node* prev = nullptr;

    while (*link) {
        parent = *link;
        vm_area_struct* v = rb_vma(parent);
        if (v->vm_end > addr) {
            if (v->vm_start < end)
                return -ENOMEM;  // overlaps
            link = &parent->rb_left;
        } else {
            prev = parent;
            link = &parent->rb_right;
        }
    }
    *pprev = prev ? rb_vma(prev) : nullptr;
    *rb_link = link;
    *rb_parent = parent;
    return 0;
}

int insert_vm_struct(mm_struct* mm, vm_area_struct* vma)
{
    vm_area_struct* prev;
    rb_node** rb_link;
    rb_node* rb_parent;

    if (find_vma_links(mm, vma->vm_start, vma->vm_end, &prev, &rb_link, &rb_parent))
        return -ENOMEM;
    if (vma->vm_flags & VM_ACCOUNT) {
        long pages = long(vma_pages(vma));
        if (vm_commit_check(mm, pages, cap_vm_admin_check(mm, pages)))
            return -ENOMEM;
    }
    // An anonymous region's offset is its start page, so that a later move keeps the pages'
    // index relative to it; it must not yet belong to an anon_vma.
    if (vma_is_anonymous(vma)) {
        WARN_ON(vma->anon_vma);
        vma->vm_pgoff = vma->vm_start >> REGION_PAGE_SHIFT;
    }
    vma_link(mm, vma, prev, rb_link, rb_parent);
    return 0;
}

vm_area_struct* remove_vma(vm_area_struct* vma)
{
    vm_area_struct* next = vma->vm_next;
    if (vma->vm_ops && vma->vm_ops->close)
        vma->vm_ops->close(vma);
    if (vma->vm_file)
        fput(vma->vm_file);
    vma_free_record(vma);
    return next;
}

// ---- lookup ----

vm_area_struct* find_vma(mm_struct* mm, unsigned long addr)
{
    vm_area_struct* vma = vmacache_find(mm, addr);
    if (vma)
        return vma;

    rb_node* rb = mm->mm_rb.node;
    while (rb) {
        vm_area_struct* tmp = rb_vma(rb);
        if (tmp->vm_end > addr) {
            vma = tmp;
            if (tmp->vm_start <= addr)
                break;
            rb = rb->rb_left;
        } else {
            rb = rb->rb_right;
        }
    }
    if (vma)
        vmacache_update(addr, vma);
    return vma;
}

vm_area_struct* find_vma_prev(mm_struct* mm, unsigned long addr, vm_area_struct** pprev)
{
    vm_area_struct* vma = find_vma(mm, addr);
    if (vma) {
        *pprev = vma->vm_prev;
    } else {
        rb_node* rb = rb_last(&mm->mm_rb);
        *pprev = rb ? rb_vma(rb) : nullptr;
    }
    return vma;
}

vm_area_struct* find_vma_intersection(mm_struct* mm, unsigned long start, unsigned long end)
{
    vm_area_struct* vma = find_vma(mm, start);
    if (vma && end <= vma->vm_start)
        vma = nullptr;
    return vma;
}

// ---- adjusting, merging and splitting ----

int __vma_adjust(vm_area_struct* vma, unsigned long start, unsigned long end, unsigned long pgoff,
                 vm_area_struct* insert, vm_area_struct* expand)
{
    mm_struct* mm = vma->vm_mm;
    vm_area_struct* next = vma->vm_next;
    filp* f = vma->vm_file;
    address_space* mapping = nullptr;
    rb_root_cached* root = nullptr;
    struct anon_vma* anon = nullptr;
    long adjust_next = 0;  // bytes by which next's start moves
    int remove_next = 0;   // 1: next goes; 2: next and the one after; 3: vma goes (swapped)

    if (next && !insert) {
        vm_area_struct* exporter = nullptr;
        vm_area_struct* importer = nullptr;

        if (end >= next->vm_end) {
            if (next == expand) {
                // vma ends where the request ends and next takes its range: vma is the one
                // removed, so the two change roles.
                remove_next = 3;
                vm_area_struct* t = vma;
                vma = next;
                next = t;
            } else {
                remove_next = 1 + (end > next->vm_end);
                // The first pass swallows next only; the second pass the one after.
                end = next->vm_end;
            }
            exporter = next;
            importer = vma;
            if (remove_next == 2 && !next->anon_vma)
                exporter = next->vm_next;
        } else if (end > next->vm_start) {
            // vma grows over the head of next.
            adjust_next = long(end - next->vm_start);
            exporter = next;
            importer = vma;
        } else if (end < vma->vm_end) {
            // vma shrinks and next grows down over its tail.
            adjust_next = -long(vma->vm_end - end);
            exporter = vma;
            importer = next;
        }

        // The growing region must cover the anonymous pages it takes over.
        if (exporter && exporter->anon_vma && importer && !importer->anon_vma) {
            importer->anon_vma = exporter->anon_vma;
            int error = anon_vma_clone(importer, exporter);
            if (error) {
                importer->anon_vma = nullptr;
                return error;
            }
        }
    }

again:
    bool start_changed = false;
    bool end_changed = false;

    if (f) {
        mapping = file_mapping(f);
        root = mapping ? mapping_region_tree(mapping) : nullptr;
        if (mapping)
            i_mmap_lock_write(mapping);
        // The other half of a split joins the file's tree before the bounds move.
        if (insert)
            __vma_link_file(insert);
    }

    anon = vma->anon_vma;
    if (!anon && adjust_next)
        anon = next->anon_vma;
    if (anon) {
        anon_vma_lock_write(anon);
        anon_vma_interval_tree_pre_update_vma(vma);
        if (adjust_next)
            anon_vma_interval_tree_pre_update_vma(next);
    }

    if (root) {
        vma_interval_tree_remove(vma, root);
        if (adjust_next)
            vma_interval_tree_remove(next, root);
    }

    if (start != vma->vm_start) {
        vma->vm_start = start;
        start_changed = true;
    }
    if (end != vma->vm_end) {
        vma->vm_end = end;
        end_changed = true;
    }
    vma->vm_pgoff = pgoff;
    if (adjust_next) {
        next->vm_start += adjust_next;
        next->vm_pgoff += adjust_next / long(1UL << REGION_PAGE_SHIFT);
    }

    if (root) {
        if (adjust_next)
            vma_interval_tree_insert(next, root);
        vma_interval_tree_insert(vma, root);
    }

    if (remove_next) {
        __vma_unlink(mm, next);
        if (f)
            __remove_shared_vm_struct(next, f, mapping);
    } else if (insert) {
        __insert_vm_struct(mm, insert);
    } else {
        if (start_changed)
            vma_gap_update(vma);
        if (end_changed || adjust_next) {
            if (!next)
                mm->highest_vm_end = vm_end_gap(vma);
            else
                vma_gap_update(next);
        }
    }

    if (anon) {
        anon_vma_interval_tree_post_update_vma(vma);
        if (adjust_next)
            anon_vma_interval_tree_post_update_vma(next);
        anon_vma_unlock_write(anon);
    }
    if (mapping)
        i_mmap_unlock_write(mapping);

    if (remove_next) {
        if (f)
            fput(f);
        if (next->anon_vma)
            unlink_anon_vmas(next);
        mm->map_count--;
        vma_free_record(next);

        // The survivor's neighbour bounds changed: after vma when vma grew up over next,
        // vma itself when it grew down over the removed one.
        next = remove_next != 3 ? vma->vm_next : vma;
        if (remove_next == 2) {
            remove_next = 1;
            end = next->vm_end;
            goto again;
        }
        if (next)
            vma_gap_update(next);
        else
            mm->highest_vm_end = vm_end_gap(vma);
        if (remove_next != 3 && !vma->vm_next)
            mm->highest_vm_end = vm_end_gap(vma);
    }
    return 0;
}

namespace {

bool is_mergeable_vma(const vm_area_struct* vma, const filp* f, unsigned long vm_flags)
{
    if (vma->vm_flags != vm_flags)
        return false;
    if (vma->vm_file != f)
        return false;
    if (vma->vm_ops && vma->vm_ops->close)
        return false;
    return true;
}

// A region inherited at fork shares its parent's anon_vma through several chain links; it
// is merged only with a request of that same anon_vma.
bool is_mergeable_anon_vma(const struct anon_vma* a1, const struct anon_vma* a2, const vm_area_struct* vma)
{
    if ((!a1 || !a2) && (!vma || list_is_singular(&vma->anon_vma_chain)))
        return true;
    return a1 == a2;
}

// Whether the request [.., end) with pages at vm_pgoff may join vma's front.
bool can_vma_merge_before(const vm_area_struct* vma, unsigned long vm_flags, const struct anon_vma* anon,
                          const filp* f, unsigned long vm_pgoff)
{
    return is_mergeable_vma(vma, f, vm_flags) && is_mergeable_anon_vma(anon, vma->anon_vma, vma) &&
           vma->vm_pgoff == vm_pgoff;
}

// Whether the request starting at vm_pgoff may join vma's end.
bool can_vma_merge_after(const vm_area_struct* vma, unsigned long vm_flags, const struct anon_vma* anon,
                         const filp* f, unsigned long vm_pgoff)
{
    return is_mergeable_vma(vma, f, vm_flags) && is_mergeable_anon_vma(anon, vma->anon_vma, vma) &&
           vma->vm_pgoff + vma_pages(vma) == vm_pgoff;
}

}  // namespace

vm_area_struct* vma_merge(mm_struct* mm, vm_area_struct* prev, unsigned long addr, unsigned long end,
                          unsigned long vm_flags, struct anon_vma* anon, filp* f, unsigned long pgoff)
{
    unsigned long pglen = (end - addr) >> REGION_PAGE_SHIFT;

    if (vm_flags & VM_SPECIAL)
        return nullptr;
    if (addr >= end)
        return nullptr;

    vm_area_struct* next = prev ? prev->vm_next : mm->mmap;
    vm_area_struct* area = next;
    if (area && area->vm_end == end)  // the request covers area completely
        next = next->vm_next;

    int err;
    if (prev && prev->vm_end == addr && can_vma_merge_after(prev, vm_flags, anon, f, pgoff)) {
        if (next && end == next->vm_start && can_vma_merge_before(next, vm_flags, anon, f, pgoff + pglen) &&
            is_mergeable_anon_vma(prev->anon_vma, next->anon_vma, nullptr))
            err = __vma_adjust(prev, prev->vm_start, next->vm_end, prev->vm_pgoff, nullptr, prev);
        else
            err = __vma_adjust(prev, prev->vm_start, end, prev->vm_pgoff, nullptr, prev);
        return err ? nullptr : prev;
    }

    if (next && end == next->vm_start && can_vma_merge_before(next, vm_flags, anon, f, pgoff + pglen)) {
        if (prev && addr < prev->vm_end) {
            // The request is the tail of prev: next takes it over.
            err = __vma_adjust(prev, prev->vm_start, addr, prev->vm_pgoff, nullptr, next);
        } else {
            err = __vma_adjust(area, addr, next->vm_end, next->vm_pgoff - pglen, nullptr, next);
            area = next;
        }
        return err ? nullptr : area;
    }
    return nullptr;
}

namespace {

// a ends where b starts, the same file, flags that differ only in access, contiguous pages.
bool anon_vma_compatible(const vm_area_struct* a, const vm_area_struct* b)
{
    return a->vm_end == b->vm_start && a->vm_file == b->vm_file &&
           !((a->vm_flags ^ b->vm_flags) & ~VM_ACCESS_FLAGS) &&
           b->vm_pgoff == a->vm_pgoff + ((b->vm_start - a->vm_start) >> REGION_PAGE_SHIFT);
}

struct anon_vma* reusable_anon_vma(vm_area_struct* old, vm_area_struct* a, vm_area_struct* b)
{
    if (anon_vma_compatible(a, b)) {
        struct anon_vma* anon = READ_ONCE(old->anon_vma);
        if (anon && list_is_singular(&old->anon_vma_chain))
            return anon;
    }
    return nullptr;
}

}  // namespace

struct anon_vma* find_mergeable_anon_vma(vm_area_struct* vma)
{
    struct anon_vma* anon = nullptr;
    if (vma->vm_next)
        anon = reusable_anon_vma(vma->vm_next, vma, vma->vm_next);
    if (!anon && vma->vm_prev)
        anon = reusable_anon_vma(vma->vm_prev, vma->vm_prev, vma);
    return anon;
}

int __split_vma(mm_struct* mm, vm_area_struct* vma, unsigned long addr, int new_below)
{
    // Both halves must be non-empty and page aligned.
    if (addr <= vma->vm_start || addr >= vma->vm_end || (addr & ((1UL << REGION_PAGE_SHIFT) - 1)))
        return -EINVAL;

    if (vma->vm_ops && vma->vm_ops->split) {
        int err = vma->vm_ops->split(vma, addr);
        if (err)
            return err;
    }

    vm_area_struct* copy = vma_duplicate(vma);
    if (!copy)
        return -ENOMEM;
    if (new_below) {
        copy->vm_end = addr;
    } else {
        copy->vm_start = addr;
        copy->vm_pgoff += (addr - vma->vm_start) >> REGION_PAGE_SHIFT;
    }

    int err = anon_vma_clone(copy, vma);
    if (err) {
        vma_free_record(copy);
        return err;
    }
    if (copy->vm_file)
        get_file(copy->vm_file);
    if (copy->vm_ops && copy->vm_ops->open)
        copy->vm_ops->open(copy);

    if (new_below)
        err = vma_adjust(vma, addr, vma->vm_end,
                         vma->vm_pgoff + ((addr - copy->vm_start) >> REGION_PAGE_SHIFT), copy);
    else
        err = vma_adjust(vma, vma->vm_start, addr, vma->vm_pgoff, copy);
    if (!err)
        return 0;

    if (copy->vm_ops && copy->vm_ops->close)
        copy->vm_ops->close(copy);
    if (copy->vm_file)
        fput(copy->vm_file);
    unlink_anon_vmas(copy);
    vma_free_record(copy);
    return err;
}

int split_vma(mm_struct* mm, vm_area_struct* vma, unsigned long addr, int new_below)
{
    if (mm->map_count >= sysctl_max_map_count)
        return -ENOMEM;
    return __split_vma(mm, vma, addr, new_below);
}

// ---- copying for fork ----

namespace {

// Builds the gap tree over the next n regions of a list, from *next on, in address order,
// and leaves *next after them: the middle one is the root and each half a subtree built the
// same way, with nothing to rotate or search. Every empty link of such a tree lies at depth
// `red` or one below it (red being floor(log2(n + 1)) for the whole tree), so the nodes at
// depth `red`, the last and partial level, are red and all others black: each path to an
// empty link passes `red` black nodes and no red node has a child. A node's gap is the
// largest of its own and its halves'; the caller links the returned root to its parent. It
// recurses as deep as the tree is: 16 levels at the default region limit, 31 at most.
rb_node* vma_tree_build(vm_area_struct** next, unsigned n, unsigned depth, unsigned red)
{
    rb_node* left = nullptr;
    if (n > 2)
        left = vma_tree_build(next, (n - 1) / 2, depth + 1, red);
    vm_area_struct* vma = *next;
    *next = vma->vm_next;
    rb_node* right = nullptr;
    if (n > 1)
        right = vma_tree_build(next, n / 2, depth + 1, red);

    rb_node* node = &vma->vm_rb;
    unsigned long gap = vma_own_gap(vma);
    node->rb_left = left;
    node->rb_right = right;
    if (left) {
        rb_set_parent(left, node);
        unsigned long g = rb_vma(left)->rb_subtree_gap;
        gap = g > gap ? g : gap;
    }
    if (right) {
        rb_set_parent(right, node);
        unsigned long g = rb_vma(right)->rb_subtree_gap;
        gap = g > gap ? g : gap;
    }
    vma->rb_subtree_gap = gap;
    node->parent_color = depth == red ? RB_RED : RB_BLACK;
    return node;
}

// The tree of an address space whose list holds every region and whose tree is empty (the
// copy of fork, which appends the regions to the list alone).
void vma_tree_build_all(mm_struct* mm, vm_area_struct* last)
{
    unsigned n = unsigned(mm->map_count);
    mm->highest_vm_end = last ? vm_end_gap(last) : 0;
    if (!n)
        return;
    unsigned red = 0;
    while ((n + 1) >> (red + 1))
        red++;
    vm_area_struct* next = mm->mmap;
    mm->mm_rb.node = vma_tree_build(&next, n, 0, red);
}

}  // namespace

int dup_mmap(mm_struct* mm, mm_struct* oldmm)
{
    if (down_write_killable(&oldmm->mmap_sem))
        return -EINTR;
    // The new mm is seen by nobody yet; its lock is taken for the region code's assertions.
    down_write(&mm->mmap_sem);
    mm->mmap = nullptr;
    mm->mm_rb = RB_ROOT;
    mm->map_count = 0;
    mm->exe_file = get_mm_exe_file(oldmm);

    int err = 0;
    vm_area_struct* prev = nullptr;
    for (vm_area_struct* mpnt = oldmm->mmap; mpnt; mpnt = mpnt->vm_next) {
        if (mpnt->vm_flags & VM_DONTCOPY) {
            vm_stat_account(mm, mpnt->vm_flags, -long(vma_pages(mpnt)));
            continue;
        }
        // The child's copy is a commitment of its own: the teardown of either address space
        // returns what its regions carry, so each copy is charged before it is linked. Until
        // it is linked the charge is this loop's to return; once linked, the child's teardown
        // returns it with the others.
        long charge = 0;
        if (mpnt->vm_flags & VM_ACCOUNT) {
            charge = long(vma_pages(mpnt));
            if (vm_commit_check(oldmm, charge, cap_vm_admin_check(oldmm, charge))) {
                err = -ENOMEM;
                break;
            }
        }
        vm_area_struct* tmp = vma_duplicate(mpnt);
        if (!tmp) {
            vm_unacct_memory(charge);
            err = -ENOMEM;
            break;
        }
        tmp->vm_mm = mm;
        if (anon_vma_fork(tmp, mpnt)) {
            vma_free_record(tmp);
            vm_unacct_memory(charge);
            err = -ENOMEM;
            break;
        }
        tmp->vm_next = nullptr;
        tmp->vm_prev = nullptr;
        if (tmp->vm_file)
            get_file(tmp->vm_file);
        // Appended to the list: the parent's regions come in address order. The tree is
        // built over the whole list at the end, as nothing looks a region up by address in
        // the child meanwhile (the page-table copy and the open calls have the region).
        __vma_link_list(mm, tmp, prev, nullptr);
        __vma_link_file(tmp);
        prev = tmp;
        mm->map_count++;
        if (!(tmp->vm_flags & VM_WIPEONFORK))
            err = copy_page_range(mm, oldmm, mpnt);
        if (tmp->vm_ops && tmp->vm_ops->open)
            tmp->vm_ops->open(tmp);
        if (err)
            break;
    }
    vma_tree_build_all(mm, prev);
    up_write(&mm->mmap_sem);
    // The parent's writable entries became copy-on-write.
    flush_tlb_mm(oldmm);
    up_write(&oldmm->mmap_sem);
    return err;
}

// ---- accounting ----

namespace {

bool is_exec_mapping(unsigned long flags) { return (flags & (VM_EXEC | VM_WRITE | VM_STACK)) == VM_EXEC; }
bool is_stack_mapping(unsigned long flags) { return flags & VM_STACK; }
bool is_data_mapping(unsigned long flags) { return (flags & (VM_WRITE | VM_SHARED | VM_STACK)) == VM_WRITE; }

// cur + add > limit without wrapping.
bool exceeds(unsigned long cur, unsigned long add, unsigned long limit)
{
    return add > limit || cur > limit - add;
}

bool data_limit_reported __WARN_ONCE_FLAG;

}  // namespace

bool may_expand_vm(mm_struct* mm, unsigned long flags, unsigned long npages)
{
    if (exceeds(mm->total_vm, npages, rlimit(RLIMIT_AS) >> REGION_PAGE_SHIFT))
        return false;

    if (is_data_mapping(flags) && exceeds(mm->data_vm, npages, rlimit(RLIMIT_DATA) >> REGION_PAGE_SHIFT)) {
        // A soft limit of 0 leaves only the hard limit in force.
        if (rlimit(RLIMIT_DATA) == 0 &&
            !exceeds(mm->data_vm, npages, rlimit_max(RLIMIT_DATA) >> REGION_PAGE_SHIFT))
            return true;
        if (!data_limit_reported) {
            data_limit_reported = true;
            task_struct* tsk = current;
            pr_warn("mmap: %s (%d): VmData %lu exceed data ulimit %lu. Update limits%s.\n", tsk->comm,
                    tsk->pid, (mm->data_vm + npages) << REGION_PAGE_SHIFT, rlimit(RLIMIT_DATA),
                    ignore_rlimit_data ? "" : " or use boot option ignore_rlimit_data");
        }
        return ignore_rlimit_data;
    }
    return true;
}

void vm_stat_account(mm_struct* mm, unsigned long flags, long npages)
{
    mm->total_vm += npages;
    if (is_exec_mapping(flags))
        mm->exec_vm += npages;
    else if (is_stack_mapping(flags))
        mm->stack_vm += npages;
    else if (is_data_mapping(flags))
        mm->data_vm += npages;
}

// ---- taking every reverse-map lock of an address space ----

namespace {

DEFINE_MUTEX(mm_all_locks_mutex);

}  // namespace

int mm_take_all_locks(mm_struct* mm)
{
    mutex_lock(&mm_all_locks_mutex);

    // The file mappings first, then the anon_vmas: the editing order.
    for (vm_area_struct* vma = mm->mmap; vma; vma = vma->vm_next) {
        if (signal_pending(current))
            goto out_unlock;
        if (vma->vm_file) {
            address_space* mapping = file_mapping(vma->vm_file);
            if (mapping)
                i_mmap_lock_write(mapping);
        }
    }
    for (vm_area_struct* vma = mm->mmap; vma; vma = vma->vm_next) {
        if (signal_pending(current))
            goto out_unlock;
        if (vma->anon_vma)
            anon_vma_lock_write(vma->anon_vma);
    }
    return 0;

out_unlock:
    mm_drop_all_locks(mm);
    return -EINTR;
}

void mm_drop_all_locks(mm_struct* mm)
{
    for (vm_area_struct* vma = mm->mmap; vma; vma = vma->vm_next) {
        if (vma->anon_vma)
            anon_vma_unlock_write(vma->anon_vma);
        if (vma->vm_file) {
            address_space* mapping = file_mapping(vma->vm_file);
            if (mapping)
                i_mmap_unlock_write(mapping);
        }
    }
    mutex_unlock(&mm_all_locks_mutex);
}

// ---- start-up ----

void mmap_init()
{
    vm_committed_pages = 0;
}

namespace {

// The reserves of the strict commit policy scale with the memory there is.
int __init_text init_user_reserve()
{
    unsigned long free_kbytes = global_free_pages() << 2;
    sysctl_user_reserve_kbytes = min(free_kbytes / 32, 1UL << 17);
    return 0;
}
subsys_initcall(init_user_reserve);

int __init_text init_admin_reserve()
{
    unsigned long free_kbytes = global_free_pages() << 2;
    sysctl_admin_reserve_kbytes = min(free_kbytes / 32, 1UL << 13);
    return 0;
}
subsys_initcall(init_admin_reserve);

}  // namespace

}  // namespace varnu
