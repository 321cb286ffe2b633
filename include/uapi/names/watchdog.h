/* The watchdog commands by the conventional names the toolbox's watchdog daemon compiles
 * against, as aliases of varnu/watchdog.h's. Without them the daemon falls back to numbers
 * without the direction and size bits, which this kernel answers with ENOTTY. */
#ifndef _UAPI_NAMES_WATCHDOG_H
#define _UAPI_NAMES_WATCHDOG_H

#include <varnu/watchdog.h>

#define WDIOC_SETOPTIONS WATCHDOG_IOC_SETOPTIONS
#define WDIOC_SETTIMEOUT WATCHDOG_IOC_SETTIMEOUT
#define WDIOC_GETTIMEOUT WATCHDOG_IOC_GETTIMEOUT
#define WDIOS_ENABLECARD WATCHDOG_SETOPT_ENABLECARD

#endif
