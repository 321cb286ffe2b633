// Bridge attributes over routing netlink as user space sends them. Every input gets a fresh
// bridge "fzbr0" with one port "fzp0"; the first byte picks the request and the rest is the
// attribute stream inside its nest:
//   0: RTM_NEWLINK of a new bridge, the bytes as the link-type data (LINK_INFO_DATA);
//   1: RTM_NEWLINK changing fzbr0, the same;
//   2: RTM_NEWLINK changing the port fzp0, the bytes as its port data (LINK_INFO_SLAVE_DATA);
//   3: bridge set-link (family 7) on the port, the bytes as a nested protocol-info attribute;
//   4: bridge set-link on the port, the bytes as the VLAN request;
//   5: bridge delete-link on the bridge, the bytes as the VLAN request;
//   6: bridge set-link on the port with the raw bytes after the link header.
// Whatever the bytes, the answers must be well framed, and the bridge, its port and "lo" must
// come through; everything is deleted after each input.
#include "route_socket_fuzz.h"

#include "../../net/bridge/br_private.h"

#include <net/net_start.h>
#include <net/rtnetlink.h>
#include <uapi/varnu/bridge_netlink.h>
#include <uapi/varnu/if_link.h>
#include <uapi/varnu/rtnetlink.h>
#include <varnu/etherdevice.h>

using namespace varnu;

namespace {

socket* route_sock;

bool start()
{
    if (!route_fuzz::boot())
        return false;
    if (br_module_init())
        return false;
    route_sock = route_fuzz::open_socket(4343);
    return route_sock != nullptr;
}

net_device* port_dev;

// The bridge and its port for one input.
bool make_bridge()
{
    if (br_bridge_create(&init_net, "fzbr0"))
        return false;
    port_dev = alloc_netdev(0, "fzp0", NAME_ASSIGN_USER, route_fuzz::drop_ether_setup);
    if (!port_dev)
        return false;
    port_dev->namespace_ = &init_net;
    const u8 mac[6] = {0x02, 0, 0, 0, 0x42, 1};
    memcpy(port_dev->dev_addr, mac, 6);
    rtnl_lock();
    int err = register_netdevice(port_dev);
    net_device* br = __dev_get_by_name(&init_net, "fzbr0");
    if (!err)
        err = br_port_enslave(br, port_dev, nullptr);
    rtnl_unlock();
    return err == 0;
}

void delete_all()
{
    rtnl_lock();
    for (bool again = true; again;) {
        again = false;
        for (net_device* d : list_entries(&init_net.dev_base_head, &net_device::namespace_link))
            if (netif_is_bridge_master(d)) {
                br_bridge_destroy(d, nullptr);
                again = true;
                break;
            }
    }
    unregister_netdevice(port_dev);
    rtnl_unlock();
    free_netdev(port_dev);
    port_dev = nullptr;
}

// A request: link header, then attributes; nests opened and closed in order.
struct builder {
    std::vector<u8> b;
    std::vector<size_t> nests;

    builder(u16 type, u16 flags, u8 family, int index)
    {
        nlmsg_header h{};
        h.msg_type = type;
        h.msg_flags = u16(flags | varnu::NLM_F_REQUEST | varnu::NLM_F_ACK);
        h.msg_seq = 1;
        put(&h, sizeof(h));
        rtnl_link_header ifm{};
        ifm.family = family;
        ifm.index = index;
        put(&ifm, sizeof(ifm));
    }
    void put(const void* p, size_t n)
    {
        const u8* c = static_cast<const u8*>(p);
        b.insert(b.end(), c, c + n);
        while (b.size() % 4)
            b.push_back(0);
    }
    void attr(u16 type, const void* p, size_t n)
    {
        nla_header a{u16(4 + n), type};
        b.insert(b.end(), reinterpret_cast<u8*>(&a), reinterpret_cast<u8*>(&a) + 4);
        put(p, n);
    }
    void open(u16 type)
    {
        nests.push_back(b.size());
        nla_header a{4, u16(type | NLA_F_NESTED)};
        b.insert(b.end(), reinterpret_cast<u8*>(&a), reinterpret_cast<u8*>(&a) + 4);
    }
    void close()
    {
        size_t at = nests.back();
        nests.pop_back();
        u16 len = u16(b.size() - at);
        memcpy(&b[at], &len, 2);
    }
    std::vector<u8> done()
    {
        u32 len = u32(b.size());
        memcpy(&b[0], &len, 4);
        return b;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = start();
    if (!ready)
        abort();
    if (size < 1 || size > 4096)
        return 0;
    if (!make_bridge())
        abort();
    const u8 mode = data[0] % 7;
    const u8* body = data + 1;
    const size_t len = size - 1;
    rtnl_lock();
    const int br_index = __dev_get_by_name(&init_net, "fzbr0")->ifindex;
    rtnl_unlock();
    const int port_index = port_dev->ifindex;

    builder m = mode == 0   ? builder(RTM_NEWLINK, varnu::NLM_F_CREATE | varnu::NLM_F_EXCL, 0, 0)
                : mode <= 2 ? builder(RTM_NEWLINK, 0, 0, mode == 1 ? br_index : port_index)
                : mode == 5 ? builder(RTM_DELLINK, 0, 7, br_index)
                            : builder(RTM_SETLINK_REQ, 0, 7, port_index);
    switch (mode) {
    case 0:
    case 1:
        if (mode == 0)
            m.attr(LINK_ATTR_NAME, "fzbr1", 6);
        m.open(LINK_ATTR_LINK_INFO);
        m.attr(LINK_INFO_KIND, "bridge", 7);
        m.open(LINK_INFO_DATA);
        m.put(body, len);
        m.close();
        m.close();
        break;
    case 2:
        m.open(LINK_ATTR_LINK_INFO);
        m.attr(LINK_INFO_SLAVE_KIND, "bridge", 7);
        m.open(LINK_INFO_SLAVE_DATA);
        m.put(body, len);
        m.close();
        m.close();
        break;
    case 3:
        m.open(LINK_ATTR_PROTOCOL_INFO);
        m.put(body, len);
        m.close();
        break;
    case 4:
    case 5:
        m.open(LINK_ATTR_FAMILY_DATA);
        m.put(body, len);
        m.close();
        break;
    default:
        m.put(body, len);
        break;
    }
    // An attribute stream over 64 KiB cannot be framed; such inputs are too long anyway.
    if (m.b.size() < 65536) {
        route_fuzz::send_input(route_sock, m.done().data(), m.b.size());
        route_fuzz::drain(route_sock);
    }
    rtnl_lock();
    const bool kept = __dev_get_by_name(&init_net, "fzbr0") && netif_is_bridge_port(port_dev);
    rtnl_unlock();
    if (!kept)
        abort();
    delete_all();
    ctx_test::settle_files();
    if (!init_net.loopback_dev || init_net.loopback_dev->ifindex != 1)
        abort();
    return 0;
}
