// Fast pseudo-random numbers, not for secrets.
//
// prandom_u32 / prandom_bytes draw on a shared HalfSipHash-round permutation that is re-keyed
// from the random generator every 40 to 80 seconds. Callers that need a repeatable sequence keep
// a prandom_state of their own and use the taus113 generator (the *_state functions).
#pragma once

#include <varnu/types.h>

namespace varnu {

struct random_ready_callback;
struct wheel_timer;

// The shared generator's state, one per CPU (this system has one). No word may be zero:
// the all-zero state is a fixed point of the permutation.
struct prandom_shared_state {
    u32 v0, v1, v2, v3;
};

// A caller-owned taus113 state.
struct prandom_state {
    u32 s1, s2, s3, s4;
};

extern prandom_shared_state prandom_shared;

u32 prandom_u32();
void prandom_bytes(void* buf, size_t nbytes);
// Mixes `entropy` into the shared state and into the random generator's device randomness.
void prandom_seed(u32 entropy);

u32 prandom_u32_state(prandom_state* state);
void prandom_bytes_state(prandom_state* state, void* buf, size_t nbytes);
// Seeds every CPU's state of the per-CPU set `pcpu_state` (one entry here) from the random
// generator.
void prandom_seed_full_state(prandom_state* pcpu_state);

// The re-key timer's function: a fresh shared state from the random generator, then the timer
// is armed again 40 to 80 seconds on.
void prandom_rekey();
// The random-ready callback: arms the re-key timer for the current tick.
void prandom_timer_start(random_ready_callback* rdy);

// The wheel timer whose function re-keys the shared state and re-arms it.
extern wheel_timer prandom_rekey_timer;

// Initcalls, visible for the host tests that run them.
int prandom_boot_init();
int prandom_late_init();

}  // namespace varnu
