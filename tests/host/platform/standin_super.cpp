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

int __list_lru_init(list_lru* lru, bool memcg_aware, void* key, shrinker* s)
{
    lru->node = static_cast<list_lru_node*>(kzalloc(sizeof(list_lru_node), GFP_KERNEL));
    if (!lru->node)
        return -ENOMEM;
    list_init(&lru->node->lru.list);
    lru->memcg_aware = memcg_aware;
    lru->shrinker_id = -1;
    return 0;
}

void list_lru_destroy(list_lru* lru)
{
    kfree(lru->node);
    lru->node = nullptr;
}

unsigned long list_lru_count_one(list_lru* lru, int nid, mem_cgroup* memcg)
{
    return lru->node ? static_cast<unsigned long>(lru->node->nr_items) : 0;
}

int prealloc_shrinker(shrinker* s)
{
    s->nr_deferred = static_cast<atomic_long_t*>(kzalloc(sizeof(atomic_long_t), GFP_KERNEL));
    return s->nr_deferred ? 0 : -ENOMEM;
}

void register_shrinker_prepared(shrinker* s) {}

void free_prealloced_shrinker(shrinker* s)
{
    kfree(s->nr_deferred);
    s->nr_deferred = nullptr;
}

void unregister_shrinker(shrinker* s)
{
    free_prealloced_shrinker(s);
}

void drop_slab() {}

// ---- inodes: the inode cache ----

void inode_init_early() {}
void inode_cache_init() {}

inode* new_inode(superblock* sb)
{
    auto* in = static_cast<inode*>(kzalloc(sizeof(inode), GFP_KERNEL));
    if (!in)
        return nullptr;
    in->i_sb = sb;
    atomic_set(&in->i_count, 1);
    in->i_mapping = &in->i_data;
    list_push_back(&in->i_sb_list, &sb->s_inodes);
    return in;
}

void inode_get_ref(inode* in)
{
    atomic_inc(&in->i_count);
}

void iput(inode* in)
{
    if (in && atomic_dec_and_test(&in->i_count)) {
        list_unlink(&in->i_sb_list);
        kfree(in);
    }
}

void evict_inodes(superblock* sb) {}

long prune_super_inodes(superblock* sb, shrink_control* sc)
{
    return 0;
}

// ---- records: dentries ----

void dentry_hash_tables_init() {}
void dentry_caches_init() {}

dentry* d_make_root(inode* root_inode)
{
    if (!root_inode)
        return nullptr;
    auto* d = static_cast<dentry*>(kzalloc(sizeof(dentry), GFP_KERNEL));
    if (!d) {
        iput(root_inode);
        return nullptr;
    }
    d->d_parent = d;
    d->d_inode = root_inode;
    d->d_sb = root_inode->i_sb;
    d->d_count = 1;
    return d;
}

dentry* dget(dentry* d)
{
    if (d)
        d->d_count++;
    return d;
}

void dput(dentry* d)
{
    if (d && --d->d_count == 0) {
        iput(d->d_inode);
        kfree(d);
    }
}

void shrink_dentries_for_umount(superblock* sb)
{
    dentry* root = sb->s_root;
    sb->s_root = nullptr;
    dput(root);
}

void shrink_dcache_sb(superblock* sb) {}
void d_genocide(dentry* root) {}

long prune_super_dentries(superblock* sb, shrink_control* sc)
{
    return 0;
}

// ---- records: mounts ----

void mnt_init() {}

int prepare_super_readonly_remount(superblock* sb)
{
    return 0;
}

// ---- files: the file table ----

files_stat_record files_stat = {0, 0, 8192};
void files_init() {}

// ---- libfs: character devices ----

void chrdev_init() {}

}  // namespace varnu
