/* /bin/ip6optck: the IPv6 socket options and control messages through the real calls, on raw
 * ICMPv6 sockets over ::1.
 *
 * Expects lo up (it brings it up itself when it is not). Each check runs in a child of its
 * own: options set and read back with their range errors; an echo request to ::1 sent with a
 * hop limit in its control data, seen on the socket with the hop limit and packet-info
 * control messages, and the kernel's reply after it; the socket's own hop limit when the send
 * gives none; an empty error queue; a flow label reserved and listed in
 * /proc/net/ip6_flowlabel; a TCP connection over ::1 whose accepted socket keeps the options
 * of the SYN it came from (IPV6_PKTOPTIONS) and the listener's destination options, which its
 * segments carry to the peer; the flow label of a connection that its TIME-WAIT socket
 * answers with, seen on a raw TCP socket; datagrams of UDP, UDP-Lite and a raw protocol
 * carrying destination options of 8 bytes up to the largest the socket option and the
 * control message take, sticky and per send, read back whole with the same options; network
 * namespaces, one at a time under a user namespace's limit, each left with a raw socket
 * holding a datagram corked or after empty sends, every one of them freed before the next
 * is made. It
 * prints one line per failure and "ip6optck: all N checks passed" and exits with the
 * failures. */
#define _GNU_SOURCE
#include "usrlib.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* The level-41 numbers this program uses, as the kernel gives them. */
#define OPT_PKTOPTIONS 6
#define OPT_CHECKSUM 7
#define OPT_RXFLOW 11
#define OPT_UNICAST_HOPS 16
#define OPT_FRAG_SIZE 24
#define OPT_ERRQUEUE 25
#define OPT_FLOWLABEL_REQUEST 32
#define OPT_TAKE_FLOWINFO 33
#define OPT_RECVPKTINFO 49
#define OPT_PKTINFO 50
#define OPT_RECVHOPLIMIT 51
#define OPT_HOPLIMIT 52
#define OPT_RECVDSTOPTS 58
#define OPT_DSTOPTS 59
#define OPT_TCLASS 67
#define OPT_UCAST_OUT_IF 76

struct label_request {
    struct in6_addr dst;
    unsigned int label;
    unsigned char action, share;
    unsigned short flags, expires, linger;
    unsigned int pad;
};

static struct sockaddr_in6 loopback6(void)
{
    struct sockaddr_in6 a;
    memset(&a, 0, sizeof a);
    a.sin6_family = AF_INET6;
    a.sin6_addr.s6_addr[15] = 1;
    return a;
}

static int icmp6_socket(void)
{
    int s = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
    if (s >= 0 && usr_lo_up() < 0 && errno != EEXIST) {
        close(s);
        return -1;
    }
    return s;
}

static int set_int(int s, int opt, int v, socklen_t len) { return setsockopt(s, IPPROTO_IPV6, opt, &v, len); }

static int get_int(int s, int opt)
{
    int v = -12345;
    socklen_t len = sizeof v;
    return getsockopt(s, IPPROTO_IPV6, opt, &v, &len) < 0 ? -1000 - errno : v;
}

static const char *check_options(void)
{
    int s = icmp6_socket();
    if (s < 0)
        return usr_fail("socket: %s", strerror(errno));
    static const struct {
        int opt, value;
        socklen_t len;
        int err, reads;
    } cases[] = {
        {OPT_UNICAST_HOPS, 5, 4, 0, 5},
        {OPT_UNICAST_HOPS, 256, 4, EINVAL, 5},
        {OPT_TCLASS, -1, 4, 0, 0},
        {OPT_TCLASS, 0x40, 4, 0, 0x40},
        {OPT_FRAG_SIZE, 1279, 4, EINVAL, -1},
        {OPT_UCAST_OUT_IF, 0, 8, EINVAL, 0},
        {OPT_ERRQUEUE, 1, 4, 0, 1},
        {99, 1, 4, ENOPROTOOPT, -1000 - ENOPROTOOPT},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        int r = set_int(s, cases[i].opt, cases[i].value, cases[i].len);
        int err = r < 0 ? errno : 0;
        if (err != cases[i].err)
            return usr_fail("option %d value %d: error %d, wanted %d", cases[i].opt, cases[i].value, err,
                            cases[i].err);
        if (cases[i].reads != -1 && get_int(s, cases[i].opt) != cases[i].reads)
            return usr_fail("option %d reads %d, wanted %d", cases[i].opt, get_int(s, cases[i].opt),
                            cases[i].reads);
    }
    close(s);
    return NULL;
}

/* A message of the one buffer `iov` and `controllen` bytes of control data at `control`. */
static void one_buffer_message(struct msghdr *m, struct iovec *iov, void *control, size_t controllen)
{
    memset(m, 0, sizeof *m);
    m->msg_iov = iov;
    m->msg_iovlen = 1;
    m->msg_control = control;
    m->msg_controllen = controllen;
}

/* Sends an echo request to ::1, with `hops` in the control data when it is not negative. */
static int send_echo(int s, int hops, unsigned short id)
{
    unsigned char req[12] = {128, 0, 0, 0, (unsigned char)(id >> 8), (unsigned char)id, 0, 1, 'v', '6', 'o', 'k'};
    struct sockaddr_in6 to = loopback6();
    struct iovec iov = {req, sizeof req};
    union {
        struct cmsghdr h;
        char buf[CMSG_SPACE(sizeof(int))];
    } ctl;
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_name = &to;
    m.msg_namelen = sizeof to;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    if (hops >= 0) {
        memset(&ctl, 0, sizeof ctl);
        m.msg_control = ctl.buf;
        m.msg_controllen = sizeof ctl.buf;
        struct cmsghdr *c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = OPT_HOPLIMIT;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &hops, sizeof hops);
    }
    return (int)sendmsg(s, &m, 0);
}

struct seen {
    unsigned char type;
    int hops;                 /* -1: no hop-limit message */
    int ifindex;              /* -1: no packet-info message */
    struct in6_addr dst;
};

/* The next ICMPv6 message of identifier `id` within two seconds, with its control messages. */
static int next_message(int s, unsigned short id, struct seen *out)
{
    for (int tries = 0; tries < 8; tries++) {
        struct pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1)
            return -1;
        unsigned char data[64];
        char ctl[256];
        struct iovec iov = {data, sizeof data};
        struct msghdr m;
        one_buffer_message(&m, &iov, ctl, sizeof ctl);
        ssize_t n = recvmsg(s, &m, 0);
        if (n < 8)
            return -1;
        if (((data[4] << 8) | data[5]) != id)
            continue;
        out->type = data[0];
        out->hops = -1;
        out->ifindex = -1;
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level != IPPROTO_IPV6)
                continue;
            if (c->cmsg_type == OPT_HOPLIMIT)
                memcpy(&out->hops, CMSG_DATA(c), sizeof(int));
            if (c->cmsg_type == OPT_PKTINFO) {
                memcpy(&out->dst, CMSG_DATA(c), 16);
                memcpy(&out->ifindex, (char *)CMSG_DATA(c) + 16, sizeof(int));
            }
        }
        return 0;
    }
    return -1;
}

static const char *check_echo_control_messages(void)
{
    int s = icmp6_socket();
    if (s < 0)
        return usr_fail("socket: %s", strerror(errno));
    if (set_int(s, OPT_RECVPKTINFO, 1, 4) < 0 || set_int(s, OPT_RECVHOPLIMIT, 1, 4) < 0)
        return usr_fail("receive flags: %s", strerror(errno));
    unsigned short id = (unsigned short)(getpid() & 0xffff);
    if (send_echo(s, 7, id) != 12)
        return usr_fail("sendmsg: %s", strerror(errno));
    struct seen req, reply;
    if (next_message(s, id, &req) < 0)
        return usr_fail("the request did not come back to the raw socket");
    if (req.type != 128)
        return usr_fail("first message type %u, wanted the request", req.type);
    if (req.hops != 7)
        return usr_fail("request hop limit %d, wanted the send's 7", req.hops);
    struct in6_addr one = loopback6().sin6_addr;
    unsigned lo = if_nametoindex("lo");
    if (req.ifindex != (int)lo || memcmp(&req.dst, &one, 16))
        return usr_fail("packet info: interface %d (lo is %u)", req.ifindex, lo);
    if (next_message(s, id, &reply) < 0)
        return usr_fail("no echo reply");
    if (reply.type != 129 || reply.hops <= 0 || reply.ifindex != (int)lo)
        return usr_fail("reply: type %u hop limit %d interface %d", reply.type, reply.hops, reply.ifindex);
    close(s);
    return NULL;
}

static const char *check_socket_hop_limit(void)
{
    int s = icmp6_socket();
    if (s < 0)
        return usr_fail("socket: %s", strerror(errno));
    if (set_int(s, OPT_RECVHOPLIMIT, 1, 4) < 0 || set_int(s, OPT_UNICAST_HOPS, 9, 4) < 0)
        return usr_fail("setsockopt: %s", strerror(errno));
    unsigned short id = (unsigned short)((getpid() + 1) & 0xffff);
    if (send_echo(s, -1, id) != 12)
        return usr_fail("sendmsg: %s", strerror(errno));
    struct seen req;
    if (next_message(s, id, &req) < 0)
        return usr_fail("the request did not come back");
    if (req.hops != 9)
        return usr_fail("request hop limit %d, wanted the socket's 9", req.hops);
    if (req.ifindex != -1)
        return usr_fail("packet info without asking for it");
    close(s);
    return NULL;
}

static const char *check_error_queue_empty(void)
{
    int s = icmp6_socket();
    if (s < 0)
        return usr_fail("socket: %s", strerror(errno));
    if (set_int(s, OPT_ERRQUEUE, 1, 4) < 0)
        return usr_fail("error queue: %s", strerror(errno));
    char buf[16];
    if (recv(s, buf, sizeof buf, MSG_ERRQUEUE | MSG_DONTWAIT) >= 0 || errno != EAGAIN)
        return usr_fail("an empty error queue read gave %s", strerror(errno));
    close(s);
    return NULL;
}

static const char *check_flow_label(void)
{
    int s = icmp6_socket();
    if (s < 0)
        return usr_fail("socket: %s", strerror(errno));
    struct label_request r;
    memset(&r, 0, sizeof r);
    r.dst = loopback6().sin6_addr;
    r.action = 0;  /* get */
    r.share = 255; /* any */
    r.flags = 1;   /* create */
    r.linger = 6;
    r.expires = 6;
    if (setsockopt(s, IPPROTO_IPV6, OPT_FLOWLABEL_REQUEST, &r, sizeof r) < 0)
        return usr_fail("label request: %s", strerror(errno));
    unsigned label = ntohl(r.label);
    if (!label || label > 0xfffff)
        return usr_fail("label %#x", label);
    char text[4096], want[8];
    if (usr_read_text("/proc/net/ip6_flowlabel", text, sizeof text) < 0)
        return usr_fail("/proc/net/ip6_flowlabel: %s", strerror(errno));
    if (strncmp(text, "Label S Owner", 13))
        return usr_fail("heading %.40s", text);
    snprintf(want, sizeof want, "\n%05X", label);
    if (!strstr(text, want))
        return usr_fail("label %05X not listed", label);
    close(s);
    return NULL;
}

/* A destination-options header of 8 bytes with one option the receiver skips (type 0x1e,
 * action bits 00) whose 4 data bytes tell the sender. */
static void dstopts_header(unsigned char h[8], const char tag[4])
{
    h[0] = 0;    /* next header: the kernel's to fill */
    h[1] = 0;    /* 8 bytes */
    h[2] = 0x1e;
    h[3] = 4;
    memcpy(h + 4, tag, 4);
}

/* Whether the socket's IPV6_PKTOPTIONS hold destination options with `tag`. */
static int pktoptions_have_dstopts(int s, const char tag[4])
{
    unsigned char buf[512];
    socklen_t len = sizeof buf;
    if (getsockopt(s, IPPROTO_IPV6, OPT_PKTOPTIONS, buf, &len) < 0)
        return -1;
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_control = buf;
    m.msg_controllen = len;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        unsigned char *d = CMSG_DATA(c);
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == OPT_DSTOPTS && c->cmsg_len >= CMSG_LEN(8) &&
            d[2] == 0x1e && !memcmp(d + 4, tag, 4))
            return 1;
    }
    return 0;
}

static const char *check_tcp_child_options(void)
{
    if (usr_lo_up() < 0 && errno != EEXIST)
        return usr_fail("lo: %s", strerror(errno));
    unsigned char lh[8], ch[8], got[16];
    dstopts_header(lh, "lstn");
    dstopts_header(ch, "clnt");
    int one = 1;
    int l = socket(AF_INET6, SOCK_STREAM, 0);
    int c = socket(AF_INET6, SOCK_STREAM, 0);
    if (l < 0 || c < 0)
        return usr_fail("socket: %s", strerror(errno));
    struct sockaddr_in6 a = loopback6();
    socklen_t alen = sizeof a;
    if (bind(l, (struct sockaddr *)&a, sizeof a) < 0 || getsockname(l, (struct sockaddr *)&a, &alen) < 0)
        return usr_fail("bind: %s", strerror(errno));
    if (setsockopt(l, IPPROTO_IPV6, OPT_RECVDSTOPTS, &one, sizeof one) < 0 ||
        setsockopt(l, IPPROTO_IPV6, OPT_DSTOPTS, lh, sizeof lh) < 0 ||
        setsockopt(c, IPPROTO_IPV6, OPT_RECVDSTOPTS, &one, sizeof one) < 0 ||
        setsockopt(c, IPPROTO_IPV6, OPT_DSTOPTS, ch, sizeof ch) < 0)
        return usr_fail("setsockopt: %s", strerror(errno));
    if (listen(l, 1) < 0 || connect(c, (struct sockaddr *)&a, sizeof a) < 0)
        return usr_fail("listen or connect: %s", strerror(errno));
    int child = accept(l, NULL, NULL);
    if (child < 0)
        return usr_fail("accept: %s", strerror(errno));

    socklen_t glen = sizeof got;
    if (getsockopt(child, IPPROTO_IPV6, OPT_DSTOPTS, got, &glen) < 0)
        return usr_fail("the child's IPV6_DSTOPTS: %s", strerror(errno));
    if (glen != 8 || memcmp(got + 2, lh + 2, 6))
        return usr_fail("the child's IPV6_DSTOPTS: %u bytes, not the listener's", (unsigned)glen);
    int r = pktoptions_have_dstopts(child, "clnt");
    if (r != 1)
        return usr_fail("the child's IPV6_PKTOPTIONS lack the SYN's destination options (%d: %s)", r,
                        r < 0 ? strerror(errno) : "none");
    char byte = 'x';
    if (write(child, &byte, 1) != 1 || read(c, &byte, 1) != 1)
        return usr_fail("one byte from the child: %s", strerror(errno));
    r = pktoptions_have_dstopts(c, "lstn");
    if (r != 1)
        return usr_fail("the child's segment came without the listener's destination options (%d)", r);
    close(child);
    close(c);
    close(l);
    return NULL;
}

/* Reserves a fresh flow label to ::1 for the socket: the label, host order, or 0. */
static unsigned reserve_label(int s)
{
    struct label_request r;
    memset(&r, 0, sizeof r);
    r.dst = loopback6().sin6_addr;
    r.action = 0;  /* get */
    r.share = 255; /* any */
    r.flags = 1;   /* create */
    r.linger = 6;
    r.expires = 6;
    return setsockopt(s, IPPROTO_IPV6, OPT_FLOWLABEL_REQUEST, &r, sizeof r) < 0 ? 0 : ntohl(r.label);
}

/* The flow label of the next TCP segment from port `from` to port `to` seen on the raw TCP
 * socket `r` within a second (host order; 0 when it had none), or -1 when none came. */
static long next_segment_label(int r, unsigned short from, unsigned short to)
{
    for (int tries = 0; tries < 20; tries++) {
        struct pollfd p = {r, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        unsigned char seg[256], control[128];
        struct iovec iov = {seg, sizeof seg};
        struct msghdr m;
        one_buffer_message(&m, &iov, control, sizeof control);
        ssize_t n = recvmsg(r, &m, MSG_DONTWAIT);
        if (n < 20 || ((seg[0] << 8) | seg[1]) != from || ((seg[2] << 8) | seg[3]) != to)
            continue;
        long label = 0;
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == OPT_RXFLOW) {
                uint32_t word;
                memcpy(&word, CMSG_DATA(c), 4);
                label = (long)(ntohl(word) & 0xfffff);
            }
        }
        return label;
    }
    return -1;
}

static const char *check_timewait_flow_label(void)
{
    if (usr_lo_up() < 0 && errno != EEXIST)
        return usr_fail("lo: %s", strerror(errno));
    int one = 1, sixteen = 16;
    int l = socket(AF_INET6, SOCK_STREAM, 0);
    int c = socket(AF_INET6, SOCK_STREAM, 0);
    int r = socket(AF_INET6, SOCK_RAW, IPPROTO_TCP);
    if (l < 0 || c < 0 || r < 0)
        return usr_fail("socket: %s", strerror(errno));
    struct sockaddr_in6 la = loopback6(), ca;
    socklen_t len = sizeof la;
    if (bind(l, (struct sockaddr *)&la, sizeof la) < 0 || getsockname(l, (struct sockaddr *)&la, &len) < 0 ||
        listen(l, 1) < 0)
        return usr_fail("listener: %s", strerror(errno));
    unsigned label = reserve_label(c);
    if (!label || label > 0xfffff)
        return usr_fail("label request: %s", strerror(errno));
    struct sockaddr_in6 to = la;
    to.sin6_flowinfo = htonl(label);
    if (setsockopt(c, IPPROTO_IPV6, OPT_TAKE_FLOWINFO, &one, sizeof one) < 0 ||
        connect(c, (struct sockaddr *)&to, sizeof to) < 0)
        return usr_fail("connect with label %05x: %s", label, strerror(errno));
    len = sizeof ca;
    int child = accept(l, NULL, NULL);
    if (child < 0 || getsockname(c, (struct sockaddr *)&ca, &len) < 0)
        return usr_fail("accept: %s", strerror(errno));
    unsigned short lport = ntohs(la.sin6_port), cport = ntohs(ca.sin6_port);

    /* The connecting side closes first and stays in TIME-WAIT. */
    close(c);
    usleep(100000);
    close(child);
    usleep(200000);
    if (setsockopt(r, IPPROTO_IPV6, OPT_RXFLOW, &one, sizeof one) < 0 ||
        setsockopt(r, IPPROTO_IPV6, OPT_CHECKSUM, &sixteen, sizeof sixteen) < 0)
        return usr_fail("raw TCP socket options: %s", strerror(errno));
    while (next_segment_label(r, cport, lport) != -1)
        ; /* what the close left on the raw socket */

    /* An ACK outside the window, from the listener's port: TIME-WAIT answers it. */
    unsigned char seg[20];
    memset(seg, 0, sizeof seg);
    seg[0] = (unsigned char)(lport >> 8), seg[1] = (unsigned char)lport;
    seg[2] = (unsigned char)(cport >> 8), seg[3] = (unsigned char)cport;
    seg[4] = 0x12, seg[5] = 0x34;  /* sequence */
    seg[11] = 1;                   /* acknowledgement */
    seg[12] = 5 << 4;
    seg[13] = 0x10; /* ACK */
    seg[14] = 0x10; /* window */
    struct sockaddr_in6 dst = loopback6();
    if (sendto(r, seg, sizeof seg, 0, (struct sockaddr *)&dst, sizeof dst) != (ssize_t)sizeof seg)
        return usr_fail("raw send: %s", strerror(errno));
    long got = next_segment_label(r, cport, lport);
    if (got < 0)
        return usr_fail("no answer from TIME-WAIT");
    if ((unsigned long)got != label)
        return usr_fail("TIME-WAIT answered with flow label %05lx, the connection had %05x", got, label);
    close(r);
    close(l);
    return NULL;
}

/* A destination-options header of `len` bytes (8 to 2048, a multiple of 8) made of options
 * the receiver skips (type 0x1e, action bits 00), at most 257 bytes each, whose data bytes
 * count up from `seed`: eight options at most, as many as a receiver takes. */
static void big_dstopts_header(unsigned char *h, unsigned len, unsigned char seed)
{
    memset(h, 0, len);
    h[1] = (unsigned char)(len / 8 - 1);
    unsigned at = 2;
    while (at < len) {
        unsigned left = len - at;
        if (left == 1) {
            h[at++] = 0; /* Pad1 */
            break;
        }
        unsigned take = left > 257 ? 257 : left;
        if (left - take == 1)
            take--;
        h[at] = 0x1e;
        h[at + 1] = (unsigned char)(take - 2);
        for (unsigned i = 2; i < take; i++)
            h[at + i] = (unsigned char)(seed + at + i);
        at += take;
    }
}

/* A socket of `type` and `proto` bound to [::1], its address in *a as getsockname gives it
 * (a datagram socket's port as bound); -1 unless that name is [::1] of family AF_INET6. */
static int bound_loopback6(int type, int proto, struct sockaddr_in6 *a)
{
    int s = socket(AF_INET6, type, proto);
    *a = loopback6();
    struct sockaddr_in6 want = *a;
    socklen_t len = sizeof *a;
    memset(a, 0, sizeof *a);
    if (s < 0 || bind(s, (struct sockaddr *)&want, sizeof want) < 0 ||
        getsockname(s, (struct sockaddr *)a, &len) < 0)
        return -1;
    if (len != sizeof *a || a->sin6_family != AF_INET6 || memcmp(&a->sin6_addr, &want.sin6_addr, 16)) {
        errno = EPROTO;
        return -1;
    }
    return s;
}

#define RAW_PROTO 253 /* for experiments */

/* One datagram of `n` bytes from `s` to `to`, with the header `opt` (`optlen` bytes) as the
 * send's control message when `per_send`, and what `r` read of it: the bytes must be the
 * datagram's, and the destination options the receiver saw the header's. */
static const char *exchange_with_dstopts(int s, int r, const struct sockaddr_in6 *to, const unsigned char *opt,
                                         unsigned optlen, int per_send, int next_header)
{
    static unsigned char out[261], in[2048], ctl[2400], sendctl[2400];
    for (unsigned i = 0; i < sizeof out; i++)
        out[i] = (unsigned char)(i * 7 + optlen);
    struct iovec iov = {out, sizeof out};
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_name = (void *)to;
    m.msg_namelen = sizeof *to;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    if (per_send) {
        memset(sendctl, 0, sizeof sendctl);
        m.msg_control = sendctl;
        m.msg_controllen = CMSG_SPACE(optlen);
        struct cmsghdr *c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = OPT_DSTOPTS;
        c->cmsg_len = CMSG_LEN(optlen);
        memcpy(CMSG_DATA(c), opt, optlen);
    }
    if (sendmsg(s, &m, 0) != (ssize_t)sizeof out)
        return usr_fail("send: %s", strerror(errno));
    struct pollfd p = {r, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1)
        return usr_fail("nothing arrived");
    struct iovec riov = {in, sizeof in};
    struct msghdr rm;
    one_buffer_message(&rm, &riov, ctl, sizeof ctl);
    ssize_t n = recvmsg(r, &rm, MSG_DONTWAIT);
    if (n != (ssize_t)sizeof out || memcmp(in, out, sizeof out))
        return usr_fail("read %zd bytes, not the %zu sent", n, sizeof out);
    if (rm.msg_flags & MSG_CTRUNC)
        return usr_fail("control messages cut short");
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&rm); c; c = CMSG_NXTHDR(&rm, c)) {
        if (c->cmsg_level != IPPROTO_IPV6 || c->cmsg_type != OPT_DSTOPTS)
            continue;
        unsigned char *d = CMSG_DATA(c);
        if (c->cmsg_len != CMSG_LEN(optlen) || d[0] != next_header || memcmp(d + 1, opt + 1, optlen - 1))
            return usr_fail("destination options of %u bytes, next header %u, not the %u sent",
                            (unsigned)(c->cmsg_len - CMSG_LEN(0)), d[0], optlen);
        return NULL;
    }
    return usr_fail("no destination options with the datagram");
}

static const char *check_destination_options_of_every_size(void)
{
    if (usr_lo_up() < 0 && errno != EEXIST)
        return usr_fail("lo: %s", strerror(errno));
    static const struct {
        const char *what;
        int type, proto, next_header;
    } kinds[] = {
        {"UDP", SOCK_DGRAM, IPPROTO_UDP, IPPROTO_UDP},
        {"UDP-Lite", SOCK_DGRAM, IPPROTO_UDPLITE, IPPROTO_UDPLITE},
        {"raw", SOCK_RAW, RAW_PROTO, RAW_PROTO},
    };
    /* The socket option takes headers up to 2040 bytes, a control message up to 2048. */
    static const struct {
        unsigned len;
        int per_send;
    } sizes[] = {{8, 0}, {128, 0}, {256, 0}, {2040, 0}, {8, 1}, {128, 1}, {256, 1}, {2048, 1}};
    static unsigned char opt[2048];
    int one = 1;
    for (size_t k = 0; k < sizeof kinds / sizeof kinds[0]; k++) {
        struct sockaddr_in6 ra, sa;
        int r = bound_loopback6(kinds[k].type, kinds[k].proto, &ra);
        int s = bound_loopback6(kinds[k].type, kinds[k].proto, &sa);
        if (r < 0 || s < 0)
            return usr_fail("%s sockets: %s", kinds[k].what, strerror(errno));
        if (setsockopt(r, IPPROTO_IPV6, OPT_RECVDSTOPTS, &one, sizeof one) < 0)
            return usr_fail("%s: IPV6_RECVDSTOPTS: %s", kinds[k].what, strerror(errno));
        for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
            big_dstopts_header(opt, sizes[i].len, (unsigned char)i);
            if (setsockopt(s, IPPROTO_IPV6, OPT_DSTOPTS, sizes[i].per_send ? NULL : opt,
                           sizes[i].per_send ? 0 : sizes[i].len) < 0)
                return usr_fail("%s: IPV6_DSTOPTS of %u bytes: %s", kinds[k].what, sizes[i].len, strerror(errno));
            const char *why =
                exchange_with_dstopts(s, r, &ra, opt, sizes[i].len, sizes[i].per_send, kinds[k].next_header);
            if (why) {
                char text[200];
                snprintf(text, sizeof text, "%s", why); /* usr_fail's own buffer */
                return usr_fail("%s, %u bytes of destination options %s: %s", kinds[k].what, sizes[i].len,
                                sizes[i].per_send ? "per send" : "on the socket", text);
            }
        }
        close(r);
        close(s);
    }
    return NULL;
}

/* ---- namespaces whose raw sockets closed with sends corked ---- */

static int write_text(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -errno;
    ssize_t n = write(fd, text, strlen(text));
    int err = n == (ssize_t)strlen(text) ? 0 : (n < 0 ? -errno : -EIO);
    close(fd);
    return err;
}

/* lo of the caller's own network namespace (/sys may show another namespace's). */
static int lo_up_here(void)
{
    int s = socket(AF_INET6, SOCK_DGRAM, 0);
    if (s < 0)
        return -1;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "lo");
    ifr.ifr_flags = IFF_UP;
    int r = ioctl(s, SIOCSIFFLAGS, &ifr);
    close(s);
    return r;
}

static const char *const corked_steps[] = {
    "done",
    "unshare(CLONE_NEWNET) failed other than with ENOSPC",
    "",
    "lo would not come up",
    "no socket",
    "a send to ::1 failed",
};

/* What a namespace's raw socket has sent when it is closed (no socket at all for the last). */
static const struct corked_way {
    const char *what;
    int socket, proto;
    unsigned len, flags; /* of each of two sends */
} corked_ways[] = {
    {"a datagram corked", 1, RAW_PROTO, 64, MSG_MORE},
    {"two empty sends corked", 1, RAW_PROTO, 0, MSG_MORE},
    {"two empty sends on a socket with a checksum offset", 1, IPPROTO_ICMPV6, 0, 0},
    {"no socket", 0, 0, 0, 0},
};

/* A child's part: a network namespace of its own, as soon as the limit allows one, whose raw
 * socket is left as `way` says when the child exits. */
static int corked_namespace(const struct corked_way *way)
{
    for (int tries = 0; unshare(CLONE_NEWNET) != 0; tries++) {
        if (errno != ENOSPC)
            return 1;
        if (tries == 500)
            return 2;
        struct timespec nap = {0, 10000000};
        nanosleep(&nap, NULL);
    }
    if (!way->socket)
        return 0;
    if (lo_up_here() < 0)
        return 3;
    int s = socket(AF_INET6, SOCK_RAW, way->proto);
    if (s < 0)
        return 4;
    struct sockaddr_in6 to = loopback6();
    char payload[64] = {0};
    for (int k = 0; k < 2; k++)
        if (sendto(s, payload, way->len, (int)way->flags, (struct sockaddr *)&to, sizeof to) != (ssize_t)way->len)
            return 5;
    return 0;
}

/* A cork holds a route over the namespace's lo, whose unregistration at the namespace's end
 * waits for every reference: a cork that kept its reference past the socket's close would
 * keep that namespace, and every one after it, from being freed. In a user namespace of the
 * check's own that allows one network namespace at a time, each namespace is made only once
 * the one before it is gone; the last one, with no socket, shows the one before it went. */
static const char *check_corked_socket_namespace_goes(void)
{
    if (unshare(CLONE_NEWUSER) != 0)
        return usr_fail("unshare(CLONE_NEWUSER): %s", strerror(errno));
    int err = write_text("/proc/self/uid_map", "0 0 1");
    if (!err)
        err = write_text("/proc/self/setgroups", "deny");
    if (!err)
        err = write_text("/proc/self/gid_map", "0 0 1");
    if (err)
        return usr_fail("mapping root in the new user namespace: %s", strerror(-err));
    if ((err = write_text("/proc/sys/user/max_net_namespaces", "1\n")))
        return usr_fail("user.max_net_namespaces: %s", strerror(-err));
    /* The limit holds: a second namespace is refused while the first is in use. */
    pid_t pid = fork();
    if (pid == 0)
        _exit(unshare(CLONE_NEWNET) != 0 ? 1 : unshare(CLONE_NEWNET) == 0 ? 2 : errno == ENOSPC ? 0 : 3);
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st))
        return usr_fail("with the limit 1, two namespaces at once: status %#x", st);
    for (size_t i = 0; i < sizeof corked_ways / sizeof corked_ways[0]; i++) {
        const struct corked_way *way = &corked_ways[i];
        pid = fork();
        if (pid == 0)
            _exit(corked_namespace(way));
        if (pid < 0 || waitpid(pid, &st, 0) != pid)
            return usr_fail("%s: fork or wait: %s", way->what, strerror(errno));
        if (!WIFEXITED(st) || (unsigned)WEXITSTATUS(st) >= sizeof corked_steps / sizeof corked_steps[0])
            return usr_fail("%s: status %#x", way->what, st);
        if (WEXITSTATUS(st) == 2)
            return usr_fail("the namespace whose raw socket had %s was not freed within 5 s (ENOSPC throughout)",
                            i ? corked_ways[i - 1].what : "none (the limit check's own)");
        if (WEXITSTATUS(st))
            return usr_fail("%s: %s", way->what, corked_steps[WEXITSTATUS(st)]);
    }
    return NULL;
}

int main(void)
{
    static const struct usr_check checks[] = {
        {"options and their ranges", check_options},
        {"echo over ::1 with hop limit and packet info", check_echo_control_messages},
        {"the socket's hop limit", check_socket_hop_limit},
        {"an empty error queue", check_error_queue_empty},
        {"a flow label", check_flow_label},
        {"a TCP child's SYN options and sticky headers", check_tcp_child_options},
        {"the flow label of a TIME-WAIT answer", check_timewait_flow_label},
        {"destination options of every size on UDP, UDP-Lite and raw", check_destination_options_of_every_size},
        {"namespaces go after their raw sockets closed with sends corked", check_corked_socket_namespace_goes},
    };
    return usr_run_and_report(checks, sizeof(checks) / sizeof(checks[0]), "ip6optck") ? 1 : 0;
}
