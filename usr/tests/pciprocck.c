/* "pciprocck": a function's file in /proc/bus/pci from user space, on the emulator's virtio
 * network function 00:11.0 (domain 8000): its ioctls, its size and seeks, reads at odd offsets,
 * a buffer the caller cannot write, and mapping its BARs by the kind and write-combine
 * flag the ioctls choose; and the mapping of a BAR through its sysfs "resourceN" file. The BAR
 * addresses come from the sysfs "resource" file, which gives the same user-visible addresses. */
#include "usrlib.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#define PROC_FILE "/proc/bus/pci/00/11.0"
#define RESOURCE_FILE "/sys/bus/pci/devices/8000:00:11.0/resource"

enum {
    PCIIOC_CONTROLLER = 0x50434900,
    PCIIOC_MMAP_IS_IO = 0x50434901,
    PCIIOC_MMAP_IS_MEM = 0x50434902,
    PCIIOC_WRITE_COMBINE = 0x50434903,
};

enum {
    RES_IO = 0x100,
    RES_MEM = 0x200,
    RES_PREFETCH = 0x2000,
};

/* The start of the first BAR whose flags have all of `want` and none of `unwanted`, or 0. */
static unsigned long long bar_start(unsigned long want, unsigned long unwanted)
{
    FILE *f = fopen(RESOURCE_FILE, "r");
    if (!f)
        return 0;
    unsigned long long start, end, flags, found = 0;
    for (int bar = 0; bar < 6 && fscanf(f, "%llx %llx %llx", &start, &end, &flags) == 3; bar++) {
        if (start < end && (flags & want) == want && !(flags & unwanted)) {
            found = start;
            break;
        }
    }
    fclose(f);
    return found;
}

static int open_proc(void) { return open(PROC_FILE, O_RDONLY); }

/* A shared read-only mapping of one page at `offset`: 0, or the errno of the refusal. */
static int map_page(int fd, unsigned long long offset)
{
    void *p = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, (off_t)(offset & ~0xfffull));
    if (p == MAP_FAILED)
        return errno;
    munmap(p, 4096);
    return 0;
}

static const char *ioctls_answer_by_the_rules(void)
{
    int fd = open_proc();
    if (fd < 0)
        return usr_fail("open %s: errno %d", PROC_FILE, errno);
    int domain = ioctl(fd, PCIIOC_CONTROLLER, 0);
    int unknown = ioctl(fd, PCIIOC_WRITE_COMBINE + 1, 0);
    int unknown_errno = errno;
    close(fd);
    if (domain != 0x8000)
        return usr_fail("PCIIOC_CONTROLLER: %d, not the domain 0x8000", domain);
    if (unknown != -1 || unknown_errno != EINVAL)
        return usr_fail("an unknown ioctl: %d errno %d, not EINVAL", unknown, unknown_errno);
    return NULL;
}

static const char *size_seeks_and_odd_reads(void)
{
    int fd = open_proc();
    if (fd < 0)
        return usr_fail("open: errno %d", errno);
    struct stat st;
    unsigned char whole[256], part[8], end[4];
    const char *err = NULL;
    if (fstat(fd, &st) != 0 || st.st_size != 256)
        err = usr_fail("the file's size: %lld, not 256", (long long)st.st_size);
    else if (lseek(fd, 0, SEEK_END) != 256)
        err = usr_fail("SEEK_END is not at 256");
    else if (pread(fd, whole, sizeof whole, 0) != 256)
        err = usr_fail("a whole read did not give 256 bytes");
    else if (pread(fd, end, sizeof end, 256) != 0)
        err = usr_fail("a read at the end gave bytes");
    else if (pread(fd, part, 7, 1) != 7 || memcmp(part, whole + 1, 7) != 0)
        err = usr_fail("7 bytes from offset 1 differ from the whole read");
    else if (whole[0] != 0xf4 || whole[1] != 0x1a)
        err = usr_fail("vendor bytes %02x %02x, not f4 1a", whole[0], whole[1]);
    close(fd);
    return err;
}

/* A buffer the caller cannot write: none of it gives EINVAL, a part of it ends the read short
 * with what fitted. */
static const char *unwritable_buffer_ends_the_read(void)
{
    char *pages = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED || mprotect(pages + 4096, 4096, PROT_NONE) != 0)
        return usr_fail("two pages, the second inaccessible: errno %d", errno);
    int fd = open_proc();
    if (fd < 0)
        return usr_fail("open: errno %d", errno);
    ssize_t none = pread(fd, pages + 4096, 4, 0);
    int none_errno = errno;
    ssize_t part = pread(fd, pages + 4096 - 64, 256, 0);
    close(fd);
    const char *err = NULL;
    if (none != -1 || none_errno != EINVAL)
        err = usr_fail("a read into an inaccessible page: %zd errno %d, not EINVAL", none, none_errno);
    else if (part != 64 || (unsigned char)pages[4096 - 64] != 0xf4)
        err = usr_fail("a read running into the inaccessible page: %zd bytes, not the 64 that fit", part);
    munmap(pages, 8192);
    return err;
}

static const char *maps_follow_kind_and_write_combine(void)
{
    unsigned long long mem = bar_start(RES_MEM, RES_PREFETCH);
    unsigned long long pref = bar_start(RES_MEM | RES_PREFETCH, 0);
    unsigned long long io = bar_start(RES_IO, 0);
    if (!mem || !pref || !io)
        return usr_fail("BARs in %s: mem %#llx, prefetchable %#llx, I/O %#llx", RESOURCE_FILE, mem, pref, io);
    int fd = open_proc();
    if (fd < 0)
        return usr_fail("open: errno %d", errno);
    const char *err = NULL;
    int r;
    /* I/O is the kind a new file maps: the memory BAR's address finds no I/O BAR. */
    if ((r = map_page(fd, mem)) != ENODEV)
        err = usr_fail("a memory address while mapping I/O: %d, not ENODEV", r);
    else if (ioctl(fd, PCIIOC_MMAP_IS_MEM, 0) != 0 || (r = map_page(fd, mem)) != 0)
        err = usr_fail("the memory BAR at %#llx: %d", mem, r);
    else if ((r = map_page(fd, 0x1000)) != ENODEV)
        err = usr_fail("an address in no BAR: %d, not ENODEV", r);
    else if (ioctl(fd, PCIIOC_WRITE_COMBINE, 1) != 0 || (r = map_page(fd, mem)) != EINVAL)
        err = usr_fail("write-combined non-prefetchable BAR: %d, not EINVAL", r);
    else if ((r = map_page(fd, pref)) != 0)
        err = usr_fail("write-combined prefetchable BAR at %#llx: %d", pref, r);
    /* I/O mappings ignore the write-combine flag. */
    else if (ioctl(fd, PCIIOC_MMAP_IS_IO, 0) != 0 || (r = map_page(fd, io)) != 0)
        err = usr_fail("the I/O BAR at %#llx with write-combine set: %d", io, r);
    close(fd);
    return err;
}

static const char *maps_need_raw_io(void)
{
    unsigned long long mem = bar_start(RES_MEM, RES_PREFETCH);
    if (setuid(1000) != 0)
        return usr_fail("setuid: errno %d", errno);
    int fd = open_proc();
    if (fd < 0)
        return usr_fail("open as a user: errno %d", errno);
    int r = ioctl(fd, PCIIOC_MMAP_IS_MEM, 0) == 0 ? map_page(fd, mem) : errno;
    close(fd);
    if (r != EPERM)
        return usr_fail("a mapping as a user: %d, not EPERM", r);
    return NULL;
}

/* The sysfs "resourceN" files map their BAR from offset 0: the whole BAR, and nothing past it. */
static const char *resource_files_map_their_bar(void)
{
    char path[96];
    FILE *f = fopen(RESOURCE_FILE, "r");
    if (!f)
        return usr_fail("open %s: errno %d", RESOURCE_FILE, errno);
    unsigned long long start, end, flags, len = 0;
    int bar = 0;
    for (; bar < 6 && fscanf(f, "%llx %llx %llx", &start, &end, &flags) == 3; bar++)
        if (start < end && (flags & RES_MEM) && !(flags & RES_PREFETCH)) {
            len = end - start + 1;
            break;
        }
    fclose(f);
    if (!len || len < 4096)
        return usr_fail("no memory BAR of a page or more in %s", RESOURCE_FILE);
    snprintf(path, sizeof path, "/sys/bus/pci/devices/8000:00:11.0/resource%d", bar);
    int fd = open(path, O_RDWR);
    if (fd < 0)
        return usr_fail("open %s: errno %d", path, errno);
    const char *err = NULL;
    void *whole = mmap(NULL, (size_t)len, PROT_READ, MAP_SHARED, fd, 0);
    void *past = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, (off_t)len);
    int past_errno = errno;
    if (whole == MAP_FAILED)
        err = usr_fail("mapping all %llu bytes of %s: errno %d", len, path, errno);
    else if (past != MAP_FAILED || past_errno != EINVAL)
        err = usr_fail("a page past the BAR of %s: errno %d, not EINVAL", path, past_errno);
    if (whole != MAP_FAILED)
        munmap(whole, (size_t)len);
    if (past != MAP_FAILED)
        munmap(past, 4096);
    close(fd);
    return err;
}

static const struct usr_check checks[] = {
    {"ioctls_answer_by_the_rules", ioctls_answer_by_the_rules},
    {"size_seeks_and_odd_reads", size_seeks_and_odd_reads},
    {"unwritable_buffer_ends_the_read", unwritable_buffer_ends_the_read},
    {"maps_follow_kind_and_write_combine", maps_follow_kind_and_write_combine},
    {"maps_need_raw_io", maps_need_raw_io},
    {"resource_files_map_their_bar", resource_files_map_their_bar},
};

int main(void)
{
    return usr_run_and_report(checks, sizeof checks / sizeof checks[0], "pciprocck") ? 1 : 0;
}
