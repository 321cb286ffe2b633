/* "wdtck": the Book-E watchdog through /dev/watchdog (the misc device, 10:130) and
 * /dev/watchdog0 (the device's own file; the shell makes the node from sysfs before this
 * runs). One opener at a time; a write or the keep-alive ioctl is a keep-alive, which the
 * status word reports once; timeouts above 4294967 s are refused; closing stops the timer,
 * as this driver asks for no magic character. */
#include "usrlib.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <varnu/watchdog.h>

/* The five checks share one device that admits a single opener, so each closes its descriptors on
   the way out; a leaked one would turn the following open into EBUSY. Within a check the result
   travels in err, which keeps the first failure, and control still reaches the close at the end.
   The timeout is the one setting a check changes and has to put back by hand. */
#define MISC_PATH "/dev/watchdog"
#define OWN_PATH "/dev/watchdog0"
/* The most the core accepts; at the tree's 400 MHz time base the driver's default period
 * lasts far longer, so the driver offers this. */
#define LIMIT 4294967

/* Returns 0 or a negative errno value, so a caller tests for nonzero before it trusts *v. */
static int get_int(int fd, unsigned long cmd, int *v)
{
    return ioctl(fd, cmd, v) == 0 ? 0 : -errno;
}

static const char *identity_and_default_timeout(void)
{
    int fd = open(MISC_PATH, O_WRONLY);
    if (fd < 0)
        return usr_fail("open %s: %s", MISC_PATH, strerror(errno));
    struct watchdog_info info;
    /* Cleared first, so that a field the ioctl leaves alone reads as 0; the firmware_version test
       below relies on that. */
    memset(&info, 0, sizeof info);
    int t = 0;
    const char *err = NULL;
    /* The chain stops at the first failure. The option word is compared for equality, so one extra
       bit, such as WATCHDOG_OPT_MAGICCLOSE, fails as surely as a missing one. */
    if (ioctl(fd, WATCHDOG_IOC_GETSUPPORT, &info) != 0)
        err = usr_fail("GETSUPPORT: %s", strerror(errno));
    else if (strcmp((const char *)info.identity, "PowerPC Book-E Watchdog") != 0)
        err = usr_fail("identity %.32s", (const char *)info.identity);
    else if (info.options != (WATCHDOG_OPT_SETTIMEOUT | WATCHDOG_OPT_KEEPALIVEPING))
        err = usr_fail("options %#x", info.options);
    else if (info.firmware_version == 0)
        err = usr_fail("no processor version as firmware version");
    else if (get_int(fd, WATCHDOG_IOC_GETTIMEOUT, &t) != 0 || t != LIMIT)
        err = usr_fail("GETTIMEOUT: %d, not %d", t, LIMIT);
    close(fd);
    return err;
}

static const char *one_opener_at_a_time(void)
{
    int fd = open(MISC_PATH, O_WRONLY);
    if (fd < 0)
        return usr_fail("open %s: %s", MISC_PATH, strerror(errno));
    const char *err = NULL;
    int again = open(MISC_PATH, O_WRONLY);
    /* The second path is tried only when the first was refused with EBUSY. Otherwise own is -1 and
       errno still holds the first open's error, so the one errno test below covers both opens:
       ENOENT from the misc path, for example, is reported too. */
    int own = again < 0 && errno == EBUSY ? open(OWN_PATH, O_WRONLY) : -1;
    if (again >= 0)
        err = usr_fail("a second open of %s succeeded", MISC_PATH);
    else if (own >= 0 || errno != EBUSY)
        err = usr_fail("open %s while %s is open: %d, %s", OWN_PATH, MISC_PATH, own, strerror(errno));
    /* The failure text is already built at this point, so these closes may change errno without
       harm. */
    if (again >= 0)
        close(again);
    if (own >= 0)
        close(own);
    close(fd);
    if (err)
        return err;
    /* Closed: the device's own file opens now, and then the misc device is the busy one. */
    fd = open(OWN_PATH, O_WRONLY);
    if (fd < 0)
        return usr_fail("open %s after close: %s", OWN_PATH, strerror(errno));
    /* The same exclusion in the other direction: both nodes lead to one device, whichever of them
       was opened first. */
    again = open(MISC_PATH, O_WRONLY);
    if (again >= 0 || errno != EBUSY)
        err = usr_fail("open %s while %s is open: %d", MISC_PATH, OWN_PATH, again);
    if (again >= 0)
        close(again);
    close(fd);
    return err;
}

static const char *timeout_range(void)
{
    int fd = open(MISC_PATH, O_WRONLY);
    if (fd < 0)
        return usr_fail("open: %s", strerror(errno));
    const char *err = NULL;
    /* LIMIT + 1 is 4294968, the smallest value that must be refused at the top; 0 is the one just
       below the minimum. */
    int v = LIMIT + 1, t = 0;
    /* SETTIMEOUT reads v and writes the timeout in force back into it, which is why the 30 case
       also tests v. The comma expressions reload v immediately before each call, so that no step
       works with what an earlier one left there. */
    if (ioctl(fd, WATCHDOG_IOC_SETTIMEOUT, &v) == 0 || errno != EINVAL)
        err = usr_fail("SETTIMEOUT %d: not EINVAL", LIMIT + 1);
    else if ((v = 0, ioctl(fd, WATCHDOG_IOC_SETTIMEOUT, &v) == 0 || errno != EINVAL))
        err = usr_fail("SETTIMEOUT 0 below the minimum of 1: not EINVAL");
    else if (get_int(fd, WATCHDOG_IOC_GETTIMEOUT, &t) != 0 || t != LIMIT)
        err = usr_fail("the refused values changed the timeout: %d", t);
    else if ((v = 30, ioctl(fd, WATCHDOG_IOC_SETTIMEOUT, &v) != 0 || v != 30))
        err = usr_fail("SETTIMEOUT 30: %s, answered %d", strerror(errno), v);
    else if (get_int(fd, WATCHDOG_IOC_GETTIMEOUT, &t) != 0 || t != 30)
        err = usr_fail("GETTIMEOUT after 30: %d", t);
    /* The next opener finds the start-up timeout again. */
    v = LIMIT;
    /* The ioctl stands left of the && so that the timeout is restored even after a failed step;
       err is replaced only if it is still empty. */
    if (ioctl(fd, WATCHDOG_IOC_SETTIMEOUT, &v) != 0 && !err)
        err = usr_fail("SETTIMEOUT %d: %s", LIMIT, strerror(errno));
    close(fd);
    return err;
}

static const char *keepalives_are_reported_once(void)
{
    int fd = open(MISC_PATH, O_WRONLY);
    if (fd < 0)
        return usr_fail("open: %s", strerror(errno));
    const char *err = NULL;
    /* -1 matches none of the expected words, so a status read that fails and stores nothing shows
       up in the final comparison, although the results of get_int are not looked at. */
    int s1 = -1, s2 = -1, s3 = -1, s4 = -1, s5 = -1;
    /* The start counts as one; the read clears it. */
    get_int(fd, WATCHDOG_IOC_GETSTATUS, &s1);
    /* Nothing happens between the first two reads, so the 0 expected here shows that reading
       clears the keep-alive bit. */
    get_int(fd, WATCHDOG_IOC_GETSTATUS, &s2);
    if (write(fd, "x", 1) != 1)
        err = usr_fail("write: %s", strerror(errno));
    get_int(fd, WATCHDOG_IOC_GETSTATUS, &s3);
    int dummy = 0;
    /* Here !err comes first, so the ioctl is skipped after a failed write; the write of "V" below
       is made in either case. */
    if (!err && ioctl(fd, WATCHDOG_IOC_KEEPALIVE, &dummy) != 0)
        err = usr_fail("KEEPALIVE: %s", strerror(errno));
    get_int(fd, WATCHDOG_IOC_GETSTATUS, &s4);
    if (write(fd, "V", 1) != 1 && !err)
        err = usr_fail("write V: %s", strerror(errno));
    get_int(fd, WATCHDOG_IOC_GETSTATUS, &s5);
    /* Expected in order: keep-alive from the start, 0, keep-alive from "x", keep-alive from the
       ioctl, then keep-alive plus magic close from "V". The "V" bit is reported even though
       GETSUPPORT does not offer that option. */
    if (!err && (s1 != WATCHDOG_OPT_KEEPALIVEPING || s2 != 0 || s3 != WATCHDOG_OPT_KEEPALIVEPING ||
                 s4 != WATCHDOG_OPT_KEEPALIVEPING ||
                 s5 != (WATCHDOG_OPT_KEEPALIVEPING | WATCHDOG_OPT_MAGICCLOSE)))
        err = usr_fail("status words %#x %#x %#x %#x %#x", s1, s2, s3, s4, s5);
    close(fd);
    return err;
}

static const char *unknown_requests(void)
{
    int fd = open(MISC_PATH, O_WRONLY);
    if (fd < 0)
        return usr_fail("open: %s", strerror(errno));
    const char *err = NULL;
    int v = 0;
    /* Two refusals are told apart: ENOTTY for a request that is not recognised or carries no
       option bit, EOPNOTSUPP for a known one this driver does not provide. Disable comes before
       enable, so that the enable acts on a stopped timer. */
    if (ioctl(fd, WATCHDOG_IOC_SETOPTIONS, &v) == 0 || errno != ENOTTY)
        err = usr_fail("SETOPTIONS without a bit: not ENOTTY (%s)", strerror(errno));
    else if ((v = 0, ioctl(fd, WATCHDOG_IOC_GETTIMELEFT, &v) == 0 || errno != EOPNOTSUPP))
        err = usr_fail("GETTIMELEFT: not EOPNOTSUPP (%s)", strerror(errno));
    else if (ioctl(fd, WATCHDOG_IOC_SETPRETIMEOUT, &v) == 0 || errno != EOPNOTSUPP)
        err = usr_fail("SETPRETIMEOUT: not EOPNOTSUPP (%s)", strerror(errno));
    else if (ioctl(fd, 0x40045703, &v) == 0 || errno != ENOTTY)
        err = usr_fail("an unknown command: not ENOTTY (%s)", strerror(errno));
    else if ((v = WATCHDOG_SETOPT_DISABLECARD, ioctl(fd, WATCHDOG_IOC_SETOPTIONS, &v) != 0))
        err = usr_fail("SETOPTIONS disable: %s", strerror(errno));
    else if ((v = WATCHDOG_SETOPT_ENABLECARD, ioctl(fd, WATCHDOG_IOC_SETOPTIONS, &v) != 0))
        err = usr_fail("SETOPTIONS enable: %s", strerror(errno));
    close(fd);
    return err;
}

static const struct usr_check checks[] = {
    {"identity_and_default_timeout", identity_and_default_timeout},
    {"one_opener_at_a_time", one_opener_at_a_time},
    {"timeout_range", timeout_range},
    {"keepalives_are_reported_once", keepalives_are_reported_once},
    {"unknown_requests", unknown_requests},
};

int main(void)
{
    /* Any nonzero result becomes exit status 1, so the number of failures is found in the output,
       not in the status. */
    return usr_run_and_report(checks, sizeof checks / sizeof checks[0], "wdtck") ? 1 : 0;
}
