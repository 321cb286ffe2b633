// Managed device resources: acquisitions recorded on a device together with the function that
// undoes them, so that unbinding or a failed probe undoes all of them, newest first.
//
// Callers see only the payload of a record; the header in front of it is private to
// drivers/base/devres.cpp.
#pragma once

#include <varnu/gfp.h>
#include <varnu/memblock.h>
#include <varnu/types.h>

namespace varnu {

struct device;

// Undoes the acquisition recorded in `res`; it also names the record's kind for lookups.
using dr_release_t = void (*)(device* dev, void* res);
// Non-zero when `res` is the record the caller is looking for.
using dr_match_t = int (*)(device* dev, void* res, void* match_data);

// A zero-filled payload of `size` bytes, on no list yet; null without memory. `nid` is
// ignored: there is one memory node.
[[nodiscard]] void* devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid);
[[nodiscard]] inline void* devres_alloc(dr_release_t release, size_t size, gfp_t gfp)
{
    return devres_alloc_node(release, size, gfp, NUMA_NO_NODE);
}
// Frees a record that was never added (or was removed again); null is ignored.
void devres_free(void* res);
void devres_add(device* dev, void* res);
// The newest record of kind `release` that `match` (when given) accepts; it stays recorded.
void* devres_find(device* dev, dr_release_t release, dr_match_t match, void* match_data);
// Undoes every record of the device, newest first; the number undone, or -ENODEV when the
// device's list was never initialised.
// Takes the newest matching record off the device, runs its release and frees it; -ENOENT
// when there is none.
int devres_release(device* dev, dr_release_t release, dr_match_t match, void* match_data);
int devres_release_device(device* dev);

}  // namespace varnu
