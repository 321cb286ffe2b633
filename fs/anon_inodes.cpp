// Inodes of anonymous files: kernel-internal inodes that back files with no name in any
// directory (event files, I/O rings and the like).
#include <varnu/address_space.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/inode.h>
#include <varnu/libfs.h>

#include <uapi/varnu/stat.h>

namespace varnu {

namespace {

// Their pages are never written anywhere, so dirtying one records nothing.
int anon_set_page_dirty(page*)
{
    return 0;
}

}  // namespace

const address_space_operations anon_aops = {
    .set_page_dirty = anon_set_page_dirty,
};

inode* alloc_anon_inode(superblock* sb)
{
    inode* in = new_pseudo_inode(sb);
    if (!in)
        return ERR_PTR<inode>(-ENOMEM);
    in->i_ino = get_next_ino();
    in->i_mapping->a_ops = &anon_aops;
    // Marked dirty from the start, so that writeback never takes it up.
    in->i_state = I_DIRTY;
    // A mode with no file type: such an inode never passes for a regular file or directory.
    in->i_mode = S_IRUSR | S_IWUSR;
    in->i_uid = current_fsuid();
    in->i_gid = current_fsgid();
    in->i_flags |= S_PRIVATE;
    in->i_atime = in->i_mtime = in->i_ctime = current_time(in);
    return in;
}

}  // namespace varnu
