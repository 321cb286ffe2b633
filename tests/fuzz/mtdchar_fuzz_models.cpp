// The flash models of the test image, built into this harness too.
#include "../kernel/mtd/models/nand_model.cpp"
#include "../kernel/mtd/models/nand_model_ctrl.cpp"
#include "../kernel/mtd/models/nand_replay.cpp"
#include "../kernel/mtd/models/ram_flash.cpp"
