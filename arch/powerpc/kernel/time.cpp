// The e500 time base and decrementer: frequency discovery from the device tree, the
// conversion constants, the "timebase" clocksource, the decrementer as the one clock-event
// device, its interrupt, busy-wait delays, sched_clock and the persistent-clock glue.
#include <asm/clock_read.h>
#include <asm/hardirq.h>
#include <asm/machdep.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/sched_clock.h>
#include <asm/time.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/hardirq.h>
#include <varnu/irq_regs.h>
#include <varnu/irq_work.h>
#include <varnu/init.h>
#include <varnu/of.h>
#include <varnu/platform_device.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/rtc.h>
#include <varnu/sched_clock.h>
#include <varnu/timekeeping.h>

namespace varnu {

u32 ppc_tb_freq;
u32 ppc_proc_freq;
u32 tb_ticks_per_sec;
u32 tb_ticks_per_usec = 100;
u32 tb_jiffy_ticks;
u32 loops_per_jiffy = 4096;
// The decrementer must stay positive: 2^31 - 1, not 2^32 - 1.
u64 decr_max_ticks = 0x7fffffff;
u64 decr_next_event_tb;
u8 decr_irq_work_pending;
u64 sched_clock_scale;
u32 sched_clock_shift;
u64 sched_clock_base_tb;
s32 rtc_tz_offset;

namespace {

constexpr u32 TSR_CLEAR_ALL = 0xcc000000;  // watchdog next/status, decrementer, fixed interval
constexpr u32 TCR_WP_MASK = 0xc0000000;    // watchdog period: the boot loader's choice
constexpr u32 TCR_DIE = 0x04000000;         // decrementer interrupt enable
constexpr unsigned long CPU0_MASK = 1;

bool decr_registered_once;

void set_dec(u32 v)
{
    mtspr(SPRN_DEC, v);
}

// Reads `cells` 32-bit cells of the first "cpu" node's property; the last one read wins
// (for two cells, the low half). A property shorter than asked counts as absent.
bool cpu_node_freq_lookup(const char* name, int cells, u32* var)
{
    of_node* cpu = of_find_node_by_type(nullptr, "cpu");
    if (!cpu)
        return false;
    int len;
    const void* p = of_get_property(cpu, name, &len);
    of_node_put(cpu);
    if (!p || len < cells * 4)
        return false;
    for (int i = 0; i < cells; i++)
        *var = of_read_cell(p, size_t(i));
    return true;
}

void decr_clockevent_register()
{
    decr_event_device = decrementer_clockevent;
    decr_event_device.cpumask = &CPU0_MASK;
    clockevents_config_and_register(&decr_event_device, ppc_tb_freq, 2,
                                    (unsigned long)decr_max_ticks);
    if (!decr_registered_once) {
        decr_registered_once = true;
        pr_debug("clockevent: %s mult[%x] shift[%d] cpu[%d]\n", decr_event_device.name,
                 decr_event_device.mult, decr_event_device.shift, 0);
    }
    decrementer_clockevent.mult = decr_event_device.mult;
    decrementer_clockevent.shift = decr_event_device.shift;
}

}  // namespace

clocksource timebase_clocksource = {
    .read = timebase_clock_read,
    .mask = CLOCKSOURCE_MASK(64),
    .name = "timebase",
    .rating = 400,
    .flags = CLOCK_SOURCE_IS_CONTINUOUS,
};

clock_event_device decrementer_clockevent = {
    .set_next_event = decr_program_next_event,
    .features = CE_FEAT_ONESHOT | CE_FEAT_STOPS_IN_IDLE,
    .oneshot_stopped = decr_stop,
    .shutdown = decr_stop,
    .resume = decr_stop,
    .name = "decrementer",
    .rating = 200,
    .irq = 0,
};

clock_event_device decr_event_device;

// The same read as timekeeping's in-line one.
u64 get_tb() { return arch_inline_counter_read(); }

u64 timebase_clock_read(clocksource* cs)
{
    return get_tb();
}

int decr_program_next_event(u32 delta, clock_event_device* dev)
{
    decr_next_event_tb = get_tb() + delta;
    set_dec(u32(delta));
    // A raise that raced with the reprogramming must not wait for this event.
    if (READ_ONCE(decr_irq_work_pending))
        set_dec(1);
    return 0;
}

int decr_stop(clock_event_device* dev)
{
    return decr_program_next_event(u32(decr_max_ticks), dev);
}

void irq_work_raise_via_decrementer()
{
    WRITE_ONCE(decr_irq_work_pending, 1);
    set_dec(1);
}

extern "C" void timer_interrupt(exception_regs* regs)
{
    // Positive, so that the interrupt does not recur while the handler runs.
    set_dec(u32(decr_max_ticks));
    exception_regs* old_regs = set_irq_regs(regs);
    hardirq_enter();

    if (READ_ONCE(decr_irq_work_pending)) {
        WRITE_ONCE(decr_irq_work_pending, 0);
        irq_work_run();
    }

    u64 now = get_tb();
    if (now >= decr_next_event_tb) {
        decr_next_event_tb = ~0ull;
        if (decr_event_device.event_handler)
            decr_event_device.event_handler(&decr_event_device);
        irq_stat.timer_irqs_event++;
    } else {
        u64 remaining = decr_next_event_tb - now;
        if (remaining <= decr_max_ticks)
            set_dec(u32(remaining));
        if (READ_ONCE(decr_irq_work_pending))
            set_dec(1);
        irq_stat.timer_irqs_others++;
    }

    hardirq_exit();
    set_irq_regs(old_regs);
}

u64 sched_clock_exact(u64 ticks)
{
    return tb_ticks_to_ns(ticks, sched_clock_scale, sched_clock_shift);
}

u64 tb_to_ns(u64 tb)
{
    return tb_ticks_to_ns(tb, sched_clock_scale, sched_clock_shift);
}

u64 sched_clock()
{
    return arch_sched_clock();
}

void __delay(unsigned long loops)
{
    u32 start = get_tbl();
    // The unsigned difference stays right across one wrap of the lower word.
    while (get_tbl() - start < u32(loops))
        __asm__ __volatile__("" ::: "memory");
}

void udelay(unsigned long usecs)
{
    __delay(u32(usecs) * tb_ticks_per_usec);
}

void calibrate_delay_from_timebase()
{
    loops_per_jiffy = tb_jiffy_ticks;
}

void timebase_calibrate_from_dt()
{
    ppc_tb_freq = 125000000;
    if (!cpu_node_freq_lookup("ibm,extended-timebase-frequency", 2, &ppc_tb_freq) &&
        !cpu_node_freq_lookup("timebase-frequency", 1, &ppc_tb_freq))
        pr_err("WARNING: Estimating decrementer frequency (not found)\n");

    ppc_proc_freq = 1000000000;
    if (!cpu_node_freq_lookup("ibm,extended-clock-frequency", 2, &ppc_proc_freq) &&
        !cpu_node_freq_lookup("clock-frequency", 1, &ppc_proc_freq))
        pr_err("WARNING: Estimating processor frequency (not found)\n");
}

void time_init()
{
    // Both boards point their hook here; a board without one gets the same.
    if (ppc_md.timebase_calibrate)
        ppc_md.timebase_calibrate();
    else
        timebase_calibrate_from_dt();
    // A zero frequency from the tree would divide by zero below.
    if (!ppc_tb_freq) {
        pr_err("WARNING: Estimating decrementer frequency (not found)\n");
        ppc_tb_freq = 125000000;
    }

    pr_debug("time_init: decrementer frequency = %lu.%.6lu MHz\n",
             (unsigned long)(ppc_tb_freq / 1000000), (unsigned long)(ppc_tb_freq % 1000000));
    pr_debug("time_init: processor frequency   = %lu.%.6lu MHz\n",
             (unsigned long)(ppc_proc_freq / 1000000), (unsigned long)(ppc_proc_freq % 1000000));

    tb_jiffy_ticks = ppc_tb_freq / 250;
    tb_ticks_per_usec = ppc_tb_freq / 1000000;
    tb_ticks_per_sec = ppc_tb_freq;

    u64 scale;
    u32 shift;
    tb_scale_from_freq(tb_ticks_per_sec, &scale, &shift);
    sched_clock_base_tb = get_tb();
    sched_clock_shift = shift;
    // The scale last: until it is set, sched_clock reads 0.
    WRITE_ONCE(sched_clock_scale, scale);

    // The time-zone offset of a board clock and the vDSO's data page come with the board
    // clock hooks and the vDSO; neither built-in board has a clock hook.

    mtspr(SPRN_TSR, TSR_CLEAR_ALL);
    mtspr(SPRN_TCR, (mfspr(SPRN_TCR) & TCR_WP_MASK) | TCR_DIE);

    if (clocksource_register_hz(&timebase_clocksource, tb_ticks_per_sec))
        pr_err("clocksource: %s is already registered\n", timebase_clocksource.name);
    else
        pr_info("clocksource: %s mult[%x] shift[%d] registered\n", timebase_clocksource.name,
                timebase_clocksource.mult, timebase_clocksource.shift);

    decr_clockevent_register();
}

void persistent_clock_read(timespec64* ts)
{
    ts->tv_nsec = 0;
    // The board record's time-init and boot-time slots are reserved (no board fills them),
    // so the board's clock reader is the only source.
    if (!ppc_md.rtc_time_get) {
        ts->tv_sec = 0;
        return;
    }
    rtc_time tm = {};
    ppc_md.rtc_time_get(&tm);
    ts->tv_sec = rtc_tm_to_time64(&tm);
    if (ts->tv_sec < 0) {
        ts->tv_sec = 0;
        ts->tv_nsec = 0;
    }
}

int persistent_clock_write(const timespec64* ts)
{
    if (!ppc_md.rtc_time_set)
        return -ENODEV;
    rtc_time tm;
    rtc_time64_to_tm(ts->tv_sec + 1 + rtc_tz_offset, &tm);
    return ppc_md.rtc_time_set(&tm);
}

namespace {

int rtc_shim_read_time(device*, rtc_time* tm)
{
    ppc_md.rtc_time_get(tm);
    return 0;
}

int rtc_shim_set_time(device*, rtc_time* tm)
{
    if (!ppc_md.rtc_time_set || ppc_md.rtc_time_set(tm) < 0)
        return -EOPNOTSUPP;
    return 0;
}

const rtc_ops rtc_shim_ops = {.read_time = rtc_shim_read_time, .set_time = rtc_shim_set_time};

}  // namespace

// The board's clock hooks offered to the clock class as an "rtc-generic" device. Neither
// built-in board has one, so on them no device is made.
int rtc_shim_device_init()
{
    if (!ppc_md.rtc_time_get)
        return -ENODEV;
    platform_device_info info = {};
    info.name = "rtc-generic";
    info.id = -1;
    info.data = &rtc_shim_ops;
    info.size_data = sizeof(rtc_shim_ops);
    platform_device* pdev = platform_device_register_full(&info);
    return IS_ERR(pdev) ? int(PTR_ERR(pdev)) : 0;
}
device_initcall(rtc_shim_device_init);

}  // namespace varnu
