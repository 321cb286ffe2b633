// Test LEDs for the shell cases ("ktest.leds"): the boards have no LED driver, so two lights
// of a parent "leds-test" register through the LED class, both proposing the name "status"
// (the second becomes "status_1"). "status" has a setter that does not sleep and the default
// range 0-255; "status_1" has a sleeping setter and the range 0-100.
// Debugfs "leds_test" shows what the driver was told, so that a case can time blinks in
// virtual time:
//   log    read: one line "JIFFIES VALUE" per change of "status"'s state (lit or dark), the
//          oldest first; write anything: forget them
//   sent   read: "status=V status_1=V", the last value each driver setter received
#include <varnu/debugfs.h>
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/init.h>
#include <varnu/jiffies.h>
#include <varnu/leds.h>
#include <varnu/libfs.h>
#include <varnu/printk.h>
#include <varnu/spinlock.h>
#include <varnu/sprintf.h>
#include <varnu/start.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr unsigned LOG_SIZE = 64;

struct change {
    unsigned long when;
    u32 value;
};

spinlock log_lock;  // the setter runs from the blink and heartbeat timers
change changes[LOG_SIZE];
unsigned change_count;  // entries kept, the oldest dropped once full
u32 last_status = ~0u;
u32 last_status_1;

void status_set(led_classdev*, u32 value)
{
    spin_lock_irqsave_guard g(&log_lock);
    if (last_status != ~0u && (last_status != 0) == (value != 0)) {
        last_status = value;
        return;
    }
    last_status = value;
    if (change_count == LOG_SIZE) {
        memmove(changes, changes + 1, sizeof(changes) - sizeof(change));
        change_count--;
    }
    changes[change_count++] = {jiffies, value};
}

int status_1_set(led_classdev*, u32 value)
{
    last_status_1 = value;
    return 0;
}

led_classdev status_led = {.name = "status", .brightness_set = status_set};
led_classdev status_1_led = {.name = "status", .max_brightness = 100, .brightness_set_blocking = status_1_set};

ssize_t log_read(filp*, char __user* ubuf, size_t count, s64* ppos)
{
    static char text[LOG_SIZE * 24];
    int len = 0;
    {
        spin_lock_irqsave_guard g(&log_lock);
        for (unsigned i = 0; i < change_count; i++)
            len += scnprintf(text + len, sizeof(text) - size_t(len), "%lu %u\n", changes[i].when, changes[i].value);
    }
    return simple_read_from_buffer(ubuf, count, ppos, text, size_t(len));
}

ssize_t log_write(filp*, const char __user*, size_t count, s64*)
{
    spin_lock_irqsave_guard g(&log_lock);
    change_count = 0;
    return ssize_t(count);
}

ssize_t sent_read(filp*, char __user* ubuf, size_t count, s64* ppos)
{
    char text[64];
    int len = scnprintf(text, sizeof(text), "status=%u status_1=%u\n", last_status, last_status_1);
    return simple_read_from_buffer(ubuf, count, ppos, text, size_t(len));
}

const file_operations log_fops = {.read = log_read, .write = log_write};
const file_operations sent_fops = {.read = sent_read};

int led_test_init()
{
    if (!strstr(boot_command_line, "ktest.leds"))
        return 0;
    spin_lock_init(&log_lock);
    device* parent = root_device_register("leds-test");
    if (IS_ERR(parent))
        return int(PTR_ERR(parent));
    int ret = led_classdev_register(parent, &status_led);
    if (!ret)
        ret = led_classdev_register(parent, &status_1_led);
    if (ret) {
        pr_err("leds_test: the test LEDs did not register: %d\n", ret);
        return ret;
    }
    dentry* dir = debugfs_create_dir("leds_test", nullptr);
    (void)debugfs_create_file("log", 0600, dir, nullptr, &log_fops);
    (void)debugfs_create_file("sent", 0400, dir, nullptr, &sent_fops);
    return 0;
}

}  // namespace

late_initcall(led_test_init);

}  // namespace varnu
