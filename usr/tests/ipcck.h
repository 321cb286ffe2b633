/* What the parts of /bin/ipcck share: ipcck.c (System V IPC and IPC namespaces), mqck.c
 * (POSIX message queues) and capck.c (the capability policy). */
#ifndef IPCCK_H
#define IPCCK_H

#include <stddef.h>
#include <sys/types.h>

#include "usrlib.h"

/* Whether a raw system-call result is an error number. */
int is_err(long r);
/* unshare(CLONE_NEWIPC): 0 or -errno. */
int fresh_ipc_namespace(void);
/* Runs fn in an IPC namespace of its own. */
const char *in_fresh_namespace(const char *(*fn)(void));
/* Writes text to a file: 0 or -errno. */
int write_text(const char *path, const char *text);
/* Waits a bounded while until the task sleeps: 0, or -1. */
int wait_sleeping(pid_t pid);
/* The exit status of a child, or -1 when it did not exit. */
int child_status(pid_t pid);

extern const struct usr_check mq_checks[];
extern const size_t mq_check_count;

extern const struct usr_check caps_checks[];
extern const size_t caps_check_count;
/* "ipcck report": prints the identity and capability sets of the running program. */
int caps_report(void);

#endif
