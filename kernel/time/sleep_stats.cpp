// The histogram of suspend durations: each time resume injects the time spent asleep, its
// whole seconds are counted in a power-of-two bin, shown in the debug file "sleep_time".
// The counters are never reset.
#include <varnu/sleep_stats.h>

#include "time_files.h"

#include <varnu/bitops.h>
#include <varnu/debugfs.h>
#include <varnu/file.h>
#include <varnu/init.h>
#include <varnu/inode.h>
#include <varnu/seq_file.h>

namespace varnu {

namespace {

constexpr int SLEEP_TIME_BINS = 32;
u32 sleep_time_bins[SLEEP_TIME_BINS];

}  // namespace

int sleep_time_show(seq_file* m, void*)
{
    seq_puts(m, "      time (secs)        count\n");
    seq_puts(m, "------------------------------\n");
    for (int bin = 0; bin < SLEEP_TIME_BINS; bin++) {
        if (!sleep_time_bins[bin])
            continue;
        unsigned lower = bin == 0 ? 0 : 1u << (bin - 1);
        seq_printf(m, "%10u - %-10u %4u\n", lower, 1u << bin, sleep_time_bins[bin]);
    }
    return 0;
}

namespace {

int sleep_time_open(inode* ino, filp* file) { return single_open(file, sleep_time_show, nullptr); }

const file_operations sleep_time_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = sleep_time_open,
    .release = single_release,
};

int sleep_time_debugfs_init()
{
    (void)debugfs_create_file("sleep_time", 0444, nullptr, nullptr, &sleep_time_fops);
    return 0;
}
late_initcall(sleep_time_debugfs_init);

}  // namespace

void sleep_time_account(const timespec64& delta)
{
    // The bin is the number of significant bits of the low 32 bits of the seconds; 2^30 s
    // and more share the last bin.
    int bin = fls(u32(delta.tv_sec));
    if (bin >= SLEEP_TIME_BINS)
        bin = SLEEP_TIME_BINS - 1;
    sleep_time_bins[bin]++;
}

}  // namespace varnu
