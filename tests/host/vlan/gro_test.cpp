// GRO through VLAN tags: a held packet with another tag leaves the flow, a tag whose inner
// type has no offload ends merging, and a stack of 15 tags stops it.
#include "vlan_fixture.h"

#include <varnu/napi.h>
#include <varnu/netdev_path.h>

namespace varnu::vlantest {
namespace {

class VlanGro : public VlanTest {
protected:
    static void SetUpTestSuite()
    {
        VlanTest::SetUpTestSuite();
        static bool registered;
        if (!registered) {
            ASSERT_EQ(vlan_offload_register(), 0);
            registered = true;
        }
    }

    // A buffer whose parse position is at its first tag: `tags` 802.1Q tags of id `vid`, the
    // innermost naming `inner`, then 20 bytes.
    static skbuff* tagged(unsigned tags, u16 vid, u16 inner)
    {
        skbuff* skb = alloc_skb(256, GFP_KERNEL);
        skb_reserve_room(skb, 32);
        for (unsigned i = 0; i < tags; i++) {
            u8* t = skb_put(skb, 4);
            put_unaligned_be16(vid, t);
            put_unaligned_be16(i + 1 < tags ? ETH_TYPE_8021Q : inner, t + 2);
        }
        memset(skb_put(skb, 20), 0, 20);
        memset(gro_cb(skb), 0, sizeof(gro_control_block));
        return skb;
    }
};

TEST_F(VlanGro, AHeldPacketWithAnotherTagLeavesTheFlow)
{
    list_head held;
    list_init(&held);
    skbuff* same = tagged(1, 5, 0x88b5);
    skbuff* other = tagged(1, 6, 0x88b5);
    for (skbuff* p : {same, other}) {
        gro_cb(p)->same_flow = 1;
        list_push_back(reinterpret_cast<list_head*>(p), &held);
    }
    skbuff* skb = tagged(1, 5, 0x88b5);
    EXPECT_EQ(vlan_offload_gro_merge(&held, skb), nullptr);
    EXPECT_EQ(gro_cb(same)->same_flow, 1);
    EXPECT_EQ(gro_cb(other)->same_flow, 0);
    EXPECT_EQ(gro_cb(skb)->flush, 1) << "no offload for the inner type: nothing to merge";
    for (skbuff* p : {same, other, skb}) {
        p->next = p->prev = nullptr;
        kfree_skb(p);
    }
}

TEST_F(VlanGro, FifteenNestedTagsStopMerging)
{
    list_head held;
    list_init(&held);
    skbuff* skb = tagged(20, 5, 0x88b5);
    EXPECT_EQ(vlan_offload_gro_merge(&held, skb), nullptr);
    EXPECT_EQ(gro_cb(skb)->nesting, 15);
    EXPECT_EQ(gro_cb(skb)->flush, 1);
    EXPECT_EQ(gro_cb(skb)->data_offset, 15 * 4) << "the fifteenth tag is the last one taken";
    kfree_skb(skb);
}

}  // namespace
}  // namespace varnu::vlantest
