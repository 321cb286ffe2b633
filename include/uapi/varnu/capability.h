/* Capability numbers, and the capget and capset records, as user space passes them. Shared
 * with usr/. */
#ifndef _UAPI_VARNU_CAPABILITY_H
#define _UAPI_VARNU_CAPABILITY_H

/* Capability numbers (bit positions in the sets); the last one is CAP_LAST_CAP. */
#define CAP_CHOWN 0
#define CAP_DAC_OVERRIDE 1
#define CAP_DAC_READ_SEARCH 2
#define CAP_FOWNER 3
#define CAP_FSETID 4
#define CAP_SETGID 6
#define CAP_SETUID 7
#define CAP_SETPCAP 8
#define CAP_VARNU_IMMUTABLE 9
#define CAP_NET_BIND_SERVICE 10
#define CAP_NET_BROADCAST 11
#define CAP_NET_ADMIN 12
#define CAP_NET_RAW 13
#define CAP_IPC_LOCK 14
#define CAP_IPC_OWNER 15
#define CAP_SYS_MODULE 16
#define CAP_SYS_RAWIO 17
#define CAP_SYS_CHROOT 18
#define CAP_SYS_PTRACE 19
#define CAP_SYS_ADMIN 21
#define CAP_SYS_BOOT 22
#define CAP_SYS_NICE 23
#define CAP_SYS_RESOURCE 24
#define CAP_SYS_TIME 25
#define CAP_SYS_TTY_CONFIG 26
#define CAP_MKNOD 27
#define CAP_SETFCAP 31
#define CAP_SYSLOG 34
#define CAP_WAKE_ALARM 35
#define CAP_LAST_CAP 37

#define CAPABILITY_VERSION_1 0x19980330u /* one data record: 32-bit sets */
#define CAPABILITY_U32S_1 1
#define CAPABILITY_VERSION_2 0x20071026u /* two data records (deprecated) */
#define CAPABILITY_U32S_2 2
#define CAPABILITY_VERSION_3 0x20080522u /* two data records */
#define CAPABILITY_U32S_3 2

/* 8 bytes */
struct cap_user_header {
    unsigned int version;
    int pid;
};

/* 12 bytes; record i holds word i of each set */
struct cap_user_data {
    unsigned int effective;
    unsigned int permitted;
    unsigned int inheritable;
};

#endif
