// GRO: within a NAPI poll, packets of one flow are merged into one held buffer before they
// reach the protocols. Each context keeps 8 buckets by flow hash, at most 8 held packets a
// bucket, newest first; the protocols' offload callbacks decide what merges, and a held packet
// is completed (its headers fixed up for the merged length) when its flow ends, when the bucket
// overflows, and at every full-budget poll and completion. What leaves GRO goes to the
// context's batch and reaches the stack through the list receive, "gro_normal_batch" at a
// time.
//
// Held packets link into their bucket through the buffer's next/prev pair; the control block
// (gro_cb) is GRO's while it holds the buffer.
#include <varnu/bug.h>
#include <varnu/byteorder.h>
#include <varnu/checksum.h>
#include <varnu/err.h>
#include <varnu/etherdevice.h>
#include <varnu/inet_utils.h>
#include <varnu/jiffies.h>
#include <varnu/mm.h>
#include <varnu/napi.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>

#include "gro_internal.h"

namespace varnu {

int gro_normal_batch = 8;

gro_control_block* gro_cb(skbuff* skb)
{
    static_assert(sizeof(gro_control_block) <= sizeof(skb->control));
    return reinterpret_cast<gro_control_block*>(skb->control);
}

unsigned skb_gro_len(skbuff* skb) { return skb->len - unsigned(gro_cb(skb)->data_offset); }

void skb_gro_pull(skbuff* skb, unsigned len) { gro_cb(skb)->data_offset += int(len); }

skbuff* gro_receive_through(list_head* held, skbuff* skb, const void* hdr, unsigned len, u16 type)
{
    gro_control_block* cb = gro_cb(skb);
    unsigned off = unsigned(cb->data_offset);
    for (list_head* l = held->next; l != held; l = l->next) {
        skbuff* p = skb_of_list_link(l);
        if (gro_cb(p)->same_flow && memcmp(p->data + off, hdr, len))
            gro_cb(p)->same_flow = 0;
    }
    rcu_read_lock();
    protocol_offload* po = gro_find_receive_by_type(type);
    if (!po) {
        rcu_read_unlock();
        cb->flush = 1;
        return nullptr;
    }
    skb_gro_pull(skb, len);
    if (cb->csum_valid)
        cb->csum = csum_add(cb->csum, ~csum_partial(hdr, int(len), 0));
    // Tunnels inside tunnels, tags inside tags: a bounded depth, so a crafted stack cannot
    // recurse without end.
    if (++cb->nesting >= 15) {
        rcu_read_unlock();
        cb->flush = 1;
        return nullptr;
    }
    skbuff* pp = po->gro_receive(held, skb);
    rcu_read_unlock();
    return pp;
}

void* skb_gro_header(skbuff* skb, unsigned len)
{
    gro_control_block* cb = gro_cb(skb);
    unsigned off = unsigned(cb->data_offset);
    if (cb->first_frag_data && off + len <= cb->first_frag_len)
        return static_cast<u8*>(cb->first_frag_data) + off;
    if (!pskb_may_pull(skb, off + len))
        return nullptr;
    // The pull may have eaten into the first fragment: its cached address no longer holds.
    cb->first_frag_data = nullptr;
    cb->first_frag_len = 0;
    return skb->data + off;
}

namespace {

list_head* held_link(skbuff* skb) { return skb_list_link(skb); }
skbuff* held_of(list_head* l) { return skb_of_list_link(l); }

void gro_normal_one(napi_context* n, skbuff* skb, int segs)
{
    list_push_back(held_link(skb), &n->batch_list);
    n->batch_count += segs;
    if (n->batch_count >= gro_normal_batch)
        gro_normal_list(n);
}

void gro_complete(napi_context* n, skbuff* skb)
{
    gro_control_block* cb = gro_cb(skb);
    if (cb->count == 1) {
        skb_shinfo(skb)->gso_size = 0;
    } else {
        protocol_offload* po = gro_find_complete_by_type(skb->hdr.proto);
        int err = po ? po->gro_complete(skb, 0) : -ENOENT;
        WARN_ON(err == -ENOENT);
        if (err) {
            kfree_skb(skb);
            return;
        }
        skb_shinfo(skb)->gso_segs = cb->count;
    }
    gro_normal_one(n, skb, cb->count);
}

// Completes the held packets of one bucket from the oldest; with `flush_old` only those held
// since an earlier tick.
void gro_flush_bucket(napi_context* n, unsigned index, bool flush_old)
{
    gro_bucket* b = &n->gro_buckets[index];
    while (!list_empty(&b->list)) {
        skbuff* skb = held_of(b->list.prev);
        if (flush_old && gro_cb(skb)->age == jiffies)
            return;
        list_unlink(held_link(skb));
        skb->next = skb->prev = nullptr;
        b->count--;
        gro_complete(n, skb);
    }
    n->gro_busy_buckets &= ~(1u << index);
}

bool same_link_header(const skbuff* p, const skbuff* skb, unsigned len)
{
    return memcmp(skb_mac_header(p), skb_mac_header(skb), len) == 0;
}

void gro_list_prepare(gro_bucket* b, skbuff* skb)
{
    unsigned maclen = skb->dev->hard_header_len;
    for (list_head* l = b->list.next; l != &b->list; l = l->next) {
        skbuff* p = held_of(l);
        gro_control_block* pcb = gro_cb(p);
        pcb->flush = 0;
        bool same = p->hdr.hash == skb->hdr.hash && p->dev == skb->dev &&
                    p->hdr.vlan_tagged == skb->hdr.vlan_tagged &&
                    (!p->hdr.vlan_tagged || p->hdr.vlan_tag == skb->hdr.vlan_tag) &&
                    skb_shinfo(p)->xdp_meta_len == skb_shinfo(skb)->xdp_meta_len &&
                    (!skb_shinfo(p)->xdp_meta_len ||
                     memcmp(p->data - skb_shinfo(p)->xdp_meta_len, skb->data - skb_shinfo(skb)->xdp_meta_len,
                            skb_shinfo(p)->xdp_meta_len) == 0) &&
                    same_link_header(p, skb, maclen);
        // same_flow lives in the held packet's block while the handlers look at it.
        pcb->same_flow = same;
    }
}

// Moves the bytes GRO parsed out of the first fragment into the linear area, so the stack
// sees its headers where it expects them.
void gro_pull_from_frag0(skbuff* skb)
{
    gro_control_block* cb = gro_cb(skb);
    unsigned grow = unsigned(cb->data_offset) - skb_headlen(skb);
    skbuff_shared_info* sh = skb_shinfo(skb);
    BUG_ON(skb->end - skb->tail < long(grow));
    BUG_ON(!sh->nr_frags || sh->frags[0].frag_size < grow);
    memcpy(skb->tail, skb_frag_address(&sh->frags[0]), grow);
    skb->tail += grow;
    skb->paged_len -= grow;
    sh->frags[0].frag_off += grow;
    sh->frags[0].frag_size -= grow;
    if (!sh->frags[0].frag_size) {
        put_page(sh->frags[0].frag_page);
        sh->nr_frags--;
        memmove(sh->frags, sh->frags + 1, sh->nr_frags * sizeof(sh->frags[0]));
    }
}

void gro_reset_offsets(skbuff* skb)
{
    gro_control_block* cb = gro_cb(skb);
    cb->data_offset = 0;
    cb->first_frag_data = nullptr;
    cb->first_frag_len = 0;
    skbuff_shared_info* sh = skb_shinfo(skb);
    if (!skb_headlen(skb) && sh->nr_frags && !(sh->frags[0].frag_off & 3)) {
        cb->first_frag_data = skb_frag_address(&sh->frags[0]);
        u32 room = u32(skb->end - skb->tail);
        cb->first_frag_len = sh->frags[0].frag_size < room ? sh->frags[0].frag_size : room;
    }
}

void set_bucket_bit(napi_context* n, unsigned index)
{
    if (n->gro_buckets[index].count)
        n->gro_busy_buckets |= 1u << index;
    else
        n->gro_busy_buckets &= ~(1u << index);
}

gro_result dev_gro_receive(napi_context* n, skbuff* skb)
{
    unsigned index = skb->hdr.hash & (GRO_BUCKETS - 1);
    gro_bucket* b = &n->gro_buckets[index];
    gro_control_block* cb = gro_cb(skb);
    gro_result ret = GRO_NORMAL;
    protocol_offload* po = nullptr;

    if (skb->hdr.skip_gro || !(skb->dev->features & DEV_FEAT_GRO) || skb->dev->generic_xdp_prog)
        goto normal;
    gro_list_prepare(b, skb);
    po = gro_find_receive_by_type(skb->hdr.proto);
    if (!po)
        goto normal;
    {
        skb_set_network_header(skb, cb->data_offset);
        skb->link_hdr_len = u16(skb->hdr.net_off - skb->hdr.mac_off);
        cb->same_flow = 0;
        cb->flush = skb_is_gso(skb) || skb_has_frag_chain(skb);
        cb->free = 0;
        cb->encap_seen = 0;
        cb->nesting = 0;
        cb->via_fou = 0;
        cb->remote_csum_start = 0;
        cb->flush_id = 0;
        cb->id_atomic = 1;
        switch (skb->hdr.ip_summed) {
        case CSUM_COMPLETE:
            cb->csum = skb->hdr.csum;
            cb->csum_valid = 1;
            cb->csum_levels = 0;
            break;
        case CSUM_UNNECESSARY:
            cb->csum_levels = u8(skb->hdr.csum_level + 1);
            cb->csum_valid = 0;
            break;
        case CSUM_PARTIAL:
            // A partial checksum on receive never left this host: nothing to verify.
            cb->csum_levels = 1;
            cb->csum_valid = 0;
            break;
        default:
            cb->csum_levels = 0;
            cb->csum_valid = 0;
        }

        skbuff* pp = po->gro_receive(&b->list, skb);
        if (IS_ERR(pp) && PTR_ERR(pp) == -EINPROGRESS) {
            ret = GRO_CONSUMED;
            goto out;
        }
        ret = cb->free ? GRO_MERGED_FREE : GRO_MERGED;
        if (pp && !IS_ERR(pp)) {
            list_unlink(held_link(pp));
            pp->next = pp->prev = nullptr;
            gro_complete(n, pp);
            b->count--;
        }
        if (cb->same_flow)
            goto out;
        if (cb->flush)
            goto normal;
        if (b->count >= GRO_BUCKET_MAX) {
            if (WARN_ON_ONCE(list_empty(&b->list)))
                goto normal;
            skbuff* oldest = held_of(b->list.prev);
            list_unlink(held_link(oldest));
            oldest->next = oldest->prev = nullptr;
            gro_complete(n, oldest);
        } else {
            b->count++;
        }
        cb->count = 1;
        cb->age = jiffies;
        cb->last = skb;
        skb_shinfo(skb)->gso_size = u16(skb_gro_len(skb));
        list_push_front(held_link(skb), &b->list);
        ret = GRO_HELD;
    }
pull:
    if (unsigned(cb->data_offset) > skb_headlen(skb))
        gro_pull_from_frag0(skb);
out:
    set_bucket_bit(n, index);
    return ret;
normal:
    ret = GRO_NORMAL;
    goto pull;
}

}  // namespace

__noinline void gro_normal_list(napi_context* n)
{
    if (!n->batch_count)
        return;
    list_head* l = n->batch_list.next;
    if (l->next == &n->batch_list) {
        gro_normal_pass_one(n, l);
        return;
    }
    n->batch_count = 0;
    list_head batch;
    list_init(&batch);
    list_join_front_init(&n->batch_list, &batch);
    netif_receive_skb_list(&batch);
}

gro_result napi_gro_receive(napi_context* n, skbuff* skb)
{
    skb->hdr.napi_id = n->napi_id;
    gro_reset_offsets(skb);
    gro_result ret = dev_gro_receive(n, skb);
    switch (ret) {
    case GRO_NORMAL:
        gro_normal_one(n, skb, 1);
        break;
    case GRO_DROP:
        kfree_skb(skb);
        break;
    case GRO_MERGED_FREE:
        if (gro_cb(skb)->free == GRO_FREE_STOLEN_HEAD)
            kfree_skb_partial(skb, true);
        else
            __kfree_skb(skb);
        break;
    default:
        break;
    }
    return ret;
}

skbuff* napi_get_frags(napi_context* n)
{
    if (!n->frags_buffer)
        n->frags_buffer = __napi_alloc_skb(n, 304 - RX_HEADROOM_PAD - IP_ALIGN_PAD, GFP_ATOMIC);
    return n->frags_buffer;
}

namespace {

// Makes a page-fragment buffer that GRO did not keep the context's next one again.
void napi_reuse_skb(napi_context* n, skbuff* skb)
{
    if (skb->from_reserves) {
        kfree_skb(skb);
        return;
    }
    skb_release_state(skb);
    skbuff_shared_info* sh = skb_shinfo(skb);
    for (unsigned i = 0; i < sh->nr_frags; i++)
        put_page(sh->frags[i].frag_page);
    sh->nr_frags = 0;
    sh->gso_type = 0;
    sh->gso_size = 0;
    sh->gso_segs = 0;
    skb->len = skb->paged_len = 0;
    skb->data = skb->tail = skb->head + RX_HEADROOM_PAD + IP_ALIGN_PAD;
    skb->hdr.vlan_tagged = 0;
    skb->hdr.vlan_tag = 0;
    skb->hdr.vlan_tpid = 0;
    skb->dev = n->dev;
    skb->hdr.iif = 0;
    skb->hdr.pkttype = PKT_HOST;
    skb->hdr.encapsulated = 0;
    skb->true_size = unsigned(skb->end - skb->head) + 448;
    n->frags_buffer = skb;
}

// Takes the context's page-fragment buffer and moves past its Ethernet header, which GRO
// compares but the protocols do not parse.
skbuff* napi_frags_skb(napi_context* n)
{
    skbuff* skb = n->frags_buffer;
    n->frags_buffer = nullptr;
    if (!skb)
        return nullptr;
    skb_reset_mac_header(skb);
    if (!pskb_may_pull(skb, ETH_HEADER_LEN)) {
        if (net_ratelimit())
            pr_warn("%s: dropping impossible skb from %s\n", "napi_frags_skb", n->dev->name);
        napi_reuse_skb(n, skb);
        return nullptr;
    }
    skb->hdr.proto = get_unaligned<u16>(skb->data + 12);
    skb_pull(skb, ETH_HEADER_LEN);
    gro_reset_offsets(skb);
    return skb;
}

// A frame that leaves GRO unmerged gets its link header classified as any received frame.
void napi_frags_finish_headers(skbuff* skb)
{
    skb_push(skb, ETH_HEADER_LEN);
    skb->hdr.proto = eth_type_trans(skb, skb->dev);
}

}  // namespace

gro_result napi_gro_frags(napi_context* n)
{
    skbuff* skb = napi_frags_skb(n);
    if (!skb)
        return GRO_DROP;
    skb->hdr.napi_id = n->napi_id;
    gro_result ret = dev_gro_receive(n, skb);
    switch (ret) {
    case GRO_NORMAL:
        napi_frags_finish_headers(skb);
        gro_normal_one(n, skb, 1);
        break;
    case GRO_HELD:
        napi_frags_finish_headers(skb);
        break;
    case GRO_DROP:
        napi_reuse_skb(n, skb);
        break;
    case GRO_MERGED_FREE:
        if (gro_cb(skb)->free == GRO_FREE_STOLEN_HEAD)
            kfree_skb_partial(skb, true);
        else
            napi_reuse_skb(n, skb);
        break;
    default:
        break;
    }
    return ret;
}

u16 __skb_gro_checksum_complete(skbuff* skb)
{
    gro_control_block* cb = gro_cb(skb);
    u32 wsum = skb_checksum(skb, cb->data_offset, int(skb_gro_len(skb)), 0);
    u16 sum = csum_fold(csum_add(cb->csum, wsum));
    if (!sum && skb->hdr.ip_summed == CSUM_COMPLETE && !skb->hdr.csum_complete_sw && net_ratelimit())
        netdev_rx_csum_fault(skb->dev, skb);
    cb->csum = wsum;
    cb->csum_valid = 1;
    return sum;
}

void napi_gro_flush(napi_context* n, bool flush_old)
{
    for (unsigned i = 0; i < GRO_BUCKETS; i++)
        if (n->gro_busy_buckets & (1u << i))
            gro_flush_bucket(n, i, flush_old);
}

}  // namespace varnu
