/* Inotify as user space sees it: the creation flags, the watch flags that ride on the event
 * mask of add-watch, and the record that read returns. Shared with usr/.
 *
 * Event bits are those of the notification core (the events 0x1 to 0x800 can be asked for;
 * 0x2000 unmount, 0x4000 queue overflow, 0x8000 watch removed and 0x40000000 "is a
 * directory" are reported). */
#ifndef _UAPI_VARNU_INOTIFY_H
#define _UAPI_VARNU_INOTIFY_H

/* Creation flags (init with flags): the open flags of the same values. */
#define INW_CLOEXEC 0x80000
#define INW_NONBLOCK 0x800

/* Watch flags of add-watch. */
#define INW_ONLYDIR 0x01000000     /* the path must name a directory */
#define INW_DONT_FOLLOW 0x02000000 /* do not follow a final symbolic link */
#define INW_EXCL_UNLINK 0x04000000 /* no events through unlinked names */
#define INW_MASK_CREATE 0x10000000 /* fail if this instance already watches the inode */
#define INW_MASK_ADD 0x20000000    /* add bits to an existing watch instead of replacing */
#define INW_ONESHOT 0x80000000u    /* remove the watch after its first event */

/* Bits add-watch refuses in a mask. */
#define INW_REFUSED_BITS 0x08ff1000u
/* Bits a read record's mask can hold. */
#define INW_REPORTED_BITS 0x4000efffu

/* One record as read returns it, in host byte order: 16 bytes, then len bytes holding the
 * entry name and at least one zero byte (len is 0 without a name). wd is -1 for the queue
 * overflow record. */
struct inotify_user_record {
    int wd;
    unsigned int mask;
    unsigned int cookie;
    unsigned int len;
};

#endif
