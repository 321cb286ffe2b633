// PM QoS with the host tests' hooks (host_hooks.h).
#include "kernel/power/qos.cpp"

#include <host_hooks.h>

namespace varnu {

void pm_qos_test_reset()
{
    plist_head_init(&cpu_dma_constraints.list);
    cpu_dma_constraints.target_value = PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE;
    blocking_notifier_head_init(&cpu_dma_lat_notifier);
    pm_qos_dma_latency_minor = 60;
}

void pm_qos_test_expire(qos_request* req)
{
    if (del_timer(&req->work.timer))
        delayed_work_timer_fn(&req->work.timer);
}

}  // namespace varnu
