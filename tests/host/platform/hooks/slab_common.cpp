// The caches' common code with the host tests' reset (host_hooks.h): the allocator started afresh
// over a freshly booted page allocator.
#include "mm/slab_common.cpp"

#include <host_hooks.h>

namespace varnu {

void slab_state_reset()
{
    slab_boot_state = SLAB_BOOT_DOWN;
    kmem_cache_cachep = kmem_cache_node_cachep = nullptr;
    list_init(&slab_cache_list);
    list_init(&slab_root_cache_list);
    for (auto& kind : kmalloc_caches)
        for (auto& c : kind)
            c = nullptr;
    boot_kmem_cache = {};
    boot_kmem_cache_node = {};
    slab_sysfs_state_reset();
    slab_nomerge = false;
    slub_min_order = 0;
    slub_max_order = 3;
    slub_min_objects = 0;
}

}  // namespace varnu
