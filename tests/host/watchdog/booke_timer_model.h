// The e500 watchdog timer on a virtual time base, over the host twin's TCR and TSR words
// (<asm/booke_timer.h>). The timer expires each time its counter crosses a multiple of
// 2^(64 - P), P being TCR's period field; the counter runs at 2 x (tb / 5) per second, the
// rate at which one period lasts the driver's seconds(P). A period field of 0 is the longest
// (2^64 counts) and never ends within a test. Each expiry: the first sets TSR[ENW], the next
// TSR[WIS] (an interrupt when TCR[WIE] is set), and one more with both still set resets the
// chip when TCR[WRC] is non-zero.
#pragma once

#include <asm/booke_timer.h>
#include <varnu/types.h>

#include "../../../drivers/watchdog/booke_wdt.h"

namespace varnu::wdtest {

struct booke_timer_model {
    u64 count = 0;
    int expiries = 0;
    int interrupts = 0;
    bool reset = false;

    static unsigned period(u32 tcr) { return ((tcr >> 30) & 3) | ((tcr >> 15) & 0x3c); }
    static constexpr u64 NS = 1000000000;
    static u64 rate() { return u64(host_booke_tb_freq / 5) * 2; }
    // a x b / c without 128-bit arithmetic (the 32-bit host build has none), for b and c
    // below 2^32 and a result that fits: whole quotient and remainder apart.
    static u64 mul_div(u64 a, u64 b, u64 c) { return a / c * b + a % c * b / c; }
    // Nanoseconds of one period at the current TCR (0 for the longest).
    static u64 period_ns()
    {
        unsigned p = period(host_booke_tcr);
        return p ? mul_div(u64(1) << (64 - p), NS, rate()) : 0;
    }

    void advance_ns(u64 ns)
    {
        u64 add = mul_div(ns, rate(), NS);
        unsigned p = period(host_booke_tcr);
        if (!p) {
            count += add;
            return;
        }
        u64 interval = u64(1) << (64 - p);
        u64 crossings = (count % interval + add) / interval;
        count += add;
        for (u64 i = 0; i < crossings && !reset; i++)
            expire();
    }

    void expire()
    {
        expiries++;
        if (!(host_booke_tsr & BOOKE_TSR_ENW)) {
            host_booke_tsr |= BOOKE_TSR_ENW;
        } else if (!(host_booke_tsr & BOOKE_TSR_WIS)) {
            host_booke_tsr |= BOOKE_TSR_WIS;
            if (host_booke_tcr & BOOKE_TCR_WIE)
                interrupts++;
        } else if (host_booke_tcr & BOOKE_TCR_WRC) {
            reset = true;
        }
    }
};

}  // namespace varnu::wdtest
