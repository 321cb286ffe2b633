// Host hook of the inode stand-ins (standin_libfs.cpp): the inode records they made stay
// allocated until a test frees them, since the stand-in iput only counts.
#pragma once

namespace varnu::host {

// Frees every inode the stand-ins made; returns how many still had references.
int free_standin_inodes();

}  // namespace varnu::host
