// The Book-E watchdog's register bits and its period arithmetic, shared with the tests.
#pragma once

#include <varnu/types.h>

namespace varnu {

constexpr u32 BOOKE_TSR_ENW = 0x80000000;  // enabled by the first expiry
constexpr u32 BOOKE_TSR_WIS = 0x40000000;  // interrupt status: the second expiry
constexpr u32 BOOKE_TCR_WP = 0xc0000000;   // low two bits of the period
constexpr u32 BOOKE_TCR_WRC = 0x30000000;  // reset control: sticky once non-zero
constexpr u32 BOOKE_TCR_WRC_CHIP = 0x20000000;
constexpr u32 BOOKE_TCR_WIE = 0x08000000;
constexpr u32 BOOKE_TCR_WPEXT = 0x001e0000;  // high four bits of the period
constexpr u32 BOOKE_TCR_WP_MASK = BOOKE_TCR_WP | BOOKE_TCR_WPEXT;
constexpr int BOOKE_WDT_DEFAULT_PERIOD = 3;

// "booke_wdt.booke_wdt_period" and "booke_wdt.booke_wdt_enabled".
extern int booke_wdt_period;
extern bool booke_wdt_enabled;

// Seconds of period P (1 to 63; 0 outside): 2^(64 - P) / ((tb / 5) x 2).
u64 booke_period_to_sec(unsigned period);
// The largest period whose seconds are at least secs; 0 when even period 1 is too short.
unsigned booke_sec_to_period(u64 secs);
// TCR's WP and WPEXT bits of a period.
u32 booke_period_bits(unsigned period);
// Seconds as the core's 32-bit timeout fields hold them: at most WATCHDOG_MAX_TIMEOUT.
u32 booke_timeout_field(u64 secs);
// The driver's start-up step (device level).
int booke_wdt_init();

}  // namespace varnu
