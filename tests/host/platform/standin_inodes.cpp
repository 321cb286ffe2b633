// Host stand-ins for peers' definitions that the inode code links against before their
// branches are merged. Each says whose it is; nothing here is more than the inode tests need.
#include <varnu/cdev.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/libfs.h>
#include <varnu/list.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/posix_acl.h>
#include <varnu/refcount.h>
#include <varnu/slab.h>
#include <varnu/super.h>

namespace varnu {

// libfs (character devices): a node's inode leaves its device's list.
void cd_forget(inode* ino)
{
    list_unlink_init(&ino->i_devices);
    ino->i_cdev = nullptr;
}

namespace {
int chrdev_open_standin(inode*, filp*)
{
    return -ENXIO;
}
}  // namespace

// libfs (character devices).
const file_operations def_chr_fops = {.open = chrdev_open_standin};

// libfs: stores the attributes the change asks for.
int simple_setattr(dentry* d, iattr* attr)
{
    inode* ino = d_inode(d);
    if (attr->ia_valid & ATTR_MODE)
        ino->i_mode = attr->ia_mode;
    if (attr->ia_valid & ATTR_UID)
        ino->i_uid = attr->ia_uid;
    if (attr->ia_valid & ATTR_GID)
        ino->i_gid = attr->ia_gid;
    if (attr->ia_valid & ATTR_CTIME)
        ino->i_ctime = attr->ia_ctime;
    return 0;
}

}  // namespace varnu
