// The log with the host tests' reset (host_hooks.h): the log and console state of a fresh
// boot, with the static 128 KiB ring.
#include "kernel/printk/printk.cpp"

#include <host_hooks.h>

namespace varnu {

void printk_test_reset()
{
    log_buf = static_log_buf;
    log_buf_len = LOG_BUF_STATIC_LEN;
    memset(static_log_buf, 0, sizeof(static_log_buf));
    oldest_idx = next_idx = clear_mark_idx = 0;
    oldest_seq = next_seq = clear_mark_seq = 0;
    cont_buf.len = 0;
    log_buf_len_wanted = 0;
    // The work items stay as they are: one may still be queued, and its run finds nothing.
    safe_buf.safe_len = safe_buf.safe_lost = 0;
    printk_context = 0;
    printk_ready = 0;
    printk_pending = 0;
    int defaults[4] = {7, 4, 1, 7};
    memcpy(console_printk, defaults, sizeof(defaults));
    ignore_loglevel = 0;
    printk_time = 1;
    printk_suppressed = 0;
    printk_delay_ms = 0;
    console_test_reset();
    syslog_test_reset();
}

}  // namespace varnu
