/* /bin/switchck: the family "switch" from user space, on the test image booted with
 * "switch_test" (the in-image switch "ktest-switch", alias "ktest-sw", 5 ports, 4 VLANs). The
 * controller resolves "switch"; the enumeration lists the test switch with its fields and a
 * port map of 5 entries; the attribute lists of the three levels name the switch's own
 * attributes and the defaults; global, port and VLAN attributes are written and read back
 * (integer, string, port list, link); unknown switches, bad attribute ids, values the
 * switch refuses, ports and VLANs past the counts are refused with EINVAL; a process without
 * the administration right may read but not write (EPERM).
 * With the argument "ar8327" (the test image booted with "ar8327_test") it checks the
 * model-backed AR8327 instead: its enumeration and attribute lists, VLAN mode, a VLAN's id and
 * ports written, applied and read back, the PVID an untagged member gets, the CPU port's link
 * and the address table.
 * Ends with "switchck: all N checks passed" or lists each failure. */
#define _GNU_SOURCE
#include "usrlib.h"
#include <varnu/genetlink.h>
#include <varnu/kestrune.h>
#include <varnu/netlink.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

/* Both totals grow only in check(). The exit status comes from failures alone: 1 when it is not 0,
   however many checks failed. */
static int checks, failures;
/* One receive buffer shared by resolve_family and collect. A message pointer into it holds only
   until the next recv, so the callbacks copy out what must outlive the request. */
static char buf[32768];
static int fd;
/* The message type of the family, known only at run time. resolve_family's result must be stored
   here before any other request: requests are sent with this type, and collect passes on only
   messages that carry it. */
static unsigned short family;
static unsigned seq = 100;

static void check(int ok, const char *what)
{
    checks++;
    if (!ok) {
        failures++;
        printf("switchck: FAIL %s\n", what);
    }
}

/* ---- building requests ---- */

struct req {
    /* The message is built in place, and len is the offset where the next attribute goes. nest is
       a stack of the offsets of the open nests' headers, four at most; a port list uses two, the
       list and the entry in it. */
    char msg[1024];
    unsigned len;
    unsigned nest[4];
    int depth;
};

/* Starts a message that the put_ and nest_ helpers then extend. The total length is not set here,
   since it is known only when the last attribute is in; req_send fills it in. */
static void req_start(struct req *r, unsigned short type, unsigned short flags, unsigned char cmd)
{
    memset(r, 0, sizeof(*r));
    struct nl_msghdr *h = (struct nl_msghdr *)r->msg;
    struct genl_msghdr *g = (struct genl_msghdr *)NLMSG_DATA(h);
    g->cmd = cmd;
    g->version = 1;
    h->nlmsg_type = type;
    h->nlmsg_flags = (unsigned short)(NLM_F_REQUEST | flags);
    h->nlmsg_seq = ++seq;
    /* Attributes start behind both headers, the netlink one of 16 bytes and the generic one of 4,
       so the first lands at offset 20. */
    r->len = NLMSG_HDRLEN + GENL_HDRLEN;
}

static void put_u32(struct req *r, unsigned short type, unsigned v) { usr_nla_put(r->msg, &r->len, type, &v, 4); }
/* A flag has no payload; that the attribute is there at all is its value. */
static void put_flag(struct req *r, unsigned short type) { usr_nla_put(r->msg, &r->len, type, NULL, 0); }
static void put_str(struct req *r, unsigned short type, const char *s)
{
    /* The terminating NUL is counted, so "rack-7" travels as 7 bytes, the length the label check
       later expects back. */
    usr_nla_put(r->msg, &r->len, type, s, (unsigned short)(strlen(s) + 1));
}
static void nest_open(struct req *r, unsigned short type)
{
    /* Keeps where the nest's header lies, so that nest_close can patch its length once the
       contents are known. Each open needs its close before the request is sent. */
    r->nest[r->depth++] = r->len;
    usr_nla_put(r->msg, &r->len, (unsigned short)(type | NLA_F_NESTED_BIT), NULL, 0);
}
static void nest_close(struct req *r)
{
    /* Closes the innermost open nest. Its length runs from its own header to the current end: a
       port entry with a number and the tagged flag comes to 4 + 8 + 4 = 16 bytes. */
    unsigned at = r->nest[--r->depth];
    ((struct nl_attr *)(r->msg + at))->nla_len = (unsigned short)(r->len - at);
}

static int req_send(struct req *r)
{
    ((struct nl_msghdr *)r->msg)->nlmsg_len = r->len;
    /* Port id 0 addresses the kernel, and no multicast group is named. */
    struct nl_address to = {AF_NETLINK, 0, 0, 0};
    return (int)sendto(fd, r->msg, r->len, 0, (struct sockaddr *)&to, sizeof(to));
}

/* ---- reading answers ---- */

/* Attributes inside a nest (or a message's attribute area) of `len` bytes. */
static const struct nl_attr *attr_in(const char *p, unsigned len, unsigned short type, unsigned *plen)
{
    /* Walks the attributes in order and returns the first of the type. NULL means either that none
       is there or that a malformed length ended the walk; *plen is then left as it was, so callers
       must test the pointer before using the length. */
    unsigned at = 0;
    while (at + NLA_HDRLEN <= len) {
        const struct nl_attr *a = (const struct nl_attr *)(p + at);
        /* A length below the header's would keep the walk from advancing properly, and one past
           the area would make it read beyond the end. */
        if (a->nla_len < NLA_HDRLEN || at + a->nla_len > len)
            return NULL;
        /* The mask drops the flag bits, so a nest marked with the nested bit still matches its
           plain type. */
        if ((a->nla_type & NLA_TYPE_MASK) == type) {
            if (plen)
                *plen = a->nla_len - NLA_HDRLEN;
            return a;
        }
        /* Attributes start on 4-byte bounds while nla_len leaves the padding out: a 7-byte string
           has nla_len 11, and the next attribute follows after 12. */
        at += NLA_ALIGN(a->nla_len);
    }
    return NULL;
}
#define PAYLOAD(a) ((const char *)(a) + NLA_HDRLEN)

static unsigned u32_of(const void *p)
{
    unsigned v;
    /* Copying the bytes assumes nothing about the alignment of the payload. */
    memcpy(&v, p, 4);
    return v;
}

/* Calls `each` for every message of the family until the acknowledgement (or a dump's end);
 * returns the error of the acknowledgement (0 for a dump's end), or 1 when none came. */
static int collect(void (*each)(const struct nl_msghdr *m, void *arg), void *arg)
{
    /* Takes at most 64 datagrams, so an endless run of messages ends with 1 as well. One datagram
       may hold several messages, which the inner loop goes through. */
    for (int parts = 0; parts < 64; parts++) {
        int n = (int)recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            return 1;
        int left = n;
        for (struct nl_msghdr *m = (struct nl_msghdr *)buf; NLMSG_OK(m, left); m = NLMSG_NEXT(m, left)) {
            /* An acknowledgement is an error message with error 0; a refusal carries a negative
               errno, which is why the checks compare with -EINVAL and -EPERM. The 1 for "none
               came" collides with neither. */
            if (m->nlmsg_type == NLMSG_ERROR)
                return ((struct nl_msgerr *)NLMSG_DATA(m))->error;
            if (m->nlmsg_type == NLMSG_DONE)
                return 0;
            /* With no callback the replies are passed over and just the verdict counts, as for a
               set. */
            if (m->nlmsg_type == family && each)
                each(m, arg);
        }
    }
    return 1;
}

/* The one reply of a get: its attributes copied to `out`, with their length. */
struct answer {
    /* attrs holds the attribute area without the headers, ready for attr_in. count tells how many
       replies came, so a check can insist on exactly one. */
    char attrs[4096];
    unsigned len;
    int count;
};
static void keep_answer(const struct nl_msghdr *m, void *arg)
{
    struct answer *a = arg;
    unsigned len = m->nlmsg_len - NLMSG_HDRLEN - GENL_HDRLEN;
    /* An attribute cut off by this limit reaches past len, so attr_in ends there and reports it as
       not found. */
    if (len > sizeof(a->attrs))
        len = sizeof(a->attrs);
    if (((const struct genl_msghdr *)NLMSG_DATA(m))->cmd == KSW_CMD_REPLY)
        a->count++;
    /* Each further message overwrites the one before, so the last one's attributes stay. */
    memcpy(a->attrs, (const char *)NLMSG_DATA(m) + GENL_HDRLEN, len);
    a->len = len;
}

/* Taken from the enumeration before the first request that names a switch; the forked child
   inherits it. */
static unsigned switch_id;

/* A get or set of attribute `attr` of a level; `where` is the port or VLAN (or -1). */
static int request(unsigned char cmd, unsigned id, unsigned attr, int where, void (*value)(struct req *, void *),
                   void *arg, struct answer *ans)
{
    struct req r;
    /* The acknowledgement is asked for because a successful set would otherwise bring no message
       back, and collect would wait for one. */
    req_start(&r, family, NLM_F_ACK, cmd);
    put_u32(&r, KSW_A_IDENT, id);
    put_u32(&r, KSW_A_ATTR_ID, attr);
    /* One comparison tells the levels apart, so it relies on the VLAN commands being numbered from
       KSW_CMD_LIST_VLAN up and the port commands below it. With where 2, a VLAN set names VLAN 2
       and a port set port 2; with -1 neither attribute is sent. */
    if (where >= 0)
        put_u32(&r, cmd >= KSW_CMD_LIST_VLAN ? KSW_A_VLAN : KSW_A_PORT, (unsigned)where);
    /* A null value sends no value attribute: right for a get and for apply, and used on purpose to
       have an integer set refused. */
    if (value)
        value(&r, arg);
    if (req_send(&r) <= 0)
        return 1;
    /* Cleared before the answer is read, so after a refusal the caller finds no attributes from an
       earlier request. */
    if (ans)
        memset(ans, 0, sizeof(*ans));
    return collect(ans ? keep_answer : NULL, ans);
}

/* arg points to the number here, while str_value and ports_value take the string itself. */
static void int_value(struct req *r, void *arg) { put_u32(r, KSW_A_INT, *(unsigned *)arg); }
static void str_value(struct req *r, void *arg) { put_str(r, KSW_A_STR, arg); }

/* Port lists as "1t 3" (t: tagged). */
static void ports_value(struct req *r, void *arg)
{
    /* Turns "0t 1 4t" into three entries: port 0 with the flag, port 1 without, port 4 with it.
       The text may hold only numbers, a t right after a number, and spaces, since those are the
       characters the loop steps over. */
    const char *s = arg;
    nest_open(r, KSW_A_PORT_LIST);
    while (*s) {
        unsigned port = 0;
        while (*s >= '0' && *s <= '9')
            port = port * 10 + (unsigned)(*s++ - '0');
        nest_open(r, KSW_A_PORT_ENTRY);
        put_u32(r, KSW_PE_PORT, port);
        if (*s == 't') {
            put_flag(r, KSW_PE_TAGGED);
            s++;
        }
        nest_close(r);
        while (*s == ' ')
            s++;
    }
    nest_close(r);
}
static void ports_text(const struct answer *a, char *out, size_t size)
{
    /* The reverse of ports_value: it writes the list in the same notation, so a check can compare
       what it wrote with what it reads as plain strings. Without a list the text is empty. */
    unsigned len;
    const struct nl_attr *list = attr_in(a->attrs, a->len, KSW_A_PORT_LIST, &len);
    out[0] = 0;
    if (!list)
        return;
    unsigned at = 0;
    const char *p = PAYLOAD(list);
    while (at + NLA_HDRLEN <= len) {
        const struct nl_attr *e = (const struct nl_attr *)(p + at);
        if (e->nla_len < NLA_HDRLEN || at + e->nla_len > len)
            break;
        const struct nl_attr *port = attr_in(PAYLOAD(e), e->nla_len - NLA_HDRLEN, KSW_PE_PORT, NULL);
        const struct nl_attr *tag = attr_in(PAYLOAD(e), e->nla_len - NLA_HDRLEN, KSW_PE_TAGGED, NULL);
        /* Appends to what is there, with a space before all but the first entry. An entry without
           a port number shows as 999, which no expected text contains. */
        snprintf(out + strlen(out), size - strlen(out), "%s%u%s", out[0] ? " " : "", port ? u32_of(PAYLOAD(port)) : 999,
                 tag ? "t" : "");
        at += NLA_ALIGN(e->nla_len);
    }
}

static void link_value(struct req *r, void *arg)
{
    /* Sends full duplex and the speed that arg points to, and no up flag; the check on port 4 then
       expects the link to be still down. */
    nest_open(r, KSW_A_LINK);
    put_flag(r, KSW_LINK_DUPLEX);
    put_u32(r, KSW_LINK_SPEED, *(unsigned *)arg);
    nest_close(r);
}

/* ---- the checks ---- */

struct seen {
    /* The caller zeroes the whole struct first. found is a count and not a flag, so a switch
       listed twice fails the checks for exactly one. */
    int found;
    unsigned id, ports, vlans, cpu, map_entries;
    char devname[16], alias[32], chip[32];
};
/* Picks the switch that each_switch records; ar8327_main changes it before it enumerates. */
static const char *wanted_chip = "ktest-switch";
static void each_switch(const struct nl_msghdr *m, void *arg)
{
    struct seen *s = arg;
    unsigned len;
    /* Messages about other chips are skipped, so further switches on the machine do not disturb
       the checks. */
    const char *chip = usr_nla_find(m, GENL_HDRLEN, KSW_A_CHIP, &len);
    if (!chip || strcmp(chip, wanted_chip))
        return;
    s->found++;
    const unsigned *v;
    /* A field that the message lacks leaves the caller's zero in place. */
    if ((v = usr_nla_find(m, GENL_HDRLEN, KSW_A_IDENT, &len)))
        s->id = *v;
    if ((v = usr_nla_find(m, GENL_HDRLEN, KSW_A_PORT_COUNT, &len)))
        s->ports = *v;
    if ((v = usr_nla_find(m, GENL_HDRLEN, KSW_A_VLAN_COUNT, &len)))
        s->vlans = *v;
    if ((v = usr_nla_find(m, GENL_HDRLEN, KSW_A_CPU_PORT, &len)))
        s->cpu = *v;
    const char *t;
    if ((t = usr_nla_find(m, GENL_HDRLEN, KSW_A_DEV_NAME, &len)))
        snprintf(s->devname, sizeof(s->devname), "%s", t);
    if ((t = usr_nla_find(m, GENL_HDRLEN, KSW_A_ALIAS, &len)))
        snprintf(s->alias, sizeof(s->alias), "%s", t);
    snprintf(s->chip, sizeof(s->chip), "%s", chip);
    const char *map = usr_nla_find(m, GENL_HDRLEN, KSW_A_PORT_MAP, &len);
    /* The map is a nest with entries of one repeated type, so its size is found by counting them. */
    for (unsigned at = 0; map && at + NLA_HDRLEN <= len;) {
        const struct nl_attr *e = (const struct nl_attr *)(map + at);
        if (e->nla_len < NLA_HDRLEN)
            break;
        if ((e->nla_type & NLA_TYPE_MASK) == KSW_A_PORT_COUNT)
            s->map_entries++;
        at += NLA_ALIGN(e->nla_len);
    }
}

/* A level's list as "name:id name:id ...". */
struct listing {
    char text[512];
};
static void each_attr(const struct nl_msghdr *m, void *arg)
{
    struct listing *l = arg;
    unsigned len;
    const char *name = usr_nla_find(m, GENL_HDRLEN, KSW_A_ATTR_NAME, &len);
    const unsigned *id = usr_nla_find(m, GENL_HDRLEN, KSW_A_ATTR_ID, &len);
    /* A list entry must be flagged as part of a multipart answer. One without the flag is left out
       of the text, and the comparison with the expected list then fails. */
    if (!name || !id || !(m->nlmsg_flags & NLM_F_MULTI))
        return;
    /* Ids are written in hexadecimal and entries in the order they arrive, so both matter to a
       comparison: "igmp_v3:c" is attribute 12. */
    snprintf(l->text + strlen(l->text), sizeof(l->text) - strlen(l->text), "%s%s:%x", l->text[0] ? " " : "", name, *id);
}
static int list_level(unsigned char cmd, struct listing *l)
{
    struct req r;
    /* each_attr appends, so the text has to start empty. */
    memset(l, 0, sizeof(*l));
    req_start(&r, family, NLM_F_ACK, cmd);
    put_u32(&r, KSW_A_IDENT, switch_id);
    if (req_send(&r) <= 0)
        return 1;
    return collect(each_attr, l);
}

static unsigned int_of(const struct answer *a)
{
    const struct nl_attr *v = attr_in(a->attrs, a->len, KSW_A_INT, NULL);
    /* A missing integer gives a value that none of the checks expects, so it fails them instead of
       passing for a 0. */
    return v ? u32_of(PAYLOAD(v)) : 0xdeadbeef;
}

static int resolve_family(void)
{
    struct req r;
    /* No acknowledgement is asked for, so the one recv below takes the whole answer. An
       acknowledgement left in the socket would be read by the next collect as its own. */
    req_start(&r, GENL_CTRL_ID, 0, GENL_CTRL_GET_FAMILY);
    put_str(&r, GENL_CTRL_ATTR_NAME, KSW_GENL_NAME);
    if (req_send(&r) <= 0)
        return 0;
    int n = (int)recv(fd, buf, sizeof(buf), 0);
    struct nl_msghdr *h = (struct nl_msghdr *)buf;
    /* When the name is unknown the controller answers with an error message, whose type differs,
       and the result is 0. */
    if (n <= 0 || !NLMSG_OK(h, n) || h->nlmsg_type != GENL_CTRL_ID)
        return 0;
    unsigned len;
    const unsigned short *id = usr_nla_find(h, GENL_HDRLEN, GENL_CTRL_ATTR_ID, &len);
    const unsigned *version = usr_nla_find(h, GENL_HDRLEN, GENL_CTRL_ATTR_VERSION, &len);
    const unsigned *maxattr = usr_nla_find(h, GENL_HDRLEN, GENL_CTRL_ATTR_MAXATTR, &len);
    check(version && *version == KSW_GENL_VERSION, "the family's version is 1");
    check(maxattr && *maxattr == KSW_A_MAX, "the family's highest attribute is 21");
    /* Callers test for an id above GENL_CTRL_ID, so 0 serves as "not found". */
    return id ? *id : 0;
}

static void writes_refused_without_the_right(void)
{
    /* The child reports by exit status, since its counters are its own copies: 10 for the ids, 13
       for the socket, 11 for a set not refused with EPERM, 12 for a wrong get. It leaves with
       _exit so that output still buffered from the parent is not printed twice. */
    pid_t child = fork();
    if (child == 0) {
        /* The group goes first, because after setuid the process may no longer change it. */
        if (setgid(1000) || setuid(1000))
            _exit(10);
        /* A socket of its own, opened without the right. */
        close(fd);
        /* Replaces fd in the child alone, so request() works there unchanged while the parent
           keeps its own socket. */
        fd = socket(AF_NETLINK, SOCK_RAW, NL_PROTO_GENERIC);
        struct nl_address me = {AF_NETLINK, 0, 0, 0};
        if (fd < 0 || bind(fd, (struct sockaddr *)&me, sizeof(me)))
            _exit(13);
        /* Differs from the 1600 that main has set, so the get below would also show a set that was
           refused and yet took effect. */
        unsigned mtu = 2000;
        int err = request(KSW_CMD_SET_GLOBAL, switch_id, 0, -1, int_value, &mtu, NULL);
        if (err != -EPERM)
            _exit(11);
        struct answer a;
        if (request(KSW_CMD_GET_GLOBAL, switch_id, 0, -1, NULL, NULL, &a) != 0 || int_of(&a) != 1600)
            _exit(12);
        _exit(0);
    }
    /* Should waitpid fail, -1 stays here, and WIFEXITED is false for it, so the check fails. */
    int status = -1;
    waitpid(child, &status, 0);
    check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "without the right: a set is refused with EPERM, a get answers");
    if (!WIFEXITED(status) || WEXITSTATUS(status))
        printf("switchck: the unprivileged child ended with %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

static int ar8327_main(void);

int main(int argc, char **argv)
{
    if (argc > 1 && !strcmp(argv[1], "ar8327"))
        return ar8327_main();
    fd = socket(AF_NETLINK, SOCK_RAW, NL_PROTO_GENERIC);
    struct nl_address me = {AF_NETLINK, 0, 0, 0};
    check(fd >= 0 && bind(fd, (struct sockaddr *)&me, sizeof(me)) == 0, "a generic-netlink socket");
    family = (unsigned short)resolve_family();
    check(family > GENL_CTRL_ID, "the controller resolves the family switch");
    /* Nothing further can be asked without the family's id, so the run ends here. */
    if (family <= GENL_CTRL_ID) {
        printf("switchck: %d of %d checks failed\n", failures, checks);
        return 1;
    }

    /* The enumeration. */
    struct req r;
    struct seen s;
    memset(&s, 0, sizeof(s));
    /* A dump ends with a done message, which collect reports as 0. */
    req_start(&r, family, NLM_F_DUMP, KSW_CMD_ENUMERATE);
    check(req_send(&r) > 0 && collect(each_switch, &s) == 0, "the enumeration ends");
    check(s.found == 1, "the enumeration lists ktest-switch once");
    /* Only the prefix of the name is compared, because the number after it is not fixed. */
    check(s.id > 0 && !strncmp(s.devname, "switch", 6) && !strcmp(s.alias, "ktest-sw"),
          "its identifier, name switchN and alias");
    check(s.ports == 5 && s.vlans == 4 && s.cpu == 0 && s.map_entries == 5, "5 ports, 4 VLANs, CPU port 0, a 5-entry map");
    switch_id = s.id;
    printf("switchck: %s id %u alias %s\n", s.devname, s.id, s.alias);

    /* The lists. */
    struct listing l;
    /* The whole text is compared, so an extra, missing or reordered attribute fails too. */
    check(list_level(KSW_CMD_LIST_GLOBAL, &l) == 0 && !strcmp(l.text, "mtu:0 label:1 apply:1000 reset:1001"),
          "the global attributes");
    printf("switchck: global %s\n", l.text);
    check(list_level(KSW_CMD_LIST_PORT, &l) == 0 && !strcmp(l.text, "counter:0 pvid:1000 link:1001"), "the port attributes");
    printf("switchck: port %s\n", l.text);
    check(list_level(KSW_CMD_LIST_VLAN, &l) == 0 && !strcmp(l.text, "fid:0 ports:1000"), "the VLAN attributes");
    printf("switchck: vlan %s\n", l.text);

    /* Global integer and string, written and read back; apply. */
    struct answer a;
    unsigned v = 1600;
    /* This value has to stay: the checks after the refusals and the unprivileged child both expect
       to read 1600. */
    check(request(KSW_CMD_SET_GLOBAL, switch_id, 0, -1, int_value, &v, NULL) == 0, "set mtu 1600");
    check(request(KSW_CMD_GET_GLOBAL, switch_id, 0, -1, NULL, NULL, &a) == 0 && a.count == 1 && int_of(&a) == 1600,
          "get mtu answers 1600 in one reply");
    check(request(KSW_CMD_SET_GLOBAL, switch_id, 1, -1, str_value, "rack-7", NULL) == 0, "set label");
    const struct nl_attr *label;
    unsigned len = 0;
    check(request(KSW_CMD_GET_GLOBAL, switch_id, 1, -1, NULL, NULL, &a) == 0 &&
              (label = attr_in(a.attrs, a.len, KSW_A_STR, &len)) && len == 7 && !strcmp(PAYLOAD(label), "rack-7"),
          "get label answers rack-7 with its NUL");
    check(request(KSW_CMD_SET_GLOBAL, switch_id, KSW_DEFAULT_ID, -1, NULL, NULL, NULL) == 0, "apply");

    /* Port attributes. */
    check(request(KSW_CMD_GET_PORT, switch_id, 0, 3, NULL, NULL, &a) == 0 && int_of(&a) == 103, "port 3's counter");
    v = 3;
    /* Port 2 is in neither member list that is accepted below, so its 3 is still there to show
       whether a refused list changed anything. */
    check(request(KSW_CMD_SET_PORT, switch_id, KSW_DEFAULT_ID, 2, int_value, &v, NULL) == 0, "set port 2's pvid");
    check(request(KSW_CMD_GET_PORT, switch_id, KSW_DEFAULT_ID, 2, NULL, NULL, &a) == 0 && int_of(&a) == 3,
          "port 2's pvid is 3");
    /* Default ids are counted per level: KSW_DEFAULT_ID + 1 is link for a port, as the list above
       shows, and reset for the switch. */
    check(request(KSW_CMD_GET_PORT, switch_id, KSW_DEFAULT_ID + 1, 0, NULL, NULL, &a) == 0, "get port 0's link");
    /* len becomes the size of the link nest and bounds the lookups inside it. */
    const struct nl_attr *link = attr_in(a.attrs, a.len, KSW_A_LINK, &len);
    check(link && attr_in(PAYLOAD(link), len, KSW_LINK_UP, NULL) && attr_in(PAYLOAD(link), len, KSW_LINK_DUPLEX, NULL) &&
              attr_in(PAYLOAD(link), len, KSW_LINK_ANEG, NULL) && attr_in(PAYLOAD(link), len, KSW_LINK_EEE_100, NULL) &&
              attr_in(PAYLOAD(link), len, KSW_LINK_EEE_1000, NULL) && !attr_in(PAYLOAD(link), len, KSW_LINK_TX_FLOW, NULL),
          "port 0's link: up, full duplex, autonegotiated, both EEE modes");
    const struct nl_attr *speed = link ? attr_in(PAYLOAD(link), len, KSW_LINK_SPEED, NULL) : NULL;
    check(speed && u32_of(PAYLOAD(speed)) == 1000, "port 0's link at 1000");
    v = 100;
    check(request(KSW_CMD_SET_PORT, switch_id, KSW_DEFAULT_ID + 1, 4, link_value, &v, NULL) == 0, "set port 4's link");
    /* The order of the operands matters: link and len are set by the second one and used by those
       after it. */
    check(request(KSW_CMD_GET_PORT, switch_id, KSW_DEFAULT_ID + 1, 4, NULL, NULL, &a) == 0 &&
              (link = attr_in(a.attrs, a.len, KSW_A_LINK, &len)) && attr_in(PAYLOAD(link), len, KSW_LINK_DUPLEX, NULL) &&
              !attr_in(PAYLOAD(link), len, KSW_LINK_UP, NULL) &&
              (speed = attr_in(PAYLOAD(link), len, KSW_LINK_SPEED, NULL)) && u32_of(PAYLOAD(speed)) == 100,
          "port 4's link reads back full duplex at 100, still down");

    /* VLAN attributes: members, and the untagged member's PVID. */
    v = 12;
    check(request(KSW_CMD_SET_VLAN, switch_id, 0, 2, int_value, &v, NULL) == 0 &&
              request(KSW_CMD_GET_VLAN, switch_id, 0, 2, NULL, NULL, &a) == 0 && int_of(&a) == 12,
          "VLAN 2's fid written and read");
    check(request(KSW_CMD_SET_VLAN, switch_id, KSW_DEFAULT_ID, 2, ports_value, "0t 1 4t", NULL) == 0, "set VLAN 2's ports");
    char text[128];
    /* The comma first turns the answer into text and then yields the comparison, and it runs only
       when the get succeeded. */
    check(request(KSW_CMD_GET_VLAN, switch_id, KSW_DEFAULT_ID, 2, NULL, NULL, &a) == 0 &&
              (ports_text(&a, text, sizeof(text)), !strcmp(text, "0t 1 4t")),
          "VLAN 2's ports read back as 0t 1 4t");
    /* Port 1 was given without t, so it takes the VLAN's number 2 as its PVID, while port 0, given
       as 0t, keeps 1. */
    check(request(KSW_CMD_GET_PORT, switch_id, KSW_DEFAULT_ID, 1, NULL, NULL, &a) == 0 && int_of(&a) == 2,
          "the untagged member port 1 has PVID 2");
    check(request(KSW_CMD_GET_PORT, switch_id, KSW_DEFAULT_ID, 0, NULL, NULL, &a) == 0 && int_of(&a) == 1,
          "the tagged member port 0 keeps PVID 1");

    /* Refusals. */
    v = 100000;
    check(request(KSW_CMD_GET_GLOBAL, switch_id + 1000, 0, -1, NULL, NULL, NULL) == -EINVAL, "unknown switch: EINVAL");
    check(request(KSW_CMD_LIST_PORT, switch_id + 1000, 0, -1, NULL, NULL, NULL) == -EINVAL,
          "listing an unknown switch: EINVAL");
    check(request(KSW_CMD_GET_GLOBAL, switch_id, 7, -1, NULL, NULL, NULL) == -EINVAL, "attribute 7: EINVAL");
    /* The global list ends at 1001, so this is the first default id past it. */
    check(request(KSW_CMD_GET_GLOBAL, switch_id, KSW_DEFAULT_ID + 2, -1, NULL, NULL, NULL) == -EINVAL,
          "default attribute 2: EINVAL");
    check(request(KSW_CMD_SET_GLOBAL, switch_id, 0, -1, int_value, &v, NULL) == -EINVAL, "mtu 100000: EINVAL");
    check(request(KSW_CMD_SET_GLOBAL, switch_id, 0, -1, NULL, NULL, NULL) == -EINVAL, "an integer set without value: EINVAL");
    /* Ports count from 0, so with 5 of them the number 5 is the first one outside; likewise VLAN 4
       below. */
    check(request(KSW_CMD_GET_PORT, switch_id, KSW_DEFAULT_ID, 5, NULL, NULL, NULL) == -EINVAL, "port 5: EINVAL");
    check(request(KSW_CMD_GET_VLAN, switch_id, 0, 4, NULL, NULL, NULL) == -EINVAL, "VLAN 4: EINVAL");
    /* A valid port comes before the bad one, so a list applied halfway would show: port 2 would no
       longer have PVID 3. */
    check(request(KSW_CMD_SET_VLAN, switch_id, KSW_DEFAULT_ID, 1, ports_value, "2 5", NULL) == -EINVAL,
          "a member port 5: EINVAL");
    check(request(KSW_CMD_GET_PORT, switch_id, KSW_DEFAULT_ID, 2, NULL, NULL, &a) == 0 && int_of(&a) == 3,
          "the refused member list changed no PVID");
    /* v is still the 100000 from above; the refusal is expected because the counter cannot be
       written at all. */
    check(request(KSW_CMD_SET_PORT, switch_id, 0, 1, int_value, &v, NULL) == -EINVAL, "writing the read-only counter: EINVAL");
    check(request(KSW_CMD_GET_GLOBAL, switch_id, 0, -1, NULL, NULL, &a) == 0 && int_of(&a) == 1600,
          "mtu is still 1600");

    writes_refused_without_the_right();
    close(fd);

    if (failures) {
        printf("switchck: %d of %d checks failed\n", failures, checks);
        return 1;
    }
    printf("switchck: all %d checks passed\n", checks);
    return 0;
}

/* The model-backed AR8327 of the test image. */
static int ar8327_main(void)
{
    /* Has to be set before the enumeration, or each_switch would look for the other chip. */
    wanted_chip = "Atheros AR8327";
    fd = socket(AF_NETLINK, SOCK_RAW, NL_PROTO_GENERIC);
    struct nl_address me = {AF_NETLINK, 0, 0, 0};
    check(fd >= 0 && bind(fd, (struct sockaddr *)&me, sizeof(me)) == 0, "a generic-netlink socket");
    family = (unsigned short)resolve_family();
    check(family > GENL_CTRL_ID, "the controller resolves the family switch");
    if (family <= GENL_CTRL_ID) {
        printf("switchck: %d of %d checks failed\n", failures, checks);
        return 1;
    }

    struct req r;
    struct seen s;
    memset(&s, 0, sizeof(s));
    req_start(&r, family, NLM_F_DUMP, KSW_CMD_ENUMERATE);
    check(req_send(&r) > 0 && collect(each_switch, &s) == 0 && s.found == 1, "the enumeration lists the AR8327 once");
    check(s.ports == 7 && s.vlans == 4096 && s.cpu == 0 && !strcmp(s.alias, "ktest-ar8327"),
          "7 ports, 4096 VLANs, CPU port 0, the bus's name as alias");
    switch_id = s.id;
    printf("switchck: %s id %u alias %s chip %s\n", s.devname, s.id, s.alias, s.chip);

    struct listing l;
    /* Looks for two entries instead of comparing the whole list. The space after "enable_vlan:0"
       makes sure that the id is 0 and not merely begins with it. */
    check(list_level(KSW_CMD_LIST_GLOBAL, &l) == 0 && strstr(l.text, "enable_vlan:0 ") && strstr(l.text, "igmp_v3:c"),
          "the global attributes");
    printf("switchck: global %s\n", l.text);
    check(list_level(KSW_CMD_LIST_PORT, &l) == 0 && strstr(l.text, "vlan_prio:5") && strstr(l.text, "pvid:1000"),
          "the port attributes");
    printf("switchck: port %s\n", l.text);
    check(list_level(KSW_CMD_LIST_VLAN, &l) == 0 && !strcmp(l.text, "vid:0 ports:1000"), "the VLAN attributes");
    printf("switchck: vlan %s\n", l.text);

    struct answer a;
    unsigned v = 1;
    check(request(KSW_CMD_SET_GLOBAL, switch_id, 0, -1, int_value, &v, NULL) == 0, "enable_vlan 1");
    v = 10;
    /* The entry's index, 1, and the id written into it, 10, differ on purpose of the later PVID
       check, which can then tell them apart. */
    check(request(KSW_CMD_SET_VLAN, switch_id, 0, 1, int_value, &v, NULL) == 0 &&
              request(KSW_CMD_GET_VLAN, switch_id, 0, 1, NULL, NULL, &a) == 0 && int_of(&a) == 10,
          "VLAN entry 1's id written and read");
    check(request(KSW_CMD_SET_VLAN, switch_id, KSW_DEFAULT_ID, 1, ports_value, "0t 1 2", NULL) == 0,
          "set VLAN entry 1's ports");
    /* Mode, id and ports are all written before the apply, and the reads below follow it. */
    check(request(KSW_CMD_SET_GLOBAL, switch_id, KSW_DEFAULT_ID, -1, NULL, NULL, NULL) == 0, "apply");
    char text[128];
    check(request(KSW_CMD_GET_VLAN, switch_id, KSW_DEFAULT_ID, 1, NULL, NULL, &a) == 0 &&
              (ports_text(&a, text, sizeof(text)), !strcmp(text, "0t 1 2")),
          "VLAN entry 1's ports read back as 0t 1 2");
    printf("switchck: vlan 1 ports %s\n", text);
    /* The PVID read back is the index of the VLAN entry, 1, not the id 10 stored in it. */
    check(request(KSW_CMD_GET_PORT, switch_id, KSW_DEFAULT_ID, 2, NULL, NULL, &a) == 0 && int_of(&a) == 1,
          "the untagged member port 2 has PVID 1");

    unsigned len = 0;
    check(request(KSW_CMD_GET_PORT, switch_id, KSW_DEFAULT_ID + 1, 0, NULL, NULL, &a) == 0, "get port 0's link");
    const struct nl_attr *link = attr_in(a.attrs, a.len, KSW_A_LINK, &len);
    const struct nl_attr *speed = link ? attr_in(PAYLOAD(link), len, KSW_LINK_SPEED, NULL) : NULL;
    /* A forced link must not carry the autonegotiation flag, unlike port 0 of the test switch. */
    check(link && attr_in(PAYLOAD(link), len, KSW_LINK_UP, NULL) && attr_in(PAYLOAD(link), len, KSW_LINK_DUPLEX, NULL) &&
              !attr_in(PAYLOAD(link), len, KSW_LINK_ANEG, NULL) && speed && u32_of(PAYLOAD(speed)) == 1000,
          "port 0's forced link: up, full duplex at 1000");

    const struct nl_attr *arl;
    /* Attribute 9 comes back as text. Both lines must stand in it next to each other and in this
       order; other text around them is accepted. */
    check(request(KSW_CMD_GET_GLOBAL, switch_id, 9, -1, NULL, NULL, &a) == 0 &&
              (arl = attr_in(a.attrs, a.len, KSW_A_STR, &len)) &&
              strstr(PAYLOAD(arl), "Port 0: MAC 02:aa:bb:cc:dd:ee\nPort 1: MAC 00:11:22:33:44:55\n"),
          "the address table");
    close(fd);

    if (failures) {
        printf("switchck: %d of %d checks failed\n", failures, checks);
        return 1;
    }
    printf("switchck: all %d checks passed\n", checks);
    return 0;
}
