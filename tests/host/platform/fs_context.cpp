// Host stand-ins for the mount-context constructor and release that the mount code of the
// names-and-mounts subsystem owns (image: listed in scripts/image-undefined.txt until then).
// A reconfiguration context for a root dentry holds the dentry and an active reference on its
// superblock; its operations are what the type's init_fs_context sets, or, for a type without
// one, an adapter that keeps the option text and hands it with the flags to the superblock's
// remount_fs.
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/fs_context.h>
#include <varnu/super.h>

namespace varnu {

namespace {

int legacy_parse_blob(fs_context* fc, void* data)
{
    fc->fs_private = data;
    return 0;
}

int legacy_apply_reconfigure(fs_context* fc)
{
    superblock* sb = fc->root->d_sb;
    if (!sb->s_op->remount_fs)
        return 0;
    int flags = int(fc->sb_flags);
    return sb->s_op->remount_fs(sb, &flags, static_cast<char*>(fc->fs_private));
}

const fs_context_ops legacy_ops = {
    .parse_blob = legacy_parse_blob,
    .apply_reconfigure = legacy_apply_reconfigure,
};

}  // namespace

fs_context* fs_context_for_reconfigure(dentry* d, u32 sb_flags, u32 sb_flags_mask)
{
    superblock* sb = d->d_sb;
    auto* fc = new fs_context{};
    fc->purpose = FS_CONTEXT_FOR_RECONFIGURE;
    fc->fs_type = sb->s_type;
    fc->sb_flags = sb_flags;
    fc->sb_flags_mask = sb_flags_mask;
    fc->user_ns = sb->s_user_ns;
    atomic_inc(&sb->s_active);
    fc->root = dget(d);
    if (!sb->s_type->init_fs_context) {
        fc->ops = &legacy_ops;
        return fc;
    }
    int err = sb->s_type->init_fs_context(fc);
    if (err) {
        put_fs_context(fc);
        return ERR_PTR<fs_context>(err);
    }
    return fc;
}

int parse_mount_data_blob(fs_context* fc, void* data)
{
    return fc->ops->parse_blob ? fc->ops->parse_blob(fc, data) : 0;
}

void put_fs_context(fs_context* fc)
{
    if (fc->root) {
        superblock* sb = fc->root->d_sb;
        dput(fc->root);
        deactivate_super(sb);
    }
    delete fc;
}

}  // namespace varnu
