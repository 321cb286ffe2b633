// A register-level model of the eSPI controller with a small serial memory behind chip
// select 0, for the eSPI driver's host tests.
//
// The controller: mode, event, mask and command registers, 32-byte transmit and receive FIFOs
// reached by 32-, 16- or 8-bit accesses (first byte at the lowest address, as the bus shows
// it), chip-select mode registers stored as written. Where the hardware is left open it chose:
// - Writing the command register starts a transaction of (length field + 1) bytes and empties
//   both FIFOs. A byte is clocked as soon as it can be: while the receive-skip count lasts,
//   from the transmit FIFO with nothing received; after it, from the transmit FIFO when there
//   is no receive skip, else a zero byte, and only while the receive FIFO has room (the clock
//   stalls on a full receive FIFO, as it does on an empty transmit FIFO).
// - Events: RXCNT and TXCNT are read live; DON latches when the last byte is clocked and is
//   cleared by writing it back; the receive-threshold event is on while the receive FIFO holds
//   16 bytes or more. The interrupt line is (events AND mask) != 0.
// - Bytes written past the transaction's length, reads of an empty receive FIFO and writes to
//   a full transmit FIFO are counted as faults and otherwise dropped (reads give 0).
// - Loopback (mode bit 30): each byte received is the byte sent; the memory sees nothing.
//
// The serial memory answers per transaction: byte 0 is the command; 0x9F returns three ID
// bytes; 0x03 (three address bytes) and 0x0B (three address bytes, one dummy byte) read the
// array from the address; 0x02 (three address bytes) programs the bytes that follow. Every
// other byte it answers with 0xFF. Each transaction's bytes on the data-out line are logged.
#pragma once

#include <deque>
#include <vector>

#include <asm/io.h>
#include <varnu/types.h>

namespace varnu::test {

struct serial_memory {
    u8 id[3] = {0xef, 0x40, 0x18};
    u8 array[1024] = {};
    std::vector<std::vector<u8>> transactions;  // data-out bytes of each transaction
    u8 opcode = 0;
    u32 addr = 0;
    u32 index = 0;

    void begin();
    u8 clock(u8 out);
};

struct espi_model {
    u8 regs[0x40] = {};
    host::mmio_window window{};
    serial_memory mem;

    bool active = false;
    u32 len = 0, rxskip = 0, sent = 0, cs = 0;
    bool don = false;
    std::deque<u8> tx_fifo, rx_fifo;
    bool stuck = false;  // the clock never runs: no transaction completes

    // Faults and traffic.
    unsigned excess_tx = 0, rx_underflow = 0, tx_overflow = 0;
    unsigned fifo_access[5] = {};  // FIFO accesses by width (1, 2, 4)
    unsigned csmode_writes = 0;
    std::vector<u32> commands;
    std::vector<u32> masks;  // every value written to the mask register
    std::vector<u8> wire;    // every byte clocked out, in order

    espi_model();
    ~espi_model();
    u32 get(u32 offset) const;
    void set(u32 offset, u32 value);
    u32 events() const;
    bool irq_line() const { return (events() & get(0x08)) != 0; }
};

}  // namespace varnu::test
