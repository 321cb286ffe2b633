// /proc/loadavg: the three load averages, runnable tasks over all threads, and the last
// process number handed out in the reader's namespace.
#include <varnu/init.h>
#include <varnu/pid.h>
#include <varnu/proc_fs.h>
#include <varnu/sched.h>
#include <varnu/sched_clock.h>
#include <varnu/seq_file.h>

#include "sysfiles.h"

namespace varnu {

namespace {

// The averages are read with this offset added, so that the hundredths round to nearest.
constexpr unsigned long LOADAVG_ROUNDING = 10;

constexpr unsigned long load_int(unsigned long x) { return x >> FSHIFT; }
constexpr unsigned long load_frac(unsigned long x) { return load_int((x & (FIXED_1 - 1)) * 100); }

}  // namespace

int loadavg_proc_show(seq_file* m, void* v)
{
    unsigned long avnrun[3];
    loadavg_get(avnrun, LOADAVG_ROUNDING, 0);
    pid_namespace* ns = task_active_pid_ns(current);
    int last = ns ? int(ns->idr.next) - 1 : 0;
    seq_printf(m, "%lu.%02lu %lu.%02lu %lu.%02lu %ld/%d %d\n", load_int(avnrun[0]),
               load_frac(avnrun[0]), load_int(avnrun[1]), load_frac(avnrun[1]),
               load_int(avnrun[2]), load_frac(avnrun[2]), long(sched_nr_running()),
               thread_count, last);
    return 0;
}

namespace {
__init_text int proc_loadavg_init()
{
    (void)proc_create_single("loadavg", 0, nullptr, loadavg_proc_show);
    return 0;
}
}  // namespace
fs_initcall(proc_loadavg_init);

}  // namespace varnu
