// What the open-file and inode code need of character devices.
//
// PLACEHOLDER until the character-device regions are built (fs/char_dev.cpp): no character
// device can be opened yet, so no open holds a reference to drop and no inode is on a
// device's list. (Image only; host tests link their own stand-in.)
#ifndef VARNU_HOST
#include <varnu/cdev.h>
#include <varnu/inode.h>

namespace varnu {

void cdev_put(cdev* p) {}
void cd_forget(inode* inode) {}

}  // namespace varnu
#endif
