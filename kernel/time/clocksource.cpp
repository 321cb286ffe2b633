// Clocksources: the rating-ordered list, conversion factors and limits, selection of the
// current clocksource and of the one that counts through suspend, and their sysfs files.
#include <varnu/bug.h>
#include <varnu/clocksource.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/math64.h>
#include <varnu/gfp.h>
#include <varnu/mutex.h>
#include <varnu/printk.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/time64.h>
#include <varnu/timekeeping.h>

#include <varnu/clockchips.h>
#include <varnu/tick.h>

namespace varnu {

namespace {

// Chooses the registered counter that drives timekeeping. Registration derives a multiplier, a
// shift and an idle limit, links the record by rating and runs a selection; rating changes,
// removal of the current source and a sysfs override run the same selection. It does nothing until
// the boot hook has installed the default source, and then takes the first usable entry or the one
// the override names. The best source that counts through suspend is tracked separately and
// measures the time between the suspend start and stop calls. The mutex guards these changes,
// while the suspend and resume functions run without it.
DEFINE_MUTEX(clocksource_mutex);
list_head clocksource_list = list_head_init(clocksource_list);
clocksource* curr_clocksource;
clocksource* suspend_clocksource;
u64 suspend_start;
bool finished_booting;
// An empty name means no override. A name that matches no listed source is kept, so a source
// registered later under that name is still picked.
char override_name[CS_NAME_LEN];

// The record of a driver that never registered has a zero link.
bool listed(const clocksource* cs)
{
    // A record removed by unbind links to itself, hence the second test.
    return cs->list.next && cs->list.next != &cs->list;
}

// Inserts behind the last entry whose rating is not lower. In a list rated 400, 300, 100 a new 300
// lands after the old 300, so among equals the earlier one stays preferred.
void enqueue(clocksource* cs)
{
    list_head* entry = &clocksource_list;
    for (clocksource* tmp : list_entries(&clocksource_list, &clocksource::list)) {
        if (tmp->rating < cs->rating)
            break;
        entry = &tmp->list;
    }
    list_push_front(&cs->list, entry);
}

void suspend_select_one(clocksource* cs)
{
    if (!(cs->flags & CLOCK_SOURCE_SUSPEND_NONSTOP))
        return;
    if (cs->suspend || cs->resume)
        pr_warn("clocksource: Nonstop clocksource %s should not supply suspend/resume interfaces\n",
                cs->name);
    // The strict comparison keeps the earlier choice when ratings are equal.
    if (!suspend_clocksource || cs->rating > suspend_clocksource->rating)
        suspend_clocksource = cs;
}

// Rebuilds the choice from nothing. unbind passes the source it is about to remove, because that
// one is still listed at this point.
void suspend_select_all(clocksource* exclude)
{
    suspend_clocksource = nullptr;
    for (clocksource* cs : list_entries(&clocksource_list, &clocksource::list))
        if (cs != exclude)
            suspend_select_one(cs);
}

// Once the tick runs in one-shot mode, only sources flagged as valid for high resolution qualify.
bool usable_now(const clocksource* cs)
{
    return !tick_in_oneshot_mode() || (cs->flags & CLOCK_SOURCE_VALID_FOR_HRES);
}

// skipcur leaves the current source out, which is how unbind looks for a replacement. Without a
// usable candidate the current source stays.
void clocksource_select_best(bool skipcur)
{
    if (!finished_booting || list_empty(&clocksource_list))
        return;
    clocksource* best = nullptr;
    for (clocksource* cs : list_entries(&clocksource_list, &clocksource::list)) {
        if (skipcur && cs == curr_clocksource)
            continue;
        if (!usable_now(cs))
            continue;
        // The list is ordered by rating, so the first usable entry is the best one.
        best = cs;
        break;
    }
    if (!best)
        return;

    // The override beats the rating but not usability: if the named source cannot be used now, the
    // best rated one found above is taken.
    if (override_name[0]) {
        for (clocksource* cs : list_entries(&clocksource_list, &clocksource::list)) {
            if (skipcur && cs == curr_clocksource)
                continue;
            if (strcmp(cs->name, override_name) != 0)
                continue;
            if (!usable_now(cs)) {
                // An unstable source loses its override for good. For another unusable one the
                // name stays, and the next selection tries it again.
                if (cs->flags & CLOCK_SOURCE_UNSTABLE) {
                    pr_warn("clocksource: Override clocksource %s is unstable and not HRT "
                            "compatible - cannot switch while in HRT/NOHZ mode\n",
                            cs->name);
                    override_name[0] = '\0';
                } else {
                    pr_info("clocksource: Override clocksource %s is not currently HRT "
                            "compatible - deferring\n",
                            cs->name);
                }
            } else {
                best = cs;
            }
            break;
        }
    }

    // The current source is recorded only after timekeeping accepted the switch, so a refused
    // switch leaves the old one in force.
    if (curr_clocksource != best && timekeeping_switch_source(best) == 0) {
        pr_info("clocksource: Switched to clocksource %s\n", best->name);
        curr_clocksource = best;
    }
}

// Returns -EBUSY if the source is the current one and no other could take over; it then stays
// listed. Needs the mutex and a listed record.
int unbind(clocksource* cs)
{
    if (cs == curr_clocksource) {
        clocksource_select_best(true);
        if (cs == curr_clocksource)
            return -EBUSY;
    }
    if (cs == suspend_clocksource)
        suspend_select_all(cs);
    list_unlink_init(&cs->list);
    return 0;
}

// A name from a sysfs write: 1 to 31 bytes counting an optional trailing line break.
long copy_name(char* dst, const char* buf, size_t count)
{
    // Checked before anything is copied, so a rejected write leaves the destination as it was. A
    // lone line break passes and yields an empty name, which for the override means none.
    if (count == 0 || count >= CS_NAME_LEN)
        return -EINVAL;
    size_t len = count;
    if (buf[len - 1] == '\n')
        len--;
    memcpy(dst, buf, len);
    dst[len] = '\0';
    return long(len);
}

}  // namespace

// Finds the largest shift whose multiplier fits, so that input * mult >> shift converts from one
// rate to the other. For 1 MHz to 1000000000 over 600 seconds, the 600000000 input cycles fit in
// 32 bits, so the multiplier may use 32 bits as well: shift 22 and mult 4194304000. At 1 GHz the
// same span needs 8 more bits, which leaves 24 for the multiplier. from must not be zero.
void clocks_calc_mult_shift(u32* mult, u32* shift, u32 from, u32 to, u32 maxsec)
{
    // The accuracy that still converts maxsec seconds of input within 64 bits.
    u32 sftacc = 32;
    u64 tmp = (u64(maxsec) * from) >> 32;
    while (tmp) {
        tmp >>= 1;
        sftacc--;
    }
    u32 sft;
    for (sft = 32; sft > 0; sft--) {
        tmp = (u64(to) << sft) + from / 2;
        tmp = div_u64(tmp, from);
        if ((tmp >> sftacc) == 0)
            break;
    }
    *mult = u32(tmp);
    *shift = sft;
}

u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64* max_cyc)
{
    // A zero factor would divide by zero; such a counter converts nothing.
    u64 factor = u64(mult) + maxadj;
    // The largest cycle count whose product with the highest adjusted multiplier fits in 64 bits,
    // capped at what the counter can hold. The time returned below uses the lowest adjusted
    // multiplier, so it is the shortest these cycles can stand for.
    u64 max_cycles = factor ? div64_u64(~0ull, factor) : mask;
    if (max_cycles > mask)
        max_cycles = mask;
    if (max_cyc)
        *max_cyc = max_cycles;
    return (max_cycles * (mult - maxadj)) >> shift;
}

// freq counts in units of scale hertz. With freq 0 the driver's own multiplier and shift are kept,
// and only the adjustment margin and the limits are computed.
void __clocksource_update_freq_scale(clocksource* cs, u32 scale, u32 freq)
{
    if (freq) {
        // Seconds until the counter wraps, at least 1. A 32-bit counter at 1 MHz gives 4294; wider
        // counters are capped at 600, because a longer span would cost multiplier bits and so
        // precision.
        u64 sec = div_u64(div_u64(cs->mask, freq), scale);
        if (!sec)
            sec = 1;
        else if (sec > 600 && cs->mask > 0xffffffffull)
            sec = 600;
        clocks_calc_mult_shift(&cs->mult, &cs->shift, freq, u32(NSEC_PER_SEC / scale),
                               u32(sec * scale));
    }

    // Timekeeping may move the multiplier by 11 percent. With 4194304000 the sum is 4655677440,
    // more than 32 bits, so the loop below halves once to 2097152000 and lowers the shift from 22
    // to 21, which keeps the ratio.
    cs->maxadj = u32(u64(cs->mult) * 11 / 100);
    if (freq) {
        // Timekeeping's adjustments must not overflow the multiplier either way.
        while ((u64(cs->mult) + cs->maxadj > 0xffffffffull || cs->mult < cs->maxadj) &&
               cs->shift > 0) {
            cs->mult >>= 1;
            cs->shift--;
            cs->maxadj = u32(u64(cs->mult) * 11 / 100);
        }
    }
    if (u64(cs->mult) + cs->maxadj > 0xffffffffull)
        WARN_ONCE_PRINTK("timekeeping: Clocksource %s might overflow on 11%% adjustment\n",
                         cs->name);

    // The limit is halved to leave a margin before the conversion could overflow or the counter
    // wrap.
    cs->max_idle_ns = clocks_calc_max_nsecs(cs->mult, cs->shift, cs->maxadj, cs->mask,
                                            &cs->max_cycles) >>
                      1;
    pr_info("clocksource: %s: mask: 0x%llx max_cycles: 0x%llx, max_idle_ns: %lld ns\n", cs->name,
            (unsigned long long)cs->mask, (unsigned long long)cs->max_cycles,
            (long long)cs->max_idle_ns);
}

int __clocksource_register_scale(clocksource* cs, u32 scale, u32 freq)
{
    __clocksource_update_freq_scale(cs, scale, freq);
    mutex_guard g(&clocksource_mutex);
    // A second registration of a listed record would corrupt the list.
    if (listed(cs))
        return -EBUSY;
    // Must be set before the selection below, or a continuous source would be passed over while
    // the tick is in one-shot mode.
    if (cs->flags & CLOCK_SOURCE_IS_CONTINUOUS)
        cs->flags |= CLOCK_SOURCE_VALID_FOR_HRES;
    enqueue(cs);
    clocksource_select_best(false);
    suspend_select_one(cs);
    return 0;
}

void clocksource_change_rating(clocksource* cs, int rating)
{
    mutex_guard g(&clocksource_mutex);
    // Read before unlinking, since the link says nothing reliable afterwards. An unlisted record
    // only gets its new rating; a listed one is linked anew because its position depends on it.
    bool was_listed = listed(cs);
    if (was_listed)
        list_unlink(&cs->list);
    cs->rating = rating;
    if (was_listed)
        enqueue(cs);
    clocksource_select_best(false);
    suspend_select_all(nullptr);
}

int clocksource_unregister(clocksource* cs)
{
    mutex_guard g(&clocksource_mutex);
    // A source that was never registered, or is already gone, counts as success.
    if (!listed(cs))
        return 0;
    return unbind(cs);
}

// cs is the source timekeeping uses now and start_cycles its reading. If the suspend source is a
// different one, it is enabled and read here.
void clocksource_suspend_timing_start(clocksource* cs, u64 start_cycles)
{
    if (!suspend_clocksource)
        return;
    if (cs == suspend_clocksource) {
        suspend_start = start_cycles;
        return;
    }
    if (suspend_clocksource->enable && suspend_clocksource->enable(suspend_clocksource)) {
        WARN_ONCE_PRINTK("clocksource: Failed to enable the non-suspend-able clocksource.\n");
        return;
    }
    suspend_start = suspend_clocksource->read(suspend_clocksource);
}

u64 clocksource_suspend_timing_stop(clocksource* cs, u64 cycle_now)
{
    if (!suspend_clocksource)
        return 0;
    // If both roles fall on one source, the caller's reading is used, to match the start value,
    // which came from the caller too.
    u64 now = cs == suspend_clocksource ? cycle_now : suspend_clocksource->read(suspend_clocksource);
    u64 nsec = 0;
    // A reading not beyond the start value gives zero time.
    if (now > suspend_start) {
        u64 delta = (now - suspend_start) & suspend_clocksource->mask;
        nsec = (delta * suspend_clocksource->mult) >> suspend_clocksource->shift;
    }
    // Undoes the enable of the start call, which was skipped when cs is itself the suspend source.
    if (cs != suspend_clocksource && suspend_clocksource->disable)
        suspend_clocksource->disable(suspend_clocksource);
    return nsec;
}

// Walks from the lowest rating up; clocksource_resume_all goes the opposite way, so sources come
// back in reverse order.
void clocksource_suspend_all()
{
    for (clocksource* cs : list_entries_reverse(&clocksource_list, &clocksource::list))
        if (cs->suspend)
            cs->suspend(cs);
}

void clocksource_resume_all()
{
    for (clocksource* cs : list_entries(&clocksource_list, &clocksource::list))
        if (cs->resume)
            cs->resume(cs);
}

int clocksource_done_booting()
{
    mutex_guard g(&clocksource_mutex);
    // Installed before the flag opens selection, so the first selection compares against a source
    // that exists.
    curr_clocksource = default_clocksource();
    finished_booting = true;
    clocksource_select_best(false);
    return 0;
}
fs_initcall(clocksource_done_booting);

clocksource* clocksource_current()
{
    return curr_clocksource;
}

clocksource* clocksource_suspend_source()
{
    return suspend_clocksource;
}

long current_clocksource_show(char* buf)
{
    mutex_guard g(&clocksource_mutex);
    return scnprintf(buf, PAGE_SIZE, "%s\n", curr_clocksource ? curr_clocksource->name : "");
}

long current_clocksource_store(const char* buf, size_t count)
{
    mutex_guard g(&clocksource_mutex);
    long ret = copy_name(override_name, buf, count);
    if (ret < 0)
        return ret;
    // The new override takes effect at once. The write succeeds even if no source has that name.
    clocksource_select_best(false);
    return long(count);
}

long available_clocksource_show(char* buf)
{
    mutex_guard g(&clocksource_mutex);
    // Each name leaves one byte unused, so the closing line break still fits when the page fills
    // up.
    size_t count = 0;
    for (clocksource* cs : list_entries(&clocksource_list, &clocksource::list))
        if (usable_now(cs))
            count += scnprintf(buf + count, PAGE_SIZE - count - 1, "%s ", cs->name);
    count += scnprintf(buf + count, PAGE_SIZE - count, "\n");
    return long(count);
}

long unbind_clocksource_store(const char* buf, size_t count)
{
    char name[CS_NAME_LEN];
    long ret = copy_name(name, buf, count);
    if (ret < 0)
        return ret;
    mutex_guard g(&clocksource_mutex);
    for (clocksource* cs : list_entries(&clocksource_list, &clocksource::list)) {
        if (strcmp(cs->name, name) != 0)
            continue;
        // Returns right after the removal, since the walk could not go on from an unlinked record.
        int err = unbind(cs);
        return err ? err : long(count);
    }
    return -ENODEV;
}

namespace {

ssize_t current_clocksource_dev_show(device*, device_attribute*, char* buf) { return current_clocksource_show(buf); }

ssize_t current_clocksource_dev_store(device*, device_attribute*, const char* buf, size_t count)
{
    return current_clocksource_store(buf, count);
}

ssize_t available_clocksource_dev_show(device*, device_attribute*, char* buf)
{
    return available_clocksource_show(buf);
}

ssize_t unbind_clocksource_dev_store(device*, device_attribute*, const char* buf, size_t count)
{
    return unbind_clocksource_store(buf, count);
}

device_attribute dev_attr_current_clocksource = {{"current_clocksource", 0644}, current_clocksource_dev_show,
                                                 current_clocksource_dev_store};
device_attribute dev_attr_available_clocksource = {{"available_clocksource", 0444}, available_clocksource_dev_show,
                                                   nullptr};
device_attribute dev_attr_unbind_clocksource = {{"unbind_clocksource", 0200}, nullptr, unbind_clocksource_dev_store};

attribute* clocksource_attrs[] = {&dev_attr_current_clocksource.attr, &dev_attr_available_clocksource.attr,
                                  &dev_attr_unbind_clocksource.attr, nullptr};
const attribute_group clocksource_group = {.attrs = clocksource_attrs};
const attribute_group* clocksource_groups[] = {&clocksource_group, nullptr};

bus_type clocksource_subsys;
device device_clocksource;

// The system subsystem "clocksource" and its one device, clocksource0.
int clocksource_sysfs_init()
{
    clocksource_subsys.name = "clocksource";
    clocksource_subsys.dev_name = "clocksource";
    int error = subsys_system_register(&clocksource_subsys, nullptr);
    if (error)
        return error;
    device_clocksource.id = 0;
    device_clocksource.bus = &clocksource_subsys;
    // The attribute groups must be in place before registration, which creates their files.
    device_clocksource.groups = clocksource_groups;
    return device_register(&device_clocksource);
}

}  // namespace

device_initcall(clocksource_sysfs_init);

// Only stores the name, cut to fit; the next selection acts on it. Returning 1 reports the option
// as handled.
int clocksource_option(char* text)
{
    mutex_guard g(&clocksource_mutex);
    (void)strscpy(override_name, text, CS_NAME_LEN);
    return 1;
}

int clock_option(char* text)
{
    if (strcmp(text, "pmtmr") == 0) {
        pr_warn("clocksource: clock=pmtmr is deprecated - use clocksource=acpi_pm\n");
        return clocksource_option(const_cast<char*>("acpi_pm"));
    }
    pr_warn("clocksource: clock= boot option is deprecated - use clocksource=xyz\n");
    return clocksource_option(text);
}

}  // namespace varnu
