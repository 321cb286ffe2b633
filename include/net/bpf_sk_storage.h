// Socket-local storage (map type 24): one value per map on each socket, found from the socket,
// charged to its option memory, freed with the socket or the map. The socket core calls the
// destruction and clone steps; the program types offer the two helpers.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct sock;
struct bpf_map;
struct bpf_map_ops;
struct bpf_func_proto;

extern const bpf_map_ops sock_storage_map_ops;
extern const bpf_func_proto bpf_sk_storage_get_proto;
extern const bpf_func_proto bpf_sk_storage_delete_proto;

// The flag of bpf_sk_storage_get that creates a missing value.
constexpr u64 BPF_SK_STORAGE_GET_F_CREATE = 1;

// Socket destruction: unlinks every value of the socket from its map.
void sock_storage_destroy_all(sock* sk);
// Socket cloning: the child gets copies of the parent's values of maps made with the clone
// flag. 0 or -ENOMEM.
[[nodiscard]] int sock_storage_copy_to_clone(const sock* parent, sock* child);

// The update and delete steps behind the map's system calls (which look the socket up by its
// descriptor): the new value or an error pointer; 0 or -ENOENT.
[[nodiscard]] void* sock_storage_set(sock* sk, bpf_map* map, const void* value, u64 flags);
[[nodiscard]] int sock_storage_remove(sock* sk, bpf_map* map);

// The helpers' bodies, for direct calls (the helper entries wrap them).
void* bpf_sk_storage_get(bpf_map* map, sock* sk, void* value, u64 flags);
int bpf_sk_storage_delete(bpf_map* map, sock* sk);

}  // namespace varnu
