// /dev/kmsg with the host tests' reset (host_hooks.h).
#include "kernel/printk/devkmsg.cpp"

#include <host_hooks.h>

namespace varnu {

void devkmsg_test_reset()
{
    devkmsg_mode = DEVKMSG_MODE_RATELIMIT;
    (void)strscpy(devkmsg_mode_text, "ratelimit", sizeof(devkmsg_mode_text));
}

}  // namespace varnu
