// What the socket-buffer files share among themselves.
#pragma once

#include <varnu/skbuff.h>

namespace varnu {

struct kmem_cache;

extern kmem_cache* skbuff_head_cache;
extern kmem_cache* skbuff_fclone_cache;
extern kmem_cache* skbuff_ext_cache;
extern const unsigned skb_ext_block_size;

// The head's data area: the heap without the reserves first, then with them when `gfp` allows.
[[nodiscard]] void* skb_data_alloc(size_t size, gfp_t gfp, bool* reserves);
void skb_drop_head(skbuff* skb);
// The page came from the emergency reserves.
bool page_from_reserves(page* p);
// Shares a fragment's page with another holder.
inline void skb_frag_ref(skb_frag* f) { get_page(f->frag_page); }
void skb_frag_unref(skb_frag* f);
// Releases the extension block's reference of a buffer (when it has one).
inline void skb_ext_drop(skbuff* skb)
{
    if (skb->ext_present)
        __skb_ext_put(skb->ext);
    skb->ext_present = 0;
    skb->ext = nullptr;
}

}  // namespace varnu
