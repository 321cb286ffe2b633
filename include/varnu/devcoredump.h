// Device coredumps: a driver whose device crashed hands over the device's memory and
// registers, and they appear as the binary file "data" of a new device "devcd%d" in the class
// "devcoredump", linked to and from the failing device. Writing anything to "data" (once the
// dump has been read) or five minutes passing deletes the dump and frees it; at most one dump
// of a device exists at a time.
//
// Every entry point takes ownership of the data: when no dump is published (the facility is
// off, the device already has a dump, no memory) the data is freed before the call returns.
#pragma once

#include <stddef.h>

#include <varnu/gfp.h>
#include <varnu/types.h>

namespace varnu {

struct device;
struct module;
struct scatterlist;

// Copies up to `count` bytes of the dump from `offset` into `buffer`: the bytes copied, 0 at
// the end, or a negative error.
using devcd_read_fn = ssize_t (*)(char* buffer, s64 offset, size_t count, void* data, size_t datalen);
using devcd_free_fn = void (*)(void* data);

// A dump read and freed by the owner module's functions (owner null: built in).
void dev_coredumpm(device* dev, module* owner, void* data, size_t datalen, gfp_t gfp,
                   devcd_read_fn read, devcd_free_fn free);
// A flat dump; the buffer must come from vmalloc, it is freed with vfree.
void dev_coredumpv(device* dev, void* data, size_t datalen, gfp_t gfp);
// A dump in a scatter list whose arrays come from kmalloc (chained arrays allowed) and whose
// entries each own one page (entries without a page are allowed); all of it is freed.
void dev_coredumpsg(device* dev, scatterlist* table, size_t datalen, gfp_t gfp);

// Registers the class (a device initcall).
int devcoredump_init();

}  // namespace varnu
