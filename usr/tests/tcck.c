/* /bin/tcck: queueing disciplines from user space over routing netlink. /proc/net/psched has
 * its four fields; with lo up, a qdisc dump shows lo's "noqueue" root; with "simeth" given
 * (the test image's link type), a simeth pair is made and its up end's root is "fq_codel",
 * a pfifo root with handle 1: replaces it and is dumped with its limit, a minor handle is
 * refused with its text, a class dump answers, and deleting the pfifo brings fq_codel back.
 * Each qdisc of the last dump is printed as "qdisc KIND IFINDEX HANDLE PARENT". Ends with
 * "tcck: all N checks passed" or lists each failure. */
#include "usrlib.h"
#include <varnu/if_link.h>
#include <varnu/netlink.h>
#include <varnu/pkt_sched.h>
#include <varnu/rtnetlink.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* Both counters only grow: a failed check is printed and the run goes on, so one run can list
   several failures. failures decides the exit status. */
static int checks, failures;

/* The errno printed is whatever the last failing library call left. A refusal carried in an
   acknowledgement is a return value here and does not set it. */
static void check(int ok, const char *what)
{
    checks++;
    if (!ok) {
        failures++;
        printf("tcck: FAIL %s (errno %d)\n", what, errno);
    }
}

static int fd;
/* Raised before each send, so the first request carries 2 and seq afterwards names the latest
   request. */
static unsigned seq = 1;
/* Shared by wait_ack and dump. Each recv overwrites it, so whatever must outlive the loop is
   copied out. */
static char reply[65536];
static char ack_text[256];

/* Appends an attribute header with no payload and returns its offset. Attributes put after it
   become its content once close_nest, given that offset, has set the final length. */
static unsigned open_nest(char *buf, unsigned *len, unsigned short type)
{
    unsigned at = *len;
    usr_nla_put(buf, len, (unsigned short)(type | NLA_F_NESTED_BIT), NULL, 0);
    return at;
}

static void close_nest(char *buf, unsigned len, unsigned at)
{
    ((struct nl_attr *)(buf + at))->nla_len = (unsigned short)(len - at);
}

/* buf must start with room for the message header, with the payload already behind it: the header
   is filled last because len is only known then. Returns the bytes sent, or -1 with errno set. */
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

/* The acknowledgement's error of the last request, its text in ack_text. */
static int wait_ack(void)
{
    /* Cleared first, so that the text of an earlier refusal cannot match in a later check. */
    ack_text[0] = 0;
    for (;;) {
        int n = (int)recv(fd, reply, sizeof(reply), 0);
        if (n < 0)
            return -errno;
        for (struct nl_msghdr *m = (struct nl_msghdr *)reply; NLMSG_OK(m, n); m = NLMSG_NEXT(m, n)) {
            /* Success also arrives as NLMSG_ERROR, with error 0. The sequence number skips answers
               to earlier requests. */
            if (m->nlmsg_type != NLMSG_ERROR || m->nlmsg_seq != seq)
                continue;
            const struct nl_msgerr *e = (const struct nl_msgerr *)NLMSG_DATA(m);
            /* The acknowledgement's attributes follow its copy of the request. A trimmed copy is
               the header alone, 4 + 16 = 20 bytes with the error; a full copy of a 36-byte request
               takes 4 + 36 = 40. */
            size_t copied = (m->nlmsg_flags & NLM_F_ACK_TRIMMED) ? sizeof(*e) : sizeof(e->error) + e->msg.nlmsg_len;
            const char *at = (const char *)NLMSG_DATA(m) + NLMSG_ALIGN(copied);
            const char *end = (const char *)m + m->nlmsg_len;
            while ((m->nlmsg_flags & NLM_F_ACK_ATTRS) && at + NLA_HDRLEN <= end) {
                const struct nl_attr *a = (const struct nl_attr *)at;
                /* A length below the header's would keep the loop from advancing, and one past the
                   end would read outside the message. */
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

/* A null kind or fifo leaves its attribute out. NLM_F_ACK is added to every request because
   wait_ack blocks until an acknowledgement comes. Returns 0 or a negative errno, from the send or
   from the kernel. */
static int tc_request(unsigned short type, unsigned short flags, int ifindex, unsigned handle, unsigned parent,
                      const char *kind, const struct tc_fifo_options *fifo)
{
    char buf[512];
    memset(buf, 0, sizeof(buf));
    struct tcmsg *t = (struct tcmsg *)NLMSG_DATA((struct nl_msghdr *)buf);
    t->tcm_ifindex = ifindex;
    t->tcm_handle = handle;
    t->tcm_parent = parent;
    unsigned len = NLMSG_HDRLEN + sizeof(*t);
    if (kind)
        usr_nla_put(buf, &len, TCA_KIND, kind, (unsigned short)(strlen(kind) + 1));
    if (fifo)
        usr_nla_put(buf, &len, TCA_OPTIONS, fifo, sizeof(*fifo));
    if (send_msg(buf, len, type, (unsigned short)(flags | NLM_F_ACK)) < 0)
        return -errno;
    return wait_ack();
}

/* One qdisc message of a dump. limit stays 0 unless the options have exactly the size of
   tc_fifo_options. has_stats is a count, not a flag: 2 means that both TCA_STATS and TCA_STATS2
   were present. */
struct seen_qdisc {
    char kind[16];
    int ifindex;
    unsigned handle, parent, limit;
    int has_stats;
};
static struct seen_qdisc seen[64];
/* Reset by every dump whose request was sent, class dumps included, so the table describes the
   latest dump only. */
static int nseen;

/* Dumps the qdiscs (or, with classes set, counts the class messages of a device). */
static int dump(unsigned short type, int ifindex)
{
    char buf[64];
    memset(buf, 0, sizeof(buf));
    struct tcmsg *t = (struct tcmsg *)NLMSG_DATA((struct nl_msghdr *)buf);
    t->tcm_ifindex = ifindex;
    if (send_msg(buf, NLMSG_HDRLEN + sizeof(*t), type, NLM_F_DUMP) < 0)
        return -1;
    int count = 0;
    nseen = 0;
    for (;;) {
        int n = (int)recv(fd, reply, sizeof(reply), 0);
        if (n < 0)
            return -1;
        for (struct nl_msghdr *m = (struct nl_msghdr *)reply; NLMSG_OK(m, n); m = NLMSG_NEXT(m, n)) {
            if (m->nlmsg_type == NLMSG_DONE)
                return count;
            if (m->nlmsg_type == NLMSG_ERROR)
                return -1;
            /* Counted before the type and space tests: class messages, and qdiscs beyond the 64
               stored, still add to the result. */
            count++;
            if (m->nlmsg_type != RTM_NEWQDISC || nseen == 64)
                continue;
            struct seen_qdisc *q = &seen[nseen++];
            memset(q, 0, sizeof(*q));
            const struct tcmsg *tm = (const struct tcmsg *)NLMSG_DATA(m);
            q->ifindex = tm->tcm_ifindex;
            q->handle = tm->tcm_handle;
            q->parent = tm->tcm_parent;
            const char *at = (const char *)(tm + 1), *end = (const char *)m + m->nlmsg_len;
            while (at + NLA_HDRLEN <= end) {
                const struct nl_attr *a = (const struct nl_attr *)at;
                if (a->nla_len < NLA_HDRLEN || at + a->nla_len > end)
                    break;
                int atype = a->nla_type & NLA_TYPE_MASK;
                /* Fifo options are one bare struct, recognised by length alone; its first four
                   bytes are the limit. */
                if (atype == TCA_KIND)
                    snprintf(q->kind, sizeof(q->kind), "%s", at + NLA_HDRLEN);
                else if (atype == TCA_OPTIONS && a->nla_len == NLA_HDRLEN + sizeof(struct tc_fifo_options))
                    memcpy(&q->limit, at + NLA_HDRLEN, 4);
                else if (atype == TCA_STATS2 || atype == TCA_STATS)
                    q->has_stats++;
                at += NLA_ALIGN(a->nla_len);
            }
        }
    }
}

/* A parent of 0xffffffff marks a root. The result points into seen, so it must be used before the
   next dump; NULL means the last dump had no root for that device. */
static const struct seen_qdisc *root_of(int ifindex)
{
    for (int i = 0; i < nseen; i++)
        if (seen[i].ifindex == ifindex && seen[i].parent == 0xffffffffu)
            return &seen[i];
    return NULL;
}

static int link_up(int index)
{
    char buf[128];
    memset(buf, 0, sizeof(buf));
    struct rtnl_link_header *l = (struct rtnl_link_header *)NLMSG_DATA((struct nl_msghdr *)buf);
    l->index = index;
    l->flags = 1;
    /* The mask of flags to alter: only bit 1, "up", changes and the device's other flags stay. */
    l->change = 1;
    if (send_msg(buf, NLMSG_HDRLEN + sizeof(*l), RTM_NEWLINK, NLM_F_ACK) < 0)
        return -errno;
    return wait_ack();
}

/* With NLM_F_EXCL an existing device of that name makes the request fail instead of being changed. */
static int new_simeth(const char *name)
{
    char buf[256];
    memset(buf, 0, sizeof(buf));
    unsigned len = NLMSG_HDRLEN + sizeof(struct rtnl_link_header);
    usr_nla_put(buf, &len, LINK_ATTR_NAME, name, (unsigned short)(strlen(name) + 1));
    unsigned nest = open_nest(buf, &len, LINK_ATTR_LINK_INFO);
    /* Six letters and the terminating zero. */
    usr_nla_put(buf, &len, LINK_INFO_KIND, "simeth", 7);
    close_nest(buf, len, nest);
    if (send_msg(buf, len, RTM_NEWLINK, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL) < 0)
        return -errno;
    return wait_ack();
}

static void check_psched(void)
{
    FILE *f = fopen("/proc/net/psched", "r");
    check(f != NULL, "open /proc/net/psched");
    if (!f)
        return;
    /* Starts empty, so a failed read leaves sscanf a valid string. */
    char line[128] = "";
    check(fgets(line, sizeof(line), f) != NULL, "read /proc/net/psched");
    fclose(f);
    unsigned a, b, c, d;
    char tail;
    /* %8x also accepts shorter fields, so the length pins the padding: 4 * 8 digits + 3 spaces + 1
       newline = 36. The fifth conversion, tail, shows that a character follows the last field. */
    check(sscanf(line, "%8x %8x %8x %8x%c", &a, &b, &c, &d, &tail) == 5 && tail == '\n' && strlen(line) == 36,
          "psched: four 8-digit fields and a newline");
    check(a == 1000 && b == 64 && c == 1000000 && d != 0, "psched: 1000, 64, 1000000, clock rate");
    printf("psched: %s", line);
}

int main(int argc, char **argv)
{
    int with_simeth = argc > 1 && !strcmp(argv[1], "simeth");
    check_psched();
    fd = socket(AF_NETLINK, SOCK_RAW, NL_PROTO_ROUTE);
    check(fd >= 0, "route socket");
    if (fd < 0)
        return 1;
    int one = 1;
    (void)setsockopt(fd, NL_SOCKET_LEVEL, NLO_EXTENDED_ACKS, &one, sizeof(one));

    check(link_up(1) == 0, "lo up");
    check(dump(RTM_GETQDISC, 0) > 0, "qdisc dump");
    const struct seen_qdisc *lo = root_of(1);
    check(lo && !strcmp(lo->kind, "noqueue") && lo->handle == 0 && lo->has_stats == 2, "lo's root is noqueue");

    if (with_simeth) {
        check(new_simeth("tq0") == 0, "a simeth pair");
        check(dump(RTM_GETQDISC, 0) > 0, "qdisc dump with simeth");
        /* Only one end of the pair is up and its name is not known here, so it is found by its
           root's kind. Index 1, lo, is skipped and the last match wins. */
        int peer = 0;
        for (int i = 0; i < nseen; i++)
            if (seen[i].ifindex > 1 && seen[i].parent == 0xffffffffu && !strcmp(seen[i].kind, "fq_codel"))
                peer = seen[i].ifindex;
        check(peer != 0, "the up end's root is fq_codel");
        /* A handle is major << 16 | minor: 0x10005 is 1:5, and a qdisc's own handle must have
           minor 0, as 0x10000 (1:) below does. */
        check(tc_request(RTM_NEWQDISC, NLM_F_CREATE, peer, 0x10005, 0xffffffffu, "pfifo", NULL) == -EINVAL &&
                  !strcmp(ack_text, "Invalid minor handle"),
              "minor handle refused with its text");
        struct tc_fifo_options fifo = {50};
        check(tc_request(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, peer, 0x10000, 0xffffffffu, "pfifo", &fifo) == 0,
              "pfifo 1: as root");
        dump(RTM_GETQDISC, 0);
        const struct seen_qdisc *r = root_of(peer);
        check(r && !strcmp(r->kind, "pfifo") && r->handle == 0x10000 && r->limit == 50, "pfifo root dumped");
        /* This dump empties seen, so r is stale afterwards and the qdiscs are dumped again before
           the next root_of. */
        check(dump(RTM_GETTCLASS, peer) == 0, "a classless root has no classes");
        /* Handle 0 and no kind: the root parent alone selects what is deleted. */
        check(tc_request(RTM_DELQDISC, 0, peer, 0, 0xffffffffu, NULL, NULL) == 0, "delete the root");
        dump(RTM_GETQDISC, 0);
        r = root_of(peer);
        /* Handle 0 tells the default root from one made by a request with a handle. */
        check(r && !strcmp(r->kind, "fq_codel") && r->handle == 0, "fq_codel is back");
    }
    for (int i = 0; i < nseen; i++)
        printf("qdisc %s %d %x %x\n", seen[i].kind, seen[i].ifindex, seen[i].handle, seen[i].parent);
    close(fd);
    if (failures)
        return 1;
    printf("tcck: all %d checks passed\n", checks);
    return 0;
}
