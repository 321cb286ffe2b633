// The random generator's preset output on the host (see asm/random_preset.h and host_random.h).
#include <asm/random_preset.h>
#include <varnu/kernel.h>
#include <varnu/string.h>

#include "host_random.h"

namespace varnu {

namespace {
u8 preset[64];
// Bytes from preset_pos up to preset_len are still to be handed out; preset_pos never passes
// preset_len.
size_t preset_len;
size_t preset_pos;
}  // namespace

size_t random_preset_take(void* buf, size_t nbytes)
{
    size_t n = min(nbytes, preset_len - preset_pos);
    memcpy(buf, preset + preset_pos, n);
    preset_pos += n;
    return n;
}

bool random_preset_take_all(void* buf, size_t nbytes)
{
    // A short preset is left unconsumed, unlike in random_preset_take, which gives what there is.
    if (preset_pos + nbytes > preset_len)
        return false;
    random_preset_take(buf, nbytes);
    return true;
}

void random_preset_clear() { preset_len = preset_pos = 0; }

void random_test_queue(const void* buf, size_t nbytes)
{
    if (preset_pos == preset_len)
        preset_len = preset_pos = 0;
    // Bytes beyond the free tail are dropped: with preset_len at 60, queueing 10 keeps 4.
    nbytes = min(nbytes, sizeof(preset) - preset_len);
    memcpy(preset + preset_len, buf, nbytes);
    preset_len += nbytes;
}

}  // namespace varnu
