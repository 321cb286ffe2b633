/* "spiflashck": the SPI bus from user space, over a serial NOR flash model ("m25p10", 128 KiB)
 * on chip select 0: by default the test image's SPI test controller ("ktest.spi_flash"),
 * whose flash the serial-flash driver presents as the MTD device "spi-test-flash". Every byte
 * read or written here crosses the SPI core as messages and transfers; the flash's contents
 * are what came back over the wire. The controller's and the device's "statistics" count each
 * read exactly.
 *
 * "spiflashck -o NAME MODALIAS" runs the same checks on the flash whose MTD device is NAME
 * and whose SPI device has MODALIAS, behind a controller that runs its messages itself (the
 * eSPI driver on the test image's --sim-espi model): the core counts only the synchronous
 * calls there, and the message, transfer and byte counters stay as they are. */
#include "usrlib.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <mtd/mtd-user.h>

#define FLASH_SIZE (128u * 1024)
#define SECTOR (32u * 1024)

static const char *flash_name = "spi-test-flash";
static const char *flash_modalias = "spi:m25p10";
static int own_runner; /* the controller runs its messages itself */
static char mtd_node[32];
static char device_stats[128];     /* /sys/bus/spi/devices/spiB.C/statistics */
static char controller_stats[128]; /* /sys/class/spi_master/spiB/statistics */

/* Whether a file's text is the one line `want`. */
static int is_line(const char *text, const char *want)
{
    size_t n = strlen(want);
    return strncmp(text, want, n) == 0 && text[n] == '\n' && text[n + 1] == 0;
}

/* Finds the flash's MTD node and the statistics directories of its SPI device and of the
 * device's controller: NULL, or what was missing. */
static const char *find_flash(void)
{
    char path[96], text[64];
    mtd_node[0] = 0;
    for (int n = 0; n < 16 && !mtd_node[0]; n++) {
        snprintf(path, sizeof path, "/sys/class/mtd/mtd%d/name", n);
        if (usr_read_text(path, text, sizeof text) > 0 && is_line(text, flash_name))
            snprintf(mtd_node, sizeof mtd_node, "/dev/mtd%d", n);
    }
    if (!mtd_node[0])
        return usr_fail("no MTD device named %s", flash_name);
    DIR *d = opendir("/sys/bus/spi/devices");
    if (!d)
        return usr_fail("/sys/bus/spi/devices: errno %d", errno);
    device_stats[0] = 0;
    struct dirent *e;
    while ((e = readdir(d)) && !device_stats[0]) {
        snprintf(path, sizeof path, "/sys/bus/spi/devices/%.40s/modalias", e->d_name);
        if (usr_read_text(path, text, sizeof text) > 0 && is_line(text, flash_modalias)) {
            snprintf(device_stats, sizeof device_stats, "/sys/bus/spi/devices/%.40s/statistics", e->d_name);
            /* The device is named after its controller: "spiB.C". */
            char ctlr[48];
            snprintf(ctlr, sizeof ctlr, "%.40s", e->d_name);
            char *dot = strchr(ctlr, '.');
            if (dot)
                *dot = 0;
            snprintf(controller_stats, sizeof controller_stats, "/sys/class/spi_master/%s/statistics", ctlr);
        }
    }
    closedir(d);
    if (!device_stats[0])
        return usr_fail("no SPI device with modalias %s", flash_modalias);
    return NULL;
}

static int open_flash(void)
{
    const char *err = find_flash();
    if (err) {
        fprintf(stderr, "spiflashck: %s\n", err);
        return -1;
    }
    return open(mtd_node, O_RDWR);
}

static const char *the_chip_as_mtd(void)
{
    int fd = open_flash();
    if (fd < 0)
        return usr_fail("open %s: errno %d", mtd_node, errno);
    struct mtd_info_user info;
    memset(&info, 0, sizeof info);
    int r = ioctl(fd, MEMGETINFO, &info);
    close(fd);
    if (r != 0)
        return usr_fail("MEMGETINFO: errno %d", errno);
    if (info.type != MTD_TYPE_NOR || info.size != FLASH_SIZE || info.erasesize != SECTOR || info.writesize != 1)
        return usr_fail("info: type %u size %u erase %u write %u", info.type, info.size, info.erasesize,
                        info.writesize);
    if (!(info.flags & MTD_FLAG_WRITEABLE))
        return usr_fail("flags %#x: not writeable", info.flags);
    return NULL;
}

static int erase(int fd, unsigned start, unsigned length)
{
    struct mtd_range_user r = {.start = start, .length = length};
    return ioctl(fd, MTD_IOC_ERASE, &r);
}

/* The first byte in buf[0..n) that is not `v`, or -1. */
static long differs(const unsigned char *buf, size_t n, unsigned char v)
{
    for (size_t i = 0; i < n; i++)
        if (buf[i] != v)
            return (long)i;
    return -1;
}

/* Erase a sector, program 1000 bytes across five pages (the driver splits the write at page
 * edges; the chip wraps a page program within its page), read them back, and erase again:
 * the neighbouring sectors keep what they had. */
static const char *erase_program_read_back(void)
{
    static unsigned char pattern[1000], back[SECTOR], other[SECTOR];
    int fd = open_flash();
    if (fd < 0)
        return usr_fail("open %s: errno %d", mtd_node, errno);
    const char *err = NULL;
    for (unsigned i = 0; i < sizeof pattern; i++)
        pattern[i] = (unsigned char)(i * 7 + 3);
    const unsigned at = SECTOR + 100;
    if (erase(fd, 0, 2 * SECTOR) != 0) {
        err = usr_fail("erase sectors 0-1: errno %d", errno);
        goto out;
    }
    if (pwrite(fd, "sector 0", 8, 0) != 8) {
        err = usr_fail("write sector 0: errno %d", errno);
        goto out;
    }
    if (pread(fd, back, SECTOR, SECTOR) != SECTOR || differs(back, SECTOR, 0xff) >= 0) {
        err = usr_fail("sector 1 after erase: byte %ld is %#x", differs(back, SECTOR, 0xff),
                       back[differs(back, SECTOR, 0xff) < 0 ? 0 : differs(back, SECTOR, 0xff)]);
        goto out;
    }
    if (pwrite(fd, pattern, sizeof pattern, at) != (ssize_t)sizeof pattern) {
        err = usr_fail("write 1000 bytes at %u: errno %d", at, errno);
        goto out;
    }
    if (pread(fd, back, SECTOR, SECTOR) != SECTOR) {
        err = usr_fail("read back: errno %d", errno);
        goto out;
    }
    if (differs(back, 100, 0xff) >= 0 || memcmp(back + 100, pattern, sizeof pattern) != 0 ||
        differs(back + 1100, SECTOR - 1100, 0xff) >= 0) {
        long i = differs(back, 100, 0xff);
        for (unsigned j = 0; i < 0 && j < sizeof pattern; j++)
            if (back[100 + j] != pattern[j])
                i = 100 + (long)j;
        if (i < 0)
            i = 1100 + differs(back + 1100, SECTOR - 1100, 0xff);
        err = usr_fail("read back: byte %ld of sector 1 is %#x", i, back[i]);
        goto out;
    }
    if (erase(fd, SECTOR, SECTOR) != 0) {
        err = usr_fail("erase sector 1: errno %d", errno);
        goto out;
    }
    if (pread(fd, back, SECTOR, SECTOR) != SECTOR || differs(back, SECTOR, 0xff) >= 0) {
        err = usr_fail("sector 1 after the second erase: byte %ld", differs(back, SECTOR, 0xff));
        goto out;
    }
    if (pread(fd, other, 8, 0) != 8 || memcmp(other, "sector 0", 8) != 0)
        err = usr_fail("sector 0 lost its bytes: \"%.8s\"", (char *)other);
out:
    close(fd);
    return err;
}

/* The counters of one statistics directory that a read moves. */
struct counts {
    unsigned long long bytes, bytes_rx, bytes_tx;
    unsigned long messages, transfers, spi_sync, spi_sync_immediate, spi_async, histo_1, histo_4096, errors;
};

static int counter(const char *dir, const char *name, unsigned long long *v)
{
    char path[192], text[32];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    if (usr_read_text(path, text, sizeof text) <= 0)
        return -1;
    char *end;
    *v = strtoull(text, &end, 10);
    return *end == '\n' ? 0 : -1;
}

static const char *read_counts(const char *dir, struct counts *c)
{
    static const char *names[] = {"bytes", "bytes_rx", "bytes_tx", "messages", "transfers", "spi_sync",
                                  "spi_sync_immediate", "spi_async", "transfer_bytes_histo_0-1",
                                  "transfer_bytes_histo_4096-8191", "errors"};
    unsigned long long v[11];
    for (int i = 0; i < 11; i++)
        if (counter(dir, names[i], &v[i]) != 0)
            return usr_fail("%s/%s unreadable", dir, names[i]);
    *c = (struct counts){v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10]};
    return NULL;
}

/* One 4 KiB read is one message of four transfers: the opcode, three address bytes and the
 * dummy byte out, then the 4096 data bytes in. A controller that runs its messages itself
 * leaves the message, transfer and byte counters to its driver, which keeps none: one
 * synchronous call, run in the caller's context on the idle controller, is all that moves. */
static const char *check_delta(const char *dir, const struct counts *a, const struct counts *b)
{
    if (own_runner) {
        if (b->spi_sync - a->spi_sync != 1 || b->spi_sync_immediate - a->spi_sync_immediate != 1 ||
            b->spi_async != a->spi_async)
            return usr_fail("%s: spi_sync +%lu spi_sync_immediate +%lu spi_async +%lu", dir,
                            b->spi_sync - a->spi_sync, b->spi_sync_immediate - a->spi_sync_immediate,
                            b->spi_async - a->spi_async);
        if (b->messages || b->transfers || b->bytes || b->bytes_rx || b->bytes_tx || b->histo_1 ||
            b->histo_4096 || b->errors)
            return usr_fail("%s: messages %lu transfers %lu bytes %llu rx %llu tx %llu histogram %lu/%lu "
                            "errors %lu, not all 0", dir, b->messages, b->transfers, b->bytes, b->bytes_rx,
                            b->bytes_tx, b->histo_1, b->histo_4096, b->errors);
        return NULL;
    }
    if (b->messages - a->messages != 1 || b->transfers - a->transfers != 4 || b->spi_sync - a->spi_sync != 1 ||
        b->spi_async != a->spi_async)
        return usr_fail("%s: messages +%lu transfers +%lu spi_sync +%lu spi_async +%lu", dir,
                        b->messages - a->messages, b->transfers - a->transfers, b->spi_sync - a->spi_sync,
                        b->spi_async - a->spi_async);
    if (b->bytes_rx - a->bytes_rx != 4096 || b->bytes_tx - a->bytes_tx != 5 || b->bytes - a->bytes != 4101)
        return usr_fail("%s: bytes +%llu rx +%llu tx +%llu", dir, b->bytes - a->bytes, b->bytes_rx - a->bytes_rx,
                        b->bytes_tx - a->bytes_tx);
    if (b->histo_1 - a->histo_1 != 2 || b->histo_4096 - a->histo_4096 != 1)
        return usr_fail("%s: histogram 0-1 +%lu, 4096-8191 +%lu", dir, b->histo_1 - a->histo_1,
                        b->histo_4096 - a->histo_4096);
    if (b->errors)
        return usr_fail("%s: %lu errors", dir, b->errors);
    return NULL;
}

static const char *a_read_in_the_statistics(void)
{
    static unsigned char buf[4096];
    int fd = open_flash();
    if (fd < 0)
        return usr_fail("open %s: errno %d", mtd_node, errno);
    struct counts dev0, ctl0, dev1, ctl1;
    const char *err = read_counts(device_stats, &dev0);
    if (!err)
        err = read_counts(controller_stats, &ctl0);
    if (!err && pread(fd, buf, sizeof buf, 2 * SECTOR) != (ssize_t)sizeof buf)
        err = usr_fail("read 4096 bytes: errno %d", errno);
    close(fd);
    if (!err)
        err = read_counts(device_stats, &dev1);
    if (!err)
        err = read_counts(controller_stats, &ctl1);
    if (!err)
        err = check_delta(device_stats, &dev0, &dev1);
    if (!err)
        err = check_delta(controller_stats, &ctl0, &ctl1);
    return err;
}

static const struct usr_check checks[] = {
    {"the_chip_as_mtd", the_chip_as_mtd},
    {"erase_program_read_back", erase_program_read_back},
    {"a_read_in_the_statistics", a_read_in_the_statistics},
};

int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[1], "-o") == 0) {
        own_runner = 1;
        flash_name = argv[2];
        flash_modalias = argv[3];
    } else if (argc != 1) {
        fprintf(stderr, "usage: spiflashck [-o MTD-NAME MODALIAS]\n");
        return 2;
    }
    return usr_run_and_report(checks, sizeof checks / sizeof checks[0], "spiflashck") ? 1 : 0;
}
