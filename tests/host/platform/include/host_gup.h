// Host stand-ins for what the user-page lookup (mm/gup.cpp) needs from the fault handler,
// the unmapping code and the zap code, built beside it (tests/host/platform/gup_standins.cpp).
// They are weak: the real ones replace them.
//
// The fault stand-in does the least a fault does, on the real page tables: an empty entry
// gets a fresh zeroed page with the region's protection (dirty, and writable in a writable
// region, for a write); a write to a read-only entry makes it writable in place for a shared
// region or a page mapped once, and copies the page otherwise; either write returns
// VM_FAULT_WRITE. Every call is counted.
#pragma once

namespace varnu {
struct vm_area_struct;
}

namespace varnu::host {

extern unsigned fault_calls;       // handle_mm_fault calls so far
extern unsigned last_fault_flags;  // FAULT_FLAG_* of the last call
// When set and it returns true, *result is the fault's result and the stand-in does nothing
// else (to inject retries and errors).
extern bool (*fault_hook)(vm_area_struct* vma, unsigned long address, unsigned flags,
                          unsigned* result);

}  // namespace varnu::host
