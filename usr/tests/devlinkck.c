/* /bin/devlinkck: devlink from user space, on the test image booted with "simeth.devlink"
 * (a simeth pair and its instance "platform/simeth.0" with ports 0 and 1). The controller
 * resolves "devlink" (version 1, group "config"); an instance dump lists simeth.0 and ends;
 * a get with the bus name alone is refused with EINVAL and one of an unknown device with
 * ENODEV; a port dump shows both ports with their devices; the e-switch get answers mode 0.
 * Ends with "devlinkck: all N checks passed" or lists each failure. */
#define _GNU_SOURCE
#include "usrlib.h"
#include <varnu/devlink.h>
#include <varnu/genetlink.h>
#include <varnu/netlink.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* Holds one netlink conversation after another on a single socket and counts the outcomes. main
   builds each request with send_req, takes the answer with read_dump, ack_error or a plain recv,
   and passes the verdict to check. All readers fill the same buffer, so a message and pointers
   into it last only until the next recv. The family id found in the first exchange is the message
   type of the later requests, so the run stops early without it. Replies are not matched by
   sequence number: each answer has to be consumed before the next request is sent. */
static int checks, failures;
static char buf[16384];

/* A failure is only counted, so later checks still run. The errno shown is whatever the last
   failing call left; it says nothing about a check that failed on the contents of a reply. */
static void check(int ok, const char *what)
{
    checks++;
    if (!ok) {
        failures++;
        printf("devlinkck: FAIL %s (errno %d)\n", what, errno);
    }
}

static void put_str(char *msg, unsigned *len, unsigned short type, const char *s)
{
    /* The length includes the terminating NUL, so "simeth.0" is sent as 9 bytes. */
    usr_nla_put(msg, len, type, s, (unsigned short)(strlen(s) + 1));
}

/* A request of family `type`, command `cmd`, with the handle when bus or dev is given. */
static int send_req(int fd, unsigned short type, unsigned short flags, unsigned char cmd, const char *bus,
                    const char *dev, const char *ctrl_name, unsigned seq)
{
    char msg[256];
    /* Header fields that are not assigned below go out as zero. */
    memset(msg, 0, sizeof(msg));
    struct nl_msghdr *h = (struct nl_msghdr *)msg;
    struct genl_msghdr *g = (struct genl_msghdr *)NLMSG_DATA(h);
    unsigned len = NLMSG_HDRLEN + GENL_HDRLEN;
    g->cmd = cmd;
    g->version = 1;
    if (ctrl_name)
        put_str(msg, &len, GENL_CTRL_ATTR_NAME, ctrl_name);
    /* Bus and device are added independently, which lets main send half a handle on purpose. */
    if (bus)
        put_str(msg, &len, DL_ATTR_BUS_NAME, bus);
    if (dev)
        put_str(msg, &len, DL_ATTR_DEV_NAME, dev);
    /* The total length is known only once the last attribute is in place. */
    h->nlmsg_len = len;
    h->nlmsg_type = type;
    h->nlmsg_flags = (unsigned short)(NLM_F_REQUEST | flags);
    h->nlmsg_seq = seq;
    /* Port id 0 addresses the kernel. */
    struct nl_address to = {AF_NETLINK, 0, 0, 0};
    return (int)sendto(fd, msg, len, 0, (struct sockaddr *)&to, sizeof(to));
}

/* Reads a dump to its end, calling `each` for every data message; the number of them, or -1
 * when the dump did not end. */
static int read_dump(int fd, unsigned short type, void (*each)(const struct nl_msghdr *m))
{
    int count = 0;
    /* A dump may span several datagrams; the cap ends the loop if messages keep coming without an
       end marker. */
    for (int parts = 0; parts < 64; parts++) {
        int n = (int)recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            return -1;
        int left = n;
        for (struct nl_msghdr *m = (struct nl_msghdr *)buf; NLMSG_OK(m, left); m = NLMSG_NEXT(m, left)) {
            if (m->nlmsg_type == NLMSG_DONE)
                return count;
            /* Only family messages flagged as part of a multi-part reply count; the end marker
               itself is not in the number returned. */
            if (m->nlmsg_type == type && (m->nlmsg_flags & NLM_F_MULTI)) {
                count++;
                if (each)
                    each(m);
            }
        }
    }
    return -1;
}

/* Gives 0 for a plain acknowledgement, a negative errno such as -EINVAL for a refusal, and 1 when
   no acknowledgement was read, a value that matches neither. */
static int ack_error(int fd)
{
    int n = (int)recv(fd, buf, sizeof(buf), 0);
    struct nl_msghdr *h = (struct nl_msghdr *)buf;
    if (n <= 0 || h->nlmsg_type != NLMSG_ERROR)
        return 1;
    return ((struct nl_msgerr *)NLMSG_DATA(h))->error;
}

/* The callbacks receive nothing but the message, so their tallies are kept here for main. */
static int simeth_seen, ports_seen, ports_with_device;

static void each_instance(const struct nl_msghdr *m)
{
    unsigned len;
    const char *bus = usr_nla_find(m, GENL_HDRLEN, DL_ATTR_BUS_NAME, &len);
    const char *dev = usr_nla_find(m, GENL_HDRLEN, DL_ATTR_DEV_NAME, &len);
    if (bus && dev && !strcmp(bus, "platform") && !strcmp(dev, "simeth.0") &&
        ((const struct genl_msghdr *)NLMSG_DATA(m))->cmd == DL_CMD_INSTANCE_NEW)
        simeth_seen++;
}

static void each_port(const struct nl_msghdr *m)
{
    unsigned len;
    const char *dev = usr_nla_find(m, GENL_HDRLEN, DL_ATTR_DEV_NAME, &len);
    /* Ports of other instances are passed over, which is why main can ask for exactly two here but
       only "at least two" from read_dump. */
    if (!dev || strcmp(dev, "simeth.0"))
        return;
    ports_seen++;
    const unsigned short *type = usr_nla_find(m, GENL_HDRLEN, DL_ATTR_PORT_TYPE, &len);
    const char *name = usr_nla_find(m, GENL_HDRLEN, DL_ATTR_PORT_NETDEV_NAME, &len);
    if (type && *type == DL_PORT_TYPE_ETH && name && !strncmp(name, "sim", 3))
        ports_with_device++;
}

int main(void)
{
    int fd = socket(AF_NETLINK, SOCK_RAW, NL_PROTO_GENERIC);
    struct nl_address me = {AF_NETLINK, 0, 0, 0};
    check(fd >= 0 && bind(fd, (struct sockaddr *)&me, sizeof(me)) == 0, "a generic-netlink socket");

    unsigned short family = 0;
    check(send_req(fd, GENL_CTRL_ID, 0, GENL_CTRL_GET_FAMILY, NULL, NULL, DL_GENL_NAME, 1) > 0,
          "asking the controller for devlink");
    int n = (int)recv(fd, buf, sizeof(buf), 0);
    struct nl_msghdr *h = (struct nl_msghdr *)buf;
    check(n > 0 && NLMSG_OK(h, n) && h->nlmsg_type == GENL_CTRL_ID, "the controller resolves devlink");
    /* check does not stop the run, so the condition is tested again before attributes are read
       from the reply. */
    if (n > 0 && NLMSG_OK(h, n) && h->nlmsg_type == GENL_CTRL_ID) {
        unsigned len = 0;
        const unsigned short *id = usr_nla_find(h, GENL_HDRLEN, GENL_CTRL_ATTR_ID, &len);
        check(id && len == 2 && *id > GENL_CTRL_ID, "devlink has an id of its own");
        if (id)
            family = *id;
        const unsigned *version = usr_nla_find(h, GENL_HDRLEN, GENL_CTRL_ATTR_VERSION, &len);
        check(version && *version == DL_GENL_VERSION, "devlink's version is 1");
        const unsigned *maxattr = usr_nla_find(h, GENL_HDRLEN, GENL_CTRL_ATTR_MAXATTR, &len);
        check(maxattr && *maxattr == DL_ATTR_MAX, "devlink's highest attribute is 137");
        const char *groups = usr_nla_find(h, GENL_HDRLEN, GENL_CTRL_ATTR_GROUPS, &len);
        /* The groups attribute is nested; instead of walking it, its raw bytes are searched for
           the name. Seven bytes are the six letters and the NUL, so a longer name such as
           "config2" does not match. */
        check(groups && memmem(groups, len, "config", 7) != NULL, "devlink's group config");
    }
    if (!family) {
        printf("devlinkck: %d of %d checks failed\n", failures, checks);
        return 1;
    }

    check(send_req(fd, family, NLM_F_DUMP, DL_CMD_INSTANCE_GET, NULL, NULL, NULL, 2) > 0, "an instance dump");
    check(read_dump(fd, family, each_instance) >= 1, "the instance dump ends");
    /* The dump may list other instances as well; only this one must appear exactly once. */
    check(simeth_seen == 1, "the dump lists platform/simeth.0 once");

    check(send_req(fd, family, NLM_F_ACK, DL_CMD_INSTANCE_GET, "platform", NULL, NULL, 3) > 0 &&
              ack_error(fd) == -EINVAL,
          "a get with the bus name alone is refused with EINVAL");
    check(send_req(fd, family, NLM_F_ACK, DL_CMD_INSTANCE_GET, "platform", "simeth.9", NULL, 4) > 0 &&
              ack_error(fd) == -ENODEV,
          "a get of an unknown device is refused with ENODEV");

    check(send_req(fd, family, NLM_F_DUMP, DL_CMD_PORT_GET, NULL, NULL, NULL, 5) > 0, "a port dump");
    check(read_dump(fd, family, each_port) >= 2, "the port dump ends");
    check(ports_seen == 2 && ports_with_device == 2, "simeth.0 has two Ethernet ports with their devices");

    /* No acknowledgement is requested, so a single recv takes the whole answer. */
    check(send_req(fd, family, 0, DL_CMD_ESWITCH_GET, "platform", "simeth.0", NULL, 6) > 0, "an e-switch get");
    n = (int)recv(fd, buf, sizeof(buf), 0);
    unsigned len = 0;
    /* h still points at the start of buf and therefore sees the new reply. An error reply has
       another type and leaves mode NULL, which fails the check. */
    const unsigned short *mode =
        n > 0 && h->nlmsg_type == family ? usr_nla_find(h, GENL_HDRLEN, DL_ATTR_ESWITCH_MODE, &len) : NULL;
    check(mode && len == 2 && *mode == 0, "the e-switch is in mode 0");
    close(fd);

    if (failures) {
        printf("devlinkck: %d of %d checks failed\n", failures, checks);
        return 1;
    }
    printf("devlinkck: all %d checks passed\n", checks);
    return 0;
}
