// Backing devices on the running kernel: start-up made the class "bdi", the "writeback"
// workqueue and the no-op device; a registered device shows in sysfs with its attributes and
// in debugfs, its flusher queued on the real workqueue is run and waited for by
// unregistration, and the last reference frees it.
// The suite header first: its `current` is the case record, before the task macro.
#include "../ktest.h"
#include "../sysfs_probe.h"

#include <varnu/backing-dev.h>
#include <varnu/bitops.h>
#include <varnu/memblock.h>
#include <varnu/workqueue.h>

#include "../../../mm/backing_dev.h"

namespace varnu::ktest {

namespace {

void startup_made_the_class_queue_and_noop_device()
{
    KTEST_EXPECT(bdi_class != nullptr);
    KTEST_EXPECT(bdi_wq != nullptr);
    KTEST_EXPECT(sysfs_exists("class/bdi"));
    KTEST_EXPECT(noop_backing_dev_info.wb.congested != nullptr);
    KTEST_EXPECT(noop_backing_dev_info.wb.congested && noop_backing_dev_info.wb.congested->blkcg_id == 1);
    KTEST_EXPECT(noop_backing_dev_info.capabilities == BDI_CAP_NO_ACCT_AND_WRITEBACK);
    KTEST_EXPECT(!strcmp(bdi_dev_name(&noop_backing_dev_info), "(unknown)"));
}

void a_registered_device_is_published_and_its_flusher_waited_for()
{
    backing_dev_info* bdi = bdi_alloc(NUMA_NO_NODE);
    if (!KTEST_EXPECT(bdi != nullptr))
        return;
    bdi->ra_pages = 32;
    if (!KTEST_EXPECT(bdi_register(bdi, "ktest-bdi") == 0)) {
        bdi_put(bdi);
        return;
    }
    KTEST_EXPECT(sysfs_exists("class/bdi/ktest-bdi"));
    KTEST_EXPECT(sysfs_reads("class/bdi/ktest-bdi/read_ahead_kb", "128\n"));
    KTEST_EXPECT(sysfs_reads("class/bdi/ktest-bdi/max_ratio", "100\n"));
    KTEST_EXPECT(sysfs_reads("class/bdi/ktest-bdi/stable_pages_required", "0\n"));
    // debugfs is up by now: the device has its directory with "stats" under "bdi".
    KTEST_EXPECT(bdi_debug_root != nullptr);
    KTEST_EXPECT(bdi->debug_dir != nullptr);

    backing_dev_info* found = bdi_get_by_id(bdi->id);
    KTEST_EXPECT(found == bdi);
    if (found)
        bdi_put(found);

    // Queued for later on the real workqueue; unregistration runs it now and waits.
    wb_wakeup_delayed(&bdi->wb);
    KTEST_EXPECT(delayed_work_pending(&bdi->wb.dwork));
    u64 id = bdi->id;
    bdi_unregister(bdi);
    KTEST_EXPECT(!delayed_work_pending(&bdi->wb.dwork));
    KTEST_EXPECT(work_busy(&bdi->wb.dwork.work) == 0);
    KTEST_EXPECT(!test_bit(WBS_REGISTERED_BIT, &bdi->wb.state));
    KTEST_EXPECT(!sysfs_exists("class/bdi/ktest-bdi"));
    KTEST_EXPECT(bdi->debug_dir == nullptr);
    KTEST_EXPECT(bdi_get_by_id(id) == nullptr);
    bdi_put(bdi);
}

}  // namespace

extern const test_case bdi_cases[] = {
    {"bdi: start-up made the class, the writeback queue and the no-op device",
     startup_made_the_class_queue_and_noop_device},
    {"bdi: a registered device is published and its flusher waited for",
     a_registered_device_is_published_and_its_flusher_waited_for},
};
extern const unsigned bdi_case_count = sizeof(bdi_cases) / sizeof(bdi_cases[0]);

}  // namespace varnu::ktest
