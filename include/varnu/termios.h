// Terminal modes inside the kernel: the termios copy every terminal carries, the standard initial
// termios, the speed conversions, applying a new termios, output draining, throttling and the
// mode ioctls that every terminal answers (drivers/tty/tty_ioctl.cpp, tty_baudrate.cpp).
//
// Locking: a terminal's termios is read under its termios_rwsem (read) and changed under it
// (write); the driver's and the discipline's set_termios run with it held for writing. Throttle
// decisions from the receive path and the read path are serialised by throttle_mutex.
#pragma once

#include <uapi/varnu/ioctls.h>
#include <uapi/varnu/termbits.h>
#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct tty_struct;
struct filp;

// The kernel's termios has the user record's layout on this architecture, so TCGETS and TCSETS
// copy it as it is.
struct ktermios {
    tcflag_word c_iflag;
    tcflag_word c_oflag;
    tcflag_word c_cflag;
    tcflag_word c_lflag;
    cc_byte c_cc[NCCS];
    cc_byte c_line;
    speed_word c_ispeed;
    speed_word c_ospeed;
};
static_assert(sizeof(ktermios) == sizeof(termios_record));
static_assert(__builtin_offsetof(ktermios, c_line) == 35);
static_assert(__builtin_offsetof(ktermios, c_ospeed) == 40);

// The termios drivers copy as their initial one: 38400 baud, 8 bits, canonical with echo.
extern const ktermios tty_std_termios;

// tty_struct::flow_change: what the caller of tty_throttle_safe / tty_unthrottle_safe asked for.
constexpr int TTY_FLOW_NO_CHANGE = 0;
constexpr int TTY_THROTTLE_SAFE = 1;
constexpr int TTY_UNTHROTTLE_SAFE = 2;

// ---- speeds (tty_baudrate.cpp) ----

// The speed of a baud code 0..30, 0 above.
[[nodiscard]] speed_word tty_baud_table_speed(unsigned int code);
// Output speed of the baud bits: c_ospeed for BAUD_OTHER.
[[nodiscard]] speed_word tty_termios_baud_rate(const ktermios* termios);
// Input speed: the output speed when the input bits are 0; c_ispeed for BAUD_OTHER.
[[nodiscard]] speed_word tty_termios_input_baud_rate(const ktermios* termios);
// Stores both speeds and the closest baud codes (within 2%), BAUD_OTHER where none is close.
void tty_termios_encode_baud_rate(ktermios* termios, speed_word ibaud, speed_word obaud);
void tty_encode_baud_rate(tty_struct* tty, speed_word ibaud, speed_word obaud);
// The tty's output speed (termios read under termios_rwsem).
[[nodiscard]] speed_word tty_get_baud_rate(tty_struct* tty);

// ---- applying termios (tty_ioctl.cpp) ----

// Keeps new's HUPCL, CREAD and CLOCAL; every other c_cflag bit and both speeds come from old.
void tty_termios_copy_hw(ktermios* new_termios, const ktermios* old);
// 1 when the speeds differ or c_cflag differs outside HUPCL, CREAD and CLOCAL.
[[nodiscard]] int tty_termios_hw_change(const ktermios* a, const ktermios* b);
// Initial termios of a new terminal: the one saved at the line's last close, or the driver's.
void tty_init_termios(tty_struct* tty);
// Applies termios under termios_rwsem (write): locked bits kept, driver and discipline told.
int tty_set_termios(tty_struct* tty, ktermios* new_termios);
// Sleeps until the driver's output is sent; timeout in ticks, 0 for no limit.
void tty_wait_until_sent(tty_struct* tty, long timeout);

// ---- throttling ----

void tty_throttle(tty_struct* tty);
void tty_unthrottle(tty_struct* tty);
// Used by N_TTY: act only when flow_change still asks for it; 1 means the request no longer
// matches and the caller re-evaluates, 0 otherwise.
[[nodiscard]] int tty_throttle_safe(tty_struct* tty);
[[nodiscard]] int tty_unthrottle_safe(tty_struct* tty);

// ---- flushing and the mode ioctls ----

// TCIFLUSH, TCOFLUSH, TCIOFLUSH through tty->ldisc, on which the caller holds a reference;
// -EINVAL for anything else.
int tty_flush_selector(tty_struct* tty, unsigned long selector);
// The background check, then the flush with a discipline reference held.
int tty_perform_flush(tty_struct* tty, unsigned long selector);
// The termios ioctls; -ENOIOCTLCMD for commands they do not know. A file is required.
int tty_mode_ioctl(tty_struct* tty, filp* file, unsigned int cmd, unsigned long arg);
// TCXONC and TCFLSH, then tty_mode_ioctl: the discipline-level part of N_TTY's ioctl.
int n_tty_ioctl_helper(tty_struct* tty, filp* file, unsigned int cmd, unsigned long arg);

}  // namespace varnu
