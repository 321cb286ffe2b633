// The e500 core's watchdog timer offered to the watchdog core: one watchdog_device without a
// parent (so watchdog 0, reached through the misc device too), a timeout in seconds turned
// into the timer's 6-bit period, programmed into TCR on every processor.
//
// An expiry of the selected time-base bit sets TSR[ENW], the next one TSR[WIS] (the
// watchdog interrupt, when TCR[WIE] allows it) and a third, with both still set, resets the
// chip as TCR[WRC] selects. A ping clears both bits.
#include "booke_wdt.h"

#include <asm/booke_timer.h>
#include <varnu/init.h>
#include <varnu/irqflags.h>
#include <varnu/math64.h>
#include <varnu/moduleparam.h>
#include <varnu/printk.h>
#include <varnu/smp.h>
#include <varnu/watchdog.h>

namespace varnu {

int booke_wdt_period = BOOKE_WDT_DEFAULT_PERIOD;
bool booke_wdt_enabled;

component_param(booke_wdt, booke_wdt_period, booke_wdt_period, int, 0);
component_param(booke_wdt, booke_wdt_enabled, booke_wdt_enabled, bool, 0);

u64 booke_period_to_sec(unsigned period)
{
    if (period < 1 || period > 63)
        return 0;
    u64 tb = booke_tb_frequency() / 5;
    return div64_u64(u64(1) << (64 - period), tb * 2);
}

unsigned booke_sec_to_period(u64 secs)
{
    for (unsigned period = 63; period > 0; period--)
        if (booke_period_to_sec(period) >= secs)
            return period;
    return 0;
}

u32 booke_period_bits(unsigned period) { return ((period & 3) << 30) | ((period & 0x3c) << 15); }

u32 booke_timeout_field(u64 secs)
{
    // The core's timeout fields are 32 bits and it accepts no more than WATCHDOG_MAX_TIMEOUT:
    // a period longer than that is offered as that many seconds, never cut to its low bits.
    return secs > WATCHDOG_MAX_TIMEOUT ? WATCHDOG_MAX_TIMEOUT : u32(secs);
}

namespace {

watchdog_device booke_wdt_dev;

watchdog_info booke_wdt_info = {
    .options = WATCHDOG_OPT_SETTIMEOUT | WATCHDOG_OPT_KEEPALIVEPING,
    .firmware_version = 0,
    .identity = "PowerPC Book-E Watchdog",
};

// The per-processor steps run with interrupts off: TCR's read-modify-write must not be split.
void booke_wdt_set_period(void* data)
{
    auto* wdd = static_cast<watchdog_device*>(data);
    irq_save_guard irq;
    u32 tcr = booke_tcr_read() & ~BOOKE_TCR_WP_MASK;
    booke_tcr_write(tcr | booke_period_bits(booke_sec_to_period(wdd->timeout)));
}

void booke_wdt_enable(void* data)
{
    auto* wdd = static_cast<watchdog_device*>(data);
    irq_save_guard irq;
    // A stale first or second expiry must not count towards the reset.
    booke_tsr_clear(BOOKE_TSR_ENW | BOOKE_TSR_WIS);
    u32 tcr = booke_tcr_read() & ~BOOKE_TCR_WP_MASK;
    booke_tcr_write(tcr | BOOKE_TCR_WIE | BOOKE_TCR_WRC_CHIP | booke_period_bits(booke_sec_to_period(wdd->timeout)));
}

// WRC cannot be cleared once set: the timer keeps counting, with the longest period and no
// interrupt.
void booke_wdt_disable(void*)
{
    irq_save_guard irq;
    booke_tcr_write(booke_tcr_read() & ~(BOOKE_TCR_WIE | BOOKE_TCR_WP_MASK));
    booke_tsr_clear(BOOKE_TSR_ENW | BOOKE_TSR_WIS);
}

void booke_wdt_ping_cpu(void*)
{
    irq_save_guard irq;
    booke_tsr_clear(BOOKE_TSR_ENW | BOOKE_TSR_WIS);
}

int booke_wdt_start(watchdog_device* wdd)
{
    on_each_cpu(booke_wdt_enable, wdd, 0);
    return 0;
}

int booke_wdt_stop(watchdog_device* wdd)
{
    on_each_cpu(booke_wdt_disable, nullptr, 0);
    return 0;
}

int booke_wdt_ping(watchdog_device* wdd)
{
    on_each_cpu(booke_wdt_ping_cpu, nullptr, 0);
    return 0;
}

int booke_wdt_set_timeout(watchdog_device* wdd, unsigned timeout)
{
    wdd->timeout = timeout;
    on_each_cpu(booke_wdt_set_period, wdd, 0);
    return 0;
}

const watchdog_ops booke_wdt_ops = {
    .owner = nullptr,
    .start = booke_wdt_start,
    .stop = booke_wdt_stop,
    .ping = booke_wdt_ping,
    .set_timeout = booke_wdt_set_timeout,
};

}  // namespace

int booke_wdt_init()
{
    pr_info("booke_wdt: powerpc book-e watchdog driver loaded\n");
    watchdog_device* wdd = &booke_wdt_dev;
    booke_wdt_info.firmware_version = booke_cpu_pvr();
    wdd->info = &booke_wdt_info;
    wdd->ops = &booke_wdt_ops;
    wdd->min_timeout = 1;
    wdd->timeout = booke_timeout_field(booke_period_to_sec(unsigned(booke_wdt_period)));
    on_each_cpu(booke_wdt_set_period, wdd, 0);
    wdd->max_timeout = booke_timeout_field(booke_period_to_sec(1));
    // The core is not told that the hardware runs: nothing pings it until user space opens it.
    if (booke_wdt_enabled)
        on_each_cpu(booke_wdt_enable, wdd, 0);
    return watchdog_register_device(wdd);
}
device_initcall(booke_wdt_init);

}  // namespace varnu
