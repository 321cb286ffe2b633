// The receive softirq against socket calls on the same sockets. Two namespaces are joined by
// simeth; what the sending end transmits is held by the case's own wire and put on the
// receiving end's queue by a hard high-resolution timer, one frame every few microseconds.
// Each delivery raises the receive softirq on that timer interrupt's exit, wherever the task
// is, inside the sections that take the socket's and the tables' locks with bottom halves off
// too: there the softirq must wait for the section's end.
//
// The task's side sends, receives, sets options, binds and closes on the very sockets the
// frames go to, and counts what it saw: every UDP datagram sent is received or counted as
// dropped (by its socket, or as no port while the port is closed), and the UDP memory the
// sockets took is all given back; every TCP byte arrives in order, and nothing of the
// receive path touches a TCP socket while a task holds its spinning lock.
#include "../ktest.h"

#include <net/net_namespace.h>
#include <net/snmp.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <net/udp.h>
#include <uapi/varnu/clone.h>
#include <uapi/varnu/in.h>
#include <uapi/varnu/socket.h>
#include <uapi/varnu/tcp.h>
#include <asm/delay.h>
#include <varnu/byteorder.h>
#include <varnu/err.h>
#include <varnu/hrtimer.h>
#include <varnu/irqflags.h>
#include <varnu/net.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>
#include <varnu/timer.h>
#include <varnu/user_namespace.h>

#include "net_setup.h"
#include "simeth.h"

namespace varnu::ktest {

namespace {

constexpr u32 host(u8 d) { return 198u << 24 | 51u << 16 | 100u << 8 | d; }  // 198.51.100.d
constexpr u32 SENDER = host(1);
constexpr u32 RECEIVER = host(2);
constexpr s64 INJECT_PERIOD_NS = 7000;

// The wire between the two ends: frames the sending end transmits wait here (interrupts off
// around it: the timer takes them in hard interrupt) until the timer hands them on.
struct held_wire {
    skb_list frames;
    net_device* from;
    hrtimer timer;
    u32 fired;      // timer callbacks
    u32 delivered;  // frames handed to the receiving end
};
held_wire wire;

void hold_frame(net_device* dev, skbuff* skb)
{
    irq_save_guard irq;
    skb_queue_tail(&wire.frames, skb);
}

hrtimer_restart inject(hrtimer* t)
{
    wire.fired++;
    skbuff* skb = skb_dequeue(&wire.frames);
    if (skb) {
        wire.delivered++;
        simeth_wire_deliver(wire.from, skb);
    }
    hrtimer_forward(t, hrtimer_cb_get_time(t), INJECT_PERIOD_NS);
    return HRTIMER_REARM;
}

u32 frames_held()
{
    irq_save_guard irq;
    return wire.frames.qlen;
}

struct bench_net {
    net_namespace* na;  // the sending end's
    net_namespace* nb;  // the receiving end's
    simeth_pair pair;
    bool up;
};

// Both namespaces, the pair with an address on each end, and the timer running.
bool net_up(bench_net* n)
{
    *n = {};
    n->na = netns_create_or_share(CLONE_NEWNET, &init_user_ns, &init_net);
    n->nb = netns_create_or_share(CLONE_NEWNET, &init_user_ns, &init_net);
    if (!KTEST_EXPECT(!IS_ERR(n->na) && !IS_ERR(n->nb)))
        return false;
    if (!KTEST_EXPECT(simeth_create(&n->pair, n->na, n->nb, 16) == 0))
        return false;
    n->up = true;
    if (!KTEST_EXPECT(add_ipv4_address(n->pair.a, SENDER, 24) == 0 &&
                      add_ipv4_address(n->pair.b, RECEIVER, 24) == 0))
        return false;
    skb_list_init(&wire.frames);
    wire.from = n->pair.a;
    wire.fired = wire.delivered = 0;
    simeth_of(n->pair.a)->wire_tap = hold_frame;
    hrtimer_init(&wire.timer, HRTIMER_CLOCK_MONOTONIC, HRTIMER_RELATIVE | HRTIMER_HARD);
    wire.timer.callback = inject;
    hrtimer_start(&wire.timer, INJECT_PERIOD_NS, HRTIMER_RELATIVE | HRTIMER_HARD);
    return true;
}

void net_down(bench_net* n)
{
    if (n->up) {
        hrtimer_cancel(&wire.timer);
        simeth_of(n->pair.a)->wire_tap = nullptr;
        irq_save_guard irq;
        skb_queue_purge(&wire.frames);
    }
    if (n->up)
        simeth_destroy(&n->pair);
    if (n->na && !IS_ERR(n->na))
        put_net(n->na);
    if (n->nb && !IS_ERR(n->nb))
        put_net(n->nb);
}

// Until the held frames are all delivered and the receiving end's poll took them.
bool wire_drained(bench_net* n)
{
    return wait_for([&] { return frames_held() == 0 && READ_ONCE(simeth_of(n->pair.b)->rx_queue.qlen) == 0; },
                    2000, 1);
}

sockaddr_in addr_of(u32 ip, u16 port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = cpu_to_be16(port);
    a.sin_addr.s_addr = cpu_to_be32(ip);
    return a;
}

socket* bound_socket(net_namespace* net, int type, u32 ip, u16 port)
{
    socket* so = nullptr;
    if (sock_create_kern(net, AF_INET, type, type == SOCK_DGRAM ? IPPROTO_UDP : IPPROTO_TCP, &so))
        return nullptr;
    sockaddr_in a = addr_of(ip, port);
    if (kernel_bind(so, reinterpret_cast<sockaddr*>(&a), sizeof(a))) {
        sock_release(so);
        return nullptr;
    }
    return so;
}

int set_int(socket* so, int level, int name, int v)
{
    return kernel_setsockopt(so, level, name, reinterpret_cast<char*>(&v), sizeof(v));
}

// ---- UDP: every datagram is received or counted ----

constexpr unsigned UDP_PORTS = 4;
constexpr u16 UDP_BASE_PORT = 40100;
constexpr unsigned UDP_ROUNDS = 1500;

struct udp_seen {
    socket* rx[UDP_PORTS];
    u32 sent[UDP_PORTS];
    u32 received[UDP_PORTS];
    u32 next_seq[UDP_PORTS];  // every datagram carries its port's sequence number
    u32 out_of_order;
    u32 dropped;              // counted by the receiving sockets, summed at their close
    u32 sent_while_closed;
    u32 closes;
};

// Reads what port i's socket has now; a datagram whose sequence number is behind the last
// one read is a duplicate or a corruption.
void udp_drain(udp_seen* s, unsigned i)
{
    for (;;) {
        u32 buf[64];
        msg_header m{};
        kernel_vec v = {buf, sizeof(buf)};
        int n = kernel_recvmsg(s->rx[i], &m, &v, 1, sizeof(buf), MSG_DONTWAIT);
        if (n < 0)
            return;
        if (n < int(sizeof(u32)) || buf[0] < s->next_seq[i]) {
            s->out_of_order++;
            continue;
        }
        s->next_seq[i] = buf[0] + 1;
        s->received[i]++;
    }
}

// The socket's own drop count, then its close: nothing is queued or on its way then.
void udp_close(udp_seen* s, unsigned i)
{
    udp_drain(s, i);
    sock* sk = s->rx[i]->sk;
    KTEST_EXPECT(READ_ONCE(sk->sk_receive_queue.qlen) == 0);
    s->dropped += u32(atomic_read(&sk->sk_drops));
    sock_release(s->rx[i]);
    s->rx[i] = nullptr;
    s->closes++;
}

// One datagram to port i, counted as sent to its socket or to a closed port.
bool udp_send(socket* tx, udp_seen* s, unsigned i)
{
    u32 payload[16] = {s->sent[i]};
    sockaddr_in to = addr_of(RECEIVER, u16(UDP_BASE_PORT + i));
    msg_header m{};
    m.msg_name = &to;
    m.msg_namelen = sizeof(to);
    kernel_vec v = {payload, sizeof(payload)};
    if (kernel_sendmsg(tx, &m, &v, 1, sizeof(payload)) != int(sizeof(payload)))
        return false;
    if (s->rx[i])
        s->sent[i]++;
    else
        s->sent_while_closed++;
    return true;
}

void udp_datagrams_received_or_counted()
{
    bench_net n;
    udp_seen s{};
    socket* tx = nullptr;
    long mem_before = atomic_read(udp_prot.memory_allocated);
    u32 no_ports_before = 0;
    if (!net_up(&n))
        goto out;
    no_ports_before = udp_counter_read(n.nb, false, UDP_CNT_NO_PORTS);
    tx = bound_socket(n.na, SOCK_DGRAM, SENDER, 0);
    if (!KTEST_EXPECT(tx))
        goto out;
    for (unsigned i = 0; i < UDP_PORTS; i++)
        if (!KTEST_EXPECT((s.rx[i] = bound_socket(n.nb, SOCK_DGRAM, RECEIVER, u16(UDP_BASE_PORT + i)))))
            goto out;

    // One datagram first, so that the neighbour entry is resolved before the counting starts.
    if (!KTEST_EXPECT(udp_send(tx, &s, 0) && wait_for([&] { udp_drain(&s, 0); return s.received[0] == 1; }, 2000, 4)))
        goto out;
    for (unsigned r = 0; r < UDP_ROUNDS; r++) {
        unsigned i = r % UDP_PORTS;
        // A few datagrams to one port, now and then a burst that a small buffer cannot hold.
        for (unsigned k = 0; k < (r % 11 == 0 ? 24u : 3u); k++)
            if (!KTEST_EXPECT(udp_send(tx, &s, i)))
                goto out;
        unsigned j = (r * 7 + 3) % UDP_PORTS;
        if (s.rx[j]) {
            udp_drain(&s, j);
            // A small buffer now and then, so that sockets drop and count it.
            KTEST_EXPECT(set_int(s.rx[j], SOL_SOCKET, SO_RCVBUF, r % 5 == 0 ? 256 : 64 * 1024) == 0);
        }
        // Every so often a port closes and, a round later, is bound again: frames sent to it
        // in between find no socket. The close waits for the frames already on the wire.
        if (r % 97 == 50 && s.rx[j]) {
            if (!KTEST_EXPECT(wire_drained(&n)))
                goto out;
            udp_close(&s, j);
        } else if (!s.rx[j]) {
            if (!KTEST_EXPECT(wire_drained(&n)))
                goto out;
            s.next_seq[j] = s.sent[j];
            if (!KTEST_EXPECT((s.rx[j] = bound_socket(n.nb, SOCK_DGRAM, RECEIVER, u16(UDP_BASE_PORT + j)))))
                goto out;
        }
    }
    KTEST_EXPECT(wire_drained(&n));
    for (unsigned i = 0; i < UDP_PORTS; i++)
        if (s.rx[i])
            udp_close(&s, i);

    {
        u32 sent = 0, received = 0;
        for (unsigned i = 0; i < UDP_PORTS; i++) {
            sent += s.sent[i];
            received += s.received[i];
        }
        u32 no_ports = udp_counter_read(n.nb, false, UDP_CNT_NO_PORTS) - no_ports_before;
        printk(KERN_INFO "bh stress: udp %u sent, %u received, %u dropped, %u to closed ports (%u counted), "
                         "%u closes, %u timer calls\n",
               sent + s.sent_while_closed, received, s.dropped, s.sent_while_closed, no_ports, s.closes, wire.fired);
        KTEST_EXPECT(s.out_of_order == 0);
        KTEST_EXPECT(sent == received + s.dropped);
        KTEST_EXPECT(no_ports == s.sent_while_closed);
        KTEST_EXPECT(s.closes > 10 && s.dropped > 0 && received > sent / 2);
        KTEST_EXPECT(wire.delivered > sent);
    }
out:
    for (unsigned i = 0; i < UDP_PORTS; i++)
        if (s.rx[i])
            sock_release(s.rx[i]);
    if (tx)
        sock_release(tx);
    net_down(&n);
    // Every socket closed: the pages charged for their queues are all given back.
    KTEST_EXPECT(atomic_read(udp_prot.memory_allocated) == mem_before);
}

// ---- TCP: the spinning socket lock keeps the receive path out ----

constexpr u16 TCP_PORT = 40200;
constexpr unsigned TCP_CHUNK = 1000;
constexpr unsigned TCP_CHUNKS = 200;

struct tcp_seen {
    u32 sections;
    u32 sections_with_interrupts;  // the timer delivered frames while the section was held
    u32 changed_inside;            // the receive path moved the socket inside a section
    u32 bytes;
    u32 bad_bytes;
};

// Holds the server socket's spinning lock (the fast form, as FIONREAD or TCP_INFO do) across
// several timer interrupts, and looks whether the socket moved meanwhile.
void hold_lock_and_look(sock* sk, tcp_seen* s)
{
    bool slow = lock_sock_fast(sk);
    const tcp_sock* tp = tcp_sk(sk);
    u32 rcv = READ_ONCE(tp->rcv_next);
    u32 queued = READ_ONCE(sk->sk_receive_queue.qlen);
    int backlog = READ_ONCE(sk->sk_backlog.len);
    u32 delivered = READ_ONCE(wire.delivered);
    udelay(40);
    if (READ_ONCE(wire.delivered) != delivered)
        s->sections_with_interrupts++;
    if (READ_ONCE(tp->rcv_next) != rcv || READ_ONCE(sk->sk_receive_queue.qlen) != queued ||
        READ_ONCE(sk->sk_backlog.len) != backlog)
        s->changed_inside++;
    s->sections++;
    unlock_sock_fast(sk, slow);
}

void tcp_read(socket* so, tcp_seen* s, int flags)
{
    for (;;) {
        u8 buf[512];
        msg_header m{};
        kernel_vec v = {buf, sizeof(buf)};
        int n = kernel_recvmsg(so, &m, &v, 1, sizeof(buf), flags);
        if (n <= 0)
            return;
        for (int k = 0; k < n; k++)
            if (buf[k] != u8((s->bytes + u32(k)) * 7 + 1))
                s->bad_bytes++;
        s->bytes += u32(n);
    }
}

void tcp_stream_waits_for_the_lock()
{
    bench_net n;
    tcp_seen s{};
    socket* listener = nullptr;
    socket* client = nullptr;
    socket* server = nullptr;
    u32 total = TCP_CHUNK * TCP_CHUNKS;
    if (!net_up(&n))
        goto out;
    listener = bound_socket(n.nb, SOCK_STREAM, RECEIVER, TCP_PORT);
    client = bound_socket(n.na, SOCK_STREAM, SENDER, 0);
    if (!KTEST_EXPECT(listener && client && kernel_listen(listener, 4) == 0))
        goto out;
    {
        sockaddr_in to = addr_of(RECEIVER, TCP_PORT);
        if (!KTEST_EXPECT(kernel_connect(client, reinterpret_cast<sockaddr*>(&to), sizeof(to), 0) == 0))
            goto out;
    }
    if (!KTEST_EXPECT(kernel_accept(listener, &server, 0) == 0))
        goto out;
    KTEST_EXPECT(set_int(client, IPPROTO_TCP, TCP_OPT_NO_DELAY, 1) == 0);
    for (unsigned c = 0; c < TCP_CHUNKS; c++) {
        u8 chunk[TCP_CHUNK];
        for (unsigned k = 0; k < TCP_CHUNK; k++)
            chunk[k] = u8((c * TCP_CHUNK + k) * 7 + 1);
        msg_header m{};
        kernel_vec v = {chunk, TCP_CHUNK};
        int sent = kernel_sendmsg(client, &m, &v, 1, TCP_CHUNK);
        if (!KTEST_EXPECT(sent == int(TCP_CHUNK)))
            goto out;
        hold_lock_and_look(server->sk, &s);
        if (c % 4 == 0) {
            KTEST_EXPECT(set_int(server, SOL_SOCKET, SO_RCVBUF, c % 8 ? 32 * 1024 : 128 * 1024) == 0);
            tcp_read(server, &s, MSG_DONTWAIT);
        }
    }
    for (unsigned k = 0; k < 4000 && s.bytes < total; k++) {
        hold_lock_and_look(server->sk, &s);
        tcp_read(server, &s, MSG_DONTWAIT);
        if (s.bytes < total)
            msleep(1);
    }
    printk(KERN_INFO "bh stress: tcp %u of %u bytes, %u sections, %u with frames delivered, %u changed inside, "
                     "%u timer calls\n",
           s.bytes, total, s.sections, s.sections_with_interrupts, s.changed_inside, wire.fired);
    KTEST_EXPECT(s.bytes == total);
    KTEST_EXPECT(s.bad_bytes == 0);
    KTEST_EXPECT(s.sections_with_interrupts > TCP_CHUNKS / 2);
    KTEST_EXPECT(s.changed_inside == 0);
out:
    if (server)
        sock_release(server);
    if (client)
        sock_release(client);
    if (listener)
        sock_release(listener);
    net_down(&n);
}

}  // namespace

extern const test_case bh_stress_cases[] = {
    {"bh stress udp datagrams received or counted", udp_datagrams_received_or_counted},
    {"bh stress tcp receive waits for the socket lock", tcp_stream_waits_for_the_lock},
};
extern const unsigned bh_stress_case_count = ARRAY_SIZE(bh_stress_cases);

}  // namespace varnu::ktest
