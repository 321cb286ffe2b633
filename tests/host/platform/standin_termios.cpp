// Host-only stand-ins so that the termios, flip-buffer and port code links before its peers'
// definitions are on this branch. Each follows its owner's documented contract in the
// simplest way; the termios tests set up their terminals so that the real definitions give
// the same answers. Deleted at the final merge.

#include <varnu/atomic.h>
#include <varnu/file.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/tty.h>
#include <varnu/tty_jobctrl.h>
#include <varnu/tty_ldisc.h>
#include <varnu/wait.h>

namespace varnu {

// ---- owned by ttycore ----

tty_struct* tty_kref_get(tty_struct* tty)
{
    if (tty)
        atomic_inc(&tty->kref.refcount);
    return tty;
}

// The test terminals keep a reference of their own, so this never releases.
void tty_kref_put(tty_struct* tty)
{
    if (tty)
        atomic_dec(&tty->kref.refcount);
}

const char* tty_name(const tty_struct* tty) { return tty ? tty->name : "NULL tty"; }

// Test files never carry the hung-up operations.
bool tty_hung_up_p(const filp* file) { return false; }

unsigned tty_chars_in_buffer(tty_struct* tty)
{
    return tty->ops->chars_in_buffer ? tty->ops->chars_in_buffer(tty) : 0;
}

void tty_driver_flush_buffer(tty_struct* tty)
{
    if (tty->ops->flush_buffer)
        tty->ops->flush_buffer(tty);
}

void tty_wakeup(tty_struct* tty) { wake_up_interruptible(&tty->write_wait); }

void tty_hangup(tty_struct* tty) { tty_set_flag(tty, TTYF_HUPPED); }

void __stop_tty(tty_struct* tty)
{
    if (tty->stopped)
        return;
    tty->stopped = true;
    if (tty->ops->stop)
        tty->ops->stop(tty);
}

void __start_tty(tty_struct* tty)
{
    if (!tty->stopped || tty->flow_stopped)
        return;
    tty->stopped = false;
    if (tty->ops->start)
        tty->ops->start(tty);
    tty_wakeup(tty);
}

int tty_send_xchar(tty_struct* tty, char ch)
{
    if (tty->ops->send_xchar)
        tty->ops->send_xchar(tty, ch);
    return 0;
}

int tty_standard_install(tty_driver* driver, tty_struct* tty)
{
    tty_init_termios(tty);
    tty->count++;
    driver->ttys[tty->index] = tty;
    return 0;
}

device* tty_register_device(tty_driver* driver, unsigned index, device* parent) { return nullptr; }

device* tty_register_device_attr(tty_driver* driver, unsigned index, device* parent,
                                 void* drvdata, const attribute_group** groups)
{
    return nullptr;
}

void tty_unregister_device(tty_driver* driver, unsigned index) {}

// ---- owned by pty ----

// A test terminal is never the caller's controlling terminal: the background check passes.
int tty_check_change(tty_struct* tty) { return 0; }

}  // namespace varnu
