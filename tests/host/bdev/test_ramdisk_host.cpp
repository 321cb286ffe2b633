// The test RAM disk's driver, built into this test binary as it is into the test image.
#include "../../kernel/block/test_ramdisk.cpp"
