// Early debug output on a 16550 UART: polled, usable before interrupts, the page allocator or
// the serial driver exist, and behind the "udbg" boot console.
#include <asm/io.h>
#include <asm/machdep.h>
#include <asm/udbg.h>
#include <varnu/console.h>
#include <varnu/printk.h>
#include <varnu/string.h>

namespace varnu {

extern char boot_command_line[];

void (*early_debug_putc)(char c);
void (*early_debug_flush)();
int (*early_debug_getc)();
int (*early_debug_getc_poll)();

namespace {

// Register indexes of the 16550.
constexpr unsigned UART_RBR = 0;  // also THR, DLL
constexpr unsigned UART_IER = 1;  // also DLM
constexpr unsigned UART_FCR = 2;
constexpr unsigned UART_LCR = 3;
constexpr unsigned UART_MCR = 4;
constexpr unsigned UART_LSR = 5;

constexpr u8 LSR_DR = 0x01;
constexpr u8 LSR_THRE = 0x20;
constexpr u8 LCR_DLAB = 0x80;
constexpr u8 MCR_PRESCALE = 0x80;
constexpr unsigned DEFAULT_CLOCK = 1843200;
constexpr unsigned DEFAULT_SPEED = 9600;

u8 (*uart_read)(unsigned reg);
void (*uart_write)(unsigned reg, u8 value);
unsigned long uart_base;
unsigned uart_stride = 1;

u8 port_read(unsigned reg)
{
    // A port read that faults should give 0xff; that needs an exception-table fix-up on the
    // load, which the early console cannot have yet. Neither board has a port-I/O UART.
    return ioread8(reinterpret_cast<void*>(isa_io_base + uart_base + reg * uart_stride));
}

void port_write(unsigned reg, u8 value)
{
    iowrite8(value, reinterpret_cast<void*>(isa_io_base + uart_base + reg * uart_stride));
}

u8 mmio_read(unsigned reg) { return ioread8(reinterpret_cast<void*>(uart_base + reg * uart_stride)); }

void mmio_write(unsigned reg, u8 value) { iowrite8(value, reinterpret_cast<void*>(uart_base + reg * uart_stride)); }

// UARTs behind a TSI bridge: the interrupt-identification register reads from the top of a
// byte-reversed word, and the bridge cannot take the IER's bit 6.
u8 tsi_read(unsigned reg)
{
    if (reg == UART_FCR) {
        u32 w = ioread32(reinterpret_cast<void*>(uart_base));
        return u8(w >> 16);
    }
    return mmio_read(reg);
}

void tsi_write(unsigned reg, u8 value)
{
    if (reg == UART_IER && (value & 0x40))
        return;
    mmio_write(reg, value);
}

void uart16550_early_putc(char c)
{
    if (!uart_write)
        return;
    if (c == '\n')
        uart16550_early_putc('\r');
    if (uart_read)
        while (!(uart_read(UART_LSR) & LSR_THRE))
            ;
    uart_write(UART_RBR, u8(c));
}

void uart16550_early_flush()
{
    if (!uart_read)
        return;
    while (!(uart_read(UART_LSR) & LSR_THRE))
        ;
}

int uart16550_early_getc()
{
    if (!uart_read)
        return -1;
    while (!(uart_read(UART_LSR) & LSR_DR))
        ;
    return uart_read(UART_RBR);
}

int uart16550_early_getc_poll()
{
    if (!uart_read)
        return -1;
    if (!(uart_read(UART_LSR) & LSR_DR))
        return -1;
    return uart_read(UART_RBR);
}

void install(unsigned long base, unsigned stride, u8 (*rd)(unsigned), void (*wr)(unsigned, u8))
{
    uart_base = base;
    uart_stride = stride;
    uart_read = rd;
    uart_write = wr;
    early_debug_putc = uart16550_early_putc;
    early_debug_flush = uart16550_early_flush;
    early_debug_getc = uart16550_early_getc;
    early_debug_getc_poll = uart16550_early_getc_poll;
}

void early_debug_console_write(console* con, const char* text, unsigned n)
{
    for (unsigned i = 0; i < n && text[i]; i++)
        early_debug_putc(text[i]);
    if (early_debug_flush)
        early_debug_flush();
}

console early_debug_console_record = {
    .name = "udbg",
    .write = early_debug_console_write,
    .flags = CONSOLE_REPLAY | CONSOLE_ENABLED | CONSOLE_BOOT | CONSOLE_ANYTIME,
    .index = -1,
};

console* early_console;

}  // namespace

void uart16550_early_init_port(unsigned long port, unsigned stride)
{
    if (!port)
        return;
    install(port, stride, port_read, port_write);
}

void uart16550_early_init_mmio(void* addr, unsigned stride)
{
    if (!addr)
        return;
    install(reinterpret_cast<unsigned long>(addr), stride, mmio_read, mmio_write);
}

void uart16550_early_init_tsi(void* addr, unsigned stride)
{
    if (!addr)
        return;
    install(reinterpret_cast<unsigned long>(addr), stride, tsi_read, tsi_write);
}

void uart16550_early_setup(unsigned speed, unsigned clock)
{
    if (!uart_write)
        return;
    if (!clock)
        clock = DEFAULT_CLOCK;
    if (!speed)
        speed = DEFAULT_SPEED;
    // A speed above clock / 16 would make the divisor 0, which stops the UART (and the boot
    // console with it): the fastest speed the clock gives, divisor 1, is the nearest it can do.
    unsigned dll = (clock / 16) / speed;
    if (!dll) {
        printk(KERN_WARNING "udbg: speed %u is above the UART clock's %u; using %u\n", speed, clock / 16,
               clock / 16);
        dll = 1;
    }
    uart_write(UART_LCR, 0x00);
    uart_write(UART_IER, 0xff);
    uart_write(UART_IER, 0x00);
    uart_write(UART_LCR, LCR_DLAB);
    uart_write(UART_RBR, u8(dll & 0xff));
    uart_write(UART_IER, u8(dll >> 8));
    uart_write(UART_LCR, 0x03);   // 8 data bits, 1 stop bit, no parity
    uart_write(UART_MCR, 0x03);   // DTR, RTS
    uart_write(UART_FCR, 0x07);   // FIFOs on and cleared
}

unsigned uart16550_probe_speed(unsigned clock)
{
    if (!uart_read || !uart_write)
        return DEFAULT_SPEED;
    u8 old_lcr = uart_read(UART_LCR);
    uart_write(UART_LCR, old_lcr | LCR_DLAB);
    unsigned dlm = uart_read(UART_IER);
    unsigned dll = uart_read(UART_RBR);
    unsigned divisor = dlm << 8 | dll;
    unsigned prescaler = (uart_read(UART_MCR) & MCR_PRESCALE) ? 4 : 1;
    uart_write(UART_LCR, old_lcr);
    if (!divisor)
        return DEFAULT_SPEED;
    unsigned speed = (clock / prescaler) / (divisor * 16);
    if (speed > clock / 16)
        return DEFAULT_SPEED;
    return speed;
}

void early_debug_puts(const char* s)
{
    if (!early_debug_putc)
        return;
    while (*s)
        early_debug_putc(*s++);
    if (early_debug_flush)
        early_debug_flush();
}

void early_debug_write(const char* s, size_t n)
{
    if (!early_debug_putc)
        return;
    for (size_t i = 0; i < n && s[i]; i++)
        early_debug_putc(s[i]);
    if (early_debug_flush)
        early_debug_flush();
}

void early_debug_progress(const char* text, unsigned short code)
{
    // A text of blanks asks a front-panel display to clear (the late board start-up sends
    // one); a serial line has no display, and a line of blanks there is only noise.
    const char* p = text;
    while (*p == ' ')
        p++;
    if (!*p)
        return;
    early_debug_puts(text);
    early_debug_puts("\n");
}

void printk_progress(const char* text, unsigned short code)
{
    printk(KERN_INFO "%s\n", text);
}

namespace {

bool cmdline_contains(const char* needle)
{
    size_t n = strlen(needle);
    for (const char* p = boot_command_line; *p; p++) {
        if (strncmp(p, needle, n) == 0)
            return true;
    }
    return false;
}

}  // namespace

__init_text void early_debug_console_register()
{
    if (early_console || !early_debug_putc)
        return;
    // An "earlycon" console already prints (on the same UART, as a rule): a second boot
    // console would show every line twice.
    for (console* c = console_drivers; c; c = c->next) {
        if (c->flags & CONSOLE_BOOT)
            return;
    }
    if (cmdline_contains("udbg-immortal")) {
        printk(KERN_INFO "early console immortal !\n");
        early_debug_console_record.flags &= u16(~CONSOLE_BOOT);
    }
    early_console = &early_debug_console_record;
    register_console(&early_debug_console_record);
}

}  // namespace varnu
