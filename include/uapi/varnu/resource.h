/* Resource numbers of getrlimit, setrlimit and prlimit64, the unlimited value, the priority
 * and usage selectors, and the records of the limit, usage, times and system-information
 * calls, as user space sees them (32-bit big-endian words). Shared with usr/. */
#ifndef _UAPI_VARNU_RESOURCE_H
#define _UAPI_VARNU_RESOURCE_H

#define RLIMIT_CPU 0
#define RLIMIT_FSIZE 1
#define RLIMIT_DATA 2
#define RLIMIT_STACK 3
#define RLIMIT_CORE 4
#define RLIMIT_RSS 5
#define RLIMIT_NPROC 6
#define RLIMIT_NOFILE 7
#define RLIMIT_MEMLOCK 8
#define RLIMIT_AS 9
#define RLIMIT_LOCKS 10
#define RLIMIT_SIGPENDING 11
#define RLIMIT_MSGQUEUE 12
#define RLIMIT_NICE 13
#define RLIMIT_RTPRIO 14
#define RLIMIT_RTTIME 15
#define RLIM_NLIMITS 16

#define RLIM_INFINITY (~0UL)
#define RLIM64_INFINITY (~0ULL)

/* The `which` of setpriority and getpriority. */
#ifndef PRIO_PROCESS
#define PRIO_PROCESS 0
#define PRIO_PGRP 1
#define PRIO_USER 2
#endif

/* The `who` of getrusage (RUSAGE_BOTH only inside the kernel, for the wait calls). */
#ifndef RUSAGE_SELF
#define RUSAGE_SELF 0
#define RUSAGE_CHILDREN (-1)
#define RUSAGE_THREAD 1
#endif
#define RUSAGE_BOTH (-2)

/* getrlimit, setrlimit: one pair of words. */
struct rlimit_record {
    unsigned int rlim_cur;
    unsigned int rlim_max;
};

/* prlimit64: one pair of 64-bit words; all ones is unlimited. */
struct rlimit64_record {
    unsigned long long rlim_cur;
    unsigned long long rlim_max;
};

/* times: clock ticks of 1/100 s. */
struct tms_record {
    int tms_utime;
    int tms_stime;
    int tms_cutime;
    int tms_cstime;
};

struct rusage_timeval {
    int tv_sec;
    int tv_usec;
};

/* getrusage and the wait calls: 72 bytes. */
struct rusage_record {
    struct rusage_timeval ru_utime;
    struct rusage_timeval ru_stime;
    int ru_maxrss; /* KiB */
    int ru_ixrss;
    int ru_idrss;
    int ru_isrss;
    int ru_minflt;
    int ru_majflt;
    int ru_nswap;
    int ru_inblock;
    int ru_oublock;
    int ru_msgsnd;
    int ru_msgrcv;
    int ru_nsignals;
    int ru_nvcsw;
    int ru_nivcsw;
};

/* sysinfo: 64 bytes; memory figures are in units of mem_unit bytes. */
struct sysinfo_record {
    int uptime;
    unsigned int loads[3]; /* 16 fraction bits */
    unsigned int totalram;
    unsigned int freeram;
    unsigned int sharedram;
    unsigned int bufferram;
    unsigned int totalswap;
    unsigned int freeswap;
    unsigned short procs;
    unsigned short pad;
    unsigned int totalhigh;
    unsigned int freehigh;
    unsigned int mem_unit;
    char _f[8];
};

#endif
