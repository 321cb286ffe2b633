/*
 * Imitates the GPIO block by hooking the register accesses the driver makes to regs. Init installs
 * a window over that memory; from then on before_read refreshes the data or event word just ahead
 * of a driver's read, and after_write carries a stored word into latch or uses it to acknowledge
 * events in ier. Tests go around the hooks with get, set and drive. Drive records events and
 * interrupt delivers them, so a level change alone runs no handler.
 */
#include "mpc_gpio_model.h"

#include <varnu/byteorder.h>
#include <varnu/irqdesc.h>
#include <varnu/irqflags.h>
#include <varnu/lock_guard.h>

#include <string.h>

#include "../../../drivers/gpio/gpio_mpc8xxx.h"

namespace varnu::test {

namespace {

// Held in the block's byte order.
u32 load(const mpc_gpio_model* m, u32 off)
{
    return m->little_endian ? get_unaligned_le32(m->regs + off) : get_unaligned_be32(m->regs + off);
}

void store(mpc_gpio_model* m, u32 off, u32 v)
{
    if (m->little_endian)
        put_unaligned_le32(v, m->regs + off);
    else
        put_unaligned_be32(v, m->regs + off);
}

u32 data_view(const mpc_gpio_model* m)
{
    u32 dir = load(m, GPIO_DIR);
    // With direction 0x80000000, pins 0x00000001 and latch 0x80000000 the driver reads 0x80000001,
    // or 0x00000001 when outputs read zero.
    return (m->pins & ~dir) | (m->outputs_read_zero ? 0 : m->latch & dir);
}

void before_read(void* model, size_t offset, unsigned)
{
    auto* m = static_cast<mpc_gpio_model*>(model);
    if (offset == GPIO_DAT)
        store(m, GPIO_DAT, data_view(m));
    else if (offset == GPIO_IER)
        store(m, GPIO_IER, m->ier);
}

void after_write(void* model, size_t offset, unsigned)
{
    auto* m = static_cast<mpc_gpio_model*>(model);
    if (offset == GPIO_DAT) {
        m->latch = load(m, GPIO_DAT);
    } else if (offset == GPIO_IER) {
        // The written word has already replaced the register's content, so the remaining events
        // are stored back. Writing 0x01000000 over 0x11000000 leaves 0x10000000.
        m->ier &= ~load(m, GPIO_IER);
        store(m, GPIO_IER, m->ier);
    }
}

}  // namespace

void mpc_gpio_model_init(mpc_gpio_model* m, bool little_endian)
{
    memset(m->regs, 0, sizeof(m->regs));
    m->little_endian = little_endian;
    m->outputs_read_zero = false;
    m->pins = 0;
    m->latch = 0;
    m->ier = 0;
    m->parent_irq = 0;
    m->window = {m->regs, sizeof(m->regs), m, before_read, after_write};
    host::mmio_watch(&m->window);
}

void mpc_gpio_model_release(mpc_gpio_model* m) { host::mmio_unwatch(&m->window); }

u32 mpc_gpio_model_get(const mpc_gpio_model* m, u32 offset)
{
    // The word in regs may hold the mixed view of the last driver read, so the latch is returned
    // instead.
    if (offset == GPIO_DAT)
        return m->latch;
    if (offset == GPIO_IER)
        return m->ier;
    return load(m, offset);
}

void mpc_gpio_model_set(mpc_gpio_model* m, u32 offset, u32 value)
{
    if (offset == GPIO_IER)
        m->ier = value;
    else if (offset == GPIO_DAT)
        m->latch = value;
    store(m, offset, value);
}

void mpc_gpio_model_drive(mpc_gpio_model* m, unsigned line, bool high)
{
    u32 mask = mpc_pin2mask(line);
    bool was = m->pins & mask;
    m->pins = high ? m->pins | mask : m->pins & ~mask;
    // The new level is kept in pins even when no event follows, so it shows once an output line is
    // turned back to input.
    if (was == high || (load(m, GPIO_DIR) & mask))
        return;
    bool falling_only = load(m, GPIO_ICR) & mask;
    if (!falling_only || !high)
        m->ier |= mask;
}

int mpc_gpio_model_interrupt(mpc_gpio_model* m)
{
    int raised = 0;
    // Level-style: the line stays up while an unmasked event is pending; a guard against a
    // handler that never clears its event.
    while (m->parent_irq && (m->ier & load(m, GPIO_IMR)) && raised < 64) {
        irq_save_guard irq;
        (void)generic_handle_irq(m->parent_irq);
        raised++;
    }
    return raised;
}

}  // namespace varnu::test
