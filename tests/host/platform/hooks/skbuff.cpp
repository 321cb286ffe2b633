// Socket buffers with the host tests' hooks (host_skb.h).
#include "net/core/skbuff.cpp"

#include <host_skb.h>

namespace varnu::host {

namespace {
void drain(page_frag_pool* pool, bool forget)
{
    if (pool->va && !forget)
        __page_frag_cache_drain(virt_to_page(pool->va), pool->page_ref_bias);
    *pool = {};
}
}  // namespace

void skb_caches_reset(bool forget)
{
    // Deferred records are heap objects, which outlive a fresh boot of the page allocator.
    napi_skb_cache_flush();
    drain(&napi_buf_cache.page, forget);
    drain(&netdev_frag_cache, forget);
}

unsigned skb_napi_deferred()
{
    return napi_deferred_count;
}

}  // namespace varnu::host
