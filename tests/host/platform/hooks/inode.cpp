// Inodes with the host tests' hook (host_hooks.h) on the inode-number counter.
#include "fs/inode.cpp"

#include <host_hooks.h>

namespace varnu {

namespace host {
// Lets a test put the inode-number counter just below its wrap.
void set_next_ino(u32 value)
{
    next_ino_counter = value;
}
}  // namespace host

}  // namespace varnu
