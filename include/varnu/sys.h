// The process-information system calls: nice values, process groups and sessions, resource
// limits, resource usage and process times, system information and names, the file-creation
// mask, the current processor (kernel/sys.cpp), and process control (kernel/prctl.cpp).
#pragma once

#include <uapi/varnu/resource.h>
#include <uapi/varnu/utsname.h>
#include <varnu/compiler.h>
#include <varnu/resource.h>
#include <varnu/types.h>

namespace varnu {

struct task_struct;

// ---- kernel-internal ----

// Applies a new limit pair (when given) to `tsk`'s process after storing the old one (when
// asked): -EINVAL for a resource above 15 or soft above hard, -EPERM for an open-file hard
// limit above nr_open (sysctl_nr_open, <varnu/file.h>) or a raised hard limit without CAP_SYS_RESOURCE, -ESRCH for an exiting
// task.
[[nodiscard]] int prlimit_apply(task_struct* tsk, unsigned resource, const rlimit* new_rlim,
                                rlimit* old_rlim);

// Fills `r` (zeroed first) with the usage of `p` selected by `who`: RUSAGE_SELF, RUSAGE_CHILDREN,
// RUSAGE_BOTH (the wait calls) or RUSAGE_THREAD.
void rusage_collect(task_struct* p, int who, rusage_record* r);

// At the exit of a process's last thread: its address space's peak resident size is kept in
// the signal record for the wait that reaps it.
void rusage_keep_peak_rss(task_struct* tsk);

// ---- system calls ----
long sys_setpriority(int which, int who, int niceval);
long sys_getpriority(int which, int who);
long sys_setpgid(int pid, int pgid);
long sys_getpgid(int pid);
long sys_getpgrp();
long sys_getsid(int pid);
long sys_setsid();
long sys_old_getrlimit(unsigned resource, rlimit_record __user* rlim);  // 76
long sys_getrlimit(unsigned resource, rlimit_record __user* rlim);      // 190
long sys_setrlimit(unsigned resource, const rlimit_record __user* rlim);
long sys_prlimit64(int pid, unsigned resource, const rlimit64_record __user* new_rlim,
                   rlimit64_record __user* old_rlim);
long sys_getrusage(int who, rusage_record __user* ru);
long sys_times(tms_record __user* tbuf);
long sys_sysinfo(sysinfo_record __user* info);
long sys__sysctl(void __user* args);  // 149
long sys_newuname(utsname_record __user* name);       // 122
long sys_uname(old_utsname_record __user* name);      // 109
long sys_olduname(oldest_utsname_record __user* name);  // 59
long sys_sethostname(const char __user* name, int len);
long sys_setdomainname(const char __user* name, int len);
long sys_umask(int mask);
long sys_getcpu(unsigned __user* cpu, unsigned __user* node, void __user* unused);

// prctl (171): option, then arguments 2 to 5.
long sys_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
               unsigned long arg5);

}  // namespace varnu
