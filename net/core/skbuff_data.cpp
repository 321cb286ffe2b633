// Socket buffers: byte ranges (copy in and out, sequential reads), moving data between
// buffers (split, coalesce, appended page ranges), buffer queues, scatterlists and splicing
// into pipes. The
// buffer invariants are those stated in skbuff.cpp.
#include <net/errqueue.h>
#include <net/sock.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/mmzone.h>
#include <varnu/pipe.h>
#include <varnu/rbtree.h>
#include <varnu/scatterlist.h>
#include <varnu/splice.h>
#include <varnu/string.h>
#include <varnu/textsearch.h>

#include "skbuff_internal.h"

namespace varnu {

// Byte ranges.

int skb_copy_bits(const skbuff* skb, int offset, void* to, int len)
{
    if (len < 0 || offset > int(skb->len) - len)
        return -EFAULT;
    u8* out = static_cast<u8*>(to);
    return skb_walk(skb, offset, len, 0, [out](const u8* block, int n, int pos) { memcpy(out + pos, block, size_t(n)); })
               ? -EFAULT
               : 0;
}

int skb_store_bits(skbuff* skb, int offset, const void* from, int len)
{
    if (len < 0 || offset > int(skb->len) - len)
        return -EFAULT;
    const u8* in = static_cast<const u8*>(from);
    return skb_walk(skb, offset, len, 0,
                    [in](const u8* block, int n, int pos) { memcpy(const_cast<u8*>(block), in + pos, size_t(n)); })
               ? -EFAULT
               : 0;
}

void skb_prepare_seq_read(skbuff* skb, u32 from, u32 to, skb_seq_state* st)
{
    st->lower_offset = from;
    st->upper_offset = to;
    st->root_skb = st->cur_skb = skb;
    st->frag_idx = st->stepped_offset = 0;
    st->frag_data = nullptr;
}

void skb_abort_seq_read(skb_seq_state* st)
{
    if (st->frag_data) {
        kunmap_atomic(st->frag_data);
        st->frag_data = nullptr;
    }
}

unsigned skb_seq_read(unsigned consumed, const u8** data, skb_seq_state* st)
{
    u32 abs = st->lower_offset + consumed;
    if (abs >= st->upper_offset) {
        skb_abort_seq_read(st);
        return 0;
    }
    for (;;) {
        skbuff* cur = st->cur_skb;
        u32 headlen = skb_headlen(cur);
        // The linear part of the current buffer, stepped over once.
        if (st->frag_idx == 0 && !st->frag_data && abs < st->stepped_offset + headlen) {
            *data = cur->data + (abs - st->stepped_offset);
            return headlen - (abs - st->stepped_offset);
        }
        skbuff_shared_info* sh = skb_shinfo(cur);
        u32 base = st->stepped_offset + headlen;
        while (st->frag_idx < sh->nr_frags) {
            skb_frag* f = &sh->frags[st->frag_idx];
            if (abs < base + f->frag_size) {
                if (!st->frag_data)
                    st->frag_data = static_cast<u8*>(kmap_atomic(f->frag_page));
                *data = st->frag_data + f->frag_off + (abs - base);
                return f->frag_size - (abs - base);
            }
            skb_abort_seq_read(st);
            st->stepped_offset += f->frag_size;
            base += f->frag_size;
            st->frag_idx++;
        }
        skb_abort_seq_read(st);
        st->stepped_offset += headlen;
        skbuff* next;
        if (cur == st->root_skb && sh->frag_chain)
            next = sh->frag_chain;
        else
            next = cur == st->root_skb ? nullptr : cur->next;
        if (!next)
            return 0;
        st->cur_skb = next;
        st->frag_idx = 0;
    }
}

namespace {
u32 skb_ts_get_next_block(u32 consumed, const u8** data, textsearch_config*, textsearch_state* state)
{
    return skb_seq_read(consumed, data, reinterpret_cast<skb_seq_state*>(state->cb));
}

void skb_ts_finish(textsearch_config*, textsearch_state* state)
{
    skb_abort_seq_read(reinterpret_cast<skb_seq_state*>(state->cb));
}
}  // namespace

u32 skb_find_text(skbuff* skb, u32 from, u32 to, textsearch_config* config)
{
    static_assert(sizeof(skb_seq_state) <= sizeof(textsearch_state::cb));
    textsearch_state state = {};
    config->next_block_fn = skb_ts_get_next_block;
    config->finish = skb_ts_finish;
    skb_prepare_seq_read(skb, from, to, reinterpret_cast<skb_seq_state*>(state.cb));
    u32 ret = textsearch_find(config, &state);
    // The blocks are not clipped to `to`: a match that ends beyond it does not count.
    return ret <= to - from ? ret : TS_NO_MATCH;
}

// Moving data between buffers.

void skb_split(skbuff* skb, skbuff* skb1, u32 len)
{
    skbuff_shared_info* sh = skb_shinfo(skb);
    skbuff_shared_info* sh1 = skb_shinfo(skb1);
    sh1->txflags |= sh->txflags & TXF_SHARED_FRAG;
    // Both halves hold user pages of the send until each is freed. The new half has no
    // record of its own, so sharing cannot fail.
    (void)skb_zc_share(skb1, skb, GFP_ATOMIC);
    u32 headlen = skb_headlen(skb);
    if (len < headlen) {
        memcpy(skb_put(skb1, headlen - len), skb->data + len, headlen - len);
        for (unsigned i = 0; i < sh->nr_frags; i++)
            sh1->frags[i] = sh->frags[i];
        sh1->nr_frags = sh->nr_frags;
        sh->nr_frags = 0;
        skb1->paged_len = skb->paged_len;
        skb1->len += skb1->paged_len;
        skb->paged_len = 0;
        skb->len = len;
        skb->tail = skb->data + len;
        return;
    }
    u32 pos = headlen;
    unsigned nfrags = sh->nr_frags, k = 0;
    sh->nr_frags = 0;
    skb1->len = skb1->paged_len = skb->len - len;
    skb->len = len;
    skb->paged_len = len - headlen;
    for (unsigned i = 0; i < nfrags; i++) {
        u32 size = sh->frags[i].frag_size;
        if (pos + size > len) {
            sh1->frags[k] = sh->frags[i];
            if (pos < len) {
                // Straddles the split point: both keep a part of the page.
                skb_frag_ref(&sh->frags[i]);
                sh1->frags[k].frag_off += len - pos;
                sh1->frags[k].frag_size -= len - pos;
                sh->frags[i].frag_size = len - pos;
                sh->nr_frags++;
            }
            k++;
        } else {
            sh->nr_frags++;
        }
        pos += size;
    }
    sh1->nr_frags = u8(k);
}

int skb_shift_frags(skbuff* tgt, skbuff* skb, int shiftlen)
{
    BUG_ON(shiftlen < 0 || u32(shiftlen) > skb->len);
    skbuff_shared_info* tsh = skb_shinfo(tgt);
    skbuff_shared_info* sh = skb_shinfo(skb);
    if (skb_headlen(skb) || tsh->zc_arg || sh->zc_arg || !sh->nr_frags)
        return 0;
    unsigned from = 0, to = tsh->nr_frags;
    int todo = shiftlen;
    int merge = -1;  // the target's fragment that the source's first one continues
    skb_frag* first = &sh->frags[0];
    if (to) {
        skb_frag* last = &tsh->frags[to - 1];
        if (last->frag_page == first->frag_page && last->frag_off + last->frag_size == first->frag_off) {
            if (u32(shiftlen) < first->frag_size) {
                // Only part of the first fragment moves: sizes and offsets change, nothing else.
                if (skb_unshare_for_shift(tgt) || skb_unshare_for_shift(skb))
                    return 0;
                tsh = skb_shinfo(tgt);
                sh = skb_shinfo(skb);
                tsh->frags[to - 1].frag_size += u32(shiftlen);
                sh->frags[0].frag_off += u32(shiftlen);
                sh->frags[0].frag_size -= u32(shiftlen);
                goto moved;
            }
            merge = int(to - 1);
            todo -= int(first->frag_size);
            from = 1;
        }
    }
    // All of the source, and it cannot fit: not worth unsharing anything.
    if (u32(shiftlen) == skb->len && sh->nr_frags - from > MAX_FRAGS - to)
        return 0;
    if (skb_unshare_for_shift(tgt) || skb_unshare_for_shift(skb))
        return 0;
    tsh = skb_shinfo(tgt);
    sh = skb_shinfo(skb);
    while (todo > 0 && from < sh->nr_frags) {
        if (to == MAX_FRAGS)
            return 0;  // nothing is committed before the loop ends
        skb_frag* f = &sh->frags[from];
        if (u32(todo) >= f->frag_size) {
            tsh->frags[to++] = *f;
            todo -= int(f->frag_size);
            from++;
        } else {
            // The fragment only partly needed is split: both hold its page.
            get_page(f->frag_page);
            tsh->frags[to++] = {f->frag_page, u32(todo), f->frag_off};
            f->frag_off += u32(todo);
            f->frag_size -= u32(todo);
            todo = 0;
        }
    }
    tsh->nr_frags = u8(to);
    if (merge >= 0) {
        tsh->frags[merge].frag_size += sh->frags[0].frag_size;
        skb_frag_unref(&sh->frags[0]);  // the target holds the page already
    }
    {
        unsigned k = 0;
        while (from < sh->nr_frags)
            sh->frags[k++] = sh->frags[from++];
        sh->nr_frags = u8(k);
    }
moved:
    tgt->hdr.ip_summed = CSUM_PARTIAL;
    skb->hdr.ip_summed = CSUM_PARTIAL;
    skb->len -= u32(shiftlen);
    skb->paged_len -= u32(shiftlen);
    skb->true_size -= u32(shiftlen);
    tgt->len += u32(shiftlen);
    tgt->paged_len += u32(shiftlen);
    tgt->true_size += u32(shiftlen);
    return shiftlen;
}

bool skb_try_coalesce(skbuff* to, skbuff* from, bool* fragstolen, int* delta_true_size)
{
    *fragstolen = false;
    if (skb_cloned(to))
        return false;
    if (from->len <= skb_tailroom(to)) {
        if (from->len)
            BUG_ON(skb_copy_bits(from, 0, skb_put(to, from->len), int(from->len)));
        *delta_true_size = 0;
        return true;
    }
    skbuff_shared_info* tsh = skb_shinfo(to);
    skbuff_shared_info* fsh = skb_shinfo(from);
    if (tsh->frag_chain || fsh->frag_chain || tsh->zc_arg || fsh->zc_arg)
        return false;
    int delta;
    if (skb_headlen(from)) {
        if (tsh->nr_frags + 0u + fsh->nr_frags >= MAX_FRAGS)
            return false;
        if (!from->head_is_frag || skb_cloned(from))
            return false;
        delta = int(from->true_size) - int(RECORD_CHARGE);
        page* p = virt_to_page(from->head);
        u8* page_start = static_cast<u8*>(page_address(compound_head(p)));
        tsh->frags[tsh->nr_frags++] = {compound_head(p), skb_headlen(from), u32(from->data - page_start)};
        *fragstolen = true;
    } else {
        if (tsh->nr_frags + 0u + fsh->nr_frags > MAX_FRAGS)
            return false;
        delta = int(from->true_size) - int(unsigned(from->end - from->head) + RECORD_CHARGE + SHINFO_RESERVE);
    }
    WARN_ON(delta < int(from->len));
    memcpy(tsh->frags + tsh->nr_frags, fsh->frags, fsh->nr_frags * sizeof(skb_frag));
    tsh->nr_frags = u8(tsh->nr_frags + fsh->nr_frags);
    if (skb_cloned(from)) {
        for (unsigned i = 0; i < fsh->nr_frags; i++)
            skb_frag_ref(&fsh->frags[i]);
    } else {
        fsh->nr_frags = 0;
    }
    to->true_size += unsigned(delta);
    to->len += from->len;
    to->paged_len += from->len;
    *delta_true_size = delta;
    return true;
}

int skb_append_pagefrags(skbuff* skb, page* p, int offset, size_t size)
{
    skbuff_shared_info* sh = skb_shinfo(skb);
    unsigned i = sh->nr_frags;
    if (!sh->zc_arg && i && sh->frags[i - 1].frag_page == p &&
        sh->frags[i - 1].frag_off + sh->frags[i - 1].frag_size == u32(offset)) {
        sh->frags[i - 1].frag_size += u32(size);
        return 0;
    }
    if (i >= MAX_FRAGS)
        return -EMSGSIZE;
    get_page(p);
    sh->frags[i] = {p, u32(size), u32(offset)};
    if (page_from_reserves(p))
        skb->from_reserves = 1;
    sh->nr_frags = u8(i + 1);
    return 0;
}

unsigned skb_zerocopy_headlen(const skbuff* from)
{
    unsigned hlen = 0;
    if (!from->head_is_frag || skb_headlen(from) < 32 || skb_shinfo(from)->nr_frags >= MAX_FRAGS) {
        hlen = skb_headlen(from);
        if (!hlen)
            hlen = from->len;
    }
    if (skb_has_frag_chain(from))
        hlen = from->len;
    return hlen;
}

int skb_zerocopy(skbuff* to, skbuff* from, int len, int hlen)
{
    BUG_ON(!from->head_is_frag && !hlen);
    if (len < 0 || hlen < 0 || len > int(from->len) || hlen > len)
        return -EFAULT;
    if (u32(len) <= skb_tailroom(to))
        return skb_copy_bits(from, 0, skb_put(to, u32(len)), len);
    skbuff_shared_info* tsh = skb_shinfo(to);
    if (tsh->nr_frags)
        return -EINVAL;  // fragments are laid down from the first slot
    if (u32(hlen) > skb_tailroom(to))
        return -EMSGSIZE;  // the caller sized `to` for the copied part
    // `to` lends `from`'s pages and so reports to its record; pages no socket answers for are
    // copied first.
    if (unlikely(skb_unpin_user_frags(from, GFP_ATOMIC))) {
        skb_tx_error(from);
        return -ENOMEM;
    }
    if (skb_zc_share(to, from, GFP_ATOMIC))
        return -ENOMEM;
    unsigned j = 0;
    int plen = 0;
    if (hlen) {
        if (int err = skb_copy_bits(from, 0, skb_put(to, u32(hlen)), hlen))
            return err;
        len -= hlen;
    } else {
        plen = len < int(skb_headlen(from)) ? len : int(skb_headlen(from));
        if (plen) {
            page* p = compound_head(virt_to_page(from->head));
            tsh->frags[j++] = {p, u32(plen), u32(from->data - static_cast<u8*>(page_address(p)))};
            get_page(p);
            len -= plen;
        }
    }
    to->true_size += u32(len + plen);
    to->len += u32(len + plen);
    to->paged_len += u32(len + plen);
    const skbuff_shared_info* fsh = skb_shinfo(from);
    for (unsigned i = 0; i < fsh->nr_frags && len > 0; i++) {
        if (j == MAX_FRAGS)
            return -EMSGSIZE;
        tsh->frags[j] = fsh->frags[i];
        if (u32(len) < tsh->frags[j].frag_size)
            tsh->frags[j].frag_size = u32(len);
        len -= int(tsh->frags[j].frag_size);
        skb_frag_ref(&tsh->frags[j]);
        tsh->nr_frags = u8(++j);
    }
    tsh->nr_frags = u8(j);
    return 0;
}

// Queues. The locked forms disable interrupts around the list change.

namespace {
skbuff* list_as_skb(skb_list* list) { return reinterpret_cast<skbuff*>(list); }

void insert_between(skbuff* n, skbuff* prev, skbuff* next, skb_list* list)
{
    n->next = next;
    n->prev = prev;
    next->prev = prev->next = n;
    list->qlen++;
}

void unlink_locked(skbuff* skb, skb_list* list)
{
    list->qlen--;
    skbuff* next = skb->next;
    skbuff* prev = skb->prev;
    skb->next = skb->prev = nullptr;
    next->prev = prev;
    prev->next = next;
}
}  // namespace

void skb_list_init(skb_list* list)
{
    list->next = list->prev = list_as_skb(list);
    list->qlen = 0;
}

void skb_queue_head(skb_list* list, skbuff* skb)
{
    irq_save_guard irq;
    insert_between(skb, list_as_skb(list), list->next, list);
}

void skb_queue_tail(skb_list* list, skbuff* skb)
{
    irq_save_guard irq;
    insert_between(skb, list->prev, list_as_skb(list), list);
}

void skb_append(skbuff* old, skbuff* n, skb_list* list)
{
    irq_save_guard irq;
    insert_between(n, old, old->next, list);
}

namespace {
enum class queue_end { head, tail };

skbuff* dequeue_at(skb_list* list, queue_end at)
{
    irq_save_guard irq;
    if (skb_list_empty(list))
        return nullptr;
    skbuff* skb = at == queue_end::head ? list->next : list->prev;
    unlink_locked(skb, list);
    return skb;
}
}  // namespace

skbuff* skb_dequeue(skb_list* list)
{
    return dequeue_at(list, queue_end::head);
}

skbuff* skb_dequeue_tail(skb_list* list)
{
    return dequeue_at(list, queue_end::tail);
}

void skb_queue_splice_tail_init(skb_list* from, skb_list* to)
{
    if (skb_list_empty(from))
        return;
    skbuff* first = from->next;
    skbuff* last = from->prev;
    first->prev = to->prev;
    to->prev->next = first;
    last->next = list_as_skb(to);
    to->prev = last;
    to->qlen += from->qlen;
    skb_list_init(from);
}

void skb_unlink(skbuff* skb, skb_list* list)
{
    irq_save_guard irq;
    unlink_locked(skb, list);
}

void skb_queue_purge(skb_list* list)
{
    while (skbuff* skb = skb_dequeue(list))
        kfree_skb(skb);
}

unsigned skb_rbtree_free_all(rb_root* root)
{
    unsigned sum = 0;
    rb_node* p = rb_first(root);
    while (p) {
        skbuff* skb = rb_to_skb(p);
        p = rb_next(p);
        rb_erase(skb_rbnode(skb), root);
        sum += skb->true_size;
        kfree_skb(skb);
    }
    return sum;
}

// Scatterlists.

namespace {
int sgvec_walk(skbuff* skb, scatterlist* sg, int offset, int len, int depth)
{
    if (depth > 24)
        return -EMSGSIZE;
    int start = int(skb_headlen(skb));
    int used = 0;
    int copy = start - offset;
    auto fill = [&](page* p, unsigned off, int n) -> bool {
        if (sg_is_last(&sg[used]))
            return false;
        sg_set_page(&sg[used], p, unsigned(n), off);
        used++;
        return true;
    };
    if (copy > 0) {
        if (copy > len)
            copy = len;
        u8* at = skb->data + offset;
        page* p = virt_to_page(at);
        if (!fill(p, unsigned(at - static_cast<u8*>(page_address(p))), copy))
            return -EMSGSIZE;
        if (!(len -= copy))
            return used;
        offset += copy;
    }
    skbuff_shared_info* sh = skb_shinfo(skb);
    for (unsigned i = 0; i < sh->nr_frags; i++) {
        int end = start + int(sh->frags[i].frag_size);
        if ((copy = end - offset) > 0) {
            if (copy > len)
                copy = len;
            if (!fill(sh->frags[i].frag_page, sh->frags[i].frag_off + unsigned(offset - start), copy))
                return -EMSGSIZE;
            if (!(len -= copy))
                return used;
            offset += copy;
        }
        start = end;
    }
    for (skbuff* m = sh->frag_chain; m; m = m->next) {
        int end = start + int(m->len);
        if ((copy = end - offset) > 0) {
            if (copy > len)
                copy = len;
            int n = sgvec_walk(m, sg + used, offset - start, copy, depth + 1);
            if (n < 0)
                return n;
            used += n;
            if (!(len -= copy))
                return used;
            offset += copy;
        }
        start = end;
    }
    BUG_ON(len);
    return used;
}
}  // namespace

int skb_to_sgvec_nomark(skbuff* skb, scatterlist* sg, int offset, int len)
{
    return sgvec_walk(skb, sg, offset, len, 0);
}

int skb_to_sgvec(skbuff* skb, scatterlist* sg, int offset, int len)
{
    int n = sgvec_walk(skb, sg, offset, len, 0);
    if (n > 0)
        sg_mark_end(&sg[n - 1]);
    return n;
}

// Splice.

namespace {

// Gives back a page the pipe did not take.
void splice_page_release(splice_page_set* spd, unsigned i) { put_page(spd->pages[i]); }

// Whether (pg, off) continues the set's last entry.
bool spd_continues(const splice_page_set* spd, const page* pg, unsigned off)
{
    if (!spd->nr_pages)
        return false;
    unsigned last = spd->nr_pages - 1;
    return spd->pages[last] == pg && spd->partial[last].offset + spd->partial[last].len == off;
}

// Adds a page range to the set: the last entry grows when the range continues it, else a new
// entry takes a page reference. False when the set is full.
bool spd_add(splice_page_set* spd, page* pg, unsigned off, unsigned len)
{
    if (spd_continues(spd, pg, off)) {
        spd->partial[spd->nr_pages - 1].len += len;
        return true;
    }
    if (spd->nr_pages == spd->nr_pages_max)
        return false;
    get_page(pg);
    spd->pages[spd->nr_pages] = pg;
    spd->partial[spd->nr_pages] = {off, len, 0};
    spd->nr_pages++;
    return true;
}

// What one splice walk still has to skip and to take.
struct splice_walk_state {
    splice_page_set* spd;
    sock* sk;
    unsigned skip;
    unsigned left;
};

// Skips what of a block lies before the range: the bytes of the block left to take from
// `*start` on, 0 when the whole block lies before it.
unsigned splice_block_skip(splice_walk_state* w, unsigned block_len, unsigned* start)
{
    if (w->skip >= block_len) {
        w->skip -= block_len;
        return 0;
    }
    *start = w->skip;
    w->skip = 0;
    return min(block_len - *start, w->left);
}

// Takes part of a page range (a fragment, or a head that is a page fragment of its own):
// true when the walk is over (the range is covered or the set full).
bool splice_page_block(splice_walk_state* w, page* pg, unsigned off, unsigned len)
{
    unsigned start = 0;
    unsigned n = splice_block_skip(w, len, &start);
    if (n) {
        if (!spd_add(w->spd, pg, off + start, n))
            return true;
        w->left -= n;
    }
    return !w->left;
}

// A head the pipe cannot reference (not a page of its own, or shared with a clone that may
// still change it) is copied into the socket's page fragment, which the pipe then references.
bool splice_copied_block(splice_walk_state* w, const u8* data, unsigned len)
{
    unsigned start = 0;
    unsigned n = splice_block_skip(w, len, &start);
    data += start;
    while (n) {
        sk_page_frag* pf = &w->sk->sk_frag;
        if (!sk_page_frag_refill(w->sk, pf))
            return true;
        if (w->spd->nr_pages == w->spd->nr_pages_max && !spd_continues(w->spd, pf->frag_page, pf->offset))
            return true;
        unsigned chunk = min(n, unsigned(pf->size - pf->offset));
        memcpy(static_cast<u8*>(page_address(pf->frag_page)) + pf->offset, data, chunk);
        BUG_ON(!spd_add(w->spd, pf->frag_page, pf->offset, chunk));
        pf->offset = u16(pf->offset + chunk);
        data += chunk;
        n -= chunk;
        w->left -= chunk;
    }
    return !w->left;
}

// Gathers the buffer's part of the range: its head, its fragments, then its chain.
bool splice_walk(skbuff* skb, splice_walk_state* w)
{
    if (unsigned hlen = skb_headlen(skb)) {
        bool over;
        if (!skb->head_is_frag || skb_cloned(skb)) {
            over = splice_copied_block(w, skb->data, hlen);
        } else {
            page* pg = compound_head(virt_to_page(skb->data));
            auto off = unsigned(skb->data - static_cast<u8*>(page_address(pg)));
            over = splice_page_block(w, pg, off, hlen);
        }
        if (over)
            return true;
    }
    skbuff_shared_info* sh = skb_shinfo(skb);
    for (unsigned i = 0; i < sh->nr_frags; i++) {
        const skb_frag* f = &sh->frags[i];
        if (splice_page_block(w, f->frag_page, f->frag_off, f->frag_size))
            return true;
    }
    for (skbuff* m = sh->frag_chain; m; m = m->next) {
        if (w->skip >= m->len) {
            w->skip -= m->len;
            continue;
        }
        if (splice_walk(m, w))
            return true;
    }
    return false;
}

}  // namespace

int skb_splice_bits(skbuff* skb, sock* sk, unsigned offset, pipe* p, unsigned len, unsigned)
{
    page* pages[MAX_FRAGS];
    partial_page partial[MAX_FRAGS];
    splice_page_set spd = {pages, partial, 0, MAX_FRAGS, &nosteal_pipe_buf_ops, splice_page_release};
    splice_walk_state w = {&spd, sk, offset, len};
    if (len)
        splice_walk(skb, &w);
    if (!spd.nr_pages)
        return 0;
    return int(splice_to_pipe(p, &spd));
}

}  // namespace varnu
