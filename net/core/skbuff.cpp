// Socket buffers: allocation of records and heads, the receive allocators over page
// fragments, the fast-clone pairs, release (drop, consume, NAPI's deferred bulk free), and the
// operations that change where the data lies and copy it. Byte ranges, moving data between
// buffers, queues and scatterlists are in skbuff_data.cpp.
//
// Invariants every operation here keeps:
//   head <= data <= tail <= end, and the shared-info block is the SHINFO_RESERVE bytes at end;
//   len = headlen + paged_len, where paged_len is what the fragments and the chain hold;
//   a head is written only when no clone shares it (skb_cloned), so writers unshare first;
//   the low 16 bits of data_refs count every record using the head, the high 16 those that
//   use only its payload.
// Context: napi_buf_cache only with bottom halves off or from NAPI; netdev_frag_cache only
// from hard interrupts or with interrupts off.
#include <asm/cache_zero.h>
#include <asm/tail_call.h>
#include <net/dst.h>
#include <net/errqueue.h>
#include <net/nf_conntrack.h>
#include <net/sock.h>
#include <varnu/bottom_half.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/irqflags.h>
#include <varnu/mmzone.h>
#include <varnu/netdevice.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/scatterlist.h>
#include <varnu/slab.h>
#include <varnu/slab_cpu.h>
#include <varnu/string.h>

#include "skbuff_internal.h"

namespace varnu {

kmem_cache* skbuff_head_cache;
kmem_cache* skbuff_fclone_cache;

namespace {

// The count of `deferred` is napi_deferred_count (include/varnu/skbuff.h), which the end of
// each NAPI round reads in line.
struct napi_alloc_cache {
    page_frag_pool page;
    void* deferred[NAPI_FREE_BATCH];
};
napi_alloc_cache napi_buf_cache;
page_frag_pool netdev_frag_cache;

skbuff_fclone_pair* pair_of_primary(skbuff* skb) { return container_of(skb, &skbuff_fclone_pair::primary); }
skbuff_fclone_pair* pair_of_companion(skbuff* skb) { return container_of(skb, &skbuff_fclone_pair::companion); }

// Sets up a record around a head of `usable` bytes (the shared info follows them).
void skb_init_head(skbuff* skb, u8* data, unsigned usable)
{
    skb->head = skb->data = skb->tail = data;
    skb->end = data + usable;
    skb->hdr.mac_off = skb->hdr.trans_off = OFFSET_UNSET;
    atomic_set(&skb->refs, 1);
    skbuff_shared_info* sh = skb_shinfo(skb);
    // On the e500 the block's zeroed part is exactly one cache line, and the heap's blocks put
    // it at a line boundary; other heads (odd page-fragment sizes), and layouts where the part
    // is not one line, take the plain fill.
    constexpr bool one_line = offsetof(skbuff_shared_info, data_refs) == ZERO_LINE_BYTES;
    if (one_line && !(reinterpret_cast<uintptr_t>(sh) & (ZERO_LINE_BYTES - 1)))
        zero_cache_lines<1>(sh);
    else
        memset(sh, 0, offsetof(skbuff_shared_info, data_refs));
    atomic_set(&sh->data_refs, 1);
    // No zero-copy record: a fresh head must not inherit a stale pointer from the heap.
    sh->zc_arg = nullptr;
}

// Everything before `tail`. The record caches align their objects to cache lines, so whole
// lines are zeroed in place; the last one runs on over `tail` and `end`, which every caller
// sets right after (skb_init_head), but stops before `head`. A record off a line boundary
// (a debugging layout of the cache) takes a fixed run of word stores.
constexpr unsigned RECORD_ZERO_LINES = unsigned((offsetof(skbuff, tail) + ZERO_LINE_BYTES - 1) / ZERO_LINE_BYTES);
static_assert(RECORD_ZERO_LINES * ZERO_LINE_BYTES <= offsetof(skbuff, head) &&
              offsetof(skbuff, end) + sizeof(u8*) == offsetof(skbuff, head));

__always_inline void skb_zero_record(skbuff* skb)
{
    if (!(reinterpret_cast<uintptr_t>(skb) & (ZERO_LINE_BYTES - 1))) {
        zero_cache_lines<RECORD_ZERO_LINES>(skb);
        return;
    }
    static_assert(offsetof(skbuff, tail) % sizeof(u32) == 0 && alignof(skbuff) >= alignof(u32));
    auto* w = reinterpret_cast<volatile u32*>(skb);
    for (unsigned i = 0; i < offsetof(skbuff, tail) / sizeof(u32); i++)
        w[i] = 0;
}

[[noreturn]] void skb_panic_report(const skbuff* skb, unsigned size, void* caller, const char* name)
{
    printk(KERN_EMERG "skbuff: %s: text:%p len:%d put:%d head:%p data:%p tail:%#lx end:%#lx dev:%s\n", name,
           caller, int(skb->len), int(size), skb->head, skb->data, (unsigned long)(skb->tail - skb->head),
           (unsigned long)(skb->end - skb->head), skb->dev ? skb->dev->name : "<NULL>");
    BUG();
}

void skb_free_record(skbuff* skb)
{
    skbuff_fclone_pair* pair;
    switch (skb->fclone_state) {
    case FCLONE_UNAVAILABLE:
        kmem_cache_free(skbuff_head_cache, skb);
        return;
    case FCLONE_PRIMARY:
        pair = pair_of_primary(skb);
        // Only the primary record in use: nobody else can reach the count.
        if (atomic_read(&pair->pair_refs) == 1)
            break;
        if (!atomic_dec_and_test(&pair->pair_refs))
            return;
        break;
    default:
        pair = pair_of_companion(skb);
        if (!atomic_dec_and_test(&pair->pair_refs))
            return;
        break;
    }
    kmem_cache_free(skbuff_fclone_cache, pair);
}

// True when the caller held the last record reference.
bool skb_unref(skbuff* skb)
{
    if (!skb)
        return false;
    if (atomic_read(&skb->refs) == 1)
        return true;
    return atomic_dec_and_test(&skb->refs);
}

void* rx_frag_alloc(unsigned size, gfp_t gfp, bool* reserves)
{
    void* data;
    if (in_irq() || irqs_disabled()) {
        data = page_frag_alloc(&netdev_frag_cache, size, gfp);
        *reserves = netdev_frag_cache.pfmemalloc;
    } else {
        local_bh_disable();
        data = page_frag_alloc(&napi_buf_cache.page, size, gfp);
        *reserves = napi_buf_cache.page.pfmemalloc;
        local_bh_enable();
    }
    return data;
}

}  // namespace

bool page_from_reserves(page* p)
{
    return compound_head(p)->index == ~0ul;
}

void skb_frag_unref(skb_frag* f)
{
    put_page(f->frag_page);
}

void* skb_data_alloc(size_t size, gfp_t gfp, bool* reserves, unsigned* usable)
{
    *reserves = false;
    size_t room;
    void* p = kmalloc_sized(size, gfp | __GFP_NOMEMALLOC | __GFP_NOWARN, &room);
    if (!p && (gfp & __GFP_MEMALLOC) && !(gfp & __GFP_NOMEMALLOC)) {
        p = kmalloc_sized(size, gfp, &room);
        *reserves = p != nullptr;
    }
    *usable = unsigned(room) - SHINFO_RESERVE;
    return p;
}

void skbuff_caches_init()
{
    if (skbuff_head_cache)
        return;
    skbuff_head_cache = kmem_cache_create("skbuff_head_cache", sizeof(skbuff), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    skbuff_fclone_cache =
        kmem_cache_create("skbuff_fclone_cache", sizeof(skbuff_fclone_pair), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    skbuff_ext_cache = kmem_cache_create("skbuff_ext_cache", skb_ext_block_size, 8, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}


namespace {

// A new record around its head: zeroed (so not from the reserves), room and charge set, a pair's states.
__always_inline skbuff* alloc_skb_setup(skbuff* skb, void* head, size_t room, bool reserves, unsigned flags)
{
    const unsigned usable = unsigned(room) - SHINFO_RESERVE;
    skb_zero_record(skb);
    skb->true_size = usable + RECORD_CHARGE + SHINFO_RESERVE;
    if (reserves)
        skb->from_reserves = 1;
    skb_init_head(skb, static_cast<u8*>(head), usable);
    if (flags & ALLOC_FCLONE) {
        skbuff_fclone_pair* pair = pair_of_primary(skb);
        skb->fclone_state = FCLONE_PRIMARY;
        pair->companion.fclone_state = FCLONE_COMPANION;
        atomic_set(&pair->pair_refs, 1);
    }
    return skb;
}

// The record's cache, the request (the reserves' bit added for a receive buffer while sockets
// may use them) and the head's size of an allocation.
struct alloc_request {
    kmem_cache* cache;
    gfp_t gfp;
    size_t data_size;
};

__always_inline alloc_request alloc_skb_request(unsigned size, gfp_t gfp, unsigned flags)
{
    if ((flags & ALLOC_RX) && sk_memalloc_socks())
        gfp |= __GFP_MEMALLOC;
    return {(flags & ALLOC_FCLONE) ? skbuff_fclone_cache : skbuff_head_cache, gfp,
            skb_data_align(size) + SHINFO_RESERVE};
}

// What the CPU free lists did not answer: the record and the head by the two calls, without
// the reserves, then the head again from the reserves where the request allows it (as
// skb_data_alloc does), else the record given back. Out of line and from the caller's
// arguments, so that the usual allocation keeps nothing in saved registers for it.
__noinline skbuff* alloc_skb_slow(unsigned size, gfp_t gfp, unsigned flags)
{
    const alloc_request r = alloc_skb_request(size, gfp, flags);
    void* head = nullptr;
    size_t room = 0;
    auto* skb = static_cast<skbuff*>(kmem_cache_alloc_with_block_slow(
        r.cache, r.gfp & ~GFP_DMA, r.data_size, r.gfp | __GFP_NOMEMALLOC | __GFP_NOWARN, &head, &room));
    if (!skb)
        return nullptr;
    bool reserves = false;
    if (!head && (r.gfp & __GFP_MEMALLOC) && !(r.gfp & __GFP_NOMEMALLOC)) {
        head = kmalloc_sized(r.data_size, r.gfp, &room);
        reserves = true;
    }
    if (!head) {
        kmem_cache_free(r.cache, skb);
        return nullptr;
    }
    return alloc_skb_setup(skb, head, room, reserves, flags);
}

}  // namespace

skbuff* __alloc_skb(unsigned size, gfp_t gfp, unsigned flags, int)
{
    const alloc_request r = alloc_skb_request(size, gfp, flags);
    // The record and the head from the CPU free lists in one call, without the reserves; the
    // call writes both results when it answers.
    void* head;
    size_t room;
    auto* skb = static_cast<skbuff*>(kmem_cache_alloc_with_block_cpu(
        r.cache, r.gfp & ~GFP_DMA, r.data_size, r.gfp | __GFP_NOMEMALLOC | __GFP_NOWARN, &head, &room));
    if (unlikely(!skb))
        return alloc_skb_slow(size, gfp, flags);
    return alloc_skb_setup(skb, head, room, false, flags);
}

namespace {
skbuff* build_around(skbuff* skb, void* data, unsigned frag_size)
{
    unsigned area = frag_size ? frag_size : unsigned(ksize(data));
    skb->true_size = area + RECORD_CHARGE;
    skb_init_head(skb, static_cast<u8*>(data), area - SHINFO_RESERVE);
    if (frag_size) {
        skb->head_is_frag = 1;
        if (page_from_reserves(virt_to_page(data)))
            skb->from_reserves = 1;
    }
    return skb;
}
}  // namespace

skbuff* build_skb_record(void* data, unsigned frag_size)
{
    auto* skb = static_cast<skbuff*>(kmem_cache_alloc(skbuff_head_cache, GFP_ATOMIC));
    if (!skb)
        return nullptr;
    skb_zero_record(skb);
    return build_around(skb, data, frag_size);
}

skbuff* build_skb(void* data, unsigned frag_size)
{
    return build_skb_record(data, frag_size);
}

skbuff* build_skb_around(skbuff* skb, void* data, unsigned frag_size)
{
    if (!skb)
        return nullptr;
    return build_around(skb, data, frag_size);
}

void* netdev_alloc_frag(unsigned size)
{
    bool reserves;
    return rx_frag_alloc(skb_data_align(size), GFP_ATOMIC, &reserves);
}

void* napi_alloc_frag(unsigned size)
{
    return page_frag_alloc(&napi_buf_cache.page, skb_data_align(size), GFP_ATOMIC);
}

namespace {
enum class rx_path { device, napi };

skbuff* rx_alloc(net_device* dev, unsigned len, gfp_t gfp, rx_path path)
{
    unsigned pad = path == rx_path::napi ? RX_HEADROOM_PAD + IP_ALIGN_PAD : RX_HEADROOM_PAD;
    unsigned total = len + pad;
    skbuff* skb;
    if (total <= SMALL_RX_LIMIT || total > PAGE_RX_LIMIT || (gfp & (__GFP_DIRECT_RECLAIM | GFP_DMA))) {
        skb = __alloc_skb(total, gfp, ALLOC_RX, -1);
        if (!skb)
            return nullptr;
    } else {
        unsigned size = skb_data_align(total + SHINFO_RESERVE);
        if (sk_memalloc_socks())
            gfp |= __GFP_MEMALLOC;
        bool reserves;
        void* data;
        if (path == rx_path::napi) {
            data = page_frag_alloc(&napi_buf_cache.page, size, gfp);
            reserves = napi_buf_cache.page.pfmemalloc;
        } else {
            data = rx_frag_alloc(size, gfp, &reserves);
        }
        if (!data)
            return nullptr;
        skb = build_skb_record(data, size);
        if (!skb) {
            page_frag_free(data);
            return nullptr;
        }
        if (reserves)
            skb->from_reserves = 1;
        skb->head_is_frag = 1;
    }
    skb_reserve_room(skb, pad);
    skb->dev = dev;
    return skb;
}
}  // namespace

skbuff* __netdev_alloc_skb(net_device* dev, unsigned len, gfp_t gfp)
{
    return rx_alloc(dev, len, gfp, rx_path::device);
}

skbuff* __netdev_alloc_skb_ip_align(net_device* dev, unsigned len, gfp_t gfp)
{
    if (dev && (dev->private_flags & DEV_PRIV_NO_IP_ALIGN))
        return __netdev_alloc_skb(dev, len, gfp);
    skbuff* skb = __netdev_alloc_skb(dev, len + IP_ALIGN_PAD, gfp);
    if (skb)
        skb_reserve_room(skb, IP_ALIGN_PAD);
    return skb;
}

skbuff* __napi_alloc_skb(napi_context* napi, unsigned len, gfp_t gfp)
{
    return rx_alloc(napi->dev, len, gfp, rx_path::napi);
}

skbuff* alloc_skb_with_frags(unsigned long header_len, unsigned long data_len, int max_page_order, int* errcode,
                             gfp_t gfp)
{
    unsigned long npages = (data_len + PAGE_SIZE - 1) >> PAGE_SHIFT;
    if (npages > MAX_FRAGS) {
        *errcode = -EMSGSIZE;
        return nullptr;
    }
    *errcode = -ENOBUFS;
    skbuff* skb = __alloc_skb(unsigned(header_len), gfp, 0, -1);
    if (!skb)
        return nullptr;
    skb->true_size += unsigned(npages << PAGE_SHIFT);
    skbuff_shared_info* sh = skb_shinfo(skb);
    for (int i = 0; npages > 0; i++) {
        page* p = nullptr;
        int order = max_page_order;
        for (; order > 0; order--) {
            if ((1ul << order) > npages)
                continue;
            p = alloc_pages((gfp & ~__GFP_DIRECT_RECLAIM) | __GFP_COMP | __GFP_NOWARN, unsigned(order));
            if (!p)
                max_page_order = 0;  // no more higher-order attempts in this call
            break;
        }
        if (!p) {
            order = 0;
            p = alloc_page(gfp);
            if (!p) {
                kfree_skb(skb);
                return nullptr;
            }
        }
        unsigned long chunk = PAGE_SIZE << order;
        sh->frags[i] = {p, u32(data_len < chunk ? data_len : chunk), 0};
        if (page_from_reserves(p))
            skb->from_reserves = 1;
        sh->nr_frags = u8(i + 1);
        data_len -= sh->frags[i].frag_size;
        npages -= npages < (1ul << order) ? npages : (1ul << order);
    }
    return skb;
}

void skb_add_rx_frag(skbuff* skb, int i, page* p, int off, int size, unsigned true_size)
{
    skbuff_shared_info* sh = skb_shinfo(skb);
    sh->frags[i] = {p, u32(size), u32(off)};
    if (page_from_reserves(p))
        skb->from_reserves = 1;
    sh->nr_frags = u8(i + 1);
    skb->len += size;
    skb->paged_len += size;
    skb->true_size += true_size;
}

void skb_coalesce_rx_frag(skbuff* skb, int i, int size, unsigned true_size)
{
    skb_shinfo(skb)->frags[i].frag_size += size;
    skb->len += size;
    skb->paged_len += size;
    skb->true_size += true_size;
}

skbuff* alloc_skb_for_msg(skbuff* first)
{
    skbuff* n = __alloc_skb(0, GFP_ATOMIC, 0, -1);
    if (!n)
        return nullptr;
    n->len = first->len;
    n->paged_len = first->len;
    n->true_size = first->true_size;
    skb_shinfo(n)->frag_chain = first;
    skb_copy_header(n, first);
    n->destructor = nullptr;
    return n;
}

// Release.

namespace {

// The route, the destructor, the connection tracking and the extensions of a record.
inline void release_state(skbuff* skb)
{
    if (skb->dst_ref && !(skb->dst_ref & 1))
        dst_release(reinterpret_cast<struct dst*>(skb->dst_ref));
    skb->dst_ref = 0;
    if (skb->destructor) {
        WARN_ON(in_irq());
        skb->destructor(skb);
        skb->destructor = nullptr;
    }
    nf_reset_ct(skb);
    skb_ext_drop(skb);
}

// Whether nothing but the head itself is to be given back: no clone sharing it, no
// fragments, chain or zero-copy record, and a heap block.
inline bool head_alone(const skbuff* skb)
{
    const skbuff_shared_info* sh = skb_shinfo(skb);
    // The three fields read at once and tested together: one branch in place of three.
    const uintptr_t attached = sh->nr_frags | reinterpret_cast<uintptr_t>(sh->frag_chain) |
                               reinterpret_cast<uintptr_t>(sh->zc_arg);
    return !skb->is_clone && !skb->head_is_frag && !attached;
}

// __kfree_skb in line, for the callers that release buffers one by one on every packet.
__always_inline void free_skb(skbuff* skb)
{
    // The usual buffer has nothing of that kind, and its record is given back right after.
    if (skb->dst_ref | reinterpret_cast<unsigned long>(skb->destructor) | skb->ct_ref | skb->ext_present)
        release_state(skb);
    if (skb->head) {
        if (!head_alone(skb)) {
            skb_drop_head(skb);
        } else if (skb->fclone_state == FCLONE_UNAVAILABLE) {
            // A plain record: the head and the record in one call.
            kfree_with_object(skb->head, skbuff_head_cache, skb);
            return;
        } else {
            kfree(skb->head);
        }
    }
    skb_free_record(skb);
}

}  // namespace

void skb_release_state(skbuff* skb)
{
    release_state(skb);
}

void skb_drop_head(skbuff* skb)
{
    skbuff_shared_info* sh = skb_shinfo(skb);
    if (skb->is_clone && atomic_sub_return(skb->payload_only ? 1 + 65536 : 1, &sh->data_refs))
        return;
    for (unsigned i = 0; i < sh->nr_frags; i++)
        skb_frag_unref(&sh->frags[i]);
    if (sh->frag_chain)
        kfree_skb_list(sh->frag_chain);
    if (sh->zc_arg)
        skb_zc_release(skb, true);
    if (skb->head_is_frag)
        page_frag_free(skb->head);
    else
        kfree(skb->head);
}

void __kfree_skb(skbuff* skb)
{
    free_skb(skb);
}

void kfree_skb(skbuff* skb)
{
    if (skb_unref(skb))
        free_skb(skb);
}

void consume_skb(skbuff* skb)
{
    if (skb_unref(skb))
        free_skb(skb);
}

void kfree_skb_list(skbuff* segs)
{
    while (segs) {
        skbuff* next = segs->next;
        kfree_skb(segs);
        segs = next;
    }
}

void skb_free_stateless(skbuff* skb)
{
    skb_drop_head(skb);
    skb_free_record(skb);
}

void kfree_skb_partial(skbuff* skb, bool head_stolen)
{
    if (head_stolen) {
        skb_release_state(skb);
        kmem_cache_free(skbuff_head_cache, skb);
    } else {
        __kfree_skb(skb);
    }
}

unsigned napi_deferred_count;

void napi_skb_cache_free_stored()
{
    kmem_cache_free_bulk(skbuff_head_cache, napi_deferred_count, napi_buf_cache.deferred);
    napi_deferred_count = 0;
}

void napi_defer_free(skbuff* skb)
{
    skb_release_state(skb);
    if (skb->head)
        skb_drop_head(skb);
    napi_buf_cache.deferred[napi_deferred_count++] = skb;
    if (napi_deferred_count == NAPI_FREE_BATCH)
        napi_skb_cache_flush();
}

void napi_consume_skb(skbuff* skb, int budget)
{
    if (!skb)
        return;
    if (!budget) {
        dev_consume_skb_any(skb);
        return;
    }
    if (!skb_unref(skb))
        return;
    if (skb->fclone_state != FCLONE_UNAVAILABLE) {
        __kfree_skb(skb);
        return;
    }
    napi_defer_free(skb);
}

// The route, the extensions and the connection tracking that a scrub drops: a call of its
// own (skb_scrub_packet, include/varnu/skbuff.h), as a frame crossing between two devices
// usually carries none of them.
void skb_scrub_state(skbuff* skb)
{
    if (skb->dst_ref && !(skb->dst_ref & 1))
        dst_release(reinterpret_cast<struct dst*>(skb->dst_ref));
    skb->dst_ref = 0;
    skb_ext_drop(skb);
    nf_reset_ct(skb);
}

// The fields, and the state's words ORed (nonzero: state to drop): this calls nothing, so it
// needs no stack frame.
unsigned long skb_scrub_fields(skbuff* skb, bool cross_namespace)
{
    skb->hdr.pkttype = PKT_HOST;
    skb->hdr.iif = 0;
    skb->hdr.ignore_df = 0;
    skb->hdr.nf_traced = 0;
    if (cross_namespace) {
        skb->hdr.ipvs_owned = 0;
        skb->hdr.mark = 0;
        skb->stamp = 0;
    }
    // With all three words zero there is nothing to drop and nothing to clear.
    return skb->dst_ref | skb->ct_ref | skb->ext_present;
}

// Geometry.

namespace {

// Reached by a branch from skb_put and skb_push, which build no frame: the return address is
// their caller's.
[[noreturn]] __noinline u8* skb_over_panic(skbuff* skb, unsigned n)
{
    skb_panic_report(skb, n, __builtin_return_address(0), "skb_over_panic");
}

[[noreturn]] __noinline u8* skb_under_panic(skbuff* skb, unsigned n)
{
    skb_panic_report(skb, n, __builtin_return_address(0), "skb_under_panic");
}

}  // namespace

u8* skb_put(skbuff* skb, unsigned n)
{
    BUG_ON(skb->paged_len);
    u8* old = skb->tail;
    skb->tail += n;
    skb->len += n;
    if (skb->tail > skb->end)
        return tail_call<skb_over_panic>(skb, n);
    return old;
}

u8* pskb_put(skbuff* skb, skbuff* tail_buffer, unsigned n)
{
    if (tail_buffer != skb) {
        skb->paged_len += n;
        skb->len += n;
    }
    return skb_put(tail_buffer, n);
}

u8* skb_push(skbuff* skb, unsigned n)
{
    skb->data -= n;
    skb->len += n;
    if (skb->data < skb->head)
        return tail_call<skb_under_panic>(skb, n);
    return skb->data;
}

u8* skb_pull(skbuff* skb, unsigned n)
{
    if (n > skb->len)
        return nullptr;
    skb->len -= n;
    BUG_ON(skb->len < skb->paged_len);
    return skb->data += n;
}

void skb_trim(skbuff* skb, unsigned n)
{
    if (n >= skb->len)
        return;
    BUG_ON(skb->paged_len);
    skb->len = n;
    skb->tail = skb->data + n;
}

namespace {
bool may_recharge(const skbuff* skb) { return !skb->sk || skb->destructor == sock_edemux; }
}  // namespace

int ___pskb_trim(skbuff* skb, unsigned n)
{
    if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
        return -ENOMEM;
    skbuff_shared_info* sh = skb_shinfo(skb);
    u32 headlen = skb_headlen(skb);
    u32 offset = headlen;
    unsigned nfrags = sh->nr_frags;
    unsigned i = 0;
    bool cut_frags = false;
    if (offset >= n) {
        i = 0;
        cut_frags = nfrags != 0;
        goto drop_frags;
    }
    for (; i < nfrags; i++) {
        u32 end = offset + sh->frags[i].frag_size;
        if (end < n) {
            offset = end;
            continue;
        }
        sh->frags[i].frag_size = n - offset;
        i++;
        cut_frags = true;
        goto drop_frags;
    }
    // n lies in the chain: keep members up to the one holding it, trimmed.
    {
        skbuff** link = &sh->frag_chain;
        for (skbuff* frag = *link; frag; frag = *link) {
            u32 end = offset + frag->len;
            if (skb_shared(frag)) {
                skbuff* nfrag = skb_clone(frag, GFP_ATOMIC);
                if (!nfrag)
                    return -ENOMEM;
                nfrag->next = frag->next;
                consume_skb(frag);
                frag = nfrag;
                *link = frag;
            }
            if (end < n) {
                offset = end;
                link = &frag->next;
                continue;
            }
            if (end > n && pskb_trim(frag, n - offset))
                return -ENOMEM;
            if (frag->next) {
                kfree_skb_list(frag->next);
                frag->next = nullptr;
            }
            break;
        }
        goto set_lengths;
    }
drop_frags:
    for (unsigned k = i; k < nfrags; k++)
        skb_frag_unref(&sh->frags[k]);
    sh->nr_frags = u8(i);
    if (cut_frags || sh->frag_chain) {
        if (sh->frag_chain) {
            kfree_skb_list(sh->frag_chain);
            sh->frag_chain = nullptr;
        }
    }
set_lengths:
    if (n > headlen) {
        skb->paged_len -= skb->len - n;
        skb->len = n;
    } else {
        skb->len = n;
        skb->paged_len = 0;
        skb->tail = skb->data + n;
    }
    if (may_recharge(skb))
        skb_pull_frags_into_tailroom(skb);
    return 0;
}

void skb_headers_offset_update(skbuff* skb, int delta)
{
    skb_header_block& h = skb->hdr;
    if (h.ip_summed == CSUM_PARTIAL)
        h.csum_from = u16(h.csum_from + delta);
    if (h.trans_off != OFFSET_UNSET)
        h.trans_off = u16(h.trans_off + delta);
    h.net_off = u16(h.net_off + delta);
    if (h.mac_off != OFFSET_UNSET)
        h.mac_off = u16(h.mac_off + delta);
    h.inner_trans_off = u16(h.inner_trans_off + delta);
    h.inner_net_off = u16(h.inner_net_off + delta);
    h.inner_mac_off = u16(h.inner_mac_off + delta);
}

int pskb_expand_head(skbuff* skb, int nhead, int ntail, gfp_t gfp)
{
    BUG_ON(nhead < 0);
    BUG_ON(skb_shared(skb));
    // The clones keep the old head's pages: none of them may be user pages that no socket
    // answers for. (Clones are made only of buffers without such pages, so this never has
    // to copy, and the copy never has to unshare again.)
    if (skb_cloned(skb) && skb_unpin_user_frags(skb, gfp))
        return -ENOMEM;
    unsigned old_size = unsigned(skb->end - skb->head);
    unsigned size = skb_data_align(unsigned(int(old_size) + nhead + ntail)) + SHINFO_RESERVE;
    if (skb->from_reserves)
        gfp |= __GFP_MEMALLOC;
    bool reserves;
    unsigned usable;
    auto* data = static_cast<u8*>(skb_data_alloc(size, gfp, &reserves, &usable));
    if (!data)
        return -ENOMEM;
    memcpy(data + nhead, skb->head, size_t(skb->tail - skb->head));
    skbuff_shared_info* old_sh = skb_shinfo(skb);
    memcpy(data + usable, old_sh, offsetof(skbuff_shared_info, frags) + old_sh->nr_frags * sizeof(skb_frag));
    if (skb_cloned(skb)) {
        auto* sh = reinterpret_cast<skbuff_shared_info*>(data + usable);
        // The new head holds the same pages, and reports to the same record, as the old.
        skb_zc_get(sh->zc_arg);
        for (unsigned i = 0; i < sh->nr_frags; i++)
            skb_frag_ref(&sh->frags[i]);
        for (skbuff* m = sh->frag_chain; m; m = m->next)
            skb_get(m);
        skb_drop_head(skb);
    } else if (skb->head_is_frag) {
        page_frag_free(skb->head);
    } else {
        kfree(skb->head);
    }
    long off = (data + nhead) - skb->head;
    skb->head = data;
    skb->head_is_frag = 0;
    skb->data += off;
    skb->tail += off;
    skb->end = data + usable;
    skb_headers_offset_update(skb, nhead);
    skb->is_clone = 0;
    skb->payload_only = 0;
    skb->clone_hdr_len = 0;
    atomic_set(&skb_shinfo(skb)->data_refs, 1);
    skb_shinfo(skb)->xdp_meta_len = 0;
    if (may_recharge(skb))
        skb->true_size += usable - old_size;
    return 0;
}

skbuff* skb_realloc_headroom(skbuff* skb, unsigned headroom)
{
    int delta = int(headroom) - int(skb_headroom(skb));
    if (delta <= 0)
        return __pskb_copy_fclone(skb, int(skb_headroom(skb)), GFP_ATOMIC, false);
    skbuff* n = skb_clone(skb, GFP_ATOMIC);
    if (n && pskb_expand_head(n, int(skb_data_align(unsigned(delta))), 0, GFP_ATOMIC)) {
        kfree_skb(n);
        n = nullptr;
    }
    return n;
}

skbuff* skb_copy_expand(const skbuff* skb, int newheadroom, int newtailroom, gfp_t gfp)
{
    skbuff* n = __alloc_skb(unsigned(newheadroom + int(skb->len) + newtailroom), gfp,
                            skb->from_reserves ? ALLOC_RX : 0, -1);
    if (!n)
        return nullptr;
    int oldheadroom = int(skb_headroom(skb));
    skb_reserve_room(n, unsigned(newheadroom));
    skb_put(n, skb->len);
    int head_copy = oldheadroom < newheadroom ? oldheadroom : newheadroom;
    BUG_ON(skb_copy_bits(skb, -head_copy, n->data - head_copy, int(skb->len) + head_copy));
    skb_copy_header(n, skb);
    skb_headers_offset_update(n, newheadroom - oldheadroom);
    return n;
}

skbuff* skb_copy(const skbuff* skb, gfp_t gfp)
{
    int headroom = int(skb_headroom(skb));
    skbuff* n = __alloc_skb(unsigned(skb->end - skb->head) + skb->paged_len, gfp,
                            skb->from_reserves ? ALLOC_RX : 0, -1);
    if (!n)
        return nullptr;
    skb_reserve_room(n, unsigned(headroom));
    skb_put(n, skb->len);
    BUG_ON(skb_copy_bits(skb, -headroom, n->head, headroom + int(skb->len)));
    skb_copy_header(n, skb);
    return n;
}

int __skb_pad(skbuff* skb, int pad, bool free_on_error)
{
    if (!skb_cloned(skb) && int(skb_tailroom(skb)) >= pad) {
        memset(skb->data + skb->len, 0, size_t(pad));
        return 0;
    }
    int ntail = int(skb->paged_len) + pad - int(skb->end - skb->tail);
    int err = 0;
    if (skb_cloned(skb) || ntail > 0)
        err = pskb_expand_head(skb, 0, ntail, GFP_ATOMIC);
    if (!err && skb_is_nonlinear(skb) && !__pskb_pull_tail(skb, int(skb->paged_len)))
        err = -ENOMEM;
    if (err) {
        if (free_on_error)
            kfree_skb(skb);
        return err;
    }
    memset(skb->data + skb->len, 0, size_t(pad));
    return 0;
}

int skb_ensure_writable(skbuff* skb, int write_len)
{
    if (!pskb_may_pull(skb, unsigned(write_len)))
        return -ENOMEM;
    if (!skb_cloned(skb))
        return 0;
    if (!skb_header_cloned(skb) && int(skb_headroom(skb)) + write_len <= skb->clone_hdr_len)
        return 0;
    return pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
}

int skb_cow_data(skbuff* skb, int tailbits, skbuff** trailer)
{
    if ((skb_cloned(skb) || skb_shinfo(skb)->nr_frags) && !__pskb_pull_tail(skb, int(skb_pagelen_frags(skb))))
        return -ENOMEM;
    if (!skb_has_frag_chain(skb)) {
        int room = int(skb_tailroom(skb));
        if (room < tailbits && pskb_expand_head(skb, 0, tailbits - room + 128, GFP_ATOMIC))
            return -ENOMEM;
        *trailer = skb;
        return 1;
    }
    // Every member must be private and linear; once a shared one is met, all later members
    // are copied too (they may be reached through the shared one's other holder).
    int count = 1;
    bool copy_all = false;
    skbuff** link = &skb_shinfo(skb)->frag_chain;
    for (skbuff* m = *link; m; m = *link) {
        if (skb_shared(m))
            copy_all = true;
        bool last = !m->next;
        bool grow = last && tailbits &&
                    (skb_shinfo(m)->nr_frags || skb_has_frag_chain(m) || int(skb_tailroom(m)) < tailbits);
        if (copy_all || skb_cloned(m) || skb_shinfo(m)->nr_frags || skb_has_frag_chain(m) || grow) {
            skbuff* n = grow ? skb_copy_expand(m, int(skb_headroom(m)), tailbits + 128, GFP_ATOMIC)
                             : skb_copy(m, GFP_ATOMIC);
            if (!n)
                return -ENOMEM;
            n->next = m->next;
            m->next = nullptr;
            *link = n;
            kfree_skb(m);
            m = n;
        }
        count++;
        *trailer = m;
        link = &m->next;
    }
    return count;
}

void skb_pull_frags_into_tailroom(skbuff* skb)
{
    if (skb->paged_len) {
        if (skb->paged_len > unsigned(skb->end - skb->tail) || skb_cloned(skb))
            return;
        // Fits and is private: the pull cannot fail.
        BUG_ON(!__pskb_pull_tail(skb, int(skb->paged_len)));
    }
    skb->true_size = unsigned(skb->end - skb->head) + RECORD_CHARGE + SHINFO_RESERVE;
}

int skb_unshare_for_shift(skbuff* skb)
{
    if (!skb_cloned(skb))
        return 0;
    unsigned saved = skb->true_size;
    int err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
    skb->true_size = saved;
    return err;
}

u8* __pskb_pull_tail(skbuff* skb, int delta)
{
    int eat = int((skb->tail + delta) - skb->end);
    if ((eat > 0 || skb_cloned(skb)) && pskb_expand_head(skb, 0, eat > 0 ? eat + 128 : 0, GFP_ATOMIC))
        return nullptr;
    BUG_ON(skb_copy_bits(skb, int(skb_headlen(skb)), skb->tail, delta));
    skbuff_shared_info* sh = skb_shinfo(skb);
    u32 in_frags = skb_pagelen_frags(skb);
    if (u32(delta) > in_frags) {
        // The rest comes from the chain.
        int remaining = delta - int(in_frags);
        skbuff* list = sh->frag_chain;
        skbuff* clone = nullptr;
        skbuff* insp = nullptr;
        for (;;) {
            BUG_ON(!list);
            if (int(list->len) <= remaining) {
                remaining -= int(list->len);
                list = list->next;
                insp = list;
            } else {
                if (skb_shared(list)) {
                    clone = skb_clone(list, GFP_ATOMIC);
                    if (!clone)
                        return nullptr;
                    insp = list->next;
                    list = clone;
                } else {
                    insp = list;
                }
                if (!pskb_may_pull(list, unsigned(remaining)) || !skb_pull(list, unsigned(remaining))) {
                    kfree_skb(clone);
                    return nullptr;
                }
                break;
            }
            if (!remaining)
                break;
        }
        // Free the members wholly consumed (and the original of a cloned one).
        while (sh->frag_chain != insp) {
            skbuff* m = sh->frag_chain;
            sh->frag_chain = m->next;
            kfree_skb(m);
        }
        if (clone) {
            clone->next = insp;
            sh->frag_chain = clone;
        }
    }
    int eaten = delta;
    unsigned k = 0;
    for (unsigned i = 0; i < sh->nr_frags; i++) {
        skb_frag* f = &sh->frags[i];
        if (int(f->frag_size) <= eaten) {
            eaten -= int(f->frag_size);
            skb_frag_unref(f);
            continue;
        }
        sh->frags[k] = *f;
        if (eaten) {
            sh->frags[k].frag_off += u32(eaten);
            sh->frags[k].frag_size -= u32(eaten);
            eaten = 0;
        }
        k++;
    }
    sh->nr_frags = u8(k);
    skb->tail += delta;
    skb->paged_len -= u32(delta);
    // No user page is left: what the record covers was copied after all.
    if (!skb->paged_len && sh->zc_arg)
        skb_zc_release(skb, false);
    return skb->tail;
}

// Copies.

namespace {

// In line in the clone, which then calls nothing and builds no frame.
__always_inline void copy_meta(skbuff* n, const skbuff* old)
{
    n->stamp = old->stamp;
    n->dev = old->dev;
    copy_words<sizeof(old->control)>(n->control, old->control);
    n->dst_ref = old->dst_ref;
    if (old->dst_ref && !(old->dst_ref & 1)) {
        auto* d = reinterpret_cast<struct dst*>(old->dst_ref);
        WARN_ON(atomic_read(&d->refcnt) == 0);
        dst_hold(d);
    }
    n->ext_present = old->ext_present;
    n->ext = old->ext;
    if (old->ext_present)
        atomic_inc(&old->ext->refcnt);
    n->ct_ref = old->ct_ref;
    if (auto* ct = reinterpret_cast<nf_conntrack*>(old->ct_ref & ~7ul))
        nf_conntrack_get(ct);
    n->queue_index = old->queue_index;
    copy_words<sizeof(old->hdr)>(&n->hdr, &old->hdr);
}

}  // namespace

void skb_copy_meta(skbuff* n, const skbuff* old) { copy_meta(n, old); }

void skb_copy_header(skbuff* n, const skbuff* old)
{
    skb_copy_meta(n, old);
    skbuff_shared_info* to = skb_shinfo(n);
    const skbuff_shared_info* from = skb_shinfo(old);
    to->gso_size = from->gso_size;
    to->gso_segs = from->gso_segs;
    to->gso_type = from->gso_type;
}

skbuff* skb_clone_into(skbuff* n, skbuff* old)
{
    n->next = n->prev = nullptr;
    n->sk = nullptr;
    copy_meta(n, old);
    n->len = old->len;
    n->paged_len = old->paged_len;
    n->link_hdr_len = old->link_hdr_len;
    n->clone_hdr_len = old->payload_only ? u16(skb_headroom(old)) : old->clone_hdr_len;
    n->is_clone = 1;
    n->payload_only = 0;
    n->is_peeked = 0;
    n->from_reserves = old->from_reserves;
    n->head_is_frag = old->head_is_frag;
    n->destructor = nullptr;
    n->tail = old->tail;
    n->end = old->end;
    n->head = old->head;
    n->data = old->data;
    n->true_size = old->true_size;
    atomic_set(&n->refs, 1);
    atomic_inc(&skb_shinfo(old)->data_refs);
    old->is_clone = 1;
    return n;
}

skbuff* skb_clone(skbuff* skb, gfp_t gfp)
{
    if (skb_unpin_user_frags(skb, gfp))
        return nullptr;
    skbuff* n;
    if (skb->fclone_state == FCLONE_PRIMARY && atomic_read(&pair_of_primary(skb)->pair_refs) == 1) {
        n = &pair_of_primary(skb)->companion;
        atomic_set(&pair_of_primary(skb)->pair_refs, 2);
    } else {
        if (skb->from_reserves)
            gfp |= __GFP_MEMALLOC;
        n = static_cast<skbuff*>(kmem_cache_alloc(skbuff_head_cache, gfp));
        if (!n)
            return nullptr;
        n->fclone_state = FCLONE_UNAVAILABLE;
    }
    return skb_clone_into(n, skb);
}

skbuff* skb_morph(skbuff* dst, skbuff* src)
{
    skb_release_state(dst);
    if (dst->head)
        skb_drop_head(dst);
    return skb_clone_into(dst, src);
}

skbuff* __pskb_copy_fclone(skbuff* skb, int headroom, gfp_t gfp, bool fclone)
{
    unsigned flags = (skb->from_reserves ? ALLOC_RX : 0) | (fclone ? ALLOC_FCLONE : 0);
    skbuff* n = __alloc_skb(skb_headlen(skb) + unsigned(headroom), gfp, flags, -1);
    if (!n)
        return nullptr;
    skb_reserve_room(n, unsigned(headroom));
    skb_put(n, skb_headlen(skb));
    memcpy(n->data, skb->data, skb_headlen(skb));
    n->true_size += skb->paged_len;
    n->paged_len = skb->paged_len;
    n->len = skb->len;
    skbuff_shared_info* from = skb_shinfo(skb);
    skbuff_shared_info* to = skb_shinfo(n);
    if (from->nr_frags && skb_unpin_user_frags(skb, gfp)) {
        kfree_skb(n);
        return nullptr;
    }
    for (unsigned i = 0; i < from->nr_frags; i++) {
        to->frags[i] = from->frags[i];
        skb_frag_ref(&to->frags[i]);
    }
    to->nr_frags = from->nr_frags;
    if (from->nr_frags && skb_zc_share(n, skb, gfp)) {
        kfree_skb(n);
        return nullptr;
    }
    to->frag_chain = from->frag_chain;
    for (skbuff* m = to->frag_chain; m; m = m->next)
        skb_get(m);
    skb_copy_header(n, skb);
    return n;
}

namespace {

// Gives the buffer a private head whose data starts at byte `off`: linear bytes after `off`
// are copied, fragments and chain members after it shared.
int skb_carve_front(skbuff* skb, u32 off, gfp_t gfp)
{
    // The new head shares the old one's pages and so its record too.
    if (skb_unpin_user_frags(skb, gfp))
        return -ENOMEM;
    u32 headlen = skb_headlen(skb);
    if (skb->from_reserves)
        gfp |= __GFP_MEMALLOC;
    bool reserves;
    unsigned usable;
    auto* data = static_cast<u8*>(
        skb_data_alloc(skb_data_align(unsigned(skb->end - skb->head)) + SHINFO_RESERVE, gfp, &reserves, &usable));
    if (!data)
        return -ENOMEM;
    skbuff_shared_info* osh = skb_shinfo(skb);
    auto* nsh = reinterpret_cast<skbuff_shared_info*>(data + usable);
    memcpy(nsh, osh, offsetof(skbuff_shared_info, frags));
    nsh->nr_frags = 0;
    nsh->frag_chain = nullptr;
    u32 linear = 0;
    if (off < headlen) {
        linear = headlen - off;
        memcpy(data, skb->data + off, linear);
        for (unsigned i = 0; i < osh->nr_frags; i++) {
            nsh->frags[i] = osh->frags[i];
            skb_frag_ref(&nsh->frags[i]);
        }
        nsh->nr_frags = osh->nr_frags;
        nsh->frag_chain = osh->frag_chain;
        for (skbuff* m = nsh->frag_chain; m; m = m->next)
            skb_get(m);
    } else {
        u32 pos = headlen;
        unsigned k = 0;
        for (unsigned i = 0; i < osh->nr_frags; i++) {
            const skb_frag* f = &osh->frags[i];
            if (pos + f->frag_size > off) {
                skb_frag* n = &nsh->frags[k++];
                *n = *f;
                if (pos < off) {
                    n->frag_off += off - pos;
                    n->frag_size -= off - pos;
                }
                skb_frag_ref(n);
            }
            pos += f->frag_size;
        }
        nsh->nr_frags = u8(k);
        skbuff* m = osh->frag_chain;
        if (!k) {
            // Nothing of the fragments is kept: the data starts in a chain member, which is
            // shared with the old head and so carved in a clone of its own.
            while (m && pos + m->len <= off) {
                pos += m->len;
                m = m->next;
            }
            if (!m) {
                pr_err("skbuff: Not enough bytes to eat. Want %d\n", int(off));
                kfree(data);
                return -EFAULT;
            }
            skbuff* c = skb_clone(m, gfp);
            if (!c) {
                kfree(data);
                return -ENOMEM;
            }
            if (int err = skb_carve_front(c, off - pos, gfp)) {
                kfree_skb(c);
                kfree(data);
                return err;
            }
            c->next = m->next;
            nsh->frag_chain = c;
            m = m->next;
        } else {
            nsh->frag_chain = m;
        }
        for (; m; m = m->next)
            skb_get(m);
    }
    skb_zc_get(nsh->zc_arg);
    skb_drop_head(skb);
    skb->head = skb->data = data;
    skb->tail = data + linear;
    skb->end = data + usable;
    skb->head_is_frag = 0;
    skb->is_clone = 0;
    skb->payload_only = 0;
    skb->clone_hdr_len = 0;
    atomic_set(&nsh->data_refs, 1);
    skb->len -= off;
    skb->paged_len = skb->len - linear;
    return 0;
}

}  // namespace

skbuff* pskb_extract(skbuff* skb, int off, int to_copy, gfp_t gfp)
{
    if (off < 0 || to_copy < 0)
        return nullptr;
    skbuff* clone = skb_clone(skb, gfp);
    if (!clone)
        return nullptr;
    if (skb_carve_front(clone, u32(off), gfp) || pskb_trim(clone, u32(to_copy))) {
        kfree_skb(clone);
        return nullptr;
    }
    return clone;
}

}  // namespace varnu
