// The serial core: UART drivers describe themselves once as a uart_driver and attach one
// serial_port per UART to a line of it; the core turns every line into a terminal on top of
// the 23 serial_port_ops, owns the transmit ring of an open line and gives the drivers their
// interrupt-side and console helpers.
//
// Lock order: serial_port_mutex, then the line's tty_port mutex, then the port lock (a
// spinlock taken with interrupts off, also by the driver's interrupt handler and console).
// The transmit ring, pending_xchar, modem_ctrl, cts_held and status change only under the
// port lock.
#pragma once

#include <uapi/varnu/serial.h>
#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/console.h>
#include <varnu/mutex.h>
#include <varnu/spinlock.h>
#include <varnu/tty_port.h>
#include <varnu/types.h>
#include <varnu/wait.h>

namespace varnu {

struct sysfs_attr_group;
using attribute_group = sysfs_attr_group;
struct device;
struct ktermios;
struct module;
struct seq_file;
struct serial_port;
struct tty_driver;
struct tty_struct;

// Port flags (serial_port::flags; also the flags word of serial_info).
constexpr u32 SPF_FOURPORT = 0x00000002;       // 16550: board interrupt control port, OUT1 handling
constexpr u32 SPF_SAK = 0x00000004;            // a break raises the secure-attention key
constexpr u32 SPF_SPD_HI = 0x00000010;         // 38400 means 57600
constexpr u32 SPF_SPD_VHI = 0x00000020;        // 38400 means 115200
constexpr u32 SPF_SPD_CUST = 0x00000030;       // 38400 means the custom divisor
constexpr u32 SPF_SPD_SHI = 0x00001000;        // 38400 means 230400
constexpr u32 SPF_SPD_WARP = 0x00001010;       // 38400 means 460800
constexpr u32 SPF_SPD_MASK = 0x00001030;
constexpr u32 SPF_AUTO_IRQ = 0x00000080;       // probe the IRQ at configuration
constexpr u32 SPF_HARDPPS_CD = 0x00000800;     // carrier changes feed the PPS discipline
constexpr u32 SPF_LOW_LATENCY = 0x00002000;    // received data is pushed at once
constexpr u32 SPF_NO_LSR_CHECK = 0x00004000;   // 16550: skip the LSR safety check at start-up
constexpr u32 SPF_MAGIC_MULTIPLIER = 0x00010000;
constexpr u32 SPF_NO_THRE_TEST = 0x00080000;
constexpr u32 SPF_SOFT_FLOW = 0x00400000;      // driver does software flow: start/stop chars matter
constexpr u32 SPF_CONS_FLOW = 0x00800000;      // console output waits for CTS
constexpr u32 SPF_SHARE_IRQ = 0x01000000;
constexpr u32 SPF_EXAR_EFR = 0x02000000;       // EFR lives at register 9 of the 0xBF bank
constexpr u32 SPF_BUG_THRE = 0x04000000;       // THRE interrupt known not to re-assert
constexpr u32 SPF_FIXED_TYPE = 0x08000000;     // the type is fixed: do not autodetect
constexpr u32 SPF_BOOT_AUTOCONF = 0x10000000;  // configure the port at attachment
constexpr u32 SPF_FIXED_PORT = 0x20000000;     // address, IRQ and clock are not user-settable
constexpr u32 SPF_DEAD = 0x40000000;           // removed or being removed: opens fail
// Flag bits a set_serial takes from the caller's record, and those an unprivileged caller may
// change.
constexpr u32 SPF_CHANGE_MASK = 0x00017FFF;
constexpr u32 SPF_USR_MASK = SPF_SPD_MASK | SPF_LOW_LATENCY;

// Flow-control status (serial_port::status), changed under the port lock.
constexpr u32 SPS_CTS_FLOW = 0x01;       // CTS flow done in software (CRTSCTS set)
constexpr u32 SPS_DCD_ENABLE = 0x02;     // carrier detect honoured (CLOCAL clear)
constexpr u32 SPS_AUTO_RTS = 0x04;       // hardware asserts RTS by itself
constexpr u32 SPS_AUTO_CTS = 0x08;       // hardware watches CTS by itself
constexpr u32 SPS_AUTO_XOFF = 0x10;      // hardware sends XON/XOFF by itself
constexpr u32 SPS_FIFO_THROTTLE = 0x20;  // the driver throttles its FIFO itself

// Register access methods (serial_port::io_type).
constexpr u8 SERIAL_IO_PORT = 0;
constexpr u8 SERIAL_IO_HUB6 = 1;  // I/O port with a sub-port index (hub_index)
constexpr u8 SERIAL_IO_MEM = 2;
constexpr u8 SERIAL_IO_MEM32 = 3;  // native order
constexpr u8 SERIAL_IO_AU = 4;     // further memory-mapped methods no driver here uses
constexpr u8 SERIAL_IO_TSI = 5;
constexpr u8 SERIAL_IO_MEM32BE = 6;
constexpr u8 SERIAL_IO_MEM16 = 7;

// The tty driver subtype of a serial driver's lines.
constexpr s16 SERIAL_TYPE_NORMAL = 1;

// Port type 0: unknown. The hardware driver's type table gives the other numbers.
constexpr u32 SERIAL_PORT_UNKNOWN = 0;

// Modem-control bits (TIOCM values) as modem_ctrl and get_mctrl use them.
constexpr u32 SERIAL_MCTRL_DTR = 0x002;
constexpr u32 SERIAL_MCTRL_RTS = 0x004;
constexpr u32 SERIAL_MCTRL_CTS = 0x020;
constexpr u32 SERIAL_MCTRL_CAR = 0x040;
constexpr u32 SERIAL_MCTRL_RNG = 0x080;
constexpr u32 SERIAL_MCTRL_DSR = 0x100;
constexpr u32 SERIAL_MCTRL_OUT1 = 0x2000;
constexpr u32 SERIAL_MCTRL_OUT2 = 0x4000;
constexpr u32 SERIAL_MCTRL_LOOP = 0x8000;

// Power states of a line (serial_port_state::power_state).
constexpr u32 SERIAL_PM_ON = 0;
constexpr u32 SERIAL_PM_OFF = 3;
constexpr u32 SERIAL_PM_UNDEFINED = 4;

// config_port flag word.
constexpr int SERIAL_CONFIG_TYPE = 0x1;
constexpr int SERIAL_CONFIG_IRQ = 0x2;

// Receive flags of uart_insert_char (the flip buffer's flag values).
constexpr u8 SERIAL_FLAG_NORMAL = 0;
constexpr u8 SERIAL_FLAG_BREAK = 1;
constexpr u8 SERIAL_FLAG_FRAME = 2;
constexpr u8 SERIAL_FLAG_PARITY = 3;
constexpr u8 SERIAL_FLAG_OVERRUN = 4;

// The transmit ring: one page; one slot stays empty.
constexpr unsigned SERIAL_XMIT_SIZE = 4096;
// Drivers wake writers once fewer than this many bytes remain after a refill.
constexpr unsigned SERIAL_WAKEUP_CHARS = 256;
// Break window of a console line, in ticks (five seconds).
constexpr u32 SERIAL_SYSRQ_WINDOW = 1250;

// Eleven interrupt counters, in the order user space gets them.
struct serial_icount {
    u32 cts, dsr, rng, dcd;
    u32 rx, tx;
    u32 frame, overrun, parity, brk;
    u32 rx_dropped;
};

struct serial_tx_ring {
    char* buf;  // none while the line is closed
    int head;
    int tail;
};

inline int serial_ring_pending(const serial_tx_ring* r)
{
    return (r->head - r->tail) & int(SERIAL_XMIT_SIZE - 1);
}
inline int serial_ring_space(const serial_tx_ring* r)
{
    return (r->tail - r->head - 1) & int(SERIAL_XMIT_SIZE - 1);
}
inline bool serial_ring_empty(const serial_tx_ring* r) { return r->head == r->tail; }

// One line of a uart_driver, zero-filled at registration and never moved.
struct serial_port_state {
    tty_port port;  // operations serial_tty_port_ops
    u32 power_state;
    serial_tx_ring tx_ring;
    atomic_t refcount;  // 1 while a port is attached, +1 per operation in progress
    wait_queue_head remove_wait;
    serial_port* attached_port;
};

// One hardware driver's lines.
struct uart_driver {
    module* owner;
    const char* driver_name;
    const char* dev_name;
    int major;
    int minor;
    int line_count;
    console* cons;
    serial_port_state* state;  // line_count records, allocated at registration
    struct tty_driver* tty_driver;
};

// The 23 low-level operations. Optional: send_xchar, enable_ms, flush_buffer, set_ldisc, pm,
// type, ioctl. throttle and unthrottle are required once the port's status has SPS_AUTO_RTS,
// SPS_AUTO_XOFF or SPS_FIFO_THROTTLE.
struct serial_port_ops {
    unsigned (*tx_empty)(serial_port* port);  // TIOCSER_TEMT when empty
    void (*set_mctrl)(serial_port* port, unsigned mctrl);
    unsigned (*get_mctrl)(serial_port* port);
    void (*stop_tx)(serial_port* port);
    void (*start_tx)(serial_port* port);
    void (*throttle)(serial_port* port);
    void (*unthrottle)(serial_port* port);
    void (*send_xchar)(serial_port* port, char ch);
    void (*stop_rx)(serial_port* port);
    void (*enable_ms)(serial_port* port);
    void (*break_ctl)(serial_port* port, int state);
    int (*startup)(serial_port* port);
    void (*shutdown)(serial_port* port);
    void (*flush_buffer)(serial_port* port);
    void (*set_termios)(serial_port* port, ktermios* termios, const ktermios* old);
    void (*set_ldisc)(serial_port* port, ktermios* termios);
    void (*pm)(serial_port* port, unsigned state, unsigned oldstate);
    const char* (*type)(serial_port* port);
    void (*release_port)(serial_port* port);
    int (*request_port)(serial_port* port);
    void (*config_port)(serial_port* port, int flags);  // SERIAL_CONFIG_*
    int (*verify_port)(serial_port* port, serial_info* info);
    int (*ioctl)(serial_port* port, unsigned cmd, unsigned long arg);
};

// One UART, embedded at the start of the hardware driver's own record. Fields in the order
// of the port description; the lock comes first.
struct serial_port {
    spinlock lock;  // the port lock: interrupts off
    unsigned long io_port_base;
    u8* reg_base;  // mapped registers (asm/io.h accessors)
    unsigned (*reg_read)(serial_port* port, int offset);
    void (*reg_write)(serial_port* port, int offset, int value);
    // Optional per-port hooks overriding the driver's default operation.
    void (*set_termios)(serial_port* port, ktermios* termios, const ktermios* old);
    void (*set_ldisc)(serial_port* port, ktermios* termios);
    unsigned (*get_mctrl)(serial_port* port);
    void (*set_mctrl)(serial_port* port, unsigned mctrl);
    unsigned (*get_divisor)(serial_port* port, unsigned baud, unsigned* frac);
    void (*set_divisor)(serial_port* port, unsigned baud, unsigned quot, unsigned frac);
    int (*startup)(serial_port* port);
    void (*shutdown)(serial_port* port);
    void (*throttle)(serial_port* port);
    void (*unthrottle)(serial_port* port);
    int (*handle_irq)(serial_port* port);
    void (*pm)(serial_port* port, unsigned state, unsigned old);
    void (*handle_break)(serial_port* port);
    int (*rs485_apply)(serial_port* port, rs485_settings* rs485);
    int (*iso7816_apply)(serial_port* port, iso7816_settings* iso7816);
    u32 irq;
    u32 irq_flags;
    u32 uartclk;  // 16 times the base baud rate
    u32 xmit_fifo_size;
    u8 pending_xchar;  // XON/XOFF sent ahead of the ring
    u8 iomem_reg_shift;
    u8 io_type;  // SERIAL_IO_*
    u8 quirks;
    u32 lsr_report_mask;
    u32 lsr_ignore_mask;
    serial_port_state* state;
    serial_icount counters;
    console* cons;
    u32 sysrq_deadline;  // end of the break window, 0 none
    u32 sysrq_reserved;
    u32 flags;       // SPF_*
    u32 status;      // SPS_*, port lock
    u32 cts_held;    // non-zero while software CTS flow holds transmission
    u32 modem_ctrl;  // outputs, SERIAL_MCTRL_*; port lock
    u32 drain_timeout;  // ticks to drain a full FIFO plus 5
    u32 type;
    const serial_port_ops* ops;
    u32 custom_divisor;
    u32 line;
    u32 minor;
    u32 iomem_base;
    u32 iomem_size;
    device* dev;
    u8 hub_index;
    u8 suspended;
    char* name;  // "%s%d" of the stem and name base + line
    const attribute_group* extra_attr_group;
    const attribute_group** tty_attr_groups;
    rs485_settings rs485;
    iso7816_settings iso7816;
    void* port_private;
};

extern mutex serial_port_mutex;
extern const tty_port_ops serial_tty_port_ops;

// Registration.
[[nodiscard]] int uart_register_driver(uart_driver* drv);
void uart_unregister_driver(uart_driver* drv);
[[nodiscard]] int uart_add_one_port(uart_driver* drv, serial_port* port);
int uart_remove_one_port(uart_driver* drv, serial_port* port);
bool uart_match_port(const serial_port* a, const serial_port* b);
int uart_suspend_port(uart_driver* drv, serial_port* port);
int uart_resume_port(uart_driver* drv, serial_port* port);

// Interrupt-side helpers, called with the port lock held.
void uart_insert_char(serial_port* port, unsigned status, unsigned overrun_bit, unsigned ch,
                      unsigned flag);
void uart_handle_dcd_change(serial_port* port, unsigned status);
void uart_handle_cts_change(serial_port* port, unsigned status);
void uart_write_wakeup(serial_port* port);
// A received break: counts it, runs the handle_break hook, the console break window and the
// secure-attention key. Non-zero: drop the break; zero: queue it with SERIAL_FLAG_BREAK.
int uart_handle_break(serial_port* port);
// Transmission may not run: the terminal is stopped or CTS holds it.
bool uart_tx_stopped(const serial_port* port);
// The line's console is this port's line.
bool uart_console(const serial_port* port);

// Speeds, divisors and drain time.
unsigned uart_get_baud_rate(serial_port* port, ktermios* termios, const ktermios* old,
                            unsigned min, unsigned max);
unsigned uart_get_divisor(serial_port* port, unsigned baud);
void uart_update_timeout(serial_port* port, unsigned cflag, unsigned baud);

// Console helpers.
void uart_parse_options(const char* options, int* baud, int* parity, int* bits, int* flow);
int uart_set_options(serial_port* port, console* co, int baud, int parity, int bits, int flow);
void uart_console_write(serial_port* port, const char* s, unsigned count,
                        void (*putchar)(serial_port* port, unsigned char ch));
tty_driver* serial_console_device(console* co, int* index);

// RS-485 settings from the port device's firmware properties.
int uart_get_rs485_mode(serial_port* port);

// The /proc/tty/driver text of a driver (the tty driver's proc_show).
int serial_proc_show(seq_file* m, uart_driver* drv);

}  // namespace varnu
