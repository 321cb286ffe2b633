// printk and the message levels. A message starts with a level marker: the byte 0x01
// followed by "0" .. "7", or "c" for a continuation of the previous line.
#pragma once

#include <stdarg.h>

#include <varnu/compiler.h>
#include <varnu/types.h>

#define KERN_SOH "\001"
#define KERN_SOH_ASCII '\001'
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_DEFAULT ""
#define KERN_CONT KERN_SOH "c"

namespace varnu {

constexpr int LOGLEVEL_EMERG = 0;
constexpr int LOGLEVEL_ERR = 3;
constexpr int LOGLEVEL_WARNING = 4;
constexpr int LOGLEVEL_NOTICE = 5;
constexpr int LOGLEVEL_INFO = 6;
constexpr int LOGLEVEL_DEBUG = 7;
// vprintk_emit levels: take the level from the text, or the caller is inside the scheduler.
constexpr int LOGLEVEL_DEFAULT = -1;
constexpr int LOGLEVEL_SCHED = -2;

// Console log level, default message level, minimum and default console log level.
extern int console_printk[4];
#define console_loglevel (::varnu::console_printk[0])
#define default_message_loglevel (::varnu::console_printk[1])
#define minimum_console_loglevel (::varnu::console_printk[2])
#define default_console_loglevel (::varnu::console_printk[3])

extern bool ignore_loglevel;
extern bool printk_time;
extern u32 printk_suppressed;  // set by panic: nothing more is stored
extern u32 printk_delay_ms;
// The kernel's own rate limit for chatty messages: 10 in 5 seconds, set through the sysctls
// "printk_ratelimit" (seconds) and "printk_ratelimit_burst". 1 when one more may be printed;
// `func` names the caller in the report of what was suppressed.
struct ratelimit_state;
extern ratelimit_state printk_ratelimit_state;
int __printk_ratelimit(const char* func);

int printk(const char* fmt, ...) __printf(1, 2);
int vprintk(const char* fmt, va_list args);
int vprintk_emit(int facility, int level, const char* dict, size_t dictlen, const char* fmt,
                 va_list args);
// The same, with "<first> <second>: " in front of the formatted text (a device message's head).
struct printk_head {
    const char* first;
    const char* second;
};
int vprintk_emit_head(int facility, int level, const char* dict, size_t dictlen, const printk_head* head,
                      const char* fmt, va_list args);
int vprintk_default(const char* fmt, va_list args);
// For callers that hold scheduler locks: stored now, printed later.
int printk_deferred_output(const char* fmt, ...) __printf(1, 2);
int printk_deferred_emit(const char* fmt, va_list args);

// True when *caller_jiffies is 0 or more than interval_msecs have passed since it was stored;
// then *caller_jiffies := now.
bool printk_timed_ratelimit(unsigned long* caller_jiffies, unsigned int interval_msecs);

// Called once by the start routine, with early 0.
void log_buf_setup(int early);

// The printing code's recursion guard on this processor.
void printk_safe_enter();
void printk_safe_leave();
// Messages printed from inside the printing code wait in a side buffer until flushed.
void safe_buf_flush();
void safe_buf_flush_panic();

// Boot-option handlers ("log_buf_len" and "ignore_loglevel", both early): 0 or -EINVAL.
int log_buf_len_option(char* text);
int ignore_loglevel_option(char* text);

// The clock that stamps log records, in nanoseconds.
u64 sched_clock();

}  // namespace varnu

#define pr_emerg(fmt, ...) ::varnu::printk(KERN_EMERG fmt __VA_OPT__(, ) __VA_ARGS__)
#define pr_alert(fmt, ...) ::varnu::printk(KERN_ALERT fmt __VA_OPT__(, ) __VA_ARGS__)
#define pr_crit(fmt, ...) ::varnu::printk(KERN_CRIT fmt __VA_OPT__(, ) __VA_ARGS__)
#define pr_err(fmt, ...) ::varnu::printk(KERN_ERR fmt __VA_OPT__(, ) __VA_ARGS__)
#define pr_warn(fmt, ...) ::varnu::printk(KERN_WARNING fmt __VA_OPT__(, ) __VA_ARGS__)
#define pr_notice(fmt, ...) ::varnu::printk(KERN_NOTICE fmt __VA_OPT__(, ) __VA_ARGS__)
#define pr_info(fmt, ...) ::varnu::printk(KERN_INFO fmt __VA_OPT__(, ) __VA_ARGS__)
#define pr_debug(fmt, ...) ::varnu::printk(KERN_DEBUG fmt __VA_OPT__(, ) __VA_ARGS__)
#define pr_cont(fmt, ...) ::varnu::printk(KERN_CONT fmt __VA_OPT__(, ) __VA_ARGS__)
