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


}  // namespace varnu
