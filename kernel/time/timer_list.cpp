// The dump of the high-resolution timer bases, the tick state and the tick device:
// /proc/timer_list, and the same text on the console for the SysRq timer dump and the panic
// report. Each line is produced in one print, so that the console form is not split into
// fragments.
//
// The queued timers are looked up one at a time with interrupts masked, the n-th by skipping
// n from the earliest, and a copy is printed with interrupts enabled: timers that come and go
// meanwhile shift the numbering, which a diagnostic dump accepts.
#include <varnu/timer_list.h>

#include "time_files.h"

#include <varnu/clockchips.h>
#include <varnu/cpumask.h>
#include <varnu/errno.h>
#include <varnu/hrtimer.h>
#include <varnu/init.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/printk.h>
#include <varnu/proc_fs.h>
#include <varnu/seq_file.h>
#include <varnu/string.h>
#include <varnu/tick.h>
#include <varnu/timekeeping.h>

#include <stdarg.h>

namespace varnu {

namespace {

// Into the file, or (m null) onto the console.
__printf(2, 3) void out(seq_file* m, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // Only one branch consumes `args`, so a single va_start and va_end pair serves both; using the
    // list in both calls would need a va_copy.
    if (m)
        seq_vprintf(m, fmt, args);
    else
        vprintk(fmt, args);
    va_end(args);
}

// The texts' %Lu and %Ld take long long, which u64 and s64 need not be (the host's are long).
unsigned long long ull(u64 v) { return v; }
long long ll(s64 v) { return v; }

// The name is padded on the right to 15 characters to line up the colons. A longer name is not
// cut: the 16 characters of "iowait_sleeptime" push its colon one column further.
void print_name_time(seq_file* m, const char* name, u64 v) { out(m, "  .%-15s: %Lu nsecs\n", name, ull(v)); }
void print_name_count(seq_file* m, const char* name, u64 v) { out(m, "  .%-15s: %Lu\n", name, ull(v)); }

// The n-th queued timer of the base copied out, or false past the last one.
bool nth_timer(hrtimer_base* base, int n, hrtimer* copy, const hrtimer** addr)
{
    // The guard lasts until the function returns, so the walk and the copy both happen before an
    // interrupt handler on this CPU can unlink or change a node.
    irq_save_guard irq;
    timerqueue_node* node = timerqueue_getnext(&base->queue);
    // `node` is tested before `n` is decremented. n = 0 keeps the earliest timer and n = 2 steps
    // twice; with two timers queued, the second step yields null and the result is false.
    while (node && n-- > 0)
        node = timerqueue_iterate_next(node);
    if (!node)
        return false;
    hrtimer* t = container_of(node, &hrtimer::node);
    // A plain byte copy: the links inside it still refer to the live queue, so only its values are
    // of use. `*addr` is for display alone, since the timer may be gone once interrupts are back
    // on.
    memcpy(copy, t, sizeof(*copy));
    *addr = t;
    return true;
}

void print_active_timers(seq_file* m, hrtimer_base* base, ktime_t now)
{
    // Each pass walks again from the earliest timer, because no node pointer may be kept while
    // interrupts are enabled. The masked stretch therefore grows with n, but no printing happens
    // inside it.
    for (int n = 0;; n++) {
        hrtimer tmp;
        const hrtimer* addr;
        if (!nth_timer(base, n, &tmp, &addr))
            break;
        out(m, " #%d: <%pK>, <%pK>, S:%02x\n", n, static_cast<const void*>(addr), reinterpret_cast<const void*>(tmp.callback),
            unsigned(tmp.state));
        ktime_t soft = hrtimer_get_softexpires(&tmp);
        ktime_t hard = hrtimer_get_expires(&tmp);
        // The differences are signed so that an overdue timer shows as negative. With now = 1000,
        // soft = 1500 and hard = 1600 the line ends "[in 500 to 600 nsecs]"; at now = 1700 it
        // would be -200 to -100.
        out(m, " # expires at %Lu-%Lu nsecs [in %Ld to %Ld nsecs]\n", ull(u64(soft)), ull(u64(hard)),
            ll(soft - now), ll(hard - now));
    }
}

void print_base(seq_file* m, hrtimer_base* base, ktime_t now)
{
    out(m, "  .base:       %pK\n", static_cast<const void*>(base));
    out(m, "  .index:      %d\n", int(base->index));
    out(m, "  .resolution: %u nsecs\n", hrtimer_resolution);
    out(m, "  .get_time:   <%pK>\n", reinterpret_cast<const void*>(base->get_time));
    out(m, "  .offset:     %Lu nsecs\n", ull(u64(base->offset)));
    out(m, "active timers:\n");
    // Expiry times are in the base's own clock, so `now` is shifted by the base's offset first.
    // With now = 1000 and offset = 5000, a timer expiring at 6500 is reported as 500 ahead.
    print_active_timers(m, base, ktime_add_safe(now, base->offset));
}

void print_cpu(seq_file* m, int cpu, ktime_t now)
{
    hrtimer_cpu_record* cpu_base = hrtimer_cpu_record_of(cpu);
    out(m, "cpu: %d\n", cpu);
    for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
        out(m, " clock %d:\n", i);
        print_base(m, &cpu_base->clock_bases[i], now);
    }
    print_name_time(m, "expires_next", u64(cpu_base->expires_next));
    print_name_count(m, "hres_active", cpu_base->hres_active);
    print_name_count(m, "nr_events", cpu_base->nr_events);
    print_name_count(m, "nr_retries", cpu_base->nr_retries);
    print_name_count(m, "nr_hangs", cpu_base->nr_hangs);
    print_name_count(m, "max_hang_time", cpu_base->max_hang_time);

    const tick_sched_state* ts = tick_sched_state_of_cpu(cpu);
    print_name_count(m, "nohz_mode", u64(ts->nohz_mode));
    print_name_time(m, "last_tick", ts->last_tick);
    // Reduces the flag bit to 0 or 1, whatever its position in the word.
    print_name_count(m, "tick_stopped", (ts->flags & TS_FLAG_STOPPED) ? 1 : 0);
    print_name_count(m, "idle_jiffies", ts->idle_jiffies);
    print_name_count(m, "idle_calls", ts->idle_calls);
    print_name_count(m, "idle_sleeps", ts->idle_sleeps);
    print_name_time(m, "idle_entrytime", u64(ts->idle_entrytime));
    print_name_time(m, "idle_waketime", u64(ts->idle_waketime));
    print_name_time(m, "idle_exittime", u64(ts->idle_exittime));
    print_name_time(m, "idle_sleeptime", u64(ts->idle_sleeptime));
    print_name_time(m, "iowait_sleeptime", u64(ts->iowait_sleeptime));
    print_name_count(m, "last_jiffies", ts->last_jiffies);
    print_name_count(m, "next_timer", ts->next_timer);
    print_name_time(m, "idle_expires", u64(ts->idle_expires));
    out(m, "jiffies: %Lu\n", ull(jiffies));
    out(m, "\n");
}

void print_fn(seq_file* m, const char* label, const void* fn) { out(m, "%s<%pK>\n", label, fn); }

// A template because the callbacks differ in signature; each is turned into the one pointer type
// that print_fn takes.
template <typename F>
const void* fnp(F f)
{
    return reinterpret_cast<const void*>(f);
}

void print_tickdevice(seq_file* m, tick_device* td, int cpu)
{
    clock_event_device* dev = td->evtdev;
    out(m, "Tick Device: mode:     %d\n", int(td->mode));
    if (cpu < 0)
        out(m, "Broadcast device\n");
    else
        out(m, "Per CPU device: %d\n", cpu);
    // Everything below reads through `dev`, so a tick device without an event device has to end
    // here.
    if (!dev) {
        out(m, "Clock Event Device: <NULL>\n");
        return;
    }
    out(m, "Clock Event Device: %s\n", dev->name);
    out(m, " max_delta_ns:   %llu\n", (unsigned long long)dev->max_delta_ns);
    out(m, " min_delta_ns:   %llu\n", (unsigned long long)dev->min_delta_ns);
    out(m, " mult:           %u\n", dev->mult);
    out(m, " shift:          %u\n", dev->shift);
    out(m, " mode:           %d\n", int(dev->state));
    out(m, " next_event:     %Ld nsecs\n", ll(dev->next_event));
    print_fn(m, " set_next_event: ", fnp(dev->set_next_event));
    // The state callbacks from here to `resume` are optional and get a line only when set;
    // set_next_event and event_handler are printed whatever their value.
    if (dev->shutdown)
        print_fn(m, " shutdown: ", fnp(dev->shutdown));
    if (dev->periodic)
        print_fn(m, " periodic: ", fnp(dev->periodic));
    if (dev->oneshot)
        print_fn(m, " oneshot:  ", fnp(dev->oneshot));
    if (dev->oneshot_stopped)
        print_fn(m, " oneshot stopped: ", fnp(dev->oneshot_stopped));
    if (dev->resume)
        print_fn(m, " resume:   ", fnp(dev->resume));
    print_fn(m, " event_handler:  ", fnp(dev->event_handler));
    out(m, " retries:        %lu\n", dev->retries);
    out(m, "\n");
}

void print_header(seq_file* m, ktime_t now)
{
    out(m, "Timer List Version: v0.8\n");
    out(m, "HRTIMER_MAX_CLOCK_BASES: %d\n", HRTIMER_MAX_CLOCK_BASES);
    out(m, "now at %Ld nsecs\n", ll(now));
    out(m, "\n");
}

// ---- /proc/timer_list ----

int next_online_cpu(int cpu)
{
    // The search begins after `cpu`, so -1 asks for the first online CPU. The same -1 comes back
    // at the end, which lets move_iter start its second pass without a reset.
    for (int c = cpu + 1; c < int(NR_CPUS); c++)
        if (cpu_online(unsigned(c)))
            return c;
    return -1;
}

// Moves to the next record; null past the last one.
timer_list_iter* move_iter(timer_list_iter* iter)
{
    // With only CPU 0 online, the (cpu, second_pass) states run (-1, false) for the header, (0,
    // false) for the CPU, (-1, true) for an empty record, (0, true) for the tick device, then
    // null.
    iter->cpu = next_online_cpu(iter->cpu);
    if (iter->cpu < 0) {
        if (iter->second_pass)
            return nullptr;
        iter->second_pass = true;
    }
    return iter;
}

void* timer_list_start(seq_file* m, s64* pos)
{
    timer_list_iter* iter = static_cast<timer_list_iter*>(m->private_);
    // Only position 0 samples the clock. A later start keeps `now`, so output spread over several
    // reads is relative to one moment.
    if (!*pos) {
        iter->now = ktime_get();
        iter->cpu = -1;
        iter->second_pass = false;
    } else {
        iter->cpu = -1;
        iter->second_pass = false;
        // The state is rebuilt by replaying the moves from the header, so it depends only on
        // `*pos` and the CPUs online now. With CPU 0 alone, position 2 gives (-1, true), and
        // position 4 fails on its fourth move and ends the file.
        for (s64 i = 0; i < *pos; i++)
            if (!move_iter(iter))
                return nullptr;
    }
    return iter;
}

void* timer_list_next(seq_file* m, void* v, s64* pos)
{
    // Advanced even when the move returns null, so that a following start replays past the last
    // record and ends too.
    ++*pos;
    return move_iter(static_cast<timer_list_iter*>(v));
}

// Nothing to release: start takes no lock, and the iterator lives in the file's private data.
void timer_list_stop(seq_file*, void*) {}

int timer_list_show(seq_file* m, void* v)
{
    timer_list_iter* iter = static_cast<timer_list_iter*>(v);
    // The state left over, cpu -1 in the second pass, matches no branch and prints nothing.
    if (iter->cpu == -1 && !iter->second_pass)
        print_header(m, iter->now);
    else if (!iter->second_pass)
        print_cpu(m, iter->cpu, iter->now);
    else if (iter->cpu >= 0)
        print_tickdevice(m, tick_device_of_cpu(iter->cpu), iter->cpu);
    return 0;
}

}  // namespace

const seq_operations timer_list_sops = {
    .start = timer_list_start,
    .stop = timer_list_stop,
    .next = timer_list_next,
    .show = timer_list_show,
};

namespace {

int init_timer_list_procfs()
{
    // The size passed here provides the iterator that timer_list_start finds in `private_`. Mode
    // 0400 lets only the owner read the file.
    if (!proc_create_seq_private("timer_list", 0400, nullptr, &timer_list_sops, sizeof(timer_list_iter),
                                 nullptr))
        return -ENOMEM;
    return 0;
}
device_initcall(init_timer_list_procfs);

}  // namespace

void timer_list_dump_all()
{
    ktime_t now = ktime_get();
    // The null file sends every line to the console. Plain loops give the same order as the file,
    // header, CPUs, then tick devices, without needing an iterator.
    print_header(nullptr, now);
    for (int cpu = next_online_cpu(-1); cpu >= 0; cpu = next_online_cpu(cpu))
        print_cpu(nullptr, cpu, now);
    for (int cpu = next_online_cpu(-1); cpu >= 0; cpu = next_online_cpu(cpu))
        print_tickdevice(nullptr, tick_device_of_cpu(cpu), cpu);
}

}  // namespace varnu
