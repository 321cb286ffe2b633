// sysfs: the directories, attribute files and links through which kernel objects appear.
//
// PLACEHOLDER until the pseudo file systems (sysfs on kernfs) are built; their owner replaces
// fs/sysfs/sysfs_placeholder.cpp. The records and calls are the ones sysfs keeps. The
// stand-in keeps an in-memory tree of named nodes (directories, attribute files, links) so
// that the device model's rules can be checked: a duplicate name in one directory is -EEXIST,
// removals take the whole subtree, and an attribute file reads and writes through its
// object's sysfs operations. Nothing is mounted; the inspection calls at the end serve tests
// and diagnostics only.
#pragma once

#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

struct kobject;
struct kuid_t;
struct kgid_t;

using umode_t = unsigned short;

constexpr unsigned PAGE_SIZE_SYSFS = 4096;  // an attribute read fills at most one page

struct attribute {
    const char* name;
    umode_t mode;
};

struct bin_attribute {
    attribute attr;
    size_t size;
    void* private_;
    ssize_t (*read)(kobject* kobj, bin_attribute* attr, char* buf, long long off, size_t count);
    ssize_t (*write)(kobject* kobj, bin_attribute* attr, char* buf, long long off, size_t count);
};

struct attribute_group {
    const char* name;  // a subdirectory for the group's files, or null for none
    umode_t (*is_visible)(kobject* kobj, attribute* attr, int index);
    umode_t (*is_bin_visible)(kobject* kobj, bin_attribute* attr, int index);
    attribute** attrs;          // null-terminated
    bin_attribute** bin_attrs;  // null-terminated
};

struct sysfs_ops {
    ssize_t (*show)(kobject* kobj, attribute* attr, char* buf);
    ssize_t (*store)(kobject* kobj, attribute* attr, const char* buf, size_t count);
};

// The stand-in's own node record, apart from kernfs's (include/varnu/kernfs.h) so that both
// link into one kernel until sysfs moves onto kernfs.
namespace sysfs_standin {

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
    attribute* attr;     // a file's attribute
    bin_attribute* bin;  // a binary file's attribute
    kobject* target;     // a link's target object
};

}  // namespace sysfs_standin
using namespace sysfs_standin;

// Directories of objects.
[[nodiscard]] int sysfs_create_dir_ns(kobject* kobj, const void* ns);
void sysfs_remove_dir(kobject* kobj);
[[nodiscard]] int sysfs_rename_dir_ns(kobject* kobj, const char* new_name, const void* new_ns);
[[nodiscard]] int sysfs_move_dir_ns(kobject* kobj, kobject* new_parent, const void* new_ns);
void sysfs_enable_ns(kernfs_node* kn);
kernfs_node* kernfs_get(kernfs_node* kn);
void kernfs_put(kernfs_node* kn);

// Attribute files and groups.
[[nodiscard]] int sysfs_create_file_ns(kobject* kobj, const attribute* attr, const void* ns);
[[nodiscard]] inline int sysfs_create_file(kobject* kobj, const attribute* attr)
{
    return sysfs_create_file_ns(kobj, attr, nullptr);
}
void sysfs_remove_file_ns(kobject* kobj, const attribute* attr, const void* ns);
inline void sysfs_remove_file(kobject* kobj, const attribute* attr) { sysfs_remove_file_ns(kobj, attr, nullptr); }
// Removal from within the file's own store handler; true when it was there.
bool sysfs_remove_file_self(kobject* kobj, const attribute* attr);
[[nodiscard]] int sysfs_create_files(kobject* kobj, attribute* const* attrs);
void sysfs_remove_files(kobject* kobj, attribute* const* attrs);
[[nodiscard]] int sysfs_create_bin_file(kobject* kobj, const bin_attribute* attr);
void sysfs_remove_bin_file(kobject* kobj, const bin_attribute* attr);
[[nodiscard]] int sysfs_create_group(kobject* kobj, const attribute_group* grp);
void sysfs_remove_group(kobject* kobj, const attribute_group* grp);
[[nodiscard]] int sysfs_create_groups(kobject* kobj, const attribute_group* const* groups);
void sysfs_remove_groups(kobject* kobj, const attribute_group* const* groups);

// Links.
[[nodiscard]] int sysfs_create_link(kobject* kobj, kobject* target, const char* name);
[[nodiscard]] int sysfs_create_link_nowarn(kobject* kobj, kobject* target, const char* name);
void sysfs_remove_link(kobject* kobj, const char* name);

// Inspection of the stand-in's tree. Paths are relative to `from` (the root when null),
// '/'-separated; a namespaced directory's children are matched by name whatever their tag.
kernfs_node* sysfs_root();
kernfs_node* sysfs_lookup(kernfs_node* from, const char* path);
// Reads or writes an attribute file through its object's sysfs operations; -EINVAL for a
// node that is not an attribute file, -EACCES when its mode forbids the access.
ssize_t sysfs_read(kernfs_node* file, char* buf /* PAGE_SIZE_SYSFS bytes */);
ssize_t sysfs_write(kernfs_node* file, const char* buf, size_t count);

}  // namespace varnu
