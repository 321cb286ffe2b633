// The RAM flash model of the test image, built into this folder's binary too.
#include "../../kernel/mtd/models/ram_flash.cpp"
