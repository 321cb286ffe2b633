// Preset output of the random generator: bytes handed out, in order, before the generator is
// drawn on. The image has none; the host test platform keeps a queue that tests fill, for
// callers that need known values.
#pragma once

#include <stddef.h>

namespace varnu {

// Copies up to `nbytes` preset bytes to `buf`; how many it copied.
inline size_t random_preset_take(void* buf, size_t nbytes) { return 0; }
// Copies exactly `nbytes` preset bytes to `buf` when that many are there; false otherwise.
inline bool random_preset_take_all(void* buf, size_t nbytes) { return false; }
// Forgets any preset bytes.
inline void random_preset_clear() {}

}  // namespace varnu
