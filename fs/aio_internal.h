// What the two halves of asynchronous I/O share: the context side (fs/aio.cpp: contexts, the
// ring, slots) and the request side (fs/aio_requests.cpp: submission, completion, waiting).
#pragma once

#include <varnu/aio.h>
#include <varnu/mm_types.h>

namespace varnu {

struct address_space;
struct kmem_cache;
struct sysctl_table;
struct mount_public;

extern kmem_cache* aio_kiocb_cachep;
extern kmem_cache* kioctx_cachep;
extern mount_public* aio_mnt;
// "aio-nr" and "aio-max-nr" under fs.
extern sysctl_table aio_sysctls[];

// Page-cache operations of the ring files (migration and dirtying).
extern const address_space_operations aio_ring_aops;
int aio_ring_page_migrate(address_space* mapping, page* newpage, page* old, int mode);

// The ring header as the kernel sees it (page 0).
inline aio_ring_header* aio_ring_header_of(kioctx* ctx)
{
    return static_cast<aio_ring_header*>(page_address(ctx->page_array[0]));
}

}  // namespace varnu
