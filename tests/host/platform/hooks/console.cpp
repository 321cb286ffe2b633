// Consoles with the host tests' reset (host_hooks.h): the state of a fresh boot.
#include "kernel/printk/console.cpp"

#include <host_hooks.h>

namespace varnu {

void console_test_reset()
{
    console_drivers = nullptr;
    console_set_on_cmdline = 0;
    console_suspend_enabled = 1;
    memset(preferred_consoles, 0, sizeof(preferred_consoles));
    preferred_console_index = -1;
    preferred_found = false;
    extended_console_count = 0;
    console_syslog_format = 0;
    keep_bootcon = 0;
    sema_init(&console_semaphore, 1);
    console_lock_held = 0;
    console_may_resched = 0;
    console_printer = nullptr;
    console_handover_waiter = 0;
    console_next_seq = 0;
    console_next_idx = 0;
    replay_console = nullptr;
    replay_stop_seq = 0;
}

}  // namespace varnu
