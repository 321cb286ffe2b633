// Block devices as files.
//
// PLACEHOLDER until block devices as files are built (their record is in
// include/varnu/blkdev.h): no block device has a buffer cache yet, so there is nothing to drop.
#include <varnu/blkdev.h>

namespace varnu {

void invalidate_bdev(block_device* bdev) {}

}  // namespace varnu
