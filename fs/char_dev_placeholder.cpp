// What the open-file code needs of character devices.
//
// PLACEHOLDER until the character-device regions are built (fs/char_dev.cpp): no character
// device can be opened yet, so no open holds a reference to drop. (Image only; host tests
// link their own stand-in.)
#ifndef VARNU_HOST
#include <varnu/cdev.h>

namespace varnu {

void cdev_put(cdev* p) {}

}  // namespace varnu
#endif
