/* /bin/mapck DIR: file data through write(), read() and mmap() agree byte for byte.
 *
 * In DIR (a tmpfs mount) it runs a table of cases, each in a child process of its own on a
 * file of its own: data written with write() and read through a shared mapping (made after
 * the writes, or before them with every page already mapped), data stored
 * through a shared mapping and read with read(), at sizes and offsets on both sides of page
 * boundaries and with holes; truncation to and from the middle of a page, with a mapping
 * that must lose the bytes past the new end (and SIGBUS past its last page); fallocate's
 * plain, keep-size and punch-hole modes; a private mapping whose writes stay out of the file;
 * and a shared anonymous mapping written on both sides of a fork. Every byte of the file is
 * compared with a model kept in memory, by read() and through a fresh mapping.
 * It prints one line per failure and "mapck: all N checks passed" (or "mapck: F of N checks
 * failed") and exits with the number of failures. */
#define _GNU_SOURCE
#include "usrlib.h"

#include <errno.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#define PAGE 4096
/* The largest file a case makes: the model is a static buffer of this size. */
#define MAX_FILE (6 * PAGE)

#define FALLOC_KEEP_SIZE 0x1
#define FALLOC_PUNCH_HOLE 0x2

static const char *dir;
static unsigned char model[MAX_FILE];
static unsigned char buf[MAX_FILE];

/* Bytes that differ from page to page and from case to case, so that data landing in the
 * wrong page, at the wrong offset or from the wrong case is seen. */
static unsigned char pattern(unsigned seed, size_t off)
{
    return (unsigned char)((off * 131u) ^ (off >> 12) * 29u ^ seed * 77u ^ 0x5a);
}

static void fill(unsigned char *p, unsigned seed, size_t off, size_t len)
{
    for (size_t i = 0; i < len; i++)
        p[i] = pattern(seed, off + i);
}

/* An FNV-1a sum, printed with a mismatch so that two runs can be compared at a glance. */
static uint32_t checksum(const unsigned char *p, size_t len)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < len; i++)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

static const char *differs(const char *how, const unsigned char *got, size_t len)
{
    for (size_t i = 0; i < len; i++)
        if (got[i] != model[i])
            return usr_fail("%s: byte %zu is 0x%02x, expected 0x%02x (sums %08x, expected %08x)",
                            how, i, got[i], model[i], (unsigned)checksum(got, len),
                            (unsigned)checksum(model, len));
    return NULL;
}

static int open_case(const char *name)
{
    char path[256];
    snprintf(path, sizeof path, "%s/mapck.%s.%d", dir, name, (int)getpid());
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    /* The name is not needed once the file is open: nothing is left behind. */
    if (fd >= 0)
        unlink(path);
    return fd;
}

static const char *write_all(int fd, const unsigned char *p, size_t len, off_t off)
{
    while (len) {
        ssize_t n = pwrite(fd, p, len, off);
        if (n <= 0)
            return usr_fail("pwrite of %zu bytes at %lld: %s", len, (long long)off,
                            n < 0 ? strerror(errno) : "wrote nothing");
        p += n;
        off += n;
        len -= (size_t)n;
    }
    return NULL;
}

/* The whole file against the model: its size, every byte by read() from offset 0, and
 * every byte through a new shared mapping, whose tail past the end of the file (up to the
 * end of the last page) reads as zeros. */
static const char *verify(int fd, size_t size)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return usr_fail("fstat: %s", strerror(errno));
    if ((size_t)st.st_size != size)
        return usr_fail("size %lld, expected %zu", (long long)st.st_size, size);
    memset(buf, 0xee, sizeof buf);
    size_t got = 0;
    while (got < size) {
        ssize_t n = pread(fd, buf + got, size - got, (off_t)got);
        if (n < 0)
            return usr_fail("pread at %zu: %s", got, strerror(errno));
        if (n == 0)
            return usr_fail("read() ends at %zu of %zu bytes", got, size);
        got += (size_t)n;
    }
    if (pread(fd, buf + got, 1, (off_t)size) != 0)
        return usr_fail("read() goes on past the end of the file");
    const char *why = differs("read()", buf, size);
    if (why || size == 0)
        return why;
    size_t maplen = (size + PAGE - 1) & ~(size_t)(PAGE - 1);
    unsigned char *m = mmap(NULL, maplen, PROT_READ, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED)
        return usr_fail("mmap of %zu bytes: %s", maplen, strerror(errno));
    why = differs("mapping", m, size);
    for (size_t i = size; !why && i < maplen; i++)
        if (m[i])
            why = usr_fail("mapping: byte %zu past the end (%zu) is 0x%02x, not 0", i, size, m[i]);
    munmap(m, maplen);
    return why;
}

/* ---- write() then read through a mapping ---- */

/* Pieces written with write(), in order; the gaps between them stay holes. */
struct piece {
    size_t off, len;
};

struct write_case {
    const char *name;
    size_t size;  /* the file's size at the end (0: where the last piece ends) */
    struct piece pieces[3];
};

static const struct write_case write_cases[] = {
    {"one byte", 0, {{0, 1}}},
    {"one page less one", 0, {{0, PAGE - 1}}},
    {"exactly one page", 0, {{0, PAGE}}},
    {"one page and one byte", 0, {{0, PAGE + 1}}},
    {"across a page boundary", 0, {{PAGE - 7, 14}}},
    {"three pages from an odd offset", 0, {{123, 3 * PAGE}}},
    {"a hole of whole pages", 0, {{10, 100}, {3 * PAGE + 5, 200}}},
    {"a hole inside a page", 0, {{100, 50}, {400, 50}}},
    {"pieces out of order", 0, {{2 * PAGE + 1, PAGE}, {0, PAGE + 17}, {PAGE + 17, PAGE - 16}}},
    {"a hole at the end", 5 * PAGE + 3, {{PAGE - 1, 2}}},
};

static size_t final_size(const struct write_case *c)
{
    size_t size = c->size;
    for (size_t i = 0; !c->size && i < 3 && c->pieces[i].len; i++)
        if (c->pieces[i].off + c->pieces[i].len > size)
            size = c->pieces[i].off + c->pieces[i].len;
    return size;
}

/* With `premapped`, the file gets its final size first and a shared mapping whose every page
 * has been read: the writes must show in the pages already mapped, not only in new ones. */
static const char *check_write_then_map(const struct write_case *c, unsigned seed, int premapped)
{
    int fd = open_case("write");
    if (fd < 0)
        return usr_fail("open: %s", strerror(errno));
    memset(model, 0, sizeof model);
    size_t size = final_size(c);
    volatile unsigned char *m = NULL;
    if (premapped) {
        if (ftruncate(fd, (off_t)size) != 0)
            return usr_fail("ftruncate to %zu: %s", size, strerror(errno));
        m = mmap(NULL, size, PROT_READ, MAP_SHARED, fd, 0);
        if (m == MAP_FAILED)
            return usr_fail("mmap: %s", strerror(errno));
        for (size_t i = 0; i < size; i += PAGE)
            if (m[i])
                return usr_fail("a new file's page at %zu is not zero", i);
    }
    for (size_t i = 0; i < 3 && c->pieces[i].len; i++) {
        const struct piece *p = &c->pieces[i];
        fill(model + p->off, seed, p->off, p->len);
        const char *why = write_all(fd, model + p->off, p->len, (off_t)p->off);
        if (why)
            return why;
    }
    if (!premapped && c->size && ftruncate(fd, (off_t)c->size) != 0)
        return usr_fail("ftruncate to %zu: %s", c->size, strerror(errno));
    for (size_t i = 0; m && i < size; i++)
        if (m[i] != model[i])
            return usr_fail("the mapping made before the writes: byte %zu is 0x%02x, expected 0x%02x", i,
                            m[i], model[i]);
    const char *why = verify(fd, size);
    if (m)
        munmap((void *)m, size);
    close(fd);
    return why;
}

/* ---- stores through a mapping, then read() ---- */

struct store_case {
    const char *name;
    size_t size;    /* ftruncate to this first */
    size_t map_off; /* where the mapping starts in the file (a page multiple) */
    size_t map_len;
    struct piece stores[2]; /* offsets in the file */
};

static const struct store_case store_cases[] = {
    {"first bytes of a page", PAGE, 0, PAGE, {{0, 10}}},
    {"last byte of a file", 3 * PAGE + 1, 0, 4 * PAGE, {{3 * PAGE, 1}}},
    {"across two pages", 2 * PAGE, 0, 2 * PAGE, {{PAGE - 100, 200}}},
    {"every page of four", 4 * PAGE, 0, 4 * PAGE, {{0, 4 * PAGE}}},
    {"a mapping from the second page", 4 * PAGE, PAGE, 2 * PAGE, {{PAGE + 1, 10}, {3 * PAGE - 5, 5}}},
    {"untouched pages stay holes", 5 * PAGE, 0, 5 * PAGE, {{4 * PAGE + 9, 9}}},
};

static const char *check_store_then_read(const struct store_case *c, unsigned seed)
{
    int fd = open_case("store");
    if (fd < 0)
        return usr_fail("open: %s", strerror(errno));
    if (ftruncate(fd, (off_t)c->size) != 0)
        return usr_fail("ftruncate to %zu: %s", c->size, strerror(errno));
    unsigned char *m = mmap(NULL, c->map_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, (off_t)c->map_off);
    if (m == MAP_FAILED)
        return usr_fail("mmap: %s", strerror(errno));
    memset(model, 0, sizeof model);
    for (size_t i = 0; i < 2 && c->stores[i].len; i++) {
        const struct piece *s = &c->stores[i];
        fill(model + s->off, seed, s->off, s->len);
        memcpy(m + (s->off - c->map_off), model + s->off, s->len);
    }
    /* read() sees the stores while the mapping is still there (one page cache)... */
    const char *why = verify(fd, c->size);
    munmap(m, c->map_len);
    /* ...and after it is gone. */
    if (!why)
        why = verify(fd, c->size);
    close(fd);
    return why;
}

/* ---- truncation ---- */

static sigjmp_buf bus_jump;

static void on_bus(int sig)
{
    siglongjmp(bus_jump, sig);
}

/* 1 when reading the byte raises SIGBUS. */
static int read_faults(volatile unsigned char *p)
{
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_bus;
    sigaction(SIGBUS, &sa, &old);
    int faulted = 1;
    if (sigsetjmp(bus_jump, 1) == 0) {
        (void)*p;
        faulted = 0;
    }
    sigaction(SIGBUS, &old, NULL);
    return faulted;
}

struct trunc_case {
    const char *name;
    size_t first, cut, regrow; /* written size, truncated size, size grown back to */
};

static const struct trunc_case trunc_cases[] = {
    {"to the middle of a page and back", 3 * PAGE, PAGE + 1000, 3 * PAGE},
    {"to a page boundary and back", 3 * PAGE, PAGE, 3 * PAGE},
    {"to zero and into the middle of a page", 2 * PAGE + 10, 0, PAGE + 2000},
    {"from the middle of a page further out", PAGE + 500, PAGE + 500, 4 * PAGE + 123},
    {"to one byte", 2 * PAGE, 1, 2 * PAGE},
};

static const char *check_truncate(const struct trunc_case *c, unsigned seed)
{
    int fd = open_case("trunc");
    if (fd < 0)
        return usr_fail("open: %s", strerror(errno));
    memset(model, 0, sizeof model);
    fill(model, seed, 0, c->first);
    const char *why = write_all(fd, model, c->first, 0);
    if (why)
        return why;
    /* A mapping made before the cut, touched everywhere, so that every page is mapped. */
    size_t maplen = MAX_FILE;
    volatile unsigned char *m = mmap(NULL, maplen, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED)
        return usr_fail("mmap: %s", strerror(errno));
    unsigned sum = 0;
    for (size_t i = 0; i < c->first; i += 512)
        sum += m[i];
    (void)sum;
    if (ftruncate(fd, (off_t)c->cut) != 0)
        return usr_fail("ftruncate to %zu: %s", c->cut, strerror(errno));
    memset(model + c->cut, 0, sizeof model - c->cut);
    if ((why = verify(fd, c->cut)))
        return usr_fail("after the cut to %zu: %s", c->cut, why);
    /* The old mapping: zeros after the new end within its last page, SIGBUS beyond. */
    size_t cut_pages = (c->cut + PAGE - 1) / PAGE;
    for (size_t i = c->cut; i < cut_pages * PAGE; i++)
        if (m[i])
            return usr_fail("old mapping: byte %zu past the cut to %zu is 0x%02x", i, c->cut, m[i]);
    if (!read_faults(m + cut_pages * PAGE))
        return usr_fail("old mapping: page %zu past the cut to %zu reads without SIGBUS", cut_pages, c->cut);
    if (ftruncate(fd, (off_t)c->regrow) != 0)
        return usr_fail("ftruncate to %zu: %s", c->regrow, strerror(errno));
    if ((why = verify(fd, c->regrow)))
        return usr_fail("grown back to %zu: %s", c->regrow, why);
    /* The old mapping sees the grown file: zeros where the cut was, no fault. */
    for (size_t i = 0; i < c->regrow; i++)
        if (m[i] != model[i])
            return usr_fail("old mapping after regrowth: byte %zu is 0x%02x, expected 0x%02x", i, m[i], model[i]);
    /* Stores through it after the regrowth reach the file. */
    size_t at = c->regrow - 1;
    model[at] = m[at] = (unsigned char)~model[at];
    why = verify(fd, c->regrow);
    munmap((void *)m, maplen);
    close(fd);
    return why;
}

/* ---- fallocate ---- */

struct falloc_case {
    const char *name;
    size_t first;  /* bytes written first */
    int mode;
    size_t off, len;
    int error;     /* the errno expected, or 0 */
};

static const struct falloc_case falloc_cases[] = {
    {"plain, beyond the end, grows the file", PAGE + 10, 0, 2 * PAGE - 3, 2 * PAGE, 0},
    {"plain, inside the file, changes nothing", 3 * PAGE, 0, 100, PAGE, 0},
    {"keep-size, beyond the end", PAGE + 10, FALLOC_KEEP_SIZE, PAGE, 3 * PAGE, 0},
    {"punch a hole across pages", 5 * PAGE, FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE, PAGE - 300, 2 * PAGE + 600, 0},
    {"punch inside one page", 2 * PAGE, FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE, PAGE + 10, 20, 0},
    {"punch whole pages at the end", 3 * PAGE, FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE, PAGE, 4 * PAGE, 0},
    {"punch without keep-size is refused", 2 * PAGE, FALLOC_PUNCH_HOLE, 0, PAGE, EOPNOTSUPP},
    {"a zero length is refused", PAGE, 0, 0, 0, EINVAL},
};

static const char *check_fallocate(const struct falloc_case *c, unsigned seed)
{
    int fd = open_case("falloc");
    if (fd < 0)
        return usr_fail("open: %s", strerror(errno));
    memset(model, 0, sizeof model);
    fill(model, seed, 0, c->first);
    const char *why = write_all(fd, model, c->first, 0);
    if (why)
        return why;
    /* Mapped and touched before the call: a punched page must leave the mapping too. */
    volatile unsigned char *m = mmap(NULL, MAX_FILE, PROT_READ, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED)
        return usr_fail("mmap: %s", strerror(errno));
    for (size_t i = 0; i < c->first; i += PAGE)
        (void)m[i];
    struct stat before;
    fstat(fd, &before);
    int r = fallocate(fd, c->mode, (off_t)c->off, (off_t)c->len);
    if (c->error) {
        if (r == 0 || errno != c->error)
            return usr_fail("fallocate gave %d (%s), expected %s", r, r ? strerror(errno) : "success",
                            strerror(c->error));
        return verify(fd, c->first);
    }
    if (r != 0)
        return usr_fail("fallocate: %s", strerror(errno));
    size_t size = c->first;
    if (c->mode & FALLOC_PUNCH_HOLE) {
        size_t end = c->off + c->len < size ? c->off + c->len : size;
        if (c->off < end)
            memset(model + c->off, 0, end - c->off);
    } else if (!(c->mode & FALLOC_KEEP_SIZE) && c->off + c->len > size) {
        size = c->off + c->len;
    }
    struct stat after;
    fstat(fd, &after);
    /* Allocation shows in the block count; a punch gives blocks back. */
    if (!(c->mode & FALLOC_PUNCH_HOLE) && c->off + c->len > c->first && after.st_blocks <= before.st_blocks)
        return usr_fail("st_blocks %lld after allocating beyond the data (was %lld)",
                        (long long)after.st_blocks, (long long)before.st_blocks);
    if ((c->mode & FALLOC_PUNCH_HOLE) && c->len >= 2 * PAGE && after.st_blocks >= before.st_blocks)
        return usr_fail("st_blocks %lld after punching whole pages (was %lld)",
                        (long long)after.st_blocks, (long long)before.st_blocks);
    if ((why = verify(fd, size)))
        return why;
    for (size_t i = 0; i < size; i++)
        if (m[i] != model[i])
            return usr_fail("old mapping: byte %zu is 0x%02x, expected 0x%02x", i, m[i], model[i]);
    /* Writing into allocated or punched space afterwards stores normally. */
    size_t at = c->off + c->len / 2;
    if (at < size) {
        model[at] = 0xa5;
        if ((why = write_all(fd, model + at, 1, (off_t)at)) || (why = verify(fd, size)))
            return why;
    }
    munmap((void *)m, MAX_FILE);
    close(fd);
    return NULL;
}

/* ---- copy-on-write of a private mapping ---- */

static const char *check_private_cow(void)
{
    const size_t size = 3 * PAGE;
    int fd = open_case("private");
    if (fd < 0)
        return usr_fail("open: %s", strerror(errno));
    fill(model, 41, 0, size);
    const char *why = write_all(fd, model, size, 0);
    if (why)
        return why;
    unsigned char *p = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED)
        return usr_fail("mmap: %s", strerror(errno));
    if (memcmp(p, model, size) != 0)
        return "the private mapping does not show the file";
    /* Page 0 is written through the mapping (a private copy); page 2 only read. */
    memset(p + 10, 0x11, PAGE);
    if ((why = verify(fd, size)))
        return usr_fail("the file after private stores: %s", why);
    for (size_t i = 10; i < PAGE + 10; i++)
        if (p[i] != 0x11)
            return usr_fail("the private mapping lost its own store at byte %zu", i);
    /* A write() to the file afterwards: the private copies keep their bytes; the page never
     * written privately still shows the file. */
    memset(model + 5, 0x22, 20);
    memset(model + 2 * PAGE, 0x33, 30);
    if ((why = write_all(fd, model + 5, 20, 5)) || (why = write_all(fd, model + 2 * PAGE, 30, 2 * PAGE)))
        return why;
    if (p[10] != 0x11 || p[5] != pattern(41, 5))
        return "a write() to the file reached a private copy";
    for (size_t i = 2 * PAGE; i < size; i++)
        if (p[i] != model[i])
            return usr_fail("a page never written privately does not show the file at byte %zu", i);
    munmap(p, size);
    why = verify(fd, size);
    close(fd);
    return why;
}

/* ---- shared anonymous memory across fork ---- */

static const char *check_shared_anonymous(void)
{
    const size_t size = 3 * PAGE;
    unsigned char *p = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return usr_fail("mmap: %s", strerror(errno));
    for (size_t i = 0; i < size; i++)
        if (p[i])
            return usr_fail("new shared anonymous memory has 0x%02x at byte %zu", p[i], i);
    fill(p, 52, 0, PAGE);
    pid_t pid = fork();
    if (pid < 0)
        return usr_fail("fork: %s", strerror(errno));
    if (pid == 0) {
        /* The child sees the parent's page and stores into all three. */
        for (size_t i = 0; i < PAGE; i++)
            if (p[i] != pattern(52, i))
                _exit(1);
        fill(p, 53, 0, size);
        _exit(0);
    }
    int st;
    if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
        return "the child did not end";
    if (WEXITSTATUS(st))
        return "the child did not see the parent's bytes";
    fill(model, 53, 0, size);
    for (size_t i = 0; i < size; i++)
        if (p[i] != model[i])
            return usr_fail("the parent does not see the child's byte %zu (0x%02x, expected 0x%02x)", i,
                            p[i], model[i]);
    munmap(p, size);
    return NULL;
}

/* ---- the table ---- */

#define NWRITE (sizeof write_cases / sizeof write_cases[0])
#define NSTORE (sizeof store_cases / sizeof store_cases[0])
#define NTRUNC (sizeof trunc_cases / sizeof trunc_cases[0])
#define NFALLOC (sizeof falloc_cases / sizeof falloc_cases[0])
#define NCASES (2 * NWRITE + NSTORE + NTRUNC + NFALLOC + 2)

/* The checks of usrlib take no argument: the case to run is the one whose slot the current
 * child was forked for. */
static size_t current;

static const char *run_current(void)
{
    size_t i = current;
    unsigned seed = (unsigned)i + 1;
    if (i < NWRITE)
        return check_write_then_map(&write_cases[i], seed, 0);
    i -= NWRITE;
    if (i < NWRITE)
        return check_write_then_map(&write_cases[i], seed, 1);
    i -= NWRITE;
    if (i < NSTORE)
        return check_store_then_read(&store_cases[i], seed);
    i -= NSTORE;
    if (i < NTRUNC)
        return check_truncate(&trunc_cases[i], seed);
    i -= NTRUNC;
    if (i < NFALLOC)
        return check_fallocate(&falloc_cases[i], seed);
    i -= NFALLOC;
    return i == 0 ? check_private_cow() : check_shared_anonymous();
}

static const char *case_name(size_t i, char *out, size_t len)
{
    if (i < NWRITE) {
        snprintf(out, len, "write then map: %s", write_cases[i].name);
    } else if ((i -= NWRITE) < NWRITE) {
        snprintf(out, len, "write into a mapped file: %s", write_cases[i].name);
    } else if ((i -= NWRITE) < NSTORE) {
        snprintf(out, len, "store then read: %s", store_cases[i].name);
    } else if ((i -= NSTORE) < NTRUNC) {
        snprintf(out, len, "truncate %s", trunc_cases[i].name);
    } else if ((i -= NTRUNC) < NFALLOC) {
        snprintf(out, len, "fallocate %s", falloc_cases[i].name);
    } else {
        snprintf(out, len, "%s", i == NFALLOC ? "private mapping copy-on-write"
                                              : "shared anonymous memory across fork");
    }
    return out;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        dprintf(2, "usage: mapck DIR (a directory on the file system to check)\n");
        return 2;
    }
    dir = argv[1];
    int failed = 0;
    char name[128];
    for (current = 0; current < NCASES; current++) {
        struct usr_check one = {case_name(current, name, sizeof name), run_current};
        failed += usr_run_checks(&one, 1, "mapck");
    }
    if (failed)
        printf("mapck: %d of %u checks failed\n", failed, (unsigned)NCASES);
    else
        printf("mapck: all %u checks passed\n", (unsigned)NCASES);
    return failed;
}
