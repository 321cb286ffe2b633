// The BPF state every control group embeds (see varnu/bpf_cgroup.h for what uses it).
#pragma once

#include <uapi/varnu/bpf.h>
#include <varnu/list.h>
#include <varnu/percpu-refcount.h>
#include <varnu/types.h>
#include <varnu/workqueue.h>

namespace varnu {

struct bpf_prog;
struct bpf_prog_run_array;

// Attach types are the system call's (CG_ATTACH_* in the user ABI header); every per-type
// table has a slot for each, cgroup type or not.
constexpr u32 ATTACH_TYPE_COUNT = BPF_ATTACH_TYPE_COUNT;
static_assert(ATTACH_TYPE_COUNT == 23);

// One program attached directly to a group.
struct cgroup_prog_entry {
    list_head node;
    bpf_prog* prog;           // one reference; null while the entry is being removed
    void* storage[2];         // shared and per-CPU storage elements, or null
};

// The BPF state inside every group on the unified hierarchy.
struct cgroup_bpf {
    bpf_prog_run_array* effective[ATTACH_TYPE_COUNT];  // RCU; set up at creation
    list_head progs[ATTACH_TYPE_COUNT];                // cgroup_prog_entry, attach order
    u32 flags[ATTACH_TYPE_COUNT];                      // flags of the last attach; 0 when empty
    bpf_prog_run_array* inactive;                      // scratch while a subtree is recomputed
    percpu_ref refcnt;                                 // one per descendant on each ancestor
    work_item release_work;
};

}  // namespace varnu
