// Cgroup storage (kernel/bpf/local_storage.cpp): one value per (cgroup, attach type) for the
// program attached there, in maps of type 19 (one shared buffer) and 21 (one copy per CPU).
// The attach code makes a storage for each storage map a program uses when it attaches the
// program, publishes it once the attachment is in place and withdraws and releases it on
// detach; the run loop hands the storages of the program about to run to the local-storage
// helper through bpf_cgroup_storage_set.
#pragma once

#include <varnu/bpf.h>
#include <varnu/types.h>

namespace varnu {

struct cgroup;
struct bpf_cgroup_storage;

enum bpf_cgroup_storage_type : int {
    BPF_CGROUP_STORAGE_SHARED = 0,
    BPF_CGROUP_STORAGE_PERCPU = 1,
};
constexpr u32 BPF_CGROUP_STORAGE_TYPES = 2;

// The user-visible key: the cgroup's kernfs node id, then the attach type.
struct bpf_cgroup_storage_key {
    u64 cgroup_inode_id;
    u32 attach_type;
    u32 pad;
};
static_assert(sizeof(bpf_cgroup_storage_key) == 16);

// The storage type of a map type, or -1 for a map that is no cgroup storage.
[[nodiscard]] int bpf_cgroup_storage_type_of(const bpf_map* map);

// Binds a storage map to the program that uses it: 0, or -EBUSY when the map serves another
// program or the program already uses another map of the same storage type.
[[nodiscard]] int bpf_cgroup_storage_bind_prog(bpf_prog* prog, bpf_map* map);
// Undoes the binding when the map is bound to this program.
void bpf_cgroup_storage_unbind_prog(bpf_prog* prog, bpf_map* map);

// A new storage for the program's map of `stype`: null when the program uses none, or
// ERR_PTR(-EPERM) over the locked-memory limit, ERR_PTR(-ENOMEM).
[[nodiscard]] bpf_cgroup_storage* bpf_cgroup_storage_new(bpf_prog* prog, bpf_cgroup_storage_type stype);
// Returns the charge; the memory goes after a grace period. Null is accepted.
void bpf_cgroup_storage_release(bpf_cgroup_storage* storage);
// Keys the storage with the cgroup and attach type and enters it into its map. Null is accepted.
void bpf_cgroup_storage_publish(bpf_cgroup_storage* storage, cgroup* cgrp, u32 attach_type);
// Removes the storage from its map. Null is accepted.
void bpf_cgroup_storage_withdraw(bpf_cgroup_storage* storage);

// The system call's per-CPU copies (value: round_up(value_size, 8) bytes per CPU).
[[nodiscard]] int percpu_cgroup_storage_copy_out(bpf_map* map, const void* key, void* value);
[[nodiscard]] int percpu_cgroup_storage_copy_in(bpf_map* map, const void* key, const void* value, u64 flags);

// The storages of the program that is about to run on this CPU (one CPU here), shared and
// per-CPU, as its program-array item holds them; the local-storage helper reads them.
extern bpf_cgroup_storage* bpf_cgroup_storage_current[BPF_CGROUP_STORAGE_TYPES];
void bpf_cgroup_storage_set(void* const storage[BPF_CGROUP_STORAGE_TYPES]);

// Helper 81: the current storage's value for the map's storage type.
u64 bpf_get_local_storage(u64 map, u64 flags, u64, u64, u64);
extern const bpf_func_proto bpf_get_local_storage_proto;

extern const bpf_map_ops cgroup_storage_map_ops;  // types 19 and 21

}  // namespace varnu
