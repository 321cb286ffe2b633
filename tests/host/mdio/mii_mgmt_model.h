// A register-level model of the PowerQUICC MII management block, for the tests of its bus
// driver: six 32-bit big-endian registers inside a register window the test maps, driving
// the PHYs of an MDIO bus model (mdio_model.h). No driver code lives here.
//
// What the model chose where the hardware leaves it open:
// - A cycle keeps the busy indicator set for `busy_reads` reads of the indicator register
//   (a read cycle also keeps "not valid" set that long); `stuck_busy` keeps it set for ever.
// - A read cycle starts when the command register's read bit goes from 0 to 1; writing the
//   control register starts a write cycle; both use the address register as it is then.
// - A frame the bus model fails (a fault set there) leaves "not valid" set until the next
//   cycle: the controller never got an answer.
// - Setting the reset bit of the configuration register keeps busy for `busy_reads` reads;
//   every value written there is logged.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include <asm/io.h>

#include "mdio_model.h"

namespace varnu::test {

struct mii_mgmt_model {
    static constexpr size_t CFG = 0x00, COM = 0x04, ADD = 0x08, CON = 0x0c, STAT = 0x10, IND = 0x14;
    static constexpr uint32_t RESET = 0x80000000, READ_CYCLE = 1, BUSY = 1, NOTVALID = 4;

    mdio_model* phys = nullptr;
    // The physical range the test's tree describes, backed by `mem`.
    unsigned long phys_base = 0;
    std::vector<uint8_t> mem;
    size_t mii_at = 0;  // the MII block's offset in `mem`
    bool stuck_busy = false;
    int busy_reads = 2;
    unsigned indicator_reads = 0;
    std::vector<uint32_t> cfg_writes;
    struct frame {
        bool write;
        int addr;
        uint32_t regnum;
        uint16_t value;
        bool operator==(const frame&) const = default;
    };
    std::vector<frame> frames;

    // `size` bytes at `base`, the MII block `mii_at` bytes in.
    void init(mdio_model* bus_model, unsigned long base, size_t size, size_t mii_offset)
    {
        phys = bus_model;
        phys_base = base;
        mem.assign(size, 0);
        mii_at = mii_offset;
        window = {mem.data() + mii_at, 0x18, this, before_read, after_write};
        host::mmio_watch(&window);
    }
    ~mii_mgmt_model() { host::mmio_unwatch(&window); }

    // The memory of [phys, phys + size), or null when it is not all in the model.
    void* map(unsigned long p, size_t size)
    {
        if (p < phys_base || p - phys_base > mem.size() || size > mem.size() - (p - phys_base))
            return nullptr;
        return mem.data() + (p - phys_base);
    }
    uint32_t word(size_t offset) const
    {
        uint32_t v;
        memcpy(&v, mem.data() + offset, 4);
        return __builtin_bswap32(v);
    }
    void set_word(size_t offset, uint32_t v)
    {
        v = __builtin_bswap32(v);
        memcpy(mem.data() + offset, &v, 4);
    }

private:
    host::mmio_window window{};
    int busy_left = 0;
    bool read_pending = false;
    bool failed = false;
    uint32_t last_command = 0;

    uint32_t reg(size_t r) const { return word(mii_at + r); }
    void set(size_t r, uint32_t v) { set_word(mii_at + r, v); }

    static void before_read(void* m, size_t offset, unsigned) { static_cast<mii_mgmt_model*>(m)->on_read(offset); }
    static void after_write(void* m, size_t offset, unsigned) { static_cast<mii_mgmt_model*>(m)->on_write(offset); }

    void on_read(size_t offset)
    {
        if (offset != IND)
            return;
        indicator_reads++;
        uint32_t ind = 0;
        if (stuck_busy || busy_left > 0) {
            ind = BUSY | (read_pending ? NOTVALID : 0);
            if (busy_left > 0)
                busy_left--;
        } else if (failed) {
            ind = NOTVALID;
        }
        set(IND, ind);
    }
    void on_write(size_t offset)
    {
        uint32_t addr = reg(ADD);
        int phy = int(addr >> 8 & 0x1f);
        uint32_t regnum = addr & 0x1f;
        switch (offset) {
        case CFG:
            cfg_writes.push_back(reg(CFG));
            if (reg(CFG) & RESET)
                start(false);
            break;
        case COM: {
            uint32_t com = reg(COM);
            if ((com & READ_CYCLE) && !(last_command & READ_CYCLE)) {
                start(true);
                int v = phys->frame_read(phy, regnum);
                frames.push_back({false, phy, regnum, 0});
                failed = v < 0;
                set(STAT, v < 0 ? 0xffff : uint32_t(v) & 0xffff);
            }
            last_command = com;
            break;
        }
        case CON: {
            start(false);
            uint16_t v = uint16_t(reg(CON));
            frames.push_back({true, phy, regnum, v});
            failed = phys->frame_write(phy, regnum, v) < 0;
            break;
        }
        default:
            break;
        }
    }
    void start(bool read)
    {
        busy_left = busy_reads;
        read_pending = read;
        failed = false;
    }
};

}  // namespace varnu::test
