/* /bin/blkck: the block ioctls, partition editing and I/O priorities from user space.
 *
 * Usage: blkck DISK PATTERN-SECTOR. DISK is a whole disk of /proc/partitions (the test
 * image's RAM disk); the disk file holds 16 sectors of non-zero bytes from PATTERN-SECTOR on,
 * outside every partition of its table, for the zeroing checks. The program makes its own
 * nodes under /tmp from the numbers /proc/partitions gives. Run as root. Each check runs in
 * a child process of its own and leaves the disk's partitions as the table has them. It
 * prints "blkck: ok NAME" per check, one line per failure and "blkck: all N checks passed"
 * (or "blkck: F of N checks failed"), and exits with the number of failures. */
#define _GNU_SOURCE
#include "usrlib.h"

#include <varnu/blkdev.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Both are set in main before any check runs and are only read afterwards. The checks share these
   two values and the disk itself, so a check that edits partitions has to take its own additions
   away again: later ones look for a free slot and free room afresh. A check returns NULL when it
   passes and a usr_fail message otherwise. */
static const char *disk_name;
static unsigned long long pattern_sector;

/* ---- /proc/partitions and the disk's nodes ---- */

struct part_row {
    unsigned major, minor;
    unsigned long long blocks;
    char name[32];
};

/* The rows of /proc/partitions whose name begins with the disk's; -1 when the file is out
 * of form (its header, its blank line, or a row that does not print back as read). */
static int partition_rows(struct part_row *rows, int max)
{
    /* Static, so a second call overwrites the text. The rows handed back are copies and do not
       depend on it. */
    static char text[8192];
    if (usr_read_text("/proc/partitions", text, sizeof text) < 0)
        return -1;
    const char *header = "major minor  #blocks  name\n\n";
    if (strncmp(text, header, strlen(header)))
        return -1;
    int n = 0;
    char *line = text + strlen(header);
    while (*line) {
        char *end = strchr(line, '\n');
        if (!end)
            return -1;
        *end = 0;
        struct part_row r;
        /* The width 31 leaves room for the terminator in name[32]. A longer name is cut here and
           then caught by the comparison below. */
        if (sscanf(line, "%u %u %llu %31s", &r.major, &r.minor, &r.blocks, r.name) != 4)
            return -1;
        char again[128];
        /* Printing the row again and comparing it with the line checks what sscanf lets pass:
           column widths, extra blanks, leading zeroes and text after the name. */
        snprintf(again, sizeof again, "%4u  %7u %10llu %s", r.major, r.minor, r.blocks, r.name);
        if (strcmp(again, line))
            return -1;
        /* This is a prefix match, so it takes the disk, its partitions and any other device whose
           name starts the same way. Rows beyond `max` are dropped, while their form is still
           checked. */
        if (!strncmp(r.name, disk_name, strlen(disk_name)) && n < max)
            rows[n++] = r;
        line = end + 1;
    }
    return n;
}

/* The result points into the caller's array and lives no longer than it. The match is on the whole
   name, unlike the prefix match in partition_rows. */
static const struct part_row *find_row(const struct part_row *rows, int n, const char *name)
{
    for (int i = 0; i < n; i++)
        if (!strcmp(rows[i].name, name))
            return &rows[i];
    return NULL;
}

/* Opens a node for `name` of /proc/partitions, made under /tmp; -1 when there is none. */
static int open_node(const char *name, int flags)
{
    /* The lookup goes through partition_rows, so only names that begin with the disk's can be
       opened. */
    struct part_row rows[32];
    int n = partition_rows(rows, 32);
    const struct part_row *r = n < 0 ? NULL : find_row(rows, n, name);
    if (!r) {
        errno = ENOENT;
        return -1;
    }
    char path[64];
    snprintf(path, sizeof path, "/tmp/blkck-%s", name);
    /* Clears a node left by an earlier run, since mknod fails when the path exists. */
    unlink(path);
    if (mknod(path, S_IFBLK | 0600, makedev(r->major, r->minor)) < 0)
        return -1;
    int fd = open(path, flags);
    /* The node can go at once because an open descriptor does not need its path. The errno of open
       is kept across the unlink, as callers print it. */
    int err = errno;
    unlink(path);
    errno = err;
    return fd;
}

/* A number from /sys/block/DISK/[PART/]ATTR, or -1. */
static long long sys_number(const char *part, const char *attr)
{
    char path[128], text[64];
    if (part)
        snprintf(path, sizeof path, "/sys/block/%s/%s/%s", disk_name, part, attr);
    else
        snprintf(path, sizeof path, "/sys/block/%s/%s", disk_name, attr);
    if (usr_read_text(path, text, sizeof text) < 0)
        return -1;
    char *end;
    long long v = strtoll(text, &end, 10);
    /* The number must be followed directly by a newline, so an empty attribute or one with
       trailing text counts as a failure. */
    return end != text && *end == '\n' ? v : -1;
}

/* The size attribute counts 512-byte sectors, so the shift by 9 gives bytes: 8192 sectors are
   4194304 bytes. */
static unsigned long long disk_bytes(void) { return (unsigned long long)sys_number(NULL, "size") << 9; }

/* The first sector past every partition of the disk (an extended partition's two-sector
 * record included). */
static unsigned long long table_end(void)
{
    struct part_row rows[32];
    int n = partition_rows(rows, 32);
    /* The floor of 64 keeps the room found by the callers away from the disk's first sectors,
       where a partition table lives, even when no partition is listed. */
    unsigned long long end = 64;
    for (int i = 0; i < n; i++) {
        if (!strcmp(rows[i].name, disk_name))
            continue;
        /* A row that came in through the prefix match but has no directory under this disk in
           sysfs reads as -1 and is left out of the maximum. */
        long long s = sys_number(rows[i].name, "start"), z = sys_number(rows[i].name, "size");
        if (s >= 0 && z >= 0 && (unsigned long long)(s + z) > end)
            end = (unsigned long long)(s + z);
    }
    return end;
}

/* Start and length are in bytes, while most callers count in sectors and shift by 9. Failure comes
   back as a negative errno value, so that callers can compare with -EINVAL, -EBUSY or -ENXIO
   directly. */
static int blkpg(int fd, int op, int pno, long long start, long long length)
{
    struct blkpg_partition_record p;
    memset(&p, 0, sizeof p);
    p.start = start;
    p.length = length;
    p.pno = pno;
    /* The fields are, in order, the operation, the flags, the size of the record and its address.
       The record is on this stack frame, which outlives the ioctl. */
    struct blkpg_arg_record a = {op, 0, sizeof p, &p};
    return ioctl(fd, BLKPG, &a) < 0 ? -errno : 0;
}

/* The number of the first slot the table leaves free after `after`. */
static int free_slot_after(int after)
{
    char name[48];
    /* Slots up to 15 are tried. A partition's name is taken to be the disk's name with the number
       straight after it, as in sda and sda3; expect_partition and the checks build names the same
       way. */
    for (int pno = after + 1; pno < 16; pno++) {
        snprintf(name, sizeof name, "%s%d", disk_name, pno);
        struct part_row rows[32];
        int n = partition_rows(rows, 32);
        /* A listing that cannot be parsed does not count as a free slot, so a broken
           /proc/partitions ends in -1. */
        if (n >= 0 && !find_row(rows, n, name))
            return pno;
    }
    return -1;
}

static int free_slot(void) { return free_slot_after(0); }

/* The partition rows as one text, for comparing before and after. */
static int rows_text(char *buf, size_t size)
{
    struct part_row rows[32];
    int n = partition_rows(rows, 32);
    if (n < 0)
        return -1;
    size_t len = 0;
    buf[0] = 0;
    /* snprintf returns the length it wanted, so a row that does not fit pushes `len` to `size` or
       beyond. The loop condition then stops before `size - len` can wrap. */
    for (int i = 0; i < n && len < size; i++)
        len += (size_t)snprintf(buf + len, size - len, "%u:%u %llu %s;", rows[i].major, rows[i].minor,
                                rows[i].blocks, rows[i].name);
    return 0;
}

/* ---- the checks ---- */

static const char *check_size(void)
{
    int fd = open_node(disk_name, O_RDONLY);
    if (fd < 0)
        return usr_fail("open %s: %s", disk_name, strerror(errno));
    unsigned long long bytes = 0;
    /* BLKGETSIZE stores an unsigned long count of 512-byte sectors and BLKGETSIZE64 a 64-bit count
       of bytes, so the two variables need these different types. */
    unsigned long sectors = 0;
    if (ioctl(fd, BLKGETSIZE64, &bytes) < 0 || ioctl(fd, BLKGETSIZE, &sectors) < 0)
        return usr_fail("BLKGETSIZE64/BLKGETSIZE: %s", strerror(errno));
    struct part_row rows[32];
    int n = partition_rows(rows, 32);
    const struct part_row *r = n < 0 ? NULL : find_row(rows, n, disk_name);
    if (!r)
        return usr_fail("no %s row in /proc/partitions", disk_name);
    /* Four views must agree exactly: for 4194304 bytes, 8192 sectors and 4096 blocks of 1 KiB. A
       disk that is not a whole number of KiB would fail here. */
    if (bytes != disk_bytes() || bytes != r->blocks * 1024 || sectors != bytes >> 9)
        return usr_fail("BLKGETSIZE64 %llu, BLKGETSIZE %lu, sysfs %llu, /proc/partitions %llu blocks", bytes,
                        sectors, disk_bytes(), r->blocks);
    off_t end = lseek(fd, 0, SEEK_END);
    if (end != (off_t)bytes)
        return usr_fail("the node's end at %lld, not %llu", (long long)end, bytes);
    close(fd);
    return NULL;
}

static const char *check_read_only_flag(void)
{
    int fd = open_node(disk_name, O_RDONLY);
    if (fd < 0)
        return usr_fail("open: %s", strerror(errno));
    /* The order matters: the flag is set first and cleared last, which leaves the disk writable
       for the discard and zeroing check. */
    int flags[] = {1, 0};
    for (int i = 0; i < 2; i++) {
        /* Starts at a value that is neither flag, so a BLKROGET that succeeds without storing
           anything is noticed. */
        int ro = -1;
        if (ioctl(fd, BLKROSET, &flags[i]) < 0)
            return usr_fail("BLKROSET %d: %s", flags[i], strerror(errno));
        if (ioctl(fd, BLKROGET, &ro) < 0 || ro != flags[i])
            return usr_fail("BLKROGET after BLKROSET %d gave %d", flags[i], ro);
        if (sys_number(NULL, "ro") != flags[i])
            return usr_fail("/sys/block/%s/ro reads %lld after BLKROSET %d", disk_name, sys_number(NULL, "ro"),
                            flags[i]);
    }
    close(fd);
    return NULL;
}

/* The size of partition `pno` as each view gives it: /proc/partitions (in 1 KiB blocks),
 * sysfs (sectors) and BLKGETSIZE64 on its node. */
static const char *expect_partition(int pno, long long start, long long sectors)
{
    char name[48];
    snprintf(name, sizeof name, "%s%d", disk_name, pno);
    struct part_row rows[32];
    int n = partition_rows(rows, 32);
    if (n < 0)
        return usr_fail("/proc/partitions is out of form");
    const struct part_row *r = find_row(rows, n, name);
    const struct part_row *w = find_row(rows, n, disk_name);
    if (!r || !w)
        return usr_fail("no %s row in /proc/partitions", name);
    /* 128 sectors must show as 64 blocks. The minor has to be the whole disk's minor plus the
       partition number, under the same major. */
    if (r->blocks != (unsigned long long)sectors / 2 || r->major != w->major || r->minor != w->minor + (unsigned)pno)
        return usr_fail("%s row %u:%u %llu blocks, wanted %u:%u %lld", name, r->major, r->minor, r->blocks,
                        w->major, w->minor + pno, sectors / 2);
    if (sys_number(name, "start") != start || sys_number(name, "size") != sectors ||
        sys_number(name, "partition") != pno)
        return usr_fail("sysfs %s: start %lld size %lld partition %lld, wanted %lld %lld %d", name,
                        sys_number(name, "start"), sys_number(name, "size"), sys_number(name, "partition"),
                        start, sectors, pno);
    int fd = open_node(name, O_RDONLY);
    if (fd < 0)
        return usr_fail("open %s: %s", name, strerror(errno));
    unsigned long long bytes = 0;
    /* The result is kept so that the node is closed on both outcomes, leaving no partition open
       while the caller goes on to resize or delete it. */
    int ok = ioctl(fd, BLKGETSIZE64, &bytes);
    close(fd);
    if (ok < 0 || bytes != (unsigned long long)sectors << 9)
        return usr_fail("BLKGETSIZE64 of %s: %llu", name, bytes);
    return NULL;
}

static const char *check_blkpg_add_resize_delete(void)
{
    int fd = open_node(disk_name, O_RDONLY);
    int pno = free_slot();
    if (fd < 0 || pno < 0)
        return usr_fail("open: %s, free slot %d", strerror(errno), pno);
    /* Rounds up to a multiple of 64 sectors: 2050 becomes 2112, and 2048 stays as it is. */
    long long start = (long long)((table_end() + 63) & ~63ull);
    /* The check uses at most 192 sectors from `start`; 256 are asked for. Both sides of the
       comparison are in sectors. */
    if ((unsigned long long)(start + 256) > disk_bytes() >> 9)
        return usr_fail("no room past the table (it ends at %lld)", start);
    int err = blkpg(fd, BLKPG_ADD_PARTITION, pno, start << 9, 128 << 9);
    if (err)
        return usr_fail("add %d at %lld: %d", pno, start, err);
    const char *why = expect_partition(pno, start, 128);
    /* From here on a failure is stored in `why` instead of returned. Later steps are skipped once
       it is set, but control still reaches the delete, so the added partition does not outlive the
       check. */
    if (!why && (err = blkpg(fd, BLKPG_RESIZE_PARTITION, pno, start << 9, 192 << 9)))
        why = usr_fail("resize: %d", err);
    if (!why)
        why = expect_partition(pno, start, 192);
    /* A resize may not move the start. */
    if (!why && (err = blkpg(fd, BLKPG_RESIZE_PARTITION, pno, (start + 8) << 9, 64 << 9)) != -EINVAL)
        why = usr_fail("a resize that moves the start gave %d", err);
    /* Runs whatever happened before. A message already in `why` is kept, as the first failure is
       the one worth reporting. */
    if ((err = blkpg(fd, BLKPG_DEL_PARTITION, pno, 0, 0)) && !why)
        why = usr_fail("delete: %d", err);
    if (why)
        return why;
    char name[48], path[128];
    snprintf(name, sizeof name, "%s%d", disk_name, pno);
    snprintf(path, sizeof path, "/sys/block/%s/%s", disk_name, name);
    struct part_row rows[32];
    int n = partition_rows(rows, 32);
    if (n < 0 || find_row(rows, n, name) || access(path, F_OK) == 0)
        return usr_fail("%s is still listed after its delete", name);
    /* With the slot empty, both delete and resize must answer -ENXIO. The resize has a valid
       extent, so its error can only be about the missing partition. */
    if ((err = blkpg(fd, BLKPG_DEL_PARTITION, pno, 0, 0)) != -ENXIO)
        return usr_fail("a second delete gave %d", err);
    if ((err = blkpg(fd, BLKPG_RESIZE_PARTITION, pno, start << 9, 64 << 9)) != -ENXIO)
        return usr_fail("a resize of no partition gave %d", err);
    close(fd);
    return NULL;
}

static const char *check_blkpg_bad_extents(void)
{
    int fd = open_node(disk_name, O_RDONLY);
    int pno = free_slot();
    if (fd < 0 || pno < 0)
        return usr_fail("open: %s, free slot %d", strerror(errno), pno);
    /* `gap` is in bytes here, whereas the overlap and rescan checks keep theirs in sectors. */
    long long gap = (long long)((table_end() + 63) & ~63ull) << 9;
    /* A start of 0 stands for the free room and is replaced in the loop. The two resize rows aim
       at an empty slot yet expect -EINVAL rather than -ENXIO, so the extent must be judged before
       the partition is looked up. The start near the largest offset is rounded down to a sector
       boundary: it is 2^63 - 512, and adding 1024 passes the signed 64-bit limit. */
    static const struct {
        const char *what;
        int op;
        int pno_delta; /* added to the free slot; -1000: slot 0 */
        long long start, length;
    } cases[] = {
        {"a negative start", BLKPG_ADD_PARTITION, 0, -512, 512},
        {"a zero length", BLKPG_ADD_PARTITION, 0, 0, 0},
        {"a negative length", BLKPG_ADD_PARTITION, 0, 0, -512},
        {"an end past the largest offset", BLKPG_ADD_PARTITION, 0, 0x7fffffffffffffffll & ~511ll, 1024},
        {"slot 0", BLKPG_ADD_PARTITION, -1000, 0, 512},
        {"an unknown operation", 7, 0, 0, 512},
        {"a resize to a negative length", BLKPG_RESIZE_PARTITION, 0, 0, -512},
        {"a resize to a negative start", BLKPG_RESIZE_PARTITION, 0, -512, 512},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        long long start = cases[i].start;
        /* The in-range starts sit in the free room, so that only the named fault is wrong. */
        if (start == 0)
            start = gap;
        /* pno_delta works as a flag: -1000 picks slot 0, and the 0 of the other rows picks the
           free slot itself. */
        int slot = cases[i].pno_delta == -1000 ? 0 : pno;
        int err = blkpg(fd, cases[i].op, slot, start, cases[i].length);
        if (err != -EINVAL) {
            /* An add that wrongly succeeded is undone before the failure is reported, so the next
               check finds the table's partitions unchanged. */
            if (!err && cases[i].op == BLKPG_ADD_PARTITION)
                blkpg(fd, BLKPG_DEL_PARTITION, slot, 0, 0);
            return usr_fail("%s gave %d, not -EINVAL", cases[i].what, err);
        }
    }
    /* A resize of a partition to a bad extent refuses before anything changes. */
    int err = blkpg(fd, BLKPG_ADD_PARTITION, pno, gap, 64 << 9);
    if (err)
        return usr_fail("the add for the resize cases: %d", err);
    const char *why = NULL;
    if ((err = blkpg(fd, BLKPG_RESIZE_PARTITION, pno, gap, 0)) != -EINVAL)
        why = usr_fail("a resize to length 0 gave %d", err);
    /* `gap` is at least 64 sectors, so the length expression does not overflow by itself. Added to
       the start, it ends 512 bytes above the largest signed 64-bit value. */
    if (!why && (err = blkpg(fd, BLKPG_RESIZE_PARTITION, pno, gap, 0x7fffffffffffffffll - gap + 512)) != -EINVAL)
        why = usr_fail("a resize past the largest offset gave %d", err);
    /* Confirms that the refused resizes left start and size alone. expect_partition wants sectors,
       hence the shift back. */
    if (!why)
        why = expect_partition(pno, gap >> 9, 64);
    blkpg(fd, BLKPG_DEL_PARTITION, pno, 0, 0);
    close(fd);
    return why;
}

static const char *check_blkpg_overlap(void)
{
    int fd = open_node(disk_name, O_RDONLY);
    /* The second search starts after the first result because nothing has been added yet, and a
       plain search would return the same slot twice. */
    int pno = free_slot(), next = free_slot_after(pno);
    if (fd < 0 || pno < 0 || next < 0)
        return usr_fail("open: %s, free slots %d %d", strerror(errno), pno, next);
    long long gap = (long long)((table_end() + 63) & ~63ull);
    char name[48];
    snprintf(name, sizeof name, "%s1", disk_name);
    long long first = sys_number(name, "start");
    if (first < 0)
        return usr_fail("no %s", name);
    int err;
    /* Over the table's first partition, and straddling its start. */
    if ((err = blkpg(fd, BLKPG_ADD_PARTITION, pno, first << 9, 8 << 9)) != -EBUSY)
        return usr_fail("an add over %s gave %d", name, err);
    /* The range covers 8 sectors before the partition and its first 8. It is skipped when the
       partition starts below sector 8, as the start would be negative and the expected error a
       different one. */
    if (first >= 8 && (err = blkpg(fd, BLKPG_ADD_PARTITION, pno, (first - 8) << 9, 16 << 9)) != -EBUSY)
        return usr_fail("an add across the start of %s gave %d", name, err);
    /* The free room in a slot the table holds. */
    if ((err = blkpg(fd, BLKPG_ADD_PARTITION, 1, gap << 9, 64 << 9)) != -EBUSY)
        return usr_fail("an add in slot 1, which %s holds, gave %d", name, err);
    if ((err = blkpg(fd, BLKPG_ADD_PARTITION, pno, gap << 9, 64 << 9)))
        return usr_fail("the add in the free room: %d", err);
    const char *why = NULL;
    /* The new partition covers gap to gap + 63, so this range shares exactly one sector with it.
       The add further down starts at gap + 64 and shares none. */
    if ((err = blkpg(fd, BLKPG_ADD_PARTITION, next, (gap + 63) << 9, 64 << 9)) != -EBUSY)
        why = usr_fail("an add over the last sector of the new partition gave %d", err);
    /* Touching but not overlapping is allowed. */
    if (!why && (err = blkpg(fd, BLKPG_ADD_PARTITION, next, (gap + 64) << 9, 64 << 9)))
        why = usr_fail("an add just past the new partition gave %d", err);
    /* One sector more than the present 64 reaches gap + 64, the first sector of the neighbour. */
    if (!why && (err = blkpg(fd, BLKPG_RESIZE_PARTITION, pno, gap << 9, 65 << 9)) != -EBUSY)
        why = usr_fail("a resize into the next partition gave %d", err);
    if (!why)
        why = expect_partition(pno, gap, 64);
    /* Both deletes run on success and failure alike. Their results are ignored, because after an
       early failure slot `next` may be empty. */
    blkpg(fd, BLKPG_DEL_PARTITION, next, 0, 0);
    blkpg(fd, BLKPG_DEL_PARTITION, pno, 0, 0);
    close(fd);
    return why;
}

static const char *check_rescan(void)
{
    static char before[2048], after[2048], edited[2048];
    int fd = open_node(disk_name, O_RDONLY);
    int pno = free_slot();
    if (fd < 0 || pno < 0 || rows_text(before, sizeof before))
        return usr_fail("open: %s, free slot %d", strerror(errno), pno);
    long long gap = (long long)((table_end() + 63) & ~63ull);
    char name[48];
    snprintf(name, sizeof name, "%s1", disk_name);
    /* `first` holds the size of partition 1 here, not its start as in the overlap check. */
    long long first = sys_number(name, "size");
    /* Add one, take the table's first away: the rescan brings the table back as it was. */
    int err = blkpg(fd, BLKPG_ADD_PARTITION, pno, gap << 9, 64 << 9);
    if (!err)
        err = blkpg(fd, BLKPG_DEL_PARTITION, 1, 0, 0);
    if (err)
        return usr_fail("the edits: %d", err);
    /* Makes sure the edits were visible. Otherwise the comparison after the rescan would pass even
       if the rescan did nothing. */
    if (rows_text(edited, sizeof edited) || !strcmp(edited, before))
        return usr_fail("the edits did not show in /proc/partitions");
    if (ioctl(fd, BLKRRPART) < 0)
        return usr_fail("BLKRRPART: %s", strerror(errno));
    /* The text includes device numbers, sizes and row order, so the restored partition 1 must also
       return with its old minor and in its old place. */
    if (rows_text(after, sizeof after) || strcmp(after, before))
        return usr_fail("after the rescan %s, before the edits %s", after, before);
    if (sys_number(name, "size") != first)
        return usr_fail("%s's size %lld after the rescan, %lld before", name, sys_number(name, "size"), first);
    close(fd);
    /* A partition's node is not a whole disk: no rescan through it. */
    int pfd = open_node(name, O_RDONLY);
    if (pfd < 0)
        return usr_fail("open %s: %s", name, strerror(errno));
    if (ioctl(pfd, BLKRRPART) == 0 || errno != EINVAL)
        return usr_fail("BLKRRPART on %s: %s", name, strerror(errno));
    /* Slot and extent are the ones the add accepted earlier through the whole disk, so the refusal
       must come from the node being a partition. */
    if (blkpg(pfd, BLKPG_ADD_PARTITION, pno, gap << 9, 64 << 9) != -EINVAL)
        return usr_fail("BLKPG on %s was not refused", name);
    close(pfd);
    return NULL;
}

/* Whether the 512-byte sector at `sector` reads as zeroes (1), holds bytes (0), or cannot be
 * read (-1). */
static int sector_zero(int fd, unsigned long long sector)
{
    unsigned char buf[512];
    /* A short read counts as unreadable, so a sector past the end gives -1 and not a verdict on
       stale buffer bytes. */
    if (pread(fd, buf, sizeof buf, (off_t)(sector << 9)) != (ssize_t)sizeof buf)
        return -1;
    for (size_t i = 0; i < sizeof buf; i++)
        if (buf[i])
            return 0;
    return 1;
}

static const char *check_discard_and_zeroout(void)
{
    int fd = open_node(disk_name, O_RDWR);
    if (fd < 0)
        return usr_fail("open read-write: %s", strerror(errno));
    unsigned long long size = disk_bytes(), p = pattern_sector;
    /* The pattern reads first (into the cache, which the calls must drop). */
    for (unsigned i = 0; i < 16; i++)
        if (sector_zero(fd, p + i) != 0)
            return usr_fail("sector %llu of the pattern is not there", p + i);
    /* Each range is a byte start and a byte length. With the pattern at sector p, zeroing takes p
       to p + 3 and discarding p + 8 to p + 11. */
    unsigned long long zero[2] = {p << 9, 4 << 9}, discard[2] = {(p + 8) << 9, 4 << 9};
    if (ioctl(fd, BLKZEROOUT, zero) < 0)
        return usr_fail("BLKZEROOUT in range: %s", strerror(errno));
    if (ioctl(fd, BLKDISCARD, discard) < 0)
        return usr_fail("BLKDISCARD in range: %s", strerror(errno));
    for (unsigned i = 0; i < 16; i++) {
        /* Sectors 4 to 7 and 12 to 15 must still hold bytes, which shows that neither call ran
           past its range. Discarded sectors are expected to read as zeroes, like the zeroed ones. */
        int want = (i < 4 || (i >= 8 && i < 12)) ? 1 : 0;
        if (sector_zero(fd, p + i) != want)
            return usr_fail("sector %llu reads %s after the calls", p + i, want ? "bytes" : "zeroes");
    }
    /* The last sector is in range (zeroed only where it already reads as zeroes: a GPT
     * keeps its second header there). */
    unsigned long long last[2] = {size - 512, 512};
    if (sector_zero(fd, (size >> 9) - 1) == 1 && ioctl(fd, BLKZEROOUT, last) < 0)
        return usr_fail("BLKZEROOUT of the last sector: %s", strerror(errno));
    /* With from_end set, start is a distance back from the disk's end; otherwise it is an offset
       from the pattern. The wrapping length is 2^64 - 512: added to a start one sector into the
       pattern, the sum comes out at the pattern's own start, so a test of the end against the disk
       size alone would accept it. */
    static const struct {
        const char *what;
        unsigned long long start, len; /* start: from the end when above the size */
        int from_end;
    } bad[] = {
        {"a start at the end", 0, 512, 1},
        {"a range over the end", 512, 1024, 1},
        {"a length that wraps", 512, 0ull - 512, 0},
        {"a misaligned start", 1, 512, 0},
        {"a misaligned length", 0, 100, 0},
    };
    for (int op = 0; op < 2; op++) {
        unsigned cmd = op ? BLKDISCARD : BLKZEROOUT;
        for (size_t i = 0; i < sizeof bad / sizeof bad[0]; i++) {
            unsigned long long range[2] = {bad[i].from_end ? size - bad[i].start : (p << 9) + bad[i].start,
                                           bad[i].len};
            if (ioctl(fd, cmd, range) == 0 || errno != EINVAL)
                return usr_fail("%s with %s: %s", op ? "BLKDISCARD" : "BLKZEROOUT", bad[i].what,
                                strerror(errno));
        }
    }
    unsigned long long empty[2] = {p << 9, 0};
    /* The start is aligned and in range, so the zero length is the only ground for refusal. */
    if (ioctl(fd, BLKZEROOUT, empty) == 0 || errno != EINVAL)
        return usr_fail("BLKZEROOUT of no bytes: %s", strerror(errno));
    /* A read-only open may not discard or zero. */
    int ro = open_node(disk_name, O_RDONLY);
    if (ro < 0)
        return usr_fail("open read-only: %s", strerror(errno));
    /* The read-write descriptor is still open, so the refusal has to depend on how this descriptor
       was opened and not on the device. The range was zeroed above, so a call that wrongly
       succeeded would destroy nothing more. Each errno is tested before the next ioctl can change
       it. */
    if (ioctl(ro, BLKZEROOUT, zero) == 0 || errno != EBADF || ioctl(ro, BLKDISCARD, zero) == 0 || errno != EBADF)
        return usr_fail("a read-only open zeroed or discarded: %s", strerror(errno));
    close(ro);
    close(fd);
    return NULL;
}

#define IOPRIO_CLASS_SHIFT 13
/* The class sits above bit 13 and the level below it: IOPRIO(2, 6) is 0x4006. Class 1 is real
   time, 2 best effort and 3 idle. */
#define IOPRIO(cls, data) (((cls) << IOPRIO_CLASS_SHIFT) | (data))
#define WHO_PROCESS 1

/* The results are compared with negative errno values such as -EINVAL, and errno is not consulted.
   A `who` of 0 means the calling process. */
static long ioprio_set(int which, int who, int prio) { return usr_syscall(SYS_ioprio_set, which, who, prio, 0, 0, 0); }
static long ioprio_get(int which, int who) { return usr_syscall(SYS_ioprio_get, which, who, 0, 0, 0, 0); }

static const char *check_ioprio(void)
{
    long before = ioprio_get(WHO_PROCESS, 0);
    if (before < 0)
        return usr_fail("ioprio_get: %ld", before);
    /* The list ends with 0x4000, which differs from each priority in the refused cases below, so a
       refused call that took effect anyway would show. */
    static const int good[] = {IOPRIO(2, 6), IOPRIO(3, 0), IOPRIO(1, 0), IOPRIO(2, 0)};
    for (size_t i = 0; i < sizeof good / sizeof good[0]; i++) {
        long r = ioprio_set(WHO_PROCESS, 0, good[i]);
        if (r)
            return usr_fail("ioprio_set %#x: %ld", good[i], r);
        /* Reading through 0 and through the own pid must give the same value, as both name this
           process. */
        long got = ioprio_get(WHO_PROCESS, 0), by_pid = ioprio_get(WHO_PROCESS, getpid());
        if (got != good[i] || by_pid != good[i])
            return usr_fail("ioprio_get after %#x: %ld, by pid %ld", good[i], got, by_pid);
    }
    long set = ioprio_get(WHO_PROCESS, 0);
    static const struct {
        const char *what;
        int which, prio;
    } bad[] = {
        {"level 8 of best effort", WHO_PROCESS, IOPRIO(2, 8)},
        {"level 8 of real time", WHO_PROCESS, IOPRIO(1, 8)},
        {"class 4", WHO_PROCESS, IOPRIO(4, 0)},
        {"no class with data", WHO_PROCESS, IOPRIO(0, 1)},
        {"an unknown target kind", 0, IOPRIO(2, 4)},
        {"target kind 4", 4, IOPRIO(2, 4)},
    };
    for (size_t i = 0; i < sizeof bad / sizeof bad[0]; i++) {
        long r = ioprio_set(bad[i].which, 0, bad[i].prio);
        if (r != -EINVAL)
            return usr_fail("ioprio_set with %s: %ld", bad[i].what, r);
    }
    if (ioprio_get(WHO_PROCESS, 0) != set)
        return usr_fail("a refused ioprio_set changed the priority to %ld", ioprio_get(WHO_PROCESS, 0));
    long r = ioprio_get(0, 0);
    if (r != -EINVAL)
        return usr_fail("ioprio_get of an unknown target kind: %ld", r);
    /* The pid is assumed to belong to no process. The priority passed is a valid one, so -ESRCH
       can only concern the target. `r` is assigned in both halves so that the message shows the
       one that failed. */
    if ((r = ioprio_get(WHO_PROCESS, 0x3fffffff)) != -ESRCH || (r = ioprio_set(WHO_PROCESS, 0x3fffffff, IOPRIO(2, 4))) != -ESRCH)
        return usr_fail("no such process: %ld", r);
    return NULL;
}

/* A new check needs only a row here, since main takes the count from the array's size.
   read_only_flag comes before discard_and_zeroout, which needs a writable disk. */
static const struct usr_check checks[] = {
    {"size", check_size},
    {"read_only_flag", check_read_only_flag},
    {"blkpg_add_resize_delete", check_blkpg_add_resize_delete},
    {"blkpg_bad_extents", check_blkpg_bad_extents},
    {"blkpg_overlap", check_blkpg_overlap},
    {"rescan", check_rescan},
    {"discard_and_zeroout", check_discard_and_zeroout},
    {"ioprio", check_ioprio},
};

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: blkck DISK PATTERN-SECTOR\n");
        return 2;
    }
    disk_name = argv[1];
    /* Base 0 accepts decimal, hexadecimal with 0x and octal with a leading 0, so 2048 and 0x800
       name the same sector. */
    pattern_sector = strtoull(argv[2], NULL, 0);
    return usr_run_and_report(checks, sizeof checks / sizeof checks[0], "blkck");
}
