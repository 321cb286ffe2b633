// Receive steering: a frame whose tag names a VLAN device becomes that device's, with the
// ingress priority, the packet type for the device's own address, the tag back in the data
// when the device asks for it, and the device's counters; any other frame is left alone.
#include "vlan_fixture.h"

namespace varnu::vlantest {
namespace {

// This differs from the lower device's address, which ends in 01, so a frame sent to it is not for
// the lower device.
constexpr u8 VLAN_MAC[6] = {0x02, 0, 0, 0, 0, 0x55};

class VlanSteer : public VlanOnLower {
protected:

    // A received frame as the device layer has it: the tag moved to the tag fields, the data
    // past the Ethernet header.
    skbuff* rx_frame(u16 tci, const u8* dst, unsigned pkttype = PKT_HOST, u16 proto = CTAG)
    {
        // The 64 bytes of headroom leave space in front of the frame for a tag to be put back.
        skbuff* skb = alloc_skb(256, GFP_KERNEL);
        skb_reserve_room(skb, 64);
        u8* eh = skb_put(skb, 14 + 20);
        memcpy(eh, dst, 6);
        const u8 src[6] = {0x02, 0, 0, 0, 0, 0x77};
        memcpy(eh + 6, src, 6);
        put_unaligned_be16(ETH_TYPE_IPV4, eh + 12);
        // The payload counts from 0 to 19, so a test can see whether it has moved or been
        // overwritten.
        for (int i = 0; i < 20; i++)
            eh[14 + i] = u8(i);
        skb->dev = low;
        // The MAC header position is recorded before the pull. After it, data points at the
        // payload while the addresses can still be reached through the MAC header.
        skb_reset_mac_header(skb);
        skb_pull(skb, 14);
        skb_reset_network_header(skb);
        skb->link_hdr_len = 14;
        skb->hdr.proto = cpu_to_be16(ETH_TYPE_IPV4);
        skb->hdr.pkttype = u8(pkttype);
        skb->hdr.vlan_tagged = 1;
        skb->hdr.vlan_tpid = proto;
        skb->hdr.vlan_tag = tci;
        return skb;
    }

    // True means the frame now belongs to a VLAN device. On false the caller still owns the buffer
    // unless the pointer has become null, which means it was dropped. The pointer may also come
    // back naming a different buffer.
    static bool steer(skbuff** pskb)
    {
        rcu_read_lock();
        bool r = vlan_steer_rx(pskb);
        rcu_read_unlock();
        return r;
    }

    vlan_dev_counters counters() const { return *per_cpu_ptr(vlan_dev_state_of(vdev)->counters, 0); }
};

TEST_F(VlanSteer, AFrameForNoVlanDeviceIsLeftToTheReceivePath)
{
    // The device is up, so the misses below are due to the id or the protocol and not to a closed
    // device.
    open(vdev);
    struct {
        const char* name;
        u16 tci;
        u16 proto;
    } cases[] = {
        {"another id", 6, CTAG},
        {"the id under the other protocol", 5, STAG},
    };
    for (auto& c : cases) {
        skbuff* skb = rx_frame(c.tci, low->dev_addr, PKT_HOST, c.proto);
        skbuff* orig = skb;
        EXPECT_FALSE(steer(&skb)) << c.name;
        ASSERT_EQ(skb, orig) << c.name;
        EXPECT_EQ(skb->dev, low) << c.name;
        EXPECT_TRUE(skb->hdr.vlan_tagged) << c.name;
        kfree_skb(skb);
    }
    EXPECT_EQ(counters().rx_packets, 0u);
}

TEST_F(VlanSteer, AFrameForADeviceThatIsDownIsDropped)
{
    // The fixture leaves the VLAN device down and this case never opens it. The frame matches its
    // id all the same, so it is dropped and not left to the lower device.
    skbuff* skb = rx_frame(5, low->dev_addr);
    EXPECT_FALSE(steer(&skb));
    EXPECT_EQ(skb, nullptr);
}

TEST_F(VlanSteer, ADeliveredFrameTakesTheIngressPriorityAndIsCounted)
{
    rtnl_lock();
    vlan_ingress_map_set(vdev, 5, 3);
    rtnl_unlock();
    open(vdev);
    // The tag is 0x6005: priority 3 in the top three bits and id 5 below. The ingress map set
    // above turns priority 3 into 5.
    skbuff* skb = rx_frame(u16(3 << 13 | 5), low->dev_addr);
    // The Ethernet header has been pulled, so this is 20 bytes and the two frames add up to 40 in
    // rx_bytes.
    unsigned len = skb->len;
    ASSERT_TRUE(steer(&skb));
    EXPECT_EQ(skb->dev, vdev);
    EXPECT_EQ(skb->hdr.priority, 5u);
    EXPECT_FALSE(skb->hdr.vlan_tagged);
    EXPECT_EQ(skb->data - skb_mac_header(skb), 14) << "the default keeps the tag out of the data";
    kfree_skb(skb);

    // The destination is still a unicast address, so the multicast count follows the packet type
    // and not the address.
    skb = rx_frame(u16(1 << 13 | 5), low->dev_addr, PKT_MULTICAST);
    ASSERT_TRUE(steer(&skb));
    EXPECT_EQ(skb->hdr.priority, 0u) << "tag priority 1 has no mapping";
    kfree_skb(skb);
    vlan_dev_counters c = counters();
    EXPECT_EQ(c.rx_packets, 2u);
    EXPECT_EQ(c.rx_bytes, 2u * len);
    EXPECT_EQ(c.rx_multicast, 1u);
}

TEST_F(VlanSteer, AFrameForTheVlanDevicesOwnAddressIsForThisHost)
{
    memcpy(vdev->dev_addr, VLAN_MAC, 6);
    vdev->addr_assign_type = ADDR_ASSIGN_SET;
    open(vdev);
    const u8 other[6] = {0x02, 0, 0, 0, 0, 0x66};
    struct {
        const u8* dst;
        unsigned want;
    } cases[] = {{VLAN_MAC, PKT_HOST}, {other, PKT_OTHERHOST}};
    for (auto& c : cases) {
        // Both frames arrive marked as meant for another host, as the lower device would see them.
        // Only the one sent to the VLAN device's address changes, but both are delivered.
        skbuff* skb = rx_frame(5, c.dst, PKT_OTHERHOST);
        ASSERT_TRUE(steer(&skb));
        EXPECT_EQ(skb->hdr.pkttype, c.want);
        kfree_skb(skb);
    }
}

TEST_F(VlanSteer, WithoutReorderHeaderTheTagIsPutBackAfterTheAddresses)
{
    rtnl_lock();
    // A value of 0 with this mask clears the flag, which is set on a new device.
    ASSERT_EQ(vlan_flags_change(vdev, 0, VLAN_FLAG_REORDER_HDR), 0);
    rtnl_unlock();
    open(vdev);
    skbuff* skb = rx_frame(u16(2 << 13 | 5), low->dev_addr);
    ASSERT_TRUE(steer(&skb));
    ASSERT_NE(skb, nullptr);
    const u8* mac = skb_mac_header(skb);
    // The 4-byte tag brings the header from 14 to 18 bytes: addresses in 0 to 11, the tag protocol
    // at 12, the tag control 0x4005 at 14 and the original type at 16.
    EXPECT_EQ(skb->data - mac, 18);
    EXPECT_EQ(skb->link_hdr_len, 18);
    EXPECT_EQ(memcmp(mac, low->dev_addr, 6), 0) << "destination kept";
    EXPECT_EQ(mac[11], 0x77) << "source kept";
    EXPECT_EQ(get_unaligned_be16(mac + 12), 0x8100);
    EXPECT_EQ(get_unaligned_be16(mac + 14), 2 << 13 | 5);
    EXPECT_EQ(get_unaligned_be16(mac + 16), ETH_TYPE_IPV4);
    EXPECT_EQ(skb->data[0], 0) << "the payload starts where it did";
    EXPECT_EQ(skb->data[19], 19);
    kfree_skb(skb);
}

TEST_F(VlanSteer, ASharedBufferIsClonedBeforeItChanges)
{
    open(vdev);
    skbuff* skb = rx_frame(5, low->dev_addr);
    // skb_get takes a second reference to the same buffer, which makes it shared. After steering,
    // the two pointers name different buffers and each has to be freed.
    skbuff* other = skb_get(skb);
    ASSERT_TRUE(steer(&skb));
    EXPECT_NE(skb, other);
    EXPECT_EQ(skb->dev, vdev);
    EXPECT_EQ(other->dev, low) << "the other holder's view is untouched";
    EXPECT_TRUE(other->hdr.vlan_tagged);
    kfree_skb(skb);
    kfree_skb(other);
}

}  // namespace
}  // namespace varnu::vlantest
