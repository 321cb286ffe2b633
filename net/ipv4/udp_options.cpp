// UDP's socket options (levels 17 and 136), the switch that turns the encapsulation and
// aggregation paths on only while a socket needs them, destruction and close, the
// per-namespace defaults, and /proc/net/udp (whose walk also serves /proc/net/udplite).
#include <net/udp.h>  // first: the IPv4 socket header before the protocol numbers
#include <net/inet_sock.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/xfrm_rcv.h>
#include <varnu/bottom_half.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/printk.h>
#include <varnu/proc_fs.h>
#include <varnu/random.h>
#include <varnu/seq_file.h>
#include <varnu/uaccess.h>
#include <varnu/user_namespace.h>

namespace varnu {

static_key udp_encap_needed = STATIC_KEY_INIT_FALSE;
EXPORT_SYMBOL(udp_encap_needed);

namespace {

constexpr size_t PROC_LINE_WIDTH = 127;

void switch_up(static_key* key)
{
    WARN(!static_key_initialized, "%s(): static key '%pS' used before call to jump_label_init()",
         "static_key_slow_inc", key);
    atomic_inc(&key->enabled);
}

void switch_down(static_key* key)
{
    WARN(!static_key_initialized, "%s(): static key '%pS' used before call to jump_label_init()",
         "static_key_slow_dec", key);
    atomic_dec(&key->enabled);
}

// Encapsulation (or aggregation) for this socket: the switch goes up once per socket.
void enable_encap(sock* sk)
{
    udp_sock* up = udp_sk(sk);
    if (up->encap_active)
        return;
    up->encap_active = 1;
    const ipv6_stub_ops* v6 = READ_ONCE(ipv6_stub);
    if (sk->sk_family == AF_INET6 && v6->udpv6_encap_enable)
        v6->udpv6_encap_enable();
    else
        udp_encap_enable();
}

// ESP in UDP is IPv4's: an IPv6 socket delivers such datagrams as plain UDP.
int esp_in_udp_receive(sock* sk, skbuff* skb) { return sk->sk_family == AF_INET ? xfrm4_udp_encap_rcv(sk, skb) : 1; }

}  // namespace

void udp_encap_enable() { switch_up(&udp_encap_needed); }
EXPORT_SYMBOL(udp_encap_enable);

int udp_lib_setsockopt(sock* sk, int level, int option, char __user* value, unsigned length,
                       int (*push_pending)(sock* sk))
{
    udp_sock* up = udp_sk(sk);
    bool lite = level == SOL_UDPLITE;
    int v;
    if (length < sizeof(int))
        return -EINVAL;
    if (get_user(v, reinterpret_cast<int __user*>(value)))
        return -EFAULT;
    bool flag = v != 0;

    switch (option) {
    case UDP_OPT_CORK:
        if (v) {
            WRITE_ONCE(up->cork_option, 1u);
        } else {
            WRITE_ONCE(up->cork_option, 0u);
            lock_sock(sk);
            (void)push_pending(sk);
            release_sock(sk);
        }
        return 0;
    case UDP_OPT_ENCAP:
        switch (v) {
        case 0:
        case UDP_ENCAP_ESPINUDP_NON_IKE:
        case UDP_ENCAP_ESPINUDP:
            up->encap_receive = esp_in_udp_receive;
            [[fallthrough]];
        case UDP_ENCAP_L2TPINUDP:
            up->encap_kind = u8(v);
            lock_sock(sk);
            enable_encap(sk);
            release_sock(sk);
            return 0;
        default:
            return -ENOPROTOOPT;
        }
    case UDP_OPT_NO_CSUM6_TX:
        up->no_csum6_tx = flag;
        return 0;
    case UDP_OPT_NO_CSUM6_RX:
        up->no_csum6_rx = flag;
        return 0;
    case UDP_OPT_SEGMENT:
        if (v < 0 || v > 0xffff)
            return -EINVAL;
        WRITE_ONCE(up->segment_size, u16(v));
        return 0;
    case UDP_OPT_GRO:
        lock_sock(sk);
        if (flag)
            enable_encap(sk);
        up->gro_wanted = flag;
        release_sock(sk);
        return 0;
    case UDPLITE_OPT_SEND_COVERAGE:
    case UDPLITE_OPT_RECV_COVERAGE:
        (void)lite;
        if (sk->sk_protocol != IPPROTO_UDPLITE)
            return -ENOPROTOOPT;
        if (v != 0 && v < UDP_HEADER_LEN)
            v = UDP_HEADER_LEN;
        else if (v > 0xffff)
            v = 0xffff;
        if (option == UDPLITE_OPT_SEND_COVERAGE) {
            up->lite_send_coverage = u16(v);
            up->lite_flags |= UDPLITE_SEND_COVERAGE_SET;
        } else {
            up->lite_recv_coverage = u16(v);
            up->lite_flags |= UDPLITE_RECV_COVERAGE_SET;
        }
        return 0;
    default:
        return -ENOPROTOOPT;
    }
}
EXPORT_SYMBOL(udp_lib_setsockopt);

int udp_lib_getsockopt(sock* sk, int, int option, char __user* value, int __user* length)
{
    udp_sock* up = udp_sk(sk);
    int len;
    if (get_user(len, length))
        return -EFAULT;
    unsigned ulen = unsigned(len) < sizeof(int) ? unsigned(len) : unsigned(sizeof(int));
    int v;
    switch (option) {
    case UDP_OPT_CORK:
        v = int(READ_ONCE(up->cork_option));
        break;
    case UDP_OPT_ENCAP:
        v = up->encap_kind;
        break;
    case UDP_OPT_NO_CSUM6_TX:
        v = up->no_csum6_tx;
        break;
    case UDP_OPT_NO_CSUM6_RX:
        v = up->no_csum6_rx;
        break;
    case UDP_OPT_SEGMENT:
        v = READ_ONCE(up->segment_size);
        break;
    case UDP_OPT_GRO:
        v = up->gro_wanted;
        break;
    case UDPLITE_OPT_SEND_COVERAGE:
        v = up->lite_send_coverage;
        break;
    case UDPLITE_OPT_RECV_COVERAGE:
        v = up->lite_recv_coverage;
        break;
    default:
        return -ENOPROTOOPT;
    }
    if (put_user(int(ulen), length))
        return -EFAULT;
    if (user_copy_out(value, &v, ulen))
        return -EFAULT;
    return 0;
}
EXPORT_SYMBOL(udp_lib_getsockopt);

int udp_option_set(sock* sk, int level, int option, char __user* value, unsigned length)
{
    if (level == SOL_UDP || level == SOL_UDPLITE)
        return udp_lib_setsockopt(sk, level, option, value, length, udp_push_pending_frames);
    return ip_setsockopt(sk, level, option, value, length);
}

int udp_option_get(sock* sk, int level, int option, char __user* value, int __user* length)
{
    if (level == SOL_UDP || level == SOL_UDPLITE)
        return udp_lib_getsockopt(sk, level, option, value, length);
    return ip_getsockopt(sk, level, option, value, length);
}

void udp_sock_destroy(sock* sk)
{
    udp_sock* up = udp_sk(sk);
    bool slow = lock_sock_fast(sk);
    sock_set_flag(sk, SOCK_DEAD);
    udp_flush_pending_frames(sk);
    unlock_sock_fast(sk, slow);
    if (static_branch_unlikely(&udp_encap_needed)) {
        if (up->encap_kind && up->encap_release)
            up->encap_release(sk);
        if (up->encap_active) {
            up->encap_active = 0;
            switch_down(&udp_encap_needed);
        }
    }
}

void udp_close_socket(sock* sk, long) { sk_common_release(sk); }
EXPORT_SYMBOL(udp_close_socket);

u32 udp_flow_hashrnd()
{
    static u32 hashrnd;
    static bool drawn;
    if (!smp_load_acquire(&drawn)) {
        u32 r = get_random_u32();
        bool expected = false;
        if (try_cmpxchg(&drawn, &expected, true))
            smp_store_release(&hashrnd, r);
    }
    return smp_load_acquire(&hashrnd);
}
EXPORT_SYMBOL(udp_flow_hashrnd);

void udp_net_mem_defaults_init(net_namespace* net)
{
    net->ipv4.sysctl_udp_rmem_min = 4096;
    net->ipv4.sysctl_udp_wmem_min = 4096;
}

// ---- /proc/net/udp ----

const udp_seq_afinfo udp4_seq_afinfo = {AF_INET, &udp_table};
const udp_seq_afinfo udplite4_seq_afinfo = {AF_INET, &udplite_table};

namespace {

udp_iter_state* iter_of(seq_file* m) { return static_cast<udp_iter_state*>(m->private_); }

bool shown(const udp_iter_state* st, const sock* sk)
{
    return sock_net(sk) == st->net && sk->sk_family == st->afinfo->family;
}

sock* first_from(seq_file* m, u32 start)
{
    udp_iter_state* st = iter_of(m);
    udp_socket_table* t = st->afinfo->table;
    for (st->bucket = start; st->bucket <= t->mask; st->bucket++) {
        udp_slot* slot = &t->port_slots[st->bucket];
        if (hlist_is_empty(&slot->head))
            continue;
        local_bh_disable();
        for (sock* sk : hlist_entries(&slot->head, &sock::sk_node)) {
            if (shown(st, sk))
                return sk;  // the slot stays locked
        }
        local_bh_enable();
    }
    return nullptr;
}

sock* next_of(seq_file* m, sock* sk)
{
    udp_iter_state* st = iter_of(m);
    for (hlist_link* l = sk->sk_node.next; l; l = l->next) {
        sock* s = container_of(l, &sock::sk_node);
        if (shown(st, s))
            return s;
    }
    if (st->bucket <= st->afinfo->table->mask)
        local_bh_enable();
    return first_from(m, st->bucket + 1);
}

}  // namespace

void* udp_seq_start(seq_file* m, s64* pos)
{
    udp_iter_state* st = iter_of(m);
    if (!st->afinfo)
        st->afinfo = static_cast<const udp_seq_afinfo*>(PDE_DATA(m->file->f_inode));
    st->bucket = UDP_PORTS_ALL;
    if (*pos == 0)
        return SEQ_HEADER_TOKEN;
    sock* sk = first_from(m, 0);
    for (s64 n = *pos - 1; sk && n > 0; n--)
        sk = next_of(m, sk);
    return sk;
}
EXPORT_SYMBOL(udp_seq_start);

void* udp_seq_next(seq_file* m, void* v, s64* pos)
{
    ++*pos;
    if (v == SEQ_HEADER_TOKEN)
        return first_from(m, 0);
    return next_of(m, static_cast<sock*>(v));
}
EXPORT_SYMBOL(udp_seq_next);

void udp_seq_stop(seq_file* m, void*)
{
    udp_iter_state* st = iter_of(m);
    if (st->afinfo && st->bucket <= st->afinfo->table->mask)
        local_bh_enable();
    st->bucket = UDP_PORTS_ALL;
}
EXPORT_SYMBOL(udp_seq_stop);

int udp_proc_show(seq_file* m, void* v)
{
    seq_set_pad_width(m, PROC_LINE_WIDTH);
    if (v == SEQ_HEADER_TOKEN) {
        seq_puts(m, "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                    "inode ref pointer drops");
    } else {
        udp_iter_state* st = iter_of(m);
        sock* sk = static_cast<sock*>(v);
        user_namespace* ns = m->file && m->file->f_cred ? m->file->f_cred->user_ns : current_user_ns();
        seq_printf(m, "%5d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %u", int(st->bucket),
                   sk->sk_rcv_saddr, unsigned(be16_to_cpu(inet_sk(sk)->source_port)), sk->sk_daddr,
                   unsigned(be16_to_cpu(sk->sk_dport)), unsigned(sk->sk_state), unsigned(sk_wmem_alloc_get(sk)),
                   unsigned(sk_rmem_alloc_get(sk) - udp_sk(sk)->unreleased_memory), 0u, 0ul, 0u,
                   from_kuid_munged(ns, sk->sk_uid), 0, sock_i_ino(sk), int(refcount_read(&sk->sk_refcnt)),
                   static_cast<void*>(sk), unsigned(atomic_read(&sk->sk_drops)));
    }
    seq_pad(m, '\n');
    return 0;
}

const seq_operations udp_seq_ops = {
    .start = udp_seq_start,
    .stop = udp_seq_stop,
    .next = udp_seq_next,
    .show = udp_proc_show,
};
EXPORT_SYMBOL(udp_seq_ops);

int udp_proc_net_init(net_namespace* net)
{
    if (!net->proc_net)
        return 0;
    if (!proc_create_net_data("udp", 0444, net->proc_net, &udp_seq_ops, sizeof(udp_iter_state),
                              const_cast<udp_seq_afinfo*>(&udp4_seq_afinfo)))
        return -ENOMEM;
    return 0;
}

void udp_proc_net_exit(net_namespace* net)
{
    if (net->proc_net)
        remove_proc_entry("udp", net->proc_net);
}

}  // namespace varnu
