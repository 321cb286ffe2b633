// The 16550 early console: a handful of polled register accesses, no interrupts, no locks.
#include <asm/io.h>
#include <varnu/console.h>
#include <varnu/errno.h>
#include <varnu/serial_core.h>
#include <varnu/serial_earlycon.h>

namespace varnu {

namespace {

// Register indexes.
constexpr int UART_TX = 0;
constexpr int UART_DLL = 0;
constexpr int UART_IER = 1;
constexpr int UART_DLM = 1;
constexpr int UART_FCR = 2;
constexpr int UART_LCR = 3;
constexpr int UART_MCR = 4;
constexpr int UART_LSR = 5;

constexpr u8 UART_LCR_WLEN8 = 0x03;
constexpr u8 UART_LCR_DLAB = 0x80;
constexpr u8 UART_IER_UUE = 0x40;
constexpr u8 UART_MCR_DTR_RTS = 0x03;
constexpr u8 UART_LSR_THRE = 0x20;
constexpr u8 UART_LSR_TEMT = 0x40;

unsigned early16550_reg_read(serial_port* port, int index)
{
    unsigned offset = unsigned(index) << port->iomem_reg_shift;
    // Only memory-mapped ports have a mapping to offset into.
    u8* reg = port->reg_base ? port->reg_base + offset : nullptr;
    switch (port->io_type) {
    case SERIAL_IO_PORT:
        return ioread8(reinterpret_cast<void*>(isa_io_base + port->io_port_base + offset));
    case SERIAL_IO_MEM: return ioread8(reg);
    case SERIAL_IO_MEM32: return ioread32(reg);
    case SERIAL_IO_MEM32BE: return ioread32be(reg);
    case SERIAL_IO_MEM16: return ioread16(reg);
    case SERIAL_IO_AU: return port->reg_read(port, index);
    default: return 0;
    }
}

void early16550_reg_write(serial_port* port, int index, u8 value)
{
    unsigned offset = unsigned(index) << port->iomem_reg_shift;
    // Only memory-mapped ports have a mapping to offset into.
    u8* reg = port->reg_base ? port->reg_base + offset : nullptr;
    switch (port->io_type) {
    case SERIAL_IO_PORT:
        iowrite8(value, reinterpret_cast<void*>(isa_io_base + port->io_port_base + offset));
        break;
    case SERIAL_IO_MEM: iowrite8(value, reg); break;
    case SERIAL_IO_MEM32: iowrite32(value, reg); break;
    case SERIAL_IO_MEM32BE: iowrite32be(value, reg); break;
    case SERIAL_IO_MEM16: iowrite16(value, reg); break;
    case SERIAL_IO_AU: port->reg_write(port, index, value); break;
    default: break;
    }
}

void early16550_putc(serial_port* port, unsigned char ch)
{
    early16550_reg_write(port, UART_TX, ch);
    // Both holding and shift register empty: the character has left before the next one
    // (or a reset) may follow. No time limit: there is nowhere else to print.
    constexpr u8 both = UART_LSR_THRE | UART_LSR_TEMT;
    while ((early16550_reg_read(port, UART_LSR) & both) != both) {
    }
}

void early16550_write(console* con, const char* s, unsigned n)
{
    auto* device = static_cast<earlycon_device*>(con->data);
    uart_console_write(device->port, s, n, early16550_putc);
}

}  // namespace

int early16550_setup(earlycon_device* device, const char* options)
{
    serial_port* port = device->port;
    if (!port->reg_base && !port->io_port_base)
        return -ENODEV;
    if (device->baud) {
        early16550_reg_write(port, UART_LCR, UART_LCR_WLEN8);
        u8 ier = u8(early16550_reg_read(port, UART_IER));
        early16550_reg_write(port, UART_IER, ier & UART_IER_UUE);
        early16550_reg_write(port, UART_FCR, 0);
        early16550_reg_write(port, UART_MCR, UART_MCR_DTR_RTS);
        if (port->uartclk) {
            unsigned baud = device->baud;
            unsigned divisor = (port->uartclk + 8 * baud) / (16 * baud);
            u8 lcr = u8(early16550_reg_read(port, UART_LCR));
            early16550_reg_write(port, UART_LCR, lcr | UART_LCR_DLAB);
            early16550_reg_write(port, UART_DLL, u8(divisor & 0xff));
            early16550_reg_write(port, UART_DLM, u8((divisor >> 8) & 0xff));
            early16550_reg_write(port, UART_LCR, lcr & u8(~UART_LCR_DLAB));
        }
    } else {
        // The boot loader's line settings stay; only the interrupts go.
        u8 ier = u8(early16550_reg_read(port, UART_IER));
        early16550_reg_write(port, UART_IER, ier & UART_IER_UUE);
    }
    device->con->write = early16550_write;
    return 0;
}

}  // namespace varnu
