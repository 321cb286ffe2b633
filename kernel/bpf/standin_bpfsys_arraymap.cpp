// Stand-in for the inner-map metadata and the program descriptors that the array maps call,
// until they land: delete with them.
#include "map_types.h"

#include <varnu/bpf.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/slab.h>

namespace varnu {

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
