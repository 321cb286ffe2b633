// A register model of an MC146818-compatible CMOS clock behind the legacy index/data ports
// 0x70/0x71, for the CMOS library's and driver's tests. It points isa_io_base at its own two
// port bytes for its lifetime.
//
// What it models: the register file (clock registers 0..13 and the RAM after them, indexed by
// the low bits of the index port as the address space allows), register A's
// update-in-progress bit while host::delayed_us is below a test's deadline, register C's
// flags cleared by the read that returns them, register D read-only, and interrupt events
// raised by the test (a flag in C, and C's summary bit when B enables that event). It keeps
// every register write in order and counts accesses made with interrupts enabled, which
// the clock's locking rule forbids. The clock does not tick: the time is what the test put in.
#pragma once

#include <asm/delay.h>
#include <asm/io.h>
#include <asm/irqflags.h>
#include <varnu/mc146818rtc.h>
#include <varnu/mmio_window.h>

#include <utility>
#include <vector>

namespace rtccmos_test {

using varnu::u8;
namespace reg = varnu::mc146818;

class mc146818_model {
public:
    explicit mc146818_model(unsigned address_space = 128) : size_(address_space)
    {
        saved_base_ = varnu::isa_io_base;
        varnu::isa_io_base = reinterpret_cast<unsigned long>(ports_) - reg::INDEX_PORT;
        window_ = {ports_, sizeof(ports_), this, before_read, after_write};
        varnu::host::mmio_watch(&window_);
        regs[reg::REG_A] = reg::A_REF_32KHZ | reg::A_RATE_1024HZ;
        regs[reg::REG_B] = reg::B_24H;
        regs[reg::REG_D] = reg::D_VALID;
    }
    ~mc146818_model()
    {
        varnu::host::mmio_unwatch(&window_);
        varnu::isa_io_base = saved_base_;
    }
    mc146818_model(const mc146818_model&) = delete;
    mc146818_model& operator=(const mc146818_model&) = delete;

    u8 regs[256] = {};
    // Register A shows an update in progress while host::delayed_us is below this.
    unsigned long long uip_until = 0;
    std::vector<std::pair<u8, u8>> writes;  // (register, value), in order
    int unlocked_accesses = 0;              // register accesses with interrupts enabled

    static u8 bcd(int v) { return u8((v / 10) << 4 | v % 10); }
    // The time registers as BCD; the year register holds the year modulo 100.
    void set_time(int year, int month, int mday, int hour, int min, int sec)
    {
        regs[reg::YEAR] = bcd(year % 100);
        regs[reg::MONTH] = bcd(month);
        regs[reg::DAY_OF_MONTH] = bcd(mday);
        regs[reg::HOURS] = bcd(hour);
        regs[reg::MINUTES] = bcd(min);
        regs[reg::SECONDS] = bcd(sec);
    }
    // An event occurs: its flag in C, and the summary bit when B enables it.
    void raise(u8 event)
    {
        regs[reg::REG_C] |= event;
        if (regs[reg::REG_B] & event)
            regs[reg::REG_C] |= reg::C_IRQF;
    }
    bool written(u8 r) const
    {
        for (auto& w : writes)
            if (w.first == r)
                return true;
        return false;
    }

private:
    u8 ports_[2] = {};
    unsigned size_;
    u8 index_ = 0;
    varnu::mmio_window window_;
    unsigned long saved_base_;

    u8 load(u8 r)
    {
        u8 v = regs[r];
        if (r == reg::REG_A && varnu::host::delayed_us < uip_until)
            v |= reg::A_UPDATE_IN_PROGRESS;
        if (r == reg::REG_C)
            regs[r] = 0;
        return v;
    }
    void store(u8 r, u8 v)
    {
        writes.emplace_back(r, v);
        if (r == reg::REG_C || r == reg::REG_D)
            return;  // read-only
        regs[r] = v;
    }
    static void before_read(void* m, size_t offset, unsigned)
    {
        auto* self = static_cast<mc146818_model*>(m);
        if (!varnu::irqs_disabled())
            self->unlocked_accesses++;
        if (offset == 1)
            self->ports_[1] = self->load(self->index_);
    }
    static void after_write(void* m, size_t offset, unsigned)
    {
        auto* self = static_cast<mc146818_model*>(m);
        if (!varnu::irqs_disabled())
            self->unlocked_accesses++;
        if (offset == 0)
            self->index_ = u8(self->ports_[0] & (self->size_ - 1));
        else
            self->store(self->index_, self->ports_[1]);
    }
};

}  // namespace rtccmos_test
