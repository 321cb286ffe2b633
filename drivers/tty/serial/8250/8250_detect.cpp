// 16550 variants: the type table, identification of a chip by poking its registers, and the
// claiming of the register window. The identification sequence is destructive for the line
// settings; it runs only while the line is closed (attachment, TIOCSSERIAL autoconfig).
#include "8250.h"

#include <asm/delay.h>
#include <asm/io.h>
#include <varnu/console.h>
#include <varnu/errno.h>
#include <varnu/io.h>
#include <varnu/ioport.h>
#include <varnu/irq.h>
#include <varnu/printk.h>
#include <varnu/spinlock.h>

namespace varnu {

namespace {

// The types with a row of their own (a third of the type numbers): the others read as the
// empty row. Only the rows and a byte per type number are in the image.
struct listed_row {
    // Used as a subscript in build_type_rows, so it must be below S8250_TYPE_COUNT; a larger one
    // fails to compile.
    u32 type;
    serial8250_type_info info;
};
// The last number of a row is its capability set, which serial8250_detect_type compares with what
// it found. A first trigger level of 0 leaves the port without the receive trigger attribute.
constexpr listed_row listed_rows[] = {
    {S8250_TYPE_UNKNOWN, {"unknown", 1, 1, 0x00, {0, 0, 0, 0}, 0}},
    {S8250_TYPE_8250, {"8250", 1, 1, 0x00, {0, 0, 0, 0}, 0}},
    {S8250_TYPE_16450, {"16450", 1, 1, 0x00, {0, 0, 0, 0}, 0}},
    {S8250_TYPE_16550, {"16550", 1, 1, 0x00, {0, 0, 0, 0}, 0}},
    {S8250_TYPE_16550A, {"16550A", 16, 16, 0x81, {1, 4, 8, 14}, 0x100}},
    {S8250_TYPE_CIRRUS, {"Cirrus", 1, 1, 0x00, {0, 0, 0, 0}, 0}},
    // Detection finds 0x600 (EFR, sleep) on top of the family's FIFO bit: the table's 0x700.
    {S8250_TYPE_ST16650, {"ST16650", 1, 1, 0x00, {0, 0, 0, 0}, 0x700}},
    {S8250_TYPE_ST16650V2, {"ST16650V2", 32, 16, 0x41, {8, 16, 24, 28}, 0x700}},
    {S8250_TYPE_TI16750, {"TI16750", 64, 64, 0xA1, {1, 16, 32, 56}, 0xD00}},
    {S8250_TYPE_STARTECH, {"Startech", 1, 1, 0x00, {0, 0, 0, 0}, 0}},
    {S8250_TYPE_16C950, {"16C950/954", 128, 128, 0x41, {16, 32, 112, 120}, 0x500}},
    {S8250_TYPE_ST16654, {"ST16654", 64, 32, 0x61, {8, 16, 56, 60}, 0x700}},
    {S8250_TYPE_XR16850, {"XR16850", 128, 128, 0x81, {0, 0, 0, 0}, 0x700}},
    {S8250_TYPE_RSA, {"RSA", 2048, 2048, 0xC1, {0, 0, 0, 0}, 0x100}},
    {S8250_TYPE_NS16550A, {"NS16550A", 16, 16, 0x81, {0, 0, 0, 0}, 0x108}},
    {S8250_TYPE_XSCALE, {"XScale", 32, 32, 0x81, {0, 0, 0, 0}, 0x3100}},
    {S8250_TYPE_OCTEON, {"OCTEON", 64, 64, 0x81, {0, 0, 0, 0}, 0x100}},
    {S8250_TYPE_AR7, {"AR7", 16, 16, 0x01, {0, 0, 0, 0}, 0x100}},
    {S8250_TYPE_U6_16550A, {"U6_16550A", 64, 64, 0x81, {0, 0, 0, 0}, 0x900}},
    {S8250_TYPE_TEGRA, {"Tegra", 32, 8, 0x51, {1, 4, 8, 14}, 0x2100}},
    {S8250_TYPE_XR17D15X, {"XR17D15X", 64, 64, 0x81, {0, 0, 0, 0}, 0xF00}},
    {S8250_TYPE_LPC3220, {"LPC3220", 64, 32, 0x09, {0, 0, 0, 0}, 0x100}},
    {S8250_TYPE_CIR, {"CIR port", 0, 0, 0x00, {0, 0, 0, 0}, 0}},
    {S8250_TYPE_XR17V35X, {"XR17V35X", 256, 256, 0xF1, {0, 0, 0, 0}, 0xF00}},
    {S8250_TYPE_TRUMANAGE, {"TruManage", 1, 1024, 0x00, {0, 0, 0, 0}, 0x4000}},
    {S8250_TYPE_ALTR_FIFO32, {"Altera 16550 FIFO32", 32, 32, 0x81, {1, 8, 16, 30}, 0x900}},
    {S8250_TYPE_ALTR_FIFO64, {"Altera 16550 FIFO64", 64, 64, 0x81, {1, 16, 32, 62}, 0x900}},
    {S8250_TYPE_ALTR_FIFO128, {"Altera 16550 FIFO128", 128, 128, 0x81, {1, 32, 64, 126}, 0x900}},
    {S8250_TYPE_BK3103, {"Palmchip BK-3103", 16, 16, 0x81, {1, 4, 8, 14}, 0x100}},
    {S8250_TYPE_16550A_FSL64, {"16550A_FSL64", 64, 63, 0xA1, {0, 0, 0, 0}, 0x100}},
    {S8250_TYPE_NPCM, {"Nuvoton 16550", 16, 16, 0x87, {1, 4, 8, 14}, 0x100}},
    {S8250_TYPE_DA830, {"TI DA8xx/66AK2x", 16, 16, 0x89, {1, 4, 8, 14}, 0x900}},
    {S8250_TYPE_MTK_BTIF, {"MediaTek BTIF", 16, 16, 0x07, {0, 0, 0, 0}, 0x100}},
    {S8250_TYPE_SUNIX, {"Sunix", 128, 128, 0x81, {1, 32, 64, 112}, 0x500}},
};
constexpr unsigned LISTED_ROWS = sizeof(listed_rows) / sizeof(listed_rows[0]);

// Type numbers are sparse, so a byte per type leads to a densely packed row.
struct type_rows_table {
    serial8250_type_info rows[LISTED_ROWS];
    u8 index[S8250_TYPE_COUNT];  // 1 + the row of a type, or 0: none
};

// Runs at compile time. The third row, 16450, is stored in rows[2] and its index byte becomes 3;
// if a type were listed twice, the later row would win.
constexpr type_rows_table build_type_rows()
{
    type_rows_table t{};
    for (unsigned i = 0; i < LISTED_ROWS; i++) {
        t.rows[i] = listed_rows[i].info;
        t.index[listed_rows[i].type] = u8(i + 1);
    }
    return t;
}

constexpr type_rows_table type_rows = build_type_rows();
// Index bytes hold the row number plus 1, so the number of rows has to fit in a u8.
static_assert(LISTED_ROWS < 255);
// Its name is null and its numbers are 0, so a reader of the name has to allow for null.
constexpr serial8250_type_info empty_row{};

// Covers every type whose registers are claimed as memory, including 4 and 5.
bool is_memory_type(u8 io_type) { return io_type >= 2 && io_type <= 7; }

// An explicit size wins. Otherwise the window is eight registers spaced by the shift: 8 bytes at
// shift 0, 32 bytes at shift 2. Type 4 has fixed sizes instead.
u32 region_size(const serial8250_port* up)
{
    if (up->port.iomem_size)
        return up->port.iomem_size;
    if (up->port.io_type == 4)
        return up->port.type == S8250_TYPE_BK3103 ? 256 : 4096;
    return 8u << up->port.iomem_reg_shift;
}

// Tells the two apart by the scratch register, which the 8250 lacks. The patterns are complements,
// so each bit must hold both a 1 and a 0. The old content is put back afterwards.
void detect_8250_or_16450(serial8250_port* up)
{
    up->port.type = S8250_TYPE_8250;
    u8 scratch = serial_in(up, uart::SCR);
    serial_out(up, uart::SCR, 0xA5);
    u8 first = serial_in(up, uart::SCR);
    serial_out(up, uart::SCR, 0x5A);
    u8 second = serial_in(up, uart::SCR);
    serial_out(up, uart::SCR, scratch);
    if (first == 0xA5 && second == 0x5A)
        up->port.type = S8250_TYPE_16450;
}

// An XR16C850 with a 16-byte FIFO and divisor identification 0x0201 answers the EFR test
// like an EFR chip but is not one.
bool broken_efr(serial8250_port* up)
{
    // The divisor test goes first because the FIFO measurement is slow; it runs only when the
    // identification matches.
    return serial8250_divisor_id(up) == 0x0201 && serial8250_measure_fifo(up) == 16;
}

void detect_efr_chip(serial8250_port* up)
{
    // serial8250_read_indexed combines this copy with its read bit and writes it to the chip, so
    // it must have a known value before the identification registers are read.
    up->acr = 0;
    up->capabilities |= S8250_CAP_EFR | S8250_CAP_SLEEP;
    // EFR is reachable only in this bank. The enhanced functions are switched on first, as the
    // identification registers depend on them.
    serial_out(up, uart::LCR, uart::LCR_EFR_BANK);
    serial_out(up, uart::EFR, uart::EFR_ENHANCED);
    serial_out(up, uart::LCR, 0);
    u8 id1 = serial8250_read_indexed(up, uart::IDX_ID1);
    u8 id2 = serial8250_read_indexed(up, uart::IDX_ID2);
    u8 id3 = serial8250_read_indexed(up, uart::IDX_ID3);
    u8 rev = serial8250_read_indexed(up, uart::IDX_REV);
    // The bytes spell out the part number: 0x16, 0xC9 and 0x52 are a 16C952.
    if (id1 == 0x16 && id2 == 0xC9 && (id3 == 0x50 || id3 == 0x52 || id3 == 0x54)) {
        up->port.type = S8250_TYPE_16C950;
        // The 16C952 revision B cannot take a divisor whose low byte is 0.
        if (id3 == 0x52 && rev == 0x01)
            up->errata |= S8250_ERRATA_DIVISOR_LOW;
        return;
    }
    // The upper byte names the part, so an answer of 0x1004 gives 0x10, an XR16850. The lower byte
    // is ignored.
    u32 id = serial8250_divisor_id(up) >> 8;
    if (id == 0x10 || id == 0x12 || id == 0x14) {
        up->port.type = S8250_TYPE_XR16850;
        return;
    }
    // The remaining parts differ in depth: 64 bytes is an ST16654, and every other result counts
    // as an ST16650V2.
    up->port.type = serial8250_measure_fifo(up) == 64 ? S8250_TYPE_ST16654 : S8250_TYPE_ST16650V2;
}

// NatSemi parts mirror MCR's loopback bit in register 2 of their 0xE0 bank.
bool is_natsemi(serial8250_port* up)
{
    serial_out(up, uart::LCR, 0);
    u8 mcr = serial_in(up, uart::MCR);
    serial_out(up, uart::LCR, uart::LCR_NATSEMI_BANK);
    u8 first = serial_in(up, 2);
    serial_out(up, uart::LCR, 0);
    // The bit is flipped and read a second time, so a register that happens to hold the right
    // value once does not pass. With MCR at 0x0B the mirror must show the bit clear, then set at
    // 0x1B.
    serial_out(up, uart::MCR, mcr ^ uart::MCR_LOOP);
    serial_out(up, uart::LCR, uart::LCR_NATSEMI_BANK);
    u8 second = serial_in(up, 2);
    serial_out(up, uart::LCR, 0);
    // MCR goes back whatever the result, since a chip left in loopback would be cut off from its
    // line.
    serial_out(up, uart::MCR, mcr);
    return (first & uart::MCR_LOOP) == (mcr & uart::MCR_LOOP) &&
           (second & uart::MCR_LOOP) == ((mcr ^ uart::MCR_LOOP) & uart::MCR_LOOP);
}

void setup_natsemi(serial8250_port* up)
{
    serial_out(up, uart::LCR, uart::LCR_NATSEMI_BANK);
    u32 quot = serial8250_dl_read(up);
    u8 mode = serial_in(up, 4);
    if ((mode & uart::NATSEMI_MODE_MASK) != uart::NATSEMI_MODE_UART) {
        // Switch the prescaler to UART mode: the clock is eight times faster, so is the divisor.
        serial_out(up, 4, (mode & uart::NATSEMI_KEEP) | uart::NATSEMI_MODE_UART);
        // The scaling keeps the line speed: a divisor of 12 becomes 96. The mask keeps it to the
        // 16 bits of the latch.
        serial8250_dl_write(up, (quot << 3) & 0xFFFF);
    }
    serial_out(up, uart::LCR, 0);
    // Later divisors are worked out from this clock, so it has to change along with the prescaler.
    up->port.uartclk = uart::NATSEMI_CLOCK;
    up->port.type = S8250_TYPE_NS16550A;
    up->capabilities |= S8250_CAP_NATSEMI;
}

bool is_ti16750(serial8250_port* up)
{
    serial_out(up, uart::LCR, 0);
    serial_out(up, uart::FCR, uart::FCR_ENABLE | uart::FCR_64BYTE);
    // The top three bits of IIR give the FIFO state: 6 is an enabled FIFO, 7 is one in 64-byte
    // mode.
    u8 first = serial_in(up, uart::IIR) >> 5;
    // Back to the plain FIFO mode, so that the second answer comes from the second write alone.
    serial_out(up, uart::FCR, uart::FCR_ENABLE);
    serial_out(up, uart::LCR, uart::LCR_DLAB);
    serial_out(up, uart::FCR, uart::FCR_ENABLE | uart::FCR_64BYTE);
    u8 second = serial_in(up, uart::IIR) >> 5;
    serial_out(up, uart::FCR, uart::FCR_ENABLE);
    serial_out(up, uart::LCR, 0);
    // The 64-byte mode is settable only with DLAB set.
    return first == 6 && second == 7;
}

// XScale parts have an IER bit (UUE) that reads back.
bool is_xscale(serial8250_port* up)
{
    // The bit must follow both a 0 and a 1; one that is stuck at either value fails. IER is
    // restored in both cases.
    u8 saved = serial_in(up, uart::IER);
    bool found = false;
    serial_out(up, uart::IER, saved & ~uart::IER_UUE);
    if (!(serial_in(up, uart::IER) & uart::IER_UUE)) {
        serial_out(up, uart::IER, saved | uart::IER_UUE);
        found = serial_in(up, uart::IER) & uart::IER_UUE;
    }
    serial_out(up, uart::IER, saved);
    return found;
}

// Narrows down a chip with a working FIFO. The tests run from one family to the next and the first
// match returns, so their order decides. A chip that matches none stays a 16550A.
void detect_16550a_family(serial8250_port* up)
{
    up->port.type = S8250_TYPE_16550A;
    up->capabilities |= S8250_CAP_FIFO;

    serial_out(up, uart::LCR, uart::LCR_DLAB);
    if (serial_in(up, uart::EFR) == 0) {
        // The register read as 0, so a value is written to see whether it sticks. If it does, the
        // register is real and the chip is an ST16650.
        serial_out(up, uart::EFR, uart::EFR_ST16650_PROBE);
        if (serial_in(up, uart::EFR) != 0) {
            up->port.type = S8250_TYPE_ST16650;
            up->capabilities |= S8250_CAP_EFR | S8250_CAP_SLEEP;
        } else {
            serial_out(up, uart::LCR, 0);
            serial_out(up, uart::FCR, uart::FCR_ENABLE | uart::FCR_64BYTE);
            u8 iir = serial_in(up, uart::IIR);
            serial_out(up, uart::FCR, 0);
            serial_out(up, uart::LCR, 0);
            // Here the 64-byte mode was accepted with DLAB clear, which is_ti16750 takes as a sign
            // against its own chip.
            if ((iir >> 5) == 7)
                up->port.type = S8250_TYPE_16550A_FSL64;
        }
        serial_out(up, uart::EFR, 0);
        return;
    }

    serial_out(up, uart::LCR, uart::LCR_EFR_BANK);
    // Reading 0 in this bank suggests an EFR. The measurement that rules out the known imitator
    // runs only then.
    if (serial_in(up, uart::EFR) == 0 && !broken_efr(up)) {
        detect_efr_chip(up);
        return;
    }
    if (is_natsemi(up)) {
        setup_natsemi(up);
        return;
    }
    if (is_ti16750(up)) {
        up->port.type = S8250_TYPE_TI16750;
        up->capabilities |= S8250_CAP_AFE | S8250_CAP_SLEEP;
        return;
    }
    if (is_xscale(up)) {
        up->port.type = S8250_TYPE_XSCALE;
        up->capabilities |= S8250_CAP_UUE | S8250_CAP_RTOIE;
        return;
    }
    // The matches above have all returned, so the type is still the plain 16550A and only the
    // depth can set this chip apart.
    if (up->port.type == S8250_TYPE_16550A && serial8250_measure_fifo(up) == 64) {
        up->port.type = S8250_TYPE_U6_16550A;
        up->capabilities |= S8250_CAP_AFE;
    }
}

// Raises every interrupt source the port has and looks which line fired. This system has
// no interrupt auto-probe, so the sequence only leaves the chip as a probe would and the
// port keeps IRQ 0.
void probe_irq(serial8250_port* up)
{
    unsigned long intctl = 0;
    u8 saved_intctl = 0;
    bool board = up->port.flags & SPF_FOURPORT;
    if (board) {
        // The board's control register is the last byte of its 32-byte block: a port at 0x2A8
        // gives 0x2A0 | 0x1F = 0x2BF.
        intctl = (up->port.io_port_base & 0xFE0) | 0x1F;
        void __iomem* p = ioport_map(intctl, 1);
        saved_intctl = ioread8(p);
        iowrite8(0x80, p);
    }
    // Keeps console output away while MCR and IER hold test values.
    console_lock();
    u8 mcr = serial_in(up, uart::MCR);
    u8 ier = serial_in(up, uart::IER);
    serial_out(up, uart::MCR, uart::MCR_OUT1 | uart::MCR_OUT2);
    serial_out(up, uart::MCR, 0);
    udelay(10);
    serial_out(up, uart::MCR, board ? uart::MCR_DTR | uart::MCR_RTS
                                    : uart::MCR_DTR | uart::MCR_RTS | uart::MCR_OUT2);
    serial_out(up, uart::IER, 0x0F);
    // These reads clear whatever is pending in the chip, one register per kind of interrupt; the
    // values themselves are not needed.
    serial_in(up, uart::LSR);
    serial_in(up, uart::RBR);
    serial_in(up, uart::IIR);
    serial_in(up, uart::MSR);
    serial_out(up, uart::THR, 0xFF);
    udelay(20);
    serial_out(up, uart::MCR, mcr);
    serial_out(up, uart::IER, ier);
    console_unlock();
    if (board)
        iowrite8(saved_intctl, ioport_map(intctl, 1));
    // With IRQ 0 serial8250_attach_irq polls the port from its timer.
    up->port.irq = 0;
}

}  // namespace

// Does not fail: a number out of range, or a type without a row, gives the empty row. The
// reference is to a constant table, so it may be kept.
const serial8250_type_info& serial8250_type_row(u32 type)
{
    unsigned row = type < S8250_TYPE_COUNT ? type_rows.index[type] : 0;
    return row ? type_rows.rows[row - 1] : empty_row;
}

const char* serial8250_op_type(serial_port* port)
{
    const char* name = serial8250_type_row(port->type).name;
    // A type without a row has no name, and the caller expects a string.
    return name ? name : "unknown";
}

// Checks settings before they are applied. IRQ 0 is accepted and means polling; Cirrus and
// Startech are refused although they have rows.
int serial8250_op_verify_port(serial_port* port, serial_info* info)
{
    if (info->irq < 0 || unsigned(info->irq) >= nr_irqs || info->base_baud < 9600 || info->type < 0 ||
        info->type >= int(S8250_TYPE_COUNT) || info->type == int(S8250_TYPE_CIRRUS) ||
        info->type == int(S8250_TYPE_STARTECH))
        return -EINVAL;
    return 0;
}

// Claims the register window and maps it if the port asks for that. On failure nothing stays
// claimed, so the caller has nothing to undo.
int serial8250_op_request_port(serial_port* port)
{
    serial8250_port* up = up_to_u8250p(port);
    u32 size = region_size(up);
    if (is_memory_type(port->io_type)) {
        // Without a physical address there is no window to claim; the registers may still be
        // reachable through a reg_base that was supplied.
        if (!port->iomem_base)
            return 0;
        if (!request_mem_region(port->iomem_base, size, "serial"))
            return -EBUSY;
        // Only with this flag does the mapping belong to this code; release tests the same flag
        // before it unmaps.
        if (port->flags & S8250_PF_IOREMAP) {
            port->reg_base = static_cast<u8*>(ioremap(port->iomem_base, size));
            if (!port->reg_base) {
                release_mem_region(port->iomem_base, size);
                return -ENOMEM;
            }
        }
        return 0;
    }
    if (port->io_type == 0 || port->io_type == 1) {
        if (!request_region(port->io_port_base, size, "serial"))
            return -EBUSY;
    }
    return 0;
}

// Mirrors the request and takes the same branches, so it must be changed together with it.
void serial8250_op_release_port(serial_port* port)
{
    serial8250_port* up = up_to_u8250p(port);
    u32 size = region_size(up);
    if (is_memory_type(port->io_type)) {
        if (!port->iomem_base)
            return;
        if (port->flags & S8250_PF_IOREMAP) {
            iounmap(port->reg_base);
            // Cleared so that the dead mapping does not pass for a reachable port; the next
            // request maps it again.
            port->reg_base = nullptr;
        }
        release_mem_region(port->iomem_base, size);
        return;
    }
    if (port->io_type == 0 || port->io_type == 1)
        release_region(port->io_port_base, size);
}

// An ordinary chip gives back the 0 just written to its divisor, while some parts answer with an
// identification instead. The divisor and LCR are restored, but the line speed is disturbed
// meanwhile.
u32 serial8250_divisor_id(serial8250_port* up)
{
    u8 lcr = serial_in(up, uart::LCR);
    serial_out(up, uart::LCR, uart::LCR_DLAB);
    u32 saved = serial8250_dl_read(up);
    serial8250_dl_write(up, 0);
    u32 id = serial8250_dl_read(up);
    serial8250_dl_write(up, saved);
    serial_out(up, uart::LCR, lcr);
    return id;
}

// SCR selects an indexed register and ICR carries its data. Reading needs a bit in ACR, so ACR is
// written first with that bit and afterwards without it, both times from up->acr. SCR is left
// pointing at ACR.
u8 serial8250_read_indexed(serial8250_port* up, u8 index)
{
    serial_out(up, uart::SCR, uart::IDX_ACR);
    serial_out(up, uart::ICR, up->acr | uart::ACR_ICR_READ);
    serial_out(up, uart::SCR, index);
    u8 value = serial_in(up, uart::ICR);
    serial_out(up, uart::SCR, uart::IDX_ACR);
    serial_out(up, uart::ICR, up->acr);
    return value;
}

// Does not update up->acr. A caller that changes ACR has to do so itself, or the next
// serial8250_read_indexed puts the old value back.
void serial8250_write_indexed(serial8250_port* up, u8 index, u8 value)
{
    serial_out(up, uart::SCR, index);
    serial_out(up, uart::ICR, value);
}

// Sends 256 bytes through the loopback at the highest speed and counts what the receiver
// kept: the receive FIFO's depth. Reading LSR while waiting is harmless: the FIFOs are reset
// around the measurement.
u32 serial8250_measure_fifo(serial8250_port* up)
{
    u8 lcr = serial_in(up, uart::LCR);
    serial_out(up, uart::LCR, 0);
    u8 fcr = serial_in(up, uart::FCR);
    u8 mcr = serial_in(up, uart::MCR);
    serial_out(up, uart::FCR, uart::FCR_ENABLE | uart::FCR_CLEAR_RX | uart::FCR_CLEAR_TX);
    // In loopback the test bytes stay inside the chip and do not reach the line.
    serial_out(up, uart::MCR, uart::MCR_LOOP);
    serial_out(up, uart::LCR, uart::LCR_DLAB);
    u32 dl = serial8250_dl_read(up);
    // Divisor 1 is the fastest setting: at 1843200 Hz it is 115200 baud, and 16 bytes of ten bits
    // pass in about 1.4 ms.
    serial8250_dl_write(up, 1);
    serial_out(up, uart::LCR, uart::LCR_WLEN8);
    // Written without looking for room. Whatever the FIFOs cannot hold is lost, which is what
    // makes the count show the depth.
    for (unsigned i = 0; i < 256; i++)
        serial_out(up, uart::THR, i);
    // Up to 20 ms for the bytes to pass: stop waiting once the transmitter is empty (then the
    // receiver has had every byte it could keep, one character time after the last).
    for (unsigned waited = 0; waited < 20000; waited += 10) {
        if (serial_in(up, uart::LSR) & uart::LSR_TEMT)
            break;
        udelay(10);
    }
    udelay(100);
    u32 count = 0;
    // The limit ends the loop even if the data bit stays set, as it would with no chip behind the
    // address.
    while (count < 256 && (serial_in(up, uart::LSR) & uart::LSR_DR)) {
        serial_in(up, uart::RBR);
        count++;
    }
    serial_out(up, uart::FCR, fcr);
    serial_out(up, uart::MCR, mcr);
    serial_out(up, uart::LCR, uart::LCR_DLAB);
    serial8250_dl_write(up, dl);
    serial_out(up, uart::LCR, lcr);
    return count;
}

// Establishes that a UART is present, sorts it by its FIFO bits and then loads sizes and
// capabilities from the type table. An early return leaves the type unknown, which
// serial8250_op_config_port takes as no chip found.
void serial8250_detect_type(serial8250_port* up)
{
    serial_port* port = &up->port;
    if (!port->io_port_base && !port->iomem_base && !port->reg_base)
        return;

    // Declared outside the locked block so that the warning at the end is printed after the lock
    // is released.
    u32 detected = 0;
    {
        serial8250_lock_guard g(&port->lock);
        up->capabilities = 0;
        up->errata = 0;
        port->type = S8250_TYPE_UNKNOWN;

        if (!(port->flags & SPF_NO_LSR_CHECK)) {
            // Nothing behind the address reads all ones; a UART's IER keeps what is written.
            u8 saved = serial_in(up, uart::IER);
            serial_out(up, uart::IER, 0);
            // An empty bus that reads 0xFF gives 0x0F here and fails. Only the low four bits are
            // compared, as the upper ones vary between chips.
            u8 cleared = serial_in(up, uart::IER) & 0x0F;
            serial_out(up, uart::IER, 0x0F);
            u8 set = serial_in(up, uart::IER) & 0x0F;
            serial_out(up, uart::IER, saved);
            if (cleared != 0 || set != 0x0F)
                return;
        }

        u8 saved_mcr = serial_in(up, uart::MCR);
        u8 saved_lcr = serial_in(up, uart::LCR);
        if (!(port->flags & S8250_PF_SKIP_LOOPBACK)) {
            // In loopback RTS drives CTS and OUT2 drives DCD.
            serial_out(up, uart::MCR, uart::MCR_LOOP | uart::MCR_OUT2 | uart::MCR_RTS);
            // The low half of MSR records changes and is masked off. The expected levels are DCD
            // and CTS, 0x80 | 0x10 = 0x90.
            u8 msr = serial_in(up, uart::MSR) & 0xF0;
            // Restored before the result is tested, so that the early return does not leave the
            // chip in loopback.
            serial_out(up, uart::MCR, saved_mcr);
            if (msr != (uart::MSR_DCD | uart::MSR_CTS))
                return;
        }

        serial_out(up, uart::LCR, uart::LCR_EFR_BANK);
        serial_out(up, uart::EFR, 0);
        serial_out(up, uart::LCR, 0);
        serial_out(up, uart::FCR, uart::FCR_ENABLE);
        // The top two bits tell how the FIFO enable was taken: 0 is no FIFO, 2 a 16550 whose FIFO
        // is not used, 3 a working one. A reading of 0xC1 gives 3.
        switch (serial_in(up, uart::IIR) >> 6) {
        case 0:
            detect_8250_or_16450(up);
            break;
        case 1:
            port->type = S8250_TYPE_UNKNOWN;
            break;
        case 2:
            port->type = S8250_TYPE_16550;
            break;
        case 3:
            detect_16550a_family(up);
            break;
        }

        serial_out(up, uart::LCR, saved_lcr);
        detected = up->capabilities;
        // The table has the last word over detection. A 16C950 is detected with 0x700 but its row
        // says 0x500, so 0x500 is used and the difference is logged.
        const serial8250_type_info& row = serial8250_type_row(port->type);
        port->xmit_fifo_size = row.fifo_size;
        up->capabilities = row.flags;
        up->tx_load_size = row.tx_load_size;
        if (port->type == S8250_TYPE_UNKNOWN)
            return;
        serial_out(up, uart::MCR, saved_mcr);
        serial8250_clear_fifos(up);
        // Discards a byte that may be left over from the tests.
        serial_in(up, uart::RBR);
        // The port is left with its interrupts masked; only the bit that S8250_CAP_UUE chips need
        // stays on.
        serial_out(up, uart::IER, (up->capabilities & S8250_CAP_UUE) ? uart::IER_UUE : 0);
    }
    if (detected != up->capabilities)
        pr_warn("%s: detected caps %08x should be %08x\n", port->name, detected, up->capabilities);
}

// Claims the registers, identifies the chip if asked to, and sets up what depends on its type. If
// the window is taken by someone else, the chip is not touched.
void serial8250_op_config_port(serial_port* port, int flags)
{
    serial8250_port* up = up_to_u8250p(port);
    if (serial8250_op_request_port(port) < 0)
        return;
    // The accessors must suit the io type before detection makes its first register access.
    if (up->active_io_type != port->io_type)
        serial8250_select_accessors(up);
    if (flags & SERIAL_CONFIG_TYPE)
        serial8250_detect_type(up);
    if ((port->type == S8250_TYPE_16550A && port->io_type == 4) || port->type == S8250_TYPE_TEGRA)
        up->errata |= S8250_ERRATA_NO_MSI;
    // Needs the type found above: there is no point in raising interrupts where no chip answered.
    if (port->type != S8250_TYPE_UNKNOWN && (flags & SERIAL_CONFIG_IRQ))
        probe_irq(up);
    // The window claimed at the start is given back, so that another driver can have it.
    if (port->type == S8250_TYPE_UNKNOWN)
        serial8250_op_release_port(port);
    const serial8250_type_info& row = serial8250_type_row(port->type);
    if (row.rx_trig_bytes[0])
        port->extra_attr_group = &serial8250_rx_trig_group;
    // The starting FIFO setting comes from the type's row, 0x81 for a 16550A.
    up->fcr = row.fcr;
}

}  // namespace varnu
