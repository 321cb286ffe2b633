/* The toolbox's system-call numbers by their conventional header: the C library's list, which
 * is this kernel's table. Kept with the toolbox, not in include/uapi, which includes only ours. */
#ifndef _UAPI_NAMES_UNISTD_H
#define _UAPI_NAMES_UNISTD_H

#include <sys/syscall.h>

#endif
