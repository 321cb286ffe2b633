// The QUICC Engine block model (qe_model.h).
#include "qe_model.h"

#include <cstdlib>
#include <cstring>

#include <varnu/qe/qe.h>

namespace varnu::test {
namespace {

// Register bytes are big-endian in `regs`, so the value is swapped after a byte copy, and bytes 12
// 34 56 78 read as 0x12345678. The copy also accepts an offset that is not word-aligned.
u32 raw_get(const qe_model* m, u32 offset)
{
    u32 v;
    memcpy(&v, m->regs + offset, 4);
    return __builtin_bswap32(v);
}

void raw_set(qe_model* m, u32 offset, u32 value)
{
    value = __builtin_bswap32(value);
    memcpy(m->regs + offset, &value, 4);
}

// With `busy_left` at 2, two reads still see the busy flag and the third clears it before the
// value is taken. Reads of other registers do not count down.
void before_read(void* model, size_t offset, unsigned width)
{
    auto* m = static_cast<qe_model*>(model);
    if (offset != QE_CECR || !(raw_get(m, QE_CECR) & QE_CR_FLG) || m->stuck)
        return;
    if (m->busy_left) {
        m->busy_left--;
        return;
    }
    raw_set(m, QE_CECR, raw_get(m, QE_CECR) & ~QE_CR_FLG);
}

void after_write(void* model, size_t offset, unsigned width)
{
    auto* m = static_cast<qe_model*>(model);
    m->stores++;
    switch (offset) {
    case QE_CECR:
        if (raw_get(m, QE_CECR) & QE_CR_FLG) {
            m->commands.push_back({raw_get(m, QE_CECR), raw_get(m, QE_CECDR)});
            m->busy_left = m->busy_reads;
            if (m->command_hook)
                m->command_hook(m->hook_ctx, m->commands.back());
        }
        break;
    case QE_IADD: {
        u32 v = raw_get(m, QE_IADD);
        // The whole mask has to be set, not just one of its bits. The low half is a byte address,
        // so 0x100 selects word 0x40.
        m->iram_auto = (v & QE_IADD_AUTO_WRITE) == QE_IADD_AUTO_WRITE;
        m->iram_next = (v & 0xffff) / 4;
        break;
    }
    case QE_IDATA:
        m->idata.push_back(raw_get(m, QE_IDATA));
        // Words past the end of the instruction RAM are dropped here, though `idata` has already
        // recorded them.
        if (m->iram_auto && m->iram_next < qe_model::IRAM_WORDS)
            m->iram[m->iram_next++] = raw_get(m, QE_IDATA);
        break;
    case QE_IREADY:
        if (raw_get(m, QE_IREADY) & QE_IREADY_READY)
            m->iready_writes++;
        break;
    default:
        if (m->store_hook)
            m->store_hook(m->hook_ctx, u32(offset), width);
        break;
    }
}

}  // namespace

void qe_model_init(qe_model* m)
{
    m->regs = static_cast<u8*>(calloc(1, QE_IMMR_SIZE));
    memset(m->iram, 0, sizeof(m->iram));
    m->iram_next = 0;
    m->iram_auto = false;
    m->iready_writes = 0;
    m->stores = 0;
    m->busy_reads = 0;
    m->busy_left = 0;
    m->stuck = false;
    m->commands.clear();
    m->command_hook = nullptr;
    m->store_hook = nullptr;
    m->hook_ctx = nullptr;
    m->idata.clear();
    m->window = {m->regs, QE_IMMR_SIZE, m, before_read, after_write};
    host::mmio_watch(&m->window);
}

void qe_model_release(qe_model* m)
{
    // The window points into `regs`, so it must be withdrawn before the memory is freed.
    host::mmio_unwatch(&m->window);
    free(m->regs);
    m->regs = nullptr;
}

u32 qe_model_get(const qe_model* m, u32 offset) { return raw_get(m, offset); }
// This writes the memory directly and does not go through `after_write`, so neither `stores` nor
// the hooks notice it.
void qe_model_set(qe_model* m, u32 offset, u32 value) { raw_set(m, offset, value); }
u16 qe_model_get16(const qe_model* m, u32 offset) { return u16(m->regs[offset] << 8 | m->regs[offset + 1]); }
u8 qe_model_get8(const qe_model* m, u32 offset) { return m->regs[offset]; }

}  // namespace varnu::test
