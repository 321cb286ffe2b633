// Clock event devices: the device list and the released list, tick-to-nanosecond
// conversions, state switches, programming of the next event, the hand-over between
// devices for the tick layer, and unbinding by name.
#include <varnu/bug.h>
#include <varnu/clockchips.h>
#include <varnu/clocksource.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/init.h>
#include <varnu/irqflags.h>
#include <varnu/math64.h>
#include <varnu/module.h>
#include <varnu/mutex.h>
#include <varnu/printk.h>
#include <varnu/cpumask.h>
#include <varnu/device.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/tick.h>
#include <varnu/timekeeping.h>

namespace varnu {

// Keeps clock event devices on a list and turns requested expiry times into device ticks. A driver
// hands over its device with a frequency and tick limits; for one-shot devices these become a
// multiplier, a shift and nanosecond bounds. The device is then linked as detached and offered to
// the tick layer, which the state, swap and programming functions serve by calling the device's
// own callbacks. A device that is swapped out waits on a second list until the next registration
// offers it again. Registration and unbinding change the lists with interrupts masked, and
// unbinding also holds the mutex.
const unsigned long cpu0_mask[1] = {1};
// Registration compares a device's mask pointer with this address, so identity counts here, not
// just the bits.
const unsigned long cpu_all_mask[1] = {~0ul};

namespace {

constinit list_head clockevent_devices = list_head_init(clockevent_devices);
// Filled by clockevents_swap_device and drained by clockevents_register_device. Both lists link
// through the same field, so a device is on one of them at a time.
constinit list_head clockevents_released = list_head_init(clockevents_released);
DEFINE_MUTEX(clockevents_mutex);

constexpr int MIN_PROGRAM_ATTEMPTS = 10;
constexpr size_t CE_NAME_LEN = 32;

// Computes ticks * 2^shift / mult, the inverse of ns_to_ticks, and returns at least 1000. ismax
// marks an upper limit, which may be rounded up only while a nanosecond is worth at most one tick.
u64 latch_to_ns(unsigned long latch, clock_event_device* dev, bool ismax)
{
    if (WARN_ON(!dev->mult))
        dev->mult = 1;
    u64 clc = u64(latch) << dev->shift;
    // Shifting back shows whether high bits fell off; if so the value saturates, since a wrapped
    // one would give a far too short time.
    if ((clc >> dev->shift) != u64(latch))
        clc = ~0ull;
    // Rounding up makes the way back reach the full tick count. With mult 3 and shift 2, 1000
    // ticks give (4000 + 2) / 3 = 1334 ns, which converts back to 1000 ticks; 1333 ns would give
    // only 999, below the minimum.
    u64 rnd = u64(dev->mult) - 1;
    // Rounding up must not carry a maximum past what the device can count.
    if (clc + rnd >= clc && (!ismax || u64(dev->mult) <= (1ull << dev->shift)))
        clc += rnd;
    clc = div64_u64(clc, dev->mult);
    return clc > 1000 ? clc : 1000;
}

// Rounds down to whole ticks. clockevents_program_expiry clamps delta to the device's bounds
// before it calls this.
u32 ns_to_ticks(s64 delta, const clock_event_device* dev)
{
    return u32((u64(delta) * dev->mult) >> dev->shift);
}

// Arms the earliest event the device accepts, for an expiry that has passed or was refused. The
// distance grows by the minimum on each try, so a minimum of 1000 ns tries 1000, 2000 and so on up
// to 10000, each from a fresh reading of the clock. After ten refusals it gives up with -ETIME.
int clockevents_program_minimum(clock_event_device* dev)
{
    s64 delta = 0;
    for (int i = 0; i < MIN_PROGRAM_ATTEMPTS; i++) {
        delta += s64(dev->min_delta_ns);
        dev->next_event = ktime_get() + delta;
        if (dev->state == CE_STATE_SHUTDOWN)
            return 0;
        dev->retries++;
        if (dev->set_next_event(ns_to_ticks(delta, dev), dev) == 0)
            return 0;
    }
    return -ETIME;
}

// Picks the device callback for a state and returns its result. A missing callback counts as
// success, except for the stopped one-shot state, where it gives -ENOSYS. dev->state is left for
// the caller to update.
int state_operation(clock_event_device* dev, clock_event_state state)
{
    int (*op)(clock_event_device*) = nullptr;
    switch (state) {
    case CE_STATE_DETACHED:
    case CE_STATE_SHUTDOWN:
        op = dev->shutdown;
        break;
    case CE_STATE_PERIODIC:
        if (!(dev->features & CE_FEAT_PERIODIC))
            return -ENOSYS;
        op = dev->periodic;
        break;
    case CE_STATE_ONESHOT:
        if (!(dev->features & CE_FEAT_ONESHOT))
            return -ENOSYS;
        op = dev->oneshot;
        break;
    case CE_STATE_ONESHOT_STOPPED:
        // Stopping is a step out of one-shot mode, so it is refused from other states.
        if (dev->state != CE_STATE_ONESHOT) {
            WARN_ONCE(1, "Current state: %d\n", int(dev->state));
            return -EINVAL;
        }
        if (!dev->oneshot_stopped)
            return -ENOSYS;
        op = dev->oneshot_stopped;
        break;
    default:
        return -ENOSYS;
    }
    return op ? op(dev) : 0;
}

// The request of an unbind: 0 when the device could go, -EBUSY when it is in use.
int clockevents_unbind_on_cpu(clock_event_device* dev)
{
    irq_save_guard irq;
    // A detached device serves nobody, so unlinking it is enough. Otherwise it must be the tick's
    // current device and a replacement must be found.
    if (dev->state == CE_STATE_DETACHED) {
        list_unlink_init(&dev->list);
        return 0;
    }
    tick_device* td = tick_device_of_cpu(0);
    if (td->evtdev != dev)
        return -EBUSY;
    clock_event_device* candidate = nullptr;
    // Keeps the best detached device seen so far. A module reference is taken before a device
    // becomes the candidate and dropped when a better one displaces it, so exactly one reference
    // is held at the hand-over.
    for (clock_event_device* ce : list_entries(&clockevent_devices, &clock_event_device::list)) {
        if (ce == dev || ce->state != CE_STATE_DETACHED)
            continue;
        if (!tick_can_replace(candidate, ce))
            continue;
        if (!try_module_get(ce->owner))
            continue;
        if (candidate)
            module_put(candidate->owner);
        candidate = ce;
    }
    if (!candidate)
        return -EBUSY;
    tick_replace_device(candidate);
    // Unlinked only after the hand-over, so a failed search leaves the device listed and in use.
    list_unlink_init(&dev->list);
    return 0;
}

// Under the unbind mutex.
int unbind_locked(clock_event_device* dev)
{
    return clockevents_unbind_on_cpu(dev);
}

}  // namespace

void clockevents_noop_handler(clock_event_device* dev) {}

u64 clockevent_delta2ns(unsigned long latch, clock_event_device* dev)
{
    return latch_to_ns(latch, dev, false);
}

// Needs min_ticks and max_ticks set beforehand. The time the device can count, at least one
// second, bounds the conversion: 2147483647 ticks at 512 MHz give 4 seconds.
void clockevents_configure_freq(clock_event_device* dev, u32 freq)
{
    // A zero frequency would divide by zero; it gives the shortest range.
    u64 sec = freq ? dev->max_ticks / freq : 1;
    if (!sec)
        sec = 1;
    clocks_calc_mult_shift(&dev->mult, &dev->shift, 1000000000, freq ? freq : 1, u32(sec));
    dev->min_delta_ns = latch_to_ns(dev->min_ticks, dev, false);
    dev->max_delta_ns = latch_to_ns(dev->max_ticks, dev, true);
}

void clockevents_register_device(clock_event_device* dev)
{
    dev->state = CE_STATE_DETACHED;
    if (!dev->cpumask) {
        dev->cpumask = cpu0_mask;
    } else if (dev->cpumask == cpu_all_mask) {
        WARN(1, "%s cpumask == cpu_all_mask, using cpu_possible_mask instead\n", dev->name);
        dev->cpumask = &__cpu_possible_mask;
    }

    irq_save_guard irq;
    list_push_front(&dev->list, &clockevent_devices);
    tick_offer_device(dev);
    // Accepting the new device can push an old one onto the released list. Each such device goes
    // back to the main list and is offered again, until none is left.
    while (!list_empty(&clockevents_released)) {
        clock_event_device* ce =
            list_first_entry(&clockevents_released, &clock_event_device::list);
        list_move_front(&ce->list, &clockevent_devices);
        tick_offer_device(ce);
    }
}

void clockevents_config_and_register(clock_event_device* dev, u32 freq, unsigned long min_ticks,
                                     unsigned long max_ticks)
{
    dev->min_ticks = min_ticks;
    dev->max_ticks = max_ticks;
    // Devices without the one-shot feature skip the conversion, so their multiplier, shift and
    // nanosecond limits stay as the driver set them.
    if (dev->features & CE_FEAT_ONESHOT)
        clockevents_configure_freq(dev, freq);
    clockevents_register_device(dev);
}

void clockevents_set_device_state(clock_event_device* dev, clock_event_state state)
{
    if (dev->state == state)
        return;
    // A dummy device has no hardware to switch, so only its state is recorded. If the callback
    // fails, the old state stays and no error is returned; a caller that needs to know must look
    // at dev->state.
    if (!(dev->features & CE_FEAT_DUMMY) && state_operation(dev, state) != 0)
        return;
    dev->state = state;
    if (state == CE_STATE_ONESHOT && WARN_ON(!dev->mult))
        dev->mult = 1;
}

void clockevents_stop_device(clock_event_device* dev)
{
    clockevents_set_device_state(dev, CE_STATE_SHUTDOWN);
    dev->next_event = KTIME_MAX;
}

int clockevents_resume_tick_device(clock_event_device* dev)
{
    return dev->resume ? dev->resume(dev) : 0;
}

// Returns 0 once the event is armed or the device is shut down. Without force, a passed expiry
// gives -ETIME and a refusal by the device is handed back; with force, both fall back to
// clockevents_program_minimum.
int clockevents_program_expiry(clock_event_device* dev, ktime_t expires, bool force)
{
    if (expires < 0) {
        WARN_ONCE(1, "clockevents: negative expiry %lld\n", (long long)expires);
        return -ETIME;
    }
    dev->next_event = expires;
    if (dev->state == CE_STATE_SHUTDOWN)
        return 0;
    WARN_ONCE(dev->state != CE_STATE_ONESHOT, "Current state: %d\n", int(dev->state));
    // Such a device takes the absolute expiry, so the conversion to ticks and the clamping below
    // do not apply.
    if (dev->features & CE_FEAT_KTIME)
        return dev->set_next_expiry(expires, dev);

    s64 delta = expires - ktime_get();
    if (delta <= 0)
        return force ? clockevents_program_minimum(dev) : -ETIME;
    // An expiry beyond the device's range is cut to the longest delay, so the event comes early
    // while next_event keeps the requested time.
    if (delta > s64(dev->max_delta_ns))
        delta = s64(dev->max_delta_ns);
    if (delta < s64(dev->min_delta_ns))
        delta = s64(dev->min_delta_ns);
    int rc = dev->set_next_event(ns_to_ticks(delta, dev), dev);
    return rc && force ? clockevents_program_minimum(dev) : rc;
}

// Either argument may be null. The old device's module reference is dropped here, but none is
// taken for the new one; clockevents_unbind_on_cpu, for instance, takes it beforehand. The new
// device must be detached and ends up shut down with no event pending.
void clockevents_swap_device(clock_event_device* old, clock_event_device* dev)
{
    if (old) {
        module_put(old->owner);
        clockevents_set_device_state(old, CE_STATE_DETACHED);
        list_move_front(&old->list, &clockevents_released);
    }
    if (dev) {
        BUG_ON(dev->state != CE_STATE_DETACHED);
        clockevents_stop_device(dev);
    }
}

void clockevents_suspend_all()
{
    for (clock_event_device* dev :
         list_entries_reverse(&clockevent_devices, &clock_event_device::list))
        if (dev->device_suspend && dev->state != CE_STATE_DETACHED)
            dev->device_suspend(dev);
}

void clockevents_resume_all()
{
    for (clock_event_device* dev : list_entries(&clockevent_devices, &clock_event_device::list))
        if (dev->device_resume && dev->state != CE_STATE_DETACHED)
            dev->device_resume(dev);
}

int clockevents_unbind_device(clock_event_device* dev, int cpu)
{
    mutex_guard g(&clockevents_mutex);
    if (cpu != 0)
        return -ENODEV;
    return unbind_locked(dev);
}

long current_device_show(char* buf)
{
    // Masked interrupts keep the tick's device from being swapped between reading the pointer and
    // printing the name.
    irq_save_guard irq;
    clock_event_device* dev = tick_device_of_cpu(0)->evtdev;
    if (!dev) {
        buf[0] = '\0';
        return 0;
    }
    return scnprintf(buf, PAGE_SIZE, "%s\n", dev->name);
}

long unbind_device_store(const char* buf, size_t count)
{
    // The limit leaves room for the terminator: at most 31 bytes are accepted, counting a trailing
    // line break.
    if (count == 0 || count >= CE_NAME_LEN)
        return -EINVAL;
    char name[CE_NAME_LEN];
    size_t len = count;
    if (buf[len - 1] == '\n')
        len--;
    memcpy(name, buf, len);
    name[len] = '\0';

    mutex_guard g(&clockevents_mutex);
    clock_event_device* found = nullptr;
    {
        irq_save_guard irq;
        for (clock_event_device* dev :
             list_entries(&clockevent_devices, &clock_event_device::list)) {
            if (dev->name && strcmp(dev->name, name) == 0) {
                found = dev;
                break;
            }
        }
        if (!found)
            return -ENODEV;
        if (found->state == CE_STATE_DETACHED) {
            list_unlink_init(&found->list);
            return long(count);
        }
        if (tick_device_of_cpu(0)->evtdev != found)
            return -EBUSY;
    }
    // Interrupts are open again here, but the mutex is still held, and the unbind checks the
    // device's state anew under its own mask.
    int ret = unbind_locked(found);
    return ret ? ret : long(count);
}

// The "clockevents" system subsystem with its "clockevent0" device and the two files above
// comes with sysfs; the show and store handlers are what it will call.

namespace {

ssize_t current_device_dev_show(device*, device_attribute*, char* buf) { return current_device_show(buf); }

ssize_t unbind_device_dev_store(device*, device_attribute*, const char* buf, size_t count)
{
    return unbind_device_store(buf, count);
}

device_attribute dev_attr_current_device = {{"current_device", 0444}, current_device_dev_show, nullptr};
device_attribute dev_attr_unbind_device = {{"unbind_device", 0200}, nullptr, unbind_device_dev_store};

attribute* clockevents_attrs[] = {&dev_attr_current_device.attr, &dev_attr_unbind_device.attr, nullptr};
const attribute_group clockevents_group = {.attrs = clockevents_attrs};
const attribute_group* clockevents_groups[] = {&clockevents_group, nullptr};

bus_type clockevents_subsys;
device tick_cpu_device;  // clockevent0, the one CPU's

// The system subsystem "clockevents" with the device of CPU 0, clockevent0.
int clockevents_sysfs_init()
{
    clockevents_subsys.name = "clockevents";
    clockevents_subsys.dev_name = "clockevent";
    int error = subsys_system_register(&clockevents_subsys, nullptr);
    if (error)
        return error;
    tick_cpu_device.id = 0;
    tick_cpu_device.bus = &clockevents_subsys;
    // Set before device_register, so the files are created together with the device.
    tick_cpu_device.groups = clockevents_groups;
    return device_register(&tick_cpu_device);
}

}  // namespace

device_initcall(clockevents_sysfs_init);

}  // namespace varnu
