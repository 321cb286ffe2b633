/* /bin/dlobjck: the objects of simeth's devlink instance from user space, on the test image
 * booted with "simeth.devlink" (instance "platform/simeth.0"). The parameter "max_macs" reads
 * 16 at run time, takes 32, refuses a 2-byte value with EINVAL and 99 with ERANGE; the health
 * reporter "wire" answers a get, a diagnosis in parts ending with NLMSG_DONE, a dump and a
 * dump clear; the region "wire-config" has 64 bytes and snapshot 1, which reads back as the
 * two ends' addresses followed by the byte offsets, and is gone after a delete. Ends with
 * "dlobjck: all N checks passed" or lists each failure. */
#define _GNU_SOURCE
#include <varnu/devlink.h>
#include <varnu/genetlink.h>
#include <varnu/netlink.h>

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* Sends parameter, health reporter and region requests through one request builder and one reply
   reader. An exchange is start, then str or attr for the attributes, then send_now, then collect,
   which hands family messages to a callback; the callbacks leave what they find in file-scope
   variables that main checks. start wipes the previous request and each recv overwrites buf, so
   neither outlives its exchange. The family id has to be resolved first, because start and collect
   depend on it. The order of the checks matters too: max_macs is read before it is set, and the
   snapshot before it is deleted. */
static int checks, failures;
static char buf[32768];
static int fd;
static unsigned short family;
static unsigned seq = 1;

static void check(int ok, const char *what)
{
    checks++;
    if (!ok) {
        failures++;
        printf("dlobjck: FAIL %s\n", what);
    }
}

/* A request under construction. */
static char req[512];
/* Offset at which the next attribute goes, kept aligned by attr; at sending time it is the message
   length. */
static unsigned req_len;

/* nla_len counts header and payload without padding, while req_len moves on by the aligned size: a
   2-byte value gives nla_len 6 and an advance of 8. The padding is already zero from start.
   Callers must keep the whole request within the size of req. */
static void attr(unsigned short type, const void *data, unsigned short len)
{
    struct nl_attr *a = (struct nl_attr *)(req + req_len);
    a->nla_len = (unsigned short)(NLA_HDRLEN + len);
    a->nla_type = type;
    memcpy(req + req_len + NLA_HDRLEN, data, len);
    req_len += NLA_ALIGN(a->nla_len);
}

static void str(unsigned short type, const char *s) { attr(type, s, (unsigned short)(strlen(s) + 1)); }

/* A non-zero handle adds the bus and device names first. The controller request passes 0, since it
   concerns no device. */
static void start(unsigned short type, unsigned char cmd, int handle)
{
    memset(req, 0, sizeof(req));
    req_len = NLMSG_HDRLEN + GENL_HDRLEN;
    struct genl_msghdr *g = (struct genl_msghdr *)(req + NLMSG_HDRLEN);
    g->cmd = cmd;
    g->version = 1;
    ((struct nl_msghdr *)req)->nlmsg_type = type;
    if (handle) {
        str(DL_ATTR_BUS_NAME, "platform");
        str(DL_ATTR_DEV_NAME, "simeth.0");
    }
}

/* Returns 1 when the request was sent and 0 otherwise, so callers can chain it with collect. The
   length is filled in here because attributes may be added up to this point. */
static int send_now(unsigned short flags)
{
    struct nl_msghdr *h = (struct nl_msghdr *)req;
    h->nlmsg_len = req_len;
    h->nlmsg_flags = (unsigned short)(NLM_F_REQUEST | flags);
    h->nlmsg_seq = seq++;
    struct nl_address to = {AF_NETLINK, 0, 0, 0};
    return sendto(fd, req, req_len, 0, (struct sockaddr *)&to, sizeof(to)) > 0;
}

/* The payload of attribute `type` among the attributes at p..p+len, or NULL. */
static const char *find_in(const char *p, unsigned len, unsigned short type, unsigned *plen)
{
    const char *end = p + len;
    /* A whole header must fit before nla_len may be read. */
    while (p + NLA_HDRLEN <= end) {
        const struct nl_attr *a = (const struct nl_attr *)p;
        /* A length shorter than the header could keep the walk from advancing (0 would loop for
           ever), and one past the end would give a payload outside the range. */
        if (a->nla_len < NLA_HDRLEN || p + a->nla_len > end)
            break;
        /* The mask drops the flag bits, so a nested attribute is found by its plain number. plen
           is written only on a match; callers must test the pointer before using it. */
        if ((a->nla_type & NLA_TYPE_MASK) == type) {
            *plen = a->nla_len - NLA_HDRLEN;
            return p + NLA_HDRLEN;
        }
        p += NLA_ALIGN(a->nla_len);
    }
    return NULL;
}

static const char *find_top(const struct nl_msghdr *h, unsigned short type, unsigned *plen)
{
    /* Top-level attributes begin after both headers, and the same two sizes come off the message
       length. */
    const char *p = (const char *)NLMSG_DATA(h) + GENL_HDRLEN;
    return find_in(p, h->nlmsg_len - NLMSG_HDRLEN - GENL_HDRLEN, type, plen);
}

/* Reads answers until an acknowledgement or the end of a dump or multi-part reply: its error
 * (0 for an end without one). Family messages go to `each`. */
static int collect(void (*each)(const struct nl_msghdr *m))
{
    for (int reads = 0; reads < 64; reads++) {
        int n = (int)recv(fd, buf, sizeof(buf), 0);
        /* 1 stands for "no answer"; kernel errors are negative, so it is not mistaken for one of
           them. */
        if (n <= 0)
            return 1;
        int left = n;
        for (struct nl_msghdr *m = (struct nl_msghdr *)buf; NLMSG_OK(m, left); m = NLMSG_NEXT(m, left)) {
            /* An acknowledgement follows the data it belongs to, so the callback has run by the
               time this returns. */
            if (m->nlmsg_type == NLMSG_ERROR || m->nlmsg_type == NLMSG_DONE) {
                int err = 0;
                /* An end marker may carry no error code, in which case the result stays 0. */
                if (m->nlmsg_len >= NLMSG_HDRLEN + sizeof(int))
                    memcpy(&err, NLMSG_DATA(m), sizeof(int));
                return err;
            }
            if (m->nlmsg_type == family && each)
                each(m);
        }
    }
    return 1;
}

static unsigned run_time_max_macs;

/* Values are nested three deep: the parameter holds a list of values, and each entry of the list
   holds its own mode and data. A missing level leaves values NULL and the loop is not entered. */
static void each_param(const struct nl_msghdr *m)
{
    unsigned len, vlen, dlen, mlen;
    const char *p = find_top(m, DL_ATTR_PARAM, &len);
    const char *values = p ? find_in(p, len, DL_ATTR_PARAM_VALUES, &vlen) : NULL;
    const char *end = values ? values + vlen : NULL;
    for (const char *v = values; v && v + NLA_HDRLEN <= end;) {
        const struct nl_attr *a = (const struct nl_attr *)v;
        if (a->nla_len < NLA_HDRLEN)
            break;
        const char *mode = find_in(v + NLA_HDRLEN, a->nla_len - NLA_HDRLEN, DL_ATTR_PARAM_VALUE_MODE, &mlen);
        const char *data = find_in(v + NLA_HDRLEN, a->nla_len - NLA_HDRLEN, DL_ATTR_PARAM_VALUE_DATA, &dlen);
        /* Entries for other modes, or with data that is not 4 bytes, are skipped and leave the
           variable as get_max_macs reset it. */
        if (mode && *mode == DL_PARAM_MODE_RUNTIME && data && dlen == 4)
            memcpy(&run_time_max_macs, data, 4);
        v += NLA_ALIGN(a->nla_len);
    }
}

static int fmsg_parts, reporter_seen, region_size_ok;
static unsigned char region_bytes[64];
static unsigned region_read;

/* Counts messages that carry the attribute, not the items inside it. */
static void each_fmsg(const struct nl_msghdr *m)
{
    unsigned len;
    if (find_top(m, DL_ATTR_FMSG, &len))
        fmsg_parts++;
}

static void each_reporter(const struct nl_msghdr *m)
{
    unsigned len, nlen;
    const char *r = find_top(m, DL_ATTR_REPORTER, &len);
    const char *name = r ? find_in(r, len, DL_ATTR_REPORTER_NAME, &nlen) : NULL;
    if (name && !strcmp(name, "wire"))
        reporter_seen++;
}

static void each_region(const struct nl_msghdr *m)
{
    unsigned len;
    const char *size = find_top(m, DL_ATTR_REGION_SIZE, &len);
    /* Stays 0 when the size is missing or not 8 bytes wide, so the comparison below then fails. */
    uint64_t v = 0;
    if (size && len == 8)
        memcpy(&v, size, 8);
    region_size_ok = v == 64;
}

static void each_chunks(const struct nl_msghdr *m)
{
    unsigned len;
    const char *chunks = find_top(m, DL_ATTR_REGION_CHUNKS, &len);
    const char *end = chunks ? chunks + len : NULL;
    for (const char *c = chunks; c && c + NLA_HDRLEN <= end;) {
        const struct nl_attr *a = (const struct nl_attr *)c;
        if (a->nla_len < NLA_HDRLEN)
            break;
        unsigned dlen, alen;
        const char *data = find_in(c + NLA_HDRLEN, a->nla_len - NLA_HDRLEN, DL_ATTR_REGION_CHUNK_DATA, &dlen);
        const char *addr = find_in(c + NLA_HDRLEN, a->nla_len - NLA_HDRLEN, DL_ATTR_REGION_CHUNK_ADDR, &alen);
        uint64_t at = 0;
        if (addr && alen == 8)
            memcpy(&at, addr, 8);
        /* A chunk of 16 bytes at 48 ends at 64 and is copied; the same chunk at 56 would end at 72
           and is left out, which shows up as a short region_read. */
        if (data && at + dlen <= sizeof(region_bytes)) {
            memcpy(region_bytes + at, data, dlen);
            region_read += dlen;
        }
        c += NLA_ALIGN(a->nla_len);
    }
}

/* The caller chooses the length, so the same request serves for a proper 4-byte value and for one
   of the wrong width. */
static int set_max_macs(const void *value, unsigned short len)
{
    start(family, DL_CMD_PARAM_SET, 1);
    str(DL_ATTR_PARAM_NAME, "max_macs");
    unsigned char type = 3, mode = DL_PARAM_MODE_RUNTIME;
    attr(DL_ATTR_PARAM_TYPE, &type, 1);
    attr(DL_ATTR_PARAM_VALUE_DATA, value, len);
    attr(DL_ATTR_PARAM_VALUE_MODE, &mode, 1);
    return send_now(NLM_F_ACK) ? collect(NULL) : 1;
}

static int get_max_macs(void)
{
    /* Cleared first, so that a reply without the value cannot pass with the number from an earlier
       read. */
    run_time_max_macs = 0;
    start(family, DL_CMD_PARAM_GET, 1);
    str(DL_ATTR_PARAM_NAME, "max_macs");
    return send_now(NLM_F_ACK) ? collect(each_param) : 1;
}

/* Returns collect's result: 0 at the end of the dump, or the negative error of a refusal. Only the
   byte count is reset; region_bytes keeps earlier contents. */
static int read_snapshot(unsigned id)
{
    region_read = 0;
    start(family, DL_CMD_REGION_READ, 1);
    str(DL_ATTR_REGION_NAME, "wire-config");
    attr(DL_ATTR_REGION_SNAPSHOT_ID, &id, 4);
    return send_now(NLM_F_DUMP) ? collect(each_chunks) : 1;
}

int main(void)
{
    fd = socket(AF_NETLINK, SOCK_RAW, NL_PROTO_GENERIC);
    struct nl_address me = {AF_NETLINK, 0, 0, 0};
    check(fd >= 0 && bind(fd, (struct sockaddr *)&me, sizeof(me)) == 0, "a generic-netlink socket");
    start(GENL_CTRL_ID, GENL_CTRL_GET_FAMILY, 0);
    str(GENL_CTRL_ATTR_NAME, DL_GENL_NAME);
    /* collect does not fit here: family is still 0, so it would pass over the controller's answer,
       and with no acknowledgement requested nothing would end its loop. */
    int n = send_now(0) ? (int)recv(fd, buf, sizeof(buf), 0) : -1;
    struct nl_msghdr *h = (struct nl_msghdr *)buf;
    unsigned len = 0;
    const char *id = n > 0 && NLMSG_OK(h, n) && h->nlmsg_type == GENL_CTRL_ID ? find_top(h, GENL_CTRL_ATTR_ID, &len) : NULL;
    if (id && len == 2)
        memcpy(&family, id, 2);
    check(family != 0, "the controller resolves devlink");
    if (!family) {
        printf("dlobjck: %d of %d checks failed\n", failures, checks);
        return 1;
    }

    check(get_max_macs() == 0 && run_time_max_macs == 16, "max_macs reads 16 at run time");
    unsigned v = 32;
    check(set_max_macs(&v, 4) == 0, "max_macs takes 32");
    check(get_max_macs() == 0 && run_time_max_macs == 32, "max_macs reads 32 after the set");
    /* 8 is below the accepted 32, so the width is what this request tests; the 99 after it has the
       right width and tests the value. */
    unsigned short half = 8;
    check(set_max_macs(&half, 2) == -EINVAL, "a 2-byte value for a u32 parameter is refused with EINVAL");
    v = 99;
    check(set_max_macs(&v, 4) == -ERANGE, "the driver refuses 99 with ERANGE");

    start(family, DL_CMD_REPORTER_GET, 1);
    str(DL_ATTR_REPORTER_NAME, "wire");
    check(send_now(NLM_F_ACK) && collect(each_reporter) == 0 && reporter_seen == 1, "the reporter wire answers a get");
    start(family, DL_CMD_REPORTER_DIAGNOSE, 1);
    str(DL_ATTR_REPORTER_NAME, "wire");
    /* Sent without flags: the multi-part reply closes with its own end marker, which collect takes
       as success. */
    check(send_now(0) && collect(each_fmsg) == 0 && fmsg_parts >= 1, "a diagnosis comes in parts and ends");
    /* Without the reset, the parts of the diagnosis would satisfy the dump's check. */
    fmsg_parts = 0;
    start(family, DL_CMD_REPORTER_DUMP_GET, 1);
    str(DL_ATTR_REPORTER_NAME, "wire");
    check(send_now(NLM_F_DUMP) && collect(each_fmsg) == 0 && fmsg_parts >= 1, "the reporter's dump reads back");
    start(family, DL_CMD_REPORTER_DUMP_CLEAR, 1);
    str(DL_ATTR_REPORTER_NAME, "wire");
    check(send_now(NLM_F_ACK) && collect(NULL) == 0, "the stored dump clears");

    start(family, DL_CMD_REGION_GET, 1);
    str(DL_ATTR_REGION_NAME, "wire-config");
    check(send_now(NLM_F_ACK) && collect(each_region) == 0 && region_size_ok, "the region wire-config has 64 bytes");
    check(read_snapshot(1) == 0 && region_read == 64, "snapshot 1 reads back whole");
    int pattern = 1;
    /* The first 12 bytes are the two 6-byte addresses and are not compared. From there byte i must
       hold i, from 12 up to 63, and a single mismatch clears pattern for good. */
    for (unsigned i = 12; i < 64; i++)
        pattern &= region_bytes[i] == i;
    check(pattern, "the snapshot's bytes are the ends' addresses and the offsets");
    start(family, DL_CMD_REGION_DEL, 1);
    str(DL_ATTR_REGION_NAME, "wire-config");
    unsigned snap = 1;
    attr(DL_ATTR_REGION_SNAPSHOT_ID, &snap, 4);
    check(send_now(NLM_F_ACK) && collect(NULL) == 0, "snapshot 1 is deleted");
    /* The exact error is required: a failed send or a missing answer gives 1 and does not count as
       a refusal. */
    check(read_snapshot(1) == -EINVAL, "a deleted snapshot no longer reads");
    close(fd);

    if (failures) {
        printf("dlobjck: %d of %d checks failed\n", failures, checks);
        return 1;
    }
    printf("dlobjck: all %d checks passed\n", checks);
    return 0;
}
