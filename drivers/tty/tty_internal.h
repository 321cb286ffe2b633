// What the tty core's files share among themselves and nothing else needs.
#pragma once

#include <varnu/tty.h>

namespace varnu {

struct inode;

// Message prefixes of the core: "<driver name> <tty name>: ".
const char* tty_driver_name(const tty_struct* tty);

// 1 (after the warning) when the file's tty is missing or not a live record.
int tty_paranoia_check(const tty_struct* tty, const inode* inode, const char* routine);

// The peer a pty master file stands for; any other tty itself.
inline tty_struct* tty_pair_get_tty(tty_struct* tty)
{
    if (tty->driver->type == TTY_DRV_TYPE_PTY && tty->driver->subtype == PTY_SUBTYPE_MASTER)
        return tty->link;
    return tty;
}

inline bool tty_is_pty_master(const tty_struct* tty)
{
    return tty->driver->type == TTY_DRV_TYPE_PTY && tty->driver->subtype == PTY_SUBTYPE_MASTER;
}

// atomic_write_lock: -EAGAIN for a non-blocking caller that finds it taken, -ERESTARTSYS when
// a signal ends the wait. The unlock wakes writers.
[[nodiscard]] int tty_write_lock(tty_struct* tty, bool ndelay);
void tty_write_unlock(tty_struct* tty);

// The hang-up, with exit_session set for a session leader's exit.
void tty_hangup_common(tty_struct* tty, bool exit_session);
void do_tty_hangup(work_item* work);
void tty_sak_work(work_item* work);

// Final release of one tty (and its pty peer) with tty_table_mutex held.
void tty_release_one(tty_struct* tty, int idx);

ssize_t tty_read(filp* file, char __user* buf, size_t count, s64* pos);
ssize_t tty_write(filp* file, const char __user* buf, size_t count, s64* pos);
ssize_t tty_redirected_write(filp* file, const char __user* buf, size_t count, s64* pos);
unsigned tty_poll(filp* file, poll_table* wait);
int tty_fasync(int fd, filp* file, int on);
int __tty_fasync(int fd, filp* file, int on);  // caller holds the tty lock

// The console redirect's lock.
extern spinlock redirect_lock;

}  // namespace varnu
