/* /bin/ulping: the guest's side of an exchange with a real peer, through a packet socket, while
 * the kernel has no IPv4 sockets of its own: an ARP request for the peer and an ICMP echo
 * request to the address it answered with, each sent again (up to TRIES times) until the
 * answer comes, each wait a second long.
 *
 *   ulping IFNAME SRC DST [TRIES]
 *   ulping --to MAC IFNAME SRC DST [TRIES]
 *   ulping --udp-echo IFNAME SRC PORT
 *
 * With --to the echo request goes straight to MAC, without asking ARP: so SRC may be an
 * address that no host of the link owns (the peer's own, the subnet's broadcast), as a hostile
 * sender would write it.
 *
 * Prints "ulping: DST is at XX:XX:XX:XX:XX:XX" and "ulping: echo reply from DST seq N ttl T
 * (B bytes)" and exits 0; or "ulping: no ARP answer from DST" / "ulping: no echo reply from
 * DST" and exits 1; 2 for a usage or socket error.
 *
 * With --udp-echo it says "ulping: waiting on PORT", waits (without a limit) for one UDP
 * datagram to SRC:PORT, sends it back to where it came from, built by hand in a frame to the
 * sender's hardware address, prints "ulping: echoed B bytes to ADDR:PORT" and exits 0: the
 * guest's side of a UDP exchange before the kernel has datagram sockets. */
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
#define ECHO_ID 0x554c
#define PAYLOAD 32

static int fd, ifindex;
static unsigned char own[6], peer[6];
static struct in_addr src, dst;

static void fail(const char *what)
{
    fprintf(stderr, "ulping: %s: %s\n", what, strerror(errno));
    exit(2);
}

static void own_address(const char *ifname)
{
    char path[64], text[32];
    snprintf(path, sizeof path, "/sys/class/net/%s/address", ifname);
    FILE *f = fopen(path, "r");
    if (!f || !fgets(text, sizeof text, f))
        fail(path);
    fclose(f);
    unsigned b[6];
    if (sscanf(text, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) {
        fprintf(stderr, "ulping: %s holds %s\n", path, text);
        exit(2);
    }
    for (int i = 0; i < 6; i++)
        own[i] = (unsigned char)b[i];
}

static void send_frame(const unsigned char *to, unsigned short type, const void *body, size_t len)
{
    unsigned char f[1514];
    memcpy(f, to, 6);
    memcpy(f + 6, own, 6);
    f[12] = (unsigned char)(type >> 8);
    f[13] = (unsigned char)type;
    memcpy(f + 14, body, len);
    struct sockaddr_ll a;
    memset(&a, 0, sizeof a);
    a.sll_family = AF_PACKET;
    a.sll_ifindex = ifindex;
    a.sll_protocol = htons(type);
    if (sendto(fd, f, 14 + len, 0, (struct sockaddr *)&a, sizeof a) < 0)
        fail("send");
}

/* Waits up to a second for a frame that `match` accepts: its length, or 0. */
static ssize_t await(unsigned char *buf, size_t size, int (*match)(const unsigned char *, ssize_t))
{
    for (int spins = 0; spins < 64; spins++) {
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, 1000);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            fail("poll");
        if (r == 0)
            return 0;
        ssize_t n = recv(fd, buf, size, 0);
        if (n < 0)
            fail("recv");
        if (match(buf, n))
            return n;
    }
    return 0;
}

static int is_arp_answer(const unsigned char *f, ssize_t n)
{
    return n >= 42 && f[12] == 0x08 && f[13] == 0x06 && f[20] == 0 && f[21] == 2 && !memcmp(f + 28, &dst, 4) &&
           !memcmp(f + 38, &src, 4);
}

static unsigned short seq;

static int is_echo_reply(const unsigned char *f, ssize_t n)
{
    if (n < 14 + 20 + 8 + PAYLOAD || f[12] != 0x08 || f[13] != 0x00)
        return 0;
    const unsigned char *ip = f + 14;
    unsigned ihl = (ip[0] & 15u) * 4;
    if ((ip[0] >> 4) != 4 || ip[9] != 1 || memcmp(ip + 12, &dst, 4) || memcmp(ip + 16, &src, 4) ||
        n < (ssize_t)(14 + ihl + 8 + PAYLOAD))
        return 0;
    const unsigned char *icmp = ip + ihl;
    if (icmp[0] != 0 || ((icmp[4] << 8) | icmp[5]) != ECHO_ID || ((icmp[6] << 8) | icmp[7]) != seq)
        return 0;
    for (int i = 0; i < PAYLOAD; i++)
        if (icmp[8 + i] != (unsigned char)('a' + i))
            return 0;
    return 1;
}

static unsigned short checksum(const unsigned char *p, size_t n)
{
    unsigned long sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += (unsigned)(p[i] << 8 | p[i + 1]);
    if (n & 1)
        sum += (unsigned)p[n - 1] << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return (unsigned short)~sum;
}

static void open_socket(const char *ifname)
{
    ifindex = (int)if_nametoindex(ifname);
    if (!ifindex)
        fail(ifname);
    own_address(ifname);
    fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_ALL));
    if (fd < 0)
        fail("socket");
    struct sockaddr_ll a;
    memset(&a, 0, sizeof a);
    a.sll_family = AF_PACKET;
    a.sll_protocol = htons(ETH_ALL);
    a.sll_ifindex = ifindex;
    if (bind(fd, (struct sockaddr *)&a, sizeof a) < 0)
        fail("bind");
}

static unsigned short udp_port;

static int is_udp_to_us(const unsigned char *f, ssize_t n)
{
    if (n < 14 + 20 + 8 || f[12] != 0x08 || f[13] != 0x00)
        return 0;
    const unsigned char *ip = f + 14;
    unsigned ihl = (ip[0] & 15u) * 4;
    unsigned total = (unsigned)(ip[2] << 8 | ip[3]);
    if ((ip[0] >> 4) != 4 || ihl < 20 || ip[9] != 17 || memcmp(ip + 16, &src, 4) || total < ihl + 8 ||
        (ssize_t)(14 + total) > n || (ip[6] & 0x3f) || ip[7])
        return 0;
    const unsigned char *udp = ip + ihl;
    return ((udp[2] << 8) | udp[3]) == udp_port && (unsigned)((udp[4] << 8) | udp[5]) == total - ihl;
}

/* The UDP checksum over the pseudo-header and the datagram (which `udp` holds whole). */
static unsigned short udp_checksum(const unsigned char *from, const unsigned char *to, const unsigned char *udp,
                                   size_t len)
{
    unsigned char buf[12 + 1480];
    memcpy(buf, from, 4);
    memcpy(buf + 4, to, 4);
    buf[8] = 0, buf[9] = 17;
    buf[10] = (unsigned char)(len >> 8), buf[11] = (unsigned char)len;
    memcpy(buf + 12, udp, len);
    unsigned short c = checksum(buf, 12 + len);
    return c ? c : 0xffff;
}

static int udp_echo(int argc, char **argv)
{
    if (argc != 5 || inet_pton(AF_INET, argv[3], &src) != 1 || atoi(argv[4]) <= 0 || atoi(argv[4]) > 65535) {
        fprintf(stderr, "usage: ulping --udp-echo IFNAME SRC PORT\n");
        return 2;
    }
    udp_port = (unsigned short)atoi(argv[4]);
    open_socket(argv[2]);
    printf("ulping: waiting on %u\n", udp_port);
    fflush(stdout);
    unsigned char buf[2048];
    ssize_t n;
    do {
        n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno != EINTR)
            fail("recv");
    } while (n < 0 || !is_udp_to_us(buf, n));
    const unsigned char *ip = buf + 14;
    unsigned ihl = (ip[0] & 15u) * 4, total = (unsigned)(ip[2] << 8 | ip[3]);
    const unsigned char *udp = ip + ihl;
    size_t ulen = total - ihl;
    unsigned char pkt[20 + 1480];
    if (ulen > sizeof pkt - 20)
        return 1;
    memset(pkt, 0, 20);
    pkt[0] = 0x45;
    pkt[2] = (unsigned char)((20 + ulen) >> 8), pkt[3] = (unsigned char)(20 + ulen);
    pkt[8] = 64;
    pkt[9] = 17;
    memcpy(pkt + 12, &src, 4);
    memcpy(pkt + 16, ip + 12, 4);
    unsigned short c = checksum(pkt, 20);
    pkt[10] = (unsigned char)(c >> 8), pkt[11] = (unsigned char)c;
    unsigned char *out = pkt + 20;
    memcpy(out, udp + 2, 2);  /* our port as the source */
    memcpy(out + 2, udp, 2);  /* back to the sender's */
    memcpy(out + 4, udp + 4, 2);
    out[6] = out[7] = 0;
    memcpy(out + 8, udp + 8, ulen - 8);
    c = udp_checksum(pkt + 12, pkt + 16, out, ulen);
    out[6] = (unsigned char)(c >> 8), out[7] = (unsigned char)c;
    send_frame(buf + 6, ETH_IP, pkt, 20 + ulen);
    printf("ulping: echoed %u bytes to %u.%u.%u.%u:%u\n", (unsigned)(ulen - 8), ip[12], ip[13], ip[14], ip[15],
           (unsigned)(udp[0] << 8 | udp[1]));
    return 0;
}

int main(int argc, char **argv)
{
    if (argc > 1 && !strcmp(argv[1], "--udp-echo"))
        return udp_echo(argc, argv);
    int direct = 0;
    if (argc > 2 && !strcmp(argv[1], "--to")) {
        unsigned b[6];
        if (sscanf(argv[2], "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) {
            fprintf(stderr, "ulping: %s is no hardware address\n", argv[2]);
            return 2;
        }
        for (int i = 0; i < 6; i++)
            peer[i] = (unsigned char)b[i];
        direct = 1;
        argc -= 2;
        argv += 2;
    }
    if (argc < 4 || argc > 5 || inet_pton(AF_INET, argv[2], &src) != 1 || inet_pton(AF_INET, argv[3], &dst) != 1) {
        fprintf(stderr, "usage: ulping IFNAME SRC DST [TRIES]\n");
        return 2;
    }
    int tries = argc == 5 ? atoi(argv[4]) : 10;
    open_socket(argv[1]);

    static const unsigned char broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    unsigned char req[28], buf[2048];
    req[0] = 0, req[1] = 1;        /* Ethernet */
    req[2] = 0x08, req[3] = 0x00;  /* IPv4 */
    req[4] = 6, req[5] = 4;
    req[6] = 0, req[7] = 1;        /* request */
    memcpy(req + 8, own, 6);
    memcpy(req + 14, &src, 4);
    memset(req + 18, 0, 6);
    memcpy(req + 24, &dst, 4);
    int found = direct;
    for (int t = 0; t < tries && !found; t++) {
        send_frame(broadcast, ETH_ARP, req, sizeof req);
        found = await(buf, sizeof buf, is_arp_answer) > 0;
    }
    if (!found) {
        printf("ulping: no ARP answer from %s\n", argv[3]);
        return 1;
    }
    if (!direct) {
        memcpy(peer, buf + 22, 6);
        printf("ulping: %s is at %02x:%02x:%02x:%02x:%02x:%02x\n", argv[3], peer[0], peer[1], peer[2], peer[3],
               peer[4], peer[5]);
    }

    unsigned char pkt[20 + 8 + PAYLOAD];
    ssize_t n = 0;
    for (int t = 0; t < tries && !n; t++) {
        seq = (unsigned short)(t + 1);
        memset(pkt, 0, sizeof pkt);
        pkt[0] = 0x45;
        pkt[2] = sizeof pkt >> 8, pkt[3] = sizeof pkt & 0xff;
        pkt[4] = 0x12, pkt[5] = (unsigned char)seq;
        pkt[8] = 64;
        pkt[9] = 1;
        memcpy(pkt + 12, &src, 4);
        memcpy(pkt + 16, &dst, 4);
        unsigned short c = checksum(pkt, 20);
        pkt[10] = (unsigned char)(c >> 8), pkt[11] = (unsigned char)c;
        unsigned char *icmp = pkt + 20;
        icmp[0] = 8;
        icmp[4] = ECHO_ID >> 8, icmp[5] = ECHO_ID & 0xff;
        icmp[6] = (unsigned char)(seq >> 8), icmp[7] = (unsigned char)seq;
        for (int i = 0; i < PAYLOAD; i++)
            icmp[8 + i] = (unsigned char)('a' + i);
        c = checksum(icmp, 8 + PAYLOAD);
        icmp[2] = (unsigned char)(c >> 8), icmp[3] = (unsigned char)c;
        send_frame(peer, ETH_IP, pkt, sizeof pkt);
        n = await(buf, sizeof buf, is_echo_reply);
    }
    if (!n) {
        printf("ulping: no echo reply from %s\n", argv[3]);
        return 1;
    }
    printf("ulping: echo reply from %s seq %u ttl %u (%d bytes)\n", argv[3], seq, buf[14 + 8], (int)n);
    return 0;
}
