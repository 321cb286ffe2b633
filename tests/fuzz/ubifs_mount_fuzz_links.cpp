// The UBIFS host tests' flash models, kernel-thread frame set-up and scheduling classes, built
// into this harness too: attached devices and read-write mounts run their threads as real
// kernel threads.
#include "../host/kthread/sched_classes.cpp"
#include "../host/kthread/thread_frame.cpp"
#include "../kernel/mtd/models/nand_model.cpp"
#include "../kernel/mtd/models/nand_model_ctrl.cpp"
#include "../kernel/mtd/models/nand_replay.cpp"
#include "../kernel/mtd/models/ram_flash.cpp"
