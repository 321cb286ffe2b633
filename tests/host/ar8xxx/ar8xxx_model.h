// A register-level model of the AR8xxx switch chips for the driver's tests: the 32-bit
// register file reached through the paged MDIO scheme (page at address 0x18, halves at
// 0x10-0x17), the control register with version and revision, the VLAN table (VTU) and the
// address table (ATU/ARL) engines with their busy bits, the MIB counters and the port status
// words. It hangs on the MDIO bus model as its responder; the switch's PHYs (addresses 0-4)
// are ordinary PHYs of that model. Two layouts: the AR8216 family and the AR8327/AR8337.
// No driver code lives here.
//
// What the model chose where the chips' behaviour is open:
// - A 32-bit write takes effect when its latching half arrives: the low half on the AR8216
//   family, the high half on the AR8327 family. A half written alone waits for its partner;
//   the other half keeps what was last written to it.
// - Reading the low half latches the high half, so that a read of both halves is one value.
// - Engines finish at once: a command with the busy bit set runs and clears the bit before
//   the next read; with `stuck` set for that engine the bit stays set and nothing runs.
//   The control register's reset bit likewise clears at once.
// - The address table walk: "get next" with the address registers all zero starts at the
//   first entry, otherwise continues after the last one returned; past the end it reports
//   status 0 and zero address registers. Entries are returned in the order the test lists
//   them, duplicates included (the same address learnt in two VLANs). With `arl_endless`
//   a broken chip never reports the end: past the last entry it returns that one again.
// - MIB counters clear on capture: a capture copies each port's live counters into the
//   readable statistics block and zeroes them; a flush zeroes both.
// - The AR724X/AR8229 MDIO control register (0x98) reaches `internal_phys` at once: a read
//   command leaves the register's low half holding the value, a write stores it.
// - Reads of `ctrl_reads` (while it is not empty) replace the control register's value, one
//   per low-half read, to model a chip whose identity is unstable.
#pragma once

#include "../mdio/mdio_model.h"

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <vector>

namespace varnu::test {

struct ar8xxx_chip_model : mdio_model_responder {
    enum class layout { ar8216, ar8327 };

    struct arl_entry {
        std::array<uint8_t, 6> addr;  // as printed, first byte first
        uint16_t ports;
    };

    layout kind;
    uint32_t ctrl;  // version << 8 | revision
    uint32_t stats_start;
    uint32_t stats_stride;
    std::map<uint32_t, uint32_t> regs;
    std::deque<uint32_t> ctrl_reads;
    std::map<uint32_t, uint32_t> vtu;  // VLAN id -> the data word loaded with it
    std::vector<arl_entry> arl;
    std::map<std::pair<int, uint32_t>, uint32_t> live_counters;  // (port, offset)
    std::vector<std::pair<uint32_t, uint32_t>> writes;          // every 32-bit write committed
    std::map<std::pair<int, int>, uint16_t> internal_phys;      // (address, register)
    int captures = 0;
    int flushes = 0;
    bool vtu_stuck = false;
    bool atu_stuck = false;
    bool mib_stuck = false;
    bool arl_endless = false;
    uint16_t page = 0;

    ar8xxx_chip_model(uint8_t version, uint8_t revision)
        : kind(version >= 0x12 ? layout::ar8327 : layout::ar8216), ctrl(uint32_t(version) << 8 | revision)
    {
        if (kind == layout::ar8327) {
            stats_start = 0x1000;
            stats_stride = 0x100;
        } else if (version == 0x01) {
            stats_start = 0x19000;
            stats_stride = 0xa0;
        } else {
            stats_start = 0x20000;
            stats_stride = 0x100;
        }
        regs[0] = ctrl;
    }

    uint32_t reg(uint32_t r) const
    {
        auto it = regs.find(r);
        return it == regs.end() ? 0 : it->second;
    }
    bool written(uint32_t r) const
    {
        for (const auto& w : writes)
            if (w.first == r)
                return true;
        return false;
    }

    bool answers(int addr) const override { return addr >= 0x10 && addr <= 0x18; }

    int read(int addr, uint32_t regnum) override
    {
        if (addr == 0x18)
            return page;
        uint32_t r = address_of(addr, regnum);
        if (regnum & 1)
            return int(latched_high);
        if (r == 0 && !ctrl_reads.empty()) {
            regs[0] = ctrl_reads.front();
            ctrl_reads.pop_front();
        }
        uint32_t v = reg(r);
        latched_high = uint16_t(v >> 16);
        return int(v & 0xffff);
    }

    int write(int addr, uint32_t regnum, uint16_t value) override
    {
        if (addr == 0x18) {
            page = uint16_t(value & 0x1ff);
            return 0;
        }
        uint32_t r = address_of(addr, regnum);
        bool high = regnum & 1;
        if (high)
            pending_hi[r] = value;
        else
            pending_lo[r] = value;
        bool latches = kind == layout::ar8327 ? high : !high;
        if (latches)
            commit(r, uint32_t(pending_hi[r]) << 16 | pending_lo[r]);
        return 0;
    }

private:
    uint16_t latched_high = 0;
    std::map<uint32_t, uint16_t> pending_lo;
    std::map<uint32_t, uint16_t> pending_hi;
    size_t cursor = 0;

    uint32_t address_of(int addr, uint32_t regnum) const
    {
        return uint32_t(page) << 9 | uint32_t(addr & 7) << 6 | (regnum & 0x1e) << 1;
    }

    void commit(uint32_t r, uint32_t v)
    {
        writes.push_back({r, v});
        regs[r] = v;
        if (r == 0) {
            regs[0] = (v & 0x80000000) ? ctrl : v;
            return;
        }
        if (kind == layout::ar8216)
            commit_ar8216(r, v);
        else
            commit_ar8327(r, v);
    }

    void mib(uint32_t r, uint32_t v)
    {
        uint32_t op = (v >> 24) & 7;
        if (!op)
            return;
        if (mib_stuck) {
            regs[r] = v | 0x20000;
            return;
        }
        if (op == 3) {
            captures++;
            for (auto& [key, count] : live_counters) {
                regs[stats_start + stats_stride * uint32_t(key.first) + key.second] = count;
                count = 0;
            }
        } else if (op == 1) {
            flushes++;
            for (auto& [key, count] : live_counters) {
                regs[stats_start + stats_stride * uint32_t(key.first) + key.second] = 0;
                count = 0;
            }
        }
        regs[r] = v & ~(0x7u << 24) & ~0x20000u;
    }

    void flush_port(unsigned port)
    {
        std::vector<arl_entry> kept;
        for (arl_entry e : arl) {
            e.ports = uint16_t(e.ports & ~(1u << port));
            if (e.ports)
                kept.push_back(e);
        }
        arl = kept;
    }

    const arl_entry* next_entry(bool from_start)
    {
        if (from_start)
            cursor = 0;
        if (cursor < arl.size())
            return &arl[cursor++];
        return arl_endless && !arl.empty() ? &arl.back() : nullptr;
    }

    void commit_ar8216(uint32_t r, uint32_t v)
    {
        switch (r) {
        case 0x40:  // VTU function
            if (!(v & 0x8) || vtu_stuck)
                return;
            if ((v & 7) == 1)
                vtu.clear();
            else if ((v & 7) == 2)
                vtu[(v >> 16) & 0xfff] = reg(0x44);
            regs[r] = v & ~0x8u;
            return;
        case 0x50: {  // ATU function 0
            if (!(v & 0x8) || atu_stuck)
                return;
            uint32_t op = v & 7;
            if (op == 1) {
                arl.clear();
            } else if (op == 5) {
                flush_port((v >> 8) & 0xf);
            } else if (op == 6) {
                bool start = (v >> 16) == 0 && reg(0x54) == 0;
                const arl_entry* e = next_entry(start);
                if (!e) {
                    regs[0x50] = v & 0xffff & ~0x8u;
                    regs[0x54] = 0;
                    regs[0x58] = 0;
                    return;
                }
                const auto& a = e->addr;
                regs[0x50] = (v & 0xffff & ~0x8u) | uint32_t(a[5]) << 16 | uint32_t(a[4]) << 24;
                regs[0x54] = a[3] | uint32_t(a[2]) << 8 | uint32_t(a[1]) << 16 | uint32_t(a[0]) << 24;
                regs[0x58] = (e->ports & 0x3fu) | 0xfu << 16;
                return;
            }
            regs[r] = v & ~0x8u;
            return;
        }
        case 0x80:
            mib(r, v);
            return;
        case 0x98: {  // internal PHYs
            if (!(v & 0x80000000))
                return;
            int addr = int((v >> 21) & 0x1f), regnum = int((v >> 16) & 0x1f);
            if (v & 0x08000000) {
                regs[r] = (v & 0x7fff0000) | internal_phys[{addr, regnum}];
            } else {
                internal_phys[{addr, regnum}] = uint16_t(v);
                regs[r] = v & ~0x80000000u;
            }
            return;
        }
        default:
            return;
        }
    }

    void commit_ar8327(uint32_t r, uint32_t v)
    {
        switch (r) {
        case 0x614:  // VTU function 1
            if (!(v & 0x80000000) || vtu_stuck)
                return;
            if ((v & 7) == 1)
                vtu.clear();
            else if ((v & 7) == 2)
                vtu[(v >> 16) & 0xfff] = reg(0x610);
            regs[r] = v & ~0x80000000u;
            return;
        case 0x60c: {  // ATU function
            if (!(v & 0x80000000) || atu_stuck)
                return;
            uint32_t op = v & 0xf;
            if (op == 1) {
                arl.clear();
            } else if (op == 5) {
                flush_port((v >> 8) & 0xf);
            } else if (op == 6) {
                bool start = reg(0x600) == 0 && (reg(0x604) & 0xffff) == 0;
                const arl_entry* e = next_entry(start);
                if (!e) {
                    regs[0x600] = regs[0x604] = regs[0x608] = 0;
                } else {
                    const auto& a = e->addr;
                    regs[0x600] = a[5] | uint32_t(a[4]) << 8 | uint32_t(a[3]) << 16 | uint32_t(a[2]) << 24;
                    regs[0x604] = a[1] | uint32_t(a[0]) << 8 | uint32_t(e->ports & 0x7f) << 16;
                    regs[0x608] = 0xf;
                }
            }
            regs[r] = v & ~0x80000000u;
            return;
        }
        case 0x34:
            mib(r, v);
            return;
        default:
            return;
        }
    }
};

}  // namespace varnu::test
