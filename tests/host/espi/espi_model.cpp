/*
 * Connects the register model to the host's MMIO window and puts a serial memory behind chip
 * select 0. Register writes pass through noted_write and clocked bytes through mem_clock and
 * wire_sent, each leaving a log for the tests. Selecting must come before clocking, because
 * clock() appends to the last transaction that begin() opened.
 */
#include "espi_model.h"

#include <varnu/spi/fsl_espi.h>

namespace varnu::test {

void serial_memory::begin()
{
    transactions.emplace_back();
    index = 0;
    opcode = 0;
    addr = 0;
}

u8 serial_memory::clock(u8 out)
{
    transactions.back().push_back(out);
    u32 i = index++;
    if (i == 0) {
        opcode = out;
        return 0xff;
    }
    if (opcode == 0x9f)
        return i <= 3 ? id[i - 1] : 0xff;
    if (opcode != 0x03 && opcode != 0x0b && opcode != 0x02)
        return 0xff;
    if (i <= 3) {
        addr = addr << 8 | out;
        return 0xff;
    }
    u32 data_start = opcode == 0x0b ? 5 : 4;
    if (i < data_start)
        return 0xff;
    // The array wraps at 1024 bytes: a 0x03 read from 0x3ff gets its second byte from array[0].
    u32 at = (addr + i - data_start) % sizeof(array);
    if (opcode == 0x02) {
        array[at] = out;
        return 0xff;
    }
    return array[at];
}

namespace {

espi_model* of(void* ctx) { return static_cast<espi_model*>(ctx); }

void mem_select(void* ctx, unsigned cs)
{
    if (cs == 0)
        of(ctx)->mem.begin();
}

u8 mem_clock(void* ctx, unsigned cs, u8 out) { return cs == 0 ? of(ctx)->mem.clock(out) : 0xff; }

void wire_sent(void* ctx, u8 out) { of(ctx)->wire.push_back(out); }

void noted_write(void* model, size_t offset, unsigned width)
{
    espi_model* m = of(model);
    // The model acts first, so the logs hold the register as it stands after the write.
    models::espi_hw::after_write(m, offset, width);
    if (offset == ESPI_SPCOM)
        m->commands.push_back(m->get(ESPI_SPCOM));
    else if (offset == ESPI_SPIM)
        m->masks.push_back(m->get(ESPI_SPIM));
}

}  // namespace

espi_model::espi_model()
{
    env = {this, mem_select, mem_clock, nullptr, wire_sent, nullptr};
    reset();
    window = {regs, REGS, this, models::espi_hw::before_read, noted_write};
    host::mmio_watch(&window);
}

espi_model::~espi_model() { host::mmio_unwatch(&window); }

}  // namespace varnu::test
