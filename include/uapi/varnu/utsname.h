/* The system-name records of the three uname calls, as user space sees them. Shared with
 * usr/. */
#ifndef _UAPI_VARNU_UTSNAME_H
#define _UAPI_VARNU_UTSNAME_H

#define UTS_FIELD_LEN 65      /* 64 characters and the NUL */
#define UTS_OLDEST_FIELD_LEN 9

/* uname (122): system, node, release, version, machine, domain. */
struct utsname_record {
    char sysname[UTS_FIELD_LEN];
    char nodename[UTS_FIELD_LEN];
    char release[UTS_FIELD_LEN];
    char version[UTS_FIELD_LEN];
    char machine[UTS_FIELD_LEN];
    char domainname[UTS_FIELD_LEN];
};

/* The old form (109): no domain. */
struct old_utsname_record {
    char sysname[UTS_FIELD_LEN];
    char nodename[UTS_FIELD_LEN];
    char release[UTS_FIELD_LEN];
    char version[UTS_FIELD_LEN];
    char machine[UTS_FIELD_LEN];
};

/* The oldest form (59): 8 characters a field. */
struct oldest_utsname_record {
    char sysname[UTS_OLDEST_FIELD_LEN];
    char nodename[UTS_OLDEST_FIELD_LEN];
    char release[UTS_OLDEST_FIELD_LEN];
    char version[UTS_OLDEST_FIELD_LEN];
    char machine[UTS_OLDEST_FIELD_LEN];
};

#endif
