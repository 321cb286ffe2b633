// The "vlan" link type's validation, creation and link information, and the text of
// /proc/net/vlan/config and of a VLAN device's file.
#include "vlan_fixture.h"

#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <uapi/varnu/if_link.h>

namespace varnu::vlantest {
namespace {

// Attributes laid out as a message carries them; tb-style indexes point into the buffer.
struct attrs {
    // The alignment lets attribute headers be written straight into the buffer, and the zero fill
    // leaves padding bytes zero. put() does not check for space, so all attributes of one message
    // together must fit in 512 bytes.
    alignas(4) u8 buf[512] = {};
    int len = 0;
    // attr_len holds the header and payload without padding, while len moves on by the rounded
    // size so that the next header is aligned. With a 4-byte header a u16 gives attr_len 6 and
    // moves len by 8.
    nla_header* put(int type, const void* data, int size)
    {
        auto* a = reinterpret_cast<nla_header*>(buf + len);
        a->attr_type = u16(type);
        a->attr_len = u16(NLA_HEADER_SIZE + size);
        memcpy(nla_payload(a), data, size_t(size));
        len += nla_round(a->attr_len);
        return a;
    }
    // The bytes are stored as they are, so a caller whose attribute is in network order passes it
    // already converted.
    template <typename T>
    nla_header* put(int type, T v) { return put(type, &v, sizeof(v)); }
};

// The tables are indexed by attribute type, hence the + 1, and a null entry means the attribute is
// absent. They point into store, so a request must not be copied once it has been filled.
struct link_request {
    attrs store;
    nla_header* tb[LINK_ATTR_MAX + 1] = {};
    nla_header* data[VLAN_LINK_ATTR_MAX + 1] = {};
};

int validate(link_request& r, nl_ext_ack* ack) { return vlan_link_ops.validate(r.tb, r.data, ack); }

using VlanLinkType = VlanTest;

// Rows with a null message are accepted ones: they expect error 0 and an ack that was never
// written to.
TEST_F(VlanLinkType, ValidationNamesTheFirstBadProperty)
{
    struct {
        const char* name;
        int id;
        int proto;  // host order, or -1 for none
        u32 flags, mask;
        const char* msg;
        int err;
    } cases[] = {
        {"802.1ad id 100", 100, 0x88a8, 0, 0, nullptr, 0},
        {"id 4095", 4095, -1, 0, 0, "8021q: Invalid VLAN id", -ERANGE},
        {"another protocol", 1, 0x0800, 0, 0, "8021q: Invalid VLAN protocol", -EPROTONOSUPPORT},
        {"unknown flag", 1, -1, 0x20, 0x20, "8021q: Invalid VLAN flags", -EINVAL},
        {"unknown flag outside the mask", 1, -1, 0x20, 0, nullptr, 0},
    };
    for (auto& c : cases) {
        // A new request for each row keeps an attribute of an earlier row, such as the protocol,
        // from showing up in a row that leaves it out.
        link_request r;
        r.data[VLAN_LINK_ATTR_ID] = r.store.put(VLAN_LINK_ATTR_ID, u16(c.id));
        if (c.proto >= 0)
            r.data[VLAN_LINK_ATTR_PROTOCOL] = r.store.put(VLAN_LINK_ATTR_PROTOCOL, cpu_to_be16(u16(c.proto)));
        // The mask decides which flag bits count: 0x20 is refused with mask 0x20 and ignored with
        // mask 0.
        vlan_link_flags f = {c.flags, c.mask};
        r.data[VLAN_LINK_ATTR_FLAGS] = r.store.put(VLAN_LINK_ATTR_FLAGS, f);
        nl_ext_ack ack{};
        EXPECT_EQ(validate(r, &ack), c.err) << c.name;
        if (c.msg)
            EXPECT_STREQ(ack.msg, c.msg) << c.name;
        else
            EXPECT_EQ(ack.msg, nullptr) << c.name;
    }

    // Here the property table itself is null, unlike the other requests, which pass a table of
    // null entries. The ack is null too, so validation must not write a message without checking
    // for it.
    link_request none;
    EXPECT_EQ(vlan_link_ops.validate(none.tb, nullptr, nullptr), -EINVAL) << "no properties, no ack: the error alone";
    link_request addr;
    // The lowest bit of the first byte marks a group address, which a device cannot have as its
    // own.
    const u8 multicast[6] = {0x01, 0, 0, 0, 0, 1};
    addr.tb[LINK_ATTR_ADDRESS] = addr.store.put(LINK_ATTR_ADDRESS, multicast, 6);
    nl_ext_ack ack{};
    EXPECT_EQ(validate(addr, &ack), -EADDRNOTAVAIL);
    EXPECT_STREQ(ack.msg, "8021q: Invalid link address");
    link_request short_map;
    // A map attribute nests further attributes: the finished bytes of inner are copied in as its
    // payload.
    attrs inner;
    inner.put(VLAN_MAP_ATTR_MAPPING, u32(1));  // 4 bytes, a mapping needs 8
    short_map.data[VLAN_LINK_ATTR_EGRESS_MAP] = short_map.store.put(VLAN_LINK_ATTR_EGRESS_MAP, inner.buf, inner.len);
    // Only the sign of the error is checked here. The ack still holds the address message from
    // above, so the next line also shows that it was replaced.
    EXPECT_LT(validate(short_map, &ack), 0);
    EXPECT_STREQ(ack.msg, "8021q: Invalid egress QOS map");
}

// These requests fail in new_link and not in validate, which is not called here. Each row has
// exactly one thing wrong.
TEST_F(VlanLinkType, CreationNeedsAnIdAndAnExistingLink)
{
    net_device* low = lower("eth0", 1);
    struct {
        const char* name;
        bool id;
        int link;
        const char* msg;
        int err;
    } cases[] = {
        {"no id", false, low->ifindex, "8021q: VLAN id not specified", -EINVAL},
        {"no link", true, 0, "8021q: link not specified", -EINVAL},
        {"no such link", true, 999, "8021q: link does not exist", -ENODEV},
    };
    for (auto& c : cases) {
        link_request r;
        if (c.id)
            r.data[VLAN_LINK_ATTR_ID] = r.store.put(VLAN_LINK_ATTR_ID, u16(9));
        // A link of 0 in the table means that the attribute is left out, while 999 is sent but
        // matches no device.
        if (c.link)
            r.tb[LINK_ATTR_LINK] = r.store.put(LINK_ATTR_LINK, u32(c.link));
        net_device* dev = alloc_netdev(sizeof(vlan_dev_state), "vl%d", NAME_ASSIGN_ENUM, vlan_ndev_setup);
        dev->namespace_ = &init_net;
        nl_ext_ack ack{};
        rtnl_lock();
        EXPECT_EQ(vlan_link_ops.new_link(&init_net, dev, r.tb, r.data, &ack), c.err) << c.name;
        rtnl_unlock();
        EXPECT_STREQ(ack.msg, c.msg);
        // A failed new_link leaves the device unregistered and still owned by the caller, so it is
        // freed directly.
        free_netdev(dev);
    }
    drop(low);
}

TEST_F(VlanLinkType, TheLinkInformationCarriesTheMapsThatAreSet)
{
    net_device* low = lower("eth0", 1);
    link_request r;
    r.data[VLAN_LINK_ATTR_ID] = r.store.put(VLAN_LINK_ATTR_ID, u16(100));
    // STAG is already in network order, which is how this attribute travels, so it is not
    // converted here or when it is read back below.
    r.data[VLAN_LINK_ATTR_PROTOCOL] = r.store.put(VLAN_LINK_ATTR_PROTOCOL, STAG);
    r.tb[LINK_ATTR_LINK] = r.store.put(LINK_ATTR_LINK, u32(low->ifindex));
    attrs ingress;
    ingress.put(VLAN_MAP_ATTR_MAPPING, vlan_map_mapping{3, 5});
    r.data[VLAN_LINK_ATTR_INGRESS_MAP] = r.store.put(VLAN_LINK_ATTR_INGRESS_MAP, ingress.buf, ingress.len);
    ASSERT_EQ(validate(r, nullptr), 0);
    net_device* dev = alloc_netdev(sizeof(vlan_dev_state), "vl%d", NAME_ASSIGN_ENUM, vlan_ndev_setup);
    dev->namespace_ = &init_net;
    // new_link registers the device, which needs the RTNL lock. After success the device must be
    // removed with detach() and no longer with free_netdev().
    rtnl_lock();
    ASSERT_EQ(vlan_link_ops.new_link(&init_net, dev, r.tb, r.data, nullptr), 0);
    rtnl_unlock();
    EXPECT_EQ(dev->mtu, low->mtu) << "without an MTU the device takes the limit";
    EXPECT_EQ(vlan_dev_vlan_proto(dev), STAG);

    skbuff* skb = alloc_skb(512, GFP_KERNEL);
    ASSERT_EQ(vlan_link_ops.fill_data(skb, dev), 0);
    // data_size is the room reserved for fill_data, so it may be too large but never smaller than
    // what is written.
    EXPECT_LE(skb->len, vlan_link_ops.data_size(dev));
    nla_header* tb[VLAN_LINK_ATTR_MAX + 1] = {};
    // The buffer holds bare attributes with no message header in front, so parsing starts at its
    // first byte.
    ASSERT_EQ(__nla_parse(tb, VLAN_LINK_ATTR_MAX, reinterpret_cast<nla_header*>(skb->data), int(skb->len), nullptr,
                          NLV_LIBERAL, nullptr), 0);
    ASSERT_TRUE(tb[VLAN_LINK_ATTR_ID] && tb[VLAN_LINK_ATTR_PROTOCOL] && tb[VLAN_LINK_ATTR_FLAGS]);
    EXPECT_EQ(nla_read_u16(tb[VLAN_LINK_ATTR_ID]), 100);
    EXPECT_EQ(nla_read_u16(tb[VLAN_LINK_ATTR_PROTOCOL]), STAG);
    EXPECT_EQ(tb[VLAN_LINK_ATTR_EGRESS_MAP], nullptr) << "no egress mapping, no egress map";
    ASSERT_NE(tb[VLAN_LINK_ATTR_INGRESS_MAP], nullptr);
    nla_header* m = tb[VLAN_LINK_ATTR_INGRESS_MAP];
    // One nested attribute is a 4-byte header and two u32 values, so the payload is 12 bytes. A
    // second mapping would make it longer.
    ASSERT_EQ(nla_payload_len(m), nla_size_with(8)) << "one mapping";
    vlan_map_mapping got;
    // The inner nla_payload gives the nested attribute and the outer one steps past its header to
    // the mapping.
    memcpy(&got, nla_payload(static_cast<nla_header*>(nla_payload(m))), sizeof(got));
    EXPECT_EQ(got.from, 3u);
    EXPECT_EQ(got.to, 5u);
    kfree_skb(skb);
    detach(dev);
    drop(low);
}

using VlanProc = VlanTest;

// The state names the namespace whose devices are listed. It lives on the stack, which is enough
// because the whole text is produced before the call returns.
std::string config_text()
{
    struct {
        net_namespace* net;
    } state{&init_net};
    return test::seq_text(vlan_config_seq_ops, &state);
}

TEST_F(VlanProc, ConfigListsTheNamespacesVlanDevices)
{
    // The second line depends on the namespace's name type, which the fixture resets before each
    // case. With no VLAN devices these two lines are the whole file.
    const std::string header = "VLAN Dev name\t | VLAN ID\nName-Type: VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD\n";
    EXPECT_EQ(config_text(), header);
    net_device* low = lower("eth0", 1);
    net_device* a = ioctl_add("eth0", 5);
    net_device* b = ioctl_add("eth0", 300);
    ASSERT_TRUE(a && b);
    // Names are padded to 15 columns, but ids are not padded: both 5 and 300 are followed by two
    // spaces. The devices appear in the order they were made.
    EXPECT_EQ(config_text(), header + "eth0.5         | 5  | eth0\neth0.300       | 300  | eth0\n");
    EXPECT_NE(vlan_dev_state_of(a)->proc_entry, nullptr) << "each device has its own file";
    detach(b);
    detach(a);
    drop(low);
}

TEST_F(VlanProc, ADeviceFileShowsItsCountersAndMaps)
{
    net_device* low = lower("eth0", 1);
    net_device* vdev = ioctl_add("eth0", 5);
    ASSERT_NE(vdev, nullptr);
    rtnl_lock();
    // The arguments are the priority to store and then the tag priority, so this shows up as 1:4
    // below. The egress call takes the frame's priority first and shows up as 2:3.
    vlan_ingress_map_set(vdev, 4, 1);
    ASSERT_EQ(vlan_egress_map_set(vdev, 2, 3), 0);
    rtnl_unlock();
    // The counter is written directly, so a known number appears without sending any frames.
    per_cpu_ptr(vlan_dev_state_of(vdev)->counters, 0)->rx_packets = 12;
    char buf[2048] = {};
    // A hand-made seq_file lets the show function run without opening the file. The device is
    // passed in private_, and count gives the length of the text.
    seq_file m{};
    m.buf = buf;
    m.size = sizeof(buf);
    m.private_ = vdev;
    ASSERT_EQ(vlan_dev_proc_show(&m, nullptr), 0);
    std::string text(buf, m.count);
    char first[128];
    // The private flags depend on how the device was set up, so the expected line is built from
    // the device's own value.
    snprintf(first, sizeof(first), "eth0.5  VID: 5\t REORDER_HDR: 1  dev->priv_flags: %hx\n",
             u16(vdev->private_flags));
    EXPECT_EQ(text.substr(0, strlen(first)), first);
    EXPECT_NE(text.find("         total frames received           12\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n\n      total frames transmitted            0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Device: eth0\nINGRESS priority mappings: 0:0  1:4  2:0  3:0  4:0  5:0  6:0 7:0\n"),
              std::string::npos) << text;
    EXPECT_NE(text.find(" EGRESS priority mappings: 2:3 \n"), std::string::npos) << text;
    detach(vdev);
    drop(low);
}

}  // namespace
}  // namespace varnu::vlantest
