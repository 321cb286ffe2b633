// A register model's view of the bus cycles that reach its registers. The model keeps its
// registers in ordinary memory, in the byte order of the bus, and is told before every load
// from that memory (to update what the load will see) and after every store to it (to act on
// the command), as the hardware would see the cycles. The host test build routes a driver's
// register accessors through such windows (its asm/io.h); the test image traps a driver's
// accesses to a device mapping that stands for a window (asm/mmio_sim.h). Either way the
// model's own code is the same.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct mmio_window {
    const volatile void* base;  // the model's register memory
    size_t size;
    void* model;
    void (*before_read)(void* model, size_t offset, unsigned width);  // may be null
    void (*after_write)(void* model, size_t offset, unsigned width);  // may be null
};

}  // namespace varnu
