// kernfs's private records and the calls its files share. The public interface is
// include/varnu/kernfs.h.
#pragma once

#include <varnu/kernfs.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/spinlock.h>

namespace varnu {

struct delayed_release;
struct dentry_operations;
struct kmem_cache;
struct file_operations;
struct inode_operations;
struct super_operations;
struct xattr_handler;

// One per superblock of a kernfs-based file system.
struct kernfs_sb_info {
    superblock* sb;
    kernfs_root* root;
    const void* ns;
    list_head node;           // in kernfs_root::supers (kernfs_mutex)
};

extern struct mutex kernfs_mutex;
extern kmem_cache* kernfs_node_cache;
extern kmem_cache* kernfs_iattrs_cache;
extern spinlock kernfs_rename_lock;

// Node tree (dir.cpp). kernfs_alloc_child: none without memory, -EINVAL under a non-directory.
kernfs_node* kernfs_alloc_child(kernfs_node* parent, const char* name, umode_t mode, kuid_t uid,
                                kgid_t gid, u16 flags);
[[nodiscard]] int kernfs_link_new_node(kernfs_node* kn);
kernfs_node* kernfs_lookup_child(kernfs_node* parent, const char* name, const void* ns);
u32 kernfs_hash_name(const char* name, const void* ns);
// Children in tree order (kernfs_mutex held).
kernfs_node* kernfs_next_sibling(kernfs_node* kn);
kernfs_node* kernfs_first_child(kernfs_node* parent);

// Open files (file.cpp).
extern const file_operations kernfs_file_fops;
void kernfs_revoke_open_files(kernfs_node* kn);

// Inodes (inode.cpp).
kernfs_iattrs* kernfs_node_attrs(kernfs_node* kn, bool alloc);
[[nodiscard]] int kernfs_set_node_attr_locked(kernfs_node* kn, const iattr* attr);
void kernfs_free_iattrs(kernfs_iattrs* attrs);
void kernfs_evict(inode* inode);
int kernfs_inode_permission(inode* inode, int mask);
extern const inode_operations kernfs_file_iops;
extern const inode_operations kernfs_dir_iops;
extern const inode_operations kernfs_link_iops;
extern const xattr_handler* const kernfs_xattr_handlers[];

// Directories and mounts (dir.cpp, mount.cpp).
extern const file_operations kernfs_dir_fops;
int kernfs_dir_mkdir(inode* dir, dentry* d, u16 mode);
int kernfs_dir_rmdir(inode* dir, dentry* d);
int kernfs_dir_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry,
                      unsigned flags);
dentry* kernfs_dir_lookup(inode* dir, dentry* d, unsigned flags);
extern const dentry_operations kernfs_dops;
extern const super_operations kernfs_sops;

// Link resolution (symlink.cpp).
int kernfs_link_target_path(kernfs_node* parent, kernfs_node* target, char* path);
const char* kernfs_link_get_link(dentry* d, inode* inode, delayed_release* done);

}  // namespace varnu
