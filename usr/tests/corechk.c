/* /bin/corechk: core dumps of a faulting program, checked from user space.
 *
 *   corechk crash       fills a static buffer with a pattern and stores through a null pointer
 *   corechk crash2      the same with a second thread running (it is stopped for the dump)
 *   corechk check FILE  checks that FILE is the ELF core of a "corechk crash" run
 *   corechk             runs the table below in the current directory (a writable file system)
 *
 * The table: a crashing child dies of SIGSEGV with the core-dumped bit and leaves "core", whose
 * header, notes and the pattern buffer's contents are checked; a core-size limit of 0 leaves
 * no file and no core-dumped bit; "core_uses_pid" appends the process ID; a pattern with %e
 * and %s names the file after the command and the signal; an existing core file is replaced;
 * a forked child that crashes without exec dumps core too; a crash with a second thread
 * running gives a status note for each thread; the boot filter leaves the program's file
 * pages out and dumps the vDSO whole, and filter bit 4 dumps the page holding the program's
 * ELF header.
 * It prints one line per failure and "corechk: all N checks passed" (or "corechk: F of N
 * checks failed") and exits with the number of failures. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#define PAGE 4096
#define PATTERN_BYTES (2 * PAGE)
#define MAX_CORE (1 << 20)

/* Written before the crash: the dump must carry it. */
static unsigned char pattern_buf[PATTERN_BYTES];
static unsigned char core[MAX_CORE];

static unsigned char pattern(size_t i) { return (unsigned char)(i * 7u ^ (i >> 8) ^ 0x3c); }

static uint32_t be32(const unsigned char *p) { return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
static uint16_t be16(const unsigned char *p) { return (uint16_t)(p[0] << 8 | p[1]); }

static volatile int spinner_started;
static char spinner_stack[16384] __attribute__((aligned(16)));

static int spin(void *arg)
{
    (void)arg;
    spinner_started = 1;
    for (;;)
        ;
    return 0;
}

static int crash(int threads)
{
    if (threads > 1) {
        int flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM;
        if (clone(spin, spinner_stack + sizeof(spinner_stack), flags, NULL) < 0)
            return 2;
        while (!spinner_started)
            sched_yield();
    }
    for (size_t i = 0; i < PATTERN_BYTES; i++)
        pattern_buf[i] = pattern(i);
    *(volatile int *)0 = 1;
    return 0;
}

static int total, failed;

static void check(int ok, const char *what, long got)
{
    total++;
    if (!ok) {
        failed++;
        printf("corechk: FAIL %s (got %ld)\n", what, got);
    }
}

/* The file's bytes into `core`: the length, or -1. */
static long read_core(const char *name)
{
    int fd = open(name, O_RDONLY);
    if (fd < 0)
        return -1;
    long len = 0;
    for (;;) {
        ssize_t n = read(fd, core + len, sizeof(core) - (size_t)len);
        if (n <= 0)
            break;
        len += n;
    }
    close(fd);
    return len;
}

/* Checks FILE as the core of a crash of this program with process ID `pid` (0: any) that
 * had `threads` threads and whose arguments hold `args`. */
static void check_core_of(const char *name, long pid, int threads, const char *args);

static void check_core(const char *name, long pid, int threads)
{
    check_core_of(name, pid, threads, "corechk crash");
}

static void check_core_of(const char *name, long pid, int threads, const char *expected_args)
{
    long len = read_core(name);
    check(len > 52, "core file readable", len);
    if (len <= 52)
        return;
    check(memcmp(core, "\177ELF\1\2\1", 7) == 0, "ELF identification", core[4]);
    check(be16(core + 16) == 4, "e_type ET_CORE", be16(core + 16));
    check(be16(core + 18) == 20, "e_machine PowerPC", be16(core + 18));
    check(be32(core + 28) == 52, "e_phoff", be32(core + 28));
    unsigned phnum = be16(core + 44);
    check(phnum >= 3 && 52 + 32 * phnum <= (unsigned long)len, "e_phnum", phnum);
    if (phnum < 3 || 52 + 32 * phnum > (unsigned long)len)
        return;
    const unsigned char *note_ph = core + 52;
    uint32_t note_off = be32(note_ph + 4), note_size = be32(note_ph + 16);
    check(be32(note_ph) == 4 && note_off == 52 + 32 * phnum, "PT_NOTE first, right after the headers", note_off);
    if (note_off + note_size > (unsigned long)len)
        return;

    /* The notes: status first (SIGSEGV, this pid), then psinfo with the command name. */
    int seen_status = 0, seen_psinfo = 0, seen_siginfo = 0, seen_auxv = 0, statuses = 0;
    for (uint32_t off = note_off; off + 12 <= note_off + note_size;) {
        uint32_t namesz = be32(core + off), descsz = be32(core + off + 4), type = be32(core + off + 8);
        const unsigned char *desc = core + off + 12 + ((namesz + 3) & ~3u);
        if (type == 1)
            statuses++;
        if (type == 1 && statuses > 1) {
            /* Another thread's: its own thread ID, the same signal. */
            check(descsz == 268 && be32(desc) == SIGSEGV, "second NT_PRSTATUS signal", be32(desc));
            check(be32(desc + 24) != 0 && (!pid || be32(desc + 24) != (uint32_t)pid), "second NT_PRSTATUS tid",
                  be32(desc + 24));
        } else if (type == 1) {
            seen_status = 1;
            check(off == note_off, "NT_PRSTATUS is the first note", (long)(off - note_off));
            check(descsz == 268 && be32(desc) == SIGSEGV, "NT_PRSTATUS signal", be32(desc));
            check(!pid || be32(desc + 24) == (uint32_t)pid, "NT_PRSTATUS pid", be32(desc + 24));
        } else if (type == 3) {
            seen_psinfo = 1;
            check(descsz == 128 && strncmp((const char *)desc + 32, "corechk", 16) == 0, "NT_PRPSINFO name",
                  descsz);
            char args[81];
            memcpy(args, desc + 48, 80);
            args[80] = 0;
            check(strstr(args, expected_args) != NULL, "NT_PRPSINFO arguments", desc[48]);
        } else if (type == 0x53494749) {
            seen_siginfo = 1;
            check(descsz == 128 && be32(desc) == SIGSEGV, "NT_SIGINFO signal", be32(desc));
        } else if (type == 6) {
            seen_auxv = 1;
            check(descsz >= 8 && descsz % 8 == 0 && be32(desc + descsz - 8) == 0, "NT_AUXV ends with AT_NULL",
                  descsz);
        }
        off += 12 + ((namesz + 3) & ~3u) + ((descsz + 3) & ~3u);
    }
    check(seen_status && seen_psinfo && seen_siginfo && seen_auxv, "status, psinfo, siginfo and auxv notes",
          seen_status + seen_psinfo + seen_siginfo + seen_auxv);
    check(statuses == threads, "a status note per thread", statuses);

    /* The pattern buffer lies in dumped regions (it may straddle the end of the data
     * segment and the start of the zero-filled part), with the bytes the crash wrote. */
    uintptr_t want = (uintptr_t)pattern_buf;
    size_t missing = 0, bad = 0, misaligned = 0;
    for (size_t k = 0; k < PATTERN_BYTES; k++) {
        const unsigned char *byte = NULL;
        for (unsigned i = 1; i < phnum && !byte; i++) {
            const unsigned char *ph = core + 52 + 32 * i;
            uint32_t off = be32(ph + 4), vaddr = be32(ph + 8), filesz = be32(ph + 16);
            if (be32(ph) != 1 || want + k < vaddr || want + k >= (uintptr_t)vaddr + filesz)
                continue;
            misaligned += off % PAGE != 0;
            if (off + (want + k - vaddr) < (size_t)len)
                byte = core + off + (want + k - vaddr);
        }
        if (!byte)
            missing++;
        else
            bad += *byte != pattern(k);
    }
    check(missing == 0, "dumped regions cover the pattern buffer", (long)missing);
    check(bad == 0, "pattern bytes in the dump", (long)bad);
    check(misaligned == 0, "PT_LOAD data page aligned", (long)misaligned);
}

/* Runs "corechk crash" in a child with the given core-size limit; returns its wait status. */
static int write_setting(const char *file, const char *value);

/* With a non-null `filter` the child's dump filter is set first (exec keeps it). */
static int run_crash_filtered(rlim_t limit, pid_t *pidp, int threads, const char *filter)
{
    pid_t pid = fork();
    if (pid == 0) {
        struct rlimit rl = {limit, RLIM_INFINITY};
        setrlimit(RLIMIT_CORE, &rl);
        if (filter && write_setting("/proc/self/coredump_filter", filter))
            _exit(126);
        execl("/bin/corechk", "/bin/corechk", threads > 1 ? "crash2" : "crash", (char *)NULL);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (pidp)
        *pidp = pid;
    return status;
}

static int run_crash(rlim_t limit, pid_t *pidp, int threads)
{
    return run_crash_filtered(limit, pidp, threads, NULL);
}

/* The PT_LOAD that starts at `vaddr`: its dumped size and, in *magic, whether the dumped
 * bytes start with the ELF magic. -1 when there is none. */
static long dump_size_at(uintptr_t vaddr, int *magic)
{
    unsigned phnum = be16(core + 44);
    for (unsigned i = 1; i < phnum; i++) {
        const unsigned char *ph = core + 52 + 32 * i;
        uint32_t off = be32(ph + 4), filesz = be32(ph + 16);
        if (be32(ph) != 1 || be32(ph + 8) != vaddr)
            continue;
        *magic = filesz >= 4 && memcmp(core + off, "\177ELF", 4) == 0;
        return filesz;
    }
    return -1;
}

/* The program's own ELF header, where the first segment maps it. */
extern const char __ehdr_start[];

static int write_setting(const char *file, const char *value)
{
    int fd = open(file, O_WRONLY);
    if (fd < 0)
        return -1;
    ssize_t n = write(fd, value, strlen(value));
    close(fd);
    return n == (ssize_t)strlen(value) ? 0 : -1;
}

static void run_table(void)
{
    check(write_setting("/proc/sys/kernel/core_pattern", "core") == 0, "core_pattern written", errno);
    check(write_setting("/proc/sys/kernel/core_uses_pid", "0") == 0, "core_uses_pid written", errno);

    /* No limit: "core" with the dump, and the core-dumped bit for the parent. */
    unlink("core");
    pid_t pid;
    int st = run_crash(RLIM_INFINITY, &pid, 1);
    check(WIFSIGNALED(st) && WTERMSIG(st) == SIGSEGV, "killed by SIGSEGV", st);
    check(WCOREDUMP(st), "core-dumped bit", st);
    check_core("core", pid, 1);

    /* The boot filter leaves the program's file pages out (only their size is recorded),
     * while the vDSO is always dumped whole. */
    int magic = 0;
    long text = dump_size_at((uintptr_t)__ehdr_start, &magic);
    check(text == 0, "program header page not dumped by default", text);
    uintptr_t vdso = (uintptr_t)getauxval(AT_SYSINFO_EHDR);
    long vdso_size = dump_size_at(vdso, &magic);
    check(vdso && vdso_size > 0 && magic, "the vDSO dumped whole", vdso_size);

    /* An existing core file is replaced by the new dump. */
    st = run_crash(RLIM_INFINITY, &pid, 1);
    check(WCOREDUMP(st), "second dump", st);
    check_core("core", pid, 1);

    /* A limit of 0: nothing is written, and the bit stays clear. */
    unlink("core");
    st = run_crash(0, &pid, 1);
    check(WIFSIGNALED(st) && WTERMSIG(st) == SIGSEGV && !WCOREDUMP(st), "limit 0: killed, no core bit", st);
    struct stat sb;
    check(stat("core", &sb) != 0 && errno == ENOENT, "limit 0: no core file", errno);

    /* core_uses_pid: "core.PID". */
    check(write_setting("/proc/sys/kernel/core_uses_pid", "1") == 0, "core_uses_pid set", errno);
    st = run_crash(RLIM_INFINITY, &pid, 1);
    char name[64];
    snprintf(name, sizeof(name), "core.%d", (int)pid);
    check(WCOREDUMP(st), "core_uses_pid dump", st);
    check_core(name, pid, 1);
    unlink(name);
    write_setting("/proc/sys/kernel/core_uses_pid", "0");

    /* A pattern with the command name and the signal. */
    check(write_setting("/proc/sys/kernel/core_pattern", "dump-%e-%s") == 0, "core_pattern set", errno);
    st = run_crash(RLIM_INFINITY, &pid, 1);
    check(WCOREDUMP(st), "pattern dump", st);
    check_core("dump-corechk-11", pid, 1);
    unlink("dump-corechk-11");
    write_setting("/proc/sys/kernel/core_pattern", "core");

    /* Filter bit 4: one page of each region that maps an ELF file from its start. */
    unlink("core");
    st = run_crash_filtered(RLIM_INFINITY, &pid, 1, "0x33");
    check(WCOREDUMP(st), "filter 0x33 dump", st);
    check_core("core", pid, 1);
    magic = 0;
    text = dump_size_at((uintptr_t)__ehdr_start, &magic);
    check(text == PAGE && magic, "filter bit 4: the ELF header page", text);

    /* A forked child that crashes without exec dumps as its parent's program would: fork
     * hands the executable format on with the address space. */
    unlink("core");
    pid = fork();
    if (pid == 0) {
        struct rlimit rl = {RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_CORE, &rl);
        _exit(crash(1) + 100);
    }
    st = 0;
    waitpid(pid, &st, 0);
    check(WIFSIGNALED(st) && WTERMSIG(st) == SIGSEGV && WCOREDUMP(st), "forked child without exec: dumped", st);
    /* Its arguments are still this run's. */
    check_core_of("core", pid, 1, "corechk");

    /* Two threads: the other one is stopped for the dump and has its own status note. */
    unlink("core");
    st = run_crash(RLIM_INFINITY, &pid, 2);
    check(WIFSIGNALED(st) && WTERMSIG(st) == SIGSEGV && WCOREDUMP(st), "two threads: dumped", st);
    check_core("core", pid, 2);
    unlink("core");
}

int main(int argc, char **argv)
{
    setvbuf(stdout, NULL, _IONBF, 0);
    if (argc > 1 && !strcmp(argv[1], "crash"))
        return crash(1);
    if (argc > 1 && !strcmp(argv[1], "crash2"))
        return crash(2);
    if (argc > 2 && !strcmp(argv[1], "check"))
        check_core(argv[2], 0, 1);
    else
        run_table();
    if (failed)
        printf("corechk: %d of %d checks failed\n", failed, total);
    else
        printf("corechk: all %d checks passed\n", total);
    return failed;
}
