// The operations tables of the map types, for the map core's type table, and what the types
// need of the program objects.
#pragma once

#include <varnu/bpf.h>

namespace varnu {

extern const bpf_map_ops array_map_ops;             // type 2
extern const bpf_map_ops percpu_array_map_ops;      // type 6
extern const bpf_map_ops prog_array_map_ops;        // type 3
extern const bpf_map_ops perf_event_array_map_ops;  // type 4
extern const bpf_map_ops cgroup_array_map_ops;      // type 8
extern const bpf_map_ops array_of_maps_map_ops;     // type 12
extern const bpf_map_ops cgroup_storage_map_ops;    // types 19 and 21

}  // namespace varnu
