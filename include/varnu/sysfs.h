// sysfs: kernel objects published as directories of one kernfs hierarchy, their attributes as
// files, links between objects, attribute groups and the "sysfs" file system.
//
// A sysfs file is a kernfs file node whose private data is its attribute; its parent
// directory's private data is the kobject. The kobject's sd field is its directory. Callers
// define the attribute records (usually static) and keep them alive while the files exist.
//
// Compatibility: the device model's older record names (attribute, bin_attribute,
// attribute_group) stay as aliases of sysfs's records, so its callers need not change at once.
#pragma once

#include <stdarg.h>

#include <varnu/compiler.h>
#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

struct filp;
struct kobject;
struct kernfs_root;
struct kernfs_node;
struct kuid_t;
struct kgid_t;
struct vm_area_struct;

using umode_t = unsigned short;

constexpr unsigned PAGE_SIZE_SYSFS = 4096;  // an attribute read fills at most one page
constexpr umode_t SYSFS_PREALLOC = 0x1000;  // the attribute's file gets a preallocated buffer
constexpr u32 SYSFS_MAGIC = 0x62656572;
// The modes a group attribute may carry: the preallocation bit and rw-rw-r--.
constexpr umode_t SYSFS_GROUP_MODE_MASK = 0x11B4;

struct sysfs_attr {
    const char* name;
    umode_t mode;  // permission bits; SYSFS_PREALLOC asks for a preallocated buffer
};

struct sysfs_bin_attr {
    sysfs_attr attribute;
    size_t size;  // the file size; 0 means unbounded
    void* private_;
    ssize_t (*read)(filp* file, kobject* kobj, sysfs_bin_attr* attr, char* buf, s64 pos,
                    size_t count);
    ssize_t (*write)(filp* file, kobject* kobj, sysfs_bin_attr* attr, char* buf, s64 pos,
                     size_t count);
    int (*mmap)(filp* file, kobject* kobj, sysfs_bin_attr* attr, vm_area_struct* vma);
};

// The second slot of an object type (ktype): how its attribute files read and write.
struct sysfs_ops {
    ssize_t (*show)(kobject* kobj, sysfs_attr* attr, char* buf);
    ssize_t (*store)(kobject* kobj, sysfs_attr* attr, const char* buf, size_t count);
};

struct sysfs_attr_group {
    const char* name;  // a subdirectory for the group's files, or null for none
    // 0 hides the attribute, otherwise the mode to use; index counts hidden ones too.
    umode_t (*visible_mode)(kobject* kobj, sysfs_attr* attr, int index);
    umode_t (*bin_visible_mode)(kobject* kobj, sysfs_bin_attr* attr, int index);
    sysfs_attr** attrs;               // null-terminated, may be null
    sysfs_bin_attr** bin_attr_list;   // null-terminated, may be null
};

using attribute = sysfs_attr;
using bin_attribute = sysfs_bin_attr;
using attribute_group = sysfs_attr_group;

// The hierarchy and its root node (the parent of objects without parent).
extern kernfs_root* sysfs_hierarchy;
extern kernfs_node* sysfs_top_node;

// Start-up, called once by the mount-table start-up right after the kernfs caches exist.
[[nodiscard]] int sysfs_setup();

// ---- directories of objects (called by the kobject code) ----
[[nodiscard]] int sysfs_add_kobject_dir(kobject* kobj, const void* ns);
void sysfs_remove_kobject_dir(kobject* kobj);
[[nodiscard]] int sysfs_rename_kobject_dir(kobject* kobj, const char* new_name, const void* new_ns);
[[nodiscard]] int sysfs_move_kobject_dir(kobject* kobj, kobject* new_parent, const void* new_ns);
// Permanently empty directories that file systems are mounted on.
[[nodiscard]] int sysfs_create_mount_point(kobject* parent, const char* name);
void sysfs_remove_mount_point(kobject* parent, const char* name);

// ---- attribute files ----
[[nodiscard]] int sysfs_create_file_ns(kobject* kobj, const sysfs_attr* attr, const void* ns);
[[nodiscard]] inline int sysfs_create_file(kobject* kobj, const sysfs_attr* attr)
{
    return sysfs_create_file_ns(kobj, attr, nullptr);
}
// On error every listed attribute up to and including the failed one is removed, last first.
[[nodiscard]] int sysfs_create_files(kobject* kobj, const sysfs_attr* const* list);
// group null: the kobject's own directory; -ENOENT when the group directory is missing.
[[nodiscard]] int sysfs_add_file_to_group(kobject* kobj, const sysfs_attr* attr, const char* group);
[[nodiscard]] int sysfs_create_bin_file(kobject* kobj, const sysfs_bin_attr* attr);
void sysfs_remove_file_ns(kobject* kobj, const sysfs_attr* attr, const void* ns);
inline void sysfs_remove_file(kobject* kobj, const sysfs_attr* attr)
{
    sysfs_remove_file_ns(kobj, attr, nullptr);
}
void sysfs_remove_files(kobject* kobj, const sysfs_attr* const* list);
void sysfs_remove_file_from_group(kobject* kobj, const sysfs_attr* attr, const char* group);
void sysfs_remove_bin_file(kobject* kobj, const sysfs_bin_attr* attr);
// Removal from within the file's own store: true for the one caller that removed it.
bool sysfs_remove_own_file(kobject* kobj, const sysfs_attr* attr);
// Replaces the permission bits: 0, -ENOENT or -ENOMEM.
[[nodiscard]] int sysfs_chmod_file(kobject* kobj, const sysfs_attr* attr, umode_t mode);
// A store about to remove its own object gives up its active reference first, so that the
// removal does not wait for the store itself; the node (or null) goes to the unbreak call.
kernfs_node* sysfs_break_active_protection(kobject* kobj, const sysfs_attr* attr);
void sysfs_unbreak_active_protection(kernfs_node* kn);
// Signals a change of the named file (dir and attr may be null) to its pollers.
void sysfs_notify(kobject* kobj, const char* dir, const char* attr);

// Formatting into a show function's page buffer: characters written (at most 4095), or 0
// with a warning for a buffer that is not a page or an offset outside the page.
int sysfs_emit(char* buf, const char* fmt, ...) __printf(2, 3);
int sysfs_emit_at(char* buf, int at, const char* fmt, ...) __printf(3, 4);

// ---- links ----
// kobj null: the link goes into the top directory.
[[nodiscard]] int sysfs_create_link(kobject* kobj, kobject* target, const char* name);
[[nodiscard]] int sysfs_create_link_nowarn(kobject* kobj, kobject* target, const char* name);
void sysfs_remove_link(kobject* kobj, const char* name);
void sysfs_delete_link_ns(kobject* kobj, kobject* target, const char* name);
[[nodiscard]] int sysfs_rename_link_ns(kobject* kobj, kobject* target, const char* old_name,
                                       const char* new_name, const void* new_ns);
[[nodiscard]] int __compat_only_sysfs_link_entry_to_kobj(kobject* kobj, kobject* target,
                                                         const char* name);

// ---- groups ----
[[nodiscard]] int sysfs_create_group(kobject* kobj, const sysfs_attr_group* grp);
[[nodiscard]] int sysfs_update_group(kobject* kobj, const sysfs_attr_group* grp);
[[nodiscard]] int sysfs_create_groups(kobject* kobj, const sysfs_attr_group* const* groups);
[[nodiscard]] int sysfs_update_groups(kobject* kobj, const sysfs_attr_group* const* groups);
void sysfs_remove_group(kobject* kobj, const sysfs_attr_group* grp);
void sysfs_remove_groups(kobject* kobj, const sysfs_attr_group* const* groups);
[[nodiscard]] int sysfs_merge_group(kobject* kobj, const sysfs_attr_group* grp);
void sysfs_unmerge_group(kobject* kobj, const sysfs_attr_group* grp);
[[nodiscard]] int sysfs_add_link_to_group(kobject* kobj, const char* group, kobject* target,
                                          const char* link);
void sysfs_remove_link_from_group(kobject* kobj, const char* group, const char* link);

// ---- until kernfs.h: the stand-in's node and its inspection calls ----
// (fs/sysfs/sysfs_placeholder.cpp; goes with the stand-in when sysfs runs on kernfs)
enum kernfs_node_type : u8 { KERNFS_DIR = 1, KERNFS_FILE = 2, KERNFS_LINK = 4 };

struct kernfs_node {
    const char* name;  // owned copy
    kernfs_node* parent;
    list_head children;
    list_head sibling;
    kernfs_node_type type;
    bool namespaced;     // children are told apart by their tag
    const void* ns;      // the tag this node was created with
    int count;           // references: the creator's plus kernfs_get's
    kobject* kobj;       // a directory's object, a file's owner
    sysfs_attr* attr;     // a file's attribute
    sysfs_bin_attr* bin;  // a binary file's attribute
    kobject* target;     // a link's target object
};
void sysfs_enable_ns(kernfs_node* kn);
kernfs_node* kernfs_get(kernfs_node* kn);
void kernfs_put(kernfs_node* kn);
kernfs_node* sysfs_root();
kernfs_node* sysfs_lookup(kernfs_node* from, const char* path);
ssize_t sysfs_read(kernfs_node* file, char* buf /* PAGE_SIZE_SYSFS bytes */);
ssize_t sysfs_write(kernfs_node* file, const char* buf, size_t count);

}  // namespace varnu
