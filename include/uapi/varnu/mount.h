/* The mount calls' flags as user space passes them. Shared with usr/. */
#ifndef _UAPI_VARNU_MOUNT_H
#define _UAPI_VARNU_MOUNT_H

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

#endif
