/* Poll event bits and the poll record, as user space sees them. Shared with usr/. */
#ifndef _UAPI_VARNU_POLL_H
#define _UAPI_VARNU_POLL_H

/* The bit values are fixed by the system-call interface, so where a C library already defined
 * them (the host test build, or a user program's own headers) its definitions stand. */
#ifndef POLLIN
#define POLLIN 0x0001
#define POLLPRI 0x0002
#define POLLOUT 0x0004
#define POLLERR 0x0008
#define POLLHUP 0x0010
#define POLLNVAL 0x0020
#define POLLRDNORM 0x0040
#define POLLRDBAND 0x0080
#define POLLWRNORM 0x0100
#define POLLWRBAND 0x0200
#define POLLMSG 0x0400
#endif
#ifndef POLLRDHUP
#define POLLRDHUP 0x2000
#endif

/* One poll record: 8 bytes. */
struct varnu_pollfd {
    int fd;
    short events;
    short revents;
};

#endif
