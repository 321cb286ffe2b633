// IPv4 reassembly: the fragments of a datagram, keyed by addresses, identification, protocol
// and the user asking (local delivery, the router-alert chain, packet sockets), collected in a
// queue of the fragment-queue engine until the last gap closes. The arriving packet that
// completes the datagram becomes the reassembled one, so no datagram-sized copy is made.
//
// Fragments arrive in softirq context and change their queue under its lock; expiry runs in
// timer context, takes the same lock and releases it before answering with ICMP.
#include <net/dst.h>
#include <net/icmp.h>
#include <net/inet_frag.h>
#include <net/inetpeer.h>
#include <net/ip.h>
#include <net/ip_output.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/route.h>
#include <net/sock.h>
#include <uapi/varnu/in_route.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/kernel.h>
#include <varnu/inet_utils.h>
#include <varnu/jhash.h>
#include <varnu/jiffies.h>
#include <varnu/netdevice.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/rhashtable.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/sysctl.h>

namespace varnu {

namespace {

struct ip4_frag_queue {
    inet_frag_queue q;
    u8 ecn_seen;
    u16 largest_df;
    s32 in_ifindex;
    u32 peer_seq;
    inet_peer* peer;
};

ip4_frag_queue* ip4_queue(inet_frag_queue* q) { return container_of(q, &ip4_frag_queue::q); }

// The ECN bit of a fragment: 1 << (TOS & 3).
u8 ip4_frag_ecn(u8 tos) { return u8(1u << (tos & 3)); }

void skb_drop_route(skbuff* skb)
{
    if (dst* d = skb_dst(skb); d && !(skb->dst_ref & 1))
        dst_release(d);
    skb->dst_ref = 0;
}

u32 ip4_frag_key_hash(const void* data, u32, u32 seed)
{
    return jhash2(static_cast<const u32*>(data), sizeof(frag_v4_key) / sizeof(u32), seed);
}

u32 ip4_frag_obj_hash(const void* data, u32, u32 seed)
{
    const auto* q = static_cast<const inet_frag_queue*>(data);
    return jhash2(reinterpret_cast<const u32*>(&q->key.v4), sizeof(frag_v4_key) / sizeof(u32), seed);
}

int ip4_frag_key_cmp(rhashtable_compare_arg* arg, const void* obj)
{
    const auto* q = static_cast<const inet_frag_queue*>(obj);
    return __builtin_memcmp(&q->key.v4, arg->key, sizeof(frag_v4_key));
}

void ip4_frag_queue_init(inet_frag_queue* q, const void* a)
{
    ip4_frag_queue* qp = ip4_queue(q);
    const auto* key = static_cast<const frag_v4_key*>(a);
    q->key.v4 = *key;
    qp->ecn_seen = 0;
    net_namespace* n = q->dir->net;
    qp->peer = (q->dir->max_dist && n->ipv4.peers) ? inet_getpeer_v4(n->ipv4.peers, key->saddr, key->vif, 1)
                                                   : nullptr;
}

void ip4_frag_release_peer(inet_frag_queue* q)
{
    ip4_frag_queue* qp = ip4_queue(q);
    if (qp->peer)
        inet_putpeer(qp->peer);
}

bool user_reports_only_locally(u32 user)
{
    return user == IP_DEFRAG_AF_PACKET || (user >= 2 && user <= 0x10001) || (user >= 0x20002 && user <= 0x30001);
}

// The head of an expired queue, routed again, when its sender is to hear of the timeout:
// only when the first fragment had arrived, and for packet sockets only on an end host
// (RFC 792). Called with the queue locked and RCU held; null otherwise.
skbuff* ip4_frag_expired_head(ip4_frag_queue* qp, net_namespace* n, skbuff** drop)
{
    inet_frag_queue* q = &qp->q;
    if (!(q->state & FRAGQ_FIRST_IN))
        return nullptr;
    skbuff* head = inet_frag_pull_head(q);
    *drop = head;
    if (!head)
        return nullptr;
    head->dev = dev_get_by_index_rcu(n, qp->in_ifindex);
    if (!head->dev)
        return nullptr;
    const ipv4_hdr* iph = ip_hdr(head);
    skb_drop_route(head);
    if (ip_route_input_noref(head, iph->daddr, iph->saddr, iph->tos, head->dev))
        return nullptr;
    if (user_reports_only_locally(q->key.v4.user) && skb_route(head)->route_type != RTN_LOCAL)
        return nullptr;
    return head;
}

void ip4_frag_expire(wheel_timer* t)
{
    inet_frag_queue* q = from_timer(t, &inet_frag_queue::expiry_timer);
    net_namespace* n = q->dir->net;
    skbuff* head = nullptr;
    rcu_read_lock();
    if (!READ_ONCE(q->dir->dying)) {
        spin_lock_guard g(&q->lock);
        if (!(q->state & FRAGQ_COMPLETE)) {
            inet_frag_kill(q);
            ip_count(n, IP_CNT_REASM_FAILS);
            ip_count(n, IP_CNT_REASM_TIMEOUT);
            skbuff* report = ip4_frag_expired_head(ip4_queue(q), n, &head);
            g.unlock();
            if (report)
                __icmp_send(report, ICMP_MSG_TIME_EXCEEDED, ICMP_EXCEEDED_REASSEMBLY, 0, &ipv4_cb(report)->opt);
        }
    }
    rcu_read_unlock();
    if (head)
        kfree_skb(head);
    inet_frag_drop_ref(q);
}

// True when the queue waited while more than max_dist other fragments of its source host came.
bool ip4_frag_too_far(ip4_frag_queue* qp)
{
    inet_peer* peer = qp->peer;
    unsigned max = unsigned(qp->q.dir->max_dist);
    if (!peer || !max)
        return false;
    u32 start = qp->peer_seq;
    u32 end = u32(atomic_inc_return(&peer->rid));
    qp->peer_seq = end;
    bool too_far = qp->q.tail && end - start > max;
    if (too_far)
        ip_count(qp->q.dir->net, IP_CNT_REASM_FAILS);
    return too_far;
}

int ip4_frag_restart(ip4_frag_queue* qp)
{
    inet_frag_queue* q = &qp->q;
    if (!mod_timer(&q->expiry_timer, jiffies + unsigned(q->dir->timeout))) {
        // The expiry is already under way: it owns the timer's reference now.
        refcount_inc(&q->refs);
        return -ETIMEDOUT;
    }
    unsigned sum = inet_frag_rbtree_purge(&q->runs);
    sub_frag_mem_limit(q->dir, long(sum));
    q->state = 0;
    q->total_len = 0;
    q->received = 0;
    q->runs = rb_root{};
    q->tail = nullptr;
    q->last_run = nullptr;
    qp->in_ifindex = 0;
    qp->ecn_seen = 0;
    return 0;
}

int ip4_frag_glue(ip4_frag_queue* qp, skbuff* skb, skbuff* prev_tail, net_device* dev)
{
    inet_frag_queue* q = &qp->q;
    net_namespace* n = q->dir->net;
    int err;
    inet_frag_kill(q);
    u8 ecn = ip_frag_ecn_table[qp->ecn_seen];
    if (ecn == 0xff) {
        err = -EINVAL;
        goto fail;
    }
    {
        void* pos = inet_frag_reasm_prepare(q, skb, prev_tail);
        if (!pos) {
            err = -ENOMEM;
            goto fail;
        }
        unsigned len = ip_hdrlen(skb) + unsigned(q->total_len);
        if (len > 65535) {
            if (net_ratelimit())
                pr_info("IPv4: Oversized IP packet from %pI4\n", &q->key.v4.saddr);
            err = -E2BIG;
            goto fail;
        }
        inet_frag_reasm_finish(q, skb, pos, q->key.v4.user == IP_DEFRAG_LOCAL_DELIVER);
        skb->dev = dev;
        ipv4_cb(skb)->frag_max_size = qp->largest_df > q->largest ? qp->largest_df : q->largest;
        ipv4_hdr* iph = ip_hdr(skb);
        iph->tot_len = cpu_to_be16(u16(len));
        iph->tos |= ecn;
        if (qp->largest_df == q->largest) {
            ipv4_cb(skb)->flags |= IPV4_CB_FRAG_PMTU;
            iph->frag_off = cpu_to_be16(IP_DF);
        } else {
            iph->frag_off = 0;
        }
        ip_send_check(reinterpret_cast<u8*>(iph));
    }
    ip_count(n, IP_CNT_REASM_OKS);
    q->runs = rb_root{};
    q->tail = nullptr;
    q->last_run = nullptr;
    return 0;
fail:
    ip_count(n, IP_CNT_REASM_FAILS);
    return err;
}

int ip4_frag_add(ip4_frag_queue* qp, skbuff* skb)
{
    inet_frag_queue* q = &qp->q;
    net_namespace* n = q->dir->net;
    int err = -ENOENT;
    if (q->state & FRAGQ_COMPLETE) {
        kfree_skb(skb);
        return err;
    }
    if (!(ipv4_cb(skb)->flags & IPV4_CB_FRAG_COMPLETE) && ip4_frag_too_far(qp)) {
        err = ip4_frag_restart(qp);
        if (err) {
            inet_frag_kill(q);
            kfree_skb(skb);
            return err;
        }
    }

    const ipv4_hdr* iph = ip_hdr(skb);
    u16 flags = be16_to_cpu(iph->frag_off);
    int offset = (flags & IP_OFFSET) * 8;
    bool df = flags & IP_DF;
    unsigned ihl = iph->ihl() * 4;
    int end = offset + int(skb->len) - skb_network_offset(skb) - int(ihl);
    err = -EINVAL;

    if (!(flags & IP_MF)) {
        // The final fragment fixes the datagram's length.
        if (end < q->total_len || ((q->state & FRAGQ_LAST_IN) && end != q->total_len))
            goto discard;
        q->state |= FRAGQ_LAST_IN;
        q->total_len = end;
    } else {
        if (end & 7) {
            end &= ~7;
            if (skb->hdr.ip_summed != CSUM_UNNECESSARY)
                skb->hdr.ip_summed = CSUM_NONE;
        }
        if (end > q->total_len) {
            if (q->state & FRAGQ_LAST_IN)
                goto discard;
            q->total_len = end;
        }
    }
    if (end <= offset)
        goto discard;

    err = -ENOMEM;
    if (!pskb_may_pull(skb, unsigned(skb_network_offset(skb)) + ihl))
        goto discard;
    skb_pull(skb, unsigned(skb_network_offset(skb)) + ihl);
    err = pskb_trim_rcsum_slow(skb, unsigned(end - offset));
    if (err)
        goto discard;

    {
        net_device* dev = skb->dev;
        skbuff* prev_tail = q->tail;
        err = inet_frag_queue_insert(q, skb, offset, end);
        if (err == FRAG_INSERT_DUP) {
            // An exact copy of data held: only this packet goes.
            rb_clear_node(skb_rbnode(skb));
            skb->dev = dev;
            kfree_skb(skb);
            return -EINVAL;
        }
        if (err == FRAG_INSERT_OVERLAP) {
            // An overlapping fragment kills the whole datagram.
            ip_count(n, IP_CNT_REASM_OVERLAPS);
            skb->dev = dev;
            err = -EINVAL;
            goto discard;
        }
        if (dev)
            qp->in_ifindex = dev->ifindex;
        q->arrival = skb->stamp;
        q->received += int(skb->len);
        qp->ecn_seen |= ip4_frag_ecn(iph->tos);
        add_frag_mem_limit(q->dir, skb->true_size);
        if (offset == 0)
            q->state |= FRAGQ_FIRST_IN;
        unsigned fragsize = skb->len + ihl;
        if (fragsize > q->largest)
            q->largest = u16(fragsize);
        if (df && fragsize > qp->largest_df)
            qp->largest_df = u16(fragsize);

        if (q->state == (FRAGQ_FIRST_IN | FRAGQ_LAST_IN) && q->received == q->total_len) {
            unsigned long route = skb->dst_ref;
            skb->dst_ref = 0;
            err = ip4_frag_glue(qp, skb, prev_tail, dev);
            skb->dst_ref = route;
            if (err)
                inet_frag_kill(q);
            return err;
        }
        skb_drop_route(skb);
        return -EINPROGRESS;
    }

discard:
    inet_frag_kill(q);
    ip_count(n, IP_CNT_REASM_FAILS);
    kfree_skb(skb);
    return err;
}

}  // namespace

const u8 ip_frag_ecn_table[16] = {
    0x00, 0x00, 0x00, 0xff, 0x00, 0xff, 0x00, 0xff, 0x00, 0xff, 0x03, 0xff, 0x03, 0xff, 0x03, 0xff,
};
EXPORT_SYMBOL(ip_frag_ecn_table);

inet_frags ip4_frags;

int ip_defrag(net_namespace* n, skbuff* skb, u32 user)
{
    ip_count(n, IP_CNT_REASM_REQDS);
    skb_orphan(skb);
    const ipv4_hdr* iph = ip_hdr(skb);
    frag_v4_key key{iph->saddr, iph->daddr, user, 0, iph->id, iph->protocol};
    inet_frag_queue* q = n->ipv4.frags_dir ? inet_frag_find(n->ipv4.frags_dir, &key) : nullptr;
    if (!q) {
        ip_count(n, IP_CNT_REASM_FAILS);
        kfree_skb(skb);
        return -ENOMEM;
    }
    int ret;
    {
        spin_lock_guard g(&q->lock);
        ret = ip4_frag_add(ip4_queue(q), skb);
    }
    inet_frag_drop_ref(q);
    return ret;
}
EXPORT_SYMBOL(ip_defrag);

skbuff* ip_check_defrag(net_namespace* n, skbuff* skb, u32 user)
{
    if (skb->hdr.proto != cpu_to_be16(u16(0x0800)))
        return skb;
    ipv4_hdr iph;
    unsigned netoff = unsigned(skb_network_offset(skb));
    if (skb_copy_bits(skb, int(netoff), &iph, sizeof(iph)) < 0)
        return skb;
    unsigned len = be16_to_cpu(iph.tot_len);
    if (iph.ihl() < 5 || iph.version() != 4 || skb->len < netoff + len || len < iph.ihl() * 4)
        return skb;
    if (!ip_is_fragment(&iph))
        return skb;
    if (skb_shared(skb)) {
        skbuff* copy = skb_clone(skb, GFP_ATOMIC);
        kfree_skb(skb);
        if (!copy)
            return nullptr;
        skb = copy;
    }
    if (!pskb_may_pull(skb, netoff + iph.ihl() * 4) || pskb_trim_rcsum_slow(skb, netoff + len)) {
        kfree_skb(skb);
        return nullptr;
    }
    __builtin_memset(ipv4_cb(skb), 0, sizeof(ipv4_skb_cb));
    if (ip_defrag(n, skb, user))
        return nullptr;
    skb->hdr.hash = 0;
    skb->hdr.hash_l4 = 0;
    skb->hdr.hash_sw = 0;
    return skb;
}
EXPORT_SYMBOL(ip_check_defrag);

unsigned ipv4_frag_queue_count(net_namespace* n)
{
    fqdir* dir = n->ipv4.frags_dir;
    return dir ? unsigned(atomic_read(&dir->table.nelems)) : 0;
}

unsigned long ipv4_frag_mem_used(net_namespace* n)
{
    fqdir* dir = n->ipv4.frags_dir;
    return dir ? static_cast<unsigned long>(frag_mem_limit(dir)) : 0;
}

namespace {

int ipfrag_max_dist_floor = 0;
int sysctl_ipfrag_secret_interval = 600 * HZ;  // kept for the setting's readers: nothing uses it

sysctl_table ip4_frags_ns_table[] = {
    {"ipfrag_high_thresh", nullptr, sizeof(long), 0644, nullptr, proc_doulongvec_minmax, nullptr, nullptr, nullptr},
    {"ipfrag_low_thresh", nullptr, sizeof(long), 0644, nullptr, proc_doulongvec_minmax, nullptr, nullptr, nullptr},
    {"ipfrag_time", nullptr, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"ipfrag_max_dist", nullptr, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &ipfrag_max_dist_floor,
     nullptr},
    {},
};

sysctl_table ip4_frags_global_table[] = {
    {"ipfrag_secret_interval", &sysctl_ipfrag_secret_interval, sizeof(int), 0644, nullptr, proc_dointvec_jiffies,
     nullptr, nullptr, nullptr},
    {},
};

int ip4_frags_net_init(net_namespace* n)
{
    fqdir* dir;
    int err = fqdir_init(&dir, &ip4_frags, n);
    if (err)
        return err;
    dir->high_thresh = 4 * 1024 * 1024;
    dir->low_thresh = 3 * 1024 * 1024;
    dir->timeout = 30 * HZ;
    dir->max_dist = 64;

    sysctl_table* table = fqdir_sysctl_table(n, ip4_frags_ns_table, sizeof(ip4_frags_ns_table), dir);
    if (!table)
        goto fail_dir;
    table[3].data = &dir->max_dist;
    n->ipv4.frags_header = register_net_sysctl(n, "net/ipv4", table);
    if (!n->ipv4.frags_header) {
        fqdir_sysctl_table_free(table, ip4_frags_ns_table);
        goto fail_dir;
    }
    n->ipv4.frags_table = table;
    n->ipv4.frags_dir = dir;
    return 0;
fail_dir:
    fqdir_pre_exit(dir);
    fqdir_exit(dir);
    return -ENOMEM;
}

void ip4_frags_net_pre_exit(net_namespace* n) { fqdir_pre_exit(n->ipv4.frags_dir); }

void ip4_frags_net_exit(net_namespace* n)
{
    sysctl_table* table = n->ipv4.frags_table;
    unregister_net_sysctl_table(n->ipv4.frags_header);
    n->ipv4.frags_header = nullptr;
    fqdir_sysctl_table_free(table, ip4_frags_ns_table);
    fqdir_exit(n->ipv4.frags_dir);
    n->ipv4.frags_dir = nullptr;
}

pernet_ops ip4_frags_ops = {
    .init = ip4_frags_net_init,
    .pre_exit = ip4_frags_net_pre_exit,
    .exit = ip4_frags_net_exit,
};

}  // namespace

void ipfrag_init()
{
    ip4_frags.queue_size = sizeof(ip4_frag_queue);
    ip4_frags.init_queue = ip4_frag_queue_init;
    ip4_frags.free_queue = ip4_frag_release_peer;
    ip4_frags.expire = ip4_frag_expire;
    ip4_frags.cache_name = "ip4-frags";
    ip4_frags.hash_params = {};
    ip4_frags.hash_params.key_len = sizeof(frag_v4_key);
    ip4_frags.hash_params.key_offset = offsetof(inet_frag_queue, key);
    ip4_frags.hash_params.head_offset = offsetof(inet_frag_queue, hash_node);
    ip4_frags.hash_params.automatic_shrinking = true;
    ip4_frags.hash_params.hashfn = ip4_frag_key_hash;
    ip4_frags.hash_params.obj_hashfn = ip4_frag_obj_hash;
    ip4_frags.hash_params.obj_cmpfn = ip4_frag_key_cmp;
    if (inet_frags_init(&ip4_frags))
        panic("IP: failed to allocate ip4_frags cache\n");
    if (register_pernet_subsys(&ip4_frags_ops))
        panic("IP: failed to allocate ip4_frags cache\n");
    (void)register_net_sysctl(&init_net, "net/ipv4", ip4_frags_global_table);
}

}  // namespace varnu
