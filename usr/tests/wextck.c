/* /bin/wextck: the wireless ioctls from user space, on the test image booted with
 * "wext.testdev" (the radio wltest0, tests/kernel/net/wext_testdev.cpp). Gets and sets of
 * values and names (the network name's compatibility character), scan results read through a
 * user buffer, the statistics record, private commands in the request and through a buffer,
 * spy lists and threshold events, and the events of sets seen as RTM_NEWLINK messages on a
 * routing-netlink socket in the link group; bad requests (lengths, pointers, names, rights)
 * are refused with their errors. "wextck event CODE LENGTH" sends one event through the
 * radio's private command and prints its status. Ends with "wextck: all N checks passed". */
#define _GNU_SOURCE
#include "usrlib.h"
#include <varnu/netlink.h>
#include <varnu/rtnetlink.h>
#include <varnu/wireless.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

/* Each check builds a request, passes it through wx and compares the returned error and the fields
   the kernel wrote back into the same request. Events take a second path: a netlink socket is
   opened before the set that causes them and is read afterwards with next_event. The radio keeps
   its state between checks, and the first check leaves it up when it passes. Requests are rebuilt
   before each call, because an answer overwrites the union that held the question. */
#define RADIO "wltest0"

/* Opened on first use and kept until the process ends. The socket is just a handle for the ioctls;
   the device is chosen by the name in the request. A failed open leaves -1 in fd, so the next call
   tries again. */
static int sock_fd(void)
{
    static int fd = -1;
    if (fd < 0)
        fd = socket(AF_INET, SOCK_DGRAM, 0);
    return fd;
}

static struct wext_request request_for(const char *dev)
{
    struct wext_request r;
    memset(&r, 0, sizeof(r));
    /* Copying one byte less than the field, after the memset, keeps the name terminated whatever
       the length of dev. */
    strncpy(r.name, dev, sizeof(r.name) - 1);
    return r;
}

/* The request carries the address of buf, not its content, so buf must stay valid until the ioctl
   returns. The unit of length depends on the command: bytes for names and scan results, entries
   for spy addresses and private descriptions. It is cut to 16 bits, so it must stay below 65536. */
static struct wext_request point(void *buf, unsigned length)
{
    struct wext_request r = request_for(RADIO);
    r.u.data.pointer = buf;
    r.u.data.length = (unsigned short)length;
    return r;
}

/* The ioctl's result: 0, or -errno. */
static int wx(unsigned cmd, struct wext_request *r)
{
    return ioctl(sock_fd(), cmd, r) < 0 ? -errno : 0;
}

/* A routing-netlink socket in the link group, with a receive timeout of two seconds. */
static int link_listener(void)
{
    int fd = socket(AF_NETLINK, SOCK_RAW, NL_PROTO_ROUTE);
    /* The last field is a bit mask in which group n is bit n - 1. The zero port number lets the
       kernel choose one. */
    struct nl_address me = {AF_NETLINK, 0, 0, 1u << (RTGROUP_LINK - 1)};
    if (fd < 0 || bind(fd, (struct sockaddr *)&me, sizeof(me)))
        return -1;
    /* Without this limit a missing event would block recv for good; with it next_event returns -1,
       which ck_spy also uses to show that no further event came. */
    struct timeval limit = {2, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    return fd;
}

/* The next wireless event of code `cmd` on the listener, copied into ev (at most size bytes):
 * its length, or -1 when none came. The message must name the radio. */
static int next_event(int fd, unsigned cmd, unsigned char *ev, unsigned size)
{
    static char buf[8192];
    /* The bound keeps a stream of unrelated link messages from holding the check forever. */
    for (int reads = 0; reads < 32; reads++) {
        int n = (int)recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            return -1;
        int left = n;
        /* One datagram can hold several messages; NLMSG_NEXT moves on and takes the consumed bytes
           off left. */
        for (struct nl_msghdr *m = (struct nl_msghdr *)buf; NLMSG_OK(m, left); m = NLMSG_NEXT(m, left)) {
            if (m->nlmsg_type != RTM_NEWLINK)
                continue;
            unsigned name_len, len;
            const char *name = usr_nla_find(m, sizeof(struct rtnl_link_header), 3, &name_len);
            const unsigned char *e = usr_nla_find(m, sizeof(struct rtnl_link_header), WEXT_LINK_ATTR_EVENT, &len);
            /* The event starts with its length in bytes 0 and 1 and its code in bytes 2 and 3, so
               fewer than 4 bytes cannot be examined. Link messages without an event attribute are
               ordinary traffic and are passed over. */
            if (!e || !name || strcmp(name, RADIO) || len < 4)
                continue;
            unsigned short code;
            memcpy(&code, e + 2, 2);
            if (code != cmd)
                continue;
            /* The copy is cut to size but the full length is returned, so callers compare the
               length before they look into ev. */
            memcpy(ev, e, len < size ? len : size);
            return (int)len;
        }
    }
    return -1;
}

/* Reads a halfword in the machine's own byte order; memcpy makes it work at any alignment. */
static unsigned short half(const unsigned char *p)
{
    unsigned short v;
    memcpy(&v, p, 2);
    return v;
}

static const char *ck_name_and_mode(void)
{
    struct wext_request r = request_for(RADIO);
    int err = wx(WEXT_GET_NAME, &r);
    if (err || strcmp(r.u.name, "IEEE 802.11"))
        return usr_fail("protocol name: %d %.16s", err, r.u.name);
    /* A mode set is accepted for commit: once the radio is up, the commit count (the fourth
     * integer of "get4") grows. */
    r = request_for(RADIO);
    /* get4 returns its four integers inside the request itself, with no user buffer. The first
       three are fixed, the fourth counts commits. */
    if ((err = wx(0x8BE1, &r)))
        return usr_fail("get4: %d", err);
    int before[4];
    memcpy(before, &r.u, sizeof(before));
    if (before[0] != 11 || before[1] != 22 || before[2] != 33)
        return usr_fail("get4 in the request: %d %d %d", before[0], before[1], before[2]);
    /* Down, the radio is not asked to commit. */
    struct netif_request ifr;
    memset(&ifr, 0, sizeof(ifr));
    strcpy(ifr.name, RADIO);
    if (ioctl(sock_fd(), NETIOC_GET_FLAGS, &ifr))
        return usr_fail("the radio's flags: %d", errno);
    r = request_for(RADIO);
    r.u.mode = 2;
    /* Tried only while the up flag is clear. If the radio is already up, the set is skipped and
       the comparison of the counts below holds trivially. */
    if (!(ifr.u.flags & 1) && (err = wx(WEXT_SET_MODE, &r)))
        return usr_fail("set mode while down: %d", err);
    r = request_for(RADIO);
    if ((err = wx(0x8BE1, &r)))
        return usr_fail("get4: %d", err);
    int mid[4];
    memcpy(mid, &r.u, sizeof(mid));
    if (mid[3] != before[3])
        return usr_fail("a commit while down: %d then %d", before[3], mid[3]);
    before[3] = mid[3];
    /* The flags read earlier are written back with the up bit added, so the others stay as they
       were. */
    ifr.u.flags |= 1;
    if (ioctl(sock_fd(), NETIOC_SET_FLAGS, &ifr))
        return usr_fail("the radio up: %d", errno);
    r = request_for(RADIO);
    /* Differs from the 2 set while down, so reading 3 back shows that this later set took effect. */
    r.u.mode = 3;
    if ((err = wx(WEXT_SET_MODE, &r)))
        return usr_fail("set mode: %d", err);
    r = request_for(RADIO);
    if ((err = wx(WEXT_GET_MODE, &r)) || r.u.mode != 3)
        return usr_fail("get mode: %d %u", err, r.u.mode);
    r = request_for(RADIO);
    r.u.mode = 99;
    if ((err = wx(WEXT_SET_MODE, &r)) != -EINVAL)
        return usr_fail("a mode the radio refuses: %d", err);
    r = request_for(RADIO);
    int after[4];
    if ((err = wx(0x8BE1, &r)))
        return usr_fail("get4 again: %d", err);
    memcpy(after, &r.u, sizeof(after));
    /* With a count of N before, mode 3 brings N + 1 and the refused mode 99 must add nothing.
       Reading the count after both sets therefore also catches a commit made for a refused value. */
    if (after[3] != before[3] + 1)
        return usr_fail("commits %d then %d", before[3], after[3]);
    return NULL;
}

static const char *ck_network_name(void)
{
    /* The listener must be in the group before the name is set, since a message sent earlier would
       not be queued for it. */
    int fd = link_listener();
    if (fd < 0)
        return usr_fail("link listener: %d", errno);
    char name[40] = "homenet";
    struct wext_request r = point(name, 7);
    int err = wx(WEXT_SET_ESSID, &r);
    if (err)
        return usr_fail("set network name: %d", err);
    unsigned char ev[64];
    int len = next_event(fd, WEXT_SET_ESSID, ev, sizeof(ev));
    /* The event is an 8-byte head and the 7 characters, 15 in total; the halfword at offset 4 is
       the text length and the text starts at offset 8. The length is tested first, so ev is not
       read when no event came. */
    if (len != 15 || half(ev) != 15 || half(ev + 4) != 7 || memcmp(ev + 8, "homenet", 7))
        return usr_fail("the set's event: length %d", len);
    /* A get with 33 (32 + 1): the length comes back with the compatibility character. */
    memset(name, '#', sizeof(name));
    /* The '#' filling proves that the eighth byte, a 0, was written by the kernel and was not
       there before. */
    r = point(name, 33);
    if ((err = wx(WEXT_GET_ESSID, &r)) || r.u.data.length != 8 || memcmp(name, "homenet\0", 8))
        return usr_fail("get network name: %d length %u", err, r.u.data.length);
    /* A name with its 0 byte is stored without it. */
    r = point("node7", 6);
    /* The 6 bytes passed are the five letters and the terminator; the get below must answer 5. */
    if ((err = wx(WEXT_SET_NICK, &r)))
        return usr_fail("set nickname: %d", err);
    memset(name, '#', sizeof(name));
    r = point(name, 32);
    if ((err = wx(WEXT_GET_NICK, &r)) || r.u.data.length != 5 || memcmp(name, "node7", 5))
        return usr_fail("get nickname: %d length %u", err, r.u.data.length);
    /* A get into a buffer shorter than the answer. */
    r = point(name, 3);
    /* Three bytes cannot hold the five letters, and the get must fail instead of returning a
       shortened name. */
    if ((err = wx(WEXT_GET_NICK, &r)) != -E2BIG)
        return usr_fail("a short buffer: %d", err);
    close(fd);
    return NULL;
}

static const char *ck_bad_requests(void)
{
    char buf[256] = {0};
    /* The buffer is larger than any length given with it, so such a row fails for the reason it
       names. Address 16 is not null yet unmapped: it gets past a plain null test and has to be
       caught by the copy itself. The expected errors are exact, so a change in the order of the
       kernel's tests can show up here as a different errno. */
    struct {
        const char *what;
        unsigned cmd;
        const char *dev;
        void *pointer;
        unsigned length;
        int want;
    } rows[] = {
        {"nine spy addresses", WEXT_SET_SPY, RADIO, buf, 9, -E2BIG},
        {"a get without a buffer", WEXT_GET_ESSID, RADIO, NULL, 32, -EFAULT},
        {"a set without a buffer", WEXT_SET_ESSID, RADIO, NULL, 4, -EFAULT},
        {"a name at an unmapped address", WEXT_SET_ESSID, RADIO, (void *)16, 4, -EFAULT},
        {"a set of 34 characters", WEXT_SET_ESSID, RADIO, buf, 34, -EFAULT},
        {"scan results into an unmapped buffer", WEXT_GET_SCAN, RADIO, (void *)16, 4096, -EFAULT},
        {"a threshold of no records", WEXT_SET_THRSPY, RADIO, buf, 0, -EINVAL},
        {"a private text longer than its count", 0x8BE4, RADIO, buf, 33, -E2BIG},
        {"a private get without a buffer", 0x8BE3, RADIO, NULL, 64, -EFAULT},
        {"a name no device has", WEXT_GET_ESSID, "nosuch0", buf, 32, -ENODEV},
        {"a device without wireless handlers", WEXT_GET_ESSID, "lo", buf, 32, -EOPNOTSUPP},
        {"statistics of such a device", WEXT_GET_STATS, "lo", buf, 32, -EOPNOTSUPP},
        {"a command the radio lacks", WEXT_GET_RANGE, RADIO, buf, 200, -EOPNOTSUPP},
        {"a private command the radio lacks", 0x8BF0, RADIO, buf, 0, -EOPNOTSUPP},
    };
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        struct wext_request r = request_for(rows[i].dev);
        r.u.data.pointer = rows[i].pointer;
        r.u.data.length = (unsigned short)rows[i].length;
        int err = wx(rows[i].cmd, &r);
        if (err != rows[i].want)
            return usr_fail("%s: %d, not %d", rows[i].what, err, rows[i].want);
    }
    /* Here the request structure itself is unreadable, not a buffer it points to. errno is
       consulted only after the call has failed. */
    if (ioctl(sock_fd(), WEXT_GET_NAME, (void *)16) == 0 || errno != EFAULT)
        return usr_fail("an unmapped request: errno %d", errno);
    return NULL;
}

static const char *ck_rights(void)
{
    /* The process cannot take its privileges back after this, so later checks that need them, such
       as the spy list, depend on each check running in its own process. */
    if (setuid(65534))
        return usr_fail("setuid: %d", errno);
    char key[16] = "secret";
    struct wext_request r = point(key, 6);
    int err = wx(WEXT_SET_ENCODE, &r);
    if (err != -EPERM)
        return usr_fail("a set without the capability: %d", err);
    /* Reading the keys needs the capability as much as setting them does. The plain get that
       follows must still work, so the refusal belongs to the command and not to the user. */
    r = point(key, 16);
    if ((err = wx(WEXT_GET_ENCODE, &r)) != -EPERM)
        return usr_fail("the keys without the capability: %d", err);
    r = request_for(RADIO);
    if ((err = wx(WEXT_GET_NAME, &r)))
        return usr_fail("a plain get without the capability: %d", err);
    return NULL;
}

static const char *ck_scan_and_stats(void)
{
    char *big = malloc(10000);
    if (!big)
        return usr_fail("no memory");
    /* A nonzero filling, so that bytes the kernel did not write are not mistaken for part of an
       answer. */
    memset(big, 0xee, 10000);
    struct wext_request r = point(big, 10000);
    int err = wx(WEXT_GET_SCAN, &r);
    /* An address event (20 bytes), then the network name as a point (8 + 7). */
    if (err || r.u.data.length != 35)
        return usr_fail("scan results: %d length %u", err, r.u.data.length);
    unsigned char *s = (unsigned char *)big;
    /* In the first event the address follows the 4-byte head: a family halfword, then six bytes at
       offsets 6 to 11, of which the first and last are compared. */
    if (half(s) != 20 || half(s + 2) != WEXT_GET_AP || s[6] != 0x02 || s[11] != 0x55)
        return usr_fail("the access point's event");
    /* The second event begins at offset 20: length, code at 22, text length at 24, text at 28. Its
       15 bytes end at 35, the total length tested above. */
    if (half(s + 20) != 15 || half(s + 22) != WEXT_GET_ESSID || half(s + 24) != 7 || memcmp(s + 28, "testnet", 7))
        return usr_fail("the network name's event");
    free(big);

    struct wext_link_stats st;
    r = point(&st, sizeof(st));
    if ((err = wx(WEXT_GET_STATS, &r)) || r.u.data.length != 32)
        return usr_fail("statistics: %d length %u", err, r.u.data.length);
    if (st.qual.qual != 60 || st.qual.level != 200 || st.qual.noise != 161 ||
        st.qual.updated != (WEXT_QUAL_ALL_UPDATED | WEXT_QUAL_DBM) || st.discard_retries != 3 || st.missed_beacons != 7)
        return usr_fail("the statistics record: %u %u %u %#x", st.qual.qual, st.qual.level, st.qual.noise,
                        st.qual.updated);
    return NULL;
}

static const char *ck_private_commands(void)
{
    struct wext_private_arg args[16];
    /* The length counts descriptions, not bytes. The radio has five, so room for 2 is refused and
       room for 16 comes back as 5. */
    struct wext_request r = point(args, 2);
    int err = wx(WEXT_GET_PRIVATE_DESCR, &r);
    if (err != -E2BIG)
        return usr_fail("descriptions into 2 entries: %d", err);
    r = point(args, 16);
    if ((err = wx(WEXT_GET_PRIVATE_DESCR, &r)) || r.u.data.length != 5)
        return usr_fail("descriptions: %d count %u", err, r.u.data.length);
    /* get_args packs the element type and the largest count into one word, here up to 64
       characters, which is the room given to gettext below. */
    if (args[3].cmd != 0x8BE3 || strcmp(args[3].name, "gettext") ||
        args[3].get_args != (WEXT_PRIV_TYPE_CHAR | 64))
        return usr_fail("the fourth description: %#x %.16s", args[3].cmd, args[3].name);
    char text[64] = "private words";
    r = point(text, 13);
    if ((err = wx(0x8BE4, &r)))
        return usr_fail("settext: %d", err);
    memset(text, '#', sizeof(text));
    r = point(text, 64);
    /* The byte after the 13 characters must still be '#': the kernel copies exactly the text and
       adds no terminator. */
    if ((err = wx(0x8BE3, &r)) || r.u.data.length != 13 || memcmp(text, "private words", 13) || text[13] != '#')
        return usr_fail("gettext: %d length %u", err, r.u.data.length);
    return NULL;
}

static const unsigned char peer[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};

/* Has the radio handle a frame from peer at the given level. The private command takes the six
   address bytes and the level byte directly in the request. */
static int frame(unsigned char level)
{
    struct wext_request r = request_for(RADIO);
    memcpy(r.u.raw, peer, 6);
    r.u.raw[6] = level;
    return wx(0x8BE2, &r);
}

static const char *ck_spy(void)
{
    int fd = link_listener();
    if (fd < 0)
        return usr_fail("link listener: %d", errno);
    struct netif_hwaddr addrs[1];
    memset(addrs, 0, sizeof(addrs));
    memcpy(addrs[0].data, peer, 6);
    /* The 1 is a number of addresses. The family is left at 0 here, yet the list read back at the
       end must show 1. */
    struct wext_request r = point(addrs, 1);
    int err = wx(WEXT_SET_SPY, &r);
    if (err)
        return usr_fail("set spy: %d", err);
    struct wext_spy_threshold thr;
    memset(&thr, 0, sizeof(thr));
    thr.low.level = 50;
    thr.high.level = 60;
    r = point(&thr, 1);
    if ((err = wx(WEXT_SET_THRSPY, &r)))
        return usr_fail("set threshold: %d", err);
    /* 55 inside the band, 45 below it (an event), 55 again, 65 above it (an event). */
    unsigned char levels[] = {55, 45, 55, 65};
    /* sizeof gives the element count because the levels are single bytes. The frames are sent
       before anything is read, so both events wait in the socket's queue. */
    for (size_t i = 0; i < sizeof(levels); i++)
        if ((err = frame(levels[i])))
            return usr_fail("frame: %d", err);
    unsigned char ev[64];
    unsigned char seen[2];
    for (int i = 0; i < 2; i++) {
        int len = next_event(fd, WEXT_GET_THRSPY, ev, sizeof(ev));
        if (len != 8 + (int)sizeof(struct wext_spy_threshold))
            return usr_fail("threshold event %d: length %d", i, len);
        struct wext_spy_threshold t;
        /* The record follows the 8-byte head of the event; copying it out gives an aligned
           structure to compare. */
        memcpy(&t, ev + 8, sizeof(t));
        if (t.addr.family != 1 || memcmp(t.addr.data, peer, 6) || t.low.level != 50 || t.high.level != 60)
            return usr_fail("threshold event %d's record", i);
        seen[i] = t.qual.level;
    }
    /* The order matters as well: the low crossing at 45 came before the high one at 65, and
       neither 55 may appear. */
    if (seen[0] != 45 || seen[1] != 65)
        return usr_fail("events at levels %u and %u", seen[0], seen[1]);
    /* Passing here means waiting until the receive timeout expires, so a good run spends about two
       seconds on this line. */
    if (next_event(fd, WEXT_GET_THRSPY, ev, sizeof(ev)) != -1)
        return usr_fail("a third threshold event");
    /* The list with the last quality seen. */
    unsigned char out[8 * 20];
    /* Room for 8 peers at 20 bytes each, 16 for the address and 4 for the quality. With one peer
       listed, its quality starts at offset 16, and its level must be 65, from the last frame. */
    r = point(out, 8);
    if ((err = wx(WEXT_GET_SPY, &r)) || r.u.data.length != 1)
        return usr_fail("get spy: %d length %u", err, r.u.data.length);
    struct netif_hwaddr a;
    struct wext_quality q;
    memcpy(&a, out, sizeof(a));
    memcpy(&q, out + 16, sizeof(q));
    if (a.family != 1 || memcmp(a.data, peer, 6) || q.level != 65)
        return usr_fail("the spied peer: family %u level %u", a.family, q.level);
    close(fd);
    return NULL;
}

static const struct usr_check checks[] = {
    {"name and mode", ck_name_and_mode},
    {"network name and its event", ck_network_name},
    {"bad requests", ck_bad_requests},
    {"rights", ck_rights},
    {"scan results and statistics", ck_scan_and_stats},
    {"private commands", ck_private_commands},
    {"spy and threshold events", ck_spy},
};

int main(int argc, char **argv)
{
    if (argc == 4 && !strcmp(argv[1], "event")) {
        struct wext_request r = request_for(RADIO);
        /* Base 0 lets the code be given in hex or decimal, 0x8B00 or 35584 alike; the length is
           read as decimal. */
        int args[2] = {(int)strtol(argv[2], NULL, 0), atoi(argv[3])};
        memcpy(&r.u, args, sizeof(args));
        printf("event: %d\n", wx(0x8BE0, &r));
        /* The exit status is 0 even if the ioctl failed, so a caller has to read the printed
           result. */
        return 0;
    }
    return usr_run_and_report(checks, sizeof(checks) / sizeof(checks[0]), "wextck") ? 1 : 0;
}
