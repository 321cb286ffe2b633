/* /bin/ipv4ck: IPv4 forwarding seen from a host on a router's link, for the three-namespace
 * guest case. It runs in namespace A on IFNAME and talks through a packet socket: every
 * frame it sends is built by hand, every answer is read off the wire and taken apart here.
 *
 * The topology (set up by the case with /bin/ipcfg):
 *   A  IFNAME 192.0.2.1/24  ---  R  192.0.2.254 | 198.51.100.254  ---  B  198.51.100.1/24
 * R forwards; its table 100, chosen by a rule for 203.0.113.0/24, sends that prefix via
 * 192.0.2.3, a second router on A's link, so that R answers with a redirect.
 *
 *   ipv4ck IFNAME basic     ARP, echo from R and through R, time exceeded, redirect, options
 *   ipv4ck IFNAME toobig    R's link to B has MTU 552: fragmentation needed with 552
 *   ipv4ck IFNAME pmtu      a reported MTU of 300 gives R a path MTU of 552 for B
 *   ipv4ck IFNAME expired   after mtu_expires, the big packet reaches B again
 *   ipv4ck IFNAME martian   sends a packet from 127.0.0.1 to R (the case reads R's log)
 *
 * Each check prints one line, "ipv4ck: ok NAME" or what was wrong, then the summary line. */
#include "usrlib.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <varnu/if_packet.h>

#define ETH_ALL 0x0003
#define ETH_IP 0x0800
#define ETH_ARP 0x0806
#define PKT_OUTGOING 4

static const char *ifname;
static int ifidx;
static unsigned char our_mac[6];
static unsigned char router_mac[6];
static unsigned short next_id = 0x4000;

static const char *A_ADDR = "192.0.2.1";
static const char *R_ADDR_A = "192.0.2.254";
static const char *R_ADDR_B = "198.51.100.254";
static const char *B_ADDR = "198.51.100.1";
static const char *REDIRECTED = "203.0.113.5";
static const char *SECOND_ROUTER = "192.0.2.3";

static unsigned ip4(const char *s)
{
    struct in_addr a;
    inet_pton(AF_INET, s, &a);
    return a.s_addr;
}

static const char *text4(unsigned a, char *buf)
{
    struct in_addr in = {a};
    inet_ntop(AF_INET, &in, buf, 16);
    return buf;
}

static unsigned get16(const unsigned char *p) { return (unsigned)p[0] << 8 | p[1]; }
static unsigned get32n(const unsigned char *p) /* network order, as stored */
{
    unsigned v;
    memcpy(&v, p, 4);
    return v;
}
static void put16(unsigned char *p, unsigned v)
{
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
}

static unsigned csum(const unsigned char *p, unsigned n)
{
    unsigned long s = 0;
    for (unsigned i = 0; i + 1 < n; i += 2)
        s += get16(p + i);
    if (n & 1)
        s += (unsigned)p[n - 1] << 8;
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (unsigned)(~s & 0xffff);
}

static int open_socket(void)
{
    int fd = socket(AF_PACKET, SOCK_RAW, ETH_ALL); /* big-endian: host order is network order */
    if (fd < 0)
        return -1;
    struct sockaddr_ll s;
    memset(&s, 0, sizeof s);
    s.sll_family = AF_PACKET;
    s.sll_protocol = ETH_ALL;
    s.sll_ifindex = ifidx;
    if (bind(fd, (struct sockaddr *)&s, sizeof s)) {
        close(fd);
        return -1;
    }
    return fd;
}

static int send_frame(int fd, const unsigned char *f, unsigned len)
{
    return send(fd, f, len, 0) == (long)len ? 0 : -1;
}

/* The next frame that arrives on the link (not one this host sent) and that `match` takes,
 * within `ms` milliseconds: its length, or -1. */
typedef int (*frame_match)(const unsigned char *f, int len, const void *arg);
static int wait_frame(int fd, unsigned char *f, int size, frame_match match, const void *arg, int ms)
{
    for (int waited = 0; waited < ms;) {
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, 50);
        waited += 50;
        if (r <= 0)
            continue;
        struct sockaddr_ll from;
        socklen_t fl = sizeof from;
        int n = (int)recvfrom(fd, f, (size_t)size, 0, (struct sockaddr *)&from, &fl);
        if (n < 0)
            return -1;
        if (from.sll_pkttype == PKT_OUTGOING)
            continue;
        if (match(f, n, arg))
            return n;
    }
    return -1;
}

/* ---- ARP ---- */

static int is_arp_reply_from(const unsigned char *f, int len, const void *arg)
{
    return len >= 42 && get16(f + 12) == ETH_ARP && get16(f + 20) == 2 && get32n(f + 28) == *(const unsigned *)arg;
}

/* Asks for `addr` from our address; the answer's sender hardware address goes to `mac`. */
static const char *arp_ask(int fd, unsigned addr, unsigned char *mac, unsigned char *reply)
{
    unsigned char f[64];
    memset(f, 0, sizeof f);
    memset(f, 0xff, 6);
    memcpy(f + 6, our_mac, 6);
    put16(f + 12, ETH_ARP);
    put16(f + 14, 1);
    put16(f + 16, ETH_IP);
    f[18] = 6;
    f[19] = 4;
    put16(f + 20, 1);
    memcpy(f + 22, our_mac, 6);
    unsigned src = ip4(A_ADDR);
    memcpy(f + 28, &src, 4);
    memcpy(f + 38, &addr, 4);
    if (send_frame(fd, f, 60))
        return usr_fail("send the ARP request: %s", strerror(errno));
    unsigned char r[1600];
    if (wait_frame(fd, r, sizeof r, is_arp_reply_from, &addr, 2000) < 0)
        return usr_fail("no ARP reply");
    memcpy(mac, r + 22, 6);
    if (reply)
        memcpy(reply, r, 42);
    return NULL;
}

static const char *find_router(int fd)
{
    return arp_ask(fd, ip4(R_ADDR_A), router_mac, NULL);
}

/* ---- IPv4 frames ---- */

struct ip_frame {
    unsigned src, dst;
    unsigned ttl;
    int df;
    unsigned proto;
    const unsigned char *opt;
    unsigned optlen; /* a multiple of 4 */
    const unsigned char *payload;
    unsigned paylen;
};

/* Ethernet to R, then the IPv4 header with its options and the payload as given. */
static unsigned build_ip(unsigned char *f, const struct ip_frame *p)
{
    memcpy(f, router_mac, 6);
    memcpy(f + 6, our_mac, 6);
    put16(f + 12, ETH_IP);
    unsigned char *ip = f + 14;
    unsigned hl = 20 + p->optlen;
    memset(ip, 0, hl);
    ip[0] = (unsigned char)(0x40 | hl / 4);
    put16(ip + 2, hl + p->paylen);
    put16(ip + 4, next_id++);
    put16(ip + 6, p->df ? 0x4000 : 0);
    ip[8] = (unsigned char)p->ttl;
    ip[9] = (unsigned char)p->proto;
    memcpy(ip + 12, &p->src, 4);
    memcpy(ip + 16, &p->dst, 4);
    if (p->optlen)
        memcpy(ip + 20, p->opt, p->optlen);
    put16(ip + 10, csum(ip, hl));
    memcpy(ip + hl, p->payload, p->paylen);
    unsigned len = 14 + hl + p->paylen;
    if (len < 60) {
        memset(f + len, 0, 60 - len);
        len = 60;
    }
    return len;
}

/* An echo request of `size` bytes of ICMP (header included) with identifier `id`. */
static unsigned build_echo(unsigned char *icmp, unsigned size, unsigned id)
{
    memset(icmp, 0, size);
    icmp[0] = 8;
    put16(icmp + 4, id);
    put16(icmp + 6, 1);
    for (unsigned i = 8; i < size; i++)
        icmp[i] = (unsigned char)i;
    put16(icmp + 2, csum(icmp, size));
    return size;
}

/* What an answer must be: ICMP of `type` from `src` to us, about identifier `id` (an echo
 * reply carries it, an error quotes it). */
struct answer {
    unsigned type;
    unsigned src;
    unsigned id;
};

static const unsigned char *ip_of(const unsigned char *f, int len)
{
    if (len < 34 || get16(f + 12) != ETH_IP)
        return NULL;
    const unsigned char *ip = f + 14;
    unsigned hl = (ip[0] & 15) * 4u;
    if ((ip[0] >> 4) != 4 || hl < 20 || (int)(14 + get16(ip + 2)) > len)
        return NULL;
    return ip;
}

static int is_answer(const unsigned char *f, int len, const void *arg)
{
    const struct answer *a = arg;
    const unsigned char *ip = ip_of(f, len);
    if (!ip || ip[9] != 1 || get32n(ip + 12) != a->src || get32n(ip + 16) != ip4(A_ADDR))
        return 0;
    const unsigned char *icmp = ip + (ip[0] & 15) * 4;
    if (icmp[0] != a->type)
        return 0;
    if (a->type == 0)
        return get16(icmp + 4) == a->id;
    /* An error quotes our header: its identification field is the one we sent. */
    return get16(icmp + 8 + 4) == a->id;
}

/* Sends one echo request and waits for the answer of `type` from `from`: the answer's IPv4
 * header, copied to `out`, or NULL. */
static const unsigned char *exchange(int fd, struct ip_frame *p, unsigned size, unsigned type, unsigned from,
                                     unsigned char *out, int *outlen)
{
    static unsigned char payload[1600];
    unsigned char f[1700];
    p->proto = 1;
    p->payload = payload;
    unsigned id = next_id;
    p->paylen = build_echo(payload, size, id);
    unsigned len = build_ip(f, p);
    if (send_frame(fd, f, len))
        return NULL;
    struct answer a = {type, from, id};
    int n = wait_frame(fd, out, 1700, is_answer, &a, 2000);
    if (n < 0)
        return NULL;
    *outlen = n;
    return out + 14;
}

static unsigned char rx[1700];

static const char *setup(int *fd)
{
    /* Checks run in processes of their own: each numbers its packets from its own id. */
    next_id = (unsigned short)(getpid() << 6);
    *fd = open_socket();
    if (*fd < 0)
        return usr_fail("packet socket on %s: %s", ifname, strerror(errno));
    return find_router(*fd);
}

#define SETUP()                           \
    int fd;                               \
    const char *err_ = setup(&fd);        \
    if (err_)                             \
        return err_

/* ---- basic ---- */

static const char *arp_answer(void)
{
    int fd = open_socket();
    if (fd < 0)
        return usr_fail("packet socket: %s", strerror(errno));
    unsigned char mac[6], r[42];
    const char *e = arp_ask(fd, ip4(R_ADDR_A), mac, r);
    if (e)
        return e;
    if (memcmp(r, our_mac, 6) || memcmp(r + 32, our_mac, 6) || get32n(r + 38) != ip4(A_ADDR))
        return usr_fail("the reply is not addressed to us");
    if (!memcmp(mac, our_mac, 6) || (mac[0] & 1))
        return usr_fail("R's hardware address %02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                        mac[4], mac[5]);
    printf("ipv4ck: ARP: %s is-at %02x:%02x:%02x:%02x:%02x:%02x\n", R_ADDR_A, mac[0], mac[1], mac[2], mac[3],
           mac[4], mac[5]);
    close(fd);
    return NULL;
}

static const char *echo_from(const char *to, unsigned want_ttl)
{
    SETUP();
    int n;
    struct ip_frame p = {.src = ip4(A_ADDR), .dst = ip4(to), .ttl = 64};
    const unsigned char *ip = exchange(fd, &p, 64, 0, ip4(to), rx, &n);
    if (!ip)
        return usr_fail("no echo reply from %s", to);
    if (ip[8] != want_ttl)
        return usr_fail("echo reply from %s with TTL %u, not %u", to, ip[8], want_ttl);
    const unsigned char *icmp = ip + 20;
    if (csum(icmp, get16(ip + 2) - 20) != 0 || csum(ip, 20) != 0)
        return usr_fail("a checksum of the echo reply does not verify");
    for (unsigned i = 8; i < 64; i++)
        if (icmp[i] != (unsigned char)i)
            return usr_fail("the echo reply's data differ at byte %u", i);
    printf("ipv4ck: echo reply from %s, TTL %u\n", to, ip[8]);
    close(fd);
    return NULL;
}

static const char *echo_router(void) { return echo_from(R_ADDR_A, 64); }
/* B's reply leaves B with TTL 64 and R takes one. */
static const char *echo_through_router(void) { return echo_from(B_ADDR, 63); }

static const char *ttl_one(void)
{
    SETUP();
    int n;
    struct ip_frame p = {.src = ip4(A_ADDR), .dst = ip4(B_ADDR), .ttl = 1};
    const unsigned char *ip = exchange(fd, &p, 64, 11, ip4(R_ADDR_A), rx, &n);
    if (!ip)
        return usr_fail("no time exceeded from R");
    const unsigned char *icmp = ip + (ip[0] & 15) * 4;
    if (icmp[1] != 0)
        return usr_fail("time exceeded with code %u", icmp[1]);
    if (get32n(icmp + 8 + 16) != ip4(B_ADDR) || icmp[8 + 8] != 1)
        return usr_fail("the quoted header is not the packet sent (TTL %u)", icmp[8 + 8]);
    printf("ipv4ck: time exceeded (type 11 code 0) from %s for TTL 1\n", R_ADDR_A);
    close(fd);
    return NULL;
}

struct forwarded {
    unsigned char mac[6];
    unsigned dst;
};

static int is_forwarded_to(const unsigned char *f, int len, const void *arg)
{
    const struct forwarded *w = arg;
    const unsigned char *ip = ip_of(f, len);
    return ip && !memcmp(f, w->mac, 6) && get32n(ip + 16) == w->dst;
}

/* 203.0.113.0/24 goes via 192.0.2.3, on the link the packet came from: R forwards it there
 * and tells us, our address being on that link, to use that router ourselves. */
static const char *redirect(void)
{
    SETUP();
    int n;
    struct ip_frame p = {.src = ip4(A_ADDR), .dst = ip4(REDIRECTED), .ttl = 64};
    const unsigned char *ip = exchange(fd, &p, 64, 5, ip4(R_ADDR_A), rx, &n);
    if (!ip)
        return usr_fail("no redirect from R");
    const unsigned char *icmp = ip + (ip[0] & 15) * 4;
    char b[16];
    if (icmp[1] != 1 || get32n(icmp + 4) != ip4(SECOND_ROUTER))
        return usr_fail("redirect code %u to %s", icmp[1], text4(get32n(icmp + 4), b));
    /* The packet itself went on to that router, one hop older. */
    struct forwarded w = {{0x02, 0, 0, 0, 0, 0x03}, ip4(REDIRECTED)};
    unsigned char f[1700];
    if (wait_frame(fd, f, sizeof f, is_forwarded_to, &w, 2000) < 0)
        return usr_fail("the packet was not forwarded to %s", SECOND_ROUTER);
    if (f[14 + 8] != 63)
        return usr_fail("forwarded with TTL %u", f[14 + 8]);
    printf("ipv4ck: redirect (type 5 code 1) from %s: %s via %s\n", R_ADDR_A, REDIRECTED, SECOND_ROUTER);
    close(fd);
    return NULL;
}

/* The option of `type` in an answer's header, or NULL. */
static const unsigned char *find_option(const unsigned char *ip, unsigned type)
{
    unsigned hl = (ip[0] & 15) * 4u;
    for (unsigned i = 20; i < hl;) {
        if (ip[i] == 0)
            break;
        if (ip[i] == 1) {
            i++;
            continue;
        }
        if (i + 1 >= hl || ip[i + 1] < 2)
            break;
        if (ip[i] == type)
            return ip + i;
        i += ip[i + 1];
    }
    return NULL;
}

/* A record-route option of `slots` addresses (length 3 + 4 × slots), padded to 4. */
static unsigned record_route(unsigned char *o, unsigned slots)
{
    unsigned len = 3 + 4 * slots;
    memset(o, 0, 40);
    o[0] = 7;
    o[1] = (unsigned char)len;
    o[2] = 4;
    return (len + 3) & ~3u;
}

static const char *record_route_local(void)
{
    SETUP();
    unsigned char o[40];
    int n;
    struct ip_frame p = {.src = ip4(A_ADDR), .dst = ip4(R_ADDR_A), .ttl = 64, .opt = o, .optlen = record_route(o, 3)};
    const unsigned char *ip = exchange(fd, &p, 64, 0, ip4(R_ADDR_A), rx, &n);
    if (!ip)
        return usr_fail("no echo reply with options");
    const unsigned char *rr = find_option(ip, 7);
    if (!rr)
        return usr_fail("the reply has no record route");
    char b1[16], b2[16], b3[16];
    /* R records itself on receiving the request and again on sending the reply. */
    if (rr[1] != 15 || rr[2] != 12 || get32n(rr + 3) != ip4(R_ADDR_A) || get32n(rr + 7) != ip4(R_ADDR_A) ||
        get32n(rr + 11) != 0)
        return usr_fail("record route length %u pointer %u: %s %s %s", rr[1], rr[2], text4(get32n(rr + 3), b1),
                        text4(get32n(rr + 7), b2), text4(get32n(rr + 11), b3));
    if (csum(ip, (ip[0] & 15) * 4u) != 0)
        return usr_fail("the reply's header checksum does not verify");
    printf("ipv4ck: echo reply from %s with record route %s %s\n", R_ADDR_A, text4(get32n(rr + 3), b1),
           text4(get32n(rr + 7), b2));
    close(fd);
    return NULL;
}

static const char *timestamp_local(void)
{
    SETUP();
    unsigned char o[12] = {68, 12, 5, 0};
    int n;
    struct ip_frame p = {.src = ip4(A_ADDR), .dst = ip4(R_ADDR_A), .ttl = 64, .opt = o, .optlen = 12};
    const unsigned char *ip = exchange(fd, &p, 64, 0, ip4(R_ADDR_A), rx, &n);
    if (!ip)
        return usr_fail("no echo reply with a timestamp");
    const unsigned char *ts = find_option(ip, 68);
    if (!ts)
        return usr_fail("the reply has no timestamp option");
    unsigned t1 = ntohl(get32n(ts + 4)), t2 = ntohl(get32n(ts + 8));
    /* Milliseconds since midnight: one time on receipt, one on the reply. */
    if (ts[1] != 12 || ts[2] != 13 || (ts[3] & 15) != 0 || t1 >= 86400000u || t2 >= 86400000u || t2 < t1)
        return usr_fail("timestamp length %u pointer %u flags %u: %u %u", ts[1], ts[2], ts[3], t1, t2);
    printf("ipv4ck: echo reply from %s with timestamps %u %u\n", R_ADDR_A, t1, t2);
    close(fd);
    return NULL;
}

static const char *record_route_forwarded(void)
{
    SETUP();
    unsigned char o[40];
    int n;
    struct ip_frame p = {.src = ip4(A_ADDR), .dst = ip4(B_ADDR), .ttl = 64, .opt = o, .optlen = record_route(o, 9)};
    const unsigned char *ip = exchange(fd, &p, 64, 0, ip4(B_ADDR), rx, &n);
    if (!ip)
        return usr_fail("no echo reply from B with options");
    const unsigned char *rr = find_option(ip, 7);
    if (!rr)
        return usr_fail("the reply has no record route");
    /* Out through R (its address towards B), B on receipt and on reply, back through R. */
    unsigned want[] = {ip4(R_ADDR_B), ip4(B_ADDR), ip4(B_ADDR), ip4(R_ADDR_A), 0};
    char b[5][16];
    for (unsigned i = 0; i < 5; i++)
        text4(get32n(rr + 3 + 4 * i), b[i]);
    for (unsigned i = 0; i < 5; i++)
        if (get32n(rr + 3 + 4 * i) != want[i] || rr[2] != 20)
            return usr_fail("record route pointer %u: %s %s %s %s %s", rr[2], b[0], b[1], b[2], b[3], b[4]);
    printf("ipv4ck: forwarded record route %s %s %s %s\n", b[0], b[1], b[2], b[3]);
    close(fd);
    return NULL;
}

/* ---- path MTU ---- */

/* A 600-byte echo request to B with DF: R answers fragmentation needed with `mtu`, or, with
 * `mtu` 0, B's reply comes back. */
static const char *big_to_b(int fd, unsigned mtu)
{
    int n;
    struct ip_frame p = {.src = ip4(A_ADDR), .dst = ip4(B_ADDR), .ttl = 64, .df = 1};
    if (!mtu) {
        const unsigned char *ip = exchange(fd, &p, 580, 0, ip4(B_ADDR), rx, &n);
        if (!ip)
            return usr_fail("no echo reply from B to a 600-byte packet");
        if (get16(ip + 2) != 600)
            return usr_fail("a %u-byte reply", get16(ip + 2));
        printf("ipv4ck: a 600-byte packet with DF reached %s\n", B_ADDR);
        return NULL;
    }
    const unsigned char *ip = exchange(fd, &p, 580, 3, ip4(R_ADDR_A), rx, &n);
    if (!ip)
        return usr_fail("no fragmentation needed from R");
    const unsigned char *icmp = ip + (ip[0] & 15) * 4;
    if (icmp[1] != 4 || get16(icmp + 6) != mtu)
        return usr_fail("destination unreachable code %u, MTU %u (not %u)", icmp[1], get16(icmp + 6), mtu);
    if (get16(ip + 2) > 576)
        return usr_fail("the error is %u bytes long", get16(ip + 2));
    printf("ipv4ck: fragmentation needed (type 3 code 4) from %s, MTU %u\n", R_ADDR_A, mtu);
    return NULL;
}

static const char *too_big_for_link(void)
{
    SETUP();
    const char *e = big_to_b(fd, 552);
    close(fd);
    return e;
}

/* Fragmentation needed with `mtu`, sent to R as if from a hop beyond it, about an echo reply
 * R sent to B: R learns the path MTU towards B. */
static int report_mtu(int fd, unsigned mtu)
{
    unsigned char body[8 + 28];
    memset(body, 0, sizeof body);
    body[0] = 3;
    body[1] = 4;
    put16(body + 6, mtu);
    unsigned char *q = body + 8;
    q[0] = 0x45;
    put16(q + 2, 84);
    put16(q + 6, 0x4000);
    q[8] = 64;
    q[9] = 1;
    unsigned s = ip4(R_ADDR_B), d = ip4(B_ADDR);
    memcpy(q + 12, &s, 4);
    memcpy(q + 16, &d, 4);
    put16(q + 10, csum(q, 20));
    q[20] = 0; /* echo reply */
    put16(q + 24, 0x1234);
    put16(body + 2, csum(body, sizeof body));
    unsigned char f[128];
    struct ip_frame p = {.src = ip4(A_ADDR), .dst = ip4(R_ADDR_A), .ttl = 64, .proto = 1, .payload = body,
                         .paylen = sizeof body};
    return send_frame(fd, f, build_ip(f, &p));
}

static const char *learnt_path_mtu(void)
{
    SETUP();
    /* The link takes 600 bytes before anything was learnt. */
    const char *e = big_to_b(fd, 0);
    if (e)
        return e;
    if (report_mtu(fd, 300))
        return usr_fail("send the report: %s", strerror(errno));
    /* 300 is below min_pmtu: R keeps 552, locked. */
    if ((e = big_to_b(fd, 552)))
        return e;
    /* Nor does a smaller report lower it (the case reads the lock from R's route). */
    if (report_mtu(fd, 100))
        return usr_fail("send the report: %s", strerror(errno));
    if ((e = big_to_b(fd, 552)))
        return e;
    printf("ipv4ck: path MTU towards %s learnt from a report of 300: 552\n", B_ADDR);
    close(fd);
    return NULL;
}

static const char *path_mtu_expired(void)
{
    SETUP();
    const char *e = big_to_b(fd, 0);
    close(fd);
    return e;
}

/* ---- martian ---- */

static const char *martian_source(void)
{
    SETUP();
    unsigned char payload[64], f[128];
    struct ip_frame p = {.src = ip4("127.0.0.1"), .dst = ip4(R_ADDR_A), .ttl = 64, .proto = 1, .payload = payload,
                         .paylen = build_echo(payload, 64, next_id)};
    if (send_frame(fd, f, build_ip(f, &p)))
        return usr_fail("send: %s", strerror(errno));
    struct answer a = {0, ip4(R_ADDR_A), next_id - 1};
    if (wait_frame(fd, rx, sizeof rx, is_answer, &a, 500) >= 0)
        return usr_fail("R answered a martian source");
    printf("ipv4ck: a packet from 127.0.0.1 sent to %s\n", R_ADDR_A);
    close(fd);
    return NULL;
}

static const struct usr_check basic[] = {
    {"arp reply", arp_answer},
    {"echo from R", echo_router},
    {"echo through R", echo_through_router},
    {"time exceeded", ttl_one},
    {"redirect", redirect},
    {"record route to R", record_route_local},
    {"timestamp to R", timestamp_local},
    {"record route through R", record_route_forwarded},
};
static const struct usr_check toobig[] = {{"fragmentation needed", too_big_for_link}};
static const struct usr_check pmtu[] = {{"learnt path MTU", learnt_path_mtu}};
static const struct usr_check expired[] = {{"path MTU expired", path_mtu_expired}};
static const struct usr_check martian[] = {{"martian source", martian_source}};

/* The device's hardware address, as a packet socket bound to it reports its own address
 * (/sys shows the initial namespace's devices, not ours). */
static int read_mac(void)
{
    int fd = open_socket();
    if (fd < 0)
        return -1;
    struct sockaddr_ll s;
    socklen_t len = sizeof s;
    int rc = getsockname(fd, (struct sockaddr *)&s, &len);
    close(fd);
    if (rc || s.sll_halen != 6)
        return -1;
    memcpy(our_mac, s.sll_addr, 6);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: ipv4ck IFNAME basic|toobig|pmtu|expired|martian\n");
        return 2;
    }
    ifname = argv[1];
    ifidx = (int)if_nametoindex(ifname);
    if (!ifidx || read_mac()) {
        fprintf(stderr, "ipv4ck: no device %s\n", ifname);
        return 2;
    }
    setvbuf(stdout, NULL, _IONBF, 0);
    static const struct {
        const char *name;
        const struct usr_check *checks;
        size_t n;
    } phases[] = {
        {"basic", basic, sizeof basic / sizeof basic[0]},
        {"toobig", toobig, 1},
        {"pmtu", pmtu, 1},
        {"expired", expired, 1},
        {"martian", martian, 1},
    };
    for (size_t i = 0; i < sizeof phases / sizeof phases[0]; i++)
        if (!strcmp(argv[2], phases[i].name))
            return usr_run_and_report(phases[i].checks, phases[i].n, "ipv4ck") ? 1 : 0;
    fprintf(stderr, "ipv4ck: no phase %s\n", argv[2]);
    return 2;
}
