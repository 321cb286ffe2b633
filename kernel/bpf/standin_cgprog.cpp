// STAND-IN for the attach code of control-group programs (kernel/bpf/cgroup.cpp on its own
// branch): no program is ever attached, so every hook finds its array empty.
#include <varnu/bpf_cgroup_progs.h>
#include <varnu/jump_label.h>

namespace varnu {

static_key cgroup_bpf_enabled_key;

bool cgroup_bpf_prog_array_empty(cgroup*, u32) { return true; }

u32 cgroup_bpf_run_cgroup(cgroup*, u32, const void*) { return 1; }

int __cgroup_bpf_check_dev_permission(short, u32, u32, short, u32) { return 0; }

}  // namespace varnu
