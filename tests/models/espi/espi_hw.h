// A register-level model of the eSPI controller, in a form both the host tests and the test
// image compile: freestanding C++ with fixed FIFOs in the record, the devices on its chip
// selects and its interrupt output reached through the environment its owner fills in. The
// host harness (tests/host/espi/espi_model.h) puts a small serial memory behind chip select 0
// and watches the register block through the host's MMIO windows; the test image
// (tests/kernel/sim/espi_sim.cpp) puts the serial NOR flash model there, behind a trapped
// device window and a simulated interrupt line.
//
// The controller: mode, event, mask and command registers, 32-byte transmit and receive FIFOs
// reached by 32-, 16- or 8-bit accesses (first byte at the lowest address, as the bus shows
// it), chip-select mode registers stored as written. Where the hardware is left open it chose:
// - Writing the command register while the controller is enabled (mode bit 31) starts a
//   transaction of (length field + 1) bytes and empties both FIFOs (while it is disabled the
//   command is only stored). The chip select goes low then (a transaction still running is
//   cut short, its select raised first) and rises with the transaction's last byte; a stuck
//   clock never lowers it. A byte is clocked as soon
//   as it can be: while the receive-skip count lasts, from the transmit FIFO with nothing
//   received; after it, from the transmit FIFO when there is no receive skip, else a zero byte,
//   and only while the receive FIFO has room (the clock stalls on a full receive FIFO, as it
//   does on an empty transmit FIFO).
// - Events: RXCNT and TXCNT are read live; DON latches when the last byte is clocked and is
//   cleared by writing it back; the receive-threshold event is on while the receive FIFO holds
//   16 bytes or more. The interrupt output is (events AND mask) != 0, a level.
// - Bytes written past the transaction's length, reads of an empty receive FIFO and writes to
//   a full transmit FIFO are counted as faults and otherwise dropped (reads give 0).
// - Loopback (mode bit 30): each byte received is the byte sent; the device sees nothing.
// - With `pace` set the clock runs only when the owner lets time pass (tick), at most that many
//   bytes a tick, so that the driver meets FIFOs partly drained and partly filled.
#pragma once

#include <varnu/mmio_window.h>
#include <varnu/types.h>

namespace varnu::models {

// What the model's owner provides. Every hook may be null: a chip select with no device
// reads back 0xff, the idle level of the data-in line.
struct espi_env {
    void* ctx;
    // The select of `cs` goes low: a transaction begins.
    void (*select)(void* ctx, unsigned cs);
    // One byte on the wire of `cs`: `out` is clocked out, the result is what the device
    // drives back meanwhile.
    u8 (*clock)(void* ctx, unsigned cs, u8 out);
    // The select of `cs` rises.
    void (*deselect)(void* ctx, unsigned cs);
    // Every byte clocked out, in loopback too.
    void (*sent)(void* ctx, u8 out);
    // The interrupt output after any access that may change it.
    void (*level)(void* ctx, bool on);
};

struct espi_hw {
    static constexpr size_t REGS = 0x1000;
    static constexpr unsigned FIFO = 32;
    alignas(8) u8 regs[REGS];

    espi_env env;

    // Knobs: the clock never runs, so no transaction completes; the clock runs only in tick().
    bool stuck;
    unsigned pace;

    // Faults and traffic.
    unsigned excess_tx, rx_underflow, tx_overflow;
    unsigned fifo_access[5];  // FIFO accesses by width (1, 2, 4)
    unsigned csmode_writes;
    unsigned long transactions;  // commands that started a transaction
    unsigned long completed;     // transactions that ran to their last byte

    // Power-on state: registers and counters zero, no transaction; `env` is kept.
    void reset();

    // Register contents as the controller holds them (host order).
    u32 get(u32 offset) const;
    void set(u32 offset, u32 value);
    u32 events() const;
    // Time passes for `pace` bytes of the clock.
    void tick();
    bool busy() const { return active; }
    bool irq_line() const { return (events() & get(0x08)) != 0; }

    // The bus cycles, for the owner's mmio_window (its `model` is this record).
    static void before_read(void* model, size_t offset, unsigned width);
    static void after_write(void* model, size_t offset, unsigned width);
    mmio_window window_for() { return mmio_window{regs, REGS, this, before_read, after_write}; }

private:
    struct fifo {
        u8 b[FIFO];
        unsigned head, count;
        void clear() { head = count = 0; }
        void push(u8 v) { b[(head + count++) % FIFO] = v; }
        u8 pop()
        {
            u8 v = b[head];
            head = (head + 1) % FIFO;
            count--;
            return v;
        }
    };
    fifo tx, rx;
    bool active, don;
    bool selected;  // the select of `cs` is low
    u32 len, rxskip, clocked, cs;  // clocked: bytes of the transaction so far

    void pump(unsigned limit);
    void end_transaction();
    void output();
};

}  // namespace varnu::models
