// Preset output of the random generator (random_preset.cpp): bytes handed out, in order,
// before the generator is drawn on; tests fill the queue with random_test_queue.
#pragma once

#include <stddef.h>

namespace varnu {

// Copies up to `nbytes` preset bytes to `buf`; how many it copied.
size_t random_preset_take(void* buf, size_t nbytes);
// Copies exactly `nbytes` preset bytes to `buf` when that many are there; false otherwise.
bool random_preset_take_all(void* buf, size_t nbytes);
// Forgets any preset bytes.
void random_preset_clear();

}  // namespace varnu
