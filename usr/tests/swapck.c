/* /bin/swapck DISK: swap on a disk prepared by mkswap, seen from user space.
 *
 * The disk (a name under /sys/block) gets a node, is enabled with swapon(2) (a second
 * swapon of it must fail with EBUSY) and must be listed in /proc/swaps under its header line.
 * A reader that has /proc/swaps open sees the swapon once, as a priority event of poll.
 * Then 96 MiB of anonymous memory and 32 MiB of files in a tmpfs mount are filled with a
 * pattern that names each word's page and position, more than the machine's memory: the
 * kernel must push pages out to swap (/proc/swaps' Used column and /proc/vmstat's pswpout
 * grow) and read them back when every word is checked, twice. Most of it is then let go and
 * swapoff(2) must bring the rest (anonymous and tmpfs pages alike) back into memory: the
 * area leaves /proc/swaps, and every word is checked once more.
 *
 * "swapck prio DISK": the disk's first two partitions, each prepared by mkswap, take the
 * automatic priorities -2 and -3 in turn; after swapoff of the first the second moves up to
 * -2, and a swapon with SWAP_FLAG_PREFER | 5 gives 5. Flags outside the valid ones are
 * refused with EINVAL, a second swapoff with EINVAL. The second partition's node has a path
 * of 45 characters, which /proc/swaps pads with a single space. On the way,
 * /sys/kernel/mm/swap/vma_ra_enabled reads "true", refuses "yes" and takes "0" and "true".
 *
 * Prints what it measured and "swapck: all N checks passed" (or "swapck: F of N checks
 * failed") and exits with the number of failures. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/swap.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#define MIB (1024L * 1024L)
#define PAGE 4096L
#define ANON_CHUNKS 12
#define CHUNK (8 * MIB)
#define FILES 4
#define TMPDIR "/swapck"

static int checks, failed;

static void check(int ok, const char *what, const char *fmt, ...)
{
    checks++;
    if (ok)
        return;
    failed++;
    printf("swapck: FAIL %s: ", what);
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    printf("\n");
}

static unsigned word_of(unsigned region, unsigned long page, unsigned i)
{
    return (region << 24) ^ (unsigned)(page * 2654435761u) ^ (i * 40503u);
}

static void fill(unsigned *p, unsigned region, unsigned long pages)
{
    for (unsigned long pg = 0; pg < pages; pg++)
        for (unsigned i = 0; i < PAGE / 4; i++)
            p[pg * (PAGE / 4) + i] = word_of(region, pg, i);
}

/* The number of words that differ from the pattern. */
static long verify(const unsigned *p, unsigned region, unsigned long pages)
{
    long bad = 0;
    for (unsigned long pg = 0; pg < pages; pg++)
        for (unsigned i = 0; i < PAGE / 4; i++)
            if (p[pg * (PAGE / 4) + i] != word_of(region, pg, i))
                bad++;
    return bad;
}

static void file_path(char *buf, size_t n, int f) { snprintf(buf, n, TMPDIR "/f%d", f); }

static int write_file(int f)
{
    char path[64];
    file_path(path, sizeof path, f);
    int fd = open(path, O_CREAT | O_TRUNC | O_WRONLY, 0600);
    if (fd < 0)
        return -1;
    static unsigned buf[16 * PAGE / 4];
    for (unsigned long pg = 0; pg < CHUNK / PAGE; pg += 16) {
        for (unsigned long k = 0; k < 16; k++)
            for (unsigned i = 0; i < PAGE / 4; i++)
                buf[k * (PAGE / 4) + i] = word_of(100 + f, pg + k, i);
        if (write(fd, buf, sizeof buf) != (ssize_t)sizeof buf) {
            close(fd);
            return -1;
        }
    }
    return close(fd);
}

/* Words of the file that differ from the pattern; -1 when it cannot be read whole. */
static long verify_file(int f)
{
    char path[64];
    file_path(path, sizeof path, f);
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    static unsigned buf[16 * PAGE / 4];
    long bad = 0;
    for (unsigned long pg = 0; pg < CHUNK / PAGE; pg += 16) {
        if (read(fd, buf, sizeof buf) != (ssize_t)sizeof buf) {
            close(fd);
            return -1;
        }
        for (unsigned long k = 0; k < 16; k++)
            for (unsigned i = 0; i < PAGE / 4; i++)
                if (buf[k * (PAGE / 4) + i] != word_of(100 + f, pg + k, i))
                    bad++;
    }
    close(fd);
    return bad;
}

/* The number after `key` and a space on a line of a /proc file of figures, or -1. */
static long proc_figure(const char *file, const char *key)
{
    FILE *f = fopen(file, "r");
    if (!f)
        return -1;
    char line[128];
    long v = -1;
    size_t n = strlen(key);
    while (fgets(line, sizeof line, f))
        if (!strncmp(line, key, n) && line[n] == ' ') {
            v = strtol(line + n + 1, NULL, 10);
            break;
        }
    fclose(f);
    return v;
}

static long vmstat(const char *key) { return proc_figure("/proc/vmstat", key); }

/* The kB figure of a /proc/meminfo line ("SwapTotal:"), or -1. */
static long meminfo_kb(const char *label) { return proc_figure("/proc/meminfo", label); }

/* /proc/swaps whole, into buf. */
static void read_swaps(char *buf, size_t n)
{
    buf[0] = 0;
    int fd = open("/proc/swaps", O_RDONLY);
    if (fd < 0)
        return;
    ssize_t got = read(fd, buf, n - 1);
    buf[got > 0 ? got : 0] = 0;
    close(fd);
}

static const char HEADER[] = "Filename\t\t\t\tType\t\tSize\tUsed\tPriority\n";

/* The Used column of the line for `dev`, or -1 when it is not listed. */
static long swaps_used(const char *dev, long *size, int *prio)
{
    char buf[4096];
    read_swaps(buf, sizeof buf);
    char *line = strstr(buf, dev);
    if (!line)
        return -1;
    char type[32];
    long sz, used;
    int pr;
    if (sscanf(line + strlen(dev), " %31s %ld %ld %d", type, &sz, &used, &pr) != 4 || strcmp(type, "partition"))
        return -1;
    if (size)
        *size = sz;
    if (prio)
        *prio = pr;
    return used;
}

/* A node for DISK (or its partition PART, if not 0) at `node`; 0 or -1. */
static int make_node(const char *disk, int part, const char *node)
{
    char attr[128];
    if (part)
        snprintf(attr, sizeof attr, "/sys/block/%s/%s%d/dev", disk, disk, part);
    else
        snprintf(attr, sizeof attr, "/sys/block/%s/dev", disk);
    FILE *df = fopen(attr, "r");
    unsigned major = 0, minor = 0;
    int ok = df && fscanf(df, "%u:%u", &major, &minor) == 2;
    if (df)
        fclose(df);
    check(ok, "the device number", "%s", attr);
    unlink(node);
    int made = mknod(node, S_IFBLK | 0600, makedev(major, minor));
    check(made == 0, "mknod", "%s: %s", node, strerror(errno));
    return ok && made == 0 ? 0 : -1;
}

static int finish(void)
{
    if (failed)
        printf("swapck: %d of %d checks failed\n", failed, checks);
    else
        printf("swapck: all %d checks passed\n", checks);
    return failed;
}

/* Writes `text` to the file: 0, or the errno of the write. */
static int write_text(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return errno;
    int err = write(fd, text, strlen(text)) == (ssize_t)strlen(text) ? 0 : errno;
    close(fd);
    return err;
}

static void read_text(const char *path, char *buf, size_t n)
{
    buf[0] = 0;
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return;
    ssize_t got = read(fd, buf, n - 1);
    buf[got > 0 ? got : 0] = 0;
    close(fd);
}

/* /sys/kernel/mm/swap/vma_ra_enabled reads "true" or "false" and takes 1/0/true/false only. */
static void check_vma_ra_file(void)
{
    const char *path = "/sys/kernel/mm/swap/vma_ra_enabled";
    char buf[32];
    read_text(path, buf, sizeof buf);
    check(!strcmp(buf, "true\n"), "vma_ra_enabled at boot", "%s", buf);
    check(write_text(path, "yes") == EINVAL, "vma_ra_enabled refuses yes", "%s", path);
    check(write_text(path, "0") == 0, "vma_ra_enabled takes 0", "%s", path);
    read_text(path, buf, sizeof buf);
    check(!strcmp(buf, "false\n"), "vma_ra_enabled after 0", "%s", buf);
    check(write_text(path, "true\n") == 0, "vma_ra_enabled takes true", "%s", path);
    read_text(path, buf, sizeof buf);
    check(!strcmp(buf, "true\n"), "vma_ra_enabled after true", "%s", buf);
}

static int run_prio(const char *disk)
{
    check_vma_ra_file();
    const char *p1 = "/dev/swap1";
    /* 45 characters. */
    const char *p2 = "/dev/a-swap-partition-with-a-rather-long-nam2";
    if (make_node(disk, 1, p1) || make_node(disk, 2, p2))
        return finish();
    int prio = 0;
    check(swapon(p1, 0) == 0, "swapon of the first", "%s", strerror(errno));
    check(swaps_used(p1, NULL, &prio) >= 0 && prio == -2, "the first automatic priority", "%d", prio);
    check(swapon(p2, 0) == 0, "swapon of the second", "%s", strerror(errno));
    check(swaps_used(p2, NULL, &prio) >= 0 && prio == -3, "the second automatic priority", "%d", prio);
    char swaps[4096];
    read_swaps(swaps, sizeof swaps);
    char want[128];
    snprintf(want, sizeof want, "\n%s partition\t", p2);
    check(strlen(p2) == 45 && strstr(swaps, want) != NULL, "a long name padded with one space", "%s", swaps);
    printf("%s", swaps);
    check(swapoff(p1) == 0, "swapoff of the first", "%s", strerror(errno));
    check(swaps_used(p2, NULL, &prio) >= 0 && prio == -2, "the second moves up", "%d", prio);
    check(swaps_used(p1, NULL, NULL) == -1, "the first is gone", "%s", p1);
    errno = 0;
    check(swapon(p1, 0x80000) == -1 && errno == EINVAL, "unknown flags", "errno %d", errno);
    check(swapon(p1, SWAP_FLAG_PREFER | 5) == 0, "swapon with a priority", "%s", strerror(errno));
    check(swaps_used(p1, NULL, &prio) >= 0 && prio == 5, "the priority asked for", "%d", prio);
    read_swaps(swaps, sizeof swaps);
    check(strstr(swaps, p1) && strstr(swaps, p2) && strstr(swaps, p1) < strstr(swaps, p2), "/proc/swaps in type order",
          "%s", swaps);
    check(swapoff(p2) == 0 && swapoff(p1) == 0, "swapoff of both", "%s", strerror(errno));
    errno = 0;
    check(swapoff(p1) == -1 && errno == EINVAL, "a second swapoff", "errno %d", errno);
    read_swaps(swaps, sizeof swaps);
    check(!strcmp(swaps, HEADER), "/proc/swaps at the end", "%s", swaps);
    return finish();
}

int main(int argc, char **argv)
{
    if (argc == 3 && !strcmp(argv[1], "prio"))
        return run_prio(argv[2]);
    if (argc != 2) {
        fprintf(stderr, "usage: swapck DISK | swapck prio DISK\n");
        return 2;
    }
    char node[64], attr[96];
    snprintf(node, sizeof node, "/dev/%s", argv[1]);
    snprintf(attr, sizeof attr, "/sys/block/%s/dev", argv[1]);
    FILE *df = fopen(attr, "r");
    unsigned major = 0, minor = 0;
    check(df && fscanf(df, "%u:%u", &major, &minor) == 2, "the disk's number", "%s", attr);
    if (df)
        fclose(df);
    unlink(node);
    check(mknod(node, S_IFBLK | 0600, makedev(major, minor)) == 0, "mknod", "%s: %s", node, strerror(errno));

    char swaps[4096];
    read_swaps(swaps, sizeof swaps);
    check(!strcmp(swaps, HEADER), "/proc/swaps before swapon", "%s", swaps);

    /* An open /proc/swaps sees the change once, as a priority event. */
    int watch = open("/proc/swaps", O_RDONLY);
    check(watch >= 0, "open /proc/swaps", "%s", strerror(errno));
    struct pollfd pfd = {.fd = watch, .events = POLLIN | POLLPRI};
    check(poll(&pfd, 1, 0) == 1 && pfd.revents == POLLIN, "poll before swapon", "revents %#x",
          pfd.revents);
    check(swapon(node, 0) == 0, "swapon", "%s", strerror(errno));
    check(poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLPRI | POLLERR)) == (POLLPRI | POLLERR), "poll after swapon",
          "revents %#x", pfd.revents);
    check(poll(&pfd, 1, 0) == 1 && !(pfd.revents & POLLPRI), "a second poll", "revents %#x", pfd.revents);
    close(watch);
    errno = 0;
    check(swapon(node, 0) == -1 && errno == EBUSY, "a second swapon", "errno %d", errno);
    read_swaps(swaps, sizeof swaps);
    check(!strncmp(swaps, HEADER, strlen(HEADER)), "the header of /proc/swaps", "%s", swaps);
    long size = 0;
    int prio = 0;
    long used = swaps_used(node, &size, &prio);
    check(used >= 0 && size > 128 * 1024 && prio == -2, "the /proc/swaps line", "%s", swaps);
    /* /proc/meminfo counts the same area (nothing is swapped out yet). */
    long total_kb = meminfo_kb("SwapTotal:"), free_kb = meminfo_kb("SwapFree:");
    check(total_kb == size && free_kb == size - used, "SwapTotal and SwapFree after swapon",
          "%ld and %ld kB for an area of %ld kB, %ld used", total_kb, free_kb, size, used);
    printf("swapck: %s: %ld KiB of swap, priority %d\n", node, size, prio);

    mkdir(TMPDIR, 0700);
    check(mount("swt", TMPDIR, "tmpfs", 0, "size=64m") == 0, "mount", "%s", strerror(errno));

    long out_before = vmstat("pswpout"), in_before = vmstat("pswpin");
    unsigned *anon[ANON_CHUNKS];
    for (int c = 0; c < ANON_CHUNKS; c++) {
        anon[c] = mmap(NULL, CHUNK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        check(anon[c] != MAP_FAILED, "mmap", "chunk %d: %s", c, strerror(errno));
        if (anon[c] == MAP_FAILED)
            return failed;
        fill(anon[c], c, CHUNK / PAGE);
    }
    for (int f = 0; f < FILES; f++)
        check(write_file(f) == 0, "a tmpfs file", "f%d: %s", f, strerror(errno));

    for (int round = 0; round < 2; round++) {
        for (int c = 0; c < ANON_CHUNKS; c++) {
            long bad = verify(anon[c], c, CHUNK / PAGE);
            check(bad == 0, "anonymous memory", "round %d chunk %d: %ld words differ", round, c, bad);
        }
        for (int f = 0; f < FILES; f++) {
            long bad = verify_file(f);
            check(bad == 0, "tmpfs data", "round %d f%d: %ld words differ", round, f, bad);
        }
    }
    long out = vmstat("pswpout") - out_before, in = vmstat("pswpin") - in_before;
    used = swaps_used(node, NULL, NULL);
    printf("swapck: %ld pages out, %ld in, %ld KiB in use\n", out, in, used);
    check(out > 8192 && in > 8192, "pages went to swap and came back", "%ld out, %ld in", out, in);
    check(used > 0, "swap in use", "%ld KiB", used);

    /* Keep one chunk and one file, both of which were pushed out last time round. */
    for (int c = 1; c < ANON_CHUNKS; c++)
        munmap(anon[c], CHUNK);
    for (int f = 1; f < FILES; f++) {
        char path[64];
        file_path(path, sizeof path, f);
        unlink(path);
    }
    check(swapoff(node) == 0, "swapoff", "%s", strerror(errno));
    read_swaps(swaps, sizeof swaps);
    check(!strcmp(swaps, HEADER), "/proc/swaps after swapoff", "%s", swaps);
    check(meminfo_kb("SwapTotal:") == 0 && meminfo_kb("SwapFree:") == 0, "SwapTotal and SwapFree after swapoff",
          "%ld and %ld kB", meminfo_kb("SwapTotal:"), meminfo_kb("SwapFree:"));
    long bad = verify(anon[0], 0, CHUNK / PAGE);
    check(bad == 0, "anonymous memory after swapoff", "%ld words differ", bad);
    bad = verify_file(0);
    check(bad == 0, "tmpfs data after swapoff", "%ld words differ", bad);
    errno = 0;
    check(swapoff(node) == -1 && errno == EINVAL, "a second swapoff", "errno %d", errno);

    munmap(anon[0], CHUNK);
    unlink(TMPDIR "/f0");
    umount(TMPDIR);
    return finish();
}
