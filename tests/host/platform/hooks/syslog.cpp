// syslog with the host tests' reset (host_hooks.h).
#include "kernel/printk/syslog.cpp"

#include <host_hooks.h>

namespace varnu {

void syslog_test_reset()
{
    dmesg_restrict = 0;
    saved_console_loglevel = -1;
    syslog_next_seq = 0;
    syslog_next_idx = 0;
    syslog_partial_len = 0;
    syslog_print_time = false;
    syslog_admin_warned = false;
    always_kmsg_dump = false;
    list_init(&dump_list);
    devkmsg_test_reset();
}

}  // namespace varnu
