/* /bin/mroutectl: IPv4 multicast routing driven as a routing daemon drives it, through a raw
 * IGMP socket over the loopback device.
 *
 * Expects lo up with 127.0.0.1. Each check runs in a child of its own and takes control of the
 * default table there (closing the socket gives it up): the socket takes control (a second one
 * is refused) and reads the version; the
 * interface slots (lo by address, an index past 31 refused) show in /proc/net/ip_mr_vif; an
 * entry shows in /proc/net/ip_mr_cache and its counters ioctl answers; a multicast datagram
 * sent on lo to a group without entry comes back to the daemon as a "no cache" upcall; giving
 * up control empties the dynamic slots. It prints one line per failure and "mroutectl: all N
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

#include <varnu/mroute.h>

#define GROUP_WAITING 0xef090909u /* 239.9.9.9 */
#define GROUP_ROUTED 0xef010203u  /* 239.1.2.3 */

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

int main(void)
{
    static const struct usr_check checks[] = {
        {"control socket", check_control},
        {"interface slots", check_vifs},
        {"a cache entry", check_entry},
        {"an upcall for a flow without entry", check_upcall},
        {"giving up control", check_stop},
    };
    return usr_run_and_report(checks, sizeof(checks) / sizeof(checks[0]), "mroutectl") ? 1 : 0;
}
