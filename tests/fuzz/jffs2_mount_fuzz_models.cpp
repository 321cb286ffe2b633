// The RAM flash of the test image, built into this harness too.
#include "../kernel/mtd/models/ram_flash.cpp"
