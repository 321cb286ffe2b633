/* /bin/modck: the module round trip with the test modules of /lib/modules.
 *
 * vmod_base is loaded from a buffer (init_module), vmod_user and vmod_perm from open files
 * (finit_module); vmod_user calls vmod_base at its initialisation, vmod_base calls it back,
 * and its parameters show the results. /proc/modules lists the three with their users and
 * states; a second load of a live module, unloading a module another uses and unloading a
 * module without exit function are refused; delete_module then unloads the two others,
 * users first. The checks run in order, each in a child process, and depend on the ones
 * before them. It prints one line per check ("modck: ok NAME" or the failure) and
 * "modck: all N checks passed" (or "modck: F of N checks failed") and exits with the number
 * of failures. */
#define _GNU_SOURCE
#include "usrlib.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define NR_INIT_MODULE 128
#define NR_DELETE_MODULE 129
#define NR_FINIT_MODULE 353
#define MODDIR "/lib/modules/"
#define PARAMS "/sys/module/vmod_user/parameters/"

static long load_buffer(const char *name, const char *args)
{
    char path[64];
    snprintf(path, sizeof(path), MODDIR "%s.ko", name);
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -errno;
    off_t len = lseek(fd, 0, SEEK_END);
    char *buf = len > 0 ? malloc((size_t)len) : NULL;
    long r = -ENOMEM;
    if (buf && pread(fd, buf, (size_t)len, 0) == len)
        r = usr_syscall(NR_INIT_MODULE, (long)buf, (long)len, (long)args, 0, 0, 0);
    free(buf);
    close(fd);
    return r;
}

static long load_file(const char *name, const char *args)
{
    char path[64];
    snprintf(path, sizeof(path), MODDIR "%s.ko", name);
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -errno;
    long r = usr_syscall(NR_FINIT_MODULE, fd, (long)args, 0, 0, 0, 0);
    close(fd);
    return r;
}

static long unload(const char *name)
{
    return usr_syscall(NR_DELETE_MODULE, (long)name, O_NONBLOCK, 0, 0, 0, 0);
}

static int write_text(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -errno;
    ssize_t w = write(fd, text, strlen(text));
    int r = w < 0 ? -errno : (int)w;
    close(fd);
    return r;
}

/* The /proc/modules line of `name` (without its newline) in `line`, and its position among
 * the lines (0: first); -1 when there is none. */
static int modules_line(const char *name, char *line, size_t size)
{
    static char text[4096];
    if (usr_read_text("/proc/modules", text, sizeof(text)) < 0)
        return -1;
    size_t len = strlen(name);
    int pos = 0;
    for (char *p = text; *p; pos++) {
        char *nl = strchr(p, '\n');
        size_t l = nl ? (size_t)(nl - p) : strlen(p);
        if (l > len && strncmp(p, name, len) == 0 && p[len] == ' ') {
            if (l >= size)
                l = size - 1;
            memcpy(line, p, l);
            line[l] = '\0';
            return pos;
        }
        if (!nl)
            break;
        p = nl + 1;
    }
    return -1;
}

static const char *base_loads_from_a_buffer(void)
{
    long r = load_buffer("vmod_base", "");
    if (r != 0)
        return usr_fail("init_module(vmod_base) gave %ld", r);
    if (usr_kmsg_contains("vmod_base: ready") != 1)
        return usr_fail("vmod_base's initialisation did not log");
    /* The tag of MODULE_VERSION in ".modinfo". */
    char buf[32];
    if (usr_read_text("/sys/module/vmod_base/version", buf, sizeof(buf)) < 0)
        return usr_fail("vmod_base's version file: %s", strerror(errno));
    if (strcmp(buf, "1.0\n"))
        return usr_fail("vmod_base's version reads \"%s\"", buf);
    return NULL;
}

static const char *user_loads_from_a_file_with_parameters(void)
{
    long r = load_file("vmod_user", "scale=5 verbose=1");
    if (r != 0)
        return usr_fail("finit_module(vmod_user) gave %ld", r);
    /* Printed by the init-area code through its stubs into the kernel. */
    if (usr_kmsg_contains("vmod_user: result/callback 45/105 (verbose)") != 1)
        return usr_fail("vmod_user's initialisation did not log its results");
    return NULL;
}

static const char *permanent_module_loads(void)
{
    long r = load_file("vmod_perm", "");
    if (r != 0)
        return usr_fail("finit_module(vmod_perm) gave %ld", r);
    return NULL;
}

/* "name size refcount users state 0x00000000", newest first. */
static const char *proc_modules_lists_users_and_states(void)
{
    static const struct {
        const char *name;
        int refs;
        const char *users;
    } want[] = {
        {"vmod_perm", 0, "[permanent],"},
        {"vmod_user", 0, "-"},
        {"vmod_base", 1, "vmod_user,"},
    };
    if (access("/sys/module/vmod_base/holders/vmod_user", F_OK))
        return usr_fail("vmod_base's holders lack vmod_user: %s", strerror(errno));
    int last = -1;
    for (size_t i = 0; i < sizeof(want) / sizeof(want[0]); i++) {
        char line[256], name[64], users[128], state[32], addr[32], rest[8];
        unsigned size;
        int refs;
        int pos = modules_line(want[i].name, line, sizeof(line));
        if (pos < 0)
            return usr_fail("no /proc/modules line for %s", want[i].name);
        if (pos <= last)
            return usr_fail("%s is not listed after the module loaded after it", want[i].name);
        last = pos;
        int n = sscanf(line, "%63s %u %d %127s %31s %31s %7s", name, &size, &refs, users, state, addr, rest);
        if (n != 6)
            return usr_fail("line %d fields: \"%s\"", n, line);
        if (size == 0 || refs != want[i].refs || strcmp(users, want[i].users) || strcmp(state, "Live") ||
            strcmp(addr, "0x00000000"))
            return usr_fail("line \"%s\"", line);
    }
    return NULL;
}

static const char *parameter_files_show_the_results(void)
{
    static const struct {
        const char *file;
        const char *value;
    } want[] = {
        {"scale", "5\n"},
        {"result", "45\n"},
        {"callback", "105\n"},
        {"verbose", "Y\n"},
    };
    char buf[64];
    for (size_t i = 0; i < sizeof(want) / sizeof(want[0]); i++) {
        char path[128];
        snprintf(path, sizeof(path), PARAMS "%s", want[i].file);
        if (usr_read_text(path, buf, sizeof(buf)) < 0)
            return usr_fail("%s: %s", path, strerror(errno));
        if (strcmp(buf, want[i].value))
            return usr_fail("%s reads \"%s\"", path, buf);
    }
    /* A parameter of mode 0 has no file. */
    if (access(PARAMS "hidden", F_OK) == 0 || errno != ENOENT)
        return usr_fail("the mode-0 parameter has a file");
    int w = write_text(PARAMS "scale", "7\n");
    if (w != 2)
        return usr_fail("writing scale gave %d", w);
    if (usr_read_text(PARAMS "scale", buf, sizeof(buf)) < 0 || strcmp(buf, "7\n"))
        return usr_fail("scale reads \"%s\" after the write", buf);
    return NULL;
}

static const char *second_load_is_refused(void)
{
    long r = load_buffer("vmod_base", "");
    if (r != -EEXIST)
        return usr_fail("a second init_module(vmod_base) gave %ld", r);
    r = load_file("vmod_user", "");
    if (r != -EEXIST)
        return usr_fail("a second finit_module(vmod_user) gave %ld", r);
    return NULL;
}

static const char *used_and_permanent_modules_stay(void)
{
    long r = unload("vmod_base");
    if (r != -EWOULDBLOCK)
        return usr_fail("unloading the used vmod_base gave %ld", r);
    r = unload("vmod_perm");
    if (r != -EBUSY)
        return usr_fail("unloading the permanent vmod_perm gave %ld", r);
    char line[256];
    if (modules_line("vmod_base", line, sizeof(line)) < 0 || !strstr(line, " 1 vmod_user, Live "))
        return usr_fail("vmod_base after the refusal: \"%s\"", line);
    return NULL;
}

static const char *unload_users_first(void)
{
    long r = unload("vmod_user");
    if (r != 0)
        return usr_fail("unloading vmod_user gave %ld", r);
    if (usr_kmsg_contains("vmod_user: gone") != 1)
        return usr_fail("vmod_user's exit function did not run");
    char line[256];
    if (modules_line("vmod_base", line, sizeof(line)) < 0 || !strstr(line, " 0 - Live "))
        return usr_fail("vmod_base once unused: \"%s\"", line);
    r = unload("vmod_base");
    if (r != 0)
        return usr_fail("unloading vmod_base gave %ld", r);
    if (modules_line("vmod_user", line, sizeof(line)) >= 0 || modules_line("vmod_base", line, sizeof(line)) >= 0)
        return usr_fail("an unloaded module is still listed");
    if (access("/sys/module/vmod_user", F_OK) == 0 || access("/sys/module/vmod_base", F_OK) == 0)
        return usr_fail("an unloaded module keeps its sysfs directory");
    r = unload("vmod_base");
    if (r != -ENOENT)
        return usr_fail("unloading vmod_base again gave %ld", r);
    return NULL;
}

int main(void)
{
    static const struct usr_check checks[] = {
        {"init_module loads vmod_base", base_loads_from_a_buffer},
        {"finit_module loads vmod_user with parameters", user_loads_from_a_file_with_parameters},
        {"finit_module loads vmod_perm", permanent_module_loads},
        {"/proc/modules lists users and states", proc_modules_lists_users_and_states},
        {"parameter files show the results", parameter_files_show_the_results},
        {"a second load is refused", second_load_is_refused},
        {"used and permanent modules stay", used_and_permanent_modules_stay},
        {"unloading goes users first", unload_users_first},
    };
    return usr_run_and_report(checks, sizeof(checks) / sizeof(checks[0]), "modck");
}
