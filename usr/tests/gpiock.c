/* "gpiock": the GPIO chip device file of the test image's loop-back chip "gpio-loopback.0"
 * (32 lines; line 16+n drives line n). Chip and line information, line handles that drive
 * and read lines in logical terms, the requests the kernel refuses without keeping a line,
 * and line events: edges made by driving the partner line are read back as 16-byte records,
 * whole ones only, at most 16 queued. The program makes /dev/gpiochipN from sysfs itself. */
#include "usrlib.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <varnu/gpio.h>

#define CHIP_LABEL "gpio-loopback.0"
#define LINES 32
#define PARTNER(n) ((n) + 16)

/* Filled in by find_chip as it probes each candidate; the loop returns on a match, so the path
   then names the wanted chip. open_chip runs the search itself while this is empty, so a check
   need not rely on an earlier one having done it. */
static char chip_path[64];
static char chip_name[32];

/* Finds the chip by label, making its device node when it is missing. */
static const char *find_chip(void)
{
    /* Ids need not be contiguous: one without a readable "dev" attribute is skipped and the search
       goes on to the next. */
    for (int id = 0; id < 16; id++) {
        char path[96], text[32];
        snprintf(path, sizeof path, "/sys/bus/gpio/devices/gpiochip%d/dev", id);
        if (usr_read_text(path, text, sizeof text) < 0)
            continue;
        unsigned ma, mi;
        /* The attribute holds "major:minor"; a text of "254:3" would give ma 254 and mi 3 for the
           mknod below. */
        if (sscanf(text, "%u:%u", &ma, &mi) != 2)
            return usr_fail("%s: %s", path, text);
        snprintf(chip_path, sizeof chip_path, "/dev/gpiochip%d", id);
        if (access(chip_path, F_OK) != 0 && mknod(chip_path, S_IFCHR | 0600, makedev(ma, mi)) != 0)
            return usr_fail("mknod %s: %s", chip_path, strerror(errno));
        int fd = open(chip_path, O_RDONLY);
        if (fd < 0)
            return usr_fail("open %s: %s", chip_path, strerror(errno));
        struct gpio_chip_info_arg info;
        memset(&info, 0, sizeof info);
        int r = ioctl(fd, GPIO_IOC_GET_CHIP_INFO, &info);
        close(fd);
        if (r != 0)
            return usr_fail("GET_CHIP_INFO on %s: %s", chip_path, strerror(errno));
        /* The label alone selects the chip. Once it matches, a wrong name or line count is a
           failure and not a reason to try the next id. */
        if (strcmp(info.label, CHIP_LABEL) == 0) {
            snprintf(chip_name, sizeof chip_name, "gpiochip%d", id);
            if (strcmp(info.name, chip_name) != 0 || info.lines != LINES)
                return usr_fail("chip info: name %.32s lines %u", info.name, info.lines);
            return NULL;
        }
    }
    return usr_fail("no chip labelled %s", CHIP_LABEL);
}

/* Returns a descriptor the caller must close, or -1 when the search or the open fails. */
static int open_chip(void)
{
    if (!chip_path[0] && find_chip())
        return -1;
    return open(chip_path, O_RDONLY);
}

/* A handle over `n` lines: its descriptor, or -errno. */
static int get_handle(int chip, const unsigned *offsets, unsigned n, unsigned flags, const unsigned char *defaults,
                      const char *label)
{
    struct gpio_handle_request_arg req;
    memset(&req, 0, sizeof req);
    for (unsigned i = 0; i < n && i < GPIO_HANDLES_MAX; i++)
        req.line_offsets[i] = offsets[i];
    /* The count goes in as given, without a limit here, because refusing a bad one (0 or 65) is
       the kernel's job and is what the checks test. */
    req.lines = n;
    req.flags = flags;
    /* `defaults` must hold n bytes. NULL leaves the zeroed values, so an output then starts at
       logical 0. */
    if (defaults)
        memcpy(req.default_values, defaults, n);
    strncpy(req.consumer_label, label, sizeof req.consumer_label - 1);
    /* Preset so that a request which succeeds without storing a descriptor still returns a
       negative number, which callers treat as a failure. */
    req.fd = -1;
    if (ioctl(chip, GPIO_IOC_GET_LINE_HANDLE, &req) != 0)
        return -errno;
    return req.fd;
}

/* Returns the line's flags, or -errno, in one int, so 0 means a free line with nothing set.
   `consumer` may be NULL; otherwise it needs room for the whole label field and is written only on
   success. */
static int line_flags(int chip, unsigned offset, char *consumer)
{
    struct gpio_line_info_arg li;
    memset(&li, 0, sizeof li);
    li.line_offset = offset;
    if (ioctl(chip, GPIO_IOC_GET_LINE_INFO, &li) != 0)
        return -errno;
    if (consumer)
        memcpy(consumer, li.consumer, sizeof li.consumer);
    return (int)li.flags;
}

static int set_value(int handle, int v)
{
    struct gpio_handle_values_arg hv;
    memset(&hv, 0, sizeof hv);
    hv.values[0] = (unsigned char)v;
    return ioctl(handle, GPIO_IOC_SET_LINE_VALUES, &hv) == 0 ? 0 : -errno;
}

static int get_value(int handle)
{
    struct gpio_handle_values_arg hv;
    /* The fill makes an untouched entry visible: if the kernel stored only values[0], values[1]
       would still be 0x5a and the result would be -1000, which no check accepts. */
    memset(&hv, 0x5a, sizeof hv);
    if (ioctl(handle, GPIO_IOC_GET_LINE_VALUES, &hv) != 0)
        return -errno;
    return hv.values[1] == 0 ? hv.values[0] : -1000; /* entry 1 is past a one-line handle */
}

/* As in the other checks, the first failure stays in `err` and the `!err` guards skip the later
   tests, while the closes still run so that no line stays claimed. */
static const char *chip_and_line_info(void)
{
    const char *err = find_chip();
    if (err)
        return err;
    int chip = open_chip();
    if (chip < 0)
        return usr_fail("open: %s", strerror(errno));
    if (lseek(chip, 0, SEEK_SET) != -1 || errno != ESPIPE)
        err = usr_fail("the chip file seeks");
    char consumer[32];
    int f = line_flags(chip, 5, consumer);
    if (!err && (f != 0 || consumer[0]))
        err = usr_fail("free line 5: flags %#x consumer %.32s", f, consumer);
    /* Offsets run from 0 to 31, so LINES itself is the first one past the end. */
    if (!err && line_flags(chip, LINES, NULL) != -EINVAL)
        err = usr_fail("line %d: not EINVAL", LINES);
    unsigned off = PARTNER(5);
    int h = get_handle(chip, &off, 1, GPIO_HANDLE_OUTPUT | GPIO_HANDLE_OPEN_DRAIN, NULL, "gpiock-drain");
    if (!err && h < 0)
        err = usr_fail("open-drain output handle: %s", strerror(-h));
    f = line_flags(chip, off, consumer);
    if (!err && (f != (GPIO_LINE_KERNEL | GPIO_LINE_IS_OUT | GPIO_LINE_OPEN_DRAIN) || strcmp(consumer, "gpiock-drain")))
        err = usr_fail("requested line: flags %#x consumer %.32s", f, consumer);
    if (h >= 0)
        close(h);
    /* & binds tighter than &&, so f receives the full flags and the mask applies to them
       afterwards. The test must follow the close, which is what releases the line. */
    if (!err && (f = line_flags(chip, off, NULL)) & GPIO_LINE_KERNEL)
        err = usr_fail("closed handle: flags %#x", f);
    if (!err && ioctl(chip, 0xc048b4ffu, &f) == 0)
        err = usr_fail("an unknown command succeeded");
    close(chip);
    return err;
}

static const char *refused_requests_keep_no_line(void)
{
    int chip = open_chip();
    if (chip < 0)
        return usr_fail("open: %s", strerror(errno));
    /* Each row expects one exact errno. In the last two rows the first offset, 3, is valid by
       itself, so a kernel that claims lines one by one has to give it back when the second is
       refused. */
    static const struct {
        const char *what;
        unsigned offsets[2];
        unsigned n;
        unsigned flags;
        int err;
    } cases[] = {
        {"no lines", {0}, 0, GPIO_HANDLE_INPUT, EINVAL},
        {"65 lines", {0}, 65, GPIO_HANDLE_INPUT, EINVAL},
        {"open drain without output", {3}, 1, GPIO_HANDLE_OPEN_DRAIN, EINVAL},
        {"input and output", {3}, 1, GPIO_HANDLE_INPUT | GPIO_HANDLE_OUTPUT, EINVAL},
        {"a line past the chip", {3, LINES}, 2, GPIO_HANDLE_INPUT, EINVAL},
        {"one line twice", {3, 3}, 2, GPIO_HANDLE_INPUT, EBUSY},
    };
    const char *err = NULL;
    for (unsigned i = 0; !err && i < sizeof cases / sizeof cases[0]; i++) {
        int h = get_handle(chip, cases[i].offsets, cases[i].n, cases[i].flags, NULL, "gpiock");
        if (h != -cases[i].err) {
            err = usr_fail("%s: %d, not -%d", cases[i].what, h, cases[i].err);
            /* A request that was granted against expectation still owns its lines until its
               descriptor is closed. */
            if (h >= 0)
                close(h);
        } else if (line_flags(chip, 3, NULL) & GPIO_LINE_KERNEL) {
            err = usr_fail("%s: line 3 is left claimed", cases[i].what);
        }
    }
    struct gpio_event_request_arg ev;
    memset(&ev, 0, sizeof ev);
    ev.line_offset = 3;
    ev.handle_flags = GPIO_HANDLE_OUTPUT;
    ev.event_flags = GPIO_EVENT_RISING;
    if (!err && (ioctl(chip, GPIO_IOC_GET_LINE_EVENT, &ev) == 0 || errno != EINVAL))
        err = usr_fail("an output event request: not EINVAL");
    if (!err && (line_flags(chip, 3, NULL) & GPIO_LINE_KERNEL))
        err = usr_fail("the refused event request kept line 3");
    close(chip);
    return err;
}

static const char *handles_drive_and_read_the_loop(void)
{
    int chip = open_chip();
    if (chip < 0)
        return usr_fail("open: %s", strerror(errno));
    unsigned out_line = PARTNER(1), in_line = 1;
    unsigned char one = 1;
    const char *err = NULL;
    int out = get_handle(chip, &out_line, 1, GPIO_HANDLE_OUTPUT, &one, "gpiock-out");
    int in = get_handle(chip, &in_line, 1, GPIO_HANDLE_INPUT | GPIO_HANDLE_ACTIVE_LOW, NULL, "gpiock-in");
    /* The handles must go on working without the chip file: everything below uses only their own
       descriptors. */
    close(chip);
    if (out < 0 || in < 0)
        err = usr_fail("handles: %d %d", out, in);
    int v;
    if (!err && (v = get_value(in)) != 0)
        err = usr_fail("driven high, active-low input reads %d", v);
    if (!err && set_value(out, 0) != 0)
        err = usr_fail("set: %s", strerror(errno));
    if (!err && (v = get_value(in)) != 1)
        err = usr_fail("driven low, active-low input reads %d", v);
    if (!err && (v = get_value(out)) != 0)
        err = usr_fail("the output reads %d", v);
    if (!err && set_value(in, 1) != -EPERM)
        err = usr_fail("setting an input handle: not EPERM");
    if (out >= 0)
        close(out);
    if (in >= 0)
        close(in);
    return err;
}

static int get_event(int chip, unsigned offset, unsigned hflags, unsigned eflags)
{
    struct gpio_event_request_arg ev;
    memset(&ev, 0, sizeof ev);
    ev.line_offset = offset;
    ev.handle_flags = hflags;
    ev.event_flags = eflags;
    strcpy(ev.consumer_label, "gpiock-event");
    ev.fd = -1;
    if (ioctl(chip, GPIO_IOC_GET_LINE_EVENT, &ev) != 0)
        return -errno;
    return ev.fd;
}

/* Waits (guest time) until the event file is readable. */
static int readable(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 2000) == 1 && (p.revents & POLLIN);
}

static const char *edges_become_records(void)
{
    int chip = open_chip();
    if (chip < 0)
        return usr_fail("open: %s", strerror(errno));
    unsigned drive = PARTNER(2);
    unsigned char zero = 0;
    const char *err = NULL;
    int out = get_handle(chip, &drive, 1, GPIO_HANDLE_OUTPUT, &zero, "gpiock-drive");
    /* Requested after the output has settled at 0, so the first edge seen is the rise made by the
       first set_value. */
    int ev = get_event(chip, 2, GPIO_HANDLE_INPUT, GPIO_EVENT_BOTH);
    int low = -1;
    if (out < 0 || ev < 0)
        err = usr_fail("handle %d, event %d", out, ev);
    struct gpio_event_record rec[20];
    if (!err && (fcntl(ev, F_GETFD) & FD_CLOEXEC) == 0)
        err = usr_fail("the event file is not close-on-exec");
    if (!err && (set_value(out, 1) || set_value(out, 0) || set_value(out, 1)))
        err = usr_fail("drive: %s", strerror(errno));
    if (!err && !readable(ev))
        err = usr_fail("no event became readable");
    /* readable returns at the first record; the pause lets the other two edges be queued before
       the read counts them. */
    usleep(20000);
    ssize_t n;
    /* 40 bytes hold two whole 16-byte records and half of another, so 32 come back and the third
       record stays queued for the next read. */
    if (!err && (n = read(ev, rec, 40)) != 32)
        err = usr_fail("a 40-byte read gave %zd, not 32", n);
    if (!err && (rec[0].id != GPIO_EVENT_RISING || rec[1].id != GPIO_EVENT_FALLING || rec[0].pad ||
                 rec[0].timestamp == 0 || rec[1].timestamp < rec[0].timestamp))
        err = usr_fail("records: id %u %u pad %u stamps %llu %llu", rec[0].id, rec[1].id, rec[0].pad,
                       rec[0].timestamp, rec[1].timestamp);
    if (!err && ((n = read(ev, rec, sizeof rec)) != 16 || rec[0].id != GPIO_EVENT_RISING))
        err = usr_fail("third record: %zd id %u", n, rec[0].id);
    /* The queue is empty and the file still blocks here, so the size must be refused before any
       waiting, or this read would hang. */
    if (!err && read(ev, rec, 15) != -1)
        err = usr_fail("a 15-byte read succeeded");

    /* Seventeen edges with nobody reading: sixteen stay queued. */
    for (int i = 0; !err && i < 17; i++)
        if (set_value(out, i % 2 == 0 ? 0 : 1))
            err = usr_fail("drive %d: %s", i, strerror(errno));
    usleep(50000);
    if (!err && fcntl(ev, F_SETFL, O_NONBLOCK) != 0)
        err = usr_fail("F_SETFL: %s", strerror(errno));
    /* `rec` has room for 20 records (320 bytes), so a seventeenth would show up if it had been
       kept. */
    if (!err && (n = read(ev, rec, sizeof rec)) != 16 * 16)
        err = usr_fail("after 17 edges: %zd bytes, not 256", n);
    if (!err && (read(ev, rec, sizeof rec) != -1 || errno != EAGAIN))
        err = usr_fail("an empty non-blocking read: not EAGAIN");

    /* An active-low line asking for rising edges sees its physical falling ones. */
    unsigned drive4 = PARTNER(4);
    unsigned char high = 1;
    /* After an earlier failure this stays -1, as `low` does, and the closes below skip both. */
    int out4 = err ? -1 : get_handle(chip, &drive4, 1, GPIO_HANDLE_OUTPUT, &high, "gpiock-drive");
    if (!err)
        low = get_event(chip, 4, GPIO_HANDLE_INPUT | GPIO_HANDLE_ACTIVE_LOW, GPIO_EVENT_RISING);
    if (!err && (out4 < 0 || low < 0))
        err = usr_fail("active-low: handle %d event %d", out4, low);
    if (!err && (set_value(out4, 0) || set_value(out4, 1) || !readable(low)))
        err = usr_fail("active-low: no event");
    usleep(20000);
    if (!err && ((n = read(low, rec, sizeof rec)) != 16 || rec[0].id != GPIO_EVENT_RISING))
        err = usr_fail("active-low: %zd bytes, id %u", n, rec[0].id);
    struct gpio_handle_values_arg hv;
    memset(&hv, 0x5a, sizeof hv);
    /* The event descriptor also answers value reads, in logical terms: the line is high again, so
       it reads 0. The 0x5a fill shows whether entry 1 was cleared. */
    if (!err && (ioctl(low, GPIO_IOC_GET_LINE_VALUES, &hv) != 0 || hv.values[0] != 0 || hv.values[1] != 0))
        err = usr_fail("active-low line value %u %u", hv.values[0], hv.values[1]);
    if (out4 >= 0)
        close(out4);
    if (low >= 0)
        close(low);
    if (out >= 0)
        close(out);
    if (ev >= 0)
        close(ev);
    /* The OR is 0 only if both lines report no flags at all; a negative errno from either call
       also fails the test. It has to come after the closes above. */
    if (!err && (line_flags(chip, 2, NULL) | line_flags(chip, 4, NULL)) != 0)
        err = usr_fail("closed event files left their lines flagged");
    close(chip);
    return err;
}

static const struct usr_check checks[] = {
    {"chip_and_line_info", chip_and_line_info},
    {"refused_requests_keep_no_line", refused_requests_keep_no_line},
    {"handles_drive_and_read_the_loop", handles_drive_and_read_the_loop},
    {"edges_become_records", edges_become_records},
};

int main(void)
{
    /* Any nonzero result becomes exit status 1, so the status does not carry the number of
       failures. */
    return usr_run_and_report(checks, sizeof checks / sizeof checks[0], "gpiock") ? 1 : 0;
}
