/* Open flags, descriptor-relative path flags and the fcntl commands, with this architecture's
 * values, as user space passes them. Shared with usr/. */
#ifndef _UAPI_VARNU_FCNTL_H
#define _UAPI_VARNU_FCNTL_H

/* Access mode (the low two bits); 3 opens for neither reading nor writing (ioctl only). */
#define O_ACCMODE 0x3
#define O_RDONLY 0x0
#define O_WRONLY 0x1
#define O_RDWR 0x2

#define OF_EXEC 0x20          /* kernel-internal opens only; stripped from user flags */
#define O_CREAT 0x40
#define O_EXCL 0x80
#define O_NOCTTY 0x100
#define O_TRUNC 0x200
#define O_APPEND 0x400
#define O_NONBLOCK 0x800
#define O_DSYNC 0x1000
#define OF_ASYNC 0x2000       /* signal-driven I/O */
#define O_DIRECTORY 0x4000
#define O_NOFOLLOW 0x8000
#define OF_LARGEFILE 0x10000  /* sizes beyond 2^31 - 1 */
#define OF_DIRECT 0x20000
#define OF_NOATIME 0x40000
#define O_CLOEXEC 0x80000
#define OF_SYNC 0x100000
#define O_SYNC (OF_SYNC | O_DSYNC)          /* 0x101000 */
#define OF_PATH 0x200000                    /* path-only open */
#define OF_TMPFILE 0x400000
#define O_TMPFILE (OF_TMPFILE | O_DIRECTORY) /* 0x404000: always given with O_DIRECTORY */

/* The directory descriptor that names the caller's working directory. */
#define AT_FDCWD (-100)

/* Flags of the descriptor-relative calls. */
#define AT_SYMLINK_NOFOLLOW 0x100
#define AT_REMOVEDIR 0x200            /* unlinkat: remove a directory */
#define AT_SYMLINK_FOLLOW 0x400
#define AT_NO_AUTOMOUNT 0x800
#define AT_EMPTY_PATH 0x1000
#define AT_SYNC_TYPE_MASK 0x6000     /* 0 as the file system does; both bits are invalid */
#define AT_SYNC_FORCE 0x2000
#define AT_SYNC_NONE 0x4000

/* fcntl commands. */
#define F_DUPFD 0
#define F_GETFD 1
#define F_SETFD 2
#define F_GETFL 3
#define F_SETFL 4
#define F_GETLK 5
#define F_SETLK 6
#define F_SETLKW 7
#define F_SETOWN 8
#define F_GETOWN 9
#define F_SET_SIGNAL 10
#define F_GET_SIGNAL 11
#define F_GETLK_WIDE 12     /* fcntl64 only: 32-byte lock records */
#define F_SETLK_WIDE 13
#define F_SETLKW_WIDE 14
#define F_SET_OWNER_TYPED 15
#define F_GET_OWNER_TYPED 16
#define F_DESC_GETLK 36
#define F_DESC_SETLK 37
#define F_DESC_SETLKW 38
#define F_SET_LEASE 1024
#define F_GET_LEASE 1025
#define F_DIR_NOTIFY 1026
#define F_DUPFD_CLOEXEC 1030
#define F_SET_PIPE_SIZE 1031
#define F_GET_PIPE_SIZE 1032
#define F_ADD_SEALS 1033
#define F_GET_SEALS 1034
#define F_GET_INODE_HINT 1035
#define F_SET_INODE_HINT 1036
#define F_GET_FILE_HINT 1037
#define F_SET_FILE_HINT 1038

/* Seals of F_ADD_SEALS and F_GET_SEALS: once set, never removed. */
#define F_SEAL_SEAL 0x0001          /* no further seals */
#define F_SEAL_SHRINK 0x0002        /* the size cannot decrease */
#define F_SEAL_GROW 0x0004          /* the size cannot increase */
#define F_SEAL_WRITE 0x0008         /* no data change, no writable shared mapping */
#define F_SEAL_FUTURE_WRITE 0x0010  /* as WRITE, but existing writable mappings stay */

/* The close-on-exec bit of F_GETFD and F_SETFD. */
#define FD_CLOEXEC 1

/* Owner types of F_SET_OWNER_TYPED and F_GET_OWNER_TYPED. */
#define F_OWNER_THREAD 0
#define F_OWNER_PROCESS 1
#define F_OWNER_GROUP 2

/* The owner record of F_SET_OWNER_TYPED and F_GET_OWNER_TYPED (8 bytes). */
struct f_owner_record {
    int type;
    int pid;
};

/* Write-lifetime hints (64-bit values in user memory); valid hints are 0 to 5. */
#define WRITE_HINT_NOT_SET 0
#define WRITE_HINT_MAX 5

/* Lock types of the lock records. */
#define F_RDLCK 0
#define F_WRLCK 1
#define F_UNLCK 2

/* The lock record of F_GETLK, F_SETLK and F_SETLKW (16 bytes, fcntl and fcntl64). */
struct lock_record32 {
    short l_type;
    short l_whence; /* 0 start, 1 current position, 2 end of file */
    int l_start;
    int l_len;      /* 0 = to the end of the file, however far it grows */
    int l_pid;
};

/* The wide lock record of fcntl64's commands 12, 13, 14, 36, 37 and 38 (32 bytes). */
struct lock_record64 {
    short l_type;
    short l_whence;
    int l_pad0;
    long long l_start;
    long long l_len;
    int l_pid;
    int l_pad1;
};

/* Commands of flock (system call 143). */
#define FLOCK_SHARED 1
#define FLOCK_EXCLUSIVE 2
#define FLOCK_NONBLOCK 4
#define FLOCK_UNLOCK 8
#define FLOCK_MAND 0x20       /* mandatory share: type is the command's 0xe0 bits */
#define FLOCK_MAND_READ 0x40
#define FLOCK_MAND_WRITE 0x80

#endif
