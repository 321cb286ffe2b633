// A cable for host tests whose devices' drivers keep what they are given to send: a device
// brought up, the bytes of the frames taken off its driver, and a frame handed to a device's
// receive path as its driver would hand it.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include <varnu/etherdevice.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>

namespace varnu::netdevtest {

// Opens a registered device under RTNL.
inline net_device* open_device(net_device* dev)
{
    rtnl_lock();
    int err = dev_open(dev, nullptr);
    rtnl_unlock();
    EXPECT_EQ(err, 0);
    return dev;
}

// The bytes of each frame in `sent`, which are freed and forgotten.
inline std::vector<std::vector<u8>> take_frames(std::vector<skbuff*>& sent)
{
    std::vector<skbuff*> frames;
    frames.swap(sent);
    std::vector<std::vector<u8>> out;
    for (skbuff* skb : frames) {
        std::vector<u8> bytes(skb->len);
        EXPECT_EQ(skb_copy_bits(skb, 0, bytes.data(), int(skb->len)), 0);
        kfree_skb(skb);
        out.push_back(std::move(bytes));
    }
    return out;
}

// Hands an Ethernet frame to `dev`'s receive path.
inline void receive_frame(net_device* dev, const std::vector<u8>& frame)
{
    skbuff* skb = alloc_skb(unsigned(frame.size()) + 64, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    skb_reserve_room(skb, 32);
    memcpy(skb_put(skb, unsigned(frame.size())), frame.data(), frame.size());
    skb->dev = dev;
    skb->hdr.proto = eth_type_trans(skb, dev);
    (void)netif_receive_skb(skb);
}

}  // namespace varnu::netdevtest
