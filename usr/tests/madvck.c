/* /bin/madvck DIR: madvise and mincore through the real calls.
 *
 * Each check runs in a child process of its own. The bad-input table gives both calls
 * misaligned starts, lengths that round to nothing or wrap round the top, ranges reaching
 * above the address space, unknown advices and bad result vectors, and checks the error and
 * that the mapping kept its contents, its region boundaries (/proc/self/maps) and its fork
 * behaviour. The others check the advices' effects: discarded anonymous pages read back as
 * zeros, holes reported after both sides were advised, region flags splitting and merging,
 * fork behaviour (dontfork, wipeonfork), lazy freeing, deactivation and page-out leaving the
 * data intact, and, on a file in DIR (a tmpfs mount), mincore's view of its page cache and a
 * hole punched with MADV_REMOVE. The memory-locking check locks ranges and the whole address
 * space through mlock, mlock2, mlockall and their unlocks, and follows "VmLck" and mincore.
 * It prints one line per failure and "madvck: all N checks passed" (or "madvck: F of N
 * checks failed") and exits with the number of failures. */
#define _GNU_SOURCE
#include "usrlib.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

/* An unsigned long, like the addresses it is added to, so that sums such as 0ul - a + PAGE wrap
   round in a defined way instead of overflowing a signed type. */
#define PAGE 4096ul
/* These numbers go straight to usr_syscall, so they have to match the system call table of the
   architecture the test is built for. */
#define NR_MADVISE 205
#define NR_MINCORE 206
#define NR_MLOCK 150
#define NR_MUNLOCK 151
#define NR_MLOCKALL 152
#define NR_MUNLOCKALL 153
#define NR_MLOCK2 378
/* This architecture's mlockall flags and mlock2's on-fault flag. */
#define LOCK_CURRENT 0x2000
#define LOCK_FUTURE 0x4000
#define LOCK_ONFAULT 0x8000
#define LOCK2_ONFAULT 0x1
/* The first address above the user address space. */
#define USER_TOP 0xc0000000ul

/* Set once by main before the checks run and read by open_file; a forked child inherits the value. */
static const char *dir;

/* The raw system call result comes back, so a failure is a negative error number such as -EINVAL
   and not -1 with errno set. The start is a plain number, not a pointer, so that misaligned and
   wrapping ranges reach the kernel as they are. */
static long do_madvise(unsigned long start, unsigned long len, long advice)
{
    return usr_syscall(NR_MADVISE, (long)start, (long)len, advice, 0, 0, 0);
}

/* The kernel writes one byte per page to vec, so a valid vector needs as many bytes as the range
   has pages. The pointer is passed on unchecked, which lets the bad-vector cases through to the
   kernel. */
static long do_mincore(unsigned long start, unsigned long len, void *vec)
{
    return usr_syscall(NR_MINCORE, (long)start, (long)len, (long)vec, 0, 0, 0);
}

/* A private anonymous mapping of n pages, page i filled with 'A' + i. */
static unsigned char *anon(size_t n)
{
    unsigned char *p = mmap(NULL, n * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return NULL;
    /* Writing the pages also faults them in, so a caller may expect mincore to report the whole
       mapping resident. With n = 4 the pages hold 'A', 'B', 'C' and 'D'. */
    for (size_t i = 0; i < n; i++)
        memset(p + i * PAGE, 'A' + (int)i, PAGE);
    return p;
}

/* NULL when page i of p holds byte c throughout. */
static const char *page_is(const unsigned char *p, size_t i, int c, const char *what)
{
    for (size_t k = 0; k < PAGE; k++)
        if (p[i * PAGE + k] != (unsigned char)c)
            return usr_fail("%s: page %zu byte %zu is 0x%02x, expected 0x%02x", what, i, k,
                            p[i * PAGE + k], (unsigned char)c);
    return NULL;
}

/* Checks that the bytes stored by anon() are still there. It reads every page and so may fault
   pages in; a check that wants to know what is resident has to ask mincore first. */
static const char *pattern_intact(const unsigned char *p, size_t n, const char *what)
{
    for (size_t i = 0; i < n; i++) {
        const char *err = page_is(p, i, 'A' + (int)i, what);
        if (err)
            return err;
    }
    return NULL;
}

/* The number of lines of /proc/self/maps (regions), or -1. */
static int region_count(void)
{
    static char text[16384];
    int fd = open("/proc/self/maps", O_RDONLY);
    if (fd < 0)
        return -1;
    size_t got = 0;
    /* A /proc file can hand out its text in several pieces, so reading goes on until nothing more
       comes. A full buffer ends the loop as well, because the requested length is then 0. */
    for (;;) {
        ssize_t n = read(fd, text + got, sizeof text - 1 - got);
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    close(fd);
    int lines = 0;
    /* Each region takes one line, so newlines are counted. A split of one region into three shows
       as two more lines. */
    for (size_t i = 0; i < got; i++)
        lines += text[i] == '\n';
    return lines;
}

/* What a forked child finds in page 0 of p: the byte, or -1 when the access killed it. */
static int child_sees(const unsigned char *p)
{
    pid_t pid = fork();
    /* The byte travels back as the exit status, which holds 8 bits, so every byte value fits.
       _exit leaves the stdio buffers copied from the parent unflushed, so no output appears twice. */
    if (pid == 0)
        _exit(p[0]);
    int st = 0;
    /* A failed fork or wait gives -2, distinct from -1, so that a check expecting the child to be
       killed does not pass because no child ran. */
    if (pid < 0 || waitpid(pid, &st, 0) != pid)
        return -2;
    if (WIFSIGNALED(st))
        return -1;
    return WEXITSTATUS(st);
}

/* ---- bad input changes nothing ---- */

static const char *check_madvise_bad_input(void)
{
    unsigned char *p = anon(4);
    if (!p)
        return usr_fail("mmap failed");
    unsigned long a = (unsigned long)p;
    /* Counted after the mapping is made, so it is the figure that every refused request below has
       to leave unchanged. */
    int regions = region_count();
    /* The lengths are built from the mapping's address. In 32 bits ~0ul - PAGE + 2 is 0xfffff001,
       which rounds up to a page multiple as 0, although the length given was not 0. With 0ul - a +
       PAGE the end comes out as PAGE, below the start. USER_TOP - a + PAGE ends one page above the
       user space without wrapping, hence -ENOMEM and not -EINVAL. The last two rows show that an
       empty range succeeds only if its start is aligned. */
    struct {
        const char *what;
        unsigned long start, len;
        long advice, expect;
    } cases[] = {
        {"advice 12", a, PAGE, 12, -EINVAL},
        {"advice 14", a, PAGE, 14, -EINVAL},
        {"advice 15", a, PAGE, 15, -EINVAL},
        {"advice 22", a, PAGE, 22, -EINVAL},
        {"advice 100", a, PAGE, 100, -EINVAL},
        {"advice -1", a, PAGE, -1, -EINVAL},
        {"misaligned start", a + 1, PAGE, MADV_DONTNEED, -EINVAL},
        {"misaligned start, flag advice", a + 2048, PAGE, MADV_DONTFORK, -EINVAL},
        {"length -1 (rounds to 0)", a, ~0ul, MADV_DONTNEED, -EINVAL},
        {"length within a page of the top", a, ~0ul - PAGE + 2, MADV_DONTFORK, -EINVAL},
        {"range wrapping round the top", a, 0ul - a + PAGE, MADV_DONTNEED, -EINVAL},
        {"range wrapping, flag advice", a, 0ul - a + 2 * PAGE, MADV_DONTFORK, -EINVAL},
        {"range above the address space", a, USER_TOP - a + PAGE, MADV_DONTNEED, -ENOMEM},
        {"range above the address space, flag advice", a, USER_TOP - a + PAGE, MADV_DONTFORK, -ENOMEM},
        {"start above the address space", USER_TOP, PAGE, MADV_DONTNEED, -ENOMEM},
        {"length 0", a, 0, MADV_DONTNEED, 0},
        {"length 0, misaligned", a + 1, 0, MADV_DONTNEED, -EINVAL},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        long r = do_madvise(cases[i].start, cases[i].len, cases[i].advice);
        if (r != cases[i].expect)
            return usr_fail("%s: madvise gave %ld, expected %ld", cases[i].what, r, cases[i].expect);
        /* The contents are compared after every row, so a failure names the request that caused
           it. For the DONTNEED rows this means that the error has to come before any page is
           discarded, even where the range begins with valid pages. */
        const char *err = pattern_intact(p, 4, cases[i].what);
        if (err)
            return err;
        /* A flag advice applied to part of the mapping before the error was found would split it
           and raise the count. */
        if (region_count() != regions)
            return usr_fail("%s: the regions changed (%d, were %d)", cases[i].what, region_count(), regions);
    }
    /* None of the refused dontfork requests took effect: a child still has the memory. */
    if (child_sees(p) != 'A')
        return usr_fail("a child does not see the mapping after the refused requests");
    return NULL;
}

static const char *check_mincore_bad_input(void)
{
    unsigned char *p = anon(2);
    /* A page the process may read but not write, used below as a result vector that the kernel
       must fail to fill. */
    unsigned char *ro = mmap(NULL, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (!p || ro == MAP_FAILED)
        return usr_fail("mmap failed");
    unsigned long a = (unsigned long)p;
    unsigned char vec[4];
    /* A range that wraps round gives -ENOMEM here, where madvise gives -EINVAL. The bad-vector
       rows use a valid, resident range, so that the vector is the only thing wrong with them. */
    struct {
        const char *what;
        unsigned long start, len;
        void *vec;
        long expect;
    } cases[] = {
        {"misaligned start", a + 1, PAGE, vec, -EINVAL},
        {"length 0", a, 0, vec, 0},
        {"range wrapping round the top", a, 0ul - a + PAGE, vec, -ENOMEM},
        {"range above the address space", a, USER_TOP - a + PAGE, vec, -ENOMEM},
        {"start above the address space", USER_TOP, PAGE, vec, -ENOMEM},
        {"vector in kernel space", a, 2 * PAGE, (void *)USER_TOP, -EFAULT},
        {"vector at address 0", a, 2 * PAGE, NULL, -EFAULT},
        {"read-only vector", a, 2 * PAGE, ro, -EFAULT},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        /* 0xee is neither of the values 0 and 1 that the checks expect from mincore, so a byte
           that was written can be told from one left alone. */
        memset(vec, 0xee, sizeof vec);
        long r = do_mincore(cases[i].start, cases[i].len, cases[i].vec);
        if (r != cases[i].expect)
            return usr_fail("%s: mincore gave %ld, expected %ld", cases[i].what, r, cases[i].expect);
        /* This also covers the row with length 0, which succeeds but has no page to report. Rows
           with another vector are skipped, as vec is not involved in them. */
        if (cases[i].vec == vec && vec[0] != 0xee)
            return usr_fail("%s: the vector was written", cases[i].what);
    }
    return pattern_intact(p, 2, "after the refused queries");
}

/* ---- the advices' effects ---- */

static const char *check_dontneed_zeroes_and_mincore_follows(void)
{
    unsigned char *p = anon(4);
    if (!p)
        return usr_fail("mmap failed");
    unsigned char vec[4];
    if (do_mincore((unsigned long)p, 4 * PAGE, vec) != 0 || memcmp(vec, "\1\1\1\1", 4))
        return usr_fail("written pages not resident: %d %d %d %d", vec[0], vec[1], vec[2], vec[3]);
    /* Only the middle pages 1 and 2 are discarded. Pages 0 and 3 stay as witnesses that the range
       was not stretched at either end. */
    long r = do_madvise((unsigned long)p + PAGE, 2 * PAGE, MADV_DONTNEED);
    if (r)
        return usr_fail("madvise DONTNEED gave %ld", r);
    /* This has to come before the bytes are read: reading a discarded page faults in a page of
       zeros, which mincore may then report as resident. */
    if (do_mincore((unsigned long)p, 4 * PAGE, vec) != 0 || memcmp(vec, "\1\0\0\1", 4))
        return usr_fail("after DONTNEED: %d %d %d %d", vec[0], vec[1], vec[2], vec[3]);
    const char *err = page_is(p, 0, 'A', "page before the range");
    if (!err)
        err = page_is(p, 1, 0, "discarded page");
    if (!err)
        err = page_is(p, 2, 0, "discarded page");
    if (!err)
        err = page_is(p, 3, 'D', "page after the range");
    return err;
}

static const char *check_holes_reported_after_both_sides(void)
{
    unsigned char *p = anon(5);
    if (!p)
        return usr_fail("mmap failed");
    /* Page 2 goes away, leaving pages 0 and 1 on one side of the hole and pages 3 and 4 on the
       other. */
    if (munmap(p + 2 * PAGE, PAGE))
        return usr_fail("munmap failed");
    unsigned char vec[5];
    memset(vec, 0xee, sizeof vec);
    long r = do_mincore((unsigned long)p, 5 * PAGE, vec);
    /* mincore stops at the hole: the bytes for pages 0 and 1 are filled in, and the byte for page
       2 still holds the 0xee put there before the call. */
    if (r != -ENOMEM || vec[0] != 1 || vec[1] != 1 || vec[2] != 0xee)
        return usr_fail("mincore across the hole gave %ld, vector %d %d %d", r, vec[0], vec[1], vec[2]);
    /* Unlike mincore, madvise carries on past the hole and returns -ENOMEM only at the end. Page
       4, which held 'E', must therefore read as zeros even though the call reports an error. */
    r = do_madvise((unsigned long)p, 5 * PAGE, MADV_DONTNEED);
    if (r != -ENOMEM)
        return usr_fail("madvise across the hole gave %ld", r);
    const char *err = page_is(p, 0, 0, "before the hole");
    if (!err)
        err = page_is(p, 4, 0, "after the hole");
    return err;
}

static const char *check_flags_split_and_merge(void)
{
    unsigned char *p = anon(6);
    if (!p)
        return usr_fail("mmap failed");
    int before = region_count();
    long r = do_madvise((unsigned long)p + 2 * PAGE, 2 * PAGE, MADV_DONTFORK);
    if (r)
        return usr_fail("DONTFORK gave %ld", r);
    /* Pages 2 and 3 now carry a flag their neighbours lack, so one region becomes three: pages
       0-1, 2-3 and 4-5. */
    if (region_count() != before + 2)
        return usr_fail("DONTFORK on the middle: %d regions, expected %d", region_count(), before + 2);
    int seen = child_sees(p + 2 * PAGE);
    /* The range is absent from the child's address space, so touching it kills the child, which
       child_sees reports as -1. */
    if (seen != -1)
        return usr_fail("a child reached a DONTFORK page (%d)", seen);
    if (child_sees(p) != 'A')
        return usr_fail("a child lost the rest of the mapping");
    r = do_madvise((unsigned long)p + 2 * PAGE, 2 * PAGE, MADV_DOFORK);
    if (r)
        return usr_fail("DOFORK gave %ld", r);
    /* With the flag cleared the three pieces are alike again and have to join up, which brings the
       count back to where it started. */
    if (region_count() != before)
        return usr_fail("DOFORK did not merge: %d regions, expected %d", region_count(), before);
    if (child_sees(p + 2 * PAGE) != 'C')
        return usr_fail("a child does not see the page after DOFORK");
    /* Ending on the default flags: the mapping may share a region with a neighbour. */
    static const long access[] = {MADV_RANDOM, MADV_SEQUENTIAL, MADV_NORMAL};
    for (size_t i = 0; i < sizeof access / sizeof access[0]; i++)
        if ((r = do_madvise((unsigned long)p, 6 * PAGE, access[i])) != 0)
            return usr_fail("advice %ld gave %ld", access[i], r);
    /* The || stops at the first call that fails, so r holds that call's error when it is printed.
       DODUMP takes back what DONTDUMP set, so the region count can be compared with the first one
       afterwards. */
    if ((r = do_madvise((unsigned long)p, 6 * PAGE, MADV_DONTDUMP)) || (r = do_madvise((unsigned long)p, 6 * PAGE, MADV_DODUMP)))
        return usr_fail("DONTDUMP/DODUMP gave %ld", r);
    if (region_count() != before)
        return usr_fail("whole-region advices changed the region count");
    return pattern_intact(p, 6, "after the flag advices");
}

static const char *check_wipeonfork(void)
{
    unsigned char *p = anon(2);
    if (!p)
        return usr_fail("mmap failed");
    long r = do_madvise((unsigned long)p, 2 * PAGE, MADV_WIPEONFORK);
    if (r)
        return usr_fail("WIPEONFORK gave %ld", r);
    /* 0 means that the child read a zero byte and exited normally. The memory is still mapped in
       the child, in contrast to DONTFORK, where the result would be -1. */
    int seen = child_sees(p);
    if (seen != 0)
        return usr_fail("the child sees %d in a wiped page", seen);
    if ((r = do_madvise((unsigned long)p, 2 * PAGE, MADV_KEEPONFORK)))
        return usr_fail("KEEPONFORK gave %ld", r);
    if ((seen = child_sees(p)) != 'A')
        return usr_fail("the child sees %d after KEEPONFORK", seen);
    /* The advice is accepted for private anonymous memory only, so a shared mapping has to be
       refused even though it is anonymous too. */
    unsigned char *s = mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (s == MAP_FAILED)
        return usr_fail("mmap failed");
    if ((r = do_madvise((unsigned long)s, PAGE, MADV_WIPEONFORK)) != -EINVAL)
        return usr_fail("WIPEONFORK on shared memory gave %ld", r);
    return pattern_intact(p, 2, "the parent's pages");
}

static const char *check_free_cold_pageout_keep_data(void)
{
    unsigned char *p = anon(4);
    if (!p)
        return usr_fail("mmap failed");
    long r = do_madvise((unsigned long)p, 4 * PAGE, MADV_COLD);
    if (r)
        return usr_fail("COLD gave %ld", r);
    const char *err = pattern_intact(p, 4, "after COLD");
    if (err)
        return err;
    /* No swap space: anonymous pages cannot be paged out and stay as they are. */
    if ((r = do_madvise((unsigned long)p, 4 * PAGE, MADV_PAGEOUT)))
        return usr_fail("PAGEOUT gave %ld", r);
    if ((err = pattern_intact(p, 4, "after PAGEOUT")))
        return err;
    if ((r = do_madvise((unsigned long)p, 4 * PAGE, MADV_WILLNEED)))
        return usr_fail("WILLNEED gave %ld", r);
    /* Lazily freed pages may be dropped, but a page written again keeps what was written. */
    if ((r = do_madvise((unsigned long)p, 4 * PAGE, MADV_FREE)))
        return usr_fail("FREE gave %ld", r);
    /* The write takes page 1 out of the lazily freed set. The page-out request that follows
       invites the kernel to drop the other three, but this one must keep its new bytes. */
    memset(p + PAGE, 'n', PAGE);
    if ((r = do_madvise((unsigned long)p, 4 * PAGE, MADV_PAGEOUT)))
        return usr_fail("PAGEOUT after FREE gave %ld", r);
    if ((err = page_is(p, 1, 'n', "page written after FREE")))
        return err;
    /* For the pages not written again both outcomes are right: 0 if the page was dropped, or the
       old letter if it was not. Page 2, for example, may read as 0 or 'C', but nothing else. */
    for (size_t i = 0; i < 4; i++)
        if (i != 1 && p[i * PAGE] != 0 && p[i * PAGE] != 'A' + i)
            return usr_fail("lazily freed page %zu reads 0x%02x", i, p[i * PAGE]);
    return NULL;
}

/* ---- a tmpfs file ---- */

static int open_file(const char *name)
{
    /* The process id keeps two runs in the same directory from opening each other's file. */
    char path[256];
    snprintf(path, sizeof path, "%s/madvck.%s.%d", dir, name, (int)getpid());
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    /* The file lives on through its descriptor and mappings after the name is removed, so nothing
       is left in the directory however the check ends. A failed open skips this call, leaving
       errno for the caller to print. */
    if (fd >= 0)
        unlink(path);
    return fd;
}

static const char *check_file_cache_and_hole_punch(void)
{
    int fd = open_file("punch");
    if (fd < 0)
        return usr_fail("open failed: %d", errno);
    static unsigned char data[4 * PAGE];
    for (size_t i = 0; i < 4; i++)
        memset(data + i * PAGE, 'a' + (int)i, PAGE);
    /* Four pages are written and the size is then set to eight, so pages 4 to 7 lie inside the
       file but have no data behind them. */
    if (write(fd, data, sizeof data) != (ssize_t)sizeof data || ftruncate(fd, 8 * PAGE))
        return usr_fail("write or ftruncate failed");
    unsigned char *m = mmap(NULL, 8 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    unsigned char *priv = mmap(NULL, 8 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    if (m == MAP_FAILED || priv == MAP_FAILED)
        return usr_fail("mmap failed");
    /* Written pages are cached though not mapped yet; the pages past the data are holes. */
    unsigned char vec[8];
    /* Asked before either mapping is touched, because reading a hole through a mapping can bring a
       page into the cache and change the answer. */
    long r = do_mincore((unsigned long)m, 8 * PAGE, vec);
    if (r || memcmp(vec, "\1\1\1\1\0\0\0\0", 8))
        return usr_fail("mincore of the file gave %ld: %d%d%d%d%d%d%d%d", r, vec[0], vec[1], vec[2], vec[3],
                        vec[4], vec[5], vec[6], vec[7]);
    if ((r = do_madvise((unsigned long)m, 8 * PAGE, MADV_WILLNEED)))
        return usr_fail("WILLNEED on the file gave %ld", r);
    if ((r = do_madvise((unsigned long)m, 8 * PAGE, MADV_FREE)) != -EINVAL)
        return usr_fail("FREE on a file mapping gave %ld", r);
    /* MADV_REMOVE changes the file itself, so it needs a shared writable mapping; through a
       private one it is refused with -EACCES. */
    if ((r = do_madvise((unsigned long)priv, 8 * PAGE, MADV_REMOVE)) != -EACCES)
        return usr_fail("REMOVE on a private mapping gave %ld", r);
    if ((r = do_madvise((unsigned long)m, 8 * PAGE, MADV_WIPEONFORK)) != -EINVAL)
        return usr_fail("WIPEONFORK on a file mapping gave %ld", r);
    /* This read also maps page 1 just before the punch. The punch then has to take the page out of
       the mapping as well as out of the file, or the later read through m would still find 'b'. */
    if (m[PAGE] != 'b')
        return usr_fail("page 1 reads 0x%02x before the punch", m[PAGE]);

    if ((r = do_madvise((unsigned long)m + PAGE, 2 * PAGE, MADV_REMOVE)))
        return usr_fail("REMOVE gave %ld", r);
    /* Again mincore comes before any read of the punched pages, so that pages 1 and 2 are reported
       as the punch left them. */
    r = do_mincore((unsigned long)m, 4 * PAGE, vec);
    if (r || vec[1] || vec[2] || !vec[0] || !vec[3])
        return usr_fail("mincore after the punch gave %ld: %d%d%d%d", r, vec[0], vec[1], vec[2], vec[3]);
    struct stat st;
    /* Punching frees pages but leaves the length alone: the file must still be 32768 bytes long. */
    if (fstat(fd, &st) || st.st_size != (off_t)(8 * PAGE))
        return usr_fail("the punch changed the size");
    if (pread(fd, data, sizeof data, 0) != (ssize_t)sizeof data)
        return usr_fail("pread failed");
    /* The file is viewed through pread and through the mapping, and both must agree: 'a', 0, 0,
       'd' for pages 0 to 3. Looking at the first and last byte of each page in the file shows a
       punch that began or ended at the wrong place. */
    for (size_t i = 0; i < 4; i++) {
        int want = i == 1 || i == 2 ? 0 : 'a' + (int)i;
        if (data[i * PAGE] != want || data[i * PAGE + PAGE - 1] != want || m[i * PAGE] != want)
            return usr_fail("page %zu after the punch: file 0x%02x, mapping 0x%02x", i, data[i * PAGE],
                            m[i * PAGE]);
    }
    /* The caller owns the file: page-out may act on it, and tmpfs pages stay (no swap). */
    if ((r = do_madvise((unsigned long)m, 8 * PAGE, MADV_PAGEOUT)) || (r = do_madvise((unsigned long)m, 8 * PAGE, MADV_COLD)))
        return usr_fail("PAGEOUT or COLD on the file gave %ld", r);
    if (m[0] != 'a' || m[3 * PAGE] != 'd')
        return usr_fail("the file's data changed after PAGEOUT");
    close(fd);
    return NULL;
}

/* ---- memory locking ---- */

static long sys6(long nr, long a, long b, long c)
{
    return usr_syscall(nr, a, b, c, 0, 0, 0);
}

/* The "VmLck" figure of /proc/self/status in kB, or -1. */
static long locked_kb(void)
{
    static char text[4096];
    int fd = open("/proc/self/status", O_RDONLY);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return -1;
    text[n] = 0;
    const char *at = strstr(text, "VmLck:");
    /* The 6 skips the characters of "VmLck:". strtol then passes over the blanks and stops at the
       unit, so a line giving 12 kB yields 12. */
    return at ? strtol(at + 6, NULL, 10) : -1;
}

static const char *check_memory_locking(void)
{
    /* Mapped directly and not through anon(), which would write to the pages. These stay
       untouched, so any page found resident below was brought in by the lock. */
    unsigned char *a = mmap(NULL, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    unsigned char vec[4];
    long r;
    if (a == MAP_FAILED)
        return usr_fail("mmap failed");
    /* The start need not be aligned. The range runs from byte 100 to byte 8292, which widened to
       whole pages is 0 to 12288, or three pages. */
    if ((r = sys6(NR_MLOCK, (long)a + 100, 2 * PAGE, 0)))
        return usr_fail("mlock gave %ld", r);
    /* Three pages touched by the range, faulted in at once. */
    if (locked_kb() != 12)
        return usr_fail("VmLck is %ld kB after locking 3 pages", locked_kb());
    /* Page 3 lies outside the widened range and has not been touched, so it must not be resident. */
    if ((r = do_mincore((unsigned long)a, 4 * PAGE, vec)) || !vec[0] || !vec[1] || !vec[2] || vec[3])
        return usr_fail("mincore after mlock gave %ld: %d%d%d%d", r, vec[0], vec[1], vec[2], vec[3]);
    /* Three of the four pages are locked already. A page counts once however often it is locked,
       so the figure is 16 kB and not 28, and a single munlock brings it down to 0. */
    if ((r = sys6(NR_MLOCK, (long)a, 4 * PAGE, 0)) || locked_kb() != 16)
        return usr_fail("locking again gave %ld and VmLck %ld kB", r, locked_kb());
    if ((r = sys6(NR_MUNLOCK, (long)a, 4 * PAGE, 0)) || locked_kb() != 0)
        return usr_fail("munlock gave %ld and VmLck %ld kB", r, locked_kb());

    struct {
        const char *what;
        long nr, a1, a2, a3, result;
    } bad[] = {
        {"mlock2 flag 2", NR_MLOCK2, (long)a, PAGE, 2, -EINVAL},
        {"mlockall(0)", NR_MLOCKALL, 0, 0, 0, -EINVAL},
        {"mlockall on-fault alone", NR_MLOCKALL, LOCK_ONFAULT, 0, 0, -EINVAL},
        {"mlockall unknown flag", NR_MLOCKALL, LOCK_CURRENT | 0x1, 0, 0, -EINVAL},
        {"mlock2 with every flag", NR_MLOCK2, (long)a, PAGE, -1, -EINVAL},
    };
    /* The exact 16 kB expected right after this loop also shows that no refused mlockall locked
       the address space, since that would push the figure higher. */
    for (size_t i = 0; i < sizeof bad / sizeof bad[0]; i++)
        if ((r = sys6(bad[i].nr, bad[i].a1, bad[i].a2, bad[i].a3)) != bad[i].result)
            return usr_fail("%s gave %ld, expected %ld", bad[i].what, r, bad[i].result);

    /* On fault: locked, but nothing is brought in until touched. */
    if ((r = sys6(NR_MLOCK2, (long)a, 4 * PAGE, LOCK2_ONFAULT)) || locked_kb() != 16)
        return usr_fail("mlock2 on fault gave %ld and VmLck %ld kB", r, locked_kb());
    if ((r = sys6(NR_MUNLOCK, (long)a, 4 * PAGE, 0)))
        return usr_fail("munlock after mlock2 gave %ld", r);

    /* Everything, now and later: a mapping made afterwards is locked too, and munlockall
     * undoes both. */
    long before = locked_kb();
    /* How much memory the process has mapped is not known here, so the figure only has to grow. */
    if ((r = sys6(NR_MLOCKALL, LOCK_CURRENT | LOCK_FUTURE, 0, 0)) || locked_kb() <= before)
        return usr_fail("mlockall gave %ld and VmLck %ld kB", r, locked_kb());
    long all = locked_kb();
    unsigned char *b = mmap(NULL, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    /* Two new pages add 8 kB without any lock call of their own, which is the work of LOCK_FUTURE.
       The base figure is taken just before the mapping is made, so nothing else is counted in. */
    if (b == MAP_FAILED || locked_kb() != all + 8)
        return usr_fail("a mapping after mlockall: VmLck %ld kB, expected %ld", locked_kb(), all + 8);
    /* Nothing has touched b, so its pages can be resident only because the lock faulted them in
       when the mapping was made. */
    if ((r = do_mincore((unsigned long)b, 2 * PAGE, vec)) || !vec[0] || !vec[1])
        return usr_fail("a mapping after mlockall is not resident (%ld: %d%d)", r, vec[0], vec[1]);
    if ((r = sys6(NR_MUNLOCKALL, 0, 0, 0)) || locked_kb() != 0)
        return usr_fail("munlockall gave %ld and VmLck %ld kB", r, locked_kb());
    munmap(b, 2 * PAGE);
    munmap(a, 4 * PAGE);
    return NULL;
}

/* Each check returns NULL when it passes, or else a message saying what went wrong. main takes the
   number of checks from the size of this table, so a new check needs only a new row. */
static const struct usr_check checks[] = {
    {"madvise_bad_input", check_madvise_bad_input},
    {"mincore_bad_input", check_mincore_bad_input},
    {"dontneed_zeroes_and_mincore_follows", check_dontneed_zeroes_and_mincore_follows},
    {"holes_reported_after_both_sides", check_holes_reported_after_both_sides},
    {"flags_split_and_merge", check_flags_split_and_merge},
    {"wipeonfork", check_wipeonfork},
    {"free_cold_pageout_keep_data", check_free_cold_pageout_keep_data},
    {"file_cache_and_hole_punch", check_file_cache_and_hole_punch},
    {"memory_locking", check_memory_locking},
};

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: madvck DIR\n");
        return 2;
    }
    dir = argv[1];
    unsigned n = (unsigned)(sizeof checks / sizeof checks[0]);
    int failed = usr_run_checks(checks, n, "madvck");
    if (failed)
        printf("madvck: %d of %u checks failed\n", failed, n);
    else
        printf("madvck: all %u checks passed\n", n);
    /* An exit status keeps 8 bits, and with nine checks in the table the count of failures fits. */
    return failed;
}
