// /proc/uptime: seconds since boot (suspended time included) and the idle time.
#include <varnu/init.h>
#include <varnu/math64.h>
#include <varnu/proc_fs.h>
#include <varnu/sched_clock.h>
#include <varnu/seq_file.h>
#include <varnu/timekeeping.h>

#include "sysfiles.h"

namespace varnu {

int uptime_proc_show(seq_file* m, void* v)
{
    constexpr u32 NSEC_PER_SEC_ = 1000000000u;
    constexpr u32 NSEC_PER_HUNDREDTH = 10000000u;
    u32 up_rem;
    u64 up_sec = u64_div_rem32(u64(ktime_get_boottime()), NSEC_PER_SEC_, &up_rem);
    u32 idle_rem;
    u64 idle_sec = u64_div_rem32(kernel_cpustat.cpustat[CPUTIME_IDLE], NSEC_PER_SEC_, &idle_rem);
    seq_printf(m, "%lu.%02lu %lu.%02lu\n", (unsigned long)up_sec,
               (unsigned long)(up_rem / NSEC_PER_HUNDREDTH), (unsigned long)idle_sec,
               (unsigned long)(idle_rem / NSEC_PER_HUNDREDTH));
    return 0;
}

namespace {
__init_text int proc_uptime_init()
{
    (void)proc_create_single("uptime", 0, nullptr, uptime_proc_show);
    return 0;
}
}  // namespace
fs_initcall(proc_uptime_init);

}  // namespace varnu
