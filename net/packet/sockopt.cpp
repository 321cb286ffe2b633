// Packet socket options (level SOL_PACKET) and memberships: the device settings (multicast
// and unicast addresses, promiscuous and all-multicast counts) a socket holds while it lives.
#include "internal.h"

#include <net/net_namespace.h>
#include <varnu/errno.h>
#include <varnu/mutex.h>
#include <varnu/netdevice.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

// ---- memberships ----

int packet_dev_mc(net_device* dev, const packet_membership* m, int what)
{
    switch (m->type) {
    case PKT_MEMBERSHIP_MULTICAST:
    case PKT_MEMBERSHIP_UNICAST:
        if (m->alen != dev->addr_len)
            return -EINVAL;
        if (m->type == PKT_MEMBERSHIP_MULTICAST)
            return what > 0 ? dev_mc_add(dev, m->addr) : dev_mc_del(dev, m->addr);
        return what > 0 ? dev_uc_add(dev, m->addr) : dev_uc_del(dev, m->addr);
    case PKT_MEMBERSHIP_PROMISC:
        return dev_set_promiscuity(dev, what);
    case PKT_MEMBERSHIP_ALLMULTI:
        return dev_set_allmulti(dev, what);
    default:
        return 0;
    }
}

int packet_mc_add(pkt_sock* po, const u8* req, unsigned len)
{
    packet_membership_request mreq;
    memcpy(&mreq, req, sizeof(mreq));
    rtnl_lock();
    int err = -ENODEV;
    net_device* dev = __dev_get_by_index(sock_net(&po->sk), mreq.mr_ifindex);
    packet_membership* m = nullptr;
    if (!dev)
        goto done;
    err = -EINVAL;
    if (mreq.mr_alen > dev->addr_len)
        goto done;
    err = -ENOBUFS;
    m = static_cast<packet_membership*>(kzalloc(sizeof(*m), GFP_KERNEL));
    if (!m)
        goto done;
    m->ifindex = mreq.mr_ifindex;
    m->type = mreq.mr_type;
    m->alen = mreq.mr_alen;
    memcpy(m->addr, req + 8, mreq.mr_alen <= len - 8 ? mreq.mr_alen : len - 8);
    for (packet_membership* ml = po->memberships; ml; ml = ml->next) {
        if (ml->ifindex == m->ifindex && ml->type == m->type && ml->alen == m->alen &&
            !memcmp(ml->addr, m->addr, ml->alen)) {
            ml->count++;
            kfree(m);
            err = 0;
            goto done;
        }
    }
    m->count = 1;
    m->next = po->memberships;
    po->memberships = m;
    err = packet_dev_mc(dev, m, 1);
    if (err) {
        po->memberships = m->next;
        kfree(m);
    }
done:
    rtnl_unlock();
    return err;
}

int packet_mc_drop(pkt_sock* po, const u8* req, unsigned len)
{
    packet_membership_request mreq;
    memcpy(&mreq, req, sizeof(mreq));
    rtnl_lock();
    for (packet_membership** mlp = &po->memberships; *mlp; mlp = &(*mlp)->next) {
        packet_membership* ml = *mlp;
        if (ml->ifindex == mreq.mr_ifindex && ml->type == mreq.mr_type && ml->alen == mreq.mr_alen &&
            ml->alen <= len - 8 && !memcmp(ml->addr, req + 8, ml->alen)) {
            if (--ml->count == 0) {
                *mlp = ml->next;
                net_device* dev = __dev_get_by_index(sock_net(&po->sk), ml->ifindex);
                if (dev)
                    (void)packet_dev_mc(dev, ml, -1);
                kfree(ml);
            }
            break;
        }
    }
    rtnl_unlock();
    return 0;
}

}  // namespace

// Undoes memberships (all, or those of one device); RTNL held.
void packet_flush_mclist(pkt_sock* po, int ifindex)
{
    for (packet_membership** mlp = &po->memberships; *mlp;) {
        packet_membership* ml = *mlp;
        if (ifindex && ml->ifindex != ifindex) {
            mlp = &ml->next;
            continue;
        }
        *mlp = ml->next;
        net_device* dev = __dev_get_by_index(sock_net(&po->sk), ml->ifindex);
        if (dev)
            (void)packet_dev_mc(dev, ml, -1);
        kfree(ml);
    }
}

namespace {

// ---- options ----

int get_int_opt(char __user* optval, unsigned optlen, bool exact, int* val)
{
    if (exact ? optlen != sizeof(int) : optlen < sizeof(int))
        return -EINVAL;
    if (user_copy_in(val, optval, sizeof(int)))
        return -EFAULT;
    return 0;
}

}  // namespace

int packet_setsockopt(socket* so, int level, int optname, char __user* optval, unsigned optlen)
{
    sock* sk = so->sk;
    pkt_sock* po = pkt_sk(sk);
    int val = 0, err;
    if (level != SOL_PACKET)
        return -ENOPROTOOPT;
    switch (optname) {
    case PKTOPT_JOIN:
    case PKTOPT_LEAVE: {
        u8 req[40] = {};
        if (optlen < sizeof(packet_membership_request))
            return -EINVAL;
        if (optlen > sizeof(req))
            optlen = sizeof(req);
        if (user_copy_in(req, optval, optlen))
            return -EFAULT;
        u16 alen;
        memcpy(&alen, req + 6, 2);
        if (optlen < 8u + alen)
            return -EINVAL;
        return optname == PKTOPT_JOIN ? packet_mc_add(po, req, optlen) : packet_mc_drop(po, req, optlen);
    }
    case PKTOPT_RECV_RING:
    case PKTOPT_SEND_RING: {
        pkt_ring_req_v2 req = {};
        const unsigned need = po->ring_version == PKT_RING_V2 ? sizeof(pkt_ring_req_v2) : sizeof(pkt_ring_req);
        if (optlen < need)
            return -EINVAL;
        if (user_copy_in(&req, optval, need))
            return -EFAULT;
        lock_sock(sk);
        err = pkt_ring_setup(po, &req, false, optname == PKTOPT_SEND_RING);
        release_sock(sk);
        return err;
    }
    case PKTOPT_COPY_LIMIT:
        if ((err = get_int_opt(optval, optlen, true, &val)))
            return err;
        po->copy_thresh = val;
        return 0;
    case PKTOPT_AUX_INFO:
    case PKTOPT_ARRIVAL_DEVICE:
        if ((err = get_int_opt(optval, optlen, false, &val)))
            return err;
        lock_sock(sk);
        if (optname == PKTOPT_AUX_INFO)
            po->want_auxdata = val != 0;
        else
            po->want_origdev = val != 0;
        release_sock(sk);
        return 0;
    case PKTOPT_RING_FORMAT:
    case PKTOPT_FRAME_RESERVE:
    case PKTOPT_SKIP_BAD_FRAMES:
    case PKTOPT_VIRTUAL_NET_HEADER: {
        if ((err = get_int_opt(optval, optlen, optname != PKTOPT_VIRTUAL_NET_HEADER, &val)))
            return err;
        if (optname == PKTOPT_RING_FORMAT && (val < 0 || val > 2))
            return -EINVAL;
        if (optname == PKTOPT_FRAME_RESERVE && unsigned(val) > 2147483647u)
            return -EINVAL;
        if (optname == PKTOPT_VIRTUAL_NET_HEADER && sk->sk_type != SOCK_RAW)
            return -EINVAL;
        lock_sock(sk);
        err = 0;
        if (packet_ring_exists(po))
            err = -EBUSY;
        else if (optname == PKTOPT_RING_FORMAT)
            po->ring_version = u32(val);
        else if (optname == PKTOPT_FRAME_RESERVE)
            po->frame_reserve = u32(val);
        else if (optname == PKTOPT_SKIP_BAD_FRAMES)
            po->tx_loss = val != 0;
        else
            po->vnet_hdr = val != 0;
        release_sock(sk);
        return err;
    }
    case PKTOPT_STAMP_SOURCE:
        if ((err = get_int_opt(optval, optlen, true, &val)))
            return err;
        po->ts_source = u32(val);
        return 0;
    case PKTOPT_GROUP:
        if ((err = get_int_opt(optval, optlen, true, &val)))
            return err;
        return fanout_join(po, u16(val & 0xffff), u16(unsigned(val) >> 16));
    case PKTOPT_SEND_DATA_OFFSET:
        if ((err = get_int_opt(optval, optlen, true, &val)))
            return err;
        lock_sock(sk);
        if (!packet_ring_exists(po))
            po->tx_has_off = val != 0;
        release_sock(sk);
        return 0;
    case PKTOPT_DIRECT_SEND:
        if ((err = get_int_opt(optval, optlen, true, &val)))
            return err;
        po->xmit = val ? packet_direct_xmit : dev_queue_xmit;
        return 0;
    case PKTOPT_GROUP_PROGRAM:
        return fanout_set_data(po, optval, optlen);
    case PKTOPT_NO_OUTGOING:
        if ((err = get_int_opt(optval, optlen, true, &val)))
            return err;
        if (val != 0 && val != 1)
            return -EINVAL;
        po->sock_hook.ignore_outgoing = val != 0;
        return 0;
    case PKTOPT_RECV_TYPE_MASK:
        if ((err = get_int_opt(optval, optlen, true, &val)))
            return err;
        po->rx_type_mask = u32(val) & ~(1u << PKT_TYPE_LOOPBACK);
        return 0;
    default:
        return -ENOPROTOOPT;
    }
}

int packet_getsockopt(socket* so, int level, int optname, char __user* optval, int __user* optlen)
{
    sock* sk = so->sk;
    pkt_sock* po = pkt_sk(sk);
    if (level != SOL_PACKET)
        return -ENOPROTOOPT;
    int len;
    if (get_user(len, optlen))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    union {
        int val;
        pkt_stats_v2 st;
        pkt_rollover_counts rc;
    } v = {};
    unsigned size = sizeof(int);
    switch (optname) {
    case PKTOPT_STATS: {
        spin_lock_bh(&sk->sk_callback_lock);
        const u32 drops = u32(atomic_xchg(&po->drops, 0));
        v.st.packets = po->rx_stats.packets + drops;
        v.st.drops = drops;
        v.st.freezes = po->rx_stats.freezes;
        memset(&po->rx_stats, 0, sizeof(po->rx_stats));
        spin_unlock_bh(&sk->sk_callback_lock);
        size = po->ring_version == PKT_RING_V2 ? sizeof(pkt_stats_v2) : sizeof(pkt_stats);
        break;
    }
    case PKTOPT_AUX_INFO:
        v.val = po->want_auxdata;
        break;
    case PKTOPT_ARRIVAL_DEVICE:
        v.val = po->want_origdev;
        break;
    case PKTOPT_SKIP_BAD_FRAMES:
        v.val = po->tx_loss;
        break;
    case PKTOPT_VIRTUAL_NET_HEADER:
        v.val = po->vnet_hdr;
        break;
    case PKTOPT_SEND_DATA_OFFSET:
        v.val = po->tx_has_off;
        break;
    case PKTOPT_RING_FORMAT:
        v.val = int(po->ring_version);
        break;
    case PKTOPT_FRAME_HEADER_SIZE: {
        if (len < int(sizeof(int)))
            return -EINVAL;
        int ver;
        if (user_copy_in(&ver, optval, sizeof(ver)))
            return -EFAULT;
        if (ver == 0)
            v.val = sizeof(pkt_frame_hdr_v0);
        else if (ver == 1)
            v.val = sizeof(pkt_frame_hdr_v1);
        else if (ver == 2)
            v.val = sizeof(pkt_frame_hdr_v2);
        else
            return -EINVAL;
        break;
    }
    case PKTOPT_FRAME_RESERVE:
        v.val = int(po->frame_reserve);
        break;
    case PKTOPT_STAMP_SOURCE:
        v.val = int(po->ts_source);
        break;
    case PKTOPT_GROUP: {
        mutex_guard m(&fanout_mutex);
        v.val = 0;
        if (po->fanout_group)
            v.val = fanout_option_value(po->fanout_group);
        break;
    }
    case PKTOPT_DIRECT_SEND:
        v.val = po->xmit == packet_direct_xmit;
        break;
    case PKTOPT_ROLLOVER_COUNTS:
        if (!po->rollover_state)
            return -EINVAL;
        v.rc.handed_over = u64(atomic_read(&po->rollover_state->num));
        v.rc.huge_flows = u64(atomic_read(&po->rollover_state->num_huge));
        v.rc.failed = u64(atomic_read(&po->rollover_state->num_failed));
        size = sizeof(v.rc);
        break;
    case PKTOPT_NO_OUTGOING:
        v.val = po->sock_hook.ignore_outgoing;
        break;
    case PKTOPT_RECV_TYPE_MASK:
        v.val = int(po->rx_type_mask);
        break;
    default:
        return -ENOPROTOOPT;
    }
    if (unsigned(len) > size)
        len = int(size);
    if (put_user(len, optlen))
        return -EFAULT;
    if (user_copy_out(optval, &v, unsigned(len)))
        return -EFAULT;
    return 0;
}

}  // namespace varnu
