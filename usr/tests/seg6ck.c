/* /bin/seg6ck: Segment Routing from user space.
 *
 *   seg6ck family                        the SEG6 generic-netlink family's checks
 *   seg6ck tunsrc ADDR                   sets the namespace's tunnel source
 *   seg6ck route PREFIX/LEN DEV SEGMENTS adds an IPv6 route that encapsulates with a
 *                                        header of the segments (comma-separated, in
 *                                        the order they are visited)
 *   seg6ck local SID/LEN DEV end         adds a local segment of behaviour End,
 *   seg6ck local SID/LEN DEV end.x ADDR  End.X towards the IPv6 nexthop ADDR,
 *   seg6ck local SID/LEN DEV end.dt6 ID  End.DT6 into table ID,
 *   seg6ck local SID/LEN DEV end.bpf pass|drop
 *                                        or the program behaviour, with a program loaded
 *                                        through the bpf system call (361) that answers
 *                                        0 (route on the next segment) or 2 (drop)
 *   seg6ck capture DEV SECONDS           waits for an encapsulated frame on DEV
 *   seg6ck send ADDR                     sends a datagram of protocol 253 to ADDR (raw socket)
 *
 * "family" resolves "SEG6" through the controller, reads the tunnel source of the namespace
 * (16 zero bytes at first), sets one and reads it back, restores the zeros, and sees the
 * refusals: a set without an address (EINVAL), command 1 and the dump of command 2 (ENOTSUPP,
 * 524). It ends "seg6ck: all N checks passed" or lists each failure. "capture" prints
 * "srh dst=D segleft=N next=P src=S" for the first IPv6 frame with a Segment Routing header,
 * or "capture: none". "capture" skips frames whose destination is not
 * DST when a fourth argument names one. The others print "ok" or the error. */
#define _GNU_SOURCE
#include "usrlib.h"
#include "bpflib.h"
#include <varnu/genetlink.h>
#include <varnu/if_packet.h>
#include <varnu/in_route.h>
#include <varnu/lwtunnel.h>
#include <varnu/netlink.h>
#include <varnu/seg6_genl.h>
#include <varnu/seg6_iptunnel.h>
#include <varnu/seg6_local.h>

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int checks, failures;

static void check(int ok, const char *what)
{
    checks++;
    if (!ok) {
        failures++;
        printf("seg6ck: FAIL %s (errno %d)\n", what, errno);
    }
}

static int nl_socket(int proto)
{
    int fd = socket(AF_NETLINK, SOCK_RAW, proto);
    struct nl_address a = {AF_NETLINK, 0, 0, 0};
    if (fd >= 0 && bind(fd, (struct sockaddr *)&a, sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static char req[1024];
static unsigned req_len;
static char ans[8192];

static void start(unsigned short type, unsigned short flags, unsigned char cmd)
{
    memset(req, 0, sizeof(req));
    struct nl_msghdr *h = (struct nl_msghdr *)req;
    h->nlmsg_type = type;
    h->nlmsg_flags = (unsigned short)(NLM_F_REQUEST | flags);
    h->nlmsg_seq = 1;
    req_len = NLMSG_HDRLEN;
    if (cmd) {
        struct genl_msghdr *g = (struct genl_msghdr *)NLMSG_DATA(h);
        g->cmd = cmd;
        g->version = 1;
        req_len += GENL_HDRLEN;
    }
}

/* Sends the request and reads answers until an acknowledgement or the end of a dump: its
 * error (0 for success). An answer that carries data is kept in `ans` (its length in *got). */
static int exchange(int fd, long *got)
{
    ((struct nl_msghdr *)req)->nlmsg_len = req_len;
    struct nl_address to = {AF_NETLINK, 0, 0, 0};
    if (sendto(fd, req, req_len, 0, (struct sockaddr *)&to, sizeof(to)) < 0)
        return -errno;
    static char buf[8192];
    for (;;) {
        long n = recv(fd, buf, sizeof(buf), 0);
        if (n < 0)
            return -errno;
        int left = (int)n;
        for (struct nl_msghdr *m = (struct nl_msghdr *)buf; NLMSG_OK(m, left); m = NLMSG_NEXT(m, left)) {
            if (m->nlmsg_type == NLMSG_ERROR)
                return ((struct nl_msgerr *)NLMSG_DATA(m))->error;
            if (m->nlmsg_type == NLMSG_DONE)
                return *(int *)NLMSG_DATA(m);
            memcpy(ans, m, m->nlmsg_len < sizeof(ans) ? m->nlmsg_len : sizeof(ans));
            if (got)
                *got = m->nlmsg_len;
            if (!(m->nlmsg_flags & NLM_F_MULTI) && !(((struct nl_msghdr *)req)->nlmsg_flags & NLM_F_ACK))
                return 0;
        }
    }
}

static int family_id(int fd)
{
    start(GENL_CTRL_ID, 0, GENL_CTRL_GET_FAMILY);
    usr_nla_put(req, &req_len, GENL_CTRL_ATTR_NAME, SEG6_GENL_NAME, sizeof(SEG6_GENL_NAME));
    long got = 0;
    if (exchange(fd, &got) != 0 || !got)
        return -1;
    unsigned len = 0;
    const unsigned short *id = usr_nla_find((struct nl_msghdr *)ans, GENL_HDRLEN, GENL_CTRL_ATTR_ID, &len);
    return id && len == 2 ? *id : -1;
}

/* The tunnel source as the get command answers it, into `out`: 0 or -1. */
static int get_tunsrc(int fd, int id, unsigned char out[16])
{
    start((unsigned short)id, 0, SEG6_CTL_CMD_GET_TUNNEL_SOURCE);
    long got = 0;
    if (exchange(fd, &got) != 0 || !got)
        return -1;
    unsigned len = 0;
    const void *a = usr_nla_find((struct nl_msghdr *)ans, GENL_HDRLEN, SEG6_CTL_ATTR_ADDRESS, &len);
    if (!a || len != 16)
        return -1;
    memcpy(out, a, 16);
    return 0;
}

static int set_tunsrc(int fd, int id, const unsigned char *addr, unsigned short len)
{
    start((unsigned short)id, NLM_F_ACK, SEG6_CTL_CMD_SET_TUNNEL_SOURCE);
    if (addr)
        usr_nla_put(req, &req_len, SEG6_CTL_ATTR_ADDRESS, addr, len);
    return exchange(fd, NULL);
}

static int cmd_family(void)
{
    int fd = nl_socket(NL_PROTO_GENERIC);
    check(fd >= 0, "a generic-netlink socket");
    if (fd < 0)
        return 1;
    int id = family_id(fd);
    check(id > 0, "the controller knows SEG6");
    if (id <= 0)
        return 1;
    unsigned char zero[16] = {0}, got[16], want[16];
    check(get_tunsrc(fd, id, got) == 0 && !memcmp(got, zero, 16), "a fresh namespace's tunnel source is all zeros");
    inet_pton(AF_INET6, "2001:db8:5::1", want);
    check(set_tunsrc(fd, id, want, 16) == 0, "setting the tunnel source");
    check(get_tunsrc(fd, id, got) == 0 && !memcmp(got, want, 16), "the tunnel source reads back");
    check(set_tunsrc(fd, id, NULL, 0) == -EINVAL, "a set without an address is refused with EINVAL");
    check(set_tunsrc(fd, id, want, 8) == -EINVAL, "a set with a short address is refused with EINVAL");
    check(get_tunsrc(fd, id, got) == 0 && !memcmp(got, want, 16), "refused sets leave the source alone");
    check(set_tunsrc(fd, id, zero, 16) == 0 && get_tunsrc(fd, id, got) == 0 && !memcmp(got, zero, 16),
          "the zeros restored");
    start((unsigned short)id, NLM_F_ACK, SEG6_CTL_CMD_SET_UNSUPPORTED);
    check(exchange(fd, NULL) == -524, "command 1 answers ENOTSUPP");
    start((unsigned short)id, NLM_F_DUMP, SEG6_CTL_CMD_DUMP_UNSUPPORTED);
    check(exchange(fd, NULL) == -524, "the dump of command 2 ends with ENOTSUPP");
    close(fd);
    if (failures)
        return 1;
    printf("seg6ck: all %d checks passed\n", checks);
    return 0;
}

static int cmd_tunsrc(const char *addr)
{
    unsigned char a[16];
    int fd = nl_socket(NL_PROTO_GENERIC);
    int id = fd >= 0 ? family_id(fd) : -1;
    if (id <= 0 || inet_pton(AF_INET6, addr, a) != 1)
        return printf("tunsrc: no family or a bad address\n"), 1;
    int err = set_tunsrc(fd, id, a, 16);
    printf(err ? "tunsrc: error %d\n" : "ok\n", err);
    return err != 0;
}

/* Starts an RTM_NEWROUTE request for PREFIX/LEN out of DEV: 0, or -1 after saying why. */
static int route_request(const char *what, const char *prefix, const char *dev)
{
    char p[64];
    snprintf(p, sizeof(p), "%s", prefix);
    char *slash = strchr(p, '/');
    unsigned char dst[16];
    if (!slash || inet_pton(AF_INET6, (*slash = 0, p), dst) != 1)
        return printf("%s: bad prefix\n", what), -1;
    int oif = (int)if_nametoindex(dev);
    if (!oif)
        return printf("%s: no device %s\n", what, dev), -1;
    start(RTM_NEWROUTE, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, 0);
    struct rt_route_header *r = (struct rt_route_header *)NLMSG_DATA((struct nl_msghdr *)req);
    r->family = AF_INET6;
    r->dst_len = (unsigned char)atoi(slash + 1);
    r->table = RT_TABLE_MAIN;
    r->protocol = RTPROT_STATIC;
    r->scope = RT_SCOPE_UNIVERSE;
    r->type = RTN_UNICAST;
    req_len += NLMSG_ALIGN(sizeof(*r));
    usr_nla_put(req, &req_len, RTA_DST, dst, 16);
    usr_nla_put(req, &req_len, RTA_OIF, &oif, 4);
    return 0;
}

/* Sends the request with an encapsulation of TYPE holding ATTRS (LEN bytes of attributes). */
static int route_send(const char *what, unsigned short type, const void *attrs, unsigned len)
{
    usr_nla_put(req, &req_len, RTA_ENCAP_TYPE, &type, 2);
    unsigned nest = req_len;
    usr_nla_put(req, &req_len, RTA_ENCAP | NLA_F_NESTED_BIT, NULL, 0);
    memcpy(req + req_len, attrs, len);
    req_len += len;
    ((struct nl_attr *)(req + nest))->nla_len = (unsigned short)(req_len - nest);
    int fd = nl_socket(NL_PROTO_ROUTE);
    int err = fd >= 0 ? exchange(fd, NULL) : -EBADF;
    printf(err ? "%s: error %d\n" : "ok\n", what, err);
    return err != 0;
}

#define MAX_SEGMENTS 8

static int cmd_route(const char *prefix, const char *dev, const char *segments)
{
    /* The header lists the segments from the last to the first; segments left and the last
     * entry both index the first one to visit. */
    unsigned char seg[MAX_SEGMENTS][16];
    int n = 0;
    char list[MAX_SEGMENTS * 48];
    snprintf(list, sizeof(list), "%s", segments);
    for (char *save = NULL, *s = strtok_r(list, ",", &save); s; s = strtok_r(NULL, ",", &save)) {
        if (n == MAX_SEGMENTS || inet_pton(AF_INET6, s, seg[n]) != 1)
            return printf("route: bad segment %s\n", s), 1;
        n++;
    }
    if (!n || route_request("route", prefix, dev))
        return printf("route: no segments or no route\n"), 1;
    /* The encapsulation record: the mode, then the header. */
    unsigned char info[4 + 8 + MAX_SEGMENTS * 16];
    unsigned info_len = 4 + 8 + (unsigned)n * 16;
    int mode = SEG6_MODE_ENCAP;
    memset(info, 0, sizeof(info));
    memcpy(info, &mode, 4);
    unsigned char *hdr = info + 4;
    hdr[1] = (unsigned char)(2 * n); /* in 8-byte units past the first 8 bytes */
    hdr[2] = 4;
    hdr[3] = hdr[4] = (unsigned char)(n - 1);
    for (int i = 0; i < n; i++)
        memcpy(hdr + 8 + 16 * (n - 1 - i), seg[i], 16);
    char attrs[256];
    unsigned len = 0;
    usr_nla_put(attrs, &len, SEG6_TUNNEL_ATTR_INFO, info, (unsigned short)info_len);
    return route_send("route", ROUTE_ENCAP_SEG6, attrs, len);
}

static int cmd_local(int argc, char **argv)
{
    const char *prefix = argv[2], *dev = argv[3], *how = argv[4];
    char attrs[64];
    unsigned len = 0;
    unsigned action;
    if (!strcmp(how, "end") && argc == 5) {
        action = SEG6_BEHAVIOUR_END;
        usr_nla_put(attrs, &len, SEG6_LOCAL_ATTR_ACTION, &action, 4);
    } else if (!strcmp(how, "end.x") && argc == 6) {
        unsigned char nh[16];
        if (inet_pton(AF_INET6, argv[5], nh) != 1)
            return printf("local: bad nexthop\n"), 1;
        action = SEG6_BEHAVIOUR_END_X;
        usr_nla_put(attrs, &len, SEG6_LOCAL_ATTR_ACTION, &action, 4);
        usr_nla_put(attrs, &len, SEG6_LOCAL_ATTR_NEXTHOP6, nh, 16);
    } else if (!strcmp(how, "end.dt6") && argc == 6) {
        unsigned table = (unsigned)atoi(argv[5]);
        action = SEG6_BEHAVIOUR_END_DT6;
        usr_nla_put(attrs, &len, SEG6_LOCAL_ATTR_ACTION, &action, 4);
        usr_nla_put(attrs, &len, SEG6_LOCAL_ATTR_TABLE, &table, 4);
    } else if (!strcmp(how, "end.bpf") && argc == 6 && (!strcmp(argv[5], "pass") || !strcmp(argv[5], "drop"))) {
        /* r0 = the answer; exit. The route keeps the program: the descriptor may go with us. */
        struct bpf_user_insn text[2];
        memset(text, 0, sizeof(text));
        text[0].code = 0xb7; /* 64-bit move of the immediate */
        text[0].imm = strcmp(argv[5], "pass") ? 2 : 0;
        text[1].code = 0x95; /* exit */
        static char log[1024];
        long fd = bpf_prog_make(BPF_PROGTYPE_LWT_SEG6LOCAL, text, 2, "seg6ck", log, sizeof(log), 1);
        if (fd < 0)
            return printf("local: load error %ld: %s\n", fd, log), 1;
        action = SEG6_BEHAVIOUR_END_PROGRAM;
        usr_nla_put(attrs, &len, SEG6_LOCAL_ATTR_ACTION, &action, 4);
        char prog[32];
        unsigned prog_len = 0;
        unsigned prog_fd = (unsigned)fd;
        usr_nla_put(prog, &prog_len, SEG6_LOCAL_PROG_ATTR_FD, &prog_fd, 4);
        usr_nla_put(prog, &prog_len, SEG6_LOCAL_PROG_ATTR_NAME, argv[5], (unsigned short)(strlen(argv[5]) + 1));
        usr_nla_put(attrs, &len, SEG6_LOCAL_ATTR_PROGRAM | NLA_F_NESTED_BIT, prog, (unsigned short)prog_len);
    } else {
        return printf("local: unknown behaviour %s\n", how), 1;
    }
    if (route_request("local", prefix, dev))
        return 1;
    return route_send("local", ROUTE_ENCAP_SEG6_LOCAL, attrs, len);
}

static int cmd_capture(const char *dev, int seconds, const char *only)
{
    unsigned char want[16];
    if (only && inet_pton(AF_INET6, only, want) != 1)
        return printf("capture: bad address\n"), 1;
    int fd = socket(AF_PACKET, SOCK_RAW, htons(0x86dd));
    struct sockaddr_ll a;
    memset(&a, 0, sizeof(a));
    a.sll_family = AF_PACKET;
    a.sll_protocol = htons(0x86dd);
    a.sll_ifindex = (int)if_nametoindex(dev);
    if (fd < 0 || !a.sll_ifindex || bind(fd, (struct sockaddr *)&a, sizeof(a)) != 0)
        return printf("capture: socket (errno %d)\n", errno), 1;
    time_t end = time(NULL) + seconds;
    unsigned char f[2048];
    while (time(NULL) < end) {
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 1000) <= 0)
            continue;
        long n = recv(fd, f, sizeof(f), 0);
        /* Ethernet header, then the IPv6 header, then the routing header. */
        if (n < 14 + 40 + 24 || f[14 + 6] != 43 || f[14 + 40 + 2] != 4)
            continue;
        if (only && memcmp(f + 14 + 24, want, 16))
            continue;
        char d[64], s[64];
        inet_ntop(AF_INET6, f + 14 + 24, d, sizeof(d));
        inet_ntop(AF_INET6, f + 14 + 8, s, sizeof(s));
        printf("srh dst=%s segleft=%u next=%u src=%s\n", d, f[14 + 40 + 3], f[14 + 40], s);
        return 0;
    }
    printf("capture: none\n");
    return 1;
}

static int cmd_send(const char *addr)
{
    struct sockaddr_in6 to;
    memset(&to, 0, sizeof(to));
    to.sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, addr, &to.sin6_addr) != 1)
        return printf("send: bad address\n"), 1;
    int fd = socket(AF_INET6, SOCK_RAW, 253);
    const char msg[] = "segment routing";
    if (fd < 0 || sendto(fd, msg, sizeof(msg), 0, (struct sockaddr *)&to, sizeof(to)) < 0)
        return printf("send: errno %d\n", errno), 1;
    printf("ok\n");
    return 0;
}

int main(int argc, char **argv)
{
    setvbuf(stdout, NULL, _IONBF, 0);
    if (argc == 2 && !strcmp(argv[1], "family"))
        return cmd_family();
    if (argc == 3 && !strcmp(argv[1], "tunsrc"))
        return cmd_tunsrc(argv[2]);
    if (argc == 5 && !strcmp(argv[1], "route"))
        return cmd_route(argv[2], argv[3], argv[4]);
    if ((argc == 5 || argc == 6) && !strcmp(argv[1], "local"))
        return cmd_local(argc, argv);
    if (argc == 3 && !strcmp(argv[1], "send"))
        return cmd_send(argv[2]);
    if ((argc == 4 || argc == 5) && !strcmp(argv[1], "capture"))
        return cmd_capture(argv[2], atoi(argv[3]), argc == 5 ? argv[4] : NULL);
    fprintf(stderr, "usage: seg6ck family | tunsrc ADDR | route PREFIX/LEN DEV SEGMENTS |"
                    " local SID/LEN DEV end|end.x ADDR|end.dt6 TABLE|end.bpf pass|drop | capture DEV SECONDS [DST] | send ADDR\n");
    return 2;
}
