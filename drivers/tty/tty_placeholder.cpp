// PLACEHOLDER for the terminal layer: character device 5:1, "console", so that the first
// process's standard input, output and error work before the tty core exists. Writes go to
// every enabled registered console as printk's console path sends them, without a log
// prefix; reads find nothing (end of file). The tty core replaces this file.
#include <varnu/cdev.h>
#include <varnu/console.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/init.h>
#include <varnu/irqflags.h>
#include <varnu/kdev_t.h>
#include <varnu/printk.h>
#include <varnu/read_write.h>
#include <varnu/uaccess.h>

#include "tty_placeholder.h"

namespace varnu {

namespace {

constexpr unsigned TTYAUX_MAJOR = 5;
constexpr size_t CONSOLE_CHUNK = 256;

}  // namespace

ssize_t console_stub_read(filp* file, char __user* buf, size_t count, s64* pos)
{
    return 0;
}

ssize_t console_stub_write(filp* file, const char __user* buf, size_t count, s64* pos)
{
    char chunk[CONSOLE_CHUNK];
    size_t done = 0;
    // What the kernel printed before reaches the consoles first.
    console_lock();
    console_unlock();
    while (done < count) {
        size_t n = count - done < CONSOLE_CHUNK ? count - done : CONSOLE_CHUNK;
        if (user_copy_in(chunk, buf + done, n))
            return done ? ssize_t(done) : -EFAULT;
        console_lock();
        for (console* con = console_drivers; con; con = con->next) {
            if (!(con->flags & CONSOLE_ENABLED) || !con->write)
                continue;
            irq_save_guard irq;
            con->write(con, chunk, unsigned(n));
        }
        console_unlock();
        done += n;
    }
    return ssize_t(done);
}

const file_operations console_stub_fops = {
    .llseek = noop_llseek,
    .read = console_stub_read,
    .write = console_stub_write,
};

int console_stub_init()
{
    int err = __register_chrdev(TTYAUX_MAJOR, 1, 1, "console", &console_stub_fops);
    if (err < 0)
        pr_err("unable to register the console device: %d\n", err);
    return err < 0 ? err : 0;
}
fs_initcall(console_stub_init);

}  // namespace varnu
