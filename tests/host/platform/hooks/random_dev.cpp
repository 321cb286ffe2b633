// The random devices and their /proc/sys files with the host tests' reset (host_random.h).
#include "drivers/char/random_dev.cpp"

#include <host_random.h>

namespace varnu {

void random_dev_test_reset()
{
    urandom_notices_left = 10;
    boot_id_made = false;
}

}  // namespace varnu
