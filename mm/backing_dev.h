// Backing devices: what the start-up code and the tests of mm/backing_dev.cpp reach beyond
// include/varnu/backing-dev.h.
#pragma once

#include <varnu/backing-dev.h>

namespace varnu {

struct device_class;
struct seq_file;

// The class "bdi" (its four attributes on every device) and the debugfs directory "bdi":
// created at the postcore level.
extern device_class* bdi_class;
extern dentry* bdi_debug_root;
[[nodiscard]] int bdi_class_init();
// The workqueues "writeback" and "cgwb_release", and the no-op device: the subsys level.
[[nodiscard]] int default_bdi_init();

// The text of debugfs "bdi/<name>/stats" for the device in m->private.
int bdi_debug_stats_show(seq_file* m, void* v);

// Sets a context up for `bdi` (a context other than the root holds the device), and tears it
// down again. wb_init: 0 or -ENOMEM with nothing left behind.
[[nodiscard]] int wb_init(bdi_writeback* wb, backing_dev_info* bdi, int blkcg_id, gfp_t gfp);
void wb_exit(bdi_writeback* wb);
// Stops a context from taking new flusher work and runs what is queued.
void wb_shutdown(bdi_writeback* wb);

// Records congested in each direction (index BLK_RW_ASYNC / BLK_RW_SYNC).
extern atomic_t nr_wb_congested[2];

}  // namespace varnu
