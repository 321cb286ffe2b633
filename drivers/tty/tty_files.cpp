// The file face of a terminal: creation and release of tty_struct records, the file operations
// of every terminal node (open, release, read, write, poll, ioctl, fasync, fdinfo), the
// console node with its output redirection, and the kernel-internal open.
//
// Lock order: tty_table_mutex, then the tty lock (a pty pair: the master's, then the
// slave's), then the ldisc semaphore, then termios_rwsem. A tty with count 0 that is still
// listed in its driver's table is being released: opens get EAGAIN and retry.
#include <varnu/tty.h>

#include <uapi/varnu/capability.h>
#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/ioctls.h>
#include <uapi/varnu/signal.h>
#include <varnu/capability.h>
#include <varnu/console.h>
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/module.h>
#include <varnu/pid.h>
#include <varnu/poll.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/ratelimit.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>
#include <varnu/timer.h>
#include <varnu/tty_flip.h>
#include <varnu/tty_jobctrl.h>
#include <varnu/tty_port.h>
#include <varnu/uaccess.h>

#include "tty_internal.h"

namespace varnu {

namespace {

// These two sizes fix how many bytes cross the user boundary: the serial calls fill or read a
// plain byte array and hand it to the driver cast to its record type, so the sizes must cover what
// the driver touches.
constexpr size_t SERIAL_ICOUNTER_SIZE = 80;
constexpr size_t SERIAL_INFO_SIZE = 60;
constexpr size_t SERIAL_INFO_FLAGS_OFFSET = 16;
constexpr u32 SERIAL_DEPRECATED_FLAGS = 0x8700;
// Modem lines a caller may switch. tty_tiocmset masks both its set and its clear word with this,
// so other bits in the caller's value are dropped without an error.
constexpr unsigned TIOCM_CHANGEABLE = TIOCM_DTR | TIOCM_RTS | TIOCM_OUT1 | TIOCM_OUT2 | TIOCM_LOOP;

}  // namespace

const char* tty_name(const tty_struct* tty)
{
    if (!tty)
        return "NULL tty";
    return tty->name;
}

const char* tty_driver_name(const tty_struct* tty)
{
    if (!tty || !tty->driver)
        return "";
    return tty->driver->driver_name ? tty->driver->driver_name : "";
}

// Returns 1 when the pointer or the magic is bad, and each caller picks its own answer: tty_read
// gives EIO, tty_poll gives 0. A null inode is allowed and prints as 0:0.
int tty_paranoia_check(const tty_struct* tty, const inode* inode, const char* routine)
{
    unsigned ma = inode ? imajor(inode) : 0;
    unsigned mi = inode ? iminor(inode) : 0;
    if (!tty) {
        pr_warn("(%d:%d): %s: NULL tty\n", int(ma), int(mi), routine);
        return 1;
    }
    // release_one_tty stores 0 here and free_tty_struct stores TTY_MAGIC_FREED, so a record
    // already in teardown fails this test.
    if (tty->magic != TTY_MAGIC) {
        pr_warn("(%d:%d): %s: bad magic number\n", int(ma), int(mi), routine);
        return 1;
    }
    return 0;
}

// ---- the private record of every open file ----

tty_struct* file_tty(filp* file)
{
    // The tty is null in two states: before tty_alloc_file has run or after tty_free_file, when
    // there is no record, and between tty_alloc_file and tty_add_file, when the zeroed record has
    // no tty yet.
    auto* priv = static_cast<tty_file_private*>(file->private_data);
    return priv ? priv->tty : nullptr;
}

// Split from tty_add_file so that the step that can fail comes before an open takes locks or
// raises a count. Once this has succeeded, attaching the file cannot fail.
int tty_alloc_file(filp* file)
{
    auto* priv = static_cast<tty_file_private*>(kzalloc(sizeof(tty_file_private), GFP_KERNEL));
    if (!priv)
        return -ENOMEM;
    list_init(&priv->list);
    file->private_data = priv;
    return 0;
}

// Needs a record from tty_alloc_file, which it uses without a null check. The tty and file fields
// are filled in before the record is linked, so a walker holding files_lock finds them set.
void tty_add_file(tty_struct* tty, filp* file)
{
    auto* priv = static_cast<tty_file_private*>(file->private_data);
    priv->tty = tty;
    priv->file = file;
    spin_lock_guard g(&tty->files_lock);
    list_push_front(&priv->list, &tty->tty_files);
}

// Frees the record without unlinking it. That suits an open that failed before tty_add_file; a
// record already on a tty's list has to go through tty_del_file.
void tty_free_file(filp* file)
{
    kfree(file->private_data);
    file->private_data = nullptr;
}

namespace {

void tty_del_file(filp* file)
{
    auto* priv = static_cast<tty_file_private*>(file->private_data);
    tty_struct* tty = priv->tty;
    {
        // Unlinking comes before the free and under files_lock, so a walk of tty_files cannot step
        // onto freed memory.
        spin_lock_guard g(&tty->files_lock);
        list_unlink_init(&priv->list);
    }
    tty_free_file(file);
}

}  // namespace

// Compares tty->count with the holders that can be found. It returns 0 when they agree, else the
// number found; it warns but leaves the count as it is.
int tty_check_count(tty_struct* tty, const char* routine)
{
    int count = 0;
    int kopen_count = 0;
    {
        spin_lock_guard g(&tty->files_lock);
        for ([[maybe_unused]] tty_file_private* p : list_entries(&tty->tty_files, &tty_file_private::list))
            count++;
    }
    // An open master holds one count on its slave without a file on the slave's list; tty_release
    // drops that count when the master closes. A slave with two open files and an open master
    // should therefore stand at 3.
    if (tty->driver->type == TTY_DRV_TYPE_PTY && tty->driver->subtype == PTY_SUBTYPE_SLAVE &&
        tty->link && tty->link->count)
        count++;
    // tty_kopen creates a tty with a count but no file, so the port's mark stands in for the
    // missing list entry.
    if (tty->port && tty_port_kopened(tty->port))
        kopen_count++;
    if (tty->count != count + kopen_count) {
        pr_warn("%s %s: %s: tty->count(%d) != (#fd's(%d) + #kopen's(%d))\n", tty_driver_name(tty),
                tty_name(tty), routine, tty->count, count, kopen_count);
        return count + kopen_count;
    }
    return 0;
}

// ---- creation and lifetime ----

tty_struct* tty_kref_get(tty_struct* tty)
{
    if (tty)
        atomic_inc(&tty->kref.refcount);
    return tty;
}

namespace {

int tty_match_devt(device* dev, const void* data)
{
    return dev->devt == *static_cast<const dev_t*>(data);
}

// Gives null while tty_class is not set up, so tty->dev may be null for the whole life of a tty. A
// device that was found is put in free_tty_struct.
device* tty_get_device(tty_struct* tty)
{
    if (!tty_class)
        return nullptr;
    dev_t devt = tty_devnum(tty);
    return class_find_device(tty_class, nullptr, &devt, tty_match_devt);
}

// Last step of the normal release, and also the whole undo for a tty whose install failed. It
// touches neither the driver reference nor the module reference; the callers deal with those.
void free_tty_struct(tty_struct* tty)
{
    tty_ldisc_deinit(tty);
    if (tty->dev)
        put_device(tty->dev);
    kfree(tty->write_buf);
    tty->magic = TTY_MAGIC_FREED;
    kfree(tty);
}

// Runs from the workqueue once the last reference is gone. It gives back what the tty held: the
// driver reference, the module reference, the two pid references, and last the record itself.
void release_one_tty(work_item* work)
{
    tty_struct* tty = container_of(work, &tty_struct::hangup_work);
    tty_driver* driver = tty->driver;
    // Read before the driver is put, because that put may free the driver and the module reference
    // still has to be returned afterwards.
    module* owner = driver->owner;
    if (tty->ops->cleanup)
        tty->ops->cleanup(tty);
    tty->magic = 0;
    tty_driver_kref_put(driver);
    module_put(owner);
    {
        spin_lock_guard g(&tty->files_lock);
        list_unlink_init(&tty->tty_files);
    }
    pid* pgrp;
    pid* session;
    {
        // The pointers are detached under ctrl_lock, the lock under which __tty_fasync takes a
        // reference to pgrp, and the references are dropped once the lock is released.
        spin_lock_irqsave_guard g(&tty->ctrl_lock);
        pgrp = tty->pgrp;
        session = tty->session;
        tty->pgrp = nullptr;
        tty->session = nullptr;
    }
    put_pid(pgrp);
    put_pid(session);
    free_tty_struct(tty);
}

}  // namespace

void tty_kref_put(tty_struct* tty)
{
    // Null is accepted, so tty_release_one can put tty->link without asking whether the tty is
    // half of a pair.
    if (!tty || !atomic_dec_and_test(&tty->kref.refcount))
        return;
    // The last reference may go in atomic context (a port's receive path): the release
    // sleeps, so it runs from the system workqueue.
    INIT_WORK(&tty->hangup_work, release_one_tty);
    // This reuses the work item that served do_tty_hangup. The item must be idle by now, which is
    // why the release paths call tty_flush_works before they drop their references.
    schedule_work(&tty->hangup_work);
}

// Builds a tty with one reference and a count of 0, known to nobody yet. No driver or module
// reference is taken here: tty_init_dev gets the module's and the install step the driver's.
// Returns null if the allocation or the discipline setup fails.
tty_struct* tty_alloc_struct(tty_driver* driver, int idx)
{
    auto* tty = static_cast<tty_struct*>(kzalloc(sizeof(tty_struct), GFP_KERNEL));
    if (!tty)
        return nullptr;
    atomic_set(&tty->kref.refcount, 1);
    tty->magic = TTY_MAGIC;
    ldisc_sem_init(&tty->ldisc_sem);
    mutex_init(&tty->atomic_write_lock);
    mutex_init(&tty->legacy_mutex);
    mutex_init(&tty->throttle_mutex);
    init_rwsem(&tty->termios_rwsem);
    mutex_init(&tty->winsize_mutex);
    init_waitqueue_head(&tty->write_wait);
    init_waitqueue_head(&tty->read_wait);
    INIT_WORK(&tty->hangup_work, do_tty_hangup);
    INIT_WORK(&tty->SAK_work, tty_sak_work);
    list_init(&tty->tty_files);
    spin_lock_init(&tty->ctrl_lock);
    spin_lock_init(&tty->flow_lock);
    spin_lock_init(&tty->files_lock);
    tty->driver = driver;
    tty->ops = driver->ops;
    tty->index = idx;
    tty_line_name(driver, idx, tty->name);
    if (tty_ldisc_init(tty)) {
        // A plain kfree is enough: the device has not been looked up, no write buffer exists and
        // the discipline setup did not succeed.
        kfree(tty);
        return nullptr;
    }
    tty->dev = tty_get_device(tty);
    return tty;
}

// Makes the tty count as opened once and puts it in the driver's table, where
// tty_driver_lookup_tty finds it. The driver reference taken here is the one release_one_tty
// drops.
int tty_standard_install(tty_driver* driver, tty_struct* tty)
{
    tty_init_termios(tty);
    tty_driver_kref_get(driver);
    tty->count++;
    driver->ttys[tty->index] = tty;
    return 0;
}

namespace {

// A driver's own install hook replaces the standard one completely, so it has to do the same
// bookkeeping. A negative answer makes tty_init_dev free the tty at once, so a failing hook must
// leave no pointer to it behind.
int tty_driver_install_tty(tty_driver* driver, tty_struct* tty)
{
    if (driver->ops->install)
        return driver->ops->install(driver, tty);
    return tty_standard_install(driver, tty);
}

void tty_driver_remove_tty(tty_driver* driver, tty_struct* tty)
{
    if (driver->ops->remove)
        driver->ops->remove(driver, tty);
    else if (driver->ttys)
        driver->ttys[tty->index] = nullptr;
}

// Caller holds tty_table_mutex; the tty comes back with a reference, or none, or an error.
tty_struct* tty_driver_lookup_tty(tty_driver* driver, filp* file, int idx)
{
    tty_struct* tty;
    if (driver->ops->lookup) {
        // A kernel-internal open has no file to hand the lookup.
        if (!file)
            return static_cast<tty_struct*>(ERR_PTR(-EIO));
        tty = driver->ops->lookup(driver, file, idx);
    } else {
        // The cast folds two range checks into one: an index of -1 becomes the largest unsigned
        // value and is refused together with indexes past the end.
        if (unsigned(idx) >= driver->num)
            return static_cast<tty_struct*>(ERR_PTR(-EINVAL));
        tty = driver->ttys[idx];
    }
    // The reference is taken while the table mutex still keeps the entry in place, so the caller
    // may drop the mutex and then wait for the tty lock.
    if (!IS_ERR_OR_NULL(tty))
        tty_kref_get(tty);
    return tty;
}

// Shared by the warnings of tty_init_dev: at most 10 messages in 5 seconds, so a program that
// keeps retrying a failing open does not flood the log.
ratelimit_state tty_warn_rs = ratelimit_state_of(5 * int(HZ), 10);

}  // namespace

// Keeps the line's settings in the driver's per-index slot, which outlives the tty. The slot is
// allocated on the first release and overwritten on later ones. If that allocation fails the
// settings are lost, but the release goes on.
void tty_save_termios(tty_struct* tty)
{
    tty_driver* driver = tty->driver;
    if ((driver->flags & TTY_DRV_RESET_TERMIOS) || !driver->termios)
        return;
    int idx = tty->index;
    ktermios* tp = driver->termios[idx];
    if (!tp) {
        tp = static_cast<ktermios*>(kmalloc(sizeof(ktermios), GFP_KERNEL));
        if (!tp)
            return;
        driver->termios[idx] = tp;
    }
    *tp = tty->termios;
}

// Takes a tty out of service; the caller holds tty_table_mutex. The driver's shutdown and the
// saving of termios come first, while the tty is still in the table. The caller must not use the
// tty afterwards, since the puts at the end may be the last.
void tty_release_one(tty_struct* tty, int idx)
{
    if (tty->index != idx)
        pr_warn("%s %s: release of index %d on a tty of index %d\n", tty_driver_name(tty),
                tty_name(tty), idx, tty->index);
    if (!mutex_is_locked(&tty_table_mutex))
        pr_warn("%s %s: released without tty_table_mutex\n", tty_driver_name(tty), tty_name(tty));
    if (tty->ops->shutdown)
        tty->ops->shutdown(tty);
    tty_save_termios(tty);
    tty_driver_remove_tty(tty->driver, tty);
    // The ports are cut off from the pair before their work is cancelled. A feed pass that starts
    // late then finds no tty in itty.
    if (tty->port)
        tty->port->itty = nullptr;
    if (tty->link && tty->link->port)
        tty->link->port->itty = nullptr;
    // The cancel waits for a running feed pass to end, so the references below are dropped with no
    // pass of either port still in progress.
    if (tty->port)
        tty_buffer_cancel_work(tty->port);
    if (tty->link && tty->link->port)
        tty_buffer_cancel_work(tty->link->port);
    tty_kref_put(tty->link);
    tty_kref_put(tty);
}

namespace {

// Waits for hang-up and SAK work of both halves of a pair. The work items lie inside the tty
// records, so the records must not go while one is queued or running.
void tty_flush_works(tty_struct* tty)
{
    flush_work(&tty->SAK_work);
    flush_work(&tty->hangup_work);
    if (tty->link) {
        flush_work(&tty->link->SAK_work);
        flush_work(&tty->link->hangup_work);
    }
}

}  // namespace

// Final release after the last close. Called without the tty lock, because tty_table_mutex ranks
// above it. Closing the disciplines and waiting for work come before the mutex is taken, so other
// opens are not held up by them.
void tty_release_struct(tty_struct* tty, int idx)
{
    tty_ldisc_release(tty);
    tty_flush_works(tty);
    mutex_guard g(&tty_table_mutex);
    tty_release_one(tty, idx);
}

// First open of a line. The caller holds tty_table_mutex, and on success the tty comes back locked
// with a count of 1 from the standard install. The module reference taken first stays with the tty
// until release_one_tty. A failure comes back as an error pointer, with the lock dropped and the
// references given up.
tty_struct* tty_init_dev(tty_driver* driver, int idx)
{
    if (!try_module_get(driver->owner))
        return static_cast<tty_struct*>(ERR_PTR(-ENODEV));
    tty_struct* tty = tty_alloc_struct(driver, idx);
    if (!tty) {
        module_put(driver->owner);
        return static_cast<tty_struct*>(ERR_PTR(-ENOMEM));
    }
    // Locked before the install puts it in the table: an opener that finds the entry later waits
    // on this lock until the first open has finished.
    tty_lock(tty);
    int retval = tty_driver_install_tty(driver, tty);
    // Nothing else knows the tty yet, so it is freed directly and the module reference is returned
    // by hand. Failures further down must undo the install too and go through tty_release_one.
    if (retval < 0) {
        tty_unlock(tty);
        free_tty_struct(tty);
        module_put(driver->owner);
        return static_cast<tty_struct*>(ERR_PTR(retval));
    }
    // A port set by the install hook wins; otherwise the driver's array of ports supplies the one
    // for this index.
    if (!tty->port && driver->ports)
        tty->port = driver->ports[idx];
    if (!tty->port) {
        if (__ratelimit(&tty_warn_rs))
            pr_warn("%s: %s driver does not set tty->port. This will crash the kernel later. Fix the driver!\n",
                    "tty_init_dev", driver->name);
        // Everything after this point works through the port; a tty without one is
        // refused here rather than left to fault later.
        retval = -EINVAL;
        goto err_release_lock;
    }
    retval = tty_ldisc_lock(tty, TTY_LDISC_LOCK_TICKS);
    if (retval)
        goto err_release_lock;
    // The port points back at the tty before the discipline is opened, so the link already exists
    // when opening it lets input through. The error path clears it again in tty_release_one.
    tty->port->itty = tty;
    retval = tty_ldisc_setup(tty, tty->link);
    tty_ldisc_unlock(tty);
    if (retval) {
        if (__ratelimit(&tty_warn_rs))
            pr_info("%s %s: ldisc open failed (%d), clearing slot %d\n", tty_driver_name(tty),
                    tty_name(tty), retval, idx);
        goto err_release_lock;
    }
    return tty;

err_release_lock:
    tty_unlock(tty);
    // No discipline of the pair is open here (a failed setup closes what it opened): they
    // are put without a close. The caller holds tty_table_mutex, so the rest of
    // tty_release_struct is done by hand.
    tty_ldisc_deinit(tty);
    if (tty->link)
        tty_ldisc_deinit(tty->link);
    tty_flush_works(tty);
    tty_release_one(tty, idx);
    return static_cast<tty_struct*>(ERR_PTR(retval));
}

// Opens a line for use inside the kernel, without a file. The tty comes back locked, as
// tty_init_dev leaves it, and marked on its port, so that tty_open_by_driver refuses user opens
// with EBUSY until tty_kclose. The driver reference from the lookup is dropped on success and
// failure alike, since the tty holds its own.
tty_struct* tty_kopen(dev_t device)
{
    mutex_guard g(&tty_table_mutex);
    if (device == CONSOLE_DEVNUM)
        return static_cast<tty_struct*>(ERR_PTR(-ENODEV));
    int index = -1;
    tty_driver* driver = tty_find_driver(device, &index);
    if (!driver)
        return static_cast<tty_struct*>(ERR_PTR(-ENODEV));
    tty_struct* tty = tty_driver_lookup_tty(driver, nullptr, index);
    if (IS_ERR(tty)) {
        tty_driver_kref_put(driver);
        return tty;
    }
    if (tty) {
        // Already open from user space: the kernel does not share a line.
        tty_kref_put(tty);
        tty = static_cast<tty_struct*>(ERR_PTR(-EBUSY));
    } else {
        tty = tty_init_dev(driver, index);
        if (!IS_ERR(tty))
            tty_port_set_kopened(tty->port, true);
    }
    tty_driver_kref_put(driver);
    return tty;
}

// Ends a tty_kopen in the same order as tty_release_struct. The port's mark is cleared under the
// table mutex together with the removal of the tty, so no open sees one without the other.
void tty_kclose(tty_struct* tty)
{
    tty_ldisc_release(tty);
    tty_flush_works(tty);
    mutex_guard g(&tty_table_mutex);
    tty_port_set_kopened(tty->port, false);
    tty_release_one(tty, tty->index);
}

// ---- open ----

namespace {

// A reopen of a line that is already open.
int tty_reopen(tty_struct* tty)
{
    tty_driver* driver = tty->driver;
    // A pty master has one opener for its whole life, so a second open is refused, whatever its
    // count.
    if (driver->type == TTY_DRV_TYPE_PTY && driver->subtype == PTY_SUBTYPE_MASTER)
        return -EIO;
    // The last close has already run and the record is about to leave the table. tty_open takes
    // EAGAIN as a request to yield and look the line up again.
    if (!tty->count)
        return -EAGAIN;
    if (tty_flag(tty, TTYF_EXCLUSIVE) && !capable(CAP_SYS_ADMIN))
        return -EBUSY;
    int retval = 0;
    tty_ldisc* ld = tty_ldisc_ref_wait(tty);
    if (ld) {
        tty_ldisc_deref(ld);
    } else {
        // Hung up: the line gets its discipline back from termios.
        retval = tty_ldisc_lock(tty, TTY_LDISC_LOCK_TICKS);
        if (retval)
            return retval;
        // Looked at again under the discipline lock, because the state seen by the reference
        // attempt above may have changed before the lock was obtained.
        if (!tty->ldisc)
            retval = tty_ldisc_reinit(tty, tty->termios.c_line);
        tty_ldisc_unlock(tty);
    }
    // Counted only once nothing more can fail, so the callers undo a failed reopen just by
    // unlocking.
    if (!retval)
        tty->count++;
    return retval;
}

// /dev/tty: the caller's controlling terminal, locked, or none for any other node.
tty_struct* tty_open_current_tty(dev_t device, filp* file)
{
    // Null means "not this node" and sends tty_open on to the driver lookup; an error pointer ends
    // the attempt.
    if (device != TTY_DEVNUM)
        return nullptr;
    tty_struct* tty = get_current_tty();
    if (!tty)
        return static_cast<tty_struct*>(ERR_PTR(-ENXIO));
    // Set for the duration of the driver's open, so that opening /dev/tty does not wait for
    // carrier. tty_open puts the caller's flags back.
    file->f_flags |= O_NONBLOCK;
    tty_lock(tty);
    // The reference from get_current_tty was needed until the lock was held; from here the lock
    // keeps the tty alive.
    tty_kref_put(tty);
    int retval = tty_reopen(tty);
    if (retval < 0) {
        tty_unlock(tty);
        return static_cast<tty_struct*>(ERR_PTR(retval));
    }
    return tty;
}

// Caller holds tty_table_mutex; the driver comes back with a reference.
tty_driver* tty_lookup_driver(dev_t device, filp* file, int* index)
{
    if (device == CONSOLE_DEVNUM) {
        tty_driver* console_driver = console_tty_driver_lookup(index);
        if (!console_driver)
            return static_cast<tty_driver*>(ERR_PTR(-ENODEV));
        // The console's driver open must not wait for carrier; the caller's flags come
        // back after the open.
        file->f_flags |= O_NONBLOCK;
        return tty_driver_kref_get(console_driver);
    }
    tty_driver* driver = tty_find_driver(device, index);
    if (!driver)
        return static_cast<tty_driver*>(ERR_PTR(-ENODEV));
    return driver;
}

// Finds or creates the tty behind a device number and returns it locked, or an error pointer. A
// first open runs under tty_table_mutex to the end, so two openers cannot both create the line. A
// reopen drops the mutex first, so one busy tty does not stall opens of other lines.
tty_struct* tty_open_by_driver(dev_t device, filp* file)
{
    int index = -1;
    mutex_lock(&tty_table_mutex);
    tty_driver* driver = tty_lookup_driver(device, file, &index);
    if (IS_ERR(driver)) {
        mutex_unlock(&tty_table_mutex);
        return static_cast<tty_struct*>(static_cast<void*>(driver));
    }
    tty_struct* tty = tty_driver_lookup_tty(driver, file, index);
    if (IS_ERR(tty)) {
        mutex_unlock(&tty_table_mutex);
    } else if (tty) {
        if (tty_port_kopened(tty->port)) {
            tty_kref_put(tty);
            mutex_unlock(&tty_table_mutex);
            tty = static_cast<tty_struct*>(ERR_PTR(-EBUSY));
        } else {
            mutex_unlock(&tty_table_mutex);
            // The last close may finish while this waits. The lookup's reference keeps the record
            // valid, and tty_reopen then sees a count of 0 and answers EAGAIN.
            int retval = tty_lock_interruptible(tty);
            tty_kref_put(tty);  // the lookup's reference; the lock holds its own
            if (retval) {
                tty = static_cast<tty_struct*>(ERR_PTR(-ERESTARTSYS));
            } else {
                retval = tty_reopen(tty);
                if (retval < 0) {
                    tty_unlock(tty);
                    tty = static_cast<tty_struct*>(ERR_PTR(retval));
                }
            }
        }
    } else {
        tty = tty_init_dev(driver, index);
        mutex_unlock(&tty_table_mutex);
    }
    tty_driver_kref_put(driver);
    return tty;
}

}  // namespace

// Open of a terminal node. Each turn of the loop starts with a new private record and the caller's
// own flags. It goes round again for a line in the middle of its release (EAGAIN) or a driver open
// that asks to be restarted, and a pending signal ends the retries.
int tty_open(inode* inode, filp* file)
{
    dev_t device = inode->i_rdev;
    unsigned saved_flags = file->f_flags;
    nonseekable_open(inode, file);

    for (;;) {
        int retval = tty_alloc_file(file);
        if (retval)
            return -ENOMEM;
        tty_struct* tty = tty_open_current_tty(device, file);
        if (!tty)
            tty = tty_open_by_driver(device, file);
        if (IS_ERR(tty)) {
            tty_free_file(file);
            retval = int(PTR_ERR(tty));
            // The lookup may have added O_NONBLOCK. It must be gone before the next turn or the
            // return, or the file would stay non-blocking without the caller having asked.
            file->f_flags = saved_flags;
            if (retval != -EAGAIN || signal_pending(current))
                return retval;
            schedule();
            continue;
        }

        // Linked before the count check: the count was raised by the install or the reopen, and
        // the file that accounts for it has to be on the list.
        tty_add_file(tty, file);
        tty_check_count(tty, "tty_open");
        retval = tty->ops->open ? tty->ops->open(tty, file) : -ENODEV;
        file->f_flags = saved_flags;
        if (retval) {
            // tty_release takes the tty lock itself. It serves as the undo here: it drops the
            // count, frees the private record and, for a sole opener, releases the tty.
            tty_unlock(tty);
            tty_release(inode, file);
            if (retval != -ERESTARTSYS || signal_pending(current))
                return retval;
            schedule();
            // A hang-up during the driver's open switched the file away; it starts again
            // as a terminal file.
            if (tty_hung_up_p(file))
                file->f_op = &tty_fops;
            continue;
        }
        tty_clear_flag(tty, TTYF_HUPPED);
        // Three opens do not try to make the tty a controlling terminal: one with O_NOCTTY, one
        // through the console node, and one of a pty master. The flags tested are the caller's,
        // restored above.
        bool noctty = (file->f_flags & O_NOCTTY) || device == CONSOLE_DEVNUM || tty_is_pty_master(tty);
        if (!noctty)
            tty_open_set_controlling(file, tty);
        tty_unlock(tty);
        return 0;
    }
}

// ---- release ----

namespace {

// A release of a file whose tty does not sit where its driver says ends silently.
int tty_release_checks(tty_struct* tty, int idx)
{
    tty_driver* driver = tty->driver;
    if (idx < 0 || unsigned(idx) >= driver->num)
        return -1;
    // For these drivers the table comparisons below are skipped; the range check on the index is
    // the only one made.
    if (driver->flags & TTY_DRV_DEVPTS_MEM)
        return 0;
    if (tty != driver->ttys[idx])
        return -1;
    // A master must also find its slave at the same index of the partner driver, and the two must
    // point at each other, because the release goes on to change the slave's count.
    if (tty_is_pty_master(tty)) {
        tty_struct* o_tty = tty->link;
        if (!o_tty || !driver->other || o_tty != driver->other->ttys[idx])
            return -1;
        if (o_tty->link != tty)
            return -1;
    }
    return 0;
}

// Wakes the sleepers of a tty that is closing for the last time; whether any were found.
bool tty_wake_last_sleepers(tty_struct* tty)
{
    bool woke = false;
    // A count of 1 is the reference now being closed. With a higher count other files are still
    // open, and their sleepers may go on sleeping.
    if (tty->count <= 1) {
        if (waitqueue_active(&tty->read_wait)) {
            wake_up_poll(&tty->read_wait, EPOLLIN);
            woke = true;
        }
        if (waitqueue_active(&tty->write_wait)) {
            wake_up_poll(&tty->write_wait, EPOLLOUT);
            woke = true;
        }
    }
    return woke;
}

}  // namespace

// Close of one open file, with 0 as the result in every case. The driver's close comes first, then
// the sleepers are driven out, then the counts fall and the file is detached. The tty itself goes
// when neither half of a pair is in use, and that happens after the locks are dropped.
int tty_release(inode* inode, filp* file)
{
    tty_struct* tty = file_tty(file);
    if (tty_paranoia_check(tty, inode, "tty_release"))
        return 0;

    tty_lock(tty);
    tty_check_count(tty, "tty_release");
    // Takes the file off the SIGIO list while its private record still exists. The inner function
    // is used because tty_fasync would take the tty lock again.
    __tty_fasync(-1, file, 0);

    int idx = tty->index;
    // Set for a master only: closing it also gives up the count it holds on its slave. A slave's
    // close deals with the slave alone.
    tty_struct* o_tty = tty_is_pty_master(tty) ? tty->link : nullptr;
    if (tty_release_checks(tty, idx)) {
        tty_unlock(tty);
        return 0;
    }
    if (tty->ops->close)
        tty->ops->close(tty, file);
    if (o_tty)
        tty_lock_peer(o_tty);

    // Readers and writers still asleep on a closing tty must leave before the record can go.
    long timeout = 0;
    bool once = true;
    // Wakes sleepers and looks again until both queues are empty. The pauses grow as 0, 1, 3, 7,
    // 15 ticks and so on, up to 120 seconds' worth; after that the wait has no time limit. The tty
    // locks stay held throughout, so a sleeper must be able to leave without them.
    for (;;) {
        bool woke = tty_wake_last_sleepers(tty);
        if (o_tty && o_tty->count <= 1)
            woke |= tty_wake_last_sleepers(o_tty);
        if (!woke)
            break;
        if (once) {
            once = false;
            pr_warn("%s %s: read/write wait queue active!\n", tty_driver_name(tty), tty_name(tty));
        }
        schedule_timeout_killable(timeout);
        if (timeout < long(120 * HZ))
            timeout = 2 * timeout + 1;
        else
            timeout = MAX_SCHEDULE_TIMEOUT;
    }

    // A negative count is reported and set back to 0, so that the tests for zero below still work
    // and the release can go on.
    if (o_tty && --o_tty->count < 0) {
        pr_warn("%s %s: bad slave count (%d)\n", tty_driver_name(o_tty), tty_name(o_tty), o_tty->count);
        o_tty->count = 0;
    }
    if (--tty->count < 0) {
        pr_warn("%s %s: bad tty->count (%d)\n", tty_driver_name(tty), tty_name(tty), tty->count);
        tty->count = 0;
    }
    tty_del_file(file);

    if (!tty->count) {
        // The tty is no longer open, so it must stop being the controlling terminal of its
        // session. When a master goes, the slave's session is cleared too, even if slave files
        // remain open.
        tty_session_clear(tty->session);
        if (o_tty)
            tty_session_clear(o_tty->session);
    }
    // Decided under the locks and acted on after them. If a master closes while one slave file is
    // open, the slave's count falls from 2 to 1 and nothing is released; that file's own close
    // then brings it to 0 and releases the pair. With no slave file open, the master's close takes
    // both counts to 0 at once.
    bool final = !tty->count && !(o_tty && o_tty->count);
    if (o_tty)
        tty_unlock_peer(o_tty);
    tty_unlock(tty);
    if (final)
        tty_release_struct(tty, idx);
    return 0;
}

// ---- read, write, poll ----

namespace {

// Access and modification times move in 8-second steps: a busy terminal would otherwise
// dirty its inode on every byte.
void tty_update_time(timespec64* time)
{
    s64 sec = ktime_get_real_seconds();
    // Compares the two times with the low three bits ignored. With 1000 stored, 1007 differs in
    // those bits alone and changes nothing, while 1008 starts a new step and is stored. The steps
    // are aligned, so a stored 1007 also moves at 1008. A clock set back by a step or more is
    // stored as well.
    if ((sec ^ time->tv_sec) & ~s64(7))
        time->tv_sec = sec;
}

}  // namespace

// The discipline reference is held across the read, which may sleep, so the discipline cannot be
// replaced underneath it. A line without a discipline reads as end of file, where tty_write
// returns EIO.
ssize_t tty_read(filp* file, char __user* buf, size_t count, s64* pos)
{
    inode* in = file->f_inode;
    tty_struct* tty = file_tty(file);
    if (tty_paranoia_check(tty, in, "tty_read"))
        return -EIO;
    if (tty_io_error(tty))
        return -EIO;
    tty_ldisc* ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return 0;  // hung up
    ssize_t i = ld->ops->read ? ld->ops->read(tty, file, reinterpret_cast<unsigned char __user*>(buf), count)
                              : -EIO;
    tty_ldisc_deref(ld);
    if (i > 0 && in)
        tty_update_time(&in->i_atime);
    return i;
}

// Serialises writers on one tty and guards write_buf and write_cnt. Without waiting, a busy lock
// gives EAGAIN; a wait cut short by a signal gives ERESTARTSYS.
int tty_write_lock(tty_struct* tty, bool ndelay)
{
    if (!mutex_trylock(&tty->atomic_write_lock)) {
        if (ndelay)
            return -EAGAIN;
        if (mutex_lock_interruptible(&tty->atomic_write_lock))
            return -ERESTARTSYS;
    }
    return 0;
}

void tty_write_unlock(tty_struct* tty)
{
    mutex_unlock(&tty->atomic_write_lock);
    // Woken after the unlock, so that a writer or poller that looks at once can find the lock
    // free.
    wake_up_interruptible_poll(&tty->write_wait, EPOLLOUT);
}

namespace {

// Moves the user's data through tty->write_buf in chunks, under the write lock for the whole call
// so that two writers do not mix. The result is the number of bytes the discipline took; an error
// is returned only if it took none.
ssize_t do_tty_write(tty_ldisc* ld, tty_struct* tty, filp* file, const char __user* buf, size_t count)
{
    ssize_t ret = tty_write_lock(tty, file->f_flags & O_NONBLOCK);
    if (ret < 0)
        return ret;

    size_t chunk = tty_flag(tty, TTYF_NO_WRITE_SPLIT) ? TTY_WRITE_CHUNK_NOSPLIT : TTY_WRITE_CHUNK;
    if (count < chunk)
        chunk = count;
    // The buffer stays with the tty between writes and is replaced only when too small. The new
    // one is allocated before the old is freed, so a failed allocation leaves buffer and size
    // matching.
    if (size_t(tty->write_cnt) < chunk) {
        size_t size = chunk < size_t(TTY_WRITE_BUF_MIN) ? size_t(TTY_WRITE_BUF_MIN) : chunk;
        auto* buf_chunk = static_cast<u8*>(kmalloc(size, GFP_KERNEL));
        if (!buf_chunk) {
            tty_write_unlock(tty);
            return -ENOMEM;
        }
        kfree(tty->write_buf);
        tty->write_cnt = int(size);
        tty->write_buf = buf_chunk;
    }

    size_t written = 0;
    for (;;) {
        size_t size = count < chunk ? count : chunk;
        // The result is preset for the step that may fail next: EFAULT for the copy here,
        // ERESTARTSYS for the signal check below.
        ret = -EFAULT;
        if (user_copy_in(tty->write_buf, buf, size))
            break;
        ret = ld->ops->write(tty, file, tty->write_buf, size);
        if (ret <= 0)
            break;
        // A discipline never takes more than it was given; a larger answer is treated as
        // the whole chunk so that the position cannot run past the caller's buffer.
        size_t taken = size_t(ret) > size ? size : size_t(ret);
        written += taken;
        buf += taken;
        count -= taken;
        if (!count)
            break;
        ret = -ERESTARTSYS;
        if (signal_pending(current))
            break;
        cond_resched();
    }
    // Progress outweighs the reason for stopping. If the chunk were 2048, a write of 5000 bytes
    // whose third copy faults would return 4096, and the fault would show up on the caller's next
    // write.
    if (written) {
        if (file->f_inode)
            tty_update_time(&file->f_inode->i_mtime);
        ret = ssize_t(written);
    }
    tty_write_unlock(tty);
    return ret;
}

}  // namespace

ssize_t tty_write(filp* file, const char __user* buf, size_t count, s64* pos)
{
    tty_struct* tty = file_tty(file);
    if (tty_paranoia_check(tty, file->f_inode, "tty_write"))
        return -EIO;
    if (!tty->ops->write || tty_io_error(tty))
        return -EIO;
    if (!tty->ops->write_room)
        pr_err("%s %s: missing write_room method\n", tty_driver_name(tty), tty_name(tty));
    tty_ldisc* ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return -EIO;
    ssize_t ret = ld->ops->write ? do_tty_write(ld, tty, file, buf, count) : -EIO;
    tty_ldisc_deref(ld);
    return ret;
}

// Guards tty_redirect, which owns a reference to its file while set.
spinlock redirect_lock;
filp* tty_redirect;

// Write operation of the console node. The file reference is taken under the lock, so a TIOCCONS
// that ends the redirection cannot free the file during the write; the write itself runs outside
// the spinlock because it may sleep.
ssize_t tty_redirected_write(filp* file, const char __user* buf, size_t count, s64* pos)
{
    filp* p = nullptr;
    {
        spin_lock_guard g(&redirect_lock);
        if (tty_redirect)
            p = get_file(tty_redirect);
    }
    if (p) {
        ssize_t res = write_file_checked(p, buf, count, &p->f_pos);
        fput(p);
        return res;
    }
    return tty_write(file, buf, count, pos);
}

namespace {

// A hung-up terminal reports ready for everything, so that pollers wake up and learn the state
// from their next read or write.
constexpr u32 HUNG_UP_POLL_MASK = EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP | EPOLLRDNORM | EPOLLWRNORM;

}  // namespace

unsigned tty_poll(filp* file, poll_table* wait)
{
    tty_struct* tty = file_tty(file);
    if (tty_paranoia_check(tty, file->f_inode, "tty_poll"))
        return 0;
    tty_ldisc* ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return HUNG_UP_POLL_MASK;
    unsigned ret = ld->ops->poll ? ld->ops->poll(tty, file, wait) : 0;
    tty_ldisc_deref(ld);
    return ret;
}

// ---- fasync ----

int __tty_fasync(int fd, filp* file, int on)
{
    tty_struct* tty = file_tty(file);
    if (tty_paranoia_check(tty, file->f_inode, "tty_fasync"))
        return 0;
    // A positive answer means the file was newly added or removed. Zero means nothing changed, and
    // then the owner chosen earlier is left alone.
    int retval = fasync_helper(fd, file, on, &tty->fasync);
    if (retval <= 0)
        return retval;
    if (on) {
        pid* owner;
        s32 type;
        {
            // pgrp can be replaced or dropped at another time, so the reference is taken under the
            // lock. The signals go to the foreground group if there is one, else to the calling
            // process.
            spin_lock_irqsave_guard g(&tty->ctrl_lock);
            if (tty->pgrp) {
                owner = get_pid(tty->pgrp);
                type = OWNER_GROUP;
            } else {
                owner = get_task_pid(current, PIDTYPE_TGID);
                type = OWNER_PROCESS;
            }
        }
        __f_setown(file, owner, type, 0);
        put_pid(owner);
    }
    return 0;
}

// The locked form for user calls. Once a hang-up has switched the file's operations the tty is
// left alone and the answer is ENOTTY.
int tty_fasync(int fd, filp* file, int on)
{
    tty_struct* tty = file_tty(file);
    if (tty_paranoia_check(tty, file->f_inode, "tty_fasync"))
        return 0;
    int retval = -ENOTTY;
    tty_lock(tty);
    if (!tty_hung_up_p(file))
        retval = __tty_fasync(fd, file, on);
    tty_unlock(tty);
    return retval;
}

namespace {

void tty_show_fdinfo(seq_file* m, filp* file)
{
    tty_struct* tty = file_tty(file);
    if (tty && tty->ops && tty->ops->show_fdinfo)
        tty->ops->show_fdinfo(tty, m);
}

// ---- ioctl ----

int tiocsti(tty_struct* tty, char __user* p)
{
    // Injected characters look like typed input, so without CAP_SYS_ADMIN they may go only to the
    // caller's own controlling terminal.
    if (current->signal->tty != tty && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    unsigned char ch;
    if (user_copy_in(&ch, p, 1))
        return -EFAULT;
    tty_ldisc* ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return -EIO;
    char mbz = 0;
    // Keeps the flip-buffer feed out of the discipline while the character goes in. The lock makes
    // a running pass stop at its next step, and the unlock restarts the feed if data is left over.
    tty_buffer_lock_exclusive(tty->port);
    if (ld->ops->receive_buf)
        ld->ops->receive_buf(tty, &ch, &mbz, 1);
    tty_buffer_unlock_exclusive(tty->port);
    tty_ldisc_deref(ld);
    return 0;
}

int tiocgwinsz(tty_struct* tty, void __user* arg)
{
    mutex_guard g(&tty->winsize_mutex);
    return user_copy_out(arg, &tty->winsize, sizeof(tty->winsize)) ? -EFAULT : 0;
}

int tiocswinsz(tty_struct* tty, void __user* arg)
{
    winsize_record ws;
    if (user_copy_in(&ws, arg, sizeof(ws)))
        return -EFAULT;
    if (tty->ops->resize)
        return tty->ops->resize(tty, &ws);
    return tty_do_resize(tty, &ws);
}

// Issued on the console node, it ends the redirection; on another terminal, it makes that terminal
// the target. A target already set is not replaced: the call gets EBUSY until the redirection is
// ended.
int tioccons(filp* file)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (file->f_op->write == tty_redirected_write) {
        filp* f;
        {
            spin_lock_guard g(&redirect_lock);
            f = tty_redirect;
            tty_redirect = nullptr;
        }
        // The reference is dropped outside the spinlock, since the last fput of a file may lead to
        // its release, which can sleep.
        if (f)
            fput(f);
        return 0;
    }
    spin_lock_guard g(&redirect_lock);
    if (tty_redirect)
        return -EBUSY;
    tty_redirect = get_file(file);
    return 0;
}

int put_user_int(void __user* p, int v)
{
    return user_copy_out(p, &v, sizeof(v)) ? -EFAULT : 0;
}

int tiocgetd(tty_struct* tty, void __user* p)
{
    tty_ldisc* ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return -EIO;
    int ret = put_user_int(p, ld->ops->num);
    tty_ldisc_deref(ld);
    return ret;
}

int tiocsetd(tty_struct* tty, void __user* p)
{
    int disc;
    if (user_copy_in(&disc, p, sizeof(disc)))
        return -EFAULT;
    return tty_set_ldisc(tty, disc);
}

// The user encoding of a device number: minor bits 0-7 low, the major above them, the rest
// of the minor on top.
u32 new_encode_dev(dev_t dev)
{
    unsigned major = MAJOR(dev);
    unsigned minor = MINOR(dev);
    // Major 0x88 with minor 0x123 gives 0x23, 0x8800 and 0x100000, together 0x108823. For minors
    // below 256 the last part is 0.
    return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}

int tty_tiocmget(tty_struct* tty, void __user* p)
{
    if (!tty->ops->tiocmget)
        return -ENOTTY;
    int retval = tty->ops->tiocmget(tty);
    if (retval >= 0)
        retval = put_user_int(p, retval);
    return retval;
}

// Turns three commands into one pair of masks for the driver. TIOCMSET with just TIOCM_RTS yields
// set = RTS and clear = DTR, OUT1, OUT2 and LOOP; the other two commands fill one mask and leave
// the other 0.
int tty_tiocmset(tty_struct* tty, unsigned cmd, void __user* p)
{
    if (!tty->ops->tiocmset)
        return -ENOTTY;
    unsigned val;
    if (user_copy_in(&val, p, sizeof(val)))
        return -EFAULT;
    unsigned set = 0;
    unsigned clear = 0;
    switch (cmd) {
    case TIOCMBIS:
        set = val;
        break;
    case TIOCMBIC:
        clear = val;
        break;
    case TIOCMSET:
        set = val;
        clear = ~val;
        break;
    }
    set &= TIOCM_CHANGEABLE;
    clear &= TIOCM_CHANGEABLE;
    return tty->ops->tiocmset(tty, set, clear);
}

int tty_tiocgicount(tty_struct* tty, void __user* arg)
{
    // Zeroed first, because the whole array is copied out: bytes the driver does not fill must not
    // carry old stack contents to the user. tty_tiocgserial does the same.
    alignas(8) u8 icount[SERIAL_ICOUNTER_SIZE] = {};
    if (!tty->ops->get_icount)
        return -EINVAL;
    int retval = tty->ops->get_icount(tty, reinterpret_cast<serial_icounter*>(icount));
    if (retval)
        return retval;
    return user_copy_out(arg, icount, sizeof(icount)) ? -EFAULT : 0;
}

ratelimit_state deprecated_flags_rs = ratelimit_state_of(5 * int(HZ), 10);

int tty_tiocsserial(tty_struct* tty, void __user* arg)
{
    alignas(8) u8 ss[SERIAL_INFO_SIZE];
    if (user_copy_in(ss, arg, sizeof(ss)))
        return -EFAULT;
    u32 flags;
    memcpy(&flags, ss + SERIAL_INFO_FLAGS_OFFSET, sizeof(flags));
    // These flags cause a rate-limited warning and nothing more; the record goes on to the driver
    // unchanged.
    if ((flags & SERIAL_DEPRECATED_FLAGS) && __ratelimit(&deprecated_flags_rs))
        pr_warn("%s: '%s' is using deprecated serial flags (with no effect): %.8x\n",
                "tty_tiocsserial", current->comm, flags & SERIAL_DEPRECATED_FLAGS);
    if (!tty->ops->set_serial)
        return -ENOTTY;
    return tty->ops->set_serial(tty, reinterpret_cast<serial_info*>(ss));
}

int tty_tiocgserial(tty_struct* tty, void __user* arg)
{
    alignas(8) u8 ss[SERIAL_INFO_SIZE] = {};
    if (!tty->ops->get_serial)
        return -ENOTTY;
    int err = tty->ops->get_serial(tty, reinterpret_cast<serial_info*>(ss));
    if (err)
        return err;
    return user_copy_out(arg, ss, sizeof(ss)) ? -EFAULT : 0;
}

long hung_up_tty_ioctl(filp* file, unsigned cmd, unsigned long arg)
{
    return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
}

}  // namespace

// A command passes along a chain until someone takes it: the cases here, then job control, then
// the driver, then the line discipline. ENOIOCTLCMD means "not mine, ask the next" and is turned
// into ENOTTY if the discipline says it too.
long tty_ioctl(filp* file, unsigned cmd, unsigned long arg)
{
    tty_struct* tty = file_tty(file);
    void __user* p = reinterpret_cast<void __user*>(arg);
    if (tty_paranoia_check(tty, file->f_inode, "tty_ioctl"))
        return -EINVAL;
    // Window size and device number are handled on real_tty, which can differ from the tty the
    // file was opened on; TIOCCONS is refused when it does.
    tty_struct* real_tty = tty_pair_get_tty(tty);

    // Breaks and discipline changes are output-side operations: a background job may not do
    // them, and they wait for what is queued before them.
    switch (cmd) {
    case TIOCSETD:
    case TIOCSBRK:
    case TIOCCBRK:
    case TCSBRK:
    case TCSBRKP: {
        int retval = tty_check_change(tty);
        if (retval)
            return retval;
        // Ending a break skips the drain. The others wait for queued output first, and a signal
        // during that wait ends the call with EINTR before anything is changed.
        if (cmd != TIOCCBRK) {
            tty_wait_until_sent(tty, 0);
            if (signal_pending(current))
                return -EINTR;
        }
        break;
    }
    }

    switch (cmd) {
    case TIOCSTI:
        return tiocsti(tty, static_cast<char __user*>(p));
    case TIOCGWINSZ:
        return tiocgwinsz(real_tty, p);
    case TIOCSWINSZ:
        return tiocswinsz(real_tty, p);
    case TIOCCONS:
        return real_tty != tty ? -EINVAL : tioccons(file);
    case TIOCEXCL:
        tty_set_flag(tty, TTYF_EXCLUSIVE);
        return 0;
    case TIOCNXCL:
        tty_clear_flag(tty, TTYF_EXCLUSIVE);
        return 0;
    case TIOCGEXCL:
        return put_user_int(p, tty_flag(tty, TTYF_EXCLUSIVE) ? 1 : 0);
    case TIOCGETD:
        return tiocgetd(tty, p);
    case TIOCSETD:
        return tiocsetd(tty, p);
    case TIOCVHANGUP:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        tty_vhangup(tty);
        return 0;
    case TIOCGDEV: {
        u32 ret = new_encode_dev(tty_devnum(real_tty));
        return user_copy_out(p, &ret, sizeof(ret)) ? -EFAULT : 0;
    }
    case TIOCSBRK:
        return tty->ops->break_ctl ? tty->ops->break_ctl(tty, -1) : 0;
    case TIOCCBRK:
        return tty->ops->break_ctl ? tty->ops->break_ctl(tty, 0) : 0;
    case TCSBRK:
        // A non-zero argument asks for the old "drain only" form: the drain is done above.
        return arg ? 0 : tty_send_break(tty, 250);
    case TCSBRKP:
        // An argument of 5 becomes a duration of 500; 0 gives the same 250 as TCSBRK.
        return tty_send_break(tty, arg ? unsigned(arg * 100) : 250);
    case TIOCMGET:
        return tty_tiocmget(tty, p);
    case TIOCMSET:
    case TIOCMBIC:
    case TIOCMBIS:
        return tty_tiocmset(tty, cmd, p);
    case TIOCGICOUNT:
        return tty_tiocgicount(tty, p);
    case TIOCSSERIAL:
        return tty_tiocsserial(tty, p);
    case TIOCGSERIAL:
        return tty_tiocgserial(tty, p);
    case TIOCGPTPEER:
        return ptm_open_peer(file, tty, int(arg));
    case TCFLSH:
        // Drops what waits in the flip buffers, then leaves the switch instead of returning, so
        // the driver and the discipline see the command and can flush their own queues.
        if (arg == TCIFLUSH || arg == TCIOFLUSH)
            tty_buffer_flush(tty, nullptr);
        break;
    default: {
        long retval = tty_job_control_ioctl(tty, real_tty, file, cmd, arg);
        if (retval != -ENOIOCTLCMD)
            return retval;
    }
    }

    if (tty->ops->ioctl) {
        long retval = tty->ops->ioctl(tty, cmd, arg);
        if (retval != -ENOIOCTLCMD)
            return retval;
    }
    tty_ldisc* ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return hung_up_tty_ioctl(file, cmd, arg);
    long retval = -EINVAL;
    if (ld->ops->ioctl) {
        retval = ld->ops->ioctl(tty, file, cmd, arg);
        if (retval == -ENOIOCTLCMD)
            retval = -ENOTTY;
    }
    tty_ldisc_deref(ld);
    return retval;
}

// ---- the operation tables ----

namespace {

ssize_t hung_up_tty_read(filp* file, char __user* buf, size_t count, s64* pos)
{
    return 0;
}

ssize_t hung_up_tty_write(filp* file, const char __user* buf, size_t count, s64* pos)
{
    return -EIO;
}

unsigned hung_up_tty_poll(filp* file, poll_table* wait)
{
    return HUNG_UP_POLL_MASK;
}

int hung_up_tty_fasync(int fd, filp* file, int on)
{
    return -ENOTTY;
}

}  // namespace

// Compat calls share tty_ioctl, so 32-bit callers run through the same cases.
const file_operations tty_fops = {
    .llseek = no_llseek,
    .read = tty_read,
    .write = tty_write,
    .poll = tty_poll,
    .unlocked_ioctl = tty_ioctl,
    .compat_ioctl = tty_ioctl,
    .open = tty_open,
    .release = tty_release,
    .fasync = tty_fasync,
    .show_fdinfo = tty_show_fdinfo,
};

// Differs from tty_fops in its write, which follows the redirection, and in having no fdinfo hook.
// tioccons recognises the console node by that write function.
const file_operations console_fops = {
    .llseek = no_llseek,
    .read = tty_read,
    .write = tty_redirected_write,
    .poll = tty_poll,
    .unlocked_ioctl = tty_ioctl,
    .compat_ioctl = tty_ioctl,
    .open = tty_open,
    .release = tty_release,
    .fasync = tty_fasync,
};

// Put on a file by a hang-up. Reads give end of file and writes EIO without touching the tty, but
// release is still tty_release, because the file keeps its place in the tty's list and count until
// it is closed.
const file_operations hung_up_tty_fops = {
    .llseek = no_llseek,
    .read = hung_up_tty_read,
    .write = hung_up_tty_write,
    .poll = hung_up_tty_poll,
    .unlocked_ioctl = hung_up_tty_ioctl,
    .compat_ioctl = hung_up_tty_ioctl,
    .release = tty_release,
    .fasync = hung_up_tty_fasync,
};

// The operations table itself is the mark of a hung-up file. tty_open relies on this when it puts
// tty_fops back before trying again.
bool tty_hung_up_p(const filp* file)
{
    return file && file->f_op == &hung_up_tty_fops;
}

}  // namespace varnu
