// Pseudo-terminals: pairs of terminals whose drivers hand every byte written on one side to
// the receive path of the other.
//
// Two families: legacy pairs on fixed nodes (masters "pty" on major 2, slaves "ttyp" on major 3,
// "pty.legacy_count" of each), and Unix98 pairs made by opening /dev/ptmx, whose slaves are
// nodes of a devpts instance. A pair is two tty_struct records linked both ways, each with its
// own port; a side's write lands in the peer port's flip buffers, whose 8192-byte limit is the
// pipe's capacity.
//
// Packet mode: the master may read a status byte before the data; ctrl_status of the slave
// (the side whose state changed) collects the events, under its ctrl_lock.
#include <uapi/varnu/ioctls.h>
#include <uapi/varnu/signal.h>
#include <uapi/varnu/termbits.h>
#include <varnu/bug.h>
#include <varnu/cdev.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/device.h>
#include <varnu/devpts_fs.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/init.h>
#include <varnu/moduleparam.h>
#include <varnu/mount.h>
#include <varnu/mutex.h>
#include <varnu/panic.h>
#include <varnu/pid.h>
#include <varnu/poll.h>
#include <varnu/seq_file.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>
#include <varnu/termios.h>
#include <varnu/tty.h>
#include <varnu/tty_flip.h>
#include <varnu/tty_jobctrl.h>
#include <varnu/tty_ldisc.h>
#include <varnu/tty_port.h>
#include <varnu/uaccess.h>

#include "pty.h"

namespace varnu {

int pty_legacy_count = 256;
component_param(pty, legacy_count, pty_legacy_count, int, 0);

namespace {

constexpr unsigned PTY_MASTER_MAJOR = 2;
constexpr unsigned PTY_SLAVE_MAJOR = 3;
constexpr unsigned UNIX98_PTY_MASTER_MAJOR = 128;
constexpr unsigned NR_UNIX98_PTY_MAX = 1u << 20;
constexpr int PTY_BUFFER_LIMIT = 8192;

tty_driver* pty_driver;
tty_driver* pty_slave_driver;
tty_driver* ptm_driver;
tty_driver* pts_driver;

file_operations ptmx_fops;
cdev ptmx_cdev;

bool is_master(const tty_struct* tty) { return tty->driver->subtype == PTY_SUBTYPE_MASTER; }

// ---- the operations every pty shares ----

int pty_open(tty_struct* tty, filp* file)
{
    if (!tty || !tty->link)
        return -ENODEV;
    // A slave is usable only while its master is open exactly once and has unlocked it.
    if (tty_flag(tty, TTYF_OTHER_CLOSED) || tty_flag(tty->link, TTYF_PTY_LOCK) ||
        (tty->driver->subtype == PTY_SUBTYPE_SLAVE && tty->link->count != 1)) {
        tty_set_flag(tty, TTYF_IO_ERROR);
        return -EIO;
    }
    tty_clear_flag(tty, TTYF_IO_ERROR);
    tty_clear_flag(tty->link, TTYF_OTHER_CLOSED);
    // Reading never throttles a pty: every unthrottle request reaches pty_unthrottle.
    tty_set_flag(tty, TTYF_THROTTLED);
    return 0;
}

void pty_close(tty_struct* tty, filp* file)
{
    BUG_ON(!tty);
    if (is_master(tty)) {
        WARN_ON(tty->count > 1);
    } else {
        // Only the last slave file counts (the master's open holds one more).
        if (tty_io_error(tty) || tty->count > 2)
            return;
    }
    tty_set_flag(tty, TTYF_IO_ERROR);
    wake_up_interruptible(&tty->read_wait);
    wake_up_interruptible(&tty->write_wait);
    {
        spin_lock_irqsave_guard g(&tty->ctrl_lock);
        tty->packet = false;
    }
    tty_struct* peer = tty->link;
    if (!peer)
        return;
    tty_set_flag(peer, TTYF_OTHER_CLOSED);
    wake_up_interruptible(&peer->read_wait);
    wake_up_interruptible(&peer->write_wait);
    if (is_master(tty)) {
        tty_set_flag(tty, TTYF_OTHER_CLOSED);
        if (tty->driver == ptm_driver) {
            mutex_guard g(&devpts_lock);
            if (peer->driver_data) {
                devpts_remove_pty_node(static_cast<dentry*>(peer->driver_data));
                peer->driver_data = nullptr;
            }
        }
        tty_vhangup(peer);
    }
}

void pty_cleanup(tty_struct* tty) { tty_port_put(tty->port); }

int pty_write(tty_struct* tty, const u8* buf, int count)
{
    tty_struct* to = tty->link;
    if (tty->stopped || count <= 0 || !to)
        return 0;
    int taken;
    {
        spin_lock_irqsave_guard g(&to->port->lock);
        taken = tty_insert_flip_string_fixed_flag(to->port, buf, TTY_NORMAL, size_t(count));
    }
    if (taken)
        tty_flip_buffer_push(to->port);
    return taken;
}

unsigned pty_write_room(tty_struct* tty)
{
    if (tty->stopped || !tty->link)
        return 0;
    return tty_buffer_space_avail(tty->link->port);
}

unsigned pty_chars_in_buffer(tty_struct* tty) { return 0; }

void pty_unthrottle(tty_struct* tty)
{
    tty_wakeup(tty->link);
    tty_set_flag(tty, TTYF_THROTTLED);
}

void pty_flush_buffer(tty_struct* tty)
{
    tty_struct* to = tty->link;
    if (!to)
        return;
    tty_buffer_flush(to, nullptr);
    if (to->packet) {
        {
            spin_lock_irqsave_guard g(&tty->ctrl_lock);
            tty->ctrl_status |= TIOCPKT_FLUSHWRITE;
        }
        wake_up_interruptible(&to->read_wait);
    }
}

bool software_flow(tcflag_word iflag, const cc_byte* cc)
{
    return (iflag & IXON) && cc[VSTOP] == 0x13 && cc[VSTART] == 0x11;
}

void pty_set_termios(tty_struct* tty, const ktermios* old)
{
    tty_struct* peer = tty->link;
    if (peer && peer->packet && old) {
        bool extproc = (old->c_lflag & EXTPROC) || (tty->termios.c_lflag & EXTPROC);
        bool old_flow = software_flow(old->c_iflag, old->c_cc);
        bool new_flow = software_flow(tty->termios.c_iflag, tty->termios.c_cc);
        if (extproc || old_flow != new_flow) {
            {
                spin_lock_irqsave_guard g(&tty->ctrl_lock);
                if (extproc)
                    tty->ctrl_status |= TIOCPKT_IOCTL;
                if (old_flow != new_flow) {
                    tty->ctrl_status &= u8(~(TIOCPKT_NOSTOP | TIOCPKT_DOSTOP));
                    tty->ctrl_status |= new_flow ? TIOCPKT_DOSTOP : TIOCPKT_NOSTOP;
                }
            }
            wake_up_interruptible(&peer->read_wait);
        }
    }
    // A pty has no line: its characters are always eight bits without parity.
    tty->termios.c_cflag &= ~(CSIZE | PARENB);
    tty->termios.c_cflag |= CS8 | CREAD;
}

void pty_report_flow(tty_struct* tty, u8 set, u8 clear)
{
    tty_struct* peer = tty->link;
    if (!peer || !peer->packet)
        return;
    {
        spin_lock_irqsave_guard g(&tty->ctrl_lock);
        tty->ctrl_status &= u8(~clear);
        tty->ctrl_status |= set;
    }
    wake_up_interruptible_poll(&peer->read_wait, EPOLLIN);
}

void pty_stop(tty_struct* tty) { pty_report_flow(tty, TIOCPKT_STOP, TIOCPKT_START); }

void pty_start(tty_struct* tty) { pty_report_flow(tty, TIOCPKT_START, TIOCPKT_STOP); }

int pty_resize(tty_struct* tty, winsize_record* ws)
{
    mutex_guard g(&tty->winsize_mutex);
    if (!memcmp(ws, &tty->winsize, sizeof(*ws)))
        return 0;
    pid* pgrp = tty_get_pgrp(tty);
    if (pgrp)
        kill_pgrp(pgrp, SIGWINCH, 1);
    pid* peer_pgrp = tty_get_pgrp(tty->link);
    if (peer_pgrp && peer_pgrp != pgrp)
        kill_pgrp(peer_pgrp, SIGWINCH, 1);
    put_pid(pgrp);
    put_pid(peer_pgrp);
    tty->winsize = *ws;
    tty->link->winsize = *ws;
    return 0;
}

void pty_show_fdinfo(tty_struct* tty, seq_file* m) { seq_printf(m, "tty-index:\t%d\n", tty->index); }

// ---- installing and removing a pair ----

int pty_common_install(tty_driver* driver, tty_struct* tty, bool legacy)
{
    int idx = tty->index;
    // A pair is always made from its master; a slave opened first has nothing to join.
    if (driver->subtype != PTY_SUBTYPE_MASTER)
        return -EIO;
    auto* ports0 = static_cast<tty_port*>(kmalloc(sizeof(tty_port), GFP_KERNEL));
    auto* ports1 = static_cast<tty_port*>(kmalloc(sizeof(tty_port), GFP_KERNEL));
    if (!ports0 || !ports1) {
        kfree(ports0);
        kfree(ports1);
        return -ENOMEM;
    }
    tty_struct* o_tty = tty_alloc_struct(driver->other, idx);
    if (IS_ERR_OR_NULL(o_tty)) {
        kfree(ports0);
        kfree(ports1);
        return -ENOMEM;
    }
    if (legacy) {
        tty_init_termios(tty);
        tty_init_termios(o_tty);
        driver->other->ttys[idx] = o_tty;
        driver->ttys[idx] = tty;
    } else {
        memset(&tty->termios_locked, 0, sizeof(tty->termios_locked));
        tty->termios = driver->init_termios;
        memset(&o_tty->termios_locked, 0, sizeof(o_tty->termios_locked));
        o_tty->termios = driver->other->init_termios;
    }
    tty_driver_kref_get(driver->other);
    tty->link = o_tty;
    o_tty->link = tty;
    tty_port_init(ports0);
    tty_port_init(ports1);
    (void)tty_buffer_set_limit(ports0, PTY_BUFFER_LIMIT);
    (void)tty_buffer_set_limit(ports1, PTY_BUFFER_LIMIT);
    o_tty->port = ports0;
    tty->port = ports1;
    o_tty->port->itty = o_tty;
    tty_driver_kref_get(driver);
    tty->count++;
    o_tty->count++;
    return 0;
}

int pty_install(tty_driver* driver, tty_struct* tty) { return pty_common_install(driver, tty, true); }

int pty_unix98_install(tty_driver* driver, tty_struct* tty)
{
    return pty_common_install(driver, tty, false);
}

void pty_remove(tty_driver* driver, tty_struct* tty)
{
    tty_struct* pair = tty->link;
    driver->ttys[tty->index] = nullptr;
    if (pair)
        pair->driver->ttys[pair->index] = nullptr;
}

void pty_unix98_remove(tty_driver* driver, tty_struct* tty)
{
    // The pair's number and instance reference were recorded on the master by ptmx_open.
    auto* fsi = static_cast<devpts_instance*>(is_master(tty) ? tty->driver_data
                                                             : (tty->link ? tty->link->driver_data
                                                                          : nullptr));
    if (fsi) {
        {
            mutex_guard g(&devpts_lock);
            devpts_free_pty_index(fsi, tty->index);
        }
        devpts_release_instance(fsi);
    }
}

tty_struct* ptm_unix98_lookup(tty_driver* driver, filp* file, int idx)
{
    // Masters are made only through /dev/ptmx.
    return ERR_PTR<tty_struct>(-EIO);
}

tty_struct* pts_unix98_lookup(tty_driver* driver, filp* file, int idx)
{
    mutex_guard g(&devpts_lock);
    auto* tty = static_cast<tty_struct*>(devpts_pty_node_data(file->f_path.dentry));
    return tty ? tty : ERR_PTR<tty_struct>(-EIO);
}

// ---- master ioctls ----

int pty_set_lock(tty_struct* tty, int __user* arg)
{
    int val;
    if (get_user(val, arg))
        return -EFAULT;
    if (val)
        tty_set_flag(tty, TTYF_PTY_LOCK);
    else
        tty_clear_flag(tty, TTYF_PTY_LOCK);
    return 0;
}

int pty_get_lock(tty_struct* tty, int __user* arg)
{
    return put_user(int(tty_flag(tty, TTYF_PTY_LOCK)), arg);
}

int pty_set_pktmode(tty_struct* tty, int __user* arg)
{
    int pktmode;
    if (get_user(pktmode, arg))
        return -EFAULT;
    spin_lock_irqsave_guard g(&tty->ctrl_lock);
    if (pktmode) {
        if (!tty->packet) {
            // Events from before packet mode are not reported.
            tty->link->ctrl_status = 0;
            tty->packet = true;
        }
    } else {
        tty->packet = false;
    }
    return 0;
}

int pty_get_pktmode(tty_struct* tty, int __user* arg) { return put_user(int(tty->packet), arg); }

int pty_signal(tty_struct* tty, int sig)
{
    if (sig != SIGINT && sig != SIGQUIT && sig != SIGTSTP)
        return -EINVAL;
    if (tty->link) {
        pid* pgrp = tty_get_pgrp(tty->link);
        if (pgrp)
            kill_pgrp(pgrp, sig, 1);
        put_pid(pgrp);
    }
    return 0;
}

int pty_common_ioctl(tty_struct* tty, unsigned cmd, unsigned long arg, bool unix98)
{
    auto* p = reinterpret_cast<int __user*>(arg);
    switch (cmd) {
    case TIOCSPTLCK:
        return pty_set_lock(tty, p);
    case TIOCGPTLCK:
        return pty_get_lock(tty, p);
    case TIOCPKT:
        return pty_set_pktmode(tty, p);
    case TIOCGPKT:
        return pty_get_pktmode(tty, p);
    case TIOCSIG:
        return pty_signal(tty, int(arg));
    case TIOCGPTN:
        return unix98 ? put_user(tty->index, p) : -EINVAL;
    }
    return -ENOIOCTLCMD;
}

int pty_legacy_ioctl(tty_struct* tty, unsigned cmd, unsigned long arg)
{
    return pty_common_ioctl(tty, cmd, arg, false);
}

int pty_unix98_ioctl(tty_struct* tty, unsigned cmd, unsigned long arg)
{
    return pty_common_ioctl(tty, cmd, arg, true);
}

const tty_driver_ops pty_legacy_master_ops = {
    .install = pty_install,
    .remove = pty_remove,
    .open = pty_open,
    .close = pty_close,
    .cleanup = pty_cleanup,
    .write = pty_write,
    .write_room = pty_write_room,
    .chars_in_buffer = pty_chars_in_buffer,
    .ioctl = pty_legacy_ioctl,
    .unthrottle = pty_unthrottle,
    .flush_buffer = pty_flush_buffer,
    .resize = pty_resize,
};

const tty_driver_ops pty_legacy_slave_ops = {
    .install = pty_install,
    .remove = pty_remove,
    .open = pty_open,
    .close = pty_close,
    .cleanup = pty_cleanup,
    .write = pty_write,
    .write_room = pty_write_room,
    .chars_in_buffer = pty_chars_in_buffer,
    .set_termios = pty_set_termios,
    .unthrottle = pty_unthrottle,
    .stop = pty_stop,
    .start = pty_start,
    .flush_buffer = pty_flush_buffer,
    .resize = pty_resize,
};

const tty_driver_ops ptm_unix98_ops = {
    .lookup = ptm_unix98_lookup,
    .install = pty_unix98_install,
    .remove = pty_unix98_remove,
    .open = pty_open,
    .close = pty_close,
    .cleanup = pty_cleanup,
    .write = pty_write,
    .write_room = pty_write_room,
    .chars_in_buffer = pty_chars_in_buffer,
    .ioctl = pty_unix98_ioctl,
    .unthrottle = pty_unthrottle,
    .flush_buffer = pty_flush_buffer,
    .resize = pty_resize,
    .show_fdinfo = pty_show_fdinfo,
};

const tty_driver_ops pts_unix98_ops = {
    .lookup = pts_unix98_lookup,
    .install = pty_unix98_install,
    .remove = pty_unix98_remove,
    .open = pty_open,
    .close = pty_close,
    .cleanup = pty_cleanup,
    .write = pty_write,
    .write_room = pty_write_room,
    .chars_in_buffer = pty_chars_in_buffer,
    .set_termios = pty_set_termios,
    .unthrottle = pty_unthrottle,
    .stop = pty_stop,
    .start = pty_start,
    .flush_buffer = pty_flush_buffer,
};

// ---- /dev/ptmx ----

int ptmx_open(inode* inode, filp* file)
{
    (void)nonseekable_open(inode, file);
    // Opening ptmx is not a change anyone watches for.
    file->f_mode |= FM_NONOTIFY;
    int retval = tty_alloc_file(file);
    if (retval)
        return retval;

    devpts_instance* fsi = devpts_acquire_instance(file);
    if (IS_ERR(fsi)) {
        tty_free_file(file);
        return int(PTR_ERR(fsi));
    }
    int index;
    {
        mutex_guard g(&devpts_lock);
        index = devpts_alloc_pty_index(fsi);
    }
    if (index < 0) {
        devpts_release_instance(fsi);
        tty_free_file(file);
        return index;
    }

    tty_struct* tty;
    {
        mutex_guard g(&tty_table_mutex);
        tty = tty_init_dev(ptm_driver, index);
    }
    if (IS_ERR(tty)) {
        // The master never recorded the instance: remove had nothing to give back.
        {
            mutex_guard g(&devpts_lock);
            devpts_free_pty_index(fsi, index);
        }
        devpts_release_instance(fsi);
        tty_free_file(file);
        return int(PTR_ERR(tty));
    }

    // tty_init_dev returned the master locked. The slave stays locked until TIOCSPTLCK 0.
    tty_set_flag(tty, TTYF_PTY_LOCK);
    tty->driver_data = fsi;
    tty_add_file(tty, file);

    dentry* node = devpts_add_pty_node(fsi, index, tty->link);
    if (IS_ERR(node)) {
        retval = int(PTR_ERR(node));
    } else {
        tty->link->driver_data = node;
        retval = ptm_driver->ops->open(tty, file);
    }
    if (retval) {
        tty_unlock(tty);
        // The ordinary release gives the number and the instance back through remove.
        tty_release(inode, file);
        return retval;
    }
    tty_unlock(tty);
    return 0;
}

tty_driver* pty_alloc_driver(unsigned lines, unsigned long flags, const char* failure)
{
    tty_driver* d = tty_alloc_driver(lines, flags);
    if (IS_ERR_OR_NULL(d))
        panic("%s", failure);
    return d;
}

void pty_fill_driver(tty_driver* d, const char* driver_name, const char* name, unsigned major,
                     s16 subtype, tty_driver* other, const tty_driver_ops* ops)
{
    d->driver_name = driver_name;
    d->name = name;
    d->major = int(major);
    d->minor_start = 0;
    d->type = TTY_DRV_TYPE_PTY;
    d->subtype = subtype;
    d->init_termios = tty_std_termios;
    d->init_termios.c_cflag = B38400 | CS8 | CREAD;
    d->init_termios.c_ispeed = 38400;
    d->init_termios.c_ospeed = 38400;
    if (subtype == PTY_SUBTYPE_MASTER) {
        d->init_termios.c_iflag = 0;
        d->init_termios.c_oflag = 0;
        d->init_termios.c_lflag = 0;
    }
    d->other = other;
    tty_set_operations(d, ops);
}

void pty_register(tty_driver* d, const char* failure)
{
    if (tty_register_driver(d))
        panic("%s", failure);
}

void legacy_pty_init()
{
    if (pty_legacy_count <= 0)
        return;
    constexpr unsigned long flags = TTY_DRV_RESET_TERMIOS | TTY_DRV_REAL_RAW | TTY_DRV_DYNAMIC_ALLOC;
    unsigned lines = unsigned(pty_legacy_count);
    pty_driver = pty_alloc_driver(lines, flags, "Couldn't allocate pty driver");
    pty_slave_driver = pty_alloc_driver(lines, flags, "Couldn't allocate pty slave driver");
    pty_fill_driver(pty_driver, "pty_master", "pty", PTY_MASTER_MAJOR, PTY_SUBTYPE_MASTER,
                    pty_slave_driver, &pty_legacy_master_ops);
    pty_fill_driver(pty_slave_driver, "pty_slave", "ttyp", PTY_SLAVE_MAJOR, PTY_SUBTYPE_SLAVE,
                    pty_driver, &pty_legacy_slave_ops);
    pty_register(pty_driver, "Couldn't register pty driver");
    pty_register(pty_slave_driver, "Couldn't register pty slave driver");
}

void unix98_pty_init()
{
    constexpr unsigned long flags = TTY_DRV_RESET_TERMIOS | TTY_DRV_REAL_RAW | TTY_DRV_DYNAMIC_DEV |
                                    TTY_DRV_DEVPTS_MEM | TTY_DRV_DYNAMIC_ALLOC;
    ptm_driver = pty_alloc_driver(NR_UNIX98_PTY_MAX, flags, "Couldn't allocate Unix98 ptm driver");
    pts_driver = pty_alloc_driver(NR_UNIX98_PTY_MAX, flags, "Couldn't allocate Unix98 pts driver");
    pty_fill_driver(ptm_driver, "pty_master", "ptm", UNIX98_PTY_MASTER_MAJOR, PTY_SUBTYPE_MASTER,
                    pts_driver, &ptm_unix98_ops);
    pty_fill_driver(pts_driver, "pty_slave", "pts", UNIX98_PTY_SLAVE_MAJOR, PTY_SUBTYPE_SLAVE,
                    ptm_driver, &pts_unix98_ops);
    pty_register(ptm_driver, "Couldn't register Unix98 ptm driver");
    pty_register(pts_driver, "Couldn't register Unix98 pts driver");

    // /dev/ptmx is a terminal node whose open makes a new pair.
    ptmx_fops = tty_fops;
    ptmx_fops.open = ptmx_open;
    cdev_init(&ptmx_cdev, &ptmx_fops);
    if (cdev_add(&ptmx_cdev, PTMX_DEVNUM, 1) ||
        register_chrdev_region(PTMX_DEVNUM, 1, "/dev/ptmx") < 0)
        panic("Couldn't register /dev/ptmx driver");
    (void)device_create(tty_class, nullptr, PTMX_DEVNUM, nullptr, "ptmx");
}

}  // namespace

int ptm_open_peer(filp* master, tty_struct* tty, int flags)
{
    if (tty->driver != ptm_driver)
        return -EIO;
    int fd = get_unused_fd_flags(unsigned(flags));
    if (fd < 0)
        return fd;
    auto* fsi = static_cast<devpts_instance*>(tty->driver_data);
    mount_public* mnt = devpts_find_mount(master, fsi);
    if (IS_ERR(mnt)) {
        put_unused_fd(unsigned(fd));
        return int(PTR_ERR(mnt));
    }
    dentry* node;
    {
        // The slave's open looks the node up under devpts_lock itself.
        mutex_guard g(&devpts_lock);
        node = dget(static_cast<dentry*>(tty->link->driver_data));
    }
    filp* slave = ERR_PTR<filp>(-EIO);
    if (node) {
        path p = {mnt, node};
        slave = dentry_open(&p, flags, current_cred());
        dput(node);
    }
    mntput(mnt);
    if (IS_ERR(slave)) {
        put_unused_fd(unsigned(fd));
        return int(PTR_ERR(slave));
    }
    fd_install(unsigned(fd), slave);
    return fd;
}

int pty_init()
{
    legacy_pty_init();
    unix98_pty_init();
    return 0;
}
device_initcall(pty_init);

}  // namespace varnu
