// The buffer dump for the log: the record's geometry, offsets, offload and checksum state,
// then its bytes. Full dumps (head room and tail room, the fragment chain) are granted five
// times in a boot so that a fault that repeats cannot flood the log.
#include <net/sock.h>
#include <varnu/atomic.h>
#include <varnu/byteorder.h>
#include <varnu/hexdump.h>
#include <varnu/inet_utils.h>
#include <varnu/mm_types.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/skbuff.h>

namespace varnu {

namespace {

constexpr int FULL_DUMPS = 5;
constexpr u32 SHORT_DUMP_BYTES = 304;

// One budget for all callers; only take_full_dump changes it, and nothing refills it.
atomic_t full_dump_budget = {FULL_DUMPS};

// The budget never goes below zero, so "unless zero" is "while positive".
bool take_full_dump() { return atomic_fetch_add_unless(&full_dump_budget, -1, 0) != 0; }

// Prints one buffer and, in a full dump, calls itself for each chained one. The byte allowance in
// remaining is shared by the whole tree: linear bytes and fragments draw on it, head room and tail
// room do not.
void dump_one(const char* level, const skbuff* skb, bool full, u32* remaining)
{
    const skb_header_block& h = skb->hdr;
    const skbuff_shared_info* sh = skb_shinfo(skb);
    u32 headroom = skb_headroom(skb);
    u32 headlen = skb_headlen(skb);
    u32 tailroom = skb_tailroom(skb);
    bool has_mac = skb_mac_header_was_set(skb);
    bool has_trans = skb_transport_header_was_set(skb);
    int mac = has_mac ? int(h.mac_off) : -1;
    // A length is the distance between two offsets: a link header at 64 and a network header at 78
    // give 14. Unset headers print -1, because 0 could be a real offset.
    int mac_len = has_mac ? int(h.net_off) - int(h.mac_off) : -1;
    int net_len = has_trans ? int(h.trans_off) - int(h.net_off) : -1;
    int trans = has_trans ? int(h.trans_off) : -1;
    printk("%sskb len=%u headroom=%u headlen=%u tailroom=%u\n"
           "mac=(%d,%d) net=(%d,%d) trans=%d\n"
           "shinfo(txflags=%u nr_frags=%u gso(size=%hu type=%u segs=%hu))\n"
           "csum(0x%x ip_summed=%u complete_sw=%u valid=%u level=%u)\n"
           "hash(0x%x sw=%u l4=%u) proto=0x%04x pkttype=%u iif=%d\n",
           level, skb->len, headroom, headlen, tailroom, mac, mac_len, int(h.net_off), net_len, trans,
           unsigned(sh->txflags), unsigned(sh->nr_frags), sh->gso_size, sh->gso_type, sh->gso_segs, h.csum,
           unsigned(h.ip_summed), unsigned(h.csum_complete_sw), unsigned(h.csum_valid), unsigned(h.csum_level),
           h.hash, unsigned(h.hash_sw), unsigned(h.hash_l4), unsigned(be16_to_cpu(h.proto)), unsigned(h.pkttype),
           h.iif);
    if (skb->dev)
        printk("%sdev name=%s feat=%pNF\n", level, skb->dev->name, &skb->dev->features);
    if (skb->sk)
        printk("%ssk family=%hu type=%u proto=%u\n", level, skb->sk->sk_family, unsigned(skb->sk->sk_type),
               unsigned(skb->sk->sk_protocol));
    if (full && headroom)
        print_hex_dump(level, "skb headroom: ", DUMP_PREFIX_OFFSET, 16, 1, skb->head, headroom, false);
    u32 n = headlen < *remaining ? headlen : *remaining;
    print_hex_dump(level, "skb linear:   ", DUMP_PREFIX_OFFSET, 16, 1, skb->data, n, false);
    *remaining -= n;
    if (full && tailroom)
        print_hex_dump(level, "skb tailroom: ", DUMP_PREFIX_OFFSET, 16, 1, skb->tail, tailroom, false);
    for (unsigned i = 0; i < sh->nr_frags && *remaining; i++) {
        const skb_frag* f = &sh->frags[i];
        u32 size = f->frag_size < *remaining ? f->frag_size : *remaining;
        u32 off = f->frag_off;
        const page* p = f->frag_page;
        // Page by page: a compound fragment's pages need not be mapped together elsewhere.
        while (size) {
            // With 4096-byte pages, an offset of 5000 and 6000 bytes to print, the first round
            // takes page 1 from byte 904 and prints 3192 bytes; the second starts at offset 8192,
            // page 2, and prints the other 2808.
            const page* pg = p + off / PAGE_SIZE;
            u32 in_page = off % PAGE_SIZE;
            u32 part = PAGE_SIZE - in_page < size ? u32(PAGE_SIZE) - in_page : size;
            print_hex_dump(level, "skb frag:     ", DUMP_PREFIX_OFFSET, 16, 1,
                           static_cast<const u8*>(page_address(pg)) + in_page, part, false);
            off += part;
            size -= part;
            *remaining -= part;
        }
    }
    if (full && sh->frag_chain) {
        printk("skb fraglist:\n");
        // One grant from the budget covers the whole chain, so full is passed on without asking
        // take_full_dump again.
        for (const skbuff* c = sh->frag_chain; c; c = c->next)
            dump_one(level, c, true, remaining);
    }
}

}  // namespace

// Falls back to a short dump once the budget is spent; a caller that asks for a short one does not
// touch the budget. A short dump shows 304 bytes of a 1500-byte buffer, but all of a 200-byte one.
void skb_dump(const char* level, const skbuff* skb, bool full)
{
    bool full_dump = full && take_full_dump();
    u32 remaining = full_dump || skb->len < SHORT_DUMP_BYTES ? skb->len : SHORT_DUMP_BYTES;
    dump_one(level, skb, full_dump, &remaining);
}

void __skb_warn_lro_forwarding(const skbuff* skb)
{
    // The rate limit is needed because the condition can recur with every packet received.
    if (net_ratelimit())
        pr_warn("skbuff: %s: received packets cannot be forwarded while LRO is enabled\n",
                skb->dev ? skb->dev->name : "?");
}

}  // namespace varnu
