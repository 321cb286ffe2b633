// Socket buffers on the running e500 (big-endian, 32-bit): the record caches are up after
// boot, checksums over a buffer give the known answer of a real IPv4 header however its
// bytes are spread over head and fragments, a clone shares the head until it goes, software
// segmentation cuts a GSO buffer into MSS pieces whose sums match their payloads, address
// texts parse into network order, and everything freed gives its pages back.
#include <varnu/byteorder.h>
#include <varnu/checksum.h>
#include <varnu/err.h>
#include <varnu/inet_utils.h>
#include <varnu/ktl/initializer_list.h>
#include <varnu/mm_types.h>
#include <varnu/mmzone.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>

#include "../../../net/core/skbuff_internal.h"
#include "../ktest.h"

namespace varnu::ktest {

namespace {

// An IPv4 header (UDP, 192.168.0.1 -> 192.168.0.199) whose checksum is 0xb861.
const u8 ip_header[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                          0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};

void checksums_have_the_known_answer()
{
    KTEST_EXPECT(skbuff_head_cache && skbuff_fclone_cache && skbuff_ext_cache);
    for (unsigned split : {20u, 9u, 10u, 0u}) {
        skbuff* skb = alloc_skb(64, GFP_KERNEL);
        page* p = alloc_page(GFP_KERNEL);
        if (!KTEST_EXPECT(skb && p))
            return;
        memcpy(skb_put(skb, split), ip_header, split);
        memcpy(static_cast<u8*>(page_address(p)) + 1, ip_header + split, 20 - split);
        if (split < 20)
            skb_add_rx_frag(skb, 0, p, 1, int(20 - split), 4096);
        else
            __free_page(p);
        KTEST_EXPECT(skb->len == 20);
        KTEST_EXPECT(csum_fold(skb_checksum(skb, 0, 20, 0)) == 0xb861);
        u8 copy[20];
        KTEST_EXPECT(csum_fold(skb_copy_and_csum_bits(skb, 0, copy, 20, 0)) == 0xb861);
        KTEST_EXPECT(memcmp(copy, ip_header, 20) == 0);

        // Rewriting the destination keeps the header checksum true.
        u8 hdr[20];
        memcpy(hdr, ip_header, 20);
        put_unaligned_be16(0xb861, hdr + 10);
        u32 from, to = cpu_to_be32(0x0a000005);
        memcpy(&from, hdr + 16, 4);
        skb->hdr.ip_summed = CSUM_NONE;
        inet_proto_csum_replace4(reinterpret_cast<u16*>(hdr + 10), skb, from, to, false);
        memcpy(hdr + 16, &to, 4);
        KTEST_EXPECT(csum_fold(csum_partial(hdr, 20, 0)) == 0);
        kfree_skb(skb);
    }
}

void clone_shares_the_head()
{
    skbuff* skb = alloc_skb_fclone(256, GFP_KERNEL);
    if (!KTEST_EXPECT(skb))
        return;
    skb_reserve_room(skb, 32);
    memcpy(skb_put(skb, 20), ip_header, 20);
    skbuff* c = skb_clone(skb, GFP_ATOMIC);
    KTEST_EXPECT(c && c->head == skb->head && skb_cloned(skb));
    KTEST_EXPECT(atomic_read(&skb_shinfo(skb)->data_refs) == 2);
    // Writing through the clone first gives it a head of its own.
    KTEST_EXPECT(c && pskb_expand_head(c, 0, 0, GFP_ATOMIC) == 0);
    if (c) {
        c->data[0] = 0x46;
        KTEST_EXPECT(skb->data[0] == 0x45);
    }
    kfree_skb(skb);
    kfree_skb(c);
}

void segmentation_cuts_mss_pieces()
{
    constexpr u32 HDRS = 54, PAYLOAD = 3000, MSS = 1000;
    page* p = alloc_pages(GFP_KERNEL, 0);
    skbuff* head = alloc_skb(128 + HDRS, GFP_KERNEL);
    if (!KTEST_EXPECT(p && head))
        return;
    skb_reserve_room(head, 128);
    u8* h = skb_put(head, HDRS);
    memset(h, 0, HDRS);
    h[12] = 0x08;
    memcpy(h + 14, ip_header, 20);
    h[34 + 12] = 0x50;
    skb_reset_mac_header(head);
    head->hdr.proto = cpu_to_be16(0x0800);
    head->link_hdr_len = 14;
    head->hdr.net_off = u16(head->hdr.mac_off + 14);
    head->hdr.trans_off = u16(head->hdr.mac_off + 34);
    u8* payload = static_cast<u8*>(page_address(p));
    for (u32 i = 0; i < PAYLOAD; i++)
        payload[i] = u8(i * 13 + 1);
    skb_add_rx_frag(head, 0, p, 0, int(PAYLOAD), 4096);
    skb_pull(head, HDRS);
    skb_shinfo(head)->gso_size = MSS;
    skb_shinfo(head)->gso_type = GSO_TCPV4;
    skb_gso_cb(head)->mac_offset = head->hdr.mac_off;

    for (u64 features : {u64(0), DEV_FEAT_SG | DEV_FEAT_IP_CSUM}) {
        skbuff* segs = skb_segment(head, features);
        if (!KTEST_EXPECT(!IS_ERR(segs)))
            return;
        unsigned n = 0;
        for (skbuff* s = segs; s; s = s->next, n++) {
            KTEST_EXPECT(s->len == HDRS + MSS);
            u8 hdr[HDRS];
            KTEST_EXPECT(skb_copy_bits(s, 0, hdr, int(HDRS)) == 0 && memcmp(hdr, h, HDRS) == 0);
            u16 want = csum_fold(csum_partial(payload + n * MSS, MSS, 0));
            KTEST_EXPECT(csum_fold(skb_checksum(s, int(HDRS), int(MSS), 0)) == want);
            if (!features)
                KTEST_EXPECT(csum_fold(skb_gso_cb(s)->csum) == want && s->hdr.ip_summed == CSUM_NONE);
            else
                KTEST_EXPECT(skb_shinfo(s)->nr_frags == 1);
        }
        KTEST_EXPECT(n == 3);
        if (features)
            KTEST_EXPECT(page_count(p) == 4);  // the head and three segments share the page
        kfree_skb_list(segs);
        KTEST_EXPECT(page_count(p) == 1);
        skb_pull(head, HDRS);  // segmentation leaves the headers pushed back onto the head
    }
    kfree_skb(head);
}

void addresses_parse_into_network_order()
{
    u8 a4[4];
    KTEST_EXPECT(in4_pton("192.168.0.199", -1, a4, -1, nullptr) == 1);
    KTEST_EXPECT(a4[0] == 0xc0 && a4[3] == 0xc7);
    KTEST_EXPECT(in_aton("192.168.0.199") == 0xc0a800c7u);  // network order is this processor's
    u8 a6[16];
    KTEST_EXPECT(in6_pton("fe80::1:2", -1, a6, -1, nullptr) == 1);
    KTEST_EXPECT(a6[0] == 0xfe && a6[1] == 0x80 && a6[13] == 1 && a6[15] == 2);
    union {
        sockaddr sa;
        sockaddr_in in;
    } a;
    KTEST_EXPECT(inet_pton_with_scope(nullptr, 2, "10.0.0.1", "8080", &a.sa) == 0);
    KTEST_EXPECT(a.in.sin_port == 8080 && a.in.sin_addr.s_addr == 0x0a000001u);
}

}  // namespace

extern const test_case skb_cases[] = {
    {"skb checksums known answer", checksums_have_the_known_answer},
    {"skb clone shares the head", clone_shares_the_head},
    {"skb segmentation", segmentation_cuts_mss_pieces},
    {"address texts", addresses_parse_into_network_order},
};
extern const unsigned skb_case_count = ARRAY_SIZE(skb_cases);

}  // namespace varnu::ktest
