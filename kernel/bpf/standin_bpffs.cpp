// Stand-in until the cgroup storage maps are merged: the storage helper's record, which no
// program can use before storage maps exist (its map argument admits no other map),
// answering 0.
#include <net/filter_cgroup_types.h>

namespace varnu {

namespace {

u64 local_storage_standin(u64, u64, u64, u64, u64) { return 0; }

}  // namespace

const bpf_func_proto bpf_get_local_storage_proto = {local_storage_standin, false, RET_INT,
                                                    {ARG_MAP_PTR, ARG_ANY, ARG_NONE, ARG_NONE, ARG_NONE}};

}  // namespace varnu
