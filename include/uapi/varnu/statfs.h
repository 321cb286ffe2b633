/* The user records of the file-system statistics calls on this 32-bit big-endian machine.
 * Shared with usr/. */
#ifndef _UAPI_VARNU_STATFS_H
#define _UAPI_VARNU_STATFS_H

/* statfs and fstatfs (64 bytes): 32-bit counters. An inode count the file system does not
 * keep reads 0xffffffff. */
struct statfs_record {
    int type;
    int bsize;
    unsigned int blocks;
    unsigned int bfree;
    unsigned int bavail;
    unsigned int files;
    unsigned int ffree;
    int fsid[2];
    int namelen;
    int frsize;
    int flags;          /* the mount's and superblock's flags: read-only 0x1, no set-id 0x2,
                           no devices 0x4, no exec 0x8, synchronous 0x10, valid 0x20 (always),
                           mandatory locks 0x40, no access times 0x400, none on directories
                           0x800, relative access times 0x1000 */
    int spare[4];
};

/* statfs64 and fstatfs64 (88 bytes, the size argument they must be given): 64-bit counters,
 * then 4 bytes of padding. */
struct statfs64_record {
    int type;
    int bsize;
    unsigned long long blocks;
    unsigned long long bfree;
    unsigned long long bavail;
    unsigned long long files;
    unsigned long long ffree;
    int fsid[2];
    int namelen;
    int frsize;
    int flags;
    int spare[4];
    int pad;
};

/* ustat (20 bytes). */
struct ustat_record {
    int tfree;
    unsigned int tinode;
    char fname[6];
    char fpack[6];
};

#endif
