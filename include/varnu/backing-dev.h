// Backing devices: what holds a file system's data.
//
// PLACEHOLDER until the page cache's backing devices and writeback contexts are built: the
// record with the fields the superblock code uses (its name, reference count, capabilities
// and registration name), the no-op device of pseudo file systems, and allocation,
// registration under a formatted name and release. The page-cache subsystem replaces this
// header and mm/backing_dev_placeholder.cpp with the whole record and its writeback contexts.
#pragma once

#include <stdarg.h>

#include <varnu/compiler.h>
#include <varnu/gfp.h>
#include <varnu/refcount.h>
#include <varnu/types.h>

namespace varnu {

constexpr u32 BDI_CAP_NO_ACCT_DIRTY = 0x1;
constexpr u32 BDI_CAP_NO_WRITEBACK = 0x2;
constexpr u32 BDI_CAP_NO_ACCT_WB = 0x4;

struct backing_dev_info {
    const char* name;  // static name ("noop" for the no-op device)
    refcount_t refcnt;
    u32 capabilities;
    char dev_name[64];  // formatted registration name; empty until registered
};

extern backing_dev_info noop_backing_dev_info;

// A new device with one reference, or null.
[[nodiscard]] backing_dev_info* bdi_alloc_node(gfp_t gfp, int node_id);
inline backing_dev_info* bdi_alloc(int node_id) { return bdi_alloc_node(GFP_KERNEL, node_id); }
// Names the device; -EBUSY when it is registered already.
[[nodiscard]] int bdi_register_va(backing_dev_info* bdi, const char* fmt, va_list args) __printf(2, 0);
[[nodiscard]] int bdi_register(backing_dev_info* bdi, const char* fmt, ...) __printf(2, 3);
void bdi_put(backing_dev_info* bdi);

}  // namespace varnu
