// uartlink-bridge: the host's end of the test image's "uartlink" Ethernet device, whose frames
// travel over the board's second UART, which QEMU connects to a Unix socket
// (`-serial unix:PATH`). The bridge listens on the socket first and QEMU connects at start-up,
// so no byte the guest sends is lost before the bridge is there.
//
//   uartlink-bridge slirp --listen PATH [--hostfwd udp|tcp:127.0.0.1:HPORT-GPORT]...
//                         [--hostfwd tcp6:[::1]:HPORT-GPORT]...
//                         [--guestfwd tcp:GPORT-127.0.0.1:HPORT]... [--damage-first N]
//                         [--ipv6] [--narrow-hop MTU@BYTES]... [--lose-every N]
//                         [--damage-every N] [--open] [--verbose]
//       Frames go to and from libslirp's user-mode network: restricted (the guest reaches
//       nothing outside but the forwards), 192.0.2.0/24 with the gateway at 192.0.2.2, DNS and
//       DHCP off. With --open (the networked `make run`) the network is libslirp's ordinary
//       one instead: its DHCP server leases 192.0.2.15, its DNS forwarder answers at
//       192.0.2.3, the guest's connections go out through the host's sockets, and the gateway
//       192.0.2.2 stands for the host's own 127.0.0.1. Host forwards are bound to 127.0.0.1 only and lead to the guest's
//       192.0.2.15:GPORT. A TCP forward is libslirp's own. A UDP forward is the bridge's: in
//       restricted mode libslirp drops the guest's datagrams even when they answer one of its
//       host forwards, so the bridge owns the socket at 127.0.0.1:HPORT, hands each datagram
//       to the guest as from 192.0.2.2:HPORT (to the guest's hardware address once a frame
//       from 192.0.2.15 has shown it, to the broadcast address before) and takes the guest's
//       datagrams from GPORT to 192.0.2.2:HPORT off the line before libslirp sees them,
//       sending each to the host address that sent last.
//       A guest forward leads the guest's TCP connection to 192.0.2.100:GPORT to a host
//       listener at 127.0.0.1:HPORT: libslirp ends the guest's connection itself and hands its
//       bytes to the bridge, which connects to the listener when the first bytes come and
//       passes the listener's bytes back as far as libslirp has room. libslirp tells the
//       bridge nothing of a close on either side, so the stream's own contents must say where
//       it ends.
//       With --ipv6 libslirp's network has IPv6 as well: 2001:db8::/64 with the gateway at
//       2001:db8::2, and a host forward "tcp6:[::1]:HPORT-GPORT" leads from [::1]:HPORT to the
//       guest's [2001:db8::15]:GPORT.
//       With --narrow-hop MTU@BYTES the gateway's hop to the peer carries packets of at most MTU
//       bytes once the guest has sent BYTES bytes of TCP payload through it (each rule from a
//       count no lower than the one before; MTU 0 lifts the limit): a longer IPv4 packet with
//       DF set, or a longer IPv6 packet, is dropped and answered from the gateway as a router
//       would ("fragmentation needed" with the MTU, quoting as much of the packet as fits in
//       576 bytes; "packet too big", quoting as much as fits in 1280), and each answer is
//       traced after the packet ("narrow hop: IPv4 packet of N bytes too big for MTU,
//       answered"); an IPv4 packet without DF passes whole, as its fragments would. Each MTU
//       the hop takes on is traced when the packet that crossed its count has passed ("narrow
//       hop: mtu MTU after BYTES bytes").
//       With --damage-first N, each of the first N frames to the guest is preceded by a damaged
//       copy: the odd ones with a length out of range, the even ones with a flipped data byte,
//       so that the guest's receiver has to find its way back to the intact frame.
//   uartlink-bridge join --listen PATH_A --listen PATH_B [--lose-every N] [--damage-every N]
//                        [--verbose]
//       Joins two boards: each intact frame from one goes unchanged to the other; damaged
//       bytes are dropped where they arrive (the receiving board would drop them anyway).
//
// In both modes, --lose-every N drops every N-th frame to each board, and --damage-every N
// sends every N-th frame to each board damaged in its place (the odd ones with a length out
// of range, the even ones with a flipped data byte): the board counts the error and its
// receiver finds the next frame. A frame both would pick is lost. With --verbose each such
// frame is traced ("frame K to BOARD lost on purpose", "... damaged on purpose"; BOARD is
// "guest" in slirp mode, "a" or "b" in join mode).
//
// The framing has no handshake and no start marker, so two QEMU instances joined directly by
// their chardevs (one `-serial unix:PATH,server=on,wait=on`, the other `-serial unix:PATH`)
// would carry it as well; the join mode adds the frame counts and the order of start-up that
// the runner relies on (the bridge listens, every QEMU connects).
//
// No write blocks: the bytes for a board (or a host listener) wait in a queue of their own,
// written as its socket takes them, so that a board slow to read never holds up the other side.
// A board's queue past OUT_MAX bytes drops the frames that would pass it (counted as "dropped").
// In join mode the bridge stops reading a board while the other's queue is past OUT_HIGH, so
// that the boards' own queues hold the frames instead.
//
// It prints "uartlink-bridge: listening" once every socket is bound, runs until a board
// disconnects, and then prints its counts for each board ("NAME frames in N out N bad N lost N
// damaged N dropped N") and exits 0.
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <slirp/libslirp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../kernel/net/uartlink_frame.h"
#include "out_queue.h"

using namespace varnu;
using uartlink_bridge::out_queue;

namespace {

bool verbose;

[[noreturn]] void die(const char* what)
{
    fprintf(stderr, "uartlink-bridge: %s: %s\n", what, strerror(errno));
    exit(2);
}

[[noreturn]] void usage(const char* why)
{
    fprintf(stderr, "uartlink-bridge: %s\n"
                    "usage: uartlink-bridge slirp --listen PATH [--hostfwd udp|tcp:127.0.0.1:HPORT-GPORT]...\n"
                    "                            [--hostfwd tcp6:[::1]:HPORT-GPORT]...\n"
                    "                            [--guestfwd tcp:GPORT-127.0.0.1:HPORT]... [--damage-first N]\n"
                    "                            [--ipv6] [--narrow-hop MTU@BYTES]... [--lose-every N]\n"
                    "                            [--damage-every N] [--open] [--verbose]\n"
                    "       uartlink-bridge join --listen PATH_A --listen PATH_B [--lose-every N]\n"
                    "                            [--damage-every N] [--verbose]\n",
            why);
    exit(2);
}

int listen_on(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        die("socket");
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof(a.sun_path))
        usage("socket path too long");
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) < 0)
        die(path.c_str());
    if (listen(fd, 1) < 0)
        die("listen");
    return fd;
}

int accept_one(int lfd)
{
    int fd;
    do
        fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        die("accept");
    close(lfd);
    return fd;
}

constexpr size_t OUT_MAX = 4u << 20;
constexpr size_t OUT_HIGH = 64u << 10;

// One board's side: its socket, its receiver and what waits to go to it.
struct board {
    const char* name = "guest";
    int fd = -1;
    uartlink_rx rx;
    out_queue out;
    unsigned frames_in = 0, frames_out = 0, bad = 0, lost = 0, damaged = 0, dropped = 0;
    unsigned frames_offered = 0;  // frames the knobs have seen
};

unsigned damage_first;  // frames (to the one board of slirp mode) preceded by a damaged copy
unsigned lose_every, damage_every;

// The damaged copy of an encoded frame of `len` bytes: a length out of range for the odd ones
// of a board's damaged frames, a flipped data byte for the even ones.
void damage(board* b, u8* wire, unsigned len)
{
    if (b->damaged++ % 2 == 0)
        wire[0] = 0xff;
    else
        wire[UARTLINK_HEADER + len / 2] ^= 0x10;
}

bool send_frame(board* b, const u8* frame, unsigned len)
{
    u8 out[UARTLINK_ENCODED_MAX];
    unsigned n = uartlink_encode(frame, len, out, sizeof(out));
    if (!n) {
        if (verbose)
            fprintf(stderr, "uartlink-bridge: frame of %u bytes not sent (out of range)\n", len);
        return true;
    }
    if (b->out.size() + 2 * n > OUT_MAX) {
        b->dropped++;
        if (verbose)
            fprintf(stderr, "uartlink-bridge: frame of %u bytes dropped (%zu bytes queued)\n", len, b->out.size());
        return true;
    }
    unsigned k = ++b->frames_offered;
    if (lose_every && k % lose_every == 0) {
        b->lost++;
        if (verbose)
            fprintf(stderr, "uartlink-bridge: frame %u to %s lost on purpose\n", k, b->name);
        return true;
    }
    if (damage_every && k % damage_every == 0) {
        damage(b, out, len);
        if (verbose)
            fprintf(stderr, "uartlink-bridge: frame %u to %s damaged on purpose\n", k, b->name);
        b->out.add(out, n);
        return b->out.flush(b->fd);
    }
    if (damage_first) {
        damage_first--;
        u8 bad[UARTLINK_ENCODED_MAX];
        memcpy(bad, out, n);
        damage(b, bad, len);
        b->out.add(bad, n);
    }
    b->frames_out++;
    b->out.add(out, n);
    return b->out.flush(b->fd);
}

// A TCP segment in an IPv4 Ethernet frame: the fields the trace shows and the handshake
// guard reads. False for anything else or a frame too short for its headers.
struct tcp_segment {
    unsigned sport, dport, seq, ack, flags, window;
    int data;            // payload bytes by the IP total length
    bool whole;          // the frame holds the whole segment
    const u8* tcp;       // the TCP header
    unsigned seg_len;    // TCP header and payload
};

bool parse_tcp(const u8* f, unsigned len, tcp_segment* s)
{
    unsigned ihl = len >= 34 ? (f[14] & 15u) * 4 : 0;
    if (!(f[12] == 0x08 && f[13] == 0 && ihl >= 20 && f[23] == 6 && len >= 14 + ihl + 20))
        return false;
    const u8* t = f + 14 + ihl;
    auto be32 = [](const u8* p) { return unsigned(p[0]) << 24 | unsigned(p[1]) << 16 | unsigned(p[2]) << 8 | p[3]; };
    unsigned total = unsigned(f[16]) << 8 | f[17];
    unsigned doff = (t[12] >> 4) * 4u;
    *s = {unsigned(t[0]) << 8 | t[1], unsigned(t[2]) << 8 | t[3], be32(t + 4), be32(t + 8), t[13],
          unsigned(t[14]) << 8 | t[15], int(total) - int(ihl) - int(doff),
          total >= ihl + 20 && 14 + total <= len, t, total - ihl};
    return true;
}

// An IPv4 or IPv6 fragment in an Ethernet frame: its datagram's identification, where its
// data goes in the datagram (bytes) and whether more follow. False for anything else.
struct ip_fragment {
    unsigned id, offset, length;
    bool more;
};

bool parse_fragment(const u8* f, unsigned len, ip_fragment* fr)
{
    auto be16 = [](const u8* p) { return unsigned(p[0]) << 8 | p[1]; };
    if (len >= 34 && f[12] == 0x08 && f[13] == 0 && (f[14] >> 4) == 4) {
        unsigned ihl = (f[14] & 15u) * 4, total = be16(f + 16), frag = be16(f + 20);
        if (!(frag & 0x3fff) || ihl < 20 || total < ihl || 14 + total > len)
            return false;
        *fr = {be16(f + 18), (frag & 0x1fff) * 8, total - ihl, (frag & 0x2000) != 0};
        return true;
    }
    // The fragment header right after the fixed header (no other extension header before it).
    if (len >= 62 && f[12] == 0x86 && f[13] == 0xdd && f[20] == 44) {
        unsigned payload = be16(f + 18), frag = be16(f + 56);
        if (payload < 8 || 54 + payload > len)
            return false;
        *fr = {be16(f + 58) << 16 | be16(f + 60), frag & 0xfff8, payload - 8, (frag & 1) != 0};
        return true;
    }
    return false;
}

void trace(const char* dir, const u8* f, unsigned len)
{
    if (!verbose)
        return;
    fprintf(stderr, "uartlink-bridge: %s type %02x%02x len %u", dir, f[12], f[13], len);
    // Fragments show their datagram, offset, data length and whether more follow.
    ip_fragment fr;
    if (parse_fragment(f, len, &fr))
        fprintf(stderr, " frag id %u off %u len %u%s", fr.id, fr.offset, fr.length, fr.more ? " more" : "");
    // TCP segments also show their ports, sequence numbers, flags, window and payload.
    tcp_segment s;
    if (parse_tcp(f, len, &s)) {
        fprintf(stderr, " tcp %u>%u seq %u ack %u flags %02x win %u data %d", s.sport, s.dport, s.seq, s.ack,
                s.flags, s.window, s.data);
        // The checksum over the pseudo header and the segment, when the frame holds all of it.
        if (s.whole) {
            unsigned long sum = 6 + s.seg_len;
            for (int i = 0; i < 8; i += 2)
                sum += unsigned(f[26 + i]) << 8 | f[27 + i];
            for (unsigned i = 0; i < s.seg_len; i += 2)
                sum += unsigned(s.tcp[i]) << 8 | (i + 1 < s.seg_len ? s.tcp[i + 1] : 0);
            while (sum >> 16)
                sum = (sum & 0xffff) + (sum >> 16);
            fprintf(stderr, " sum %s", sum == 0xffff ? "ok" : "BAD");
        }
    }
    fputc('\n', stderr);
}

// libslirp stops sending on a connection it opened to the guest when a repeat of the guest's
// SYN-ACK reaches it after it has sent data there: it acknowledges the repeat, takes the
// guest's acknowledgement of that data, and sends nothing more, so the host program behind it
// waits for ever (seen in the traces of the twenty-streams case on a loaded host). The guest
// repeats its SYN-ACK rightly: its retransmission timeout, on its own clock, can run out while
// libslirp's ACK still waits in the line behind other frames. The repeat tells libslirp nothing
// it lacks, and the data it has sent carries the acknowledgement the guest waits for and is
// sent again until the guest has it; so the bridge drops such a repeat, as a line may.
struct handshake {
    unsigned guest_port, peer_port, synack_seq;
    bool answered;  // libslirp has sent data acknowledging this SYN-ACK
};

constexpr size_t kept_handshakes = 256;
std::vector<handshake> handshakes;

handshake* find_handshake(unsigned guest_port, unsigned peer_port)
{
    for (handshake& h : handshakes)
        if (h.guest_port == guest_port && h.peer_port == peer_port)
            return &h;
    return nullptr;
}

// A segment libslirp sends to the guest.
void note_to_guest(const u8* f, unsigned len)
{
    tcp_segment s;
    if (!parse_tcp(f, len, &s) || s.data <= 0 || !(s.flags & 0x10))
        return;
    handshake* h = find_handshake(s.dport, s.sport);
    if (h && s.ack == h->synack_seq + 1)
        h->answered = true;
}

// False for a repeated SYN-ACK of the guest that libslirp must not see (above).
bool pass_from_guest(const u8* f, unsigned len)
{
    tcp_segment s;
    if (!parse_tcp(f, len, &s) || (s.flags & 0x17) != 0x12)
        return true;
    handshake* h = find_handshake(s.sport, s.dport);
    if (h && h->synack_seq == s.seq) {
        if (!h->answered)
            return true;
        if (verbose)
            fprintf(stderr, "uartlink-bridge: dropped the guest's repeated SYN-ACK %u>%u seq %u\n", s.sport,
                    s.dport, s.seq);
        return false;
    }
    if (h) {
        *h = {s.sport, s.dport, s.seq, false};
        return true;
    }
    if (handshakes.size() == kept_handshakes)
        handshakes.erase(handshakes.begin());
    handshakes.push_back({s.sport, s.dport, s.seq, false});
    return true;
}

// Reads what the board sent and hands each frame to `deliver`; false when the board is gone.
template <typename F>
bool receive(board* b, F deliver)
{
    u8 buf[4096];
    ssize_t n = read(b->fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR)
        return true;
    if (n <= 0)
        return false;
    unsigned at = 0;
    while (at < unsigned(n)) {
        at += uartlink_rx_put(&b->rx, buf + at, unsigned(n) - at);
        for (;;) {
            uartlink_rx_event e = uartlink_rx_next(&b->rx);
            if (e == uartlink_rx_event::none)
                break;
            if (e != uartlink_rx_event::frame) {
                b->bad++;
                continue;
            }
            b->frames_in++;
            if (!deliver(b->rx.frame, b->rx.frame_len))
                return false;
        }
    }
    return true;
}

void report(const board& b, const char* name)
{
    printf("uartlink-bridge: %s frames in %u out %u bad %u lost %u damaged %u dropped %u\n", name, b.frames_in,
           b.frames_out, b.bad, b.lost, b.damaged, b.dropped);
    fflush(stdout);
}

// ---- slirp mode ----

struct slirp_timer {
    SlirpTimerCb cb;
    void* cb_opaque;
    int64_t expire;  // -1: not armed
};

struct slirp_side {
    board guest;
    Slirp* slirp = nullptr;
    std::vector<slirp_timer*> timers;
    std::vector<pollfd> fds;
    bool broken = false;
};

int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

ssize_t slirp_send(const void* buf, size_t len, void* opaque)
{
    auto* s = static_cast<slirp_side*>(opaque);
    trace("to guest", static_cast<const u8*>(buf), unsigned(len));
    note_to_guest(static_cast<const u8*>(buf), unsigned(len));
    if (!send_frame(&s->guest, static_cast<const u8*>(buf), unsigned(len)))
        s->broken = true;
    return ssize_t(len);
}

void slirp_guest_error(const char* msg, void*) { fprintf(stderr, "uartlink-bridge: slirp: %s\n", msg); }
int64_t slirp_clock(void*) { return now_ns(); }

void* slirp_timer_new(SlirpTimerCb cb, void* cb_opaque, void* opaque)
{
    auto* s = static_cast<slirp_side*>(opaque);
    auto* t = new slirp_timer{cb, cb_opaque, -1};
    s->timers.push_back(t);
    return t;
}

void slirp_timer_free(void* timer, void* opaque)
{
    auto* s = static_cast<slirp_side*>(opaque);
    for (size_t i = 0; i < s->timers.size(); i++)
        if (s->timers[i] == timer) {
            s->timers.erase(s->timers.begin() + long(i));
            break;
        }
    delete static_cast<slirp_timer*>(timer);
}

// libslirp gives the expiry in milliseconds of its clock.
void slirp_timer_mod(void* timer, int64_t expire_ms, void*)
{
    static_cast<slirp_timer*>(timer)->expire = expire_ms * 1000000;
}

void slirp_fd_noop(int, void*) {}
void slirp_notify(void*) {}

int add_poll(int fd, int events, void* opaque)
{
    auto* s = static_cast<slirp_side*>(opaque);
    pollfd p = {fd, 0, 0};
    if (events & SLIRP_POLL_IN)
        p.events |= POLLIN;
    if (events & SLIRP_POLL_OUT)
        p.events |= POLLOUT;
    if (events & SLIRP_POLL_PRI)
        p.events |= POLLPRI;
    s->fds.push_back(p);
    return int(s->fds.size() - 1);
}

int get_revents(int idx, void* opaque)
{
    auto* s = static_cast<slirp_side*>(opaque);
    short r = s->fds[size_t(idx)].revents;
    int e = 0;
    if (r & POLLIN)
        e |= SLIRP_POLL_IN;
    if (r & POLLOUT)
        e |= SLIRP_POLL_OUT;
    if (r & POLLPRI)
        e |= SLIRP_POLL_PRI;
    if (r & POLLERR)
        e |= SLIRP_POLL_ERR;
    if (r & POLLHUP)
        e |= SLIRP_POLL_HUP;
    return e;
}

// ---- the bridge's own UDP forwards ----

constexpr u8 GATEWAY_IP[4] = {192, 0, 2, 2};
constexpr u8 GUEST_IP[4] = {192, 0, 2, 15};
// libslirp's own hardware address for the gateway: 52:55 and the address.
constexpr u8 GATEWAY_MAC[6] = {0x52, 0x55, 192, 0, 2, 2};

struct udp_forward {
    int fd;
    u16 host_port, guest_port;
    sockaddr_in peer;  // the host address that sent last (port 0: none yet)
};

std::vector<udp_forward> udp_forwards;
u8 guest_mac[6];
bool guest_mac_known;
u16 ip_id;

u16 fold(u32 sum)
{
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return u16(~sum);
}

u32 sum_bytes(const u8* p, size_t n, u32 sum = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += u32(p[i]) << 8 | p[i + 1];
    if (n & 1)
        sum += u32(p[n - 1]) << 8;
    return sum;
}

void put16(u8* p, unsigned v)
{
    p[0] = u8(v >> 8);
    p[1] = u8(v);
}

unsigned get16(const u8* p) { return unsigned(p[0]) << 8 | p[1]; }

// Learns the guest's hardware address from a frame it sent from 192.0.2.15 (IPv4 or ARP).
void learn_guest(const u8* f, unsigned len)
{
    unsigned type = get16(f + 12);
    bool from_guest = (type == 0x0800 && len >= 34 && !memcmp(f + 26, GUEST_IP, 4)) ||
                      (type == 0x0806 && len >= 42 && !memcmp(f + 28, GUEST_IP, 4));
    if (from_guest) {
        memcpy(guest_mac, f + 6, 6);
        guest_mac_known = true;
    }
}

// A datagram of the guest's for one of the bridge's forwards: sent to the host, true.
bool take_guest_datagram(const u8* f, unsigned len)
{
    if (len < 14 + 20 + 8 || get16(f + 12) != 0x0800)
        return false;
    const u8* ip = f + 14;
    unsigned ihl = (ip[0] & 15u) * 4, total = get16(ip + 2);
    if ((ip[0] >> 4) != 4 || ihl < 20 || ip[9] != 17 || memcmp(ip + 12, GUEST_IP, 4) || memcmp(ip + 16, GATEWAY_IP, 4) ||
        total < ihl + 8 || 14 + total > len || (get16(ip + 6) & 0x3fff))
        return false;
    const u8* udp = ip + ihl;
    unsigned ulen = get16(udp + 4);
    for (udp_forward& fw : udp_forwards) {
        if (get16(udp) != fw.guest_port || get16(udp + 2) != fw.host_port)
            continue;
        if (ulen < 8 || ulen > total - ihl || !fw.peer.sin_port)
            return true;  // ours, but malformed or with nobody to answer: dropped
        if (sendto(fw.fd, udp + 8, ulen - 8, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&fw.peer), sizeof(fw.peer)) < 0 && verbose)
            fprintf(stderr, "uartlink-bridge: udp to the host: %s\n", strerror(errno));
        return true;
    }
    return false;
}

// A datagram from the host for the guest: false when the guest's line is gone.
bool give_host_datagram(board* guest, udp_forward* fw)
{
    u8 f[14 + 20 + 8 + 1472];
    u8* data = f + 14 + 20 + 8;
    socklen_t alen = sizeof(fw->peer);
    sockaddr_in from = {};
    ssize_t n = recvfrom(fw->fd, data, 1472, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &alen);
    if (n < 0)
        return true;
    fw->peer = from;
    static const u8 broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    memcpy(f, guest_mac_known ? guest_mac : broadcast, 6);
    memcpy(f + 6, GATEWAY_MAC, 6);
    put16(f + 12, 0x0800);
    u8* ip = f + 14;
    unsigned ulen = 8 + unsigned(n);
    memset(ip, 0, 20);
    ip[0] = 0x45;
    put16(ip + 2, 20 + ulen);
    put16(ip + 4, ip_id++);
    ip[8] = 64;
    ip[9] = 17;
    memcpy(ip + 12, GATEWAY_IP, 4);
    memcpy(ip + 16, GUEST_IP, 4);
    put16(ip + 10, fold(sum_bytes(ip, 20)));
    u8* udp = ip + 20;
    put16(udp, fw->host_port);
    put16(udp + 2, fw->guest_port);
    put16(udp + 4, ulen);
    put16(udp + 6, 0);
    u8 pseudo[12];
    memcpy(pseudo, GATEWAY_IP, 4);
    memcpy(pseudo + 4, GUEST_IP, 4);
    pseudo[8] = 0;
    pseudo[9] = 17;
    put16(pseudo + 10, ulen);
    u16 c = fold(sum_bytes(udp, ulen, sum_bytes(pseudo, 12)));
    put16(udp + 6, c ? c : 0xffff);
    trace("to guest (udp forward)", f, 14 + 20 + ulen);
    return send_frame(guest, f, 14 + 20 + ulen);
}

// ---- the narrow hop ----

constexpr u8 GATEWAY_IP6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

struct narrow_rule {
    unsigned mtu;
    unsigned long long after;  // guest TCP payload bytes
};

std::vector<narrow_rule> narrow_rules;  // in the order given, each from a later byte
size_t narrow_next;                     // the first rule not in force yet
unsigned narrow_mtu;                    // 0: no narrow hop
unsigned long long guest_tcp_bytes;     // TCP payload of the guest's packets that passed

// An ICMP error from the gateway to the sender of the frame `f`: the Ethernet and IP headers
// go around `msg` (the ICMP header with its checksum field zero, and the quote; `msg_len`
// bytes). False when the guest's line is gone.
bool gateway_answers(board* guest, const u8* f, bool v6, u8* msg, unsigned msg_len)
{
    u8 out[14 + 40 + 8 + 1280];
    memcpy(out, f + 6, 6);
    memcpy(out + 6, GATEWAY_MAC, 6);
    put16(out + 12, v6 ? 0x86dd : 0x0800);
    u8* ip = out + 14;
    unsigned hlen = v6 ? 40 : 20;
    memset(ip, 0, hlen);
    u32 sum;
    if (v6) {
        ip[0] = 0x60;
        put16(ip + 4, msg_len);
        ip[6] = 58;
        ip[7] = 64;
        memcpy(ip + 8, GATEWAY_IP6, 16);
        memcpy(ip + 24, f + 14 + 8, 16);
        u8 pseudo[4] = {u8(msg_len >> 8), u8(msg_len), 0, 58};
        sum = sum_bytes(ip + 8, 32, sum_bytes(pseudo, 4));
    } else {
        ip[0] = 0x45;
        put16(ip + 2, 20 + msg_len);
        put16(ip + 4, ip_id++);
        ip[8] = 64;
        ip[9] = 1;
        memcpy(ip + 12, GATEWAY_IP, 4);
        memcpy(ip + 16, f + 14 + 12, 4);
        put16(ip + 10, fold(sum_bytes(ip, 20)));
        sum = 0;
    }
    memcpy(ip + hlen, msg, msg_len);
    put16(ip + hlen + 2, fold(sum_bytes(ip + hlen, msg_len, sum)));
    return send_frame(guest, out, 14 + hlen + msg_len);
}

// The rules whose bytes have passed take effect, so the frame after the one that crossed a
// rule's count is the first the new MTU applies to.
void narrow_rules_due()
{
    while (narrow_next < narrow_rules.size() && narrow_rules[narrow_next].after <= guest_tcp_bytes) {
        narrow_mtu = narrow_rules[narrow_next++].mtu;
        fprintf(stderr, "uartlink-bridge: narrow hop: mtu %u after %llu bytes\n", narrow_mtu, guest_tcp_bytes);
    }
}

// A frame from the guest at the narrow hop: true when the hop takes it off the line (it was
// too big, and the guest has been told); `*alive` false when the guest's line is gone.
bool narrow_hop_takes(board* guest, const u8* f, unsigned len, bool* alive)
{
    narrow_rules_due();
    if (len < 14 + 20)
        return false;
    unsigned type = get16(f + 12);
    const u8* ip = f + 14;
    bool v6 = type == 0x86dd && (ip[0] >> 4) == 6 && len >= 14 + 40;
    if (!v6 && !(type == 0x0800 && (ip[0] >> 4) == 4))
        return false;
    unsigned hlen = v6 ? 40 : (ip[0] & 15u) * 4;
    unsigned ip_len = v6 ? 40 + get16(ip + 4) : get16(ip + 2);
    if (hlen < 20 || ip_len < hlen || 14 + ip_len > len)
        return false;
    if (!narrow_mtu || ip_len <= narrow_mtu || (!v6 && !(get16(ip + 6) & 0x4000))) {
        // Plain TCP only: the payload that passed is what moves the rules on.
        unsigned doff = ip_len >= hlen + 20 ? (ip[hlen + 12] >> 4) * 4u : 0;
        if ((v6 ? ip[6] : ip[9]) == 6 && doff >= 20 && ip_len >= hlen + doff)
            guest_tcp_bytes += ip_len - hlen - doff;
        narrow_rules_due();
        return false;
    }
    // As much of the packet as a router quotes: the answer within 576 bytes for IPv4, within
    // the minimum MTU for IPv6.
    unsigned room = v6 ? 1280 - 40 - 8 : 576 - 20 - 8;
    unsigned quote = ip_len < room ? ip_len : room;
    u8 msg[8 + 1280];
    memset(msg, 0, 8);
    if (v6) {
        msg[0] = 2;  // packet too big
        put16(msg + 4, narrow_mtu >> 16);
        put16(msg + 6, narrow_mtu);
    } else {
        msg[0] = 3;  // destination unreachable: fragmentation needed
        msg[1] = 4;
        put16(msg + 6, narrow_mtu);
    }
    memcpy(msg + 8, ip, quote);
    fprintf(stderr, "uartlink-bridge: narrow hop: %s packet of %u bytes too big for %u, answered\n",
            v6 ? "IPv6" : "IPv4", ip_len, narrow_mtu);
    *alive = gateway_answers(guest, f, v6, msg, 8 + quote);
    return true;
}

void add_narrow_rule(const char* rule)
{
    unsigned mtu;
    unsigned long long after;
    char tail;
    if (sscanf(rule, "%u@%llu%c", &mtu, &after, &tail) != 2 || (mtu && mtu < 68) || mtu > 1500 ||
        (!narrow_rules.empty() && after < narrow_rules.back().after))
        usage("--narrow-hop takes MTU@BYTES (MTU 0 or 68 to 1500), the rules in the order of their bytes");
    narrow_rules.push_back({mtu, after});
}

in_addr ipv4(const char* text)
{
    in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1)
        usage("bad address");
    return a;
}

bool slirp_ipv6;  // --ipv6
bool slirp_open;  // --open

// "udp:127.0.0.1:HPORT-GPORT": the host side must be the loopback address.
void add_hostfwd(Slirp* slirp, const std::string& rule)
{
    bool udp = false, tcp6 = false;
    std::string rest;
    if (rule.rfind("udp:", 0) == 0)
        udp = true;
    else if (rule.rfind("tcp6:", 0) == 0)
        tcp6 = true;
    else if (rule.rfind("tcp:", 0) != 0)
        usage("--hostfwd takes udp:, tcp: or tcp6:");
    if (tcp6 && !slirp_ipv6)
        usage("a tcp6: forward needs --ipv6");
    rest = rule.substr(tcp6 ? 5 : 4);
    const std::string loopback = tcp6 ? "[::1]:" : "127.0.0.1:";
    if (rest.rfind(loopback, 0) != 0)
        usage("--hostfwd binds 127.0.0.1 only, or [::1] for tcp6:");
    rest = rest.substr(loopback.size());
    unsigned hport, gport;
    char tail;
    if (sscanf(rest.c_str(), "%u-%u%c", &hport, &gport, &tail) != 2 || !hport || hport > 65535 || !gport ||
        gport > 65535)
        usage("--hostfwd takes HPORT-GPORT");
    if (udp) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(u16(hport));
        a.sin_addr = ipv4("127.0.0.1");
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) < 0)
            die("udp forward");
        udp_forwards.push_back({fd, u16(hport), u16(gport), {}});
        return;
    }
    int added;
    if (tcp6) {
        // libslirp takes a forward only between addresses of one family.
        sockaddr_in6 h = {};
        h.sin6_family = AF_INET6;
        h.sin6_port = htons(u16(hport));
        h.sin6_addr = in6addr_loopback;
        sockaddr_in6 g = {};
        g.sin6_family = AF_INET6;
        g.sin6_port = htons(u16(gport));
        inet_pton(AF_INET6, "2001:db8::15", &g.sin6_addr);
        added = slirp_add_hostxfwd(slirp, reinterpret_cast<sockaddr*>(&h), sizeof(h), reinterpret_cast<sockaddr*>(&g),
                                   sizeof(g), 0);
    } else {
        added = slirp_add_hostfwd(slirp, udp, ipv4("127.0.0.1"), int(hport), ipv4("192.0.2.15"), int(gport));
    }
    if (added < 0) {
        fprintf(stderr, "uartlink-bridge: cannot forward %s%u\n", loopback.c_str(), hport);
        exit(2);
    }
}

// ---- guest forwards: the guest's connection to 192.0.2.100:GPORT, a host listener's ----

struct guest_forward {
    Slirp* slirp;
    in_addr guest_addr;
    u16 guest_port, host_port;
    int fd = -1;  // the connection to the host listener, once the guest has sent
    out_queue out;  // the guest's bytes the listener has not taken yet
    bool broken = false;
    bool stalled = false;  // libslirp had no room: retried after a short wait, not polled
};

std::vector<guest_forward*> guest_forwards;

ssize_t guest_forward_write(const void* buf, size_t len, void* opaque)
{
    auto* fw = static_cast<guest_forward*>(opaque);
    if (fw->broken)
        return ssize_t(len);
    if (fw->fd < 0) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(fw->host_port);
        a.sin_addr = ipv4("127.0.0.1");
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) < 0) {
            fprintf(stderr, "uartlink-bridge: guest forward to 127.0.0.1:%u: %s\n", fw->host_port, strerror(errno));
            if (fd >= 0)
                close(fd);
            fw->broken = true;
            return ssize_t(len);
        }
        fw->fd = fd;
    }
    fw->out.add(static_cast<const u8*>(buf), len);
    if (!fw->out.flush(fw->fd))
        fw->broken = true;
    return ssize_t(len);
}

// The listener's bytes, as many as libslirp takes now; false when the listener has closed.
bool guest_forward_pass(guest_forward* fw)
{
    size_t room = slirp_socket_can_recv(fw->slirp, fw->guest_addr, fw->guest_port);
    fw->stalled = room == 0;
    if (fw->stalled)
        return true;
    char buf[8192];
    ssize_t n = read(fw->fd, buf, room < sizeof(buf) ? room : sizeof(buf));
    if (n <= 0)
        return false;
    slirp_socket_recv(fw->slirp, fw->guest_addr, fw->guest_port, reinterpret_cast<const uint8_t*>(buf), int(n));
    return true;
}

// "tcp:GPORT-127.0.0.1:HPORT".
void add_guestfwd(Slirp* slirp, const std::string& rule)
{
    unsigned gport, hport;
    char tail;
    if (sscanf(rule.c_str(), "tcp:%u-127.0.0.1:%u%c", &gport, &hport, &tail) != 2 || !gport || gport > 65535 ||
        !hport || hport > 65535)
        usage("--guestfwd takes tcp:GPORT-127.0.0.1:HPORT");
    auto* fw = new guest_forward{slirp, ipv4("192.0.2.100"), u16(gport), u16(hport)};
    if (slirp_add_guestfwd(slirp, guest_forward_write, fw, &fw->guest_addr, int(gport)) < 0) {
        fprintf(stderr, "uartlink-bridge: cannot forward the guest's 192.0.2.100:%u\n", gport);
        exit(2);
    }
    guest_forwards.push_back(fw);
}

int run_slirp(const std::string& path, const std::vector<std::string>& fwds,
              const std::vector<std::string>& guest_fwds)
{
    static slirp_side s;
    uartlink_rx_init(&s.guest.rx);
    SlirpConfig cfg = {};
    cfg.version = 4;
    cfg.restricted = slirp_open ? 0 : 1;
    cfg.in_enabled = true;
    cfg.vnetwork = ipv4("192.0.2.0");
    cfg.vnetmask = ipv4("255.255.255.0");
    cfg.vhost = ipv4("192.0.2.2");
    cfg.in6_enabled = slirp_ipv6;
    if (slirp_ipv6) {
        inet_pton(AF_INET6, "2001:db8::", &cfg.vprefix_addr6);
        cfg.vprefix_len = 64;
        inet_pton(AF_INET6, "2001:db8::2", &cfg.vhost6);
        inet_pton(AF_INET6, "2001:db8::3", &cfg.vnameserver6);
    }
    cfg.vhostname = "uartlink";
    cfg.vdhcp_start = ipv4("192.0.2.15");
    cfg.vnameserver = ipv4("192.0.2.3");
    cfg.if_mtu = 1500;
    cfg.if_mru = 1500;
    // Restricted, the host's own loopback stays out of reach of the guest, and the guest
    // gets neither a lease nor names.
    cfg.disable_host_loopback = !slirp_open;
    cfg.disable_dns = !slirp_open;
    cfg.disable_dhcp = !slirp_open;
    static const SlirpCb cb = {
        .send_packet = slirp_send,
        .guest_error = slirp_guest_error,
        .clock_get_ns = slirp_clock,
        .timer_new = slirp_timer_new,
        .timer_free = slirp_timer_free,
        .timer_mod = slirp_timer_mod,
        .register_poll_fd = slirp_fd_noop,
        .unregister_poll_fd = slirp_fd_noop,
        .notify = slirp_notify,
        .init_completed = nullptr,
        .timer_new_opaque = nullptr,
    };
    s.slirp = slirp_new(&cfg, &cb, &s);
    if (!s.slirp) {
        fprintf(stderr, "uartlink-bridge: slirp_new failed\n");
        return 2;
    }
    for (const std::string& f : fwds)
        add_hostfwd(s.slirp, f);
    for (const std::string& f : guest_fwds)
        add_guestfwd(s.slirp, f);
    int lfd = listen_on(path);
    printf("uartlink-bridge: listening\n");
    fflush(stdout);
    s.guest.fd = accept_one(lfd);
    for (;;) {
        s.fds.clear();
        s.fds.push_back({s.guest.fd, short(POLLIN | (s.guest.out.size() ? POLLOUT : 0)), 0});
        for (const udp_forward& fw : udp_forwards)
            s.fds.push_back({fw.fd, POLLIN, 0});
        size_t guest_fwd_base = s.fds.size();
        uint32_t timeout = 1000;
        for (const guest_forward* fw : guest_forwards) {
            short ev = short((fw->stalled ? 0 : POLLIN) | (fw->out.size() ? POLLOUT : 0));
            s.fds.push_back({fw->fd >= 0 && !fw->broken ? fw->fd : -1, ev, 0});
            if (fw->stalled)
                timeout = 10;
        }
        slirp_pollfds_fill(s.slirp, &timeout, add_poll, &s);
        int64_t now = now_ns();
        for (slirp_timer* t : s.timers)
            if (t->expire >= 0) {
                int64_t left = (t->expire - now) / 1000000;
                if (left < 0)
                    left = 0;
                if (left < int64_t(timeout))
                    timeout = uint32_t(left);
            }
        int r = poll(s.fds.data(), s.fds.size(), int(timeout));
        if (r < 0 && errno != EINTR)
            die("poll");
        slirp_pollfds_poll(s.slirp, r < 0, get_revents, &s);
        now = now_ns();
        for (size_t i = 0; i < s.timers.size(); i++) {
            slirp_timer* t = s.timers[i];
            if (t->expire >= 0 && t->expire <= now) {
                t->expire = -1;
                t->cb(t->cb_opaque);
            }
        }
        if (r > 0 && (s.fds[0].revents & POLLOUT) && !s.guest.out.flush(s.guest.fd))
            break;
        if (r > 0 && (s.fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            bool alive = receive(&s.guest, [](const u8* f, unsigned len) {
                trace("from guest", f, len);
                learn_guest(f, len);
                bool line = true;
                if (!narrow_hop_takes(&s.guest, f, len, &line) && !take_guest_datagram(f, len) &&
                    pass_from_guest(f, len))
                    slirp_input(s.slirp, f, int(len));
                if (!line)
                    s.broken = true;
                return !s.broken;
            });
            if (!alive)
                break;
        }
        for (size_t i = 0; r > 0 && i < udp_forwards.size(); i++)
            if ((s.fds[1 + i].revents & POLLIN) && !give_host_datagram(&s.guest, &udp_forwards[i]))
                s.broken = true;
        for (size_t i = 0; r >= 0 && i < guest_forwards.size(); i++) {
            guest_forward* fw = guest_forwards[i];
            if (fw->fd >= 0 && !fw->broken && (s.fds[guest_fwd_base + i].revents & POLLOUT) && !fw->out.flush(fw->fd))
                fw->broken = true;
            if (fw->fd >= 0 && (fw->stalled || (s.fds[guest_fwd_base + i].revents & (POLLIN | POLLHUP))) &&
                !guest_forward_pass(fw)) {
                close(fw->fd);
                fw->fd = -1;
                fw->broken = true;
            }
        }
        if (s.broken)
            break;
    }
    report(s.guest, "guest");
    slirp_cleanup(s.slirp);
    return 0;
}

// ---- join mode ----

int run_join(const std::string& a_path, const std::string& b_path)
{
    board b[2];
    int lfd[2] = {listen_on(a_path), listen_on(b_path)};
    printf("uartlink-bridge: listening\n");
    fflush(stdout);
    for (int i = 0; i < 2; i++) {
        b[i].name = i == 0 ? "a" : "b";
        uartlink_rx_init(&b[i].rx);
        b[i].fd = accept_one(lfd[i]);
    }
    for (;;) {
        pollfd p[2];
        for (int i = 0; i < 2; i++) {
            // A board is read while the other's queue has room: its frames wait in its own
            // queue meanwhile, and the bridge still writes to both.
            short ev = short((b[1 - i].out.size() < OUT_HIGH ? POLLIN : 0) | (b[i].out.size() ? POLLOUT : 0));
            p[i] = {b[i].fd, ev, 0};
        }
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            die("poll");
        }
        bool alive = true;
        for (int i = 0; i < 2 && alive; i++)
            if (p[i].revents & POLLOUT)
                alive = b[i].out.flush(b[i].fd);
        for (int i = 0; i < 2 && alive; i++) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            board* to = &b[1 - i];
            const char* dir = i == 0 ? "a to b" : "b to a";
            alive = receive(&b[i], [to, dir](const u8* f, unsigned len) {
                trace(dir, f, len);
                return send_frame(to, f, len);
            });
        }
        if (!alive)
            break;
    }
    report(b[0], "a");
    report(b[1], "b");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    if (argc < 2)
        usage("no mode");
    std::string mode = argv[1];
    std::vector<std::string> listen, fwds, guest_fwds;
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--listen" && i + 1 < argc)
            listen.push_back(argv[++i]);
        else if (a == "--hostfwd" && i + 1 < argc)
            fwds.push_back(argv[++i]);
        else if (a == "--guestfwd" && i + 1 < argc)
            guest_fwds.push_back(argv[++i]);
        else if (a == "--damage-first" && i + 1 < argc)
            damage_first = unsigned(atoi(argv[++i]));
        else if (a == "--lose-every" && i + 1 < argc)
            lose_every = unsigned(atoi(argv[++i]));
        else if (a == "--damage-every" && i + 1 < argc)
            damage_every = unsigned(atoi(argv[++i]));
        else if (a == "--narrow-hop" && i + 1 < argc)
            add_narrow_rule(argv[++i]);
        else if (a == "--ipv6")
            slirp_ipv6 = true;
        else if (a == "--open")
            slirp_open = true;
        else if (a == "--verbose")
            verbose = true;
        else
            usage(("unknown argument " + a).c_str());
    }
    if (mode == "slirp") {
        if (listen.size() != 1)
            usage("slirp takes one --listen");
        return run_slirp(listen[0], fwds, guest_fwds);
    }
    if (mode == "join") {
        if (listen.size() != 2 || !fwds.empty() || !guest_fwds.empty() || damage_first || slirp_ipv6 ||
            slirp_open || !narrow_rules.empty())
            usage("join takes two --listen, no forwards, no --damage-first, --ipv6, --open or --narrow-hop");
        return run_join(listen[0], listen[1]);
    }
    usage("mode is slirp or join");
}
