// A register-level model of the QUICC Engine's parallel I/O ports for the tests: blocks of
// six big-endian registers, 0x20 bytes a port, that hold what is written and log every write
// (offset from the first port and value) in order. Input pins are modelled by the case
// changing the data register behind the driver's back.
#pragma once

#include <cstring>
#include <utility>
#include <vector>

#include <asm/io.h>
#include <host_io.h>
#include <varnu/types.h>

namespace pio_test {

using varnu::u32;

constexpr u32 ODR = 0x00, DATA = 0x04, DIR1 = 0x08, DIR2 = 0x0c, PAR1 = 0x10, PAR2 = 0x14;
constexpr u32 PORT = 0x20;
constexpr u32 PORTS = 3;

struct pio_model {
    alignas(8) unsigned char mem[PORTS * PORT] = {};
    std::vector<std::pair<u32, u32>> writes;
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
    void fill(u32 port, u32 odr, u32 data, u32 dir1, u32 dir2, u32 par1, u32 par2)
    {
        const u32 v[] = {odr, data, dir1, dir2, par1, par2};
        for (u32 i = 0; i < 6; i++)
            set(port * PORT + 4 * i, v[i]);
    }
    // The writes to one register, in order.
    std::vector<u32> writes_to(u32 off) const
    {
        std::vector<u32> out;
        for (const auto& w : writes)
            if (w.first == off)
                out.push_back(w.second);
        return out;
    }
    static void after_write(void* self, size_t off, unsigned)
    {
        auto* m = static_cast<pio_model*>(self);
        m->writes.emplace_back(u32(off), m->reg(u32(off)));
    }
    void watch()
    {
        window = {mem, sizeof(mem), this, nullptr, after_write};
        varnu::host::mmio_watch(&window);
    }
    void unwatch() { varnu::host::mmio_unwatch(&window); }
};

}  // namespace pio_test
