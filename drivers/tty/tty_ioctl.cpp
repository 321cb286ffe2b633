// Terminal modes: the standard termios, applying a new termios, output draining, throttling of
// the driver and the mode ioctls that every terminal answers through its line discipline.
//
// Locking: termios and termios_locked are read under termios_rwsem (read) and changed under it
// (write); the driver's and the discipline's set_termios run with it held for writing, which is
// why the discipline reference taken there must not wait (a discipline change holds ldisc_sem
// and may want termios_rwsem). Throttle decisions are serialised by throttle_mutex.

#include <varnu/termios.h>

#include <uapi/varnu/capability.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/string.h>
#include <varnu/timer.h>
#include <varnu/tty.h>
#include <varnu/tty_jobctrl.h>
#include <varnu/tty_ldisc.h>
#include <varnu/uaccess.h>
#include <varnu/wait.h>

namespace varnu {

// Handles the terminal mode ioctls and the state behind them. Requests enter through
// n_tty_ioctl_helper, which deals with flow control and flushing and passes the rest to
// tty_mode_ioctl, where a pty master is exchanged for its slave. The termios, termio and sgttyb
// setters build a full ktermios and give it to tty_set_termios, which applies the locked bits,
// then the driver, then the line discipline. The special-character setters write straight into the
// tty. The throttle functions pair a flag bit with the driver's hooks, so that a hook runs only
// when the state changes.
const ktermios tty_std_termios = {
    .c_iflag = ICRNL | IXON,
    .c_oflag = OPOST | ONLCR,
    .c_cflag = B38400 | CS8 | CREAD | HUPCL,
    .c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN,
    // ^C ^\ DEL ^U ^D, VMIN 1, VEOL, VTIME, VEOL2, VSWTC off, ^W ^R ^Z ^Q ^S ^V ^U.
    .c_cc = {0x03, 0x1C, 0x7F, 0x15, 0x04, 0x01, 0, 0, 0, 0, 0x17, 0x12, 0x1A, 0x11, 0x13, 0x16,
             0x15, 0, 0},
    .c_line = 0,
    .c_ispeed = 38400,
    .c_ospeed = 38400,
};

namespace {

// Options of tty_set_termios_from_user.
constexpr int TERMIOS_FLUSH = 1;
constexpr int TERMIOS_WAIT = 2;
// The user's record is the short termio with 16-bit flag words, not a full ktermios.
constexpr int TERMIOS_TERMIO = 4;
constexpr int TERMIOS_OLD = 8;

// The c_cflag bits that do not describe the line hardware. tty_termios_copy_hw takes them from the
// new settings, and tty_termios_hw_change ignores them.
constexpr tcflag_word SOFT_CFLAGS = HUPCL | CREAD | CLOCAL;

bool is_pty_master(const tty_struct* tty)
{
    return tty->driver->type == TTY_DRV_TYPE_PTY && tty->driver->subtype == PTY_SUBTYPE_MASTER;
}

// Bits set in termios_locked keep their old value; so do c_line and the control characters
// whose locked counterparts are non-zero. Speeds are not locked.
void unset_locked_termios(tty_struct* tty, const ktermios* old)
{
    ktermios* t = &tty->termios;
    const ktermios* locked = &tty->termios_locked;
    auto keep = [](tcflag_word now, tcflag_word was, tcflag_word mask) {
        // Takes the masked bits from the old value and the others from the new: now 0110, was 0011
        // and mask 0001 give 0111.
        return (now & ~mask) | (was & mask);
    };
    t->c_iflag = keep(t->c_iflag, old->c_iflag, locked->c_iflag);
    t->c_oflag = keep(t->c_oflag, old->c_oflag, locked->c_oflag);
    t->c_cflag = keep(t->c_cflag, old->c_cflag, locked->c_cflag);
    t->c_lflag = keep(t->c_lflag, old->c_lflag, locked->c_lflag);
    if (locked->c_line)
        t->c_line = old->c_line;
    for (int i = 0; i < NCCS; i++)
        if (locked->c_cc[i])
            t->c_cc[i] = old->c_cc[i];
}

// Common path of the TCSETS and TCSETA families; opt says what happens before the new modes apply.
// The order is fixed: job control check, copy from the user, flush, drain, apply. A bad pointer
// therefore fails before any input is discarded.
int tty_set_termios_from_user(tty_struct* tty, void __user* arg, int opt)
{
    int retval = tty_check_change(tty);
    if (retval)
        return retval;

    ktermios tmp;
    {
        // The current settings are the base because a termio record fills only part of them. The
        // lock is dropped before the user copy, which may fault and sleep.
        rwsem_read_guard r(&tty->termios_rwsem);
        tmp = tty->termios;
    }
    if (opt & TERMIOS_TERMIO) {
        // The old record sets the low halves of the flag words only.
        termio_record v;
        if (user_copy_in(&v, arg, sizeof(v)))
            return -EFAULT;
        // With 0x00012500 in force and 0x0100 from the user, the result is 0x00010100: the high
        // half survives.
        tmp.c_iflag = (tmp.c_iflag & 0xFFFF0000u) | v.c_iflag;
        tmp.c_oflag = (tmp.c_oflag & 0xFFFF0000u) | v.c_oflag;
        tmp.c_cflag = (tmp.c_cflag & 0xFFFF0000u) | v.c_cflag;
        tmp.c_lflag = (tmp.c_lflag & 0xFFFF0000u) | v.c_lflag;
        tmp.c_line = v.c_line;
        // Only the first NCC control characters exist in the old record; the rest keep their
        // current values.
        memcpy(tmp.c_cc, v.c_cc, NCC);
    } else if (user_copy_in(&tmp, arg, sizeof(tmp))) {
        return -EFAULT;
    }

    // A Bxxx code is always reflected in the speeds the drivers read.
    tmp.c_ispeed = tty_termios_input_baud_rate(&tmp);
    tmp.c_ospeed = tty_termios_baud_rate(&tmp);

    if (opt & TERMIOS_FLUSH) {
        // Gives null when the discipline cannot be had at once, and the flush is then skipped.
        if (tty_ldisc* ld = tty_ldisc_ref(tty)) {
            if (ld->ops->flush_buffer)
                ld->ops->flush_buffer(tty);
            tty_ldisc_deref(ld);
        }
    }
    if (opt & TERMIOS_WAIT) {
        // A timeout of 0 means no limit. The call returns nothing, so a wait cut short by a signal
        // is noticed only by the signal_pending test, and the new modes are then not applied.
        tty_wait_until_sent(tty, 0);
        if (signal_pending(current))
            return -ERESTARTSYS;
    }
    tty_set_termios(tty, &tmp);
    return 0;
}

int copy_termio_to_user(tty_struct* tty, void __user* arg)
{
    termio_record v;
    // Clears padding as well, so no stale stack bytes reach user space.
    memset(&v, 0, sizeof(v));
    {
        rwsem_read_guard r(&tty->termios_rwsem);
        const ktermios* t = &tty->termios;
        // The casts drop the upper 16 bits, matching the setter that leaves those bits alone.
        v.c_iflag = u16(t->c_iflag);
        v.c_oflag = u16(t->c_oflag);
        v.c_cflag = u16(t->c_cflag);
        v.c_lflag = u16(t->c_lflag);
        v.c_line = t->c_line;
        memcpy(v.c_cc, t->c_cc, NCC);
    }
    return user_copy_out(arg, &v, sizeof(v)) ? -EFAULT : 0;
}

// Serves both the active and the locked record. It takes a snapshot under the lock and copies it
// out afterwards, so a page fault never happens with the semaphore held.
int copy_termios_to_user(const ktermios* src, rw_semaphore* sem, void __user* arg)
{
    ktermios t;
    {
        rwsem_read_guard r(sem);
        t = *src;
    }
    return user_copy_out(arg, &t, sizeof(t)) ? -EFAULT : 0;
}

// Reduces termios modes to the old flag word. Without ICANON the mode is cbreak if signals still
// work and raw if not; CRMOD is reported only when OPOST and ONLCR are both set.
u16 get_sgflags(const ktermios* t)
{
    u16 flags = 0;
    if (!(t->c_lflag & ICANON))
        flags |= (t->c_lflag & ISIG) ? SG_CBREAK : SG_RAW;
    if (t->c_lflag & ECHO)
        flags |= SG_ECHO;
    if ((t->c_oflag & OPOST) && (t->c_oflag & ONLCR))
        flags |= SG_CRMOD;
    return flags;
}

int get_sgttyb(tty_struct* tty, void __user* arg)
{
    sgttyb_record tmp;
    {
        rwsem_read_guard r(&tty->termios_rwsem);
        // Only the low byte of the speed fits: 38400 is 0x9600 and reads back as 0.
        tmp.sg_ispeed = u8(tty->termios.c_ispeed);
        tmp.sg_ospeed = u8(tty->termios.c_ospeed);
        tmp.sg_erase = tty->termios.c_cc[VERASE];
        tmp.sg_kill = tty->termios.c_cc[VKILL];
        tmp.sg_flags = get_sgflags(&tty->termios);
    }
    return user_copy_out(arg, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

// Rebuilds the input, output and local flags from nothing, so modes the old flag word cannot
// express are lost. c_cflag is not touched.
void set_sgflags(ktermios* t, u16 flags)
{
    t->c_iflag = ICRNL | IXON;
    t->c_oflag = 0;
    t->c_lflag = ISIG | ICANON;
    if (flags & SG_CBREAK) {
        t->c_iflag = 0;
        t->c_lflag &= ~ICANON;
    }
    if (flags & SG_ECHO)
        t->c_lflag |= ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    if (flags & SG_CRMOD)
        t->c_oflag |= OPOST | ONLCR;
    // Tested after cbreak and echo so that raw wins: with both SG_CBREAK and SG_RAW set, ISIG is
    // cleared too. Echo bits set above stay.
    if (flags & SG_RAW) {
        t->c_iflag = 0;
        t->c_lflag &= ~(ISIG | ICANON);
    }
    // Without line editing a read should return as soon as one character is there, and with no
    // timer.
    if (!(t->c_lflag & ICANON)) {
        t->c_cc[VMIN] = 1;
        t->c_cc[VTIME] = 0;
    }
}

// Starts from the current settings and replaces only the erase and kill characters and the mode
// flags.
int set_sgttyb(tty_struct* tty, void __user* arg)
{
    int retval = tty_check_change(tty);
    if (retval)
        return retval;
    sgttyb_record tmp;
    if (user_copy_in(&tmp, arg, sizeof(tmp)))
        return -EFAULT;
    ktermios termios;
    {
        rwsem_write_guard w(&tty->termios_rwsem);
        termios = tty->termios;
        termios.c_cc[VERASE] = tmp.sg_erase;
        termios.c_cc[VKILL] = tmp.sg_kill;
        set_sgflags(&termios, tmp.sg_flags);
        // The record's own speeds stand; the byte-sized sgttyb speeds cannot say most of them.
        tty_termios_encode_baud_rate(&termios, termios.c_ispeed, termios.c_ospeed);
    }
    // Called after the guard's scope has ended, because tty_set_termios takes termios_rwsem for
    // writing itself and would deadlock.
    tty_set_termios(tty, &termios);
    return 0;
}

int get_tchars(tty_struct* tty, void __user* arg)
{
    tchars_record tmp;
    {
        rwsem_read_guard r(&tty->termios_rwsem);
        const cc_byte* cc = tty->termios.c_cc;
        tmp.t_intrc = cc[VINTR];
        tmp.t_quitc = cc[VQUIT];
        tmp.t_startc = cc[VSTART];
        tmp.t_stopc = cc[VSTOP];
        tmp.t_eofc = cc[VEOF];
        tmp.t_brkc = cc[VEOL2];
    }
    return user_copy_out(arg, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

int set_tchars(tty_struct* tty, void __user* arg)
{
    tchars_record tmp;
    if (user_copy_in(&tmp, arg, sizeof(tmp)))
        return -EFAULT;
    // The user copy is done before this, so the semaphore is never held across a fault. All six
    // characters change together for readers that take the lock.
    rwsem_write_guard w(&tty->termios_rwsem);
    cc_byte* cc = tty->termios.c_cc;
    cc[VINTR] = tmp.t_intrc;
    cc[VQUIT] = tmp.t_quitc;
    cc[VSTART] = tmp.t_startc;
    cc[VSTOP] = tmp.t_stopc;
    cc[VEOF] = tmp.t_eofc;
    cc[VEOL2] = tmp.t_brkc;
    return 0;
}

int get_ltchars(tty_struct* tty, void __user* arg)
{
    ltchars_record tmp;
    {
        rwsem_read_guard r(&tty->termios_rwsem);
        const cc_byte* cc = tty->termios.c_cc;
        tmp.t_suspc = cc[VSUSP];
        tmp.t_dsuspc = cc[VSUSP];  // there is no separate delayed suspend
        tmp.t_rprntc = cc[VREPRINT];
        // VEOL2 also holds t_brkc of the tchars record, so setting either one changes what the
        // other reports.
        tmp.t_flushc = cc[VEOL2];
        tmp.t_werasc = cc[VWERASE];
        tmp.t_lnextc = cc[VLNEXT];
    }
    return user_copy_out(arg, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

// t_dsuspc is ignored: the suspend character comes from t_suspc alone.
int set_ltchars(tty_struct* tty, void __user* arg)
{
    ltchars_record tmp;
    if (user_copy_in(&tmp, arg, sizeof(tmp)))
        return -EFAULT;
    rwsem_write_guard w(&tty->termios_rwsem);
    cc_byte* cc = tty->termios.c_cc;
    cc[VSUSP] = tmp.t_suspc;
    cc[VREPRINT] = tmp.t_rprntc;
    cc[VEOL2] = tmp.t_flushc;
    cc[VWERASE] = tmp.t_werasc;
    cc[VLNEXT] = tmp.t_lnextc;
    return 0;
}

// Switches CLOCAL and tells the driver, which may put the bit back in tty->termios. The final
// comparison finds that: asking for on and finding CLOCAL clear gives -EINVAL.
int tty_change_softcar(tty_struct* tty, bool on)
{
    tcflag_word bit = on ? CLOCAL : 0;
    rwsem_write_guard w(&tty->termios_rwsem);
    // The driver gets the previous settings so that it can work out what changed.
    ktermios old = tty->termios;
    tty->termios.c_cflag = (tty->termios.c_cflag & ~CLOCAL) | bit;
    if (tty->ops->set_termios)
        tty->ops->set_termios(tty, &old);
    // A driver that cannot do without carrier (or cannot ignore it) says so by its result.
    return (tty->termios.c_cflag & CLOCAL) != bit ? -EINVAL : 0;
}

}  // namespace

// ---- termios records ----

void tty_termios_copy_hw(ktermios* new_termios, const ktermios* old)
{
    // Used when a driver has no set_termios: size, parity and the like stay as they were, since
    // nothing could change them, while HUPCL, CREAD and CLOCAL may still be chosen.
    new_termios->c_cflag = (new_termios->c_cflag & SOFT_CFLAGS) | (old->c_cflag & ~SOFT_CFLAGS);
    new_termios->c_ispeed = old->c_ispeed;
    new_termios->c_ospeed = old->c_ospeed;
}

// Returns 1 if the two records need different hardware settings. A difference in HUPCL alone gives
// 0, CS7 against CS8 gives 1.
int tty_termios_hw_change(const ktermios* a, const ktermios* b)
{
    if (a->c_ispeed != b->c_ispeed || a->c_ospeed != b->c_ospeed)
        return 1;
    return ((a->c_cflag ^ b->c_cflag) & ~SOFT_CFLAGS) ? 1 : 0;
}

// Takes no lock, unlike tty_get_baud_rate. A driver's set_termios can call it as it is, since
// termios_rwsem is already held for writing there.
void tty_encode_baud_rate(tty_struct* tty, speed_word ibaud, speed_word obaud)
{
    tty_termios_encode_baud_rate(&tty->termios, ibaud, obaud);
}

speed_word tty_get_baud_rate(tty_struct* tty)
{
    rwsem_read_guard r(&tty->termios_rwsem);
    return tty_termios_baud_rate(&tty->termios);
}

// Fills a tty's settings from those saved for its line, or from the driver's initial ones if
// nothing is saved, the driver has no table or it asks for a reset each time.
void tty_init_termios(tty_struct* tty)
{
    tty_driver* driver = tty->driver;
    const ktermios* saved = nullptr;
    if (!(driver->flags & TTY_DRV_RESET_TERMIOS) && driver->termios)
        saved = driver->termios[tty->index];
    if (saved) {
        tty->termios = *saved;
        // The discipline always starts as the driver's: a saved c_line is not reopened.
        tty->termios.c_line = driver->init_termios.c_line;
    } else {
        tty->termios = driver->init_termios;
    }
    // Makes the numeric speeds agree with the code in c_cflag, whichever record was copied.
    tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
    tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
}

// The caller must not hold termios_rwsem. new_termios is only read: locked bits and driver changes
// show up in tty->termios, so the values in force may differ from those asked for. The result is 0
// in all cases.
int tty_set_termios(tty_struct* tty, ktermios* new_termios)
{
    // A master has no modes of its own, so callers must have switched to the slave by now.
    WARN_ON(is_pty_master(tty));
    rwsem_write_guard w(&tty->termios_rwsem);
    ktermios old = tty->termios;
    tty->termios = *new_termios;
    unset_locked_termios(tty, &old);
    if (tty->ops->set_termios)
        tty->ops->set_termios(tty, &old);
    else
        tty_termios_copy_hw(&tty->termios, &old);
    // The discipline comes after the driver so that it sees the settings the driver accepted. If
    // no reference is to be had, it is not told.
    if (tty_ldisc* ld = tty_ldisc_ref(tty)) {
        if (ld->ops->set_termios)
            ld->ops->set_termios(tty, &old);
        tty_ldisc_deref(ld);
    }
    return 0;
}

// Waits in two stages: first for the driver's buffer to empty, then through the driver's own hook
// for what is still on its way out. A signal or an expired timeout ends it early without a result.
void tty_wait_until_sent(tty_struct* tty, long timeout)
{
    if (!timeout)
        timeout = MAX_SCHEDULE_TIMEOUT;
    timeout = wait_event_interruptible_timeout(
        &tty->write_wait, [tty] { return tty_chars_in_buffer(tty) == 0; }, timeout);
    // Zero means the time ran out and a negative value means a signal; in both cases the second
    // stage is skipped.
    if (timeout <= 0)
        return;
    // Turns the unlimited wait back into 0 for the driver hook. Otherwise the hook gets only the
    // time left over from the first stage.
    if (timeout == MAX_SCHEDULE_TIMEOUT)
        timeout = 0;
    if (tty->ops->wait_until_sent)
        tty->ops->wait_until_sent(tty, timeout);
}

// ---- throttling ----

void tty_throttle(tty_struct* tty)
{
    rwsem_write_guard w(&tty->termios_rwsem);
    // The bit is set even if the driver has no hook. Setting and testing in one step means a
    // second call does not throttle the driver again.
    if (!test_and_set_bit(TTYF_THROTTLED, &tty->flags) && tty->ops->throttle)
        tty->ops->throttle(tty);
    // Cancels a pending request of the _safe functions, which act only while flow_change holds
    // their own value.
    tty->flow_change = TTY_FLOW_NO_CHANGE;
}

// Takes termios_rwsem for writing, so it cannot be called with that semaphore held.
void tty_unthrottle(tty_struct* tty)
{
    rwsem_write_guard w(&tty->termios_rwsem);
    if (test_and_clear_bit(TTYF_THROTTLED, &tty->flags) && tty->ops->unthrottle)
        tty->ops->unthrottle(tty);
    tty->flow_change = TTY_FLOW_NO_CHANGE;
}

// Returns 0 when the tty is throttled on return and 1 when the request was withdrawn. The caller
// sets flow_change to TTY_THROTTLE_SAFE beforehand.
int tty_throttle_safe(tty_struct* tty)
{
    mutex_guard m(&tty->throttle_mutex);
    if (tty_throttled(tty))
        return 0;
    // The read path asked for an unthrottle meanwhile: the caller re-evaluates.
    if (tty->flow_change != TTY_THROTTLE_SAFE)
        return 1;
    set_bit(TTYF_THROTTLED, &tty->flags);
    if (tty->ops->throttle)
        tty->ops->throttle(tty);
    return 0;
}

// Mirror of tty_throttle_safe: 0 means the tty is not throttled on return, 1 means flow_change no
// longer asks for it and the caller must look again.
int tty_unthrottle_safe(tty_struct* tty)
{
    mutex_guard m(&tty->throttle_mutex);
    if (!tty_throttled(tty))
        return 0;
    if (tty->flow_change != TTY_UNTHROTTLE_SAFE)
        return 1;
    clear_bit(TTYF_THROTTLED, &tty->flags);
    if (tty->ops->unthrottle)
        tty->ops->unthrottle(tty);
    return 0;
}

// ---- flushing and the ioctls ----

int tty_flush_selector(tty_struct* tty, unsigned long selector)
{
    // The caller holds a reference on the current discipline.
    tty_ldisc* ld = tty->ldisc;
    switch (selector) {
    case TCIFLUSH:
    case TCIOFLUSH:
        // Emptying the input makes room, so a throttled sender is released at once. Without a
        // flush_buffer hook nothing was emptied and the throttle stays.
        if (ld && ld->ops->flush_buffer) {
            ld->ops->flush_buffer(tty);
            tty_unthrottle(tty);
        }
        // Both selectors share the input part; TCIOFLUSH goes on to discard the driver's output
        // too.
        if (selector == TCIOFLUSH)
            tty_driver_flush_buffer(tty);
        return 0;
    case TCOFLUSH:
        tty_driver_flush_buffer(tty);
        return 0;
    default:
        return -EINVAL;
    }
}

// For callers that hold no discipline reference: it waits for one, while tty_flush_selector relies
// on its caller having it. The reference may be null, in which case the flush does not need to be
// followed by a deref.
int tty_perform_flush(tty_struct* tty, unsigned long selector)
{
    int retval = tty_check_change(tty);
    if (retval)
        return retval;
    tty_ldisc* ld = tty_ldisc_ref_wait(tty);
    retval = tty_flush_selector(tty, selector);
    if (ld)
        tty_ldisc_deref(ld);
    return retval;
}

// Answers the mode ioctls and returns -ENOIOCTLCMD for a command it does not know, so that the
// caller can try elsewhere.
int tty_mode_ioctl(tty_struct* tty, filp* file, unsigned int cmd, unsigned long arg)
{
    if (!file)
        return -EINVAL;
    // On a pty master the modes are the slave's: the master has no line settings of its own.
    tty_struct* real_tty = (is_pty_master(tty) && tty->link) ? tty->link : tty;
    void __user* p = reinterpret_cast<void __user*>(arg);

    switch (cmd) {
    case TIOCGETP:
        return get_sgttyb(real_tty, p);
    case TIOCSETP:
    case TIOCSETN:
        return set_sgttyb(real_tty, p);
    case TIOCGETC:
        return get_tchars(real_tty, p);
    case TIOCSETC:
        return set_tchars(real_tty, p);
    case TIOCGLTC:
        return get_ltchars(real_tty, p);
    case TIOCSLTC:
        return set_ltchars(real_tty, p);
    case TCGETS:
        return copy_termios_to_user(&real_tty->termios, &real_tty->termios_rwsem, p);
    case TCSETS:
        return tty_set_termios_from_user(real_tty, p, TERMIOS_OLD);
    case TCSETSW:
        return tty_set_termios_from_user(real_tty, p, TERMIOS_WAIT | TERMIOS_OLD);
    case TCSETSF:
        return tty_set_termios_from_user(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_OLD);
    case TCGETA:
        return copy_termio_to_user(real_tty, p);
    case TCSETA:
        return tty_set_termios_from_user(real_tty, p, TERMIOS_TERMIO);
    case TCSETAW:
        return tty_set_termios_from_user(real_tty, p, TERMIOS_WAIT | TERMIOS_TERMIO);
    case TCSETAF:
        return tty_set_termios_from_user(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_TERMIO);
    case TIOCGLCKTRMIOS:
        return copy_termios_to_user(&real_tty->termios_locked, &real_tty->termios_rwsem, p);
    case TIOCSLCKTRMIOS: {
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        ktermios kterm;
        if (user_copy_in(&kterm, p, sizeof(kterm)))
            return -EFAULT;
        rwsem_write_guard w(&real_tty->termios_rwsem);
        // Replaces the whole lock record. Current settings do not change; the locks count from the
        // next tty_set_termios on.
        real_tty->termios_locked = kterm;
        return 0;
    }
    case TIOCGSOFTCAR: {
        int on;
        {
            rwsem_read_guard r(&real_tty->termios_rwsem);
            on = (real_tty->termios.c_cflag & CLOCAL) ? 1 : 0;
        }
        // The value was taken under the lock, but the write to user space happens after it is
        // released.
        return put_user(on, static_cast<int __user*>(p));
    }
    case TIOCSSOFTCAR: {
        int on;
        if (get_user(on, static_cast<const int __user*>(p)))
            return -EFAULT;
        return tty_change_softcar(real_tty, on != 0);
    }
    default:
        return -ENOIOCTLCMD;
    }
}

// Fallback for line disciplines. It uses the discipline without taking a reference, so the caller
// must hold one, as the TCFLSH case needs.
int n_tty_ioctl_helper(tty_struct* tty, filp* file, unsigned int cmd, unsigned long arg)
{
    switch (cmd) {
    case TCXONC: {
        int retval = tty_check_change(tty);
        if (retval)
            return retval;
        switch (arg) {
        case TCOOFF: {
            // flow_lock makes the test of flow_stopped and the stop one step, with interrupts off.
            // Repeating TCOOFF then does nothing, and neither does TCOON on a tty that is not
            // stopped.
            unsigned long flags = spin_lock_irqsave(&tty->flow_lock);
            if (!tty->flow_stopped) {
                tty->flow_stopped = true;
                __stop_tty(tty);
            }
            spin_unlock_irqrestore(&tty->flow_lock, flags);
            return 0;
        }
        case TCOON: {
            unsigned long flags = spin_lock_irqsave(&tty->flow_lock);
            if (tty->flow_stopped) {
                tty->flow_stopped = false;
                __start_tty(tty);
            }
            spin_unlock_irqrestore(&tty->flow_lock, flags);
            return 0;
        }
        case TCIOFF:
            // TCIOFF and TCION act on the other end by sending it the stop or start character. A
            // value of 0 means the character is disabled, and the call succeeds without sending.
            if (tty->termios.c_cc[VSTOP])
                return tty_send_xchar(tty, char(tty->termios.c_cc[VSTOP]));
            return 0;
        case TCION:
            if (tty->termios.c_cc[VSTART])
                return tty_send_xchar(tty, char(tty->termios.c_cc[VSTART]));
            return 0;
        default:
            return -EINVAL;
        }
    }
    case TCFLSH: {
        int retval = tty_check_change(tty);
        if (retval)
            return retval;
        return tty_flush_selector(tty, arg);
    }
    default:
        // tty is passed on unchanged; the exchange of a pty master for its slave happens in
        // tty_mode_ioctl, so the cases above act on the tty as given.
        return tty_mode_ioctl(tty, file, cmd, arg);
    }
}

}  // namespace varnu
