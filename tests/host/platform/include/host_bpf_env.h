// What program records need in a host test binary that does not set it up itself: every
// record carries per-CPU run statistics and is freed by a work item on the system workqueue.
// host_bpf_env_once() starts the per-CPU allocator over a static unit and the system
// workqueues, once per process; binaries whose own fixtures start the per-CPU allocator call
// only workqueue_host_setup(). host_bpf_settle() runs the frees still queued (and those a
// grace period releases), so a case can compare allocation counts.
#pragma once

#include <host_hooks.h>
#include <varnu/rcupdate.h>

namespace varnu::host {

inline void host_bpf_env_once()
{
    static bool started;
    if (started)
        return;
    started = true;
    alignas(4096) static char percpu_unit[8 * 4096];
    percpu_test_setup(percpu_unit);
    workqueue_host_setup();
}

inline void host_bpf_settle()
{
    rcu_barrier();
    workqueue_host_run_pending();
}

}  // namespace varnu::host
