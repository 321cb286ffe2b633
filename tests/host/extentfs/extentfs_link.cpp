// The test file system and the test RAM disk, built into this folder's binary as into the
// test image.
#include "../../kernel/block/test_ramdisk.cpp"
#include "../../kernel/fs/extentfs.cpp"
