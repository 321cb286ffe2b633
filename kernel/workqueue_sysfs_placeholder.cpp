// PLACEHOLDER until sysfs exists: the "workqueue" bus with its root cpumask file and the
// per-workqueue files (per_cpu, max_active; wq_pool_ids, nice, cpumask and numa for unbound
// workqueues) are registered here then. Until then a WQ_SYSFS workqueue is created without
// files; the one refusal that does not depend on sysfs is kept.
#include <varnu/bug.h>
#include <varnu/errno.h>

#include "workqueue_internal.h"
#include "workqueue_sysfs_placeholder.h"

namespace varnu {

int workqueue_sysfs_register(workqueue* wq)
{
    // max_active and the attributes of an explicitly ordered workqueue may not change.
    if (WARN_ON(wq->flags & WQ_ORDERED_EXPLICIT))
        return -EINVAL;
    return 0;
}

void workqueue_sysfs_unregister(workqueue* wq) {}

}  // namespace varnu
