// The interval tree of a file's regions: every region that maps the file, keyed by the file
// pages it covers, so that unmapping a file range or walking a page's mappings visits only
// the regions that overlap.
#include <stddef.h>

#include <varnu/interval_tree_generic.h>
#include <varnu/mm.h>

namespace varnu {

namespace {

struct vma_shared_traits {
    using type = vm_area_struct;
    static rb_node* node(vm_area_struct* v) { return &v->shared.rb; }
    static vm_area_struct* entry(rb_node* n)
    {
        return reinterpret_cast<vm_area_struct*>(reinterpret_cast<char*>(n) -
                                                 offsetof(vm_area_struct, shared.rb));
    }
    static unsigned long& subtree_last(vm_area_struct* v) { return v->shared.rb_subtree_last; }
    static unsigned long start(const vm_area_struct* v) { return v->vm_pgoff; }
    static unsigned long last(const vm_area_struct* v) { return v->vm_pgoff + vma_pages(v) - 1; }
};

using vma_tree = interval_tree<vma_shared_traits>;

}  // namespace

void vma_interval_tree_insert(vm_area_struct* node, rb_root_cached* root)
{
    vma_tree::insert(node, root);
}

void vma_interval_tree_insert_after(vm_area_struct* node, vm_area_struct* prev, rb_root_cached* root)
{
    vma_tree::insert_after(node, prev, root);
}

void vma_interval_tree_remove(vm_area_struct* node, rb_root_cached* root)
{
    vma_tree::remove(node, root);
}

vm_area_struct* vma_interval_tree_iter_first(rb_root_cached* root, unsigned long first, unsigned long last)
{
    return vma_tree::iter_first(root, first, last);
}

vm_area_struct* vma_interval_tree_iter_next(vm_area_struct* node, unsigned long first, unsigned long last)
{
    return vma_tree::iter_next(node, first, last);
}

}  // namespace varnu
