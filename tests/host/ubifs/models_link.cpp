// The flash models and the kernel-thread frame of the UBI tests, built into this folder's
// binary too (the fixture is tests/host/ubi's).
#include "../../kernel/mtd/models/nand_model.cpp"
#include "../../kernel/mtd/models/nand_model_ctrl.cpp"
#include "../../kernel/mtd/models/ram_flash.cpp"
#include "../kthread/sched_classes.cpp"
#include "../kthread/thread_frame.cpp"
