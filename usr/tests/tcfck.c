/* /bin/tcfck: filters and chains from user space over routing netlink, on a simeth pair's up
 * end (its root is fq_codel) with the test image's classifier kind "testmark". A filter that
 * drops mark 7 is added: a frame sent with mark 7 leaves the device's transmit counter where
 * it was; fq_codel drops what no filter puts in a flow until a second filter sends every mark
 * to flow 1, after which mark 0 passes; replacing the first filter to pass lets mark 7
 * through; deleting the filters and then the instance leaves an empty dump. On the way: a get
 * answers with the filter, a second add of the same handle with NLM_F_EXCL is refused, the refusals' texts ("Invalid filter command with
 * priority of zero", "Cannot find specified filter chain", "TC classifier not found"), and
 * a chain created, read, dumped and deleted. Then the kind "testprog" runs traffic-control
 * programs loaded through the bpf system call: one that reads the frame's first payload byte
 * drops the frames that carry 0x5d and puts the others in flow 1, and one that answers
 * bpf_redirect sends the frame out of a second pair's end instead; the dump names the
 * program by its id, and a descriptor of another program type is refused. Actions: a "tact"
 * action (the test image's action kind) created alone and bound by a filter drops mark 3 and
 * counts the frames in the action dump's statistics, cannot be deleted while bound, and
 * replaced as a mirror sends a copy out of another pair's end; get, and a flush of the kind.
 * An extended-match tree of the test match kind "testbyte" makes a filter take the frames
 * whose first payload byte is 0x5d or 0x5e, its action counting them. Classes: fq_codel's
 * flow classes in the class dump while a stalled end holds frames in flow 5, with their queue
 * counters, and the class requests fq_codel refuses; mq's queue classes on a pair of two
 * transmit queues, got by id and refused change and delete. Prints the device's name as
 * "dev NAME", then "tcfck: all N checks passed" or each failure. */
#define _GNU_SOURCE
#include "bpflib.h"
#include "usrlib.h"
#include <varnu/if_link.h>
#include <varnu/if_packet.h>
#include <varnu/netlink.h>
#include <varnu/pkt_cls.h>
#include <varnu/pkt_sched.h>
#include <varnu/rtnetlink.h>
#include <varnu/tc_act.h>

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

/* The test kind's options (tests/kernel/net/cls_testmark.h) and the two control codes used. */
#define TESTMARK_MARK 1
#define TESTMARK_MASK 2
#define TESTMARK_CLASSID 3
#define TESTMARK_RESULT 4
#define ACT_OK 0
#define ACT_SHOT 2
#define PROTO_ALL 0x0003
/* The test kind "testprog" (tests/kernel/net/cls_testprog.h). */
#define TESTPROG_FD 1
#define TESTPROG_CLASSID 2
#define TESTPROG_ID 3
#define ETH_TEST 0x88b5

static int checks, failures;

static void check(int ok, const char *what)
{
    checks++;
    if (!ok) {
        failures++;
        printf("tcfck: FAIL %s (errno %d)\n", what, errno);
    }
}

static int fd;
static unsigned seq = 1;
static char reply[65536];
static char ack_text[256];

static int send_msg(char *buf, unsigned len, unsigned short type, unsigned short flags)
{
    struct nl_msghdr *h = (struct nl_msghdr *)buf;
    h->nlmsg_len = len;
    h->nlmsg_type = type;
    h->nlmsg_flags = (unsigned short)(NLM_F_REQUEST | flags);
    h->nlmsg_seq = ++seq;
    struct nl_address to = {AF_NETLINK, 0, 0, 0};
    return (int)sendto(fd, buf, len, 0, (struct sockaddr *)&to, sizeof(to));
}

/* Messages answering the last request before its acknowledgement are counted in `answers`
 * (of type `want`); the acknowledgement's error is returned, its text in ack_text. */
static int wait_ack_counting(unsigned short want, int *answers)
{
    ack_text[0] = 0;
    for (;;) {
        int n = (int)recv(fd, reply, sizeof(reply), 0);
        if (n < 0)
            return -errno;
        for (struct nl_msghdr *m = (struct nl_msghdr *)reply; NLMSG_OK(m, n); m = NLMSG_NEXT(m, n)) {
            if (m->nlmsg_seq != seq)
                continue;
            if (m->nlmsg_type != NLMSG_ERROR) {
                if (answers && m->nlmsg_type == want)
                    (*answers)++;
                continue;
            }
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

static int wait_ack(void) { return wait_ack_counting(0, NULL); }

static int dev_index;

/* A filter request on the device's root. `kind` null: no kind attribute; `result` < 0: no
 * options. A filter's class id is fq_codel's flow 1: fq_codel drops what no filter puts in a
 * flow; `mask` 0 matches every mark. */
static int filter_request_masked(unsigned short type, unsigned short flags, unsigned prio, unsigned handle, int chain,
                                 const char *kind, unsigned mark, unsigned mask, int result, int *answers)
{
    char buf[512];
    memset(buf, 0, sizeof(buf));
    struct tcmsg *t = (struct tcmsg *)NLMSG_DATA((struct nl_msghdr *)buf);
    t->tcm_ifindex = dev_index;
    t->tcm_handle = handle;
    t->tcm_info = (prio << 16) | htons(PROTO_ALL);
    unsigned len = NLMSG_HDRLEN + sizeof(*t);
    if (kind)
        usr_nla_put(buf, &len, TCA_KIND, kind, (unsigned short)(strlen(kind) + 1));
    if (chain >= 0) {
        unsigned c = (unsigned)chain;
        usr_nla_put(buf, &len, TCA_CHAIN, &c, 4);
    }
    if (result >= 0) {
        unsigned at = len;
        usr_nla_put(buf, &len, (unsigned short)(TCA_OPTIONS | NLA_F_NESTED_BIT), NULL, 0);
        usr_nla_put(buf, &len, TESTMARK_MARK, &mark, 4);
        usr_nla_put(buf, &len, TESTMARK_MASK, &mask, 4);
        unsigned flow = 1;
        usr_nla_put(buf, &len, TESTMARK_CLASSID, &flow, 4);
        unsigned r = (unsigned)result;
        usr_nla_put(buf, &len, TESTMARK_RESULT, &r, 4);
        ((struct nl_attr *)(buf + at))->nla_len = (unsigned short)(len - at);
    }
    if (send_msg(buf, len, type, (unsigned short)(flags | NLM_F_ACK)) < 0)
        return -errno;
    return wait_ack_counting(RTM_NEWTFILTER, answers);
}

static int filter_request(unsigned short type, unsigned short flags, unsigned prio, unsigned handle, int chain,
                          const char *kind, unsigned mark, int result, int *answers)
{
    return filter_request_masked(type, flags, prio, handle, chain, kind, mark, 0xffffffffu, result, answers);
}

/* A "testprog" filter request on the device's root at priority `prio` for filter `handle`
 * (an instance holds filter 1 only; 0 names the instance): program descriptor `prog` (< 0:
 * no options), class id fq_codel's flow 1. */
static int prog_filter_request(unsigned short type, unsigned short flags, unsigned prio, unsigned handle, long prog)
{
    char buf[256];
    memset(buf, 0, sizeof(buf));
    struct tcmsg *t = (struct tcmsg *)NLMSG_DATA((struct nl_msghdr *)buf);
    t->tcm_ifindex = dev_index;
    t->tcm_handle = handle;
    t->tcm_info = (prio << 16) | htons(PROTO_ALL);
    unsigned len = NLMSG_HDRLEN + sizeof(*t);
    usr_nla_put(buf, &len, TCA_KIND, "testprog", 9);
    if (prog >= 0) {
        unsigned at = len;
        usr_nla_put(buf, &len, (unsigned short)(TCA_OPTIONS | NLA_F_NESTED_BIT), NULL, 0);
        unsigned v = (unsigned)prog;
        usr_nla_put(buf, &len, TESTPROG_FD, &v, 4);
        v = 1;
        usr_nla_put(buf, &len, TESTPROG_CLASSID, &v, 4);
        ((struct nl_attr *)(buf + at))->nla_len = (unsigned short)(len - at);
    }
    if (send_msg(buf, len, type, (unsigned short)(flags | NLM_F_ACK)) < 0)
        return -errno;
    return wait_ack();
}

static int chain_request(unsigned short type, unsigned short flags, unsigned index, int *answers)
{
    char buf[128];
    memset(buf, 0, sizeof(buf));
    struct tcmsg *t = (struct tcmsg *)NLMSG_DATA((struct nl_msghdr *)buf);
    t->tcm_ifindex = dev_index;
    unsigned len = NLMSG_HDRLEN + sizeof(*t);
    usr_nla_put(buf, &len, TCA_CHAIN, &index, 4);
    if (send_msg(buf, len, type, (unsigned short)(flags | NLM_F_ACK)) < 0)
        return -errno;
    return wait_ack_counting(RTM_GETCHAIN, answers);
}

/* The messages of type `want` a dump of `type` on the device returns (-1 on an error). */
static int dump_count(unsigned short type, unsigned short want)
{
    char buf[64];
    memset(buf, 0, sizeof(buf));
    struct tcmsg *t = (struct tcmsg *)NLMSG_DATA((struct nl_msghdr *)buf);
    t->tcm_ifindex = dev_index;
    if (send_msg(buf, NLMSG_HDRLEN + sizeof(*t), type, NLM_F_DUMP) < 0)
        return -1;
    int count = 0;
    for (;;) {
        int n = (int)recv(fd, reply, sizeof(reply), 0);
        if (n < 0)
            return -1;
        for (struct nl_msghdr *m = (struct nl_msghdr *)reply; NLMSG_OK(m, n); m = NLMSG_NEXT(m, n)) {
            if (m->nlmsg_type == NLMSG_DONE)
                return count;
            if (m->nlmsg_type == NLMSG_ERROR)
                return -1;
            if (m->nlmsg_type == want)
                count++;
        }
    }
}

static int last_root_of(const char *root, unsigned *root_handle);

/* The up end of a new simeth pair of `txqs` transmit queues (0: the default): the device
 * whose root is of kind `root` (fq_codel on one queue, mq on more); its root's handle in
 * *root_handle when asked. */
static int simeth_up_end_of(const char *name, unsigned txqs, const char *root, unsigned *root_handle)
{
    char buf[256];
    memset(buf, 0, sizeof(buf));
    unsigned len = NLMSG_HDRLEN + sizeof(struct rtnl_link_header);
    usr_nla_put(buf, &len, LINK_ATTR_NAME, name, (unsigned short)(strlen(name) + 1));
    if (txqs)
        usr_nla_put(buf, &len, LINK_ATTR_TX_QUEUES, &txqs, 4);
    unsigned nest = len;
    usr_nla_put(buf, &len, (unsigned short)(LINK_ATTR_LINK_INFO | NLA_F_NESTED_BIT), NULL, 0);
    usr_nla_put(buf, &len, LINK_INFO_KIND, "simeth", 7);
    ((struct nl_attr *)(buf + nest))->nla_len = (unsigned short)(len - nest);
    if (send_msg(buf, len, RTM_NEWLINK, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL) < 0 || wait_ack() != 0)
        return 0;
    return last_root_of(root, root_handle);
}

/* The last device of the root dump whose root is of kind `root`, its handle in *root_handle
 * when asked; 0 when there is none. */
static int last_root_of(const char *root, unsigned *root_handle)
{
    char buf[64];
    memset(buf, 0, sizeof(buf));
    if (send_msg(buf, NLMSG_HDRLEN + sizeof(struct tcmsg), RTM_GETQDISC, NLM_F_DUMP) < 0)
        return 0;
    int found = 0;
    for (;;) {
        int n = (int)recv(fd, reply, sizeof(reply), 0);
        if (n < 0)
            return 0;
        for (struct nl_msghdr *m = (struct nl_msghdr *)reply; NLMSG_OK(m, n); m = NLMSG_NEXT(m, n)) {
            if (m->nlmsg_type == NLMSG_DONE || m->nlmsg_type == NLMSG_ERROR)
                return found;
            const struct tcmsg *tm = (const struct tcmsg *)NLMSG_DATA(m);
            unsigned klen = 0;
            const char *kind = usr_nla_find(m, sizeof(*tm), TCA_KIND, &klen);
            if (tm->tcm_ifindex > 1 && tm->tcm_parent == 0xffffffffu && kind && !strcmp(kind, root)) {
                found = tm->tcm_ifindex;
                if (root_handle)
                    *root_handle = tm->tcm_handle;
            }
        }
    }
}

static int simeth_up_end(const char *name) { return simeth_up_end_of(name, 0, "fq_codel", NULL); }

/* The device's own traffic (IPv6 neighbour discovery) would move its transmit counter:
 * silenced, so that the counter moves only for the test's frames. */
static void quiet(const char *dev)
{
    char path[96];
    snprintf(path, sizeof(path), "/proc/sys/net/ipv6/conf/%s/disable_ipv6", dev);
    FILE *v6 = fopen(path, "w");
    if (v6) {
        fputs("1\n", v6);
        fclose(v6);
    }
    usleep(200000);
}

static long tx_packets(const char *dev)
{
    char path[96], text[32];
    snprintf(path, sizeof(path), "/sys/class/net/%s/statistics/tx_packets", dev);
    if (usr_read_text(path, text, sizeof(text)) <= 0)
        return -1;
    return strtol(text, NULL, 10);
}

/* The first payload byte of the test frames. */
static unsigned char payload_byte;

/* Sends one test frame out of the device under test with the socket mark `mark`: 1 when the
 * transmit counter of `dev` (that device, or where a redirect sends the frame) moves within a
 * second (a queued frame leaves when the discipline next runs), 0 when it does not, -1 on a
 * failed step. */
static int frame_passes(const char *dev, unsigned mark)
{
    int s = socket(AF_PACKET, SOCK_RAW, htons(ETH_TEST));
    if (s < 0)
        return -1;
    struct sockaddr_ll a;
    memset(&a, 0, sizeof(a));
    a.sll_family = AF_PACKET;
    a.sll_protocol = htons(ETH_TEST);
    a.sll_ifindex = dev_index;
    if (bind(s, (struct sockaddr *)&a, sizeof(a)) || setsockopt(s, SOL_SOCKET, SO_MARK, &mark, sizeof(mark))) {
        close(s);
        return -1;
    }
    unsigned char f[60];
    memset(f, 0, sizeof(f));
    memset(f, 0xff, 6);
    f[6] = 0x02;
    f[12] = ETH_TEST >> 8;
    f[13] = ETH_TEST & 0xff;
    f[14] = payload_byte;
    long before = tx_packets(dev);
    (void)send(s, f, sizeof(f), 0); /* a dropped frame may report ENOBUFS */
    long after = tx_packets(dev);
    for (int i = 0; i < 100 && after == before; i++) {
        usleep(10000);
        after = tx_packets(dev);
    }
    close(s);
    if (before < 0 || after < 0)
        return -1;
    return after > before;
}

/* Each filter of the dump as "filter HANDLE MARK MASK CLASSID RESULT", to explain a failure. */
static void print_filters(void)
{
    char buf[64];
    memset(buf, 0, sizeof(buf));
    struct tcmsg *t = (struct tcmsg *)NLMSG_DATA((struct nl_msghdr *)buf);
    t->tcm_ifindex = dev_index;
    if (send_msg(buf, NLMSG_HDRLEN + sizeof(*t), RTM_GETTFILTER, NLM_F_DUMP) < 0)
        return;
    for (;;) {
        int n = (int)recv(fd, reply, sizeof(reply), 0);
        if (n < 0)
            return;
        for (struct nl_msghdr *m = (struct nl_msghdr *)reply; NLMSG_OK(m, n); m = NLMSG_NEXT(m, n)) {
            if (m->nlmsg_type == NLMSG_DONE || m->nlmsg_type == NLMSG_ERROR)
                return;
            const struct tcmsg *tm = (const struct tcmsg *)NLMSG_DATA(m);
            unsigned olen = 0;
            const char *opts = usr_nla_find(m, sizeof(*tm), TCA_OPTIONS, &olen);
            unsigned v[5] = {0, 0, 0, 0, 0};
            for (const char *at = opts; opts && at + NLA_HDRLEN <= opts + olen;) {
                const struct nl_attr *a = (const struct nl_attr *)at;
                if (a->nla_len < NLA_HDRLEN)
                    break;
                unsigned type = a->nla_type & NLA_TYPE_MASK;
                if (type >= 1 && type <= 4 && a->nla_len >= NLA_HDRLEN + 4)
                    memcpy(&v[type], at + NLA_HDRLEN, 4);
                at += NLA_ALIGN(a->nla_len);
            }
            printf("tcfck: filter %x info %x mark %u mask %x classid %x result %d\n", tm->tcm_handle, tm->tcm_info,
                   v[1], v[2], v[3], (int)v[4]);
        }
    }
}

/* The root's queue counters (qlen, backlog, drops, ...), printed to explain a failed check. */
static void print_root_counters(void)
{
    char buf[64];
    memset(buf, 0, sizeof(buf));
    if (send_msg(buf, NLMSG_HDRLEN + sizeof(struct tcmsg), RTM_GETQDISC, NLM_F_DUMP) < 0)
        return;
    for (;;) {
        int n = (int)recv(fd, reply, sizeof(reply), 0);
        if (n < 0)
            return;
        for (struct nl_msghdr *m = (struct nl_msghdr *)reply; NLMSG_OK(m, n); m = NLMSG_NEXT(m, n)) {
            if (m->nlmsg_type == NLMSG_DONE || m->nlmsg_type == NLMSG_ERROR)
                return;
            const struct tcmsg *tm = (const struct tcmsg *)NLMSG_DATA(m);
            unsigned slen = 0;
            const char *stats = usr_nla_find(m, sizeof(*tm), TCA_STATS2, &slen);
            if (tm->tcm_ifindex != dev_index || tm->tcm_parent != 0xffffffffu || !stats)
                continue;
            for (const char *at = stats; at + NLA_HDRLEN <= stats + slen;) {
                const struct nl_attr *a = (const struct nl_attr *)at;
                if (a->nla_len < NLA_HDRLEN)
                    break;
                if ((a->nla_type & NLA_TYPE_MASK) == TCA_STATS_QUEUE && a->nla_len >= NLA_HDRLEN + 12) {
                    const unsigned *q = (const unsigned *)(at + NLA_HDRLEN);
                    printf("tcfck: root qlen %u backlog %u drops %u\n", q[0], q[1], q[2]);
                }
                at += NLA_ALIGN(a->nla_len);
            }
        }
    }
}

#define INSN(c, d, s, o, i) {(c), BPF_USER_INSN_REGS(d, s), (o), (i)}

/* The program id a filter dump of the device reports (TESTPROG_ID in its options), or 0. */
static unsigned dumped_prog_id(void)
{
    char buf[64];
    memset(buf, 0, sizeof(buf));
    struct tcmsg *t = (struct tcmsg *)NLMSG_DATA((struct nl_msghdr *)buf);
    t->tcm_ifindex = dev_index;
    if (send_msg(buf, NLMSG_HDRLEN + sizeof(*t), RTM_GETTFILTER, NLM_F_DUMP) < 0)
        return 0;
    unsigned id = 0;
    for (;;) {
        int n = (int)recv(fd, reply, sizeof(reply), 0);
        if (n < 0)
            return 0;
        for (struct nl_msghdr *m = (struct nl_msghdr *)reply; NLMSG_OK(m, n); m = NLMSG_NEXT(m, n)) {
            if (m->nlmsg_type == NLMSG_DONE || m->nlmsg_type == NLMSG_ERROR)
                return id;
            unsigned olen = 0;
            const char *opts = usr_nla_find(m, sizeof(struct tcmsg), TCA_OPTIONS, &olen);
            for (const char *at = opts; opts && at + NLA_HDRLEN <= opts + olen;) {
                const struct nl_attr *a = (const struct nl_attr *)at;
                if (a->nla_len < NLA_HDRLEN)
                    break;
                if ((a->nla_type & NLA_TYPE_MASK) == TESTPROG_ID && a->nla_len >= NLA_HDRLEN + 4)
                    memcpy(&id, at + NLA_HDRLEN, 4);
                at += NLA_ALIGN(a->nla_len);
            }
        }
    }
}

static long load_classifier(unsigned type, const struct bpf_user_insn *insns, unsigned n)
{
    static char log[2048];
    log[0] = 0;
    long prog = bpf_prog_make(type, insns, n, "tcfck", log, sizeof(log), 1);
    if (prog < 0)
        printf("tcfck: load %ld: %s\n", prog, log);
    return prog;
}

/* Traffic-control programs in the root's block through the kind "testprog". */
static void programs_in_the_block(const char *dev)
{
    /* Reads the first payload byte through data and data end (offsets 76 and 80 of the
     * context): 0x5d drops (2), anything else answers 0, the filter's class (flow 1). */
    const struct bpf_user_insn by_byte[] = {
        INSN(0x61, 2, 1, 76, 0), INSN(0x61, 3, 1, 80, 0),   INSN(0xbf, 4, 2, 0, 0),
        INSN(0x07, 4, 0, 0, 15), INSN(0x2d, 4, 3, 4, 0),    INSN(0x71, 5, 2, 14, 0),
        INSN(0x55, 5, 0, 2, 0x5d), INSN(0xb7, 0, 0, 0, 2),  INSN(0x95, 0, 0, 0, 0),
        INSN(0xb7, 0, 0, 0, 0),  INSN(0x95, 0, 0, 0, 0),
    };
    const struct bpf_user_insn pass_xdp[] = {INSN(0xb7, 0, 0, 0, 2), INSN(0x95, 0, 0, 0, 0)};

    int other = simeth_up_end("tf1");
    check(other > 0 && other != dev_index, "a second simeth pair");
    char other_dev[IF_NAMESIZE] = "";
    if (other <= 0 || !if_indextoname((unsigned)other, other_dev))
        return;
    quiet(other_dev);
    /* bpf_redirect(other end, 0): the helper's answer, 7, is the program's. */
    const struct bpf_user_insn redirect[] = {
        INSN(0xb7, 1, 0, 0, other), INSN(0xb7, 2, 0, 0, 0), INSN(0x85, 0, 0, 0, BPF_HELPER_REDIRECT),
        INSN(0x95, 0, 0, 0, 0),
    };

    long xdp = load_classifier(BPF_PROGTYPE_XDP, pass_xdp, 2);
    check(xdp >= 0 && prog_filter_request(RTM_NEWTFILTER, NLM_F_CREATE | NLM_F_EXCL, 3, 1, xdp) == -EINVAL &&
              !strcmp(ack_text, "testprog: not a classifier program"),
          "an XDP program is refused by the classifier");
    if (xdp >= 0)
        close((int)xdp);

    long prog = load_classifier(BPF_PROGTYPE_TC_CLASSIFIER, by_byte, sizeof(by_byte) / sizeof(by_byte[0]));
    check(prog >= 0, "load the classifier program reading the payload");
    check(prog >= 0 && prog_filter_request(RTM_NEWTFILTER, NLM_F_CREATE | NLM_F_EXCL, 3, 1, prog) == 0,
          "add: testprog with the payload program");
    long id = prog >= 0 ? bpf_prog_id(prog) : -1;
    if (prog >= 0)
        close((int)prog); /* the filter holds the program */
    check(id > 0 && dumped_prog_id() == (unsigned)id, "the dump names the filter's program by its id");
    payload_byte = 0x5d;
    check(frame_passes(dev, 0) == 0, "the program drops a frame whose payload starts with 0x5d");
    payload_byte = 0x11;
    check(frame_passes(dev, 0) == 1, "the program passes a frame whose payload starts with 0x11");
    check(dump_count(RTM_GETTFILTER, RTM_NEWTFILTER) == 2, "dump: the testprog instance and its filter");

    prog = load_classifier(BPF_PROGTYPE_TC_CLASSIFIER, redirect, sizeof(redirect) / sizeof(redirect[0]));
    check(prog >= 0, "load the redirecting program");
    check(prog >= 0 && prog_filter_request(RTM_NEWTFILTER, 0, 3, 1, prog) == 0, "replace: the redirecting program");
    if (prog >= 0)
        close((int)prog);
    long here = tx_packets(dev);
    check(frame_passes(other_dev, 0) == 1, "the redirect sends the frame out of the second pair's end");
    check(tx_packets(dev) == here, "a redirected frame does not leave the device it was sent on");

    check(prog_filter_request(RTM_DELTFILTER, 0, 3, 0, -1) == 0, "delete the testprog instance");
    check(frame_passes(dev, 0) == 1, "frames pass once the programs are gone");
    payload_byte = 0;
}

/* ---- actions, extended matches and classes ---- */

/* The test action kind "tact" (tests/kernel/net/act_tact.h) and match kind "testbyte"
 * (tests/kernel/net/em_testbyte.h). */
#define TACT_PARMS 1
#define TACT_MODE_PLAIN 0
#define TACT_MODE_MIRROR 2
struct tact_parms {
    unsigned index;
    int action;
    unsigned mode;
    int ifindex;
};
#define TESTMARK_ACT 5
#define TESTMARK_EMATCHES 8
#define TESTBYTE_KIND 0x7462
#define TESTBYTE(offset, value) (((unsigned)(offset) << 8) | (value))

static unsigned nest_open(char *buf, unsigned *len, unsigned short type)
{
    unsigned at = *len;
    usr_nla_put(buf, len, (unsigned short)(type | NLA_F_NESTED_BIT), NULL, 0);
    return at;
}

static void nest_close(char *buf, unsigned len, unsigned at)
{
    ((struct nl_attr *)(buf + at))->nla_len = (unsigned short)(len - at);
}

/* One "tact" action as entry `slot` of an action table. */
static void put_tact(char *buf, unsigned *len, unsigned short slot, unsigned index, int action, unsigned mode,
                     int ifindex)
{
    unsigned one = nest_open(buf, len, slot);
    usr_nla_put(buf, len, TCA_ACT_KIND, "tact", 5);
    unsigned opts = nest_open(buf, len, TCA_ACT_OPTIONS);
    struct tact_parms p = {index, action, mode, ifindex};
    usr_nla_put(buf, len, TACT_PARMS, &p, sizeof(p));
    nest_close(buf, *len, opts);
    nest_close(buf, *len, one);
}

/* RTM_NEWACTION (flags: NLM_F_REPLACE or 0) of one "tact" action. */
static int tact_request(unsigned short flags, unsigned index, int action, unsigned mode, int ifindex)
{
    char buf[256];
    memset(buf, 0, sizeof(buf));
    unsigned len = NLMSG_HDRLEN + sizeof(struct tcamsg);
    unsigned tab = nest_open(buf, &len, TCA_ROOT_TAB);
    put_tact(buf, &len, 1, index, action, mode, ifindex);
    nest_close(buf, len, tab);
    if (send_msg(buf, len, RTM_NEWACTION, (unsigned short)(flags | NLM_F_ACK)) < 0)
        return -errno;
    return wait_ack();
}

/* RTM_DELACTION of "tact" action `index`. */
static int tact_delete(unsigned index)
{
    char buf[128];
    memset(buf, 0, sizeof(buf));
    unsigned len = NLMSG_HDRLEN + sizeof(struct tcamsg);
    unsigned tab = nest_open(buf, &len, TCA_ROOT_TAB);
    unsigned one = nest_open(buf, &len, 1);
    usr_nla_put(buf, &len, TCA_ACT_KIND, "tact", 5);
    usr_nla_put(buf, &len, TCA_ACT_INDEX, &index, 4);
    nest_close(buf, len, one);
    nest_close(buf, len, tab);
    if (send_msg(buf, len, RTM_DELACTION, NLM_F_ACK) < 0)
        return -errno;
    return wait_ack();
}

/* RTM_GETACTION of "tact" action `index` (the replies of that type counted in *answers), or
 * with `flush` an RTM_DELACTION of every "tact" action. */
static int tact_get_or_flush(unsigned index, int flush, int *answers)
{
    char buf[128];
    memset(buf, 0, sizeof(buf));
    unsigned len = NLMSG_HDRLEN + sizeof(struct tcamsg);
    unsigned tab = nest_open(buf, &len, TCA_ROOT_TAB);
    unsigned one = nest_open(buf, &len, 1);
    usr_nla_put(buf, &len, TCA_ACT_KIND, "tact", 5);
    if (!flush)
        usr_nla_put(buf, &len, TCA_ACT_INDEX, &index, 4);
    nest_close(buf, len, one);
    nest_close(buf, len, tab);
    if (send_msg(buf, len, flush ? RTM_DELACTION : RTM_GETACTION,
                 (unsigned short)(NLM_F_ACK | (flush ? NLM_F_ROOT : 0))) < 0)
        return -errno;
    return wait_ack_counting(RTM_GETACTION, answers);
}

/* The first nested attribute `type` inside [at, end), its payload length in *plen. */
static const char *attr_in(const char *at, const char *end, unsigned type, unsigned *plen)
{
    while (at + NLA_HDRLEN <= end) {
        const struct nl_attr *a = (const struct nl_attr *)at;
        if (a->nla_len < NLA_HDRLEN || at + a->nla_len > end)
            return NULL;
        if ((a->nla_type & NLA_TYPE_MASK) == type) {
            *plen = a->nla_len - NLA_HDRLEN;
            return at + NLA_HDRLEN;
        }
        at += NLA_ALIGN(a->nla_len);
    }
    return NULL;
}

/* The packets in a statistics nest's basic counters, or -1. */
static long basic_packets(const char *stats, unsigned slen)
{
    unsigned blen = 0;
    const char *basic = stats ? attr_in(stats, stats + slen, TCA_STATS_BASIC, &blen) : NULL;
    if (!basic || blen < sizeof(struct tc_basic_counters))
        return -1;
    struct tc_basic_counters b;
    memcpy(&b, basic, sizeof(b));
    return b.packets;
}

/* A dump of the "tact" actions with the large-dump flag: the packets counted by action `index`
 * (its statistics nest), -1 when it is not in the dump; the replies' counts summed in *count. */
static long tact_dumped_packets(unsigned index, int *count)
{
    char buf[128];
    memset(buf, 0, sizeof(buf));
    unsigned len = NLMSG_HDRLEN + sizeof(struct tcamsg);
    unsigned tab = nest_open(buf, &len, TCA_ROOT_TAB);
    unsigned one = nest_open(buf, &len, 1);
    usr_nla_put(buf, &len, TCA_ACT_KIND, "tact", 5);
    nest_close(buf, len, one);
    nest_close(buf, len, tab);
    const unsigned large[2] = {TCA_FLAG_LARGE_DUMP_ON, TCA_FLAG_LARGE_DUMP_ON};
    usr_nla_put(buf, &len, TCA_ROOT_FLAGS, large, sizeof(large));
    *count = 0;
    if (send_msg(buf, len, RTM_GETACTION, NLM_F_DUMP) < 0)
        return -1;
    long packets = -1;
    for (;;) {
        int n = (int)recv(fd, reply, sizeof(reply), 0);
        if (n < 0)
            return -1;
        for (struct nl_msghdr *m = (struct nl_msghdr *)reply; NLMSG_OK(m, n); m = NLMSG_NEXT(m, n)) {
            if (m->nlmsg_type == NLMSG_DONE || m->nlmsg_type == NLMSG_ERROR)
                return packets;
            unsigned clen = 0, tlen = 0;
            const unsigned *c = usr_nla_find(m, sizeof(struct tcamsg), TCA_ROOT_COUNT, &clen);
            if (c && clen == 4)
                *count += (int)*c;
            const char *t = usr_nla_find(m, sizeof(struct tcamsg), TCA_ROOT_TAB, &tlen);
            for (const char *at = t; t && at + NLA_HDRLEN <= t + tlen;) {
                const struct nl_attr *a = (const struct nl_attr *)at;
                if (a->nla_len < NLA_HDRLEN)
                    break;
                const char *p = at + NLA_HDRLEN, *e = at + a->nla_len;
                unsigned olen = 0, plen = 0, slen = 0;
                const char *opts = attr_in(p, e, TCA_ACT_OPTIONS, &olen);
                const char *parms = opts ? attr_in(opts, opts + olen, TACT_PARMS, &plen) : NULL;
                const char *stats = attr_in(p, e, TCA_ACT_STATS, &slen);
                struct tact_parms tp;
                if (parms && plen >= sizeof(tp)) {
                    memcpy(&tp, parms, sizeof(tp));
                    if (tp.index == index)
                        packets = basic_packets(stats, slen);
                }
                at += NLA_ALIGN(a->nla_len);
            }
        }
    }
}

/* A testmark filter on the root at `prio`, handle `handle`: every mark (mask 0), class flow 1,
 * answering `result`; with `act_index` a bound "tact" action (created with control `act` when
 * it does not exist); with `tree` (length `tree_len`) an extended-match tree. */
static int rich_filter(unsigned prio, unsigned handle, int result, unsigned act_index, int act, const char *tree,
                       unsigned tree_len)
{
    char buf[512];
    memset(buf, 0, sizeof(buf));
    struct tcmsg *t = (struct tcmsg *)NLMSG_DATA((struct nl_msghdr *)buf);
    t->tcm_ifindex = dev_index;
    t->tcm_handle = handle;
    t->tcm_info = (prio << 16) | htons(PROTO_ALL);
    unsigned len = NLMSG_HDRLEN + sizeof(*t);
    usr_nla_put(buf, &len, TCA_KIND, "testmark", 9);
    unsigned opts = nest_open(buf, &len, TCA_OPTIONS);
    unsigned zero = 0, flow = 1, r = (unsigned)result;
    usr_nla_put(buf, &len, TESTMARK_MARK, &zero, 4);
    usr_nla_put(buf, &len, TESTMARK_MASK, &zero, 4);
    usr_nla_put(buf, &len, TESTMARK_CLASSID, &flow, 4);
    usr_nla_put(buf, &len, TESTMARK_RESULT, &r, 4);
    if (act_index) {
        unsigned tab = nest_open(buf, &len, TESTMARK_ACT);
        put_tact(buf, &len, 1, act_index, act, TACT_MODE_PLAIN, 0);
        nest_close(buf, len, tab);
    }
    if (tree) {
        unsigned at = nest_open(buf, &len, TESTMARK_EMATCHES);
        memcpy(buf + len, tree, tree_len);
        len += tree_len;
        nest_close(buf, len, at);
    }
    nest_close(buf, len, opts);
    if (send_msg(buf, len, RTM_NEWTFILTER, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK) < 0)
        return -errno;
    return wait_ack();
}

/* An action's unbinding follows its filter's release after a grace period: waits (bounded)
 * until the action can be deleted. */
static int tact_delete_when_unbound(unsigned index)
{
    int err = tact_delete(index);
    for (int i = 0; i < 200 && err == -EPERM; i++) {
        usleep(10000);
        err = tact_delete(index);
    }
    return err;
}

/* Actions from user space: a standalone "tact" action bound by a filter drops mark 3 and counts
 * it, read back from an action dump; bound, it cannot be deleted; replaced as a mirror it sends
 * a copy out of a second pair's end while the frame goes on. */
static void actions_on_filters(const char *dev)
{
    int other = simeth_up_end("tf2");
    char other_dev[IF_NAMESIZE] = "";
    check(other > 0 && if_indextoname((unsigned)other, other_dev) != NULL, "a pair for the mirror");
    if (other <= 0)
        return;
    quiet(other_dev);

    check(tact_request(0, 9, TC_ACT_DROP, TACT_MODE_PLAIN, 0) == 0, "action tact 9 created alone");
    int count = 0;
    check(tact_dumped_packets(9, &count) == 0 && count == 1, "the action dump holds action 9, no packet yet");
    check(tact_request(0, 9, TC_ACT_DROP, TACT_MODE_PLAIN, 0) == -EEXIST, "a second create of index 9 is refused");

    /* Filter 1 of priority 4 binds action 9 to mark 3; filter 2, after it, passes the rest. */
    char buf[512];
    memset(buf, 0, sizeof(buf));
    struct tcmsg *t = (struct tcmsg *)NLMSG_DATA((struct nl_msghdr *)buf);
    t->tcm_ifindex = dev_index;
    t->tcm_handle = 1;
    t->tcm_info = (4u << 16) | htons(PROTO_ALL);
    unsigned len = NLMSG_HDRLEN + sizeof(*t);
    usr_nla_put(buf, &len, TCA_KIND, "testmark", 9);
    unsigned opts = nest_open(buf, &len, TCA_OPTIONS);
    unsigned mark = 3, flow = 1, ok = ACT_OK;
    usr_nla_put(buf, &len, TESTMARK_MARK, &mark, 4);
    usr_nla_put(buf, &len, TESTMARK_CLASSID, &flow, 4);
    usr_nla_put(buf, &len, TESTMARK_RESULT, &ok, 4);
    unsigned tab = nest_open(buf, &len, TESTMARK_ACT);
    put_tact(buf, &len, 1, 9, TC_ACT_DROP, TACT_MODE_PLAIN, 0);
    nest_close(buf, len, tab);
    nest_close(buf, len, opts);
    check(send_msg(buf, len, RTM_NEWTFILTER, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK) > 0 && wait_ack() == 0,
          "filter 4:1 binds action 9 to mark 3");
    check(filter_request_masked(RTM_NEWTFILTER, NLM_F_CREATE | NLM_F_EXCL, 4, 2, -1, "testmark", 0, 0, ACT_OK, NULL) ==
              0,
          "filter 4:2 passes every other mark");
    /* The filter itself answers OK: only the action's control drops. */
    check(frame_passes(dev, 3) == 0, "the bound action drops mark 3");
    check(frame_passes(dev, 3) == 0, "the bound action drops mark 3 again");
    check(frame_passes(dev, 0) == 1, "mark 0 passes filter 4:2");
    check(tact_dumped_packets(9, &count) == 2, "the action dump counts the two dropped frames");
    check(tact_delete(9) == -EPERM && !strcmp(ack_text, "Failed to delete TC action"),
          "a bound action cannot be deleted");

    check(tact_request(NLM_F_REPLACE, 9, TC_ACT_PIPE, TACT_MODE_MIRROR, other) == 0, "action 9 replaced by a mirror");
    long there = tx_packets(other_dev);
    check(frame_passes(dev, 3) == 1, "a mirrored frame still leaves its device");
    for (int i = 0; i < 100 && tx_packets(other_dev) == there; i++)
        usleep(10000);
    check(tx_packets(other_dev) == there + 1, "the mirror sends one copy out of the second pair");
    check(tact_dumped_packets(9, &count) == 3, "the mirror counts the frame");

    check(filter_request(RTM_DELTFILTER, 0, 4, 0, -1, NULL, 0, -1, NULL) == 0, "delete the instance of priority 4");
    check(tact_delete_when_unbound(9) == 0, "the unbound action is deleted");
    check(tact_dumped_packets(9, &count) == -1 && count == 0, "the action dump is empty");
    check(frame_passes(dev, 3) == 1, "mark 3 passes with the action gone");

    check(tact_request(0, 12, ACT_OK, TACT_MODE_PLAIN, 0) == 0 && tact_request(0, 13, ACT_OK, TACT_MODE_PLAIN, 0) == 0,
          "actions 12 and 13 created alone");
    int answers = 0;
    check(tact_get_or_flush(12, 0, &answers) == 0 && answers == 1, "get answers with action 12");
    check(tact_get_or_flush(99, 0, NULL) == -ENOENT && !strcmp(ack_text, "TC action with specified index not found"),
          "get of a missing index is refused with its text");
    check(tact_dumped_packets(13, &count) == 0 && count == 2, "the dump holds both");
    check(tact_get_or_flush(0, 1, NULL) == 0, "flush the tact actions");
    check(tact_dumped_packets(13, &count) == -1 && count == 0, "the flush left none");
}

/* Appends one match of a tree's list: attribute `n`, header and simple data. */
static void put_match(char *tree, unsigned *len, unsigned short n, unsigned short kind, unsigned short flags,
                      unsigned data)
{
    char m[12];
    struct tcf_em_hdr h = {0, kind, flags, 0};
    memcpy(m, &h, sizeof(h));
    memcpy(m + 8, &data, 4);
    usr_nla_put(tree, len, n, m, sizeof(m));
}

/* A tree "payload byte is 0x5d OR payload byte is 0x5e", or with `kind2` another kind second. */
static unsigned byte_tree(char *tree, unsigned short kind2)
{
    memset(tree, 0, 128);
    unsigned len = 0;
    struct tcf_ematch_tree_hdr h = {2, 0};
    usr_nla_put(tree, &len, TCA_EMATCH_TREE_HDR, &h, sizeof(h));
    unsigned list = len;
    usr_nla_put(tree, &len, (unsigned short)(TCA_EMATCH_TREE_LIST | NLA_F_NESTED_BIT), NULL, 0);
    put_match(tree, &len, 1, TESTBYTE_KIND, TCF_EM_SIMPLE | TCF_EM_REL_OR, TESTBYTE(14, 0x5d));
    put_match(tree, &len, 2, kind2, TCF_EM_SIMPLE | TCF_EM_REL_END, TESTBYTE(14, 0x5e));
    ((struct nl_attr *)(tree + list))->nla_len = (unsigned short)(len - list);
    return len;
}

/* The extended-match tree in the options of the first filter with one (a dump of the device),
 * compared with `tree`: 1 when equal. */
static int tree_dumped(const char *tree, unsigned tree_len)
{
    char buf[64];
    memset(buf, 0, sizeof(buf));
    struct tcmsg *t = (struct tcmsg *)NLMSG_DATA((struct nl_msghdr *)buf);
    t->tcm_ifindex = dev_index;
    if (send_msg(buf, NLMSG_HDRLEN + sizeof(*t), RTM_GETTFILTER, NLM_F_DUMP) < 0)
        return 0;
    int same = 0;
    for (;;) {
        int n = (int)recv(fd, reply, sizeof(reply), 0);
        if (n < 0)
            return 0;
        for (struct nl_msghdr *m = (struct nl_msghdr *)reply; NLMSG_OK(m, n); m = NLMSG_NEXT(m, n)) {
            if (m->nlmsg_type == NLMSG_DONE || m->nlmsg_type == NLMSG_ERROR)
                return same;
            unsigned olen = 0, elen = 0;
            const char *opts = usr_nla_find(m, sizeof(struct tcmsg), TCA_OPTIONS, &olen);
            const char *em = opts ? attr_in(opts, opts + olen, TESTMARK_EMATCHES, &elen) : NULL;
            if (em && !same)
                same = elen == tree_len && !memcmp(em, tree, tree_len);
        }
    }
}

/* An extended match selects what a filter takes: filter 5:1 drops (through its action, which
 * counts) the frames whose first payload byte is 0x5d or 0x5e; others fall to filter 5:2. */
static void ematch_in_filter(const char *dev)
{
    char tree[128];
    unsigned tree_len = byte_tree(tree, 0x7fff);
    check(rich_filter(5, 1, ACT_OK, 0, 0, tree, tree_len) == -ENOENT, "a tree naming an unknown match kind is refused");
    tree_len = byte_tree(tree, TESTBYTE_KIND);
    check(rich_filter(5, 1, ACT_OK, 11, TC_ACT_DROP, tree, tree_len) == 0, "filter 5:1 with the byte tree");
    check(rich_filter(5, 2, ACT_OK, 0, 0, NULL, 0) == 0, "filter 5:2 takes the rest");
    check(tree_dumped(tree, tree_len), "the dump gives the tree back as it was sent");
    const struct {
        unsigned char byte;
        int passes;
    } rows[] = {{0x5d, 0}, {0x5e, 0}, {0x5f, 1}, {0x00, 1}};
    for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        payload_byte = rows[i].byte;
        char what[64];
        snprintf(what, sizeof(what), "payload 0x%02x %s", rows[i].byte, rows[i].passes ? "passes" : "is dropped");
        check(frame_passes(dev, 0) == rows[i].passes, what);
    }
    payload_byte = 0;
    int count = 0;
    check(tact_dumped_packets(11, &count) == 2, "the tree's filter ran its action for the two matching frames");
    check(filter_request(RTM_DELTFILTER, 0, 5, 0, -1, NULL, 0, -1, NULL) == 0, "delete the instance of priority 5");
    /* Made by the filter, the action goes with it (after the filter's grace period). */
    long left = tact_dumped_packets(11, &count);
    for (int i = 0; i < 200 && left != -1; i++) {
        usleep(10000);
        left = tact_dumped_packets(11, &count);
    }
    check(left == -1, "the action made with the tree's filter goes with it");
}

/* A class request on the device: parent and handle as given. */
static int class_request(unsigned short type, unsigned short flags, unsigned parent, unsigned handle, int *answers)
{
    char buf[128];
    memset(buf, 0, sizeof(buf));
    struct tcmsg *t = (struct tcmsg *)NLMSG_DATA((struct nl_msghdr *)buf);
    t->tcm_ifindex = dev_index;
    t->tcm_parent = parent;
    t->tcm_handle = handle;
    unsigned len = NLMSG_HDRLEN + sizeof(*t);
    if (send_msg(buf, len, type, (unsigned short)(flags | NLM_F_ACK)) < 0)
        return -errno;
    return wait_ack_counting(RTM_NEWTCLASS, answers);
}

/* A class dump of the device: the number of classes, the handle of the last in *handle and its
 * queue length in *qlen; -1 on an error or a class not of the discipline kind `want`. */
static int class_dump_of(const char *want, unsigned *handle, unsigned *qlen)
{
    char buf[64];
    memset(buf, 0, sizeof(buf));
    struct tcmsg *t = (struct tcmsg *)NLMSG_DATA((struct nl_msghdr *)buf);
    t->tcm_ifindex = dev_index;
    if (send_msg(buf, NLMSG_HDRLEN + sizeof(*t), RTM_GETTCLASS, NLM_F_DUMP) < 0)
        return -1;
    int classes = 0;
    for (;;) {
        int n = (int)recv(fd, reply, sizeof(reply), 0);
        if (n < 0)
            return -1;
        for (struct nl_msghdr *m = (struct nl_msghdr *)reply; NLMSG_OK(m, n); m = NLMSG_NEXT(m, n)) {
            if (m->nlmsg_type == NLMSG_DONE)
                return classes;
            if (m->nlmsg_type == NLMSG_ERROR)
                return -1;
            if (m->nlmsg_type != RTM_NEWTCLASS)
                continue;
            const struct tcmsg *tm = (const struct tcmsg *)NLMSG_DATA(m);
            unsigned klen = 0, slen = 0, qslen = 0;
            const char *kind = usr_nla_find(m, sizeof(*tm), TCA_KIND, &klen);
            const char *stats = usr_nla_find(m, sizeof(*tm), TCA_STATS2, &slen);
            const char *q = stats ? attr_in(stats, stats + slen, TCA_STATS_QUEUE, &qslen) : NULL;
            if (tm->tcm_ifindex != dev_index || !kind || strcmp(kind, want) || !q || qslen < 12)
                return -1;
            classes++;
            *handle = tm->tcm_handle;
            memcpy(qlen, q, 4);
        }
    }
}

static int class_dump(unsigned *handle, unsigned *qlen) { return class_dump_of("fq_codel", handle, qlen); }

/* The device's root replaced by a discipline of kind `kind` and handle `handle`. */
static int root_request(const char *kind, unsigned handle)
{
    char q[128];
    memset(q, 0, sizeof(q));
    struct tcmsg *qm = (struct tcmsg *)NLMSG_DATA((struct nl_msghdr *)q);
    qm->tcm_ifindex = dev_index;
    qm->tcm_parent = 0xffffffffu;
    qm->tcm_handle = handle;
    unsigned len = NLMSG_HDRLEN + sizeof(*qm);
    usr_nla_put(q, &len, TCA_KIND, kind, (unsigned short)(strlen(kind) + 1));
    if (send_msg(q, len, RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE | NLM_F_ACK) < 0)
        return -errno;
    return wait_ack();
}

static void write_knob(const char *dev, const char *knob, const char *value)
{
    char cmd[160];
    snprintf(cmd, sizeof(cmd), "for d in /sys/kernel/debug/simeth/*-%s; do echo %s > $d/%s; done", dev, value, knob);
    check(system(cmd) == 0, knob);
}

/* fq_codel's classes are its active flows: on a stalled end, frames that filter 6:1 puts in
 * flow 5 stay queued and the class dump shows class 5 with them. fq_codel's classes are read
 * only: get finds none by id, create is refused, as are mismatched majors. */
static void classes_of_fq_codel(void)
{
    int up = simeth_up_end("tf3");
    char dev[IF_NAMESIZE] = "";
    check(up > 0 && if_indextoname((unsigned)up, dev) != NULL, "a pair for the classes");
    if (up <= 0)
        return;
    int saved = dev_index;
    dev_index = up;
    quiet(dev);
    /* The default root has handle 0, which no class request can address: an fq_codel root
     * of handle 1 takes its place. */
    check(root_request("fq_codel", 0x10000) == 0, "an fq_codel root of handle 1");
    unsigned handle = 0, qlen = 0;
    check(class_dump(&handle, &qlen) == 0, "no active flow, no class");

    char buf[256];
    memset(buf, 0, sizeof(buf));
    struct tcmsg *t = (struct tcmsg *)NLMSG_DATA((struct nl_msghdr *)buf);
    t->tcm_ifindex = dev_index;
    t->tcm_handle = 1;
    t->tcm_info = (6u << 16) | htons(PROTO_ALL);
    unsigned len = NLMSG_HDRLEN + sizeof(*t);
    usr_nla_put(buf, &len, TCA_KIND, "testmark", 9);
    unsigned opts = nest_open(buf, &len, TCA_OPTIONS);
    unsigned zero = 0, flow = 5;
    usr_nla_put(buf, &len, TESTMARK_MARK, &zero, 4);
    usr_nla_put(buf, &len, TESTMARK_MASK, &zero, 4);
    usr_nla_put(buf, &len, TESTMARK_CLASSID, &flow, 4);
    nest_close(buf, len, opts);
    check(send_msg(buf, len, RTM_NEWTFILTER, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK) > 0 && wait_ack() == 0,
          "filter 6:1 puts every frame in flow 5");

    (void)system("mkdir -p /sys/kernel/debug; mount -t debugfs debugfs /sys/kernel/debug 2>/dev/null");
    write_knob(dev, "stall", "1");
    for (int i = 0; i < 3; i++)
        check(frame_passes(dev, 0) == 0, "a frame stays on the stalled end");
    int classes = class_dump(&handle, &qlen);
    if (classes != 1 || handle != 0x10005 || qlen != 2)
        printf("tcfck: classes %d handle %x qlen %u\n", classes, handle, qlen);
    check(classes == 1 && handle == 0x10005, "the dump holds flow 5's class, 1:5");
    /* The first frame was taken from the flow and handed back by the stalled driver: the
     * discipline holds it apart, so the flow keeps the other two. */
    check(qlen == 2, "class 5's queue counters hold the frames the stalled end did not take");

    int answers = 0;
    check(class_request(RTM_GETTCLASS, 0, 0xffffffffu, 0x10005, &answers) == -ENOENT && answers == 0,
          "get finds no fq_codel class by id");
    check(class_request(RTM_NEWTCLASS, NLM_F_CREATE, 0xffffffffu, 0x10007, NULL) == -EOPNOTSUPP,
          "fq_codel's classes cannot be created");
    check(class_request(RTM_DELTCLASS, 0, 0xffffffffu, 0x10005, NULL) == -ENOENT, "nor deleted");
    check(class_request(RTM_GETTCLASS, 0, 0xffffffffu, 0x20005, NULL) == -ENOENT, "no discipline of handle 2");
    check(class_request(RTM_GETTCLASS, 0, 0x20000, 0x10000, NULL) == -EINVAL, "handle 1:0 under parent 2:0");
    /* The stalled end goes down: up, its transmit watchdog would report the queue that the
     * stall keeps stopped once the guest's clock has passed the timeout. */
    char down[64];
    snprintf(down, sizeof(down), "ip link set %s down", dev);
    check(system(down) == 0, "the stalled end down");

    /* mq's classes are its transmit queues, each with its own child discipline: the pair's
     * end made by the request, "tf4", has two, and its default root once up is mq. */
    check(simeth_up_end_of("tf4", 2, "fq_codel", NULL) > 0, "a pair whose named end has two transmit queues");
    int mq = (int)if_nametoindex("tf4");
    quiet("tf4");
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strcpy(ifr.ifr_name, "tf4");
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    check(mq > 0 && s >= 0 && !ioctl(s, SIOCGIFFLAGS, &ifr), "tf4's flags");
    ifr.ifr_flags |= IFF_UP;
    check(s >= 0 && !ioctl(s, SIOCSIFFLAGS, &ifr), "tf4 up");
    if (s >= 0)
        close(s);
    unsigned root_handle = 0;
    check(last_root_of("mq", &root_handle) == mq, "tf4's root is mq");
    dev_index = mq;
    check(root_request("mq", 0x20000) == 0, "an mq root of handle 2");
    check(class_dump_of("mq", &handle, &qlen) == 2 && handle == 0x20002, "the class dump holds 2:1 and 2:2");
    /* A get notifies the traffic-control group; with NLM_F_ECHO the requester has it too. */
    answers = 0;
    int err = class_request(RTM_GETTCLASS, NLM_F_ECHO, 0xffffffffu, 0x20001, &answers);
    if (err || answers != 1)
        printf("tcfck: get 2:1: %d, %d answers\n", err, answers);
    check(err == 0 && answers == 1, "get with NLM_F_ECHO answers with mq's class 2:1");
    check(class_request(RTM_GETTCLASS, 0, 0xffffffffu, 0x20003, NULL) == -ENOENT, "there is no third queue");
    check(class_request(RTM_NEWTCLASS, NLM_F_CREATE | NLM_F_EXCL, 0xffffffffu, 0x20001, NULL) == -EEXIST,
          "an exclusive create of an existing class");
    check(class_request(RTM_NEWTCLASS, 0, 0xffffffffu, 0x20001, NULL) == -EOPNOTSUPP,
          "mq's classes cannot be changed");
    check(class_request(RTM_DELTCLASS, 0, 0xffffffffu, 0x20002, NULL) == -EOPNOTSUPP, "nor deleted");
    check(class_dump_of("mq", &handle, &qlen) == 2, "both classes remain");
    dev_index = saved;
}

int main(void)
{
    fd = socket(AF_NETLINK, SOCK_RAW, NL_PROTO_ROUTE);
    check(fd >= 0, "route socket");
    if (fd < 0)
        return 1;
    int one = 1;
    (void)setsockopt(fd, NL_SOCKET_LEVEL, NLO_EXTENDED_ACKS, &one, sizeof(one));

    dev_index = simeth_up_end("tf0");
    check(dev_index > 0, "a simeth pair with an fq_codel root");
    if (dev_index <= 0)
        return 1;
    char dev[IF_NAMESIZE] = "";
    check(if_indextoname((unsigned)dev_index, dev) != NULL, "the up end's name");
    printf("dev %s\n", dev);
    quiet(dev);

    check(frame_passes(dev, 7) == 1, "without filters mark 7 passes");
    check(filter_request(RTM_NEWTFILTER, NLM_F_CREATE | NLM_F_EXCL, 1, 1, -1, "testmark", 7, ACT_SHOT, NULL) == 0,
          "add: testmark drops mark 7");
    check(frame_passes(dev, 0) == 0, "a frame no filter puts in a flow is dropped");
    check(filter_request_masked(RTM_NEWTFILTER, NLM_F_CREATE | NLM_F_EXCL, 1, 2, -1, "testmark", 0, 0, ACT_OK, NULL) == 0,
          "add: every other mark to flow 1");
    check(frame_passes(dev, 7) == 0, "mark 7 is dropped");
    check(frame_passes(dev, 0) == 1, "mark 0 passes");
    if (failures) {
        print_root_counters();
        print_filters();
    }

    int answers = 0;
    check(filter_request(RTM_GETTFILTER, 0, 1, 1, -1, NULL, 0, -1, &answers) == 0 && answers == 1,
          "get answers with the filter");
    check(filter_request(RTM_NEWTFILTER, NLM_F_CREATE | NLM_F_EXCL, 1, 1, -1, "testmark", 7, ACT_SHOT, NULL) ==
                  -EEXIST &&
              !strcmp(ack_text, "Filter already exists"),
          "a second add with NLM_F_EXCL is refused");
    check(filter_request(RTM_NEWTFILTER, 0, 1, 1, -1, "testmark", 7, ACT_OK, NULL) == 0, "replace: mark 7 passes");
    check(frame_passes(dev, 7) == 1, "mark 7 passes after the replace");
    check(dump_count(RTM_GETTFILTER, RTM_NEWTFILTER) == 3, "dump: the instance and its two filters");

    check(filter_request(RTM_GETTFILTER, 0, 0, 1, -1, NULL, 0, -1, NULL) == -ENOENT &&
              !strcmp(ack_text, "Invalid filter command with priority of zero"),
          "priority 0 refused with its text");
    check(filter_request(RTM_DELTFILTER, 0, 1, 1, 9, NULL, 0, -1, NULL) == -ENOENT &&
              !strcmp(ack_text, "Cannot find specified filter chain"),
          "a missing chain refused with its text");
    check(filter_request(RTM_NEWTFILTER, NLM_F_CREATE, 2, 0, -1, "nosuchkind", 1, ACT_OK, NULL) == -ENOENT &&
              !strcmp(ack_text, "TC classifier not found"),
          "an unknown kind refused with its text");

    check(chain_request(RTM_NEWCHAIN, NLM_F_CREATE, 5, NULL) == 0, "chain 5 created");
    answers = 0;
    check(chain_request(RTM_GETCHAIN, 0, 5, &answers) == 0 && answers == 1, "chain 5 read");
    check(dump_count(RTM_GETCHAIN, RTM_NEWCHAIN) == 2, "chain dump: chains 0 and 5");
    check(chain_request(RTM_DELCHAIN, 0, 5, NULL) == 0, "chain 5 deleted");

    check(filter_request(RTM_DELTFILTER, 0, 1, 1, -1, NULL, 0, -1, NULL) == 0, "delete filter 1");
    check(dump_count(RTM_GETTFILTER, RTM_NEWTFILTER) == 2, "the dump holds the instance and filter 2");
    check(filter_request(RTM_DELTFILTER, 0, 1, 0, -1, NULL, 0, -1, NULL) == 0, "delete the instance");
    check(dump_count(RTM_GETTFILTER, RTM_NEWTFILTER) == 0, "the dump is empty");
    check(frame_passes(dev, 7) == 1, "mark 7 passes with no filter");

    programs_in_the_block(dev);
    actions_on_filters(dev);
    ematch_in_filter(dev);
    classes_of_fq_codel();
    close(fd);
    if (failures)
        return 1;
    printf("tcfck: all %d checks passed\n", checks);
    return 0;
}
