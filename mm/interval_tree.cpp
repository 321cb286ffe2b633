// The interval trees of mappings: the tree of a file's regions (every region that maps the
// file, keyed by the file pages it covers) and the tree of an anon_vma's chain links (keyed by
// their region's pages), so that unmapping a file range or walking a page's mappings visits
// only the regions that overlap.
#include <stddef.h>

#include <varnu/interval_tree_generic.h>
#include <varnu/mm.h>
#include <varnu/rmap.h>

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

// A chain's key is its region's: the tree must be updated around any change of the region's
// bounds or offset (anon_vma_interval_tree_pre/post_update_vma).
struct avc_traits {
    using type = anon_vma_chain;
    static rb_node* node(anon_vma_chain* c) { return &c->rb; }
    static anon_vma_chain* entry(rb_node* n)
    {
        return reinterpret_cast<anon_vma_chain*>(reinterpret_cast<char*>(n) - offsetof(anon_vma_chain, rb));
    }
    static unsigned long& subtree_last(anon_vma_chain* c) { return c->rb_subtree_last; }
    static unsigned long start(const anon_vma_chain* c) { return vma_shared_traits::start(c->vma); }
    static unsigned long last(const anon_vma_chain* c) { return vma_shared_traits::last(c->vma); }
};

using avc_tree = interval_tree<avc_traits>;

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

void anon_vma_interval_tree_insert(anon_vma_chain* node, rb_root_cached* root)
{
    avc_tree::insert(node, root);
}

void anon_vma_interval_tree_remove(anon_vma_chain* node, rb_root_cached* root)
{
    avc_tree::remove(node, root);
}

anon_vma_chain* anon_vma_interval_tree_iter_first(rb_root_cached* root, unsigned long first, unsigned long last)
{
    return avc_tree::iter_first(root, first, last);
}

anon_vma_chain* anon_vma_interval_tree_iter_next(anon_vma_chain* node, unsigned long first, unsigned long last)
{
    return avc_tree::iter_next(node, first, last);
}

}  // namespace varnu
