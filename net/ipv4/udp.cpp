// UDP's socket table: binding a local port (given, or searched within the namespace's local
// port range), the two chains every bound socket sits on, the scored lookup reception and ICMP
// errors use, port-reuse groups; disconnect and abort; the protocol records and start-up.
#include <net/udp.h>  // first: the IPv4 socket header before the protocol numbers
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <net/protocol.h>
#include <net/route.h>
#include <net/sock.h>
#include <net/sock_reuseport.h>
#include <varnu/bpf_cgroup.h>
#include <varnu/bitmap.h>
#include <varnu/bottom_half.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/netdevice.h>
#include <varnu/export.h>
#include <varnu/init.h>
#include <varnu/jhash.h>
#include <varnu/kstrtox.h>
#include <varnu/mmzone.h>
#include <varnu/panic.h>
#include <varnu/prandom.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/seqlock.h>
#include <varnu/string.h>

namespace varnu {

udp_socket_table udp_table;
EXPORT_SYMBOL(udp_table);
atomic_long_t udp_memory_allocated;
EXPORT_SYMBOL(udp_memory_allocated);
long sysctl_udp_mem[3];
EXPORT_SYMBOL(sysctl_udp_mem);

namespace {

constexpr u32 UDP_TABLE_MIN = 256;
constexpr u32 UDP_TABLE_MAX = 65536;

unsigned long uhash_entries;

bool addr_any(u32 a) { return a == 0; }

// Whether the bound addresses of two sockets overlap: a wildcard matches any address.
bool rcv_saddr_equal(const sock* sk, const sock* sk2)
{
    if (sk->sk_family == AF_INET && sk2->sk_family == AF_INET)
        return sk->sk_rcv_saddr == sk2->sk_rcv_saddr || addr_any(sk->sk_rcv_saddr) || addr_any(sk2->sk_rcv_saddr);
    // An IPv6 socket: its IPv6 address decides; an unspecified one not limited to IPv6
    // matches every address of the other family too.
    static const u8 any6[16] = {};
    const sock* six = sk->sk_family == AF_INET6 ? sk : sk2;
    const sock* other = six == sk ? sk2 : sk;
    bool six_any = memcmp(six->sk_v6_rcv_saddr, any6, 16) == 0;
    if (other->sk_family == AF_INET6) {
        bool other_any = memcmp(other->sk_v6_rcv_saddr, any6, 16) == 0;
        return six_any || other_any || memcmp(six->sk_v6_rcv_saddr, other->sk_v6_rcv_saddr, 16) == 0;
    }
    return six_any && !six->sk_ipv6only;
}

// Exact equality, as a reuse group wants.
bool rcv_saddr_exact(const sock* sk, const sock* sk2)
{
    if (sk->sk_family != sk2->sk_family)
        return false;
    if (sk->sk_family == AF_INET)
        return sk->sk_rcv_saddr == sk2->sk_rcv_saddr;
    return memcmp(sk->sk_v6_rcv_saddr, sk2->sk_v6_rcv_saddr, 16) == 0;
}

bool bound_wildcard(const sock* sk)
{
    if (sk->sk_family == AF_INET)
        return addr_any(sk->sk_rcv_saddr);
    static const u8 any6[16] = {};
    return memcmp(sk->sk_v6_rcv_saddr, any6, 16) == 0;
}

// Whether `sk2`, already bound, stands in the way of `sk` binding its port (the port itself
// compared by the caller).
bool binds_conflict(const sock* sk, const sock* sk2)
{
    return sock_net(sk2) == sock_net(sk) && sk2 != sk && (!sk2->sk_reuse || !sk->sk_reuse) &&
           (!sk2->sk_bound_dev_if || !sk->sk_bound_dev_if || sk2->sk_bound_dev_if == sk->sk_bound_dev_if) &&
           rcv_saddr_equal(sk, sk2);
}

bool reuseport_exception(const sock* sk, const sock* sk2, kuid_t uid)
{
    return sk2->sk_reuseport && sk->sk_reuseport && !READ_ONCE(sk->sk_reuseport_cb) &&
           uid_eq(uid, sk2->sk_uid);
}

// Any socket on the port chain that conflicts; with `bitmap`, the ports of every
// conflicting socket are marked instead (the port itself is not compared).
bool port_chain_conflict(const net_namespace* net, udp_slot* slot, sock* sk, unsigned port, u32* bitmap,
                         unsigned log)
{
    kuid_t uid = sk->sk_uid;
    for (sock* sk2 : hlist_entries(&slot->head, &sock::sk_node)) {
        if (sock_net(sk2) != net)
            continue;
        if (!bitmap && udp_port_hash(sk2) != port)
            continue;
        if (!binds_conflict(sk, sk2))
            continue;
        if (reuseport_exception(sk, sk2, uid))
            continue;
        if (!bitmap)
            return true;
        __set_bit(udp_port_hash(sk2) >> log, bitmap);
    }
    return false;
}

// The address-and-port chain: the first socket of the port that passes the conflict
// conditions decides.
bool addr_chain_conflict(const net_namespace* net, udp_slot* slot, sock* sk, unsigned port)
{
    kuid_t uid = sk->sk_uid;
    for (sock* sk2 : hlist_entries(&slot->head, &sock::sk_bind_node)) {
        if (sock_net(sk2) == net && udp_port_hash(sk2) == port && binds_conflict(sk, sk2))
            return !reuseport_exception(sk, sk2, uid);
    }
    return false;
}

// Joins the reuse group of a socket that shares everything with `sk`, or starts one.
int reuseport_join(udp_slot* slot, sock* sk)
{
    net_namespace* net = sock_net(sk);
    kuid_t uid = sk->sk_uid;
    for (sock* sk2 : hlist_entries(&slot->head, &sock::sk_node)) {
        if (sock_net(sk2) == net && sk2 != sk && sk2->sk_family == sk->sk_family &&
            sk2->sk_ipv6only == sk->sk_ipv6only && udp_port_hash(sk2) == udp_port_hash(sk) &&
            sk2->sk_bound_dev_if == sk->sk_bound_dev_if && sk2->sk_reuseport &&
            uid_eq(uid, sk2->sk_uid) && rcv_saddr_exact(sk, sk2))
            return reuseport_add_sock(sk, sk2, bound_wildcard(sk));
    }
    return reuseport_alloc(sk, bound_wildcard(sk));
}

// Appends at the chain's end, published for readers that walk without the lock.
void hlist_push_back_rcu(hlist_link* n, hlist_head* head)
{
    hlist_link** pp = &head->first;
    while (*pp)
        pp = &(*pp)->next;
    n->next = nullptr;
    n->prev_link = pp;
    smp_store_release(pp, n);
}

// Takes a socket off a chain; readers already on it may go on walking from it.
void chain_unlink(hlist_link* n)
{
    if (!hlist_unlinked(n)) {
        list_detail::hlist_unlink_links(n);
        n->prev_link = nullptr;
    }
}

void read_local_port_range(net_namespace* net, int* low, int* high)
{
    unsigned seq;
    do {
        seq = read_seqbegin(&net->ipv4.ip_local_ports_lock);
        *low = net->ipv4.sysctl_ip_local_port_range[0];
        *high = net->ipv4.sysctl_ip_local_port_range[1];
    } while (read_seqretry(&net->ipv4.ip_local_ports_lock, seq));
}

}  // namespace

u32 udp_net_hash_mix(const net_namespace*)
{
    return 0;  // every namespace hashes alike: the namespaces' chains are told apart by comparison
}

u32 udp_addr_port_hash(const net_namespace* net, u32 addr, unsigned port)
{
    return jhash2(&addr, 1, udp_net_hash_mix(net)) ^ port;
}

unsigned long udp_hash_entries_setting() { return uhash_entries; }

__init_text int uhash_entries_option(char* text)
{
    if (!text || !*text)
        return 0;
    unsigned long n = simple_strtoul(text, &text, 0);
    if (n && n < UDP_TABLE_MIN)
        n = UDP_TABLE_MIN;
    uhash_entries = n;
    return 1;
}

__init_text int udp_table_init(udp_socket_table* table, unsigned long slots, const char* name)
{
    unsigned log = 0, mask = 0;
    void* mem = boot_hash_table_alloc(name, 2 * sizeof(udp_slot), slots, 21, 0, &log, &mask, UDP_TABLE_MIN,
                                      UDP_TABLE_MAX);
    if (!mem)
        return -ENOMEM;
    table->port_slots = static_cast<udp_slot*>(mem);
    table->addr_slots = table->port_slots + mask + 1;
    table->mask = mask;
    table->log = log;
    for (u32 i = 0; i <= mask; i++) {
        hlist_init(&table->port_slots[i].head);
        table->port_slots[i].count = 0;
        hlist_init(&table->addr_slots[i].head);
        table->addr_slots[i].count = 0;
    }
    return 0;
}

int udp_lib_get_port(sock* sk, unsigned short port, unsigned wildcard_hash)
{
    udp_socket_table* table = udp_table_of(sk);
    net_namespace* net = sock_net(sk);
    udp_slot* slot = nullptr;

    if (!port) {
        int low, high;
        read_local_port_range(net, &low, &high);
        unsigned remaining = unsigned(high - low) + 1;
        u32 rand = prandom_u32();
        u16 first = u16((u64(remaining) * rand >> 32) + unsigned(low));
        u16 step = u16((rand | 1) * (table->mask + 1));
        DECLARE_BITMAP(bitmap, 256);
        bool found = false;
        for (u32 i = 0; i <= table->mask && !found; i++, first++) {
            slot = udp_port_slot(table, net, first);
            local_bh_disable();
            bitmap_zero(bitmap, 256);
            port_chain_conflict(net, slot, sk, 0, bitmap, table->log);
            u16 candidate = first;
            do {
                if (int(candidate) >= low && int(candidate) <= high && !test_bit(candidate >> table->log, bitmap)) {
                    port = candidate;
                    found = true;  // the slot stays locked
                    break;
                }
                candidate = u16(candidate + step);
            } while (candidate != first);
            if (!found) {
                local_bh_enable();
                cond_resched();
            }
        }
        if (!found)
            return 1;
    } else {
        slot = udp_port_slot(table, net, port);
        local_bh_disable();
        bool conflict;
        // A wildcard bind meets sockets of every address: only the port chain shows them all.
        if (slot->count > int(UDP_PORT_SCAN_LIMIT) && !bound_wildcard(sk)) {
            udp_slot* exact = udp_addr_slot(table, udp_addr_hash(sk) ^ port);
            udp_slot* wild = udp_addr_slot(table, wildcard_hash);
            if (slot->count < exact->count) {
                conflict = port_chain_conflict(net, slot, sk, port, nullptr, 0);
            } else {
                conflict = addr_chain_conflict(net, exact, sk, port);
                if (!conflict && wild != exact)
                    conflict = addr_chain_conflict(net, wild, sk, port);
            }
        } else {
            conflict = port_chain_conflict(net, slot, sk, port, nullptr, 0);
        }
        if (conflict) {
            local_bh_enable();
            return 1;
        }
    }

    // Found: the slot is locked.
    sk->sk_num = port;
    udp_set_port_hash(sk, port);
    udp_set_addr_hash(sk, u16(udp_addr_hash(sk) ^ port));
    if (!udp_hashed(sk)) {
        if (sk->sk_reuseport && reuseport_join(slot, sk)) {
            sk->sk_num = 0;
            udp_set_port_hash(sk, 0);
            udp_set_addr_hash(sk, u16(udp_addr_hash(sk) ^ port));
            local_bh_enable();
            return 1;
        }
        udp_slot* aslot = udp_addr_slot(table, udp_addr_hash(sk));
        bool tail = sk->sk_reuseport && sk->sk_family == AF_INET6;
        if (tail) {
            hlist_push_back_rcu(&sk->sk_node, &slot->head);
            hlist_push_back_rcu(&sk->sk_bind_node, &aslot->head);
        } else {
            hlist_push_front_rcu(&sk->sk_node, &slot->head);
            hlist_push_front_rcu(&sk->sk_bind_node, &aslot->head);
        }
        sock_hold(sk);  // the port chain's reference
        slot->count++;
        aslot->count++;
        sock_prot_inuse_add(net, sk->sk_prot, 1);
    }
    sock_set_flag(sk, SOCK_RCU_FREE);
    local_bh_enable();
    return 0;
}
EXPORT_SYMBOL(udp_lib_get_port);

int udp_v4_bind_port(sock* sk, unsigned short port)
{
    net_namespace* net = sock_net(sk);
    unsigned wildcard = udp_addr_port_hash(net, 0, port);
    udp_set_addr_hash(sk, u16(udp_addr_port_hash(net, sk->sk_rcv_saddr, 0)));
    return udp_lib_get_port(sk, port, wildcard);
}

void udp_lib_unhash(sock* sk)
{
    if (!udp_hashed(sk))
        return;
    udp_socket_table* table = udp_table_of(sk);
    net_namespace* net = sock_net(sk);
    udp_slot* slot = udp_port_slot(table, net, sk->sk_num);
    udp_slot* aslot = udp_addr_slot(table, udp_addr_hash(sk));
    local_bh_disable();
    if (READ_ONCE(sk->sk_reuseport_cb))
        reuseport_detach_sock(sk);
    chain_unlink(&sk->sk_node);
    slot->count--;
    sk->sk_num = 0;
    sock_prot_inuse_add(net, sk->sk_prot, -1);
    chain_unlink(&sk->sk_bind_node);
    aslot->count--;
    local_bh_enable();
    __sock_put(sk);  // the port chain's reference; the caller holds its own
}
EXPORT_SYMBOL(udp_lib_unhash);

void udp_lib_rehash(sock* sk, u16 new_hash)
{
    if (!udp_hashed(sk)) {
        udp_set_addr_hash(sk, new_hash);
        return;
    }
    udp_socket_table* table = udp_table_of(sk);
    udp_slot* old_slot = udp_addr_slot(table, udp_addr_hash(sk));
    udp_slot* new_slot = udp_addr_slot(table, new_hash);
    udp_set_addr_hash(sk, new_hash);
    if (old_slot == new_slot && !READ_ONCE(sk->sk_reuseport_cb))
        return;
    local_bh_disable();
    if (READ_ONCE(sk->sk_reuseport_cb))
        reuseport_detach_sock(sk);
    if (old_slot != new_slot) {
        chain_unlink(&sk->sk_bind_node);
        old_slot->count--;
        hlist_push_front_rcu(&sk->sk_bind_node, &new_slot->head);
        new_slot->count++;
    }
    local_bh_enable();
}
EXPORT_SYMBOL(udp_lib_rehash);

void udp_rehash_for_address(sock* sk)
{
    udp_lib_rehash(sk, u16(udp_addr_port_hash(sock_net(sk), sk->sk_rcv_saddr, sk->sk_num)));
}

int udp_hash_unsupported(sock*)
{
    panic("UDP: sockets are hashed only by binding\n");
}

u32 udp_flow_hash(const net_namespace* net, u32 laddr, u16 lport, u32 faddr, u16 fport)
{
    u32 words[3] = {laddr, faddr, (u32(lport) << 16) | fport};
    return jhash2(words, 3, udp_flow_hashrnd() + udp_net_hash_mix(net));
}

namespace {

// What a chain walk compares each socket against.
struct udp4_lookup_key {
    const net_namespace* net;
    u32 saddr;
    u32 daddr;
    u16 sport;
    unsigned short hnum;
    int dif;
    int sdif;
};

__always_inline int compute_score(const sock* sk, const net_namespace* net, u32 saddr, u16 sport, u32 daddr, unsigned short hnum,
                  int dif, int sdif)
{
    if (sock_net(sk) != net || udp_port_hash(sk) != hnum || sk->sk_ipv6only)
        return -1;
    if (sk->sk_rcv_saddr != daddr)
        return -1;
    int score = sk->sk_family == AF_INET ? 2 : 1;
    if (sk->sk_daddr) {
        if (sk->sk_daddr != saddr)
            return -1;
        score += 4;
    }
    if (sk->sk_dport) {
        if (sk->sk_dport != sport)
            return -1;
        score += 4;
    }
    if (sk->sk_bound_dev_if) {
        if (sk->sk_bound_dev_if != dif && sk->sk_bound_dev_if != sdif)
            return -1;
        score += 4;
    }
    if (READ_ONCE(sk->sk_incoming_cpu) == 0)
        score++;
    return score;
}

// The walk of one chain: the best-scoring socket. A socket of a port-sharing group that the
// walk would take asks the group for its pick, which may end the walk.
__noinline sock* udp_lookup_slot(const net_namespace* net, u32 saddr, u16 sport, u32 daddr,
                                        unsigned short hnum, int dif, int sdif, udp_slot* slot, skbuff* skb)
{
    sock* result = nullptr;
    int best = 0;
    for (sock* sk : hlist_entries_rcu(&slot->head, &sock::sk_bind_node)) {
        int score = compute_score(sk, net, saddr, sport, daddr, hnum, dif, sdif);
        if (score <= best)
            continue;
        best = score;
        result = sk;
        if (sk->sk_reuseport && sk->sk_state != TCP_ESTABLISHED) {
            u32 hash = udp_flow_hash(net, daddr, hnum, saddr, sport);
            sock* picked = reuseport_select_sock(sk, hash, skb, UDP_HEADER_LEN);
            auto* group = rcu_dereference(static_cast<reuseport_group*>(sk->sk_reuseport_cb));
            if (picked && !(group && group->has_conns))
                return picked;
            if (picked)
                result = picked;
        }
    }
    return result;
}

// The same walk while no socket it would take belongs to a port-sharing group: it calls
// nothing, so it keeps no frame. It only reads the chain; when it meets a socket that would
// ask its group, *shared is set and the walk above starts over (same chain, same answer).
__always_inline sock* udp_lookup_slot_plain(const udp4_lookup_key* key, udp_slot* slot, bool* shared)
{
    sock* result = nullptr;
    int best = 0;
    for (sock* sk : hlist_entries_rcu(&slot->head, &sock::sk_bind_node)) {
        int score = compute_score(sk, key->net, key->saddr, key->sport, key->daddr, key->hnum, key->dif, key->sdif);
        if (score <= best)
            continue;
        if (sk->sk_reuseport && sk->sk_state != TCP_ESTABLISHED) {
            *shared = true;
            return nullptr;
        }
        best = score;
        result = sk;
    }
    return result;
}

// The lookup through both chains where a port-sharing group has a say.
__noinline sock* udp4_lookup_shared(net_namespace* net, u32 saddr, u16 sport, u32 daddr, unsigned short hnum,
                                    int dif, int sdif, udp_socket_table* table, skbuff* skb)
{
    udp_slot* slot = udp_addr_slot(table, udp_addr_port_hash(net, daddr, hnum));
    sock* result = udp_lookup_slot(net, saddr, sport, daddr, hnum, dif, sdif, slot, skb);
    if (result)
        return IS_ERR(result) ? nullptr : result;
    slot = udp_addr_slot(table, udp_addr_port_hash(net, 0, hnum));
    result = udp_lookup_slot(net, saddr, sport, 0, hnum, dif, sdif, slot, skb);
    return IS_ERR(result) ? nullptr : result;
}

// What follows a first chain without the socket: the chain of sockets bound to any address,
// or the walks that let a port-sharing group choose. Out of line, and given the key in
// memory, so that the common hit in the first chain keeps no frame for what these need.
__noinline sock* udp4_lookup_rest(udp4_lookup_key* key, udp_socket_table* table, skbuff* skb, bool shared)
{
    u32 daddr = key->daddr;
    if (!shared) {
        key->daddr = 0;
        sock* result =
            udp_lookup_slot_plain(key, udp_addr_slot(table, udp_addr_port_hash(key->net, 0, key->hnum)), &shared);
        if (!shared)
            return result;
    }
    return udp4_lookup_shared(const_cast<net_namespace*>(key->net), key->saddr, key->sport, daddr, key->hnum,
                              key->dif, key->sdif, table, skb);
}

}  // namespace

sock* __udp4_lib_lookup(net_namespace* net, u32 saddr, u16 sport, u32 daddr, u16 dport, int dif, int sdif,
                        udp_socket_table* table, skbuff* skb)
{
    udp4_lookup_key key = {net, saddr, daddr, sport, be16_to_cpu(dport), dif, sdif};
    bool shared = false;
    // A socket found is never one of a port-sharing group's (the walk would have stopped).
    sock* result = udp_lookup_slot_plain(&key, udp_addr_slot(table, udp_addr_port_hash(net, daddr, key.hnum)), &shared);
    if (result)
        return result;
    return udp4_lookup_rest(&key, table, skb, shared);
}
EXPORT_SYMBOL(__udp4_lib_lookup);

sock* udp4_lib_lookup_skb(skbuff* skb, u16 sport, u16 dport)
{
    const ipv4_hdr* iph = ip_hdr(skb);
    int iif = skb->hdr.iif ? skb->hdr.iif : (skb->dev ? skb->dev->ifindex : 0);
    net_namespace* net = skb->dev ? netdev_namespace(skb->dev) : &init_net;
    return __udp4_lib_lookup(net, iph->saddr, sport, iph->daddr, dport, iif, 0, &udp_table, nullptr);
}

sock* udp4_lib_lookup(net_namespace* net, u32 saddr, u16 sport, u32 daddr, u16 dport, int dif)
{
    rcu_read_lock();
    sock* sk = __udp4_lib_lookup(net, saddr, sport, daddr, dport, dif, 0, &udp_table, nullptr);
    if (sk && !refcount_inc_not_zero(&sk->sk_refcnt))
        sk = nullptr;
    rcu_read_unlock();
    return sk;
}
EXPORT_SYMBOL(udp4_lib_lookup);

int __udp_disconnect(sock* sk, int)
{
    inet_sock* inet = inet_sk(sk);
    sk->sk_state = TCP_CLOSE;
    sk->sk_daddr = 0;
    sk->sk_dport = 0;
    sk->sk_bound_dev_if = 0;
    if (!(sk->sk_userlocks & SOCK_BINDADDR_LOCK)) {
        sk->sk_rcv_saddr = 0;
        inet->saddr = 0;
        if (sk->sk_family == AF_INET6) {
            memset(sk->sk_v6_rcv_saddr, 0, 16);
        }
        if ((sk->sk_userlocks & SOCK_BINDPORT_LOCK) && sk->sk_prot->rehash)
            sk->sk_prot->rehash(sk);
    }
    if (!(sk->sk_userlocks & SOCK_BINDPORT_LOCK)) {
        sk->sk_prot->unhash(sk);
        inet->source_port = 0;
    }
    sk_dst_reset(sk);
    return 0;
}
EXPORT_SYMBOL(__udp_disconnect);

int udp_disconnect(sock* sk, int flags)
{
    lock_sock(sk);
    __udp_disconnect(sk, flags);
    release_sock(sk);
    return 0;
}
EXPORT_SYMBOL(udp_disconnect);

int udp_abort(sock* sk, int err)
{
    lock_sock(sk);
    if (!sock_flag(sk, SOCK_DEAD)) {
        sk->sk_err = err;
        sk->sk_error_report(sk);
        __udp_disconnect(sk, 0);
    }
    release_sock(sk);
    return 0;
}
EXPORT_SYMBOL(udp_abort);

int udp_pre_connect(sock* sk, sockaddr* uaddr, int length)
{
    if (length < int(sizeof(sockaddr_in)))
        return -EINVAL;
    return cgroup_bpf_hook_sock_addr(sk, uaddr, CG_ATTACH_CONNECT4, nullptr);
}
EXPORT_SYMBOL(udp_pre_connect);

proto udp_prot = {
    .close = udp_close_socket,
    .pre_connect = udp_pre_connect,
    .connect = ip4_datagram_connect,
    .disconnect = udp_disconnect,
    .ioctl = udp_ioctl,
    .init = udp_init_sock,
    .destroy = udp_sock_destroy,
    .setsockopt = udp_option_set,
    .getsockopt = udp_option_get,
    .sendmsg = udp_sendmsg,
    .recvmsg = udp_receive_message,
    .sendpage = udp_send_page,
    .release_cb = ip4_datagram_release_cb,
    .hash = udp_hash_unsupported,
    .unhash = udp_lib_unhash,
    .rehash = udp_rehash_for_address,
    .get_port = udp_v4_bind_port,
    .memory_allocated = &udp_memory_allocated,
    .sysctl_mem = sysctl_udp_mem,
    .sysctl_wmem_offset = u32(offsetof(net_namespace, ipv4.sysctl_udp_wmem_min)),
    .sysctl_rmem_offset = u32(offsetof(net_namespace, ipv4.sysctl_udp_rmem_min)),
    .obj_size = sizeof(udp_sock),
    .h = &udp_table,
    .name = "UDP",
    .diag_destroy = udp_abort,
};
EXPORT_SYMBOL(udp_prot);

const inet_protocol udp_protocol = {
    .early_demux = udp_early_demux,
    .early_demux_handler = udp_early_demux,
    .handler = udp_v4_input,
    .err_handler = udp_v4_icmp_error,
    .no_policy = 1,
    .netns_ok = 1,
    .icmp_strict_tag_validation = 0,
};

inet_protosw_entry udp_protosw = {
    .list = {},
    .type = SOCK_DGRAM,
    .protocol = IPPROTO_UDP,
    .prot = &udp_prot,
    .ops = &inet_dgram_ops,
    .flags = PROTOSW_PERMANENT,
};

namespace {

int udp_settings_net_init(net_namespace* net)
{
    udp_net_mem_defaults_init(net);
    return 0;
}

pernet_ops udp_settings_pernet_ops = {
    .list = {},
    .init = udp_settings_net_init,
    .pre_exit = nullptr,
    .exit = nullptr,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

pernet_ops udp_proc_pernet_ops = {
    .list = {},
    .init = udp_proc_net_init,
    .pre_exit = nullptr,
    .exit = udp_proc_net_exit,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

}  // namespace

int udp_proc_register() { return register_pernet_subsys(&udp_proc_pernet_ops); }
void udp_proc_unregister() { unregister_pernet_subsys(&udp_proc_pernet_ops); }

__init_text int udp_start_up()
{
    int err = udp_table_init(&udp_table, uhash_entries, "UDP");
    if (err)
        return err;
    unsigned long limit = nr_free_buffer_pages() / 8;
    if (limit < 128)
        limit = 128;
    sysctl_udp_mem[0] = long(limit / 4 * 3);
    sysctl_udp_mem[1] = long(limit);
    sysctl_udp_mem[2] = sysctl_udp_mem[0] * 2;
    if (register_pernet_subsys(&udp_settings_pernet_ops))
        panic("UDP: failed to init sysctl parameters.\n");
    return 0;
}

}  // namespace varnu
