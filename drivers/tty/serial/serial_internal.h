// The serial core's private interface between its registration (serial_core.cpp), its
// terminal operations (serial_tty.cpp) and its control surface (serial_ctrl.cpp).
#pragma once

#include <varnu/serial_core.h>
#include <varnu/sched.h>
#include <varnu/timer.h>
#include <varnu/tty.h>

namespace varnu {

extern const tty_driver_ops serial_tty_ops;
extern const attribute_group serial_line_attr_group;

// A reference on the line's port for the length of one operation: none once removal has
// dropped the attachment reference, so that uart_remove_one_port can wait for the last one.
serial_port* serial_port_ref(serial_port_state* state);
void serial_port_deref(serial_port* port);

// The same, as a guard: get() is the port or null.
class serial_port_ref_guard {
public:
    explicit serial_port_ref_guard(serial_port_state* state) : port_(serial_port_ref(state)) {}
    ~serial_port_ref_guard()
    {
        if (port_)
            serial_port_deref(port_);
    }
    serial_port_ref_guard(const serial_port_ref_guard&) = delete;
    serial_port_ref_guard& operator=(const serial_port_ref_guard&) = delete;
    serial_port* get() const { return port_; }

private:
    serial_port* port_;
};

inline serial_port_state* serial_tty_state(tty_struct* tty)
{
    return static_cast<serial_port_state*>(tty->driver_data);
}

// The line's attached port, read under the line mutex (no reference taken).
inline serial_port* serial_port_check(serial_port_state* state) { return state->attached_port; }

enum class hw_init { no, yes };

// Sleeps for the given ticks in the given task state (TASK_INTERRUPTIBLE or
// TASK_UNINTERRUPTIBLE): the timed sleep itself, so that nothing here needs more of the
// timer wheel than schedule_timeout.
inline void serial_sleep(long state, unsigned long ticks)
{
    current->state = state;
    (void)schedule_timeout(long(ticks));
}

void serial_change_pm(serial_port_state* state, u32 pm_state);
[[nodiscard]] int serial_port_start_up(tty_struct* tty, serial_port_state* state, hw_init init);
void serial_port_shut_down(tty_struct* tty, serial_port_state* state);
void serial_port_hw_shutdown(serial_port* port);
void serial_change_speed(tty_struct* tty, serial_port_state* state, const ktermios* old);
void serial_port_dtr_rts(serial_port* port, bool raise);
void serial_port_update_mctrl(serial_port* port, unsigned set, unsigned clear);
inline void serial_port_set_mctrl(serial_port* port, unsigned set)
{
    serial_port_update_mctrl(port, set, 0);
}
inline void serial_port_clear_mctrl(serial_port* port, unsigned clear)
{
    serial_port_update_mctrl(port, 0, clear);
}
// Starts transmission unless the terminal is stopped or CTS holds it; port lock held.
void serial_start_tx_locked(serial_port* port);

// The tty driver operations of the control surface (serial_ctrl.cpp).
int serial_ioctl(tty_struct* tty, unsigned cmd, unsigned long arg);
int serial_get_icount(tty_struct* tty, serial_icounter* icount);
int serial_get_info_op(tty_struct* tty, serial_info* info);
int serial_set_info_op(tty_struct* tty, serial_info* info);
int serial_proc_show_op(seq_file* m, void* v);

// Fills a port description from the line; EIO when the line has no port.
[[nodiscard]] int serial_get_info(tty_port* tport, serial_info* info);

}  // namespace varnu
