// Buffer heads with the host tests' reset (host_hooks.h).
#include "fs/buffer.cpp"

#include <host_hooks.h>

namespace varnu {

void buffer_host_reset()
{
    bh_lru_drop_cpu(nullptr);
    find_block_rs = ratelimit_state_of(int(HZ), 1, RATELIMIT_MSG_ON_RELEASE);
    buffer_io_error_rs = ratelimit_state_of(int(5 * HZ), 10);
}

buffer_head* buffer_host_lru_slot(unsigned i)
{
    return i < BH_LRU_SIZE ? bh_lookup_cache[i] : nullptr;
}

}  // namespace varnu
