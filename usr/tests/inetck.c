/* /bin/inetck: IPv4 datagram sockets through the real calls, over the loopback device.
 *
 * The program brings "lo" up (its /sys/class/net flags; the kernel gives it 127.0.0.1) and
 * runs each check in a child of its own: IP_TOS set and read back (one byte for a one-byte
 * buffer, four for a larger one) and carried to a receiver that asked for it; IP_TTL set,
 * refused out of range, reset to the default 64 and carried to a receiver that asked for it;
 * packet information (IP_PKTINFO) received with the interface and both addresses, sent with
 * a packet-info control message and refused with a short one; and a port-unreachable error
 * read from the error queue of a socket with IP_RECVERR, with its extended error, the
 * offender and the peer's address. It prints one line per failure and
 * "inetck: all N checks passed" and exits with the failures. */
#define _GNU_SOURCE
#include "usrlib.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <varnu/errqueue.h>

#define LO_INDEX 1

static struct sockaddr_in lo_addr(unsigned short port)
{
    struct sockaddr_in s;
    memset(&s, 0, sizeof s);
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return s;
}

/* A UDP socket bound to 127.0.0.1 and an automatic port, with its address in *at. */
static int bound_udp(struct sockaddr_in *at)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_in s = lo_addr(0);
    socklen_t len = sizeof s;
    if (bind(fd, (struct sockaddr *)&s, sizeof s) || getsockname(fd, (struct sockaddr *)at, &len)) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Receives one datagram with its control messages into ctl (of ctl_len bytes): the bytes, or -1. */
static long recv_with_control(int fd, char *data, size_t len, char *ctl, size_t ctl_len, struct msghdr *mh)
{
    struct iovec iov = {data, len};
    memset(mh, 0, sizeof *mh);
    mh->msg_iov = &iov;
    mh->msg_iovlen = 1;
    mh->msg_control = ctl;
    mh->msg_controllen = ctl_len;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1)
        return -1;
    return recvmsg(fd, mh, MSG_DONTWAIT);
}

static struct cmsghdr *find_cmsg(struct msghdr *mh, int level, int type)
{
    unsigned char *p = mh->msg_control;
    size_t left = mh->msg_controllen;
    while (left >= sizeof(struct cmsghdr)) {
        struct cmsghdr *c = (struct cmsghdr *)p;
        if (c->cmsg_len < sizeof *c || c->cmsg_len > left)
            break;
        if (c->cmsg_level == level && c->cmsg_type == type)
            return c;
        size_t step = CMSG_ALIGN(c->cmsg_len);
        if (step >= left)
            break;
        p += step;
        left -= step;
    }
    return NULL;
}

static const char *check_tos(void)
{
    struct sockaddr_in at;
    int rx = bound_udp(&at);
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    if (rx < 0 || tx < 0)
        return usr_fail("sockets: %s", strerror(errno));
    int tos = 0x10, on = 1;
    if (setsockopt(tx, IPPROTO_IP, IP_TOS, &tos, sizeof tos) || setsockopt(rx, IPPROTO_IP, IP_RECVTOS, &on, sizeof on))
        return usr_fail("set: %s", strerror(errno));
    unsigned char b[8];
    memset(b, 0xee, sizeof b);
    socklen_t len = 1;
    if (getsockopt(tx, IPPROTO_IP, IP_TOS, b, &len) || len != 1 || b[0] != 0x10 || b[1] != 0xee)
        return usr_fail("one-byte get: len %u value %#x", (unsigned)len, b[0]);
    int got = 0;
    len = sizeof b;
    if (getsockopt(tx, IPPROTO_IP, IP_TOS, &got, &len) || len != 4 || got != 0x10)
        return usr_fail("get: len %u value %#x", (unsigned)len, got);
    if (sendto(tx, "t", 1, 0, (struct sockaddr *)&at, sizeof at) != 1)
        return usr_fail("send: %s", strerror(errno));
    char data[8], ctl[64];
    struct msghdr mh;
    if (recv_with_control(rx, data, sizeof data, ctl, sizeof ctl, &mh) != 1)
        return usr_fail("receive: %s", strerror(errno));
    struct cmsghdr *c = find_cmsg(&mh, IPPROTO_IP, IP_TOS);
    if (!c || c->cmsg_len != CMSG_LEN(1) || *CMSG_DATA(c) != 0x10)
        return usr_fail("no TOS message of one byte 0x10");
    return NULL;
}

static const char *check_ttl(void)
{
    struct sockaddr_in at;
    int rx = bound_udp(&at);
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    if (rx < 0 || tx < 0)
        return usr_fail("sockets: %s", strerror(errno));
    int v = 0, on = 1;
    socklen_t len = sizeof v;
    if (getsockopt(tx, IPPROTO_IP, IP_TTL, &v, &len) || v != 64)
        return usr_fail("default TTL %d", v);
    v = 256;
    if (setsockopt(tx, IPPROTO_IP, IP_TTL, &v, sizeof v) == 0 || errno != EINVAL)
        return usr_fail("TTL 256 accepted");
    v = 33;
    if (setsockopt(tx, IPPROTO_IP, IP_TTL, &v, sizeof v) || setsockopt(rx, IPPROTO_IP, IP_RECVTTL, &on, sizeof on))
        return usr_fail("set: %s", strerror(errno));
    if (sendto(tx, "t", 1, 0, (struct sockaddr *)&at, sizeof at) != 1)
        return usr_fail("send: %s", strerror(errno));
    char data[8], ctl[64];
    struct msghdr mh;
    if (recv_with_control(rx, data, sizeof data, ctl, sizeof ctl, &mh) != 1)
        return usr_fail("receive: %s", strerror(errno));
    struct cmsghdr *c = find_cmsg(&mh, IPPROTO_IP, IP_TTL);
    int ttl = 0;
    if (c)
        memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
    if (!c || ttl != 33)
        return usr_fail("received TTL %d", ttl);
    v = -1;
    len = sizeof v;
    if (setsockopt(tx, IPPROTO_IP, IP_TTL, &v, sizeof v) || getsockopt(tx, IPPROTO_IP, IP_TTL, &v, &len) || v != 64)
        return usr_fail("reset to the default: %d", v);
    return NULL;
}

static const char *check_pktinfo(void)
{
    struct sockaddr_in at;
    int rx = bound_udp(&at);
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    if (rx < 0 || tx < 0)
        return usr_fail("sockets: %s", strerror(errno));
    int on = 1;
    if (setsockopt(rx, IPPROTO_IP, IP_PKTINFO, &on, sizeof on))
        return usr_fail("set: %s", strerror(errno));

    /* Sent with a packet-info message naming lo and the source. */
    char sctl[CMSG_SPACE(sizeof(struct in_pktinfo))];
    memset(sctl, 0, sizeof sctl);
    struct iovec iov = {"p", 1};
    struct msghdr sm;
    memset(&sm, 0, sizeof sm);
    sm.msg_name = &at;
    sm.msg_namelen = sizeof at;
    sm.msg_iov = &iov;
    sm.msg_iovlen = 1;
    sm.msg_control = sctl;
    sm.msg_controllen = sizeof sctl;
    struct cmsghdr *sc = CMSG_FIRSTHDR(&sm);
    sc->cmsg_level = IPPROTO_IP;
    sc->cmsg_type = IP_PKTINFO;
    sc->cmsg_len = CMSG_LEN(sizeof(struct in_pktinfo));
    struct in_pktinfo out = {LO_INDEX, {htonl(INADDR_LOOPBACK)}, {0}};
    memcpy(CMSG_DATA(sc), &out, sizeof out);
    if (sendmsg(tx, &sm, 0) != 1)
        return usr_fail("send with packet info: %s", strerror(errno));

    char data[8], ctl[64];
    struct msghdr mh;
    if (recv_with_control(rx, data, sizeof data, ctl, sizeof ctl, &mh) != 1)
        return usr_fail("receive: %s", strerror(errno));
    struct cmsghdr *c = find_cmsg(&mh, IPPROTO_IP, IP_PKTINFO);
    if (!c || c->cmsg_len != CMSG_LEN(sizeof(struct in_pktinfo)))
        return usr_fail("no packet-info message");
    struct in_pktinfo in;
    memcpy(&in, CMSG_DATA(c), sizeof in);
    if (in.ipi_ifindex != LO_INDEX || in.ipi_spec_dst.s_addr != htonl(INADDR_LOOPBACK) ||
        in.ipi_addr.s_addr != htonl(INADDR_LOOPBACK))
        return usr_fail("packet info: index %d, local %#x, destination %#x", in.ipi_ifindex,
                        ntohl(in.ipi_spec_dst.s_addr), ntohl(in.ipi_addr.s_addr));

    /* A packet-info message of 20 bytes is refused. */
    sc->cmsg_len = CMSG_LEN(8);
    if (sendmsg(tx, &sm, 0) >= 0 || errno != EINVAL)
        return usr_fail("a short packet-info message was taken");
    return NULL;
}

static const char *check_recverr(void)
{
    /* A port nobody listens on: take one and let it go. */
    struct sockaddr_in dead;
    int gone = bound_udp(&dead);
    if (gone < 0)
        return usr_fail("socket: %s", strerror(errno));
    close(gone);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    if (fd < 0 || setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on))
        return usr_fail("set: %s", strerror(errno));
    if (connect(fd, (struct sockaddr *)&dead, sizeof dead))
        return usr_fail("connect: %s", strerror(errno));
    if (send(fd, "ping", 4, 0) != 4)
        return usr_fail("send: %s", strerror(errno));

    char data[16], ctl[128];
    struct sockaddr_in from;
    struct iovec iov = {data, sizeof data};
    struct msghdr mh;
    struct pollfd p = {fd, POLLERR, 0};
    if (poll(&p, 1, 2000) != 1)
        return usr_fail("no error reported");
    memset(&mh, 0, sizeof mh);
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof ctl;
    long n = recvmsg(fd, &mh, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < 0)
        return usr_fail("error queue: %s", strerror(errno));
    if (!(mh.msg_flags & MSG_ERRQUEUE))
        return usr_fail("no MSG_ERRQUEUE flag");
    if (mh.msg_namelen != sizeof from || from.sin_addr.s_addr != htonl(INADDR_LOOPBACK) || from.sin_port != dead.sin_port)
        return usr_fail("address %#x port %u", ntohl(from.sin_addr.s_addr), ntohs(from.sin_port));
    struct cmsghdr *c = find_cmsg(&mh, IPPROTO_IP, IP_RECVERR);
    if (!c || c->cmsg_len < CMSG_LEN(sizeof(struct sock_error_info) + sizeof(struct sockaddr_in)))
        return usr_fail("no extended error");
    struct sock_error_info ee;
    struct sockaddr_in offender;
    memcpy(&ee, CMSG_DATA(c), sizeof ee);
    memcpy(&offender, CMSG_DATA(c) + sizeof ee, sizeof offender);
    if (ee.err_errno != ECONNREFUSED || ee.err_origin != EXTERR_ORIGIN_ICMP || ee.err_type != 3 || ee.err_code != 3)
        return usr_fail("extended error: errno %u origin %u type %u code %u", ee.err_errno, ee.err_origin,
                        ee.err_type, ee.err_code);
    if (offender.sin_family != AF_INET || offender.sin_addr.s_addr != htonl(INADDR_LOOPBACK))
        return usr_fail("offender %#x", ntohl(offender.sin_addr.s_addr));
    if (recvmsg(fd, &mh, MSG_ERRQUEUE | MSG_DONTWAIT) >= 0 || errno != EAGAIN)
        return usr_fail("a second report");
    close(fd);
    return NULL;
}

int main(void)
{
    if (usr_lo_up())
        fprintf(stderr, "inetck: lo: %s\n", strerror(errno));
    static const struct usr_check checks[] = {
        {"tos", check_tos},
        {"ttl", check_ttl},
        {"packet info", check_pktinfo},
        {"report errors", check_recverr},
    };
    return usr_run_and_report(checks, sizeof checks / sizeof checks[0], "inetck");
}
