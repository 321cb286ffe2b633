// The "bpf" file system: a memory-only tree in which programs and maps are pinned under a
// name, and from which a pinned object is taken again as a new descriptor.
//
// Entries live only in the dentry cache: each creation keeps an extra dentry reference, which
// unlink, rmdir or the unmount (kill_litter_super) drops. What an inode pins is told by its
// inode operations (the two empty marker records below); the object is the inode's private
// pointer, and the inode owns one reference on it, dropped when the inode is freed. So an
// unlinked entry lets go of its object at once, while descriptors and attachments keep it
// alive. Directory changes run under the directory locks of the file-system core.
#include <varnu/bpf_fs.h>

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/stat.h>
#include <varnu/bpf.h>
#include <varnu/bug.h>
#include <varnu/dcache.h>
#include <varnu/dirops.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/file.h>
#include <varnu/fs_context.h>
#include <varnu/fs_parser.h>
#include <varnu/init.h>
#include <varnu/inode.h>
#include <varnu/libfs.h>
#include <varnu/namei.h>
#include <varnu/rcupdate.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/sysfs.h>
#include <varnu/task_fs_info.h>

namespace varnu {

namespace {

// The mount context's private record.
struct bpf_fs_mount_opts {
    u16 mode;
};

constexpr u16 BPF_FS_DEFAULT_MODE = 0777;
constexpr unsigned BPF_FS_NAME_MAX = 255;

// The private record of an open map file.
struct bpf_fs_map_iter {
    void* key;  // the map's key size, the last key shown
    u8 done;
};

dentry* bpf_fs_lookup(inode* dir, dentry* d, unsigned flags);
int bpf_fs_symlink(inode* dir, dentry* d, const char* target);
int bpf_fs_mkdir(inode* dir, dentry* d, u16 mode);

const inode_operations bpf_fs_dir_iops = {
    .lookup = bpf_fs_lookup,
    .link = simple_link,
    .unlink = simple_unlink,
    .symlink = bpf_fs_symlink,
    .mkdir = bpf_fs_mkdir,
    .rmdir = simple_rmdir,
    .rename = simple_rename,
};

// Markers only: an inode with one of these pins a program or a map.
const inode_operations bpf_fs_prog_iops = {};
const inode_operations bpf_fs_map_iops = {};

// A pinned program, or a map without a printer, is no file to read.
int bpf_fs_obj_open(inode*, filp*) { return -EIO; }

const file_operations bpf_fs_obj_fops = {
    .open = bpf_fs_obj_open,
};

int bpf_fs_map_open(inode* in, filp* file);
int bpf_fs_map_release(inode* in, filp* file);

const file_operations bpf_fs_map_fops = {
    .read = seq_read,
    .open = bpf_fs_map_open,
    .release = bpf_fs_map_release,
};

void bpf_fs_free_inode(inode* in);
int bpf_fs_show_options(seq_file* m, dentry* root);

const super_operations bpf_fs_super_ops = {
    .free_inode = bpf_fs_free_inode,
    .drop_inode = generic_delete_inode,
    .statfs = simple_statfs,
    .show_options = bpf_fs_show_options,
};

bpf_fs_obj_kind bpf_fs_inode_kind(const inode* in)
{
    if (in->i_op == &bpf_fs_prog_iops)
        return BPF_FS_OBJ_PROG;
    if (in->i_op == &bpf_fs_map_iops)
        return BPF_FS_OBJ_MAP;
    return BPF_FS_OBJ_NONE;
}

void bpf_fs_any_put(void* raw, bpf_fs_obj_kind kind)
{
    switch (kind) {
    case BPF_FS_OBJ_PROG: bpf_prog_put(static_cast<bpf_prog*>(raw)); break;
    case BPF_FS_OBJ_MAP: bpf_map_put_user_ref(static_cast<bpf_map*>(raw)); break;
    default: WARN_ON_ONCE(true); break;
    }
}

// The object of a pin descriptor: a map (with a user reference) or else a program.
void* bpf_fs_fd_probe_get(u32 ufd, bpf_fs_obj_kind* kind)
{
    bpf_map* map = bpf_map_get_user_ref(int(ufd));
    if (!IS_ERR(map)) {
        *kind = BPF_FS_OBJ_MAP;
        return map;
    }
    bpf_prog* prog = bpf_prog_get_by_fd(int(ufd));
    if (IS_ERR(prog))
        return prog;
    *kind = BPF_FS_OBJ_PROG;
    return prog;
}

inode* bpf_fs_get_inode(superblock* sb, const inode* dir, u16 mode)
{
    switch (mode & S_IFMT) {
    case S_IFDIR:
    case S_IFREG:
    case S_IFLNK:
        break;
    default:
        return ERR_PTR<inode>(-EINVAL);
    }
    inode* in = new_inode(sb);
    if (!in)
        return ERR_PTR<inode>(-ENOSPC);
    in->i_ino = get_next_ino();
    in->i_atime = in->i_mtime = in->i_ctime = current_time(in);
    inode_init_owner(in, dir, mode);
    return in;
}

// Every new entry: the dentry gets its inode and an extra reference that keeps it in the cache
// (there is no backing store to find it again), and the directory its new times.
void bpf_fs_instantiate(inode* dir, dentry* d, inode* in)
{
    d_instantiate(d, in);
    dget(d);
    dir->i_mtime = dir->i_ctime = current_time(dir);
}

dentry* bpf_fs_lookup(inode* dir, dentry* d, unsigned flags)
{
    // Names with a dot are kept for the file system's own use.
    if (strchr(d->d_name.name, '.'))
        return ERR_PTR<dentry>(-EPERM);
    if (d->d_name.len > BPF_FS_NAME_MAX)
        return ERR_PTR<dentry>(-ENAMETOOLONG);
    return simple_lookup(dir, d, flags);
}

int bpf_fs_mkdir(inode* dir, dentry* d, u16 mode)
{
    inode* in = bpf_fs_get_inode(dir->i_sb, dir, u16(mode | S_IFDIR));
    if (IS_ERR(in))
        return int(PTR_ERR(in));
    in->i_op = &bpf_fs_dir_iops;
    in->i_fop = &simple_dir_operations;
    inc_nlink(in);
    inc_nlink(dir);
    bpf_fs_instantiate(dir, d, in);
    return 0;
}

int bpf_fs_symlink(inode* dir, dentry* d, const char* target)
{
    char* link = kstrdup(target, GFP_USER);
    if (!link)
        return -ENOMEM;
    inode* in = bpf_fs_get_inode(dir->i_sb, dir, S_IFLNK | 0777);
    if (IS_ERR(in)) {
        kfree(link);
        return int(PTR_ERR(in));
    }
    in->i_op = &simple_symlink_inode_operations;
    in->i_link = link;
    bpf_fs_instantiate(dir, d, in);
    return 0;
}

int bpf_fs_mkobj_ops(dentry* d, u16 mode, void* raw, const inode_operations* iops,
                     const file_operations* fops)
{
    inode* dir = d->d_parent->d_inode;
    inode* in = bpf_fs_get_inode(dir->i_sb, dir, mode);
    if (IS_ERR(in))
        return int(PTR_ERR(in));
    in->i_op = iops;
    in->i_fop = fops;
    in->i_private = raw;
    bpf_fs_instantiate(dir, d, in);
    return 0;
}

int bpf_fs_mkprog(dentry* d, u16 mode, void* arg)
{
    return bpf_fs_mkobj_ops(d, mode, arg, &bpf_fs_prog_iops, &bpf_fs_obj_fops);
}

// A map whose values BTF describes, of a type that can show an element, reads as text.
bool bpf_fs_map_has_printer(const bpf_map* map)
{
    return map->btf && map->ops->seq_show;
}

int bpf_fs_mkmap(dentry* d, u16 mode, void* arg)
{
    auto* map = static_cast<bpf_map*>(arg);
    return bpf_fs_mkobj_ops(d, mode, arg, &bpf_fs_map_iops,
                            bpf_fs_map_has_printer(map) ? &bpf_fs_map_fops : &bpf_fs_obj_fops);
}

void bpf_fs_free_inode(inode* in)
{
    if (S_ISLNK(in->i_mode))
        kfree(in->i_link);
    bpf_fs_obj_kind kind = bpf_fs_inode_kind(in);
    if (kind != BPF_FS_OBJ_NONE)
        bpf_fs_any_put(in->i_private, kind);
    free_inode_nonrcu(in);
}

// ---- the map text file ----

bpf_map* seq_map(seq_file* m)
{
    return static_cast<bpf_map*>(m->file->f_inode->i_private);
}

void* bpf_fs_map_seq_start(seq_file* m, s64* pos)
{
    auto* iter = static_cast<bpf_fs_map_iter*>(m->private_);
    if (iter->done)
        return nullptr;
    return *pos ? iter->key : SEQ_HEADER_TOKEN;
}

void* bpf_fs_map_seq_next(seq_file* m, void* v, s64* pos)
{
    auto* iter = static_cast<bpf_fs_map_iter*>(m->private_);
    bpf_map* map = seq_map(m);
    ++*pos;
    if (iter->done)
        return nullptr;
    const void* prev = v == SEQ_HEADER_TOKEN ? nullptr : iter->key;
    if (map->ops->get_next_key(map, prev, iter->key)) {
        iter->done = true;
        return nullptr;
    }
    return iter->key;
}

void bpf_fs_map_seq_stop(seq_file*, void*) {}

int bpf_fs_map_seq_show(seq_file* m, void* v)
{
    if (v == SEQ_HEADER_TOKEN) {
        seq_puts(m, "# WARNING!! The output is for debug purpose only\n");
        seq_puts(m, "# WARNING!! The output format will change\n");
        return 0;
    }
    bpf_map* map = seq_map(m);
    map->ops->seq_show(map, v, m);
    return 0;
}

const seq_operations bpf_fs_map_seq_ops = {
    .start = bpf_fs_map_seq_start,
    .stop = bpf_fs_map_seq_stop,
    .next = bpf_fs_map_seq_next,
    .show = bpf_fs_map_seq_show,
};

void bpf_fs_map_iter_free(bpf_fs_map_iter* iter)
{
    kfree(iter->key);
    kfree(iter);
}

int bpf_fs_map_open(inode* in, filp* file)
{
    auto* map = static_cast<bpf_map*>(in->i_private);
    auto* iter = static_cast<bpf_fs_map_iter*>(kzalloc(sizeof(bpf_fs_map_iter), GFP_KERNEL));
    if (!iter)
        return -ENOMEM;
    iter->key = kzalloc(map->key_size, GFP_KERNEL);
    if (!iter->key) {
        kfree(iter);
        return -ENOMEM;
    }
    int err = seq_open(file, &bpf_fs_map_seq_ops);
    if (err) {
        bpf_fs_map_iter_free(iter);
        return err;
    }
    static_cast<seq_file*>(file->private_data)->private_ = iter;
    return 0;
}

int bpf_fs_map_release(inode* in, filp* file)
{
    auto* m = static_cast<seq_file*>(file->private_data);
    bpf_fs_map_iter_free(static_cast<bpf_fs_map_iter*>(m->private_));
    return seq_release(in, file);
}

// ---- mounting ----

int bpf_fs_show_options(seq_file* m, dentry* root)
{
    // The root's sticky bit is the file system's own, never a mount option.
    unsigned mode = root->d_inode->i_mode & 06777;
    if (mode != BPF_FS_DEFAULT_MODE)
        seq_printf(m, ",mode=%o", mode);
    return 0;
}

enum bpf_fs_param : u8 { OPT_MODE };

const fs_parameter_spec bpf_fs_param_entries[] = {
    {"mode", OPT_MODE, PARAM_U32_OCTAL, 0},
    {},
};

const fs_param_description bpf_fs_parameters = {
    .name = "bpf",
    .entries = bpf_fs_param_entries,
};

int bpf_fs_parse_param(fs_context* fc, mount_param* param)
{
    param_parse_result result;
    int opt = fs_parse(fc, &bpf_fs_parameters, param, &result);
    if (opt == -PARAM_NOT_MINE)
        return 0;  // options of other file systems are ignored
    if (opt < 0)
        return opt;
    auto* opts = static_cast<bpf_fs_mount_opts*>(fc->fs_private);
    if (opt == OPT_MODE)
        opts->mode = u16(result.uint_32 & 07777);
    return 0;
}

int bpf_fs_fill_super(superblock* sb, fs_context* fc)
{
    static const tree_descr no_files[] = {{""}};
    auto* opts = static_cast<bpf_fs_mount_opts*>(fc->fs_private);
    int err = simple_fill_super(sb, BPF_FS_MAGIC, no_files);
    if (err)
        return err;
    sb->s_op = &bpf_fs_super_ops;
    inode* root = sb->s_root->d_inode;
    root->i_op = &bpf_fs_dir_iops;
    root->i_mode = u16((root->i_mode & S_IFMT) | S_ISVTX | opts->mode);
    return 0;
}

int bpf_fs_get_tree(fs_context* fc)
{
    return get_tree_nodev(fc, bpf_fs_fill_super);
}

void bpf_fs_free_fc(fs_context* fc)
{
    kfree(fc->fs_private);
}

const fs_context_ops bpf_fs_context_ops = {
    .release = bpf_fs_free_fc,
    .parse_one = bpf_fs_parse_param,
    .build_tree = bpf_fs_get_tree,
};

int bpf_fs_init_fs_context(fs_context* fc)
{
    auto* opts = static_cast<bpf_fs_mount_opts*>(kzalloc(sizeof(bpf_fs_mount_opts), GFP_KERNEL));
    if (!opts)
        return -ENOMEM;
    opts->mode = BPF_FS_DEFAULT_MODE;
    fc->fs_private = opts;
    fc->ops = &bpf_fs_context_ops;
    return 0;
}

// The access an open mode asks of the inode.
u32 bpf_fs_open_perm(int mode)
{
    switch (mode) {
    case O_RDONLY: return PERM_READ;
    case O_WRONLY: return PERM_WRITE;
    default: return PERM_READ | PERM_WRITE;
    }
}

}  // namespace

fs_type bpf_fs_type = {
    .name = "bpf",
    .init_fs_context = bpf_fs_init_fs_context,
    .parameters = &bpf_fs_parameters,
    .kill_sb = kill_litter_super,
};

int bpf_fs_obj_pin(u32 ufd, const char __user* pathname)
{
    filename* name = getname_user(pathname);
    if (IS_ERR(name))
        return int(PTR_ERR(name));
    bpf_fs_obj_kind kind = BPF_FS_OBJ_NONE;
    void* raw = bpf_fs_fd_probe_get(ufd, &kind);
    if (IS_ERR(raw)) {
        put_filename(name);
        return int(PTR_ERR(raw));
    }
    path p;
    dentry* d = create_lookup_at(AT_FDCWD, name, &p, 0);
    if (IS_ERR(d)) {
        bpf_fs_any_put(raw, kind);
        return int(PTR_ERR(d));
    }
    u16 mode = u16(S_IFREG | (0600 & ~current_umask()));
    int err;
    if (p.dentry->d_inode->i_op != &bpf_fs_dir_iops)
        err = -EPERM;
    else
        err = vfs_mkobj(d, mode, kind == BPF_FS_OBJ_PROG ? bpf_fs_mkprog : bpf_fs_mkmap, raw);
    done_path_create(&p, d);
    if (err)
        bpf_fs_any_put(raw, kind);
    return err;
}

int bpf_fs_obj_get(const char __user* pathname, u32 flags)
{
    int f_mode = bpf_file_flags_to_mode(flags);
    if (f_mode < 0)
        return f_mode;
    path p;
    int err = user_path_at(AT_FDCWD, pathname, WALK_FOLLOW, &p);
    if (err)
        return err;
    inode* in = p.dentry->d_inode;
    err = inode_permission(in, bpf_fs_open_perm(f_mode));
    if (err)
        goto out;
    switch (bpf_fs_inode_kind(in)) {
    case BPF_FS_OBJ_PROG: {
        bpf_prog* prog = bpf_prog_inc(static_cast<bpf_prog*>(in->i_private));
        if (IS_ERR(prog)) {
            err = int(PTR_ERR(prog));
            break;
        }
        touch_atime(&p);
        err = bpf_prog_install_fd(prog);
        if (err < 0)
            bpf_prog_put(prog);
        break;
    }
    case BPF_FS_OBJ_MAP: {
        bpf_map* map = bpf_map_inc(static_cast<bpf_map*>(in->i_private), true);
        if (IS_ERR(map)) {
            err = int(PTR_ERR(map));
            break;
        }
        touch_atime(&p);
        err = bpf_map_install_fd(map, f_mode);
        if (err < 0)
            bpf_map_put_user_ref(map);
        break;
    }
    default:
        err = -EACCES;
        break;
    }
out:
    path_put(&p);
    return err;
}

bpf_prog* bpf_prog_get_type_path(const char* name, u32 type)
{
    path p;
    int err = kern_path(name, WALK_FOLLOW, &p);
    if (err)
        return ERR_PTR<bpf_prog>(err);
    inode* in = p.dentry->d_inode;
    bpf_prog* prog;
    err = inode_permission(in, PERM_READ);
    if (err) {
        prog = ERR_PTR<bpf_prog>(err);
    } else {
        switch (bpf_fs_inode_kind(in)) {
        case BPF_FS_OBJ_PROG: {
            auto* pinned = static_cast<bpf_prog*>(in->i_private);
            if (pinned->type != type || pinned->aux->offload_requested) {
                prog = ERR_PTR<bpf_prog>(-EINVAL);
                break;
            }
            prog = bpf_prog_inc(pinned);
            if (!IS_ERR(prog))
                touch_atime(&p);
            break;
        }
        case BPF_FS_OBJ_MAP: prog = ERR_PTR<bpf_prog>(-EINVAL); break;
        default: prog = ERR_PTR<bpf_prog>(-EACCES); break;
        }
    }
    path_put(&p);
    return prog;
}
EXPORT_SYMBOL(bpf_prog_get_type_path);

namespace {

__init_text int bpf_fs_init()
{
    int err = sysfs_create_mount_point(fs_kobj, "bpf");
    if (err)
        return err;
    err = register_filesystem(&bpf_fs_type);
    if (err)
        sysfs_remove_mount_point(fs_kobj, "bpf");
    return err;
}
fs_initcall(bpf_fs_init);

}  // namespace

}  // namespace varnu
