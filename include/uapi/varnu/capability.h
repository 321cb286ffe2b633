/* The capget and capset records, as user space passes them. Shared with usr/. */
#ifndef _UAPI_VARNU_CAPABILITY_H
#define _UAPI_VARNU_CAPABILITY_H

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
