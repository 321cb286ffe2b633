// The NAND chip model of the test image and the device-tree test helpers, built into this
// folder's binary too.
#include "../../kernel/mtd/models/nand_model.cpp"
#include "../of/dt_fixture.cpp"
