// The IPsec receive chains on the running board: ESP is in the IPv4 and IPv6 protocol tables
// exactly while its chain has entries, the entry of higher priority is asked first, and a
// packet every entry declines is freed.
#include "../ktest.h"

#include <net/ipv6.h>
#include <net/protocol.h>
#include <net/xfrm_rcv.h>
#include <uapi/varnu/in.h>
#include <varnu/errno.h>
#include <varnu/skbuff.h>

namespace varnu::ktest {

namespace {

// Tags of the first four take() calls, in call order. The counter runs on past four, so surplus
// calls show up in it without a write beyond the array.
unsigned order[4];
unsigned calls;

template <unsigned TAG, int ANSWER>
int take(skbuff* skb)
{
    if (calls < 4)
        order[calls] = TAG;
    calls++;
    // -EINVAL declines the packet, which stays with the chain for the next entry; with any other
    // answer the handler has consumed it and must free it here.
    if (ANSWER != -EINVAL)
        kfree_skb(skb);
    return ANSWER;
}
int input4(skbuff* skb, int, u32, int)
{
    kfree_skb(skb);
    return 0;
}
int cb(skbuff*, int) { return 0; }
int err4(skbuff*, u32) { return -1; }
int err6(skbuff*, inet6_rcv_cb*, u8, u8, int, u32) { return -1; }

// 64 bytes of headroom plus 48 of data fit the 128 allocated. Nothing is pulled, so the network
// and transport headers share one offset. Null when allocation fails.
skbuff* esp_packet()
{
    skbuff* skb = alloc_skb(128, GFP_KERNEL);
    if (skb) {
        skb_reserve_room(skb, 64);
        skb_reset_network_header(skb);
        u8* d = skb_put(skb, 48);
        for (unsigned i = 0; i < 48; i++)
            d[i] = u8(i);
        skb_reset_transport_header(skb);
    }
    return skb;
}

void esp_chains_follow_the_protocol_tables()
{
    // The last field is the priority. The lower one registers first, so the expected order 2, 1
    // can't come from registration order. These entries live on the stack and must leave their
    // chains before the function returns.
    xfrm4_protocol low = {take<1, -EINVAL>, input4, cb, err4, nullptr, 1};
    xfrm4_protocol high = {take<2, -EINVAL>, input4, cb, err4, nullptr, 2};
    xfrm6_protocol v6 = {take<3, 0>, cb, err6, nullptr, 0};
    KTEST_EXPECT(!inet_protos[IPPROTO_ESP] && !inet6_protos[IPPROTO_ESP]);
    KTEST_EXPECT(xfrm4_protocol_register(&low, IPPROTO_ESP) == 0);
    KTEST_EXPECT(xfrm4_protocol_register(&high, IPPROTO_ESP) == 0);
    // A duplicate that slipped in would also break the count of two calls below.
    KTEST_EXPECT(xfrm4_protocol_register(&high, IPPROTO_ESP) == -EEXIST);
    KTEST_EXPECT(xfrm6_protocol_register(&v6, IPPROTO_ESP) == 0);
    const inet_protocol* esp4 = inet_protos[IPPROTO_ESP];
    const inet6_protocol* esp6 = inet6_protos[IPPROTO_ESP];
    if (KTEST_EXPECT(esp4 && esp6)) {
        calls = 0;
        skbuff* skb = esp_packet();
        if (KTEST_EXPECT(skb))
            KTEST_EXPECT(esp4->handler(skb) == 0);  // both decline: freed
        KTEST_EXPECT(calls == 2 && order[0] == 2 && order[1] == 1);
        calls = 0;
        skb = esp_packet();
        if (KTEST_EXPECT(skb))
            KTEST_EXPECT(esp6->rcv_handler(skb) == 0);
        KTEST_EXPECT(calls == 1 && order[0] == 3);
    }
    // One IPv4 entry remains after this, so the table slot must still hold the same handler;
    // removing the last entry empties it.
    KTEST_EXPECT(xfrm4_protocol_deregister(&high, IPPROTO_ESP) == 0);
    KTEST_EXPECT(inet_protos[IPPROTO_ESP] == esp4);
    KTEST_EXPECT(xfrm4_protocol_deregister(&low, IPPROTO_ESP) == 0);
    KTEST_EXPECT(xfrm6_protocol_deregister(&v6, IPPROTO_ESP) == 0);
    KTEST_EXPECT(!inet_protos[IPPROTO_ESP] && !inet6_protos[IPPROTO_ESP]);
}

}  // namespace

extern const test_case xfrm_rcv_cases[] = {
    {"xfrm receive chains: ESP is in the IPv4 and IPv6 tables while its chains have entries",
     esp_chains_follow_the_protocol_tables},
};
extern const unsigned xfrm_rcv_case_count = ARRAY_SIZE(xfrm_rcv_cases);

}  // namespace varnu::ktest
