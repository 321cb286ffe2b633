/* /bin/ra6send: sends router advertisements to all nodes of one link over a raw ICMPv6 socket.
 *
 * ra6send IFINDEX SOURCE MAC PREFIX/LEN VALID PREFERRED ROUTER-LIFETIME [COUNT [INTERVAL]]
 *
 * SOURCE is the router's link-local address on the link and MAC its hardware address (the
 * source link-layer option). The one prefix-information option is on-link and autonomous
 * with the valid and preferred lifetimes given (seconds). The packet carries its own IPv6
 * header (hop limit 255, as neighbour discovery requires) and checksum. COUNT advertisements
 * (1) go INTERVAL seconds apart (1). Prints "ra6send: sent N" and exits 0, or a reason and 1. */
#include "usrlib.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define LEVEL_IPV6 41
#define OPT_HDRINCL 36
#define ICMP6_ROUTER_ADVERT 134
#define OPT_SOURCE_LLADDR 1
#define OPT_PREFIX_INFO 3
#define PREFIX_ONLINK 0x80
#define PREFIX_AUTONOMOUS 0x40

#define RA_LEN 16
#define SLLAO_LEN 8
#define PIO_LEN 32
#define ICMP_LEN (RA_LEN + SLLAO_LEN + PIO_LEN)

static void put32(unsigned char *p, unsigned long v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

/* The ICMPv6 checksum over the pseudo-header (addresses, length, next header 58). */
static unsigned short icmp6_sum(const unsigned char *src, const unsigned char *dst, const unsigned char *m,
                                unsigned len)
{
    unsigned long s = 0;
    for (int i = 0; i < 16; i += 2)
        s += (unsigned)src[i] << 8 | src[i + 1];
    for (int i = 0; i < 16; i += 2)
        s += (unsigned)dst[i] << 8 | dst[i + 1];
    s += len;
    s += IPPROTO_ICMPV6;
    for (unsigned i = 0; i + 1 < len; i += 2)
        s += (unsigned)m[i] << 8 | m[i + 1];
    if (len & 1)
        s += (unsigned)m[len - 1] << 8;
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (unsigned short)~s;
}

static int parse_mac(const char *text, unsigned char *mac)
{
    unsigned v[6];
    if (sscanf(text, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
        return -1;
    for (int i = 0; i < 6; i++) {
        if (v[i] > 255)
            return -1;
        mac[i] = (unsigned char)v[i];
    }
    return 0;
}

static int usage(void)
{
    fprintf(stderr, "usage: ra6send IFINDEX SOURCE MAC PREFIX/LEN VALID PREFERRED ROUTER-LIFETIME [COUNT [INTERVAL]]\n");
    return 1;
}

int main(int argc, char **argv)
{
    if (argc < 8 || argc > 10)
        return usage();
    const unsigned ifindex = (unsigned)strtoul(argv[1], NULL, 10);
    struct in6_addr src, dst, prefix;
    unsigned char mac[6];
    char pfx_text[64];
    const char *slash = strchr(argv[4], '/');
    if (!ifindex || inet_pton(AF_INET6, argv[2], &src) != 1 || parse_mac(argv[3], mac) || !slash ||
        (size_t)(slash - argv[4]) >= sizeof pfx_text)
        return usage();
    memcpy(pfx_text, argv[4], (size_t)(slash - argv[4]));
    pfx_text[slash - argv[4]] = 0;
    const unsigned plen = (unsigned)strtoul(slash + 1, NULL, 10);
    if (inet_pton(AF_INET6, pfx_text, &prefix) != 1 || plen > 128)
        return usage();
    const unsigned long valid = strtoul(argv[5], NULL, 0);
    const unsigned long preferred = strtoul(argv[6], NULL, 0);
    const unsigned long router_lifetime = strtoul(argv[7], NULL, 0);
    const int count = argc > 8 ? atoi(argv[8]) : 1;
    const int interval = argc > 9 ? atoi(argv[9]) : 1;
    if (router_lifetime > 0xffff || count < 1)
        return usage();
    inet_pton(AF_INET6, "ff02::1", &dst);

    unsigned char pkt[40 + ICMP_LEN];
    memset(pkt, 0, sizeof pkt);
    /* The fixed header: version 6, payload length, next header 58, hop limit 255. */
    pkt[0] = 0x60;
    pkt[4] = 0;
    pkt[5] = ICMP_LEN;
    pkt[6] = IPPROTO_ICMPV6;
    pkt[7] = 255;
    memcpy(pkt + 8, &src, 16);
    memcpy(pkt + 24, &dst, 16);
    unsigned char *m = pkt + 40;
    m[0] = ICMP6_ROUTER_ADVERT;
    m[4] = 64; /* current hop limit */
    m[6] = (unsigned char)(router_lifetime >> 8);
    m[7] = (unsigned char)router_lifetime;
    /* reachable time and retransmit timer 0: unspecified */
    unsigned char *o = m + RA_LEN;
    o[0] = OPT_SOURCE_LLADDR;
    o[1] = 1;
    memcpy(o + 2, mac, 6);
    o += SLLAO_LEN;
    o[0] = OPT_PREFIX_INFO;
    o[1] = 4;
    o[2] = (unsigned char)plen;
    o[3] = PREFIX_ONLINK | PREFIX_AUTONOMOUS;
    put32(o + 4, valid);
    put32(o + 8, preferred);
    memcpy(o + 16, &prefix, 16);
    const unsigned short sum = icmp6_sum(pkt + 8, pkt + 24, m, ICMP_LEN);
    m[2] = (unsigned char)(sum >> 8);
    m[3] = (unsigned char)sum;

    int fd = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
    if (fd < 0) {
        perror("ra6send: socket");
        return 1;
    }
    int one = 1;
    if (setsockopt(fd, LEVEL_IPV6, OPT_HDRINCL, &one, sizeof one) < 0) {
        perror("ra6send: header included");
        return 1;
    }
    struct sockaddr_in6 to;
    memset(&to, 0, sizeof to);
    to.sin6_family = AF_INET6;
    to.sin6_addr = dst;
    to.sin6_scope_id = ifindex;
    int sent = 0;
    for (int i = 0; i < count; i++) {
        if (i)
            sleep((unsigned)interval);
        long n = sendto(fd, pkt, sizeof pkt, 0, (struct sockaddr *)&to, sizeof to);
        if (n != (long)sizeof pkt) {
            perror("ra6send: sendto");
            return 1;
        }
        sent++;
    }
    printf("ra6send: sent %d\n", sent);
    close(fd);
    return 0;
}
