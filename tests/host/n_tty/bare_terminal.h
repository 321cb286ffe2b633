// A terminal record without the file layer: a driver given by the caller and the locks and
// queues that tty allocation would set up, for driving a line discipline directly (the N_TTY
// host tests and the N_TTY fuzz harness). No test framework here.
#pragma once

#include <uapi/varnu/termbits.h>
#include <varnu/mutex.h>
#include <varnu/rwsem.h>
#include <varnu/sprintf.h>
#include <varnu/termios.h>
#include <varnu/tty.h>
#include <varnu/tty_ldisc.h>
#include <varnu/wait.h>

namespace varnu::test {

// The settings a terminal starts with: canonical, echo with ECHOE/ECHOK/ECHOKE/ECHOCTL,
// ICRNL and IXON on input, OPOST with ONLCR on output.
inline ktermios standard_termios()
{
    ktermios t{};
    t.c_iflag = ICRNL | IXON;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = B38400 | CS8 | CREAD | HUPCL;
    t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    t.c_cc[VINTR] = 0x03;
    t.c_cc[VQUIT] = 0x1C;
    t.c_cc[VERASE] = 0x7F;
    t.c_cc[VKILL] = 0x15;
    t.c_cc[VEOF] = 0x04;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    t.c_cc[VSTART] = 0x11;
    t.c_cc[VSTOP] = 0x13;
    t.c_cc[VSUSP] = 0x1A;
    t.c_cc[VREPRINT] = 0x12;
    t.c_cc[VWERASE] = 0x17;
    t.c_cc[VLNEXT] = 0x16;
    t.c_ispeed = t.c_ospeed = 38400;
    return t;
}

// A serial line "<prefix>0" of a driver that takes input in real-raw mode; the driver's
// operations find `driver_data` in tty->driver_data. The caller holds the only reference,
// so that no lock's reference ever frees the record.
inline void init_bare_terminal(tty_struct* tty, tty_driver* driver, const tty_driver_ops* ops, void* driver_data,
                               const char* driver_name, const char* prefix)
{
    driver->magic = TTY_DRIVER_MAGIC;
    driver->driver_name = driver_name;
    driver->name = prefix;
    driver->type = TTY_DRV_TYPE_SERIAL;
    driver->flags = TTY_DRV_REAL_RAW;
    driver->ops = ops;

    tty->magic = TTY_MAGIC;
    atomic_set(&tty->kref.refcount, 1);
    tty->driver = driver;
    tty->ops = ops;
    tty->driver_data = driver_data;
    (void)snprintf(tty->name, sizeof(tty->name), "%s0", prefix);
    ldisc_sem_init(&tty->ldisc_sem);
    mutex_init(&tty->atomic_write_lock);
    mutex_init(&tty->legacy_mutex);
    mutex_init(&tty->throttle_mutex);
    init_rwsem(&tty->termios_rwsem);
    mutex_init(&tty->winsize_mutex);
    init_waitqueue_head(&tty->read_wait);
    init_waitqueue_head(&tty->write_wait);
    tty->termios = standard_termios();
}

}  // namespace varnu::test
