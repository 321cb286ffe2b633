// The "bpf" file system (kernel/bpf/inode.cpp): names for programs and maps that outlive
// their descriptors. A pinned entry's inode holds one reference on its object (for a map, one
// that also counts as a user reference); unlinking the entry drops it.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct bpf_prog;
struct fs_type;

// What an inode of the file system pins (told by its inode operations, not stored).
enum bpf_fs_obj_kind : u8 {
    BPF_FS_OBJ_NONE = 0,
    BPF_FS_OBJ_PROG = 1,
    BPF_FS_OBJ_MAP = 2,
};

constexpr u32 BPF_FS_MAGIC = 0xcafe4a11;

// The object-pin command: names the map or program of `ufd` at `pathname` (relative to the
// current directory), which must lie in a directory of a "bpf" mount (else -EPERM).
[[nodiscard]] int bpf_fs_obj_pin(u32 ufd, const char __user* pathname);
// The object-get command: a new descriptor for the object pinned at `pathname`; `flags` are
// the command's file flags (0x8 read only, 0x10 write only, both -EINVAL).
[[nodiscard]] int bpf_fs_obj_get(const char __user* pathname, u32 flags);
// The program pinned at a kernel path, with a new reference, or an error pointer: -EINVAL for
// a map, a program of another type or one bound to a device, -EACCES for anything else.
[[nodiscard]] bpf_prog* bpf_prog_get_type_path(const char* name, u32 type);

extern fs_type bpf_fs_type;

}  // namespace varnu
