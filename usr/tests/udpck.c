/* /bin/udpck: UDP and UDP-Lite sockets over lo in the booted system. Each check runs in a
 * child of its own: a datagram exchange between two processes, corking several writes into
 * one datagram, the segment-size and receive-aggregation options, UDP-Lite coverage on the
 * wire, port sharing spreading datagrams over a group, an unbound port answering with
 * "connection refused" on a connected socket, zero-copy sends reported on the error queue, and receive software stamps;
 * over ::1, an exchange with the IPv6 source, corking and UDP-Lite coverage on IPv6 sockets,
 * and sends to a destination of family AF_UNSPEC on UDP and UDP-Lite sockets.
 * With "--hold PORT" it only holds a socket bound to PORT for three seconds. */
#define _GNU_SOURCE
#include "usrlib.h"

#include <varnu/errqueue.h>
#include <varnu/net_tstamp.h>

#include <arpa/inet.h>
#include <errno.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <varnu/udp.h>

#define LOOPBACK 0x7f000001u
#define SHARE_PORT_OPT 15 /* SO_SHARE_PORT */
#define SO_ZERO_COPY 60
#define SO_STAMPING_OPT 37 /* SO_STAMPING_FLAGS_OLD */

static struct sockaddr_in lo_addr(unsigned short port)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(LOOPBACK);
    return a;
}

/* A datagram socket of `protocol` bound to 127.0.0.1:`port` (0: any port); -1 on failure. */
static int bound_socket(int protocol, unsigned short port)
{
    int s = socket(AF_INET, SOCK_DGRAM, protocol);
    if (s < 0)
        return -1;
    struct sockaddr_in a = lo_addr(port);
    if (bind(s, (struct sockaddr *)&a, sizeof(a))) {
        close(s);
        return -1;
    }
    return s;
}

static unsigned short local_port(int s)
{
    struct sockaddr_in a;
    socklen_t len = sizeof(a);
    if (getsockname(s, (struct sockaddr *)&a, &len))
        return 0;
    return ntohs(a.sin_port);
}

/* Waits up to two seconds for a datagram. */
static int readable(int s)
{
    struct pollfd p = {s, POLLIN, 0};
    return poll(&p, 1, 2000) == 1;
}

static const char *check_exchange_between_processes(void)
{
    int server = bound_socket(0, 0);
    if (server < 0)
        return usr_fail("socket/bind: %s", strerror(errno));
    unsigned short port = local_port(server);
    pid_t pid = fork();
    if (pid == 0) {
        int c = bound_socket(0, 0);
        struct sockaddr_in to = lo_addr(port);
        char buf[64];
        if (c < 0 || sendto(c, "ping", 4, 0, (struct sockaddr *)&to, sizeof(to)) != 4 || !readable(c) ||
            recv(c, buf, sizeof(buf), 0) != 4 || memcmp(buf, "pong", 4))
            _exit(1);
        _exit(0);
    }
    char buf[64];
    struct sockaddr_in from;
    socklen_t flen = sizeof(from);
    if (!readable(server))
        return usr_fail("nothing arrived");
    ssize_t n = recvfrom(server, buf, sizeof(buf), 0, (struct sockaddr *)&from, &flen);
    if (n != 4 || memcmp(buf, "ping", 4))
        return usr_fail("recvfrom gave %zd", n);
    if (from.sin_addr.s_addr != htonl(LOOPBACK) || flen != sizeof(from))
        return usr_fail("source %08x", ntohl(from.sin_addr.s_addr));
    if (sendto(server, "pong", 4, 0, (struct sockaddr *)&from, flen) != 4)
        return usr_fail("reply: %s", strerror(errno));
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? NULL : usr_fail("the other process saw no reply");
}

static const char *check_cork_joins_writes(void)
{
    int r = bound_socket(0, 0), s = bound_socket(0, 0);
    if (r < 0 || s < 0)
        return usr_fail("sockets: %s", strerror(errno));
    struct sockaddr_in to = lo_addr(local_port(r));
    if (connect(s, (struct sockaddr *)&to, sizeof(to)))
        return usr_fail("connect: %s", strerror(errno));
    int one = 1, zero = 0, v = 0;
    socklen_t vl = sizeof(v);
    if (setsockopt(s, SOL_UDP, UDP_OPT_CORK, &one, sizeof(one)) || getsockopt(s, SOL_UDP, UDP_OPT_CORK, &v, &vl) ||
        v != 1)
        return usr_fail("cork option: %s", strerror(errno));
    if (send(s, "abc", 3, 0) != 3 || send(s, "def", 3, 0) != 3)
        return usr_fail("corked send: %s", strerror(errno));
    struct pollfd p = {r, POLLIN, 0};
    if (poll(&p, 1, 100) != 0)
        return usr_fail("a corked write left early");
    if (setsockopt(s, SOL_UDP, UDP_OPT_CORK, &zero, sizeof(zero)))
        return usr_fail("uncork: %s", strerror(errno));
    char buf[16];
    if (!readable(r) || recv(r, buf, sizeof(buf), 0) != 6 || memcmp(buf, "abcdef", 6))
        return usr_fail("the corked datagram is not one of six bytes");
    /* MSG_MORE does the same for one write. */
    if (send(s, "12", 2, MSG_MORE) != 2 || send(s, "34", 2, 0) != 2)
        return usr_fail("MSG_MORE send: %s", strerror(errno));
    if (!readable(r) || recv(r, buf, sizeof(buf), 0) != 4 || memcmp(buf, "1234", 4))
        return usr_fail("MSG_MORE did not join the writes");
    return NULL;
}

/* A socket of the IPv6 family and `protocol` bound to [::1]:0, its address in *a. */
static int bound6(int protocol, struct sockaddr_in6 *a)
{
    int s = socket(AF_INET6, SOCK_DGRAM, protocol);
    memset(a, 0, sizeof(*a));
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    socklen_t len = sizeof(*a);
    if (s < 0 || bind(s, (struct sockaddr *)a, sizeof(*a)) || getsockname(s, (struct sockaddr *)a, &len)) {
        if (s >= 0)
            close(s);
        return -1;
    }
    return s;
}

static const char *check_ipv6_exchange_and_cork(void)
{
    struct sockaddr_in6 ra, sa, from;
    int r = bound6(0, &ra), s = bound6(0, &sa);
    if (r < 0 || s < 0)
        return usr_fail("IPv6 sockets: %s", strerror(errno));
    char buf[16];
    socklen_t fl = sizeof(from);
    if (sendto(s, "ping", 4, 0, (struct sockaddr *)&ra, sizeof(ra)) != 4 || !readable(r) ||
        recvfrom(r, buf, sizeof(buf), 0, (struct sockaddr *)&from, &fl) != 4 || memcmp(buf, "ping", 4))
        return usr_fail("no datagram over ::1: %s", strerror(errno));
    if (fl != sizeof(from) || from.sin6_family != AF_INET6 || from.sin6_port != sa.sin6_port ||
        memcmp(&from.sin6_addr, &in6addr_loopback, 16))
        return usr_fail("the source is not the sender's [::1] and port");
    if (connect(s, (struct sockaddr *)&ra, sizeof(ra)))
        return usr_fail("connect: %s", strerror(errno));
    int one = 1, zero = 0;
    if (setsockopt(s, SOL_UDP, UDP_OPT_CORK, &one, sizeof(one)) || send(s, "abc", 3, 0) != 3 ||
        send(s, "def", 3, 0) != 3)
        return usr_fail("corked sends: %s", strerror(errno));
    struct pollfd p = {r, POLLIN, 0};
    if (poll(&p, 1, 100) != 0)
        return usr_fail("a corked write left early");
    if (setsockopt(s, SOL_UDP, UDP_OPT_CORK, &zero, sizeof(zero)) || !readable(r) ||
        recv(r, buf, sizeof(buf), 0) != 6 || memcmp(buf, "abcdef", 6))
        return usr_fail("the corked datagram is not one of six bytes");
    if (send(s, "12", 2, MSG_MORE) != 2 || send(s, "34", 2, 0) != 2 || !readable(r) ||
        recv(r, buf, sizeof(buf), 0) != 4 || memcmp(buf, "1234", 4))
        return usr_fail("MSG_MORE did not join the writes");
    close(r);
    close(s);
    return NULL;
}

static const char *check_ipv6_lite_coverage(void)
{
    struct sockaddr_in6 ra, sa;
    int r = bound6(IPPROTO_UDPLITE, &ra), s = bound6(IPPROTO_UDPLITE, &sa);
    if (r < 0 || s < 0)
        return usr_fail("IPv6 UDP-Lite sockets: %s", strerror(errno));
    int v = 20;
    if (setsockopt(s, SOL_UDPLITE, UDPLITE_OPT_SEND_COVERAGE, &v, sizeof(v)) ||
        setsockopt(r, SOL_UDPLITE, UDPLITE_OPT_RECV_COVERAGE, &v, sizeof(v)))
        return usr_fail("coverage 20: %s", strerror(errno));
    char msg[100], buf[200];
    memset(msg, 'q', sizeof(msg));
    if (sendto(s, msg, sizeof(msg), 0, (struct sockaddr *)&ra, sizeof(ra)) != (ssize_t)sizeof(msg) ||
        !readable(r) || recv(r, buf, sizeof(buf), 0) != (ssize_t)sizeof(msg))
        return usr_fail("a datagram covered for 20 bytes did not arrive over ::1");
    /* A receiver that wants more coverage than the sender gives drops the datagram. */
    v = 40;
    if (setsockopt(r, SOL_UDPLITE, UDPLITE_OPT_RECV_COVERAGE, &v, sizeof(v)))
        return usr_fail("coverage 40: %s", strerror(errno));
    struct pollfd p = {r, POLLIN, 0};
    if (sendto(s, msg, sizeof(msg), 0, (struct sockaddr *)&ra, sizeof(ra)) != (ssize_t)sizeof(msg) ||
        poll(&p, 1, 200) != 0)
        return usr_fail("a datagram covered for 20 bytes reached a socket that wants 40");
    close(r);
    close(s);
    return NULL;
}

/* A destination of family AF_UNSPEC names no address: refused on an unconnected socket as a
 * send without one is, sent to the peer of a connected one, and added to a corked datagram. */
static const char *check_ipv6_unspecified_destination(void)
{
    static const int protocols[] = {0, IPPROTO_UDPLITE};
    for (size_t i = 0; i < sizeof protocols / sizeof protocols[0]; i++) {
        const char *what = protocols[i] ? "UDP-Lite" : "UDP";
        struct sockaddr_in6 ra, sa, unspec;
        int r = bound6(protocols[i], &ra), s = bound6(protocols[i], &sa);
        if (r < 0 || s < 0)
            return usr_fail("%s sockets: %s", what, strerror(errno));
        unspec = ra;
        unspec.sin6_family = AF_UNSPEC;
        if (sendto(s, "lost", 4, 0, (struct sockaddr *)&unspec, sizeof unspec) >= 0 || errno != EDESTADDRREQ)
            return usr_fail("%s: unconnected send to AF_UNSPEC: %s", what, strerror(errno));
        if (connect(s, (struct sockaddr *)&ra, sizeof ra))
            return usr_fail("%s: connect: %s", what, strerror(errno));
        char buf[16];
        if (sendto(s, "peer", 4, 0, (struct sockaddr *)&unspec, sizeof unspec) != 4 || !readable(r) ||
            recv(r, buf, sizeof buf, 0) != 4 || memcmp(buf, "peer", 4))
            return usr_fail("%s: a connected send to AF_UNSPEC did not reach the peer: %s", what, strerror(errno));
        if (send(s, "ab", 2, MSG_MORE) != 2 ||
            sendto(s, "cd", 2, 0, (struct sockaddr *)&unspec, sizeof unspec) != 2 || !readable(r) ||
            recv(r, buf, sizeof buf, 0) != 4 || memcmp(buf, "abcd", 4))
            return usr_fail("%s: a send to AF_UNSPEC did not end the corked datagram: %s", what, strerror(errno));
        close(r);
        close(s);
    }
    return NULL;
}

static const char *check_segment_and_gro_options(void)
{
    int s = bound_socket(0, 0);
    if (s < 0)
        return usr_fail("socket: %s", strerror(errno));
    int v = 1400, got = 0;
    socklen_t gl = sizeof(got);
    if (setsockopt(s, SOL_UDP, UDP_OPT_SEGMENT, &v, sizeof(v)) || getsockopt(s, SOL_UDP, UDP_OPT_SEGMENT, &got, &gl) ||
        got != 1400)
        return usr_fail("segment size: %s, %d", strerror(errno), got);
    v = 65536;
    if (setsockopt(s, SOL_UDP, UDP_OPT_SEGMENT, &v, sizeof(v)) == 0 || errno != EINVAL)
        return usr_fail("segment size 65536 taken");
    v = 1;
    gl = sizeof(got);
    if (setsockopt(s, SOL_UDP, UDP_OPT_GRO, &v, sizeof(v)) || getsockopt(s, SOL_UDP, UDP_OPT_GRO, &got, &gl) ||
        got != 1)
        return usr_fail("receive aggregation: %s", strerror(errno));
    /* 64 segments of 1000 bytes are one send; 64001 bytes are too many. */
    int r = bound_socket(0, 0);
    struct sockaddr_in to = lo_addr(local_port(r));
    static char big[64001];
    v = 1000;
    if (setsockopt(s, SOL_UDP, UDP_OPT_SEGMENT, &v, sizeof(v)))
        return usr_fail("segment size 1000: %s", strerror(errno));
    if (sendto(s, big, 64001, 0, (struct sockaddr *)&to, sizeof(to)) != -1 || errno != EINVAL)
        return usr_fail("65 segments were sent");
    return NULL;
}

static const char *check_lite_coverage(void)
{
    int r = bound_socket(IPPROTO_UDPLITE, 0), s = bound_socket(IPPROTO_UDPLITE, 0);
    if (r < 0 || s < 0)
        return usr_fail("UDP-Lite sockets: %s", strerror(errno));
    int v = 1, got = 0;
    socklen_t gl = sizeof(got);
    if (setsockopt(s, SOL_UDPLITE, UDPLITE_OPT_SEND_COVERAGE, &v, sizeof(v)) ||
        getsockopt(s, SOL_UDPLITE, UDPLITE_OPT_SEND_COVERAGE, &got, &gl) || got != 8)
        return usr_fail("coverage 1 should read 8, got %d", got);
    v = 20;
    if (setsockopt(s, SOL_UDPLITE, UDPLITE_OPT_SEND_COVERAGE, &v, sizeof(v)) ||
        setsockopt(r, SOL_UDPLITE, UDPLITE_OPT_RECV_COVERAGE, &v, sizeof(v)))
        return usr_fail("coverage 20: %s", strerror(errno));
    struct sockaddr_in to = lo_addr(local_port(r));
    char msg[100], buf[200];
    memset(msg, 'q', sizeof(msg));
    if (sendto(s, msg, sizeof(msg), 0, (struct sockaddr *)&to, sizeof(to)) != (ssize_t)sizeof(msg))
        return usr_fail("send: %s", strerror(errno));
    if (!readable(r) || recv(r, buf, sizeof(buf), 0) != (ssize_t)sizeof(msg))
        return usr_fail("a datagram covered for 20 bytes did not arrive");
    int plain = socket(AF_INET, SOCK_DGRAM, 0);
    if (setsockopt(plain, SOL_UDPLITE, UDPLITE_OPT_SEND_COVERAGE, &v, sizeof(v)) == 0 || errno != ENOPROTOOPT)
        return usr_fail("a UDP socket took a UDP-Lite option");
    return NULL;
}

static const char *check_share_port_spreads(void)
{
    int one = 1, group[2];
    unsigned short port = 0;
    for (int i = 0; i < 2; i++) {
        group[i] = socket(AF_INET, SOCK_DGRAM, 0);
        if (group[i] < 0 || setsockopt(group[i], SOL_SOCKET, SHARE_PORT_OPT, &one, sizeof(one)))
            return usr_fail("port sharing: %s", strerror(errno));
        struct sockaddr_in a = lo_addr(port);
        if (bind(group[i], (struct sockaddr *)&a, sizeof(a)))
            return usr_fail("bind %d: %s", i, strerror(errno));
        port = local_port(group[i]);
    }
    int outsider = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = lo_addr(port);
    if (bind(outsider, (struct sockaddr *)&a, sizeof(a)) == 0 || errno != EADDRINUSE)
        return usr_fail("a socket without port sharing took the port");
    /* Datagrams from many source ports reach both members. */
    int counts[2] = {0, 0};
    for (int i = 0; i < 32; i++) {
        int s = bound_socket(0, 0);
        if (s < 0 || sendto(s, "x", 1, 0, (struct sockaddr *)&a, sizeof(a)) != 1)
            return usr_fail("send %d: %s", i, strerror(errno));
        close(s);
    }
    char c;
    for (int m = 0; m < 2; m++)
        while (recv(group[m], &c, 1, MSG_DONTWAIT) == 1)
            counts[m]++;
    if (counts[0] + counts[1] != 32 || !counts[0] || !counts[1])
        return usr_fail("the group got %d and %d of 32", counts[0], counts[1]);
    return NULL;
}

static const char *check_refused_port(void)
{
    int s = bound_socket(0, 0), gone = bound_socket(0, 0);
    unsigned short port = local_port(gone);
    close(gone);
    struct sockaddr_in to = lo_addr(port);
    if (connect(s, (struct sockaddr *)&to, sizeof(to)) || send(s, "x", 1, 0) != 1)
        return usr_fail("send: %s", strerror(errno));
    struct pollfd p = {s, POLLIN, 0};
    poll(&p, 1, 2000);
    char c;
    if (recv(s, &c, 1, MSG_DONTWAIT) != -1 || errno != ECONNREFUSED)
        return usr_fail("no connection refused: %s", strerror(errno));
    return NULL;
}

/* MSG_ZEROCOPY sends with SO_ZERO_COPY: the receiver gets the bytes, and each send is
 * reported on the sender's error queue once its buffer is gone, numbered from 0. Over lo the
 * receiver gets copies of the sender's pages, and the report says so. */
static const char *check_zero_copy_send(void)
{
    int rx = bound_socket(0, 0), tx = bound_socket(0, 0), one = 1;
    struct sockaddr_in to = lo_addr(local_port(rx));
    if (rx < 0 || tx < 0 || setsockopt(tx, SOL_SOCKET, SO_ZERO_COPY, &one, sizeof(one)))
        return usr_fail("sockets: %s", strerror(errno));
    static char data[6000], got[6000];
    for (unsigned i = 0; i < sizeof(data); i++)
        data[i] = (char)(i * 13 + 1);
    for (unsigned k = 0; k < 2; k++) {
        size_t len = k ? 5000 : 1200;
        if (sendto(tx, data, len, MSG_ZEROCOPY, (struct sockaddr *)&to, sizeof(to)) != (ssize_t)len)
            return usr_fail("send %u: %s", k, strerror(errno));
        if (!readable(rx) || recv(rx, got, sizeof(got), 0) != (ssize_t)len || memcmp(got, data, len))
            return usr_fail("the receiver did not get send %u whole", k);
        unsigned lo = 99, hi = 99;
        int code = usr_zerocopy_notice(tx, &lo, &hi);
        if (code != EXTERR_CODE_ZC_COPIED || lo != k || hi != k)
            return usr_fail("notice of send %u: code %d, range %u..%u", k, code, lo, hi);
    }
    /* Without the option the flag is ignored and nothing is reported. */
    int plain = bound_socket(0, 0);
    if (sendto(plain, data, 100, MSG_ZEROCOPY, (struct sockaddr *)&to, sizeof(to)) != 100 || !readable(rx) ||
        recv(rx, got, sizeof(got), 0) != 100)
        return usr_fail("a send with the flag but not the option: %s", strerror(errno));
    struct pollfd p = {plain, 0, 0};
    if (poll(&p, 1, 200) != 0)
        return usr_fail("a socket without the option got a notice");
    return NULL;
}

/* A socket that asks for receive software stamps (SO_STAMPING_FLAGS_OLD with RX_SOFTWARE and
 * SOFTWARE) reads each datagram with the time it arrived, taken between the send and the read. */
static const char *check_receive_software_stamp(void)
{
    int rx = bound_socket(0, 0), tx = bound_socket(0, 0);
    unsigned flags = SO_STAMP_RX_SOFTWARE | SO_STAMP_SOFTWARE;
    if (rx < 0 || tx < 0 || setsockopt(rx, SOL_SOCKET, SO_STAMPING_OPT, &flags, sizeof(flags)))
        return usr_fail("sockets: %s", strerror(errno));
    struct sockaddr_in to = lo_addr(local_port(rx));
    struct timespec before, after;
    clock_gettime(CLOCK_REALTIME, &before);
    if (sendto(tx, "stamp", 5, 0, (struct sockaddr *)&to, sizeof(to)) != 5 || !readable(rx))
        return usr_fail("send: %s", strerror(errno));
    clock_gettime(CLOCK_REALTIME, &after);
    char buf[16];
    union {
        struct cmsghdr h;
        char room[128];
    } ctl;
    struct iovec iov = {buf, sizeof(buf)};
    struct msghdr m;
    memset(&m, 0, sizeof(m));
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = &ctl;
    m.msg_controllen = sizeof(ctl);
    if (recvmsg(rx, &m, 0) != 5)
        return usr_fail("recvmsg: %s", strerror(errno));
    for (size_t at = 0; at + sizeof(struct cmsghdr) <= m.msg_controllen;) {
        struct cmsghdr *c = (struct cmsghdr *)(ctl.room + at);
        if (c->cmsg_len < sizeof(struct cmsghdr))
            break;
        at += CMSG_ALIGN(c->cmsg_len);
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_STAMPING_OPT || c->cmsg_len < CMSG_LEN(24))
            continue;
        int times[6]; /* three 32-bit (seconds, nanoseconds) pairs, the software one first */
        memcpy(times, CMSG_DATA(c), sizeof(times));
        if (times[0] < (int)before.tv_sec || times[0] > (int)after.tv_sec)
            return usr_fail("stamp %d.%09d outside %lld..%lld", times[0], times[1], (long long)before.tv_sec,
                            (long long)after.tv_sec);
        return NULL;
    }
    return usr_fail("no software stamp came with the datagram");
}

/* A route entry for 10.250.77.0/24 on lo, or for the host 10.250.77.1 refused (RTF_REJECT). */
static void route_entry(struct rtentry *rt, int reject)
{
    memset(rt, 0, sizeof(*rt));
    struct sockaddr_in *dst = (struct sockaddr_in *)&rt->rt_dst, *mask = (struct sockaddr_in *)&rt->rt_genmask;
    dst->sin_family = mask->sin_family = AF_INET;
    dst->sin_addr.s_addr = htonl(reject ? 0x0afa4d01 : 0x0afa4d00);
    mask->sin_addr.s_addr = htonl(reject ? 0xffffffff : 0xffffff00);
    rt->rt_flags = RTF_UP | (reject ? RTF_HOST | RTF_REJECT : 0);
    rt->rt_dev = (char *)"lo";
}

/* An unconnected sender's datagrams follow the table from one send to the next: after a run of
 * sends to one destination, a refusing route added for it, or the route it used removed, holds
 * for the very next send. */
static const char *check_unconnected_sends_follow_route_changes(void)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0), ctl = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0 || ctl < 0)
        return usr_fail("sockets: %s", strerror(errno));
    struct rtentry net, host;
    route_entry(&net, 0);
    route_entry(&host, 1);
    if (ioctl(ctl, SIOCADDRT, &net))
        return usr_fail("adding the route: %s", strerror(errno));
    struct sockaddr_in to = lo_addr(9);
    to.sin_addr.s_addr = htonl(0x0afa4d01);
    const char *bad = NULL;
    for (int i = 0; i < 3 && !bad; i++)
        if (sendto(s, "x", 1, 0, (struct sockaddr *)&to, sizeof(to)) != 1)
            bad = usr_fail("send %d over the route: %s", i, strerror(errno));
    if (!bad && ioctl(ctl, SIOCADDRT, &host))
        bad = usr_fail("adding the refusing route: %s", strerror(errno));
    if (!bad && (sendto(s, "x", 1, 0, (struct sockaddr *)&to, sizeof(to)) != -1 || errno != EHOSTUNREACH))
        bad = usr_fail("a send under the refusing route: %s", strerror(errno));
    if (!bad && ioctl(ctl, SIOCDELRT, &host))
        bad = usr_fail("removing the refusing route: %s", strerror(errno));
    for (int i = 0; i < 2 && !bad; i++)
        if (sendto(s, "x", 1, 0, (struct sockaddr *)&to, sizeof(to)) != 1)
            bad = usr_fail("send %d after the refusing route went: %s", i, strerror(errno));
    if (ioctl(ctl, SIOCDELRT, &net) && !bad)
        bad = usr_fail("removing the route: %s", strerror(errno));
    if (!bad && (sendto(s, "x", 1, 0, (struct sockaddr *)&to, sizeof(to)) != -1 || errno != ENETUNREACH))
        bad = usr_fail("a send without the route: %s", strerror(errno));
    close(s);
    close(ctl);
    return bad;
}

int main(int argc, char **argv)
{
    /* --hold PORT: a socket bound to PORT for three seconds, for the /proc listing. */
    if (argc == 3 && !strcmp(argv[1], "--hold")) {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a = lo_addr((unsigned short)atoi(argv[2]));
        a.sin_addr.s_addr = 0;
        if (s < 0 || bind(s, (struct sockaddr *)&a, sizeof(a)))
            return 1;
        sleep(3);
        return 0;
    }
    /* --send-hold ADDR: one datagram to ADDR port 9 from an unconnected socket, then thirty
     * seconds with that socket open (the route it took is the socket's to keep). */
    if (argc == 3 && !strcmp(argv[1], "--send-hold")) {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a = lo_addr(9);
        if (s < 0 || inet_pton(AF_INET, argv[2], &a.sin_addr) != 1)
            return 1;
        (void)sendto(s, "x", 1, 0, (struct sockaddr *)&a, sizeof(a));
        sleep(30);
        return 0;
    }
    static const struct usr_check checks[] = {
        {"a datagram exchange between two processes", check_exchange_between_processes},
        {"corked writes make one datagram", check_cork_joins_writes},
        {"segment size and receive aggregation options", check_segment_and_gro_options},
        {"UDP-Lite coverage", check_lite_coverage},
        {"port sharing spreads datagrams over its group", check_share_port_spreads},
        {"an unbound port refuses a connected socket", check_refused_port},
        {"zero-copy sends are reported when done", check_zero_copy_send},
        {"a datagram carries its receive software stamp", check_receive_software_stamp},
        {"over ::1: an exchange, corked writes and MSG_MORE", check_ipv6_exchange_and_cork},
        {"over ::1: UDP-Lite coverage", check_ipv6_lite_coverage},
        {"over ::1: a destination of family AF_UNSPEC", check_ipv6_unspecified_destination},
        {"unconnected sends follow route changes", check_unconnected_sends_follow_route_changes},
    };
    return usr_run_and_report(checks, sizeof(checks) / sizeof(checks[0]), "udpck") ? 1 : 0;
}
