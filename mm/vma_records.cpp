// Region records: the "vm_area_struct" object cache and the three ways a record starts and
// ends its life (a new region of an address space, a copy of a region, the release).
#include <varnu/list.h>
#include <varnu/mm.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

kmem_cache* vm_area_cachep;

// A new region has a table with no slot set: it is not anonymous until the creator clears
// vm_ops (or installs its own).
const vm_operations dummy_vm_ops = {};

}  // namespace

void vma_records_cache_init()
{
    if (!vm_area_cachep)
        vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(vm_area_struct), 0,
                                           SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

vm_area_struct* vma_alloc_for_mm(mm_struct* mm)
{
    auto* vma = static_cast<vm_area_struct*>(kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL));
    if (!vma)
        return nullptr;
    vma->vm_mm = mm;
    vma->vm_ops = &dummy_vm_ops;
    list_init(&vma->anon_vma_chain);
    return vma;
}

vm_area_struct* vma_duplicate(vm_area_struct* orig)
{
    auto* vma = static_cast<vm_area_struct*>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL));
    if (!vma)
        return nullptr;
    copy_words<sizeof(*vma)>(vma, orig);
    // The copy shares no chain links with the original: the reverse map clones them.
    list_init(&vma->anon_vma_chain);
    return vma;
}

void vma_free_record(vm_area_struct* vma)
{
    kmem_cache_free(vm_area_cachep, vma);
}

}  // namespace varnu
