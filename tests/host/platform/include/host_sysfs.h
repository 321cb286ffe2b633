// The sysfs tree as host tests see it: bring-up once per test binary (what the mount-table
// start-up does at boot, before any object is added) and inspection calls that walk the real
// kernfs tree and call an attribute's show and store as a reader or writer would.
#pragma once

#include <host_alloc.h>

#include <varnu/kernfs.h>
#include <varnu/kobject.h>
#include <varnu/sysfs.h>

namespace varnu {

// kernfs's caches and the sysfs hierarchy, once; later calls do nothing.
void host_sysfs_setup();

// What host::alloc_live counts beside the radix trees' nodes: the trees and IDRs a case's
// devices and files number themselves in grow with how many cases ran before, not with what
// a case leaks.
// (Binaries over the allocator stand-in only.)
extern kmem_cache* radix_tree_node_cachep;
inline long host_sysfs_alloc_live()
{
    return host::alloc_live - host::cache_objects_live(radix_tree_node_cachep);
}

// The top directory of sysfs.
kernfs_node* sysfs_root();
// A node by '/'-separated path from `from` (the top when null), or null. A namespace-enabled
// directory's children are matched by name whatever their tag. No reference is taken: the
// node stays while it is in the tree.
kernfs_node* sysfs_lookup(kernfs_node* from, const char* path);
// Reads or writes an attribute file through its object's sysfs operations: -EINVAL for a
// node that is not an attribute file, -EACCES when its mode forbids the access, -EIO when the
// object's type has no such operation.
ssize_t sysfs_read(kernfs_node* file, char* buf /* PAGE_SIZE_SYSFS bytes, page-aligned or not */);
ssize_t sysfs_write(kernfs_node* file, const char* buf, size_t count);
// The object a link points at (null for anything but a link to a kobject's directory).
kobject* sysfs_link_target(const kernfs_node* link);
// The object of a directory, or of the directory a file sits in.
kobject* sysfs_node_kobj(const kernfs_node* kn);
// The binary attribute of a binary file (null for other nodes).
sysfs_bin_attr* sysfs_node_bin(const kernfs_node* kn);

}  // namespace varnu
