// printk and the message levels. A message starts with a level marker: the byte 0x01
// followed by "0" .. "7", or "c" for a continuation.
#pragma once

#include <stdarg.h>

#include <varnu/compiler.h>
#include <varnu/types.h>

#define KERN_SOH "\001"
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_CONT KERN_SOH "c"

namespace varnu {

int printk(const char* fmt, ...) __printf(1, 2);
int vprintk(const char* fmt, va_list args);

// Where printk's text goes until the log buffer and the console layer take over: one
// writer, set by the early console. Without one, messages are dropped.
using printk_early_write_fn = void (*)(const char* text, size_t len);
void printk_set_early_write(printk_early_write_fn fn);

}  // namespace varnu
