// The eSPI register model (espi_hw.h says what it chose where the hardware is open).
#include "espi_hw.h"

#include <varnu/spi/fsl_espi.h>
#include <varnu/string.h>

namespace varnu::models {

// Models an eSPI controller behind a register array: before_read refreshes or pops what the driver
// is about to read, and after_write acts on what it just stored. A command write opens a
// transaction, FIFO accesses feed and drain it, and pump moves the bytes through the env
// callbacks. With pace zero, FIFO accesses clock as far as they can; otherwise only tick does. The
// env callbacks outlive reset, while registers, FIFOs and counters don't.
static_assert(espi_hw::FIFO == ESPI_FIFO_SIZE);

void espi_hw::reset()
{
    espi_env keep = env;
    memset(this, 0, sizeof(*this));
    env = keep;
}

u32 espi_hw::get(u32 offset) const
{
    return u32(regs[offset]) << 24 | u32(regs[offset + 1]) << 16 | u32(regs[offset + 2]) << 8 | regs[offset + 3];
}

void espi_hw::set(u32 offset, u32 value)
{
    for (unsigned i = 0; i < 4; i++)
        regs[offset + i] = u8(value >> (24 - 8 * i));
}

u32 espi_hw::events() const
{
    // The top byte is the number of received bytes waiting, the next the free transmit space, so
    // idle FIFOs give 0 and FIFO.
    u32 ev = u32(rx.count) << 24 | u32(FIFO - tx.count) << 16;
    if (don)
        ev |= SPIE_DON;
    if (rx.count >= 16)
        ev |= SPIE_RXT;
    return ev;
}

void espi_hw::end_transaction()
{
    active = false;
    // A stuck transaction was never selected, so it gets no deselect either.
    if (selected && env.deselect)
        env.deselect(env.ctx, cs);
    selected = false;
}

// Clocks up to `limit` bytes.
void espi_hw::pump(unsigned limit)
{
    for (; limit && active && !stuck && clocked < len; limit--) {
        // With rxskip 0 each byte is both sent and received. With len 6 and rxskip 2, two queued
        // bytes go out and their answers are dropped, then four zeros go out and four answers are
        // kept.
        bool skipping = clocked < rxskip;
        bool from_tx = !rxskip || skipping;
        if (from_tx && !tx.count)
            return;
        if (!skipping && rx.count >= FIFO)
            return;
        u8 out = from_tx ? tx.pop() : 0;
        if (env.sent)
            env.sent(env.ctx, out);
        u8 in = 0xff;
        if (get(ESPI_SPMODE) & SPMODE_LOOP)
            in = out;
        else if (env.clock)
            in = env.clock(env.ctx, cs, out);
        if (!skipping)
            rx.push(in);
        if (++clocked == len) {
            don = true;
            completed++;
            end_transaction();
        }
    }
}

void espi_hw::tick()
{
    pump(pace);
    output();
}

void espi_hw::output()
{
    if (env.level)
        env.level(env.ctx, irq_line());
}

void espi_hw::before_read(void* model, size_t offset, unsigned width)
{
    auto* m = static_cast<espi_hw*>(model);
    if (offset == ESPI_SPIE) {
        m->set(ESPI_SPIE, m->events());
    } else if (offset == ESPI_SPIRF) {
        m->fifo_access[width]++;
        for (unsigned i = 0; i < width; i++) {
            u8 v = 0;
            if (!m->rx.count)
                m->rx_underflow++;
            else
                v = m->rx.pop();
            m->regs[ESPI_SPIRF + i] = v;
        }
        // The pops made room, so a transfer stalled on a full receive FIFO can resume.
        m->pump(m->pace ? 0 : ~0u);
        m->output();
    }
}

void espi_hw::after_write(void* model, size_t offset, unsigned width)
{
    auto* m = static_cast<espi_hw*>(model);
    if (offset == ESPI_SPCOM && (m->get(ESPI_SPMODE) & SPMODE_ENABLE)) {
        u32 cmd = m->get(ESPI_SPCOM);
        // An unfinished transaction is deselected without setting DON or counting as completed.
        if (m->active)
            m->end_transaction();
        // The field holds the length less one: 0 means one byte.
        m->len = (cmd & 0xffff) + 1;
        m->rxskip = (cmd >> 16) & 0xff;
        m->cs = cmd >> 30;
        m->clocked = 0;
        m->don = false;
        m->tx.clear();
        m->rx.clear();
        m->active = true;
        m->transactions++;
        m->selected = !m->stuck;
        if (m->selected && m->env.select)
            m->env.select(m->env.ctx, m->cs);
    } else if (offset == ESPI_SPITF) {
        m->fifo_access[width]++;
        for (unsigned i = 0; i < width; i++) {
            // This byte's position in the transaction; with rxskip 2, a third byte has position 2
            // and counts as excess.
            u32 queued = m->clocked + m->tx.count;
            if (!m->active || queued >= m->len || (m->rxskip && queued >= m->rxskip))
                m->excess_tx++;
            else if (m->tx.count >= FIFO)
                m->tx_overflow++;
            else
                m->tx.push(m->regs[ESPI_SPITF + i]);
        }
        m->pump(m->pace ? 0 : ~0u);
    } else if (offset == ESPI_SPIE) {
        // Writing DON as one clears it; the stored word is rebuilt from events() at the next read.
        if (m->get(ESPI_SPIE) & SPIE_DON)
            m->don = false;
    } else if (offset >= ESPI_SPMODE0 && offset < ESPI_SPMODE0 + 16) {
        m->csmode_writes++;
    }
    m->output();
}

}  // namespace varnu::models
