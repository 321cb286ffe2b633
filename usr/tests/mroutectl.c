/* /bin/mroutectl: IPv4 multicast routing driven as a routing daemon drives it, through a raw
 * IGMP socket over the loopback device; with -6, the three parts of an IPv6 forwarding case
 * between network namespaces (see main6 below).
 *
 * Expects lo up with 127.0.0.1. Each check runs in a child of its own and takes control of the
 * default table there (closing the socket gives it up): the socket takes control (a second one
 * is refused) and reads the version; the
 * interface slots (lo by address, an index past 31 refused) show in /proc/net/ip_mr_vif; an
 * entry shows in /proc/net/ip_mr_cache and its counters ioctl answers; a multicast datagram
 * sent on lo to a group without entry comes back to the daemon as a "no cache" upcall; a
 * routing-netlink route query for a group with an entry is answered with its forwarding, one
 * for a group without entry once the daemon has added it; giving up control empties the
 * dynamic slots. It prints one line per failure and "mroutectl: all N
 * checks passed" and exits with the failures. */
#define _GNU_SOURCE
#include "usrlib.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <net/if.h>

#include <varnu/if_packet.h>
#include <varnu/in_route.h>
#include <varnu/mroute.h>
#include <varnu/mroute6.h>
#include <varnu/netlink.h>
#include <varnu/rtnetlink.h>

#define GROUP_WAITING 0xef090909u /* 239.9.9.9 */
#define GROUP_ROUTED 0xef010203u  /* 239.1.2.3 */
/* Route queries' flows come from 192.0.2.77 into lo: a source that is neither loopback nor
 * one of this host's addresses, which the input lookup would refuse. */
#define QUERY_SOURCE 0xc000024du

static int igmp_socket(void) { return socket(AF_INET, SOCK_RAW, IPPROTO_IGMP); }

/* A raw IGMP socket that controls the default table, or -1. */
static int start_daemon(void)
{
    int fd = igmp_socket();
    int one = 1;
    if (fd >= 0 && setsockopt(fd, IPPROTO_IP, MROUTE_OPT_START, &one, sizeof one)) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Slot 0 on lo, by its address. */
static int add_lo_vif(int fd)
{
    struct ipmr_vif_request v;
    memset(&v, 0, sizeof v);
    v.threshold = 1;
    v.local_addr = htonl(INADDR_LOOPBACK);
    return setsockopt(fd, IPPROTO_IP, MROUTE_OPT_ADD_VIF, &v, sizeof v);
}

static const char *check_control(void)
{
    int daemon_fd = start_daemon();
    if (daemon_fd < 0)
        return usr_fail("start: errno %d", errno);
    int one = 1;
    int other = igmp_socket();
    if (other < 0)
        return usr_fail("second socket: errno %d", errno);
    if (setsockopt(other, IPPROTO_IP, MROUTE_OPT_START, &one, sizeof one) == 0 || errno != EADDRINUSE)
        return usr_fail("a second daemon: errno %d, want EADDRINUSE", errno);
    close(other);
    int udp = socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
    if (udp >= 0) {
        if (setsockopt(udp, IPPROTO_IP, MROUTE_OPT_START, &one, sizeof one) == 0 || errno != EOPNOTSUPP)
            return usr_fail("start on a UDP raw socket: errno %d, want EOPNOTSUPP", errno);
        close(udp);
    }
    unsigned version = 0;
    socklen_t len = sizeof version;
    if (getsockopt(daemon_fd, IPPROTO_IP, MROUTE_OPT_VERSION, &version, &len) || len != 4 || version != MROUTE_VERSION)
        return usr_fail("version: %#x (length %u, errno %d)", version, (unsigned)len, errno);
    close(daemon_fd);
    return NULL;
}

static const char *check_vifs(void)
{
    int daemon_fd = start_daemon();
    if (daemon_fd < 0)
        return usr_fail("start: errno %d", errno);
    if (add_lo_vif(daemon_fd))
        return usr_fail("add vif 0: errno %d", errno);
    struct ipmr_vif_request v;
    memset(&v, 0, sizeof v);
    v.vif_index = 32;
    if (setsockopt(daemon_fd, IPPROTO_IP, MROUTE_OPT_ADD_VIF, &v, sizeof v) == 0 || errno != ENFILE)
        return usr_fail("vif 32: errno %d, want ENFILE", errno);
    char buf[2048];
    if (usr_read_text("/proc/net/ip_mr_vif", buf, sizeof buf) < 0)
        return usr_fail("/proc/net/ip_mr_vif: errno %d", errno);
    if (strncmp(buf, "Interface      BytesIn  PktsIn  BytesOut PktsOut Flags Local    Remote\n", 71))
        return usr_fail("ip_mr_vif header: %.80s", buf);
    if (!strstr(buf, "\n 0 lo "))
        return usr_fail("lo is not slot 0: %s", buf);
    close(daemon_fd);
    return NULL;
}

static const char *check_entry(void)
{
    int daemon_fd = start_daemon();
    if (daemon_fd < 0 || add_lo_vif(daemon_fd))
        return usr_fail("daemon with slot 0: errno %d", errno);
    struct ipmr_route_request r;
    memset(&r, 0, sizeof r);
    r.origin = htonl(INADDR_LOOPBACK);
    r.group = htonl(GROUP_ROUTED);
    r.parent = 0;
    if (setsockopt(daemon_fd, IPPROTO_IP, MROUTE_OPT_ADD_ROUTE, &r, sizeof r))
        return usr_fail("add route: errno %d", errno);
    char buf[2048], want[64];
    if (usr_read_text("/proc/net/ip_mr_cache", buf, sizeof buf) < 0)
        return usr_fail("/proc/net/ip_mr_cache: errno %d", errno);
    if (strncmp(buf, "Group    Origin   Iif     Pkts    Bytes    Wrong Oifs\n", 54))
        return usr_fail("ip_mr_cache header: %.60s", buf);
    snprintf(want, sizeof want, "%08X %08X 0  ", r.group, r.origin);
    if (!strstr(buf, want))
        return usr_fail("no line \"%s\" in %s", want, buf);
    struct ipmr_sg_counters_request sg;
    memset(&sg, 0, sizeof sg);
    sg.source = r.origin;
    sg.group = r.group;
    if (ioctl(daemon_fd, MROUTE_IOC_SG_COUNTERS, &sg))
        return usr_fail("entry counters: errno %d", errno);
    sg.group = htonl(GROUP_WAITING);
    if (ioctl(daemon_fd, MROUTE_IOC_SG_COUNTERS, &sg) == 0 || errno != EADDRNOTAVAIL)
        return usr_fail("counters of no entry: errno %d, want EADDRNOTAVAIL", errno);
    close(daemon_fd);
    return NULL;
}

static const char *check_upcall(void)
{
    int daemon_fd = start_daemon();
    if (daemon_fd < 0 || add_lo_vif(daemon_fd))
        return usr_fail("daemon with slot 0: errno %d", errno);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        return usr_fail("udp socket: errno %d", errno);
    struct in_addr lo = {htonl(INADDR_LOOPBACK)};
    unsigned char loop = 1;
    if (setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo) ||
        setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop))
        return usr_fail("multicast options: errno %d", errno);
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(GROUP_WAITING);
    if (sendto(s, "mcast", 5, 0, (struct sockaddr *)&to, sizeof to) != 5)
        return usr_fail("send to the group: errno %d", errno);
    close(s);
    /* IGMP the stack sends may come first; the upcall is the message with protocol 0. */
    for (int tries = 0; tries < 8; tries++) {
        struct pollfd p = {daemon_fd, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1)
            break;
        unsigned char m[256];
        long n = recv(daemon_fd, m, sizeof m, 0);
        if (n < 28 || m[9] != 0)
            continue;
        struct ipmr_upcall_msg u;
        memcpy(&u, m, sizeof u);
        if (u.type != MR_UPCALL_NOCACHE || u.vif_index != 0 || u.group != htonl(GROUP_WAITING))
            return usr_fail("upcall type %u slot %u group %08x", u.type, u.vif_index, ntohl(u.group));
        close(daemon_fd);
        return NULL;
    }
    return usr_fail("no upcall for the waiting group");
}

/* ---- route queries over routing netlink ---- */

static int route_socket(void)
{
    int fd = socket(AF_NETLINK, SOCK_RAW, NL_PROTO_ROUTE);
    struct nl_address me = {AF_NETLINK, 0, 0, 0};
    if (fd >= 0 && bind(fd, (struct sockaddr *)&me, sizeof me)) {
        close(fd);
        return -1;
    }
    return fd;
}

/* "Which route would a packet from QUERY_SOURCE to `group` arriving on lo take?" */
static int ask_route(int fd, unsigned group, unsigned seq)
{
    char msg[128];
    memset(msg, 0, sizeof msg);
    struct nl_msghdr *h = (struct nl_msghdr *)msg;
    struct rt_route_header *r = (struct rt_route_header *)NLMSG_DATA(h);
    unsigned len = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof *r);
    r->family = AF_INET;
    r->dst_len = 32;
    r->src_len = 32;
    unsigned dst = htonl(group), src = htonl(QUERY_SOURCE), iif = 1;
    usr_nla_put(msg, &len, RTA_DST, &dst, 4);
    usr_nla_put(msg, &len, RTA_SRC, &src, 4);
    usr_nla_put(msg, &len, RTA_IIF, &iif, 4);
    h->nlmsg_len = len;
    h->nlmsg_type = RTM_GETROUTE;
    h->nlmsg_flags = NLM_F_REQUEST;
    h->nlmsg_seq = seq;
    struct nl_address to = {AF_NETLINK, 0, 0, 0};
    return sendto(fd, msg, len, 0, (struct sockaddr *)&to, sizeof to) == (long)len ? 0 : -1;
}

/* The next message of sequence `seq` within two seconds: its length (whole message), or -1. */
static long next_answer(int fd, unsigned seq, unsigned char *buf, size_t size)
{
    for (int tries = 0; tries < 4; tries++) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1)
            return -1;
        long n = recv(fd, buf, size, 0);
        struct nl_msghdr *h = (struct nl_msghdr *)buf;
        if (n >= (long)NLMSG_HDRLEN && h->nlmsg_seq == seq)
            return n;
    }
    return -1;
}

/* Whether a route message answers with multicast forwarding: type multicast, an RTA_IIF of
 * lo and an RTA_MULTIPATH list. */
static int is_forwarding_answer(const unsigned char *buf, long n)
{
    const struct nl_msghdr *h = (const struct nl_msghdr *)buf;
    if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len > (unsigned long)n)
        return 0;
    const struct rt_route_header *r = (const struct rt_route_header *)NLMSG_DATA(h);
    unsigned len = 0, iif = 0;
    const void *iif_attr = usr_nla_find(h, sizeof *r, RTA_IIF, &len);
    if (iif_attr && len == 4)
        memcpy(&iif, iif_attr, 4);
    return r->type == RTN_MULTICAST && iif == 1 && usr_nla_find(h, sizeof *r, RTA_MULTIPATH, &len);
}

static const char *check_route_query(void)
{
    int daemon_fd = start_daemon(), rt = route_socket();
    if (daemon_fd < 0 || add_lo_vif(daemon_fd) || rt < 0)
        return usr_fail("daemon with slot 0 and a routing socket: errno %d", errno);
    struct ipmr_route_request r;
    memset(&r, 0, sizeof r);
    r.origin = htonl(QUERY_SOURCE);
    r.group = htonl(GROUP_ROUTED);
    r.parent = 0;
    r.ttls[0] = 1;
    if (setsockopt(daemon_fd, IPPROTO_IP, MROUTE_OPT_ADD_ROUTE, &r, sizeof r))
        return usr_fail("add route: errno %d", errno);
    unsigned char buf[1024];
    long n;
    if (ask_route(rt, GROUP_ROUTED, 1) || (n = next_answer(rt, 1, buf, sizeof buf)) < 0)
        return usr_fail("no answer for a group with an entry: errno %d", errno);
    if (!is_forwarding_answer(buf, n)) {
        const struct nl_msghdr *h = (const struct nl_msghdr *)buf;
        int error = 0;
        if (h->nlmsg_type == NLMSG_ERROR)
            memcpy(&error, NLMSG_DATA(h), sizeof error);
        return usr_fail("the answer for a group with an entry has no forwarding (type %u, error %d)",
                        h->nlmsg_type, error);
    }
    /* A group without entry: the query waits for the daemon, which learns of the flow from
     * an upcall; its entry completes the answer. */
    if (ask_route(rt, GROUP_WAITING, 2))
        return usr_fail("asking for a group without entry: errno %d", errno);
    int upcall = 0;
    for (int tries = 0; tries < 8 && !upcall; tries++) {
        struct pollfd p = {daemon_fd, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1)
            break;
        unsigned char m[256];
        long k = recv(daemon_fd, m, sizeof m, 0);
        struct ipmr_upcall_msg u;
        memcpy(&u, m, sizeof u);
        upcall = k >= 28 && m[9] == 0 && u.type == MR_UPCALL_NOCACHE && u.group == htonl(GROUP_WAITING);
    }
    if (!upcall)
        return usr_fail("the waiting query brought no upcall");
    r.group = htonl(GROUP_WAITING);
    if (setsockopt(daemon_fd, IPPROTO_IP, MROUTE_OPT_ADD_ROUTE, &r, sizeof r))
        return usr_fail("add the waiting group's route: errno %d", errno);
    for (int tries = 0; tries < 3; tries++) {
        if ((n = next_answer(rt, 2, buf, sizeof buf)) < 0)
            return usr_fail("the waiting query was never answered");
        if (is_forwarding_answer(buf, n)) {
            close(rt);
            close(daemon_fd);
            return NULL;
        }
    }
    return usr_fail("no complete answer for the waiting query");
}

static const char *check_stop(void)
{
    int daemon_fd = start_daemon();
    if (daemon_fd < 0 || add_lo_vif(daemon_fd))
        return usr_fail("daemon with slot 0: errno %d", errno);
    if (setsockopt(daemon_fd, IPPROTO_IP, MROUTE_OPT_STOP, NULL, 0))
        return usr_fail("stop: errno %d", errno);
    char buf[2048];
    if (usr_read_text("/proc/net/ip_mr_vif", buf, sizeof buf) < 0)
        return usr_fail("/proc/net/ip_mr_vif: errno %d", errno);
    if (strstr(buf, " lo "))
        return usr_fail("the daemon's slot outlived it: %s", buf);
    close(daemon_fd);
    return NULL;
}

/* ---- IPv6: a daemon, a sender and a listener in three namespaces ---- */

#define MROUTE6_PORT 4242
#define MROUTE6_MARK "mroute6-datagram"
#define ICMPV6_LEVEL 58
#define ICMPV6_FILTER_OPT 1

static int parse6(const char *text, unsigned char out[16])
{
    struct in6_addr a;
    if (inet_pton(AF_INET6, text, &a) != 1)
        return -1;
    memcpy(out, &a, 16);
    return 0;
}

static void print6(const char *what, const unsigned char a[16])
{
    char text[INET6_ADDRSTRLEN];
    struct in6_addr x;
    memcpy(&x, a, 16);
    printf("mroutectl6: %s %s\n", what, inet_ntop(AF_INET6, &x, text, sizeof text));
}

/* The daemon in the router: takes control of the table, gives slot 0 to IN and slot 1 to OUT,
 * waits for the upcall of the first packet of a flow (on slot 0, without entry), answers it
 * with an entry that forwards the flow from slot 0 to slot 1 and keeps control until it is
 * killed. */
static int daemon6(const char *in, const char *out)
{
    int fd = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
    if (fd < 0) {
        printf("mroutectl6: raw ICMPv6 socket: errno %d\n", errno);
        return 1;
    }
    /* Upcalls only: every ICMPv6 message is filtered out. */
    unsigned filter[8];
    memset(filter, 0xff, sizeof filter);
    int one = 1;
    if (setsockopt(fd, ICMPV6_LEVEL, ICMPV6_FILTER_OPT, filter, sizeof filter) ||
        setsockopt(fd, IPPROTO_IPV6, MROUTE_OPT_START, &one, sizeof one)) {
        printf("mroutectl6: start: errno %d\n", errno);
        return 1;
    }
    unsigned version = 0;
    socklen_t len = sizeof version;
    if (getsockopt(fd, IPPROTO_IPV6, MROUTE_OPT_VERSION, &version, &len) || version != MROUTE_VERSION) {
        printf("mroutectl6: version %#x errno %d\n", version, errno);
        return 1;
    }
    const char *names[2] = {in, out};
    for (int i = 0; i < 2; i++) {
        struct ip6mr_mif_request m;
        memset(&m, 0, sizeof m);
        m.mif_index = (unsigned short)i;
        m.threshold = 1;
        m.ifindex = (unsigned short)if_nametoindex(names[i]);
        if (!m.ifindex || setsockopt(fd, IPPROTO_IPV6, MROUTE_OPT_ADD_VIF, &m, sizeof m)) {
            printf("mroutectl6: slot %d on %s: errno %d\n", i, names[i], errno);
            return 1;
        }
    }
    printf("mroutectl6: daemon ready\n");
    fflush(stdout);
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 60000) != 1) {
            printf("mroutectl6: no upcall\n");
            return 1;
        }
        unsigned char msg[256];
        long n = recv(fd, msg, sizeof msg, 0);
        if (n != 80 || (msg[0] >> 4) != 6)
            continue;
        struct ip6mr_upcall_msg u;
        memcpy(&u, msg + 40, sizeof u);
        printf("mroutectl6: upcall type %u slot %u\n", u.type, u.mif_index);
        print6("upcall source", u.source);
        print6("upcall group", u.group);
        if (u.type != MR_UPCALL_NOCACHE || u.mif_index != 0)
            return 1;
        struct ip6mr_route_request r;
        memset(&r, 0, sizeof r);
        r.origin.family = AF_INET6;
        memcpy(r.origin.addr, u.source, 16);
        r.group.family = AF_INET6;
        memcpy(r.group.addr, u.group, 16);
        r.parent = 0;
        r.ifset.bits[0] = 1u << 1;
        if (setsockopt(fd, IPPROTO_IPV6, MROUTE_OPT_ADD_ROUTE, &r, sizeof r)) {
            printf("mroutectl6: add entry: errno %d\n", errno);
            return 1;
        }
        break;
    }
    printf("mroutectl6: entry added\n");
    fflush(stdout);
    for (;;)
        pause();
}

/* The sender: one UDP datagram to GROUP from SRC, hop limit 8, its IPv6 header built here (a
 * raw socket of protocol 255 sends the header it is given). It leaves by the group's route:
 * the namespace's one Ethernet device. */
static int send6(const char *src, const char *grp)
{
    unsigned char pkt[40 + 8 + sizeof MROUTE6_MARK];
    memset(pkt, 0, sizeof pkt);
    pkt[0] = 0x60;
    unsigned plen = 8 + sizeof MROUTE6_MARK;
    pkt[4] = (unsigned char)(plen >> 8);
    pkt[5] = (unsigned char)plen;
    pkt[6] = IPPROTO_UDP;
    pkt[7] = 8;
    if (parse6(src, pkt + 8) || parse6(grp, pkt + 24)) {
        printf("mroutectl6: bad address\n");
        return 1;
    }
    unsigned char *udp = pkt + 40;
    udp[0] = MROUTE6_PORT >> 8, udp[1] = MROUTE6_PORT & 0xff;
    udp[2] = MROUTE6_PORT >> 8, udp[3] = MROUTE6_PORT & 0xff;
    udp[4] = (unsigned char)(plen >> 8), udp[5] = (unsigned char)plen;
    memcpy(udp + 8, MROUTE6_MARK, sizeof MROUTE6_MARK);
    /* The checksum over the pseudo header and the datagram. */
    unsigned long sum = plen + IPPROTO_UDP;
    for (unsigned i = 8; i < sizeof pkt; i += 2)
        sum += (unsigned)pkt[i] << 8 | (i + 1 < sizeof pkt ? pkt[i + 1] : 0);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    unsigned short c = (unsigned short)~sum;
    if (!c)
        c = 0xffff;
    udp[6] = (unsigned char)(c >> 8), udp[7] = (unsigned char)c;

    int fd = socket(AF_INET6, SOCK_RAW, IPPROTO_RAW);
    if (fd < 0) {
        printf("mroutectl6: raw socket: errno %d\n", errno);
        return 1;
    }
    struct sockaddr_in6 to;
    memset(&to, 0, sizeof to);
    to.sin6_family = AF_INET6;
    memcpy(&to.sin6_addr, pkt + 24, 16);
    if (sendto(fd, pkt, sizeof pkt, 0, (struct sockaddr *)&to, sizeof to) != (long)sizeof pkt) {
        printf("mroutectl6: send: errno %d\n", errno);
        return 1;
    }
    printf("mroutectl6: sent\n");
    return 0;
}

/* The listener: a packet socket on DEV until an IPv6 frame to GROUP carrying the sender's
 * datagram arrives (or 60 s pass); prints its hop limit and source. */
static int listen6(const char *dev, const char *grp)
{
    unsigned char group[16];
    if (parse6(grp, group)) {
        printf("mroutectl6: bad group\n");
        return 1;
    }
    int fd = socket(AF_PACKET, SOCK_DGRAM, htons(0x86dd));
    struct sockaddr_ll at;
    memset(&at, 0, sizeof at);
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(0x86dd);
    at.sll_ifindex = (int)if_nametoindex(dev);
    if (fd < 0 || !at.sll_ifindex || bind(fd, (struct sockaddr *)&at, sizeof at)) {
        printf("mroutectl6: packet socket on %s: errno %d\n", dev, errno);
        return 1;
    }
    printf("mroutectl6: listening\n");
    fflush(stdout);
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 60000) != 1) {
            printf("mroutectl6: nothing arrived\n");
            return 1;
        }
        unsigned char f[2048];
        long n = recv(fd, f, sizeof f, 0);
        if (n < 48 + (long)sizeof MROUTE6_MARK || memcmp(f + 24, group, 16) || f[6] != IPPROTO_UDP ||
            memcmp(f + 48, MROUTE6_MARK, sizeof MROUTE6_MARK))
            continue;
        printf("mroutectl6: received hop limit %u\n", f[7]);
        print6("received from", f + 8);
        return 0;
    }
}

static int main6(int argc, char **argv)
{
    if (argc == 5 && !strcmp(argv[2], "daemon"))
        return daemon6(argv[3], argv[4]);
    if (argc == 5 && !strcmp(argv[2], "send"))
        return send6(argv[3], argv[4]);
    if (argc == 5 && !strcmp(argv[2], "listen"))
        return listen6(argv[3], argv[4]);
    printf("usage: mroutectl -6 daemon IN OUT | send SOURCE GROUP | listen DEV GROUP\n");
    return 2;
}

int main(int argc, char **argv)
{
    if (argc > 1 && !strcmp(argv[1], "-6"))
        return main6(argc, argv);
    static const struct usr_check checks[] = {
        {"control socket", check_control},
        {"interface slots", check_vifs},
        {"a cache entry", check_entry},
        {"an upcall for a flow without entry", check_upcall},
        {"route queries answered from the cache", check_route_query},
        {"giving up control", check_stop},
    };
    return usr_run_and_report(checks, sizeof(checks) / sizeof(checks[0]), "mroutectl") ? 1 : 0;
}
