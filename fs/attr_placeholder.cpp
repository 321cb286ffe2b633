// What the simple helpers need of attribute changes before the attribute Part is built.
//
// PLACEHOLDER until the checks and copying of an attribute change exist (fs/attr.cpp builds
// only notify_change so far): a change is refused with -ENOSYS before anything is copied, so
// that no caller believes it happened. (Image only; host tests link their own stand-ins.)
#ifndef VARNU_HOST
#include <varnu/errno.h>
#include <varnu/inode.h>

namespace varnu {

int setattr_prepare(dentry* d, iattr* attr)
{
    return -ENOSYS;
}

// Never reached: setattr_prepare refuses every change first.
void setattr_copy(inode* inode, const iattr* attr) {}

}  // namespace varnu
#endif
