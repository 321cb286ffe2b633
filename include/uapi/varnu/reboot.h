/* The reboot system call's magic words and commands, as user space passes them. Shared with usr/. */
#ifndef _UAPI_VARNU_REBOOT_H
#define _UAPI_VARNU_REBOOT_H

#define NR_REBOOT 88

/* The first argument must be REBOOT_MAGIC1 and the second one of the REBOOT_MAGIC2 values:
   a stray call with small numbers in its registers cannot stop the machine. MAGIC1 and MAGIC2
   are the words the stock C library's reboot() passes, so that unmodified user space restarts
   and powers off the board. */
#define REBOOT_MAGIC1 0xfee1deadu
#define REBOOT_MAGIC2 0x28121969u
#define REBOOT_MAGIC2A 0x20100714u
#define REBOOT_MAGIC2B 0x0e500f0fu
#define REBOOT_MAGIC2C 0x7a2b3c4du

#define REBOOT_CMD_RESTART 0x01234567u
#define REBOOT_CMD_HALT 0xCDEF0123u
#define REBOOT_CMD_CAD_ON 0x89ABCDEFu
#define REBOOT_CMD_CAD_OFF 0x00000000u
#define REBOOT_CMD_POWER_OFF 0x4321FEDCu
#define REBOOT_CMD_RESTART2 0xA1B2C3D4u

#endif
