// Host-only stand-ins for what the superblock code calls of its peers before their code is on
// this branch: enough to link and to give the superblock tests inodes and dentries that are
// counted and freed. Each definition names the helper that owns the real one; this file goes
// at the final merge.
#include <varnu/dcache.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/list.h>
#include <varnu/list_lru.h>
#include <varnu/mount.h>
#include <varnu/shrinker.h>
#include <varnu/slab.h>
#include <varnu/super.h>

namespace varnu {

// ---- inodes: shrinkers and list_lru ----

// ---- inodes: the inode cache ----

void inode_init_early() {}

// ---- records: dentries ----

void dentry_hash_tables_init() {}
void dentry_caches_init() {}

// ---- records: mounts ----

void mnt_init() {}


// ---- libfs: character devices ----

}  // namespace varnu
