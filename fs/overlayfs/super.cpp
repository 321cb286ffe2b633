// The overlay's file-system type, its mount options and module parameters, the attaching of
// the layers at mount, and the superblock operations other than the inode ones.
//
// Setup runs in the mounting task only. Everything it acquires hangs off ovl_mount_info, and
// every failure ends in ovl_release_mount_info, which takes partly filled records.
#include "overlayfs.h"

#include <uapi/varnu/fs.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/dirops.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/init.h>
#include <varnu/libfs.h>
#include <varnu/mnt_namespace.h>
#include <varnu/moduleparam.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/parser.h>
#include <varnu/printk.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/writeback.h>
#include <varnu/xattr.h>

namespace varnu {

bool ovl_redirect_dir_def = false;
bool ovl_redirect_always_follow = true;
u16 ovl_redirect_max = 256;
bool ovl_index_def = false;
bool ovl_nfs_export_def = false;
bool ovl_xino_auto_def = true;
bool ovl_metacopy_def = false;

component_param(overlay, redirect_dir, ovl_redirect_dir_def, bool, 0644);
component_param(overlay, redirect_always_follow, ovl_redirect_always_follow, bool, 0644);
component_param(overlay, redirect_max, ovl_redirect_max, ushort, 0644);
component_param(overlay, index, ovl_index_def, bool, 0644);
component_param(overlay, nfs_export, ovl_nfs_export_def, bool, 0644);
component_param(overlay, xino_auto, ovl_xino_auto_def, bool, 0644);
component_param(overlay, metacopy, ovl_metacopy_def, bool, 0644);

namespace {

int ovl_check_copy_up_set(const char*, const kernel_param*)
{
    pr_warn("overlayfs: \"check_copy_up\" module option is obsolete\n");
    return 0;
}

int ovl_check_copy_up_get(char* buffer, const kernel_param*)
{
    return sprintf(buffer, "N\n");
}

const kernel_param_ops ovl_check_copy_up_ops = {
    .set = ovl_check_copy_up_set,
    .get = ovl_check_copy_up_get,
};
int ovl_check_copy_up_dummy;
component_param_cb(overlay, check_copy_up, &ovl_check_copy_up_ops, &ovl_check_copy_up_dummy, 0644);

kmem_cache* ovl_inode_cachep;

enum {
    OPT_LOWERDIR,
    OPT_UPPERDIR,
    OPT_WORKDIR,
    OPT_DEFAULT_PERMISSIONS,
    OPT_REDIRECT_DIR,
    OPT_INDEX_ON,
    OPT_INDEX_OFF,
    OPT_NFS_EXPORT_ON,
    OPT_NFS_EXPORT_OFF,
    OPT_XINO_ON,
    OPT_XINO_OFF,
    OPT_XINO_AUTO,
    OPT_METACOPY_ON,
    OPT_METACOPY_OFF,
    OPT_ERR,
};

const match_table_entry ovl_tokens[] = {
    {OPT_LOWERDIR, "lowerdir=%s"},
    {OPT_UPPERDIR, "upperdir=%s"},
    {OPT_WORKDIR, "workdir=%s"},
    {OPT_DEFAULT_PERMISSIONS, "default_permissions"},
    {OPT_REDIRECT_DIR, "redirect_dir=%s"},
    {OPT_INDEX_ON, "index=on"},
    {OPT_INDEX_OFF, "index=off"},
    {OPT_NFS_EXPORT_ON, "nfs_export=on"},
    {OPT_NFS_EXPORT_OFF, "nfs_export=off"},
    {OPT_XINO_ON, "xino=on"},
    {OPT_XINO_OFF, "xino=off"},
    {OPT_XINO_AUTO, "xino=auto"},
    {OPT_METACOPY_ON, "metacopy=on"},
    {OPT_METACOPY_OFF, "metacopy=off"},
    {OPT_ERR, nullptr},
};

const char* ovl_redirect_default() { return ovl_redirect_dir_def ? "on" : "off"; }
s32 ovl_xino_default() { return ovl_xino_auto_def ? 1 : 0; }

// Cuts the next option off *s at an unescaped ','; the backslashes stay in the option.
char* ovl_next_opt(char** s)
{
    char* sbegin = *s;
    if (!sbegin)
        return nullptr;
    for (char* p = sbegin; *p; p++) {
        if (*p == '\\') {
            p++;
            if (!*p)
                break;
        } else if (*p == ',') {
            *p = '\0';
            *s = p + 1;
            return sbegin;
        }
    }
    *s = nullptr;
    return sbegin;
}

void ovl_unescape(char* s)
{
    char* d = s;
    for (;; s++, d++) {
        if (*s == '\\')
            s++;
        *d = *s;
        if (!*s)
            break;
    }
}

int ovl_parse_redirect_mode(ovl_mount_options* opt, const char* mode)
{
    if (strcmp(mode, "on") == 0) {
        opt->redirect_dir = true;
        opt->follow_redirects = true;
    } else if (strcmp(mode, "follow") == 0) {
        opt->follow_redirects = true;
    } else if (strcmp(mode, "off") == 0) {
        if (ovl_redirect_always_follow)
            opt->follow_redirects = true;
    } else if (strcmp(mode, "nofollow") != 0) {
        pr_err("overlayfs: bad mount option \"redirect_dir=%s\"\n", mode);
        return -EINVAL;
    }
    return 0;
}

void ovl_set_string(char** field, char* value)
{
    kfree(*field);
    *field = value;
}

}  // namespace

// Parses the option string (modified in place) into `opt`, whose defaults are already set.
int ovl_parse_options(char* opt_text, ovl_mount_options* config)
{
    bool metacopy_opt = false, redirect_opt = false;
    char* p;
    while ((p = ovl_next_opt(&opt_text)) != nullptr) {
        if (!*p)
            continue;
        match_substring args[MATCH_MAX_ARGS];
        int token = match_token(p, ovl_tokens, args);
        char* value = nullptr;
        switch (token) {
        case OPT_LOWERDIR:
        case OPT_UPPERDIR:
        case OPT_WORKDIR:
        case OPT_REDIRECT_DIR:
            value = match_strdup(&args[0]);
            if (!value)
                return -ENOMEM;
            break;
        default:
            break;
        }
        switch (token) {
        case OPT_LOWERDIR:
            ovl_set_string(&config->lowerdir, value);
            break;
        case OPT_UPPERDIR:
            ovl_set_string(&config->upperdir, value);
            break;
        case OPT_WORKDIR:
            ovl_set_string(&config->workdir, value);
            break;
        case OPT_DEFAULT_PERMISSIONS:
            config->default_permissions = true;
            break;
        case OPT_REDIRECT_DIR:
            ovl_set_string(&config->redirect_value, value);
            redirect_opt = true;
            break;
        case OPT_INDEX_ON:
            config->index = true;
            break;
        case OPT_INDEX_OFF:
            config->index = false;
            break;
        case OPT_NFS_EXPORT_ON:
            config->nfs_export = true;
            break;
        case OPT_NFS_EXPORT_OFF:
            config->nfs_export = false;
            break;
        case OPT_XINO_ON:
            config->xino = 2;
            break;
        case OPT_XINO_OFF:
            config->xino = 0;
            break;
        case OPT_XINO_AUTO:
            config->xino = 1;
            break;
        case OPT_METACOPY_ON:
            config->metacopy = true;
            metacopy_opt = true;
            break;
        case OPT_METACOPY_OFF:
            config->metacopy = false;
            break;
        default:
            pr_err("overlayfs: unrecognized mount option \"%s\" or missing value\n", p);
            return -EINVAL;
        }
    }

    if (!config->upperdir && config->workdir) {
        pr_info("overlayfs: option \"workdir=%s\" is useless in a non-upper mount, ignore\n",
                config->workdir);
        kfree(config->workdir);
        config->workdir = nullptr;
    }
    int err = ovl_parse_redirect_mode(config, config->redirect_value);
    if (err)
        return err;
    // Only the upper layer ever makes redirects: following them is all a lower-only mount needs.
    if (!config->upperdir && config->follow_redirects)
        config->redirect_dir = true;
    if (config->metacopy && !config->redirect_dir) {
        if (metacopy_opt && redirect_opt) {
            pr_err("overlayfs: conflicting options: metacopy=on,redirect_dir=%s\n",
                   config->redirect_value);
            return -EINVAL;
        }
        if (redirect_opt) {
            pr_info("overlayfs: disabling metacopy due to redirect_dir=%s\n",
                    config->redirect_value);
            config->metacopy = false;
        } else {
            config->redirect_dir = true;
            config->follow_redirects = true;
        }
    }
    return 0;
}

namespace {

// ---- layers ----

int ovl_resolve_layer_dir(const char* name, path* p)
{
    if (!*name) {
        pr_err("overlayfs: empty lowerdir\n");
        return -EINVAL;
    }
    int err = kern_path(name, WALK_FOLLOW, p);
    if (err) {
        pr_err("overlayfs: failed to resolve '%s': %i\n", name, err);
        return err;
    }
    if (ovl_dentry_weird(p->dentry)) {
        pr_err("overlayfs: filesystem on '%s' not supported\n", name);
        path_put(p);
        return -EINVAL;
    }
    if (!d_is_dir(p->dentry)) {
        pr_err("overlayfs: '%s' not a directory\n", name);
        path_put(p);
        return -EINVAL;
    }
    return 0;
}

int ovl_update_name_len(ovl_mount_info* ofs, const path* p, const char* name)
{
    kstatfs st = {};
    int err = vfs_statfs(p, &st);
    if (err) {
        pr_err("overlayfs: statfs failed on '%s'\n", name);
        return err;
    }
    if (st.f_namelen > ofs->max_name_len)
        ofs->max_name_len = st.f_namelen;
    return 0;
}

int ovl_trap_test(inode* in, void* data) { return in->i_private == data; }
int ovl_trap_set(inode* in, void* data)
{
    in->i_private = data;
    return 0;
}

int ovl_install_trap(superblock* sb, dentry* dir, inode** trap, const char* name)
{
    if (!d_is_dir(dir))
        return -ENOTDIR;
    inode* real = dir->d_inode;
    inode* in = iget5_locked(sb, u32(reinterpret_cast<uintptr_t>(real)), ovl_trap_test,
                             ovl_trap_set, real);
    if (!in)
        return -ENOMEM;
    if (!(in->i_state & I_NEW)) {
        iput(in);
        pr_err("overlayfs: conflicting %s path\n", name);
        return -ELOOP;
    }
    in->i_mode = S_IFDIR;
    in->i_flags = S_DEAD;
    unlock_new_inode(in);
    *trap = in;
    return 0;
}

int ovl_warn_in_use(ovl_mount_info* ofs, const char* name)
{
    if (ofs->options.index) {
        pr_err("overlayfs: %s is in-use as upperdir/workdir of another mount, mount with '-o "
               "index=off' to override exclusive upperdir protection.\n",
               name);
        return -EBUSY;
    }
    pr_warn("overlayfs: %s is in-use as upperdir/workdir of another mount, accessing files from "
            "both mounts will result in undefined behavior.\n",
            name);
    return 0;
}

dentry* ovl_create_work_subdir(ovl_mount_info* ofs, const char* name, bool persist)
{
    inode* dir = ofs->work_base->d_inode;
    mount_public* mnt = ofs->upper_mount;
    bool retried = false;
    int err;
    dentry* work;
    inode_lock(dir);
retry:
    work = lookup_one_len(name, ofs->work_base, int(strlen(name)));
    if (IS_ERR(work)) {
        err = int(PTR_ERR(work));
        goto out_unlock;
    }
    if (work->d_inode) {
        if (persist)
            goto out_unlock_ok;
        err = -EEXIST;
        if (retried)
            goto out_dput;
        retried = true;
        ovl_clean_work_entry(dir, mnt, work, 0);
        dput(work);
        goto retry;
    }
    err = ovl_make_real_dir(dir, &work, S_IFDIR | 0);
    if (err)
        goto out_dput;
    {
        // The work directory's own lists would pass to what is made in it.
        err = vfs_removexattr(work, "system.posix_acl_default");
        if (err && err != -ENODATA && err != -EOPNOTSUPP)
            goto out_dput;
        err = vfs_removexattr(work, "system.posix_acl_access");
        if (err && err != -ENODATA && err != -EOPNOTSUPP)
            goto out_dput;
        iattr attr = {};
        attr.ia_valid = ATTR_MODE;
        attr.ia_mode = S_IFDIR | 0;
        inode_lock(work->d_inode);
        err = notify_change(work, &attr, nullptr);
        inode_unlock(work->d_inode);
        if (err)
            goto out_dput;
    }
out_unlock_ok:
    inode_unlock(dir);
    return work;
out_dput:
    dput(work);
out_unlock:
    inode_unlock(dir);
    pr_warn("overlayfs: failed to create directory %s/%s (errno: %i); mounting read-only\n",
            ofs->options.workdir, name, -err);
    return nullptr;
}

bool ovl_set_inuse(dentry* d)
{
    inode* in = d->d_inode;
    inode_spin_guard g(in);
    if (in->i_state & I_OVL_INUSE)
        return false;
    in->i_state |= I_OVL_INUSE;
    return true;
}

void ovl_clear_inuse(dentry* d)
{
    inode* in = d->d_inode;
    inode_spin_guard g(in);
    in->i_state &= ~I_OVL_INUSE;
}

int ovl_get_upper(superblock* sb, ovl_mount_info* ofs, path* upperpath)
{
    char* name = kstrdup(ofs->options.upperdir, GFP_KERNEL);
    if (!name)
        return -ENOMEM;
    ovl_unescape(name);
    int err = ovl_resolve_layer_dir(name, upperpath);
    if (err)
        goto out;
    if (ovl_dentry_remote(upperpath->dentry)) {
        pr_err("overlayfs: filesystem on '%s' not supported as upperdir\n", name);
        err = -EINVAL;
        goto out;
    }
    if (__mnt_is_readonly(upperpath->mnt)) {
        pr_err("overlayfs: upper fs is r/o, try multi-lower layers mount\n");
        err = -EINVAL;
        goto out;
    }
    err = ovl_update_name_len(ofs, upperpath, name);
    if (err)
        goto out;
    err = ovl_install_trap(sb, upperpath->dentry, &ofs->upper_trap, "upperdir");
    if (err)
        goto out;
    {
        mount_public* m = clone_private_mount(upperpath);
        if (IS_ERR(m)) {
            err = int(PTR_ERR(m));
            pr_err("overlayfs: failed to clone upperpath\n");
            goto out;
        }
        m->mnt_flags &= ~(MFLAG_NOATIME | MFLAG_NODIRATIME | MFLAG_RELATIME);
        ofs->upper_mount = m;
    }
    if (ovl_set_inuse(ofs->upper_mount->mnt_root)) {
        ofs->upper_inuse_held = true;
    } else {
        err = ovl_warn_in_use(ofs, "upperdir");
    }
out:
    kfree(name);
    return err;
}

int ovl_make_workdir(superblock* sb, ovl_mount_info* ofs, const path* workpath)
{
    mount_public* mnt = ofs->upper_mount;
    int err = mnt_want_write(mnt);
    if (err)
        return err;
    dentry* work = ovl_create_work_subdir(ofs, "work", false);
    ofs->work_dir = work;
    if (!work)
        goto out;
    err = ovl_install_trap(sb, work, &ofs->work_trap, "workdir");
    if (err)
        goto out;
    {
        int dt = ovl_probe_d_type(workpath);
        if (dt < 0) {
            err = dt;
            goto out;
        }
        if (!dt)
            pr_warn("overlayfs: upper fs needs to support d_type.\n");
    }
    {
        dentry* tmp = vfs_tmpfile(work, S_IFREG | 0, 0);
        ofs->has_tmpfile = !IS_ERR(tmp);
        if (IS_ERR(tmp))
            pr_warn("overlayfs: upper fs does not support tmpfile.\n");
        else
            dput(tmp);
    }
    err = vfs_setxattr(work, OVL_XATTR_OPAQUE, "0", 1, 0);
    if (err) {
        ofs->no_xattr = true;
        ofs->options.index = false;
        ofs->options.metacopy = false;
        pr_warn("overlayfs: upper fs does not support xattr, falling back to index=off and "
                "metacopy=off.\n");
    } else {
        (void)vfs_removexattr(work, OVL_XATTR_OPAQUE);
    }
    err = 0;
    {
        int fh_type = ovl_fh_support(work->d_sb);
        if (ofs->options.index && !fh_type) {
            ofs->options.index = false;
            pr_warn("overlayfs: upper fs does not support file handles, falling back to "
                    "index=off.\n");
        }
        if (fh_type != 1)
            ofs->xinobits = 0;
    }
    if (ofs->options.nfs_export && !ofs->options.index) {
        pr_warn("overlayfs: NFS export requires \"index=on\", falling back to nfs_export=off.\n");
        ofs->options.nfs_export = false;
    }
out:
    mnt_drop_write(mnt);
    return err;
}

int ovl_get_indexdir(superblock* sb, ovl_mount_info* ofs, ovl_dentry_stack* oe,
                     const path* upperpath)
{
    int err = mnt_want_write(ofs->upper_mount);
    if (err)
        return err;
    // The upper root names the lower root it was first mounted over.
    err = ovl_verify_set_fh(upperpath->dentry, OVL_XATTR_ORIGIN, oe->stack[0].dentry_, false,
                            true);
    if (err) {
        pr_err("overlayfs: failed to verify upper root origin\n");
        goto out;
    }
    ofs->index_dir = ovl_create_work_subdir(ofs, "index", true);
    if (ofs->index_dir) {
        err = ovl_install_trap(sb, ofs->index_dir, &ofs->index_trap, "indexdir");
        if (err)
            goto out;
        if (ovl_has_origin_xattr(ofs->index_dir) &&
            ovl_verify_set_fh(ofs->index_dir, OVL_XATTR_ORIGIN, upperpath->dentry, true, false))
            pr_err("overlayfs: failed to verify index dir 'origin' xattr\n");
        err = ovl_verify_set_fh(ofs->index_dir, OVL_XATTR_UPPER, upperpath->dentry, true, true);
        if (err)
            pr_err("overlayfs: failed to verify index dir 'upper' xattr\n");
        if (!err)
            err = ovl_clean_index_dir(ofs);
    }
    if (err || !ofs->index_dir)
        pr_warn("overlayfs: try deleting index dir or mounting with '-o index=off' to disable "
                "inodes index.\n");
out:
    mnt_drop_write(ofs->upper_mount);
    return err;
}

int ovl_get_workdir(superblock* sb, ovl_mount_info* ofs, const path* upperpath)
{
    char* name = kstrdup(ofs->options.workdir, GFP_KERNEL);
    if (!name)
        return -ENOMEM;
    ovl_unescape(name);
    path workpath = {};
    int err = ovl_resolve_layer_dir(name, &workpath);
    kfree(name);
    if (err)
        return err;
    if (upperpath->mnt != workpath.mnt) {
        pr_err("overlayfs: workdir and upperdir must reside under the same mount\n");
        err = -EINVAL;
        goto out;
    }
    {
        dentry* trap = lock_rename(workpath.dentry, upperpath->dentry);
        unlock_rename(workpath.dentry, upperpath->dentry);
        if (trap || workpath.dentry == upperpath->dentry) {
            pr_err("overlayfs: workdir and upperdir must be separate subtrees\n");
            err = -EINVAL;
            goto out;
        }
    }
    ofs->work_base = dget(workpath.dentry);
    if (ovl_set_inuse(ofs->work_base)) {
        ofs->work_inuse_held = true;
    } else {
        err = ovl_warn_in_use(ofs, "workdir");
        if (err)
            goto out;
    }
    err = ovl_install_trap(sb, ofs->work_base, &ofs->work_base_trap, "workdir");
    if (err)
        goto out;
    err = ovl_make_workdir(sb, ofs, &workpath);
out:
    path_put(&workpath);
    return err;
}

// Splits the unescaped copy of lowerdir at its unescaped colons; the count of entries.
unsigned ovl_split_lowerdirs(char* str)
{
    unsigned ctr = 1;
    char* s = str;
    char* d = str;
    for (;; s++, d++) {
        if (*s == '\\') {
            s++;
        } else if (*s == ':') {
            *d = '\0';
            ctr++;
            continue;
        }
        *d = *s;
        if (!*s)
            break;
    }
    return ctr;
}

int ovl_get_fsid(ovl_mount_info* ofs, const path* p)
{
    superblock* sb = p->mnt->mnt_sb;
    if (ofs->upper_mount && ofs->upper_mount->mnt_sb == sb)
        return 0;
    for (u32 i = 0; i < ofs->lower_fs_count; i++)
        if (ofs->lower_sbs[i].superblock_ == sb)
            return int(i + 1);
    ovl_lower_fs* fs = &ofs->lower_sbs[ofs->lower_fs_count];
    static const u8 null_uuid[16] = {};
    if (ofs->options.nfs_export || ofs->upper_mount) {
        bool null = memcmp(sb->s_uuid, null_uuid, 16) == 0;
        bool unusable = null && !ofs->options.index && !ofs->options.metacopy && !ofs->options.xino;
        bool conflict = false;
        for (u32 i = 0; i < ofs->lower_fs_count; i++) {
            if (!null && memcmp(ofs->lower_sbs[i].superblock_->s_uuid, sb->s_uuid, 16) == 0) {
                ofs->lower_sbs[i].uuid_unusable = true;
                conflict = true;
            }
        }
        if (unusable || conflict) {
            fs->uuid_unusable = true;
            if (ofs->options.index || ofs->options.nfs_export) {
                ofs->options.index = false;
                ofs->options.nfs_export = false;
                pr_warn("overlayfs: %s uuid detected in lower fs '%pd2', falling back to "
                        "index=off,nfs_export=off.\n",
                        null ? "null" : "conflicting", p->dentry);
            }
        }
    }
    int err = get_anon_bdev(&fs->anon_dev);
    if (err) {
        pr_err("overlayfs: failed to get anonymous bdev for lowerpath\n");
        return err;
    }
    fs->superblock_ = sb;
    ofs->lower_fs_count++;
    return int(ofs->lower_fs_count);
}

int ovl_get_lowerstack(superblock* sb, ovl_mount_info* ofs, ovl_dentry_stack** rootstack)
{
    int err = -ENOMEM;
    char* lowertmp = kstrdup(ofs->options.lowerdir, GFP_KERNEL);
    if (!lowertmp)
        return -ENOMEM;
    unsigned count = ovl_split_lowerdirs(lowertmp);
    path* stack = nullptr;
    bool remote = false;
    int depth = 0;
    char* name = lowertmp;
    ovl_dentry_stack* oe = nullptr;
    if (count > OVL_MAX_STACK) {
        pr_err("overlayfs: too many lower directories, limit is %d\n", OVL_MAX_STACK);
        err = -EINVAL;
        goto out;
    }
    if (!ofs->options.upperdir && count == 1) {
        pr_err("overlayfs: at least 2 lowerdir are needed while upperdir nonexistent\n");
        err = -EINVAL;
        goto out;
    }
    if (!ofs->options.upperdir && ofs->options.nfs_export && ofs->options.follow_redirects) {
        pr_warn("overlayfs: NFS export requires \"redirect_dir=nofollow\" on non-upper mount, "
                "falling back to nfs_export=off.\n");
        ofs->options.nfs_export = false;
    }
    stack = static_cast<path*>(kcalloc(count, sizeof(path), GFP_KERNEL));
    if (!stack)
        goto out;
    for (unsigned i = 0; i < count; i++) {
        err = ovl_resolve_layer_dir(name, &stack[i]);
        if (err) {
            stack[i] = {};
            goto out;
        }
        err = ovl_update_name_len(ofs, &stack[i], name);
        if (err)
            goto out;
        if (stack[i].mnt->mnt_sb->s_stack_depth > depth)
            depth = stack[i].mnt->mnt_sb->s_stack_depth;
        remote |= ovl_dentry_remote(stack[i].dentry);
        int fh_type = ovl_fh_support(stack[i].dentry->d_sb);
        if ((!fh_type && ofs->options.nfs_export) ||
            (!fh_type && ofs->options.index && ofs->options.upperdir)) {
            ofs->options.index = false;
            ofs->options.nfs_export = false;
            pr_warn("overlayfs: fs on '%s' does not support file handles, falling back to "
                    "index=off,nfs_export=off.\n",
                    name);
        }
        if (fh_type != 1)
            ofs->xinobits = 0;
        name += strlen(name) + 1;
    }
    sb->s_stack_depth = depth + 1;
    if (sb->s_stack_depth > 2) {
        pr_err("overlayfs: maximum fs stacking depth exceeded\n");
        err = -EINVAL;
        goto out;
    }
    err = -ENOMEM;
    ofs->layers = static_cast<ovl_layer_desc*>(kcalloc(count, sizeof(ovl_layer_desc), GFP_KERNEL));
    ofs->lower_sbs = static_cast<ovl_lower_fs*>(kcalloc(count, sizeof(ovl_lower_fs), GFP_KERNEL));
    if (!ofs->layers || !ofs->lower_sbs)
        goto out;
    for (unsigned i = 0; i < count; i++) {
        int fsid = ovl_get_fsid(ofs, &stack[i]);
        if (fsid < 0) {
            err = fsid;
            goto out;
        }
        ovl_layer_desc* l = &ofs->layers[ofs->lower_count];
        err = ovl_install_trap(sb, stack[i].dentry, &l->trap, "lowerdir");
        if (err)
            goto out;
        if (stack[i].dentry->d_inode->i_state & I_OVL_INUSE) {
            err = ovl_warn_in_use(ofs, "lowerdir");
            if (err) {
                iput(l->trap);
                l->trap = nullptr;
                goto out;
            }
        }
        mount_public* m = clone_private_mount(&stack[i]);
        if (IS_ERR(m)) {
            err = int(PTR_ERR(m));
            pr_err("overlayfs: failed to clone lowerpath\n");
            iput(l->trap);
            l->trap = nullptr;
            goto out;
        }
        m->mnt_flags |= MFLAG_READONLY | MFLAG_NOATIME;
        l->mount = m;
        l->layer_no = int(i + 1);
        l->fs_no = fsid;
        l->lower_sb = fsid ? &ofs->lower_sbs[fsid - 1] : nullptr;
        ofs->lower_count++;
    }
    if (!ofs->lower_fs_count || (ofs->lower_fs_count == 1 && !ofs->upper_mount)) {
        ofs->xinobits = 0;
        ofs->options.xino = 0;
    } else if (ofs->options.xino == 2 && !ofs->xinobits) {
        ofs->xinobits = u32(31 - __builtin_clz(ofs->lower_fs_count)) + 1;
    }
    if (ofs->xinobits)
        pr_info("overlayfs: \"xino\" feature enabled using %d upper inode bits.\n",
                int(ofs->xinobits));
    err = -ENOMEM;
    oe = ovl_alloc_entry(count);
    if (!oe)
        goto out;
    for (unsigned i = 0; i < count; i++) {
        oe->stack[i].dentry_ = dget(stack[i].dentry);
        oe->stack[i].layer = &ofs->layers[i];
    }
    sb->s_d_op = remote ? &ovl_reval_dentry_operations : &ovl_dentry_operations;
    *rootstack = oe;
    err = 0;
out:
    if (stack) {
        for (unsigned i = 0; i < count; i++)
            if (stack[i].dentry)
                path_put(&stack[i]);
        kfree(stack);
    }
    kfree(lowertmp);
    return err;
}

bool ovl_is_trap(superblock* sb, inode* real)
{
    inode* t = ilookup5_nowait(sb, u32(reinterpret_cast<uintptr_t>(real)), ovl_trap_test, real);
    if (!t)
        return false;
    bool trap = (t->i_flags & S_DEAD) && !OVL_I(t)->upper_dentry && !OVL_I(t)->lower_inode;
    iput(t);
    return trap;
}

// Whether a layer root lies inside another layer of this mount, or inside an in-use directory.
int ovl_check_layer(superblock* sb, ovl_mount_info* ofs, dentry* d, const char* name,
                    bool is_lower)
{
    // A layer at the root of its file system has no ancestors to check.
    if (d_is_root(d))
        return 0;
    dentry* next = dget(d);
    int err = 0;
    dentry* parent = dget_parent(next);
    // Stops at the file-system root, which is checked too.
    while (true) {
        dput(next);
        next = parent;
        if (is_lower && ovl_is_trap(sb, next->d_inode)) {
            pr_err("overlayfs: overlapping %s path\n", name);
            err = -ELOOP;
            break;
        }
        if (next->d_inode->i_state & I_OVL_INUSE) {
            err = ovl_warn_in_use(ofs, name);
            if (err)
                break;
        }
        if (d_is_root(next))
            break;
        parent = dget_parent(next);
    }
    dput(next);
    return err;
}

int ovl_check_overlapping_layers(superblock* sb, ovl_mount_info* ofs)
{
    int err;
    if (ofs->upper_mount) {
        err = ovl_check_layer(sb, ofs, ofs->upper_mount->mnt_root, "upperdir", false);
        if (err)
            return err;
        err = ovl_check_layer(sb, ofs, ofs->work_base, "workdir", false);
        if (err)
            return err;
    }
    for (u32 i = 0; i < ofs->lower_count; i++) {
        err = ovl_check_layer(sb, ofs, ofs->layers[i].mount->mnt_root, "lowerdir", true);
        if (err)
            return err;
    }
    return 0;
}

void ovl_release_mount_info(ovl_mount_info* ofs)
{
    iput(ofs->work_base_trap);
    iput(ofs->index_trap);
    iput(ofs->work_trap);
    iput(ofs->upper_trap);
    dput(ofs->index_dir);
    dput(ofs->work_dir);
    if (ofs->work_base) {
        if (ofs->work_inuse_held)
            ovl_clear_inuse(ofs->work_base);
        dput(ofs->work_base);
    }
    if (ofs->upper_inuse_held && ofs->upper_mount)
        ovl_clear_inuse(ofs->upper_mount->mnt_root);
    if (ofs->upper_mount)
        mntput(ofs->upper_mount);
    for (u32 i = 0; i < ofs->lower_count; i++) {
        iput(ofs->layers[i].trap);
        mntput(ofs->layers[i].mount);
    }
    for (u32 i = 0; i < ofs->lower_fs_count; i++)
        free_anon_bdev(ofs->lower_sbs[i].anon_dev);
    kfree(ofs->layers);
    kfree(ofs->lower_sbs);
    kfree(ofs->options.lowerdir);
    kfree(ofs->options.upperdir);
    kfree(ofs->options.workdir);
    kfree(ofs->options.redirect_value);
    if (ofs->mounter_cred)
        put_cred(ofs->mounter_cred);
    kfree(ofs);
}

// ---- superblock operations ----

void ovl_release_super(superblock* sb)
{
    ovl_mount_info* ofs = OVL_FS(sb);
    if (ofs)
        ovl_release_mount_info(ofs);
    sb->s_fs_info = nullptr;
}

int ovl_sync_upper(superblock* sb, int wait)
{
    ovl_mount_info* ofs = OVL_FS(sb);
    if (!ofs->upper_mount || !wait)
        return 0;
    superblock* upper_sb = ofs->upper_mount->mnt_sb;
    down_read(&upper_sb->s_umount);
    int ret = sync_filesystem(upper_sb);
    up_read(&upper_sb->s_umount);
    return ret;
}

int ovl_stat_fs(dentry* d, kstatfs* buf)
{
    ovl_mount_info* ofs = OVL_FS(d->d_sb);
    dentry* root = d->d_sb->s_root;
    path p;
    ovl_real_path(root, &p);
    int err = vfs_statfs(&p, buf);
    if (!err) {
        buf->f_namelen = ofs->max_name_len;
        buf->f_type = s32(OVL_SUPER_MAGIC);
    }
    return err;
}

int ovl_remount_check(superblock* sb, int* flags, char*)
{
    ovl_mount_info* ofs = OVL_FS(sb);
    if (!(*flags & SB_RDONLY) && (!ofs->upper_mount || !ofs->work_dir))
        return -EROFS;
    return 0;
}

void ovl_show_one(seq_file* m, const char* name, const char* value)
{
    seq_puts(m, ",");
    seq_escape(m, name, ",= \t\n\\");
    if (value) {
        seq_puts(m, "=");
        seq_escape(m, value, ", \t\n\\");
    }
}

int ovl_show_mount_options(seq_file* m, dentry* root)
{
    ovl_mount_info* ofs = OVL_FS(root->d_sb);
    ovl_show_one(m, "lowerdir", ofs->options.lowerdir);
    if (ofs->options.upperdir) {
        ovl_show_one(m, "upperdir", ofs->options.upperdir);
        ovl_show_one(m, "workdir", ofs->options.workdir);
    }
    if (ofs->options.default_permissions)
        seq_puts(m, ",default_permissions");
    if (strcmp(ofs->options.redirect_value, ovl_redirect_default()) != 0)
        seq_printf(m, ",redirect_dir=%s", ofs->options.redirect_value);
    if (ofs->options.index != ovl_index_def)
        seq_printf(m, ",index=%s", ofs->options.index ? "on" : "off");
    if (ofs->options.nfs_export != ovl_nfs_export_def)
        seq_printf(m, ",nfs_export=%s", ofs->options.nfs_export ? "on" : "off");
    if (ofs->options.xino != ovl_xino_default()) {
        static const char* const names[] = {"off", "auto", "on"};
        seq_printf(m, ",xino=%s", names[ofs->options.xino]);
    }
    if (ofs->options.metacopy != ovl_metacopy_def)
        seq_printf(m, ",metacopy=%s", ofs->options.metacopy ? "on" : "off");
    return 0;
}

const super_operations ovl_super_operations = {
    .alloc_inode = ovl_inode_alloc,
    .destroy_inode = ovl_inode_destroy,
    .free_inode = ovl_inode_free,
    .drop_inode = generic_delete_inode,
    .put_super = ovl_release_super,
    .sync_fs = ovl_sync_upper,
    .statfs = ovl_stat_fs,
    .remount_fs = ovl_remount_check,
    .show_options = ovl_show_mount_options,
};

int ovl_setup_super(superblock* sb, void* data, int silent)
{
    int err = -ENOMEM;
    ovl_dentry_stack* oe = nullptr;
    path upperpath = {};
    ovl_mount_info* ofs = static_cast<ovl_mount_info*>(kzalloc(sizeof(ovl_mount_info), GFP_KERNEL));
    if (!ofs)
        return -ENOMEM;
    {
        cred* c = prepare_creds();
        if (!c)
            goto out_err;
        ofs->mounter_cred = c;
    }
    ofs->options.index = ovl_index_def;
    ofs->options.nfs_export = ovl_nfs_export_def;
    ofs->options.xino = ovl_xino_default();
    ofs->options.metacopy = ovl_metacopy_def;
    ofs->options.redirect_value = kstrdup(ovl_redirect_default(), GFP_KERNEL);
    if (!ofs->options.redirect_value)
        goto out_err;
    err = ovl_parse_options(static_cast<char*>(data), &ofs->options);
    if (err)
        goto out_err;
    err = -EINVAL;
    if (!ofs->options.lowerdir) {
        if (!silent)
            pr_err("overlayfs: missing 'lowerdir'\n");
        goto out_err;
    }
    sb->s_stack_depth = 0;
    sb->s_maxbytes = 0x7fffffffffffffffll;
    ofs->xinobits = 0;
    sb->s_fs_info = ofs;
    sb->s_op = &ovl_super_operations;
    if (ofs->options.upperdir) {
        if (!ofs->options.workdir) {
            pr_err("overlayfs: missing 'workdir'\n");
            goto out_err;
        }
        err = ovl_get_upper(sb, ofs, &upperpath);
        if (err)
            goto out_err;
        err = ovl_get_workdir(sb, ofs, &upperpath);
        if (err)
            goto out_err;
        if (!ofs->work_dir)
            sb->s_flags |= SB_RDONLY;
        sb->s_stack_depth = ofs->upper_mount->mnt_sb->s_stack_depth;
        sb->s_time_gran = ofs->upper_mount->mnt_sb->s_time_gran;
    }
    err = ovl_get_lowerstack(sb, ofs, &oe);
    if (err)
        goto out_err;
    if (!ofs->upper_mount)
        sb->s_flags |= SB_RDONLY;
    if (ofs->upper_mount && ofs->work_dir && ofs->options.index) {
        err = ovl_get_indexdir(sb, ofs, oe, &upperpath);
        if (err)
            goto out_err;
        if (!ofs->index_dir) {
            dput(ofs->work_dir);
            ofs->work_dir = nullptr;
            sb->s_flags |= SB_RDONLY;
        }
    }
    err = ovl_check_overlapping_layers(sb, ofs);
    if (err)
        goto out_err;
    if (!ofs->index_dir) {
        ofs->options.index = false;
        if (ofs->upper_mount && ofs->options.nfs_export) {
            pr_warn("overlayfs: NFS export requires an index dir, falling back to "
                    "nfs_export=off.\n");
            ofs->options.nfs_export = false;
        }
    }
    if (ofs->options.metacopy && ofs->options.nfs_export) {
        pr_warn("overlayfs: NFS export is not supported with metadata only copy up, falling "
                "back to nfs_export=off.\n");
        ofs->options.nfs_export = false;
    }
    if (ofs->options.nfs_export)
        sb->s_export_op = &ovl_export_operations;
    {
        cred* c = const_cast<cred*>(ofs->mounter_cred);
        cap_lower(c->cap_effective, CAP_SYS_RESOURCE);
    }
    sb->s_magic = OVL_SUPER_MAGIC;
    sb->s_xattr = ovl_xattr_handlers;
    sb->s_flags |= SB_POSIXACL;
    {
        err = -ENOMEM;
        inode* root_inode = ovl_make_inode(sb, S_IFDIR, 0);
        if (!root_inode)
            goto out_err;
        dentry* root = d_make_root(root_inode);
        if (!root)
            goto out_err;
        root->d_fs_private = oe;
        oe = nullptr;
        dentry* upper = upperpath.dentry ? dget(upperpath.dentry) : nullptr;
        dentry* lower = OVL_E(root)->stack[0].dentry_;
        if (upper) {
            ovl_dentry_set_flag(ENT_UPPER_ALIAS, root);
            if (ovl_dir_xattr_is_y(upper, OVL_XATTR_IMPURE))
                ovl_set_flag(INO_IMPURE, root_inode);
        }
        ovl_set_flag(INO_WHITEOUTS, root_inode);
        ovl_set_flag(INO_UPPERDATA, root_inode);
        ovl_dentry_set_flag(ENT_CONNECTED, root);
        ovl_bind_real_inodes(root_inode, upper, lower->d_inode, nullptr);
        sb->s_root = root;
    }
    path_put(&upperpath);
    return 0;

out_err:
    if (oe) {
        for (u32 i = 0; i < oe->lower_count; i++)
            dput(oe->stack[i].dentry_);
        ovl_free_entry(oe);
    }
    if (upperpath.dentry)
        path_put(&upperpath);
    ovl_release_mount_info(ofs);
    sb->s_fs_info = nullptr;
    return err;
}

dentry* ovl_mount_fs(fs_type* type, int flags, const char*, void* data)
{
    return mount_nodev(type, flags, data, ovl_setup_super);
}

}  // namespace

fs_type ovl_fs_type = {
    .name = "overlay",
    .fs_flags = 0,
    .legacy_mount = ovl_mount_fs,
    .kill_sb = kill_anon_super,
};

int ovl_module_init()
{
    if (!ovl_inode_cachep) {
        ovl_inode_cachep = kmem_cache_create("ovl_inode", sizeof(ovl_inode), 0,
                                             SLAB_RECLAIM_ACCOUNT | SLAB_ACCOUNT,
                                             ovl_inode_init_once);
        if (!ovl_inode_cachep)
            return -ENOMEM;
    }
    int err = register_filesystem(&ovl_fs_type);
    if (err) {
        kmem_cache_destroy(ovl_inode_cachep);
        ovl_inode_cachep = nullptr;
    }
    return err;
}

kmem_cache* ovl_inode_cache() { return ovl_inode_cachep; }

namespace {
__init_text int ovl_module_initcall() { return ovl_module_init(); }
}  // namespace
fs_initcall(ovl_module_initcall);

}  // namespace varnu
