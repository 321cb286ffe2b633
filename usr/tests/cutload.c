/* /bin/cutload DIR SEED START COUNT OPS TAG: the workload of the power-cut cases
 * (tests/system/powercut.py), steps START to START+COUNT-1 on the files of DIR.
 *
 * Each step's operation and bytes follow from SEED and the step's number alone, so that the
 * host can tell what every file may hold after a cut. OPS lists the operations to draw from
 * (a letter may repeat to weigh it):
 *   r  replaces "fN" (N < 6) whole: the step's bytes go to ".tmp", which is synced and
 *      renamed over "fN", and the directory is synced;
 *   a  appends the step's bytes to "lN" (N < 2) and syncs it (and the directory); a log of
 *      32 KiB or more is removed and begun again with them instead;
 *   t  truncates "lN" to half its size and syncs it;
 *   u  removes "fN" (one that is not there is no error) and syncs the directory.
 * After each step has returned from its syncs it prints "TAG durable STEP"; a failed call
 * prints "TAG error STEP CALL ERRNO" and ends the program with status 1.
 *
 * The step's bytes: key = mix(SEED ^ mix(STEP + 0x9e3779b9)); the operation is letter
 * mix(key ^ 0x5bd1e995) % strlen(OPS) of OPS and the file number that value >> 8; the length
 * 1 + mix(key ^ 0x27d4eb2f) % 12000 (% 3000 for an append); the bytes the big-endian words
 * mix(key + 1), mix(key + 2), ... cut to the length. */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define FILES 6
#define LOGS 2
#define LOG_LIMIT 32768

static const char *tag;
static unsigned step;
static int dirfd_;

static uint32_t mix(uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

static void fail(const char *call)
{
    printf("%s error %u %s %d\n", tag, step, call, errno);
    fflush(stdout);
    exit(1);
}

static size_t fill(unsigned char *buf, uint32_t key, uint32_t max)
{
    size_t len = 1 + mix(key ^ 0x27d4eb2fu) % max;
    for (size_t i = 0; i < len; i++) {
        uint32_t w = mix(key + (uint32_t)(i / 4) + 1);
        buf[i] = (unsigned char)(w >> (24 - 8 * (i % 4)));
    }
    return len;
}

static void write_all(int fd, const unsigned char *buf, size_t len)
{
    while (len) {
        ssize_t n = write(fd, buf, len);
        if (n < 0)
            fail("write");
        buf += n;
        len -= (size_t)n;
    }
}

static void sync_fd(int fd, const char *call)
{
    if (fsync(fd))
        fail(call);
}

int main(int argc, char **argv)
{
    static unsigned char buf[12000];
    if (argc != 7) {
        fprintf(stderr, "usage: cutload DIR SEED START COUNT OPS TAG\n");
        return 2;
    }
    uint32_t seed = (uint32_t)strtoul(argv[2], NULL, 0);
    unsigned start = (unsigned)strtoul(argv[3], NULL, 0), count = (unsigned)strtoul(argv[4], NULL, 0);
    const char *ops = argv[5];
    size_t nops = strlen(ops);
    tag = argv[6];
    if (!nops)
        return 2;
    if (chdir(argv[1]))
        fail("chdir");
    dirfd_ = open(".", O_RDONLY | O_DIRECTORY);
    if (dirfd_ < 0)
        fail("open-dir");
    // A replacement the last cut stopped before its rename.
    if (unlink(".tmp") && errno != ENOENT)
        fail("unlink-tmp");
    for (step = start; step < start + count; step++) {
        uint32_t key = mix(seed ^ mix(step + 0x9e3779b9u));
        uint32_t r = mix(key ^ 0x5bd1e995u);
        char name[8];
        int fd;
        switch (ops[r % nops]) {
        case 'r': {
            snprintf(name, sizeof(name), "f%u", (r >> 8) % FILES);
            size_t len = fill(buf, key, 12000);
            fd = open(".tmp", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0)
                fail("open-tmp");
            write_all(fd, buf, len);
            sync_fd(fd, "fsync-tmp");
            close(fd);
            if (rename(".tmp", name))
                fail("rename");
            sync_fd(dirfd_, "fsync-dir");
            break;
        }
        case 'a': {
            struct stat st;
            snprintf(name, sizeof(name), "l%u", (r >> 8) % LOGS);
            size_t len = fill(buf, key, 3000);
            if (stat(name, &st) == 0 && st.st_size >= LOG_LIMIT && unlink(name))
                fail("unlink-log");
            fd = open(name, O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd < 0)
                fail("open-log");
            write_all(fd, buf, len);
            sync_fd(fd, "fsync-log");
            close(fd);
            sync_fd(dirfd_, "fsync-dir");
            break;
        }
        case 't': {
            struct stat st;
            snprintf(name, sizeof(name), "l%u", (r >> 8) % LOGS);
            fd = open(name, O_WRONLY);
            if (fd < 0) {
                if (errno != ENOENT)
                    fail("open-log");
                break;
            }
            if (fstat(fd, &st))
                fail("fstat");
            if (ftruncate(fd, st.st_size / 2))
                fail("ftruncate");
            sync_fd(fd, "fsync-log");
            close(fd);
            break;
        }
        case 'u':
            snprintf(name, sizeof(name), "f%u", (r >> 8) % FILES);
            if (unlink(name) && errno != ENOENT)
                fail("unlink");
            sync_fd(dirfd_, "fsync-dir");
            break;
        default:
            fprintf(stderr, "cutload: no operation '%c'\n", ops[r % nops]);
            return 2;
        }
        printf("%s durable %u\n", tag, step);
        fflush(stdout);
    }
    printf("%s done %u\n", tag, start + count);
    return 0;
}
