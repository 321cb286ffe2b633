// Ethernet framing: the link-header operations, the receive classifier, the Ethernet defaults
// of a device and its allocators, and the MAC-address helpers.
#include <net/flow_dissector.h>
#include <net/neighbour.h>
#include <asm/etherdevice.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/byteorder.h>
#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/checksum.h>
#include <varnu/etherdevice.h>
#include <varnu/init.h>
#include <varnu/napi.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/nvmem-consumer.h>
#include <varnu/of_net.h>
#include <varnu/printk.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/socket.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

namespace varnu {

const header_ops eth_header_ops = {
    .create = eth_header,
    .parse = eth_header_parse,
    .cache = eth_header_cache,
    .cache_update = eth_header_cache_update,
    .validate = nullptr,
    .parse_protocol = eth_header_parse_protocol,
};

int eth_header(skbuff* skb, net_device* dev, u16 type, const void* daddr, const void* saddr, unsigned len)
{
    auto* eth = reinterpret_cast<ethhdr*>(skb_push(skb, ETH_HEADER_LEN));
    // 802.3 and 802.2 frames carry their length in the type field.
    u16 field = (type == ETH_TYPE_8023 || type == ETH_TYPE_8022) ? u16(len) : type;
    put_unaligned_be16(field, &eth->h_proto);
    memcpy(eth->h_source, saddr ? saddr : dev->dev_addr, ETH_ADDR_LEN);
    if (daddr) {
        memcpy(eth->h_dest, daddr, ETH_ADDR_LEN);
        return ETH_HEADER_LEN;
    }
    // Devices that resolve nothing send to the null address; others complete it later.
    if (dev->flags & (IFACE_LOOPBACK | IFACE_NOARP)) {
        memset(eth->h_dest, 0, ETH_ADDR_LEN);
        return ETH_HEADER_LEN;
    }
    return -int(ETH_HEADER_LEN);
}

int eth_header_parse(const skbuff* skb, u8* haddr)
{
    memcpy(haddr, skb_mac_header(skb) + ETH_ADDR_LEN, ETH_ADDR_LEN);
    return ETH_ADDR_LEN;
}

namespace {
// The 14-byte header sits at the end of the cache's first 16-byte block.
constexpr unsigned CACHED_ETH_OFFSET = 16 - ETH_HEADER_LEN;
}  // namespace

int eth_header_cache(const neighbour* neigh, header_cache* hh, u16 type)
{
    if (type == cpu_to_be16(ETH_TYPE_8023))
        return -1;
    auto* eth = reinterpret_cast<ethhdr*>(hh->data + CACHED_ETH_OFFSET);
    eth->h_proto = type;
    memcpy(eth->h_source, neigh->netdev->dev_addr, ETH_ADDR_LEN);
    memcpy(eth->h_dest, neigh->lladdr, ETH_ADDR_LEN);
    // Readers take the header once they see the length.
    smp_store_release(&hh->hdr_len, ETH_HEADER_LEN);
    return 0;
}

void eth_header_cache_update(header_cache* hh, const net_device*, const u8* haddr)
{
    memcpy(hh->data + CACHED_ETH_OFFSET, haddr, ETH_ADDR_LEN);
}

u16 eth_header_parse_protocol(const skbuff* skb)
{
    return get_unaligned<u16>(skb_mac_header(skb) + 12);
}

u16 eth_type_trans(skbuff* skb, net_device* dev)
{
    skb->dev = dev;
    // A switch driver may rewrite the frame (strip its tag) before anything reads it.
    if (dev->rx_mangle_hook)
        dev->rx_mangle_hook(dev, skb);
    skb_reset_mac_header(skb);
    const u8* eth = skb->data;
    u8 short_frame[ETH_HEADER_LEN];
    if (skb->len >= ETH_HEADER_LEN) {
        BUG_ON(skb->len - ETH_HEADER_LEN < skb->paged_len);
        skb->len -= ETH_HEADER_LEN;
        skb->data += ETH_HEADER_LEN;
    } else {
        // Not pulled. Drivers pass whole headers, but the bytes beyond a runt's end are not
        // the peer's: classify what is there, the missing bytes taken as zero (the copy is
        // zeroed here, so that a whole frame's classification stores nothing for it).
        memset(short_frame, 0, sizeof(short_frame));
        if (skb->len)
            WARN_ON_ONCE(skb_copy_bits(skb, 0, short_frame, int(skb->len)));
        eth = short_frame;
    }
    // Not for this device: classify, and keep GRO away from frames that are not for a device
    // stacked above either (their addresses differ only in the bits of own_addr_mask).
    if (!ether_addr_equal(eth, dev->dev_addr)) {
        if (is_multicast_ether_addr(eth))
            skb->hdr.pkttype = ether_addr_equal(eth, dev->broadcast) ? PKT_BROADCAST : PKT_MULTICAST;
        else
            skb->hdr.pkttype = PKT_OTHERHOST;
        if (ether_addr_differs_masked(eth, dev->dev_addr, dev->own_addr_mask))
            skb->hdr.skip_gro = 1;
    }

    u16 type = get_unaligned_be16(eth + 12);
    if (type >= ETH_TYPE_MIN)
        return cpu_to_be16(type);

    // An 802.3 length. Old raw frames start their payload with 0xFFFF (what the IPX checksum
    // field holds); everything else is 802.2 LLC.
    u8 first[2];
    bool raw = false;
    if (skb_headlen(skb) >= 2)
        raw = skb->data[0] == 0xff && skb->data[1] == 0xff;
    else if (!skb_copy_bits(skb, 0, first, 2))
        raw = first[0] == 0xff && first[1] == 0xff;
    return cpu_to_be16(raw ? ETH_TYPE_8023 : ETH_TYPE_8022);
}

int eth_prepare_mac_addr_change(net_device* dev, const void* p)
{
    const auto* addr = static_cast<const sockaddr*>(p);
    if (netdev_started(dev) && !(dev->private_flags & DEV_PRIV_LIVE_ADDR_CHANGE))
        return -EBUSY;
    if (!is_valid_ether_addr(reinterpret_cast<const u8*>(addr->sa_data)))
        return -EADDRNOTAVAIL;
    return 0;
}

void eth_commit_mac_addr_change(net_device* dev, const void* p)
{
    const auto* addr = static_cast<const sockaddr*>(p);
    memcpy(dev->dev_addr, addr->sa_data, ETH_ADDR_LEN);
}

int eth_mac_addr(net_device* dev, void* p)
{
    int err = eth_prepare_mac_addr_change(dev, p);
    if (err < 0)
        return err;
    eth_commit_mac_addr_change(dev, p);
    return err;
}

int eth_validate_addr(net_device* dev)
{
    return is_valid_ether_addr(dev->dev_addr) ? 0 : -EADDRNOTAVAIL;
}

int eth_change_mtu(net_device* dev, int new_mtu)
{
    netdev_warn(dev, "%s is deprecated\n", "eth_change_mtu");
    dev->mtu = unsigned(new_mtu);
    return 0;
}

void ether_setup(net_device* dev)
{
    dev->header_ops = &eth_header_ops;
    dev->type = 1;
    dev->hard_header_len = ETH_HEADER_LEN;
    dev->min_header_len = ETH_HEADER_LEN;
    dev->mtu = ETH_PAYLOAD_MAX;
    dev->min_mtu = ETH_PAYLOAD_MIN_MTU;
    dev->max_mtu = ETH_PAYLOAD_MAX;
    dev->addr_len = ETH_ADDR_LEN;
    dev->tx_queue_len = 1000;
    dev->flags = IFACE_BROADCAST | IFACE_MULTICAST;
    dev->private_flags |= DEV_PRIV_TX_SKB_SHARING;
    memset(dev->broadcast, 0xff, ETH_ADDR_LEN);
}

net_device* alloc_etherdev_mqs(int sizeof_priv, unsigned txqs, unsigned rxqs)
{
    return alloc_netdev_mqs(sizeof_priv, "eth%d", 0, ether_setup, txqs, rxqs);
}

namespace {
void devm_free_netdev_release(device*, void* res)
{
    free_netdev(*static_cast<net_device**>(res));
}
}  // namespace

net_device* devm_alloc_etherdev_mqs(device* owner, int sizeof_priv, unsigned txqs, unsigned rxqs)
{
    auto** res = static_cast<net_device**>(devres_alloc(devm_free_netdev_release, sizeof(net_device*), GFP_KERNEL));
    if (!res)
        return nullptr;
    net_device* dev = alloc_etherdev_mqs(sizeof_priv, txqs, rxqs);
    if (!dev) {
        devres_free(res);
        return nullptr;
    }
    *res = dev;
    devres_add(owner, res);
    return dev;
}

int sysfs_format_mac(char* buf, const u8* addr, int len)
{
    return scnprintf(buf, 4096, "%*phC\n", len, addr);
}

unsigned eth_get_headlen(const net_device* dev, const void* data, unsigned len)
{
    if (len < ETH_HEADER_LEN)
        return len;
    const auto* eth = static_cast<const ethhdr*>(data);
    flow_keys_basic keys;
    memset(&keys, 0, sizeof(keys));
    if (!__skb_flow_dissect(netdev_namespace(dev), nullptr, &flow_keys_basic_dissector, &keys, data, eth->h_proto,
                            ETH_HEADER_LEN, int(len), DISSECT_PARSE_FIRST_FRAG))
        return keys.control.thoff > ETH_HEADER_LEN ? keys.control.thoff : ETH_HEADER_LEN;
    u32 poff = payload_offset_from_keys(nullptr, data, int(len), &keys);
    return poff < len ? poff : len;
}

skbuff* eth_gro_receive(list_head* held, skbuff* skb)
{
    const auto* eh = static_cast<const ethhdr*>(skb_gro_header(skb, ETH_HEADER_LEN));
    if (!eh) {
        gro_cb(skb)->flush = 1;
        return nullptr;
    }
    return gro_receive_through(held, skb, eh, ETH_HEADER_LEN, eh->h_proto);
}

int eth_gro_complete(skbuff* skb, int nhoff)
{
    u8* eh = skb->data + nhoff;
    if (skb->hdr.encapsulated)
        skb->hdr.inner_mac_off = u16(eh - skb->head);
    rcu_read_lock();
    protocol_offload* po = gro_find_complete_by_type(get_unaligned<u16>(eh + 12));
    int err = po ? po->gro_complete(skb, nhoff + int(ETH_HEADER_LEN)) : -ENOSYS;
    rcu_read_unlock();
    return err;
}

protocol_offload eth_packet_offload = {
    .type = cpu_to_be16(ETH_TYPE_TEB),
    .priority = 10,
    .gso_segment = nullptr,
    .gro_receive = eth_gro_receive,
    .gro_complete = eth_gro_complete,
    .list = {},
};

int eth_offload_start()
{
    dev_add_offload(&eth_packet_offload);
    return 0;
}

int nvmem_get_mac_address(device* dev, void* addrbuf)
{
    nvmem_cell* cell = nvmem_cell_get(dev, "mac-address");
    if (IS_ERR(cell))
        return int(PTR_ERR(cell));
    size_t len = 0;
    void* mac = nvmem_cell_read(cell, &len);
    nvmem_cell_put(cell);
    if (IS_ERR(mac))
        return int(PTR_ERR(mac));
    const u8* addr = static_cast<const u8*>(mac);
    if (len != ETH_ADDR_LEN || !is_valid_ether_addr(addr)) {
        kfree(mac);
        return -EINVAL;
    }
    ether_addr_copy(static_cast<u8*>(addrbuf), addr);
    kfree(mac);
    return 0;
}

int eth_platform_get_mac_address(device* dev, u8* mac_addr)
{
    const void* addr = dev->of_node ? of_get_mac_address(dev->of_node) : nullptr;
    if (!addr || IS_ERR(addr))
        addr = arch_get_platform_mac_address();
    if (!addr)
        return -ENODEV;
    ether_addr_copy(mac_addr, static_cast<const u8*>(addr));
    return 0;
}

}  // namespace varnu
