/* /bin/fwck: a driver module requests firmware from the initramfs.
 *
 * The test module vmod_fw (/lib/modules/vmod_fw.ko) requests "varnu/ktest-fw.bin", which the
 * test initramfs carries under /lib/firmware, at its initialisation and shows in its
 * read-only parameters the size it got, whether the bytes were the file's, and what a direct
 * request of a missing name gave. The checks load it with finit_module, read the parameters
 * and the kernel log, and unload it. Each runs in a child process and depends on the ones
 * before it. It prints one line per check ("fwck: ok NAME" or the failure) and
 * "fwck: all N checks passed" (or "fwck: F of N checks failed") and exits with the number of
 * failures. */
#define _GNU_SOURCE
#include "usrlib.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define NR_DELETE_MODULE 129
#define NR_FINIT_MODULE 353
#define PARAMS "/sys/module/vmod_fw/parameters/"
#define FW_TEXT "varnu test firmware: loaded from the initramfs\n"

static const char *module_loads(void)
{
    int fd = open("/lib/modules/vmod_fw.ko", O_RDONLY);
    if (fd < 0)
        return usr_fail("/lib/modules/vmod_fw.ko: %s", strerror(errno));
    long r = usr_syscall(NR_FINIT_MODULE, fd, (long)"", 0, 0, 0, 0);
    close(fd);
    if (r != 0)
        return usr_fail("finit_module(vmod_fw) gave %ld", r);
    return NULL;
}

static const char *the_initramfs_file_was_read(void)
{
    char buf[64], want[16];
    /* The file is the one the module compares with. */
    if (usr_read_text("/lib/firmware/varnu/ktest-fw.bin", buf, sizeof(buf)) < 0)
        return usr_fail("/lib/firmware/varnu/ktest-fw.bin: %s", strerror(errno));
    if (strcmp(buf, FW_TEXT))
        return usr_fail("/lib/firmware/varnu/ktest-fw.bin reads \"%s\"", buf);
    snprintf(want, sizeof(want), "%u\n", (unsigned)strlen(FW_TEXT));
    if (usr_read_text(PARAMS "fw_size", buf, sizeof(buf)) < 0)
        return usr_fail(PARAMS "fw_size: %s", strerror(errno));
    if (strcmp(buf, want))
        return usr_fail("fw_size reads \"%s\", not \"%s\"", buf, want);
    if (usr_read_text(PARAMS "fw_ok", buf, sizeof(buf)) < 0)
        return usr_fail(PARAMS "fw_ok: %s", strerror(errno));
    if (strcmp(buf, "Y\n"))
        return usr_fail("fw_ok reads \"%s\": the bytes were not the file's", buf);
    return NULL;
}

static const char *a_missing_name_fails_quietly(void)
{
    char buf[64];
    if (usr_read_text(PARAMS "fw_missing", buf, sizeof(buf)) < 0)
        return usr_fail(PARAMS "fw_missing: %s", strerror(errno));
    if (strcmp(buf, "-2\n"))
        return usr_fail("the direct request of a missing name gave %s", buf);
    /* The module's own line shows that the log can be read. */
    if (usr_kmsg_contains("vmod_fw: size ") != 1)
        return usr_fail("the kernel log lacks vmod_fw's line");
    if (usr_kmsg_contains("firmware load for varnu/ktest-missing.bin") != 0)
        return usr_fail("the direct request of a missing name warned");
    if (usr_kmsg_contains("Falling back to sysfs fallback for: varnu/ktest-fw.bin") != 0)
        return usr_fail("the present file went to the sysfs fallback");
    return NULL;
}

static const char *module_unloads(void)
{
    long r = usr_syscall(NR_DELETE_MODULE, (long)"vmod_fw", O_NONBLOCK, 0, 0, 0, 0);
    if (r != 0)
        return usr_fail("delete_module(vmod_fw) gave %ld", r);
    if (access("/sys/module/vmod_fw", F_OK) == 0)
        return usr_fail("vmod_fw keeps its sysfs directory");
    return NULL;
}

int main(void)
{
    static const struct usr_check checks[] = {
        {"finit_module loads vmod_fw", module_loads},
        {"vmod_fw read the initramfs's firmware file", the_initramfs_file_was_read},
        {"a missing name fails without warning", a_missing_name_fails_quietly},
        {"vmod_fw unloads", module_unloads},
    };
    return usr_run_and_report(checks, sizeof(checks) / sizeof(checks[0]), "fwck");
}
