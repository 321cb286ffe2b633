/* /bin/ipcfg: configures IPv4 over routing netlink for the guest tests: links up and down,
 * addresses, routes, policy rules, neighbours and nexthop objects, one request per call.
 *
 *   ipcfg link IFNAME up|down
 *   ipcfg link IFNAME netns PID | mtu N
 *   ipcfg link add IFNAME simeth     (the test image's pair: IFNAME and its peer "simN")
 *   ipcfg addr add|del ADDR/LEN dev IFNAME [label LABEL] [metric N]
 *   ipcfg route add|del|replace PREFIX/LEN [via GW | via inet6 GW6] [dev IFNAME] [table N] [metric N]
 *                [src ADDR] [type unicast|local|broadcast|blackhole|unreachable|prohibit] [scope N]
 *                [nhid N] [encap ip|N [tunid N] [tundst ADDR]]
 *   ipcfg route add|del PREFIX6/LEN nhid N      (an IPv6 route on a nexthop object)
 *   ipcfg route show [table N]
 *   ipcfg route fill6 add|del COUNT  (unreachable routes 2001:db8:H:L::/64 for I = H << 16 | L
 *                                     from 0 to COUNT - 1, over one socket; prints "ok COUNT")
 *   ipcfg route get ADDR             (ADDR IPv4 or IPv6)
 *   ipcfg rule add|del [prio N] [from PREFIX/LEN] [to PREFIX/LEN] [tos N] [fwmark N] [iif IFNAME]
 *                [table N] [action table|blackhole|unreachable|prohibit] [flow N]
 *   ipcfg neigh add|del ADDR [lladdr XX:XX:XX:XX:XX:XX] dev IFNAME   (ADDR IPv4 or IPv6)
 *   ipcfg nexthop add|del|replace id N [via GW] [dev IFNAME] [blackhole]   (GW IPv4 or IPv6: the
 *                object's family)
 *   ipcfg nexthop show
 *   ipcfg link add IFNAME bridge [WORD VALUE]...   (a bridge device and its attributes)
 *   ipcfg link set IFNAME type bridge WORD VALUE...
 *   ipcfg link set IFNAME type bridge_slave WORD VALUE...   (a bridge port's attributes)
 *   ipcfg link show IFNAME details
 *   ipcfg link IFNAME master BRNAME|none
 *   ipcfg fdb add|del XX:XX:XX:XX:XX:XX dev IFNAME [self|master] [vlan N] [static|dynamic]
 *   ipcfg fdb show [br BRNAME] [dev IFNAME]
 *   ipcfg vlan add|del vid N[-M] dev IFNAME [pvid] [untagged] [self|master]
 *   ipcfg vlan show [compressed]
 *   ipcfg mdb add|del BRNAME port IFNAME grp GROUP [permanent|temp] [vid N]
 *   ipcfg mdb show [BRNAME]
 *   ipcfg mdb monitor
 *
 * Prints "ok" for an acknowledgement without error, otherwise "error E" and the extended-ack
 * text ("text: ...") and offset; "route show" and "route get" print one line per route
 * ("DST/LEN table T type Y" with " via GW", " dev INDEX" and " mtu N", " lock" after it when
 * the MTU is locked, when present; a gateway of the other family shows as " via inet6 GW"; an
 * IPv6 route adds " cache" for an exception, and a route
 * whose learnt data expire " expires N" with its seconds left). Exit status 0 on success, 1 for
 * a refused request, 2 for a usage or socket error. "fdb show" prints one line per entry
 * ("XX:XX:XX:XX:XX:XX dev INDEX",
 * then " vlan N", " self" or " master", " state S"); "vlan show" one line per VLAN entry
 * ("dev INDEX vid V", then " pvid", " untagged", " range-begin" or " range-end"). "nexthop show"
 * prints one line per object: "id N family F", then " via GW" and " dev INDEX" when present,
 * " blackhole", or " group ID[,ID]..." for a group.
 *
 * The multicast group database: GROUP is IPv4 or IPv6; "mdb add" makes a temporary entry
 * unless "permanent" is given; IFNAME may be the bridge itself for its own membership. "mdb
 * show" prints, for each bridge (or only BRNAME), one line per entry
 *   "mdb BRNAME port IFNAME grp GROUP permanent|temp[ vid N][ offloaded][ fast-leave] timer T"
 * and then one line per multicast router port
 *   "router BRNAME port IFNAME mode M timer T"
 * with T the hundredths of a second left on the entry's or the port's timer (0: not running);
 * a device without a name here is shown by its index. "mdb monitor" prints "monitoring", then
 * for each change notification of every bridge "new " or "del " and the entry's line without
 * its timer, or "new|del router BRNAME port IFNAME" for a router port ("lost" for
 * notifications the socket had no room for), until a signal ends it.
 *
 * The bridge and port WORDs are those of the tables bridge_words and port_words (the names of
 * the bridge's sysfs files); times are in hundredths of a second, the unit the kernel takes;
 * "ipcfg link set IFNAME type bridge|bridge_slave" alone lists them. "link show ... details"
 * prints "kind bridge" or "slave_kind bridge" and then one "WORD VALUE" line per attribute
 * (numbers in decimal, masks and the VLAN protocol in hexadecimal, bridge ids as PPPP.AAAAAAAAAAAA,
 * the backup port by name). */
#include <varnu/bridge_mdb.h>
#include <varnu/bridge_netlink.h>
#include <varnu/fib_rules.h>
#include <varnu/if_link.h>
#include <varnu/if_addr.h>
#include <varnu/in_route.h>
#include <varnu/lwtunnel.h>
#include <varnu/neighbour.h>
#include <varnu/netlink.h>
#include <varnu/nexthop.h>
#include <varnu/rtnetlink.h>

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "usrlib.h"

static char req[4096];
static size_t req_len;
static int strict_gets; /* dump filters are read only from strictly checked requests */
static int link_details; /* link messages are shown with their bridge or port attributes */

static void usage(void)
{
    fprintf(stderr, "usage: ipcfg link|addr|route|rule|neigh|nexthop|fdb|vlan|mdb ... (see the source)\n");
    exit(2);
}

static void *put(const void *p, size_t n)
{
    if (req_len + NLMSG_ALIGN(n) > sizeof(req))
        usage();
    void *at = req + req_len;
    memcpy(at, p, n);
    req_len += NLMSG_ALIGN(n);
    return at;
}

static void attr(unsigned short type, const void *p, size_t n)
{
    struct nl_attr a;
    a.nla_len = (unsigned short)(NLA_HDRLEN + n);
    a.nla_type = type;
    put(&a, sizeof(a));
    if (n)
        put(p, n);
}

static void attr_u32(unsigned short type, unsigned v) { attr(type, &v, 4); }

static void start(unsigned short type, unsigned short flags, const void *fixed, size_t n)
{
    struct nl_msghdr h;
    memset(&h, 0, sizeof(h));
    h.nlmsg_type = type;
    h.nlmsg_flags = (unsigned short)(flags | NLM_F_REQUEST | NLM_F_ACK);
    h.nlmsg_seq = 1;
    req_len = 0;
    put(&h, sizeof(h));
    put(fixed, n);
}

static unsigned number(const char *s)
{
    char *end;
    unsigned long v = strtoul(s, &end, 0);
    if (!*s || *end)
        usage();
    return (unsigned)v;
}

static unsigned addr4(const char *s)
{
    struct in_addr a;
    if (inet_pton(AF_INET, s, &a) != 1)
        usage();
    return a.s_addr;
}

/* "A.B.C.D/LEN" (LEN 32 when left out). */
static unsigned prefix4(const char *s, unsigned char *len)
{
    char buf[64];
    snprintf(buf, sizeof(buf), "%s", s);
    char *slash = strchr(buf, '/');
    *len = 32;
    if (slash) {
        *slash = 0;
        unsigned l = number(slash + 1);
        if (l > 32)
            usage();
        *len = (unsigned char)l;
    }
    if (!strcmp(buf, "default")) {
        *len = 0;
        return 0;
    }
    return addr4(buf);
}

static int ifindex(const char *name)
{
    unsigned i = if_nametoindex(name);
    if (!i) {
        fprintf(stderr, "ipcfg: no device %s\n", name);
        exit(2);
    }
    return (int)i;
}

static int route_type(const char *s)
{
    static const char *names[] = {"unspec", "unicast", "local", "broadcast", "anycast", "multicast",
                                  "blackhole", "unreachable", "prohibit"};
    for (unsigned i = 0; i < sizeof(names) / sizeof(names[0]); i++)
        if (!strcmp(s, names[i]))
            return (int)i;
    usage();
    return 0;
}

static int open_route_socket(void)
{
    int fd = socket(AF_NETLINK, SOCK_RAW, 0);
    if (fd < 0) {
        fprintf(stderr, "ipcfg: socket: %s\n", strerror(errno));
        exit(2);
    }
    int one = 1;
    (void)setsockopt(fd, NL_SOCKET_LEVEL, NLO_EXTENDED_ACKS, &one, sizeof(one));
    if (strict_gets)
        (void)setsockopt(fd, NL_SOCKET_LEVEL, NLO_STRICT_GETS, &one, sizeof(one));
    return fd;
}

/* Metric attributes are numbered from 1: the lock bits, then the MTU; a lock bit's number is
 * its metric's attribute. */
#define METRIC_LOCKS 1
#define METRIC_MTU 2

static void metrics(const char *at, unsigned len, unsigned *mtu, unsigned *locks)
{
    const char *end = at + len;
    while (at + NLA_HDRLEN <= end) {
        const struct nl_attr *a = (const struct nl_attr *)at;
        if (a->nla_len < NLA_HDRLEN || at + a->nla_len > end)
            break;
        if (a->nla_len >= NLA_HDRLEN + 4 && (a->nla_type == METRIC_MTU || a->nla_type == METRIC_LOCKS))
            memcpy(a->nla_type == METRIC_MTU ? mtu : locks, at + NLA_HDRLEN, 4);
        at += NLA_ALIGN(a->nla_len);
    }
}

/* A route's IPv4 tunnel encapsulation: its id and destination, when the nest holds them. */
static void encap_fields(const char *at, unsigned len, unsigned long long *id, unsigned *dst)
{
    const char *end = at + len;
    while (at + NLA_HDRLEN <= end) {
        const struct nl_attr *a = (const struct nl_attr *)at;
        if (a->nla_len < NLA_HDRLEN || at + a->nla_len > end)
            break;
        if ((a->nla_type & NLA_TYPE_MASK) == TUNNEL_ENCAP_ID && a->nla_len == NLA_HDRLEN + 8)
            memcpy(id, at + NLA_HDRLEN, 8);
        else if ((a->nla_type & NLA_TYPE_MASK) == TUNNEL_ENCAP_DST && a->nla_len == NLA_HDRLEN + 4)
            memcpy(dst, at + NLA_HDRLEN, 4);
        at += NLA_ALIGN(a->nla_len);
    }
}

static void show_route(const struct nl_msghdr *m)
{
    const struct rt_route_header *r = NLMSG_DATA(m);
    if (m->nlmsg_len < NLMSG_LENGTH(sizeof(*r)) || (r->family != AF_INET && r->family != AF_INET6))
        return;
    int v6 = r->family == AF_INET6;
    unsigned alen = v6 ? 16 : 4;
    unsigned char dst[16] = {0}, gw[16] = {0}, via[16] = {0};
    int have_gw = 0, have_via = 0, expiry = 0;
    unsigned table = r->table, mtu = 0, locks = 0, tundst = 0;
    unsigned long long tunid = 0;
    unsigned short encap = 0;
    int oif = 0;
    const char *at = (const char *)r + NLMSG_ALIGN(sizeof(*r));
    const char *end = (const char *)m + m->nlmsg_len;
    while (at + NLA_HDRLEN <= end) {
        const struct nl_attr *a = (const struct nl_attr *)at;
        if (a->nla_len < NLA_HDRLEN || at + a->nla_len > end)
            break;
        const void *p = at + NLA_HDRLEN;
        if ((a->nla_type & NLA_TYPE_MASK) == RTA_ENCAP_TYPE && a->nla_len >= NLA_HDRLEN + 2)
            memcpy(&encap, p, 2);
        if ((a->nla_type & NLA_TYPE_MASK) == RTA_VIA && a->nla_len == NLA_HDRLEN + 18) {
            unsigned short family;
            memcpy(&family, p, 2);
            if (family == AF_INET6)
                memcpy(via, (const char *)p + 2, 16), have_via = 1;
        }
        if ((a->nla_type & NLA_TYPE_MASK) == RTA_CACHEINFO && a->nla_len >= NLA_HDRLEN + sizeof(struct route_cache_info))
            expiry = ((const struct route_cache_info *)p)->expiry;
        if (a->nla_len >= NLA_HDRLEN + alen) {
            switch (a->nla_type & NLA_TYPE_MASK) {
            case RTA_DST: memcpy(dst, p, alen); break;
            case RTA_GATEWAY: memcpy(gw, p, alen), have_gw = 1; break;
            }
        }
        if (a->nla_len >= NLA_HDRLEN + 4) {
            switch (a->nla_type & NLA_TYPE_MASK) {
            case RTA_OIF: memcpy(&oif, p, 4); break;
            case RTA_TABLE: memcpy(&table, p, 4); break;
            case RTA_METRICS: metrics(p, a->nla_len - NLA_HDRLEN, &mtu, &locks); break;
            case RTA_ENCAP: encap_fields(p, a->nla_len - NLA_HDRLEN, &tunid, &tundst); break;
            }
        }
        at += NLA_ALIGN(a->nla_len);
    }
    char d[INET6_ADDRSTRLEN], g[INET6_ADDRSTRLEN];
    inet_ntop(r->family, dst, d, sizeof(d));
    printf("%s/%u table %u type %u", d, r->dst_len, table, r->type);
    if (have_gw && (v6 || memcmp(gw, "\0\0\0\0", 4))) {
        inet_ntop(r->family, gw, g, sizeof(g));
        printf(" via %s", g);
    }
    if (have_via) {
        inet_ntop(AF_INET6, via, g, sizeof(g));
        printf(" via inet6 %s", g);
    }
    if (oif)
        printf(" dev %d", oif);
    if (mtu)
        printf(" mtu %u%s", mtu, locks & (1u << METRIC_MTU) ? " lock" : "");
    if (encap) {
        char t[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &tundst, t, sizeof(t));
        printf(" encap %u tunid %llu tundst %s", encap, tunid, t);
    }
    if (v6 && (r->flags & RTM_F_CLONED))
        printf(" cache");
    if (expiry)
        printf(" expires %ld", expiry / sysconf(_SC_CLK_TCK));
    printf("\n");
}

/* One forwarding-database entry of a family-7 dump. */
static void show_fdb(const struct nl_msghdr *m)
{
    const struct nbr_msg *h = NLMSG_DATA(m);
    if (m->nlmsg_len < NLMSG_LENGTH(sizeof(*h)) || h->family != 7)
        return;
    const char *at = (const char *)h + NLMSG_ALIGN(sizeof(*h));
    int left = (int)m->nlmsg_len - (int)NLMSG_LENGTH(NLMSG_ALIGN(sizeof(*h)));
    const unsigned char *mac = NULL;
    unsigned vid = 0;
    for (const struct nl_attr *a = (const void *)at; left >= 4 && a->nla_len >= 4 && a->nla_len <= left;
         left -= NLA_ALIGN(a->nla_len), a = (const void *)((const char *)a + NLA_ALIGN(a->nla_len))) {
        if (a->nla_type == NBRA_LLADDR && a->nla_len == 10)
            mac = (const unsigned char *)(a + 1);
        else if (a->nla_type == NBRA_VLAN && a->nla_len >= 6)
            memcpy(&vid, a + 1, 2), vid &= 0xffff;
    }
    if (!mac)
        return;
    printf("%02x:%02x:%02x:%02x:%02x:%02x dev %d", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5], h->ifindex);
    if (vid)
        printf(" vlan %u", vid);
    if (h->flags & FDB_NTF_SELF)
        printf(" self");
    if (h->flags & FDB_NTF_MASTER)
        printf(" master");
    printf(" state %#x\n", h->state);
}

/* The VLAN entries of one family-7 link message. */
static void show_vlans(const struct nl_msghdr *m)
{
    const struct rtnl_link_header *h = NLMSG_DATA(m);
    if (m->nlmsg_len < NLMSG_LENGTH(sizeof(*h)) || h->family != 7)
        return;
    const char *at = (const char *)h + NLMSG_ALIGN(sizeof(*h));
    int left = (int)m->nlmsg_len - (int)NLMSG_LENGTH(NLMSG_ALIGN(sizeof(*h)));
    for (const struct nl_attr *a = (const void *)at; left >= 4 && a->nla_len >= 4 && a->nla_len <= left;
         left -= NLA_ALIGN(a->nla_len), a = (const void *)((const char *)a + NLA_ALIGN(a->nla_len))) {
        if ((a->nla_type & 0x3fff) != LINK_ATTR_FAMILY_DATA)
            continue;
        int in = a->nla_len - 4;
        for (const struct nl_attr *v = (const void *)(a + 1); in >= 4 && v->nla_len >= 4 && v->nla_len <= in;
             in -= NLA_ALIGN(v->nla_len), v = (const void *)((const char *)v + NLA_ALIGN(v->nla_len))) {
            if ((v->nla_type & 0x3fff) != BRIDGE_LINK_VLAN_INFO || v->nla_len != 8)
                continue;
            struct bridge_vlan_record r;
            memcpy(&r, v + 1, sizeof(r));
            printf("dev %d vid %u", h->index, r.vid);
            if (r.flags & BRIDGE_VLAN_INFO_PVID)
                printf(" pvid");
            if (r.flags & BRIDGE_VLAN_INFO_UNTAGGED)
                printf(" untagged");
            if (r.flags & BRIDGE_VLAN_INFO_RANGE_BEGIN)
                printf(" range-begin");
            if (r.flags & BRIDGE_VLAN_INFO_RANGE_END)
                printf(" range-end");
            printf("\n");
        }
    }
}

/* Bridge and port attributes by their words: one table each drives the parsing of "link add
 * NAME bridge ...", "link set DEV type bridge|bridge_slave ..." and the printing of "link show
 * DEV details". The words are the attribute names the bridge also gives its sysfs files. */
enum br_value {
    BRV_U8,
    BRV_U16,
    BRV_U32,
    BRV_U64,
    BRV_MASK,    /* 16 bits, printed in hexadecimal */
    BRV_MAC,     /* XX:XX:XX:XX:XX:XX */
    BRV_ID,      /* bridge id, printed as the sysfs files print it: PPPP.AAAAAAAAAAAA */
    BRV_FLAG,    /* a request without a value */
    BRV_BOOLOPT, /* one bit of the multi-option record: 0 or 1 */
    BRV_DEV,     /* a device, by name ("none": no device) */
};
/* The payload size of each kind. */
static const int br_value_size[] = {[BRV_U8] = 1,  [BRV_U16] = 2, [BRV_U32] = 4,  [BRV_U64] = 8,     [BRV_MASK] = 2,
                                    [BRV_MAC] = 6, [BRV_ID] = 8,  [BRV_FLAG] = 0, [BRV_BOOLOPT] = 8, [BRV_DEV] = 4};
#define BRW_SET 1   /* can be given */
#define BRW_SHOW 2  /* printed */
#define BRW_TICKS 4 /* hundredths of a second */
#define BRW_RW (BRW_SET | BRW_SHOW)

struct br_word {
    const char *word;
    unsigned short type;
    unsigned char value; /* enum br_value */
    unsigned char use;   /* BRW_* */
    unsigned char bit;   /* BRV_BOOLOPT: the option's bit */
};

static const struct br_word bridge_words[] = {
    {"forward_delay", BRLINK_FORWARD_DELAY, BRV_U32, BRW_RW | BRW_TICKS, 0},
    {"hello_time", BRLINK_HELLO_TIME, BRV_U32, BRW_RW | BRW_TICKS, 0},
    {"max_age", BRLINK_MAX_AGE, BRV_U32, BRW_RW | BRW_TICKS, 0},
    {"ageing_time", BRLINK_AGEING_TIME, BRV_U32, BRW_RW | BRW_TICKS, 0},
    {"stp_state", BRLINK_STP_STATE, BRV_U32, BRW_RW, 0},
    {"priority", BRLINK_PRIORITY, BRV_U16, BRW_RW, 0},
    {"vlan_filtering", BRLINK_VLAN_FILTERING, BRV_U8, BRW_RW, 0},
    {"vlan_protocol", BRLINK_VLAN_PROTOCOL, BRV_MASK, BRW_RW, 0},
    {"group_fwd_mask", BRLINK_GROUP_FWD_MASK, BRV_MASK, BRW_RW, 0},
    {"root_id", BRLINK_ROOT_ID, BRV_ID, BRW_SHOW, 0},
    {"bridge_id", BRLINK_BRIDGE_ID, BRV_ID, BRW_SHOW, 0},
    {"root_port", BRLINK_ROOT_PORT, BRV_U16, BRW_SHOW, 0},
    {"root_path_cost", BRLINK_ROOT_PATH_COST, BRV_U32, BRW_SHOW, 0},
    {"topology_change", BRLINK_TOPOLOGY_CHANGE, BRV_U8, BRW_SHOW, 0},
    {"topology_change_detected", BRLINK_TOPOLOGY_CHANGE_DETECTED, BRV_U8, BRW_SHOW, 0},
    {"hello_timer", BRLINK_HELLO_TIMER, BRV_U64, BRW_SHOW | BRW_TICKS, 0},
    {"tcn_timer", BRLINK_TCN_TIMER, BRV_U64, BRW_SHOW | BRW_TICKS, 0},
    {"topology_change_timer", BRLINK_TOPOLOGY_CHANGE_TIMER, BRV_U64, BRW_SHOW | BRW_TICKS, 0},
    {"gc_timer", BRLINK_GC_TIMER, BRV_U64, BRW_SHOW | BRW_TICKS, 0},
    {"group_addr", BRLINK_GROUP_ADDR, BRV_MAC, BRW_RW, 0},
    {"flush", BRLINK_FLUSH, BRV_FLAG, BRW_SET, 0},
    {"multicast_router", BRLINK_MCAST_ROUTER, BRV_U8, BRW_RW, 0},
    {"multicast_snooping", BRLINK_MCAST_SNOOPING, BRV_U8, BRW_RW, 0},
    {"multicast_query_use_ifaddr", BRLINK_MCAST_QUERY_USE_IFADDR, BRV_U8, BRW_RW, 0},
    {"multicast_querier", BRLINK_MCAST_QUERIER, BRV_U8, BRW_RW, 0},
    {"hash_elasticity", BRLINK_MCAST_HASH_ELASTICITY, BRV_U32, BRW_RW, 0},
    {"hash_max", BRLINK_MCAST_HASH_MAX, BRV_U32, BRW_RW, 0},
    {"multicast_last_member_count", BRLINK_MCAST_LAST_MEMBER_COUNT, BRV_U32, BRW_RW, 0},
    {"multicast_startup_query_count", BRLINK_MCAST_STARTUP_QUERY_COUNT, BRV_U32, BRW_RW, 0},
    {"multicast_last_member_interval", BRLINK_MCAST_LAST_MEMBER_INTERVAL, BRV_U64, BRW_RW | BRW_TICKS, 0},
    {"multicast_membership_interval", BRLINK_MCAST_MEMBERSHIP_INTERVAL, BRV_U64, BRW_RW | BRW_TICKS, 0},
    {"multicast_querier_interval", BRLINK_MCAST_QUERIER_INTERVAL, BRV_U64, BRW_RW | BRW_TICKS, 0},
    {"multicast_query_interval", BRLINK_MCAST_QUERY_INTERVAL, BRV_U64, BRW_RW | BRW_TICKS, 0},
    {"multicast_query_response_interval", BRLINK_MCAST_QUERY_RESPONSE_INTERVAL, BRV_U64, BRW_RW | BRW_TICKS, 0},
    {"multicast_startup_query_interval", BRLINK_MCAST_STARTUP_QUERY_INTERVAL, BRV_U64, BRW_RW | BRW_TICKS, 0},
    {"nf_call_iptables", BRLINK_NF_CALL_IPTABLES, BRV_U8, BRW_RW, 0},
    {"nf_call_ip6tables", BRLINK_NF_CALL_IP6TABLES, BRV_U8, BRW_RW, 0},
    {"nf_call_arptables", BRLINK_NF_CALL_ARPTABLES, BRV_U8, BRW_RW, 0},
    {"default_pvid", BRLINK_VLAN_DEFAULT_PVID, BRV_U16, BRW_RW, 0},
    {"vlan_stats_enabled", BRLINK_VLAN_STATS_ENABLED, BRV_U8, BRW_RW, 0},
    {"multicast_stats_enabled", BRLINK_MCAST_STATS_ENABLED, BRV_U8, BRW_RW, 0},
    {"multicast_igmp_version", BRLINK_MCAST_IGMP_VERSION, BRV_U8, BRW_RW, 0},
    {"multicast_mld_version", BRLINK_MCAST_MLD_VERSION, BRV_U8, BRW_RW, 0},
    {"vlan_stats_per_port", BRLINK_VLAN_STATS_PER_PORT, BRV_U8, BRW_RW, 0},
    {"no_linklocal_learn", BRLINK_MULTI_BOOLOPT, BRV_BOOLOPT, BRW_RW, 0},
};

static const struct br_word port_words[] = {
    {"state", BRPORT_STATE, BRV_U8, BRW_RW, 0},
    {"priority", BRPORT_PRIORITY, BRV_U16, BRW_RW, 0},
    {"path_cost", BRPORT_COST, BRV_U32, BRW_RW, 0},
    {"hairpin_mode", BRPORT_MODE, BRV_U8, BRW_RW, 0},
    {"bpdu_guard", BRPORT_GUARD, BRV_U8, BRW_RW, 0},
    {"root_block", BRPORT_PROTECT, BRV_U8, BRW_RW, 0},
    {"multicast_fast_leave", BRPORT_FAST_LEAVE, BRV_U8, BRW_RW, 0},
    {"learning", BRPORT_LEARNING, BRV_U8, BRW_RW, 0},
    {"unicast_flood", BRPORT_UNICAST_FLOOD, BRV_U8, BRW_RW, 0},
    {"proxyarp", BRPORT_PROXYARP, BRV_U8, BRW_RW, 0},
    {"proxyarp_wifi", BRPORT_PROXYARP_WIFI, BRV_U8, BRW_RW, 0},
    {"designated_root", BRPORT_ROOT_ID, BRV_ID, BRW_SHOW, 0},
    {"designated_bridge", BRPORT_BRIDGE_ID, BRV_ID, BRW_SHOW, 0},
    {"designated_port", BRPORT_DESIGNATED_PORT, BRV_U16, BRW_SHOW, 0},
    {"designated_cost", BRPORT_DESIGNATED_COST, BRV_U16, BRW_SHOW, 0},
    {"port_id", BRPORT_ID, BRV_U16, BRW_SHOW, 0},
    {"port_no", BRPORT_NO, BRV_U16, BRW_SHOW, 0},
    {"change_ack", BRPORT_TOPOLOGY_CHANGE_ACK, BRV_U8, BRW_SHOW, 0},
    {"config_pending", BRPORT_CONFIG_PENDING, BRV_U8, BRW_SHOW, 0},
    {"message_age_timer", BRPORT_MESSAGE_AGE_TIMER, BRV_U64, BRW_SHOW | BRW_TICKS, 0},
    {"forward_delay_timer", BRPORT_FORWARD_DELAY_TIMER, BRV_U64, BRW_SHOW | BRW_TICKS, 0},
    {"hold_timer", BRPORT_HOLD_TIMER, BRV_U64, BRW_SHOW | BRW_TICKS, 0},
    {"flush", BRPORT_FLUSH, BRV_FLAG, BRW_SET, 0},
    {"multicast_router", BRPORT_MULTICAST_ROUTER, BRV_U8, BRW_RW, 0},
    {"multicast_flood", BRPORT_MCAST_FLOOD, BRV_U8, BRW_RW, 0},
    {"multicast_to_unicast", BRPORT_MCAST_TO_UCAST, BRV_U8, BRW_RW, 0},
    {"vlan_tunnel", BRPORT_VLAN_TUNNEL, BRV_U8, BRW_RW, 0},
    {"broadcast_flood", BRPORT_BCAST_FLOOD, BRV_U8, BRW_RW, 0},
    {"group_fwd_mask", BRPORT_GROUP_FWD_MASK, BRV_MASK, BRW_RW, 0},
    {"neigh_suppress", BRPORT_NEIGH_SUPPRESS, BRV_U8, BRW_RW, 0},
    {"isolated", BRPORT_ISOLATED, BRV_U8, BRW_RW, 0},
    {"backup_port", BRPORT_BACKUP_PORT, BRV_DEV, BRW_RW, 0},
};

/* A bridge's words and a port's, with the link-information attributes that carry them. */
static const struct br_words {
    const char *what;
    unsigned short kind_attr, data_attr;
    const struct br_word *t;
    size_t n;
} br_words_of[2] = {
    {"bridge", LINK_INFO_KIND, LINK_INFO_DATA, bridge_words, sizeof(bridge_words) / sizeof(bridge_words[0])},
    {"bridge_slave", LINK_INFO_SLAVE_KIND, LINK_INFO_SLAVE_DATA, port_words, sizeof(port_words) / sizeof(port_words[0])},
};

/* The first attribute of `type` among the attributes at p, len bytes, or NULL. */
static const struct nl_attr *nest_find(const void *p, int len, unsigned type)
{
    for (const struct nl_attr *a = p; len >= NLA_HDRLEN && a->nla_len >= NLA_HDRLEN && a->nla_len <= len;
         len -= NLA_ALIGN(a->nla_len), a = (const void *)((const char *)a + NLA_ALIGN(a->nla_len)))
        if ((a->nla_type & NLA_TYPE_MASK) == type)
            return a;
    return NULL;
}

/* Prints one "WORD VALUE" line per word of `w` that the nest holds at the size its kind has. */
static void show_br_words(const struct nl_attr *nest, const struct br_words *w)
{
    const void *in = nest + 1;
    int len = nest->nla_len - NLA_HDRLEN;
    const struct br_word *t = w->t;
    size_t n = w->n;
    for (size_t i = 0; i < n; i++) {
        const struct nl_attr *a = (t[i].use & BRW_SHOW) ? nest_find(in, len, t[i].type) : NULL;
        if (!a || a->nla_len != NLA_HDRLEN + br_value_size[t[i].value])
            continue;
        const unsigned char *p = (const unsigned char *)(a + 1);
        unsigned short h;
        unsigned u;
        unsigned long long q;
        printf("%s ", t[i].word);
        switch (t[i].value) {
        case BRV_U8: printf("%u\n", p[0]); break;
        case BRV_U16: memcpy(&h, p, 2), printf("%u\n", h); break;
        case BRV_U32: memcpy(&u, p, 4), printf("%u\n", u); break;
        case BRV_U64: memcpy(&q, p, 8), printf("%llu\n", q); break;
        case BRV_MASK: memcpy(&h, p, 2), printf("%#x\n", h); break;
        case BRV_MAC: printf("%02x:%02x:%02x:%02x:%02x:%02x\n", p[0], p[1], p[2], p[3], p[4], p[5]); break;
        case BRV_ID:
            printf("%02x%02x.%02x%02x%02x%02x%02x%02x\n", p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]);
            break;
        case BRV_BOOLOPT: {
            struct bridge_boolopt_record r;
            memcpy(&r, p, sizeof(r));
            printf("%u\n", (r.optval >> t[i].bit) & 1);
            break;
        }
        case BRV_DEV: {
            char name[IF_NAMESIZE];
            memcpy(&u, p, 4);
            if (if_indextoname(u, name))
                printf("%s\n", name);
            else
                printf("%u\n", u);
            break;
        }
        }
    }
}

/* "link show DEV details": the bridge's or the port's attributes of a link message. */
static void show_link_details(const struct nl_msghdr *m)
{
    const struct rtnl_link_header *h = NLMSG_DATA(m);
    if (m->nlmsg_len < NLMSG_LENGTH(sizeof(*h)))
        return;
    const char *at = (const char *)h + NLMSG_ALIGN(sizeof(*h));
    int left = (int)m->nlmsg_len - (int)NLMSG_LENGTH(NLMSG_ALIGN(sizeof(*h)));
    const struct nl_attr *info = nest_find(at, left, LINK_ATTR_LINK_INFO);
    if (!info)
        return;
    const void *in = info + 1;
    int len = info->nla_len - NLA_HDRLEN;
    for (int port = 0; port < 2; port++) {
        const struct br_words *w = &br_words_of[port];
        const struct nl_attr *kind = nest_find(in, len, w->kind_attr);
        const struct nl_attr *data = nest_find(in, len, w->data_attr);
        if (!kind || strncmp((const char *)(kind + 1), "bridge", kind->nla_len - NLA_HDRLEN))
            continue;
        printf("%s bridge\n", port ? "slave_kind" : "kind");
        if (data)
            show_br_words(data, w);
    }
}

static void show_mdb(const struct nl_msghdr *m, const char *event);

/* One nexthop object of a dump. */
static void show_nexthop(const struct nl_msghdr *m)
{
    const struct nexthop_msg_header *h = NLMSG_DATA(m);
    if (m->nlmsg_len < NLMSG_LENGTH(sizeof(*h)))
        return;
    unsigned id = 0, oif = 0, glen = 0, grp_len = 0;
    unsigned char gw[16];
    const struct nexthop_grp *grp = NULL;
    int blackhole = 0;
    const char *at = (const char *)h + NLMSG_ALIGN(sizeof(*h));
    const char *end = (const char *)m + m->nlmsg_len;
    while (at + NLA_HDRLEN <= end) {
        const struct nl_attr *a = (const struct nl_attr *)at;
        if (a->nla_len < NLA_HDRLEN || at + a->nla_len > end)
            break;
        const char *p = at + NLA_HDRLEN;
        unsigned len = a->nla_len - NLA_HDRLEN;
        switch (a->nla_type & NLA_TYPE_MASK) {
        case NEXTHOP_ATTR_ID: if (len == 4) memcpy(&id, p, 4); break;
        case NEXTHOP_ATTR_OIF: if (len == 4) memcpy(&oif, p, 4); break;
        case NEXTHOP_ATTR_GATEWAY: if (len == 4 || len == 16) memcpy(gw, p, len), glen = len; break;
        case NEXTHOP_ATTR_BLACKHOLE: blackhole = 1; break;
        case NEXTHOP_ATTR_GROUP: grp = (const struct nexthop_grp *)p, grp_len = len / sizeof(*grp); break;
        }
        at += NLA_ALIGN(a->nla_len);
    }
    printf("id %u family %u", id, h->family);
    if (glen) {
        char g[INET6_ADDRSTRLEN];
        inet_ntop(glen == 16 ? AF_INET6 : AF_INET, gw, g, sizeof(g));
        printf(" via %s", g);
    }
    if (oif)
        printf(" dev %u", oif);
    if (blackhole)
        printf(" blackhole");
    for (unsigned i = 0; i < grp_len; i++)
        printf("%s%u", i ? "," : " group ", grp[i].id);
    printf("\n");
}

/* Sends the request and reads to its acknowledgement (or a dump's end). */
static int run(int dump)
{
    ((struct nl_msghdr *)req)->nlmsg_len = (unsigned)req_len;
    int fd = open_route_socket();
    if (send(fd, req, req_len, 0) < 0) {
        fprintf(stderr, "ipcfg: send: %s\n", strerror(errno));
        return 2;
    }
    static char buf[65536];
    for (;;) {
        int n = (int)recv(fd, buf, sizeof(buf), 0);
        if (n < 0) {
            fprintf(stderr, "ipcfg: recv: %s\n", strerror(errno));
            return 2;
        }
        for (struct nl_msghdr *m = (struct nl_msghdr *)buf; NLMSG_OK(m, n); m = NLMSG_NEXT(m, n)) {
            int err = 0;
            if (m->nlmsg_type == NLMSG_DONE || m->nlmsg_type == NLMSG_ERROR) {
                if (m->nlmsg_len >= NLMSG_HDRLEN + sizeof(int))
                    memcpy(&err, NLMSG_DATA(m), sizeof(err));
                if (err)
                    printf("error %d\n", err);
                else
                    printf("ok\n");
                if (m->nlmsg_type == NLMSG_DONE) {
                    usr_print_ack_attrs(m, sizeof(int));
                } else {
                    const struct nl_msgerr *e = NLMSG_DATA(m);
                    usr_print_ack_attrs(m, (m->nlmsg_flags & NLM_F_ACK_TRIMMED) ? sizeof(*e)
                                                                      : sizeof(e->error) + e->msg.nlmsg_len);
                }
                close(fd);
                return err ? 1 : 0;
            }
            if (dump && m->nlmsg_type == RTM_NEWROUTE)
                show_route(m);
            else if (dump && m->nlmsg_type == RTM_NEWNEIGH)
                show_fdb(m);
            else if (dump && m->nlmsg_type == RTM_NEWLINK && link_details)
                show_link_details(m);
            else if (dump && m->nlmsg_type == RTM_NEWLINK)
                show_vlans(m);
            else if (dump && m->nlmsg_type == RTM_MDB_GET)
                show_mdb(m, NULL);
            else if (dump && m->nlmsg_type == RTM_NEWNEXTHOP)
                show_nexthop(m);
        }
    }
}

static unsigned short add_flags(const char *verb, unsigned short *type, unsigned short add, unsigned short del)
{
    if (!strcmp(verb, "add")) {
        *type = add;
        return NLM_F_CREATE | NLM_F_EXCL;
    }
    if (!strcmp(verb, "replace")) {
        *type = add;
        return NLM_F_CREATE | NLM_F_REPLACE;
    }
    if (!strcmp(verb, "del")) {
        *type = del;
        return 0;
    }
    usage();
    return 0;
}

static int parse_mac(const char *s, unsigned char *mac);

/* The settable words of `w` with what their values are, then exit 2. */
static void br_words_usage(const struct br_words *w)
{
    static const char *kinds[] = {[BRV_U8] = "0..255", [BRV_U16] = "0..65535", [BRV_U32] = "N", [BRV_U64] = "N",
                                  [BRV_MASK] = "MASK",  [BRV_MAC] = "XX:XX:XX:XX:XX:XX", [BRV_FLAG] = "",
                                  [BRV_BOOLOPT] = "0|1", [BRV_DEV] = "IFNAME|none"};
    fprintf(stderr, "%s attributes (times in hundredths of a second, as the kernel takes them):\n", w->what);
    for (size_t i = 0; i < w->n; i++)
        if (w->t[i].use & BRW_SET)
            fprintf(stderr, "  %s %s%s\n", w->t[i].word, kinds[w->t[i].value],
                    (w->t[i].use & BRW_TICKS) ? " (1/100 s)" : "");
    exit(2);
}

/* Appends the attributes that the WORD VALUE pairs of argv name. */
static void br_words_put(const struct br_words *ws, int argc, char **argv)
{
    struct bridge_boolopt_record opts = {0, 0};
    unsigned short opts_type = 0;
    for (int i = 0; i < argc; i++) {
        const struct br_word *w = NULL;
        for (size_t j = 0; j < ws->n && !w; j++)
            if ((ws->t[j].use & BRW_SET) && !strcmp(argv[i], ws->t[j].word))
                w = &ws->t[j];
        if (!w) {
            fprintf(stderr, "ipcfg: unknown %s attribute %s\n", ws->what, argv[i]);
            br_words_usage(ws);
        }
        if (w->value == BRV_FLAG) {
            attr(w->type, NULL, 0);
            continue;
        }
        if (i + 1 >= argc)
            br_words_usage(ws);
        const char *v = argv[++i];
        unsigned char mac[6];
        if (w->value == BRV_MAC) {
            if (parse_mac(v, mac))
                br_words_usage(ws);
            attr(w->type, mac, sizeof(mac));
            continue;
        }
        if (w->value == BRV_DEV) {
            attr_u32(w->type, strcmp(v, "none") ? (unsigned)ifindex(v) : 0);
            continue;
        }
        char *end;
        unsigned long long x = strtoull(v, &end, 0);
        int size = br_value_size[w->value];
        unsigned long long max = w->value == BRV_BOOLOPT ? 1 : size == 8 ? ~0ull : (1ull << (8 * size)) - 1;
        if (!*v || *v == '-' || *end || x > max) {
            fprintf(stderr, "ipcfg: %s takes %s\n", w->word, w->value == BRV_BOOLOPT ? "0 or 1" : "a number of its width");
            exit(2);
        }
        unsigned char b = (unsigned char)x;
        unsigned short h = (unsigned short)x;
        unsigned u = (unsigned)x;
        switch (w->value) {
        case BRV_U8: attr(w->type, &b, 1); break;
        case BRV_U16:
        case BRV_MASK: attr(w->type, &h, 2); break;
        case BRV_U32: attr(w->type, &u, 4); break;
        case BRV_U64: attr(w->type, &x, 8); break;
        case BRV_BOOLOPT:
            opts_type = w->type;
            opts.optmask |= 1u << w->bit;
            opts.optval |= (unsigned)x << w->bit;
            break;
        }
    }
    if (opts.optmask)
        attr(opts_type, &opts, sizeof(opts));
}

/* The link-information nest of a bridge (kind "bridge" and its data) or of a bridge port (the
 * port's data), from the WORD VALUE pairs of argv. */
static void br_link_info_put(const struct br_words *w, int argc, char **argv)
{
    size_t info = req_len;
    attr(LINK_ATTR_LINK_INFO, NULL, 0);
    attr(w->kind_attr, "bridge", sizeof("bridge"));
    if (argc) {
        size_t data = req_len;
        attr(w->data_attr, NULL, 0);
        br_words_put(w, argc, argv);
        ((struct nl_attr *)(req + data))->nla_len = (unsigned short)(req_len - data);
    }
    ((struct nl_attr *)(req + info))->nla_len = (unsigned short)(req_len - info);
}

/* "link add NAME bridge [WORD VALUE]...", "link set DEV type bridge|bridge_slave WORD
 * VALUE...", "link show DEV details"; -1 for the other link commands. */
static int cmd_link_bridge(int argc, char **argv)
{
    struct rtnl_link_header h;
    memset(&h, 0, sizeof(h));
    if (argc >= 3 && !strcmp(argv[0], "add") && !strcmp(argv[2], "bridge")) {
        start(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, &h, sizeof(h));
        attr(LINK_ATTR_NAME, argv[1], strlen(argv[1]) + 1);
        br_link_info_put(&br_words_of[0], argc - 3, argv + 3);
        return run(0);
    }
    if (argc >= 4 && !strcmp(argv[0], "set") && !strcmp(argv[2], "type")) {
        const struct br_words *w = &br_words_of[!strcmp(argv[3], "bridge_slave")];
        if (strcmp(argv[3], w->what))
            usage();
        if (argc == 4)
            br_words_usage(w);
        h.index = ifindex(argv[1]);
        start(RTM_NEWLINK, 0, &h, sizeof(h));
        br_link_info_put(w, argc - 4, argv + 4);
        return run(0);
    }
    if (argc == 3 && !strcmp(argv[0], "show") && !strcmp(argv[2], "details")) {
        h.index = ifindex(argv[1]);
        start(RTM_GETLINK, 0, &h, sizeof(h));
        link_details = 1;
        return run(1);
    }
    return -1;
}

static int cmd_link(int argc, char **argv)
{
    int done = cmd_link_bridge(argc, argv);
    if (done >= 0)
        return done;
    if (argc != 2 && argc != 3)
        usage();
    struct rtnl_link_header h;
    memset(&h, 0, sizeof(h));
    if (argc == 3 && !strcmp(argv[0], "add")) {
        /* A pair of the test image's link type: IFNAME and its peer "simN". */
        if (strcmp(argv[2], "simeth"))
            usage();
        start(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, &h, sizeof(h));
        attr(LINK_ATTR_NAME, argv[1], strlen(argv[1]) + 1);
        size_t nest = req_len;
        attr(LINK_ATTR_LINK_INFO, NULL, 0);
        attr(LINK_INFO_KIND, argv[2], strlen(argv[2]) + 1);
        ((struct nl_attr *)(req + nest))->nla_len = (unsigned short)(req_len - nest);
        return run(0);
    }
    h.index = ifindex(argv[0]);
    if (argc == 3 && !strcmp(argv[1], "netns")) {
        start(RTM_NEWLINK, 0, &h, sizeof(h));
        attr_u32(LINK_ATTR_NETNS_BY_PID, number(argv[2]));
        return run(0);
    }
    if (argc == 3 && !strcmp(argv[1], "master")) {
        start(RTM_NEWLINK, 0, &h, sizeof(h));
        attr_u32(LINK_ATTR_MASTER, strcmp(argv[2], "none") ? (unsigned)ifindex(argv[2]) : 0);
        return run(0);
    }
    if (argc == 3 && !strcmp(argv[1], "mtu")) {
        start(RTM_NEWLINK, 0, &h, sizeof(h));
        attr_u32(LINK_ATTR_MTU, number(argv[2]));
        return run(0);
    }
    if (argc != 2)
        usage();
    h.change = 1; /* the up flag */
    h.flags = !strcmp(argv[1], "up") ? 1 : 0;
    start(RTM_NEWLINK, 0, &h, sizeof(h));
    return run(0);
}

static int cmd_addr(int argc, char **argv)
{
    if (argc < 2)
        usage();
    unsigned short type;
    unsigned short flags = add_flags(argv[0], &type, RTM_NEWADDR, RTM_DELADDR);
    struct inet_addr_msg h;
    memset(&h, 0, sizeof(h));
    h.family = AF_INET;
    unsigned a = prefix4(argv[1], &h.prefix_length);
    const char *label = NULL;
    unsigned metric = 0;
    int have_metric = 0;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "dev"))
            h.index = (unsigned)ifindex(argv[i + 1]);
        else if (!strcmp(argv[i], "label"))
            label = argv[i + 1];
        else if (!strcmp(argv[i], "metric"))
            metric = number(argv[i + 1]), have_metric = 1;
        else
            usage();
    }
    if (!h.index)
        usage();
    start(type, flags, &h, sizeof(h));
    attr_u32(IFA_LOCAL, a);
    attr_u32(IFA_ADDRESS, a);
    if (label)
        attr(IFA_LABEL, label, strlen(label) + 1);
    if (have_metric)
        attr_u32(IFA_METRIC, metric);
    return run(0);
}

/* An IPv6 route: "PREFIX6/LEN" then [nhid N] [dev IFNAME] [table N] [metric N]. */
static int route6(unsigned short type, unsigned short flags, int argc, char **argv)
{
    struct rt_route_header h;
    memset(&h, 0, sizeof(h));
    h.family = AF_INET6;
    h.table = RT_TABLE_MAIN;
    h.protocol = RTPROT_STATIC;
    h.type = RTN_UNICAST;
    char buf[64];
    snprintf(buf, sizeof(buf), "%s", argv[1]);
    char *slash = strchr(buf, '/');
    h.dst_len = 128;
    if (slash) {
        *slash = 0;
        unsigned len = number(slash + 1);
        if (len > 128)
            usage();
        h.dst_len = (unsigned char)len;
    }
    unsigned char dst[16];
    if (inet_pton(AF_INET6, buf, dst) != 1)
        usage();
    unsigned nhid = 0, table = RT_TABLE_MAIN, metric = 0;
    int oif = 0, have_metric = 0;
    for (int i = 2; i + 1 < argc; i += 2) {
        const char *k = argv[i], *v = argv[i + 1];
        if (!strcmp(k, "nhid"))
            nhid = number(v);
        else if (!strcmp(k, "dev"))
            oif = ifindex(v);
        else if (!strcmp(k, "table"))
            table = number(v);
        else if (!strcmp(k, "metric"))
            metric = number(v), have_metric = 1;
        else
            usage();
    }
    h.table = table < 256 ? (unsigned char)table : 0;
    start(type, flags, &h, sizeof(h));
    attr(RTA_DST, dst, 16);
    if (table >= 256)
        attr_u32(RTA_TABLE, table);
    if (oif)
        attr_u32(RTA_OIF, (unsigned)oif);
    if (have_metric)
        attr_u32(RTA_PRIORITY, metric);
    if (nhid)
        attr_u32(RTA_NH_ID, nhid);
    return run(0);
}

/* Many IPv6 routes, one request after another on one socket, each acknowledged before the
 * next goes; quiet but for the count (or the first error and the route it refused). */
static int route_fill6(int argc, char **argv)
{
    if (argc != 3)
        usage();
    unsigned short type;
    unsigned short flags = add_flags(argv[1], &type, RTM_NEWROUTE, RTM_DELROUTE);
    unsigned count = number(argv[2]);
    int fd = open_route_socket();
    static char buf[8192];
    for (unsigned i = 0; i < count; i++) {
        struct rt_route_header h;
        memset(&h, 0, sizeof(h));
        h.family = AF_INET6;
        h.dst_len = 64;
        h.table = RT_TABLE_MAIN;
        h.protocol = RTPROT_STATIC;
        h.scope = RT_SCOPE_UNIVERSE;
        h.type = RTN_UNREACHABLE;
        start(type, flags, &h, sizeof(h));
        ((struct nl_msghdr *)req)->nlmsg_seq = i + 1;
        unsigned char dst[16] = {0x20, 0x01, 0x0d, 0xb8};
        dst[4] = (unsigned char)(i >> 24);
        dst[5] = (unsigned char)(i >> 16);
        dst[6] = (unsigned char)(i >> 8);
        dst[7] = (unsigned char)i;
        attr(RTA_DST, dst, 16);
        ((struct nl_msghdr *)req)->nlmsg_len = (unsigned)req_len;
        if (send(fd, req, req_len, 0) < 0) {
            fprintf(stderr, "ipcfg: send: %s\n", strerror(errno));
            return 2;
        }
        int n = (int)recv(fd, buf, sizeof(buf), 0);
        if (n < 0) {
            fprintf(stderr, "ipcfg: recv: %s\n", strerror(errno));
            return 2;
        }
        struct nl_msghdr *m = (struct nl_msghdr *)buf;
        int err = -1;
        if (NLMSG_OK(m, n) && m->nlmsg_type == NLMSG_ERROR && m->nlmsg_len >= NLMSG_HDRLEN + sizeof(int))
            memcpy(&err, NLMSG_DATA(m), sizeof(err));
        if (err) {
            printf("error %d at %u\n", err, i);
            close(fd);
            return 1;
        }
    }
    close(fd);
    printf("ok %u\n", count);
    return 0;
}

static int cmd_route(int argc, char **argv)
{
    if (argc < 1)
        usage();
    struct rt_route_header h;
    memset(&h, 0, sizeof(h));
    h.family = AF_INET;
    h.table = RT_TABLE_MAIN;
    if (!strcmp(argv[0], "show")) {
        start(RTM_GETROUTE, NLM_F_DUMP, &h, sizeof(h));
        if (argc == 3 && !strcmp(argv[1], "table"))
            attr_u32(RTA_TABLE, number(argv[2]));
        else if (argc != 1)
            usage();
        return run(1);
    }
    if (!strcmp(argv[0], "fill6"))
        return route_fill6(argc, argv);
    if (!strcmp(argv[0], "get")) {
        /* The route this host would send to ADDR by, exceptions included. */
        if (argc != 2)
            usage();
        h.table = 0;
        unsigned char a6[16];
        if (strchr(argv[1], ':')) {
            if (inet_pton(AF_INET6, argv[1], a6) != 1)
                usage();
            h.family = AF_INET6;
            h.dst_len = 128;
            start(RTM_GETROUTE, 0, &h, sizeof(h));
            attr(RTA_DST, a6, 16);
            return run(1);
        }
        h.dst_len = 32;
        start(RTM_GETROUTE, 0, &h, sizeof(h));
        attr_u32(RTA_DST, addr4(argv[1]));
        return run(1);
    }
    if (argc < 2)
        usage();
    unsigned short type;
    unsigned short flags = add_flags(argv[0], &type, RTM_NEWROUTE, RTM_DELROUTE);
    if (strchr(argv[1], ':'))
        return route6(type, flags, argc, argv);
    unsigned dst = prefix4(argv[1], &h.dst_len);
    h.protocol = RTPROT_STATIC;
    h.scope = RT_SCOPE_UNIVERSE;
    h.type = RTN_UNICAST;
    int scope_given = 0, have_gw = 0, have_via6 = 0;
    unsigned char via6[16];
    unsigned gw = 0, table = RT_TABLE_MAIN, metric = 0, src = 0, nhid = 0;
    int oif = 0, have_metric = 0;
    unsigned encap = 0, tundst = 0;
    unsigned long long tunid = 0;
    for (int i = 2; i + 1 < argc; i += 2) {
        const char *k = argv[i], *v = argv[i + 1];
        if (!strcmp(k, "via") && !strcmp(v, "inet6") && i + 2 < argc) {
            if (inet_pton(AF_INET6, argv[i + 2], via6) != 1)
                usage();
            have_via6 = 1;
            i++;
        } else if (!strcmp(k, "via"))
            gw = addr4(v), have_gw = 1;
        else if (!strcmp(k, "dev"))
            oif = ifindex(v);
        else if (!strcmp(k, "table"))
            table = number(v);
        else if (!strcmp(k, "metric"))
            metric = number(v), have_metric = 1;
        else if (!strcmp(k, "src"))
            src = addr4(v);
        else if (!strcmp(k, "type"))
            h.type = (unsigned char)route_type(v);
        else if (!strcmp(k, "scope"))
            h.scope = (unsigned char)number(v), scope_given = 1;
        else if (!strcmp(k, "nhid"))
            nhid = number(v);
        else if (!strcmp(k, "encap"))
            encap = strcmp(v, "ip") ? number(v) : ROUTE_ENCAP_IP;
        else if (!strcmp(k, "tunid"))
            tunid = number(v);
        else if (!strcmp(k, "tundst"))
            tundst = addr4(v);
        else
            usage();
    }
    /* A route straight onto a link, or a local one, has the narrower scope. */
    if (!scope_given && type == RTM_NEWROUTE) {
        if (h.type == RTN_LOCAL)
            h.scope = RT_SCOPE_HOST;
        else if (h.type == RTN_UNICAST && !have_gw && !have_via6 && !nhid)
            h.scope = RT_SCOPE_LINK;
    }
    if (type == RTM_DELROUTE && !scope_given)
        h.scope = RT_SCOPE_NOWHERE;
    h.table = table < 256 ? (unsigned char)table : 0;
    start(type, flags, &h, sizeof(h));
    attr_u32(RTA_DST, dst);
    if (table >= 256)
        attr_u32(RTA_TABLE, table);
    if (have_gw)
        attr_u32(RTA_GATEWAY, gw);
    if (have_via6) {
        unsigned char v[18];
        unsigned short family = AF_INET6; /* in the host's order */
        memcpy(v, &family, 2);
        memcpy(v + 2, via6, 16);
        attr(RTA_VIA, v, sizeof(v));
    }
    if (oif)
        attr_u32(RTA_OIF, (unsigned)oif);
    if (have_metric)
        attr_u32(RTA_PRIORITY, metric);
    if (src)
        attr_u32(RTA_PREFSRC, src);
    if (nhid)
        attr_u32(RTA_NH_ID, nhid);
    if (encap) {
        unsigned short t = (unsigned short)encap;
        attr(RTA_ENCAP_TYPE, &t, 2);
        /* The nest: its header first, its length fixed once the members are in. */
        size_t nest = req_len;
        attr(RTA_ENCAP | NLA_F_NESTED_BIT, NULL, 0);
        unsigned long long id = tunid; /* network order is the target's own */
        attr(TUNNEL_ENCAP_ID, &id, 8);
        if (tundst)
            attr_u32(TUNNEL_ENCAP_DST, tundst);
        ((struct nl_attr *)(req + nest))->nla_len = (unsigned short)(req_len - nest);
    }
    return run(0);
}

static int cmd_rule(int argc, char **argv)
{
    if (argc < 1)
        usage();
    unsigned short type;
    unsigned short flags = add_flags(argv[0], &type, RTM_RULE_ADD, RTM_RULE_DEL);
    struct rule_msg h;
    memset(&h, 0, sizeof(h));
    h.family = AF_INET;
    h.action = RULE_ACT_TO_TABLE;
    unsigned table = 0, prio = 0, mark = 0, flow = 0, from = 0, to = 0;
    int have_prio = 0, have_mark = 0;
    const char *iif = NULL;
    for (int i = 1; i + 1 < argc; i += 2) {
        const char *k = argv[i], *v = argv[i + 1];
        if (!strcmp(k, "prio"))
            prio = number(v), have_prio = 1;
        else if (!strcmp(k, "from"))
            from = prefix4(v, &h.src_len);
        else if (!strcmp(k, "to"))
            to = prefix4(v, &h.dst_len);
        else if (!strcmp(k, "tos"))
            h.tos = (unsigned char)number(v);
        else if (!strcmp(k, "fwmark"))
            mark = number(v), have_mark = 1;
        else if (!strcmp(k, "iif"))
            iif = v;
        else if (!strcmp(k, "table"))
            table = number(v);
        else if (!strcmp(k, "flow"))
            flow = number(v);
        else if (!strcmp(k, "action")) {
            if (!strcmp(v, "table"))
                h.action = RULE_ACT_TO_TABLE;
            else if (!strcmp(v, "blackhole"))
                h.action = RULE_ACT_BLACKHOLE;
            else if (!strcmp(v, "unreachable"))
                h.action = RULE_ACT_UNREACHABLE;
            else if (!strcmp(v, "prohibit"))
                h.action = RULE_ACT_PROHIBIT;
            else
                usage();
        } else
            usage();
    }
    h.table = table < 256 ? (unsigned char)table : 0;
    start(type, flags, &h, sizeof(h));
    if (table >= 256)
        attr_u32(RULEA_TABLE, table);
    if (have_prio)
        attr_u32(RULEA_PRIORITY, prio);
    if (h.src_len)
        attr_u32(RULEA_SRC, from);
    if (h.dst_len)
        attr_u32(RULEA_DST, to);
    if (have_mark)
        attr_u32(RULEA_FWMARK, mark);
    if (flow)
        attr_u32(RULEA_FLOW, flow);
    if (iif)
        attr(RULEA_IIFNAME, iif, strlen(iif) + 1);
    return run(0);
}

static int cmd_neigh(int argc, char **argv)
{
    if (argc < 2)
        usage();
    unsigned short type;
    unsigned short flags = add_flags(argv[0], &type, RTM_NEWNEIGH, RTM_DELNEIGH);
    struct nbr_msg h;
    memset(&h, 0, sizeof(h));
    h.state = 0x80; /* permanent */
    unsigned char a6[16];
    int v6 = strchr(argv[1], ':') != NULL;
    if (v6 && inet_pton(AF_INET6, argv[1], a6) != 1)
        usage();
    h.family = v6 ? AF_INET6 : AF_INET;
    unsigned a = v6 ? 0 : addr4(argv[1]);
    unsigned char mac[6];
    int have_mac = 0;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "dev"))
            h.ifindex = ifindex(argv[i + 1]);
        else if (!strcmp(argv[i], "lladdr")) {
            unsigned m[6];
            if (sscanf(argv[i + 1], "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) != 6)
                usage();
            for (int j = 0; j < 6; j++)
                mac[j] = (unsigned char)m[j];
            have_mac = 1;
        } else
            usage();
    }
    if (!h.ifindex)
        usage();
    start(type, flags, &h, sizeof(h));
    if (v6)
        attr(NBRA_DST, a6, 16);
    else
        attr_u32(NBRA_DST, a);
    if (have_mac)
        attr(NBRA_LLADDR, mac, 6);
    return run(0);
}

static int cmd_nexthop(int argc, char **argv)
{
    struct nexthop_msg_header h;
    memset(&h, 0, sizeof(h));
    if (argc == 1 && !strcmp(argv[0], "show")) {
        start(RTM_GETNEXTHOP, NLM_F_DUMP, &h, sizeof(h));
        return run(1);
    }
    if (argc < 3 || strcmp(argv[1], "id"))
        usage();
    unsigned short type;
    unsigned short flags = add_flags(argv[0], &type, RTM_NEWNEXTHOP, RTM_DELNEXTHOP);
    h.family = AF_INET;
    if (type == RTM_NEWNEXTHOP)
        h.protocol = RTPROT_STATIC; /* a delete's header carries none */
    unsigned id = number(argv[2]);
    unsigned char gw[16];
    int oif = 0, have_gw = 0, blackhole = 0;
    for (int i = 3; i < argc; i++) {
        if (!strcmp(argv[i], "blackhole"))
            blackhole = 1;
        else if (i + 1 < argc && !strcmp(argv[i], "via")) {
            const char *g = argv[++i];
            if (strchr(g, ':')) {
                if (inet_pton(AF_INET6, g, gw) != 1)
                    usage();
                h.family = AF_INET6;
                have_gw = 16;
            } else {
                unsigned g4 = addr4(g);
                memcpy(gw, &g4, 4);
                have_gw = 4;
            }
        } else if (i + 1 < argc && !strcmp(argv[i], "dev"))
            oif = ifindex(argv[++i]);
        else
            usage();
    }
    start(type, flags, &h, sizeof(h));
    attr_u32(NEXTHOP_ATTR_ID, id);
    if (type == RTM_NEWNEXTHOP) {
        if (blackhole)
            attr(NEXTHOP_ATTR_BLACKHOLE, NULL, 0);
        if (oif)
            attr_u32(NEXTHOP_ATTR_OIF, (unsigned)oif);
        if (have_gw)
            attr(NEXTHOP_ATTR_GATEWAY, gw, (size_t)have_gw);
    }
    return run(0);
}

static int parse_mac(const char *s, unsigned char *mac)
{
    unsigned m[6];
    if (sscanf(s, "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) != 6)
        return -1;
    for (int j = 0; j < 6; j++)
        mac[j] = (unsigned char)m[j];
    return 0;
}

/* Forwarding-database entries of family 7: the bridge's table ("master", the default) or the
 * device's own ("self"). */
static int cmd_fdb(int argc, char **argv)
{
    if (argc < 1)
        usage();
    struct nbr_msg h;
    memset(&h, 0, sizeof(h));
    h.family = 7;
    if (!strcmp(argv[0], "show")) {
        int br = 0, port = 0;
        for (int i = 1; i + 1 < argc; i += 2) {
            if (!strcmp(argv[i], "br"))
                br = ifindex(argv[i + 1]);
            else if (!strcmp(argv[i], "dev"))
                port = ifindex(argv[i + 1]);
            else
                usage();
        }
        strict_gets = 1;
        start(RTM_GETNEIGH, NLM_F_DUMP, &h, sizeof(h));
        if (br)
            attr_u32(NBRA_MASTER, (unsigned)br);
        if (port)
            attr_u32(NBRA_IFINDEX, (unsigned)port);
        return run(1);
    }
    if (argc < 2)
        usage();
    unsigned short type;
    unsigned short flags = add_flags(argv[0], &type, RTM_NEWNEIGH, RTM_DELNEIGH);
    unsigned char mac[6];
    if (parse_mac(argv[1], mac))
        usage();
    h.state = 0x80; /* static */
    unsigned vid = 0;
    for (int i = 2; i < argc; i++) {
        if (!strcmp(argv[i], "dev") && i + 1 < argc)
            h.ifindex = ifindex(argv[++i]);
        else if (!strcmp(argv[i], "vlan") && i + 1 < argc)
            vid = number(argv[++i]);
        else if (!strcmp(argv[i], "self"))
            h.flags |= FDB_NTF_SELF;
        else if (!strcmp(argv[i], "master"))
            h.flags |= FDB_NTF_MASTER;
        else if (!strcmp(argv[i], "dynamic"))
            h.state = 0x02;
        else if (!strcmp(argv[i], "static"))
            h.state = 0x80;
        else
            usage();
    }
    if (!h.ifindex)
        usage();
    start(type, flags, &h, sizeof(h));
    attr(NBRA_LLADDR, mac, 6);
    if (vid) {
        unsigned short v = (unsigned short)vid;
        attr(NBRA_VLAN, &v, 2);
    }
    return run(0);
}

/* VLANs of bridge ports and bridges (set-link and delete-link of family 7). */
static int cmd_vlan(int argc, char **argv)
{
    if (argc < 1)
        usage();
    struct rtnl_link_header h;
    memset(&h, 0, sizeof(h));
    h.family = 7;
    if (!strcmp(argv[0], "show")) {
        unsigned mask = argc > 1 && !strcmp(argv[1], "compressed") ? LINK_FILTER_BRVLAN_COMPRESSED : LINK_FILTER_BRVLAN;
        start(RTM_GETLINK, NLM_F_DUMP, &h, sizeof(h));
        attr_u32(LINK_ATTR_FILTER_MASK, mask);
        return run(1);
    }
    unsigned short type;
    if (!strcmp(argv[0], "add"))
        type = RTM_SETLINK_REQ;
    else if (!strcmp(argv[0], "del"))
        type = RTM_DELLINK;
    else
        usage();
    unsigned first = 0, last = 0;
    unsigned short vflags = 0, brflags = 0;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "vid") && i + 1 < argc) {
            char *dash;
            first = (unsigned)strtoul(argv[++i], &dash, 0);
            last = *dash == '-' ? (unsigned)strtoul(dash + 1, NULL, 0) : first;
        } else if (!strcmp(argv[i], "dev") && i + 1 < argc)
            h.index = ifindex(argv[++i]);
        else if (!strcmp(argv[i], "pvid"))
            vflags |= BRIDGE_VLAN_INFO_PVID;
        else if (!strcmp(argv[i], "untagged"))
            vflags |= BRIDGE_VLAN_INFO_UNTAGGED;
        else if (!strcmp(argv[i], "self"))
            brflags |= BRIDGE_LINK_F_SELF;
        else if (!strcmp(argv[i], "master"))
            brflags |= BRIDGE_LINK_F_MASTER;
        else
            usage();
    }
    if (!h.index || !first)
        usage();
    start(type, 0, &h, sizeof(h));
    size_t nest = req_len;
    attr(LINK_ATTR_FAMILY_DATA | 0x8000, NULL, 0);
    if (brflags)
        attr(BRIDGE_LINK_FLAGS, &brflags, 2);
    struct bridge_vlan_record r;
    if (first == last) {
        r.flags = vflags;
        r.vid = (unsigned short)first;
        attr(BRIDGE_LINK_VLAN_INFO, &r, sizeof(r));
    } else {
        r.flags = (unsigned short)(vflags | BRIDGE_VLAN_INFO_RANGE_BEGIN);
        r.vid = (unsigned short)first;
        attr(BRIDGE_LINK_VLAN_INFO, &r, sizeof(r));
        r.flags = (unsigned short)(vflags | BRIDGE_VLAN_INFO_RANGE_END);
        r.vid = (unsigned short)last;
        attr(BRIDGE_LINK_VLAN_INFO, &r, sizeof(r));
    }
    ((struct nl_attr *)(req + nest))->nla_len = (unsigned short)(req_len - nest);
    return run(0);
}

/* ---- the bridge multicast group database ---- */

static int mdb_only; /* the bridge "mdb show" lists, 0 for every bridge */

/* The attributes from START on, LEN (an int variable) bytes of them; LEN is used up. */
#define NLA_FOR_EACH(a, start, len)                                                              \
    for (const struct nl_attr *a = (const void *)(start);                                        \
         (len) >= 4 && a->nla_len >= 4 && a->nla_len <= (len);                                   \
         (len) -= (int)NLA_ALIGN(a->nla_len), a = (const void *)((const char *)a + NLA_ALIGN(a->nla_len)))

static void print_ifname(int index)
{
    char name[IF_NAMESIZE];
    if (if_indextoname((unsigned)index, name))
        printf("%s", name);
    else
        printf("%d", index);
}

/* One item of a group nest: the record, then (in dumps) its timer. */
static void show_mdb_item(int bridge, const struct nl_attr *item, const char *event)
{
    int left = item->nla_len - 4;
    if (left < (int)sizeof(struct br_mdb_record))
        return;
    struct br_mdb_record r;
    memcpy(&r, item + 1, sizeof(r));
    unsigned timer = 0;
    left -= (int)NLA_ALIGN(sizeof(r));
    NLA_FOR_EACH(t, (const char *)(item + 1) + NLA_ALIGN(sizeof(r)), left)
        if (t->nla_type == BR_MDB_ATTR_ITEM_TIMER && t->nla_len >= 8)
            memcpy(&timer, t + 1, 4);
    char group[INET6_ADDRSTRLEN];
    inet_ntop(ntohs(r.proto) == 0x86dd ? AF_INET6 : AF_INET, r.addr, group, sizeof(group));
    printf("%s%smdb ", event ? event : "", event ? " " : "");
    print_ifname(bridge);
    printf(" port ");
    print_ifname((int)r.ifindex);
    printf(" grp %s %s", group, r.state == BR_MDB_STATE_PERMANENT ? "permanent" : "temp");
    if (r.vid)
        printf(" vid %u", r.vid);
    if (r.flags & BR_MDB_FLAG_OFFLOADED)
        printf(" offloaded");
    if (r.flags & BR_MDB_FLAG_FAST_LEAVE)
        printf(" fast-leave");
    if (!event)
        printf(" timer %u", timer);
    printf("\n");
}

/* One router-port nest: the port's index without an attribute header, then timer and mode. */
static void show_mdb_router(int bridge, const struct nl_attr *one)
{
    int left = one->nla_len - 4;
    if (left < 4)
        return;
    unsigned index, timer = 0, mode = 0;
    memcpy(&index, one + 1, 4);
    left -= 4;
    NLA_FOR_EACH(t, (const char *)(one + 1) + 4, left) {
        if (t->nla_type == BR_MDB_ATTR_ROUTER_TIMER && t->nla_len >= 8)
            memcpy(&timer, t + 1, 4);
        else if (t->nla_type == BR_MDB_ATTR_ROUTER_MODE && t->nla_len >= 5)
            mode = *(const unsigned char *)(t + 1);
    }
    printf("router ");
    print_ifname(bridge);
    printf(" port ");
    print_ifname((int)index);
    printf(" mode %u timer %u\n", mode, timer);
}

/* A router-port notification: the port's index, 0 for none. */
static void show_mdb_router_event(int bridge, const struct nl_attr *routers, const char *event)
{
    int in = routers->nla_len - 4;
    NLA_FOR_EACH(a, routers + 1, in) {
        if ((a->nla_type & 0x3fff) != BR_MDB_ATTR_ROUTER_IFINDEX || a->nla_len < 8)
            continue;
        unsigned index;
        memcpy(&index, a + 1, 4);
        printf("%s router ", event);
        print_ifname(bridge);
        printf(" port ");
        print_ifname((int)index);
        printf("\n");
    }
}

/* One bridge's message of an MDB dump (`event` NULL), or a notification ("new", "del"). */
static void show_mdb(const struct nl_msghdr *m, const char *event)
{
    const struct br_mdb_msg_hdr *h = NLMSG_DATA(m);
    if (m->nlmsg_len < NLMSG_LENGTH(sizeof(*h)) || (mdb_only && (int)h->ifindex != mdb_only))
        return;
    int left = (int)m->nlmsg_len - (int)NLMSG_LENGTH(NLMSG_ALIGN(sizeof(*h)));
    NLA_FOR_EACH(a, (const char *)h + NLMSG_ALIGN(sizeof(*h)), left) {
        int in = a->nla_len - 4;
        if ((a->nla_type & 0x3fff) == BR_MDB_ATTR_GROUPS) {
            NLA_FOR_EACH(g, a + 1, in) {
                int items = g->nla_len - 4;
                if ((g->nla_type & 0x3fff) != BR_MDB_ATTR_GROUP)
                    continue;
                NLA_FOR_EACH(item, g + 1, items)
                    if ((item->nla_type & 0x3fff) == BR_MDB_ATTR_GROUP_ITEM)
                        show_mdb_item((int)h->ifindex, item, event);
            }
        } else if ((a->nla_type & 0x3fff) == BR_MDB_ATTR_ROUTERS && event) {
            show_mdb_router_event((int)h->ifindex, a, event);
        } else if ((a->nla_type & 0x3fff) == BR_MDB_ATTR_ROUTERS) {
            NLA_FOR_EACH(one, a + 1, in)
                if ((one->nla_type & 0x3fff) == BR_MDB_ATTR_ROUTER_PORT)
                    show_mdb_router((int)h->ifindex, one);
        }
    }
}

/* The database's change notifications, until a signal ends the program. */
static int mdb_monitor(void)
{
    int fd = open_route_socket();
    /* Bound (to a port of the kernel's choosing) with the group in the mask: a socket
     * that only joins stays unbound, and broadcasts pass unbound sockets by. */
    struct nl_address a;
    memset(&a, 0, sizeof(a));
    a.nl_family = AF_NETLINK;
    a.nl_groups = 1u << (RTGROUP_MDB - 1);
    if (bind(fd, (struct sockaddr *)&a, sizeof(a)) < 0) {
        fprintf(stderr, "ipcfg: joining the MDB group: %s\n", strerror(errno));
        return 2;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
    printf("monitoring\n");
    static char buf[65536];
    for (;;) {
        int n = (int)recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == ENOBUFS) {
            printf("lost\n");
            continue;
        }
        if (n < 0) {
            fprintf(stderr, "ipcfg: recv: %s\n", strerror(errno));
            return 2;
        }
        for (struct nl_msghdr *m = (struct nl_msghdr *)buf; NLMSG_OK(m, n); m = NLMSG_NEXT(m, n)) {
            if (m->nlmsg_type == RTM_MDB_NEW || m->nlmsg_type == RTM_MDB_DEL)
                show_mdb(m, m->nlmsg_type == RTM_MDB_NEW ? "new" : "del");
        }
    }
}

static int cmd_mdb(int argc, char **argv)
{
    if (argc < 1)
        usage();
    struct br_mdb_msg_hdr h;
    memset(&h, 0, sizeof(h));
    h.family = 7;
    if (!strcmp(argv[0], "monitor"))
        return mdb_monitor();
    if (!strcmp(argv[0], "show")) {
        if (argc > 2)
            usage();
        if (argc == 2)
            mdb_only = ifindex(argv[1]);
        /* The dump takes no filter: the bridge is picked out of the replies. */
        strict_gets = 1;
        start(RTM_MDB_GET, NLM_F_DUMP, &h, sizeof(h));
        return run(1);
    }
    if (argc < 2 || !strcmp(argv[0], "replace"))
        usage();
    unsigned short type;
    unsigned short flags = add_flags(argv[0], &type, RTM_MDB_NEW, RTM_MDB_DEL);
    h.ifindex = (unsigned)ifindex(argv[1]);
    struct br_mdb_record r;
    memset(&r, 0, sizeof(r));
    int have_group = 0;
    for (int i = 2; i < argc; i++) {
        if (!strcmp(argv[i], "port") && i + 1 < argc) {
            r.ifindex = (unsigned)ifindex(argv[++i]);
        } else if (!strcmp(argv[i], "grp") && i + 1 < argc) {
            i++;
            if (inet_pton(AF_INET, argv[i], r.addr) == 1)
                r.proto = htons(0x0800);
            else if (inet_pton(AF_INET6, argv[i], r.addr) == 1)
                r.proto = htons(0x86dd);
            else
                usage();
            have_group = 1;
        } else if (!strcmp(argv[i], "permanent")) {
            r.state = BR_MDB_STATE_PERMANENT;
        } else if (!strcmp(argv[i], "temp")) {
            r.state = BR_MDB_STATE_TEMPORARY;
        } else if (!strcmp(argv[i], "vid") && i + 1 < argc) {
            unsigned vid = number(argv[++i]);
            if (vid > 0xffff)
                usage();
            r.vid = (unsigned short)vid;
        } else {
            usage();
        }
    }
    if (!r.ifindex || !have_group)
        usage();
    start(type, flags, &h, sizeof(h));
    attr(BR_MDB_ATTR_REQ_ENTRY, &r, sizeof(r));
    return run(0);
}

int main(int argc, char **argv)
{
    if (argc < 2)
        usage();
    const char *what = argv[1];
    argc -= 2;
    argv += 2;
    if (!strcmp(what, "link"))
        return cmd_link(argc, argv);
    if (!strcmp(what, "addr"))
        return cmd_addr(argc, argv);
    if (!strcmp(what, "route"))
        return cmd_route(argc, argv);
    if (!strcmp(what, "rule"))
        return cmd_rule(argc, argv);
    if (!strcmp(what, "neigh"))
        return cmd_neigh(argc, argv);
    if (!strcmp(what, "nexthop"))
        return cmd_nexthop(argc, argv);
    if (!strcmp(what, "fdb"))
        return cmd_fdb(argc, argv);
    if (!strcmp(what, "vlan"))
        return cmd_vlan(argc, argv);
    if (!strcmp(what, "mdb"))
        return cmd_mdb(argc, argv);
    usage();
    return 2;
}
