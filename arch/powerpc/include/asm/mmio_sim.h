// Simulated devices for the test image: a register model (varnu/mmio_window.h) stands at a
// physical address no device uses, and a driver maps and drives it as it would the hardware.
// An ioremap of a range inside an attached window gets virtual space with nothing mapped
// behind it; each access faults, and the fault handler emulates the load or store on the
// model's register memory, telling the model before the load and after the store. Only the
// test image attaches windows; without one, nothing here is ever reached.
#pragma once

#include <varnu/mmio_window.h>
#include <varnu/types.h>

namespace varnu {

struct exception_regs;

// Attaches `w` as the device at physical [phys, phys + w->size): 0, -EINVAL (no size, a range
// that wraps, a window already attached), -EBUSY (overlaps an attached window) or -ENOSPC.
int mmio_sim_attach(mmio_window* w, unsigned long phys);
// Detaches `w`; its mappings must be gone (-EBUSY while one is left).
int mmio_sim_detach(mmio_window* w);

// For ioremap: the unbacked mapping of a range inside an attached window; null when no window
// holds the range. *handled is set when a window overlaps the range (a range that straddles
// a window's edge is refused with a warning).
void* mmio_sim_ioremap(unsigned long phys, size_t size, const void* caller, bool* handled);
// For iounmap: true when `addr` was such a mapping (now released).
bool mmio_sim_iounmap(volatile void* addr);

// For the kernel's data-storage fault: true when the access at `address` was to a simulated
// mapping and has been emulated (nip moved past it).
bool mmio_sim_fault(exception_regs* regs, unsigned long address);

}  // namespace varnu
