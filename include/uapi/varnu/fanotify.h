/* Fanotify as user space sees it: the init and mark flags and the records read returns.
 * Shared with usr/. Event bits are those of the notification core. */
#ifndef _UAPI_VARNU_FANOTIFY_H
#define _UAPI_VARNU_FANOTIFY_H

/* Init flags (first argument of init). */
#define FANI_CLOEXEC 0x1
#define FANI_NONBLOCK 0x2
#define FANI_CLASS_CONTENT 0x4     /* priority 1 */
#define FANI_CLASS_PRE_CONTENT 0x8 /* priority 2 (not with FANI_CLASS_CONTENT) */
#define FANI_UNLIMITED_QUEUE 0x10  /* needs the system-administration capability */
#define FANI_UNLIMITED_MARKS 0x20  /* needs the system-administration capability */
#define FANI_REPORT_TID 0x100      /* the thread id instead of the thread-group id */
#define FANI_REPORT_FID 0x200      /* identifier mode: file handles instead of descriptors */
#define FANI_ALL_FLAGS 0x33f

/* Mark flags (second argument of mark). */
#define FANM_ADD 0x1
#define FANM_REMOVE 0x2
#define FANM_DONT_FOLLOW 0x4
#define FANM_ONLYDIR 0x8
#define FANM_MOUNT 0x10
#define FANM_IGNORED_MASK 0x20
#define FANM_IGNORED_SURV_MODIFY 0x40
#define FANM_FLUSH 0x80
#define FANM_FILESYSTEM 0x100

/* The metadata record's version and length. */
#define FANR_VERSION 3
#define FANR_META_LEN 24
/* record_type of the file-identifier record. */
#define FANR_TYPE_ID 1
/* fd of a record that carries no descriptor. */
#define FANR_NO_FD (-1)

/* Every record read returns starts with the metadata, in host byte order: 24 bytes (the
 * 64-bit mask at offset 8 is aligned on every ABI). */
struct fanotify_metadata_rec {
    unsigned int total_len;
    unsigned char vers;
    unsigned char reserved;
    unsigned short meta_len;
    unsigned long long mask;
    int fd;
    int pid;
};

/* In identifier mode the metadata is followed by this record, then handle_len bytes of the
 * file handle and zero bytes up to len. */
struct fanotify_fid_rec {
    unsigned char record_type;
    unsigned char pad;
    unsigned short len;
    int fsid[2];
    unsigned int handle_len;
    int handle_kind;
};

#endif
