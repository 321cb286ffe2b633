/* Clone flags and the clone3 argument record, as user space passes them. Shared with usr/. */
#ifndef _UAPI_VARNU_CLONE_H
#define _UAPI_VARNU_CLONE_H

/* The low byte of clone's flag word: the signal sent to the parent at exit (clone only). */
#define CSIGNAL 0x000000ffu
#define CLONE_VM 0x00000100u             /* share the address space */
#define CLONE_FS 0x00000200u             /* share root, working directory and umask */
#define CLONE_FILES 0x00000400u          /* share the descriptor table */
#define CLONE_SIGHAND 0x00000800u        /* share the signal handlers */
#define CLONE_PIDFD 0x00001000u          /* return a pid file descriptor to the parent */
#define CLONE_PTRACE 0x00002000u         /* trace the child if the parent is traced */
#define CLONE_VFORK 0x00004000u          /* the parent sleeps until the child execs or exits */
#define CLONE_PARENT 0x00008000u         /* the child's parent is the caller's parent */
#define CLONE_THREAD 0x00010000u         /* same thread group */
#define CLONE_NEWNS 0x00020000u          /* new mount namespace */
#define CLONE_SYSVSEM 0x00040000u        /* share System V semaphore undo */
#define CLONE_SETTLS 0x00080000u         /* set the thread pointer */
#define CLONE_PARENT_SETTID 0x00100000u  /* store the child's id at a parent address */
#define CLONE_CHILD_CLEARTID 0x00200000u /* clear and futex-wake a child address at exit */
#define CLONE_DETACHED 0x00400000u       /* ignored by clone, refused by clone3 */
#define CLONE_UNTRACED 0x00800000u       /* never trace the child */
#define CLONE_CHILD_SETTID 0x01000000u   /* store the child's id at a child address */
#define CLONE_NEWCGROUP 0x02000000u      /* new cgroup namespace */
#define CLONE_NEWUTS 0x04000000u         /* new UTS namespace */
#define CLONE_NEWIPC 0x08000000u         /* new IPC namespace */
#define CLONE_NEWUSER 0x10000000u        /* new user namespace */
#define CLONE_NEWPID 0x20000000u         /* new pid namespace for the children */
#define CLONE_NEWNET 0x40000000u         /* new network namespace */
#define CLONE_IO 0x80000000u             /* share the I/O context */

/*
 * The clone3 argument record: every field an unsigned 64-bit integer in the machine's (big-
 * endian) order. Addresses are user addresses; the kernel uses their low 32 bits.
 */
struct clone_args {
    unsigned long long flags;       /* clone flags; the upper half must be zero */
    unsigned long long pidfd;       /* where the pid descriptor is stored (CLONE_PIDFD) */
    unsigned long long child_tid;   /* for CLONE_CHILD_SETTID / CLONE_CHILD_CLEARTID */
    unsigned long long parent_tid;  /* for CLONE_PARENT_SETTID */
    unsigned long long exit_signal; /* signal sent to the parent at exit (0..64) */
    unsigned long long stack;       /* lowest address of the child's stack (0: the caller's) */
    unsigned long long stack_size;  /* size of that stack */
    unsigned long long tls;         /* thread-pointer value for CLONE_SETTLS */
};

#define CLONE_ARGS_SIZE_VER0 64 /* the first version of the record */

#endif
