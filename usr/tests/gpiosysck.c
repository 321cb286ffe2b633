/* "gpiosysck": /sys/class/gpio from user space over the test image's loop-back chip
 * "gpio-loopback.1" (base 32; line 16+n drives line n): export by a hexadecimal number, a
 * second export refused, and poll(2) on "value" sleeping until the selected edge arrives from
 * another process, for rising, falling and both edges; every line is given back at the end. */
#include "usrlib.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#define CLASS "/sys/class/gpio"
#define LINE CLASS "/gpio32"    /* line 0 of the chip: the watched input */
#define SOURCE CLASS "/gpio48"  /* line 16: drives line 0 */

/* The write's result: the length written, or -errno. */
static int put(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -errno;
    ssize_t n = write(fd, text, strlen(text));
    int ret = n < 0 ? -errno : (int)n;
    close(fd);
    return ret;
}

static char value_of(int fd)
{
    char c = '?';
    if (lseek(fd, 0, SEEK_SET) != 0 || read(fd, &c, 1) != 1)
        return '?';
    return c;
}

/* Writes `level` to the source after a pause, from a child, so that the parent is already
 * asleep in poll when the edge comes. */
static pid_t drive_later(const char *level)
{
    pid_t pid = fork();
    if (pid == 0) {
        usleep(20000);
        _exit(put(SOURCE "/value", level) == 1 ? 0 : 1);
    }
    return pid;
}

static int child_ok(pid_t pid)
{
    int st = 0;
    return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

/* 1 when poll on fd reports the change within `ms` milliseconds, 0 when it times out. */
static int woken(int fd, int ms)
{
    struct pollfd p = {.fd = fd, .events = POLLPRI | POLLERR};
    int n = poll(&p, 1, ms);
    return n == 1 && (p.revents & POLLPRI);
}

static const char *export_by_number(void)
{
    int r;
    if ((r = put(CLASS "/export", "0x20")) != 4)
        return usr_fail("export 0x20: %d", r);
    if ((r = put(CLASS "/export", "32")) != -EPERM)
        return usr_fail("second export: %d, not -EPERM", r);
    char text[64];
    if (usr_read_text(LINE "/direction", text, sizeof text) < 0 || strcmp(text, "in\n") != 0)
        return usr_fail("direction of gpio32: \"%s\"", text);
    if ((r = put(LINE "/value", "1")) != -EPERM)
        return usr_fail("value of an input: %d, not -EPERM", r);
    if (usr_read_text(CLASS "/gpiochip32/ngpio", text, sizeof text) < 0 || strcmp(text, "32\n") != 0)
        return usr_fail("gpiochip32/ngpio: \"%s\"", text);
    if ((r = put(CLASS "/unexport", "32")) != 2)
        return usr_fail("unexport: %d", r);
    if (access(LINE, F_OK) == 0)
        return usr_fail("gpio32 still there after unexport");
    return NULL;
}

struct edge_row {
    const char *edge;
    const char *level;  /* what the source is driven to */
    int wakes;
};

static const char *poll_wakes_on_the_selected_edges(void)
{
    int r;
    if ((r = put(CLASS "/export", "32")) != 2 || (r = put(CLASS "/export", "48")) != 2)
        return usr_fail("export: %d", r);
    const char *err = NULL;
    int fd = -1;
    if ((r = put(SOURCE "/direction", "low")) != 3) {
        err = usr_fail("source direction: %d", r);
        goto out;
    }
    fd = open(LINE "/value", O_RDONLY);
    if (fd < 0) {
        err = usr_fail("open value: %s", strerror(errno));
        goto out;
    }
    static const struct edge_row rows[] = {
        {"rising", "1", 1}, {"rising", "0", 0}, {"falling", "1", 0}, {"falling", "0", 1},
        {"both", "1", 1},   {"both", "0", 1},   {"none", "1", 0},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0] && !err; i++) {
        const struct edge_row *row = &rows[i];
        if ((r = put(LINE "/edge", row->edge)) != (int)strlen(row->edge)) {
            err = usr_fail("edge %s: %d", row->edge, r);
            break;
        }
        (void)value_of(fd);  /* the read marks the present state as seen */
        if (woken(fd, 0)) {
            err = usr_fail("row %zu: a change before the edge", i);
            break;
        }
        pid_t pid = drive_later(row->level);
        int w = woken(fd, row->wakes ? 5000 : 100);
        if (!child_ok(pid))
            err = usr_fail("row %zu: the source write failed", i);
        else if (w != row->wakes)
            err = usr_fail("row %zu (%s to %s): woken %d", i, row->edge, row->level, w);
        else if (value_of(fd) != row->level[0])
            err = usr_fail("row %zu: value reads %c", i, value_of(fd));
    }
out:
    if (fd >= 0)
        close(fd);
    if (!err && ((r = put(CLASS "/unexport", "32")) != 2 || (r = put(CLASS "/unexport", "48")) != 2))
        err = usr_fail("unexport: %d", r);
    else if (err) {
        (void)put(CLASS "/unexport", "32");
        (void)put(CLASS "/unexport", "48");
    }
    return err;
}

static const struct usr_check checks[] = {
    {"export_by_number", export_by_number},
    {"poll_wakes_on_the_selected_edges", poll_wakes_on_the_selected_edges},
};

int main(void)
{
    return usr_run_and_report(checks, sizeof checks / sizeof checks[0], "gpiosysck") ? 1 : 0;
}
