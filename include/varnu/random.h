// The kernel's random generator: the services other code draws on.
//
// PLACEHOLDER until the random device is built: only the calls the library needs are declared,
// and drivers/char/random_placeholder.cpp stands behind them with a deterministic mixer that is
// NOT a source of randomness. The random device takes these names over and keeps them.
#pragma once

#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

struct module;

// Called once when the generator has gathered enough entropy to be considered seeded.
struct random_ready_callback {
    list_head list;
    void (*func)(random_ready_callback* rdy);
    module* owner;
};

void get_random_bytes(void* buf, size_t nbytes);
// Fills from the processor's random-number instruction; returns the bytes filled. The e500
// has no such instruction, so nothing is ever filled.
inline int get_random_bytes_arch(void* buf, size_t nbytes) { return 0; }
u32 get_random_u32();
// Mixes data that differs between machines (not counted as entropy) into the pool.
void add_device_randomness(const void* buf, size_t nbytes);
// 0 when queued for the moment the generator becomes ready, -EALREADY when it already is.
[[nodiscard]] int add_random_ready_callback(random_ready_callback* rdy);

// PLACEHOLDER controls, for host tests and for the random device's bring-up:
// marks the generator ready and runs (and unlinks) every queued ready callback.
void random_placeholder_set_ready();
// Back to the boot state: not ready, no callbacks, nothing queued, the mixer reset.
void random_placeholder_reset();
// Bytes handed out, in order, before the mixer is drawn on again (at most 64 are kept).
void random_placeholder_queue(const void* buf, size_t nbytes);

}  // namespace varnu
