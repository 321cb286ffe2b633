// Device-number region maps: ranges of device numbers, each with a probe function that turns
// a number into an object. Character devices and disks each own one map and look numbers up
// in it when a device node is opened.
#pragma once

#include <varnu/devnum.h>
#include <varnu/types.h>

namespace varnu {

struct kobject;
struct module;
struct mutex;

// Returns the object for `dev`, or null; `index` is the number's offset in its range.
using devnum_probe_fn = kobject* (*)(dev_t dev, int* index, void* data);
// Must return 0 or more before the probe function of the range may run.
using devnum_lock_fn = int (*)(dev_t dev, void* data);

constexpr unsigned DEVNUM_MAP_SLOTS = 255;

// One range in one slot of a map. A range spanning several majors has one record in each
// slot it touches, allocated together as one array.
struct devnum_probe {
    devnum_probe* next;
    dev_t dev;         // first number of the range
    u32 range;         // how many numbers it covers
    module* owner;     // provides `get`; referenced while `get` runs
    devnum_probe_fn get;
    devnum_lock_fn lock;  // optional
    void* data;
};

// Slots indexed by major number modulo 255, each sorted from the narrowest range to the
// widest; the map's base record (every number but 0) is last in every slot.
struct devnum_map {
    devnum_probe* probes[DEVNUM_MAP_SLOTS];
    mutex* lock;  // the owner's, guards the slots
};

// A map whose base record calls `base_probe`; null when memory runs out.
[[nodiscard]] devnum_map* devnum_map_create(devnum_probe_fn base_probe, mutex* lock);
// Registers `count` numbers from `first`: 0, -EINVAL for an empty range or one running past
// the last device number, -ENOMEM.
int devnum_map_add(devnum_map* map, dev_t first, u32 count, module* owner, devnum_probe_fn get,
                   devnum_lock_fn lock, void* data);
// Drops the range added with exactly these arguments; nothing when there is none.
void devnum_map_remove(devnum_map* map, dev_t first, u32 count);
// The object for `dev` from the narrowest range whose probe gives one, or null; `index` gets
// the number's offset in the range that answered.
[[nodiscard]] kobject* devnum_map_lookup(devnum_map* map, dev_t dev, int* index);

}  // namespace varnu
