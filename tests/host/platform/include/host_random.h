// Host-test controls of the random generator. random_test_reset and random_test_set_ready
// reach the generator's own state (hooks/random.cpp); the preset queue is
// the platform's (random_preset.cpp).
#pragma once

#include <stddef.h>

namespace varnu {

// Back to the boot state: pools, generator, counters, notices and the preset queue.
void random_test_reset();
// Makes the generator ready the way the running kernel does: full credit to the input pool,
// which rekeys the generator and runs the queued ready callbacks.
void random_test_set_ready();
// Bytes handed out, in order, by the next output calls before the generator is drawn on
// (at most 64 are kept), for tests of callers that need known values.
void random_test_queue(const void* buf, size_t nbytes);

// Gives back the per-boot notice budget and forgets boot_id.
void random_dev_test_reset();

}  // namespace varnu
