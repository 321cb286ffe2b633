// Directory reading: the core every directory-reading call goes through. The system calls
// that turn entries into user records come with the rest of directory reading.
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/libfs.h>
#include <varnu/rwsem.h>

#include <uapi/varnu/fcntl.h>

namespace varnu {

int iterate_dir(filp* file, dir_context* ctx)
{
    inode* in = file->f_inode;
    bool shared = file->f_op->iterate_shared != nullptr;
    if (!shared && !file->f_op->iterate)
        return -ENOTDIR;

    int res = shared ? down_read_killable(&in->i_rwsem) : down_write_killable(&in->i_rwsem);
    if (res)
        return res;

    res = -ENOENT;
    if (!(in->i_flags & S_DEAD)) {
        ctx->pos = file->f_pos;
        res = shared ? file->f_op->iterate_shared(file, ctx) : file->f_op->iterate(file, ctx);
        file->f_pos = ctx->pos;
        // The access notification comes with file notification; the access time is kept here.
        if (!(file->f_flags & OF_NOATIME))
            touch_atime(&file->f_path);
    }
    if (shared)
        inode_unlock_shared(in);
    else
        inode_unlock(in);
    return res;
}

}  // namespace varnu
