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

#endif /* _UAPI_VARNU_MOUNT_H */
