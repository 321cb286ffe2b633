// The writeback figure of `make bench`: fsync, through its table slot, of a wbtestfs file with
// one dirty page, the page's write to the medium and the wait for it included. Under the
// emulator's `-icount shift=0` a nanosecond of the clock is one instruction; the cost of
// reading the clock is taken off.
#include "wbtest_mount.h"

#include <asm/syscall.h>
#include <varnu/timekeeping.h>

namespace varnu::ktest {

namespace {

void wbtest_fsync_cost()
{
    wbtest_mount m("ktwbbench");
    if (!KTEST_EXPECT(m.ok))
        return;
    int fd = -1;
    filp* f = m.open("f", &fd);
    if (!KTEST_EXPECT(f && fd >= 0))
        return;
    constexpr unsigned ROUNDS = 200;
    constexpr unsigned NR_FSYNC = 118;
    // The page is in the cache and on the medium before the timed rounds.
    KTEST_EXPECT(m.dirty_page(f, 0) && syscall_table.entry[NR_FSYNC](fd, 0, 0, 0, 0, 0) == 0);
    u64 clock = 0, total = 0;
    unsigned bad = 0;
    for (unsigned i = 0; i < ROUNDS; i++) {
        u64 t0 = ktime_get_ns();
        clock += ktime_get_ns() - t0;
        if (!m.dirty_page(f, 0, char('a' + i % 26)))
            bad++;
        t0 = ktime_get_ns();
        long ret = syscall_table.entry[NR_FSYNC](fd, 0, 0, 0, 0, 0);
        total += ktime_get_ns() - t0;
        if (ret || m.on_medium(f, 0) != 'a' + int(i % 26))
            bad++;
    }
    KTEST_EXPECT(bad == 0);
    if (!bad)
        printk(KERN_INFO "bench: fsync of a wbtestfs file with one dirty page: %llu instructions\n",
               static_cast<unsigned long long>((total - clock) / ROUNDS));
    fput(f);
}

}  // namespace

extern const test_case writeback_bench_cases[] = {
    {"fsync cost of a wbtestfs file with one dirty page", wbtest_fsync_cost},
};
extern const unsigned writeback_bench_case_count = sizeof(writeback_bench_cases) / sizeof(writeback_bench_cases[0]);

}  // namespace varnu::ktest
