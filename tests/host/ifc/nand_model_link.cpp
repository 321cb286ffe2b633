// The NAND chip model of the test image, built into this folder's binary too.
#include "../../kernel/mtd/models/nand_model.cpp"
