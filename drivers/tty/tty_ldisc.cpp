// The line-discipline registry, per-terminal instances, switching between disciplines with a
// fixed fallback order, hang-up and release of the discipline, and the tty lock.
//
// Every user of tty->ldisc holds a read reference on tty->ldisc_sem; the pointer changes
// only with the semaphore held for writing (tty_ldisc_lock), which first sets
// TTYF_LDISC_CHANGING and wakes the terminal's sleepers so that blocked readers and writers
// return and drop their references. The registry table is guarded by its own lock with
// interrupts off, because the flip-buffer work and hang-up may look a discipline up while a
// registration runs.
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/err.h>
#include <varnu/kmod.h>
#include <varnu/module.h>
#include <varnu/mutex.h>
#include <varnu/panic.h>
#include <varnu/poll.h>
#include <varnu/printk.h>
#include <varnu/rwsem.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/termios.h>
#include <varnu/timer.h>
#include <varnu/tty.h>
#include <varnu/tty_flip.h>
#include <varnu/tty_ldisc.h>
#include <varnu/wait.h>

namespace varnu {

namespace {

DEFINE_SPINLOCK(tty_ldiscs_lock);
ldisc_ops* tty_ldisc_table[NR_LDISCS];  // under tty_ldiscs_lock

ldisc_ops* tty_ldisc_get_ops(int disc)
{
    unsigned long flags = spin_lock_irqsave(&tty_ldiscs_lock);
    ldisc_ops* ldops = tty_ldisc_table[disc];
    ldisc_ops* ret;
    if (!ldops) {
        ret = ERR_PTR<ldisc_ops>(-EINVAL);
    } else if (!try_module_get(ldops->owner)) {
        ret = ERR_PTR<ldisc_ops>(-EAGAIN);
    } else {
        ldops->refcount++;
        ret = ldops;
    }
    spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
    return ret;
}

void put_ldops(ldisc_ops* ldops)
{
    unsigned long flags = spin_lock_irqsave(&tty_ldiscs_lock);
    ldops->refcount--;
    module_put(ldops->owner);
    spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
}

void tty_ldisc_set_termios_number(tty_struct* tty, int disc)
{
    {
        rwsem_write_guard g(&tty->termios_rwsem);
        tty->termios.c_line = cc_byte(disc);
    }
    // The new discipline's open sets these up again.
    tty->disc_data = nullptr;
    tty->receive_room = 0;
}

int tty_ldisc_open(tty_struct* tty, tty_ldisc* ld)
{
    WARN_ON(test_and_set_bit(TTYF_LDISC_OPEN, &tty->flags));
    if (ld->ops->open) {
        int ret = ld->ops->open(tty);
        if (ret)
            tty_clear_flag(tty, TTYF_LDISC_OPEN);
        return ret;
    }
    return 0;
}

void tty_ldisc_close(tty_struct* tty, tty_ldisc* ld)
{
    WARN_ON(!tty_flag(tty, TTYF_LDISC_OPEN));
    tty_clear_flag(tty, TTYF_LDISC_OPEN);
    if (ld->ops->close)
        ld->ops->close(tty);
}

// Tries one discipline number as the current one, opened.
int tty_ldisc_try_number(tty_struct* tty, int disc)
{
    if (disc < 0 || disc >= NR_LDISCS)
        return -EINVAL;
    tty_ldisc* disc_ld = tty_ldisc_get(tty, disc);
    if (IS_ERR(disc_ld))
        return int(PTR_ERR(disc_ld));
    tty->ldisc = disc_ld;
    tty_ldisc_set_termios_number(tty, disc);
    int r = tty_ldisc_open(tty, disc_ld);
    if (r < 0) {
        tty_ldisc_put(disc_ld);
        tty->ldisc = nullptr;
    }
    return r;
}

// After a failed open of a new discipline: the old one, else N_TTY, else N_NULL.
void restore(tty_struct* tty, const tty_ldisc* old)
{
    if (tty_ldisc_try_number(tty, old->ops->num) < 0) {
        printk(KERN_WARNING "Falling back ldisc for %s.\n", tty_name(tty));
        if (tty_ldisc_try_number(tty, N_TTY) < 0) {
            int r = tty_ldisc_try_number(tty, N_NULL);
            if (r < 0)
                panic("Couldn't open N_NULL ldisc for %s.", tty_name(tty));
        }
    }
}

void tty_ldisc_kill(tty_struct* tty)
{
    if (!tty->ldisc)
        return;
    tty_ldisc_close(tty, tty->ldisc);
    tty_ldisc_put(tty->ldisc);
    tty->ldisc = nullptr;
}

void ldisc_lock_pair(tty_struct* tty, tty_struct* tty2)
{
    // Address order, so that both sides of a pair lock the same way round.
    if (tty2 && tty > tty2) {
        tty_struct* t = tty;
        tty = tty2;
        tty2 = t;
    }
    (void)ldisc_sem_down_write(&tty->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
    tty_set_flag(tty, TTYF_LDISC_HALTED);
    if (tty2) {
        (void)ldisc_sem_down_write(&tty2->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
        tty_set_flag(tty2, TTYF_LDISC_HALTED);
    }
}

}  // namespace

// ---- the registry ----

int tty_register_ldisc(int disc, ldisc_ops* new_ldisc)
{
    if (disc < N_TTY || disc >= NR_LDISCS)
        return -EINVAL;
    unsigned long flags = spin_lock_irqsave(&tty_ldiscs_lock);
    tty_ldisc_table[disc] = new_ldisc;
    new_ldisc->num = disc;
    new_ldisc->refcount = 0;
    spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
    return 0;
}

int tty_unregister_ldisc(int disc)
{
    if (disc < N_TTY || disc >= NR_LDISCS)
        return -EINVAL;
    int ret = 0;
    unsigned long flags = spin_lock_irqsave(&tty_ldiscs_lock);
    if (!tty_ldisc_table[disc])
        ret = -EINVAL;
    else if (tty_ldisc_table[disc]->refcount)
        ret = -EBUSY;
    else
        tty_ldisc_table[disc] = nullptr;
    spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
    return ret;
}

tty_ldisc* tty_ldisc_get(tty_struct* tty, int disc)
{
    if (disc < N_TTY || disc >= NR_LDISCS)
        return ERR_PTR<tty_ldisc>(-EINVAL);
    ldisc_ops* ldops = tty_ldisc_get_ops(disc);
    if (IS_ERR(ldops)) {
        if (!capable(CAP_SYS_MODULE) && !tty_ldisc_autoload)
            return ERR_PTR<tty_ldisc>(-EPERM);
        (void)request_module("tty-ldisc-%d", disc);
        ldops = tty_ldisc_get_ops(disc);
        if (IS_ERR(ldops))
            return ERR_PTR<tty_ldisc>(PTR_ERR(ldops));
    }
    auto* ld = static_cast<tty_ldisc*>(kmalloc(sizeof(tty_ldisc), GFP_KERNEL | __GFP_NOFAIL));
    ld->ops = ldops;
    ld->tty = tty;
    return ld;
}

void tty_ldisc_put(tty_ldisc* ld)
{
    if (WARN_ON_ONCE(!ld))
        return;
    put_ldops(ld->ops);
    kfree(ld);
}

// ---- references ----

tty_ldisc* tty_ldisc_ref_wait(tty_struct* tty)
{
    (void)ldisc_sem_down_read(&tty->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
    tty_ldisc* ld = tty->ldisc;
    if (!ld)
        ldisc_sem_up_read(&tty->ldisc_sem);
    return ld;
}

tty_ldisc* tty_ldisc_ref(tty_struct* tty)
{
    tty_ldisc* ld = nullptr;
    if (ldisc_sem_down_read_trylock(&tty->ldisc_sem)) {
        ld = tty->ldisc;
        if (!ld)
            ldisc_sem_up_read(&tty->ldisc_sem);
    }
    return ld;
}

void tty_ldisc_deref(tty_ldisc* ld)
{
    ldisc_sem_up_read(&ld->tty->ldisc_sem);
}

void tty_ldisc_flush(tty_struct* tty)
{
    tty_ldisc* ld = tty_ldisc_ref(tty);
    tty_buffer_flush(tty, ld);
    if (ld)
        tty_ldisc_deref(ld);
}

int tty_ldisc_lock(tty_struct* tty, unsigned long timeout)
{
    // Sleepers in N_TTY's read and write see the flag and return, dropping their references.
    tty_set_flag(tty, TTYF_LDISC_CHANGING);
    wake_up_interruptible_all(&tty->read_wait);
    wake_up_interruptible_all(&tty->write_wait);
    if (!ldisc_sem_down_write(&tty->ldisc_sem, long(timeout))) {
        // Nothing changes after all: left set, the flag would turn every later blocking
        // read and write into EAGAIN.
        tty_clear_flag(tty, TTYF_LDISC_CHANGING);
        return -EBUSY;
    }
    tty_set_flag(tty, TTYF_LDISC_HALTED);
    return 0;
}

void tty_ldisc_unlock(tty_struct* tty)
{
    tty_clear_flag(tty, TTYF_LDISC_HALTED);
    // The write lock is still held, so nobody sees HALTED clear and CHANGING set apart.
    tty_clear_flag(tty, TTYF_LDISC_CHANGING);
    ldisc_sem_up_write(&tty->ldisc_sem);
}

// ---- attach, detach, change ----

int tty_ldisc_init(tty_struct* tty)
{
    tty_ldisc* ld = tty_ldisc_get(tty, N_TTY);
    if (IS_ERR(ld))
        return int(PTR_ERR(ld));
    tty->ldisc = ld;
    return 0;
}

void tty_ldisc_deinit(tty_struct* tty)
{
    if (tty->ldisc)
        tty_ldisc_put(tty->ldisc);
    tty->ldisc = nullptr;
}

int tty_ldisc_setup(tty_struct* tty, tty_struct* o_tty)
{
    int retval = tty_ldisc_open(tty, tty->ldisc);
    if (retval)
        return retval;
    if (o_tty) {
        retval = tty_ldisc_open(o_tty, o_tty->ldisc);
        if (retval) {
            tty_ldisc_close(tty, tty->ldisc);
            return retval;
        }
    }
    return 0;
}

int tty_ldisc_reinit(tty_struct* tty, int disc)
{
    if (disc < N_TTY || disc >= NR_LDISCS)
        return -EINVAL;
    tty_ldisc* ld = tty_ldisc_get(tty, disc);
    if (IS_ERR(ld)) {
        BUG_ON(disc == N_TTY);
        return int(PTR_ERR(ld));
    }
    if (tty->ldisc) {
        tty_ldisc_close(tty, tty->ldisc);
        tty_ldisc_put(tty->ldisc);
    }
    tty->ldisc = ld;
    tty_ldisc_set_termios_number(tty, disc);
    int retval = tty_ldisc_open(tty, tty->ldisc);
    if (retval) {
        tty_ldisc_put(tty->ldisc);
        tty->ldisc = nullptr;
    }
    return retval;
}

void tty_ldisc_release(tty_struct* tty)
{
    tty_struct* o_tty = tty->link;
    WARN_ON(o_tty == tty);
    if (o_tty == tty)
        o_tty = nullptr;

    ldisc_lock_pair(tty, o_tty);
    tty_ldisc_kill(tty);
    if (o_tty)
        tty_ldisc_kill(o_tty);
    ldisc_sem_up_write(&tty->ldisc_sem);
    if (o_tty)
        ldisc_sem_up_write(&o_tty->ldisc_sem);
}

void tty_ldisc_hangup(tty_struct* tty, bool reinit)
{
    tty_ldisc* ld = tty_ldisc_ref(tty);
    if (ld) {
        if (ld->ops->flush_buffer)
            ld->ops->flush_buffer(tty);
        tty_driver_flush_buffer(tty);
        if (tty_flag(tty, TTYF_DO_WRITE_WAKEUP) && ld->ops->write_wakeup)
            ld->ops->write_wakeup(tty);
        if (ld->ops->hangup)
            ld->ops->hangup(tty);
        tty_ldisc_deref(ld);
    }

    wake_up_interruptible_poll(&tty->write_wait, EPOLLOUT);
    wake_up_interruptible_poll(&tty->read_wait, EPOLLIN);

    (void)tty_ldisc_lock(tty, MAX_SCHEDULE_TIMEOUT);

    if (tty->driver->flags & TTY_DRV_RESET_TERMIOS) {
        rwsem_write_guard g(&tty->termios_rwsem);
        tty->termios = tty->driver->init_termios;
        tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
        tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
    }

    if (tty->ldisc) {
        if (reinit) {
            if (tty_ldisc_reinit(tty, tty->termios.c_line) < 0 && tty_ldisc_reinit(tty, N_TTY) < 0)
                WARN_ON(tty_ldisc_reinit(tty, N_NULL) < 0);
        } else {
            tty_ldisc_kill(tty);
        }
    }
    tty_ldisc_unlock(tty);
}

int tty_set_ldisc(tty_struct* tty, int disc)
{
    if (disc < N_TTY || disc >= NR_LDISCS)
        return -EINVAL;
    tty_ldisc* new_ldisc = tty_ldisc_get(tty, disc);
    if (IS_ERR(new_ldisc))
        return int(PTR_ERR(new_ldisc));

    tty_lock(tty);
    int retval = tty_ldisc_lock(tty, TTY_LDISC_LOCK_TICKS);
    if (retval)
        goto err;

    if (!tty->ldisc) {
        retval = -EIO;
        goto out;
    }
    // Nothing to do: the new instance is put below.
    if (tty->ldisc->ops->num == disc)
        goto out;
    if (tty_flag(tty, TTYF_HUPPED)) {
        retval = -EIO;
        goto out;
    }

    {
        tty_ldisc* old_ldisc = tty->ldisc;
        tty_ldisc_close(tty, old_ldisc);
        tty->ldisc = new_ldisc;
        tty_ldisc_set_termios_number(tty, disc);
        retval = tty_ldisc_open(tty, new_ldisc);
        if (retval < 0) {
            tty_ldisc_put(new_ldisc);
            restore(tty, old_ldisc);
        }
        if (tty->ldisc->ops->num != old_ldisc->ops->num && tty->ops->set_ldisc) {
            rwsem_read_guard g(&tty->termios_rwsem);
            tty->ops->set_ldisc(tty);
        }
        // The old instance is the one no longer in use.
        new_ldisc = old_ldisc;
    }
out:
    tty_ldisc_unlock(tty);
    // Input that waited in the flip buffers goes to the new discipline.
    if (tty->port)
        (void)tty_buffer_restart_work(tty->port);
err:
    tty_ldisc_put(new_ldisc);
    tty_unlock(tty);
    return retval;
}

// ---- the tty lock ----

void tty_lock(tty_struct* tty)
{
    if (WARN(tty->magic != TTY_MAGIC, "L Bad %p\n", static_cast<void*>(tty)))
        return;
    (void)tty_kref_get(tty);
    mutex_lock(&tty->legacy_mutex);
}

int tty_lock_interruptible(tty_struct* tty)
{
    if (WARN(tty->magic != TTY_MAGIC, "L Bad %p\n", static_cast<void*>(tty)))
        return -EIO;
    (void)tty_kref_get(tty);
    int ret = mutex_lock_interruptible(&tty->legacy_mutex);
    if (ret)
        tty_kref_put(tty);
    return ret;
}

void tty_unlock(tty_struct* tty)
{
    if (WARN(tty->magic != TTY_MAGIC, "U Bad %p\n", static_cast<void*>(tty)))
        return;
    mutex_unlock(&tty->legacy_mutex);
    tty_kref_put(tty);
}

void tty_lock_peer(tty_struct* tty)
{
    if (tty->link != tty)
        tty_lock(tty);
}

void tty_unlock_peer(tty_struct* tty)
{
    if (tty->link != tty)
        tty_unlock(tty);
}

// ---- /proc/tty/ldiscs ----

void tty_ldiscs_seq_show(seq_file* m)
{
    for (int i = 0; i < NR_LDISCS; i++) {
        ldisc_ops* ldops = tty_ldisc_get_ops(i);
        if (IS_ERR(ldops))
            continue;
        seq_printf(m, "%-10s %2d\n", ldops->name ? ldops->name : "???", i);
        put_ldops(ldops);
    }
}

}  // namespace varnu
