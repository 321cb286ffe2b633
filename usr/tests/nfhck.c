/* /bin/nfhck: netfilter hooks from user space, through the test image's "nftest" hooks (placed
 * and read through a socket-option range of IPv4 sockets, tests/kernel/net/nf_testhook.h) and
 * UDP datagrams over lo. A counting hook at local in sees each datagram delivered; a dropping
 * hook at local out makes the send fail with EPERM and nothing arrive; hooks at one point run
 * in priority order, so that a counting hook behind the drop sees nothing until it is moved in
 * front; a hook that logs reaches the logger bound through net/netfilter/nf_log/2 (and listed
 * in /proc/net/netfilter/nf_log) and no logger while none is bound; an option of no range is
 * ENOPROTOOPT; a hook placed in another namespace sees that namespace's traffic only. Prints
 * "nfhck: all N checks passed" or each failure. */
#define _GNU_SOURCE
#include "usrlib.h"
#include <varnu/netfilter.h>

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

/* The layouts of tests/kernel/net/nf_testhook.h. */
#define NFTEST_SO_HOOK 0x4e54
#define NFTEST_SO_COUNTS 0x4e54
#define NFTEST_SLOTS 4
#define NFTEST_REMOVE 0xffffffffu
struct nftest_hook_req {
    unsigned slot, hooknum;
    int priority;
    unsigned verdict, protocol, log;
};
struct nftest_counts {
    unsigned seen[NFTEST_SLOTS];
    unsigned logged;
};

static int checks, failures;

static void check(int ok, const char *what)
{
    checks++;
    if (!ok) {
        failures++;
        printf("nfhck: FAIL %s (errno %d)\n", what, errno);
    }
}

static int ctl; /* the socket the hooks are placed through */
static int rx, tx;
static struct sockaddr_in to;

static int place(unsigned slot, unsigned hooknum, int priority, unsigned verdict, unsigned log)
{
    struct nftest_hook_req r = {slot, hooknum, priority, verdict, IPPROTO_UDP, log};
    return setsockopt(ctl, IPPROTO_IP, NFTEST_SO_HOOK, &r, sizeof(r)) ? -errno : 0;
}

static struct nftest_counts counts(void)
{
    struct nftest_counts c;
    memset(&c, 0xff, sizeof(c));
    socklen_t len = sizeof(c);
    if (getsockopt(ctl, IPPROTO_IP, NFTEST_SO_COUNTS, &c, &len) || len != sizeof(c))
        printf("nfhck: counts: errno %d len %u\n", errno, (unsigned)len);
    return c;
}

/* Sends one datagram: 0, or the send's -errno. */
static int send_one(void)
{
    return sendto(tx, "nf", 2, 0, (struct sockaddr *)&to, sizeof(to)) == 2 ? 0 : -errno;
}

/* 1 when a datagram arrives at rx (the receive timeout bounds the wait), else 0. A datagram
 * that arrives is delivered at once over lo, so a dropped one is known by the next one sent
 * without a drop coming first. */
static int received(void)
{
    char b[8];
    return recv(rx, b, sizeof(b), 0) == 2;
}

static int write_text(const char *path, const char *text)
{
    FILE *f = fopen(path, "w");
    if (!f)
        return -1;
    int ok = fputs(text, f) >= 0;
    return fclose(f) == 0 && ok ? 0 : -1;
}

/* In a namespace of its own (a child): a hook placed there in slot 3 sees that namespace's
 * datagram over its lo and none of the initial namespace's, which the parent sends between
 * the child's two reports on `report` (one byte each; the child waits on `go`). The child's
 * status: 0 when its checks held. */
static int own_namespace_child(int report, int go)
{
    if (unshare(CLONE_NEWNET))
        return 10;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strcpy(ifr.ifr_name, "lo");
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr))
        return 11;
    ifr.ifr_flags |= IFF_UP;
    if (ioctl(s, SIOCSIFFLAGS, &ifr))
        return 12;
    ctl = s;
    if (place(3, NF_INET_LOCAL_IN, 0, NF_ACCEPT, 0))
        return 13;
    char b = 0;
    if (write(report, "p", 1) != 1 || read(go, &b, 1) != 1)
        return 14;
    if (counts().seen[3] != 0)
        return 15; /* the parent's datagram reached a hook of another namespace */
    rx = socket(AF_INET, SOCK_DGRAM, 0);
    tx = socket(AF_INET, SOCK_DGRAM, 0);
    struct timeval tv = {2, 0};
    if (rx < 0 || tx < 0 || bind(rx, (struct sockaddr *)&to, sizeof(to)) ||
        setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)))
        return 16;
    if (send_one() || !received() || counts().seen[3] != 1)
        return 17;
    return place(3, NFTEST_REMOVE, 0, NF_ACCEPT, 0) ? 18 : 0;
}

/* The parent's side: the child places its hook, the parent's datagram passes its own lo. */
static void hooks_are_per_namespace(void)
{
    int report[2], go[2];
    if (pipe(report) || pipe(go)) {
        check(0, "pipes");
        return;
    }
    pid_t pid = fork();
    if (pid == 0)
        _exit(own_namespace_child(report[1], go[0]));
    char b = 0;
    check(pid > 0 && read(report[0], &b, 1) == 1, "the child placed a hook in its namespace");
    check(send_one() == 0 && received(), "a datagram over the initial namespace's lo");
    int status = -1;
    check(write(go[1], "g", 1) == 1 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
              WEXITSTATUS(status) == 0,
          "the child's hook saw its namespace's datagram only");
    if (WIFEXITED(status) && WEXITSTATUS(status))
        printf("nfhck: the child ended with %d\n", WEXITSTATUS(status));
}

int main(void)
{
    ctl = socket(AF_INET, SOCK_DGRAM, 0);
    rx = socket(AF_INET, SOCK_DGRAM, 0);
    tx = socket(AF_INET, SOCK_DGRAM, 0);
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(7099);
    struct timeval tv = {2, 0};
    check(ctl >= 0 && rx >= 0 && tx >= 0 && !bind(rx, (struct sockaddr *)&to, sizeof(to)) &&
              !setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)),
          "sockets on lo");

    int v;
    socklen_t vlen = sizeof(v);
    check(getsockopt(ctl, IPPROTO_IP, NFTEST_SO_COUNTS + 1, &v, &vlen) == -1 && errno == ENOPROTOOPT,
          "an option no range claims is ENOPROTOOPT");

    /* Slot 0 counts (and logs) what local in delivers. */
    check(place(0, NF_INET_LOCAL_IN, 0, NF_ACCEPT, 1) == 0, "a counting hook at local in");
    unsigned logged = counts().logged;
    for (int i = 0; i < 3; i++)
        check(send_one() == 0 && received(), "a datagram passes the counting hook");
    struct nftest_counts c = counts();
    check(c.seen[0] == 3, "the hook at local in counted the three datagrams");
    check(c.logged == logged, "no logger is bound: nothing is logged");

    check(write_text("/proc/sys/net/netfilter/nf_log/2", "nftestlog\n") == 0, "bind nftestlog for IPv4");
    char list[2048];
    check(usr_read_text("/proc/net/netfilter/nf_log", list, sizeof(list)) > 0 &&
              strstr(list, "\n 2 nftestlog (nftestlog)\n") != NULL,
          "/proc/net/netfilter/nf_log lists the binding");
    check(send_one() == 0 && received() && counts().logged == logged + 1, "the bound logger receives the hook's line");

    /* Slot 1 drops at local out; slot 2 counts behind it, then in front of it. */
    check(place(1, NF_INET_LOCAL_OUT, 10, NF_DROP, 0) == 0, "a dropping hook at local out");
    check(place(2, NF_INET_LOCAL_OUT, 20, NF_ACCEPT, 0) == 0, "a counting hook behind the drop");
    check(send_one() == -EPERM, "the send of a dropped datagram fails with EPERM");
    c = counts();
    check(c.seen[1] == 1 && c.seen[2] == 0, "the drop ended the walk before the later hook");
    check(place(2, NF_INET_LOCAL_OUT, -10, NF_ACCEPT, 0) == 0, "the counting hook moved in front");
    check(send_one() == -EPERM, "still dropped");
    c = counts();
    check(c.seen[1] == 2 && c.seen[2] == 1, "the earlier hook counts, then the drop");
    check(c.seen[0] == 4, "nothing dropped reached local in");

    check(place(1, NFTEST_REMOVE, 0, NF_ACCEPT, 0) == 0, "the dropping hook removed");
    check(send_one() == 0 && received(), "datagrams pass again");
    c = counts();
    check(c.seen[0] == 5 && c.seen[1] == 2 && c.seen[2] == 2, "the removed hook counts no more");

    check(write_text("/proc/sys/net/netfilter/nf_log/2", "NONE\n") == 0, "unbind the logger");
    logged = counts().logged;
    check(send_one() == 0 && received() && counts().logged == logged, "unbound, the hook's line goes nowhere");
    check(place(0, NFTEST_REMOVE, 0, NF_ACCEPT, 0) == 0 && place(2, NFTEST_REMOVE, 0, NF_ACCEPT, 0) == 0,
          "the hooks removed");
    hooks_are_per_namespace();

    if (failures)
        return 1;
    printf("nfhck: all %d checks passed\n", checks);
    return 0;
}
