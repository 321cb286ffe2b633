// What the map cases need around them: the per-CPU allocator and workqueues that program and
// map records use, and a locked-memory limit that the maps' charges fit under, restored when
// the case ends.
#pragma once

#include <host_bpf_env.h>
#include <uapi/varnu/resource.h>
#include <varnu/sched.h>
#include <varnu/signal.h>

namespace varnu::host {

struct map_env {
    unsigned long saved_limit;
    map_env()
    {
        host_bpf_env_once();
        saved_limit = current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur;
        current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur = RLIM_INFINITY;
    }
    ~map_env()
    {
        host_bpf_settle();
        current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur = saved_limit;
    }
    map_env(const map_env&) = delete;
};

}  // namespace varnu::host
