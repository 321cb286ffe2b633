// Managed device resources: acquisitions recorded on a device together with the function that
// undoes them, so that unbinding or a failed probe undoes all of them, newest first.
//
// Callers see only the payload of a record; the header in front of it is private to
// drivers/base/devres.cpp.
#pragma once

#include <stdarg.h>

#include <varnu/compiler.h>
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
// Walks the records of kind `release` that `match` (when given) accepts, newest first, and
// calls `fn` on each with the list locked and interrupts masked: `fn` must not sleep or
// touch the list. Nothing happens when `fn` is null.
void devres_for_each_res(device* dev, dr_release_t release, dr_match_t match, void* match_data,
                         void (*fn)(device* dev, void* res, void* data), void* data);
// The payload of a recorded match for `new_res`'s kind (and `new_res` is freed), else
// `new_res`, now recorded.
void* devres_get(device* dev, void* new_res, dr_match_t match, void* match_data);
// Takes the newest match off the list without undoing or freeing it; its payload or null.
void* devres_remove(device* dev, dr_release_t release, dr_match_t match, void* match_data);
// Takes the newest match off and frees it without undoing it: 0, or -ENOENT for none.
int devres_destroy(device* dev, dr_release_t release, dr_match_t match, void* match_data);
// Takes the newest match off, undoes it and frees it: 0, or -ENOENT for none.
int devres_release(device* dev, dr_release_t release, dr_match_t match, void* match_data);
// Undoes every record of the device, newest first; the number undone, or -ENODEV when the
// device's list was never initialised.
int devres_release_device(device* dev);

// Groups mark a stretch of the list that can be undone alone. `id` null means: the group's
// own address on opening, the innermost open group otherwise.
[[nodiscard]] void* devres_open_group(device* dev, void* id, gfp_t gfp);
void devres_close_group(device* dev, void* id);
// Drops the markers; the group's records stay, owned by whatever encloses them.
void devres_remove_group(device* dev, void* id);
// Undoes the group's records (to the end of the list while it is open), nested groups
// included; the number of records undone.
int devres_release_group(device* dev, void* id);

// Device-managed memory: freed when the driver unbinds or its probe fails.
[[nodiscard]] void* devm_kmalloc(device* dev, size_t size, gfp_t gfp);
[[nodiscard]] inline void* devm_kzalloc(device* dev, size_t size, gfp_t gfp)
{
    return devm_kmalloc(dev, size, gfp | __GFP_ZERO);
}
[[nodiscard]] inline void* devm_kmalloc_array(device* dev, size_t n, size_t size, gfp_t gfp)
{
    size_t bytes;
    if (__builtin_mul_overflow(n, size, &bytes))
        return nullptr;
    return devm_kmalloc(dev, bytes, gfp);
}
[[nodiscard]] inline void* devm_kcalloc(device* dev, size_t n, size_t size, gfp_t gfp)
{
    return devm_kmalloc_array(dev, n, size, gfp | __GFP_ZERO);
}
// Frees early; a constant string from devm_kstrdup_const is ignored.
void devm_kfree(device* dev, const void* p);
[[nodiscard]] char* devm_kstrdup(device* dev, const char* s, gfp_t gfp);
[[nodiscard]] const char* devm_kstrdup_const(device* dev, const char* s, gfp_t gfp);
[[nodiscard]] void* devm_kmemdup(device* dev, const void* src, size_t len, gfp_t gfp);
[[nodiscard]] char* devm_kvasprintf(device* dev, gfp_t gfp, const char* fmt, va_list ap) __printf(3, 0);
[[nodiscard]] char* devm_kasprintf(device* dev, gfp_t gfp, const char* fmt, ...) __printf(3, 4);

// Device-managed actions: action(data) runs when the driver unbinds.
[[nodiscard]] int devm_add_action(device* dev, void (*action)(void*), void* data);
// As devm_add_action; when the action cannot be recorded it runs at once.
[[nodiscard]] int devm_add_action_or_reset(device* dev, void (*action)(void*), void* data);
// Forgets the action without running it.
void devm_remove_action(device* dev, void (*action)(void*), void* data);
// Runs the action now and forgets it.
void devm_release_action(device* dev, void (*action)(void*), void* data);

// Device-managed pages: the address, or 0.
[[nodiscard]] unsigned long devm_get_free_pages(device* dev, gfp_t gfp, unsigned order);
void devm_free_pages(device* dev, unsigned long addr);

// A device-managed per-CPU area: the per-CPU pointer, or null; and its early release.
[[nodiscard]] void* __devm_alloc_percpu(device* dev, size_t size, size_t align);
void devm_free_percpu(device* dev, void* pdata);

}  // namespace varnu
