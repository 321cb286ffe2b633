// The helper calls every program type may hand out (kernel/bpf/helpers.cpp): their entries,
// called by the interpreter with five 64-bit arguments, and their prototype records.
#pragma once

#include <varnu/bpf.h>

namespace varnu {

u64 bpf_map_lookup_elem(u64 map, u64 key, u64, u64, u64);
u64 bpf_map_update_elem(u64 map, u64 key, u64 value, u64 flags, u64);
u64 bpf_map_delete_elem(u64 map, u64 key, u64, u64, u64);
u64 bpf_map_push_elem(u64 map, u64 value, u64 flags, u64, u64);
u64 bpf_map_pop_elem(u64 map, u64 value, u64, u64, u64);
u64 bpf_map_peek_elem(u64 map, u64 value, u64, u64, u64);
u64 bpf_ktime_get_ns(u64, u64, u64, u64, u64);
u64 bpf_get_prandom_u32(u64, u64, u64, u64, u64);
u64 bpf_get_smp_processor_id(u64, u64, u64, u64, u64);
u64 bpf_get_numa_node_id(u64, u64, u64, u64, u64);
u64 bpf_get_current_uid_gid(u64, u64, u64, u64, u64);
u64 bpf_get_current_cgroup_id(u64, u64, u64, u64, u64);
u64 bpf_spin_lock(u64 lock, u64, u64, u64, u64);
u64 bpf_spin_unlock(u64 lock, u64, u64, u64, u64);
u64 bpf_strtol(u64 buf, u64 buf_len, u64 flags, u64 res, u64);
u64 bpf_strtoul(u64 buf, u64 buf_len, u64 flags, u64 res, u64);

// The base of the parsers' flags; no bit above it may be set.
constexpr u64 STRTOX_BASE_MASK = 0x1f;
// The parse both text helpers share: the characters consumed (white space, sign and digits),
// the magnitude in *res and the sign in *negative; or -EINVAL, -ERANGE.
[[nodiscard]] int bpf_strtox_parse(const char* buf, size_t buf_len, u64 flags, u64* res, bool* negative);

extern const bpf_func_proto bpf_map_lookup_elem_proto;
extern const bpf_func_proto bpf_map_update_elem_proto;
extern const bpf_func_proto bpf_map_delete_elem_proto;
extern const bpf_func_proto bpf_map_push_elem_proto;
extern const bpf_func_proto bpf_map_pop_elem_proto;
extern const bpf_func_proto bpf_map_peek_elem_proto;
extern const bpf_func_proto bpf_ktime_get_ns_proto;
extern const bpf_func_proto bpf_get_prandom_u32_proto;
extern const bpf_func_proto bpf_get_smp_processor_id_proto;
extern const bpf_func_proto bpf_get_numa_node_id_proto;
extern const bpf_func_proto bpf_get_current_uid_gid_proto;
extern const bpf_func_proto bpf_get_current_cgroup_id_proto;
extern const bpf_func_proto bpf_spin_lock_proto;
extern const bpf_func_proto bpf_spin_unlock_proto;
extern const bpf_func_proto bpf_strtol_proto;
extern const bpf_func_proto bpf_strtoul_proto;

}  // namespace varnu
