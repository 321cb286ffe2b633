/* /bin/l2frame: Ethernet frames sent and watched by hand through packet sockets, for the
 * layer-2 checks (bridges, VLAN devices) that look at what leaves and arrives on each end.
 *
 *   l2frame send IFNAME DST SRC TYPE [LEN | hex HEX] [tag TPID VID PCP]...
 *       one frame of LEN payload bytes (default 46, pattern 0..255) with EtherType TYPE (hex)
 *       under the tags given outermost first, sent as it is (SOCK_RAW); prints "sent N".
 *       "hex HEX" gives the payload itself in place of the pattern: pairs of hex digits, no
 *       separators (an IP packet with its headers and checksums as they are to be sent).
 *   l2frame watch IFNAME MS [N] [data]
 *       frames arriving on IFNAME (every protocol) for MS milliseconds of the guest's clock
 *       (0: until SIGTERM or SIGINT; an idle guest's clock may leap, so a case that types its
 *       next command while watching uses 0 and ends the watch itself), or until N have come;
 *       one line each:
 *         "frame DST SRC [tag TPID VID PCP]... type TYPE len LEN"
 *       (a tag the device took off the frame is shown first, as it stood outermost), with
 *       "data" followed by a line "data HEX": the bytes after TYPE, in hex; then
 *       "watched N". Frames the host itself sent (outgoing) are left out.
 *
 * Addresses are written xx:xx:xx:xx:xx:xx; TPID and TYPE in hex. Exits 0, or 2 for a usage
 * or socket error (with the reason on standard error). */
#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <varnu/if_packet.h>

#include "usrlib.h"

#define ETH_ALL 0x0003
#define MAX_TAGS 4

static int usage(void)
{
    fprintf(stderr, "usage: l2frame send IFNAME DST SRC TYPE [LEN | hex HEX] [tag TPID VID PCP]...\n"
                    "       l2frame watch IFNAME MS [N] [data]\n");
    return 2;
}

static int parse_mac(const char *s, unsigned char *mac)
{
    unsigned v[6];
    char end;
    if (sscanf(s, "%x:%x:%x:%x:%x:%x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &end) != 6)
        return -1;
    for (int i = 0; i < 6; i++) {
        if (v[i] > 255)
            return -1;
        mac[i] = (unsigned char)v[i];
    }
    return 0;
}

/* Bytes of S (pairs of hex digits) into OUT of room MAX; their count, or -1 for a string
 * that is not whole pairs of hex digits or does not fit. */
static int parse_hex(const char *s, unsigned char *out, unsigned max)
{
    unsigned n = 0;
    for (; s[0]; s += 2) {
        int hi = usr_hex_digit(s[0]);
        int lo = s[1] ? usr_hex_digit(s[1]) : -1;
        if (hi < 0 || lo < 0 || n == max)
            return -1;
        out[n++] = (unsigned char)(hi << 4 | lo);
    }
    return (int)n;
}

static int open_on(const char *ifname, int *ifindex)
{
    *ifindex = (int)if_nametoindex(ifname);
    if (!*ifindex) {
        fprintf(stderr, "l2frame: no device %s\n", ifname);
        return -1;
    }
    int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_ALL));
    if (fd < 0) {
        perror("l2frame: socket");
        return -1;
    }
    struct sockaddr_ll sll;
    memset(&sll, 0, sizeof(sll));
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_ALL);
    sll.sll_ifindex = *ifindex;
    if (bind(fd, (struct sockaddr *)&sll, sizeof(sll)) < 0) {
        perror("l2frame: bind");
        close(fd);
        return -1;
    }
    return fd;
}

static int do_send(int argc, char **argv)
{
    unsigned char frame[1600];
    unsigned char dst[6], src[6];
    if (argc < 4 || parse_mac(argv[1], dst) || parse_mac(argv[2], src))
        return usage();
    unsigned type = (unsigned)strtoul(argv[3], NULL, 16);
    unsigned len = 46;
    const char *hex = NULL;
    int i = 4;
    if (i < argc && !strcmp(argv[i], "hex")) {
        if (i + 1 >= argc)
            return usage();
        hex = argv[i + 1];
        i += 2;
    } else if (i < argc && strcmp(argv[i], "tag")) {
        len = (unsigned)strtoul(argv[i++], NULL, 0);
    }
    memcpy(frame, dst, 6);
    memcpy(frame + 6, src, 6);
    unsigned off = 12;
    while (i < argc) {
        if (strcmp(argv[i], "tag") || i + 3 >= argc || off > 12 + 4 * (MAX_TAGS - 1))
            return usage();
        unsigned tpid = (unsigned)strtoul(argv[i + 1], NULL, 16);
        unsigned vid = (unsigned)strtoul(argv[i + 2], NULL, 0);
        unsigned pcp = (unsigned)strtoul(argv[i + 3], NULL, 0);
        unsigned tci = (pcp & 7) << 13 | (vid & 0xfff);
        frame[off++] = (unsigned char)(tpid >> 8);
        frame[off++] = (unsigned char)tpid;
        frame[off++] = (unsigned char)(tci >> 8);
        frame[off++] = (unsigned char)tci;
        i += 4;
    }
    frame[off++] = (unsigned char)(type >> 8);
    frame[off++] = (unsigned char)type;
    if (hex) {
        int n = parse_hex(hex, frame + off, (unsigned)(sizeof(frame) - off));
        if (n < 0) {
            fprintf(stderr, "l2frame: bad hex payload\n");
            return 2;
        }
        len = (unsigned)n;
    } else {
        if (len > sizeof(frame) - off)
            return usage();
        for (unsigned k = 0; k < len; k++)
            frame[off + k] = (unsigned char)k;
    }
    int ifindex;
    int fd = open_on(argv[0], &ifindex);
    if (fd < 0)
        return 2;
    ssize_t n = send(fd, frame, off + len, 0);
    if (n < 0) {
        perror("l2frame: send");
        return 2;
    }
    printf("sent %d\n", (int)n);
    return 0;
}

static volatile sig_atomic_t stop_watching;

static void on_stop(int sig)
{
    (void)sig;
    stop_watching = 1;
}

static long long now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void print_mac(const unsigned char *m)
{
    printf("%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
}

static int do_watch(int argc, char **argv)
{
    int data = argc > 2 && !strcmp(argv[argc - 1], "data");
    if (data)
        argc--;
    if (argc < 2)
        return usage();
    long long ms = strtoll(argv[1], NULL, 0);
    int limit = argc > 2 ? atoi(argv[2]) : 0;
    int ifindex;
    int fd = open_on(argv[0], &ifindex);
    if (fd < 0)
        return 2;
    int one = 1;
    if (setsockopt(fd, SOL_PACKET, PKTOPT_AUX_INFO, &one, sizeof(one)) < 0) {
        perror("l2frame: aux info");
        return 2;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    printf("watching %s\n", argv[0]);
    fflush(stdout);
    int count = 0;
    long long end = now_ms() + ms;
    for (;;) {
        long long left = ms ? end - now_ms() : -1;
        if ((ms && left <= 0) || (limit && count >= limit) || stop_watching)
            break;
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, ms ? (int)left : -1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        unsigned char buf[2048];
        char cbuf[256];
        struct sockaddr_ll from;
        struct iovec iov = {buf, sizeof(buf)};
        struct msghdr msg;
        memset(&msg, 0, sizeof(msg));
        msg.msg_name = &from;
        msg.msg_namelen = sizeof(from);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = cbuf;
        msg.msg_controllen = sizeof(cbuf);
        ssize_t n = recvmsg(fd, &msg, 0);
        if (n < 14)
            continue;
        if (from.sll_pkttype == PKT_TYPE_OUTGOING)
            continue;
        printf("frame ");
        print_mac(buf);
        printf(" ");
        print_mac(buf + 6);
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PKT_AUXDATA_TYPE)
                continue;
            struct pkt_auxdata aux;
            memcpy(&aux, CMSG_DATA(c), sizeof(aux));
            if (aux.status & FRAME_VLAN_PRESENT)
                printf(" tag %04x %u %u", (aux.status & FRAME_VLAN_PROTO_PRESENT) ? aux.vlan_tpid : 0x8100,
                       aux.vlan_tci & 0xfff, aux.vlan_tci >> 13);
        }
        unsigned off = 12;
        for (;;) {
            unsigned t = (unsigned)buf[off] << 8 | buf[off + 1];
            if ((t == 0x8100 || t == 0x88a8) && off + 6 <= (unsigned)n) {
                unsigned tci = (unsigned)buf[off + 2] << 8 | buf[off + 3];
                printf(" tag %04x %u %u", t, tci & 0xfff, tci >> 13);
                off += 4;
                continue;
            }
            printf(" type %04x len %d\n", t, (int)n);
            if (data) {
                printf("data ");
                for (unsigned k = off + 2; k < (unsigned)n; k++)
                    printf("%02x", buf[k]);
                printf("\n");
            }
            break;
        }
        fflush(stdout);
        count++;
    }
    printf("watched %d\n", count);
    return 0;
}

int main(int argc, char **argv)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc < 3)
        return usage();
    if (!strcmp(argv[1], "send"))
        return do_send(argc - 2, argv + 2);
    if (!strcmp(argv[1], "watch"))
        return do_watch(argc - 2, argv + 2);
    return usage();
}
