// The workqueue bus under /sys; see workqueue_sysfs_placeholder.cpp.
#pragma once

namespace varnu {

struct workqueue;

// 0, or a negative error number (the workqueue is then destroyed by its creator).
[[nodiscard]] int workqueue_sysfs_register(workqueue* wq);
void workqueue_sysfs_unregister(workqueue* wq);

}  // namespace varnu
