/* /bin/udpecho: the guest's side of datagram exchanges with a peer over a real link.
 *
 *   udpecho [-6] PORT COUNT
 *       Binds PORT on every IPv4 address (every IPv6 one with -6), sends each of the next
 *       COUNT datagrams back to where it came from, and prints "udpecho: bound PORT", then
 *       "udpecho: echoed N". Datagrams of up to 65535 bytes come back whole.
 *   udpecho send ADDR PORT SIZE
 *       Sends one UDP datagram of SIZE bytes to ADDR:PORT (IPv4 or IPv6) and waits, without a
 *       limit, for the datagram that comes back.
 *   udpecho ping ADDR SIZE
 *       Sends one ICMP (ICMPv6 for an IPv6 ADDR) echo request with SIZE bytes of data on a
 *       raw socket and waits, without a limit, for its reply.
 *
 * The two senders fill the data with a pattern that differs from byte to byte, check that
 * what came back is the same, and print "udpecho: SIZE bytes back from ADDR". The waits are
 * the caller's to bound: the guest's clock may run far ahead of a peer's while the guest
 * idles, so a wait in guest time would say nothing of the peer.
 *
 * Exits 0 on success, 1 for a failed call (with its error) or a reply that differs, 2 for a
 * usage error. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define DGRAM_MAX 65535
#define ICMP_ECHO_REQUEST 8
#define ICMP_ECHO_REPLY 0
#define ICMP6_ECHO_REQUEST 128
#define ICMP6_ECHO_REPLY 129
#define ECHO_HDR 8
#define ECHO_ID 0x5545

static unsigned char out[DGRAM_MAX + ECHO_HDR], in[DGRAM_MAX + 60 + ECHO_HDR];

static int failed(const char *what)
{
    printf("udpecho: %s: %s\n", what, strerror(errno));
    return 1;
}

static int usage(void)
{
    fprintf(stderr, "usage: udpecho [-6] PORT COUNT\n"
                    "       udpecho send ADDR PORT SIZE\n"
                    "       udpecho ping ADDR SIZE\n");
    return 2;
}

static int echo(int v6, int port, int count)
{
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return failed("socket");
    struct sockaddr_storage a;
    memset(&a, 0, sizeof a);
    socklen_t alen;
    if (v6) {
        struct sockaddr_in6 *a6 = (struct sockaddr_in6 *)&a;
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons((unsigned short)port);
        alen = sizeof *a6;
    } else {
        struct sockaddr_in *a4 = (struct sockaddr_in *)&a;
        a4->sin_family = AF_INET;
        a4->sin_port = htons((unsigned short)port);
        alen = sizeof *a4;
    }
    if (bind(fd, (struct sockaddr *)&a, alen) < 0)
        return failed("bind");
    printf("udpecho: bound %d\n", port);
    fflush(stdout);
    int echoed = 0;
    while (echoed < count) {
        struct sockaddr_storage from;
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(fd, in, DGRAM_MAX, 0, (struct sockaddr *)&from, &flen);
        if (n < 0)
            return failed("recvfrom");
        if (sendto(fd, in, (size_t)n, 0, (struct sockaddr *)&from, flen) != n)
            return failed("sendto");
        echoed++;
    }
    printf("udpecho: echoed %d\n", echoed);
    return 0;
}

/* ADDR as an IPv4 or IPv6 socket address with `port`; 0 for neither. */
static socklen_t peer_address(const char *text, int port, struct sockaddr_storage *a)
{
    memset(a, 0, sizeof *a);
    struct sockaddr_in *a4 = (struct sockaddr_in *)a;
    struct sockaddr_in6 *a6 = (struct sockaddr_in6 *)a;
    if (inet_pton(AF_INET, text, &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons((unsigned short)port);
        return sizeof *a4;
    }
    if (inet_pton(AF_INET6, text, &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons((unsigned short)port);
        return sizeof *a6;
    }
    return 0;
}

/* The pattern's byte at offset i: a fragment put at another offset does not match. */
static unsigned char pattern(size_t i) { return (unsigned char)(i * 7 + (i >> 8)); }

static void fill(unsigned char *p, size_t size)
{
    for (size_t i = 0; i < size; i++)
        p[i] = pattern(i);
}

static unsigned short icmp_sum(const unsigned char *p, size_t n)
{
    unsigned long sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += (unsigned long)p[i] << 8 | p[i + 1];
    if (n & 1)
        sum += (unsigned long)p[n - 1] << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return (unsigned short)~sum;
}

static int back_whole(const unsigned char *got, size_t n, size_t size, const char *addr)
{
    if (n != size) {
        printf("udpecho: %zu bytes back from %s, %zu sent\n", n, addr, size);
        return 1;
    }
    for (size_t i = 0; i < size; i++)
        if (got[i] != pattern(i)) {
            printf("udpecho: byte %zu of the %zu back from %s differs\n", i, size, addr);
            return 1;
        }
    printf("udpecho: %zu bytes back from %s\n", size, addr);
    return 0;
}

static int send_udp(const char *addr, int port, size_t size)
{
    struct sockaddr_storage a;
    socklen_t alen = peer_address(addr, port, &a);
    if (!alen || size > DGRAM_MAX - 8)
        return usage();
    int fd = socket(a.ss_family, SOCK_DGRAM, 0);
    if (fd < 0)
        return failed("socket");
    if (connect(fd, (struct sockaddr *)&a, alen) < 0)
        return failed("connect");
    fill(out, size);
    if (send(fd, out, size, 0) != (ssize_t)size)
        return failed("send");
    ssize_t n = recv(fd, in, DGRAM_MAX, 0);
    if (n < 0)
        return failed("recv");
    return back_whole(in, (size_t)n, size, addr);
}

static int send_ping(const char *addr, size_t size)
{
    struct sockaddr_storage a;
    socklen_t alen = peer_address(addr, 0, &a);
    if (!alen || size > DGRAM_MAX - 48)
        return usage();
    int v6 = a.ss_family == AF_INET6;
    /* ICMPv6's checksum is the kernel's on a raw socket of its own protocol. */
    int fd = socket(a.ss_family, SOCK_RAW, v6 ? IPPROTO_ICMPV6 : IPPROTO_ICMP);
    if (fd < 0)
        return failed("socket");
    out[0] = v6 ? ICMP6_ECHO_REQUEST : ICMP_ECHO_REQUEST;
    out[1] = 0;
    out[2] = out[3] = 0;
    out[4] = ECHO_ID >> 8;
    out[5] = ECHO_ID & 0xff;
    out[6] = 0;
    out[7] = 1;
    fill(out + ECHO_HDR, size);
    if (!v6) {
        unsigned short sum = icmp_sum(out, ECHO_HDR + size);
        out[2] = (unsigned char)(sum >> 8);
        out[3] = (unsigned char)sum;
    }
    if (sendto(fd, out, ECHO_HDR + size, 0, (struct sockaddr *)&a, alen) != (ssize_t)(ECHO_HDR + size))
        return failed("sendto");
    for (;;) {
        ssize_t n = recv(fd, in, sizeof in, 0);
        if (n < 0)
            return failed("recv");
        /* An IPv4 raw socket reads the IP header too; an IPv6 one does not. */
        size_t at = v6 ? 0 : (size_t)(in[0] & 15) * 4;
        if ((size_t)n < at + ECHO_HDR)
            continue;
        const unsigned char *m = in + at;
        if (m[0] != (v6 ? ICMP6_ECHO_REPLY : ICMP_ECHO_REPLY) || m[4] != (ECHO_ID >> 8) || m[5] != (ECHO_ID & 0xff))
            continue;
        return back_whole(m + ECHO_HDR, (size_t)n - at - ECHO_HDR, size, addr);
    }
}

int main(int argc, char **argv)
{
    if (argc == 5 && !strcmp(argv[1], "send"))
        return send_udp(argv[2], atoi(argv[3]), (size_t)atol(argv[4]));
    if (argc == 4 && !strcmp(argv[1], "ping"))
        return send_ping(argv[2], (size_t)atol(argv[3]));
    if (argc == 4 && !strcmp(argv[1], "-6"))
        return echo(1, atoi(argv[2]), atoi(argv[3]));
    if (argc == 3)
        return echo(0, atoi(argv[1]), atoi(argv[2]));
    return usage();
}
