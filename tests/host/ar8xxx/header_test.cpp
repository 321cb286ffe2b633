// The AR8216's two-byte frame header in VLAN mode: stripped on receive (with the VLAN id of
// an untagged source port's own VLAN put into a tag the switch added), added on transmit.
#include "ar8xxx_fixture.h"

#include <varnu/netdevice.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>

using namespace varnu;
using namespace varnu::test;

namespace {

class Ar8216Header : public Ar8xxxTest {
protected:
    net_device* dev = nullptr;

    void SetUp() override
    {
        Ar8xxxTest::SetUp();
        static bool caches;
        if (!caches) {
            skbuff_caches_init();
            caches = true;
        }
        attach(0x01);
        dev = static_cast<net_device*>(kzalloc(sizeof(net_device), GFP_KERNEL));
        ASSERT_NE(dev, nullptr);
        dev->switch_state = priv;
        // Port 2's own VLAN is entry 3, whose VLAN id is 0x234; port 4 sends tagged.
        priv->cfg.vlan = 1;
        priv->cfg.pvid[2] = 3;
        priv->cfg.vlan_id[3] = 0x234;
        priv->cfg.pvid[4] = 3;
        priv->cfg.vlan_tagged = 1u << 4;
    }
    void TearDown() override
    {
        kfree(dev);
        Ar8xxxTest::TearDown();
    }

    static skbuff* frame(const std::vector<uint8_t>& bytes, unsigned headroom = 16)
    {
        // Two bytes of tailroom hold a canary: nothing may write past the frame.
        skbuff* skb = alloc_skb(unsigned(bytes.size()) + headroom + 2, GFP_KERNEL);
        skb_reserve_room(skb, headroom);
        memcpy(skb_put(skb, unsigned(bytes.size())), bytes.data(), bytes.size());
        skb->tail[0] = skb->tail[1] = 0x5a;
        return skb;
    }
    static std::vector<uint8_t> bytes_of(const skbuff* skb) { return {skb->data, skb->data + skb->len}; }
};

// Header, two addresses, then a tag (priority 5 in the top bits, VLAN entry 3) or a type.
std::vector<uint8_t> tagged_from(uint8_t port, uint8_t tci_hi = 0xa0, uint8_t tci_lo = 0x03)
{
    std::vector<uint8_t> f = {uint8_t(0x80 | port), 0x00};
    for (int i = 0; i < 12; i++)
        f.push_back(uint8_t(i));
    f.insert(f.end(), {0x81, 0x00, tci_hi, tci_lo, 0x08, 0x00, 0x45});
    return f;
}

struct rx_case {
    const char* name;
    std::vector<uint8_t> in;
    bool vlan_mode;
    std::vector<uint8_t> out;
};

std::vector<rx_case> rx_cases()
{
    std::vector<uint8_t> untagged = {0x82, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x08, 0x00, 0x45};
    auto body = [](std::vector<uint8_t> f) { return std::vector<uint8_t>(f.begin() + 2, f.end()); };
    std::vector<uint8_t> fixed = body(tagged_from(2));
    fixed[14] = 0xa2;  // priority kept, VLAN id 0x234
    fixed[15] = 0x34;
    return {
        {"untagged_port_gets_its_vlan_id", tagged_from(2), true, fixed},
        {"tagged_port_keeps_the_tag", tagged_from(4), true, body(tagged_from(4))},
        {"no_tag_only_loses_the_header", untagged, true, body(untagged)},
        {"runt_only_loses_the_header", {0x82, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x81, 0x00}, true,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x81, 0x00}},
        {"no_vlan_mode_no_header", tagged_from(2), false, tagged_from(2)},
    };
}

TEST_F(Ar8216Header, ReceiveStripsTheHeader)
{
    for (const rx_case& c : rx_cases()) {
        priv->cfg.vlan = c.vlan_mode;
        skbuff* skb = frame(c.in);
        ar8216_header_strip_rx(dev, skb);
        EXPECT_EQ(bytes_of(skb), c.out) << c.name;
        EXPECT_EQ(skb->tail[0], 0x5a) << c.name;
        EXPECT_EQ(skb->tail[1], 0x5a) << c.name;
        kfree_skb(skb);
    }
}

TEST_F(Ar8216Header, TransmitPrependsTheHeaderInVlanModeOnly)
{
    const std::vector<uint8_t> eth = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x08, 0x00};
    std::vector<uint8_t> with_header = {0x10, 0x80};
    with_header.insert(with_header.end(), eth.begin(), eth.end());

    for (unsigned headroom : {16u, 1u, 0u}) {
        skbuff* skb = ar8216_header_add_tx(dev, frame(eth, headroom));
        ASSERT_NE(skb, nullptr) << headroom;
        EXPECT_EQ(bytes_of(skb), with_header) << "headroom " << headroom;
        kfree_skb(skb);
    }

    priv->cfg.vlan = 0;
    skbuff* plain = frame(eth);
    EXPECT_EQ(ar8216_header_add_tx(dev, plain), plain);
    EXPECT_EQ(bytes_of(plain), eth);
    kfree_skb(plain);

    // Without a switch the frame goes nowhere (and is freed: the leak check would see it).
    dev->switch_state = nullptr;
    EXPECT_EQ(ar8216_header_add_tx(dev, frame(eth)), nullptr);
}

TEST_F(Ar8216Header, TransmitOfACloneLeavesTheSharedHeadAlone)
{
    const std::vector<uint8_t> eth = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x08, 0x00};
    skbuff* original = frame(eth);
    // What a packet tap holds: a clone sharing the head, its headroom included.
    skbuff* clone = skb_clone(original, GFP_KERNEL);
    ASSERT_NE(clone, nullptr);
    uint8_t before[2] = {original->data[-2], original->data[-1]};

    skbuff* sent = ar8216_header_add_tx(dev, clone);
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->data[0], 0x10);
    EXPECT_EQ(original->data[-2], before[0]);
    EXPECT_EQ(original->data[-1], before[1]);
    EXPECT_NE(sent->head, original->head);
    kfree_skb(sent);
    kfree_skb(original);
}

}  // namespace
