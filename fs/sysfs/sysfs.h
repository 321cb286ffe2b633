// sysfs's private calls shared by its files (file.cpp, dir.cpp, group.cpp, symlink.cpp,
// mount.cpp). The public interface is include/varnu/sysfs.h.
#pragma once

#include <varnu/kernfs.h>
#include <varnu/sysfs.h>
#include <varnu/uidgid.h>

namespace varnu {

struct fs_type;
extern fs_type sysfs_fs_type;

// Prints "sysfs: cannot create duplicate filename '<parent path>/<name>'" and a stack dump.
void sysfs_report_duplicate(kernfs_node* parent, const char* name);

// Adds one attribute (plain, or the embedded attribute of a binary one) as a file of parent,
// whose private data is the kobject; the file's operations follow what the kobject's type
// (plain) or the attribute (binary) provides.
[[nodiscard]] int sysfs_add_attr_file(kernfs_node* parent, const sysfs_attr* attr, bool is_bin,
                                      umode_t mode, kuid_t uid, kgid_t gid, const void* ns);

// Whether a file node is a binary attribute's (its private data is then the attribute
// embedded in a sysfs_bin_attr).
[[nodiscard]] bool sysfs_file_is_bin(const kernfs_node* kn);

// A link named `name` in parent to the target's directory, with the duplicate report.
[[nodiscard]] int sysfs_link_in_node(kernfs_node* parent, kobject* target, const char* name);

}  // namespace varnu
