// The NAND chip model and its exec_op controller, built into this harness too.
#include "../kernel/mtd/models/nand_model.cpp"
#include "../kernel/mtd/models/nand_model_ctrl.cpp"
#include "../kernel/mtd/models/nand_replay.cpp"
