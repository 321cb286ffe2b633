// What the socket-buffer files share among themselves.
#pragma once

#include <varnu/bug.h>
#include <varnu/skbuff.h>

namespace varnu {

struct kmem_cache;

extern kmem_cache* skbuff_head_cache;
extern kmem_cache* skbuff_fclone_cache;
extern kmem_cache* skbuff_ext_cache;
extern const unsigned skb_ext_block_size;

// The head's data area: the heap without the reserves first, then with them when `gfp` allows.
// *usable: the block's bytes before the shared-info block (meaningful only for a block).
[[nodiscard]] void* skb_data_alloc(size_t size, gfp_t gfp, bool* reserves, unsigned* usable);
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

// Visits the bytes [offset, offset + len) of a buffer block by block, in order: the linear
// part (offset may be negative and reach into the headroom), each fragment (mapped for the
// visit), then each chain member the same way. visit(address, bytes, position) gets the
// position of the block within the range. Returns the bytes left unvisited: nonzero only when
// the range runs past the buffer, which callers check beforehand.
template <typename Visit>
int skb_walk(const skbuff* skb, int offset, int len, int pos, Visit&& visit)
{
    int start = int(skb_headlen(skb));
    int copy = start - offset;
    if (copy > 0) {
        if (copy > len)
            copy = len;
        visit(skb->data + offset, copy, pos);
        if (!(len -= copy))
            return 0;
        offset += copy;
        pos += copy;
    }
    const skbuff_shared_info* sh = skb_shinfo(skb);
    for (unsigned i = 0; i < sh->nr_frags; i++) {
        const skb_frag* f = &sh->frags[i];
        WARN_ON(start > offset + len);
        int end = start + int(f->frag_size);
        if ((copy = end - offset) > 0) {
            if (copy > len)
                copy = len;
            u8* va = static_cast<u8*>(kmap_atomic(f->frag_page));
            visit(va + f->frag_off + (offset - start), copy, pos);
            kunmap_atomic(va);
            if (!(len -= copy))
                return 0;
            offset += copy;
            pos += copy;
        }
        start = end;
    }
    for (const skbuff* m = sh->frag_chain; m; m = m->next) {
        WARN_ON(start > offset + len);
        int end = start + int(m->len);
        if ((copy = end - offset) > 0) {
            if (copy > len)
                copy = len;
            if (skb_walk(m, offset - start, copy, pos, visit))
                return len;
            if (!(len -= copy))
                return 0;
            offset += copy;
            pos += copy;
        }
        start = end;
    }
    return len;
}

}  // namespace varnu
