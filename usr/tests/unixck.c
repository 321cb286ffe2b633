/* /bin/unixck: Unix-domain sockets in the booted system. Each check runs in a child of its
 * own: pairs of the three types, a path-named listener that another process connects to,
 * descriptors passed from one process to another and their limits, credentials, automatic
 * and abstract names in /proc/net/unix, and a socket that only its own queue holds being
 * collected; a stream spliced into a pipe. `unixck listen PATH` only listens at PATH until it
 * is killed. */
#define _GNU_SOURCE
#include "usrlib.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#define MAX_PASSED 253

static struct sockaddr_un path_name(const char *path, socklen_t *len)
{
    struct sockaddr_un a;
    memset(&a, 0, sizeof(a));
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, path);
    *len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + strlen(path) + 1);
    return a;
}

static struct sockaddr_un abstract_name(const char *name, socklen_t *len)
{
    struct sockaddr_un a;
    memset(&a, 0, sizeof(a));
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path + 1, name, strlen(name));
    *len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + strlen(name));
    return a;
}

/* A message header of one byte at `c` with a control buffer. */
static void one_byte_message(struct msghdr *m, struct iovec *iov, char *c, void *cbuf, size_t clen)
{
    iov->iov_base = c;
    iov->iov_len = 1;
    memset(m, 0, sizeof(*m));
    m->msg_iov = iov;
    m->msg_iovlen = 1;
    m->msg_control = cbuf;
    m->msg_controllen = clen;
}

/* Sends one byte with `n` descriptors in a rights message: sendmsg's result. */
static long send_fds(int sock, const int *fds, int n)
{
    static char cbuf[CMSG_SPACE(sizeof(int) * (MAX_PASSED + 1))];
    char c = 'f';
    struct iovec iov;
    struct msghdr m;
    one_byte_message(&m, &iov, &c, cbuf, CMSG_SPACE(sizeof(int) * (size_t)n));
    struct cmsghdr *cm = CMSG_FIRSTHDR(&m);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int) * (size_t)n);
    memcpy(CMSG_DATA(cm), fds, sizeof(int) * (size_t)n);
    return sendmsg(sock, &m, 0);
}

/* Receives one byte and the descriptors of its rights message: their count, or -1. */
static int recv_fds(int sock, int *fds, int max, int *flags)
{
    static char cbuf[CMSG_SPACE(sizeof(int) * MAX_PASSED)];
    char c;
    struct iovec iov;
    struct msghdr m;
    one_byte_message(&m, &iov, &c, cbuf, CMSG_SPACE(sizeof(int) * (size_t)max));
    if (recvmsg(sock, &m, 0) != 1)
        return -1;
    *flags = m.msg_flags;
    int n = 0;
    for (struct cmsghdr *cm = CMSG_FIRSTHDR(&m); cm; cm = CMSG_NXTHDR(&m, cm)) {
        if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS)
            continue;
        int k = (int)((cm->cmsg_len - CMSG_LEN(0)) / sizeof(int));
        memcpy(fds + n, CMSG_DATA(cm), sizeof(int) * (size_t)k);
        n += k;
    }
    return n;
}

static const char *check_pairs(void)
{
    static const int types[] = {SOCK_STREAM, SOCK_DGRAM, SOCK_SEQPACKET};
    for (unsigned i = 0; i < 3; i++) {
        int sv[2];
        if (socketpair(AF_UNIX, types[i], 0, sv))
            return usr_fail("socketpair type %d: %s", types[i], strerror(errno));
        char buf[16] = {0};
        if (write(sv[0], "ping", 4) != 4 || read(sv[1], buf, sizeof(buf)) != 4 || strcmp(buf, "ping"))
            return usr_fail("type %d: ping did not arrive", types[i]);
        if (write(sv[1], "pong!", 5) != 5 || read(sv[0], buf, 2) != 2)
            return usr_fail("type %d: pong did not arrive", types[i]);
        /* A record type drops the rest of a record; a stream keeps it. */
        long rest = recv(sv[0], buf, sizeof(buf), MSG_DONTWAIT);
        if (types[i] == SOCK_STREAM ? rest != 3 : rest != -1 || errno != EAGAIN)
            return usr_fail("type %d: after a short read: %ld", types[i], rest);
        close(sv[0]);
        close(sv[1]);
    }
    return NULL;
}

static const char *check_listener_between_processes(void)
{
    socklen_t len;
    struct sockaddr_un a = path_name("/unixck.sock", &len);
    unlink(a.sun_path);
    int srv = socket(AF_UNIX, SOCK_STREAM, 0);
    if (srv < 0 || bind(srv, (struct sockaddr *)&a, len) || listen(srv, 4))
        return usr_fail("listener: %s", strerror(errno));
    struct stat st;
    if (stat(a.sun_path, &st) || !S_ISSOCK(st.st_mode))
        return usr_fail("no socket file at %s", a.sun_path);
    if (bind(socket(AF_UNIX, SOCK_STREAM, 0), (struct sockaddr *)&a, len) != -1 || errno != EADDRINUSE)
        return usr_fail("a second bind of the path: %s", strerror(errno));
    pid_t pid = fork();
    if (pid == 0) {
        int c = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(c, (struct sockaddr *)&a, len))
            _exit(1);
        char buf[8];
        if (write(c, "hello", 5) != 5 || read(c, buf, sizeof(buf)) != 3 || memcmp(buf, "bye", 3))
            _exit(2);
        _exit(0);
    }
    int acc = accept(srv, NULL, NULL);
    if (acc < 0)
        return usr_fail("accept: %s", strerror(errno));
    char buf[8] = {0};
    if (read(acc, buf, sizeof(buf)) != 5 || strcmp(buf, "hello"))
        return usr_fail("accepted connection read %s", buf);
    if (write(acc, "bye", 3) != 3)
        return usr_fail("write back: %s", strerror(errno));
    int status;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status))
        return usr_fail("the connecting process failed (status 0x%x)", status);
    /* The peer is gone: the end of data. */
    if (read(acc, buf, sizeof(buf)) != 0)
        return usr_fail("no end of data after the peer exited");
    unlink(a.sun_path);
    return NULL;
}

static const char *check_fd_passing_between_processes(void)
{
    int sv[2], p[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv))
        return usr_fail("socketpair: %s", strerror(errno));
    pid_t pid = fork();
    if (pid == 0) {
        /* The child makes a pipe, passes its write end and closes its own. */
        if (pipe(p))
            _exit(1);
        if (send_fds(sv[1], &p[1], 1) != 1)
            _exit(2);
        close(p[1]);
        char buf[16] = {0};
        if (read(p[0], buf, sizeof(buf)) != 7 || strcmp(buf, "through"))
            _exit(4);
        _exit(0);
    }
    int fd[1], flags = 0;
    if (recv_fds(sv[0], fd, 1, &flags) != 1)
        return usr_fail("no descriptor arrived");
    if (write(fd[0], "through", 7) != 7)
        return usr_fail("write through the passed pipe: %s", strerror(errno));
    close(fd[0]);
    int status;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status))
        return usr_fail("the sending process failed (status 0x%x)", status);
    return NULL;
}

static const char *check_rights_limits(void)
{
    int sv[2], p[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) || pipe(p))
        return usr_fail("set-up: %s", strerror(errno));
    int fds[MAX_PASSED + 1];
    for (int i = 0; i <= MAX_PASSED; i++)
        fds[i] = p[1];
    if (send_fds(sv[0], fds, MAX_PASSED + 1) != -1 || errno != EINVAL)
        return usr_fail("254 descriptors: %s", strerror(errno));
    int closed = dup(p[1]);
    close(closed);
    int with_closed[2] = {p[1], closed};
    if (send_fds(sv[0], with_closed, 2) != -1 || errno != EBADF)
        return usr_fail("a closed descriptor: %s", strerror(errno));
    if (send_fds(sv[0], fds, MAX_PASSED) != 1)
        return usr_fail("253 descriptors: %s", strerror(errno));
    int got[MAX_PASSED], flags = 0;
    int n = recv_fds(sv[1], got, MAX_PASSED, &flags);
    if (n != MAX_PASSED || (flags & MSG_CTRUNC))
        return usr_fail("received %d descriptors (flags 0x%x)", n, flags);
    for (int i = 0; i < n; i++)
        close(got[i]);
    /* No reference was lost or left: closing the one write end is the end of file. */
    close(p[1]);
    char c;
    if (read(p[0], &c, 1) != 0)
        return usr_fail("the pipe still has a writer");
    return NULL;
}

static const char *check_credentials(void)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv))
        return usr_fail("socketpair: %s", strerror(errno));
    int on = 1;
    if (setsockopt(sv[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)))
        return usr_fail("SO_PASSCRED: %s", strerror(errno));
    pid_t pid = fork();
    if (pid == 0)
        _exit(write(sv[0], "c", 1) == 1 ? 0 : 1);
    char cbuf[CMSG_SPACE(sizeof(struct ucred))];
    char c;
    struct iovec iov;
    struct msghdr m;
    one_byte_message(&m, &iov, &c, cbuf, sizeof(cbuf));
    if (recvmsg(sv[1], &m, 0) != 1)
        return usr_fail("recvmsg: %s", strerror(errno));
    waitpid(pid, NULL, 0);
    struct cmsghdr *cm = CMSG_FIRSTHDR(&m);
    if (!cm || cm->cmsg_type != SCM_CREDENTIALS)
        return usr_fail("no credentials message");
    struct ucred cr;
    memcpy(&cr, CMSG_DATA(cm), sizeof(cr));
    if (cr.pid != pid || cr.uid != getuid() || cr.gid != getgid())
        return usr_fail("credentials %d %u %u, sender %d", cr.pid, cr.uid, cr.gid, pid);
    struct ucred peer;
    socklen_t plen = sizeof(peer);
    if (getsockopt(sv[1], SOL_SOCKET, SO_PEERCRED, &peer, &plen) || peer.pid != getpid())
        return usr_fail("SO_PEERCRED: pid %d", peer.pid);
    return NULL;
}

/* The /proc/net/unix line ending in `name`, or NULL; the header checked. */
static const char *proc_line(const char *name, char *out, size_t size)
{
    static char text[32768];
    if (usr_read_text("/proc/net/unix", text, sizeof(text)) < 0)
        return NULL;
    const char *header = "Num       RefCount Protocol Flags    Type St Inode Path\n";
    if (strncmp(text, header, strlen(header)))
        return NULL;
    for (char *line = strtok(text, "\n"); line; line = strtok(NULL, "\n")) {
        size_t l = strlen(line), n = strlen(name);
        if (l > n && !strcmp(line + l - n, name) && line[l - n - 1] == ' ') {
            snprintf(out, size, "%s", line);
            return out;
        }
    }
    return NULL;
}

static const char *check_names_and_proc(void)
{
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un a;
    socklen_t len = sizeof(sa_family_t);
    a.sun_family = AF_UNIX;
    if (bind(s, (struct sockaddr *)&a, len))
        return usr_fail("autobind: %s", strerror(errno));
    len = sizeof(a);
    if (getsockname(s, (struct sockaddr *)&a, &len) || len != 8 || a.sun_path[0])
        return usr_fail("autobind name of length %u", len);
    for (int i = 1; i < 6; i++)
        if (!strchr("0123456789abcdef", a.sun_path[i]))
            return usr_fail("autobind name is not five hex digits");
    char name[16] = "@";
    memcpy(name + 1, a.sun_path + 1, 5);
    char line[256];
    if (!proc_line(name, line, sizeof(line)))
        return usr_fail("/proc/net/unix has no line %s", name);

    int l = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un b = abstract_name("unixck-listen", &len);
    if (bind(l, (struct sockaddr *)&b, len) || listen(l, 1))
        return usr_fail("abstract listener: %s", strerror(errno));
    if (!proc_line("@unixck-listen", line, sizeof(line)))
        return usr_fail("no line for the listener");
    /* "ADDR: 00000001 00000000 00010000 0001 01 INODE @unixck-listen" */
    const char *fields = strchr(line, ':');
    if (!fields || strncmp(fields, ": 00000001 00000000 00010000 0001 01 ", 37))
        return usr_fail("listener line %s", line);
    return NULL;
}

static const char *check_self_cycle_collected(void)
{
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    socklen_t len;
    struct sockaddr_un a = abstract_name("unixck-self", &len);
    if (bind(s, (struct sockaddr *)&a, len))
        return usr_fail("bind: %s", strerror(errno));
    /* The socket's only reference after the close is the message in its own queue. */
    char c = 's';
    struct iovec iov;
    char cbuf[CMSG_SPACE(sizeof(int))];
    struct msghdr m;
    one_byte_message(&m, &iov, &c, cbuf, sizeof(cbuf));
    m.msg_name = &a;
    m.msg_namelen = len;
    struct cmsghdr *cm = CMSG_FIRSTHDR(&m);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(cm), &s, sizeof(int));
    if (sendmsg(s, &m, 0) != 1)
        return usr_fail("sendmsg to itself: %s", strerror(errno));
    close(s);
    char line[256];
    if (!proc_line("@unixck-self", line, sizeof(line)))
        return usr_fail("the socket went with its descriptor");
    /* Releasing any other socket runs the collector. */
    close(socket(AF_UNIX, SOCK_DGRAM, 0));
    if (proc_line("@unixck-self", line, sizeof(line)))
        return usr_fail("the cycle was not collected: %s", line);
    return NULL;
}

static const char *check_broken_pipe(void)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv))
        return usr_fail("socketpair: %s", strerror(errno));
    signal(SIGPIPE, SIG_IGN);
    close(sv[1]);
    if (send(sv[0], "x", 1, MSG_NOSIGNAL) != -1 || errno != EPIPE)
        return usr_fail("send to a closed peer: %s", strerror(errno));
    return NULL;
}

/* A stream socket's bytes spliced into a pipe: a part of what was sent, then the rest
 * by an ordinary read; an empty socket with the non-blocking splice flag answers EAGAIN. */
static const char *check_splice_into_pipe(void)
{
    int sv[2], p[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) || pipe(p))
        return usr_fail("socketpair or pipe: %s", strerror(errno));
    if (write(sv[0], "spliced bytes", 13) != 13)
        return usr_fail("write: %s", strerror(errno));
    ssize_t n = splice(sv[1], NULL, p[1], NULL, 7, 0);
    if (n != 7)
        return usr_fail("splice gave %zd (%s)", n, strerror(errno));
    char buf[32] = {0};
    if (read(p[0], buf, sizeof(buf)) != 7 || memcmp(buf, "spliced", 7))
        return usr_fail("the pipe held '%s'", buf);
    memset(buf, 0, sizeof(buf));
    if (read(sv[1], buf, sizeof(buf)) != 6 || strcmp(buf, " bytes"))
        return usr_fail("the socket kept '%s'", buf);
    n = splice(sv[1], NULL, p[1], NULL, 7, SPLICE_F_NONBLOCK);
    if (n != -1 || errno != EAGAIN)
        return usr_fail("a non-blocking splice of nothing gave %zd (%s)", n, strerror(errno));
    return NULL;
}

/* `unixck listen PATH`: a stream listener bound at PATH that stays until it is killed, for
 * the shell's tools to find ("ready" once it listens). */
static int listen_at(const char *path)
{
    struct sockaddr_un a = {.sun_family = AF_UNIX};
    if (strlen(path) >= sizeof a.sun_path) {
        printf("unixck: %s: name too long\n", path);
        return 1;
    }
    strcpy(a.sun_path, path);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (s < 0 || bind(s, (struct sockaddr *)&a, sizeof a) || listen(s, 4)) {
        printf("unixck: listen at %s: %s\n", path, strerror(errno));
        return 1;
    }
    printf("unixck: ready\n");
    fflush(stdout);
    for (;;)
        pause();
}

int main(int argc, char **argv)
{
    if (argc == 3 && !strcmp(argv[1], "listen"))
        return listen_at(argv[2]);
    static const struct usr_check checks[] = {
        {"pairs of the three types", check_pairs},
        {"a path listener between two processes", check_listener_between_processes},
        {"a descriptor passed between two processes", check_fd_passing_between_processes},
        {"rights limits and references", check_rights_limits},
        {"credentials of another process", check_credentials},
        {"automatic and abstract names in /proc/net/unix", check_names_and_proc},
        {"a socket held by its own queue is collected", check_self_cycle_collected},
        {"a send to a closed peer is a broken pipe", check_broken_pipe},
        {"a stream spliced into a pipe", check_splice_into_pipe},
    };
    return usr_run_and_report(checks, sizeof(checks) / sizeof(checks[0]), "unixck") ? 1 : 0;
}
