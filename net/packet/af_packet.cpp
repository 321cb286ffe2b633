// Packet sockets (family 17): raw frames with their link-layer header (type 3), frames
// without it (type 2, the header built on send from a link-layer address) and the old
// device-name type 10. Each socket hooks a protocol handler on the device core's taps for its
// protocol and optional device; frames go to the receive queue here, or into a mapped ring
// (rings.cpp), or through a fanout group (fanout.cpp) to one of several sockets.
//
// The handler state (`hooked`, `bound_proto`, the handler's device) changes under the
// socket's bind_lock, taken by bind, the device notifier, ring set-up and fanout joins.
#include "internal.h"

#include <net/dst.h>
#include <net/errqueue.h>
#include <net/net_namespace.h>
#include <net/packet.h>
#include <net/scm.h>
#include <net/sock_filter.h>
#include <uapi/varnu/capability.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/file.h>
#include <varnu/inet_utils.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/etherdevice.h>
#include <varnu/if_ether.h>
#include <varnu/init.h>
#include <varnu/iov_iter.h>
#include <varnu/lock_guard.h>
#include <varnu/notifier.h>
#include <varnu/poll.h>
#include <varnu/printk.h>
#include <varnu/proc_fs.h>
#include <varnu/rcupdate.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>
#include <varnu/user_namespace.h>

namespace varnu {

static_assert(sizeof(sockaddr_ll) == 20);
static_assert(sizeof(sockaddr_pkt) == 18);
static_assert(sizeof(packet_membership_request) == 16);
static_assert(sizeof(pkt_auxdata) == 20);
static_assert(sizeof(pkt_vnet_hdr) == 10);

namespace {

// The namespace's packet sockets.
struct packet_net {
    spinlock sklist_lock;
    list_head sklist;
};
unsigned packet_net_id;

packet_net* pkt_net(net_namespace* n) { return static_cast<packet_net*>(net_generic_data(n, packet_net_id)); }

constexpr u32 PKT_TYPE_MASK_DEFAULT = 0xffffffdfu;  // every type but loopback
constexpr unsigned PKT_CB_ORIGLEN = 0;              // bytes 0..3 of the stored address

sockaddr_ll* skb_ll(skbuff* skb) { return reinterpret_cast<sockaddr_ll*>(skb->control); }
sockaddr_pkt* skb_spkt(skbuff* skb) { return reinterpret_cast<sockaddr_pkt*>(skb->control); }

bool dev_is_up(const net_device* dev) { return dev->flags & IFACE_UP; }


void packet_report_down(sock* sk)
{
    sk->sk_err = ENETDOWN;
    if (!sock_flag(sk, SOCK_DEAD))
        sk->sk_error_report(sk);
}

}  // namespace

// ---- hooks ----

void packet_hook_register(pkt_sock* po)
{
    if (po->hooked)
        return;
    if (po->fanout_group)
        fanout_link(po);
    else
        dev_add_pack(&po->sock_hook);
    sock_hold(&po->sk);
    po->hooked = 1;
}

void packet_hook_unregister(pkt_sock* po, bool sync)
{
    if (!po->hooked)
        return;
    po->hooked = 0;
    if (po->fanout_group)
        fanout_unlink(po);
    else
        __dev_remove_pack(&po->sock_hook);
    __sock_put(&po->sk);
    if (sync) {
        spin_unlock(&po->bind_lock);
        synchronize_net();
        spin_lock(&po->bind_lock);
    }
}

// ---- receive ----

bool packet_rx_prepare(pkt_sock* po, skbuff* skb, net_device* dev, pkt_rx_prep* prep)
{
    prep->saved_data = skb->data;
    prep->saved_len = skb->len;
    if (!(po->rx_type_mask & (1u << skb->hdr.pkttype)) || !net_eq(netdev_namespace(dev), sock_net(&po->sk)))
        return false;
    if (dev->header_ops) {
        if (po->sk.sk_type != SOCK_DGRAM)
            skb_push(skb, u32(skb->data - skb_mac_header(skb)));
        else if (skb->hdr.pkttype == PKT_OUTGOING)
            skb_pull(skb, u32(skb_network_offset(skb)));
    }
    prep->snaplen = sk_filter_run(&po->sk, skb, skb->len);
    if (prep->snaplen > skb->len)
        prep->snaplen = skb->len;
    return prep->snaplen != 0;
}

void packet_rx_restore(skbuff* skb, const pkt_rx_prep* prep)
{
    skb->len = prep->saved_len;
    skb->data = prep->saved_data;
}

unsigned packet_fill_ll(sockaddr_ll* sll, const skbuff* skb, net_device* dev, net_device* orig_dev, bool origdev)
{
    sll->sll_family = AF_PACKET;
    sll->sll_protocol = skb->hdr.proto;
    sll->sll_hatype = dev->type;
    sll->sll_pkttype = u8(skb->hdr.pkttype);
    sll->sll_ifindex = origdev && orig_dev ? orig_dev->ifindex : dev->ifindex;
    u8 addr[MAX_ADDR_LEN_DEV] = {};
    int n = dev->header_ops && dev->header_ops->parse ? dev->header_ops->parse(skb, addr) : 0;
    if (n < 0)
        n = 0;
    if (n > 8)
        n = 8;
    memcpy(sll->sll_addr, addr, size_t(n));
    sll->sll_halen = u8(n);
    return unsigned(n);
}

int packet_rcv(skbuff* skb, net_device* dev, packet_handler* pt, net_device* orig_dev)
{
    auto* po = static_cast<pkt_sock*>(pt->owner_socket);
    sock* sk = &po->sk;
    pkt_rx_prep prep;
    const bool shared = skb_shared(skb);
    if (!packet_rx_prepare(po, skb, dev, &prep)) {
        if (shared)
            packet_rx_restore(skb, &prep);
        kfree_skb(skb);
        return 0;
    }
    if (atomic_read(&sk->sk_backlog.rmem_alloc) >= sk->sk_rcvbuf)
        goto drop_count;
    if (shared) {
        skbuff* nskb = skb_clone(skb, GFP_ATOMIC);
        if (!nskb)
            goto drop_count;
        packet_rx_restore(skb, &prep);
        consume_skb(skb);
        skb = nskb;
    }
    {
        const u32 origlen = skb->len;
        sockaddr_ll* sll = skb_ll(skb);
        memset(sll, 0, sizeof(*sll));
        packet_fill_ll(sll, skb, dev, orig_dev, po->want_origdev);
        // Until the frame is read, the address's first four bytes hold its length before capture.
        memcpy(skb->control + PKT_CB_ORIGLEN, &origlen, sizeof(origlen));
        if (pskb_trim(skb, prep.snaplen)) {
            atomic_inc(&po->drops);
            atomic_inc(&sk->sk_drops);
            kfree_skb(skb);
            return 0;
        }
    }
    skb->dev = nullptr;
    skb_set_owner_r(skb, sk);
    skb_dst_drop(skb);
    po->rx_stats.packets++;
    sock_note_drop_count(sk, skb);
    skb_queue_tail(&sk->sk_receive_queue, skb);
    sk->sk_data_ready(sk);
    return 0;
drop_count:
    atomic_inc(&po->drops);
    atomic_inc(&sk->sk_drops);
    if (shared)
        packet_rx_restore(skb, &prep);
    kfree_skb(skb);
    return 0;
}

int packet_rcv_spkt(skbuff* skb, net_device* dev, packet_handler* pt, net_device*)
{
    auto* po = static_cast<pkt_sock*>(pt->owner_socket);
    sock* sk = &po->sk;
    if (!(po->rx_type_mask & (1u << skb->hdr.pkttype)) || !net_eq(netdev_namespace(dev), sock_net(sk))) {
        kfree_skb(skb);
        return 0;
    }
    if (skb_shared(skb)) {
        skbuff* nskb = skb_clone(skb, GFP_ATOMIC);
        kfree_skb(skb);
        if (!nskb)
            return 0;
        skb = nskb;
    }
    skb_dst_drop(skb);
    skb_push(skb, u32(skb->data - skb_mac_header(skb)));
    sockaddr_pkt* spkt = skb_spkt(skb);
    memset(spkt, 0, sizeof(*spkt));
    spkt->spkt_family = dev->type;
    (void)strscpy(reinterpret_cast<char*>(spkt->spkt_device), dev->name, sizeof(spkt->spkt_device));
    spkt->spkt_protocol = skb->hdr.proto;
    if (sock_queue_rcv_skb(sk, skb))
        kfree_skb(skb);
    return 0;
}

namespace {

// ---- the receive call ----

int packet_recvmsg(socket* so, msg_header* msg, size_t len, int flags)
{
    sock* sk = so->sk;
    pkt_sock* po = pkt_sk(sk);
    if (unsigned(flags) & ~unsigned(MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT | MSG_ERRQUEUE | MSG_CMSG_CLOEXEC))
        return -EINVAL;
    if (flags & MSG_ERRQUEUE)
        return sock_recv_errqueue(sk, msg, int(len), SOL_PACKET, PKTOPT_SEND_STAMP);
    int err = 0;
    skbuff* skb = skb_recv_datagram(sk, unsigned(flags), flags & MSG_DONTWAIT, &err);
    if (!skb)
        return err;
    if (po->rx_pressure && packet_rcv_room(po) == pkt_room::normal)
        po->rx_pressure = 0;
    int vnet_len = 0;
    if (po->vnet_hdr) {
        if (len < sizeof(pkt_vnet_hdr)) {
            skb_free_datagram(sk, skb);
            return -EINVAL;
        }
        pkt_vnet_hdr vh = {};
        if (skb->hdr.ip_summed == CSUM_PARTIAL) {
            vh.flags = PKT_VNET_NEEDS_CSUM;
            vh.csum_start = u16(skb_checksum_start_offset(skb));
            vh.csum_offset = skb->hdr.csum_at;
        } else if (skb->hdr.ip_summed == CSUM_UNNECESSARY) {
            vh.flags = PKT_VNET_DATA_VALID;
        }
        if (_copy_to_iter(&vh, sizeof(vh), &msg->msg_iter) != sizeof(vh)) {
            skb_free_datagram(sk, skb);
            return -EFAULT;
        }
        len -= sizeof(vh);
        vnet_len = sizeof(vh);
    }
    size_t copied = skb->len;
    if (copied > len) {
        copied = len;
        msg->msg_flags |= MSG_TRUNC;
    }
    err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, int(copied));
    if (err) {
        skb_free_datagram(sk, skb);
        return err;
    }
    sock_recv_ts_and_drops(msg, sk, skb);
    u32 origlen;
    memcpy(&origlen, skb->control + PKT_CB_ORIGLEN, sizeof(origlen));
    if (sk->sk_type != SOCK_PACKET) {
        sockaddr_ll* sll = skb_ll(skb);
        sll->sll_family = AF_PACKET;
        sll->sll_protocol = skb->hdr.proto;
    }
    if (msg->msg_name) {
        if (sk->sk_type == SOCK_PACKET) {
            msg->msg_namelen = sizeof(sockaddr_pkt);
            memcpy(msg->msg_name, skb->control, sizeof(sockaddr_pkt));
        } else {
            const sockaddr_ll* sll = skb_ll(skb);
            int n = int(offsetof(sockaddr_ll, sll_addr)) + sll->sll_halen;
            memcpy(msg->msg_name, sll, size_t(n));
            if (n < int(sizeof(sockaddr_ll))) {
                memset(static_cast<u8*>(msg->msg_name) + n, 0, sizeof(sockaddr_ll) - size_t(n));
                n = sizeof(sockaddr_ll);
            }
            msg->msg_namelen = n;
        }
    }
    if (po->want_auxdata) {
        pkt_auxdata aux = {};
        aux.status = FRAME_USER;
        if (skb->hdr.ip_summed == CSUM_PARTIAL)
            aux.status |= FRAME_CSUM_PENDING;
        else if (skb->hdr.pkttype != PKT_OUTGOING &&
                 (skb->hdr.ip_summed == CSUM_COMPLETE || skb_csum_unnecessary(skb)))
            aux.status |= FRAME_CSUM_GOOD;
        aux.frame_len = origlen;
        aux.snap_len = skb->len;
        aux.link_off = 0;
        aux.net_off = u16(skb_network_offset(skb));
        if (skb->hdr.vlan_tagged) {
            aux.vlan_tci = skb->hdr.vlan_tag;
            aux.vlan_tpid = be16_to_cpu(skb->hdr.vlan_tpid);
            aux.status |= FRAME_VLAN_PRESENT | FRAME_VLAN_PROTO_PRESENT;
        }
        (void)put_cmsg(msg, SOL_PACKET, PKT_AUXDATA_TYPE, sizeof(aux), &aux);
    }
    int ret = int(flags & MSG_TRUNC ? skb->len : copied) + vnet_len;
    skb_free_datagram(sk, skb);
    return ret;
}

// ---- send ----

}  // namespace

bool packet_header_valid(net_device* dev, const u8* ll, unsigned len)
{
    if (len >= dev->hard_header_len)
        return true;
    if (len < dev->min_header_len)
        return false;
    if (capable(CAP_SYS_RAWIO))
        return true;
    return dev->header_ops && dev->header_ops->validate &&
           dev->header_ops->validate(reinterpret_cast<const char*>(ll), len);
}

skbuff* packet_alloc_tx(pkt_sock* po, net_device* dev, unsigned len, u16 proto, const u8* addr, int* err)
{
    const unsigned hlen = ((dev->hard_header_len + dev->extra_headroom) & ~15u) + 16;
    skbuff* skb = alloc_skb(hlen + dev->extra_tailroom + len, GFP_KERNEL);
    if (!skb) {
        *err = -ENOBUFS;
        return nullptr;
    }
    skb_reserve_room(skb, hlen);
    skb_reset_network_header(skb);
    if (po->sk.sk_type == SOCK_DGRAM) {
        const int made = dev->header_ops && dev->header_ops->create
                             ? dev->header_ops->create(skb, dev, be16_to_cpu(proto), addr, nullptr, len)
                             : 0;
        if (made < 0) {
            kfree_skb(skb);
            *err = -EINVAL;
            return nullptr;
        }
    } else {
        const unsigned reserve = dev->hard_header_len;
        skb_reset_mac_header(skb);
        if (len < reserve + 40 && dev->min_header_len != dev->hard_header_len)
            skb_reset_network_header(skb);
        else
            skb_set_network_header(skb, int(reserve));
    }
    return skb;
}

int packet_check_raw_tx(pkt_sock* po, net_device* dev, const u8* data, unsigned len, unsigned extra)
{
    if (po->sk.sk_type != SOCK_RAW)
        return 0;
    if (!packet_header_valid(dev, data, len))
        return -EINVAL;
    // A frame past the MTU passes only as an Ethernet frame carrying a VLAN tag.
    if (len > dev->mtu + dev->hard_header_len + extra && !po->vnet_hdr) {
        const bool vlan = dev->type == HWTYPE_ETHER && len >= 14 && data[12] == 0x81 && data[13] == 0x00;
        if (!vlan)
            return -EMSGSIZE;
    }
    return 0;
}

void packet_set_tx_meta(pkt_sock* po, skbuff* skb, net_device* dev, u16 proto)
{
    sock* sk = &po->sk;
    skb->hdr.proto = proto;
    skb->dev = dev;
    skb->hdr.priority = sk->sk_priority;
    skb->hdr.mark = sk->sk_mark;
    if (sk->sk_type == SOCK_RAW && (proto == 0 || proto == cpu_to_be16(ETH_TYPE_ALL)) && dev->header_ops &&
        dev->header_ops->parse_protocol)
        skb->hdr.proto = dev->header_ops->parse_protocol(skb);
}

int packet_direct_xmit(skbuff* skb)
{
    net_device* dev = skb->dev;
    u16 q = 0;
    if (dev->ops->select_queue) {
        q = dev->ops->select_queue(dev, skb, nullptr);
        if (q >= dev->real_num_tx_queues) {
            if (net_ratelimit())
                pr_warn("%s selects TX queue %d, but real number of TX queues is %d\n", dev->name, q,
                        dev->real_num_tx_queues);
            q = 0;
        }
    } else {
        q = netdev_pick_tx(dev, skb, nullptr);
    }
    return dev_direct_xmit(skb, q);
}


// The device and protocol of a send: from the address, or the socket's binding. The device
// comes referenced.
int packet_send_target(pkt_sock* po, msg_header* msg, net_device** devp, u16* proto, const u8** addr)
{
    sock* sk = &po->sk;
    net_device* dev = nullptr;
    *addr = nullptr;
    if (!msg->msg_name) {
        rcu_read_lock();
        dev = READ_ONCE(po->cached_dev);
        if (dev)
            dev_ref_get(dev);
        rcu_read_unlock();
        *proto = po->bound_proto;
    } else {
        auto* sll = static_cast<const sockaddr_ll*>(msg->msg_name);
        if (msg->msg_namelen < int(sizeof(sockaddr_ll)) ||
            msg->msg_namelen < int(offsetof(sockaddr_ll, sll_addr)) + sll->sll_halen)
            return -EINVAL;
        *proto = sll->sll_protocol;
        dev = dev_get_by_index(sock_net(sk), sll->sll_ifindex);
        if (sk->sk_type == SOCK_DGRAM) {
            if (dev && msg->msg_namelen < int(offsetof(sockaddr_ll, sll_addr)) + int(dev->addr_len)) {
                dev_ref_put(dev);
                return -EINVAL;
            }
            *addr = sll->sll_addr;
        }
    }
    if (!dev)
        return -ENXIO;
    if (!dev_is_up(dev)) {
        dev_ref_put(dev);
        return -ENETDOWN;
    }
    *devp = dev;
    return 0;
}

namespace {

// The virtual-network header that leads a send's data: taken off the data (*len shrinks by
// its size) and checked: -EINVAL for short data, a header longer than the data that follows,
// or a segmentation type the device layer does not know; -EFAULT when it cannot be read.
int packet_take_vnet_hdr(msg_header* msg, size_t* len, pkt_vnet_hdr* vh)
{
    if (*len < sizeof(*vh))
        return -EINVAL;
    if (!_copy_from_iter_full(vh, sizeof(*vh), &msg->msg_iter))
        return -EFAULT;
    *len -= sizeof(*vh);
    if ((vh->flags & PKT_VNET_NEEDS_CSUM) && u32(vh->csum_start) + vh->csum_offset + 2 > vh->hdr_len)
        vh->hdr_len = u16(vh->csum_start + vh->csum_offset + 2);
    if (vh->hdr_len > *len)
        return -EINVAL;
    switch (vh->gso_type & ~PKT_VNET_GSO_ECN) {
    case PKT_VNET_GSO_NONE:
        return vh->gso_type & PKT_VNET_GSO_ECN ? -EINVAL : 0;
    case PKT_VNET_GSO_TCPV4:
    case PKT_VNET_GSO_TCPV6:
        return vh->gso_size ? 0 : -EINVAL;
    default:
        return -EINVAL;
    }
}

void packet_apply_vnet_hdr(skbuff* skb, const pkt_vnet_hdr* vh)
{
    if (vh->flags & PKT_VNET_NEEDS_CSUM) {
        skb->hdr.ip_summed = CSUM_PARTIAL;
        skb->hdr.csum_from = u16(skb_headroom(skb) + vh->csum_start);
        skb->hdr.csum_at = vh->csum_offset;
    }
    const u8 type = vh->gso_type & ~PKT_VNET_GSO_ECN;
    if (type != PKT_VNET_GSO_NONE) {
        skb_shinfo(skb)->gso_size = vh->gso_size;
        skb_shinfo(skb)->gso_type = type == PKT_VNET_GSO_TCPV4 ? GSO_TCPV4 : GSO_TCPV6;
        skb_shinfo(skb)->gso_segs = 0;
    }
}

int packet_snd(socket* so, msg_header* msg, size_t len)
{
    sock* sk = so->sk;
    pkt_sock* po = pkt_sk(sk);
    net_device* dev;
    u16 proto;
    const u8* addr;
    int err = packet_send_target(po, msg, &dev, &proto, &addr);
    if (err)
        return err;
    const unsigned reserve = sk->sk_type == SOCK_RAW ? dev->hard_header_len : 0;
    const unsigned extra = 0;
    send_cookie cookie = {0, sk->sk_mark, sk->sk_tsflags};
    if (msg->msg_controllen) {
        err = sock_cmsg_send(sk, msg, &cookie);
        if (err)
            goto out;
    }
    if (sock_flag(sk, SOCK_NOFCS)) {
        // No device here can send without its frame check sequence.
        err = -EPROTONOSUPPORT;
        goto out;
    }
    pkt_vnet_hdr vh;
    if (po->vnet_hdr) {
        err = packet_take_vnet_hdr(msg, &len, &vh);
        if (err)
            goto out;
    }
    err = -EMSGSIZE;
    if (!(po->vnet_hdr && vh.gso_type != PKT_VNET_GSO_NONE) && len > size_t(dev->mtu) + reserve + 4 + extra)
        goto out;
    {
        skbuff* skb = packet_alloc_tx(po, dev, unsigned(len), proto, addr, &err);
        if (!skb)
            goto out;
        u8* data = skb_put(skb, unsigned(len));
        if (!_copy_from_iter_full(data, len, &msg->msg_iter)) {
            kfree_skb(skb);
            err = -EFAULT;
            goto out;
        }
        err = packet_check_raw_tx(po, dev, data, unsigned(len), extra);
        if (err) {
            kfree_skb(skb);
            goto out;
        }
        packet_set_tx_meta(po, skb, dev, proto);
        skb->hdr.mark = cookie.mark;
        __sock_tx_timestamp(cookie.tsflags, &skb_shinfo(skb)->txflags);
        if (po->vnet_hdr)
            packet_apply_vnet_hdr(skb, &vh);
        skb_set_owner_w(skb, sk);
        err = po->xmit(skb);
        if (err > 0) {
            err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
        }
        if (err == 0)
            err = int(len) + (po->vnet_hdr ? int(sizeof(vh)) : 0);
    }
out:
    dev_ref_put(dev);
    return err;
}

int packet_sendmsg(socket* so, msg_header* msg, size_t len)
{
    pkt_sock* po = pkt_sk(so->sk);
    if (READ_ONCE(po->tx_ring.block_vec))
        return tpacket_snd(po, msg);
    return packet_snd(so, msg, len);
}

int packet_sendmsg_spkt(socket* so, msg_header* msg, size_t len)
{
    sock* sk = so->sk;
    if (!msg->msg_name)
        return -ENOTCONN;
    if (msg->msg_namelen < int(sizeof(sockaddr)))
        return -EINVAL;
    auto* spkt = static_cast<sockaddr_pkt*>(msg->msg_name);
    const u16 proto = msg->msg_namelen == int(sizeof(sockaddr_pkt)) ? spkt->spkt_protocol : 0;
    char name[15];
    memcpy(name, spkt->spkt_device, 14);
    name[14] = 0;
    net_device* dev = dev_get_by_name(sock_net(sk), name);
    if (!dev)
        return -ENODEV;
    int err = -ENETDOWN;
    if (!dev_is_up(dev))
        goto out;
    err = -EMSGSIZE;
    if (len > size_t(dev->mtu) + dev->hard_header_len + 4)
        goto out;
    {
        const unsigned hlen = ((dev->hard_header_len + dev->extra_headroom) & ~15u) + 16;
        skbuff* skb = alloc_skb(hlen + dev->extra_tailroom + unsigned(len), GFP_KERNEL);
        err = -ENOBUFS;
        if (!skb)
            goto out;
        skb_reserve_room(skb, hlen);
        skb_reset_network_header(skb);
        if (dev->header_ops) {
            skb->data -= dev->hard_header_len;
            skb->tail -= dev->hard_header_len;
            if (len < dev->hard_header_len)
                skb_reset_network_header(skb);
        }
        skb_reset_mac_header(skb);
        u8* data = skb_put(skb, unsigned(len));
        if (!_copy_from_iter_full(data, len, &msg->msg_iter)) {
            kfree_skb(skb);
            err = -EFAULT;
            goto out;
        }
        if (!packet_header_valid(dev, data, unsigned(len))) {
            kfree_skb(skb);
            err = -EINVAL;
            goto out;
        }
        skb->hdr.proto = proto;
        skb->dev = dev;
        skb->hdr.priority = sk->sk_priority;
        skb->hdr.mark = sk->sk_mark;
        skb_set_owner_w(skb, sk);
        err = dev_queue_xmit(skb);
        if (err > 0)
            err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
        if (err == 0)
            err = int(len);
    }
out:
    dev_ref_put(dev);
    return err;
}

// ---- bind ----

int packet_do_bind(pkt_sock* po, const char* name, int ifindex, u16 proto)
{
    sock* sk = &po->sk;
    lock_sock(sk);
    int err = 0;
    net_device* dev = nullptr;
    spin_lock(&po->bind_lock);
    if (po->fanout_group) {
        err = -EINVAL;
        goto out_unlock;
    }
    if (name) {
        dev = dev_get_by_name(sock_net(sk), name);
        if (!dev) {
            err = -ENODEV;
            goto out_unlock;
        }
    } else if (ifindex) {
        dev = dev_get_by_index(sock_net(sk), ifindex);
        if (!dev) {
            err = -ENODEV;
            goto out_unlock;
        }
    }
    {
        const bool changed = po->bound_proto != proto || po->sock_hook.dev != dev;
        net_device* old = po->cached_dev;
        if (changed) {
            if (po->hooked) {
                po->bound_proto = 0;
                packet_hook_unregister(po, true);
            }
            po->bound_proto = proto;
            po->sock_hook.type = proto;
            po->sock_hook.dev = dev;
            po->bound_ifindex = dev ? dev->ifindex : 0;
            WRITE_ONCE(po->cached_dev, dev);
            if (dev && !netdev_present(dev)) {
                po->sock_hook.dev = nullptr;
                WRITE_ONCE(po->cached_dev, static_cast<net_device*>(nullptr));
                po->bound_ifindex = -1;
                dev_ref_put(dev);
                dev = nullptr;
            }
            if (old)
                dev_ref_put(old);
        } else if (dev) {
            dev_ref_put(dev);  // already held through cached_dev
        }
        if (proto == 0 || !changed)
            goto out_unlock;
        if (!dev || dev_is_up(dev)) {
            packet_hook_register(po);
        } else {
            packet_report_down(sk);
        }
    }
out_unlock:
    spin_unlock(&po->bind_lock);
    release_sock(sk);
    return err;
}

int packet_bind(socket* so, sockaddr* uaddr, int len)
{
    if (len < int(sizeof(sockaddr_ll)))
        return -EINVAL;
    auto* sll = reinterpret_cast<sockaddr_ll*>(uaddr);
    if (sll->sll_family != AF_PACKET)
        return -EINVAL;
    pkt_sock* po = pkt_sk(so->sk);
    return packet_do_bind(po, nullptr, sll->sll_ifindex, sll->sll_protocol ? sll->sll_protocol : po->bound_proto);
}

int packet_bind_spkt(socket* so, sockaddr* uaddr, int len)
{
    if (len != int(sizeof(sockaddr)))
        return -EINVAL;
    char name[15];
    memcpy(name, reinterpret_cast<u8*>(uaddr) + 2, 14);
    name[14] = 0;
    pkt_sock* po = pkt_sk(so->sk);
    return packet_do_bind(po, name, 0, po->bound_proto);
}

int packet_getname(socket* so, sockaddr* uaddr, int peer)
{
    if (peer)
        return -EOPNOTSUPP;
    pkt_sock* po = pkt_sk(so->sk);
    auto* sll = reinterpret_cast<sockaddr_ll*>(uaddr);
    memset(sll, 0, sizeof(*sll));
    sll->sll_family = AF_PACKET;
    sll->sll_ifindex = po->bound_ifindex;
    sll->sll_protocol = po->bound_proto;
    rcu_read_lock();
    net_device* dev = po->bound_ifindex > 0 ? dev_get_by_index_rcu(sock_net(&po->sk), po->bound_ifindex) : nullptr;
    if (dev) {
        sll->sll_hatype = dev->type;
        sll->sll_halen = u8(dev->addr_len > 8 ? 8 : dev->addr_len);
        memcpy(sll->sll_addr, dev->dev_addr, sll->sll_halen);
    }
    rcu_read_unlock();
    return int(offsetof(sockaddr_ll, sll_addr)) + sll->sll_halen;
}

int packet_getname_spkt(socket* so, sockaddr* uaddr, int peer)
{
    if (peer)
        return -EOPNOTSUPP;
    pkt_sock* po = pkt_sk(so->sk);
    u8* p = reinterpret_cast<u8*>(uaddr);
    memset(p, 0, 16);
    const u16 fam = AF_PACKET;
    memcpy(p, &fam, 2);
    rcu_read_lock();
    net_device* dev = po->bound_ifindex > 0 ? dev_get_by_index_rcu(sock_net(&po->sk), po->bound_ifindex) : nullptr;
    if (dev)
        (void)strscpy(reinterpret_cast<char*>(p + 2), dev->name, 14);
    rcu_read_unlock();
    return 16;
}

// ---- other calls ----

int packet_ioctl(socket* so, unsigned cmd, unsigned long arg)
{
    sock* sk = so->sk;
    int amount;
    switch (cmd) {
    case 0x40047473:  // bytes unsent
        amount = sk_wmem_alloc_get(sk);
        break;
    case 0x4004667f: {  // bytes readable
        spin_lock_bh(&sk->sk_callback_lock);
        skbuff* skb = skb_list_empty(&sk->sk_receive_queue) ? nullptr : sk->sk_receive_queue.next;
        amount = skb ? int(skb->len) : 0;
        spin_unlock_bh(&sk->sk_callback_lock);
        break;
    }
    default:
        return -ENOIOCTLCMD;
    }
    return put_user(amount, reinterpret_cast<int __user*>(arg)) ? -EFAULT : 0;
}

unsigned packet_poll(filp* file, socket* so, poll_table* wait)
{
    pkt_sock* po = pkt_sk(so->sk);
    unsigned mask = datagram_poll(file, so, wait);
    if (po->rx_ring.block_vec && packet_rx_ring_readable(po))
        mask |= EPOLLIN | EPOLLRDNORM;
    if (po->rx_pressure && packet_rcv_room(po) == pkt_room::normal)
        po->rx_pressure = 0;
    if (po->tx_ring.block_vec && packet_tx_ring_writable(po))
        mask |= EPOLLOUT | EPOLLWRNORM;
    return mask;
}

void packet_sock_destruct(sock* sk)
{
    skb_queue_purge(&sk->sk_error_queue);
    // The last write-memory reference is gone by now: any count left is a charge.
    if (sk_rmem_alloc_get(sk) || refcount_read(&sk->sk_wmem_alloc))
        pr_warn("packet socket %p: memory still charged\n", static_cast<void*>(sk));
    if (!sock_flag(sk, SOCK_DEAD))
        pr_err("Attempt to release alive packet socket: %p\n", static_cast<void*>(sk));
}

constinit proto packet_proto = {
    .obj_size = sizeof(pkt_sock),
    .name = "PACKET",
};

int packet_release(socket* so)
{
    sock* sk = so->sk;
    if (!sk)
        return 0;
    pkt_sock* po = pkt_sk(sk);
    net_namespace* net = sock_net(sk);
    {
        packet_net* pn = pkt_net(net);
        spin_lock_guard g(&pn->sklist_lock);
        list_unlink_rcu(&po->ns_link);
    }
    sock_prot_inuse_add(net, sk->sk_prot, -1);
    spin_lock(&po->bind_lock);
    packet_hook_unregister(po, false);
    po->sock_hook.type = 0;
    net_device* dev = po->cached_dev;
    po->cached_dev = nullptr;
    spin_unlock(&po->bind_lock);
    if (dev)
        dev_ref_put(dev);
    rtnl_lock();
    packet_flush_mclist(po, 0);
    rtnl_unlock();
    lock_sock(sk);
    pkt_ring_req_v2 zero = {};
    if (po->rx_ring.block_vec)
        (void)pkt_ring_setup(po, &zero, true, false);
    if (po->tx_ring.block_vec)
        (void)pkt_ring_setup(po, &zero, true, true);
    release_sock(sk);
    synchronize_net();
    fanout_leave(po);
    // Orphaned: frames still in flight must not reach the socket file's wait queue.
    spin_lock_bh(&sk->sk_callback_lock);
    sock_set_flag(sk, SOCK_DEAD);
    sk->sk_socket = nullptr;
    sk->sk_wq = nullptr;
    spin_unlock_bh(&sk->sk_callback_lock);
    so->sk = nullptr;
    skb_queue_purge(&sk->sk_receive_queue);
    sock_put(sk);
    return 0;
}

const socket_ops packet_ops_spkt = {
    .family = AF_PACKET,
    .release = packet_release,
    .bind = packet_bind_spkt,
    .connect = sock_no_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = packet_getname_spkt,
    .poll = datagram_poll,
    .ioctl = packet_ioctl,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .sendmsg = packet_sendmsg_spkt,
    .recvmsg = packet_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
};

const socket_ops packet_ops = {
    .family = AF_PACKET,
    .release = packet_release,
    .bind = packet_bind,
    .connect = sock_no_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = packet_getname,
    .poll = packet_poll,
    .ioctl = packet_ioctl,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = packet_setsockopt,
    .getsockopt = packet_getsockopt,
    .sendmsg = packet_sendmsg,
    .recvmsg = packet_recvmsg,
    .mmap = packet_mmap,
    .sendpage = sock_no_sendpage,
};

int packet_create(net_namespace* net, socket* so, int protocol, int kern)
{
    if (!ns_capable(net->user_ns, CAP_NET_RAW))
        return -EPERM;
    if (so->type != SOCK_DGRAM && so->type != SOCK_RAW && so->type != SOCK_PACKET)
        return -ESOCKTNOSUPPORT;
    so->state = SS_UNCONNECTED;
    sock* sk = sk_alloc(net, AF_PACKET, GFP_KERNEL, &packet_proto, kern);
    if (!sk)
        return -ENOBUFS;
    so->ops = so->type == SOCK_PACKET ? &packet_ops_spkt : &packet_ops;
    sock_init_data(so, sk);
    pkt_sock* po = pkt_sk(sk);
    init_completion(&po->tx_done);
    sk->sk_family = AF_PACKET;
    const u16 proto = u16(protocol);
    po->bound_proto = proto;
    po->xmit = dev_queue_xmit;
    po->rx_type_mask = PKT_TYPE_MASK_DEFAULT;
    mutex_init(&po->pg_vec_lock);
    spin_lock_init(&po->bind_lock);
    atomic_set(&po->drops, 0);
    atomic_set(&po->map_count, 0);
    sk->sk_destruct = packet_sock_destruct;
    po->sock_hook.func = so->type == SOCK_PACKET ? packet_rcv_spkt : packet_rcv;
    po->sock_hook.owner_socket = po;
    po->sock_hook.owner_namespace = net;
    po->sock_hook.type = proto;
    list_init(&po->sock_hook.list);
    if (proto) {
        spin_lock(&po->bind_lock);
        packet_hook_register(po);
        spin_unlock(&po->bind_lock);
    }
    {
        packet_net* pn = pkt_net(net);
        spin_lock_guard g(&pn->sklist_lock);
        list_push_front_rcu(&po->ns_link, &pn->sklist);
    }
    sock_prot_inuse_add(net, &packet_proto, 1);
    return 0;
}

const proto_family packet_family_ops = {
    .family = AF_PACKET,
    .create = packet_create,
    .owner = nullptr,
};

// ---- device events ----

int packet_notifier(notifier_block*, unsigned long event, void* ptr)
{
    net_device* dev = netdev_event_dev(ptr);
    net_namespace* net = netdev_namespace(dev);
    packet_net* pn = pkt_net(net);
    rcu_read_lock();
    for (pkt_sock* po : list_entries_rcu(&pn->sklist, &pkt_sock::ns_link)) {
        sock* sk = &po->sk;
        switch (event) {
        case NETDEV_UNREGISTER:
            packet_flush_mclist(po, dev->ifindex);
            [[fallthrough]];
        case NETDEV_DOWN:
            if (dev->ifindex == po->bound_ifindex) {
                spin_lock(&po->bind_lock);
                if (po->hooked) {
                    packet_hook_unregister(po, false);
                    packet_report_down(sk);
                }
                if (event == NETDEV_UNREGISTER) {
                    po->bound_ifindex = -1;
                    po->sock_hook.dev = nullptr;
                    net_device* old = po->cached_dev;
                    WRITE_ONCE(po->cached_dev, static_cast<net_device*>(nullptr));
                    if (old)
                        dev_ref_put(old);
                }
                spin_unlock(&po->bind_lock);
            }
            break;
        case NETDEV_UP:
            if (dev->ifindex == po->bound_ifindex) {
                spin_lock(&po->bind_lock);
                if (po->bound_proto)
                    packet_hook_register(po);
                spin_unlock(&po->bind_lock);
            }
            break;
        default:
            break;
        }
    }
    rcu_read_unlock();
    return NOTIFY_DONE;
}

notifier_block packet_netdev_notifier = {.notifier_call = packet_notifier};

// ---- /proc/net/packet ----

user_namespace* seq_reader_ns(seq_file* seq)
{
    return seq->file && seq->file->f_cred ? seq->file->f_cred->user_ns : current_user_ns();
}

void* packet_seq_start(seq_file* seq, s64* pos)
{
    rcu_read_lock();
    return seq_list_start_head(&pkt_net(seq_file_net_namespace(seq))->sklist, *pos);
}

void* packet_seq_next(seq_file* seq, void* v, s64* pos)
{
    return seq_list_next(v, &pkt_net(seq_file_net_namespace(seq))->sklist, pos);
}

void packet_seq_stop(seq_file*, void*) { rcu_read_unlock(); }

int packet_seq_show(seq_file* seq, void* v)
{
    if (v == &pkt_net(seq_file_net_namespace(seq))->sklist) {
        seq_puts(seq, "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n");
        return 0;
    }
    pkt_sock* po = container_of(static_cast<list_head*>(v), &pkt_sock::ns_link);
    sock* sk = &po->sk;
    seq_printf(seq, "%pK %-6d %-4d %04x   %-5d %1d %-6u %-6u %-6lu\n", static_cast<void*>(sk),
               int(refcount_read(&sk->sk_refcnt)), int(sk->sk_type), unsigned(be16_to_cpu(po->bound_proto)),
               po->bound_ifindex, int(po->hooked), unsigned(sk_rmem_alloc_get(sk)),
               from_kuid_munged(seq_reader_ns(seq), sock_i_uid(sk)), sock_i_ino(sk));
    return 0;
}

const seq_operations packet_seq_ops = {
    .start = packet_seq_start,
    .stop = packet_seq_stop,
    .next = packet_seq_next,
    .show = packet_seq_show,
};

int packet_net_init(net_namespace* n)
{
    packet_net* pn = pkt_net(n);
    spin_lock_init(&pn->sklist_lock);
    list_init(&pn->sklist);
    // A namespace made before the proc file system has no "net" directory to hold the file.
    if (!n->proc_net)
        return 0;
    if (!proc_create_net_data("packet", 0, n->proc_net, &packet_seq_ops, sizeof(void*), nullptr))
        return -ENOMEM;
    return 0;
}

void packet_net_exit(net_namespace* n)
{
    if (n->proc_net)
        remove_proc_entry("packet", n->proc_net);
    WARN_ON_ONCE(!list_empty(&pkt_net(n)->sklist));
}

pernet_ops packet_net_ops = {
    .init = packet_net_init,
    .exit = packet_net_exit,
    .id = &packet_net_id,
    .size = sizeof(packet_net),
};

}  // namespace

int packet_family_start()
{
    int err = proto_register(&packet_proto, 0);
    if (err)
        return err;
    err = sock_register(&packet_family_ops);
    if (err)
        goto out_proto;
    err = register_pernet_subsys(&packet_net_ops);
    if (err)
        goto out_sock;
    err = register_netdevice_notifier(&packet_netdev_notifier);
    if (err)
        goto out_pernet;
    return 0;
out_pernet:
    unregister_pernet_subsys(&packet_net_ops);
out_sock:
    sock_unregister(AF_PACKET);
out_proto:
    proto_unregister(&packet_proto);
    return err;
}

void packet_family_stop()
{
    unregister_netdevice_notifier(&packet_netdev_notifier);
    unregister_pernet_subsys(&packet_net_ops);
    sock_unregister(AF_PACKET);
    proto_unregister(&packet_proto);
}

device_initcall(packet_family_start);

}  // namespace varnu
