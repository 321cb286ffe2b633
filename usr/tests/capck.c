/* "ipcck caps": the capability policy from user space. Each check runs in a child process of
 * its own as root: the capability sets a program receives at exec (set-user-id root, each
 * "security.capability" revision written with setxattr on a tmpfs copy of this program, the
 * ambient set), the once-only warning, prctl's capability options and the floor of user
 * mappings. The program exec'd is this one with the argument "report", which prints its ids
 * and the sets of /proc/self/status on one line. */
#define _GNU_SOURCE
#include "ipcck.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <varnu/capability.h>

/* The revision sits in the top byte of the value's first word and the effective flag in its bit 0,
   so the two are combined with OR: 0x02000000 | 0x1 is 0x02000001. */
#define CAP_REV2 0x02000000u
#define CAP_REV3 0x03000000u
#define CAP_EFFECTIVE 0x1u
/* Bits 0 to 37, one for each capability up to the 37 that cap_last_cap expects. If the last
   capability changes, this mask, that check and the tests using 38 as the first invalid number
   change together. */
#define FULL_SET 0x3fffffffffull

/* What "report" prints. */
struct report {
    unsigned uid, euid, suid, fsuid, gid, egid;
    unsigned long long inh, prm, eff, bnd, amb;
};

/* Finds one hexadecimal set by its label, colon and tab included. A missing label gives all 64
   bits set, which equals no value the checks expect, so it fails a comparison instead of passing
   as an empty set. */
static unsigned long long status_set(const char *status, const char *label)
{
    const char *p = strstr(status, label);
    return p ? strtoull(p + strlen(label), NULL, 16) : ~0ull;
}

int caps_report(void)
{
    char status[4096];
    if (usr_read_text("/proc/self/status", status, sizeof status) < 0)
        return 1;
    unsigned r, e, s, fs, g, eg;
    const char *u = strstr(status, "Uid:\t");
    const char *gl = strstr(status, "Gid:\t");
    if (!u || !gl || sscanf(u, "Uid:\t%u\t%u\t%u\t%u", &r, &e, &s, &fs) != 4 || sscanf(gl, "Gid:\t%u\t%u", &g, &eg) != 2)
        return 1;
    /* The order and number of these eleven fields is a contract with the sscanf in run_report;
       change both together. */
    printf("report %u %u %u %u %u %u %llx %llx %llx %llx %llx\n", r, e, s, fs, g, eg,
           status_set(status, "CapInh:\t"), status_set(status, "CapPrm:\t"), status_set(status, "CapEff:\t"),
           status_set(status, "CapBnd:\t"), status_set(status, "CapAmb:\t"));
    return 0;
}

/* Runs `path report` as the caller (after `become` in the child, when given) and reads its
 * line: 0, or -1 when the program did not report. */
static int run_report(const char *path, void (*become)(void), struct report *out)
{
    int p[2];
    if (pipe(p))
        return -1;
    /* The fork keeps the change of ids made by `become` away from the caller, which stays root for
       the steps that follow. */
    pid_t c = fork();
    if (c == 0) {
        dup2(p[1], 1);
        close(p[0]);
        /* The ids must change before the exec, because the kernel works out the new program's sets
           from the credentials held at that moment. */
        if (become)
            become();
        execl(path, path, "report", (char *)NULL);
        _exit(127);
    }
    /* Without this close the parent would hold a write end itself, and the read below would wait
       forever when the child exits without printing. */
    close(p[1]);
    /* Six ids of up to 10 digits and five sets of up to 16 hex digits, with the word and
       separators, stay under 160 bytes, so a whole line fits with room for the terminator. */
    char line[256];
    ssize_t n = read(p[0], line, sizeof line - 1);
    close(p[0]);
    if (child_status(c) != 0 || n <= 0)
        return -1;
    line[n] = 0;
    return sscanf(line, "report %u %u %u %u %u %u %llx %llx %llx %llx %llx", &out->uid, &out->euid, &out->suid,
                  &out->fsuid, &out->gid, &out->egid, &out->inh, &out->prm, &out->eff, &out->bnd, &out->amb) == 11
               ? 0
               : -1;
}

static void become_1000(void)
{
    /* The group goes first, since after setuid the process may no longer change it. As root,
       setuid changes the real, effective and saved ids and empties the permitted and effective
       sets, so whatever the program later reports was granted by the exec. */
    if (setgid(1000) || setuid(1000))
        _exit(126);
}

/* A copy of this program on a tmpfs of its own, owned by root with `mode`. */
static const char *copy_self(const char *path, unsigned mode)
{
    mkdir("/tmp", 0755);
    mkdir("/tmp/caps", 0755);
    /* An EBUSY is tolerated and the copy goes on in what is mounted there; other mount errors end
       the check. */
    if (mount("tmpfs", "/tmp/caps", "tmpfs", 0, "mode=0755") && errno != EBUSY)
        return usr_fail("tmpfs: %s", strerror(errno));
    int in = open("/proc/self/exe", O_RDONLY);
    int out = open(path, O_CREAT | O_TRUNC | O_WRONLY, 0755);
    if (in < 0 || out < 0)
        return usr_fail("copying the program: %s", strerror(errno));
    char buf[8192];
    ssize_t n;
    while ((n = read(in, buf, sizeof buf)) > 0)
        if (write(out, buf, (size_t)n) != n)
            return usr_fail("write: %s", strerror(errno));
    close(in);
    /* The writing descriptor has to be closed before the copy is run, as exec refuses a file still
       open for writing with ETXTBSY. */
    close(out);
    /* open applies the umask and leaves the mode of an existing file alone, so the exact mode,
       with the set-user-id bit of 04755, is set here once the contents are in place. */
    if (chmod(path, mode))
        return usr_fail("chmod: %s", strerror(errno));
    return NULL;
}

static void put_le32(unsigned char *p, uint32_t v)
{
    /* Lowest byte first: 0x02000001 becomes 01 00 00 02, which puts the revision in byte 3. */
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

/* A "security.capability" value: magic, permitted and inheritable low, then high words,
 * then the root uid; `size` bytes of it. */
static int set_caps(const char *path, uint32_t magic, uint32_t perm_lo, uint32_t perm_hi, uint32_t rootid, size_t size)
{
    /* The inheritable words at offsets 8 and 16 stay zero. A size of 20 ends just before the root
       uid, and 24 includes it; `size` must not exceed the array. */
    unsigned char v[24] = {0};
    put_le32(v, magic);
    put_le32(v + 4, perm_lo);
    put_le32(v + 12, perm_hi);
    put_le32(v + 20, rootid);
    /* Flag 0 creates the attribute or replaces an existing one, so a file can be given one value
       after another. Errors come back as negative errno values, which callers compare directly. */
    return setxattr(path, "security.capability", v, size, 0) ? -errno : 0;
}

static const char *cap_last_cap(void)
{
    char buf[16];
    if (usr_read_text("/proc/sys/kernel/cap_last_cap", buf, sizeof buf) < 0 || strcmp(buf, "37\n"))
        return usr_fail("cap_last_cap reads %s", buf);
    return NULL;
}

static const char *setuid_root_program(void)
{
    const char *why = copy_self("/tmp/caps/suid", 04755);
    if (why)
        return why;
    struct report r;
    if (run_report("/tmp/caps/suid", become_1000, &r))
        return usr_fail("the set-user-id program did not report");
    /* The caller's real uid survives the exec, while the effective, saved and filesystem uids
       become the file's owner, root. */
    if (r.uid != 1000 || r.euid != 0 || r.suid != 0 || r.fsuid != 0)
        return usr_fail("ids %u %u %u %u", r.uid, r.euid, r.suid, r.fsuid);
    if (r.prm != FULL_SET || r.eff != FULL_SET || r.amb != 0)
        return usr_fail("sets: permitted %llx effective %llx", r.prm, r.eff);
    /* Without the set-user-id bit: nothing. */
    chmod("/tmp/caps/suid", 0755);
    /* The same file and caller with only the mode changed, so the sets seen above must have come
       from the set-user-id bit. */
    if (run_report("/tmp/caps/suid", become_1000, &r) || r.euid != 1000 || r.prm || r.eff)
        return usr_fail("the plain program: euid %u permitted %llx", r.euid, r.prm);
    return NULL;
}

static const char *file_capability_revisions(void)
{
    const char *why = copy_self("/tmp/caps/fcap", 0755);
    if (why)
        return why;
    const char *f = "/tmp/caps/fcap";
    /* Only 20 bytes of revision 2 and 24 of revision 3 may be written. */
    if (set_caps(f, 0x01000000u, 1u << 21, 0, 0, 12) != -EINVAL || set_caps(f, CAP_REV2, 0, 0, 0, 24) != -EINVAL ||
        set_caps(f, CAP_REV3, 0, 0, 0, 20) != -EINVAL || set_caps(f, CAP_REV2, 0, 0, 0, 4) != -EINVAL)
        return usr_fail("a value of the wrong size was accepted");
    struct report r;
    /* Every case grants capability 21 as permitted; `eff` differs because only the effective flag
       also raises it at exec. Without the flag the program starts with it permitted but not
       effective. */
    struct {
        const char *what;
        uint32_t magic;
        size_t size;
        unsigned long long eff;
    } cases[] = {
        {"revision 2 with the effective flag", CAP_REV2 | CAP_EFFECTIVE, 20, 1ull << 21},
        {"revision 2 without it", CAP_REV2, 20, 0},
        {"revision 3 of root", CAP_REV3 | CAP_EFFECTIVE, 24, 1ull << 21},
    };
    /* The high word counts from 32, so bit 6 there is capability 32 + 6 = 38, one past the last. */
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        /* Capability 38 in the high word does not exist: dropped on reading. */
        int err = set_caps(f, cases[i].magic, 1u << 21, 1u << 6, 0, cases[i].size);
        if (err)
            return usr_fail("%s: setxattr %d", cases[i].what, err);
        unsigned char back[32];
        ssize_t n = getxattr(f, "security.capability", back, sizeof back);
        /* All three cases must read back as 20 bytes of revision 2, even the one written as 24
           bytes of revision 3, whose root uid is 0. Byte 3 is the top byte of the little-endian
           first word. */
        if (n != 20 || back[3] != 2)
            return usr_fail("%s: getxattr gave %zd bytes of revision %u", cases[i].what, n, n > 3 ? back[3] : 0);
        if (run_report(f, become_1000, &r))
            return usr_fail("%s: no report", cases[i].what);
        if (r.prm != 1ull << 21 || r.eff != cases[i].eff || r.euid != 1000)
            return usr_fail("%s: permitted %llx effective %llx", cases[i].what, r.prm, r.eff);
    }
    /* Removing the value takes the capabilities away. */
    if (removexattr(f, "security.capability") || run_report(f, become_1000, &r) || r.prm)
        return usr_fail("after removexattr: %llx", r.prm);
    return NULL;
}

static const char *setuid_root_with_file_caps(void)
{
    const char *why = copy_self("/tmp/caps/both", 04755);
    if (why)
        return why;
    if (set_caps("/tmp/caps/both", CAP_REV2 | CAP_EFFECTIVE, 1u << 7, 0, 0, 20))
        return usr_fail("setxattr");
    /* setxattr leaves the mode: the file is still set-user-id. */
    struct report r;
    /* Two runs are needed to show that the warning is not repeated. In both, the uid becomes 0 but
       the file's single capability replaces the full set that set-user-id root alone would give. */
    for (int i = 0; i < 2; i++) {
        if (run_report("/tmp/caps/both", become_1000, &r))
            return usr_fail("no report");
        if (r.euid != 0 || r.prm != 1ull << 7 || r.eff != 1ull << 7)
            return usr_fail("run %d: euid %u permitted %llx effective %llx", i, r.euid, r.prm, r.eff);
    }
    /* Counted after both runs: 0 means the warning never came, 2 that it comes with each exec. */
    int n = usr_kmsg_count("has both setuid-root and effective capabilities. Therefore not raising all capabilities.");
    if (n != 1)
        return usr_fail("the warning was printed %d times", n);
    return NULL;
}

static void become_1000_ambient(void)
{
    /* Keep the permitted set over the change of uid, then make capability 21 inheritable and
     * ambient. */
    struct cap_user_header h = {CAPABILITY_VERSION_3, 0};
    /* Version 3 splits each set into two 32-bit words. Capability 21 lies in the first, and the
       second stays zero, which drops everything from 32 up. */
    struct cap_user_data d[2] = {{0, 0, 0}, {0, 0, 0}};
    if (prctl(PR_SET_KEEPCAPS, 1) || setgid(1000) || setuid(1000))
        _exit(120);
    /* Keep-caps saves only the permitted set; setuid still clears the effective one, so it is
       raised again here. This call also drops every other permitted capability. */
    d[0].permitted = d[0].effective = d[0].inheritable = 1u << 21;
    if (syscall(SYS_capset, &h, d))
        _exit(121);
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, 21, 0, 0))
        _exit(122);
}

static const char *ambient_set(void)
{
    /* The raise needs the capability permitted and inheritable. */
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, 21, 0, 0) == 0 || errno != EPERM)
        return usr_fail("raising a capability that is not inheritable");
    /* The probes here and below must fail with EINVAL: a stray argument, a capability past 37 and
       an unknown sub-operation. */
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 1, 0, 0) == 0 || errno != EINVAL)
        return usr_fail("clear-all with a third argument");
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, 38, 0, 0) == 0 || errno != EINVAL)
        return usr_fail("capability 38");
    if (prctl(PR_CAP_AMBIENT, 9, 1, 0, 0) == 0 || errno != EINVAL)
        return usr_fail("sub-operation 9");
    const char *why = copy_self("/tmp/caps/plain", 0755);
    if (why)
        return why;
    struct report r;
    if (run_report("/tmp/caps/plain", become_1000_ambient, &r))
        return usr_fail("no report");
    /* The file has neither set-user-id bit nor file capabilities, so bit 21 can reach permitted
       and effective only through the ambient set. */
    if (r.uid != 1000 || r.prm != 1ull << 21 || r.eff != 1ull << 21 || r.amb != 1ull << 21 || r.inh != 1ull << 21)
        return usr_fail("ambient exec: permitted %llx effective %llx ambient %llx", r.prm, r.eff, r.amb);
    /* A set-user-id program clears the ambient set. */
    chmod("/tmp/caps/plain", 04755);
    if (run_report("/tmp/caps/plain", become_1000_ambient, &r) || r.amb != 0)
        return usr_fail("the set-user-id program kept ambient %llx", r.amb);
    /* The no-ambient-raise bit refuses the raise. */
    struct cap_user_header h = {CAPABILITY_VERSION_3, 0};
    /* The second word's 0x3f is capabilities 32 to 37, so all 38 are set. With 21 now permitted
       and inheritable, the EPERM below can come only from the secure bit, not from the rule tested
       at the start. */
    struct cap_user_data d[2] = {{~0u, ~0u, ~0u}, {0x3f, 0x3f, 0x3f}};
    if (syscall(SYS_capset, &h, d))
        return usr_fail("capset: %s", strerror(errno));
    if (prctl(PR_SET_SECUREBITS, 0x40) || prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, 21, 0, 0) == 0 ||
        errno != EPERM)
        return usr_fail("the raise with no-ambient-raise set");
    return NULL;
}

static const char *secure_bits(void)
{
    if (prctl(PR_SET_SECUREBITS, 0x100) == 0 || errno != EPERM)
        return usr_fail("bit 8 was accepted");
    /* 0x30 is keep-caps (0x10) with its lock (0x20). PR_GET_KEEPCAPS reads the same bit, hence 1. */
    if (prctl(PR_SET_SECUREBITS, 0x30) || prctl(PR_GET_SECUREBITS) != 0x30 || prctl(PR_GET_KEEPCAPS) != 1)
        return usr_fail("keep-caps locked");
    /* The lock holds the setting. */
    if (prctl(PR_SET_KEEPCAPS, 0) == 0 || errno != EPERM || prctl(PR_SET_SECUREBITS, 0x20) == 0)
        return usr_fail("a locked setting changed");
    /* The setting is still locked here, so EINVAL rather than EPERM shows that the argument's
       range is tested before the lock. */
    if (prctl(PR_SET_KEEPCAPS, 2) == 0 || errno != EINVAL)
        return usr_fail("keep-caps 2");
    /* A dropped capability cannot be put back into the bounding set, so the drop lasts for the
       rest of this process. */
    if (prctl(PR_CAPBSET_READ, 21) != 1 || prctl(PR_CAPBSET_DROP, 21) || prctl(PR_CAPBSET_READ, 21) != 0)
        return usr_fail("the bounding set");
    if (prctl(PR_CAPBSET_READ, 38) == 0 || errno != EINVAL)
        return usr_fail("reading capability 38 of the bounding set");
    return NULL;
}

static const char *mapping_floor(void)
{
    char buf[32];
    if (usr_read_text("/proc/sys/vm/mmap_min_addr", buf, sizeof buf) < 0 || strcmp(buf, "4096\n"))
        return usr_fail("mmap_min_addr reads %s", buf);
    /* MAP_FIXED makes the kernel use address 0 instead of choosing another. Success is therefore a
       null pointer, and MAP_FAILED is the other outcome. */
    void *low = mmap((void *)0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (low != (void *)0)
        return usr_fail("root cannot map page 0: %s", strerror(errno));
    munmap(low, 4096);
    /* The unprivileged attempts run in children because setuid cannot be undone, and the parent
       must stay root to write the floor later. */
    pid_t c = fork();
    if (c == 0) {
        if (setuid(1000))
            _exit(126);
        void *m = mmap((void *)0, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        _exit(m == MAP_FAILED && errno == EPERM ? 0 : 1);
    }
    if (child_status(c) != 0)
        return usr_fail("a mapping below the floor without capability 17 was not EPERM");
    /* Mapping at the floor itself is allowed to anyone. */
    c = fork();
    if (c == 0) {
        if (setuid(1000))
            _exit(126);
        void *m = mmap((void *)4096, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        _exit(m == (void *)4096 ? 0 : 1);
    }
    if (child_status(c) != 0)
        return usr_fail("a mapping at the floor was refused");
    /* With the floor at 8192, the page at 4096 that was just allowed falls below it, so the same
       mapping must now give EPERM. */
    if (write_text("/proc/sys/vm/mmap_min_addr", "8192\n") ||
        usr_read_text("/proc/sys/vm/mmap_min_addr", buf, sizeof buf) < 0 || strcmp(buf, "8192\n"))
        return usr_fail("writing the floor: %s", buf);
    c = fork();
    if (c == 0) {
        if (setuid(1000))
            _exit(126);
        void *m = mmap((void *)4096, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        _exit(m == MAP_FAILED && errno == EPERM ? 0 : 1);
    }
    /* The status is kept and judged only after the floor is restored. The setting is system-wide,
       so returning early would leave 8192 in force for whatever runs next. */
    int st = child_status(c);
    if (write_text("/proc/sys/vm/mmap_min_addr", "4096\n"))
        return usr_fail("restoring the floor");
    if (st != 0)
        return usr_fail("the raised floor did not hold");
    return NULL;
}

/* Each function returns NULL when it passes and otherwise the text from usr_fail. */
const struct usr_check caps_checks[] = {
    {"cap_last_cap", cap_last_cap},
    {"a set-user-id-root program", setuid_root_program},
    {"file capabilities of each revision", file_capability_revisions},
    {"set-user-id root with file capabilities, warned once", setuid_root_with_file_caps},
    {"the ambient set and prctl option 47", ambient_set},
    {"secure bits and the bounding set", secure_bits},
    {"the floor of user mappings", mapping_floor},
};
const size_t caps_check_count = sizeof caps_checks / sizeof caps_checks[0];
