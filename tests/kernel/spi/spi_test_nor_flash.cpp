// The serial NOR flash model of the test image's SPI wires (spi_test_flash.h).
#include <varnu/string.h>

#include "spi_test_flash.h"

namespace varnu::ktest {

namespace {

constexpr u8 JEDEC_ID[3] = {0x20, 0x20, 0x11};

enum : u8 {
    CMD_WRSR = 0x01,
    CMD_PP = 0x02,
    CMD_READ = 0x03,
    CMD_WRDI = 0x04,
    CMD_RDSR = 0x05,
    CMD_WREN = 0x06,
    CMD_FAST_READ = 0x0b,
    CMD_RDID = 0x9f,
    CMD_SE = 0xd8,
    CMD_CE = 0xc7,
    CMD_CE_ALT = 0x60,
};

constexpr u8 SR_WEL = 0x02;
constexpr u8 SR_WRITABLE = 0x9c;  // SRWD and the block-protect bits

bool has_address(u8 op)
{
    return op == CMD_PP || op == CMD_READ || op == CMD_FAST_READ || op == CMD_SE;
}

}  // namespace

void test_nor_flash::reset()
{
    memset(cells, 0xff, sizeof(cells));
    sr = 0;
    selected = false;
    opcode = 0;
    pos = addr = 0;
}

void test_nor_flash::select()
{
    if (selected)
        return;
    selected = true;
    pos = 0;
}

u8 test_nor_flash::clock(u8 in)
{
    if (!selected)
        return 0xff;
    u32 at = pos++;
    if (at == 0) {
        opcode = in;
        addr = 0;
        if (in == CMD_WREN)
            sr |= SR_WEL;
        else if (in == CMD_WRDI)
            sr &= u8(~SR_WEL);
        return 0xff;
    }
    u8 op = opcode;
    if (has_address(op) && at <= 3) {
        addr = ((addr << 8) | in) & (SIZE - 1);
        return 0xff;
    }
    u32 data = at - (has_address(op) ? 4 : 1);  // index into the data phase
    switch (op) {
    case CMD_RDID:
        return data < sizeof(JEDEC_ID) ? JEDEC_ID[data] : 0;
    case CMD_RDSR:
        return sr;
    case CMD_WRSR:
        if (data == 0 && (sr & SR_WEL))
            sr = u8((sr & ~SR_WRITABLE) | (in & SR_WRITABLE));
        return 0xff;
    case CMD_READ:
        return cells[(addr + data) & (SIZE - 1)];
    case CMD_FAST_READ:
        if (data == 0)
            return 0xff;  // the dummy byte
        return cells[(addr + data - 1) & (SIZE - 1)];
    case CMD_PP:
        if (sr & SR_WEL) {
            // Programming clears bits only, and wraps within the page.
            u32 page = addr & ~(PAGE - 1);
            cells[page | ((addr + data) & (PAGE - 1))] &= in;
        }
        return 0xff;
    default:
        return 0xff;
    }
}

// A command that changes the array or the status register is done when the select rises.
void test_nor_flash::deselect()
{
    if (!selected)
        return;
    selected = false;
    if (pos == 0 || !(sr & SR_WEL))
        return;
    u8 op = opcode;
    if (op == CMD_SE && pos >= 4)
        memset(&cells[addr & ~(SECTOR - 1)], 0xff, SECTOR);
    else if ((op == CMD_CE || op == CMD_CE_ALT) && pos == 1)
        memset(cells, 0xff, SIZE);
    else if (!(op == CMD_PP || op == CMD_WRSR))
        return;
    sr &= u8(~SR_WEL);
}

}  // namespace varnu::ktest
