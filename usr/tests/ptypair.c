/* /bin/ptypair: opens pseudo-terminal pairs through /dev/ptmx and checks what a program sees
 * on both sides: the slave's lock, canonical lines and erase, echo and output processing on
 * the way back, a Ctrl-C typed on the master reaching the slave's foreground process, the
 * hang-up when the master closes, and the limits of the slave's input and echo buffers
 * (a literal-next echo, the kill of a long line, a full PARMRK line, EXTPROC reads). Each check runs in a child process of its own with a
 * pair of its own; it prints one line per failure and "ptypair: all N checks passed" (or
 * "ptypair: F of N checks failed") and exits with the number of failures. Needs devpts
 * mounted on /dev/pts (the start-up script does that). */
#include "usrlib.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

struct pair {
    int master, slave;
};

/* A new master and, when `open_slave`, its unlocked slave. NULL or the failure. */
static const char *open_pair(struct pair *p, int open_slave)
{
    p->master = posix_openpt(O_RDWR | O_NOCTTY);
    p->slave = -1;
    if (p->master < 0)
        return usr_fail("open /dev/ptmx: %s", strerror(errno));
    if (!open_slave)
        return NULL;
    if (grantpt(p->master) || unlockpt(p->master))
        return usr_fail("unlocking the slave: %s", strerror(errno));
    const char *name = ptsname(p->master);
    if (!name)
        return usr_fail("ptsname: %s", strerror(errno));
    p->slave = open(name, O_RDWR | O_NOCTTY);
    if (p->slave < 0)
        return usr_fail("open %s: %s", name, strerror(errno));
    return NULL;
}

/* Writes all of `s` or says why not. */
static const char *put(int fd, const char *s, const char *side)
{
    size_t n = strlen(s);
    ssize_t w = write(fd, s, n);
    if (w != (ssize_t)n)
        return usr_fail("write of %zu bytes on the %s gave %zd (%s)", n, side, w,
                        w < 0 ? strerror(errno) : "short");
    return NULL;
}

/* Reads until `want` has come whole (a terminal read may return part of it), then checks
 * that nothing else is waiting: the fd is made non-blocking for that last look, which must
 * find nothing (EAGAIN) or, when `peer_gone`, the end of the other side (EIO). */
static const char *expect_more(int fd, const char *want, const char *side, int peer_gone)
{
    char got[256];
    size_t n = strlen(want), have = 0;
    while (have < n) {
        ssize_t r = read(fd, got + have, sizeof got - 1 - have);
        if (r <= 0)
            return usr_fail("read on the %s gave %zd (%s) after %zu of %zu bytes", side, r,
                            r < 0 ? strerror(errno) : "end of file", have, n);
        have += (size_t)r;
    }
    got[have] = 0;
    if (have != n || memcmp(got, want, n) != 0)
        return usr_fail("the %s read \"%s\" (%zu bytes), expected %zu bytes", side, got, have, n);
    int fl = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    ssize_t more = read(fd, got, sizeof got);
    int e = errno;
    fcntl(fd, F_SETFL, fl);
    if (more != -1 || !(e == EAGAIN || (peer_gone && e == EIO)))
        return usr_fail("the %s had more to read after \"%s\": %zd (%s)", side, want, more,
                        more < 0 ? strerror(e) : "data");
    return NULL;
}

static const char *expect(int fd, const char *want, const char *side)
{
    return expect_more(fd, want, side, 0);
}

/* Reads exactly `n` bytes into `got` (several reads), then makes sure nothing follows. A
 * byte that does not come within two seconds is missing. */
static const char *read_exactly(int fd, char *got, size_t n, const char *side)
{
    size_t have = 0;
    while (have < n) {
        struct pollfd pfd = {.fd = fd, .events = POLLIN};
        if (poll(&pfd, 1, 2000) != 1)
            return usr_fail("only %zu of %zu bytes came to the %s", have, n, side);
        ssize_t r = read(fd, got + have, n - have);
        if (r <= 0)
            return usr_fail("read on the %s gave %zd (%s) after %zu of %zu bytes", side, r,
                            r < 0 ? strerror(errno) : "end of file", have, n);
        have += (size_t)r;
    }
    int fl = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    char extra;
    ssize_t more = read(fd, &extra, 1);
    int e = errno;
    fcntl(fd, F_SETFL, fl);
    if (more != -1 || e != EAGAIN)
        return usr_fail("the %s had more to read after %zu bytes", side, n);
    return NULL;
}

static const char *set_slave_modes(int slave, tcflag_t iflag_on, tcflag_t lflag_on, tcflag_t lflag_off)
{
    struct termios t;
    if (tcgetattr(slave, &t) != 0)
        return usr_fail("tcgetattr: %s", strerror(errno));
    t.c_iflag |= iflag_on;
    t.c_lflag = (t.c_lflag | lflag_on) & ~lflag_off;
    if (tcsetattr(slave, TCSANOW, &t) != 0)
        return usr_fail("tcsetattr: %s", strerror(errno));
    return NULL;
}

static char big[8192];

static const char *check_number_and_lock(void)
{
    struct pair p;
    const char *why = open_pair(&p, 0);
    if (why)
        return why;
    unsigned n = ~0u;
    if (ioctl(p.master, TIOCGPTN, &n) != 0)
        return usr_fail("TIOCGPTN: %s", strerror(errno));
    char name[32];
    snprintf(name, sizeof name, "/dev/pts/%u", n);
    const char *lib = ptsname(p.master);
    if (!lib || strcmp(lib, name) != 0)
        return usr_fail("ptsname gave %s, TIOCGPTN %u", lib ? lib : "nothing", n);
    /* A new slave is locked until the master unlocks it. */
    int s = open(name, O_RDWR | O_NOCTTY);
    if (s >= 0 || errno != EIO)
        return usr_fail("opening the locked slave gave %d (%s), not EIO", s, strerror(errno));
    if (unlockpt(p.master) != 0)
        return usr_fail("unlockpt: %s", strerror(errno));
    s = open(name, O_RDWR | O_NOCTTY);
    if (s < 0)
        return usr_fail("opening the unlocked slave: %s", strerror(errno));
    /* A second pair gets a different number. */
    struct pair q;
    if ((why = open_pair(&q, 0)))
        return why;
    unsigned m = n;
    if (ioctl(q.master, TIOCGPTN, &m) != 0 || m == n)
        return usr_fail("the second pair's number is %u, the first's %u", m, n);
    return NULL;
}

static const char *check_canonical_line_and_erase(void)
{
    struct pair p;
    const char *why = open_pair(&p, 1);
    if (why)
        return why;
    /* An unfinished line is not readable yet. */
    if ((why = put(p.master, "abd", "master")))
        return why;
    int fl = fcntl(p.slave, F_GETFL);
    fcntl(p.slave, F_SETFL, fl | O_NONBLOCK);
    char c;
    ssize_t r = read(p.slave, &c, 1);
    if (r != -1 || errno != EAGAIN)
        return usr_fail("half a line was readable: read gave %zd (%s)", r, strerror(errno));
    fcntl(p.slave, F_SETFL, fl);
    /* DEL erases the 'd'; the newline ends the line. */
    if ((why = put(p.master, "\x7f" "c\n", "master")))
        return why;
    if ((why = expect(p.slave, "abc\n", "slave")))
        return why;
    /* The echo came back on the master, the erase as backspace-space-backspace, the
     * newline as CR LF. */
    return expect(p.master, "abd\b \bc\r\n", "master");
}

static const char *check_output_processing(void)
{
    struct pair p;
    const char *why = open_pair(&p, 1);
    if (why)
        return why;
    if ((why = put(p.slave, "one\ntwo\n", "slave")) || (why = expect(p.master, "one\r\ntwo\r\n", "master")))
        return why;
    /* Without ONLCR the newline goes out as it is. */
    struct termios t;
    if (tcgetattr(p.slave, &t) != 0)
        return usr_fail("tcgetattr: %s", strerror(errno));
    t.c_oflag &= ~(tcflag_t)ONLCR;
    if (tcsetattr(p.slave, TCSANOW, &t) != 0)
        return usr_fail("tcsetattr: %s", strerror(errno));
    if ((why = put(p.slave, "three\n", "slave")))
        return why;
    return expect(p.master, "three\n", "master");
}

static const char *check_raw_mode(void)
{
    struct pair p;
    const char *why = open_pair(&p, 1);
    if (why)
        return why;
    struct termios t;
    if (tcgetattr(p.slave, &t) != 0)
        return usr_fail("tcgetattr: %s", strerror(errno));
    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(p.slave, TCSANOW, &t) != 0)
        return usr_fail("tcsetattr: %s", strerror(errno));
    /* No line editing, no echo, no signals: every byte as it came. */
    if ((why = put(p.master, "a\x7f\x03\r", "master")))
        return why;
    if ((why = expect(p.slave, "a\x7f\x03\r", "slave")))
        return why;
    char c;
    fcntl(p.master, F_SETFL, fcntl(p.master, F_GETFL) | O_NONBLOCK);
    if (read(p.master, &c, 1) != -1 || errno != EAGAIN)
        return "raw mode echoed";
    return NULL;
}

/* ^V echoes "^" and a backspace; the next write on the slave sends only its own bytes. */
static const char *check_literal_next_echo(void)
{
    struct pair p;
    const char *why = open_pair(&p, 1);
    if (why)
        return why;
    if ((why = put(p.master, "\x16", "master")) || (why = expect(p.master, "^\b", "master")))
        return why;
    if ((why = put(p.slave, "x", "slave")) || (why = expect(p.master, "x", "master")))
        return why;
    if ((why = put(p.master, "\x03\n", "master")))
        return why;
    return expect(p.slave, "\x03\n", "slave");
}

/* Killing a line of 1400 characters rubs out each of them: 4200 bytes of echo, more than
 * the echo queue holds, all of which must reach the master in order. */
static const char *check_kill_of_a_long_line(void)
{
    struct pair p;
    const char *why = open_pair(&p, 1);
    if (why)
        return why;
    enum { LEN = 1400 };
    memset(big, 'a', LEN);
    big[LEN] = 0;
    if ((why = put(p.master, big, "master")) || (why = read_exactly(p.master, big, LEN, "master")))
        return why;
    if ((why = put(p.master, "\x15", "master")) || (why = read_exactly(p.master, big, 3 * LEN, "master")))
        return why;
    for (size_t i = 0; i < 3 * LEN; i += 3)
        if (memcmp(big + i, "\b \b", 3) != 0)
            return usr_fail("the rub-out at byte %zu is not backspace, space, backspace", i);
    if ((why = put(p.master, "b\n", "master")) || (why = expect(p.slave, "b\n", "slave")))
        return why;
    return NULL;
}

/* Every 0xFF queues two bytes with PARMRK: a line that fills the input buffer and goes on
 * must still end with a newline and leave the next line readable, and the count of
 * readable bytes stays within the buffer. */
static const char *check_full_marked_line(void)
{
    struct pair p;
    const char *why = open_pair(&p, 1);
    if (why)
        return why;
    if ((why = set_slave_modes(p.slave, PARMRK, 0, ECHO)))
        return why;
    memset(big, 'a', 4095);
    big[4095] = 0;
    if ((why = put(p.master, big, "master")))
        return why;
    memset(big, 0xff, 4000);
    big[4000] = 0;
    for (int i = 0; i < 5; i++)
        if ((why = put(p.master, big, "master")))
            return why;
    if ((why = put(p.master, "\n", "master")))
        return why;
    ssize_t r = read(p.slave, big, sizeof big);
    if (r <= 0 || r > 4095 || big[r - 1] != '\n' || big[0] != 'a')
        return usr_fail("the full line read as %zd bytes, first 0x%02x, last 0x%02x", r,
                        r > 0 ? (unsigned char)big[0] : 0, r > 0 ? (unsigned char)big[r - 1] : 0);
    int n = -1;
    if (ioctl(p.slave, FIONREAD, &n) != 0 || n != 0)
        return usr_fail("FIONREAD after the line gave %d", n);
    if ((why = put(p.master, "b\n", "master")))
        return why;
    return expect(p.slave, "b\n", "slave");
}

/* With EXTPROC a canonical reader takes bytes as they come: 4098 of them arrive in reads of
 * at most 4095, and the readable count never goes below 0. */
static const char *check_external_processing_reads(void)
{
    struct pair p;
    const char *why = open_pair(&p, 1);
    if (why)
        return why;
    if ((why = set_slave_modes(p.slave, 0, EXTPROC, ECHO)))
        return why;
    memset(big, 'e', 4098);
    big[4098] = 0;
    if ((why = put(p.master, big, "master")))
        return why;
    size_t total = 0;
    while (total < 4098) {
        ssize_t r = read(p.slave, big, sizeof big);
        if (r <= 0 || r > 4095)
            return usr_fail("a read gave %zd after %zu of 4098 bytes", r, total);
        total += (size_t)r;
        int n = -1;
        if (ioctl(p.slave, FIONREAD, &n) != 0 || n < 0 || n > 4095)
            return usr_fail("FIONREAD gave %d after %zu bytes", n, total);
    }
    return NULL;
}

/* A child makes the slave its controlling terminal and waits in a read; Ctrl-C typed on the
 * master must kill it with SIGINT. */
static const char *check_interrupt_key(void)
{
    struct pair p;
    const char *why = open_pair(&p, 0);
    if (why)
        return why;
    if (unlockpt(p.master) != 0)
        return usr_fail("unlockpt: %s", strerror(errno));
    const char *name = ptsname(p.master);
    int ready[2];
    if (!name || pipe(ready) != 0)
        return "no slave name or no pipe";
    pid_t pid = fork();
    if (pid < 0)
        return usr_fail("fork: %s", strerror(errno));
    if (pid == 0) {
        close(ready[0]);
        signal(SIGINT, SIG_DFL);
        if (setsid() < 0)
            _exit(10);
        int s = open(name, O_RDWR); /* a session leader's first terminal becomes its own */
        if (s < 0)
            _exit(11);
        if (tcgetpgrp(s) != getpid())
            _exit(12);
        write(ready[1], "r", 1);
        char c;
        read(s, &c, 1);
        _exit(13);
    }
    close(ready[1]);
    char c;
    if (read(ready[0], &c, 1) != 1) {
        int st;
        waitpid(pid, &st, 0);
        return usr_fail("the child did not get its terminal (exit %d)", WIFEXITED(st) ? WEXITSTATUS(st) : -1);
    }
    if ((why = put(p.master, "\x03", "master")))
        return why;
    int st;
    if (waitpid(pid, &st, 0) != pid)
        return usr_fail("waitpid: %s", strerror(errno));
    if (!WIFSIGNALED(st) || WTERMSIG(st) != SIGINT)
        return usr_fail("the child ended with status 0x%x, not by SIGINT", st);
    /* The key itself is echoed as ^C; the child's exit closed the only slave file. */
    return expect_more(p.master, "^C", "master", 1);
}

static const char *check_master_close_hangs_up(void)
{
    struct pair p;
    const char *why = open_pair(&p, 1);
    if (why)
        return why;
    close(p.master);
    char c;
    ssize_t r = read(p.slave, &c, 1);
    if (r != 0)
        return usr_fail("a read after the master closed gave %zd (%s), not end of file", r,
                        r < 0 ? strerror(errno) : "data");
    r = write(p.slave, "x", 1);
    if (r != -1 || errno != EIO)
        return usr_fail("a write after the master closed gave %zd (%s), not EIO", r, strerror(errno));
    return NULL;
}

static const struct usr_check checks[] = {
    {"number_and_lock", check_number_and_lock},
    {"canonical_line_and_erase", check_canonical_line_and_erase},
    {"output_processing", check_output_processing},
    {"raw_mode", check_raw_mode},
    {"interrupt_key", check_interrupt_key},
    {"master_close_hangs_up", check_master_close_hangs_up},
    {"literal_next_echo", check_literal_next_echo},
    {"kill_of_a_long_line", check_kill_of_a_long_line},
    {"full_marked_line", check_full_marked_line},
    {"external_processing_reads", check_external_processing_reads},
};

int main(void)
{
    size_t n = sizeof checks / sizeof checks[0];
    int failed = usr_run_checks(checks, n, "ptypair");
    if (failed)
        printf("ptypair: %d of %u checks failed\n", failed, (unsigned)n);
    else
        printf("ptypair: all %u checks passed\n", (unsigned)n);
    return failed;
}
