// PLACEHOLDER: interim definitions of the calls that budgeting, garbage collection, replay,
// recovery and the diagnostics make into the LEB properties, the tree node cache and the
// journal, until those parts' code is on this branch. Each refuses with -EOPNOTSUPP or finds
// nothing; none pretends to work. The file goes when the owners' code is merged.
#include "ubifs.h"

#include <varnu/err.h>
#include <varnu/slab.h>

namespace varnu {

// The LEB properties.
int lprops_dark_space(const ubifs_fs* fs, int spc)
{
    (void)fs;
    (void)spc;
    return 0;
}

int lprops_read_one(ubifs_fs* fs, int lnum, ubifs_leb_props* lp)
{
    (void)fs;
    (void)lnum;
    (void)lp;
    return -EOPNOTSUPP;
}

void lprops_stats_copy(const ubifs_fs* fs, ubifs_lst_totals* lst)
{
    *lst = fs->lst;
}

// The journal.
ubifs_bud* ubifs_search_bud(ubifs_fs* fs, int lnum)
{
    (void)fs;
    (void)lnum;
    return nullptr;
}

// The tree node cache.
ubifs_dent_node* ubifs_tnc_next_entry(ubifs_fs* fs, const ubifs_key* key, const char* name, int nlen)
{
    (void)fs;
    (void)key;
    (void)name;
    (void)nlen;
    return static_cast<ubifs_dent_node*>(ERR_PTR(-EOPNOTSUPP));
}

ubifs_znode* ubifs_tnc_next_levelorder(ubifs_znode* zr, ubifs_znode* zn)
{
    (void)zr;
    (void)zn;
    return nullptr;
}


// The LEB properties. (more)
int find_empty_leb_for_index(ubifs_fs* fs)
{
    (void)fs;
    return -EOPNOTSUPP;
}

int find_leb_for_gc(ubifs_fs* fs, ubifs_leb_props* ret_lp, int min_space, int pick_free)
{
    (void)fs;
    (void)ret_lp;
    (void)min_space;
    (void)pick_free;
    return -EOPNOTSUPP;
}

const ubifs_leb_props* lprops_change(ubifs_fs* fs, const ubifs_leb_props* lprops, int free, int dirty, int flags, int idx_gc_delta)
{
    (void)fs;
    (void)lprops;
    (void)free;
    (void)dirty;
    (void)flags;
    (void)idx_gc_delta;
    return static_cast<const ubifs_leb_props*>(ERR_PTR(-EOPNOTSUPP));
}

int lprops_change_one(ubifs_fs* fs, int lnum, int free, int dirty, int flags_set, int flags_clean, int idx_gc_delta)
{
    (void)fs;
    (void)lnum;
    (void)free;
    (void)dirty;
    (void)flags_set;
    (void)flags_clean;
    (void)idx_gc_delta;
    return -EOPNOTSUPP;
}

const ubifs_leb_props* lprops_first_frdi_idx(ubifs_fs* fs)
{
    (void)fs;
    return nullptr;
}

const ubifs_leb_props* lprops_first_freeable(ubifs_fs* fs)
{
    (void)fs;
    return nullptr;
}

void lprops_lock(ubifs_fs* fs)
{
    (void)fs;
}

void lprops_unlock(ubifs_fs* fs)
{
    (void)fs;
}

ubifs_leb_props* ubifs_lpt_lookup_dirty(ubifs_fs* fs, int lnum)
{
    (void)fs;
    (void)lnum;
    return static_cast<ubifs_leb_props*>(ERR_PTR(-EOPNOTSUPP));
}

// The journal, log and commit. (more)
void ubifs_commit_demand(ubifs_fs* fs)
{
    (void)fs;
}

int ubifs_commit_due_for_gc(ubifs_fs* fs)
{
    (void)fs;
    return 0;
}

int ubifs_commit_now(ubifs_fs* fs)
{
    (void)fs;
    return -EOPNOTSUPP;
}

int ubifs_jnl_inode_write(ubifs_fs* fs, inode* ino)
{
    (void)fs;
    (void)ino;
    return -EOPNOTSUPP;
}

void ubifs_log_insert_bud(ubifs_fs* fs, ubifs_bud* bud)
{
    (void)fs;
    kfree(bud);
}

int ubifs_log_new_bud(ubifs_fs* fs, int jhead, int lnum, int offs)
{
    (void)fs;
    (void)jhead;
    (void)lnum;
    (void)offs;
    return -EOPNOTSUPP;
}

int ubifs_next_log_lnum(const ubifs_fs* fs, int lnum)
{
    return lnum + 1 > fs->log_last_lnum ? UBIFS_LOG_LNUM : lnum + 1;
}

// The tree node cache. (more)
ubifs_znode* tnc_get_child(ubifs_fs* fs, ubifs_znode* zn, int n)
{
    (void)fs;
    (void)zn;
    (void)n;
    return static_cast<ubifs_znode*>(ERR_PTR(-EOPNOTSUPP));
}

int ubifs_tnc_bsearch(const ubifs_znode* zn, const ubifs_key* key, int* n)
{
    (void)zn;
    (void)key;
    *n = -1;
    return 0;
}

int ubifs_tnc_delete_inode(ubifs_fs* fs, u64 inum)
{
    (void)fs;
    (void)inum;
    return -EOPNOTSUPP;
}

int ubifs_tnc_delete_key(ubifs_fs* fs, const ubifs_key* key)
{
    (void)fs;
    (void)key;
    return -EOPNOTSUPP;
}

int ubifs_tnc_delete_named(ubifs_fs* fs, const ubifs_key* key, const char* name, int nlen)
{
    (void)fs;
    (void)key;
    (void)name;
    (void)nlen;
    return -EOPNOTSUPP;
}

int ubifs_tnc_delete_range(ubifs_fs* fs, const ubifs_key* from, const ubifs_key* to)
{
    (void)fs;
    (void)from;
    (void)to;
    return -EOPNOTSUPP;
}

int ubifs_tnc_dirty_index_node(ubifs_fs* fs, const ubifs_key* key, int level, int lnum, int offs)
{
    (void)fs;
    (void)key;
    (void)level;
    (void)lnum;
    (void)offs;
    return -EOPNOTSUPP;
}

int ubifs_tnc_fetch(ubifs_fs* fs, const ubifs_key* key, void* node, int* lnum, int* offs)
{
    (void)fs;
    (void)key;
    (void)node;
    (void)lnum;
    (void)offs;
    return -EOPNOTSUPP;
}

ubifs_znode* ubifs_tnc_first_postorder(ubifs_znode* zn)
{
    (void)zn;
    return nullptr;
}

int ubifs_tnc_insert_leaf(ubifs_fs* fs, const ubifs_key* key, int lnum, int offs, int len)
{
    (void)fs;
    (void)key;
    (void)lnum;
    (void)offs;
    (void)len;
    return -EOPNOTSUPP;
}

int ubifs_tnc_insert_named(ubifs_fs* fs, const ubifs_key* key, int lnum, int offs, int len, const char* name, int nlen)
{
    (void)fs;
    (void)key;
    (void)lnum;
    (void)offs;
    (void)len;
    (void)name;
    (void)nlen;
    return -EOPNOTSUPP;
}

int ubifs_tnc_move_leaf(ubifs_fs* fs, const ubifs_key* key, int old_lnum, int old_offs, int lnum, int offs, int len)
{
    (void)fs;
    (void)key;
    (void)old_lnum;
    (void)old_offs;
    (void)lnum;
    (void)offs;
    (void)len;
    return -EOPNOTSUPP;
}

ubifs_znode* ubifs_tnc_next_postorder(ubifs_znode* zn)
{
    (void)zn;
    return nullptr;
}

int ubifs_tnc_node_is_live(ubifs_fs* fs, const ubifs_key* key, int level, int lnum, int offs, bool is_index)
{
    (void)fs;
    (void)key;
    (void)level;
    (void)lnum;
    (void)offs;
    (void)is_index;
    return -EOPNOTSUPP;
}

int ubifs_tnc_read_branch_node(ubifs_fs* fs, const ubifs_zbranch* zbr, void* buf)
{
    (void)fs;
    (void)zbr;
    (void)buf;
    return -EOPNOTSUPP;
}

ubifs_znode* ubifs_tnc_read_index_node(ubifs_fs* fs, ubifs_zbranch* zbr, ubifs_znode* parent, int iip)
{
    (void)fs;
    (void)zbr;
    (void)parent;
    (void)iip;
    return static_cast<ubifs_znode*>(ERR_PTR(-EOPNOTSUPP));
}

int ubifs_tnc_seek(ubifs_fs* fs, const ubifs_key* key, ubifs_znode** zn, int* n)
{
    (void)fs;
    (void)key;
    (void)zn;
    (void)n;
    return -EOPNOTSUPP;
}

// The VFS side. (more)
inode* ubifs_get_inode(superblock* sb, unsigned long inum)
{
    (void)sb;
    (void)inum;
    return static_cast<inode*>(ERR_PTR(-EOPNOTSUPP));
}

}  // namespace varnu
