/* Epoll: the control operations, the event bits beyond poll's and the event record, as user
 * space sees them. Shared with usr/. */
#ifndef _UAPI_VARNU_EVENTPOLL_H
#define _UAPI_VARNU_EVENTPOLL_H

#ifdef __cplusplus
namespace varnu {
#endif

/* Numeric constants are enumerators, so that in C++ they live in the kernel's namespace and
 * no other header's macros of the same names can change them. */
enum {
    /* Control operations (epoll_ctl). */
    EPOLL_CTL_ADD = 1,
    EPOLL_CTL_DEL = 2,
    EPOLL_CTL_MOD = 3,
    /* The creation flag (epoll_create1): O_CLOEXEC. */
    EPOLL_CLOEXEC = 0x80000,
};

/* Event bits beyond the poll bits: together the private bits 0xf0000000. */
#ifdef __cplusplus
constexpr unsigned EPOLLEXCLUSIVE = 0x10000000u;
constexpr unsigned EPOLLWAKEUP = 0x20000000u; /* accepted and dropped: no effect here */
constexpr unsigned EPOLLONESHOT = 0x40000000u;
constexpr unsigned EPOLLET = 0x80000000u;
#else
#define EPOLLEXCLUSIVE 0x10000000u
#define EPOLLWAKEUP 0x20000000u
#define EPOLLONESHOT 0x40000000u
#define EPOLLET 0x80000000u
#endif

/* One reported event: 16 bytes, the user value at offset 8 on every build. */
struct epoll_event {
    unsigned int events;
    unsigned int pad;
    unsigned long long data;
};

#ifdef __cplusplus
}
#endif

#endif
