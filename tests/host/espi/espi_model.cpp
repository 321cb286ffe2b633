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
    u32 at = (addr + i - data_start) % sizeof(array);
    if (opcode == 0x02) {
        array[at] = out;
        return 0xff;
    }
    return array[at];
}

namespace {

void pump(espi_model* m)
{
    while (m->active && !m->stuck && m->sent < m->len) {
        bool skipping = m->sent < m->rxskip;
        bool from_tx = !m->rxskip || skipping;
        if (from_tx && m->tx_fifo.empty())
            return;
        if (!skipping && m->rx_fifo.size() >= ESPI_FIFO_SIZE)
            return;
        u8 out = 0;
        if (from_tx) {
            out = m->tx_fifo.front();
            m->tx_fifo.pop_front();
        }
        m->wire.push_back(out);
        bool loop = m->get(ESPI_SPMODE) & SPMODE_LOOP;
        u8 in = loop ? out : m->mem.clock(out);
        if (!skipping)
            m->rx_fifo.push_back(in);
        if (++m->sent == m->len) {
            m->active = false;
            m->don = true;
        }
    }
}

void before_read(void* model, size_t offset, unsigned width)
{
    auto* m = static_cast<espi_model*>(model);
    if (offset == ESPI_SPIE) {
        m->set(ESPI_SPIE, m->events());
    } else if (offset == ESPI_SPIRF) {
        m->fifo_access[width]++;
        for (unsigned i = 0; i < width; i++) {
            u8 v = 0;
            if (m->rx_fifo.empty()) {
                m->rx_underflow++;
            } else {
                v = m->rx_fifo.front();
                m->rx_fifo.pop_front();
            }
            m->regs[ESPI_SPIRF + i] = v;
        }
        pump(m);
    }
}

void after_write(void* model, size_t offset, unsigned width)
{
    auto* m = static_cast<espi_model*>(model);
    if (offset == ESPI_SPCOM) {
        u32 cmd = m->get(ESPI_SPCOM);
        m->commands.push_back(cmd);
        m->len = (cmd & 0xffff) + 1;
        m->rxskip = (cmd >> 16) & 0xff;
        m->cs = cmd >> 30;
        m->sent = 0;
        m->don = false;
        m->tx_fifo.clear();
        m->rx_fifo.clear();
        m->active = true;
        if (!m->stuck && m->cs == 0)
            m->mem.begin();
    } else if (offset == ESPI_SPITF) {
        m->fifo_access[width]++;
        for (unsigned i = 0; i < width; i++) {
            if (!m->active || m->sent + m->tx_fifo.size() >= m->len || (m->rxskip && m->sent + m->tx_fifo.size() >= m->rxskip))
                m->excess_tx++;
            else if (m->tx_fifo.size() >= ESPI_FIFO_SIZE)
                m->tx_overflow++;
            else
                m->tx_fifo.push_back(m->regs[ESPI_SPITF + i]);
        }
        pump(m);
    } else if (offset == ESPI_SPIE) {
        if (m->get(ESPI_SPIE) & SPIE_DON)
            m->don = false;
    } else if (offset == ESPI_SPIM) {
        m->masks.push_back(m->get(ESPI_SPIM));
    } else if (offset >= ESPI_SPMODE0 && offset < ESPI_SPMODE0 + 16) {
        m->csmode_writes++;
    }
}

}  // namespace

espi_model::espi_model()
{
    window = {regs, sizeof(regs), this, before_read, after_write};
    host::mmio_watch(&window);
}

espi_model::~espi_model() { host::mmio_unwatch(&window); }

u32 espi_model::get(u32 offset) const
{
    return u32(regs[offset]) << 24 | u32(regs[offset + 1]) << 16 | u32(regs[offset + 2]) << 8 | regs[offset + 3];
}

void espi_model::set(u32 offset, u32 value)
{
    for (unsigned i = 0; i < 4; i++)
        regs[offset + i] = u8(value >> (24 - 8 * i));
}

u32 espi_model::events() const
{
    u32 ev = u32(rx_fifo.size()) << 24 | u32(ESPI_FIFO_SIZE - tx_fifo.size()) << 16;
    if (don)
        ev |= SPIE_DON;
    if (rx_fifo.size() >= 16)
        ev |= SPIE_RXT;
    return ev;
}

}  // namespace varnu::test
