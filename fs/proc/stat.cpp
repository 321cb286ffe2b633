// /proc/stat: CPU time by kind in clock ticks, the interrupt counts, the scheduler's
// totals and the soft-interrupt counts.
#include <asm/hardirq.h>
#include <varnu/file.h>
#include <varnu/init.h>
#include <varnu/interrupt.h>
#include <varnu/irq.h>
#include <varnu/irqdesc.h>
#include <varnu/proc_fs.h>
#include <varnu/sched.h>
#include <varnu/sched_clock.h>
#include <varnu/seq_file.h>
#include <varnu/time.h>
#include <varnu/timekeeping.h>

#include "sysfiles.h"

namespace varnu {

namespace {

// The order of the columns, which differs from the order of the counters.
constexpr cpu_usage_index stat_columns[] = {
    CPUTIME_USER, CPUTIME_NICE,  CPUTIME_SYSTEM, CPUTIME_IDLE,  CPUTIME_IOWAIT,
    CPUTIME_IRQ,  CPUTIME_SOFTIRQ, CPUTIME_STEAL, CPUTIME_GUEST, CPUTIME_GUEST_NICE,
};

void show_cpu_times(seq_file* m, const cpu_usage_stat& s, bool first_without_space)
{
    bool first = first_without_space;
    for (cpu_usage_index idx : stat_columns) {
        seq_put_decimal_ull(m, first ? "" : " ", nsec_to_clock_ticks(s.cpustat[idx]));
        first = false;
    }
    seq_putc(m, '\n');
}

// Runs of numbers without a descriptor come from this text, sixteen at a time.
constexpr char zeros16[] = " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0";

void show_irq_zeros(seq_file* m, unsigned n)
{
    while (n) {
        unsigned k = min(n, 16u);
        seq_write(m, zeros16, 2 * k);
        n -= k;
    }
}

size_t stat_first_buffer_size()
{
    return 1152 + 2 * size_t(nr_irqs);
}

int stat_open(inode* in, filp* file)
{
    return single_open_size(file, stat_proc_show, nullptr, stat_first_buffer_size());
}

}  // namespace

int stat_proc_show(seq_file* m, void* v)
{
    // One processor: the totals are its own counters.
    const cpu_usage_stat& s = kernel_cpustat;
    seq_puts(m, "cpu  ");
    show_cpu_times(m, s, true);
    seq_printf(m, "cpu%d", 0);
    show_cpu_times(m, s, false);

    seq_put_decimal_ull(m, "intr ", kstat_irqs_sum + arch_irq_stat_total(0));
    unsigned missing = 0;
    for (unsigned irq = 0; irq < nr_irqs; irq++) {
        if (!irq_to_desc(irq)) {
            missing++;
            continue;
        }
        show_irq_zeros(m, missing);
        missing = 0;
        seq_put_decimal_ull(m, " ", kstat_irqs(irq));
    }
    show_irq_zeros(m, missing);

    timespec64 boottime;
    getboottime64(&boottime);
    seq_printf(m, "\nctxt %llu\nbtime %llu\nprocesses %lu\nprocs_running %lu\nprocs_blocked %lu\n",
               (unsigned long long)sched_nr_context_switches(),
               (unsigned long long)boottime.tv_sec, fork_total,
               (unsigned long)sched_nr_running(), (unsigned long)sched_nr_iowait());

    u64 sum_softirq = 0;
    for (unsigned nr = 0; nr < NR_SOFTIRQS; nr++)
        sum_softirq += kstat_softirqs[nr];
    seq_put_decimal_ull(m, "softirq ", sum_softirq);
    for (unsigned nr = 0; nr < NR_SOFTIRQS; nr++)
        seq_put_decimal_ull(m, " ", kstat_softirqs[nr]);
    seq_putc(m, '\n');
    return 0;
}

const file_operations stat_proc_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = stat_open,
    .release = single_release,
};

namespace {
__init_text int proc_stat_init()
{
    (void)proc_create("stat", 0, nullptr, &stat_proc_ops);
    return 0;
}
}  // namespace
fs_initcall(proc_stat_init);

}  // namespace varnu
