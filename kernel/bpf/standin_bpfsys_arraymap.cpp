// Stand-in for the map core's entry points that the array maps call, until the map objects
// and the system call land: delete with them.
#include "map_types.h"

#include <varnu/bpf.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/slab.h>
#include <varnu/vmalloc.h>

namespace varnu {

void bpf_map_fill_from_attr(bpf_map* map, const ::bpf_attr* attr)
{
    const auto& a = attr->map_create;
    map->map_type = a.map_type;
    map->key_size = a.key_size;
    map->value_size = a.value_size;
    map->max_entries = a.max_entries;
    map->map_flags = a.map_flags & ~(BPF_MAPF_RDONLY | BPF_MAPF_WRONLY);
    map->numa_node = (a.map_flags & BPF_MAPF_NUMA_NODE) ? s32(a.numa_node) : -1;
    map->spin_lock_off = -22;
}

int bpf_map_charge_memlock(bpf_map_charge* mem, u64 size)
{
    if (size >= 0xffffefffull)
        return -E2BIG;
    mem->pages = u32((size + 4095) / 4096);
    mem->user = nullptr;
    return 0;
}

void bpf_map_uncharge_memlock(bpf_map_charge* mem)
{
    mem->pages = 0;
}

void bpf_map_charge_move(bpf_map_charge* dst, bpf_map_charge* src)
{
    *dst = *src;
    *src = {};
}

void* bpf_map_mem_alloc(u64 size, int)
{
    if (size >= 0xffffffffull)
        return nullptr;
    if (size <= 32768) {
        void* p = kzalloc(size_t(size), GFP_USER | __GFP_NOWARN | __GFP_NORETRY);
        if (p)
            return p;
    }
    return vzalloc((unsigned long)size);
}

void bpf_map_mem_free(void* area)
{
    kvfree(area);
}

int bpf_map_check_btf_refuse(const bpf_map*, const btf*, u32, u32)
{
    return -ENOTSUPP;
}

bpf_map* inner_map_meta_create(int)
{
    return ERR_PTR<bpf_map>(-EBADF);
}

void inner_map_meta_destroy(bpf_map* meta)
{
    kfree(meta);
}

void* bpf_map_fd_get_ptr(bpf_map*, filp*, int)
{
    return ERR_PTR<void>(-EBADF);
}

void bpf_map_fd_put_ptr(void*) {}

u32 bpf_map_fd_sys_lookup_elem(void* ptr)
{
    return static_cast<bpf_map*>(ptr)->id;
}

bpf_prog* bpf_prog_get_by_fd(int)
{
    return ERR_PTR<bpf_prog>(-EBADF);
}

}  // namespace varnu
