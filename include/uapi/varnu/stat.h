/* File types and permission bits of a mode, and the mask bits of statx, as user space sees
 * them. Shared with usr/. */
#ifndef _UAPI_VARNU_STAT_H
#define _UAPI_VARNU_STAT_H

/* These values are the same on every machine, so where a host C library already defined them
 * (the host test build) its definitions stand. */
#ifndef S_IFMT
#define S_IFMT 0170000
#define S_IFSOCK 0140000
#define S_IFLNK 0120000
#define S_IFREG 0100000
#define S_IFBLK 0060000
#define S_IFDIR 0040000
#define S_IFCHR 0020000
#define S_IFIFO 0010000
#define S_ISUID 04000
#define S_ISGID 02000
#define S_ISVTX 01000

#define S_ISLNK(m) (((m) & S_IFMT) == S_IFLNK)
#define S_ISREG(m) (((m) & S_IFMT) == S_IFREG)
#define S_ISDIR(m) (((m) & S_IFMT) == S_IFDIR)
#define S_ISCHR(m) (((m) & S_IFMT) == S_IFCHR)
#define S_ISBLK(m) (((m) & S_IFMT) == S_IFBLK)
#define S_ISFIFO(m) (((m) & S_IFMT) == S_IFIFO)
#define S_ISSOCK(m) (((m) & S_IFMT) == S_IFSOCK)

#define S_IRWXU 00700
#define S_IRUSR 00400
#define S_IWUSR 00200
#define S_IXUSR 00100
#define S_IRWXG 00070
#define S_IRGRP 00040
#define S_IWGRP 00020
#define S_IXGRP 00010
#define S_IRWXO 00007
#define S_IROTH 00004
#define S_IWOTH 00002
#define S_IXOTH 00001
#endif

/* Mask bits of statx: which fields were asked for and which are valid. */
#ifndef STATX_TYPE
#define STATX_TYPE 0x1
#define STATX_MODE 0x2
#define STATX_NLINK 0x4
#define STATX_UID 0x8
#define STATX_GID 0x10
#define STATX_ATIME 0x20
#define STATX_MTIME 0x40
#define STATX_CTIME 0x80
#define STATX_INO 0x100
#define STATX_SIZE 0x200
#define STATX_BLOCKS 0x400
#define STATX_BASIC_STATS 0x7ff
#define STATX_BTIME 0x800
#define STATX_ALL 0xfff
#endif
#define STATX_RESERVED 0x80000000u

/* statx attribute bits. */
#ifndef STATX_ATTR_AUTOMOUNT
#define STATX_ATTR_AUTOMOUNT 0x1000
#endif

/* Directory-entry types reported by directory reading. */
#ifndef DT_UNKNOWN
#define DT_UNKNOWN 0
#define DT_FIFO 1
#define DT_CHR 2
#define DT_DIR 4
#define DT_BLK 6
#define DT_REG 8
#define DT_LNK 10
#define DT_SOCK 12
#endif

/* The user records of the stat calls (32-bit big-endian layouts). Times in the 32-bit fields
 * are the low 32 bits of the seconds. */

/* The old record (32 bytes): 16-bit ids and numbers, device numbers in the old encoding. */
struct stat_old_record {
    unsigned short dev;
    unsigned short ino;
    unsigned short mode;
    unsigned short nlink;
    unsigned short uid;
    unsigned short gid;
    unsigned short rdev;
    unsigned short pad;
    unsigned int size;
    unsigned int atime;
    unsigned int mtime;
    unsigned int ctime;
};

/* The 72-byte record. */
struct stat_record {
    unsigned int dev;
    unsigned int ino;
    unsigned int mode;
    unsigned short nlink;
    unsigned short pad;
    unsigned int uid;
    unsigned int gid;
    unsigned int rdev;
    unsigned int size;
    unsigned int blksize;
    unsigned int blocks;
    unsigned int atime;
    unsigned int atime_nsec;
    unsigned int mtime;
    unsigned int mtime_nsec;
    unsigned int ctime;
    unsigned int ctime_nsec;
    unsigned int reserved[2];
};

/* The 104-byte 64-bit record: device numbers in the new encoding. */
struct stat64_record {
    unsigned long long dev;
    unsigned long long ino;
    unsigned int mode;
    unsigned int nlink;
    unsigned int uid;
    unsigned int gid;
    unsigned long long rdev;
    unsigned long long pad;
    long long size;
    unsigned int blksize;
    unsigned int pad2;
    unsigned long long blocks;
    unsigned int atime;
    unsigned int atime_nsec;
    unsigned int mtime;
    unsigned int mtime_nsec;
    unsigned int ctime;
    unsigned int ctime_nsec;
    unsigned int reserved[2];
};

/* A time of the extended record (16 bytes). */
struct statx_time {
    long long sec;
    unsigned int nsec;
    int reserved;
};

/* The 256-byte extended record of statx. */
struct statx_record {
    unsigned int mask;            /* the file system's result mask */
    unsigned int blksize;
    unsigned long long attributes;
    unsigned int nlink;
    unsigned int uid;
    unsigned int gid;
    unsigned short mode;
    unsigned short spare0;
    unsigned long long ino;
    unsigned long long size;
    unsigned long long blocks;
    unsigned long long attributes_mask;
    struct statx_time atime;
    struct statx_time btime;
    struct statx_time ctime;
    struct statx_time mtime;
    unsigned int rdev_major;
    unsigned int rdev_minor;
    unsigned int dev_major;
    unsigned int dev_minor;
    unsigned long long spare[14];
};

/* Directory records. The old readdir record (one entry per call): inode number, the entry's
 * position, the name length, then the name and its NUL from byte 10. */
struct readdir_old_record {
    unsigned int ino;
    unsigned int offset;
    unsigned short namlen;
    char name[1];
};
/* A getdents record: the name and its NUL from byte 10, the type in the record's last byte;
 * its length is 10 + the name length + 2, rounded up to a multiple of 4. */
struct dirent_record {
    unsigned int ino;
    unsigned int next_offset;
    unsigned short reclen;
    char name[1];
};
/* A getdents64 record: the name and its NUL from byte 19; its length
 * is 19 + the name length + 1, rounded up to a multiple of 8. */
struct dirent64_record {
    unsigned long long ino;
    long long next_offset;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

/* The time records of the utime calls, access time first. (The nanosecond values "now",
 * 0x3fffffff, and "omit", 0x3ffffffe, are the C library's to name.) */
struct utime_record {          /* call 30: seconds only */
    int actime;
    int modtime;
};
struct timeval32_record {
    int sec;
    int usec;
};
struct timespec32_record {
    int sec;
    int nsec;
};
struct timespec64_record {
    long long sec;
    long long nsec;            /* the low 32 bits are used */
};

#endif
