// The test RAM disk's driver, built into the host test binary as it is into the test image.
#include "../../kernel/block/test_ramdisk.cpp"
