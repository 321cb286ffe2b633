/* /bin/tcpck: TCP sockets over lo in the booted system. Each check runs in a child of its own:
 * the level-6 options with their limits, the connection-information record (whole, as a
 * prefix, and for a listener), urgent data, each half of a shutdown, an abortive close with
 * SO_LINGER of 0, requests of the "tcp_metrics" generic-netlink family, zero-copy writes
 * reported on the error queue, and a connection spliced into a pipe. Lo comes up through its
 * sysfs flags file. */
#define _GNU_SOURCE
#include "usrlib.h"

#include <varnu/errqueue.h>

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <varnu/genetlink.h>
#include <varnu/netlink.h>

#define LOOPBACK 0x7f000001u
/* The length the kernel reports for the whole connection-information record. check_info offers a
   buffer 8 bytes longer and expects exactly 232 back, so a change to the record's size has to be
   made here too. */
#define INFO_LEN 232
#define SIOCATMARK_REQ 0x8905
#define SO_ZERO_COPY 60

/* A listener on 127.0.0.1 at a port of the system's choosing, and a connected pair through
 * it: *c the client's end, *s the server's. */
static int tcp_pair(int *l, int *c, int *s)
{
    /* One address serves twice: it goes into bind with port 0, which asks for a free port, and
       getsockname then overwrites it with the port chosen, which connect needs. A single process
       can do all of this in order because connect completes against the listener's backlog, before
       accept is called. */
    struct sockaddr_in a;
    socklen_t la = sizeof(a);
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(LOOPBACK);
    *c = *s = -1;
    *l = socket(AF_INET, SOCK_STREAM, 0);
    if (*l < 0 || bind(*l, (struct sockaddr *)&a, sizeof(a)) || listen(*l, 4) ||
        getsockname(*l, (struct sockaddr *)&a, &la))
        return -1;
    *c = socket(AF_INET, SOCK_STREAM, 0);
    if (*c < 0 || connect(*c, (struct sockaddr *)&a, sizeof(a)))
        return -1;
    *s = accept(*l, NULL, NULL);
    if (*s < 0)
        return -1;
    /* Reads on either end give up after 3 seconds, so a check whose data never arrives fails with
       an error from read instead of hanging. */
    struct timeval limit = {3, 0};
    setsockopt(*c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(*s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    return 0;
}

/* Assembles a value from bytes stored most significant first: 00 00 05 b4 gives 1460. Working byte
   by byte lets p sit at any offset in the record, whatever its alignment. */
static unsigned get_u32(const unsigned char *p)
{
    return (unsigned)p[0] << 24 | (unsigned)p[1] << 16 | (unsigned)p[2] << 8 | p[3];
}

/* The high half comes first, in the same byte order as get_u32. */
static unsigned long long get_u64(const unsigned char *p)
{
    return (unsigned long long)get_u32(p) << 32 | get_u32(p + 4);
}

/* Returns 0 or the negated errno, so that the table in check_options can state an expected refusal
   directly, as in -EINVAL. */
static int set_int(int fd, int opt, int v)
{
    return setsockopt(fd, IPPROTO_TCP, opt, &v, sizeof(v)) ? -errno : 0;
}

static int get_int(int fd, int opt)
{
    /* A marker value that no table row expects: a getsockopt that succeeded without storing
       anything would show up as a mismatch. */
    int v = -12345;
    socklen_t len = sizeof(v);
    if (getsockopt(fd, IPPROTO_TCP, opt, &v, &len))
        return -errno;
    return v;
}

static const char *check_options(void)
{
    /* One unconnected socket goes through the whole table and the reads after it, so settings
       accumulate and the order of the rows matters. TCP_CORK, for example, is turned on by one row
       and off by the next. */
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return usr_fail("socket: %s", strerror(errno));
    /* Option, value set, the result of setting it, the value read back (when set; -1: not
     * compared, as the maximum segment size reads the current one, 536 before a connection). */
    static const struct {
        /* Rows come in pairs around a limit where there is one: a segment size of 87 is refused
           and 88 accepted, a user timeout of -1 refused and 5000 accepted. Some values are
           accepted but adjusted. A clamp of 100 reads 1120, and a deferral of 200 seconds reads
           247, which is the sum of doubling timeouts held to 120: 1+2+4+8+16+32+64+120. A deferral
           of 3 is already such a sum, 1+2, and comes back unchanged. */
        int opt, value, set_result, read_back;
    } table[] = {
        {TCP_MAXSEG, 87, -EINVAL, 0},       {TCP_MAXSEG, 32768, -EINVAL, 0},
        {TCP_MAXSEG, 88, 0, -1},            {TCP_MAXSEG, 0, 0, -1},
        {TCP_WINDOW_CLAMP, 100, 0, 1120},   {TCP_KEEPIDLE, 0, -EINVAL, 0},
        {TCP_KEEPIDLE, 60, 0, 60},          {TCP_KEEPINTVL, 32768, -EINVAL, 0},
        {TCP_KEEPCNT, 5, 0, 5},             {TCP_DEFER_ACCEPT, 3, 0, 3},
        {TCP_DEFER_ACCEPT, 200, 0, 247},    {TCP_NODELAY, 1, 0, 1},
        {TCP_CORK, 1, 0, 1},                {TCP_CORK, 0, 0, 0},
        {36, 2, -EINVAL, 0},                {36, 1, 0, 1},
        {14, 1, -ENOPROTOOPT, 0},           {15, 1, -ENOPROTOOPT, 0},
        {32, 1, -ENOPROTOOPT, 0},           {TCP_USER_TIMEOUT, -1, -EINVAL, 0},
        {TCP_USER_TIMEOUT, 5000, 0, 5000},  {TCP_SYNCNT, 128, -EINVAL, 0},
        {TCP_SYNCNT, 3, 0, 3},
    };
    for (size_t i = 0; i < sizeof(table) / sizeof(table[0]); i++) {
        int r = set_int(fd, table[i].opt, table[i].value);
        /* A refusal has to match in its errno as well, so EINVAL and ENOPROTOOPT are told apart. */
        if (r != table[i].set_result)
            return usr_fail("option %d set to %d gave %d, not %d", table[i].opt, table[i].value, r,
                            table[i].set_result);
        /* Only a value that was accepted is read back; the 0 in the last column of a refused row
           is never compared. */
        if (r == 0 && table[i].read_back != -1 && get_int(fd, table[i].opt) != table[i].read_back)
            return usr_fail("option %d set to %d reads %d, not %d", table[i].opt, table[i].value,
                            get_int(fd, table[i].opt), table[i].read_back);
    }
    /* The integer options read 4 bytes whatever longer length is asked. */
    int v[2] = {-1, -1};
    socklen_t len = sizeof(v);
    /* The 1 expected in v[0] was set by the table's TCP_NODELAY row on this same socket. v[1] must
       still hold its -1, which shows that nothing was written past the first 4 bytes. */
    if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, v, &len) || len != 4 || v[0] != 1 || v[1] != -1)
        return usr_fail("an 8-byte read of TCP_NODELAY gave length %u value %d", (unsigned)len, v[0]);
    char name[16] = "";
    len = sizeof(name);
    if (getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &len) || strcmp(name, "cubic"))
        return usr_fail("the default congestion control reads \"%s\"", name);
    /* The name is passed by length, without its terminating zero: 4 bytes for "reno", as 9 for
       "vegetable" below. */
    if (setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, "reno", 4))
        return usr_fail("choosing reno: %s", strerror(errno));
    /* getsockopt stores the resulting length in len, so the full buffer size has to be put back
       before each further read. */
    len = sizeof(name);
    if (getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &len) || strcmp(name, "reno"))
        return usr_fail("after choosing reno it reads \"%s\"", name);
    if (setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, "vegetable", 9) == 0 || errno != ENOENT)
        return usr_fail("an unknown algorithm was not refused with ENOENT: %s", strerror(errno));
    close(fd);
    return NULL;
}

static const char *check_info(void)
{
    int l, c, s;
    if (tcp_pair(&l, &c, &s))
        return usr_fail("a connected pair: %s", strerror(errno));
    static char data[3000];
    memset(data, 'i', sizeof(data));
    if (write(c, data, sizeof(data)) != (ssize_t)sizeof(data))
        return usr_fail("write: %s", strerror(errno));
    size_t got = 0;
    /* TCP keeps no write boundaries, so the 3000 bytes may arrive in several pieces. Only their
       number matters here, which is why each piece may land at the start of the same buffer. All
       of them are read before the counters are examined, since those are compared with 3000. */
    while (got < sizeof(data)) {
        ssize_t r = read(s, data, sizeof(data) - got);
        if (r <= 0)
            return usr_fail("read after %zu bytes: %s", got, strerror(errno));
        got += (size_t)r;
    }
    /* The 8 spare bytes show that the length returned is the record's own and not just the size of
       the buffer offered. */
    unsigned char info[INFO_LEN + 8], prefix[8];
    socklen_t len = sizeof(info);
    memset(info, 0xee, sizeof(info));
    if (getsockopt(c, IPPROTO_TCP, TCP_INFO, info, &len) || len != INFO_LEN)
        return usr_fail("the connection information: %s, length %u", strerror(errno), (unsigned)len);
    if (info[0] != TCP_ESTABLISHED)
        return usr_fail("the client's state is %u", info[0]);
    /* Fields are picked out by byte offset: 16 the send MSS, 80 the congestion window, 120 bytes
       acknowledged, 128 bytes received, 200 bytes sent. The last three are 64 bits wide and need
       get_u64. */
    if (get_u32(info + 16) == 0 || get_u32(info + 16) > 65535)
        return usr_fail("the send MSS is %u", get_u32(info + 16));
    if (get_u32(info + 80) == 0)
        return usr_fail("the congestion window is 0");
    if (get_u64(info + 120) < sizeof(data))
        return usr_fail("%llu bytes acknowledged after %zu were read", get_u64(info + 120), sizeof(data));
    if (get_u64(info + 200) < sizeof(data))
        return usr_fail("%llu bytes sent", get_u64(info + 200));
    len = sizeof(prefix);
    if (getsockopt(c, IPPROTO_TCP, TCP_INFO, prefix, &len) || len != sizeof(prefix) ||
        memcmp(prefix, info, sizeof(prefix)))
        return usr_fail("an 8-byte read is not the record's first 8 bytes (length %u)", (unsigned)len);
    len = sizeof(info);
    if (getsockopt(s, IPPROTO_TCP, TCP_INFO, info, &len) || get_u64(info + 128) < sizeof(data))
        return usr_fail("the server received %llu bytes", get_u64(info + 128));
    len = sizeof(info);
    /* For a listener, offsets 24 and 28 carry the connections waiting and the backlog limit. None
       waits, because tcp_pair has accepted its only connection, and 4 is the value tcp_pair gave
       to listen. */
    if (getsockopt(l, IPPROTO_TCP, TCP_INFO, info, &len) || info[0] != TCP_LISTEN || get_u32(info + 24) != 0 ||
        get_u32(info + 28) != 4)
        return usr_fail("the listener: state %u, backlog %u of %u", info[0], get_u32(info + 24), get_u32(info + 28));
    return NULL;
}

static const char *check_urgent(void)
{
    int l, c, s;
    if (tcp_pair(&l, &c, &s))
        return usr_fail("a connected pair: %s", strerror(errno));
    if (write(c, "ab", 2) != 2 || send(c, "c", 1, MSG_OOB) != 1)
        return usr_fail("sending: %s", strerror(errno));
    /* Waiting for POLLPRI before any read makes sure the urgent byte is known to the receiver, so
       that the read below has a mark to stop at. */
    struct pollfd p = {s, POLLPRI, 0};
    if (poll(&p, 1, 3000) != 1 || !(p.revents & POLLPRI))
        return usr_fail("no urgent readiness (revents %#x)", p.revents);
    char buf[8];
    int mark = -1;
    /* The normal bytes stop at the mark. */
    ssize_t n = read(s, buf, sizeof(buf));
    if (n != 2 || memcmp(buf, "ab", 2))
        return usr_fail("the normal data before the mark: %zd bytes", n);
    /* mark starts at -1, so a request that succeeded without storing an answer would fail here
       too. */
    if (ioctl(s, SIOCATMARK_REQ, &mark) || mark != 1)
        return usr_fail("not at the mark (%d): %s", mark, strerror(errno));
    /* Without SO_OOBINLINE the urgent byte is kept out of the normal stream and has to be fetched
       with MSG_OOB. It can be taken once, hence the EINVAL expected from the second attempt. */
    if (recv(s, buf, 1, MSG_OOB) != 1 || buf[0] != 'c')
        return usr_fail("the urgent byte: %s", strerror(errno));
    if (recv(s, buf, 1, MSG_OOB) != -1 || errno != EINVAL)
        return usr_fail("a second urgent read did not fail with EINVAL: %s", strerror(errno));
    return NULL;
}

static const char *check_shutdown(void)
{
    int l, c, s;
    char buf[16];
    if (tcp_pair(&l, &c, &s))
        return usr_fail("a connected pair: %s", strerror(errno));
    if (write(c, "to server", 9) != 9 || shutdown(c, SHUT_WR))
        return usr_fail("write and shut down: %s", strerror(errno));
    /* The first read takes the 9 bytes sent before the shutdown; the second returns 0, the end of
       the stream. Data written before SHUT_WR must not be lost. */
    if (read(s, buf, sizeof(buf)) != 9 || read(s, buf, sizeof(buf)) != 0)
        return usr_fail("the server did not see the data and then the end");
    /* MSG_NOSIGNAL is needed: without it the failed write would raise SIGPIPE and end the process
       before errno could be examined. */
    if (send(c, "x", 1, MSG_NOSIGNAL) != -1 || errno != EPIPE)
        return usr_fail("a write after shutting down writing did not fail with EPIPE: %s", strerror(errno));
    /* The other half still carries data. */
    if (write(s, "to client", 9) != 9 || read(c, buf, sizeof(buf)) != 9 || memcmp(buf, "to client", 9))
        return usr_fail("the half still open did not carry data");
    /* The server's end is still open and has sent nothing more, so the 0 comes from the client's
       own SHUT_RD and not from the peer. */
    if (shutdown(c, SHUT_RD) || read(c, buf, sizeof(buf)) != 0)
        return usr_fail("a read after shutting down reading is not the end");
    /* 7 is none of SHUT_RD, SHUT_WR and SHUT_RDWR (0, 1 and 2). Both directions are finished by
       now, and the bad argument must still be what is reported. */
    if (shutdown(s, SHUT_WR) || shutdown(s, 7) != -1 || errno != EINVAL)
        return usr_fail("shutdown with how 7 did not fail with EINVAL");
    return NULL;
}

/* A connection's bytes spliced into a pipe in several calls, each draining the pipe after it
 * (the pipe's slots bound a call): every byte arrives once and in order. */
static const char *check_splice(void)
{
    enum { TOTAL = 3 * 20000 };
    static unsigned char sent[TOTAL], got[TOTAL];
    int l, c, s, p[2];
    if (tcp_pair(&l, &c, &s) || pipe(p))
        return usr_fail("a connected pair and a pipe: %s", strerror(errno));
    /* i * 7 alone repeats every 256 bytes. The i / 251 term shifts the pattern, so a displaced
       block is noticed: byte 0 is 0, while byte 256 is 1792 + 1, which is 1 in its low 8 bits. */
    for (size_t i = 0; i < TOTAL; i++)
        sent[i] = (unsigned char)(i * 7 + i / 251);
    /* All 60000 bytes are written before the first splice, by the same process that will take them
       out, so the socket buffers have to hold them; otherwise write would wait for a reader that
       has not started. */
    for (size_t at = 0; at < TOTAL; at += 20000)
        if (write(c, sent + at, 20000) != 20000)
            return usr_fail("write: %s", strerror(errno));
    size_t have = 0;
    for (int calls = 0; have < TOTAL; calls++) {
        /* Bounds the loop should each splice move only a few bytes; one that moves nothing fails
           straight away below. */
        if (calls == 100)
            return usr_fail("100 splices moved only %zu bytes", have);
        ssize_t n = splice(s, NULL, p[1], NULL, TOTAL - have, 0);
        if (n <= 0)
            return usr_fail("splice gave %zd after %zu bytes (%s)", n, have, strerror(errno));
        /* The pipe is emptied completely before the next splice. With no flags given, a splice
           into a full pipe would block, and nobody else reads from it. */
        for (ssize_t left = n; left > 0;) {
            ssize_t r = read(p[0], got + have, (size_t)left);
            if (r <= 0)
                return usr_fail("the pipe read gave %zd (%s)", r, strerror(errno));
            have += (size_t)r;
            left -= r;
        }
    }
    if (memcmp(sent, got, TOTAL))
        return usr_fail("the spliced bytes differ from those sent");
    close(p[0]);
    close(p[1]);
    close(c);
    close(s);
    close(l);
    return NULL;
}

static const char *check_linger_reset(void)
{
    int l, c, s;
    char buf[4];
    if (tcp_pair(&l, &c, &s))
        return usr_fail("a connected pair: %s", strerror(errno));
    /* Lingering on with a time of 0 turns close into a reset, where a plain close would send a
       normal end of stream. It must be set before close, and the peer then sees ECONNRESET instead
       of a read of 0. */
    struct linger off = {1, 0};
    if (setsockopt(c, SOL_SOCKET, SO_LINGER, &off, sizeof(off)))
        return usr_fail("SO_LINGER: %s", strerror(errno));
    close(c);
    ssize_t n = read(s, buf, sizeof(buf));
    if (n != -1 || errno != ECONNRESET)
        return usr_fail("the peer's read after an abortive close gave %zd (%s), not ECONNRESET", n, strerror(errno));
    return NULL;
}

/* Reads exactly `len` bytes from s into buf: 0, or -1 on an error or an early end. */
static int read_exactly(int s, char *buf, size_t len)
{
    /* Short reads are added up until len is reached; a len of 0 succeeds without reading. */
    for (size_t got = 0; got < len;) {
        ssize_t n = read(s, buf + got, len - got);
        if (n <= 0)
            return -1;
        got += (size_t)n;
    }
    return 0;
}

/* MSG_ZEROCOPY writes with SO_ZERO_COPY: the peer reads the exact bytes, and the sender's
 * error queue reports each write, numbered from 0, once the peer has them all. The segments
 * lo delivers are copies of the sender's pages, so every report says the data was copied. */
static const char *check_zero_copy_send(void)
{
    int l, c, s, one = 1;
    if (tcp_pair(&l, &c, &s))
        return usr_fail("a connected pair: %s", strerror(errno));
    if (setsockopt(c, SOL_SOCKET, SO_ZERO_COPY, &one, sizeof(one)))
        return usr_fail("SO_ZERO_COPY: %s", strerror(errno));
    /* The kernel may refer to the sender's pages until a write is reported, so data is filled once
       and not changed after the first send. */
    static char data[40000], got[40000];
    for (unsigned i = 0; i < sizeof(data); i++)
        data[i] = (char)(i * 13 + 5);
    /* One write, then two more whose reports may come as one range. */
    static const struct {
        /* last is the number of the newest write made when the round's reports are collected, and
           so the highest number a report may carry. */
        size_t off, len;
        unsigned last;
    } rounds[] = {{0, 3000, 0}, {3000, 17000, 1}, {20000, 20000, 2}};
    unsigned next = 0;
    for (unsigned r = 0; r < 3; r++) {
        if (send(c, data + rounds[r].off, rounds[r].len, MSG_ZEROCOPY) != (ssize_t)rounds[r].len)
            return usr_fail("write %u: %s", r, strerror(errno));
        /* Write 1 is neither read nor reported yet, so that writes 1 and 2 are outstanding
           together. */
        if (r == 1)
            continue;
        /* Round 0 reads 3000 bytes from offset 0. Round 2 also takes in what round 1 left: from
           3000, a length of 20000 + 20000 - 3000 = 37000. */
        size_t from = r ? rounds[1].off : 0, len = rounds[r].off + rounds[r].len - from;
        if (read_exactly(s, got, len) || memcmp(got, data + from, len))
            return usr_fail("the peer did not read the bytes up to write %u as written", r);
        /* Reports until the last write so far is covered, each range following the one before. */
        while (next <= rounds[r].last) {
            unsigned lo = 99, hi = 99;
            int code = usr_zerocopy_notice(c, &lo, &hi);
            /* After write 2, next is 1, so either a single range 1..2 or 1..1 followed by 2..2 is
               accepted. A gap, a repeat or a number not yet sent fails, as do the initial 99s if
               no range was stored. */
            if (code != EXTERR_CODE_ZC_COPIED || lo != next || hi < lo || hi > rounds[r].last)
                return usr_fail("report after write %u: code %d, range %u..%u, %u expected first", r, code, lo,
                                hi, next);
            next = hi + 1;
        }
    }
    /* No events are requested because poll reports an error condition regardless, and a waiting
       error-queue entry shows up as one. The check passes when 200 ms go by with nothing. */
    struct pollfd p = {c, 0, 0};
    if (poll(&p, 1, 200) != 0)
        return usr_fail("a report beyond the writes made (revents %#x)", p.revents);
    return NULL;
}

/* ---- "tcp_metrics" over generic netlink ---- */

static char nlbuf[4096];

/* A request with up to one attribute; the error of its acknowledgement (0 for success) or,
 * for a request that gets data back, 1 with the message in nlbuf. */
static int genl_request(int fd, unsigned short family, unsigned char cmd, unsigned short attr, const void *data,
                        unsigned short size)
{
    /* Kept across calls so that each request in the process has a number of its own, starting at
       1; replies are matched by it. */
    static unsigned next_seq;
    unsigned seq = ++next_seq;
    char msg[256];
    memset(msg, 0, sizeof(msg));
    struct nl_msghdr *h = (struct nl_msghdr *)msg;
    struct genl_msghdr *g = (struct genl_msghdr *)NLMSG_DATA(h);
    /* The attribute goes after both headers, and usr_nla_put moves len past it. The header's
       length can therefore only be filled in afterwards. */
    unsigned len = NLMSG_HDRLEN + GENL_HDRLEN;
    g->cmd = cmd;
    g->version = 1;
    if (attr)
        usr_nla_put(msg, &len, attr, data, size);
    h->nlmsg_len = len;
    h->nlmsg_type = family;
    /* NLM_F_ACK asks for an answer even when there is no data to return, which is how a successful
       delete yields an error of 0. */
    h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    h->nlmsg_seq = seq;
    struct nl_address to = {AF_NETLINK, 0, 0, 0};
    if (sendto(fd, msg, len, 0, (struct sockaddr *)&to, sizeof(to)) != (ssize_t)len)
        return -errno;
    /* A reply and its acknowledgement both carry the request's number: what is left of an
     * earlier request is passed over. */
    for (int tries = 0; tries < 8; tries++) {
        ssize_t n = recv(fd, nlbuf, sizeof(nlbuf), 0);
        struct nl_msghdr *r = (struct nl_msghdr *)nlbuf;
        /* The cast keeps the comparison signed, so a failed recv, at -1, counts as too short. */
        if (n < (ssize_t)NLMSG_HDRLEN || !NLMSG_OK(r, n))
            return -EIO;
        /* A request answered with data returns 1 while its acknowledgement is still queued. The
           next call receives that first, sees the older number and moves on to its own answer. */
        if (r->nlmsg_seq != seq)
            continue;
        if (r->nlmsg_type == NLMSG_ERROR)
            return ((struct nl_msgerr *)NLMSG_DATA(r))->error;
        return 1;
    }
    return -EIO;
}

#define TCPM_CMD_GET 1
#define TCPM_CMD_DEL 2
#define TCPM_A_DST_IPV4 1
#define TCPM_A_DST_IPV6 2

static const char *check_metrics(void)
{
    int fd = socket(AF_NETLINK, SOCK_RAW, NL_PROTO_GENERIC);
    struct nl_address me = {AF_NETLINK, 0, 0, 0};
    if (fd < 0 || bind(fd, (struct sockaddr *)&me, sizeof(me)))
        return usr_fail("a generic-netlink socket: %s", strerror(errno));
    /* The 12 bytes are the 11 characters of the name and its terminating zero. The expected 1
       means the controller's reply is now in nlbuf. */
    if (genl_request(fd, GENL_CTRL_ID, GENL_CTRL_GET_FAMILY, GENL_CTRL_ATTR_NAME, "tcp_metrics", 12) != 1)
        return usr_fail("the controller does not know \"tcp_metrics\"");
    unsigned len = 0;
    const unsigned short *id = usr_nla_find((struct nl_msghdr *)nlbuf, GENL_HDRLEN, GENL_CTRL_ATTR_ID, &len);
    const unsigned *version = usr_nla_find((struct nl_msghdr *)nlbuf, GENL_HDRLEN, GENL_CTRL_ATTR_VERSION, &len);
    if (!id || !version || *version != 1)
        return usr_fail("the family's id or version 1 is missing");
    /* id points into nlbuf, which the next request overwrites, so the number is copied out first. */
    unsigned short family = *id;
    int r = genl_request(fd, family, TCPM_CMD_GET, 0, NULL, 0);
    if (r != -EAFNOSUPPORT)
        return usr_fail("a GET without an address gave %d, not -EAFNOSUPPORT", r);
    /* One byte short of an IPv6 address, to show that the attribute's length is checked. */
    char v6[15] = {0};
    r = genl_request(fd, family, TCPM_CMD_GET, TCPM_A_DST_IPV6, v6, sizeof(v6));
    if (r != -EINVAL)
        return usr_fail("a GET with a 15-byte IPv6 address gave %d, not -EINVAL", r);
    r = genl_request(fd, family, TCPM_CMD_DEL, 0, NULL, 0);
    if (r != 0)
        return usr_fail("deleting every entry gave %d", r);
    unsigned lo = htonl(LOOPBACK);
    r = genl_request(fd, family, TCPM_CMD_GET, TCPM_A_DST_IPV4, &lo, 4);
    if (r != -ESRCH)
        return usr_fail("a GET of 127.0.0.1 after deleting every entry gave %d, not -ESRCH", r);
    close(fd);
    return NULL;
}

/* Each function returns NULL for success or a message made by usr_fail. Each opens its own
   sockets, so none depends on descriptors left by another. */
static const struct usr_check checks[] = {
    {"options", check_options},   {"connection information", check_info},
    {"urgent data", check_urgent}, {"shutdown halves", check_shutdown},
    {"linger 0 resets", check_linger_reset}, {"tcp_metrics requests", check_metrics},
    {"zero-copy writes are reported when the peer has them", check_zero_copy_send},
    {"a connection spliced into a pipe", check_splice},
};

int main(void)
{
    /* Lo has to be up before any check runs, since the connected pairs all go through 127.0.0.1. A
       failure here ends the program without running any. */
    if (usr_lo_up()) {
        printf("tcpck: lo does not come up: %s\n", strerror(errno));
        return 1;
    }
    return usr_run_and_report(checks, sizeof(checks) / sizeof(checks[0]), "tcpck") ? 1 : 0;
}
