// The flash models of the test image, built into this folder's binary too.
#include "../../kernel/mtd/models/nand_model.cpp"
#include "../../kernel/mtd/models/nand_model_ctrl.cpp"
#include "../../kernel/mtd/models/nand_replay.cpp"
