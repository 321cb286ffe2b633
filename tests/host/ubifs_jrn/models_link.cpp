// The flash models of the UBI tests, built into this folder's binary too (the fixture is
// tests/host/ubi's).
#include "../../kernel/mtd/models/nand_model.cpp"
#include "../../kernel/mtd/models/nand_model_ctrl.cpp"
#include "../../kernel/mtd/models/nand_replay.cpp"
#include "../../kernel/mtd/models/ram_flash.cpp"
