/* The mount system calls' flag words, as user space passes them. Shared with usr/. */
#ifndef _UAPI_VARNU_MOUNT_H
#define _UAPI_VARNU_MOUNT_H

/* Request flags of mount (system call 21). */
#define MREQ_RDONLY 0x1u            /* read-only: mount flag and superblock flag */
#define MREQ_NOSUID 0x2u            /* per-mount: ignore set-id bits */
#define MREQ_NODEV 0x4u             /* per-mount: no device nodes */
#define MREQ_NOEXEC 0x8u            /* per-mount: no execution */
#define MREQ_SYNCHRONOUS 0x10u      /* superblock: synchronous writes */
#define MREQ_REMOUNT 0x20u          /* change an existing mount */
#define MREQ_MANDLOCK 0x40u         /* mandatory locking: refused */
#define MREQ_DIRSYNC 0x80u          /* superblock: synchronous directory changes */
#define MREQ_NOATIME 0x400u         /* per-mount: no access times */
#define MREQ_NODIRATIME 0x800u      /* per-mount: no directory access times */
#define MREQ_BIND 0x1000u           /* bind mount */
#define MREQ_MOVE 0x2000u           /* move a mount */
#define MREQ_REC 0x4000u            /* recursive bind or propagation change */
#define MREQ_SILENT 0x8000u         /* superblock: fewer messages */
#define MREQ_POSIXACL 0x10000u      /* superblock: POSIX ACLs */
#define MREQ_UNBINDABLE 0x20000u    /* make unbindable */
#define MREQ_PRIVATE 0x40000u       /* make private */
#define MREQ_SLAVE 0x80000u         /* make slave */
#define MREQ_SHARED 0x100000u       /* make shared */
#define MREQ_RELATIME 0x200000u     /* relative access times (the default anyway) */
#define MREQ_I_VERSION 0x800000u    /* superblock: inode version counting */
#define MREQ_STRICTATIME 0x1000000u /* always update access times */
#define MREQ_LAZYTIME 0x2000000u    /* superblock: lazy time updates */
#define MREQ_NOUSER 0x80000000u     /* refused */

/* Old callers put this in the upper half of the flag word; only the lower half then counts. */
#define MREQ_LEGACY_MAGIC 0xc0ed0000u
#define MREQ_LEGACY_MAGIC_MASK 0xffff0000u

/* The propagation types, one of which a propagation change names. */
#define MREQ_PROPAGATION (MREQ_SHARED | MREQ_PRIVATE | MREQ_SLAVE | MREQ_UNBINDABLE)

/* Flags of umount2 (system call 52). */
#define UMOUNT_FORCE 0x1u    /* force, even when busy */
#define UMOUNT_DETACH 0x2u   /* detach now, release when no longer used */
#define UMOUNT_EXPIRE 0x4u   /* mark for expiry; a second call unmounts if still unused */
#define UMOUNT_NOFOLLOW 0x8u /* do not follow a final symbolic link */
#define UMOUNT_VALID_FLAGS 0xfu

/* ---- the configuration-descriptor calls (428 to 433) ---- */

/* 430 (open a configuration for a new mount of a type). */
#define MCFG_OPEN_CLOEXEC 0x1

/* 433 (open a configuration for the superblock of an existing mount). */
#define MCFG_REMOUNT_CLOEXEC 0x1
#define MCFG_REMOUNT_NOFOLLOW 0x2       /* do not follow a final symbolic link */
#define MCFG_REMOUNT_NO_AUTOMOUNT 0x4
#define MCFG_REMOUNT_EMPTY_PATH 0x8     /* an empty path names the directory descriptor */

/* 431 (feed a configuration): the commands. */
#define CONFIG_SET_FLAG 0               /* key; no value, aux 0 */
#define CONFIG_SET_STRING 1             /* key, string value; aux 0 */
#define CONFIG_SET_BLOB 2               /* key, value of aux bytes (1 to 1048576) */
#define CONFIG_SET_PATH 3               /* key, path value; aux = directory descriptor */
#define CONFIG_SET_PATH_EMPTY 4         /* the same, and the path may be empty */
#define CONFIG_SET_FD 5                 /* key; aux = an open descriptor */
#define CONFIG_CMD_CREATE 6             /* create the superblock */
#define CONFIG_CMD_RECONFIGURE 7        /* apply a reconfiguration */
#define MCFG_STRING_MAX 256             /* keys and string values are shorter */
#define MCFG_BLOB_MAX 1048576

/* 432 (make a detached mount of a created configuration): flags, then the attributes. */
#define MCFG_MAKE_CLOEXEC 0x1
#define MNTATTR_RDONLY 0x1
#define MNTATTR_NOSUID 0x2
#define MNTATTR_NODEV 0x4
#define MNTATTR_NOEXEC 0x8
#define MNTATTR_ATIME 0x70              /* the access-time mode: */
#define MNTATTR_RELATIME 0x0            /*   update relative to the change times */
#define MNTATTR_NOATIME 0x10            /*   never update */
#define MNTATTR_STRICTATIME 0x20        /*   always update */
#define MNTATTR_NODIRATIME 0x80

/* 428 (open a mount, or clone it into a detached tree); the path flags are the AT_* ones. */
#define MTREE_CLONE 0x1
#define MTREE_NOFOLLOW 0x100            /* AT_SYMLINK_NOFOLLOW */
#define MTREE_NO_AUTOMOUNT 0x800        /* AT_NO_AUTOMOUNT */
#define MTREE_EMPTY_PATH 0x1000         /* AT_EMPTY_PATH */
#define MTREE_RECURSIVE 0x8000          /* the whole subtree; only with MTREE_CLONE */
#define MTREE_CLOEXEC 0x80000           /* O_CLOEXEC */

/* 429 (move a mount, attached or detached, to a place in the tree). */
#define MMOVE_FROM_FOLLOW 0x1
#define MMOVE_FROM_AUTOMOUNT 0x2
#define MMOVE_FROM_EMPTY_PATH 0x4
#define MMOVE_TO_FOLLOW 0x10
#define MMOVE_TO_AUTOMOUNT 0x20
#define MMOVE_TO_EMPTY_PATH 0x40
#define MMOVE_MASK 0x77

#endif /* _UAPI_VARNU_MOUNT_H */
