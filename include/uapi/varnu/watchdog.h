/* The watchdog device files' ioctl commands (group 'W'), the identity record GETSUPPORT copies
 * out and the option and status bits, as user space sees them on this 32-bit big-endian
 * machine. Shared with usr/. */
#ifndef _UAPI_VARNU_WATCHDOG_H
#define _UAPI_VARNU_WATCHDOG_H

/* 40 bytes, fields in the processor's byte order. */
struct watchdog_info {
    unsigned int options;          /* WATCHDOG_OPT_* and the status bits the card can report */
    unsigned int firmware_version;
    unsigned char identity[32];    /* NUL-padded text */
};

/* Status bits (GETSTATUS, GETBOOTSTATUS) and options (watchdog_info.options). */
#define WATCHDOG_OPT_OVERHEAT 0x0001
#define WATCHDOG_OPT_FANFAULT 0x0002
#define WATCHDOG_OPT_EXTERN1 0x0004
#define WATCHDOG_OPT_EXTERN2 0x0008
#define WATCHDOG_OPT_POWERUNDER 0x0010
#define WATCHDOG_OPT_CARDRESET 0x0020
#define WATCHDOG_OPT_POWEROVER 0x0040
#define WATCHDOG_OPT_SETTIMEOUT 0x0080
#define WATCHDOG_OPT_MAGICCLOSE 0x0100
#define WATCHDOG_OPT_PRETIMEOUT 0x0200
#define WATCHDOG_OPT_KEEPALIVEPING 0x8000

/* SETOPTIONS argument bits. */
#define WATCHDOG_SETOPT_DISABLECARD 0x0001
#define WATCHDOG_SETOPT_ENABLECARD 0x0002

#define WATCHDOG_IOC_GETSUPPORT 0x40285700U    /* struct watchdog_info out */
#define WATCHDOG_IOC_GETSTATUS 0x40045701U     /* int out */
#define WATCHDOG_IOC_GETBOOTSTATUS 0x40045702U /* int out */
#define WATCHDOG_IOC_SETOPTIONS 0x40045704U    /* int in */
#define WATCHDOG_IOC_KEEPALIVE 0x40045705U
#define WATCHDOG_IOC_SETTIMEOUT 0xc0045706U    /* int in, the timeout out */
#define WATCHDOG_IOC_GETTIMEOUT 0x40045707U    /* int out */
#define WATCHDOG_IOC_SETPRETIMEOUT 0xc0045708U /* int in, the pre-timeout out */
#define WATCHDOG_IOC_GETPRETIMEOUT 0x40045709U /* int out */
#define WATCHDOG_IOC_GETTIMELEFT 0x4004570aU   /* int out */

#endif
