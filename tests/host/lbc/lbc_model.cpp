/*
 * Presents two byte arrays to the driver as memory-mapped windows and gives them behaviour that
 * plain memory lacks, through hooks run on the accesses. The transfer-error status lives in
 * `ltesr`, so one hook copies it into the array before a read and another applies a store to it
 * afterwards. Init comes before the first access and release after the last.
 */
#include "lbc_model.h"

#include <varnu/irqdesc.h>
#include <varnu/irqflags.h>
#include <varnu/lock_guard.h>

#include <string.h>

namespace varnu::test {

namespace {

u32 load_be(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
void store_be(u8* p, u32 v)
{
    p[0] = u8(v >> 24);
    p[1] = u8(v >> 16);
    p[2] = u8(v >> 8);
    p[3] = u8(v);
}

void before_read(void* model, size_t offset, unsigned)
{
    auto* m = static_cast<lbc_model*>(model);
    if (offset == LBC_LTESR)
        store_be(m->regs + LBC_LTESR, m->ltesr);
}

void after_write(void* model, size_t offset, unsigned)
{
    auto* m = static_cast<lbc_model*>(model);
    if (offset == LBC_LTESR) {
        // The store has already replaced the array's word, which is now the mask of bits to clear:
        // with 0x80000001 held, writing 0x80000000 leaves 0x00000001.
        m->ltesr &= ~load_be(m->regs + LBC_LTESR);
        store_be(m->regs + LBC_LTESR, m->ltesr);
    }
}

void bank_write(void* model, size_t offset, unsigned width)
{
    auto* m = static_cast<lbc_model*>(model);
    u32 value = 0;
    for (unsigned i = 0; i < width; i++)
        value = value << 8 | m->bank[offset + i];
    m->runs.push_back({load_be(m->regs + LBC_MAR), width, value, irqs_disabled()});
}

}  // namespace

void lbc_model_init(lbc_model* m)
{
    memset(m->regs, 0, sizeof(m->regs));
    // A non-zero fill, so a recorded value of 0 must come from the store itself.
    memset(m->bank, 0xa5, sizeof(m->bank));
    m->ltesr = 0;
    m->irq = 0;
    m->runs.clear();
    m->reg_window = {m->regs, sizeof(m->regs), m, before_read, after_write};
    m->bank_window = {m->bank, sizeof(m->bank), m, nullptr, bank_write};
    host::mmio_watch(&m->reg_window);
    host::mmio_watch(&m->bank_window);
}

void lbc_model_release(lbc_model* m)
{
    host::mmio_unwatch(&m->bank_window);
    host::mmio_unwatch(&m->reg_window);
}

u32 lbc_model_get(const lbc_model* m, u32 offset)
{
    return offset == LBC_LTESR ? m->ltesr : load_be(m->regs + offset);
}

void lbc_model_set(lbc_model* m, u32 offset, u32 value)
{
    if (offset == LBC_LTESR)
        m->ltesr = value;
    store_be(m->regs + offset, value);
}

void lbc_model_raise(lbc_model* m, u32 events)
{
    m->ltesr |= events;
    // A masked or unwired event stays latched in `ltesr`; just the interrupt is withheld.
    if (m->irq && (events & load_be(m->regs + LBC_LTEIR))) {
        // As the processor takes it: with external interrupts off.
        irq_save_guard irq;
        (void)generic_handle_irq(m->irq);
    }
}

}  // namespace varnu::test
