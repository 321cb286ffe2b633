/* /bin/nlck: netlink from user space. A generic-netlink socket resolves the controller
 * "nlctrl" by name and finds its id (16), version and "notify" group; an unknown family
 * is refused with ENOENT in an acknowledgement; automatic ports and getsockname; a dump of
 * the families ends with NLMSG_DONE; /proc/net/netlink has its header and a line for an
 * open socket; a uevent reaches a listener of group 1; a message queue's thread notification arrives on a netlink socket, and goes when a descriptor of the queue closes; a receiver's filter drops messages and the group comes as a control message. Ends with "nlck: all N checks passed" or lists each failure. */
#define _GNU_SOURCE
#include "usrlib.h"
#include <varnu/genetlink.h>
#include <varnu/filter.h>
#include <varnu/netlink.h>

#include <errno.h>
#include <fcntl.h>
#include <mqueue.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

static int checks, failures;

static void check(int ok, const char *what)
{
    checks++;
    if (!ok) {
        failures++;
        printf("nlck: FAIL %s (errno %d)\n", what, errno);
    }
}

static int genl_socket(void)
{
    int fd = socket(AF_NETLINK, SOCK_RAW, NL_PROTO_GENERIC);
    struct nl_address a = {AF_NETLINK, 0, 0, 0};
    if (fd >= 0 && bind(fd, (struct sockaddr *)&a, sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Sends a controller request (GETFAMILY) with the given flags and an optional name. */
static int send_ctrl(int fd, unsigned short flags, const char *name, unsigned seq)
{
    char buf[256];
    memset(buf, 0, sizeof(buf));
    struct nl_msghdr *h = (struct nl_msghdr *)buf;
    struct genl_msghdr *g = (struct genl_msghdr *)NLMSG_DATA(h);
    unsigned len = NLMSG_HDRLEN + GENL_HDRLEN;
    g->cmd = GENL_CTRL_GET_FAMILY;
    g->version = 1;
    if (name)
        usr_nla_put(buf, &len, GENL_CTRL_ATTR_NAME, name, (unsigned short)(strlen(name) + 1));
    h->nlmsg_len = len;
    h->nlmsg_type = GENL_CTRL_ID;
    h->nlmsg_flags = (unsigned short)(NLM_F_REQUEST | flags);
    h->nlmsg_seq = seq;
    struct nl_address to = {AF_NETLINK, 0, 0, 0};
    return (int)sendto(fd, buf, len, 0, (struct sockaddr *)&to, sizeof(to));
}

static void check_resolve(void)
{
    int fd = genl_socket();
    check(fd >= 0, "a generic-netlink socket");
    if (fd < 0)
        return;
    struct nl_address me;
    socklen_t mlen = sizeof(me);
    check(getsockname(fd, (struct sockaddr *)&me, &mlen) == 0 && mlen == 12 && me.nl_family == AF_NETLINK &&
              me.nl_portid == (unsigned)getpid(),
          "the first socket's port is the process id");

    check(send_ctrl(fd, 0, "nlctrl", 7) > 0, "sending GETFAMILY nlctrl");
    static char buf[8192];
    int n = (int)recv(fd, buf, sizeof(buf), 0);
    struct nl_msghdr *h = (struct nl_msghdr *)buf;
    check(n > 0 && NLMSG_OK(h, n) && h->nlmsg_type == GENL_CTRL_ID && h->nlmsg_seq == 7 &&
              h->nlmsg_pid == me.nl_portid,
          "the controller's answer");
    if (n > 0 && NLMSG_OK(h, n) && h->nlmsg_type == GENL_CTRL_ID) {
        unsigned len = 0;
        const unsigned short *id = usr_nla_find(h, GENL_HDRLEN, GENL_CTRL_ATTR_ID, &len);
        check(id && len == 2 && *id == GENL_CTRL_ID, "nlctrl's id is 16");
        const char *name = usr_nla_find(h, GENL_HDRLEN, GENL_CTRL_ATTR_NAME, &len);
        check(name && !strcmp(name, "nlctrl"), "the answer names nlctrl");
        const unsigned *version = usr_nla_find(h, GENL_HDRLEN, GENL_CTRL_ATTR_VERSION, &len);
        check(version && *version == GENL_CTRL_VERSION, "nlctrl's version is 2");
        const char *groups = usr_nla_find(h, GENL_HDRLEN, GENL_CTRL_ATTR_GROUPS, &len);
        check(groups && len > 0 && memmem(groups, len, "notify", 7) != NULL, "nlctrl's group notify");
    }

    check(send_ctrl(fd, 0, "no_such_family", 8) > 0, "sending GETFAMILY for an unknown name");
    n = (int)recv(fd, buf, sizeof(buf), 0);
    struct nl_msgerr *e = (struct nl_msgerr *)NLMSG_DATA(h);
    check(n > 0 && h->nlmsg_type == NLMSG_ERROR && e->error == -ENOENT && e->msg.nlmsg_seq == 8,
          "an unknown family is refused with ENOENT");

    check(send_ctrl(fd, NLM_F_DUMP, NULL, 9) > 0, "sending a family dump");
    int families = 0, done = 0;
    for (int parts = 0; parts < 64 && !done; parts++) {
        n = (int)recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            break;
        int left = n;
        for (struct nl_msghdr *m = (struct nl_msghdr *)buf; NLMSG_OK(m, left); m = NLMSG_NEXT(m, left)) {
            if (m->nlmsg_type == NLMSG_DONE) {
                done = 1;
                break;
            }
            if (m->nlmsg_type == GENL_CTRL_ID && (m->nlmsg_flags & NLM_F_MULTI))
                families++;
        }
    }
    check(done && families >= 1, "the family dump ends with NLMSG_DONE");
    close(fd);
}

static void check_second_port_and_proc(void)
{
    int a = genl_socket(), b = genl_socket();
    struct nl_address na, nb;
    socklen_t la = sizeof(na), lb = sizeof(nb);
    check(a >= 0 && b >= 0 && getsockname(a, (struct sockaddr *)&na, &la) == 0 &&
              getsockname(b, (struct sockaddr *)&nb, &lb) == 0 && (int)nb.nl_portid <= -4097,
          "a second socket gets a negative port");

    FILE *f = fopen("/proc/net/netlink", "r");
    check(f != NULL, "/proc/net/netlink opens");
    if (f) {
        char line[256];
        check(fgets(line, sizeof(line), f) != NULL &&
                  !strcmp(line, "sk               Eth Pid        Groups   Rmem     Wmem     Dump  Locks    Drops    "
                                "Inode\n"),
              "/proc/net/netlink's header");
        char want[32];
        snprintf(want, sizeof(want), " 16  %-10u ", nb.nl_portid);
        int found = 0;
        while (fgets(line, sizeof(line), f))
            if (strstr(line, want))
                found = 1;
        check(found, "/proc/net/netlink lists the second socket");
        fclose(f);
    }
    if (a >= 0)
        close(a);
    if (b >= 0)
        close(b);
}

/* A message queue's thread notification: the cookie arrives on the netlink socket named by
 * the notification, its last byte 1 (woken up) once a message makes the queue non-empty,
 * 2 (removed) when the registration goes. */
static void check_mq_notify(void)
{
    int fd = genl_socket();
    mq_unlink("/nlck");
    mqd_t q = mq_open("/nlck", O_CREAT | O_RDWR, 0600, NULL);
    check(fd >= 0 && q >= 0, "a netlink socket and a queue");
    if (fd < 0 || q < 0)
        return;
    char cookie[32];
    memset(cookie, 'c', sizeof(cookie));
    struct sigevent ev;
    memset(&ev, 0, sizeof(ev));
    ev.sigev_notify = SIGEV_THREAD;
    ev.sigev_signo = fd;
    ev.sigev_value.sival_ptr = cookie;
    check(syscall(SYS_mq_notify, q, &ev) == 0, "a thread notification through the socket");
    char buf[64];
    check(recv(fd, buf, sizeof(buf), MSG_DONTWAIT) < 0 && errno == EAGAIN, "nothing before a message");
    check(mq_send(q, "x", 1, 0) == 0, "a message to the queue");
    int n = (int)recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    check(n == 32 && buf[31] == 1 && !memcmp(buf, cookie, 31), "the woken-up cookie arrives");
    check(syscall(SYS_mq_notify, q, &ev) == 0, "a second registration");
    check(syscall(SYS_mq_notify, q, NULL) == 0, "its removal");
    n = (int)recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    check(n == 32 && buf[31] == 2, "the removed cookie arrives");
    /* A descriptor that is no socket is refused. */
    ev.sigev_signo = q;
    check(syscall(SYS_mq_notify, q, &ev) < 0 && errno == ENOTSOCK, "a queue is no socket");
    ev.sigev_signo = fd;
    check(syscall(SYS_mq_notify, q, &ev) == 0 && syscall(SYS_mq_notify, q, &ev) < 0 && errno == EBUSY,
          "a second registration while one stands");
    /* Closing a descriptor of the queue ends the owner's registration: the removed cookie. */
    mqd_t q2 = mq_open("/nlck", O_RDWR);
    check(q2 >= 0 && mq_close(q2) == 0, "another descriptor closed");
    n = (int)recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    check(n == 32 && buf[31] == 2, "closing a descriptor removes the registration");
    /* A registration outlives its socket's descriptor: the notification goes nowhere, and
     * the queue can be registered again. */
    char text[8192];
    check(mq_receive(q, text, sizeof(text), NULL) == 1, "the queue emptied");
    int gone = genl_socket();
    ev.sigev_signo = gone;
    check(gone >= 0 && syscall(SYS_mq_notify, q, &ev) == 0 && close(gone) == 0, "a socket registered, then closed");
    check(mq_send(q, "y", 1, 0) == 0, "a message after the socket closed");
    ev.sigev_signo = fd;
    check(syscall(SYS_mq_notify, q, &ev) == 0 && syscall(SYS_mq_notify, q, NULL) == 0,
          "the notification ended the registration");
    mq_close(q);
    mq_unlink("/nlck");
    close(fd);
}

/* Two user-socket protocol sockets: the receiver's attached filter drops a message whose
 * first byte is not 7 (the send still succeeds), and NLO_GROUP_INFO reports the group of a
 * group message as a control message at level 270. */
static void check_filter_and_group_info(void)
{
    int a = socket(AF_NETLINK, SOCK_RAW, NL_PROTO_USERSOCK);
    int b = socket(AF_NETLINK, SOCK_RAW, NL_PROTO_USERSOCK);
    struct nl_address aa = {AF_NETLINK, 0, 0, 0x2}, ba = {AF_NETLINK, 0, 0, 0};
    check(a >= 0 && b >= 0 && bind(a, (struct sockaddr *)&aa, sizeof(aa)) == 0 &&
              bind(b, (struct sockaddr *)&ba, sizeof(ba)) == 0,
          "two user-socket sockets");
    socklen_t len = sizeof(aa);
    check(getsockname(a, (struct sockaddr *)&aa, &len) == 0, "the receiver's port");
    struct classic_insn prog[] = {{CL_LD_B_ABS, 0, 0, 0}, {CL_JEQ_K, 0, 1, 7}, {CL_RET_K, 0, 0, 0xffff}, {CL_RET_K, 0, 0, 0}};
    struct classic_prog_desc d = {4, prog};
    check(setsockopt(a, SOL_SOCKET, SO_ATTACH_FILTER, &d, sizeof(d)) == 0, "a filter on a netlink socket");
    struct nl_address to = {AF_NETLINK, 0, aa.nl_portid, 0};
    char msg[16], buf[64];
    memset(msg, 1, sizeof(msg));
    check(sendto(b, msg, sizeof(msg), 0, (struct sockaddr *)&to, sizeof(to)) == sizeof(msg), "a refused send succeeds");
    check(recv(a, buf, sizeof(buf), MSG_DONTWAIT) < 0 && errno == EAGAIN, "the filter dropped it");
    memset(msg, 7, sizeof(msg));
    check(sendto(b, msg, sizeof(msg), 0, (struct sockaddr *)&to, sizeof(to)) == sizeof(msg), "an accepted send");
    check(recv(a, buf, sizeof(buf), MSG_DONTWAIT) == sizeof(msg), "the filter let it through");

    int on = 1;
    check(setsockopt(a, NL_SOCKET_LEVEL, NLO_GROUP_INFO, &on, sizeof(on)) == 0, "group info asked for");
    struct nl_address grp = {AF_NETLINK, 0, aa.nl_portid, 0x2};
    sendto(b, msg, sizeof(msg), 0, (struct sockaddr *)&grp, sizeof(grp));
    /* The group copy arrives first, then the unicast one to the same port. */
    union {
        struct cmsghdr h;
        char room[64];
    } ctl;
    struct iovec iov = {buf, sizeof(buf)};
    struct msghdr mh;
    memset(&mh, 0, sizeof(mh));
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = &ctl;
    mh.msg_controllen = sizeof(ctl);
    int n = (int)recvmsg(a, &mh, MSG_DONTWAIT);
    struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
    unsigned group = 0;
    if (c && c->cmsg_level == NL_SOCKET_LEVEL && c->cmsg_type == NL_CMSG_GROUP)
        memcpy(&group, CMSG_DATA(c), sizeof(group));
    check(n == sizeof(msg) && group == 2, "the group arrives as a control message");
    close(a);
    close(b);
}

/* A synthetic uevent of "lo" reaches a socket of the kobject-uevent protocol in group 1:
 * "change@" and the device's path, its variables after the header's NUL. */
static void check_uevent(void)
{
    int fd = socket(AF_NETLINK, SOCK_DGRAM, NL_PROTO_KOBJECT_UEVENT);
    struct nl_address a = {AF_NETLINK, 0, 0, 1};
    check(fd >= 0 && bind(fd, (struct sockaddr *)&a, sizeof(a)) == 0, "a uevent socket in group 1");
    if (fd < 0)
        return;
    FILE *f = fopen("/sys/class/net/lo/uevent", "w");
    check(f != NULL && fputs("change", f) >= 0 && fclose(f) == 0, "a synthetic change event for lo");
    static char buf[4096];
    int n = (int)recv(fd, buf, sizeof(buf) - 1, MSG_DONTWAIT);
    int subsystem = 0, seqnum = 0;
    if (n > 0) {
        buf[n] = 0;
        for (int at = (int)strlen(buf) + 1; at < n; at += (int)strlen(buf + at) + 1) {
            subsystem |= !strcmp(buf + at, "SUBSYSTEM=net");
            seqnum |= !strncmp(buf + at, "SEQNUM=", 7);
        }
    }
    check(n > 0 && !strncmp(buf, "change@/devices/virtual/net/lo", 30) && subsystem && seqnum,
          "the event's datagram arrives");
    close(fd);
}

int main(void)
{
    check_uevent();
    check_resolve();
    check_second_port_and_proc();
    check_mq_notify();
    check_filter_and_group_info();
    if (failures) {
        printf("nlck: %d of %d checks failed\n", failures, checks);
        return 1;
    }
    printf("nlck: all %d checks passed\n", checks);
    return 0;
}
