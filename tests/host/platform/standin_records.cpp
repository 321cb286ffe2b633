// Host stand-ins for what the dentry, mount and name code calls of its peers before their
// code is merged: each definition names the helper that owns it. Nothing here does more than
// the least a test of the callers needs; the whole file goes at the final merge.
#include <varnu/atomic.h>
#include <varnu/errno.h>
#include <varnu/fs_context.h>
#include <varnu/inode.h>
#include <varnu/list_lru.h>
#include <varnu/posix_acl.h>
#include <varnu/slab.h>
#include <varnu/super.h>

namespace varnu {

// ---- inodes: list_lru ---------------------------------------------------------------------

int __list_lru_init(list_lru* lru, bool memcg_aware, void* key, shrinker* s)
{
    lru->node = static_cast<list_lru_node*>(kzalloc(sizeof(list_lru_node), GFP_KERNEL));
    if (!lru->node)
        return -ENOMEM;
    list_init(&lru->node->lru.list);
    lru->shrinker_id = -1;
    lru->memcg_aware = memcg_aware;
    return 0;
}

void list_lru_destroy(list_lru* lru)
{
    kfree(lru->node);
    lru->node = nullptr;
}

bool list_lru_add(list_lru* lru, list_head* item)
{
    if (!list_empty(item))
        return false;
    list_push_back(item, &lru->node->lru.list);
    lru->node->lru.nr_items++;
    lru->node->nr_items++;
    return true;
}

bool list_lru_del(list_lru* lru, list_head* item)
{
    if (list_empty(item))
        return false;
    list_unlink_init(item);
    lru->node->lru.nr_items--;
    lru->node->nr_items--;
    return true;
}

void list_lru_isolate(list_lru_one* list, list_head* item)
{
    list_unlink_init(item);
    list->nr_items--;
}

void list_lru_isolate_move(list_lru_one* list, list_head* item, list_head* head)
{
    list_move_front(item, head);
    list->nr_items--;
}

unsigned long list_lru_count_node(list_lru* lru, int nid)
{
    return static_cast<unsigned long>(lru->node->nr_items);
}

unsigned long list_lru_walk_one(list_lru* lru, int nid, mem_cgroup* memcg,
                                list_lru_walk_cb isolate, void* cb_arg,
                                unsigned long* nr_to_walk)
{
    list_lru_node* n = lru->node;
    unsigned long isolated = 0;
    list_head* item = n->lru.list.next;
    while (item != &n->lru.list && *nr_to_walk > 0) {
        list_head* next = item->next;
        --*nr_to_walk;
        long before = n->lru.nr_items;
        switch (isolate(item, &n->lru, &n->lock, cb_arg)) {
        case LRU_REMOVED:
        case LRU_REMOVED_RETRY:
            isolated++;
            n->nr_items -= before - n->lru.nr_items;
            break;
        case LRU_ROTATE:
            list_move_back(item, &n->lru.list);
            break;
        default:
            break;
        }
        item = next;
    }
    return isolated;
}

unsigned long list_lru_walk_node(list_lru* lru, int nid, list_lru_walk_cb isolate, void* cb_arg,
                                 unsigned long* nr_to_walk)
{
    return list_lru_walk_one(lru, nid, nullptr, isolate, cb_arg, nr_to_walk);
}

// ---- inodes: references and link counts -----------------------------------------------------

void iput(inode* inode)
{
    if (inode)
        atomic_dec(&inode->i_count);
}

void drop_nlink(inode* inode)
{
    inode->i_nlink--;
}

// ---- super: write levels, active references, trees --------------------------------------------

int __sb_start_write(superblock* sb, int level, bool wait)
{
    return 1;
}

void __sb_end_write(superblock* sb, int level) {}

void deactivate_super(superblock* sb)
{
    atomic_dec(&sb->s_active);
}

int vfs_get_tree(fs_context* fc)
{
    if (fc->root)
        return -EBUSY;
    return fc->ops->build_tree(fc);
}

// ---- xattr: ACLs ----------------------------------------------------------------------------

posix_acl* get_acl(inode* inode, int type)
{
    return nullptr;
}

posix_acl* get_cached_acl_rcu(inode* inode, int type)
{
    return nullptr;
}

int posix_acl_permission(inode* inode, const posix_acl* acl, int want)
{
    return -EAGAIN;
}

void posix_acl_release(posix_acl* acl) {}

}  // namespace varnu
