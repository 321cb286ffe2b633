// A register-level model of the QUICC Engine's interrupt controller, for the driver's tests.
// The block is plain big-endian memory except for the two vector registers: each reads as
// the first source of its pending list whose enable bit is set (source << 26), 0 when there
// is none. The model keeps its own copy of the source table (which bit of which mask
// register enables a source); which source wins when several are pending is the hardware's
// priority logic, modelled here simply as list order.
#pragma once

#include <cstring>
#include <vector>

#include <host_io.h>
#include <asm/io.h>
#include <varnu/types.h>

namespace qeic_test {

using varnu::u32;

constexpr u32 CICR = 0x00, CIVEC = 0x04, CIPXCC = 0x10, CIPYCC = 0x14, CIPWCC = 0x18, CIPZCC = 0x1c, CIMR = 0x20,
              CRIMR = 0x24, CICNR = 0x28, CIPRTA = 0x30, CIPRTB = 0x34, CRICR = 0x3c, CHIVEC = 0x60;
constexpr u32 BLOCK_SIZE = 0x80;

struct source_row {
    unsigned source;
    u32 enable_bit;
    u32 enable_reg;
    unsigned code;
    u32 pri_reg;
};

// The controller's populated sources; every other one of 0..43 is reserved.
inline const source_row source_table[] = {
    {1, 0x00008000, CIMR, 0, CIPWCC},  {2, 0x00004000, CIMR, 1, CIPWCC},  {3, 0x00002000, CIMR, 2, CIPWCC},
    {10, 0x00000040, CIMR, 1, CIPZCC}, {11, 0x00000020, CIMR, 2, CIPZCC}, {12, 0x00000010, CIMR, 3, CIPZCC},
    {13, 0x00000008, CIMR, 4, CIPZCC}, {14, 0x00000004, CIMR, 5, CIPZCC}, {15, 0x00000002, CIMR, 6, CIPZCC},
    {20, 0x10000000, CRIMR, 3, CIPRTA}, {25, 0x00800000, CRIMR, 0, CIPRTB}, {26, 0x00400000, CRIMR, 1, CIPRTB},
    {27, 0x00200000, CRIMR, 2, CIPRTB}, {28, 0x00100000, CRIMR, 3, CIPRTB}, {32, 0x80000000, CIMR, 0, CIPXCC},
    {33, 0x40000000, CIMR, 1, CIPXCC}, {34, 0x20000000, CIMR, 2, CIPXCC}, {35, 0x10000000, CIMR, 3, CIPXCC},
    {36, 0x08000000, CIMR, 4, CIPXCC}, {40, 0x00800000, CIMR, 0, CIPYCC}, {41, 0x00400000, CIMR, 1, CIPYCC},
    {42, 0x00200000, CIMR, 2, CIPYCC}, {43, 0x00100000, CIMR, 3, CIPYCC},
};

inline const source_row* find_source(unsigned s)
{
    for (const source_row& r : source_table)
        if (r.source == s)
            return &r;
    return nullptr;
}

struct qeic_model {
    alignas(8) unsigned char mem[BLOCK_SIZE] = {};
    std::vector<unsigned> low_pending;
    std::vector<unsigned> high_pending;
    varnu::host::mmio_window window{};

    u32 reg(u32 off) const
    {
        u32 v;
        std::memcpy(&v, mem + off, 4);
        return __builtin_bswap32(v);
    }
    void set(u32 off, u32 v)
    {
        v = __builtin_bswap32(v);
        std::memcpy(mem + off, &v, 4);
    }
    bool enabled(unsigned s) const
    {
        const source_row* r = find_source(s);
        return r && (reg(r->enable_reg) & r->enable_bit);
    }
    u32 vector(const std::vector<unsigned>& pending) const
    {
        for (unsigned s : pending)
            if (enabled(s))
                return u32(s) << 26;
        return 0;
    }
    static void before_read(void* self, size_t off, unsigned)
    {
        auto* m = static_cast<qeic_model*>(self);
        if (off == CIVEC)
            m->set(CIVEC, m->vector(m->low_pending));
        if (off == CHIVEC)
            m->set(CHIVEC, m->vector(m->high_pending));
    }
    void watch()
    {
        window = {mem, BLOCK_SIZE, this, before_read, nullptr};
        varnu::host::mmio_watch(&window);
    }
    void unwatch() { varnu::host::mmio_unwatch(&window); }
};

}  // namespace qeic_test
