// Hardware random-number sources: drivers register a hwrng; the best one by quality (or the
// one the user picked) feeds /dev/hwrng and, through the "hwrng" thread, the entropy pool.
#pragma once

#include <varnu/atomic.h>
#include <varnu/completion.h>
#include <varnu/refcount.h>
#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

struct device;

constexpr unsigned HWRNG_MINOR = 183;
// Read and fill buffers: one cache line each.
constexpr unsigned HWRNG_BUFFER_SIZE = 32;

// Owned by the driver; fields in this order.
struct hwrng {
    const char* name;  // unique among registered sources
    int (*init)(hwrng* rng);
    void (*cleanup)(hwrng* rng);
    int (*has_data)(hwrng* rng, int wait);
    int (*read_word)(hwrng* rng, u32* data);  // bytes stored (at most 4)
    int (*read)(hwrng* rng, void* data, size_t max, bool wait);  // bytes or a negative error
    unsigned long driver_priv;
    u16 quality;  // bits of entropy per 1024 bits of output
    // Framework state.
    list_head list;  // in hwrng_sources, under hwrng_lock
    refcount_t ref;  // 0 while not initialised
    completion cleanup_done;
};

[[nodiscard]] int hwrng_register(hwrng* rng);
void hwrng_unregister(hwrng* rng);
[[nodiscard]] int devm_hwrng_register(device* dev, hwrng* rng);
void devm_hwrng_unregister(device* dev, hwrng* rng);

// The "rng_current", "rng_available" and "rng_selected" attributes' text.
ssize_t hwrng_attr_current_show(char* buf);
ssize_t hwrng_attr_current_store(const char* buf, size_t len);
ssize_t hwrng_attr_available_show(char* buf);
ssize_t hwrng_attr_selected_show(char* buf);

// Module parameters "rng_core.current_quality" and "rng_core.default_quality".
extern u16 hwrng_current_quality;
extern u16 hwrng_default_quality;

// The device initcall and its undoing.
int hwrng_subsys_init();
void hwrng_subsys_exit();

}  // namespace varnu
