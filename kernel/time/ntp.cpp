// The NTP clock discipline: the phase and frequency corrections a time daemon feeds in through
// adjtimex, turned into the length of each tick the timekeeper steers towards; the leap-second
// state machine run once per wall second; and the periodic write of the system time to the
// hardware clock while the clock is synchronised.
//
// Every change to the state below happens with the timekeeper lock held (interrupts masked,
// inside the timekeeping sequence count): the tick's second step and the locked part of the
// adjustment. The hardware-clock work only reads the status.
//
// A scaled value is nanoseconds shifted left by NTP_SCALE_SHIFT; the tick runs at HZ 250.
#include <varnu/timex.h>

#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/hrtimer.h>
#include <varnu/jiffies.h>
#include <varnu/kstrtox.h>
#include <varnu/math64.h>
#include <varnu/posix-timers.h>
#include <varnu/printk.h>
#include <varnu/string.h>
#include <varnu/time.h>
#include <varnu/rtc.h>
#include <varnu/timekeeping.h>
#include <varnu/uaccess.h>
#include <varnu/workqueue.h>

namespace varnu {

namespace {

constexpr s64 NTP_INTERVAL_FREQ = HZ;
constexpr s64 SCALE = s64(1) << NTP_SCALE_SHIFT;
constexpr s64 MAXPHASE = 500000000;               // ns
constexpr s64 MAXFREQ_SCALED = 500000 * SCALE;    // 500 ppm in scaled ns per second
constexpr s32 NTP_PHASE_LIMIT = 16000000;         // µs
constexpr s32 MAXERROR_PER_SEC = 500;             // µs of error growth each second
constexpr s32 MAX_TICKADJ = 500;                  // µs of single-shot slew per second
constexpr s64 MAX_TICKADJ_SCALED = (s64(MAX_TICKADJ) * 1000 / NTP_INTERVAL_FREQ) * SCALE;
constexpr int SHIFT_PLL = 2;
constexpr int SHIFT_FLL = 2;
constexpr s64 MINSEC = 256;
constexpr s64 MAXSEC = 2048;
constexpr s32 MAXTC = 10;
constexpr s64 MAXTAI = 100000;
// adjtimex's frequency unit (ppm with 16 fraction bits) to scaled ns/s and back.
constexpr s64 PPM_SCALE = 65536000;
constexpr s64 PPM_SCALE_INV = 34359739;
constexpr int PPM_SCALE_INV_SHIFT = 19;
constexpr s64 TOLERANCE = 32768000;
constexpr s64 TIME64_MAX = 0x7fffffffffffffffll;
constexpr s64 SECS_PER_DAY = 86400;
constexpr s64 USEC_PER_SEC = 1000000;
// Read-only bit of the adjtime form (ADJ_OFFSET_READONLY is 0xA001 as user space writes it).
constexpr unsigned ADJ_ADJTIME_READONLY = 0x2000;
constexpr s32 USER_TICK_NOMINAL = 1000000 / 100;  // USER_HZ 100

struct ntp_data {
    u64 tick_len;
    u64 tick_len_base;
    s64 ntp_tick_adj;
    s32 user_tick_usec;
    unsigned long hz_tick_nsec;
    int ntp_time_state;
    int ntp_status;
    s32 ntp_time_constant;
    s32 ntp_max_error;
    s32 ntp_est_error;
    s64 ntp_phase_offset;
    s64 ntp_freq;
    s64 ntp_reftime;
    s32 ntp_adjust;
    s64 next_leap_second;
};

constexpr ntp_data NTP_INITIAL = {
    .tick_len = u64(TICK_NSEC) << NTP_SCALE_SHIFT,
    .tick_len_base = u64(TICK_NSEC) << NTP_SCALE_SHIFT,
    .ntp_tick_adj = 0,
    .user_tick_usec = USER_TICK_NOMINAL,
    .hz_tick_nsec = TICK_NSEC,
    .ntp_time_state = TIME_OK,
    .ntp_status = STA_UNSYNC,
    .ntp_time_constant = 2,
    .ntp_max_error = NTP_PHASE_LIMIT,
    .ntp_est_error = NTP_PHASE_LIMIT,
    .ntp_phase_offset = 0,
    .ntp_freq = 0,
    .ntp_reftime = 0,
    .ntp_adjust = 0,
    .next_leap_second = TIME64_MAX,
};

ntp_data ntp = NTP_INITIAL;

// The hardware-clock write: one delayed item, and whether the persistent clock said it cannot
// be written (then only the RTC path is tried).
void sync_hw_clock(work_item* work);
delayed_work_item sync_work;
bool sync_work_ready;
bool persistent_clock_unwritable;

// A shift right that rounds towards zero, for signed scaled values.
s64 shift_right(s64 v, int s)
{
    return v < 0 ? -s64(u64(-v) >> s) : s64(u64(v) >> s);
}

s64 clamp64(s64 v, s64 lo, s64 hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

// Non-negative remainder of sec by one day.
s64 day_rem(s64 sec)
{
    s32 rem;
    div_s64_rem(sec, s32(SECS_PER_DAY), &rem);
    return rem < 0 ? rem + SECS_PER_DAY : rem;
}

void ntp_recompute_tick()
{
    u64 second_length = (u64(ntp.user_tick_usec) * NSEC_PER_USEC * 100) << NTP_SCALE_SHIFT;
    second_length += u64(ntp.ntp_tick_adj);
    second_length += u64(ntp.ntp_freq);
    ntp.hz_tick_nsec = (unsigned long)(div_u64(second_length, u32(NTP_INTERVAL_FREQ)) >> NTP_SCALE_SHIFT);
    u64 new_base = div_u64(second_length, u32(NTP_INTERVAL_FREQ));
    // The change applies at once, not at the next second.
    ntp.tick_len += new_base - ntp.tick_len_base;
    ntp.tick_len_base = new_base;
}

// The frequency step of the frequency-locked loop: only for long update intervals.
s64 ntp_offset_fll(s64 offset, s64 secs)
{
    ntp.ntp_status &= ~STA_MODE;
    if (secs < MINSEC || (!(ntp.ntp_status & STA_FLL) && secs <= MAXSEC))
        return 0;
    ntp.ntp_status |= STA_MODE;
    return div64_s64(offset * (s64(1) << (NTP_SCALE_SHIFT - SHIFT_FLL)), secs);
}

void ntp_update_offset(s64 offset, s64 wall_sec)
{
    if (!(ntp.ntp_status & STA_PLL))
        return;
    if (!(ntp.ntp_status & STA_NANO)) {
        offset = clamp64(offset, -s64(USEC_PER_SEC), s64(USEC_PER_SEC));
        offset *= NSEC_PER_USEC;
    }
    offset = clamp64(offset, -MAXPHASE, MAXPHASE);

    s64 secs = (ntp.ntp_status & STA_FREQHOLD) ? 0 : wall_sec - ntp.ntp_reftime;
    ntp.ntp_reftime = wall_sec;

    s64 freq_adj = ntp_offset_fll(offset, secs);
    // The phase-locked loop's share, over at most 2^(3 + time constant) seconds. An interval
    // that runs backwards (the clock was set back since the last update) says nothing about
    // the frequency, and multiplied out it could overflow: it counts as none.
    s64 limit = s64(1) << (SHIFT_PLL + 1 + ntp.ntp_time_constant);
    secs = clamp64(secs, 0, limit);
    freq_adj += offset * secs * (s64(1) << (NTP_SCALE_SHIFT - 2 * (SHIFT_PLL + 2 + ntp.ntp_time_constant)));
    ntp.ntp_freq = clamp64(freq_adj + ntp.ntp_freq, -MAXFREQ_SCALED, MAXFREQ_SCALED);
    ntp.ntp_phase_offset = div_s64(offset * SCALE, s32(NTP_INTERVAL_FREQ));
}

void process_adj_status(const kernel_timex* txc, s64 wall_sec)
{
    if ((ntp.ntp_status & STA_PLL) && !(txc->status & STA_PLL)) {
        ntp.ntp_time_state = TIME_OK;
        ntp.ntp_status = STA_UNSYNC;
        ntp.next_leap_second = TIME64_MAX;
    }
    // A loop that starts now measures its first interval from now.
    if (!(ntp.ntp_status & STA_PLL) && (txc->status & STA_PLL))
        ntp.ntp_reftime = wall_sec;
    ntp.ntp_status = (ntp.ntp_status & STA_RONLY) | (txc->status & ~STA_RONLY);
}

void process_adjtimex_modes(const kernel_timex* txc, s64 wall_sec, s32* tai)
{
    unsigned modes = txc->modes;
    if (modes & ADJ_STATUS)
        process_adj_status(txc, wall_sec);
    if (modes & ADJ_NANO)
        ntp.ntp_status |= STA_NANO;
    if (modes & ADJ_MICRO)
        ntp.ntp_status &= ~STA_NANO;
    if (modes & ADJ_FREQUENCY) {
        // Clamped before scaling: a 64-bit request could not be multiplied out.
        s64 limit = MAXFREQ_SCALED / PPM_SCALE + 1;
        s64 f = clamp64(txc->freq, -limit, limit) * PPM_SCALE;
        ntp.ntp_freq = clamp64(f, -MAXFREQ_SCALED, MAXFREQ_SCALED);
    }
    if (modes & ADJ_MAXERROR)
        ntp.ntp_max_error = s32(txc->maxerror);
    if (modes & ADJ_ESTERROR)
        ntp.ntp_est_error = s32(txc->esterror);
    if (modes & ADJ_TIMECONST) {
        s64 c = clamp64(txc->constant, -MAXTC - 4, MAXTC + 4);
        if (!(ntp.ntp_status & STA_NANO))
            c += 4;
        ntp.ntp_time_constant = s32(clamp64(c, 0, MAXTC));
    }
    if ((modes & ADJ_TAI) && txc->constant >= 0 && txc->constant <= MAXTAI)
        *tai = s32(txc->constant);
    if (modes & ADJ_OFFSET)
        ntp_update_offset(txc->offset, wall_sec);
    if (modes & ADJ_TICK)
        ntp.user_tick_usec = s32(txc->tick);
    if (modes & (ADJ_TICK | ADJ_FREQUENCY | ADJ_OFFSET))
        ntp_recompute_tick();
}

struct adjtimex_args {
    kernel_timex* txc;
    timespec64 ts;
};

// Steps 4 to 7 of the adjustment, under the timekeeper lock.
int adjtimex_locked(void* ctx, s64 wall_sec, s32* tai)
{
    adjtimex_args* a = static_cast<adjtimex_args*>(ctx);
    kernel_timex* txc = a->txc;
    const timespec64& ts = a->ts;

    if (txc->modes & ADJ_ADJTIME) {
        s32 saved = ntp.ntp_adjust;
        if (!(txc->modes & ADJ_ADJTIME_READONLY)) {
            ntp.ntp_adjust = s32(txc->offset);
            ntp_recompute_tick();
        }
        txc->offset = saved;
    } else {
        if (txc->modes)
            process_adjtimex_modes(txc, wall_sec, tai);
        txc->offset = shift_right(ntp.ntp_phase_offset * NTP_INTERVAL_FREQ, NTP_SCALE_SHIFT);
        if (!(ntp.ntp_status & STA_NANO))
            txc->offset = div_s64(txc->offset, s32(NSEC_PER_USEC));
    }

    int result = ntp.ntp_time_state;
    if (ntp.ntp_status & (STA_UNSYNC | STA_CLOCKERR))
        result = TIME_ERROR;

    txc->freq = shift_right((ntp.ntp_freq >> PPM_SCALE_INV_SHIFT) * PPM_SCALE_INV, NTP_SCALE_SHIFT);
    txc->maxerror = ntp.ntp_max_error;
    txc->esterror = ntp.ntp_est_error;
    txc->status = ntp.ntp_status;
    txc->constant = ntp.ntp_time_constant;
    txc->precision = 1;
    txc->tolerance = TOLERANCE;
    txc->tick = ntp.user_tick_usec;
    txc->tai = *tai;
    // No PPS signal is ever disciplined.
    txc->ppsfreq = 0;
    txc->jitter = 0;
    txc->shift = 0;
    txc->stabil = 0;
    txc->jitcnt = 0;
    txc->calcnt = 0;
    txc->errcnt = 0;
    txc->stbcnt = 0;
    txc->time.tv_sec = ts.tv_sec;
    txc->time.tv_usec = ts.tv_nsec;
    if (!(ntp.ntp_status & STA_NANO))
        txc->time.tv_usec = ts.tv_nsec / NSEC_PER_USEC;

    // The wall clock read before the lock may already have passed the leap that the tick has
    // not carried out yet: show it as the tick will make it.
    if (ts.tv_sec >= ntp.next_leap_second) {
        if (ntp.ntp_time_state == TIME_INS && (ntp.ntp_status & STA_INS)) {
            result = TIME_OOP;
            txc->tai++;
            txc->time.tv_sec--;
        }
        if (ntp.ntp_time_state == TIME_DEL && (ntp.ntp_status & STA_DEL)) {
            result = TIME_WAIT;
            txc->tai--;
            txc->time.tv_sec++;
        }
        if (ntp.ntp_time_state == TIME_OOP && ts.tv_sec == ntp.next_leap_second)
            result = TIME_WAIT;
    }
    return result;
}

int adjtimex_validate(const kernel_timex* txc)
{
    unsigned modes = txc->modes;
    if (modes & ADJ_ADJTIME) {
        if (!(modes & ADJ_OFFSET))
            return -EINVAL;
        if (!(modes & ADJ_ADJTIME_READONLY) && !capable(CAP_SYS_TIME))
            return -EPERM;
    } else {
        if (modes && !capable(CAP_SYS_TIME))
            return -EPERM;
        if ((modes & ADJ_TICK) && (txc->tick < 900000 / 100 || txc->tick > 1100000 / 100))
            return -EINVAL;
    }
    if (modes & ADJ_SETOFFSET) {
        if (!capable(CAP_SYS_TIME))
            return -EPERM;
        s64 limit = (modes & ADJ_NANO) ? NSEC_PER_SEC : USEC_PER_SEC;
        if (txc->time.tv_usec < 0 || txc->time.tv_usec >= limit)
            return -EINVAL;
    }
    return 0;
}

void sync_rearm(const timespec64& now, s32 target_nsec, bool fail)
{
    timespec64 next = {fail ? 0 : 659, target_nsec - now.tv_nsec};
    if (next.tv_nsec <= 0)
        next.tv_nsec += NSEC_PER_SEC;
    if (next.tv_nsec >= NSEC_PER_SEC) {
        next.tv_sec++;
        next.tv_nsec -= NSEC_PER_SEC;
    }
    queue_delayed_work(system_power_efficient_wq, &sync_work, timespec64_to_jiffies(&next));
}

// The clock class writes "rtc0" (-ENODEV without one).
int rtc_sync_write(const timespec64& now, s32* target_nsec)
{
    return rtc_sync_from_system_time(now, target_nsec);
}

void sync_hw_clock(work_item*)
{
    if (READ_ONCE(ntp.ntp_status) & STA_UNSYNC)
        return;
    timespec64 now;
    ktime_get_real_ts64(&now);

    if (!persistent_clock_unwritable) {
        // The clock is written at half a second: the hardware clock starts counting its
        // next second half a second after it is set.
        timespec64 value = timespec64_sub(now, timespec64{0, NSEC_PER_SEC / 2});
        if (value.tv_nsec < s64(5 * TICK_NSEC)) {
            value.tv_nsec = 0;
        } else if (value.tv_nsec > NSEC_PER_SEC - s64(5 * TICK_NSEC)) {
            value.tv_sec++;
            value.tv_nsec = 0;
        } else {
            sync_rearm(now, NSEC_PER_SEC / 2, true);
            return;
        }
        int rc = persistent_clock_write(&value);
        if (rc != -ENODEV) {
            sync_rearm(now, NSEC_PER_SEC / 2, rc != 0);
            return;
        }
        persistent_clock_unwritable = true;
    }

    s32 target = 0;
    int rc = rtc_sync_write(now, &target);
    if (rc == -ENODEV)
        return;
    sync_rearm(now, target, rc != 0);
}

}  // namespace

u64 ntp_current_tick_length()
{
    return ntp.tick_len;
}

ktime_t ntp_next_leap()
{
    if (ntp.ntp_time_state != TIME_INS || !(ntp.ntp_status & STA_INS))
        return KTIME_MAX;
    if (ntp.next_leap_second > KTIME_MAX / NSEC_PER_SEC || ntp.next_leap_second < -(KTIME_MAX / NSEC_PER_SEC))
        return KTIME_MAX;
    return ntp.next_leap_second * NSEC_PER_SEC;
}

void ntp_reset_state()
{
    ntp.ntp_adjust = 0;
    ntp.ntp_status |= STA_UNSYNC;
    ntp.ntp_max_error = NTP_PHASE_LIMIT;
    ntp.ntp_est_error = NTP_PHASE_LIMIT;
    ntp_recompute_tick();
    ntp.tick_len = ntp.tick_len_base;
    ntp.ntp_phase_offset = 0;
    ntp.next_leap_second = TIME64_MAX;
}

int ntp_second_step(s64 sec)
{
    int leap = 0;
    switch (ntp.ntp_time_state) {
    case TIME_OK:
        if (ntp.ntp_status & STA_INS) {
            ntp.ntp_time_state = TIME_INS;
            ntp.next_leap_second = sec + SECS_PER_DAY - day_rem(sec);
        } else if (ntp.ntp_status & STA_DEL) {
            ntp.ntp_time_state = TIME_DEL;
            ntp.next_leap_second = sec + SECS_PER_DAY - day_rem(sec + 1);
        }
        break;
    case TIME_INS:
        if (!(ntp.ntp_status & STA_INS)) {
            ntp.ntp_time_state = TIME_OK;
            ntp.next_leap_second = TIME64_MAX;
        } else if (sec == ntp.next_leap_second) {
            leap = -1;
            ntp.ntp_time_state = TIME_OOP;
            pr_notice("Clock: inserting leap second 23:59:60 UTC\n");
        }
        break;
    case TIME_DEL:
        if (!(ntp.ntp_status & STA_DEL)) {
            ntp.ntp_time_state = TIME_OK;
            ntp.next_leap_second = TIME64_MAX;
        } else if (sec == ntp.next_leap_second) {
            leap = 1;
            ntp.next_leap_second = TIME64_MAX;
            ntp.ntp_time_state = TIME_WAIT;
            pr_notice("Clock: deleting leap second 23:59:59 UTC\n");
        }
        break;
    case TIME_OOP:
        ntp.next_leap_second = TIME64_MAX;
        ntp.ntp_time_state = TIME_WAIT;
        break;
    case TIME_WAIT:
        if (!(ntp.ntp_status & (STA_INS | STA_DEL)))
            ntp.ntp_time_state = TIME_OK;
        break;
    }

    // Summed wide: a caller may have stored any 32-bit error.
    s64 max_error = s64(ntp.ntp_max_error) + MAXERROR_PER_SEC;
    if (max_error > NTP_PHASE_LIMIT) {
        max_error = NTP_PHASE_LIMIT;
        ntp.ntp_status |= STA_UNSYNC;
    }
    ntp.ntp_max_error = s32(max_error);

    // This second's share of the remaining phase correction.
    ntp.tick_len = ntp.tick_len_base;
    s64 delta = shift_right(ntp.ntp_phase_offset, SHIFT_PLL + ntp.ntp_time_constant);
    ntp.ntp_phase_offset -= delta;
    ntp.tick_len += u64(delta);

    if (ntp.ntp_adjust > MAX_TICKADJ) {
        ntp.ntp_adjust -= MAX_TICKADJ;
        ntp.tick_len += u64(MAX_TICKADJ_SCALED);
    } else if (ntp.ntp_adjust < -MAX_TICKADJ) {
        ntp.ntp_adjust += MAX_TICKADJ;
        ntp.tick_len -= u64(MAX_TICKADJ_SCALED);
    } else if (ntp.ntp_adjust) {
        ntp.tick_len += u64((s64(ntp.ntp_adjust) * 1000 / NTP_INTERVAL_FREQ) * SCALE);
        ntp.ntp_adjust = 0;
    }
    return leap;
}

int ntp_adjtimex(kernel_timex* txc)
{
    int err = adjtimex_validate(txc);
    if (err)
        return err;
    const unsigned modes = txc->modes;

    if (modes & ADJ_SETOFFSET) {
        // Seconds beyond the settable range would overflow the sum; the injection refuses
        // such an offset anyway.
        if (txc->time.tv_sec > TIME_SETTOD_SEC_MAX || txc->time.tv_sec < -TIME_SETTOD_SEC_MAX)
            return -EINVAL;
        timespec64 delta = {txc->time.tv_sec, s32(txc->time.tv_usec)};
        if (!(modes & ADJ_NANO))
            delta.tv_nsec *= NSEC_PER_USEC;
        err = timekeeping_add_offset(&delta);
        if (err)
            return err;
    }

    adjtimex_args args = {txc, {}};
    ktime_get_real_ts64(&args.ts);
    bool tai_changed = false;
    int ret = timekeeping_ntp_adjust(adjtimex_locked, &args, &tai_changed);

    // The new tick length applies from this moment, not from the next tick.
    if (modes & (ADJ_FREQUENCY | ADJ_TICK))
        timekeeping_accumulate(1);
    if (tai_changed)
        hrtimer_clock_changed();
    ntp_schedule_rtc_sync();
    return ret;
}

void ntp_schedule_rtc_sync()
{
    if (READ_ONCE(ntp.ntp_status) & STA_UNSYNC)
        return;
    if (!system_power_efficient_wq)
        return;
    if (!sync_work_ready) {
        INIT_DELAYED_WORK(&sync_work, sync_hw_clock);
        sync_work_ready = true;
    }
    queue_delayed_work(system_power_efficient_wq, &sync_work, 0);
}

int ntp_tick_adj_option(char* text)
{
    s64 v;
    int err = kstrtoll(text, 0, &v);
    if (err)
        return err;
    ntp.ntp_tick_adj = s64(u64(v) << NTP_SCALE_SHIFT);
    return 1;
}

// ---- the user records ----

int get_old_timex32(kernel_timex* txc, const timex32_record __user* utp)
{
    timex32_record rec;
    if (user_copy_in(&rec, utp, sizeof(rec)))
        return -EFAULT;
    memset(txc, 0, sizeof(*txc));
    txc->modes = rec.modes;
    txc->offset = rec.offset;
    txc->freq = rec.freq;
    txc->maxerror = rec.maxerror;
    txc->esterror = rec.esterror;
    txc->status = rec.status;
    txc->constant = rec.constant;
    txc->precision = rec.precision;
    txc->tolerance = rec.tolerance;
    txc->time.tv_sec = rec.time.sec;
    txc->time.tv_usec = rec.time.usec;
    txc->tick = rec.tick;
    txc->ppsfreq = rec.ppsfreq;
    txc->jitter = rec.jitter;
    txc->shift = rec.shift;
    txc->stabil = rec.stabil;
    txc->jitcnt = rec.jitcnt;
    txc->calcnt = rec.calcnt;
    txc->errcnt = rec.errcnt;
    txc->stbcnt = rec.stbcnt;
    return 0;
}

int put_old_timex32(timex32_record __user* utp, const kernel_timex* txc)
{
    timex32_record rec;
    memset(&rec, 0, sizeof(rec));
    rec.modes = txc->modes;
    rec.offset = s32(txc->offset);
    rec.freq = s32(txc->freq);
    rec.maxerror = s32(txc->maxerror);
    rec.esterror = s32(txc->esterror);
    rec.status = txc->status;
    rec.constant = s32(txc->constant);
    rec.precision = s32(txc->precision);
    rec.tolerance = s32(txc->tolerance);
    rec.time.sec = s32(txc->time.tv_sec);
    rec.time.usec = s32(txc->time.tv_usec);
    rec.tick = s32(txc->tick);
    rec.ppsfreq = s32(txc->ppsfreq);
    rec.jitter = s32(txc->jitter);
    rec.shift = txc->shift;
    rec.stabil = s32(txc->stabil);
    rec.jitcnt = s32(txc->jitcnt);
    rec.calcnt = s32(txc->calcnt);
    rec.errcnt = s32(txc->errcnt);
    rec.stbcnt = s32(txc->stbcnt);
    rec.tai = txc->tai;
    if (user_copy_out(utp, &rec, sizeof(rec)))
        return -EFAULT;
    return 0;
}

// ---- clock_adjtime ----
//
// The clock is looked up before the record is read, so that an unknown clock is -EINVAL and
// one that cannot be adjusted -EOPNOTSUPP whatever the record's address.

namespace {

[[nodiscard]] int clock_adjustable(int which)
{
    const posix_clock_kind* kc = posix_clock_kind_of(which);
    if (!kc)
        return -EINVAL;
    if (!kc->clock_adj)
        return -EOPNOTSUPP;
    return 0;
}

}  // namespace

long sys_clock_adjtime(int which, timex32_record __user* utp)
{
    int err = clock_adjustable(which);
    if (err)
        return err;
    kernel_timex ktx;
    if (get_old_timex32(&ktx, utp))
        return -EFAULT;
    long ret = do_clock_adjtime(which, &ktx);
    if (ret >= 0 && put_old_timex32(utp, &ktx))
        return -EFAULT;
    return ret;
}

long sys_clock_adjtime64(int which, timex64_record __user* utp)
{
    int err = clock_adjustable(which);
    if (err)
        return err;
    kernel_timex ktx;
    if (user_copy_in(&ktx, utp, sizeof(ktx)))
        return -EFAULT;
    long ret = do_clock_adjtime(which, &ktx);
    if (ret >= 0 && user_copy_out(utp, &ktx, sizeof(ktx)))
        return -EFAULT;
    return ret;
}

}  // namespace varnu
