// /sys/class/gpio on the running board, over the loop-back chips: the chip directories of the
// first allocated base and of a fixed one, export by a hexadecimal number, and an edge on the
// exported line waking a poller of "value" exactly for the selected edges, following the
// line's polarity. The edges come from the chip's own wiring (line 16 drives line 0).
#include <uapi/varnu/fcntl.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/gpio/consumer.h>
#include <varnu/gpio/driver.h>
#include <varnu/gpio/legacy.h>
#include <varnu/poll.h>
#include <varnu/read_write.h>
#include <varnu/seq_file.h>
#include <varnu/string.h>

#include "../../../drivers/gpio/gpiolib.h"
#include "../ktest.h"
#include "../sysfs_probe.h"
#include "gpio_loopback.h"

namespace varnu::ktest {

namespace {

constexpr u32 POLL_PRIORITY_AND_ERROR = 0x2 | 0x8;  // how a changed sysfs file polls

filp* open_sysfs(const char* path, int flags)
{
    mount_public* mnt = sysfs_probe_mount();
    if (!mnt)
        return static_cast<filp*>(ERR_PTR(-ENODEV));
    return file_open_root(mnt->mnt_root, mnt, path, flags, 0);
}

int write_sysfs(const char* path, const char* text)
{
    filp* f = open_sysfs(path, O_WRONLY);
    if (IS_ERR(f))
        return int(PTR_ERR(f));
    s64 pos = 0;
    ssize_t n = kernel_write(f, text, strlen(text), &pos);
    fput(f);
    return int(n);
}

// Reads the open file from its start, as a poller does after each wake-up: the first byte.
char reread(filp* f)
{
    char buf[4] = {};
    s64 pos = 0;
    ssize_t n = kernel_read(f, buf, sizeof(buf) - 1, &pos);
    return n > 0 ? buf[0] : '?';
}

bool opens(const char* path)
{
    filp* f = open_sysfs(path, O_RDONLY);
    if (IS_ERR(f))
        return false;
    fput(f);
    return true;
}

bool changed(filp* f) { return vfs_poll(f, nullptr) & POLL_PRIORITY_AND_ERROR; }

void chip_directories()
{
    KTEST_EXPECT(gpio_loopback_chip(0) && gpio_loopback_chip(0)->base == 480);
    KTEST_EXPECT(sysfs_reads("class/gpio/gpiochip480/ngpio", "32\n"));
    KTEST_EXPECT(sysfs_reads("class/gpio/gpiochip480/base", "480\n"));
    KTEST_EXPECT(sysfs_reads("class/gpio/gpiochip480/label", "gpio-loopback.0\n"));
    KTEST_EXPECT(sysfs_reads("class/gpio/gpiochip32/ngpio", "32\n"));
    KTEST_EXPECT(write_sysfs("class/gpio/gpiochip32/ngpio", "8") < 0);
}

void edges_wake_pollers_of_value()
{
    KTEST_EXPECT(write_sysfs("class/gpio/export", "0x20") == 4);
    KTEST_EXPECT(write_sysfs("class/gpio/export", "0x20") == -EPERM);
    KTEST_EXPECT(sysfs_reads("class/gpio/gpio32/direction", "in\n"));
    KTEST_EXPECT(write_sysfs("class/gpio/gpio32/value", "1") == -EPERM);  // an input
    KTEST_EXPECT(sysfs_reads("class/gpio/gpio32/edge", "none\n"));
    KTEST_EXPECT(write_sysfs("class/gpio/gpio32/edge", "sideways") == -EINVAL);
    KTEST_EXPECT(write_sysfs("class/gpio/gpio32/edge", "rising") == 6);
    KTEST_EXPECT(sysfs_reads("class/gpio/gpio32/edge", "rising\n"));

    // Line 16 of the same chip (gpio 48) drives the exported line.
    KTEST_EXPECT(gpio_request_one(48, 0, "ktest-source") == 0);
    gpio_desc* source = gpio_to_desc(48);
    filp* value = open_sysfs("class/gpio/gpio32/value", O_RDONLY);
    if (!KTEST_EXPECT(!IS_ERR(value))) {
        gpio_free(48);
        return;
    }
    KTEST_EXPECT(reread(value) == '0');
    KTEST_EXPECT(!changed(value));
    // The debugfs listing of the chip: the armed line shows its interrupt.
    static char listing[4096];
    seq_file sf = {listing, sizeof(listing), 0, 0};
    KTEST_EXPECT(gpiolib_seq_show(&sf, nullptr) == 0 && !seq_has_overflowed(&sf));
    listing[min(sf.count, sizeof(listing) - 1)] = 0;
    KTEST_EXPECT(strstr(listing, ": GPIOs 32-63, parent: no-bus/gpio-loopback.1, gpio-loopback.1:\n"));
    KTEST_EXPECT(strstr(listing, "\n gpio-32  (                    |sysfs               ) in  lo IRQ \n"));
    KTEST_EXPECT(strstr(listing, "\n gpio-48  (                    |ktest-source        ) out lo \n"));
    gpiod_set_value(source, 1);  // rising
    KTEST_EXPECT(changed(value));
    KTEST_EXPECT(reread(value) == '1');
    KTEST_EXPECT(!changed(value));
    gpiod_set_value(source, 0);  // falling: not selected
    KTEST_EXPECT(!changed(value));
    KTEST_EXPECT(reread(value) == '0');

    // Active low: the logical rising edge is the physical falling one, and the value inverts.
    KTEST_EXPECT(write_sysfs("class/gpio/gpio32/active_low", "1") == 1);
    KTEST_EXPECT(reread(value) == '1');
    gpiod_set_value(source, 1);  // physical rise, logical fall
    KTEST_EXPECT(!changed(value));
    gpiod_set_value(source, 0);
    KTEST_EXPECT(changed(value));
    KTEST_EXPECT(reread(value) == '1');

    KTEST_EXPECT(write_sysfs("class/gpio/gpio32/edge", "both") == 4);
    gpiod_set_value(source, 1);
    KTEST_EXPECT(changed(value));
    (void)reread(value);
    gpiod_set_value(source, 0);
    KTEST_EXPECT(changed(value));
    (void)reread(value);

    KTEST_EXPECT(write_sysfs("class/gpio/gpio32/edge", "none") == 4);
    gpiod_set_value(source, 1);
    KTEST_EXPECT(!changed(value));
    fput(value);
    gpio_free(48);

    KTEST_EXPECT(write_sysfs("class/gpio/unexport", "32") == 2);
    KTEST_EXPECT(!opens("class/gpio/gpio32/value"));
    KTEST_EXPECT(gpio_request(32, "ktest-after") == 0);  // nothing left claimed
    gpio_free(32);
}

}  // namespace

extern const test_case gpio_sysfs_cases[] = {
    {"gpio_sysfs_chip_directories", chip_directories},
    {"gpio_sysfs_edges_wake_pollers_of_value", edges_wake_pollers_of_value},
};
extern const unsigned gpio_sysfs_case_count = sizeof(gpio_sysfs_cases) / sizeof(gpio_sysfs_cases[0]);

}  // namespace varnu::ktest
