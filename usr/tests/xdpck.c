/* /bin/xdpck: XDP programs loaded through the bpf system call and attached in generic mode to
 * a simeth end through routing netlink (the test image's link type). Frames sent from the
 * peer meet the program: PASS lets them through to the end's packet socket, DROP stops them,
 * TX sends them back out to the peer, and a redirect to a second pair's end sends them to
 * that pair's peer. The link dump reports the mode and the program's id, a detach clears
 * them, and a program that keeps a packet pointer across bpf_xdp_adjust_head is refused. A
 * program that looks a UDP socket up by its tuple (port 7777 in the receiving end's namespace)
 * drops frames while one is bound there and passes them before and after.
 * A program's forwarding lookup (bpf_fib_lookup, run through the test-run command) answers
 * with the egress device and the neighbour's address of a route on xdp1, or with the code
 * for no neighbour, a local address, a length above the MTU and forwarding switched off.
 * Beside XDP: a classifier's test run sets and reads back a tunnel key, and stream-parser,
 * message and flow-dissector programs load or are refused by their types' rules, and a
 * dissector takes the namespace's slot once, is reported and detached, and test-runs.
 * Prints one line per failure and "xdpck: all N checks passed". */
#include "bpflib.h"
#include "usrlib.h"

#include <varnu/bpf_route.h>
#include <varnu/if_addr.h>
#include <varnu/if_link.h>
#include <varnu/neighbour.h>
#include <varnu/if_packet.h>
#include <varnu/netlink.h>
#include <varnu/rtnetlink.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#define INSN(c, d, s, o, i) {(c), BPF_USER_INSN_REGS(d, s), (o), (i)}
#define EXPECT(cond, ...)                 \
    do {                                  \
        if (!(cond))                      \
            return usr_fail(__VA_ARGS__); \
    } while (0)

#define ETH_TEST 0x88b5
#define PKT_OUTGOING 4
#define XDP_GENERIC_FLAG 2

static int nl;
static unsigned seq = 1;
static char reply[16384];
static char ack_text[256];
static int ends[4]; /* xdp0, its peer, xdp1, its peer */

static int send_msg(char *buf, unsigned len, unsigned short type, unsigned short flags)
{
    struct nl_msghdr *h = (struct nl_msghdr *)buf;
    h->nlmsg_len = len;
    h->nlmsg_type = type;
    h->nlmsg_flags = (unsigned short)(NLM_F_REQUEST | flags);
    h->nlmsg_seq = ++seq;
    struct nl_address to = {AF_NETLINK, 0, 0, 0};
    return (int)sendto(nl, buf, len, 0, (struct sockaddr *)&to, sizeof(to));
}

/* The acknowledgement's error of the last request; its text in ack_text. */
static int wait_ack(void)
{
    ack_text[0] = 0;
    for (;;) {
        int n = (int)recv(nl, reply, sizeof(reply), 0);
        if (n < 0)
            return -errno;
        for (struct nl_msghdr *m = (struct nl_msghdr *)reply; NLMSG_OK(m, n); m = NLMSG_NEXT(m, n)) {
            if (m->nlmsg_type != NLMSG_ERROR || m->nlmsg_seq != seq)
                continue;
            const struct nl_msgerr *e = (const struct nl_msgerr *)NLMSG_DATA(m);
            size_t copied = (m->nlmsg_flags & NLM_F_ACK_TRIMMED) ? sizeof(*e) : sizeof(e->error) + e->msg.nlmsg_len;
            const char *at = (const char *)NLMSG_DATA(m) + NLMSG_ALIGN(copied);
            const char *end = (const char *)m + m->nlmsg_len;
            while ((m->nlmsg_flags & NLM_F_ACK_ATTRS) && at + NLA_HDRLEN <= end) {
                const struct nl_attr *a = (const struct nl_attr *)at;
                if (a->nla_len < NLA_HDRLEN || at + a->nla_len > end)
                    break;
                if ((a->nla_type & NLA_TYPE_MASK) == NL_ACK_ATTR_MESSAGE)
                    snprintf(ack_text, sizeof(ack_text), "%.*s", (int)(a->nla_len - NLA_HDRLEN), at + NLA_HDRLEN);
                at += NLA_ALIGN(a->nla_len);
            }
            return e->error;
        }
    }
}

static int new_simeth(const char *name)
{
    char buf[256];
    memset(buf, 0, sizeof(buf));
    unsigned len = NLMSG_HDRLEN + sizeof(struct rtnl_link_header);
    usr_nla_put(buf, &len, LINK_ATTR_NAME, name, (unsigned short)(strlen(name) + 1));
    unsigned nest = len;
    usr_nla_put(buf, &len, (unsigned short)(LINK_ATTR_LINK_INFO | NLA_F_NESTED_BIT), NULL, 0);
    usr_nla_put(buf, &len, LINK_INFO_KIND, "simeth", 7);
    ((struct nl_attr *)(buf + nest))->nla_len = (unsigned short)(len - nest);
    if (send_msg(buf, len, RTM_NEWLINK, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL) < 0)
        return -errno;
    return wait_ack();
}

/* Attaches program `fd` (detaches for -1) to device `ifindex` in generic mode. */
static int set_xdp(int ifindex, int fd)
{
    char buf[256];
    memset(buf, 0, sizeof(buf));
    struct rtnl_link_header *l = (struct rtnl_link_header *)NLMSG_DATA((struct nl_msghdr *)buf);
    l->index = ifindex;
    unsigned len = NLMSG_HDRLEN + sizeof(*l);
    unsigned nest = len;
    usr_nla_put(buf, &len, (unsigned short)(LINK_ATTR_XDP | NLA_F_NESTED_BIT), NULL, 0);
    usr_nla_put(buf, &len, LINK_XDP_PROG_FD, &fd, 4);
    unsigned flags = XDP_GENERIC_FLAG;
    usr_nla_put(buf, &len, LINK_XDP_FLAGS, &flags, 4);
    ((struct nl_attr *)(buf + nest))->nla_len = (unsigned short)(len - nest);
    if (send_msg(buf, len, RTM_NEWLINK, NLM_F_ACK) < 0)
        return -errno;
    return wait_ack();
}

/* The link dump's XDP mode and program id of device `ifindex`: 0, or -1 when absent. */
static int xdp_state(int ifindex, unsigned *mode, unsigned *id)
{
    char buf[64];
    memset(buf, 0, sizeof(buf));
    struct rtnl_link_header *l = (struct rtnl_link_header *)NLMSG_DATA((struct nl_msghdr *)buf);
    l->index = ifindex;
    if (send_msg(buf, NLMSG_HDRLEN + sizeof(*l), RTM_GETLINK, 0) < 0)
        return -1;
    int n = (int)recv(nl, reply, sizeof(reply), 0);
    if (n <= 0)
        return -1;
    struct nl_msghdr *m = (struct nl_msghdr *)reply;
    if (m->nlmsg_type != RTM_NEWLINK)
        return -1;
    unsigned plen = 0;
    const char *x = usr_nla_find(m, sizeof(struct rtnl_link_header), LINK_ATTR_XDP, &plen);
    if (!x)
        return -1;
    *mode = 0xff;
    *id = 0;
    for (unsigned at = 0; at + NLA_HDRLEN <= plen;) {
        const struct nl_attr *a = (const struct nl_attr *)(x + at);
        if (a->nla_len < NLA_HDRLEN)
            break;
        const char *v = x + at + NLA_HDRLEN;
        if ((a->nla_type & NLA_TYPE_MASK) == LINK_XDP_MODE)
            *mode = (unsigned char)v[0];
        if ((a->nla_type & NLA_TYPE_MASK) == LINK_XDP_PROG_ID)
            memcpy(id, v, 4);
        at += NLA_ALIGN(a->nla_len);
    }
    return 0;
}

static int up(const char *name)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq r;
    memset(&r, 0, sizeof r);
    snprintf(r.ifr_name, sizeof r.ifr_name, "%s", name);
    int err = ioctl(s, SIOCGIFFLAGS, &r);
    r.ifr_flags |= IFF_UP;
    if (!err)
        err = ioctl(s, SIOCSIFFLAGS, &r);
    close(s);
    return err;
}

static int packet_socket(int ifindex)
{
    int fd = socket(AF_PACKET, SOCK_RAW, ETH_TEST); /* big-endian: the protocol as it is */
    struct sockaddr_ll s;
    memset(&s, 0, sizeof s);
    s.sll_family = AF_PACKET;
    s.sll_protocol = ETH_TEST;
    s.sll_ifindex = ifindex;
    if (fd >= 0 && bind(fd, (struct sockaddr *)&s, sizeof s) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Frames that arrived (not the socket's own sends) carrying `mark`. */
static int arrivals(int fd, unsigned char mark)
{
    int n = 0;
    unsigned char f[1600];
    struct sockaddr_ll from;
    socklen_t flen = sizeof from;
    ssize_t got;
    while ((got = recvfrom(fd, f, sizeof f, MSG_DONTWAIT, (struct sockaddr *)&from, &flen)) > 0) {
        if (got >= 15 && f[14] == mark && from.sll_pkttype != PKT_OUTGOING)
            n++;
        flen = sizeof from;
    }
    return n;
}

static int send_frame(int fd, unsigned char mark)
{
    unsigned char f[60];
    memset(f, 0, sizeof f);
    memset(f, 0xff, 6);
    f[6] = 0x02;
    f[12] = ETH_TEST >> 8;
    f[13] = ETH_TEST & 0xff;
    f[14] = mark;
    return send(fd, f, sizeof f, 0) == (ssize_t)sizeof f ? 0 : -1;
}

static void settle(void) { usleep(50000); }

static long load_xdp(const struct bpf_user_insn *insns, unsigned n)
{
    static char log[4096];
    return bpf_prog_make(BPF_PROGTYPE_XDP, insns, n, "xdpck", log, sizeof log, 1);
}

static const char *setup(void)
{
    nl = socket(AF_NETLINK, SOCK_RAW, NL_PROTO_ROUTE);
    EXPECT(nl >= 0, "routing netlink socket");
    int a = new_simeth("xdp0");
    EXPECT(a == 0, "a simeth pair: %d %s", a, ack_text);
    int b = new_simeth("xdp1");
    EXPECT(b == 0, "a second simeth pair: %d %s", b, ack_text);
    EXPECT(up("xdp0") == 0 && up("xdp1") == 0, "the named ends up");
    ends[0] = (int)if_nametoindex("xdp0");
    ends[2] = (int)if_nametoindex("xdp1");
    /* Each peer is registered right after its named end. */
    ends[1] = ends[0] + 1;
    ends[3] = ends[2] + 1;
    EXPECT(ends[0] > 0 && ends[2] > 0, "the ends' indexes");
    return NULL;
}

/* The verdict programs: each attached to xdp0, one frame sent from its peer. */
static const char *verdicts(void)
{
    int rx0 = packet_socket(ends[0]), rx1 = packet_socket(ends[1]), rx3 = packet_socket(ends[3]);
    EXPECT(rx0 >= 0 && rx1 >= 0 && rx3 >= 0, "packet sockets on the ends");
    const struct {
        const char *name;
        struct bpf_user_insn insns[4];
        unsigned n;
        int on_end, on_peer, on_other;
    } cases[] = {
        {"PASS", {INSN(0xb7, 0, 0, 0, 2), INSN(0x95, 0, 0, 0, 0)}, 2, 1, 0, 0},
        {"DROP", {INSN(0xb7, 0, 0, 0, 1), INSN(0x95, 0, 0, 0, 0)}, 2, 0, 0, 0},
        {"TX", {INSN(0xb7, 0, 0, 0, 3), INSN(0x95, 0, 0, 0, 0)}, 2, 0, 1, 0},
        {"REDIRECT",
         {INSN(0xb7, 1, 0, 0, ends[2]), INSN(0xb7, 2, 0, 0, 0), INSN(0x85, 0, 0, 0, BPF_HELPER_REDIRECT),
          INSN(0x95, 0, 0, 0, 0)},
         4, 0, 0, 1},
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        long fd = load_xdp(cases[i].insns, cases[i].n);
        EXPECT(fd >= 0, "%s: load %ld", cases[i].name, fd);
        int err = set_xdp(ends[0], (int)fd);
        EXPECT(err == 0, "%s: attach through the link message: %d %s", cases[i].name, err, ack_text);
        unsigned mode = 0, id = 0;
        EXPECT(xdp_state(ends[0], &mode, &id) == 0 && mode == LINK_XDP_MODE_GENERIC && (long)id == bpf_prog_id(fd),
               "%s: the dump shows generic mode and id %ld (mode %u id %u)", cases[i].name, bpf_prog_id(fd), mode, id);
        close((int)fd); /* the attachment holds the program */
        arrivals(rx0, (unsigned char)i);
        arrivals(rx1, (unsigned char)i);
        arrivals(rx3, (unsigned char)i);
        EXPECT(send_frame(rx1, (unsigned char)(0x40 + i)) == 0, "%s: send from the peer", cases[i].name);
        settle();
        int e = arrivals(rx0, (unsigned char)(0x40 + i)), p = arrivals(rx1, (unsigned char)(0x40 + i)),
            o = arrivals(rx3, (unsigned char)(0x40 + i));
        EXPECT(e == cases[i].on_end && p == cases[i].on_peer && o == cases[i].on_other,
               "%s: end %d peer %d other %d, expected %d %d %d", cases[i].name, e, p, o, cases[i].on_end,
               cases[i].on_peer, cases[i].on_other);
    }
    EXPECT(set_xdp(ends[0], -1) == 0, "detach: %s", ack_text);
    unsigned mode = 0, id = 0;
    EXPECT(xdp_state(ends[0], &mode, &id) == 0 && mode == LINK_XDP_MODE_NONE && id == 0,
           "after the detach: mode %u id %u", mode, id);
    EXPECT(set_xdp(ends[0], -1) == 0, "a second detach is a no-op: %s", ack_text);
    EXPECT(send_frame(rx1, 0x7f) == 0, "send after the detach");
    settle();
    EXPECT(arrivals(rx0, 0x7f) == 1, "frames pass again without a program");
    close(rx0);
    close(rx1);
    close(rx3);
    return NULL;
}

/* R6 = data with 14 bytes checked, a call of bpf_xdp_adjust_head, then a read through R6. */
static const char *stale_pointer_refused(void)
{
    const struct bpf_user_insn p[] = {
        INSN(0xbf, 7, 1, 0, 0),  INSN(0x61, 6, 7, 0, 0), INSN(0x61, 3, 7, 4, 0),
        INSN(0xbf, 4, 6, 0, 0),  INSN(0x07, 4, 0, 0, 14), INSN(0x2d, 4, 3, 5, 0),
        INSN(0xbf, 1, 7, 0, 0),  INSN(0xb7, 2, 0, 0, 0),  INSN(0x85, 0, 0, 0, BPF_HELPER_XDP_ADJUST_HEAD),
        INSN(0x71, 0, 6, 0, 0),  INSN(0x95, 0, 0, 0, 0),  INSN(0xb7, 0, 0, 0, 2),
        INSN(0x95, 0, 0, 0, 0),
    };
    long fd = load_xdp(p, sizeof(p) / sizeof(p[0]));
    EXPECT(fd == -EACCES, "a packet pointer kept across bpf_xdp_adjust_head: %ld, expected %d", fd, -EACCES);
    return NULL;
}

/* A classifier run through the test-run command sets a tunnel key on its buffer and reads it
 * back: the id comes back as the result (an error number when either helper refused). */
static const char *classifier_tunnel_key(void)
{
    const struct bpf_user_insn p[] = {
        INSN(0xbf, 6, 1, 0, 0),
        INSN(0x7a, 10, 0, -32, 0), INSN(0x7a, 10, 0, -24, 0), INSN(0x7a, 10, 0, -16, 0), INSN(0x7a, 10, 0, -8, 0),
        INSN(0x62, 10, 0, -32, 0x1234), INSN(0x62, 10, 0, -28, 0x0a000002),
        INSN(0xbf, 1, 6, 0, 0), INSN(0xbf, 2, 10, 0, 0), INSN(0x07, 2, 0, 0, -32), INSN(0xb7, 3, 0, 0, 28),
        INSN(0xb7, 4, 0, 0, 0), INSN(0x85, 0, 0, 0, BPF_HELPER_SKB_SET_TUNNEL_KEY),
        INSN(0x55, 0, 0, 8, 0),
        INSN(0xbf, 1, 6, 0, 0), INSN(0xbf, 2, 10, 0, 0), INSN(0x07, 2, 0, 0, -64), INSN(0xb7, 3, 0, 0, 28),
        INSN(0xb7, 4, 0, 0, 0), INSN(0x85, 0, 0, 0, BPF_HELPER_SKB_GET_TUNNEL_KEY),
        INSN(0x55, 0, 0, 1, 0),
        INSN(0x61, 0, 10, -64, 0),
        INSN(0x95, 0, 0, 0, 0),
    };
    static char log[4096];
    long fd = bpf_prog_make(BPF_PROGTYPE_TC_CLASSIFIER, p, sizeof(p) / sizeof(p[0]), "tunkey", log, sizeof log, 1);
    EXPECT(fd >= 0, "load a classifier that sets a tunnel key: %ld %s", fd, log);
    unsigned char frame[60];
    memset(frame, 0, sizeof frame);
    frame[12] = 0x08;
    union bpf_attr a;
    memset(&a, 0, sizeof a);
    a.test.prog_fd = (unsigned)fd;
    a.test.data_in = (unsigned long)frame;
    a.test.data_size_in = sizeof frame;
    long r = bpf_call(BPF_CMD_PROG_TEST_RUN, &a, sizeof a);
    close((int)fd);
    EXPECT(r == 0 && a.test.retval == 0x1234, "the key read back: run %ld, result %#x", r, a.test.retval);
    return NULL;
}

/* Stream-parser, message and flow-dissector programs load by their context rules; the
 * socket-map helpers are there but empty, so a program calling one is refused. */
static const char *stream_types(void)
{
    static char log[4096];
    const struct {
        const char *what;
        unsigned type;
        struct bpf_user_insn insns[4];
        unsigned n;
        long want; /* 0: loads */
    } cases[] = {
        {"a dissector fills its flow keys", BPF_PROGTYPE_FLOW_DISSECTOR,
         {INSN(0x79, 2, 1, 144, 0), INSN(0x6a, 2, 0, 0, 14), INSN(0xb7, 0, 0, 0, 0), INSN(0x95, 0, 0, 0, 0)}, 4, 0},
        {"a dissector reads the length", BPF_PROGTYPE_FLOW_DISSECTOR,
         {INSN(0x61, 0, 1, 0, 0), INSN(0x95, 0, 0, 0, 0)}, 2, -EACCES},
        {"a message program reads the size and sets its apply bytes", BPF_PROGTYPE_SK_MSG,
         {INSN(0x61, 2, 1, 68, 0), INSN(0x85, 0, 0, 0, BPF_HELPER_MSG_APPLY_BYTES), INSN(0x95, 0, 0, 0, 0)}, 3, 0},
        {"a stream parser reads the length", BPF_PROGTYPE_STREAM_SKB,
         {INSN(0x61, 0, 1, 0, 0), INSN(0x95, 0, 0, 0, 0)}, 2, 0},
        {"a stream parser writes the mark", BPF_PROGTYPE_STREAM_SKB,
         {INSN(0xb7, 2, 0, 0, 1), INSN(0x63, 1, 2, 8, 0), INSN(0xb7, 0, 0, 0, 0), INSN(0x95, 0, 0, 0, 0)}, 4, -EACCES},
        {"a stream parser redirects into a socket map", BPF_PROGTYPE_STREAM_SKB,
         {INSN(0x85, 0, 0, 0, BPF_HELPER_SK_REDIRECT_MAP), INSN(0x95, 0, 0, 0, 0)}, 2, -EFAULT},
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        long fd = bpf_prog_make(cases[i].type, cases[i].insns, cases[i].n, "stream", log, sizeof log, 1);
        if (fd >= 0)
            close((int)fd);
        EXPECT(cases[i].want ? fd == cases[i].want : fd >= 0, "%s: %ld, expected %ld: %s", cases[i].what, fd,
               cases[i].want, log);
    }
    return NULL;
}

/* A flow-dissector program in this namespace: attached once (a second is refused), reported
 * by the query, detached; and its test run hands back the keys it filled. */
static const char *flow_dissector_slot(void)
{
    static char log[4096];
    const struct bpf_user_insn p[] = {
        INSN(0x79, 2, 1, 144, 0), INSN(0x6a, 2, 0, 2, 34), INSN(0x72, 2, 0, 9, 6),
        INSN(0xb7, 0, 0, 0, 0),   INSN(0x95, 0, 0, 0, 0),
    };
    long fd = bpf_prog_make(BPF_PROGTYPE_FLOW_DISSECTOR, p, sizeof(p) / sizeof(p[0]), "dissect", log, sizeof log, 1);
    EXPECT(fd >= 0, "load a dissector: %ld %s", fd, log);
    union bpf_attr a;
    memset(&a, 0, sizeof a);
    a.attach.attach_bpf_fd = (unsigned)fd;
    a.attach.attach_type = FLOW_DISSECTOR_ATTACH;
    long r = bpf_call(BPF_CMD_PROG_ATTACH, &a, sizeof a);
    EXPECT(r == 0, "attach to the namespace: %ld", r);
    r = bpf_call(BPF_CMD_PROG_ATTACH, &a, sizeof a);
    EXPECT(r == -EEXIST, "a second attach: %ld, expected %d", r, -EEXIST);
    unsigned id = 0;
    memset(&a, 0, sizeof a);
    a.query.attach_type = FLOW_DISSECTOR_ATTACH;
    a.query.prog_ids = (unsigned long)&id;
    a.query.prog_cnt = 1;
    r = bpf_call(BPF_CMD_PROG_QUERY, &a, sizeof a);
    EXPECT(r == 0 && a.query.prog_cnt == 1 && (long)id == bpf_prog_id(fd), "the query: %ld, count %u, id %u (want %ld)",
           r, a.query.prog_cnt, id, bpf_prog_id(fd));
    memset(&a, 0, sizeof a);
    a.attach.attach_type = FLOW_DISSECTOR_ATTACH;
    r = bpf_call(BPF_CMD_PROG_DETACH, &a, sizeof a);
    EXPECT(r == 0, "detach: %ld", r);
    r = bpf_call(BPF_CMD_PROG_DETACH, &a, sizeof a);
    EXPECT(r == -ENOENT, "a second detach: %ld, expected %d", r, -ENOENT);

    unsigned char frame[60], keys[56];
    memset(frame, 0, sizeof frame);
    frame[12] = 0x86;
    frame[13] = 0xdd;
    memset(keys, 0xff, sizeof keys);
    memset(&a, 0, sizeof a);
    a.test.prog_fd = (unsigned)fd;
    a.test.data_in = (unsigned long)frame;
    a.test.data_size_in = sizeof frame;
    a.test.data_out = (unsigned long)keys;
    a.test.data_size_out = sizeof keys;
    r = bpf_call(BPF_CMD_PROG_TEST_RUN, &a, sizeof a);
    close((int)fd);
    EXPECT(r == 0 && a.test.retval == 1 && a.test.data_size_out == 56, "the test run: %ld, result %u, %u bytes", r,
           a.test.retval, a.test.data_size_out);
    /* Big-endian fields: network offset 14, transport 34, IPv6 from the frame, protocol 6. */
    EXPECT(keys[0] == 0 && keys[1] == 14 && keys[2] == 0 && keys[3] == 34 && keys[9] == 6 && keys[10] == 0x86 &&
               keys[11] == 0xdd,
           "the keys: %02x%02x %02x%02x proto %u type %02x%02x", keys[0], keys[1], keys[2], keys[3], keys[9], keys[10],
           keys[11]);
    return NULL;
}

/* Drops a frame while a UDP socket of port 7777 exists, releasing what the lookup found. */
static const char *socket_lookup(void)
{
    const struct bpf_user_insn p[] = {
        INSN(0xbf, 6, 1, 0, 0),
        INSN(0x7a, 10, 0, -16, 0), INSN(0x7a, 10, 0, -8, 0), /* a zeroed IPv4 tuple at fp-16 */
        INSN(0x6a, 10, 0, -6, htons(7777)),                  /* its destination port */
        INSN(0xbf, 1, 6, 0, 0), INSN(0xbf, 2, 10, 0, 0), INSN(0x07, 2, 0, 0, -16),
        INSN(0xb7, 3, 0, 0, 12), INSN(0xb7, 4, 0, 0, -1), INSN(0xb7, 5, 0, 0, 0),
        INSN(0x85, 0, 0, 0, BPF_HELPER_SK_LOOKUP_UDP),
        INSN(0x15, 0, 0, 4, 0),
        INSN(0xbf, 1, 0, 0, 0), INSN(0x85, 0, 0, 0, BPF_HELPER_SK_RELEASE),
        INSN(0xb7, 0, 0, 0, 1), INSN(0x95, 0, 0, 0, 0),
        INSN(0xb7, 0, 0, 0, 2), INSN(0x95, 0, 0, 0, 0),
    };
    long fd = load_xdp(p, sizeof(p) / sizeof(p[0]));
    EXPECT(fd >= 0, "load of the lookup program: %ld", fd);
    EXPECT(set_xdp(ends[0], (int)fd) == 0, "attach: %s", ack_text);
    close((int)fd);
    int rx0 = packet_socket(ends[0]), rx1 = packet_socket(ends[1]);
    EXPECT(rx0 >= 0 && rx1 >= 0, "packet sockets on the ends");
    arrivals(rx0, 0x50);
    EXPECT(send_frame(rx1, 0x50) == 0, "send");
    settle();
    EXPECT(arrivals(rx0, 0x50) == 1, "no socket of port 7777 yet: the frame passes");
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(7777);
    EXPECT(u >= 0 && bind(u, (struct sockaddr *)&sa, sizeof sa) == 0, "UDP socket on 7777: errno %d", errno);
    EXPECT(send_frame(rx1, 0x51) == 0, "send");
    settle();
    EXPECT(arrivals(rx0, 0x51) == 0, "the program found the socket: the frame is dropped");
    close(u);
    settle();
    EXPECT(send_frame(rx1, 0x52) == 0, "send");
    settle();
    EXPECT(arrivals(rx0, 0x52) == 1, "the socket is closed: frames pass again");
    EXPECT(set_xdp(ends[0], -1) == 0, "detach: %s", ack_text);
    close(rx0);
    close(rx1);
    return NULL;
}

/* An address of xdp1's network, as the program stores it (this machine is big-endian). */
#define FIB_NET(host) ((10u << 24) | (77u << 16) | (1u << 8) | (host))
#define NBR_PERMANENT 0x80
static const unsigned char fib_mac[6] = {0x02, 0, 0, 0, 0x77, 0x02};

static int add_address(int ifindex, unsigned addr, unsigned char prefix)
{
    char buf[128];
    memset(buf, 0, sizeof(buf));
    struct inet_addr_msg *m = (struct inet_addr_msg *)NLMSG_DATA((struct nl_msghdr *)buf);
    m->family = AF_INET;
    m->prefix_length = prefix;
    m->index = (unsigned)ifindex;
    unsigned len = NLMSG_HDRLEN + sizeof(*m);
    usr_nla_put(buf, &len, IFA_LOCAL, &addr, 4);
    usr_nla_put(buf, &len, IFA_ADDRESS, &addr, 4);
    if (send_msg(buf, len, RTM_NEWADDR, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL) < 0)
        return -errno;
    return wait_ack();
}

static int add_neighbour(int ifindex, unsigned addr, const unsigned char *mac)
{
    char buf[128];
    memset(buf, 0, sizeof(buf));
    struct nbr_msg *m = (struct nbr_msg *)NLMSG_DATA((struct nl_msghdr *)buf);
    m->family = AF_INET;
    m->ifindex = ifindex;
    m->state = NBR_PERMANENT;
    unsigned len = NLMSG_HDRLEN + sizeof(*m);
    usr_nla_put(buf, &len, NBRA_DST, &addr, 4);
    usr_nla_put(buf, &len, NBRA_LLADDR, mac, 6);
    if (send_msg(buf, len, RTM_NEWNEIGH, NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE) < 0)
        return -errno;
    return wait_ack();
}

static int set_forwarding(const char *dev, int on)
{
    char path[96];
    snprintf(path, sizeof(path), "/proc/sys/net/ipv4/conf/%s/forwarding", dev);
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -errno;
    int ok = write(fd, on ? "1\n" : "0\n", 2) == 2;
    close(fd);
    return ok ? 0 : -1;
}

/* A program that looks `dst` up for a packet of `tot_len` bytes arriving on xdp0, and returns
 * the lookup's code; on success 40 when the egress index is not xdp1's, 41 when the next hop's
 * MAC is not fib_mac's, else 0. The 64-byte parameter record is at fp - 64. */
static long fib_program(unsigned dst, unsigned short tot_len)
{
    struct bpf_user_insn p[32];
    unsigned n = 0;
    p[n++] = (struct bpf_user_insn)INSN(0xbf, 6, 1, 0, 0);
    p[n++] = (struct bpf_user_insn)INSN(0xb7, 1, 0, 0, 0);
    for (int k = 0; k < 8; k++)
        p[n++] = (struct bpf_user_insn)INSN(0x7b, 10, 1, (short)(-64 + 8 * k), 0);
    p[n++] = (struct bpf_user_insn)INSN(0x72, 10, 0, -64, AF_INET);
    p[n++] = (struct bpf_user_insn)INSN(0x6a, 10, 0, -64 + 6, tot_len);
    p[n++] = (struct bpf_user_insn)INSN(0x62, 10, 0, -64 + 8, ends[0]);
    p[n++] = (struct bpf_user_insn)INSN(0x62, 10, 0, -64 + 32, (int)dst);
    p[n++] = (struct bpf_user_insn)INSN(0xbf, 1, 6, 0, 0);
    p[n++] = (struct bpf_user_insn)INSN(0xbf, 2, 10, 0, 0);
    p[n++] = (struct bpf_user_insn)INSN(0x07, 2, 0, 0, -64);
    p[n++] = (struct bpf_user_insn)INSN(0xb7, 3, 0, 0, 64);
    p[n++] = (struct bpf_user_insn)INSN(0xb7, 4, 0, 0, 0);
    p[n++] = (struct bpf_user_insn)INSN(0x85, 0, 0, 0, BPF_HELPER_FIB_LOOKUP);
    const unsigned exit_at = n + 8;
    p[n] = (struct bpf_user_insn)INSN(0x55, 0, 0, (short)(exit_at - n - 1), 0), n++;
    p[n++] = (struct bpf_user_insn)INSN(0x61, 1, 10, -64 + 8, 0);
    p[n++] = (struct bpf_user_insn)INSN(0xb7, 0, 0, 0, 40);
    p[n] = (struct bpf_user_insn)INSN(0x55, 1, 0, (short)(exit_at - n - 1), ends[2]), n++;
    p[n++] = (struct bpf_user_insn)INSN(0x69, 1, 10, -64 + 62, 0);
    p[n++] = (struct bpf_user_insn)INSN(0xb7, 0, 0, 0, 41);
    p[n] = (struct bpf_user_insn)INSN(0x55, 1, 0, (short)(exit_at - n - 1), fib_mac[4] << 8 | fib_mac[5]), n++;
    p[n++] = (struct bpf_user_insn)INSN(0xb7, 0, 0, 0, 0);
    p[n++] = (struct bpf_user_insn)INSN(0x95, 0, 0, 0, 0);
    return load_xdp(p, n);
}

/* The test-run command's return value of program `fd` on one frame, or -1. */
static long test_run(long fd)
{
    unsigned char frame[64];
    memset(frame, 0, sizeof(frame));
    union bpf_attr a;
    memset(&a, 0, sizeof a);
    a.test.prog_fd = (unsigned)fd;
    a.test.data_in = (unsigned long long)(unsigned long)frame;
    a.test.data_size_in = sizeof(frame);
    a.test.repeat = 1;
    long r = bpf_call(BPF_CMD_PROG_TEST_RUN, &a, sizeof a);
    return r == 0 ? (long)a.test.retval : -1;
}

static const char *fib_lookup_answers(void)
{
    int err = add_address(ends[2], FIB_NET(1), 24);
    EXPECT(err == 0 || err == -EEXIST, "10.77.1.1/24 on xdp1: %d %s", err, ack_text);
    err = add_neighbour(ends[2], FIB_NET(2), fib_mac);
    EXPECT(err == 0, "a permanent neighbour 10.77.1.2 on xdp1: %d %s", err, ack_text);
    const struct {
        const char *what;
        int forwarding;
        unsigned dst;
        unsigned short tot_len;
        long rc;
    } cases[] = {
        {"forwarding off on xdp0", 0, FIB_NET(2), 100, FIB_LOOKUP_RET_FWD_DISABLED},
        {"the neighbour through xdp1", 1, FIB_NET(2), 100, FIB_LOOKUP_RET_SUCCESS},
        {"no neighbour entry", 1, FIB_NET(3), 100, FIB_LOOKUP_RET_NO_NEIGH},
        {"a local address", 1, FIB_NET(1), 100, FIB_LOOKUP_RET_NOT_FWDED},
        {"above the MTU", 1, FIB_NET(2), 60000, FIB_LOOKUP_RET_FRAG_NEEDED},
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        EXPECT(set_forwarding("xdp0", cases[i].forwarding) == 0, "%s: the forwarding setting", cases[i].what);
        long fd = fib_program(cases[i].dst, cases[i].tot_len);
        EXPECT(fd >= 0, "%s: load %ld", cases[i].what, fd);
        long rc = test_run(fd);
        close((int)fd);
        EXPECT(rc == cases[i].rc, "%s: %ld, expected %ld", cases[i].what, rc, cases[i].rc);
    }
    EXPECT(set_forwarding("xdp0", 0) == 0, "forwarding back off");
    return NULL;
}

int main(void)
{
    /* The checks run in children: the pairs and the netlink socket are made here first. */
    const char *why = setup();
    if (why) {
        printf("xdpck: FAIL two simeth pairs: %s\n", why);
        return 1;
    }
    static const struct usr_check checks[] = {
        {"PASS, DROP, TX and REDIRECT on a simeth end", verdicts},
        {"a stale packet pointer is refused", stale_pointer_refused},
        {"a classifier sets and reads a tunnel key", classifier_tunnel_key},
        {"stream, message and dissector programs by their rules", stream_types},
        {"a flow dissector in the namespace's slot and its test run", flow_dissector_slot},
        {"a UDP socket lookup decides the verdict", socket_lookup},
        {"the forwarding lookup answers from the IPv4 tables", fib_lookup_answers},
    };
    return usr_run_and_report(checks, sizeof(checks) / sizeof(checks[0]), "xdpck");
}
