// What the bpf system call's files share: the id maps, the descriptor files and the
// attribute checks of the command table (kernel/bpf/syscall.cpp, kernel/bpf/map.cpp).
#pragma once

#include <varnu/bpf.h>
#include <varnu/file.h>
#include <varnu/idr.h>
#include <varnu/spinlock.h>

namespace varnu {

// Ids 1 to 0x7ffffffe of live programs and maps, each map under its own lock (bottom halves
// off; the final put of a map removes its id with interrupts off instead).
extern idr bpf_prog_ids;
extern spinlock bpf_prog_ids_lock;
extern idr bpf_map_ids;
extern spinlock bpf_map_ids_lock;
constexpr int BPF_ID_MAX = 0x7ffffffe;
// The ids of BTF objects (kernel/bpf/btf.cpp), under the same rules.
extern idr btf_ids;
extern spinlock btf_ids_lock;

extern const file_operations bpf_map_file_ops;
// What a raw-tracepoint descriptor's file holds: the program reference, dropped with the record
// at the file's release.
struct bpf_raw_tp_record {
    bpf_prog* prog;
};
extern const file_operations bpf_raw_tp_file_ops;

// Whether bytes `from` to the end of the kernel copy are all zero.
[[nodiscard]] bool bpf_attr_zero_from(const ::bpf_attr* attr, unsigned from);

// Gives the object an id in `ids`; stores it through `id` when positive.
[[nodiscard]] int bpf_id_alloc(idr* ids, spinlock* lock, void* object, u32* id);

// The user address of a 64-bit address field (its low word on this 32-bit system).
inline void __user* bpf_user_ptr(u64 field) { return reinterpret_cast<void __user*>(uintptr_t(field)); }

// Map commands (kernel copy, and the user record where results go).
[[nodiscard]] long bpf_map_create_cmd(const ::bpf_attr* attr);
[[nodiscard]] long bpf_map_lookup_cmd(const ::bpf_attr* attr);
[[nodiscard]] long bpf_map_update_cmd(const ::bpf_attr* attr);
[[nodiscard]] long bpf_map_delete_cmd(const ::bpf_attr* attr);
[[nodiscard]] long bpf_map_next_key_cmd(const ::bpf_attr* attr);
[[nodiscard]] long bpf_map_lookup_delete_cmd(const ::bpf_attr* attr);
[[nodiscard]] long bpf_map_freeze_cmd(const ::bpf_attr* attr);
// Map information (command 15) into the caller's record.
[[nodiscard]] int bpf_map_info_fill(bpf_map* map, const ::bpf_attr* attr, ::bpf_attr __user* uattr);
// The map of an id with a reference and a user reference, under the map-id lock.
[[nodiscard]] bpf_map* bpf_map_get_by_id(u32 id);

// Program commands (kernel/bpf/prog_load.cpp): load (5) gives a descriptor, test run (10)
// 0; both take the kernel copy and the caller's record.
[[nodiscard]] long bpf_prog_load_cmd(const ::bpf_attr* attr, ::bpf_attr __user* uattr);
[[nodiscard]] long bpf_prog_test_run_cmd(const ::bpf_attr* attr, ::bpf_attr __user* uattr);
// Program information (command 15) into the caller's record.
[[nodiscard]] int bpf_prog_info_fill(bpf_prog* prog, const ::bpf_attr* attr, ::bpf_attr __user* uattr);
// The fdinfo text of a "bpf-prog" descriptor.
void bpf_prog_fdinfo_text(seq_file* m, filp* prog_file);

}  // namespace varnu
