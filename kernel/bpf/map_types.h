// The operations tables of the map types, for the map core's type table, and what the types
// need of the program objects.
#pragma once

#include <varnu/bpf.h>

namespace varnu {

extern const bpf_map_ops htab_map_ops;              // type 1
extern const bpf_map_ops array_map_ops;             // type 2
extern const bpf_map_ops prog_array_map_ops;        // type 3
extern const bpf_map_ops perf_event_array_map_ops;  // type 4
extern const bpf_map_ops htab_percpu_map_ops;       // type 5
extern const bpf_map_ops percpu_array_map_ops;      // type 6
extern const bpf_map_ops cgroup_array_map_ops;      // type 8
extern const bpf_map_ops htab_lru_map_ops;          // type 9
extern const bpf_map_ops htab_lru_percpu_map_ops;   // type 10
extern const bpf_map_ops trie_map_ops;              // type 11
extern const bpf_map_ops array_of_maps_map_ops;     // type 12
extern const bpf_map_ops htab_of_maps_map_ops;      // type 13
extern const bpf_map_ops dev_map_ops;               // type 14
extern const bpf_map_ops cpu_map_ops;               // type 16
extern const bpf_map_ops cgroup_storage_map_ops;    // types 19 and 21
extern const bpf_map_ops reuseport_array_ops;       // type 20
extern const bpf_map_ops queue_map_ops;             // type 22
extern const bpf_map_ops stack_map_ops;             // type 23
extern const bpf_map_ops dev_map_hash_ops;          // type 25

// The array types' creation check (key size 4, max entries, flags, value size) and index
// walk, which the reuseport socket array shares.
[[nodiscard]] int array_map_alloc_check(const ::bpf_attr* attr);
[[nodiscard]] int array_map_get_next_key(bpf_map* map, const void* key, void* next_key);

// The reuseport socket array's system-call entry points: an update by socket descriptor (the
// socket-level step for callers that hold the socket) and a lookup giving the socket cookie.
struct sock;
[[nodiscard]] int reuseport_array_update_fd(bpf_map* map, const void* key, const void* value, u64 flags);
[[nodiscard]] int reuseport_array_update_sock(bpf_map* map, const void* key, sock* sk, u64 flags);
[[nodiscard]] int reuseport_array_lookup_cookie(bpf_map* map, const void* key, void* value);

}  // namespace varnu
