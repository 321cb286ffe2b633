/* "aspmck": the link power-state policy from user space, /sys/module/pcie_aspm/parameters/policy.
 * It reads the four policies with the active one in brackets, takes each of them by name (with
 * or without the newline echo adds) and refuses any other word with EINVAL, leaving the policy
 * as it was. The emulator's Link Control registers are read-only, so what the kernel programs
 * into them cannot be read back here; the host tests cover that. Every check leaves the policy
 * at "default". */
#include "usrlib.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define POLICY "/sys/module/pcie_aspm/parameters/policy"

/* 0, or the errno of the write. */
static int write_policy(const char *text)
{
    int fd = open(POLICY, O_WRONLY);
    if (fd < 0)
        return errno;
    ssize_t n = write(fd, text, strlen(text));
    int err = n < 0 ? errno : 0;
    close(fd);
    return err;
}

static const char *policy_reads(const char *want)
{
    char buf[128];
    long n = usr_read_text(POLICY, buf, sizeof buf);
    if (n < 0)
        return usr_fail("reading %s: %ld", POLICY, n);
    if (strcmp(buf, want) != 0)
        return usr_fail("%s reads \"%s\", not \"%s\"", POLICY, buf, want);
    return NULL;
}

static const char *policy_file_reads_and_refuses_bad_words(void)
{
    const char *e = policy_reads("[default] performance powersave powersupersave \n");
    if (e)
        return e;
    static const char *const bad[] = {"turbo\n", "powersav", "default performance", "\n", "Default"};
    for (size_t i = 0; i < sizeof bad / sizeof bad[0]; i++) {
        int err = write_policy(bad[i]);
        if (err != EINVAL)
            return usr_fail("writing \"%s\": errno %d, not EINVAL", bad[i], err);
    }
    return policy_reads("[default] performance powersave powersupersave \n");
}

static const char *policy_file_takes_every_policy(void)
{
    static const struct {
        const char *write;
        const char *reads;
    } steps[] = {
        {"performance", "default [performance] powersave powersupersave \n"},
        {"powersave\n", "default performance [powersave] powersupersave \n"},
        {"powersupersave\n", "default performance powersave [powersupersave] \n"},
        {"powersupersave", "default performance powersave [powersupersave] \n"},
        {"default\n", "[default] performance powersave powersupersave \n"},
    };
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
        int err = write_policy(steps[i].write);
        if (err) {
            write_policy("default");
            return usr_fail("writing \"%s\": errno %d", steps[i].write, err);
        }
        const char *e = policy_reads(steps[i].reads);
        if (e) {
            write_policy("default");
            return e;
        }
    }
    return NULL;
}

static const struct usr_check checks[] = {
    {"policy_file_reads_and_refuses_bad_words", policy_file_reads_and_refuses_bad_words},
    {"policy_file_takes_every_policy", policy_file_takes_every_policy},
};

int main(void)
{
    return usr_run_and_report(checks, sizeof checks / sizeof checks[0], "aspmck") ? 1 : 0;
}
