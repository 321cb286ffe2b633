// Timekeeping: the clocks read from the current clocksource, the per-tick accumulation with
// its multiplier steering, setting the clock and switching clocksources.
//
// One writer at a time (interrupts masked, tk_seq odd); readers never block. The tick
// changes only the shadow copy and publishes it with one copy under tk_seq.
#include <asm/clock_read.h>
#include <asm/tail_call.h>
#include <asm/vdso.h>
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/clocksource.h>
#include <varnu/cpumask.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/math64.h>
#include <varnu/module.h>
#include <varnu/notifier.h>
#include <varnu/printk.h>
#include <varnu/sched_clock.h>
#include <varnu/string.h>
#include <varnu/syscore_ops.h>
#include <varnu/init.h>
#include <varnu/timekeeping.h>

#include <varnu/clockevents.h>
#include <varnu/hrtimer.h>
#include <varnu/sleep_stats.h>
#include <varnu/tick.h>
#include <varnu/timex.h>

namespace varnu {

namespace timekeeping_published_state {

seqcount_t tk_seq;
timekeeper_state tk_core;

}  // namespace timekeeping_published_state

namespace {

struct fast_timekeeper {
    seqcount_t seq;
    clock_read_base base[2];
};

using timekeeping_published_state::tk_core;
using timekeeping_published_state::tk_seq;
timekeeper_state tk_shadow;
fast_timekeeper tk_fast_mono;
fast_timekeeper tk_fast_raw;
int tk_suspended;
bool persistent_clock_valid;
// Registration and calls both run with interrupts masked, so the chain needs no lock of its own.
RAW_NOTIFIER_HEAD(pvclock_chain);

// The interval the tick accumulates: one tick.
constexpr u64 NTP_INTERVAL_NSEC = TICK_NSEC;

u64 read_counter(const clock_read_base& r)
{
    return r.clock->read(r.clock);
}

u64 delta_to_ns(const clock_read_base& r, u64 cycles)
{
    u64 delta = (cycles - r.last_cycles) & r.mask;
    return (delta * r.mult + r.nsec_shifted) >> r.shift;
}

// Before start-up there is no clock to read: time stands at zero.
u64 get_ns(const clock_read_base& r)
{
    return r.clock ? delta_to_ns(r, read_counter(r)) : 0;
}

void warn_if_suspended()
{
    WARN_ON(tk_suspended);
}

void set_wall_to_mono(timekeeper_state* tk, timespec64 w)
{
    // real_offset must have mirrored wall_to_mono; a mismatch means an update was lost.
    WARN_ONCE(tk->real_offset != -timespec64_to_ns(tk->wall_to_mono),
              "timekeeping: real offset out of step with wall_to_mono\n");
    tk->wall_to_mono = w;
    tk->real_offset = -timespec64_to_ns(w);
    tk->tai_offset_ns = tk->real_offset + s64(tk->tai_seconds) * NSEC_PER_SEC;
}

void setup_internals(timekeeper_state* tk, clocksource* cs)
{
    clocksource* old = tk->mono.clock;
    tk->source_change_seq++;
    tk->mono.clock = tk->raw.clock = cs;
    tk->mono.mask = tk->raw.mask = cs->mask;
    tk->mono.last_cycles = tk->raw.last_cycles = cs->read(cs);

    u64 interval = NTP_INTERVAL_NSEC << cs->shift;
    u64 cycles = cs->mult ? div64_u64(interval + cs->mult / 2, cs->mult) : 1;
    if (!cycles)
        cycles = 1;
    tk->cycles_per_tick = cycles;
    tk->shifted_ns_per_tick = tk->raw_shifted_ns_per_tick = cycles * cs->mult;
    tk->tick_remainder = s64(interval) - s64(tk->shifted_ns_per_tick);

    if (old) {
        int diff = int(cs->shift) - int(tk->mono.shift);
        if (diff < 0) {
            tk->mono.nsec_shifted >>= -diff;
            tk->raw.nsec_shifted >>= -diff;
        } else if (diff > 0) {
            tk->mono.nsec_shifted <<= diff;
            tk->raw.nsec_shifted <<= diff;
        }
    }
    tk->mono.shift = tk->raw.shift = cs->shift;
    tk->mono.mult = tk->raw.mult = cs->mult;
    tk->ntp_error_acc = 0;
    tk->ntp_shift_diff = NTP_SCALE_SHIFT - cs->shift;
    tk->ntp_tick_cached = interval << tk->ntp_shift_diff;
    tk->ntp_mult_bias = 0;
    tk->skip_second_step = 0;
}

timespec64 wall_now(const timekeeper_state* tk, u64 frac_ns)
{
    return timespec64_normalized(s64(tk->wall_sec), s64(frac_ns));
}

// The clocksource a reader of r may read in line (read_base_in_line): r's own, while the
// system runs and r's shift lets each word of the product shift once.
const clocksource* inline_clock_of(const clock_read_base& r)
{
    return !tk_suspended && r.shift - 1 < 31 ? r.clock : nullptr;
}

void update_fast(fast_timekeeper* f, const clock_read_base& r)
{
    f->seq.sequence++;
    smp_wmb();
    f->base[0] = r;
    smp_wmb();
    f->seq.sequence++;
    smp_wmb();
    f->base[1] = f->base[0];
}

void timekeeping_publish(timekeeper_state* tk, unsigned flags)
{
    if (flags & UPDATE_CLEAR_NTP) {
        tk->ntp_error_acc = 0;
        ntp_reset_state();
    }
    ktime_t leap = ntp_next_leap();
    tk->next_leap_mono = leap == KTIME_MAX ? KTIME_MAX : leap - tk->real_offset;

    s64 sec = s64(tk->wall_sec) + tk->wall_to_mono.tv_sec;
    tk->mono.base_ns = sec * NSEC_PER_SEC + tk->wall_to_mono.tv_nsec;
    if (u64(tk->wall_to_mono.tv_nsec) + (tk->mono.nsec_shifted >> tk->mono.shift) >=
        u64(NSEC_PER_SEC))
        sec++;
    tk->mono_sec = (unsigned long)sec;
    tk->raw.base_ns = s64(tk->raw_seconds) * NSEC_PER_SEC;

    vdso_update_time_data(tk);
    (void)raw_notifier_call_chain(&pvclock_chain, (flags & UPDATE_CLOCK_SET) ? 1 : 0, tk);

    tk->mono.base_real_ns = tk->mono.base_ns + tk->real_offset;
    tk->coarse_real = wall_now(tk, tk->mono.nsec_shifted >> tk->mono.shift);
    tk->mono.inline_clock = inline_clock_of(tk->mono);
    tk->raw.inline_clock = inline_clock_of(tk->raw);
    update_fast(&tk_fast_mono, tk->mono);
    update_fast(&tk_fast_raw, tk->raw);

    if (flags & UPDATE_CLOCK_SET)
        tk->set_seq++;
    if (flags & UPDATE_MIRROR)
        memcpy(&tk_shadow, &tk_core, sizeof(tk_core));
}

void normalise_seconds(u64* nsec_shifted, u64* sec, u32 shift)
{
    u64 one = u64(NSEC_PER_SEC) << shift;
    while (*nsec_shifted >= one) {
        *nsec_shifted -= one;
        (*sec)++;
    }
}

// Brings both clocks up to the counter now, without any NTP second step.
void forward_now(timekeeper_state* tk)
{
    if (!tk->mono.clock)
        return;
    u64 now = read_counter(tk->mono);
    u64 delta = (now - tk->mono.last_cycles) & tk->mono.mask;
    tk->mono.last_cycles = tk->raw.last_cycles = now;
    tk->mono.nsec_shifted += delta * tk->mono.mult;
    tk->raw.nsec_shifted += delta * tk->raw.mult;
    normalise_seconds(&tk->mono.nsec_shifted, &tk->wall_sec, tk->mono.shift);
    normalise_seconds(&tk->raw.nsec_shifted, &tk->raw_seconds, tk->raw.shift);
}

unsigned carry_seconds(timekeeper_state* tk)
{
    unsigned flags = 0;
    u64 one = u64(NSEC_PER_SEC) << tk->mono.shift;
    while (tk->mono.nsec_shifted >= one) {
        tk->mono.nsec_shifted -= one;
        tk->wall_sec++;
        if (tk->skip_second_step) {
            tk->skip_second_step = 0;
            continue;
        }
        int leap = ntp_second_step(s64(tk->wall_sec));
        if (leap) {
            tk->wall_sec += leap;
            timespec64 w = tk->wall_to_mono;
            w.tv_sec -= leap;
            set_wall_to_mono(tk, w);
            tk->tai_seconds -= leap;
            tk->tai_offset_ns = tk->real_offset + s64(tk->tai_seconds) * NSEC_PER_SEC;
            flags |= UPDATE_CLOCK_SET;
        }
    }
    return flags;
}

// Accumulates one chunk of cycles_per_tick << shift cycles.
u64 accumulate_chunk(timekeeper_state* tk, u64 offset, unsigned shift, unsigned* flags)
{
    u64 chunk = tk->cycles_per_tick << shift;
    if (offset < chunk)
        return offset;
    offset -= chunk;
    tk->mono.last_cycles += chunk;
    tk->raw.last_cycles += chunk;
    tk->mono.nsec_shifted += tk->shifted_ns_per_tick << shift;
    *flags |= carry_seconds(tk);
    tk->raw.nsec_shifted += tk->raw_shifted_ns_per_tick << shift;
    normalise_seconds(&tk->raw.nsec_shifted, &tk->raw_seconds, tk->raw.shift);
    tk->ntp_error_acc += s64(tk->ntp_tick_cached << shift);
    tk->ntp_error_acc -= s64(u64(tk->shifted_ns_per_tick + tk->tick_remainder)
                             << (tk->ntp_shift_diff + shift));
    return offset;
}

void steer_mult(timekeeper_state* tk, u64 offset)
{
    u32 mult;
    u64 len = ntp_current_tick_length();
    if (tk->ntp_tick_cached == len) {
        mult = tk->mono.mult - tk->ntp_mult_bias;
    } else {
        tk->ntp_tick_cached = len;
        mult = u32(div64_u64(u64(s64(tk->ntp_tick_cached >> tk->ntp_shift_diff) -
                                 tk->tick_remainder),
                             tk->cycles_per_tick));
    }
    tk->ntp_mult_bias = tk->ntp_error_acc > 0 ? 1 : 0;
    mult += tk->ntp_mult_bias;

    s32 adj = s32(mult - tk->mono.mult);
    if (adj) {
        s64 interval = s64(tk->cycles_per_tick) * adj;
        s64 off = s64(offset) * adj;
        if (adj > 0 && u32(tk->mono.mult + u32(adj)) < tk->mono.mult) {
            WARN_ONCE(1, "timekeeping: multiplier adjustment would overflow\n");
        } else {
            tk->mono.mult += u32(adj);
            tk->shifted_ns_per_tick += u64(interval);
            tk->mono.nsec_shifted -= u64(off);
        }
    }

    clocksource* cs = tk->mono.clock;
    s64 diff = s64(tk->mono.mult) - s64(cs->mult);
    if (cs->maxadj && (diff < 0 ? -diff : diff) > s64(cs->maxadj)) {
        static bool warned __WARN_ONCE_FLAG;
        if (!warned) {
            warned = true;
            pr_warn("Adjusting %s more than 11%% (%ld vs %ld)\n", cs->name, long(tk->mono.mult),
                    long(cs->mult + cs->maxadj));
        }
    }

    // Steering may take back more than the fraction of the current second.
    if (s64(tk->mono.nsec_shifted) < 0) {
        tk->mono.nsec_shifted += u64(NSEC_PER_SEC) << tk->mono.shift;
        tk->wall_sec--;
        tk->skip_second_step = 1;
    }
}

}  // namespace

// ---- readers ----

namespace {

// The base of one of the core's clocks plus the time since its last update (and `extra`,
// an offset of the core's), read as one consistent snapshot, through the clocksource's call.
template <typename Extra>
ktime_t read_base_now_called(clock_read_base timekeeper_state::*clock, Extra extra)
{
    unsigned seq;
    ktime_t base;
    u64 ns;
    do {
        seq = read_seqcount_begin(&tk_seq);
        base = (tk_core.*clock).base_ns + extra(&tk_core);
        ns = get_ns(tk_core.*clock);
    } while (read_seqcount_retry(&tk_seq, seq));
    return base + s64(ns);
}

// The same, with the architecture's own counter read in line while it is the clock's
// clocksource, for readers without a frame: false where the call must read the clock (another
// clocksource, none before start-up, suspended, or 2^32 counts or more since the last update,
// beyond one word's multiplication; the called read's result is the same there). A switch
// meanwhile moves the sequence and the read is taken again.
//
// On one processor a reader never meets the count odd: every writer runs with interrupts
// masked, so that no reader runs inside one; a reader that a writer interrupted sees the
// count moved at its end.
template <typename Extra>
__attribute__((always_inline)) inline bool read_base_in_line(
    clock_read_base timekeeper_state::*clock, Extra extra, ktime_t* out,
    ktime_t clock_read_base::*base = &clock_read_base::base_ns)
{
    static_assert(NR_CPUS == 1, "the count read without its odd test needs one processor");
    const clocksource* in_line = arch_inline_clocksource();
    for (;;) {
        unsigned seq = READ_ONCE(tk_seq.sequence);
        barrier();
        const clock_read_base& r = tk_core.*clock;
        if (!in_line || r.inline_clock != in_line)
            return false;
        // A reading torn by a carry lies 2^32 ahead: the called read takes it, as any
        // difference past one word.
        u64 delta = (arch_inline_counter_read_once() - r.last_cycles) & arch_inline_counter_mask();
        if (delta >> 32)
            return false;
        // delta * mult + nsec_shifted shifted down by 1 to 31 (inline_clock_of): each word
        // shifted once, without the general 64-bit shift's test of a shift past a word. The
        // lower word passed through a register, so that the product is one word's (two
        // multiplications), not the whole difference's.
        u32 d = u32(delta);
        __asm__("" : "+r"(d));
        u64 scaled = u64(d) * r.mult + r.nsec_shifted;
        u32 s = r.shift;
        u32 hi = u32(scaled >> 32);
        u32 lo = u32(scaled) >> s | hi << (32 - s);
        ktime_t t = s64(u64(hi >> s) << 32 | lo);
        // The base and the offset loaded only now, and the sum finished before the sequence
        // check, not after it: the loaded words would otherwise stay live across the
        // multiplication or the check, in saved registers.
        __asm__ __volatile__("" : "+r"(t));
        t += r.*base + extra(&tk_core);
        __asm__ __volatile__("" : "+r"(t));
        if (!read_seqcount_retry(&tk_seq, seq)) {
            *out = t;
            return true;
        }
    }
}

struct no_offset {
    ktime_t operator()(const timekeeper_state*) const { return 0; }
};

// The called reads, which read_base_in_line's readers branch to.
ktime_t ktime_get_called()
{
    warn_if_suspended();
    return read_base_now_called(&timekeeper_state::mono, no_offset{});
}

ktime_t ktime_get_raw_called()
{
    return read_base_now_called(&timekeeper_state::raw, no_offset{});
}

}  // namespace

// The readers that every timestamp takes: no call on the in-line path, so no frame; every
// other way is a branch to the called read.
ktime_t ktime_get()
{
    ktime_t t;
    if (read_base_in_line(&timekeeper_state::mono, no_offset{}, &t))
        return t;
    return tail_call<ktime_get_called>();
}

u64 ktime_inline_counter_before(ktime_t t)
{
    // With interrupts masked on the one processor, no update runs meanwhile.
    static_assert(NR_CPUS == 1, "the unsequenced read needs one processor");
    const clock_read_base& r = tk_core.mono;
    u64 span = u64(t - r.base_ns);
    // A counter of the full 64 bits does not wrap, so a lower reading is an earlier one; the
    // span from the base (the clock's last whole second), shifted, stays in 64 bits.
    if (!r.clock || r.clock != arch_inline_clocksource() || arch_inline_counter_mask() != ~0ull ||
        span >= (1u << 30))
        return 0;
    u64 cycles = span << r.shift;
    if (cycles <= r.nsec_shifted)
        return 0;
    // Below last + cycles the reading stays under `cycles`; a sixty-fourth of the cycles off
    // allows for the rate the next updates steer to.
    cycles -= r.nsec_shifted;
    __div64_32(&cycles, r.mult);
    return r.last_cycles + cycles - (cycles >> 6);
}

namespace {

ktime_t offset_of(const timekeeper_state* tk, tk_offsets offs)
{
    switch (offs) {
    case TK_OFFS_REAL:
        return tk->real_offset;
    case TK_OFFS_BOOT:
        return tk->boot_offset;
    case TK_OFFS_TAI:
        return tk->tai_offset_ns;
    }
    return 0;
}

// One of the core's offsets from monotonic time, as read_base_now_called adds it.
struct offset_at {
    tk_offsets offs;
    ktime_t operator()(const timekeeper_state* tk) const { return offset_of(tk, offs); }
};

ktime_t ktime_get_with_offset_called(tk_offsets offs)
{
    warn_if_suspended();
    return read_base_now_called(&timekeeper_state::mono, offset_at{offs});
}

}  // namespace

ktime_t ktime_get_with_offset(tk_offsets offs)
{
    ktime_t t;
    if (read_base_in_line(&timekeeper_state::mono, offset_at{offs}, &t))
        return t;
    return ktime_get_with_offset_called(offs);
}

// The real clock from its own base, which each publication sets to the monotonic base plus
// the real offset: the same read as the monotonic clock's, and as frameless.
ktime_t ktime_get_real()
{
    ktime_t t;
    if (read_base_in_line(&timekeeper_state::mono, no_offset{}, &t, &clock_read_base::base_real_ns))
        return t;
    return tail_call<ktime_get_with_offset_called>(TK_OFFS_REAL);
}

ktime_t ktime_get_coarse_with_offset(tk_offsets offs)
{
    warn_if_suspended();
    unsigned seq;
    ktime_t t;
    do {
        seq = read_seqcount_begin(&tk_seq);
        t = tk_core.mono.base_ns + offset_of(&tk_core, offs) +
            s64(tk_core.mono.nsec_shifted >> tk_core.mono.shift);
    } while (read_seqcount_retry(&tk_seq, seq));
    return t;
}

ktime_t ktime_mono_to_any(ktime_t t, tk_offsets offs)
{
    unsigned seq;
    ktime_t off;
    do {
        seq = read_seqcount_begin(&tk_seq);
        off = offset_of(&tk_core, offs);
    } while (read_seqcount_retry(&tk_seq, seq));
    return t + off;
}

ktime_t ktime_get_raw()
{
    ktime_t t;
    if (read_base_in_line(&timekeeper_state::raw, no_offset{}, &t))
        return t;
    return tail_call<ktime_get_raw_called>();
}

void ktime_get_real_ts64(timespec64* ts)
{
    warn_if_suspended();
    unsigned seq;
    do {
        seq = read_seqcount_begin(&tk_seq);
        *ts = wall_now(&tk_core, get_ns(tk_core.mono));
    } while (read_seqcount_retry(&tk_seq, seq));
}

void ktime_get_ts64(timespec64* ts)
{
    warn_if_suspended();
    unsigned seq;
    do {
        seq = read_seqcount_begin(&tk_seq);
        *ts = timespec64_normalized(s64(tk_core.wall_sec) + tk_core.wall_to_mono.tv_sec,
                                    s64(tk_core.wall_to_mono.tv_nsec) +
                                        s64(get_ns(tk_core.mono)));
    } while (read_seqcount_retry(&tk_seq, seq));
}

void ktime_get_raw_ts64(timespec64* ts)
{
    unsigned seq;
    do {
        seq = read_seqcount_begin(&tk_seq);
        *ts = timespec64_normalized(s64(tk_core.raw_seconds), s64(get_ns(tk_core.raw)));
    } while (read_seqcount_retry(&tk_seq, seq));
}

void ktime_get_coarse_ts64(timespec64* ts)
{
    unsigned seq;
    do {
        seq = read_seqcount_begin(&tk_seq);
        *ts = timespec64_normalized(
            s64(tk_core.wall_sec) + tk_core.wall_to_mono.tv_sec,
            s64(tk_core.wall_to_mono.tv_nsec) + s64(tk_core.mono.nsec_shifted >> tk_core.mono.shift));
    } while (read_seqcount_retry(&tk_seq, seq));
}

s64 ktime_get_seconds()
{
    warn_if_suspended();
    return s64(READ_ONCE(tk_core.mono_sec));
}

s64 ktime_get_real_seconds()
{
    unsigned seq;
    u64 s;
    do {
        seq = read_seqcount_begin(&tk_seq);
        s = tk_core.wall_sec;
    } while (read_seqcount_retry(&tk_seq, seq));
    return s64(s);
}

u32 ktime_get_resolution_ns()
{
    warn_if_suspended();
    unsigned seq;
    u32 r;
    do {
        seq = read_seqcount_begin(&tk_seq);
        r = tk_core.mono.mult >> tk_core.mono.shift;
    } while (read_seqcount_retry(&tk_seq, seq));
    return r;
}

void getboottime64(timespec64* ts)
{
    *ts = ns_to_timespec64(tk_core.real_offset - tk_core.boot_offset);
}

namespace {

u64 fast_read(fast_timekeeper* f, bool real)
{
    unsigned seq;
    u64 ns;
    do {
        seq = READ_ONCE(f->seq.sequence);
        smp_rmb();
        const clock_read_base& r = f->base[seq & 1];
        ns = u64(real ? r.base_real_ns : r.base_ns) + get_ns(r);
        smp_rmb();
    } while (READ_ONCE(f->seq.sequence) != seq);
    return ns;
}

}  // namespace

u64 ktime_get_mono_fast_ns()
{
    return fast_read(&tk_fast_mono, false);
}

u64 ktime_get_raw_fast_ns()
{
    return fast_read(&tk_fast_raw, false);
}

u64 ktime_get_real_fast_ns()
{
    return fast_read(&tk_fast_mono, true);
}

u64 ktime_get_boot_fast_ns()
{
    return ktime_get_mono_fast_ns() + u64(READ_ONCE(tk_core.boot_offset));
}

void ktime_get_snapshot(system_time_snapshot* snap)
{
    static bool warned __WARN_ONCE_FLAG;
    if (tk_suspended && !warned) {
        warned = true;
        WARN_ON(1);
    }
    unsigned seq;
    do {
        seq = read_seqcount_begin(&tk_seq);
        u64 now = tk_core.mono.clock ? read_counter(tk_core.mono) : 0;
        snap->cycles = now;
        snap->clock_was_set_seq = tk_core.set_seq;
        snap->cs_was_changed_seq = tk_core.source_change_seq;
        snap->real = tk_core.mono.base_ns + tk_core.real_offset +
                     s64(tk_core.mono.clock ? delta_to_ns(tk_core.mono, now) : 0);
        snap->raw = tk_core.raw.base_ns + s64(tk_core.raw.clock ? delta_to_ns(tk_core.raw, now) : 0);
    } while (read_seqcount_retry(&tk_seq, seq));
}

namespace {

// True when test lies strictly between before and after, going forward from before (the
// counter may have wrapped in between).
bool cycle_between(u64 before, u64 test, u64 after)
{
    if (before <= after)
        return test > before && test < after;
    return test > before || test < after;
}

// *base = *base * mult / div, dividing first; -EOVERFLOW when a product would not fit.
int scale64_check_overflow(u64 mult, u64 div, u64* base)
{
    u64 rem;
    u64 tmp = div64_u64_rem(*base, div, &rem);
    if ((tmp && fls64(mult) + fls64(tmp) > 63) || fls64(mult) + fls64(rem) > 63)
        return -EOVERFLOW;
    *base = tmp * mult + div64_u64(rem * mult, div);
    return 0;
}

int interpolate_crosststamp(u64 partial, u64 total, const system_time_snapshot* history,
                            bool discontinuity, u32 mono_mult, u32 raw_mult,
                            system_device_crosststamp* ts)
{
    if (!partial || !total)
        return 0;
    // Interpolate from the nearer end of the interval.
    bool forward = partial > total / 2;
    if (forward)
        partial = total - partial;

    u64 corr_raw = u64(ts->sys_monoraw - history->raw);
    int ret = scale64_check_overflow(partial, total, &corr_raw);
    if (ret)
        return ret;
    u64 corr_real;
    if (discontinuity) {
        // The clock was set in between: the real-time difference means nothing; scale the
        // raw correction by the steered multiplier instead.
        corr_real = corr_raw;
        ret = scale64_check_overflow(mono_mult, raw_mult, &corr_real);
    } else {
        corr_real = u64(ts->sys_realtime - history->real);
        ret = scale64_check_overflow(partial, total, &corr_real);
    }
    if (ret)
        return ret;

    if (forward) {
        ts->sys_monoraw = history->raw + s64(corr_raw);
        ts->sys_realtime = history->real + s64(corr_real);
    } else {
        ts->sys_monoraw -= s64(corr_raw);
        ts->sys_realtime -= s64(corr_real);
    }
    return 0;
}

}  // namespace

int get_device_system_crosststamp(crosststamp_fn fn, void* ctx,
                                  const system_time_snapshot* history,
                                  system_device_crosststamp* out)
{
    system_counterval_t sample;
    unsigned seq;
    bool do_interp;
    u64 interval_start;
    u32 set_seq = 0, mono_mult, raw_mult;
    u8 cs_seq = 0;
    do {
        seq = read_seqcount_begin(&tk_seq);
        ktime_t device;
        int ret = fn(&device, &sample, ctx);
        if (ret)
            return ret;
        if (!tk_core.mono.clock || sample.cs != tk_core.mono.clock)
            return -ENODEV;
        u64 cycles = sample.cycles;
        u64 now = read_counter(tk_core.mono);
        interval_start = tk_core.mono.last_cycles;
        do_interp = !cycle_between(interval_start, cycles, now);
        if (do_interp) {
            set_seq = tk_core.set_seq;
            cs_seq = tk_core.source_change_seq;
            cycles = interval_start;
        }
        out->device = device;
        out->sys_realtime = tk_core.mono.base_ns + tk_core.real_offset +
                            s64(delta_to_ns(tk_core.mono, cycles));
        out->sys_monoraw = tk_core.raw.base_ns + s64(delta_to_ns(tk_core.raw, cycles));
        mono_mult = tk_core.mono.mult;
        raw_mult = tk_core.raw.mult;
    } while (read_seqcount_retry(&tk_seq, seq));

    if (!do_interp)
        return 0;
    if (!history || !cycle_between(history->cycles, sample.cycles, interval_start) ||
        history->cs_was_changed_seq != cs_seq)
        return -EINVAL;
    return interpolate_crosststamp(interval_start - sample.cycles, interval_start - history->cycles,
                                   history, history->clock_was_set_seq != set_seq, mono_mult,
                                   raw_mult, out);
}

bool timekeeping_valid_for_highres()
{
    unsigned seq;
    bool ret;
    do {
        seq = read_seqcount_begin(&tk_seq);
        ret = tk_core.mono.clock && (tk_core.mono.clock->flags & CLOCK_SOURCE_VALID_FOR_HRES);
    } while (read_seqcount_retry(&tk_seq, seq));
    return ret;
}

ktime_t timekeeping_now_and_offsets(u32* seq_out, ktime_t* real, ktime_t* boot, ktime_t* tai)
{
    unsigned seq;
    ktime_t now;
    do {
        seq = read_seqcount_begin(&tk_seq);
        now = tk_core.mono.base_ns + s64(get_ns(tk_core.mono));
        if (*seq_out != tk_core.set_seq) {
            *seq_out = tk_core.set_seq;
            *real = tk_core.real_offset;
            *boot = tk_core.boot_offset;
            *tai = tk_core.tai_offset_ns;
        }
        // The leap second the next tick inserts already applies to real-time timers.
        if (now >= tk_core.next_leap_mono)
            *real = tk_core.real_offset - NSEC_PER_SEC;
    } while (read_seqcount_retry(&tk_seq, seq));
    return now;
}

const timekeeper_state* timekeeping_published()
{
    return &tk_core;
}

// ---- writers ----

void timekeeping_accumulate(int mode)
{
    irq_save_guard irq;
    timekeeper_state* tk = &tk_shadow;
    if (tk_suspended || !tk->mono.clock)
        return;

    u64 offset = (read_counter(tk->mono) - tk->mono.last_cycles) & tk->mono.mask;
    if (mode == 0 && offset < tk_core.cycles_per_tick)
        return;

    int shift = 0;
    if (offset >= tk->cycles_per_tick)
        shift = (fls64(offset) - 1) - (fls64(tk->cycles_per_tick) - 1);
    if (shift < 0)
        shift = 0;
    int maxshift = 62 - (fls64(ntp_current_tick_length()) - 1);
    if (shift > maxshift)
        shift = maxshift;

    unsigned flags = 0;
    while (offset >= tk->cycles_per_tick) {
        offset = accumulate_chunk(tk, offset, unsigned(shift), &flags);
        if (offset < (tk->cycles_per_tick << shift) && shift > 0)
            shift--;
    }

    steer_mult(tk, offset);
    flags |= carry_seconds(tk);

    write_seqcount_begin(&tk_seq);
    timekeeping_publish(tk, flags);
    memcpy(&tk_core, tk, sizeof(*tk));
    write_seqcount_end(&tk_seq);
    if (flags & UPDATE_CLOCK_SET)
        hrtimer_clock_changed_later();
}

void wall_time_update()
{
    timekeeping_accumulate(0);
}

void jiffies_advance(unsigned long ticks)
{
    jiffies_64 += ticks;
    loadavg_update(ticks);
}

int do_settimeofday64(const timespec64* ts)
{
    if (!timespec64_valid_settod(*ts))
        return -EINVAL;
    int ret = 0;
    {
        irq_save_guard irq;
        timekeeper_state* tk = &tk_core;
        write_seqcount_begin(&tk_seq);
        forward_now(tk);
        timespec64 now = wall_now(tk, tk->mono.nsec_shifted >> tk->mono.shift);
        timespec64 delta = timespec64_sub(*ts, now);
        // The new wall time would lie before boot.
        if (timespec64_compare(tk->wall_to_mono, delta) > 0) {
            ret = -EINVAL;
        } else {
            set_wall_to_mono(tk, timespec64_sub(tk->wall_to_mono, delta));
            tk->wall_sec = u64(ts->tv_sec);
            tk->mono.nsec_shifted = u64(ts->tv_nsec) << tk->mono.shift;
        }
        timekeeping_publish(tk, UPDATE_CLEAR_NTP | UPDATE_MIRROR | UPDATE_CLOCK_SET);
        write_seqcount_end(&tk_seq);
    }
    hrtimer_clock_changed();
    return ret;
}

int timekeeping_add_offset(const timespec64* ts)
{
    if (ts->tv_nsec < 0 || ts->tv_nsec >= NSEC_PER_SEC)
        return -EINVAL;
    int ret = 0;
    {
        irq_save_guard irq;
        timekeeper_state* tk = &tk_core;
        write_seqcount_begin(&tk_seq);
        forward_now(tk);
        timespec64 now = wall_now(tk, tk->mono.nsec_shifted >> tk->mono.shift);
        timespec64 then = timespec64_add(now, *ts);
        if (timespec64_compare(tk->wall_to_mono, *ts) > 0 || !timespec64_valid_settod(then)) {
            ret = -EINVAL;
        } else {
            tk->wall_sec = u64(then.tv_sec);
            tk->mono.nsec_shifted = (u64(then.tv_nsec) << tk->mono.shift) |
                                    (tk->mono.nsec_shifted & ((1ull << tk->mono.shift) - 1));
            set_wall_to_mono(tk, timespec64_sub(tk->wall_to_mono, *ts));
        }
        timekeeping_publish(tk, UPDATE_CLEAR_NTP | UPDATE_MIRROR | UPDATE_CLOCK_SET);
        write_seqcount_end(&tk_seq);
    }
    hrtimer_clock_changed();
    return ret;
}

int timekeeping_ntp_adjust(int (*fn)(void* ctx, s64 wall_sec, s32* tai), void* ctx,
                           bool* tai_changed)
{
    irq_save_guard irq;
    timekeeper_state* tk = &tk_core;
    write_seqcount_begin(&tk_seq);
    s32 tai = tk->tai_seconds;
    int ret = fn(ctx, s64(tk->wall_sec), &tai);
    unsigned flags = UPDATE_MIRROR;
    *tai_changed = tai != tk->tai_seconds;
    if (*tai_changed) {
        tk->tai_seconds = tai;
        tk->tai_offset_ns = tk->real_offset + s64(tai) * NSEC_PER_SEC;
        flags |= UPDATE_CLOCK_SET;
    }
    // Publishing recomputes the next leap second as well, which the step may have moved.
    timekeeping_publish(tk, flags);
    write_seqcount_end(&tk_seq);
    return ret;
}

int timekeeping_switch_source(clocksource* cs)
{
    if (tk_core.mono.clock == cs)
        return 0;
    {
        irq_save_guard irq;
        timekeeper_state* tk = &tk_core;
        write_seqcount_begin(&tk_seq);
        forward_now(tk);
        if (try_module_get(cs->owner)) {
            if (!cs->enable || cs->enable(cs) == 0) {
                clocksource* old = tk->mono.clock;
                setup_internals(tk, cs);
                if (old) {
                    if (old->disable)
                        old->disable(old);
                    module_put(old->owner);
                }
            } else {
                module_put(cs->owner);
            }
        }
        timekeeping_publish(tk, UPDATE_CLEAR_NTP | UPDATE_MIRROR | UPDATE_CLOCK_SET);
        write_seqcount_end(&tk_seq);
        // A bound the tick found on the old source's counter says nothing of the new one.
        tick_jiffies_current_below(0);
    }
    tick_request_oneshot_check();
    return tk_core.mono.clock == cs ? 0 : -1;
}

int pvclock_gtod_register_notifier(notifier_block* nb)
{
    irq_save_guard irq;
    int ret = raw_notifier_chain_register(&pvclock_chain, nb);
    (void)raw_notifier_call_chain(&pvclock_chain, 1, &tk_core);
    return ret;
}

int pvclock_gtod_unregister_notifier(notifier_block* nb)
{
    irq_save_guard irq;
    return raw_notifier_chain_unregister(&pvclock_chain, nb);
}

// ---- suspend and resume ----

namespace {

timespec64 suspend_stamp;
timespec64 prev_persistent_delta;
u64 cycles_at_suspend;

// While suspended the fast readers see time stand still at the counter value of suspend.
u64 suspended_read(clocksource*)
{
    return cycles_at_suspend;
}
clocksource suspend_dummy = {
    .read = suspended_read,
    .mask = ~0ull,
    .name = "suspend-dummy",
};

void halt_fast_timekeepers(const timekeeper_state* tk)
{
    cycles_at_suspend = tk->mono.last_cycles;
    clock_read_base mono = tk->mono;
    mono.clock = &suspend_dummy;
    mono.base_real_ns = mono.base_ns + tk->real_offset;
    update_fast(&tk_fast_mono, mono);
    clock_read_base raw = tk->raw;
    raw.clock = &suspend_dummy;
    update_fast(&tk_fast_raw, raw);
}

void inject_sleeptime(timekeeper_state* tk, const timespec64& delta)
{
    if (delta.tv_sec < 0 || delta.tv_sec > 9223372035ll || delta.tv_nsec < 0 ||
        delta.tv_nsec >= NSEC_PER_SEC) {
        pr_warn("__timekeeping_inject_sleeptime: Invalid sleep delta value!\n");
        return;
    }
    tk->wall_sec += u64(delta.tv_sec);
    tk->mono.nsec_shifted += u64(delta.tv_nsec) << tk->mono.shift;
    normalise_seconds(&tk->mono.nsec_shifted, &tk->wall_sec, tk->mono.shift);
    set_wall_to_mono(tk, timespec64_sub(tk->wall_to_mono, delta));
    tk->boot_offset += timespec64_to_ns(delta);
    tk->mono_to_boot = ns_to_timespec64(tk->boot_offset);
    sleep_time_account(delta);
}

}  // namespace

int timekeeping_suspend()
{
    persistent_clock_read(&suspend_stamp);
    if (suspend_stamp.tv_sec || suspend_stamp.tv_nsec)
        persistent_clock_valid = true;
    {
        irq_save_guard irq;
        timekeeper_state* tk = &tk_core;
        write_seqcount_begin(&tk_seq);
        forward_now(tk);
        tk_suspended = 1;
        if (tk->mono.clock)
            clocksource_suspend_timing_start(tk->mono.clock, tk->mono.last_cycles);
        if (persistent_clock_valid) {
            // A persistent clock of coarse resolution would make every cycle lose or gain
            // up to a second: small differences move the stamp instead.
            timespec64 delta = timespec64_sub(wall_now(tk, tk->mono.nsec_shifted >> tk->mono.shift),
                                              suspend_stamp);
            timespec64 dd = timespec64_sub(delta, prev_persistent_delta);
            if (dd.tv_sec >= 2 || dd.tv_sec <= -2)
                prev_persistent_delta = delta;
            else
                suspend_stamp = timespec64_add(suspend_stamp, dd);
        }
        timekeeping_publish(tk, UPDATE_MIRROR);
        halt_fast_timekeepers(tk);
        write_seqcount_end(&tk_seq);
    }
    tick_suspend_device();
    clocksource_suspend_all();
    clockevents_suspend_all();
    return 0;
}

void timekeeping_resume()
{
    timespec64 ts_new;
    persistent_clock_read(&ts_new);
    clockevents_resume_all();
    clocksource_resume_all();
    {
        irq_save_guard irq;
        timekeeper_state* tk = &tk_core;
        write_seqcount_begin(&tk_seq);
        if (tk->mono.clock) {
            u64 cycle_now = read_counter(tk->mono);
            u64 nsec = clocksource_suspend_timing_stop(tk->mono.clock, cycle_now);
            if (nsec > 0)
                inject_sleeptime(tk, ns_to_timespec64(s64(nsec)));
            else if (timespec64_compare(ts_new, suspend_stamp) > 0)
                inject_sleeptime(tk, timespec64_sub(ts_new, suspend_stamp));
            tk->mono.last_cycles = tk->raw.last_cycles = cycle_now;
        }
        tk->ntp_error_acc = 0;
        tk_suspended = 0;
        timekeeping_publish(tk, UPDATE_MIRROR | UPDATE_CLOCK_SET);
        write_seqcount_end(&tk_seq);
        // The counter may have started again over the sleep.
        tick_jiffies_current_below(0);
    }
    tick_resume_device();
    hrtimers_resume_hook();
}

namespace {

syscore_ops timekeeping_syscore_ops = {
    .suspend = timekeeping_suspend,
    .resume = timekeeping_resume,
};

int timekeeping_syscore_init()
{
    register_syscore_ops(&timekeeping_syscore_ops);
    return 0;
}
device_initcall(timekeeping_syscore_init);

}  // namespace

namespace {

// The wall time the architecture's persistent clock holds, and how long ago the machine came
// up as the scheduler clock counts it.
void persistent_wall_and_boot_offset(timespec64* wall, timespec64* boot)
{
    persistent_clock_read(wall);
    *boot = ns_to_timespec64(s64(sched_clock_cpu(0)));
}

}  // namespace

void timekeeping_boot_init()
{
    timespec64 wall, boot;
    persistent_wall_and_boot_offset(&wall, &boot);

    if (timespec64_valid_settod(wall) && (wall.tv_sec > 0 || wall.tv_nsec > 0)) {
        persistent_clock_valid = true;
    } else if (wall.tv_sec || wall.tv_nsec) {
        pr_warn("Persistent clock returned invalid value\n");
        wall = {0, 0};
    }
    if (timespec64_compare(wall, boot) < 0)
        boot = {0, 0};
    timespec64 w2m = timespec64_sub(boot, wall);

    irq_save_guard irq;
    timekeeper_state* tk = &tk_core;
    write_seqcount_begin(&tk_seq);
    ntp_reset_state();
    // Nothing of an earlier start survives: the offsets of sleep and of clock steps begin at
    // 0. The sequence counts go on, so that readers holding offsets see them change.
    const u32 set_seq = tk->set_seq;
    const u8 source_change_seq = tk->source_change_seq;
    *tk = timekeeper_state{};
    tk->set_seq = set_seq;
    tk->source_change_seq = source_change_seq;
    suspend_stamp = {};
    prev_persistent_delta = {};
    clocksource* cs = default_clocksource();
    if (cs->enable)
        cs->enable(cs);
    setup_internals(tk, cs);
    tk->wall_sec = u64(wall.tv_sec);
    tk->mono.nsec_shifted = u64(wall.tv_nsec) << tk->mono.shift;
    tk->raw_seconds = 0;
    set_wall_to_mono(tk, w2m);
    timekeeping_publish(tk, UPDATE_MIRROR | UPDATE_CLOCK_SET);
    write_seqcount_end(&tk_seq);
}

}  // namespace varnu
