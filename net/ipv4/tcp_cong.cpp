// Pluggable congestion control: the registry of algorithms, each namespace's default and the
// set that unprivileged sockets may choose, the binding of an algorithm to a socket, and Reno,
// whose steps (slow start, additive increase, halving, undo) other algorithms reuse.
//
// Readers walk the registry under RCU only. Registration, unregistration and the rewrites of
// the flags word (allowed set, default) run in process context under tcp_cong_mutex; a
// record never changes after registration except for TCP_CA_UNRESTRICTED.
#include <net/tcp.h>
#include <net/tcp_cong.h>

#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <uapi/varnu/capability.h>
#include <uapi/varnu/ip.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/jhash.h>
#include <varnu/kmod.h>
#include <varnu/list.h>
#include <varnu/module.h>
#include <varnu/mutex.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

namespace varnu {

namespace {

DEFINE_MUTEX(tcp_cong_mutex);
constinit list_head tcp_cong_list = list_head_init(tcp_cong_list);

// An algorithm's name as the registry keeps it: 16 bytes, NUL-padded.
void tcp_ca_copy_name(char* buffer, const char (&name)[TCP_CA_NAME_MAX])
{
    unsigned i = 0;
    for (; i < TCP_CA_NAME_MAX && name[i]; i++)
        buffer[i] = name[i];
    for (; i < TCP_CA_NAME_MAX; i++)
        buffer[i] = '\0';
}

// The key hashes the whole 16-byte name array as four big-endian words, so that it is the
// same number on every build; the name's length seeds it.
u32 tcp_ca_key_of(const char (&name)[TCP_CA_NAME_MAX])
{
    u32 words[TCP_CA_NAME_MAX / 4];
    for (unsigned i = 0; i < TCP_CA_NAME_MAX / 4; i++) {
        const u8* p = reinterpret_cast<const u8*>(name) + 4 * i;
        words[i] = u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | u32(p[3]);
    }
    return jhash2(words, TCP_CA_NAME_MAX / 4, u32(strnlen(name, TCP_CA_NAME_MAX)));
}

tcp_congestion_ops* tcp_cong_find(const char* name)
{
    // A name of all 16 bytes has no terminator in the record.
    if (strnlen(name, TCP_CA_NAME_MAX + 1) > TCP_CA_NAME_MAX)
        return nullptr;
    for (tcp_congestion_ops* ca : list_entries_rcu(&tcp_cong_list, &tcp_congestion_ops::list)) {
        if (strncmp(ca->name, name, TCP_CA_NAME_MAX) == 0)
            return ca;
    }
    return nullptr;
}

// Copies names of the registry into `buffer`, one blank between them, stopping cleanly at
// `length`.
void tcp_cong_list_names(char* buffer, unsigned long length, bool unrestricted_only)
{
    unsigned long used = 0;
    if (length)
        buffer[0] = '\0';
    rcu_read_lock();
    for (tcp_congestion_ops* ca : list_entries_rcu(&tcp_cong_list, &tcp_congestion_ops::list)) {
        if (unrestricted_only && !(READ_ONCE(ca->flags) & TCP_CA_UNRESTRICTED))
            continue;
        if (used >= length)
            break;
        int n = snprintf(buffer + used, length - used, "%s%.16s", used ? " " : "", ca->name);
        if (n < 0)
            break;
        used += static_cast<unsigned long>(n);
    }
    rcu_read_unlock();
}

void tcp_ca_flags_set(tcp_congestion_ops* ca, u32 set, u32 clear)
{
    WRITE_ONCE(ca->flags, (READ_ONCE(ca->flags) & ~clear) | set);
}

// ECT(0) on the socket's packets when the algorithm wants ECN, no ECN bits otherwise.
void tcp_ca_ecn_marking(sock* sk)
{
    const tcp_congestion_ops* ca = inet_csk(sk)->cong_ops;
    bool wants = ca && (ca->flags & TCP_CA_WANTS_ECN);
    if (!sk_fullsock(sk))
        return;
    inet_sock* inet = inet_sk(sk);
    inet->tos = u8((inet->tos & ~IPTOS_ECN_MASK) | (wants ? IPTOS_ECN_ECT0 : 0));
}

void tcp_cong_priv_clear(sock* sk)
{
    memset(inet_csk(sk)->cong_priv, 0, sizeof(inet_csk(sk)->cong_priv));
}

}  // namespace

int tcp_register_congestion_control(tcp_congestion_ops* ca)
{
    if (!ca->ssthresh || !ca->undo_cwnd || !(ca->cong_avoid || ca->cong_control)) {
        pr_err("TCP: %.16s does not implement required ops\n", ca->name);
        return -EINVAL;
    }
    ca->key = tcp_ca_key_of(ca->name);
    mutex_guard g(&tcp_cong_mutex);
    if (ca->key == 0 || tcp_cong_lookup_key(ca->key)) {
        pr_notice("TCP: %.16s already registered or non-unique key\n", ca->name);
        return -EEXIST;
    }
    list_push_back_rcu(&ca->list, &tcp_cong_list);
    return 0;
}

void tcp_unregister_congestion_control(tcp_congestion_ops* ca)
{
    {
        mutex_guard g(&tcp_cong_mutex);
        list_unlink_rcu(&ca->list);
    }
    // Readers that found the record are done with it once a grace period has passed.
    synchronize_rcu();
}

tcp_congestion_ops* tcp_cong_lookup_key(u32 key)
{
    for (tcp_congestion_ops* ca : list_entries_rcu(&tcp_cong_list, &tcp_congestion_ops::list)) {
        if (ca->key == key)
            return ca;
    }
    return nullptr;
}

tcp_congestion_ops* tcp_cong_lookup_name(const char* name)
{
    return tcp_cong_find(name);
}

tcp_congestion_ops* tcp_cong_lookup_or_load(net_namespace*, const char* name)
{
    tcp_congestion_ops* ca = tcp_cong_find(name);
    if (!ca && capable(CAP_NET_ADMIN)) {
        (void)__request_module(true, "tcp_%s", name);
        ca = tcp_cong_find(name);
    }
    return ca;
}

u32 tcp_ca_get_key_by_name(net_namespace* net, const char* name, bool* ecn_ca)
{
    // May load a module: no read section around it. Records are never freed while
    // registered, and the key is read once.
    const tcp_congestion_ops* ca = tcp_cong_lookup_or_load(net, name);
    if (!ca)
        return 0;
    *ecn_ca = (ca->flags & TCP_CA_WANTS_ECN) != 0;
    return ca->key;
}

char* tcp_ca_get_name_by_key(u32 key, char* buffer)
{
    rcu_read_lock();
    const tcp_congestion_ops* ca = tcp_cong_lookup_key(key);
    if (ca)
        tcp_ca_copy_name(buffer, ca->name);
    rcu_read_unlock();
    return ca ? buffer : nullptr;
}

int tcp_congestion_set_default(net_namespace* net, const char* name)
{
    tcp_congestion_ops* ca = tcp_cong_lookup_or_load(net, name);
    if (!ca)
        return -ENOENT;
    if (!try_module_get(ca->owner))
        return -EBUSY;
    if (!net_eq(net, &init_net) && !(READ_ONCE(ca->flags) & TCP_CA_UNRESTRICTED)) {
        module_put(ca->owner);
        return -EPERM;
    }
    const tcp_congestion_ops* prev =
        xchg(&net->ipv4.tcp_congestion_control_ops, static_cast<const tcp_congestion_ops*>(ca));
    if (prev)
        module_put(prev->owner);
    // A default is always allowed.
    mutex_guard g(&tcp_cong_mutex);
    tcp_ca_flags_set(ca, TCP_CA_UNRESTRICTED, 0);
    return 0;
}

void tcp_cong_default_name(net_namespace* net, char* buffer)
{
    rcu_read_lock();
    const tcp_congestion_ops* ca = rcu_dereference(net->ipv4.tcp_congestion_control_ops);
    if (ca)
        tcp_ca_copy_name(buffer, ca->name);
    else
        buffer[0] = '\0';
    rcu_read_unlock();
}

void tcp_cong_list_available(char* buffer, unsigned long length)
{
    tcp_cong_list_names(buffer, length, false);
}

void tcp_cong_list_allowed(char* buffer, unsigned long length)
{
    tcp_cong_list_names(buffer, length, true);
}

int tcp_cong_set_allowed(char* text)
{
    char* copy = kstrdup(text, GFP_USER);
    if (!copy)
        return -ENOMEM;
    int err = 0;
    {
        mutex_guard g(&tcp_cong_mutex);
        // Check every name first, so that a bad list changes nothing.
        char* rest = copy;
        for (char* word = strsep(&rest, " "); word && *word; word = strsep(&rest, " ")) {
            if (!tcp_cong_find(word)) {
                err = -ENOENT;
                break;
            }
        }
        if (!err) {
            for (tcp_congestion_ops* ca : list_entries(&tcp_cong_list, &tcp_congestion_ops::list))
                tcp_ca_flags_set(ca, 0, TCP_CA_UNRESTRICTED);
            memcpy(copy, text, strlen(text) + 1);
            rest = copy;
            for (char* word = strsep(&rest, " "); word && *word; word = strsep(&rest, " ")) {
                tcp_congestion_ops* ca = tcp_cong_find(word);
                if (WARN_ON(!ca))
                    continue;
                tcp_ca_flags_set(ca, TCP_CA_UNRESTRICTED, 0);
            }
        }
    }
    kfree(copy);
    return err;
}

void tcp_cong_net_init(net_namespace* net)
{
    const tcp_congestion_ops* ca = nullptr;
    if (!net_eq(net, &init_net)) {
        rcu_read_lock();
        ca = rcu_dereference(init_net.ipv4.tcp_congestion_control_ops);
        if (ca && !try_module_get(ca->owner))
            ca = nullptr;
        rcu_read_unlock();
    }
    net->ipv4.tcp_congestion_control_ops = ca ? ca : &tcp_reno;
}

void tcp_cong_net_exit(net_namespace* net)
{
    const tcp_congestion_ops* ca = net->ipv4.tcp_congestion_control_ops;
    net->ipv4.tcp_congestion_control_ops = nullptr;
    if (ca)
        module_put(ca->owner);
}

void tcp_cong_assign_default(sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    rcu_read_lock();
    const tcp_congestion_ops* ca = rcu_dereference(sock_net(sk)->ipv4.tcp_congestion_control_ops);
    if (!ca || !try_module_get(ca->owner))
        ca = &tcp_reno;
    rcu_read_unlock();
    icsk->cong_ops = ca;
    tcp_cong_priv_clear(sk);
    tcp_ca_ecn_marking(sk);
}

void tcp_cong_start(sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_sk(sk)->slow_start_thresh_prior = 0;
    if (icsk->cong_ops && icsk->cong_ops->init)
        icsk->cong_ops->init(sk);
    tcp_ca_ecn_marking(sk);
}

void tcp_cong_release(sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    const tcp_congestion_ops* ca = icsk->cong_ops;
    if (!ca)
        return;
    if (ca->release)
        ca->release(sk);
    module_put(ca->owner);
}

void tcp_cong_switch(sock* sk, const tcp_congestion_ops* ca)
{
    inet_connection_sock* icsk = inet_csk(sk);
    tcp_cong_release(sk);
    icsk->cong_ops = ca;
    icsk->cong_set_by_user = 1;
    tcp_cong_priv_clear(sk);
    tcp_ca_ecn_marking(sk);
    if (sk->sk_state != TCP_ST_CLOSE && sk->sk_state != TCP_ST_LISTEN)
        tcp_cong_start(sk);
}

int tcp_cong_set_for_socket(sock* sk, const char* name, bool load, bool restart, bool net_admin)
{
    inet_connection_sock* icsk = inet_csk(sk);
    if (icsk->cong_route_locked)
        return -EPERM;
    const tcp_congestion_ops* ca = load ? tcp_cong_lookup_or_load(sock_net(sk), name) : tcp_cong_find(name);
    if (ca == icsk->cong_ops) {
        icsk->cong_set_by_user = 1;
        return 0;
    }
    if (!ca)
        return -ENOENT;
    if (!load) {
        if (!try_module_get(ca->owner))
            return -EBUSY;
        if (restart) {
            tcp_cong_switch(sk, ca);
        } else {
            const tcp_congestion_ops* old = icsk->cong_ops;
            icsk->cong_ops = ca;
            if (old)
                module_put(old->owner);
        }
        return 0;
    }
    if (!(ca->flags & TCP_CA_UNRESTRICTED) && !net_admin)
        return -EPERM;
    if (!try_module_get(ca->owner))
        return -EBUSY;
    tcp_cong_switch(sk, ca);
    return 0;
}

// ---- Reno ----

bool tcp_cwnd_limits_sending(const sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    if (tp->cong_window < tp->slow_start_thresh)
        return tp->cong_window < 2 * tp->segs_in_flight_max;
    return tp->cong_window_bound;
}

u32 tcp_slow_start(sock* sk, u32 acked)
{
    tcp_sock* tp = tcp_sk(sk);
    u32 grown = tp->cong_window + acked;
    u32 cwnd = grown < tp->slow_start_thresh ? grown : tp->slow_start_thresh;
    u32 left = grown - cwnd;
    tp->cong_window = cwnd < tp->cong_window_clamp ? cwnd : tp->cong_window_clamp;
    return left;
}

void tcp_cong_avoid_ai(sock* sk, u32 w, u32 acked)
{
    tcp_sock* tp = tcp_sk(sk);
    // w may have shrunk since the counter was last compared with it.
    if (tp->cong_window_acks >= w) {
        tp->cong_window_acks = 0;
        tp->cong_window++;
    }
    tp->cong_window_acks += acked;
    if (tp->cong_window_acks >= w) {
        u32 segs = tp->cong_window_acks / w;
        tp->cong_window_acks -= segs * w;
        tp->cong_window += segs;
    }
    if (tp->cong_window > tp->cong_window_clamp)
        tp->cong_window = tp->cong_window_clamp;
}

void tcp_reno_cong_avoid(sock* sk, u32, u32 acked)
{
    tcp_sock* tp = tcp_sk(sk);
    if (!tcp_cwnd_limits_sending(sk))
        return;
    if (tp->cong_window < tp->slow_start_thresh) {
        acked = tcp_slow_start(sk, acked);
        if (!acked)
            return;
    }
    tcp_cong_avoid_ai(sk, tp->cong_window, acked);
}

u32 tcp_reno_ssthresh(sock* sk)
{
    u32 half = tcp_sk(sk)->cong_window >> 1;
    return half > 2 ? half : 2;
}

u32 tcp_reno_undo_cwnd(sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    return tp->cong_window > tp->cong_window_prior ? tp->cong_window : tp->cong_window_prior;
}

tcp_congestion_ops tcp_reno = {
    .flags = TCP_CA_UNRESTRICTED,
    .ssthresh = tcp_reno_ssthresh,
    .cong_avoid = tcp_reno_cong_avoid,
    .undo_cwnd = tcp_reno_undo_cwnd,
    .name = "reno",
};

// Reno is registered by TCP's start-up, before any other algorithm and before the first
// socket; CUBIC registers at device level and takes over as the default at the late level.
int tcp_cong_default_setup()
{
    return tcp_congestion_set_default(&init_net, "cubic");
}
late_initcall(tcp_cong_default_setup);

}  // namespace varnu
