// A register-level model of an MDIO bus for the PHY library's tests: up to 32 PHYs, each
// answering Clause-22 registers, Clause-45 MMD registers, or both, behind the read and write
// functions a bus driver gives its mii_bus. No driver code lives here.
//
// What the model chose where the PHY layer leaves the hardware open:
// - An address without a PHY reads 0xffff (the bus's pull-up) and ignores writes; so does a
//   Clause-22-only PHY for Clause-45 frames and a Clause-45-only PHY for Clause-22 frames.
// - A Clause-22 PHY with MMDs answers indirect access through registers 13 and 14: a write of
//   a device number to 13 selects it, a write to 14 then sets the MMD register address, and
//   after 13 is written with the device OR 0x4000 register 14 reads and writes that MMD
//   register (no post-increment).
// - Register 1 (basic status) holds the link bit (bit 2) and the autonegotiation-complete bit
//   (bit 5) that a test sets with set_link and set_aneg_done.
// - A fault set for (address, register) makes that access fail with the given error.
// - A PHY with Realtek pages (`pages`) keeps its page number in register 31: on page 0 the
//   registers are the standard set, on any other page every register but 31 is that page's
//   own. Page 7 also has extension pages: its register 30 selects one, and its other
//   registers then belong to that extension page (extension 0 while none is selected).
// - Values queued for (address, register) are what the next reads of it return, one each,
//   before the stored value again (a chip that answers with stale data for a while).
// - The link bits of Clause-22 register 1 and of PMA status 1 (1.1) are latched low, as the
//   standard has them: after the link dropped, the next read shows it down once, even if it
//   came back (drop_link), then the current state.
// - The reset bit of register 0 (0x8000), once written, reads set until `reset_hold` ticks of
//   jiffies have passed (0: it is clear at the next read); clearing it leaves the other bits.
// - A write of the restart bit (0x0200) of register 0 or of 7.0 is counted in `restarts` of
//   the PHY; with `restart_self_clears` the bit reads back clear, as the negotiation it
//   started has begun.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <varnu/jiffies.h>
#include <varnu/mdio.h>
#include <varnu/mutex.h>

namespace varnu::test {

// One PHY of the model (outside the bus record, so that it is complete where the bus
// record makes one).
struct mdio_model_phy {
    bool c22 = true;
    bool c45 = false;
    std::map<uint32_t, uint16_t> regs;                     // Clause 22
    std::map<std::pair<int, uint32_t>, uint16_t> mmd;      // (device, register)
    // Indirect-access state of registers 13 and 14.
    int mmd_dev = 0;
    uint16_t mmd_addr = 0;
    bool mmd_data_mode = false;
    // Realtek pages: register 31 selects the page; (page, extension page, register).
    bool pages = false;
    uint16_t page = 0;
    std::map<std::tuple<int, int, uint32_t>, uint16_t> paged;
    // Latched-low link drops not yet read: Clause 22 register 1, PMA status 1.
    bool c22_link_dropped = false;
    bool c45_link_dropped = false;
    unsigned long reset_hold = 0;      // ticks the reset bit stays set
    unsigned long reset_until = 0;     // jiffies at which it clears
    int restarts = 0;                  // writes with an autonegotiation restart bit
    bool restart_self_clears = false;
};

struct mdio_model {
    using phy = mdio_model_phy;

    // One bus transaction as the bus driver saw it.
    struct access {
        bool write;
        int addr;
        uint32_t regnum;
        uint16_t value;
        bool locked;  // the bus lock was held during the call
        bool operator==(const access&) const = default;
    };

    std::optional<phy> phys[MDIO_ADDR_COUNT];
    std::map<std::pair<int, uint32_t>, int> faults;
    std::map<std::pair<int, uint32_t>, std::deque<uint16_t>> queued;
    std::vector<access> log;
    mii_bus* bus = nullptr;

    // A Clause-22 PHY with identifier `id` (registers 2 and 3).
    phy& add_c22(int addr, uint32_t id)
    {
        phys[addr].emplace();
        phys[addr]->regs[2] = uint16_t(id >> 16);
        phys[addr]->regs[3] = uint16_t(id);
        return *phys[addr];
    }

    // A Clause-45 PHY: devices-in-package mask `devs` on every MMD it lists (registers 5 and
    // 6), and identifier `id` on each of them.
    phy& add_c45(int addr, uint32_t devs, uint32_t id)
    {
        phys[addr].emplace();
        phy& p = *phys[addr];
        p.c22 = false;
        p.c45 = true;
        for (int d = 1; d < 32; d++) {
            if (!(devs & (1u << d)))
                continue;
            set_mmd(addr, d, 5, uint16_t(devs));
            set_mmd(addr, d, 6, uint16_t(devs >> 16));
            set_mmd(addr, d, 2, uint16_t(id >> 16));
            set_mmd(addr, d, 3, uint16_t(id));
        }
        return p;
    }

    void set_mmd(int addr, int dev, uint32_t reg, uint16_t v) { phys[addr]->mmd[{dev, reg}] = v; }
    // A register of a page other than 0 (extension page `ext` of page 7).
    uint16_t& paged(int addr, int page, uint32_t r, int ext = 0) { return phys[addr]->paged[{page, ext, r}]; }
    uint16_t reg(int addr, uint32_t r) { return phys[addr]->regs[r]; }

    uint16_t mmd_reg(int addr, int dev, uint32_t reg) { return phys[addr]->mmd[{dev, reg}]; }

    void set_link(int addr, bool up)
    {
        if (!up && (reg(addr, 1) & (1u << 2)))
            phys[addr]->c22_link_dropped = true;
        set_bit(addr, 1, 1u << 2, up);
    }
    // The link went down and up again between two reads: only the latch knows.
    void drop_link(int addr) { phys[addr]->c22_link_dropped = true; }
    void set_aneg_done(int addr, bool done) { set_bit(addr, 1, 1u << 5, done); }
    void set_c45_link(int addr, bool up)
    {
        uint16_t& v = phys[addr]->mmd[{1, 1}];
        if (!up && (v & (1u << 2)))
            phys[addr]->c45_link_dropped = true;
        v = up ? uint16_t(v | 4) : uint16_t(v & ~4);
    }

    // Fills a bus the tests then register.
    void attach(mii_bus* b, const char* id)
    {
        bus = b;
        b->name = "model MDIO bus";
        snprintf(b->id, sizeof(b->id), "%s", id);
        b->priv = this;
        b->read = [](mii_bus* b, int addr, int regnum) { return self(b)->read(addr, uint32_t(regnum)); };
        b->write = [](mii_bus* b, int addr, int regnum, u16 v) { return self(b)->write(addr, uint32_t(regnum), v); };
    }

    // One frame on the wire, for a model of a bus controller that drives this bus itself
    // (its driver's bus is then the one recorded in `bus`, or none).
    int frame_read(int addr, uint32_t regnum) { return read(addr, regnum); }
    int frame_write(int addr, uint32_t regnum, uint16_t v) { return write(addr, regnum, v); }

    size_t reads() const
    {
        size_t n = 0;
        for (const access& a : log)
            n += !a.write;
        return n;
    }

private:
    static mdio_model* self(mii_bus* b) { return static_cast<mdio_model*>(b->priv); }

    void set_bit(int addr, uint32_t r, uint16_t bit, bool on)
    {
        uint16_t& v = phys[addr]->regs[r];
        v = on ? uint16_t(v | bit) : uint16_t(v & ~bit);
    }

    bool lock_held() const { return bus && mutex_is_locked(&bus->mdio_lock); }

    // The storage of a paged register, or none for the standard set.
    static uint16_t* page_reg(phy& p, uint32_t regnum)
    {
        if (!p.pages || (regnum & MDIO_C45_FLAG))
            return nullptr;
        if (regnum == 31)
            return &p.page;
        if (p.page == 0)
            return nullptr;
        int ext = 0;
        if (p.page == 7 && regnum != 30)
            ext = p.paged[{7, 0, 30}];
        return &p.paged[{p.page, ext, regnum}];
    }

    int read(int addr, uint32_t regnum)
    {
        log.push_back({false, addr, regnum, 0, lock_held()});
        if (auto f = faults.find({addr, regnum}); f != faults.end())
            return f->second;
        if (auto q = queued.find({addr, regnum}); q != queued.end() && !q->second.empty()) {
            uint16_t v = q->second.front();
            q->second.pop_front();
            return v;
        }
        if (!phys[addr])
            return 0xffff;
        phy& p = *phys[addr];
        if (uint16_t* r = page_reg(p, regnum))
            return *r;
        if (regnum & MDIO_C45_FLAG) {
            if (!p.c45)
                return 0xffff;
            int dev = int(regnum >> 16 & 0x1f);
            auto it = p.mmd.find({dev, regnum & 0xffff});
            int v = it == p.mmd.end() ? 0 : it->second;
            if (dev == 1 && (regnum & 0xffff) == 1 && p.c45_link_dropped) {
                p.c45_link_dropped = false;
                v &= ~4;
            }
            return v;
        }
        if (!p.c22)
            return 0xffff;
        if (regnum == 14 && p.mmd_data_mode)
            return p.mmd[{p.mmd_dev, p.mmd_addr}];
        if (regnum == 14)
            return p.mmd_addr;
        if (regnum == 0 && (p.regs[0] & 0x8000) && time_after_eq(jiffies, p.reset_until))
            p.regs[0] &= 0x7fff;
        if (regnum == 1 && p.c22_link_dropped) {
            p.c22_link_dropped = false;
            return p.regs[1] & ~4;
        }
        return p.regs[regnum];
    }

    int write(int addr, uint32_t regnum, uint16_t v)
    {
        log.push_back({true, addr, regnum, v, lock_held()});
        if (auto f = faults.find({addr, regnum}); f != faults.end())
            return f->second;
        if (!phys[addr])
            return 0;
        phy& p = *phys[addr];
        if (uint16_t* r = page_reg(p, regnum)) {
            *r = v;
            return 0;
        }
        if (regnum & MDIO_C45_FLAG) {
            if (!p.c45)
                return 0;
            if ((regnum & 0x1fffff) == (7u << 16) && (v & 0x0200)) {
                p.restarts++;
                if (p.restart_self_clears)
                    v &= ~0x0200;
            }
            p.mmd[{int(regnum >> 16 & 0x1f), regnum & 0xffff}] = v;
            return 0;
        }
        if (!p.c22)
            return 0;
        if (regnum == 13) {
            p.mmd_dev = v & 0x1f;
            p.mmd_data_mode = (v & 0x4000) != 0;
        } else if (regnum == 14) {
            if (p.mmd_data_mode)
                p.mmd[{p.mmd_dev, p.mmd_addr}] = v;
            else
                p.mmd_addr = v;
        } else if (regnum == 0) {
            if (v & 0x0200)
                p.restarts++;
            if ((v & 0x8000) && !(p.regs[0] & 0x8000))
                p.reset_until = jiffies + p.reset_hold;
            p.regs[0] = p.restart_self_clears ? uint16_t(v & ~0x0200) : v;
        } else {
            p.regs[regnum] = v;
        }
        return 0;
    }
};

}  // namespace varnu::test
