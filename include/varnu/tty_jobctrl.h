// Job control and the controlling terminal (drivers/tty/tty_jobctrl.cpp).
//
// A session owns at most one terminal. The terminal side (tty_struct::session and ::pgrp, each
// a counted pid reference) changes with interrupts off; the task side (signal_record::tty, a
// counted terminal reference, and signal_record::tty_old_pgrp) changes under the task's signal
// lock, which on this uniprocessor build is interrupts off as well.
//
// The tty core calls in here at open (tty_open_set_controlling), at read and write (the
// background checks), from its ioctl dispatcher (tty_job_control_ioctl), at hang-up
// (tty_signal_session) and at the final close (tty_session_clear); the exit path calls
// tty_session_leader_detach.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct filp;
struct pid;
struct task_struct;
struct tty_struct;

// The caller's controlling terminal with a terminal reference (drop it with tty_kref_put),
// or none.
[[nodiscard]] tty_struct* get_current_tty();

// The terminal's foreground group with a pid reference (drop it with put_pid), or none.
[[nodiscard]] pid* tty_get_pgrp(tty_struct* tty);

// Background checks, only for the caller's controlling terminal (0 for any other):
// 0 when the caller may go on, -EIO when it must fail, -ERESTARTSYS after the signal was sent
// to the caller's process group.
[[nodiscard]] int tty_check_change_sig(tty_struct* tty, int sig);
// For SIGTTOU (writes with TOSTOP, mode changes).
[[nodiscard]] int tty_check_change(tty_struct* tty);
// For a given signal (N_TTY's read passes SIGTTIN).
[[nodiscard]] int tty_check_change_for(tty_struct* tty, int sig);

// With interrupts off: makes tty the caller's controlling terminal, owned by the caller's
// session with the caller's process group in the foreground.
void tty_set_controlling(tty_struct* tty);

// End of a terminal open: a session leader without a controlling terminal that opened an
// unowned terminal for reading acquires it.
void tty_open_set_controlling(filp* file, tty_struct* tty);

// Clears the task's controlling terminal and drops that reference.
void task_drop_controlling_tty(task_struct* task);

// task_drop_controlling_tty for every task of the session.
void tty_session_clear(pid* session);

// A session leader gives up its terminal. on_exit: called from exit (a non-pty terminal is
// hung up for the whole session); otherwise from TIOCNOTTY.
void tty_disassociate(bool on_exit);

// Called by every exiting task: nothing unless it leads its session.
void tty_session_leader_detach(bool on_exit);

// TIOCNOTTY's work: disassociate if the caller leads its session, then drop its terminal.
void tty_no_controlling();

// Hang-up's signals to the terminal's session. Returns how many terminal references the
// caller must drop (one per task whose controlling terminal was this terminal).
[[nodiscard]] int tty_signal_session(tty_struct* tty, bool exit_session);

// TIOCSCTTY, TIOCNOTTY, TIOCGPGRP, TIOCSPGRP and TIOCGSID; -ENOIOCTLCMD for any other command.
// real_tty is the terminal itself (the slave of a pty master file); tty is the one the file
// was opened on.
[[nodiscard]] long tty_job_control_ioctl(tty_struct* tty, tty_struct* real_tty, filp* file,
                                         unsigned cmd, unsigned long arg);

}  // namespace varnu
