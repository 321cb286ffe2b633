// STAND-IN for the attach code of control-group programs (kernel/bpf/cgroup.cpp on its own
// branch): no program is ever attached, so every hook finds its array empty. And for the BTF
// printer of typed values (kernel/bpf/btf.cpp on its own branch), declared here as there.
#include <varnu/bpf_cgroup_progs.h>
#include <varnu/btf.h>
#include <varnu/jump_label.h>
#include <varnu/seq_file.h>

namespace varnu {

static_key cgroup_bpf_enabled_key;

bpf_prog_run_array* cgroup_bpf_effective(cgroup*, u32) { return &bpf_empty_prog_array.array; }

bool cgroup_bpf_prog_array_empty(cgroup*, u32) { return true; }

u32 cgroup_bpf_run_cgroup(cgroup*, u32, const void*) { return 1; }

int __cgroup_bpf_check_dev_permission(short, u32, u32, short, u32) { return 0; }

// No BTF object exists without the loader: nothing to print.
void btf_value_show(const btf* btf, u32 type_id, const void* data, seq_file* m);
void btf_value_show(const btf*, u32, const void*, seq_file*) {}

}  // namespace varnu
