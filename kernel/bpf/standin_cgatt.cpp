// Stand-in for the cgroup storage maps: no program uses one, so no storage is ever made.
#include <varnu/bpf.h>
#include <varnu/types.h>

namespace varnu {

struct cgroup;
struct bpf_cgroup_storage;
enum bpf_cgroup_storage_type : int;

bpf_cgroup_storage* bpf_cgroup_storage_new(bpf_prog*, bpf_cgroup_storage_type) { return nullptr; }
void bpf_cgroup_storage_release(bpf_cgroup_storage*) {}
void bpf_cgroup_storage_publish(bpf_cgroup_storage*, cgroup*, u32) {}
void bpf_cgroup_storage_withdraw(bpf_cgroup_storage*) {}
void bpf_cgroup_storage_set(void* const[2]) {}

}  // namespace varnu
