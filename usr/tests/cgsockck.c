/* /bin/cgsockck: programs attached to a control group on socket events, run on real sockets.
 *
 * Each check runs in a child process of its own, which makes a group of its own in a cgroup2
 * hierarchy (mounted at /cgsockck), moves itself into it and attaches programs to it:
 * - socket creation (type 9, hook 2): a program returning 0 makes socket(2) fail with EPERM;
 *   one that writes the mark and priority gives every new socket those settings;
 * - bind (type 18, hook 8): a program rewrites port 1111 to 2222 (getsockname shows it) and
 *   refuses port 3333 (EPERM);
 * - post-bind (type 9, hook 12): a program refuses local port 4444 (EPERM, and the socket
 *   stays unbound);
 * - egress (type 8, hook 1): dropping every packet makes a UDP send over lo fail with EPERM
 *   and a TCP connect over lo fail;
 * - ingress (type 8, hook 0): a program that reads the receiving socket's local port and
 *   family drops UDP datagrams for port 5555 and lets those for 5556 through;
 * - connect (type 18, hook 10): a program looks the TCP listener of the connect's address up by
 *   its tuple, releases it, binds the socket to 127.0.0.2 and lets the connect go on; with no
 *   listener it refuses (EPERM); getsockname shows the bound address;
 * - socket operations (type 13, hook 3): a program sets the receive buffer of a connecting
 *   socket to 1000 bytes, which getsockopt then reports as the 2240-byte floor; another asks
 *   for the state callback when a connection is established and counts in a map the changes
 *   to CLOSED it is told of: a connection over lo closed by both ends gives two (the client's
 *   socket before its TIME-WAIT record, the accepted one at the last ACK).
 * Sockets made before the move belong to the old group and are not affected.
 * It prints "cgsockck: ok NAME" per check and a summary line, and exits with the failures. */
#define _GNU_SOURCE
#include "usrlib.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "bpflib.h"

#define ROOT "/cgsockck"

#define INSN(code, dst, src, off, imm) {(code), BPF_USER_INSN_REGS((dst), (src)), (off), (imm)}
#define MOV_IMM(dst, imm) INSN(0xb7, dst, 0, 0, imm)
#define LDX_W(dst, src, off) INSN(0x61, dst, src, off, 0)
#define STX_W(dst, src, off) INSN(0x63, dst, src, off, 0)
#define JNE_IMM(dst, imm, off) INSN(0x55, dst, 0, off, imm)
#define JEQ_IMM(dst, imm, off) INSN(0x15, dst, 0, off, imm)
#define JA(off) INSN(0x05, 0, 0, off, 0)
#define MOV_REG(dst, src) INSN(0xbf, dst, src, 0, 0)
#define ADD_IMM(dst, imm) INSN(0x07, dst, 0, 0, imm)
#define ST_DW(dst, off, imm) INSN(0x7a, dst, 0, off, imm)
#define ST_W(dst, off, imm) INSN(0x62, dst, 0, off, imm)
#define ST_H(dst, off, imm) INSN(0x6a, dst, 0, off, imm)
#define CALL(helper) INSN(0x85, 0, 0, 0, helper)
#define EXIT() INSN(0x95, 0, 0, 0, 0)

static char log_buf[4096];

/* A program of `type` for hook `attach`: its descriptor, or -errno (the log is printed). */
static long load(unsigned type, unsigned attach, const struct bpf_user_insn *insns, unsigned n)
{
    union bpf_attr a;
    bpf_prog_load_attr(&a, type, insns, n, "cgsockck", log_buf, sizeof log_buf, 1);
    a.load.expected_attach_type = attach;
    long fd = bpf_call(BPF_CMD_PROG_LOAD, &a, sizeof a);
    if (fd < 0)
        printf("cgsockck: load of type %u for hook %u: %ld\n%s\n", type, attach, fd, log_buf);
    return fd;
}

/* Makes group ROOT/name, moves this process into it and returns its directory descriptor. */
static int enter_group(const char *name)
{
    char path[128], pid[16];
    struct stat st;
    mkdir(ROOT, 0755);
    if (stat(ROOT "/cgroup.procs", &st) && mount("none", ROOT, "cgroup2", 0, NULL))
        return -1;
    snprintf(path, sizeof path, ROOT "/%s", name);
    if (mkdir(path, 0755) && errno != EEXIST)
        return -1;
    snprintf(path, sizeof path, ROOT "/%s/cgroup.procs", name);
    int fd = open(path, O_WRONLY);
    int len = snprintf(pid, sizeof pid, "%d", (int)getpid());
    if (fd < 0 || write(fd, pid, (size_t)len) != len)
        return -1;
    close(fd);
    snprintf(path, sizeof path, ROOT "/%s", name);
    return open(path, O_RDONLY | O_DIRECTORY);
}

static long attach(int group, long prog, unsigned type)
{
    union bpf_attr a;
    memset(&a, 0, sizeof a);
    a.attach.target_fd = (unsigned)group;
    a.attach.attach_bpf_fd = (unsigned)prog;
    a.attach.attach_type = type;
    return bpf_call(BPF_CMD_PROG_ATTACH, &a, sizeof a);
}

/* Loads the program and attaches it to a new group this process has moved into. */
static const char *setup(const char *group_name, unsigned type, unsigned hook, const struct bpf_user_insn *insns,
                         unsigned n, int *group)
{
    long prog = load(type, hook, insns, n);
    if (prog < 0)
        return usr_fail("load: %ld", prog);
    if (*group < 0 && (*group = enter_group(group_name)) < 0)
        return usr_fail("group %s: errno %d", group_name, errno);
    long r = attach(*group, prog, hook);
    if (r)
        return usr_fail("attach to hook %u: %ld", hook, r);
    close((int)prog);
    return NULL;
}

static struct sockaddr_in lo_addr(unsigned port)
{
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((unsigned short)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

static const char *check_create_refused(void)
{
    static const struct bpf_user_insn deny[] = {MOV_IMM(0, 0), EXIT()};
    int before = socket(AF_INET, SOCK_DGRAM, 0);
    int group = -1;
    const char *err = setup("create_refused", BPF_PROGTYPE_CGROUP_SOCK, CG_ATTACH_SOCK_CREATE, deny, 2, &group);
    if (err)
        return err;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s >= 0 || errno != EPERM)
        return usr_fail("socket inside the group: %d errno %d", s, errno);
    s = socket(AF_INET6, SOCK_STREAM, 0);
    if (s >= 0 || errno != EPERM)
        return usr_fail("IPv6 stream socket inside the group: %d errno %d", s, errno);
    if (before < 0)
        return usr_fail("socket before the move: errno %d", errno);
    return NULL;
}

static const char *check_create_settings(void)
{
    static const struct bpf_user_insn set[] = {
        MOV_IMM(2, 0x77), STX_W(1, 2, 16), /* mark */
        MOV_IMM(2, 5),    STX_W(1, 2, 20), /* priority */
        MOV_IMM(0, 1),    EXIT(),
    };
    int group = -1;
    const char *err = setup("create_settings", BPF_PROGTYPE_CGROUP_SOCK, CG_ATTACH_SOCK_CREATE, set, 6, &group);
    if (err)
        return err;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int mark = 0, prio = 0;
    socklen_t len = sizeof mark;
    if (s < 0 || getsockopt(s, SOL_SOCKET, SO_MARK, &mark, &len) || mark != 0x77)
        return usr_fail("mark of a new socket: %d (errno %d)", mark, errno);
    len = sizeof prio;
    if (getsockopt(s, SOL_SOCKET, SO_PRIORITY, &prio, &len) || prio != 5)
        return usr_fail("priority of a new socket: %d (errno %d)", prio, errno);
    /* A post-bind program may not write the mark: the load is refused. */
    static const struct bpf_user_insn bad[] = {MOV_IMM(2, 1), STX_W(1, 2, 16), MOV_IMM(0, 1), EXIT()};
    union bpf_attr a;
    bpf_prog_load_attr(&a, BPF_PROGTYPE_CGROUP_SOCK, bad, 4, NULL, NULL, 0, 0);
    a.load.expected_attach_type = CG_ATTACH_POST_BIND4;
    long r = bpf_call(BPF_CMD_PROG_LOAD, &a, sizeof a);
    if (r != -EACCES)
        return usr_fail("post-bind program writing the mark: %ld", r);
    return NULL;
}

static const char *check_bind_rewrite(void)
{
    const struct bpf_user_insn rewrite[] = {
        LDX_W(2, 1, 24),                       /* r2 = user port (network order) */
        JNE_IMM(2, htons(1111), 2),
        MOV_IMM(3, htons(2222)), STX_W(1, 3, 24),
        MOV_IMM(0, 1),
        JNE_IMM(2, htons(3333), 1),
        MOV_IMM(0, 0),
        EXIT(),
    };
    int group = -1;
    const char *err = setup("bind_rewrite", BPF_PROGTYPE_CGROUP_SOCK_ADDR, CG_ATTACH_BIND4, rewrite, 8, &group);
    if (err)
        return err;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in sa = lo_addr(1111), got;
    socklen_t len = sizeof got;
    if (s < 0 || bind(s, (struct sockaddr *)&sa, sizeof sa))
        return usr_fail("bind to 1111: errno %d", errno);
    if (getsockname(s, (struct sockaddr *)&got, &len) || ntohs(got.sin_port) != 2222)
        return usr_fail("bound port %u, not the rewritten 2222", ntohs(got.sin_port));
    int t = socket(AF_INET, SOCK_STREAM, 0);
    sa = lo_addr(3333);
    if (t < 0 || bind(t, (struct sockaddr *)&sa, sizeof sa) == 0 || errno != EPERM)
        return usr_fail("bind to 3333: errno %d", errno);
    return NULL;
}

static const char *check_post_bind(void)
{
    static const struct bpf_user_insn deny4444[] = {
        LDX_W(2, 1, 44), /* local port, host order */
        MOV_IMM(0, 1),
        JNE_IMM(2, 4444, 1),
        MOV_IMM(0, 0),
        EXIT(),
    };
    int group = -1;
    const char *err = setup("post_bind", BPF_PROGTYPE_CGROUP_SOCK, CG_ATTACH_POST_BIND4, deny4444, 5, &group);
    if (err)
        return err;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in sa = lo_addr(4444);
    if (s < 0 || bind(s, (struct sockaddr *)&sa, sizeof sa) == 0 || errno != EPERM)
        return usr_fail("bind to 4444: errno %d", errno);
    /* The refused bind left the socket unbound: it binds elsewhere. */
    sa = lo_addr(4445);
    if (bind(s, (struct sockaddr *)&sa, sizeof sa))
        return usr_fail("bind to 4445 after the refusal: errno %d", errno);
    return NULL;
}

static const char *check_egress_drop(void)
{
    static const struct bpf_user_insn drop[] = {MOV_IMM(0, 0), EXIT()};
    /* The receivers belong to the old group. */
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    int lst = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in rx_sa = lo_addr(6001), lst_sa = lo_addr(6002);
    if (rx < 0 || lst < 0 || bind(rx, (struct sockaddr *)&rx_sa, sizeof rx_sa) ||
        bind(lst, (struct sockaddr *)&lst_sa, sizeof lst_sa) || listen(lst, 4))
        return usr_fail("receivers: errno %d", errno);
    int group = -1;
    const char *err = setup("egress", BPF_PROGTYPE_CGROUP_SKB, CG_ATTACH_EGRESS, drop, 2, &group);
    if (err)
        return err;
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    if (tx < 0)
        return usr_fail("sender: errno %d", errno);
    if (sendto(tx, "x", 1, 0, (struct sockaddr *)&rx_sa, sizeof rx_sa) >= 0 || errno != EPERM)
        return usr_fail("UDP send under a dropping egress program: errno %d", errno);
    char c;
    if (recv(rx, &c, 1, MSG_DONTWAIT) >= 0)
        return usr_fail("the dropped datagram arrived");
    int cl = socket(AF_INET, SOCK_STREAM, 0);
    struct timeval tv = {2, 0};
    setsockopt(cl, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (cl < 0 || connect(cl, (struct sockaddr *)&lst_sa, sizeof lst_sa) == 0)
        return usr_fail("TCP connect under a dropping egress program succeeded");
    if (errno != EPERM && errno != EINPROGRESS && errno != ETIMEDOUT)
        return usr_fail("TCP connect: errno %d", errno);
    return NULL;
}

static const char *check_ingress_by_port(void)
{
    const struct bpf_user_insn by_port[] = {
        LDX_W(2, 1, 136), /* the receiving socket's local port */
        MOV_IMM(0, 1),
        JNE_IMM(2, 5555, 3),
        LDX_W(3, 1, 88),  /* its family */
        JNE_IMM(3, AF_INET, 1),
        MOV_IMM(0, 0),
        EXIT(),
    };
    int group = -1;
    const char *err = setup("ingress", BPF_PROGTYPE_CGROUP_SKB, CG_ATTACH_INGRESS, by_port, 7, &group);
    if (err)
        return err;
    int dropped = socket(AF_INET, SOCK_DGRAM, 0), kept = socket(AF_INET, SOCK_DGRAM, 0);
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in d = lo_addr(5555), k = lo_addr(5556);
    if (dropped < 0 || kept < 0 || tx < 0 || bind(dropped, (struct sockaddr *)&d, sizeof d) ||
        bind(kept, (struct sockaddr *)&k, sizeof k))
        return usr_fail("sockets: errno %d", errno);
    struct timeval tv = {5, 0};
    setsockopt(kept, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (sendto(tx, "d", 1, 0, (struct sockaddr *)&d, sizeof d) != 1 ||
        sendto(tx, "k", 1, 0, (struct sockaddr *)&k, sizeof k) != 1)
        return usr_fail("sends: errno %d (ingress programs do not refuse the sender)", errno);
    char c = 0;
    if (recv(kept, &c, 1, 0) != 1 || c != 'k')
        return usr_fail("datagram for 5556: errno %d", errno);
    /* The datagram for 5555 was sent first: had it been kept it would be queued by now. */
    if (recv(dropped, &c, 1, MSG_DONTWAIT) >= 0 || errno != EAGAIN)
        return usr_fail("the datagram for 5555 was not dropped (errno %d)", errno);
    return NULL;
}

/* A TCP listener on 127.0.0.1:port in the current group, or -1. */
static int lo_listener(unsigned port)
{
    int l = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = lo_addr(port);
    if (l < 0 || bind(l, (struct sockaddr *)&sa, sizeof sa) || listen(l, 4))
        return -1;
    return l;
}

static const char *check_connect_lookup_bind(void)
{
    const struct bpf_user_insn prog[] = {
        MOV_REG(6, 1),
        /* The tuple at fp-16: from 127.0.0.1 port 0 to the connect's address and port. */
        ST_DW(10, -16, 0), ST_DW(10, -8, 0),
        ST_W(10, -16, (int)htonl(INADDR_LOOPBACK)),
        LDX_W(2, 1, 4), STX_W(10, 2, -12),     /* the user's address */
        LDX_W(2, 1, 24), INSN(0x6b, 10, 2, -6, 0), /* its port, as 16 bits */
        MOV_REG(1, 6), MOV_REG(2, 10), ADD_IMM(2, -16), MOV_IMM(3, 12), MOV_IMM(4, -1), MOV_IMM(5, 0),
        CALL(BPF_HELPER_SK_LOOKUP_TCP),
        JEQ_IMM(0, 0, 16),
        MOV_REG(1, 0), CALL(BPF_HELPER_SK_RELEASE),
        /* Bind to 127.0.0.2, no port: the address at fp-32. */
        ST_DW(10, -32, 0), ST_DW(10, -24, 0),
        ST_H(10, -32, AF_INET),
        ST_W(10, -28, (int)htonl(0x7f000002)),
        MOV_REG(1, 6), MOV_REG(2, 10), ADD_IMM(2, -32), MOV_IMM(3, 16),
        CALL(BPF_HELPER_BIND),
        JNE_IMM(0, 0, 2),
        MOV_IMM(0, 1), EXIT(),
        MOV_IMM(0, 0), EXIT(),
        MOV_IMM(0, 0), EXIT(),
    };
    int l = lo_listener(7001);
    if (l < 0)
        return usr_fail("listener: errno %d", errno);
    int group = -1;
    const char *err = setup("connect_lookup", BPF_PROGTYPE_CGROUP_SOCK_ADDR, CG_ATTACH_CONNECT4, prog,
                            sizeof prog / sizeof prog[0], &group);
    if (err)
        return err;
    int c = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = lo_addr(7001), got;
    socklen_t len = sizeof got;
    if (c < 0 || connect(c, (struct sockaddr *)&sa, sizeof sa))
        return usr_fail("connect to the listener: errno %d", errno);
    if (getsockname(c, (struct sockaddr *)&got, &len) || got.sin_addr.s_addr != htonl(0x7f000002))
        return usr_fail("local address %s, not the program's 127.0.0.2", inet_ntoa(got.sin_addr));
    int d = socket(AF_INET, SOCK_STREAM, 0);
    sa = lo_addr(7002);
    if (d < 0 || connect(d, (struct sockaddr *)&sa, sizeof sa) == 0 || errno != EPERM)
        return usr_fail("connect where no listener is: errno %d, not EPERM", errno);
    return NULL;
}

static const char *check_sock_ops_rcvbuf(void)
{
    const struct bpf_user_insn prog[] = {
        LDX_W(2, 1, 0),                 /* the event */
        JNE_IMM(2, 3, 7),               /* only the connect's */
        ST_W(10, -4, 1000),
        MOV_IMM(2, SOL_SOCKET), MOV_IMM(3, SO_RCVBUF), MOV_REG(4, 10), ADD_IMM(4, -4), MOV_IMM(5, 4),
        CALL(BPF_HELPER_SETSOCKOPT),
        MOV_IMM(0, 1), EXIT(),
    };
    int l = lo_listener(7003);
    if (l < 0)
        return usr_fail("listener: errno %d", errno);
    int group = -1;
    const char *err = setup("sock_ops", BPF_PROGTYPE_SOCK_OPS, CG_ATTACH_SOCK_OPS, prog, sizeof prog / sizeof prog[0],
                            &group);
    if (err)
        return err;
    int c = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = lo_addr(7003);
    int v = 0;
    socklen_t len = sizeof v;
    if (c < 0 || connect(c, (struct sockaddr *)&sa, sizeof sa))
        return usr_fail("connect: errno %d", errno);
    if (getsockopt(c, SOL_SOCKET, SO_RCVBUF, &v, &len) || v != 2240)
        return usr_fail("receive buffer %d, not the program's 1000 raised to 2240", v);
    return NULL;
}

static const char *check_sock_ops_state_callback(void)
{
    long map = bpf_map_make(BPF_MAPTYPE_ARRAY, 4, 4, 1, 0, "closes", 0);
    if (map < 0)
        return usr_fail("map: %ld", map);
    const struct bpf_user_insn prog[] = {
        MOV_REG(6, 1),
        LDX_W(2, 6, 0),                 /* the event */
        JEQ_IMM(2, 4, 15),              /* established, either way: ask for the state callback */
        JEQ_IMM(2, 5, 14),
        JNE_IMM(2, 10, 16),             /* only state changes from here */
        LDX_W(2, 6, 8),                 /* the new state */
        JNE_IMM(2, 7, 14),              /* CLOSED */
        ST_W(10, -4, 0),
        INSN(0x18, 1, BPF_LD_IMM64_MAP_FD, 0, (int)map), INSN(0, 0, 0, 0, 0),
        MOV_REG(2, 10), ADD_IMM(2, -4),
        CALL(BPF_HELPER_MAP_LOOKUP_ELEM),
        JEQ_IMM(0, 0, 7),
        LDX_W(1, 0, 0), ADD_IMM(1, 1), STX_W(0, 1, 0),
        JA(3),
        MOV_REG(1, 6), MOV_IMM(2, 4),   /* the state callback's flag */
        CALL(BPF_HELPER_SOCK_OPS_CB_FLAGS_SET),
        MOV_IMM(0, 1), EXIT(),
    };
    int group = -1;
    const char *err = setup("sock_ops_state", BPF_PROGTYPE_SOCK_OPS, CG_ATTACH_SOCK_OPS, prog,
                            sizeof prog / sizeof prog[0], &group);
    if (err)
        return err;
    /* Made in the group, so that the accepted socket is the group's too. */
    int l = lo_listener(7004);
    if (l < 0)
        return usr_fail("listener: errno %d", errno);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = lo_addr(7004);
    if (c < 0 || connect(c, (struct sockaddr *)&sa, sizeof sa))
        return usr_fail("connect: errno %d", errno);
    int a = accept(l, NULL, NULL);
    if (a < 0)
        return usr_fail("accept: errno %d", errno);
    unsigned key = 0, closes = 0;
    if (bpf_elem(BPF_CMD_MAP_LOOKUP, map, &key, &closes, 0) || closes)
        return usr_fail("%u changes to CLOSED while both ends are open", closes);
    close(c);
    close(a);
    /* The last segments cross lo in softirq time: wait for them, not for a clock. */
    for (int i = 0; i < 1000 && closes < 2; i++) {
        sched_yield();
        if (bpf_elem(BPF_CMD_MAP_LOOKUP, map, &key, &closes, 0))
            return usr_fail("map lookup: errno %d", errno);
    }
    if (closes != 2)
        return usr_fail("%u changes to CLOSED, not the two ends' 2", closes);
    close(l);
    close((int)map);
    return NULL;
}

static const struct usr_check checks[] = {
    {"create_refused", check_create_refused},
    {"create_settings", check_create_settings},
    {"bind_rewrite", check_bind_rewrite},
    {"post_bind", check_post_bind},
    {"egress_drop", check_egress_drop},
    {"ingress_by_port", check_ingress_by_port},
    {"connect_lookup_bind", check_connect_lookup_bind},
    {"sock_ops_rcvbuf", check_sock_ops_rcvbuf},
    {"sock_ops_state_callback", check_sock_ops_state_callback},
};

int main(void)
{
    if (usr_lo_up())
        printf("cgsockck: lo up: errno %d\n", errno);
    return usr_run_and_report(checks, sizeof checks / sizeof checks[0], "cgsockck");
}
