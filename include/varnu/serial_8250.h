// The 16550 driver: the port record that extends the serial core's serial_port, the table of
// ttyS lines, registration of ports by board drivers (the device-tree driver, the legacy
// platform device) and the port operations that board drivers may call from their own
// interrupt handlers.
//
// Locking: everything that touches a port's registers or shadows runs under the port's lock
// (serial_port::lock) with interrupts off; registration sleeps under
// serial8250_register_mutex, interrupt chains change under serial8250_chain_mutex.
#pragma once

#include <varnu/hrtimer.h>
#include <varnu/list.h>
#include <varnu/serial_core.h>
#include <varnu/serial_reg.h>
#include <varnu/timer.h>
#include <varnu/types.h>
#include <varnu/workqueue.h>

namespace varnu {

struct device;
struct mctrl_gpio_bundle;
struct of_node;
struct platform_device;
struct serial8250_port;
struct ktermios;

// ---- port types (index into serial8250_type_table) ----
constexpr u32 S8250_TYPE_UNKNOWN = 0;
constexpr u32 S8250_TYPE_8250 = 1;
constexpr u32 S8250_TYPE_16450 = 2;
constexpr u32 S8250_TYPE_16550 = 3;
constexpr u32 S8250_TYPE_16550A = 4;
constexpr u32 S8250_TYPE_CIRRUS = 5;
constexpr u32 S8250_TYPE_ST16650 = 6;
constexpr u32 S8250_TYPE_ST16650V2 = 7;
constexpr u32 S8250_TYPE_TI16750 = 8;
constexpr u32 S8250_TYPE_STARTECH = 9;
constexpr u32 S8250_TYPE_16C950 = 10;
constexpr u32 S8250_TYPE_ST16654 = 11;
constexpr u32 S8250_TYPE_XR16850 = 12;
constexpr u32 S8250_TYPE_RSA = 13;
constexpr u32 S8250_TYPE_NS16550A = 14;
constexpr u32 S8250_TYPE_XSCALE = 15;
constexpr u32 S8250_TYPE_OCTEON = 17;
constexpr u32 S8250_TYPE_AR7 = 18;
constexpr u32 S8250_TYPE_U6_16550A = 19;
constexpr u32 S8250_TYPE_TEGRA = 20;
constexpr u32 S8250_TYPE_XR17D15X = 21;
constexpr u32 S8250_TYPE_LPC3220 = 22;
constexpr u32 S8250_TYPE_CIR = 23;
constexpr u32 S8250_TYPE_XR17V35X = 24;
constexpr u32 S8250_TYPE_TRUMANAGE = 25;
constexpr u32 S8250_TYPE_ALTR_FIFO32 = 26;
constexpr u32 S8250_TYPE_ALTR_FIFO64 = 27;
constexpr u32 S8250_TYPE_ALTR_FIFO128 = 28;
constexpr u32 S8250_TYPE_BK3103 = 29;
constexpr u32 S8250_TYPE_16550A_FSL64 = 30;
constexpr u32 S8250_TYPE_NPCM = 40;
constexpr u32 S8250_TYPE_DA830 = 95;
constexpr u32 S8250_TYPE_MTK_BTIF = 117;
constexpr u32 S8250_TYPE_SUNIX = 121;
constexpr u32 S8250_TYPE_COUNT = 122;

// ---- capability bits (serial8250_port::capabilities) ----
constexpr u32 S8250_CAP_NATSEMI = 0x08;
constexpr u32 S8250_CAP_FIFO = 0x100;
constexpr u32 S8250_CAP_EFR = 0x200;
constexpr u32 S8250_CAP_SLEEP = 0x400;
constexpr u32 S8250_CAP_AFE = 0x800;
constexpr u32 S8250_CAP_UUE = 0x1000;
constexpr u32 S8250_CAP_RTOIE = 0x2000;
constexpr u32 S8250_CAP_MINI_FULL_CHECK = 0x4000;  // stop filling unless the transmitter is fully empty
constexpr u32 S8250_CAP_RPM = 0x8000;
constexpr u32 S8250_CAP_MINI = 0x20000;

// ---- errata bits (serial8250_port::errata) ----
constexpr u16 S8250_ERRATA_DIVISOR_LOW = 0x01;  // divisor low byte must not be 0
constexpr u16 S8250_ERRATA_THRE_START = 0x02;   // THRE status unreliable at transmit enable
constexpr u16 S8250_ERRATA_NO_MSI = 0x04;       // no modem-status interrupts
constexpr u16 S8250_ERRATA_NO_THRE_IRQ = 0x08;  // THRE interrupt not re-asserted: back-up timer
constexpr u16 S8250_ERRATA_PARITY_FIFO = 0x10;  // trigger must be 1 byte when parity is on

// ---- quirks (serial_port::quirks) ----
constexpr u8 S8250_QUIRK_SKIP_TXEN_TEST = 0x01;

// ---- port flag bits of the 16550 driver (serial_port::flags) that the serial core's header
// does not name; the others (SPF_FOURPORT, SPF_NO_LSR_CHECK, SPF_SHARE_IRQ, ...) are its.
constexpr u32 S8250_PF_SKIP_LOOPBACK = 0x00000040;  // no loopback test at detection
constexpr u32 S8250_PF_IOREMAP = 0x80000000;        // map the registers when claiming them

// IRQ flag "shared".
constexpr u32 S8250_IRQ_SHARED = 0x80;

// Console record flags of the "ttyS" console.
constexpr u16 S8250_CONSOLE_FLAGS = 0x11;

// The number of ttyS lines.
constexpr unsigned S8250_MAX_LINES = 16;

// One row of the type table.
struct serial8250_type_info {
    const char* name;
    u16 fifo_size;
    u16 tx_load_size;
    u8 fcr;
    u8 rx_trig_bytes[4];  // bytes per FCR trigger 0x00, 0x40, 0x80, 0xC0; all 0: fixed trigger
    u32 flags;            // capabilities
};
// The row of a port type; types beyond the table get an empty row (no name, all zero).
const serial8250_type_info& serial8250_type_row(u32 type);

// IRQ attachment operations of a port (the 16550 core's serial8250_driver_ops).
struct serial8250_driver_ops {
    int (*irq_attach)(serial8250_port* up);
    void (*irq_detach)(serial8250_port* up);
};

// DMA descriptor. No board of this system has 16550 DMA: the default hooks return -1.
struct serial8250_dma {
    int (*tx_dma)(serial8250_port* up);
    int (*rx_dma)(serial8250_port* up);
    bool tx_err;
};

// RS-485 direction control by the driver (emulation): no driver of this system enables it.
struct serial8250_em485 {
    hrtimer start_tx_timer;
    hrtimer stop_tx_timer;
    hrtimer* active_timer;  // the armed one, or null
    serial8250_port* port;
};

struct serial8250_port {
    serial_port port;
    wheel_timer timer;         // poll timer, or THRE back-up timer
    list_head chain_link;      // ports of one interrupt chain (circular)
    u32 capabilities;
    u16 errata;
    bool fifo_errata_on;       // set by set_termios: parity on a chip with errata 0x10
    u32 tx_load_size;          // characters written per THRE interrupt
    u8 acr;
    u8 fcr;                    // FCR value to program
    u8 ier;                    // IER shadow
    u8 lcr;                    // LCR shadow
    u8 mcr;                    // extra MCR bits
    u8 mcr_keep;               // mask applied to every MCR write
    u8 mcr_always;             // bits forced into every MCR write
    u8 active_io_type;         // io_type the accessors were selected for; 0xFF: not yet
    u32 tx_busy;               // atomic; transmitting on ports with S8250_CAP_RPM
    u8 suspend_marker;         // SCR value written at suspend, to detect power loss
    mctrl_gpio_bundle* modem_gpios;
    u8 lsr_pending;            // LSR error bits read by other paths, not yet processed
    u8 msr_pending;            // MSR delta bits read by other paths, not yet processed
    serial8250_dma* dma;
    const serial8250_driver_ops* ops;
    u32 (*divisor_read)(serial8250_port* up);
    void (*divisor_write)(serial8250_port* up, u32 value);
    serial8250_em485* em485;
    delayed_work_item rx_backoff;  // re-enables reception after an overrun (Freescale handler)
    u32 rx_backoff_ms;
    // Freescale break erratum (8250_fsl.cpp): after a break the chip delivers one extra NUL;
    // set from the break until that character has been dropped. Port lock.
    bool fsl_break_pending;

    serial8250_port() = default;
    NONCOPYABLE(serial8250_port);
};

inline serial8250_port* up_to_u8250p(serial_port* port) { return container_of(port, &serial8250_port::port); }

inline u8 serial_in(serial8250_port* up, unsigned index) { return u8(up->port.reg_read(&up->port, int(index))); }
inline void serial_out(serial8250_port* up, unsigned index, unsigned value)
{
    up->port.reg_write(&up->port, int(index), int(value & 0xFF));
}

// Platform data of the legacy "serial8250" device: a list ended by an entry whose flags are 0.
struct serial8250_platform_port {
    unsigned long io_port_base;
    u8* reg_base;
    u32 iomem_base;
    unsigned irq;
    u32 irq_flags;
    u32 uartclk;
    void* port_private;
    u8 iomem_reg_shift;
    u8 io_type;
    u8 hub_index;
    u32 flags;
    u32 type;
    unsigned (*reg_read)(serial_port* port, int offset);
    void (*reg_write)(serial_port* port, int offset, int value);
    void (*set_termios)(serial_port* port, ktermios* termios, const ktermios* old);
    void (*set_ldisc)(serial_port* port, ktermios* termios);
    unsigned (*get_mctrl)(serial_port* port);
    void (*pm)(serial_port* port, unsigned state, unsigned old);
    int (*handle_irq)(serial_port* port);
    void (*handle_break)(serial_port* port);
};

// ---- the 16550 core (8250_core.cpp) ----
extern u32 serial8250_nr_uarts;
extern u32 serial8250_share_irqs;
extern u32 serial8250_skip_txen_test;
extern uart_driver serial8250_uart_driver;

// Registers a port from a template (copied; the template may be on the stack): the line, or
// a negative error.
[[nodiscard]] int serial8250_register_8250_port(const serial8250_port* tmpl);
void serial8250_unregister_port(int line);
// The device-tree 16550 driver binds a device of this node and registers its port itself.
bool of_serial_takes_node(const of_node* np);
serial8250_port* serial8250_get_port(int line);
void serial8250_set_isa_configurator(void (*hook)(int port, serial_port* up, u32* capabilities));
void serial8250_suspend_port(int line);
void serial8250_resume_port(int line);
int serial8250_early_port_setup(const serial8250_port* tmpl);
void serial8250_rx_backoff_work(work_item* work);

// ---- the port driver (8250_port.cpp) ----
void serial8250_init_port(serial8250_port* up);
void serial8250_set_defaults(serial8250_port* up);
// Services one interrupt of the port given its IIR: 1 handled, 0 nothing pending.
int serial8250_handle_irq(serial_port* port, unsigned iir);
u8 serial8250_rx_chars(serial8250_port* up, u8 lsr);
void serial8250_read_char(serial8250_port* up, u8 lsr);
void serial8250_tx_chars(serial8250_port* up);
unsigned serial8250_modem_status(serial8250_port* up);
void serial8250_do_set_termios(serial_port* port, ktermios* termios, const ktermios* old);
void serial8250_do_set_ldisc(serial_port* port, ktermios* termios);
int serial8250_do_startup(serial_port* port);
void serial8250_do_shutdown(serial_port* port);
void serial8250_do_pm(serial_port* port, unsigned state, unsigned old);
unsigned serial8250_do_get_mctrl(serial_port* port);
void serial8250_do_set_mctrl(serial_port* port, unsigned modem_ctrl);
void serial8250_clear_and_reinit_fifos(serial8250_port* up);
void serial8250_rpm_get_tx(serial8250_port* up);
void serial8250_rpm_put_tx(serial8250_port* up);
void serial8250_rpm_get(serial8250_port* up);
void serial8250_rpm_put(serial8250_port* up);
void serial8250_console_putc(serial_port* port, unsigned char ch);
void serial8250_wait_tx_idle(serial8250_port* up, u8 bits);
[[nodiscard]] int serial8250_em485_init(serial8250_port* up);
void serial8250_em485_destroy(serial8250_port* up);
void serial8250_em485_start_tx(serial8250_port* up);
void serial8250_em485_stop_tx(serial8250_port* up);
void serial8250_op_enable_ms(serial_port* port);
void serial8250_op_disable_ms(serial_port* port);

// ---- types and detection (8250_detect.cpp) ----
const char* serial8250_op_type(serial_port* port);
void serial8250_op_config_port(serial_port* port, int flags);
int serial8250_op_verify_port(serial_port* port, serial_info* info);
int serial8250_op_request_port(serial_port* port);
void serial8250_op_release_port(serial_port* port);

}  // namespace varnu
