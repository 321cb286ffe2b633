/* System-call numbers by their conventional header: the C library's list, which is this
 * kernel's table (stock user space calls it unchanged). */
#ifndef _UAPI_NAMES_UNISTD_H
#define _UAPI_NAMES_UNISTD_H

#include <sys/syscall.h>

#endif
