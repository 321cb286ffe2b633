// IPv6 reassembly: the handler of next header 44. Fragments of one datagram, keyed by the
// addresses, the identification and (for multicast and link-local destinations) the arrival
// interface, wait in a queue of the fragment-queue engine (net/ipv4/inet_fragment.cpp) until
// the last gap closes; the fragment that completes the datagram becomes the reassembled
// packet, which goes back to the local delivery loop with the header after the fragment
// header.
//
// Fragments arrive in the receive softirq and change their queue under its lock; expiry
// runs in timer context, takes the same lock and releases it before answering with ICMPv6.
#include <net/dst.h>
#include <net/icmpv6.h>
#include <net/if_inet6.h>
#include <net/inet_frag.h>
#include <net/ipv6.h>
#include <net/ipv6_exthdrs.h>
#include <net/ipv6_frag.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/sock.h>
#include <uapi/varnu/icmpv6.h>
#include <varnu/byteorder.h>
#include <varnu/checksum.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/jhash.h>
#include <varnu/jiffies.h>
#include <varnu/kernel.h>
#include <varnu/netdevice.h>
#include <varnu/rhashtable.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>
#include <varnu/sysctl.h>

namespace varnu {

// The fragment engine's description of this protocol's queues: their size, hash rules and
// callbacks. ipv6_frag_register fills it in before inet_frags_init, and every namespace's fqdir is
// then built on it, so it must be complete before the first namespace starts and stay valid until
// the last one is gone.
inet_frags ip6_frags;

namespace {

// Parameter problem code 3: the first fragment lacks part of the header chain (RFC 7112).
constexpr u8 PARAMPROB_INCOMPLETE_CHAIN = 3;

// Valid only because queue_size is set to sizeof(ip6_reasm_queue): each queue of this table is the
// `q` member of a larger object.
ip6_reasm_queue* ip6_queue(inet_frag_queue* q) { return container_of(q, &ip6_reasm_queue::q); }

// Picks the device of the route for the counters, which may differ from the one the packet arrived
// on; null without a route.
inet6_dev* route_idev(const skbuff* skb)
{
    const dst* d = skb_dst(skb);
    return d && d->netdev ? in6_dev_of(d->netdev) : nullptr;
}

void drop_route(skbuff* skb)
{
    skb_dst_drop(skb);
}

// Must give the same value as ip6_frag_obj_hash for equal keys, or a lookup misses a queue that is
// there. jhash2 counts 32-bit words, so the key has to stay a multiple of four bytes long for all
// of it to count.
u32 ip6_frag_key_hash(const void* data, u32, u32 seed)
{
    return jhash2(static_cast<const u32*>(data), sizeof(frag_v6_key) / sizeof(u32), seed);
}

u32 ip6_frag_obj_hash(const void* data, u32, u32 seed)
{
    const auto* q = static_cast<const inet_frag_queue*>(data);
    return jhash2(reinterpret_cast<const u32*>(&q->key), sizeof(frag_v6_key) / sizeof(u32), seed);
}

// Zero means equal. The comparison covers raw bytes, padding included, which is why
// ipv6_fragment_rcv zeroes the key before filling it.
int ip6_frag_key_cmp(rhashtable_compare_arg* arg, const void* obj)
{
    const auto* q = static_cast<const inet_frag_queue*>(obj);
    return memcmp(&q->key, arg->key, sizeof(frag_v6_key));
}

void ip6_frag_queue_init(inet_frag_queue* q, const void* key)
{
    memcpy(&q->key, key, sizeof(frag_v6_key));
    ip6_reasm_queue* fq = ip6_queue(q);
    // Index 0 stands for "no fragment queued yet"; expiry then finds no device and sends nothing.
    fq->iif = 0;
    fq->nhoffset = 0;
    fq->ecn = 0;
}

// Dropping a whole queue: the fragment that showed it corrupt goes with it.
int discard_queue(ip6_reasm_queue* fq, skbuff* skb, inet6_dev* idev)
{
    inet_frag_kill(&fq->q);
    ip6_count(fq->q.dir->net, idev, IP_CNT_REASM_FAILS);
    kfree_skb(skb);
    return -EINVAL;
}

// Runs under the queue lock once no gap is left. Returns 1 with `skb` turned into the whole
// packet, or -1; a failure does not free `skb` here, since it already sits in the queue and goes
// with it.
int reassemble(ip6_reasm_queue* fq, skbuff* skb, skbuff* prev_tail, net_device* dev)
{
    inet_frag_queue* q = &fq->q;
    net_namespace* n = q->dir->net;
    inet6_dev* idev = in6_dev_of(dev);
    // The queue is retired before anything can fail, so whatever the outcome no further fragment
    // joins it.
    inet_frag_kill(q);
    // fq->ecn has one bit for each ECN codepoint seen, not a codepoint: fragments marked 2 and 3
    // give 4 | 8 = 12. The table maps that set to the codepoint of the whole packet, or to 0xff
    // for a mix that must be dropped.
    u8 ecn = ip_frag_ecn_table[fq->ecn];
    if (ecn == 0xff)
        goto fail;
    {
        void* pos = inet_frag_reasm_prepare(q, skb, prev_tail);
        if (!pos)
            goto fail;
        // Headers after the fixed one count as payload, the fragment header does not. With no
        // other extension header, data lies 48 bytes past the network header, so 2000 bytes of
        // data give 48 - 40 + 2000 - 8 = 2000.
        unsigned payload_len =
            unsigned(skb->data - skb_network_header(skb)) - IPV6_HDR_LEN + unsigned(q->total_len) - IPV6_FRAG_HDR_LEN;
        // Each fragment passed its own limit, but the headers come on top: 16 bytes of extension
        // headers and 65528 of data make 65544. The narrowing to u16 below relies on this check.
        if (payload_len > IPV6_MAX_PAYLOAD)
            goto fail;

        // The fragment header goes: its next header takes its place in the chain and the
        // headers before it move up over it.
        u8* nh = skb_network_header(skb);
        // Must come before the move, which overwrites the fragment header. data[-8] is its first
        // byte, the next-header value.
        nh[fq->nhoffset] = skb->data[-IPV6_FRAG_HDR_LEN];
        u8* from = skb_mac_header_was_set(skb) ? skb_mac_header(skb) : nh;
        // Everything from the link-layer header, if there is one, up to the fragment header.
        // Source and target overlap, hence memmove.
        size_t moved = size_t(skb->data - IPV6_FRAG_HDR_LEN - from);
        memmove(from + IPV6_FRAG_HDR_LEN, from, moved);
        if (skb_mac_header_was_set(skb))
            skb->hdr.mac_off = u16(skb->hdr.mac_off + IPV6_FRAG_HDR_LEN);
        // The headers now start eight bytes later, so the stored offsets follow. `nh` still points
        // to the old place and is not used after this; distances from the network header, such as
        // nhoffset, stay true.
        skb->hdr.net_off = u16(skb->hdr.net_off + IPV6_FRAG_HDR_LEN);
        skb_reset_transport_header(skb);

        inet_frag_reasm_finish(q, skb, pos, true);
        skb->dev = dev;
        ipv6_hdr* h = ipv6_hdr_of(skb);
        h->payload_len = cpu_to_be16(u16(payload_len));
        // The ECN field is the low two bits of the traffic class, bits 20 and 21 of this word:
        // codepoint 3 adds 0x00300000.
        h->ver_tc_flow |= cpu_to_be32(u32(ecn) << 20);
        inet6_rcv_cb* cb = inet6_cb(skb);
        cb->nexthdr_off = fq->nhoffset;
        // Makes ipv6_fragment_rcv refuse a second fragment header in the same packet.
        cb->rcv_flags |= IP6RCV_FRAGMENTED;
        cb->max_frag_size = q->largest;
        // queue_fragment took the headers out of each fragment's sum; here the rewritten headers
        // are added back once. This has to follow the changes to the length, ECN and next-header
        // bytes.
        if (skb->hdr.ip_summed == CSUM_COMPLETE)
            skb->hdr.csum = csum_partial(skb_network_header(skb), size_t(skb->data - skb_network_header(skb)),
                                         skb->hdr.csum);
    }
    ip6_count(n, idev, IP_CNT_REASM_OKS);
    // The fragments now belong to `skb`. Without this the queue would still refer to them when it
    // is freed.
    q->runs = rb_root{};
    q->tail = nullptr;
    q->last_run = nullptr;
    return 1;
fail:
    ip6_count(n, idev, IP_CNT_REASM_FAILS);
    inet_frag_kill(q);
    return -1;
}

// Queues one fragment (data at its fragment header). Returns 1 when the datagram is
// complete, a negative value otherwise; `*prob_offset` is set when the sender is to hear of a
// parameter problem (the packet is then still ours).
int queue_fragment(ip6_reasm_queue* fq, skbuff* skb, const ipv6_frag_hdr* fh, int* prob_offset)
{
    inet_frag_queue* q = &fq->q;
    inet6_dev* idev = in6_dev_of(skb->dev);
    // A queue found just before it was completed or timed out can still be reached here; the
    // fragment is too late for it.
    if (q->state & FRAGQ_COMPLETE) {
        kfree_skb(skb);
        return -EINVAL;
    }
    const u8* nh = skb_network_header(skb);
    int fh_off = int(skb->data - nh);
    int fh_end = fh_off + IPV6_FRAG_HDR_LEN;
    u16 frag_off = be16_to_cpu(fh->frag_off);
    // The offset is sent in units of eight bytes above three low bits, so masking without a shift
    // gives bytes.
    int offset = frag_off & IPV6_FRAG_OFFSET_MASK;
    // The end of this piece within the fragmentable part. With payload_len 1456, offset 1448 and
    // the fragment header right after the fixed header, fh_end is 48 and end is 1448 + 1456 - 8 =
    // 2896.
    int end = offset + int(be16_to_cpu(ipv6_hdr_of(skb)->payload_len)) - (fh_end - IPV6_HDR_LEN);
    if (end > IPV6_MAX_PAYLOAD) {
        *prob_offset = fh_off + 2;
        return -1;
    }
    // Adding the complement subtracts: the headers through the fragment header leave the sum, so
    // that only data is summed across fragments.
    if (skb->hdr.ip_summed == CSUM_COMPLETE)
        skb->hdr.csum = csum_add(skb->hdr.csum, ~csum_partial(nh, size_t(fh_end), 0));

    if (!(frag_off & IPV6_FRAG_MORE)) {
        // Until the last fragment arrives total_len is the highest end seen; from then on it is
        // the exact length. A last fragment that ends below data already queued, or a second one
        // with another end, contradicts the rest.
        if (end < q->total_len || ((q->state & FRAGQ_LAST_IN) && end != q->total_len))
            return discard_queue(fq, skb, idev);
        q->state |= FRAGQ_LAST_IN;
        q->total_len = end;
    } else {
        // Every fragment but the last carries a multiple of eight bytes (RFC 8200 4.5).
        if (end & 7) {
            *prob_offset = 4;
            // The queue is untouched at this point, so it lives on and only this packet is
            // answered; offset 4 is the payload length field of the fixed header.
            return -1;
        }
        // Data beyond the end that the last fragment fixed cannot belong to the datagram.
        if (end > q->total_len) {
            if (q->state & FRAGQ_LAST_IN)
                return discard_queue(fq, skb, idev);
            q->total_len = end;
        }
    }
    // An empty fragment fills no gap. From here on a failure condemns the queue, as the state and
    // total_len may already reflect this fragment.
    if (end == offset)
        return discard_queue(fq, skb, idev);
    if (!pskb_may_pull(skb, IPV6_FRAG_HDR_LEN))
        return discard_queue(fq, skb, idev);
    skb_pull(skb, IPV6_FRAG_HDR_LEN);
    // Bytes past the length the header claims are cut off; otherwise skb->len would overstate
    // `received` and the completeness test would go wrong.
    if (pskb_trim_rcsum_slow(skb, unsigned(end - offset)))
        return discard_queue(fq, skb, idev);

    // Kept aside because the insertion does not preserve skb->dev; each path that goes on to use
    // the packet puts it back.
    net_device* dev = skb->dev;
    skbuff* prev_tail = q->tail;
    u8 ecn_bit = u8(1u << (ipv6_get_dsfield(ipv6_hdr_of(skb)) & 3));
    int err = inet_frag_queue_insert(q, skb, offset, end);
    // Only the copy is dropped. A repeated fragment changes neither the counts nor the queued
    // data.
    if (err == FRAG_INSERT_DUP) {
        rb_clear_node(skb_rbnode(skb));
        skb->dev = dev;
        kfree_skb(skb);
        return -EINVAL;
    }
    if (err == FRAG_INSERT_OVERLAP) {
        // RFC 5722: overlapping fragments condemn the whole datagram.
        ip6_count(q->dir->net, idev, IP_CNT_REASM_OVERLAPS);
        skb->dev = dev;
        return discard_queue(fq, skb, idev);
    }
    if (dev)
        fq->iif = dev->ifindex;
    q->arrival = skb->stamp;
    fq->ecn |= ecn_bit;
    q->received += int(skb->len);
    add_frag_mem_limit(q->dir, long(skb->true_size));
    // Size of the fragment as a packet, headers included: 48 + 1448 = 1496. The largest one later
    // becomes max_frag_size.
    unsigned fragsize = unsigned(skb->data - skb_network_header(skb)) + skb->len;
    if (fragsize > q->largest)
        q->largest = u16(fragsize);
    if (offset == 0) {
        // Where the byte that names the fragment header lies. Only the first fragment's headers
        // survive reassembly, so only its offset is kept.
        fq->nhoffset = inet6_cb(skb)->nexthdr_off;
        q->state |= FRAGQ_FIRST_IN;
    }
    // Queued fragments neither overlap nor repeat, so byte counts that match leave no gap.
    // Comparing the whole state also keeps out a queue already marked complete.
    if (q->state == (FRAGQ_FIRST_IN | FRAGQ_LAST_IN) && q->received == q->total_len) {
        // The route field is empty while the fragments are joined and is put back after, so the
        // finished packet carries the route of the fragment that completed it.
        unsigned long route = skb->dst_ref;
        skb->dst_ref = 0;
        int r = reassemble(fq, skb, prev_tail, dev);
        skb->dst_ref = route;
        return r;
    }
    // A waiting fragment may sit here until the timeout and must not hold on to a route that long.
    drop_route(skb);
    return -EINPROGRESS;
}

// The upper-layer header bytes a first fragment must hold whole.
unsigned upper_header_need(u8 nexthdr)
{
    switch (nexthdr) {
    case NEXTHDR_TCP:
        return 20;
    case NEXTHDR_UDP:
    case NEXTHDR_ICMP:
        return 8;
    default:
        // For any other protocol one byte is enough to show that the chain reached its upper-layer
        // header.
        return 1;
    }
}

// The reported pointer is the offset of the fragment header, 40 when it directly follows the fixed
// header.
void header_error(skbuff* skb, net_namespace* n)
{
    ip6_count(n, in6_dev_of(skb->dev), IP_CNT_IN_HDR_ERRORS);
    icmpv6_send_param_problem(skb, ICMP6_PARAMPROB_HEADER, u32(skb->data - skb_network_header(skb)));
}

}  // namespace

// Gives up on a datagram whose gaps did not close in time. The RCU read section keeps `dev` valid
// through the ICMPv6 answer, after the queue lock is gone.
void ip6_reasm_expire(wheel_timer* t)
{
    inet_frag_queue* q = from_timer(t, &inet_frag_queue::expiry_timer);
    ip6_reasm_queue* fq = ip6_queue(q);
    net_namespace* n = q->dir->net;
    skbuff* head = nullptr;
    rcu_read_lock();
    if (!READ_ONCE(q->dir->dying)) {
        spin_lock_guard g(&q->lock);
        // The last fragment may have won the race for the lock; the queue is then finished and
        // only the reference is left to drop.
        if (!(q->state & FRAGQ_COMPLETE)) {
            inet_frag_kill(q);
            net_device* dev = dev_get_by_index_rcu(n, fq->iif);
            if (dev) {
                ip6_count(n, in6_dev_of(dev), IP_CNT_REASM_FAILS);
                ip6_count(n, in6_dev_of(dev), IP_CNT_REASM_TIMEOUT);
                // Only a sender whose first fragment came hears of the timeout (RFC 8200 4.5).
                if (q->state & FRAGQ_FIRST_IN)
                    head = inet_frag_pull_head(q);
                // `head` has been taken out of the queue, so it can be used without the lock.
                g.unlock();
                if (head) {
                    head->dev = dev;
                    icmp6_send(head, ICMP6_MSG_TIME_EXCEED, ICMP6_EXCEEDED_REASSEMBLY, 0, nullptr, inet6_cb(head));
                }
            }
        }
    }
    rcu_read_unlock();
    if (head)
        kfree_skb(head);
    // The timer's own reference, dropped on every path and last, as the lock lives inside the
    // queue.
    inet_frag_drop_ref(q);
}

// Returns 1 when delivery is to go on with the header after the fragment header, and a negative
// value when the packet is queued or gone.
int ipv6_fragment_rcv(skbuff* skb)
{
    net_namespace* n = netdev_namespace(skb->dev);
    inet6_rcv_cb* cb = inet6_cb(skb);
    if (cb->rcv_flags & IP6RCV_FRAGMENTED) {
        header_error(skb, n);
        return -1;
    }
    ip6_count(n, route_idev(skb), IP_CNT_REASM_REQDS);
    const ipv6_hdr* h = ipv6_hdr_of(skb);
    // A zero length is how a jumbogram appears, and those cannot be fragmented.
    if (h->payload_len == 0 || !pskb_may_pull(skb, IPV6_FRAG_HDR_LEN)) {
        header_error(skb, n);
        return -1;
    }
    // pskb_may_pull may move the header data, so pointers taken before it are stale.
    h = ipv6_hdr_of(skb);
    const auto* fh = reinterpret_cast<const ipv6_frag_hdr*>(skb->data);
    u16 frag_off = be16_to_cpu(fh->frag_off);

    // An atomic fragment (RFC 6946): nothing to wait for.
    if ((frag_off & (IPV6_FRAG_OFFSET_MASK | IPV6_FRAG_MORE)) == 0) {
        cb = inet6_cb(skb);
        // Nothing is cut out here, unlike in reassemble: the fragment header stays, its first byte
        // serves as the next-header field and the transport offset skips its eight bytes.
        cb->nexthdr_off = u16(skb->data - skb_network_header(skb));
        skb->hdr.trans_off = u16(skb->hdr.trans_off + IPV6_FRAG_HDR_LEN);
        cb->rcv_flags |= IP6RCV_FRAGMENTED;
        cb->max_frag_size = u16(be16_to_cpu(h->payload_len) + IPV6_HDR_LEN);
        ip6_count(n, route_idev(skb), IP_CNT_REASM_OKS);
        return 1;
    }

    // The first fragment carries the whole header chain (RFC 7112).
    if ((frag_off & IPV6_FRAG_OFFSET_MASK) == 0) {
        u8 nexthdr = fh->nexthdr;
        u16 inner_off;
        int upper = ipv6_skip_exthdr(skb, IPV6_FRAG_HDR_LEN, &nexthdr, &inner_off);
        // Offsets count from the fragment header. A TCP header right behind it needs 8 + 20 = 28
        // bytes, so a fragment of 24 is refused.
        if (upper >= 0 && unsigned(upper) + upper_header_need(nexthdr) > skb->len) {
            ip6_count(n, in6_dev_of(skb->dev), IP_CNT_IN_HDR_ERRORS);
            icmpv6_send_param_problem(skb, PARAMPROB_INCOMPLETE_CHAIN, 0);
            return -1;
        }
    }

    // Zeroed whole, because hash and comparison read every byte; iif stays 0 for addresses that do
    // not depend on the interface, so their fragments may arrive over different ones.
    frag_v6_key key{};
    memcpy(key.saddr, &h->saddr, 16);
    memcpy(key.daddr, &h->daddr, 16);
    key.user = IP6_DEFRAG_LOCAL_DELIVER;
    key.id = fh->identification;
    if (ipv6_addr_type(&h->daddr) & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL))
        key.iif = skb->dev->ifindex;
    fqdir* dir = n->ipv6.frags_dir;
    // No directory exists before the namespace is set up or after its exit; such fragments count
    // as failed.
    inet_frag_queue* q = dir ? inet_frag_find(dir, &key) : nullptr;
    if (!q) {
        ip6_count(n, route_idev(skb), IP_CNT_REASM_FAILS);
        kfree_skb(skb);
        return -1;
    }
    int prob_offset = -1;
    int ret;
    {
        spin_lock_guard g(&q->lock);
        ret = queue_fragment(ip6_queue(q), skb, fh, &prob_offset);
    }
    // Dropped after the guard has released the lock: this may be the last reference, and the lock
    // is part of the queue.
    inet_frag_drop_ref(q);
    // Answered outside the lock. Both cases return before the insertion, so skb->dev is still
    // intact.
    if (prob_offset >= 0) {
        ip6_count(n, in6_dev_of(skb->dev), IP_CNT_IN_HDR_ERRORS);
        icmpv6_send_param_problem(skb, ICMP6_PARAMPROB_HEADER, u32(prob_offset));
    }
    return ret;
}

// A snapshot taken without a lock; it may be outdated on return.
unsigned ipv6_frag_queue_count(net_namespace* n)
{
    fqdir* dir = n->ipv6.frags_dir;
    return dir ? unsigned(atomic_read(&dir->table.nelems)) : 0;
}

unsigned long ipv6_frag_mem_used(net_namespace* n)
{
    fqdir* dir = n->ipv6.frags_dir;
    return dir ? static_cast<unsigned long>(frag_mem_limit(dir)) : 0;
}

namespace {

int sysctl_ip6frag_secret_interval = 0;  // accepted and kept; nothing reads it

// A template: the data pointers are null because the values live in each namespace's fqdir, which
// fqdir_sysctl_table is given along with it.
sysctl_table ip6_frags_ns_table[] = {
    {"ip6frag_high_thresh", nullptr, sizeof(long), 0644, nullptr, proc_doulongvec_minmax, nullptr, nullptr, nullptr},
    {"ip6frag_low_thresh", nullptr, sizeof(long), 0644, nullptr, proc_doulongvec_minmax, nullptr, nullptr, nullptr},
    {"ip6frag_time", nullptr, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {},
};

sysctl_table ip6_frags_global_table[] = {
    {"ip6frag_secret_interval", &sysctl_ip6frag_secret_interval, sizeof(int), 0644, nullptr, proc_dointvec_jiffies,
     nullptr, nullptr, nullptr},
    {},
};

sysctl_header* ip6_frags_global_header;

int ip6_frags_net_init(net_namespace* n)
{
    fqdir* dir;
    int err = fqdir_init(&dir, &ip6_frags, n);
    if (err)
        return err;
    // Thresholds are in bytes of fragment memory, 4194304 and 3145728; the timeout is 60 seconds
    // in jiffies.
    dir->high_thresh = 4 * 1024 * 1024;
    dir->low_thresh = 3 * 1024 * 1024;
    dir->timeout = 60 * HZ;

    sysctl_table* table = fqdir_sysctl_table(n, ip6_frags_ns_table, sizeof(ip6_frags_ns_table), dir);
    if (!table)
        goto fail_dir;
    n->ipv6.frags_header = register_net_sysctl(n, "net/ipv6", table);
    if (!n->ipv6.frags_header) {
        fqdir_sysctl_table_free(table, ip6_frags_ns_table);
        goto fail_dir;
    }
    n->ipv6.frags_table = table;
    // Set last, so the receive path finds no directory until everything else has succeeded.
    n->ipv6.frags_dir = dir;
    return 0;
fail_dir:
    // The same two steps, in the same order, as at namespace exit.
    fqdir_pre_exit(dir);
    fqdir_exit(dir);
    return -ENOMEM;
}

void ip6_frags_net_pre_exit(net_namespace* n) { fqdir_pre_exit(n->ipv6.frags_dir); }

void ip6_frags_net_exit(net_namespace* n)
{
    sysctl_table* table = n->ipv6.frags_table;
    // The sysctl entries refer to the directory, so they go before it does.
    unregister_net_sysctl_table(n->ipv6.frags_header);
    n->ipv6.frags_header = nullptr;
    fqdir_sysctl_table_free(table, ip6_frags_ns_table);
    fqdir_exit(n->ipv6.frags_dir);
    n->ipv6.frags_dir = nullptr;
}

pernet_ops ip6_frags_ops = {
    .init = ip6_frags_net_init,
    .pre_exit = ip6_frags_net_pre_exit,
    .exit = ip6_frags_net_exit,
};

const inet6_protocol frag_protocol = {
    .rcv_handler = ipv6_fragment_rcv,
    .flags = INET6_PROTO_SKIP_POLICY,
};

}  // namespace

// The engine comes first, since the namespace start needs it. The handler is registered before the
// namespaces, so a fragment may arrive without a directory; ipv6_fragment_rcv drops it. A failure
// undoes the finished steps in reverse.
int ipv6_frag_register()
{
    ip6_frags.queue_size = sizeof(ip6_reasm_queue);
    ip6_frags.init_queue = ip6_frag_queue_init;
    // No callback: the init function only fills plain fields, so there is nothing extra to
    // release.
    ip6_frags.free_queue = nullptr;
    ip6_frags.expire = ip6_reasm_expire;
    ip6_frags.cache_name = "ip6-frags";
    ip6_frags.hash_params = {};
    ip6_frags.hash_params.key_len = sizeof(frag_v6_key);
    // The table links the embedded inet_frag_queue, so offsets are relative to it and not to
    // ip6_reasm_queue.
    ip6_frags.hash_params.key_offset = offsetof(inet_frag_queue, key);
    ip6_frags.hash_params.head_offset = offsetof(inet_frag_queue, hash_node);
    ip6_frags.hash_params.automatic_shrinking = true;
    ip6_frags.hash_params.hashfn = ip6_frag_key_hash;
    ip6_frags.hash_params.obj_hashfn = ip6_frag_obj_hash;
    ip6_frags.hash_params.obj_cmpfn = ip6_frag_key_cmp;
    int err = inet_frags_init(&ip6_frags);
    if (err)
        return err;
    if (inet6_add_protocol(&frag_protocol, NEXTHDR_FRAGMENT) < 0) {
        err = -ENOBUFS;
        goto fail_frags;
    }
    ip6_frags_global_header = register_net_sysctl(&init_net, "net/ipv6", ip6_frags_global_table);
    if (!ip6_frags_global_header) {
        err = -ENOMEM;
        goto fail_protocol;
    }
    err = register_pernet_subsys(&ip6_frags_ops);
    if (err)
        goto fail_sysctl;
    return 0;
fail_sysctl:
    unregister_net_sysctl_table(ip6_frags_global_header);
    ip6_frags_global_header = nullptr;
fail_protocol:
    inet6_del_protocol(&frag_protocol, NEXTHDR_FRAGMENT);
fail_frags:
    inet_frags_fini(&ip6_frags);
    return err;
}

void ipv6_frag_unregister()
{
    // Namespaces go first, while the engine their directories depend on is still there.
    unregister_pernet_subsys(&ip6_frags_ops);
    unregister_net_sysctl_table(ip6_frags_global_header);
    ip6_frags_global_header = nullptr;
    inet6_del_protocol(&frag_protocol, NEXTHDR_FRAGMENT);
    inet_frags_fini(&ip6_frags);
}

}  // namespace varnu
