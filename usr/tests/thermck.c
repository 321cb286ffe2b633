/* /bin/thermck: listens on the thermal class's event family, on the test image booted with
 * "thermal_test.events" (the zone "ktest-events", a hot trip at 70000, its temperature set
 * through /sys/kernel/debug/thermal_test/temp). The controller resolves "thermal_event"
 * (version 1, highest attribute 1, group "thermal_mc_grp"); after joining the group, a
 * temperature below the trip sends nothing, and one above it sends one message of the
 * family: command 1, version 1, one attribute of type 1 whose 8 bytes name the zone (its id)
 * and the event (2, the hot trip's type). Prints the message's fields and ends with
 * "thermck: all N checks passed" or lists each failure. */
#define _GNU_SOURCE
#include "usrlib.h"
#include <varnu/genetlink.h>
#include <varnu/netlink.h>
#include <varnu/thermal.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

/* Runs one straight sequence in main: find the zone, resolve the family over a generic-netlink
   socket, join its group, then write temperatures and look at what arrives. A failed check is
   counted and printed but does not stop the run, so later steps guard against values an earlier
   one did not obtain. The controller's reply and the event land in the same static buffer, so the
   family and group ids are copied out before the next receive. The group must be joined before the
   trip is crossed, since multicast messages reach only current members. */
static int checks, failures;
static char buf[4096];

/* The errno printed is whatever the last failing call left, so it tells something only for checks
   on a call's result. */
static void check(int ok, const char *what)
{
    checks++;
    if (!ok) {
        failures++;
        printf("thermck: FAIL %s (errno %d)\n", what, errno);
    }
}

/* The id of the zone whose type is `type`, from /sys/class/thermal; -1 when none. */
static int zone_id(const char *type)
{
    DIR *d = opendir("/sys/class/thermal");
    if (!d)
        return -1;
    int id = -1;
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        /* Other entries, including "." and "..", are skipped; 12 is the length of "thermal_zone". */
        if (strncmp(e->d_name, "thermal_zone", 12))
            continue;
        char path[128], text[64];
        snprintf(path, sizeof(path), "/sys/class/thermal/%s/type", e->d_name);
        long n = usr_read_text(path, text, sizeof(text));
        /* The newline must go before the exact comparison below, and n > 0 keeps the index from
           falling before the array. */
        if (n > 0 && text[n - 1] == '\n')
            text[n - 1] = 0;
        /* The digits after the prefix are the id: "thermal_zone3" gives 3. With several zones of
           the same type, the last one read wins. */
        if (n > 0 && !strcmp(text, type))
            id = atoi(e->d_name + 12);
    }
    closedir(d);
    return id;
}

static int set_temperature(const char *text)
{
    int fd = open("/sys/kernel/debug/thermal_test/temp", O_WRONLY);
    if (fd < 0)
        return -1;
    int n = (int)write(fd, text, strlen(text));
    close(fd);
    /* A short write counts as a failure too. */
    return n == (int)strlen(text) ? 0 : -1;
}

/* The group id of `name` in the controller's group nest, 0 when it is not there. */
static unsigned group_of(const char *nest, unsigned len, const char *name)
{
    /* Two nested walks: the outer attributes are one per group, the inner ones hold that group's
       name and id. Each starts with two 16-bit values, a length that includes this 4-byte header
       and then the type. */
    unsigned at = 0;
    while (at + 4 <= len) {
        const unsigned short *grp = (const unsigned short *)(nest + at);
        unsigned glen = grp[0];
        /* A length of 0 would leave the walk on the same spot forever, and one past the end would
           read outside the nest. */
        if (glen < 4 || at + glen > len)
            break;
        const char *gname = NULL;
        unsigned gid = 0;
        for (unsigned in = 4; in + 4 <= glen;) {
            const unsigned short *a = (const unsigned short *)(nest + at + in);
            if (a[0] < 4 || in + a[0] > glen)
                break;
            if (a[1] == GENL_CTRL_GROUP_NAME)
                gname = (const char *)(a + 2);
            if (a[1] == GENL_CTRL_GROUP_ID && a[0] >= 8)
                memcpy(&gid, a + 2, 4);
            in += (a[0] + 3u) & ~3u;
        }
        /* Compared only after the whole group is walked, so name and id may come in either order. */
        if (gname && !strcmp(gname, name))
            return gid;
        /* Lengths leave out the padding, so the step rounds up to 4: a length of 19 moves on by
           20. */
        at += (glen + 3u) & ~3u;
    }
    return 0;
}

int main(void)
{
    mkdir("/sys", 0755);
    if (access("/sys/class", F_OK))
        mount("sysfs", "/sys", "sysfs", 0, NULL);
    /* This mount point lies inside sysfs, so /sys has to be mounted first. */
    if (access("/sys/kernel/debug/thermal_test", F_OK))
        mount("debugfs", "/sys/kernel/debug", "debugfs", 0, NULL);
    int zone = zone_id("ktest-events");
    check(zone >= 0, "the zone ktest-events in /sys/class/thermal");
    /* Starts the zone below its trip, so that the later 75000 is a crossing. */
    check(set_temperature("30000") == 0, "a temperature below the trip before listening");

    int fd = socket(AF_NETLINK, SOCK_RAW, NL_PROTO_GENERIC);
    struct nl_address me = {AF_NETLINK, 0, 0, 0};
    check(fd >= 0 && bind(fd, (struct sockaddr *)&me, sizeof(me)) == 0, "a generic-netlink socket");
    /* Without a limit, a message that never comes would hang the test; with it, the receive fails
       after two seconds. */
    struct timeval limit = {2, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));

    char msg[128];
    memset(msg, 0, sizeof(msg));
    struct nl_msghdr *q = (struct nl_msghdr *)msg;
    struct genl_msghdr *g = (struct genl_msghdr *)NLMSG_DATA(q);
    unsigned len = NLMSG_HDRLEN + GENL_HDRLEN;
    g->cmd = GENL_CTRL_GET_FAMILY;
    g->version = 1;
    usr_nla_put(msg, &len, GENL_CTRL_ATTR_NAME, THERMAL_EVENT_FAMILY_NAME, sizeof(THERMAL_EVENT_FAMILY_NAME));
    /* Set after the attribute is added, because the length must cover it as well as both headers. */
    q->nlmsg_len = len;
    q->nlmsg_type = GENL_CTRL_ID;
    q->nlmsg_flags = NLM_F_REQUEST;
    q->nlmsg_seq = 1;
    struct nl_address to = {AF_NETLINK, 0, 0, 0};
    check(sendto(fd, msg, len, 0, (struct sockaddr *)&to, sizeof(to)) == (ssize_t)len, "asking for thermal_event");
    int n = (int)recv(fd, buf, sizeof(buf), 0);
    struct nl_msghdr *h = (struct nl_msghdr *)buf;
    unsigned short family = 0;
    unsigned group = 0;
    /* An error reply carries another type, so it is not searched for family attributes. */
    check(n > 0 && NLMSG_OK(h, n) && h->nlmsg_type == GENL_CTRL_ID, "the controller resolves thermal_event");
    if (n > 0 && NLMSG_OK(h, n) && h->nlmsg_type == GENL_CTRL_ID) {
        unsigned alen = 0;
        const unsigned short *id = usr_nla_find(h, GENL_HDRLEN, GENL_CTRL_ATTR_ID, &alen);
        if (id && alen == 2)
            family = *id;
        const unsigned *version = usr_nla_find(h, GENL_HDRLEN, GENL_CTRL_ATTR_VERSION, &alen);
        check(version && *version == THERMAL_EVENT_FAMILY_VERSION, "the family's version is 1");
        const unsigned *maxattr = usr_nla_find(h, GENL_HDRLEN, GENL_CTRL_ATTR_MAXATTR, &alen);
        check(maxattr && *maxattr == THERMAL_EVENT_ATTR_MAX, "the family's highest attribute is 1");
        const char *groups = usr_nla_find(h, GENL_HDRLEN, GENL_CTRL_ATTR_GROUPS, &alen);
        if (groups)
            group = group_of(groups, alen, THERMAL_EVENT_GROUP_NAME);
    }
    check(family > GENL_CTRL_ID, "thermal_event has an id of its own");
    check(group != 0, "thermal_event's group thermal_mc_grp");
    /* Group 0 means the lookup failed, and the join is then not attempted. */
    check(group && setsockopt(fd, NL_SOCKET_LEVEL, NLO_JOIN_GROUP, &group, sizeof(group)) == 0, "joining the group");

    /* Still below the trip: the update sends nothing. */
    check(set_temperature("40000") == 0, "an update below the trip");
    errno = 0;
    /* Does not wait out the two seconds, as silence is the expected result here. */
    n = (int)recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    check(n < 0 && errno == EAGAIN, "no message below the trip");

    check(set_temperature("75000") == 0, "crossing the hot trip");
    n = (int)recv(fd, buf, sizeof(buf), 0);
    /* 16 bytes of netlink header, 4 of generic header, 4 of attribute header and 8 of payload make
       32. */
    check(n == 32 && NLMSG_OK(h, n), "one message of 32 bytes");
    if (n >= 32 && NLMSG_OK(h, n)) {
        struct genl_msghdr *eg = (struct genl_msghdr *)NLMSG_DATA(h);
        const unsigned short *attr = (const unsigned short *)(buf + NLMSG_HDRLEN + GENL_HDRLEN);
        struct thermal_event_payload p;
        memcpy(&p, attr + 2, sizeof(p));
        printf("thermck: type %u cmd %u version %u attr %u len %u origin %u event %u\n", h->nlmsg_type, eg->cmd,
               eg->version, attr[1], attr[0], p.origin, p.event);
        check(h->nlmsg_type == family, "the message is the family's");
        check(eg->cmd == THERMAL_EVENT_CMD_EVENT && eg->version == THERMAL_EVENT_FAMILY_VERSION,
              "command 1, version 1");
        check(attr[1] == THERMAL_EVENT_ATTR_EVENT && attr[0] == 4 + sizeof(p), "one event attribute of 8 bytes");
        /* The test on zone keeps a failed lookup's -1 from being compared as a large unsigned id. */
        check(zone >= 0 && p.origin == (unsigned)zone, "the origin is the zone's id");
        check(p.event == 2, "the event is the hot trip's type");
    }
    close(fd);

    if (failures) {
        printf("thermck: %d of %d checks failed\n", failures, checks);
        return 1;
    }
    printf("thermck: all %d checks passed\n", checks);
    return 0;
}
