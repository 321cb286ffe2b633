// debugfs: an in-memory file system on which kernel code publishes debugging files.
//
// One superblock, kept alive by an internal mount that every entry pins. Each file keeps its
// owner's file_operations but is opened through a proxy that guards the owner's calls against
// removal: debugfs_remove waits until no call is inside them. Files made with
// debugfs_create_file_unsafe are not proxied past open; their owners bracket their own
// operations with debugfs_file_get/debugfs_file_put (the value files below do).
//
// Every creation call returns the new dentry or an error pointer (-ENOENT before start-up or
// for an error-pointer parent, -EEXIST for a name in use, -ENOMEM); callers may ignore it.
#pragma once

#include <varnu/atomic.h>
#include <varnu/completion.h>
#include <varnu/types.h>

namespace varnu {

struct dentry;
struct device;
struct file_operations;
struct filp;
struct inode;
struct seq_file;
struct mount_public;

using umode_t = unsigned short;

constexpr u32 DEBUGFS_MAGIC = 0x64626720;
constexpr u16 DEBUGFS_DEFAULT_MODE = 0700;

// The superblock's private record: the root directory's owner, group and mode.
struct debugfs_options {
    u32 uid;
    u32 gid;
    u16 mode;
};

// What a regular file's dentry points to from its first guarded access on.
struct debugfs_guard {
    const file_operations* real_fops;
    atomic_t active_users;  // saturating; 1 at creation: the creation's own reference
    varnu::completion drained;
    // The full proxy's table for this file, made at its first open and freed with the guard:
    // the file layer still reads a file's table after its release returns, so a table freed
    // in the release would be read after the free.
    file_operations* proxy_fops;
};

// Callers' records (they must outlive the file).
struct debugfs_blob {
    void* data;
    u32 size;
};

struct debugfs_reg_desc {
    const char* name;
    u32 offset;  // from the register block's base
};

struct debugfs_reg_set {
    const debugfs_reg_desc* registers;
    s32 count;
    void* base;  // memory-mapped (I/O)
};

// Allocated by debugfs_create_u32_array.
struct debugfs_u32_array {
    u32* array;
    u32 elements;
};

// Allocated device-managed by debugfs_create_devm_seqfile.
struct debugfs_devm_record {
    int (*show)(seq_file* m, void* data);
    device* dev;
};

using debugfs_automount_t = mount_public* (*)(dentry* d, void* data);

extern mount_public* debugfs_internal_mount;
extern int debugfs_pin_count;
extern bool debugfs_ready;

extern const file_operations debugfs_full_proxy_fops;
extern const file_operations debugfs_open_proxy_fops;
extern const file_operations debugfs_noop_fops;

// ---- the file system (fs/debugfs/inode.cpp) ----
[[nodiscard]] int debugfs_setup();
dentry* debugfs_create_file(const char* name, umode_t mode, dentry* parent, void* data,
                            const file_operations* fops);
dentry* debugfs_create_file_unsafe(const char* name, umode_t mode, dentry* parent, void* data,
                                   const file_operations* fops);
dentry* debugfs_create_file_size(const char* name, umode_t mode, dentry* parent, void* data,
                                 const file_operations* fops, s64 file_size);
dentry* debugfs_create_dir(const char* name, dentry* parent);
dentry* debugfs_create_automount(const char* name, dentry* parent, debugfs_automount_t f,
                                 void* data);
dentry* debugfs_create_symlink(const char* name, dentry* parent, const char* target);
// The dentry with a reference the caller drops (dput), or null.
[[nodiscard]] dentry* debugfs_lookup(const char* name, dentry* parent);
void debugfs_remove(dentry* d);
void debugfs_remove_recursive(dentry* d);
dentry* debugfs_rename(dentry* old_dir, dentry* old_dentry, dentry* new_dir, const char* new_name);
bool debugfs_initialized();

// ---- guarded access (fs/debugfs/file.cpp) ----
// 0, -EIO once the file is removed, or -ENOMEM.
[[nodiscard]] int debugfs_file_get(dentry* d);
void debugfs_file_put(dentry* d);
const file_operations* debugfs_real_fops(const filp* file);

// ---- value files ----
dentry* debugfs_create_u8(const char* name, umode_t mode, dentry* parent, u8* value);
dentry* debugfs_create_u16(const char* name, umode_t mode, dentry* parent, u16* value);
dentry* debugfs_create_u32(const char* name, umode_t mode, dentry* parent, u32* value);
dentry* debugfs_create_u64(const char* name, umode_t mode, dentry* parent, u64* value);
dentry* debugfs_create_ulong(const char* name, umode_t mode, dentry* parent, unsigned long* value);
dentry* debugfs_create_size_t(const char* name, umode_t mode, dentry* parent, size_t* value);
dentry* debugfs_create_x8(const char* name, umode_t mode, dentry* parent, u8* value);
dentry* debugfs_create_x16(const char* name, umode_t mode, dentry* parent, u16* value);
dentry* debugfs_create_x32(const char* name, umode_t mode, dentry* parent, u32* value);
dentry* debugfs_create_x64(const char* name, umode_t mode, dentry* parent, u64* value);
dentry* debugfs_create_atomic_t(const char* name, umode_t mode, dentry* parent, atomic_t* value);
dentry* debugfs_create_bool(const char* name, umode_t mode, dentry* parent, bool* value);
dentry* debugfs_create_blob(const char* name, umode_t mode, dentry* parent, debugfs_blob* blob);
// Nothing is created (and null returned) when the record cannot be allocated.
dentry* debugfs_create_u32_array(const char* name, umode_t mode, dentry* parent, u32* array,
                                 u32 elements);
dentry* debugfs_create_regset32(const char* name, umode_t mode, dentry* parent,
                                debugfs_reg_set* regset);
dentry* debugfs_create_devm_seqfile(device* dev, const char* name, dentry* parent,
                                    int (*show)(seq_file* m, void* data));
void debugfs_print_regs32(seq_file* m, const debugfs_reg_desc* regs, int count,
                          void* base, const char* prefix);

// For owners of their own attribute files (made with the file-system core's simple attribute
// open): the core's read and write, guarded against removal.
ssize_t debugfs_attr_read(filp* file, char __user* buf, size_t len, s64* ppos);
ssize_t debugfs_attr_write(filp* file, const char __user* buf, size_t len, s64* ppos);

}  // namespace varnu
