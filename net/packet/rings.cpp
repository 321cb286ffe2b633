// Packet socket rings: memory the process maps and shares with the receive handler. Formats
// 0 and 1 are rings of fixed frames, each owned by the kernel or the process through its
// status word; format 2 hands over whole blocks of variable frames, closed when full or when
// the retire timer finds the block idle.
//
// Frames are claimed and status words changed with interrupts off and the socket's
// callback lock held (the receive handler, the retire timer and poll all touch them); the
// copy into a claimed frame runs outside, tracked by the ownership bitmap (formats 0 and 1)
// or the fill count (format 2), which block retirement waits for.
#include "internal.h"

#include <asm/cacheflush.h>
#include <net/sock_filter.h>
#include <varnu/bitops.h>
#include <varnu/errno.h>
#include <varnu/etherdevice.h>
#include <varnu/gfp.h>
#include <varnu/jiffies.h>
#include <varnu/mm.h>
#include <varnu/mm_insert.h>
#include <varnu/mm_region.h>
#include <varnu/mm_types.h>
#include <varnu/mmzone.h>
#include <varnu/netdev_path.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/time64.h>
#include <varnu/timekeeping.h>
#include <varnu/vmalloc.h>

namespace varnu {

static_assert(sizeof(pkt_frame_hdr_v0) == 24);
static_assert(sizeof(pkt_frame_hdr_v1) == 32);
static_assert(sizeof(pkt_frame_hdr_v2) == 48);
static_assert(sizeof(pkt_block_desc) == 48);
static_assert(sizeof(pkt_ring_req) == 16 && sizeof(pkt_ring_req_v2) == 28);

namespace {

constexpr u32 PAGE_BYTES = 4096;
constexpr u32 align16(u32 x) { return (x + 15) & ~15u; }
constexpr u32 align8(u32 x) { return (x + 7) & ~7u; }

// The page that holds `p`: blocks are pages of the direct map or virtually contiguous memory.
page* ring_page(const void* p) { return is_vmalloc_addr(p) ? vmalloc_to_page(p) : virt_to_page(p); }

void flush_addr(const void* p) { flush_dcache_page(ring_page(p)); }

u8* ring_frame(const pkt_ring* rb, u32 i)
{
    return rb->block_vec[i / rb->frames_per_block] + (i % rb->frames_per_block) * rb->frame_size;
}

u32 frame_status(const pkt_sock* po, const u8* f)
{
    u32 st;
    memcpy(&st, f + (po->ring_version == PKT_RING_V2 ? 20 : 0), 4);
    return READ_ONCE(st);
}

void frame_set_status(const pkt_sock* po, u8* f, u32 st)
{
    memcpy(f + (po->ring_version == PKT_RING_V2 ? 20 : 0), &st, 4);
    flush_addr(f);
}

pkt_block_desc* block_desc(const pkt_block_core* bc, unsigned i)
{
    return reinterpret_cast<pkt_block_desc*>(bc->block_list[i]);
}

void stamp_now(pkt_sock* po, const skbuff* skb, u32* sec, u32* nsec, u32* bits)
{
    u64 ns;
    if ((po->ts_source & 0x40) && skb && skb_shinfo(skb)->hw_stamp) {
        ns = skb_shinfo(skb)->hw_stamp;
        *bits = FRAME_STAMP_RAW_HARDWARE;
    } else if (skb && skb->stamp) {
        ns = skb->stamp;
        *bits = FRAME_STAMP_SOFTWARE;
    } else {
        timespec64 ts;
        ktime_get_real_ts64(&ts);
        *sec = u32(ts.tv_sec);
        *nsec = u32(ts.tv_nsec);
        *bits = 0;
        return;
    }
    *sec = u32(ns / 1000000000u);
    *nsec = u32(ns % 1000000000u);
}

// The fields formats 1 and 2 share, VLAN tag included.
template <typename H>
void fill_vlan_hdr(H* hd, const skbuff* skb, u32 snaplen, u32 macoff, u32 netoff, u32 sec, u32 nsec, u32* status)
{
    const bool vlan = skb->hdr.vlan_tagged;
    hd->len = skb->len;
    hd->snaplen = snaplen;
    hd->mac = u16(macoff);
    hd->net = u16(netoff);
    hd->sec = sec;
    hd->nsec = nsec;
    hd->vlan_tci = vlan ? skb->hdr.vlan_tag : 0;
    hd->vlan_tpid = vlan ? be16_to_cpu(skb->hdr.vlan_tpid) : 0;
    if (vlan)
        *status |= FRAME_VLAN_PRESENT | FRAME_VLAN_PROTO_PRESENT;
}

// ---- format 2 blocks ----

void block_open(pkt_sock* po, pkt_block_core* bc)
{
    pkt_block_desc* d = block_desc(bc, bc->active_block);
    const u32 first = PKT_BLOCK_HDR_LEN + align8(bc->priv_size);
    d->seq_num = bc->next_seq++;
    d->num_pkts = 0;
    d->blk_len = first;
    d->offset_to_first_pkt = first;
    d->offset_to_priv = PKT_BLOCK_HDR_LEN;
    d->version = PKT_RING_V2;
    timespec64 ts;
    ktime_get_real_ts64(&ts);
    d->first_sec = u32(ts.tv_sec);
    d->first_nsec = u32(ts.tv_nsec);
    bc->block_start = reinterpret_cast<u8*>(d);
    bc->block_end = bc->block_start + bc->block_size;
    bc->next_offset = bc->last_packet = bc->block_start + first;
    bc->ring_frozen = 0;
    mod_timer(&bc->retire_timer, jiffies + bc->retire_jiffies);
    bc->last_active_block = bc->active_block;
    (void)po;
}

void block_retire(pkt_sock* po, pkt_block_core* bc, u32 status)
{
    pkt_block_desc* d = block_desc(bc, bc->active_block);
    if (d->block_status != FRAME_KERNEL)
        return;
    if (!(status & FRAME_BLOCK_TIMEOUT)) {
        while (atomic_read(&bc->fills_in_progress))
            cpu_relax();
    }
    if (d->num_pkts) {
        auto* last = reinterpret_cast<pkt_frame_hdr_v2*>(bc->last_packet);
        last->next_offset = 0;
        d->last_sec = last->sec;
        d->last_nsec = last->nsec;
    } else {
        timespec64 ts;
        ktime_get_real_ts64(&ts);
        d->last_sec = u32(ts.tv_sec);
        d->last_nsec = u32(ts.tv_nsec);
    }
    if (atomic_read(&po->drops))
        status |= FRAME_LOSING;
    for (u32 off = PAGE_BYTES; off < bc->block_size; off += PAGE_BYTES)
        flush_addr(bc->block_start + off);
    d->block_status = FRAME_USER | status;
    flush_addr(d);
    po->sk.sk_data_ready(&po->sk);
    bc->active_block = u16((bc->active_block + 1) % bc->block_count);
}

// Opens the active block if the process gave it back; freezes the ring otherwise.
bool block_dispatch(pkt_sock* po, pkt_block_core* bc)
{
    pkt_block_desc* d = block_desc(bc, bc->active_block);
    if (d->block_status & FRAME_USER) {
        if (!bc->ring_frozen)
            po->rx_stats.freezes++;
        bc->ring_frozen = 1;
        return false;
    }
    block_open(po, bc);
    return true;
}

u8* block_place(pkt_sock* po, pkt_block_core* bc, u32 len)
{
    if (bc->ring_frozen) {
        if (block_desc(bc, bc->active_block)->block_status & FRAME_USER)
            return nullptr;
        block_open(po, bc);
    }
    const u32 need = align8(len);
    if (bc->next_offset + need >= bc->block_end) {
        block_retire(po, bc, 0);
        if (!block_dispatch(po, bc))
            return nullptr;
    }
    u8* f = bc->next_offset;
    auto* h = reinterpret_cast<pkt_frame_hdr_v2*>(f);
    pkt_block_desc* d = block_desc(bc, bc->active_block);
    h->next_offset = need;
    bc->last_packet = f;
    bc->next_offset += need;
    d->blk_len += need;
    d->num_pkts++;
    atomic_inc(&bc->fills_in_progress);
    return f;
}

void retire_timer_fn(wheel_timer* t)
{
    pkt_block_core* bc = from_timer(t, &pkt_block_core::retire_timer);
    auto* po = reinterpret_cast<pkt_sock*>(reinterpret_cast<u8*>(bc) - offsetof(pkt_sock, rx_ring.block_core));
    spin_lock_irqsave_guard g(&po->sk.sk_callback_lock);
    if (bc->timer_stopping)
        return;
    if (bc->active_block != bc->last_active_block) {
        bc->last_active_block = bc->active_block;
        mod_timer(&bc->retire_timer, jiffies + bc->retire_jiffies);
        return;
    }
    if (!bc->ring_frozen) {
        if (!block_desc(bc, bc->active_block)->num_pkts) {
            mod_timer(&bc->retire_timer, jiffies + bc->retire_jiffies);
            return;
        }
        block_retire(po, bc, FRAME_BLOCK_TIMEOUT);
        if (!block_dispatch(po, bc))
            mod_timer(&bc->retire_timer, jiffies + bc->retire_jiffies);
        return;
    }
    if (block_desc(bc, bc->active_block)->block_status & FRAME_USER)
        mod_timer(&bc->retire_timer, jiffies + bc->retire_jiffies);
    else
        block_open(po, bc);
}

void block_core_init(pkt_sock* po, pkt_ring* rb, u8** blocks, const pkt_ring_req_v2* req)
{
    pkt_block_core* bc = &rb->block_core;
    memset(bc, 0, sizeof(*bc));
    bc->next_seq = 1;
    bc->block_list = blocks;
    bc->block_size = req->block_size;
    bc->block_count = req->block_nr;
    bc->block_hdrlen = u16(po->frame_hdrlen);
    bc->version = int(po->ring_version);
    po->rx_stats.freezes = 0;
    // Without a time-out of its own the block waits the time a gigabit link, or an unknown one,
    // needs at most to fill it: the slowest case, 8 ms.
    bc->retire_ms = u16(req->retire_blk_tov ? req->retire_blk_tov : 8);
    bc->retire_jiffies = __msecs_to_jiffies(bc->retire_ms);
    bc->priv_size = u16(req->sizeof_priv);
    bc->max_frame_len = req->block_size - (PKT_BLOCK_HDR_LEN + align8(req->sizeof_priv));
    bc->block_features = req->feature_req_word;
    timer_setup(&bc->retire_timer, retire_timer_fn, 0);
    block_open(po, bc);
}

// ---- set-up ----

// One zeroed block of 2^order pages: contiguous pages if the allocator has them without
// retrying, else virtually contiguous memory, else contiguous pages after reclaim. None of
// the three calls the OOM killer: a ring the machine cannot give is the caller's error, not
// a reason to kill. Contiguous blocks are compound, so that the mapping can insert each of
// their pages.
u8* block_alloc(u32 order)
{
    constexpr gfp_t base = GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN;
    if (unsigned long p = __get_free_pages(base | __GFP_COMP | __GFP_NORETRY, order))
        return reinterpret_cast<u8*>(p);
    if (void* v = __vmalloc(PAGE_BYTES << order, base | __GFP_RETRY_MAYFAIL, PAGE_KERNEL))
        return static_cast<u8*>(v);
    return reinterpret_cast<u8*>(__get_free_pages(base | __GFP_COMP | __GFP_RETRY_MAYFAIL, order));
}

void block_free(u8* block, u32 order)
{
    if (is_vmalloc_addr(block))
        vfree(block);
    else
        free_pages(reinterpret_cast<unsigned long>(block), order);
}

void free_blocks(u8** vec, u32 count, u32 order)
{
    if (!vec)
        return;
    for (u32 i = 0; i < count; i++)
        block_free(vec[i], order);
    kfree(vec);
}

// The blocks of a ring, or null: a ring larger than the machine's memory is refused at once
// (its pages are never reclaimed, so it could never be had), and a caller killed meanwhile
// stops the allocation. What was allocated is freed on the way out.
u8** alloc_blocks(u32 count, u32 order)
{
    if (count > 0x3fffffffu || (u64(count) << order) > totalram_pages())
        return nullptr;
    auto** vec = static_cast<u8**>(kcalloc(count, sizeof(u8*), GFP_KERNEL | __GFP_NOWARN));
    if (!vec)
        return nullptr;
    for (u32 i = 0; i < count; i++) {
        if (fatal_signal_pending(current) || !(vec[i] = block_alloc(order))) {
            free_blocks(vec, i, order);
            return nullptr;
        }
    }
    return vec;
}

u32 order_for(u32 size)
{
    u32 order = 0;
    while ((PAGE_BYTES << order) < size)
        order++;
    return order;
}

}  // namespace

bool packet_ring_exists(const pkt_sock* po) { return po->rx_ring.block_vec || po->tx_ring.block_vec; }

int pkt_ring_check_req(u32 version, u32 frame_hdrlen, u32 reserve, const pkt_ring_req_v2* req, bool tx_ring)
{
    if (!req->block_nr)
        return req->frame_nr ? -EINVAL : 0;
    if (s32(req->block_size) <= 0 || req->block_size % PAGE_BYTES)
        return -EINVAL;
    if (version == PKT_RING_V2 &&
        u64(req->block_size) < u64(PKT_BLOCK_HDR_LEN) + align8(req->sizeof_priv) + frame_hdrlen + reserve)
        return -EINVAL;
    if (version == PKT_RING_V2 && tx_ring && (req->retire_blk_tov || req->sizeof_priv || req->feature_req_word))
        return -EINVAL;
    // The block core counts blocks and the private area in 16 bits: a larger request would
    // leave blocks unused and frames placed inside the area the process keeps for itself.
    if (version == PKT_RING_V2 && !tx_ring && (req->block_nr > 0xffff || req->sizeof_priv > 0xffff))
        return -EINVAL;
    if (u64(req->frame_size) < u64(frame_hdrlen) + reserve || req->frame_size % PKT_FRAME_ALIGN)
        return -EINVAL;
    const u32 per_block = req->block_size / req->frame_size;
    if (per_block == 0)
        return -EINVAL;
    if (u64(per_block) * req->block_nr > 0xffffffffu || per_block * req->block_nr != req->frame_nr)
        return -EINVAL;
    return 0;
}

int pkt_ring_setup(pkt_sock* po, const pkt_ring_req_v2* req, bool closing, bool tx_ring)
{
    pkt_ring* rb = tx_ring ? &po->tx_ring : &po->rx_ring;
    sock* sk = &po->sk;
    if (!closing && atomic_read(&po->map_count))
        return -EBUSY;
    u8** blocks = nullptr;
    unsigned long* map = nullptr;
    u32 order = 0;
    if (req->block_nr) {
        if (rb->block_vec)
            return -EBUSY;
        po->frame_hdrlen = po->ring_version == PKT_RING_V2 ? PKT_HDRLEN_V2 : PKT_HDRLEN_V01;
        int err = pkt_ring_check_req(po->ring_version, po->frame_hdrlen, po->frame_reserve, req, tx_ring);
        if (err)
            return err;
        order = order_for(req->block_size);
        blocks = alloc_blocks(req->block_nr, order);
        if (!blocks)
            return -ENOMEM;
        if (!tx_ring && po->ring_version != PKT_RING_V2) {
            map = static_cast<unsigned long*>(
                kzalloc((req->frame_nr / (8 * sizeof(long)) + 1) * sizeof(unsigned long), GFP_KERNEL));
            if (!map) {
                free_blocks(blocks, req->block_nr, order);
                return -ENOMEM;
            }
        }
    } else if (req->frame_nr) {
        return -EINVAL;
    }

    // Unhook while the ring changes under the handler.
    spin_lock(&po->bind_lock);
    const bool was_hooked = po->hooked;
    const u16 num = po->bound_proto;
    if (was_hooked) {
        po->bound_proto = 0;
        packet_hook_unregister(po, false);
    }
    spin_unlock(&po->bind_lock);
    synchronize_net();

    int err = -EBUSY;
    const bool old_v2_rx = !tx_ring && rb->block_vec && po->ring_version == PKT_RING_V2;
    u32 old_count = rb->block_count, old_order = rb->block_order;
    u8** old_blocks = nullptr;
    unsigned long* old_map = nullptr;
    {
        mutex_guard m(&po->pg_vec_lock);
        if (closing || !atomic_read(&po->map_count)) {
            err = 0;
            if (old_v2_rx) {
                rb->block_core.timer_stopping = 1;
                del_timer_sync(&rb->block_core.retire_timer);
            }
            spin_lock_irqsave_guard g(&sk->sk_callback_lock);
            old_blocks = rb->block_vec;
            old_map = rb->owner_map;
            rb->block_vec = blocks;
            rb->owner_map = map;
            rb->frame_max = req->frame_nr ? req->frame_nr - 1 : 0;
            rb->ring_head = 0;
            rb->frame_size = req->frame_size;
            rb->frames_per_block = req->frame_size ? req->block_size / req->frame_size : 0;
            rb->block_order = order;
            rb->block_count = req->block_nr;
            rb->block_pages = req->block_size / PAGE_BYTES;
            if (!tx_ring)
                po->sock_hook.func = rb->block_vec ? tpacket_rcv : packet_rcv;
            skb_queue_purge(tx_ring ? &sk->sk_write_queue : &sk->sk_receive_queue);
            if (blocks && !tx_ring && po->ring_version == PKT_RING_V2) {
                g.unlock();
                block_core_init(po, rb, blocks, req);
            }
            if (atomic_read(&po->map_count))
                pr_err("packet_mmap: vma is busy: %d\n", atomic_read(&po->map_count));
        }
    }
    spin_lock(&po->bind_lock);
    if (was_hooked && !po->hooked) {
        po->bound_proto = num;
        packet_hook_register(po);
    }
    spin_unlock(&po->bind_lock);
    if (err) {
        free_blocks(blocks, req->block_nr, order);
        kfree(map);
        return err;
    }
    free_blocks(old_blocks, old_count, old_order);
    kfree(old_map);
    return 0;
}

// ---- receive ----

pkt_room packet_rcv_room(pkt_sock* po)
{
    pkt_ring* rb = &po->rx_ring;
    if (!rb->block_vec) {
        sock* sk = &po->sk;
        const int avail = sk->sk_rcvbuf - sk_rmem_alloc_get(sk);
        if (avail > sk->sk_rcvbuf / 4)
            return pkt_room::normal;
        return avail > 0 ? pkt_room::low : pkt_room::none;
    }
    if (po->ring_version == PKT_RING_V2) {
        pkt_block_core* bc = &rb->block_core;
        if (bc->ring_frozen)
            return pkt_room::none;
        const unsigned ahead = (bc->active_block + bc->block_count / 4) % bc->block_count;
        if (!(block_desc(bc, ahead)->block_status & FRAME_USER))
            return pkt_room::normal;
        return block_desc(bc, bc->active_block)->block_status & FRAME_USER ? pkt_room::none : pkt_room::low;
    }
    const u32 count = rb->frame_max + 1;
    const u32 ahead = (rb->ring_head + count / 4) % count;
    if (frame_status(po, ring_frame(rb, ahead)) == FRAME_KERNEL)
        return pkt_room::normal;
    return frame_status(po, ring_frame(rb, rb->ring_head)) == FRAME_KERNEL ? pkt_room::low : pkt_room::none;
}

bool packet_rx_ring_readable(pkt_sock* po)
{
    spin_lock_irqsave_guard g(&po->sk.sk_callback_lock);
    pkt_ring* rb = &po->rx_ring;
    if (!rb->block_vec)
        return false;
    if (po->ring_version == PKT_RING_V2) {
        pkt_block_core* bc = &rb->block_core;
        const unsigned prev = bc->active_block ? bc->active_block - 1 : bc->block_count - 1;
        return block_desc(bc, prev)->block_status & FRAME_USER;
    }
    const u32 prev = rb->ring_head ? rb->ring_head - 1 : rb->frame_max;
    return frame_status(po, ring_frame(rb, prev)) & FRAME_USER;
}

int tpacket_rcv(skbuff* skb, net_device* dev, packet_handler* pt, net_device* orig_dev)
{
    auto* po = static_cast<pkt_sock*>(pt->owner_socket);
    sock* sk = &po->sk;
    pkt_ring* rb = &po->rx_ring;
    pkt_rx_prep prep;
    const bool shared = skb_shared(skb);
    skbuff* copy = nullptr;
    if (!packet_rx_prepare(po, skb, dev, &prep)) {
        if (shared)
            packet_rx_restore(skb, &prep);
        kfree_skb(skb);
        return 0;
    }
    u32 status = FRAME_USER;
    if (skb->hdr.ip_summed == CSUM_PARTIAL)
        status |= FRAME_CSUM_PENDING;
    else if (skb->hdr.pkttype != PKT_OUTGOING && skb_csum_unnecessary(skb))
        status |= FRAME_CSUM_GOOD;
    u32 snaplen = prep.snaplen;
    u32 macoff, netoff;
    u8* h = nullptr;
    u32 idx = 0;
    const u32 hdrlen = po->frame_hdrlen;
    if (sk->sk_type == SOCK_DGRAM) {
        macoff = netoff = align16(hdrlen) + 16 + po->frame_reserve;
    } else {
        const u32 maclen = u32(skb_network_offset(skb));
        netoff = align16(hdrlen + (maclen < 16 ? 16 : maclen)) + po->frame_reserve;
        if (po->vnet_hdr)
            netoff += sizeof(pkt_vnet_hdr);
        macoff = netoff - maclen;
    }
    if (netoff > 0xffff)
        goto drop_count;
    if (po->ring_version != PKT_RING_V2) {
        if (macoff + snaplen > rb->frame_size) {
            if (po->copy_thresh && sk_rmem_alloc_get(sk) < sk->sk_rcvbuf) {
                copy = shared ? skb_clone(skb, GFP_ATOMIC) : skb_get(skb);
                if (copy)
                    skb_set_owner_r(copy, sk);
            }
            snaplen = s32(rb->frame_size - macoff) < 0 ? 0 : rb->frame_size - macoff;
        }
    } else if (macoff + snaplen > rb->block_core.max_frame_len) {
        const u32 clamped = s32(rb->block_core.max_frame_len - macoff) < 0 ? 0 : rb->block_core.max_frame_len - macoff;
        static bool warned;
        if (!warned) {
            warned = true;
            pr_err("tpacket_rcv: packet too big, clamped from %u to %u. macoff=%u\n", snaplen, clamped, macoff);
        }
        snaplen = clamped;
        if (!snaplen)
            macoff = rb->block_core.max_frame_len;
    }

    {
        spin_lock_irqsave_guard g(&sk->sk_callback_lock);
        if (po->ring_version != PKT_RING_V2) {
            idx = rb->ring_head;
            h = ring_frame(rb, idx);
            if (frame_status(po, h) != FRAME_KERNEL || test_bit(idx, rb->owner_map)) {
                h = nullptr;
            } else {
                set_bit(idx, rb->owner_map);
                rb->ring_head = idx == rb->frame_max ? 0 : idx + 1;
                if (atomic_read(&po->drops))
                    status |= FRAME_LOSING;
            }
        } else {
            h = block_place(po, &rb->block_core, macoff + snaplen);
        }
        if (!h) {
            atomic_inc(&po->drops);
            g.unlock();
            sk->sk_data_ready(sk);
            kfree_skb(copy);
            goto drop;
        }
        po->rx_stats.packets++;
        if (copy) {
            status |= FRAME_COPIED;
            sock_note_drop_count(sk, copy);
            skb_queue_tail(&sk->sk_receive_queue, copy);
            copy = nullptr;
        }
    }

    if (skb_copy_bits(skb, 0, h + macoff, int(snaplen)))
        memset(h + macoff, 0, snaplen);
    {
        u32 sec, nsec, tsbits;
        stamp_now(po, skb, &sec, &nsec, &tsbits);
        status |= tsbits;
        switch (po->ring_version) {
        case PKT_RING_V0: {
            auto* hd = reinterpret_cast<pkt_frame_hdr_v0*>(h);
            hd->len = skb->len;
            hd->snaplen = snaplen;
            hd->mac = u16(macoff);
            hd->net = u16(netoff);
            hd->sec = sec;
            hd->usec = nsec / 1000;
            break;
        }
        case PKT_RING_V1:
            fill_vlan_hdr(reinterpret_cast<pkt_frame_hdr_v1*>(h), skb, snaplen, macoff, netoff, sec, nsec, &status);
            break;
        default: {
            auto* hd = reinterpret_cast<pkt_frame_hdr_v2*>(h);
            fill_vlan_hdr(hd, skb, snaplen, macoff, netoff, sec, nsec, &status);
            hd->padding = 0;
            memset(hd->padding2, 0, sizeof(hd->padding2));
            hd->rxhash = (rb->block_core.block_features & PKT_V2_FEATURE_RXHASH) ? skb->hdr.hash : 0;
            hd->status = status;
            break;
        }
        }
        auto* sll = reinterpret_cast<sockaddr_ll*>(h + align16(hdrlen - sizeof(sockaddr_ll)));
        memset(sll, 0, sizeof(*sll));
        packet_fill_ll(sll, skb, dev, orig_dev, po->want_origdev);
    }
    if (po->ring_version != PKT_RING_V2) {
        for (u32 off = 0; off < macoff + snaplen; off += PAGE_BYTES)
            flush_addr(h + off);
        flush_addr(h + macoff + snaplen - 1);
        spin_lock_irqsave_guard g(&sk->sk_callback_lock);
        frame_set_status(po, h, status);
        clear_bit(idx, rb->owner_map);
        g.unlock();
        sk->sk_data_ready(sk);
    } else {
        atomic_dec(&rb->block_core.fills_in_progress);
    }
    if (shared)
        packet_rx_restore(skb, &prep);
    consume_skb(skb);
    return 0;
drop_count:
    atomic_inc(&po->drops);
drop:
    if (shared)
        packet_rx_restore(skb, &prep);
    kfree_skb(skb);
    return 0;
}

// ---- the transmit ring ----

bool packet_tx_ring_writable(pkt_sock* po)
{
    pkt_ring* rb = &po->tx_ring;
    return rb->block_vec && frame_status(po, ring_frame(rb, rb->ring_head)) == FRAME_FREE;
}

namespace {

// The length a process wrote into a transmit frame, and the link and network offsets.
void tx_frame_fields(const pkt_sock* po, const u8* f, u32* len, u16* mac, u16* net, u32* next)
{
    *next = 0;
    if (po->ring_version == PKT_RING_V2) {
        auto* h = reinterpret_cast<const pkt_frame_hdr_v2*>(f);
        *len = h->len, *mac = h->mac, *net = h->net, *next = h->next_offset;
    } else {
        auto* h = reinterpret_cast<const pkt_frame_hdr_v1*>(f);  // formats 0 and 1 agree here
        *len = h->len, *mac = h->mac, *net = h->net;
    }
}

// One frame into a buffer: the buffer, or null with *err set (the frame is malformed).
skbuff* tx_frame_build(pkt_sock* po, net_device* dev, const u8* f, u16 proto, const u8* addr, u32 size_max,
                       int* err)
{
    sock* sk = &po->sk;
    pkt_ring* rb = &po->tx_ring;
    u32 len, next;
    u16 mac, net;
    tx_frame_fields(po, f, &len, &mac, &net, &next);
    if (next) {
        static bool warned;
        if (!warned) {
            warned = true;
            pr_warn("variable sized slot not supported\n");
        }
        *err = -EINVAL;
        return nullptr;
    }
    if (len > size_max) {
        pr_err("packet size is too long (%d > %d)\n", int(len), int(size_max));
        *err = -EMSGSIZE;
        return nullptr;
    }
    u32 off = po->frame_hdrlen - sizeof(sockaddr_ll);
    if (po->tx_has_off) {
        const u32 at = sk->sk_type == SOCK_DGRAM ? net : mac;
        if (at < off || at > rb->frame_size - len) {
            *err = -EINVAL;
            return nullptr;
        }
        off = at;
    }
    const u8* data = f + off;
    int e = packet_check_raw_tx(po, dev, data, len, 0);
    if (e) {
        *err = e;
        return nullptr;
    }
    skbuff* skb = packet_alloc_tx(po, dev, len, proto, addr, err);
    if (!skb)
        return nullptr;
    memcpy(skb_put(skb, len), data, len);
    packet_set_tx_meta(po, skb, dev, proto);
    skb_set_owner_w(skb, sk);
    return skb;
}

void tx_advance(pkt_ring* rb) { rb->ring_head = rb->ring_head == rb->frame_max ? 0 : rb->ring_head + 1; }

}  // namespace

// The ring sender. Each frame's bytes are copied into the buffer that is sent, so a frame is
// the process's again as soon as the device has the buffer: it goes from send request to
// sending to free within the call, and nothing stays pending for release to wait on.
int tpacket_snd(pkt_sock* po, msg_header* msg)
{
    mutex_guard m(&po->pg_vec_lock);
    pkt_ring* rb = &po->tx_ring;
    if (!rb->block_vec)
        return -EBUSY;
    net_device* dev;
    u16 proto;
    const u8* addr;
    int err = packet_send_target(po, msg, &dev, &proto, &addr);
    if (err)
        return err;
    const unsigned reserve = po->sk.sk_type == SOCK_RAW ? dev->hard_header_len : 0;
    u32 size_max = rb->frame_size - (po->frame_hdrlen - sizeof(sockaddr_ll));
    if (size_max > dev->mtu + reserve + 4)
        size_max = dev->mtu + reserve + 4;
    int total = 0;
    for (u32 tries = 0; tries <= rb->frame_max; tries++) {
        u8* f = ring_frame(rb, rb->ring_head);
        if (frame_status(po, f) != FRAME_SEND_REQUEST)
            break;
        int ferr = 0;
        skbuff* skb = tx_frame_build(po, dev, f, proto, addr, size_max, &ferr);
        if (!skb) {
            if (ferr == -ENOBUFS) {
                err = ferr;
                break;
            }
            if (po->tx_loss) {
                frame_set_status(po, f, FRAME_FREE);
                tx_advance(rb);
                continue;
            }
            frame_set_status(po, f, FRAME_BAD_FORMAT);
            err = ferr;
            break;
        }
        const u32 len = skb->len;
        frame_set_status(po, f, FRAME_SENDING);
        int rc = po->xmit(skb);
        if (rc > 0 && rc != NET_XMIT_CN)
            rc = -ENOBUFS;
        frame_set_status(po, f, FRAME_FREE);
        tx_advance(rb);
        if (rc < 0) {
            err = rc;
            break;
        }
        total += int(len);
    }
    dev_ref_put(dev);
    if (err && (total == 0 || err != -ENOBUFS))
        return err;
    return total;
}

// ---- mapping ----

namespace {

void packet_mm_open(vm_area_struct* vma)
{
    auto* po = static_cast<pkt_sock*>(vma->vm_private_data);
    atomic_inc(&po->map_count);
}

void packet_mm_close(vm_area_struct* vma)
{
    auto* po = static_cast<pkt_sock*>(vma->vm_private_data);
    atomic_dec(&po->map_count);
}

const vm_operations packet_mmap_ops = {
    .open = packet_mm_open,
    .close = packet_mm_close,
};

}  // namespace

int packet_mmap(filp*, socket* so, vm_area_struct* vma)
{
    pkt_sock* po = pkt_sk(so->sk);
    if (vma->vm_pgoff)
        return -EINVAL;
    mutex_guard m(&po->pg_vec_lock);
    u64 expected = 0;
    pkt_ring* const rings[2] = {&po->rx_ring, &po->tx_ring};
    for (pkt_ring* rb : rings)
        if (rb->block_vec)
            expected += u64(rb->block_count) * rb->block_pages * PAGE_BYTES;
    if (!expected || vma->vm_end - vma->vm_start != expected)
        return -EINVAL;
    unsigned long at = vma->vm_start;
    for (pkt_ring* rb : rings) {
        if (!rb->block_vec)
            continue;
        for (u32 b = 0; b < rb->block_count; b++) {
            for (u32 p = 0; p < rb->block_pages; p++) {
                int err = vm_insert_page(vma, at, ring_page(rb->block_vec[b] + p * PAGE_BYTES));
                if (err)
                    return err;
                at += PAGE_BYTES;
            }
        }
    }
    atomic_inc(&po->map_count);
    vma->vm_private_data = po;
    vma->vm_ops = &packet_mmap_ops;
    return 0;
}

}  // namespace varnu
