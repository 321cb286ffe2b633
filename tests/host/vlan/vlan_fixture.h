// The VLAN devices' host fixture: the device core's fixture (netdev_fixture.h) with the VLAN
// subsystem started once per run, lower devices whose driver records the ids programmed into
// its filter and the frames it is given, and VLAN devices made through the ioctl or directly.
// Every case unregisters what it made; the fixture's teardown checks that only "lo" is left
// and nothing leaked.
#pragma once

#include "../netdev/netdev_fixture.h"
#include "../seq_text.h"

#include <string>
#include <vector>

#include <uapi/varnu/if_vlan.h>
#include <varnu/etherdevice.h>
#include <varnu/proc_fs.h>
#include <varnu/if_vlan.h>

#include "../../../fs/proc/internal.h"
#include "../../../net/8021q/vlan.h"

namespace varnu::vlantest {

using netdevtest::NetdevTest;

// What the lower devices' driver saw; reset by every case.
struct lower_log {
    std::vector<std::pair<u16, u16>> added, killed;  // (protocol in host order, id)
    int fail_add_after = -1;                         // refuse the add after this many succeeded
    std::vector<std::vector<u8>> frames;
    std::vector<u16> frame_tags;  // the tag control of a frame the driver got out of band
};
inline lower_log lower_seen;

inline constexpr u16 CTAG = cpu_to_be16(ETH_TYPE_8021Q);
inline constexpr u16 STAG = cpu_to_be16(ETH_TYPE_8021AD_VLAN);

class VlanTest : public NetdevTest {
protected:
    static void SetUpTestSuite()
    {
        NetdevTest::SetUpTestSuite();
        static bool started;
        if (!started) {
            // The namespace's /proc/net directory, which the VLAN files live in.
            proc_tree_init();
            if (!init_net.proc_net)
                ASSERT_EQ(proc_net_namespace_init(&init_net), 0);
            ASSERT_EQ(vlan_subsys_init(), 0);
            started = true;
        }
    }

    void SetUp() override
    {
        NetdevTest::SetUp();
        // The baseline once the start-up's deferred frees have run (NetdevTest::SetUp ran them).
        live_before = host::alloc_live;
        lower_seen = {};
        vlan_netns_of(&init_net)->name_type = VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD;
        drv.ops.vlan_rx_add_vid = [](net_device*, u16 proto, u16 vid) {
            if (lower_seen.fail_add_after == 0)
                return -EIO;
            if (lower_seen.fail_add_after > 0)
                lower_seen.fail_add_after--;
            lower_seen.added.emplace_back(be16_to_cpu(proto), vid);
            return 0;
        };
        drv.ops.vlan_rx_kill_vid = [](net_device*, u16 proto, u16 vid) {
            lower_seen.killed.emplace_back(be16_to_cpu(proto), vid);
            return 0;
        };
        drv.ops.start_xmit = [](skbuff* skb, net_device*) {
            lower_seen.frames.emplace_back(skb->data, skb->data + skb->len);
            lower_seen.frame_tags.push_back(skb->hdr.vlan_tagged ? skb->hdr.vlan_tag : 0xffff);
            kfree_skb(skb);
            return DEV_XMIT_SENT;
        };
    }

    // A registered lower device with address 02:00:00:00:00:<n>, up when `up`.
    net_device* lower(const char* name, u8 n, u64 features = 0, bool up = true)
    {
        net_device* dev = make_dev(name);
        dev->features |= features;
        dev->header_ops = &eth_header_ops;
        dev->private_flags |= DEV_PRIV_NO_QUEUE;
        const u8 mac[6] = {0x02, 0, 0, 0, 0, n};
        memcpy(dev->dev_addr, mac, 6);
        rtnl_lock();
        EXPECT_EQ(register_netdevice(dev), 0);
        if (up)
            EXPECT_EQ(dev_open(dev, nullptr), 0);
        rtnl_unlock();
        return dev;
    }

    static int vlan_ioctl(vlan_ioctl_request* req) { return vlan_ioctl_dispatch(&init_net, req); }

    static vlan_ioctl_request request(int cmd, const char* dev1)
    {
        vlan_ioctl_request r{};
        r.cmd = cmd;
        (void)strscpy(r.device1, dev1, sizeof(r.device1));
        return r;
    }

    // A VLAN device made through the ioctl: the device, or null when the ioctl failed.
    static net_device* ioctl_add(const char* lower_name, int vid, int* err = nullptr)
    {
        vlan_ioctl_request r = request(VLAN_CMD_ADD, lower_name);
        r.u.vid = vid;
        int e = vlan_ioctl(&r);
        if (err)
            *err = e;
        if (e)
            return nullptr;
        std::string name = std::string(lower_name) + "." + std::to_string(vid);
        return __dev_get_by_name(&init_net, name.c_str());
    }

    // A VLAN device of any protocol, made and attached as the link type does.
    static net_device* attach(net_device* low, u16 proto, u16 vid, int* err = nullptr)
    {
        net_device* dev = alloc_netdev(sizeof(vlan_dev_state), "vl%d", NAME_ASSIGN_ENUM, vlan_ndev_setup);
        dev->namespace_ = &init_net;
        dev->mtu = low->mtu;
        vlan_dev_state_init(dev, low, proto, vid);
        rtnl_lock();
        int e = vlan_dev_attach(dev, nullptr);
        rtnl_unlock();
        if (err)
            *err = e;
        if (e) {
            free_netdev(dev);
            return nullptr;
        }
        return dev;
    }

    static void detach(net_device* vdev)
    {
        rtnl_lock();
        vlan_dev_detach(vdev, nullptr);
        rtnl_unlock();
    }

    static void open(net_device* dev)
    {
        rtnl_lock();
        EXPECT_EQ(dev_open(dev, nullptr), 0) << dev->name;
        rtnl_unlock();
    }

    static const vlan_lower_info* info_of(const net_device* dev) { return dev->vlan_info; }
};

// A lower device "low0" (up) with the VLAN device low0.5 made through the ioctl (down).
class VlanOnLower : public VlanTest {
protected:
    net_device* low = nullptr;
    net_device* vdev = nullptr;

    void SetUp() override
    {
        VlanTest::SetUp();
        low = lower("low0", 1);
        vdev = ioctl_add("low0", 5);
        ASSERT_NE(vdev, nullptr);
    }
    void TearDown() override
    {
        if (vdev)
            detach(vdev);
        drop(low);
        VlanTest::TearDown();
    }
};

}  // namespace varnu::vlantest
