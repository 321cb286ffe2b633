/*
 * Runs checks in forked children and gives test code direct ways to the kernel: raw system calls,
 * the time base, the vDSO, /proc, the kernel log, netlink attributes and socket error queues. A
 * check's failure text lives in the child, so the child prints it and hands back only an exit
 * status, which the parent turns into a count. The vDSO lookup rests on the auxiliary vector,
 * which is itself found through environ. Registers, instructions and ELF types are those of 32-bit
 * PowerPC.
 */
#include "usrlib.h"

#include <varnu/errqueue.h>
#include <varnu/netlink.h>

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

/* The vector lies right behind the NULL that ends the environment on the initial stack. This holds
   only while environ still points there, so call it before something like setenv makes the C
   library move the array. */
const uint32_t *usr_auxv(void)
{
    char **p = environ;
    while (*p)
        p++;
    return (const uint32_t *)(p + 1);
}

/* Entries are pairs of words, type then value, hence the step of 2. An entry whose value is 0
   gives 0, not the fallback. */
uint32_t usr_aux(uint32_t type, uint32_t fallback)
{
    for (const uint32_t *a = usr_auxv(); a[0] != AT_NULL; a += 2)
        if (a[0] == type)
            return a[1];
    return fallback;
}

void *usr_vdso_sym(const char *name)
{
    uintptr_t base = usr_aux(AT_SYSINFO_EHDR, 0);
    if (!base)
        return NULL;
    const Elf32_Ehdr *eh = (const Elf32_Ehdr *)base;
    if (memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS32)
        return NULL;
    const Elf32_Phdr *ph = (const Elf32_Phdr *)(base + eh->e_phoff);
    const Elf32_Dyn *dyn = NULL;
    for (int i = 0; i < eh->e_phnum; i++)
        if (ph[i].p_type == PT_DYNAMIC)
            dyn = (const Elf32_Dyn *)(base + ph[i].p_offset);
    if (!dyn)
        return NULL;
    const Elf32_Sym *sym = NULL;
    const char *str = NULL;
    const uint32_t *hash = NULL;
    /* The image is linked at 0, so its dynamic addresses are offsets from the base. */
    for (; dyn->d_tag != DT_NULL; dyn++) {
        if (dyn->d_tag == DT_SYMTAB)
            sym = (const Elf32_Sym *)(base + dyn->d_un.d_ptr);
        else if (dyn->d_tag == DT_STRTAB)
            str = (const char *)(base + dyn->d_un.d_ptr);
        else if (dyn->d_tag == DT_HASH)
            hash = (const uint32_t *)(base + dyn->d_un.d_ptr);
    }
    if (!sym || !str || !hash)
        return NULL;
    /* The second word of a DT_HASH table is its chain count, which equals the number of symbols.
       The table serves only for that bound; names are compared one by one. */
    for (uint32_t i = 0; i < hash[1]; i++)
        if (sym[i].st_shndx != SHN_UNDEF && strcmp(str + sym[i].st_name, name) == 0)
            return (void *)(base + sym[i].st_value);
    return NULL;
}

uint64_t usr_timebase(void)
{
    uint32_t hi, lo, hi2;
    /* The low half may wrap between the reads. Near a wrap they could give 5, 0 and 6; joining 5
       and 0 would be 2^32 ticks too low, so unequal upper halves mean another round. */
    do {
        __asm__ volatile("mfspr %0, 269" : "=r"(hi));
        __asm__ volatile("mfspr %0, 268" : "=r"(lo));
        __asm__ volatile("mfspr %0, 269" : "=r"(hi2));
    } while (hi != hi2);
    return ((uint64_t)hi << 32) | lo;
}

/* Each usr_fail call overwrites the previous text and cuts its own to 255 characters. An earlier
   result must not be an argument of the next call, since source and target would overlap. */
static char fail_text[256];

const char *usr_fail(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(fail_text, sizeof fail_text, fmt, ap);
    va_end(ap);
    return fail_text;
}

int usr_run_checks(const struct usr_check *checks, size_t n, const char *prog)
{
    int failed = 0;
    for (size_t i = 0; i < n; i++) {
        pid_t pid = fork();
        if (pid < 0) {
            dprintf(2, "%s: FAIL %s: fork: %s\n", prog, checks[i].name, strerror(errno));
            failed++;
            continue;
        }
        /* _exit leaves stdio buffers inherited from the parent unflushed, so nothing is printed
           twice; a check that uses printf must flush for itself. */
        if (pid == 0) {
            const char *why = checks[i].run();
            if (why) {
                dprintf(2, "%s: FAIL %s: %s\n", prog, checks[i].name, why);
                _exit(1);
            }
            _exit(0);
        }
        int status = 0;
        pid_t w;
        /* A handled signal can interrupt the wait; without the retry the check would count as
           failed and its child stay unreaped. */
        while ((w = waitpid(pid, &status, 0)) < 0 && errno == EINTR)
            ;
        if (w != pid) {
            dprintf(2, "%s: FAIL %s: waitpid gave %d (%s)\n", prog, checks[i].name, (int)w,
                    strerror(errno));
            failed++;
        } else if (WIFSIGNALED(status)) {
            dprintf(2, "%s: FAIL %s: killed by signal %d\n", prog, checks[i].name, WTERMSIG(status));
            failed++;
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            /* The child has said why. */
            failed++;
        }
    }
    return failed;
}

char usr_task_state(int pid)
{
    char path[32], buf[256];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    if (usr_read_text(path, buf, sizeof buf) <= 0)
        return 0;
    /* The process name may itself contain spaces and parentheses, so the last ')' marks its end:
       "12 (a) b) S 1" gives S. */
    char *paren = strrchr(buf, ')');
    return paren && paren[1] == ' ' ? paren[2] : 0;
}

/* `size` must be at least 1, for the NUL. Reading goes on after short reads until end of file or a
   full buffer; a longer file is cut without an error. */
long usr_read_text(const char *path, char *buf, size_t size)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    size_t n = 0;
    while (n < size - 1) {
        ssize_t r = read(fd, buf + n, size - 1 - n);
        if (r < 0) {
            int e = errno;
            close(fd);
            errno = e;
            return -1;
        }
        if (r == 0)
            break;
        n += (size_t)r;
    }
    buf[n] = '\0';
    close(fd);
    return (long)n;
}

long usr_syscall(long nr, long a, long b, long c, long d, long e, long f)
{
    register long r0 __asm__("r0") = nr;
    register long r3 __asm__("r3") = a;
    register long r4 __asm__("r4") = b;
    register long r5 __asm__("r5") = c;
    register long r6 __asm__("r6") = d;
    register long r7 __asm__("r7") = e;
    register long r8 __asm__("r8") = f;
    /* The kernel flags an error in cr0's summary overflow bit and leaves a positive errno in r3.
       bns skips the negation when the bit is clear, so error 22 comes back as -22. The memory
       clobber is needed because the kernel may read and write buffers the compiler sees only as
       integers. */
    __asm__ volatile("sc\n\tbns+ 1f\n\tneg %1, %1\n1:"
                     : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5), "+r"(r6), "+r"(r7), "+r"(r8)
                     :
                     : "memory", "cr0", "r9", "r10", "r11", "r12", "ctr", "xer");
    return r3;
}

int usr_kmsg_count(const char *text)
{
    /* Without O_NONBLOCK the read after the last record would wait for a new message instead of
       ending the loop. */
    int fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    char rec[1024];
    int found = 0;
    for (;;) {
        ssize_t r = read(fd, rec, sizeof(rec) - 1);
        if (r < 0 && errno == EPIPE)
            continue; /* records overwritten while reading */
        if (r <= 0)
            break;
        rec[r] = '\0';
        if (strstr(rec, text))
            found++;
    }
    close(fd);
    return found;
}

int usr_kmsg_contains(const char *text)
{
    int n = usr_kmsg_count(text);
    return n > 1 ? 1 : n;
}

int usr_run_and_report(const struct usr_check *checks, size_t n, const char *prog)
{
    int failed = 0;
    for (size_t i = 0; i < n; i++) {
        if (usr_run_checks(&checks[i], 1, prog))
            failed++;
        else
            printf("%s: ok %s\n", prog, checks[i].name);
        /* Empties the buffer before the next fork, so that a child which flushes stdout cannot
           repeat this line. */
        fflush(stdout);
    }
    if (failed)
        printf("%s: %d of %u checks failed\n", prog, failed, (unsigned)n);
    else
        printf("%s: all %u checks passed\n", prog, (unsigned)n);
    return failed;
}

/* The extended-acknowledgement attributes of `m`, which start `copied` bytes into its
 * payload: after the error and the (possibly trimmed) request copy of an acknowledgement, after
 * the error of a dump's end. */
void usr_print_ack_attrs(const struct nl_msghdr *m, size_t copied)
{
    if (!(m->nlmsg_flags & NLM_F_ACK_ATTRS) || NLMSG_HDRLEN + NLMSG_ALIGN(copied) > m->nlmsg_len)
        return;
    const char *at = (const char *)NLMSG_DATA(m) + NLMSG_ALIGN(copied);
    const char *end = (const char *)m + m->nlmsg_len;
    while (at + NLA_HDRLEN <= end) {
        const struct nl_attr *a = (const struct nl_attr *)at;
        /* A length below the header's could keep the walk from advancing, and one past the end
           would lead reads outside the message. */
        if (a->nla_len < NLA_HDRLEN || at + a->nla_len > end)
            break;
        const char *payload = at + NLA_HDRLEN;
        int plen = a->nla_len - NLA_HDRLEN;
        if ((a->nla_type & NLA_TYPE_MASK) == NL_ACK_ATTR_MESSAGE && plen > 0)
            printf("text: %.*s\n", (int)strnlen(payload, (size_t)plen), payload);
        else if ((a->nla_type & NLA_TYPE_MASK) == NL_ACK_ATTR_OFFSET && plen >= 4) {
            unsigned off;
            memcpy(&off, payload, 4);
            printf("offset: %u\n", off);
        }
        at += NLA_ALIGN(a->nla_len);
    }
}

/* The caller must provide the room, padding included. With 5 payload bytes nla_len is 9 but *len
   grows by 12; the 3 padding bytes keep what the buffer held. */
void usr_nla_put(char *msg, unsigned *len, unsigned short type, const void *data, unsigned short size)
{
    struct nl_attr *a = (struct nl_attr *)(msg + *len);
    a->nla_len = (unsigned short)(NLA_HDRLEN + size);
    a->nla_type = type;
    if (size)
        memcpy(msg + *len + NLA_HDRLEN, data, size);
    *len += NLA_ALIGN(a->nla_len);
}

/* The result points into `m` and may have length 0; *plen is left alone when NULL is returned. */
const void *usr_nla_find(const struct nl_msghdr *m, size_t fixed, unsigned short type, unsigned *plen)
{
    const char *p = (const char *)NLMSG_DATA(m) + NLMSG_ALIGN(fixed);
    const char *end = (const char *)m + m->nlmsg_len;
    while (p + NLA_HDRLEN <= end) {
        const struct nl_attr *a = (const struct nl_attr *)p;
        if (a->nla_len < NLA_HDRLEN || p + a->nla_len > end)
            break;
        if ((a->nla_type & NLA_TYPE_MASK) == type) {
            *plen = a->nla_len - NLA_HDRLEN;
            return p + NLA_HDRLEN;
        }
        p += NLA_ALIGN(a->nla_len);
    }
    return NULL;
}

int usr_lo_up(void)
{
    const char *flags = "/sys/class/net/lo/flags";
    /* An existing /sys directory is accepted, and the mount is tried only once the directory is
       there. */
    if (access(flags, W_OK) &&
        ((mkdir("/sys", 0755) && errno != EEXIST) || mount("sysfs", "/sys", "sysfs", 0, NULL)))
        return -1;
    int fd = open(flags, O_WRONLY);
    if (fd < 0)
        return -1;
    int ok = write(fd, "0x9\n", 4) == 4;
    close(fd);
    return ok ? 0 : -1;
}

int usr_zerocopy_notice(int s, unsigned *lo, unsigned *hi)
{
    /* No events are requested: poll reports POLLERR regardless, and ordinary incoming data does
       not end the wait. */
    struct pollfd p = {s, 0, 0};
    if (poll(&p, 1, 2000) != 1 || !(p.revents & POLLERR))
        return -1;
    char control[128];
    struct msghdr m;
    memset(&m, 0, sizeof(m));
    m.msg_control = control;
    m.msg_controllen = sizeof(control);
    /* Takes one message off the error queue; if it proves to be of another kind, it is gone and
       the result is -1. */
    if (recvmsg(s, &m, MSG_ERRQUEUE) < 0)
        return -1;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        struct sock_error_info e;
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_len < CMSG_LEN(sizeof(e)))
            continue;
        memcpy(&e, CMSG_DATA(c), sizeof(e));
        if (e.err_origin != EXTERR_ORIGIN_ZEROCOPY || e.err_errno)
            continue;
        *lo = e.err_info;
        *hi = e.err_data;
        return e.err_code;
    }
    return -1;
}

int usr_hex_digit(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
