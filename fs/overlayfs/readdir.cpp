// Reading overlay directories: a directory with one real directory behind it and no
// whiteouts is read straight from that one, its entries' numbers translated where stat
// reports others (xino, ".." under a merged parent, and the copied-up entries of an impure
// upper directory, kept in the impure cache); a merged directory is read through a cache of
// merged entries on the overlay inode. Both caches share the inode's slot (a directory uses
// one kind only) and are rebuilt whenever the directory version moved on.
// The same reading decides emptiness for rmdir and rename and cleans the work directory.
//
// Iteration runs under the directory inode's exclusive lock (the iterate slot, not the shared
// one), which also guards the caches; the whiteout test takes the real directory's lock.
#include "overlayfs.h"

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/fs.h>
#include <varnu/cred.h>
#include <varnu/dirops.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/libfs.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/printk.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/writeback.h>
#include <varnu/xattr.h>

namespace varnu {

struct ovl_merged_entry {
    u32 name_len;
    u32 d_type;
    u64 real_number;
    u64 shown_number;
    list_head l_node;
    rb_node node;
    ovl_merged_entry* whiteout_chain;
    bool from_upper;
    bool hidden;
    char name[];
};

struct ovl_dir_cache_rec {
    s32 refs;
    u64 version;
    list_head entries;
    rb_root tree;
};

namespace {

struct ovl_read_state {
    dir_context ctx;
    bool is_lowest;
    rb_root* root;
    list_head* list;
    list_head middle;
    ovl_merged_entry* first_maybe_whiteout;
    int count;
    int err;
    bool is_upper;
    bool d_type_supported;
    dentry* dentry_;  // the overlay directory being read, or none (work-directory clean-up)
};

struct ovl_dir_file_state {
    bool direct;
    bool opened_upper;
    ovl_dir_cache_rec* merged;
    list_head* position;
    filp* real_dir;
    filp* upper_dir;
};

bool ovl_is_dot(const char* name, int len) { return len == 1 && name[0] == '.'; }

bool ovl_is_dotdot(const char* name, int len)
{
    return len == 2 && name[0] == '.' && name[1] == '.';
}

ovl_merged_entry* ovl_find_entry(rb_root* root, const char* name, int len)
{
    rb_node* n = root->node;
    while (n) {
        auto* p = container_of(n, &ovl_merged_entry::node);
        int cmp = strncmp(name, p->name, size_t(len));
        if (cmp == 0 && p->name_len > u32(len))
            cmp = -1;
        if (cmp > 0)
            n = n->rb_right;
        else if (cmp < 0)
            n = n->rb_left;
        else
            return p;
    }
    return nullptr;
}

// Inserts into the tree unless the name is there; the existing entry or null.
ovl_merged_entry* ovl_tree_insert(rb_root* root, ovl_merged_entry* e)
{
    rb_node** link = &root->node;
    rb_node* parent = nullptr;
    while (*link) {
        parent = *link;
        auto* p = container_of(parent, &ovl_merged_entry::node);
        int cmp = strncmp(e->name, p->name, e->name_len);
        if (cmp == 0 && p->name_len > e->name_len)
            cmp = -1;
        if (cmp > 0)
            link = &parent->rb_right;
        else if (cmp < 0)
            link = &parent->rb_left;
        else
            return p;
    }
    rb_link_node(&e->node, parent, link);
    rb_insert_color(&e->node, root);
    return nullptr;
}

ovl_merged_entry* ovl_new_entry(ovl_read_state* rdd, const char* name, int len, u64 ino,
                                unsigned d_type)
{
    auto* p = static_cast<ovl_merged_entry*>(kzalloc(sizeof(ovl_merged_entry) + size_t(len) + 1,
                                                     GFP_KERNEL));
    if (!p)
        return nullptr;
    memcpy(p->name, name, size_t(len));
    p->name[len] = '\0';
    p->name_len = u32(len);
    p->d_type = d_type;
    p->real_number = ino;
    p->shown_number = ino;
    p->from_upper = rdd->is_upper;
    if (rdd->dentry_) {
        // Numbers that getattr would report differently are worked out on first use.
        if (OVL_FS(rdd->dentry_->d_sb)->xinobits || ovl_is_dotdot(name, len) ||
            (rdd->is_upper &&
             (ovl_is_dot(name, len) || ovl_test_flag(INO_IMPURE, rdd->dentry_->d_inode))))
            p->shown_number = 0;
    }
    list_init(&p->l_node);
    if (d_type == DT_CHR) {
        p->whiteout_chain = rdd->first_maybe_whiteout;
        rdd->first_maybe_whiteout = p;
    }
    return p;
}

int ovl_fill_merge(dir_context* ctx, const char* name, int namelen, s64, u64 ino,
                   unsigned d_type)
{
    auto* rdd = container_of(ctx, &ovl_read_state::ctx);
    rdd->count++;
    ovl_merged_entry* p = ovl_find_entry(rdd->root, name, namelen);
    if (!rdd->is_lowest) {
        if (p)
            return 0;
        p = ovl_new_entry(rdd, name, namelen, ino, d_type);
        if (!p) {
            rdd->err = -ENOMEM;
            return -ENOMEM;
        }
        list_push_back(&p->l_node, rdd->list);
        (void)ovl_tree_insert(rdd->root, p);
    } else {
        if (p) {
            list_move_back(&p->l_node, &rdd->middle);
        } else {
            p = ovl_new_entry(rdd, name, namelen, ino, d_type);
            if (!p) {
                rdd->err = -ENOMEM;
                return -ENOMEM;
            }
            list_push_back(&p->l_node, &rdd->middle);
        }
    }
    return 0;
}

// Marks the character devices read from a real directory of an overlay dentry that are
// whiteouts. The lookups are the overlay's own, made with the mounter's credentials.
int ovl_check_whiteouts(dentry* dir, ovl_read_state* rdd)
{
    if (!rdd->first_maybe_whiteout || !rdd->dentry_)
        return 0;
    const cred* old = ovl_override_creds(rdd->dentry_->d_sb);
    int err = down_write_killable(&dir->d_inode->i_rwsem);
    if (!err) {
        while (rdd->first_maybe_whiteout) {
            ovl_merged_entry* p = rdd->first_maybe_whiteout;
            rdd->first_maybe_whiteout = p->whiteout_chain;
            dentry* d = lookup_one_len(p->name, dir, int(p->name_len));
            if (!IS_ERR(d)) {
                p->hidden = ovl_whiteout_test(d);
                dput(d);
            }
        }
        inode_unlock(dir->d_inode);
    }
    revert_creds(old);
    return err;
}

int ovl_read_one_dir(const path* realpath, ovl_read_state* rdd)
{
    filp* realfile = ovl_open_real_path(realpath, O_RDONLY | O_DIRECTORY);
    if (IS_ERR(realfile))
        return int(PTR_ERR(realfile));
    rdd->first_maybe_whiteout = nullptr;
    rdd->ctx.pos = 0;
    int err;
    do {
        rdd->count = 0;
        rdd->err = 0;
        err = iterate_dir(realfile, &rdd->ctx);
        if (err >= 0)
            err = rdd->err;
    } while (!err && rdd->count);
    if (!err)
        err = ovl_check_whiteouts(realpath->dentry, rdd);
    fput(realfile);
    return err;
}

// Reads the entries of one real directory into `list` (the caller frees them with
// ovl_merged_list_free).
int ovl_read_real_entries(mount_public* mnt, dentry* d, list_head* list)
{
    rb_root root = {nullptr};
    ovl_read_state rdd = {};
    rdd.ctx.actor = ovl_fill_merge;
    rdd.list = list;
    rdd.root = &root;
    list_init(&rdd.middle);
    path p = {mnt, d};
    return ovl_read_one_dir(&p, &rdd);
}

int ovl_read_merged(dentry* d, list_head* list, rb_root* root)
{
    ovl_read_state rdd = {};
    rdd.ctx.actor = ovl_fill_merge;
    rdd.list = list;
    rdd.root = root;
    rdd.dentry_ = d;
    list_init(&rdd.middle);
    int idx = 0, next;
    int err = 0;
    path realpath;
    for (; idx != -1; idx = next) {
        next = ovl_next_layer(idx, d, &realpath);
        rdd.is_upper = idx == 0 && ovl_upper_dentry_of(d) != nullptr;
        if (next != -1) {
            err = ovl_read_one_dir(&realpath, &rdd);
            if (err)
                break;
        } else {
            // The bottom layer's names come first, in its own order.
            rdd.is_lowest = true;
            err = ovl_read_one_dir(&realpath, &rdd);
            list_join_front_init(&rdd.middle, list);
        }
    }
    if (!list_empty(&rdd.middle))
        list_join_front_init(&rdd.middle, list);
    return err;
}

void ovl_dir_cache_free(ovl_dir_cache_rec* cache)
{
    ovl_merged_list_free(&cache->entries);
    kfree(cache);
}

// Detaches the inode's cache. A merged cache (referenced) goes with its last reader; an
// impure cache (never referenced) goes now.
void ovl_drop_dir_cache(inode* in)
{
    ovl_dir_cache_rec* cache = OVL_I(in)->dir_cache;
    OVL_I(in)->dir_cache = nullptr;
    if (cache && cache->refs <= 0)
        ovl_dir_cache_free(cache);
}

void ovl_merged_cache_put(ovl_dir_file_state* od, inode* in)
{
    ovl_dir_cache_rec* cache = od->merged;
    WARN_ON(cache->refs <= 0);
    cache->refs--;
    if (!cache->refs) {
        if (OVL_I(in)->dir_cache == cache)
            OVL_I(in)->dir_cache = nullptr;
        ovl_dir_cache_free(cache);
    }
}

ovl_dir_cache_rec* ovl_merged_cache_get(dentry* d)
{
    inode* in = d->d_inode;
    ovl_dir_cache_rec* cache = OVL_I(in)->dir_cache;
    // An attached merged cache always has a reader; one without is an impure cache, which
    // a directory read merged never has.
    if (cache && cache->version == ovl_dir_version(in) && !WARN_ON(!cache->refs)) {
        cache->refs++;
        return cache;
    }
    ovl_drop_dir_cache(in);
    cache = static_cast<ovl_dir_cache_rec*>(kzalloc(sizeof(ovl_dir_cache_rec), GFP_KERNEL));
    if (!cache)
        return ERR_PTR<ovl_dir_cache_rec>(-ENOMEM);
    cache->refs = 1;
    list_init(&cache->entries);
    cache->tree.node = nullptr;
    int err = ovl_read_merged(d, &cache->entries, &cache->tree);
    if (err) {
        ovl_dir_cache_free(cache);
        return ERR_PTR<ovl_dir_cache_rec>(err);
    }
    cache->version = ovl_dir_version(in);
    OVL_I(in)->dir_cache = cache;
    return cache;
}

// A directory with one real directory behind it and no whiteouts is read straight from it.
bool ovl_dir_is_real(dentry* d) { return !ovl_test_flag(INO_WHITEOUTS, d->d_inode); }

// A number read from a lower file system, as the overlay reports it with xino: the file
// system's number in the top bits, unless the number already uses them.
u64 ovl_remap_lower_ino(u64 ino, u32 xinobits, s32 fs_no, const char* name, int namelen)
{
    unsigned shift = 64 - xinobits;
    if (ino >> shift) {
        ovl_warn_rl("d_ino too big (%.*s, ino=%llu, xinobits=%d)\n", namelen, name,
                    (unsigned long long)ino, int(xinobits));
        return ino;
    }
    return ino | (u64(u32(fs_no)) << shift);
}

// The number stat reports for an overlay object, read through the overlay.
int ovl_overlay_ino(dentry* d, u64* ino)
{
    kstat st = {};
    path pth = {nullptr, d};
    int err = d->d_inode->i_op->getattr(&pth, &st, STATX_INO, 0);
    if (err)
        return err;
    WARN_ON_ONCE(st.dev != d->d_sb->s_dev);
    *ino = st.ino;
    return 0;
}

// The number getattr reports for an entry (see ovl_new_entry for which need it). The
// directory is locked by the iteration.
int ovl_cache_update_ino(dentry* dir, ovl_merged_entry* p)
{
    superblock* sb = dir->d_sb;
    u32 xinobits = OVL_FS(sb)->xinobits;
    p->shown_number = p->real_number;
    if (!ovl_single_fs(sb) && !xinobits)
        return 0;
    dentry* this_;
    if (ovl_is_dot(p->name, int(p->name_len))) {
        this_ = dget(dir);
    } else if (ovl_is_dotdot(p->name, int(p->name_len))) {
        this_ = dget_parent(dir);
    } else {
        this_ = lookup_one_len(p->name, dir, int(p->name_len));
        if (IS_ERR(this_)) {
            int err = int(PTR_ERR(this_));
            ovl_warn_rl("failed to look up (%s) for ino (%i)\n", p->name, err);
            return err;
        }
    }
    int err = 0;
    if (this_->d_inode) {
        u32 type = ovl_classify_path(this_);
        // ".." of a merged directory comes from the highest layer that holds the directory,
        // which need not be the one its parent's number comes from: a merged parent is read
        // through the overlay, as a real reading does.
        bool merged_parent = this_ != dir && (type & PATH_MERGE);
        if ((type & PATH_ORIGIN) || merged_parent) {
            err = ovl_overlay_ino(this_, &p->shown_number);
        } else if (xinobits && !(type & PATH_UPPER)) {
            ovl_layer_desc* l = ovl_lower_layer_of(this_);
            p->shown_number = ovl_remap_lower_ino(p->real_number, xinobits, l ? l->fs_no : 0,
                                                  p->name, int(p->name_len));
        }
    }
    dput(this_);
    return err;
}

// The entries of an impure upper directory whose numbers differ from the real ones (those
// copied up or moved in), by name; none when there are none any more, in which case the
// directory is no longer impure.
ovl_dir_cache_rec* ovl_impure_cache_get(const path* upperpath, dentry* d)
{
    inode* in = d->d_inode;
    ovl_dir_cache_rec* cache = OVL_I(in)->dir_cache;
    if (cache && !cache->refs && cache->version == ovl_dir_version(in))
        return cache;
    ovl_drop_dir_cache(in);
    cache = static_cast<ovl_dir_cache_rec*>(kzalloc(sizeof(ovl_dir_cache_rec), GFP_KERNEL));
    if (!cache)
        return ERR_PTR<ovl_dir_cache_rec>(-ENOMEM);
    list_init(&cache->entries);
    cache->tree.node = nullptr;
    list_head all;
    list_init(&all);
    rb_root seen = {nullptr};
    ovl_read_state rdd = {};
    rdd.ctx.actor = ovl_fill_merge;
    rdd.list = &all;
    rdd.root = &seen;
    rdd.is_upper = true;
    rdd.dentry_ = d;
    list_init(&rdd.middle);
    int err = ovl_read_one_dir(upperpath, &rdd);
    while (!err && !list_empty(&all)) {
        auto* p = container_of(all.next, &ovl_merged_entry::l_node);
        list_unlink(&p->l_node);
        if (ovl_is_dot(p->name, int(p->name_len)) || ovl_is_dotdot(p->name, int(p->name_len))) {
            kfree(p);
            continue;
        }
        err = ovl_cache_update_ino(d, p);
        if (err || p->shown_number == p->real_number) {
            kfree(p);
            continue;
        }
        if (WARN_ON(ovl_tree_insert(&cache->tree, p))) {
            kfree(p);
            err = -EIO;
            break;
        }
        list_push_back(&p->l_node, &cache->entries);
    }
    ovl_merged_list_free(&all);
    if (err) {
        ovl_dir_cache_free(cache);
        return ERR_PTR<ovl_dir_cache_rec>(err);
    }
    if (list_empty(&cache->entries)) {
        // What was copied up or moved in has gone.
        ovl_dir_cache_free(cache);
        if (!ovl_want_write(d)) {
            const cred* old = ovl_override_creds(d->d_sb);
            (void)vfs_removexattr(upperpath->dentry, OVL_XATTR_IMPURE);
            revert_creds(old);
            ovl_drop_write(d);
        }
        ovl_clear_flag(INO_IMPURE, in);
        return nullptr;
    }
    cache->version = ovl_dir_version(in);
    OVL_I(in)->dir_cache = cache;
    return cache;
}

struct ovl_translate_state {
    dir_context ctx;
    dir_context* caller;
    ovl_dir_cache_rec* impure;
    u64 parent_ino;
    bool parent_known;
    u32 xinobits;
    s32 fs_no;
};

int ovl_fill_translated(dir_context* ctx, const char* name, int namelen, s64 offset, u64 ino,
                        unsigned d_type)
{
    auto* rdt = container_of(ctx, &ovl_translate_state::ctx);
    ovl_merged_entry* p;
    if (rdt->parent_known && ovl_is_dotdot(name, namelen))
        ino = rdt->parent_ino;
    else if (rdt->impure && (p = ovl_find_entry(&rdt->impure->tree, name, namelen)))
        ino = p->shown_number;
    else if (rdt->xinobits)
        ino = ovl_remap_lower_ino(ino, rdt->xinobits, rdt->fs_no, name, namelen);
    return rdt->caller->actor(rdt->caller, name, namelen, offset, ino, d_type);
}

// Reads the real directory with its entries' numbers made those that stat reports.
int ovl_iterate_translated(filp* file, dir_context* ctx)
{
    auto* od = static_cast<ovl_dir_file_state*>(file->private_data);
    dentry* d = file->f_path.dentry;
    ovl_translate_state rdt = {};
    rdt.ctx.actor = ovl_fill_translated;
    rdt.caller = ctx;
    rdt.xinobits = OVL_FS(d->d_sb)->xinobits;
    if (rdt.xinobits) {
        ovl_layer_desc* l = ovl_lower_layer_of(d);
        rdt.fs_no = l ? l->fs_no : 0;
    }
    if (ovl_classify_path(d->d_parent) & PATH_MERGE) {
        dentry* parent = dget_parent(d);
        int err = ovl_overlay_ino(parent, &rdt.parent_ino);
        dput(parent);
        if (err)
            return err;
        rdt.parent_known = true;
    }
    if (ovl_test_flag(INO_IMPURE, d->d_inode) && od->opened_upper) {
        ovl_dir_cache_rec* cache = ovl_impure_cache_get(&od->real_dir->f_path, d);
        if (IS_ERR(cache))
            return int(PTR_ERR(cache));
        rdt.impure = cache;
    }
    od->real_dir->f_pos = ctx->pos;
    int err = iterate_dir(od->real_dir, &rdt.ctx);
    ctx->pos = rdt.ctx.pos;
    return err;
}

void ovl_seek_cursor(ovl_dir_file_state* od, s64 pos)
{
    list_head* p;
    s64 off = 0;
    for (p = od->merged->entries.next; p != &od->merged->entries; p = p->next) {
        if (off >= pos)
            break;
        off++;
    }
    od->position = p;
}

void ovl_dir_reset(filp* file)
{
    auto* od = static_cast<ovl_dir_file_state*>(file->private_data);
    dentry* d = file->f_path.dentry;
    ovl_dir_cache_rec* cache = od->merged;
    if (cache && ovl_dir_version(d->d_inode) != cache->version) {
        ovl_merged_cache_put(od, d->d_inode);
        od->merged = nullptr;
    }
    // A directory copied up since the open may hold whiteouts: it is read merged from now on.
    // No change makes a merged directory a real one again.
    bool real = ovl_dir_is_real(d);
    if (od->direct && !real)
        od->direct = false;
    WARN_ON(!od->direct && real);
}

int ovl_dir_iterate(filp* file, dir_context* ctx)
{
    auto* od = static_cast<ovl_dir_file_state*>(file->private_data);
    dentry* d = file->f_path.dentry;
    if (!ctx->pos)
        ovl_dir_reset(file);
    if (od->direct) {
        // The real directory's positions are the caller's.
        superblock* sb = d->d_sb;
        if (OVL_FS(sb)->xinobits ||
            (ovl_single_fs(sb) &&
             ((ovl_test_flag(INO_IMPURE, d->d_inode) && od->opened_upper) ||
              (ovl_classify_path(d->d_parent) & PATH_MERGE))))
            return ovl_iterate_translated(file, ctx);
        od->real_dir->f_pos = ctx->pos;
        int err = iterate_dir(od->real_dir, ctx);
        file->f_pos = ctx->pos;
        return err;
    }
    if (!od->merged) {
        ovl_dir_cache_rec* cache = ovl_merged_cache_get(d);
        if (IS_ERR(cache))
            return int(PTR_ERR(cache));
        od->merged = cache;
        ovl_seek_cursor(od, ctx->pos);
    }
    while (od->position != &od->merged->entries) {
        auto* p = container_of(od->position, &ovl_merged_entry::l_node);
        if (!p->hidden) {
            if (!p->shown_number) {
                int err = ovl_cache_update_ino(d, p);
                if (err)
                    return err;
            }
            if (!readdir_emit(ctx, p->name, int(p->name_len), p->shown_number, p->d_type))
                break;
        }
        od->position = p->l_node.next;
        ctx->pos++;
    }
    return 0;
}

s64 ovl_dir_seek(filp* file, s64 offset, int origin)
{
    auto* od = static_cast<ovl_dir_file_state*>(file->private_data);
    s64 res = -EINVAL;
    inode_lock(file->f_inode);
    if (!file->f_pos)
        ovl_dir_reset(file);
    if (od->direct) {
        res = vfs_llseek(od->real_dir, offset, origin);
        file->f_pos = od->real_dir->f_pos;
    } else {
        switch (origin) {
        case 1:  // current
            offset += file->f_pos;
            [[fallthrough]];
        case 0:  // set
            if (offset < 0)
                break;
            if (offset != file->f_pos) {
                file->f_pos = offset;
                if (od->merged)
                    ovl_seek_cursor(od, offset);
            }
            res = offset;
            break;
        default:
            break;
        }
    }
    inode_unlock(file->f_inode);
    return res;
}

int ovl_dir_sync(filp* file, s64 start, s64 end, int datasync)
{
    auto* od = static_cast<ovl_dir_file_state*>(file->private_data);
    dentry* d = file->f_path.dentry;
    if (!ovl_upper_dentry_of(d))
        return 0;
    filp* realfile = od->real_dir;
    if (!od->opened_upper) {
        inode* in = file->f_inode;
        realfile = READ_ONCE(od->upper_dir);
        if (!realfile) {
            path upperpath;
            ovl_upper_path(d, &upperpath);
            realfile = ovl_open_real_path(&upperpath, O_RDONLY);
            inode_lock(in);
            if (!od->upper_dir) {
                if (IS_ERR(realfile)) {
                    inode_unlock(in);
                    return int(PTR_ERR(realfile));
                }
                smp_wmb();
                od->upper_dir = realfile;
            } else {
                if (!IS_ERR(realfile))
                    fput(realfile);
                realfile = od->upper_dir;
            }
            inode_unlock(in);
        }
    }
    return vfs_fsync_range(realfile, start, end, datasync);
}

int ovl_dir_file_open(inode* in, filp* file)
{
    auto* od = static_cast<ovl_dir_file_state*>(kzalloc(sizeof(ovl_dir_file_state), GFP_KERNEL));
    if (!od)
        return -ENOMEM;
    path realpath;
    u32 type = ovl_real_path(file->f_path.dentry, &realpath);
    filp* realfile = ovl_open_real_path(&realpath, int(file->f_flags));
    if (IS_ERR(realfile)) {
        kfree(od);
        return int(PTR_ERR(realfile));
    }
    od->real_dir = realfile;
    od->opened_upper = type & PATH_UPPER;
    od->direct = ovl_dir_is_real(file->f_path.dentry);
    file->private_data = od;
    return 0;
}

int ovl_dir_file_release(inode* in, filp* file)
{
    auto* od = static_cast<ovl_dir_file_state*>(file->private_data);
    if (od->merged) {
        inode_lock(in);
        ovl_merged_cache_put(od, in);
        inode_unlock(in);
    }
    fput(od->real_dir);
    if (od->upper_dir)
        fput(od->upper_dir);
    kfree(od);
    return 0;
}

ssize_t ovl_dir_read(filp*, char __user*, size_t, s64*) { return -EISDIR; }

}  // namespace

const file_operations ovl_dir_operations = {
    .llseek = ovl_dir_seek,
    .read = ovl_dir_read,
    .iterate = ovl_dir_iterate,
    .open = ovl_dir_file_open,
    .release = ovl_dir_file_release,
    .fsync = ovl_dir_sync,
};

void ovl_merged_list_free(list_head* list)
{
    while (!list_empty(list)) {
        auto* p = container_of(list->next, &ovl_merged_entry::l_node);
        list_unlink(&p->l_node);
        kfree(p);
    }
}

void ovl_merged_cache_free(inode* in)
{
    ovl_dir_cache_rec* cache = OVL_I(in)->dir_cache;
    if (cache) {
        OVL_I(in)->dir_cache = nullptr;
        if (cache->refs <= 0 || !--cache->refs)
            ovl_dir_cache_free(cache);
    }
}

int ovl_dir_check_empty(dentry* d, list_head* list)
{
    rb_root root = {nullptr};
    const cred* old = ovl_override_creds(d->d_sb);
    int err = ovl_read_merged(d, list, &root);
    revert_creds(old);
    if (err)
        return err;
    err = 0;
    list_head* n;
    for (list_head* pos = list->next; pos != list; pos = n) {
        n = pos->next;
        auto* p = container_of(pos, &ovl_merged_entry::l_node);
        if (p->hidden) {
            if (p->from_upper)
                continue;  // removed together with the directory
        } else if (!(p->name_len == 1 && p->name[0] == '.') &&
                   !(p->name_len == 2 && p->name[0] == '.' && p->name[1] == '.')) {
            err = -ENOTEMPTY;
            break;
        }
        list_unlink(&p->l_node);
        kfree(p);
    }
    return err;
}

void ovl_remove_whiteouts(dentry* upper, list_head* list)
{
    inode_lock(upper->d_inode);
    for (list_head* pos = list->next; pos != list; pos = pos->next) {
        auto* p = container_of(pos, &ovl_merged_entry::l_node);
        if (WARN_ON(!p->hidden || !p->from_upper))
            continue;
        dentry* d = lookup_one_len(p->name, upper, int(p->name_len));
        if (IS_ERR(d)) {
            pr_err("overlayfs: lookup '%s/%.*s' failed (%i)\n", upper->d_name.name,
                   int(p->name_len), p->name, int(PTR_ERR(d)));
            continue;
        }
        if (d->d_inode)
            (void)ovl_remove_real(upper->d_inode, d);
        dput(d);
    }
    inode_unlock(upper->d_inode);
}

namespace {

struct ovl_probe_state {
    dir_context ctx;
    bool d_type_supported;
};

int ovl_probe_fill(dir_context* ctx, const char* name, int len, s64, u64, unsigned d_type)
{
    auto* st = container_of(ctx, &ovl_probe_state::ctx);
    if ((len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.'))
        return 0;
    if (d_type != DT_UNKNOWN)
        st->d_type_supported = true;
    return 0;
}

}  // namespace

int ovl_probe_d_type(const path* p)
{
    filp* f = ovl_open_real_path(p, O_RDONLY | O_DIRECTORY);
    if (IS_ERR(f))
        return int(PTR_ERR(f));
    ovl_probe_state st = {};
    st.ctx.actor = ovl_probe_fill;
    int err = iterate_dir(f, &st.ctx);
    fput(f);
    if (err < 0)
        return err;
    return st.d_type_supported ? 1 : 0;
}

void ovl_clean_work_entry(inode* dir, mount_public* mnt, dentry* d, int level)
{
    if (!d_is_dir(d) || level > 1) {
        (void)ovl_remove_real(dir, d);
        return;
    }
    dget(d);
    int err = vfs_rmdir(dir, d);
    dput(d);
    if (!err)
        return;
    inode_unlock(dir);
    list_head list;
    list_init(&list);
    err = ovl_read_real_entries(mnt, d, &list);
    if (!err) {
        inode_lock(d->d_inode);
        for (list_head* pos = list.next; pos != &list; pos = pos->next) {
            auto* e = container_of(pos, &ovl_merged_entry::l_node);
            if ((e->name_len == 1 && e->name[0] == '.') ||
                (e->name_len == 2 && e->name[0] == '.' && e->name[1] == '.'))
                continue;
            dentry* child = lookup_one_len(e->name, d, int(e->name_len));
            if (IS_ERR(child))
                continue;
            if (child->d_inode)
                ovl_clean_work_entry(d->d_inode, mnt, child, level + 1);
            dput(child);
        }
        inode_unlock(d->d_inode);
    }
    ovl_merged_list_free(&list);
    inode_lock(dir);
    (void)ovl_remove_real(dir, d);
}

}  // namespace varnu

namespace varnu {

int ovl_clean_index_dir(ovl_mount_info* ofs)
{
    dentry* indexdir = ofs->index_dir;
    list_head list;
    list_init(&list);
    int err = ovl_read_real_entries(ofs->upper_mount, indexdir, &list);
    if (err)
        goto out;
    inode_lock(indexdir->d_inode);
    for (list_head* pos = list.next; pos != &list; pos = pos->next) {
        auto* e = container_of(pos, &ovl_merged_entry::l_node);
        if ((e->name_len == 1 && e->name[0] == '.') ||
            (e->name_len == 2 && e->name[0] == '.' && e->name[1] == '.'))
            continue;
        dentry* index = lookup_one_len(e->name, indexdir, int(e->name_len));
        if (IS_ERR(index)) {
            err = int(PTR_ERR(index));
            break;
        }
        err = ovl_verify_index(ofs, index);
        if (err == -ENOENT && ofs->options.nfs_export) {
            // An orphan whose handles may be out: a whiteout keeps them stale. Making it
            // takes the work directory with the index directory, as a rename does.
            inode_unlock(indexdir->d_inode);
            err = ovl_lock_workdir_pair(ofs->work_dir, indexdir);
            if (!err) {
                err = ovl_whiteout_entry(ofs->work_dir, indexdir->d_inode, index);
                unlock_rename(ofs->work_dir, indexdir);
            }
            inode_lock(indexdir->d_inode);
        } else if (err == -ESTALE || err == -ENOENT) {
            // A stale entry, or an orphan that no exported handle can name: it goes.
            err = ovl_remove_real(indexdir->d_inode, index);
        }
        dput(index);
        if (err)
            break;
    }
    inode_unlock(indexdir->d_inode);
out:
    ovl_merged_list_free(&list);
    if (err)
        pr_err("overlayfs: failed index dir cleanup (%i)\n", err);
    return err;
}

}  // namespace varnu
