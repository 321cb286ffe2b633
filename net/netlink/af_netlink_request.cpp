// Netlink's kernel side: kernel sockets, the request loop with its acknowledgements, dumps
// produced part by part as the requester reads, notifications, monitoring taps,
// /proc/net/netlink and the start-up of the netlink core.
#include "af_netlink_internal.h"

#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/module.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/proc_fs.h>
#include <varnu/rcupdate.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

// ---- kernel sockets ----

static void netlink_kernel_data_ready(sock* sk) { BUG(); }

sock* __netlink_kernel_create(net_namespace* net, int protocol, module* owner, const nl_kernel_cfg* cfg)
{
    if (protocol < 0 || protocol >= NL_PROTO_COUNT)
        return nullptr;
    socket* so = nullptr;
    if (sock_create_lite(AF_NETLINK, SOCK_DGRAM, protocol, &so))
        return nullptr;
    so->ops = &netlink_ops;
    if (netlink_sock_setup(net, so, cfg ? cfg->cb_mutex : nullptr, protocol, 1)) {
        sock_release(so);
        return nullptr;
    }
    sock* sk = so->sk;
    unsigned groups = cfg && cfg->groups > 32 ? cfg->groups : 32;
    auto* listeners = static_cast<nl_listeners*>(kzalloc(sizeof(nl_listeners) + nl_words(groups) * sizeof(u32), GFP_KERNEL));
    if (!listeners)
        goto out_sock;
    sk->sk_data_ready = netlink_kernel_data_ready;
    if (cfg && cfg->input)
        nl_sk(sk)->netlink_rcv = cfg->input;
    if (netlink_bind_port(sk, net, 0)) {
        kfree(listeners);
        goto out_sock;
    }
    nl_sk(sk)->flags |= NL_SOCK_KERNEL;
    sock_prot_inuse_add(net, &netlink_proto, 1);

    netlink_table_grab();
    if (!nl_table[protocol].registered) {
        nl_table_entry* t = &nl_table[protocol];
        t->groups = groups;
        t->listeners = listeners;
        t->cb_mutex = nl_sk(sk)->cb_mutex == &nl_sk(sk)->cb_def_mutex ? nullptr : nl_sk(sk)->cb_mutex;
        t->owner = owner;
        if (cfg) {
            t->bind = cfg->bind;
            t->unbind = cfg->unbind;
            t->flags = cfg->flags;
            if (cfg->compare)
                t->compare = cfg->compare;
        }
        t->registered = 1;
    } else {
        kfree(listeners);
        nl_table[protocol].registered++;
    }
    netlink_table_ungrab();
    return sk;

out_sock:
    so->sk = nullptr;
    sk->sk_socket = nullptr;
    sock_set_flag(sk, SOCK_DEAD);
    sk_free(sk);
    sock_release(so);
    return nullptr;
}

void netlink_release_kernel_entry(sock* sk)
{
    netlink_table_grab();
    nl_table_entry* t = &nl_table[sk->sk_protocol];
    if (--t->registered == 0) {
        nl_listeners* old = t->listeners;
        t->listeners = nullptr;
        if (old)
            kfree_rcu(old, rcu);
        t->owner = nullptr;
        t->bind = nullptr;
        t->unbind = nullptr;
        t->flags = 0;
        t->groups = 0;
        t->cb_mutex = nullptr;
    }
    netlink_table_ungrab();
}

void netlink_kernel_release(sock* sk)
{
    if (!sk || !sk->sk_socket)
        return;
    sock_release(sk->sk_socket);
}

// ---- acknowledgements ----

static void nl_set_sk_err(sock* sk, int err)
{
    sk->sk_err = err;
    sk->sk_error_report(sk);
}

void netlink_ack(skbuff* in_skb, nlmsg_header* nlh, int err, const nl_ext_ack* extack)
{
    sock* ssk = nl_skb_cb(in_skb)->sk;
    u32 nlk_flags = ssk ? nl_sk(ssk)->flags : 0;
    bool ext = (nlk_flags & NL_SOCK_EXTENDED_ACKS) && extack;
    u16 flags = 0;
    size_t tlvlen = 0;
    if (ext && extack->msg)
        tlvlen += size_t(nla_space(int(strlen(extack->msg)) + 1));
    size_t payload = sizeof(int) + sizeof(nlmsg_header);
    if (err) {
        if (!(nlk_flags & NL_SOCK_TRIM_ACKS))
            payload += size_t(nlmsg_payload_len(nlh));
        else
            flags |= NLM_F_ACK_TRIMMED;
        if (ext && extack->bad_attr)
            tlvlen += size_t(nla_space(sizeof(u32)));
    } else {
        flags |= NLM_F_ACK_TRIMMED;
        if (ext && extack->cookie_len)
            tlvlen += size_t(nla_space(extack->cookie_len));
    }
    if (tlvlen)
        flags |= NLM_F_ACK_ATTRS;

    skbuff* skb = alloc_skb(nlmsg_space(u32(payload + tlvlen)), GFP_KERNEL);
    if (!skb) {
        if (ssk)
            nl_set_sk_err(ssk, ENOBUFS);
        return;
    }
    nlmsg_header* rep = __nlmsg_put(skb, nl_skb_cb(in_skb)->portid, nlh->msg_seq, NLMSG_ERROR, int(payload), flags);
    auto* body = static_cast<u8*>(nlmsg_payload(rep));
    memcpy(body, &err, sizeof(err));
    memcpy(body + sizeof(err), nlh, payload - sizeof(err));

    if (ext) {
        if (extack->msg && nla_put_text(skb, NL_ACK_ATTR_MESSAGE, extack->msg))
            WARN_ON(1);
        if (err && extack->bad_attr) {
            const u8* bad = reinterpret_cast<const u8*>(extack->bad_attr);
            if (!WARN_ON(bad < in_skb->data || bad >= in_skb->tail)) {
                if (nla_put_word(skb, NL_ACK_ATTR_OFFSET, u32(bad - reinterpret_cast<const u8*>(nlh))))
                    WARN_ON(1);
            }
        }
        if (!err && extack->cookie_len && nla_put(skb, NL_ACK_ATTR_COOKIE, extack->cookie_len, extack->cookie))
            WARN_ON(1);
    }
    nlmsg_finish(skb, rep);
    nl_skb_cb(skb)->portid = 0;
    netlink_unicast(in_skb->sk, skb, nl_skb_cb(in_skb)->portid, 1);
}

int netlink_rcv_skb(skbuff* skb, int (*handler)(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack))
{
    while (skb->len >= NLMSG_HEADER_SIZE) {
        nl_ext_ack extack;
        memset(&extack, 0, sizeof(extack));
        auto* nlh = reinterpret_cast<nlmsg_header*>(skb->data);
        if (nlh->msg_len < NLMSG_HEADER_SIZE || skb->len < nlh->msg_len)
            return 0;
        int err = 0;
        if ((nlh->msg_flags & NLM_F_REQUEST) && nlh->msg_type >= NLMSG_MIN_TYPE) {
            err = handler(skb, nlh, &extack);
            if (err == -EINTR)
                goto next;
        }
        if (err || (nlh->msg_flags & NLM_F_ACK))
            netlink_ack(skb, nlh, err, &extack);
    next:
        u32 step = nlmsg_round(nlh->msg_len);
        if (step > skb->len)
            step = skb->len;
        skb->data += step;
        skb->len -= step;
    }
    return 0;
}

// ---- dumps ----

void nl_dump_check_consistent(nl_callback* cb, nlmsg_header* nlh)
{
    if (cb->prev_seq && cb->seq != cb->prev_seq)
        nlh->msg_flags |= NLM_F_INCONSISTENT;
    cb->prev_seq = cb->seq;
}

static void netlink_dump_finish(nl_sock* nlk)
{
    nl_callback* cb = &nlk->cb;
    if (cb->done)
        cb->done(cb);
    nlk->cb_running = false;
    module* owner = cb->owner;
    skbuff* skb = cb->skb;
    cb->skb = nullptr;
    module_put(owner);
    consume_skb(skb);
}

void netlink_dump_abandon(nl_sock* nlk) { netlink_dump_finish(nlk); }

static void netlink_dump_queue(sock* sk, skbuff* skb)
{
    // Socket filters are not attached to netlink sockets here: every part is queued.
    netlink_queue_to_socket(sk, skb);
}

int netlink_dump_step(sock* sk)
{
    nl_sock* nlk = nl_sk(sk);
    nl_callback* cb = &nlk->cb;
    mutex_lock(nlk->cb_mutex);
    if (!nlk->cb_running) {
        mutex_unlock(nlk->cb_mutex);
        return -EINVAL;
    }
    if (atomic_read(&sk->sk_backlog.rmem_alloc) >= sk->sk_rcvbuf) {
        mutex_unlock(nlk->cb_mutex);
        return -ENOBUFS;
    }
    u32 min = cb->min_dump_alloc > NLMSG_STD_SIZE ? cb->min_dump_alloc : NLMSG_STD_SIZE;
    u32 alloc = min;
    skbuff* skb = nullptr;
    if (nlk->max_recvmsg_len > min) {
        alloc = nlk->max_recvmsg_len;
        skb = alloc_skb(alloc, (GFP_KERNEL & ~__GFP_DIRECT_RECLAIM) | __GFP_NOWARN | __GFP_NORETRY);
    }
    if (!skb) {
        alloc = min;
        skb = alloc_skb(alloc, GFP_KERNEL);
    }
    if (!skb) {
        mutex_unlock(nlk->cb_mutex);
        return -ENOBUFS;
    }
    // Exactly the chosen room: what the allocator added becomes head room.
    skb_reserve_room(skb, skb_tailroom(skb) - alloc);
    skb_set_owner_r(skb, sk);

    nl_ext_ack extack;
    memset(&extack, 0, sizeof(extack));
    if (nlk->dump_done_errno > 0) {
        cb->extack = &extack;
        nlk->dump_done_errno = cb->dump(skb, cb);
        cb->extack = nullptr;
    }
    if (nlk->dump_done_errno > 0 || skb_tailroom(skb) < nlmsg_space(sizeof(int))) {
        mutex_unlock(nlk->cb_mutex);
        netlink_dump_queue(sk, skb);
        return 0;
    }
    nlmsg_header* nlh = nlmsg_append(skb, nl_skb_cb(cb->skb)->portid, cb->nlh->msg_seq, NLMSG_DONE,
                                      sizeof(int), NLM_F_MULTI | cb->answer_flags);
    if (WARN_ON(!nlh)) {
        mutex_unlock(nlk->cb_mutex);
        kfree_skb(skb);
        return -ENOBUFS;
    }
    nl_dump_check_consistent(cb, nlh);
    memcpy(nlmsg_payload(nlh), &nlk->dump_done_errno, sizeof(int));
    if (extack.msg && (nlk->flags & NL_SOCK_EXTENDED_ACKS)) {
        nlh->msg_flags |= NLM_F_ACK_ATTRS;
        if (!nla_put_text(skb, NL_ACK_ATTR_MESSAGE, extack.msg))
            nlmsg_finish(skb, nlh);
    }
    netlink_dump_queue(sk, skb);
    netlink_dump_finish(nlk);
    mutex_unlock(nlk->cb_mutex);
    return 0;
}

int __netlink_dump_start(sock* ssk, skbuff* skb, const nlmsg_header* nlh, nl_dump_control* control)
{
    skb_get(skb);
    sock* sk = netlink_lookup(sock_net(ssk), ssk->sk_protocol, nl_skb_cb(skb)->portid);
    if (!sk) {
        kfree_skb(skb);
        return -ECONNREFUSED;
    }
    nl_sock* nlk = nl_sk(sk);
    int ret;
    mutex_lock(nlk->cb_mutex);
    if (nlk->cb_running) {
        ret = -EBUSY;
        goto error_unlock;
    }
    if (!try_module_get(control->owner)) {
        ret = -EPROTONOSUPPORT;
        goto error_unlock;
    }
    {
        nl_callback* cb = &nlk->cb;
        memset(cb, 0, sizeof(*cb));
        cb->dump = control->dump;
        cb->done = control->done;
        cb->nlh = nlh;
        cb->data = control->data;
        cb->owner = control->owner;
        cb->min_dump_alloc = control->min_dump_alloc;
        cb->skb = skb;
        cb->strict_check = netlink_strict_get_check(skb);
        if (control->start) {
            ret = control->start(cb);
            if (ret) {
                module_put(control->owner);
                cb->skb = nullptr;
                goto error_unlock;
            }
        }
    }
    nlk->cb_running = true;
    nlk->dump_done_errno = NL_DUMP_UNFINISHED;
    mutex_unlock(nlk->cb_mutex);
    ret = netlink_dump_step(sk);
    sock_put(sk);
    return ret ? ret : -EINTR;

error_unlock:
    mutex_unlock(nlk->cb_mutex);
    sock_put(sk);
    kfree_skb(skb);
    return ret;
}

// ---- notifications ----

int nlmsg_notify(sock* sk, skbuff* skb, u32 portid, unsigned group, int report, gfp_t flags)
{
    int err = 0;
    if (group) {
        int exclude = 0;
        if (report) {
            skb_get(skb);
            exclude = int(portid);
        }
        nl_skb_cb(skb)->dst_group = group;
        err = netlink_broadcast(sk, skb, u32(exclude), group, flags);
        if (err > 0)
            err = 0;
        if (err == -ESRCH)
            err = 0;
    }
    if (report) {
        int err2 = netlink_unicast(sk, skb, portid, 1);
        if (err2 > 0)
            err2 = 0;
        if (!err || err == -ESRCH)
            err = err2;
    }
    return err;
}

// ---- taps ----

struct nl_tap_net {
    list_head taps;
    mutex lock;
};

static unsigned netlink_tap_net_id;

static nl_tap_net* tap_net(net_namespace* net)
{
    return static_cast<nl_tap_net*>(net_generic_data(net, netlink_tap_net_id));
}

int netlink_add_tap(nl_tap* nt)
{
    if (nt->dev->type != NL_TAP_DEVICE_TYPE)
        return -EINVAL;
    nl_tap_net* nn = tap_net(netdev_namespace(nt->dev));
    mutex_lock(&nn->lock);
    list_push_front_rcu(&nt->list, &nn->taps);
    mutex_unlock(&nn->lock);
    (void)try_module_get(nt->owner);
    return 0;
}

int netlink_remove_tap(nl_tap* nt)
{
    nl_tap_net* nn = tap_net(netdev_namespace(nt->dev));
    bool found = false;
    mutex_lock(&nn->lock);
    for (nl_tap* t : list_entries(&nn->taps, &nl_tap::list)) {
        if (t == nt) {
            list_unlink_rcu(&nt->list);
            found = true;
            break;
        }
    }
    mutex_unlock(&nn->lock);
    if (found) {
        module_put(nt->owner);
    } else {
        pr_warn("__netlink_remove_tap: %p not found\n", static_cast<void*>(nt));
    }
    synchronize_net();
    return found ? 0 : -ENODEV;
}

static bool netlink_tapped_protocol(unsigned protocol)
{
    switch (protocol) {
    case NL_PROTO_ROUTE:
    case NL_PROTO_USERSOCK:
    case NL_PROTO_SOCK_DIAG:
    case NL_PROTO_NFLOG:
    case NL_PROTO_XFRM:
    case NL_PROTO_FIB_LOOKUP:
    case NL_PROTO_NETFILTER:
    case NL_PROTO_GENERIC:
        return true;
    default:
        return false;
    }
}

void netlink_tap_deliver(net_namespace* net, skbuff* skb)
{
    if (!netlink_tap_net_id)
        return;
    nl_tap_net* nn = tap_net(net);
    if (!nn || list_empty(&nn->taps))
        return;
    sock* sk = skb->sk;
    if (!sk || !netlink_tapped_protocol(sk->sk_protocol))
        return;
    rcu_read_lock();
    for (nl_tap* t : list_entries(&nn->taps, &nl_tap::list)) {
        net_device* dev = t->dev;
        if (!net_eq(netdev_namespace(dev), sock_net(sk)))
            continue;
        dev_ref_get(dev);
        skbuff* nskb = skb_clone(skb, GFP_ATOMIC);
        if (!nskb) {
            dev_ref_put(dev);
            break;
        }
        nskb->dev = dev;
        nskb->hdr.proto = u16(sk->sk_protocol);
        nskb->hdr.pkttype = nl_is_kernel(sk) ? 7 : 6;
        skb_reset_network_header(nskb);
        int ret = dev_queue_xmit(nskb);
        dev_ref_put(dev);
        if (ret > 0 && ret != 2)
            break;
        if (ret < 0)
            break;
    }
    rcu_read_unlock();
}

static int netlink_tap_net_init(net_namespace* net)
{
    nl_tap_net* nn = tap_net(net);
    list_init(&nn->taps);
    __mutex_init(&nn->lock, "&nn->netlink_tap_lock", nullptr);
    return 0;
}

constinit static pernet_ops netlink_tap_net_ops = {
    .init = netlink_tap_net_init,
    .id = &netlink_tap_net_id,
    .size = sizeof(nl_tap_net),
};

// ---- /proc/net/netlink ----

static int netlink_seq_show(seq_file* m, void*)
{
    net_namespace* net = seq_file_single_net(m);
    seq_puts(m, "sk               Eth Pid        Groups   Rmem     Wmem     Dump  Locks    Drops    Inode\n");
    for (int i = 0; i < NL_PROTO_COUNT; i++) {
        rht_walk_iter iter;
        rhashtable_walk_enter(&nl_table[i].hash, &iter);
        rhashtable_walk_start(&iter);
        for (;;) {
            void* obj = rhashtable_walk_next(&iter);
            if (IS_ERR(obj)) {
                if (PTR_ERR(obj) == -EAGAIN)
                    continue;
                break;
            }
            if (!obj)
                break;
            auto* nlk = static_cast<nl_sock*>(obj);
            sock* s = &nlk->sk;
            if (!net_eq(sock_net(s), net))
                continue;
            seq_printf(m, "%pK %-3d %-10u %08x %-8d %-8d %-5d %-8d %-8u %-8lu\n", static_cast<void*>(s),
                       int(s->sk_protocol), nlk->portid, nlk->groups ? nlk->groups[0] : 0u,
                       sk_rmem_alloc_get(s), sk_wmem_alloc_get(s), nlk->cb_running ? 1 : 0,
                       int(refcount_read(&s->sk_refcnt)), unsigned(atomic_read(&s->sk_drops)), sock_i_ino(s));
        }
        rhashtable_walk_stop(&iter);
        rhashtable_walk_exit(&iter);
    }
    return 0;
}

static int netlink_net_init(net_namespace* net)
{
    return proc_create_net_single("netlink", 0444, net->proc_net, netlink_seq_show, nullptr) ? 0 : -ENOMEM;
}

static void netlink_net_exit(net_namespace* net) { remove_proc_entry("netlink", net->proc_net); }

constinit static pernet_ops netlink_net_ops = {
    .init = netlink_net_init,
    .exit = netlink_net_exit,
};

int netlink_request_start()
{
    int err = register_pernet_subsys(&netlink_net_ops);
    if (err)
        return err;
    return register_pernet_subsys(&netlink_tap_net_ops);
}

// ---- start-up ----

int netlink_start_up()
{
    int err = netlink_socket_start();
    if (err)
        return err;
    err = netlink_request_start();
    if (err)
        return err;
    return rtnl_start_up();
}


}  // namespace varnu
