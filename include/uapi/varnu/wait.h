/* Options and selectors of the wait calls, and the causes they report, as user space sees
 * them. Shared with usr/. */
#ifndef _UAPI_VARNU_WAIT_H
#define _UAPI_VARNU_WAIT_H

/* The option bits are the same on every machine, so where a C library already defined them
 * (the host test build, or a user program's own headers) its definitions stand. */
#ifndef WNOHANG
#define WNOHANG 0x00000001
#define WUNTRACED 0x00000002
#define WSTOPPED WUNTRACED
#define WEXITED 0x00000004
#define WCONTINUED 0x00000008
#define WNOWAIT 0x01000000
#endif
#ifndef __WALL
#define __WNOTHREAD 0x20000000
#define __WALL 0x40000000
#define __WCLONE 0x80000000
#endif

#ifdef __cplusplus
namespace varnu {
/* Enumerators in the kernel's namespace, so that no C library's names of the same spelling
 * change them. */
enum {
    /* The `which` of waitid. */
    P_ALL = 0,
    P_PID = 1,
    P_PGID = 2,
    P_PIDFD = 3,
};
/* The kernel's names of the causes (si_code of SIGCHLD) are those of <varnu/signal.h>. */
}  // namespace varnu
#else
#ifndef P_ALL
#define P_ALL 0
#define P_PID 1
#define P_PGID 2
#define P_PIDFD 3
#endif
#ifndef CLD_EXITED
#define CLD_EXITED 1
#define CLD_KILLED 2
#define CLD_DUMPED 3
#define CLD_TRAPPED 4
#define CLD_STOPPED 5
#define CLD_CONTINUED 6
#endif
#endif

#endif
