// Every system-call slot against the handler its number is meant to reach. The table below is
// written from the call descriptions of each subsystem (number, call, the handler that serves
// it in this tree), not copied from the kernel's table: a slot shifted by one, a number wired
// to a neighbouring form of the same call (the three uname records), or a number still marked
// for later whose handler has since been built all show as a mismatch naming the number.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

// One row of the hand-written reference. Names are kept as text and compared with the words in the
// kernel table's source, so the test links to none of the handlers and also covers those that
// cannot be built on the host.
struct expected_slot {
    // Repeats the row's position on purpose: a forgotten or doubled row then shows as a mismatch
    // between the two, instead of silently moving all later calls by one.
    unsigned nr;
    // Compared with the second argument of the table's line, so a number that carries the wrong
    // call is found even where the handler is right or where there is no handler at all.
    const char* call;
    const char* handler;  // null: the number has no service on this system
};

// clang-format off
const expected_slot expected[] = {
    {0, "restart_syscall", "sys_restart_syscall"},
    {1, "exit", "sys_exit"},
    {2, "fork", "fork_stub"},
    {3, "read", "read_fd"},
    {4, "write", "write_fd"},
    {5, "open", "sys_open"},
    {6, "close", "sys_close"},
    {7, "waitpid", "sys_waitpid"},
    {8, "creat", "sys_creat"},
    {9, "link", "sys_link"},
    {10, "unlink", "sys_unlink"},
    {11, "execve", "sys_execve"},
    {12, "chdir", "sys_chdir"},
    {13, "time", "sys_time"},
    {14, "mknod", "sys_mknod"},
    {15, "chmod", "sys_chmod"},
    {16, "lchown", "sys_lchown"},
    {17, "break", nullptr},
    {18, "oldstat", "sys_stat_old"},
    {19, "lseek", "sys_lseek"},
    {20, "getpid", "sys_getpid"},
    {21, "mount", "sys_mount"},
    {22, "umount", "sys_umount"},
    {23, "setuid", "sys_setuid"},
    {24, "getuid", "sys_getuid"},
    {25, "stime", "sys_stime"},
    {26, "ptrace", "sys_ptrace"},
    {27, "alarm", "sys_alarm"},
    {28, "oldfstat", "sys_fstat_old"},
    {29, "pause", "sys_pause"},
    {30, "utime", "utime_syscall"},
    {31, "stty", nullptr},
    {32, "gtty", nullptr},
    {33, "access", "sys_access"},
    {34, "nice", "sys_nice"},
    {35, "ftime", nullptr},
    {36, "sync", "sync_syscall"},
    {37, "kill", "sys_kill"},
    {38, "rename", "sys_rename"},
    {39, "mkdir", "sys_mkdir"},
    {40, "rmdir", "sys_rmdir"},
    {41, "dup", "sys_dup"},
    {42, "pipe", "sys_pipe"},
    {43, "times", "sys_times"},
    {44, "prof", nullptr},
    {45, "brk", "sys_brk"},
    {46, "setgid", "sys_setgid"},
    {47, "getgid", "sys_getgid"},
    {48, "signal", "sys_signal"},
    {49, "geteuid", "sys_geteuid"},
    {50, "getegid", "sys_getegid"},
    {51, "acct", nullptr},
    {52, "umount2", "sys_umount2"},
    {53, "lock", nullptr},
    {54, "ioctl", "sys_ioctl"},
    {55, "fcntl", "sys_fcntl"},
    {56, "mpx", nullptr},
    {57, "setpgid", "sys_setpgid"},
    {58, "ulimit", nullptr},
    {59, "oldolduname", "sys_olduname"},
    {60, "umask", "sys_umask"},
    {61, "chroot", "sys_chroot"},
    {62, "ustat", "ustat_syscall"},
    {63, "dup2", "sys_dup2"},
    {64, "getppid", "sys_getppid"},
    {65, "getpgrp", "sys_getpgrp"},
    {66, "setsid", "sys_setsid"},
    {67, "sigaction", "sys_sigaction"},
    {68, "sgetmask", nullptr},
    {69, "ssetmask", nullptr},
    {70, "setreuid", "sys_setreuid"},
    {71, "setregid", "sys_setregid"},
    {72, "sigsuspend", "sys_sigsuspend"},
    {73, "sigpending", "sys_sigpending"},
    {74, "sethostname", "sys_sethostname"},
    {75, "setrlimit", "sys_setrlimit"},
    {76, "getrlimit", "sys_old_getrlimit"},
    {77, "getrusage", "sys_getrusage"},
    {78, "gettimeofday", "sys_gettimeofday"},
    {79, "settimeofday", "sys_settimeofday"},
    {80, "getgroups", "sys_getgroups"},
    {81, "setgroups", "sys_setgroups"},
    {82, "select", "arch_select"},
    {83, "symlink", "sys_symlink"},
    {84, "oldlstat", "sys_lstat_old"},
    {85, "readlink", "sys_readlink"},
    {86, "uselib", nullptr},
    {87, "swapon", "sys_swapon"},
    {88, "reboot", "sys_reboot"},
    {89, "readdir", "sys_readdir"},
    {90, "mmap", "arch_mmap_bytes"},
    {91, "munmap", "sys_munmap"},
    {92, "truncate", "sys_truncate"},
    {93, "ftruncate", "sys_ftruncate"},
    {94, "fchmod", "sys_fchmod"},
    {95, "fchown", "sys_fchown"},
    {96, "getpriority", "sys_getpriority"},
    {97, "setpriority", "sys_setpriority"},
    {98, "profil", nullptr},
    {99, "statfs", "statfs_syscall"},
    {100, "fstatfs", "fstatfs_syscall"},
    {101, "ioperm", nullptr},
    {102, "socketcall", "sys_socketcall"},
    {103, "syslog", "sys_syslog"},
    {104, "setitimer", "sys_setitimer"},
    {105, "getitimer", "sys_getitimer"},
    {106, "stat", "sys_stat"},
    {107, "lstat", "sys_lstat"},
    {108, "fstat", "sys_fstat"},
    {109, "olduname", "sys_uname"},
    {110, "iopl", nullptr},
    {111, "vhangup", "sys_vhangup"},
    {112, "idle", nullptr},
    {113, "vm86", nullptr},
    {114, "wait4", "sys_wait4"},
    {115, "swapoff", "sys_swapoff"},
    {116, "sysinfo", "sys_sysinfo"},
    {117, "ipc", "sys_ipc"},
    {118, "fsync", "fsync_syscall"},
    {119, "sigreturn", "sys_sigreturn"},
    {120, "clone", "clone_stub"},
    {121, "setdomainname", "sys_setdomainname"},
    {122, "uname", "sys_newuname"},
    {123, "modify_ldt", nullptr},
    {124, "adjtimex", "sys_adjtimex"},
    {125, "mprotect", "sys_mprotect"},
    {126, "sigprocmask", "sys_sigprocmask"},
    {127, "create_module", nullptr},
    {128, "init_module", "module_syscall_load"},
    {129, "delete_module", "module_syscall_delete"},
    {130, "get_kernel_syms", nullptr},
    {131, "quotactl", nullptr},
    {132, "getpgid", "sys_getpgid"},
    {133, "fchdir", "sys_fchdir"},
    {134, "bdflush", "sys_bdflush"},
    {135, "sysfs", nullptr},
    {136, "personality", "sys_personality"},
    {137, "afs_syscall", nullptr},
    {138, "setfsuid", "sys_setfsuid"},
    {139, "setfsgid", "sys_setfsgid"},
    {140, "_llseek", "sys_llseek"},
    {141, "getdents", "sys_getdents"},
    {142, "_newselect", "sys_select"},
    {143, "flock", "sys_flock"},
    {144, "msync", "sys_msync"},
    {145, "readv", "sys_readv"},
    {146, "writev", "sys_writev"},
    {147, "getsid", "sys_getsid"},
    {148, "fdatasync", "fdatasync_syscall"},
    {149, "_sysctl", "sys__sysctl"},
    {150, "mlock", "sys_mlock"},
    {151, "munlock", "sys_munlock"},
    {152, "mlockall", "sys_mlockall"},
    {153, "munlockall", "sys_munlockall"},
    {154, "sched_setparam", "sys_sched_setparam"},
    {155, "sched_getparam", "sys_sched_getparam"},
    {156, "sched_setscheduler", "sys_sched_setscheduler"},
    {157, "sched_getscheduler", "sys_sched_getscheduler"},
    {158, "sched_yield", "sys_sched_yield"},
    {159, "sched_get_priority_max", "sys_sched_get_priority_max"},
    {160, "sched_get_priority_min", "sys_sched_get_priority_min"},
    {161, "sched_rr_get_interval", "sys_sched_rr_get_interval"},
    {162, "nanosleep", "sys_nanosleep"},
    {163, "mremap", "sys_mremap"},
    {164, "setresuid", "sys_setresuid"},
    {165, "getresuid", "sys_getresuid"},
    {166, "query_module", nullptr},
    {167, "poll", "sys_poll"},
    {168, "nfsservctl", nullptr},
    {169, "setresgid", "sys_setresgid"},
    {170, "getresgid", "sys_getresgid"},
    {171, "prctl", "sys_prctl"},
    {172, "rt_sigreturn", "sys_rt_sigreturn"},
    {173, "rt_sigaction", "sys_rt_sigaction"},
    {174, "rt_sigprocmask", "sys_rt_sigprocmask"},
    {175, "rt_sigpending", "sys_rt_sigpending"},
    {176, "rt_sigtimedwait", "sys_rt_sigtimedwait"},
    {177, "rt_sigqueueinfo", "sys_rt_sigqueueinfo"},
    {178, "rt_sigsuspend", "sys_rt_sigsuspend"},
    {179, "pread64", "sys_pread64"},
    {180, "pwrite64", "sys_pwrite64"},
    {181, "chown", "sys_chown"},
    {182, "getcwd", "sys_getcwd"},
    {183, "capget", "sys_capget"},
    {184, "capset", "sys_capset"},
    {185, "sigaltstack", "sys_sigaltstack"},
    {186, "sendfile", "sys_sendfile"},
    {187, "getpmsg", nullptr},
    {188, "putpmsg", nullptr},
    {189, "vfork", "vfork_stub"},
    {190, "ugetrlimit", "sys_getrlimit"},
    {191, "readahead", "sys_readahead"},
    {192, "mmap2", "arch_mmap_pages"},
    {193, "truncate64", "sys_truncate64"},
    {194, "ftruncate64", "sys_ftruncate64"},
    {195, "stat64", "sys_stat64"},
    {196, "lstat64", "sys_lstat64"},
    {197, "fstat64", "sys_fstat64"},
    {198, "pciconfig_read", "sys_pciconfig_read"},
    {199, "pciconfig_write", "sys_pciconfig_write"},
    {200, "pciconfig_iobase", "pci_iobase_query"},
    {201, "multiplexer", nullptr},
    {202, "getdents64", "sys_getdents64"},
    {203, "pivot_root", "sys_pivot_root"},
    {204, "fcntl64", "sys_fcntl64"},
    {205, "madvise", "sys_madvise"},
    {206, "mincore", "sys_mincore"},
    {207, "gettid", "sys_gettid"},
    {208, "tkill", "sys_tkill"},
    {209, "setxattr", "sys_setxattr"},
    {210, "lsetxattr", "sys_lsetxattr"},
    {211, "fsetxattr", "sys_fsetxattr"},
    {212, "getxattr", "sys_getxattr"},
    {213, "lgetxattr", "sys_lgetxattr"},
    {214, "fgetxattr", "sys_fgetxattr"},
    {215, "listxattr", "sys_listxattr"},
    {216, "llistxattr", "sys_llistxattr"},
    {217, "flistxattr", "sys_flistxattr"},
    {218, "removexattr", "sys_removexattr"},
    {219, "lremovexattr", "sys_lremovexattr"},
    {220, "fremovexattr", "sys_fremovexattr"},
    {221, "futex", "futex_syscall"},
    {222, "sched_setaffinity", "sys_sched_setaffinity"},
    {223, "sched_getaffinity", "sys_sched_getaffinity"},
    {224, "unused224", nullptr},
    {225, "tuxcall", nullptr},
    {226, "sendfile64", "sys_sendfile64"},
    {227, "io_setup", "aio_context_create"},
    {228, "io_destroy", "aio_context_destroy"},
    {229, "io_getevents", "aio_getevents"},
    {230, "io_submit", "aio_submit"},
    {231, "io_cancel", "aio_cancel"},
    {232, "set_tid_address", "sys_set_tid_address"},
    {233, "fadvise64", "sys_fadvise64"},
    {234, "exit_group", "sys_exit_group"},
    {235, "lookup_dcookie", nullptr},
    {236, "epoll_create", "sys_epoll_create"},
    {237, "epoll_ctl", "sys_epoll_ctl"},
    {238, "epoll_wait", "sys_epoll_wait"},
    {239, "remap_file_pages", "sys_remap_file_pages"},
    {240, "timer_create", "sys_timer_create"},
    {241, "timer_settime", "sys_timer_settime"},
    {242, "timer_gettime", "sys_timer_gettime"},
    {243, "timer_getoverrun", "sys_timer_getoverrun"},
    {244, "timer_delete", "sys_timer_delete"},
    {245, "clock_settime", "sys_clock_settime"},
    {246, "clock_gettime", "sys_clock_gettime"},
    {247, "clock_getres", "sys_clock_getres"},
    {248, "clock_nanosleep", "sys_clock_nanosleep"},
    {249, "swapcontext", "swapcontext_stub"},
    {250, "tgkill", "sys_tgkill"},
    {251, "utimes", "utimes_syscall"},
    {252, "statfs64", "statfs64_syscall"},
    {253, "fstatfs64", "fstatfs64_syscall"},
    {254, "fadvise64_64", "arch_fadvise64_64"},
    {255, "rtas", nullptr},
    {256, "debug_setcontext", "sys_debug_setcontext"},
    {257, "unused257", nullptr},
    {258, "migrate_pages", nullptr},
    {259, "mbind", nullptr},
    {260, "get_mempolicy", nullptr},
    {261, "set_mempolicy", nullptr},
    {262, "mq_open", "sys_mq_open"},
    {263, "mq_unlink", "sys_mq_unlink"},
    {264, "mq_timedsend", "sys_mq_timedsend"},
    {265, "mq_timedreceive", "sys_mq_timedreceive"},
    {266, "mq_notify", "sys_mq_notify"},
    {267, "mq_getsetattr", "sys_mq_getsetattr"},
    {268, "kexec_load", nullptr},
    {269, "add_key", "key_add_syscall"},
    {270, "request_key", "key_request_syscall"},
    {271, "keyctl", "key_control_syscall"},
    {272, "waitid", "sys_waitid"},
    {273, "ioprio_set", "ioprio_set_syscall"},
    {274, "ioprio_get", "ioprio_get_syscall"},
    {275, "inotify_init", "sys_inotify_init"},
    {276, "inotify_add_watch", "sys_inotify_add_watch"},
    {277, "inotify_rm_watch", "sys_inotify_rm_watch"},
    {278, "spu_run", nullptr},
    {279, "spu_create", nullptr},
    {280, "pselect6", "sys_pselect6"},
    {281, "ppoll", "sys_ppoll"},
    {282, "unshare", "sys_unshare"},
    {283, "splice", "sys_splice"},
    {284, "tee", "sys_tee"},
    {285, "vmsplice", "sys_vmsplice"},
    {286, "openat", "sys_openat"},
    {287, "mkdirat", "sys_mkdirat"},
    {288, "mknodat", "sys_mknodat"},
    {289, "fchownat", "sys_fchownat"},
    {290, "futimesat", "futimesat_syscall"},
    {291, "fstatat64", "sys_fstatat64"},
    {292, "unlinkat", "sys_unlinkat"},
    {293, "renameat", "sys_renameat"},
    {294, "linkat", "sys_linkat"},
    {295, "symlinkat", "sys_symlinkat"},
    {296, "readlinkat", "sys_readlinkat"},
    {297, "fchmodat", "sys_fchmodat"},
    {298, "faccessat", "sys_faccessat"},
    {299, "get_robust_list", "get_robust_list_syscall"},
    {300, "set_robust_list", "set_robust_list_syscall"},
    {301, "move_pages", nullptr},
    {302, "getcpu", "sys_getcpu"},
    {303, "epoll_pwait", "sys_epoll_pwait"},
    {304, "utimensat", "utimensat_syscall"},
    {305, "signalfd", "sys_signalfd"},
    {306, "timerfd_create", "sys_timerfd_create"},
    {307, "eventfd", "sys_eventfd"},
    {308, "sync_file_range2", "sync_file_range2_syscall"},
    {309, "fallocate", "sys_fallocate"},
    {310, "subpage_prot", nullptr},
    {311, "timerfd_settime", "sys_timerfd_settime"},
    {312, "timerfd_gettime", "sys_timerfd_gettime"},
    {313, "signalfd4", "sys_signalfd4"},
    {314, "eventfd2", "sys_eventfd2"},
    {315, "epoll_create1", "sys_epoll_create1"},
    {316, "dup3", "sys_dup3"},
    {317, "pipe2", "sys_pipe2"},
    {318, "inotify_init1", "sys_inotify_init1"},
    {319, "perf_event_open", nullptr},
    {320, "preadv", "sys_preadv"},
    {321, "pwritev", "sys_pwritev"},
    {322, "rt_tgsigqueueinfo", "sys_rt_tgsigqueueinfo"},
    {323, "fanotify_init", "sys_fanotify_init"},
    {324, "fanotify_mark", "sys_fanotify_mark"},
    {325, "prlimit64", "sys_prlimit64"},
    {326, "socket", "sys_socket"},
    {327, "bind", "sys_bind"},
    {328, "connect", "sys_connect"},
    {329, "listen", "sys_listen"},
    {330, "accept", "sys_accept"},
    {331, "getsockname", "sys_getsockname"},
    {332, "getpeername", "sys_getpeername"},
    {333, "socketpair", "sys_socketpair"},
    {334, "send", "sys_send"},
    {335, "sendto", "sys_sendto"},
    {336, "recv", "sys_recv"},
    {337, "recvfrom", "sys_recvfrom"},
    {338, "shutdown", "sys_shutdown"},
    {339, "setsockopt", "sys_setsockopt"},
    {340, "getsockopt", "sys_getsockopt"},
    {341, "sendmsg", "sys_sendmsg"},
    {342, "recvmsg", "sys_recvmsg"},
    {343, "recvmmsg", "sys_recvmmsg"},
    {344, "accept4", "sys_accept4"},
    {345, "name_to_handle_at", "name_to_handle_at_syscall"},
    {346, "open_by_handle_at", "open_by_handle_at_syscall"},
    {347, "clock_adjtime", "sys_clock_adjtime"},
    {348, "syncfs", "syncfs_syscall"},
    {349, "sendmmsg", "sys_sendmmsg"},
    {350, "setns", "sys_setns"},
    {351, "process_vm_readv", nullptr},
    {352, "process_vm_writev", nullptr},
    {353, "finit_module", "module_syscall_load_fd"},
    {354, "kcmp", nullptr},
    {355, "sched_setattr", "sys_sched_setattr"},
    {356, "sched_getattr", "sys_sched_getattr"},
    {357, "renameat2", "sys_renameat2"},
    {358, "seccomp", "sys_seccomp"},
    {359, "getrandom", "sys_getrandom"},
    {360, "memfd_create", "sys_memfd_create"},
    {361, "bpf", "bpf_syscall"},
    {362, "execveat", "sys_execveat"},
    {363, "switch_endian", nullptr},
    {364, "userfaultfd", nullptr},
    {365, "membarrier", "sys_membarrier"},
    {366, "unused366", nullptr},
    {367, "unused367", nullptr},
    {368, "unused368", nullptr},
    {369, "unused369", nullptr},
    {370, "unused370", nullptr},
    {371, "unused371", nullptr},
    {372, "unused372", nullptr},
    {373, "unused373", nullptr},
    {374, "unused374", nullptr},
    {375, "unused375", nullptr},
    {376, "unused376", nullptr},
    {377, "unused377", nullptr},
    {378, "mlock2", "sys_mlock2"},
    {379, "copy_file_range", "sys_copy_file_range"},
    {380, "preadv2", "sys_preadv2"},
    {381, "pwritev2", "sys_pwritev2"},
    {382, "kexec_file_load", nullptr},
    {383, "statx", "sys_statx"},
    {384, "pkey_alloc", nullptr},
    {385, "pkey_free", nullptr},
    {386, "pkey_mprotect", nullptr},
    {387, "rseq", nullptr},
    {388, "io_pgetevents", "aio_pgetevents_time32"},
    {389, "unused389", nullptr},
    {390, "unused390", nullptr},
    {391, "unused391", nullptr},
    {392, "unused392", nullptr},
    {393, "semget", "sys_semget"},
    {394, "semctl", "sys_semctl"},
    {395, "shmget", "sys_shmget"},
    {396, "shmctl", "sys_shmctl"},
    {397, "shmat", "sys_shmat"},
    {398, "shmdt", "sys_shmdt"},
    {399, "msgget", "sys_msgget"},
    {400, "msgsnd", "sys_msgsnd"},
    {401, "msgrcv", "sys_msgrcv"},
    {402, "msgctl", "sys_msgctl"},
    {403, "clock_gettime64", "sys_clock_gettime64"},
    {404, "clock_settime64", "sys_clock_settime64"},
    {405, "clock_adjtime64", "sys_clock_adjtime64"},
    {406, "clock_getres_time64", "sys_clock_getres_time64"},
    {407, "clock_nanosleep_time64", "sys_clock_nanosleep_time64"},
    {408, "timer_gettime64", "sys_timer_gettime64"},
    {409, "timer_settime64", "sys_timer_settime64"},
    {410, "timerfd_gettime64", "sys_timerfd_gettime64"},
    {411, "timerfd_settime64", "sys_timerfd_settime64"},
    {412, "utimensat_time64", "utimensat_time64_syscall"},
    {413, "pselect6_time64", "sys_pselect6_time64"},
    {414, "ppoll_time64", "sys_ppoll_time64"},
    {415, "unused415", nullptr},
    {416, "io_pgetevents_time64", "aio_pgetevents"},
    {417, "recvmmsg_time64", "sys_recvmmsg_time64"},
    {418, "mq_timedsend_time64", "sys_mq_timedsend_time64"},
    {419, "mq_timedreceive_time64", "sys_mq_timedreceive_time64"},
    {420, "semtimedop_time64", "sys_semtimedop_time64"},
    {421, "rt_sigtimedwait_time64", "sys_rt_sigtimedwait_time64"},
    {422, "futex_time64", "futex_time64_syscall"},
    {423, "sched_rr_get_interval_time64", "sys_sched_rr_get_interval_time64"},
    {424, "pidfd_send_signal", "sys_pidfd_send_signal"},
    {425, "io_uring_setup", "uring_create"},
    {426, "io_uring_enter", "uring_enter_call"},
    {427, "io_uring_register", "uring_register_call"},
    {428, "open_tree", "sys_mount_tree_open"},
    {429, "move_mount", "sys_mount_tree_move"},
    {430, "fsopen", "sys_mount_config_open"},
    {431, "fsconfig", "sys_mount_config_set"},
    {432, "fsmount", "sys_mount_config_make"},
    {433, "fspick", "sys_mount_config_remount"},
    {434, "pidfd_open", "sys_pidfd_open"},
    {435, "clone3", "clone3_stub"},
};
// clang-format on

// The numbers the architecture leaves without a service (the dispatch's own list).
const unsigned no_service[] = {
    17, 31, 32, 35, 44, 51, 53, 56, 58, 68, 69, 86, 98, 101, 110, 112, 113, 123, 127, 130, 131, 135,
    137, 166, 168, 187, 188, 201, 224, 225, 235, 255, 257, 258, 259, 260, 261, 268, 278, 279, 301, 310,
    319, 351, 352, 354, 363, 364, 366, 367, 368, 369, 370, 371, 372, 373, 374, 375, 376, 377, 382, 384,
    385, 386, 387, 389, 390, 391, 392, 415,
};

// The highest number, 435, plus one. A new call needs a row at the end of the expected table, a
// line in the kernel's table and a larger value here. If it has no service, it also goes into
// no_service, and the count of 70 checked below changes with it.
constexpr unsigned NR_SLOTS = 436;

// The root is found from this source file's own path: its directory is tests/host/arch, and three
// steps up lead to the root. Moving the file to another depth breaks this. The sources must be
// present when the test runs, and a relative __FILE__ is resolved against the working directory.
std::filesystem::path tree_root()
{
    return std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "..";
}

// Returns the whole file as one string. A file that cannot be opened gives an empty string and no
// error, so callers have to notice the missing content: for the kernel's table, the slot count
// then comes out as 0 instead of 436.
std::string read_file(const std::filesystem::path& p)
{
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One line of the kernel's table, cut into its words by kernel_slots(). The number is not stored
// here, since it is the key of the map.
struct kernel_slot {
    std::string kind;  // CALL, ARCH, NONE or LATER
    std::string call;
    // Empty if the line names no handler, because the handler is an optional part of the pattern.
    std::string handler;
};

// The kernel's table as its source lists it: one CALL/ARCH/NONE/LATER line per number.
std::map<unsigned, kernel_slot> kernel_slots()
{
    // Keyed by number, so the order of the lines does not matter. If a number is listed twice, the
    // later line replaces the earlier one; where that took the place of another number, the map
    // ends up smaller than the table should be and the size check fails.
    std::map<unsigned, kernel_slot> out;
    const std::string text = read_file(tree_root() / "arch/powerpc/kernel/syscall_table.cpp");
    // The groups are kind, number, call and optional handler: "CALL(5, open, sys_open)" gives
    // CALL, 5, open and sys_open, and "NONE(17, break)" leaves the last one empty. Only blanks may
    // come before the kind, so neither a macro definition nor a commented-out line counts as a
    // slot. Whatever follows the closing bracket is ignored. A handler must be one plain
    // identifier.
    const std::regex line(R"(^\s*(CALL|ARCH|NONE|LATER)\((\d+),\s*(\w+)(?:,\s*(\w+))?\))");
    std::istringstream in(text);
    std::string l;
    // The pattern is applied line by line, so an entry must stand on one line of the source; one
    // that is wrapped is not seen and its number is then missing from the map.
    while (std::getline(in, l)) {
        std::smatch m;
        // The match refers to the characters of l, which the next getline overwrites, so the parts
        // are copied into the map's strings at once. The number is all digits here, as the pattern
        // demands.
        if (std::regex_search(l, m, line))
            out[std::stoul(m[2])] = {m[1], m[3], m[4]};
    }
    return out;
}

// Every header of the tree, read once.
const std::string& tree_headers()
{
    // The function-local static is filled by the first call and lives until the program ends, so
    // the reference handed out stays valid. Without it, every slot marked for later would walk and
    // read the whole tree again.
    static const std::string all = [] {
        std::string text;
        for (const char* dir : {"include", "kernel", "fs", "mm", "net", "block", "ipc", "security", "drivers",
                                "arch/powerpc", "lib", "init", "crypto"}) {
            const auto root = tree_root() / dir;
            // A missing directory is skipped, because constructing the iterator on a path that
            // does not exist throws and would end the test.
            if (!std::filesystem::exists(root))
                continue;
            // The order in which files are visited is not specified. That does no harm, since the
            // text is only searched for names. Just the extension ".h" counts, so a handler has to
            // be declared in such a header to be found. The added newline keeps the last word of
            // one file from joining the first word of the next.
            for (const auto& e : std::filesystem::recursive_directory_iterator(root))
                if (e.path().extension() == ".h")
                    text += read_file(e.path()) + "\n";
        }
        return text;
    }();
    return all;
}

// The characters that can be part of a C++ name, used to tell a whole name from the tail of a
// longer one. The cast is needed because isalnum is undefined for negative values, which a plain
// char can have for bytes outside ASCII, such as those in comments.
bool ident_char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Whether any header of the tree declares a function of this name.
bool declared_in_tree(const std::string& name)
{
    // This is a search in plain text, not a parse: an occurrence counts if the name stands alone
    // and an opening bracket follows. The name must not be empty, since an empty one would match
    // in front of almost any bracket.
    const std::string& text = tree_headers();
    // A rejected occurrence does not end the search. It goes on one character further, so a longer
    // name that contains this one cannot hide the real declaration behind it.
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
        // The name must not be the end of a longer one: "sys_sync" inside "do_sys_sync(" is passed
        // over. The test for at > 0 keeps the look at the previous character inside the text.
        if (at > 0 && ident_char(text[at - 1]))
            continue;
        size_t after = at + name.size();
        // Allows blanks between the name and its bracket. Tabs and line breaks are not skipped, so
        // the bracket has to be on the same line as the name.
        while (after < text.size() && text[after] == ' ')
            after++;
        // The bracket also rules out names that merely begin like this one: "sys_stat" is not
        // found in "sys_stat64(", because the next character is 6. The bounds check covers a name
        // that ends the text.
        if (after < text.size() && text[after] == '(')
            return true;
    }
    return false;
}

// Checks the reference itself before its rows are used to judge the kernel's table: its length,
// its order, and its agreement with the separate list of numbers without a service.
TEST(SyscallSlots, TheExpectedTableCoversEveryNumberOnce)
{
    // This has to be an ASSERT, because the loop below indexes the table up to NR_SLOTS and would
    // read past the end of a shorter one.
    ASSERT_EQ(std::size(expected), NR_SLOTS);
    // With 436 rows and each number equal to its position, every number from 0 to 435 occurs
    // exactly once.
    for (unsigned i = 0; i < NR_SLOTS; i++)
        EXPECT_EQ(expected[i].nr, i) << "row " << i;
    // The set drops repeated numbers, so the count of 70 fails if one is listed twice in place of
    // another. The other 366 numbers must have a handler.
    std::set<unsigned> none(std::begin(no_service), std::end(no_service));
    EXPECT_EQ(none.size(), 70u);
    // Comparing the two conditions checks both directions: a row without a handler must be in the
    // list, and a number in the list must have no handler. Leaving out either edit when a call
    // gains a service, the row or the list, fails here with that number and call.
    for (const expected_slot& e : expected)
        EXPECT_EQ(e.handler == nullptr, none.count(e.nr) == 1) << e.nr << " " << e.call;
}

// Compares the kernel's table with the reference, row by row. Differences within a row are
// expectations, so a single run names every wrong slot; only a missing number stops it early.
TEST(SyscallSlots, EveryNumberReachesItsHandler)
{
    // Kept in a local variable because the iterators and the reference k below point into this
    // map.
    const auto slots = kernel_slots();
    // Together with the lookup of each expected number this rules out extra entries: 436 numbers
    // are found in a map of 436, so nothing is left over.
    ASSERT_EQ(slots.size(), NR_SLOTS) << "the kernel's table lists every number once";
    for (const expected_slot& e : expected) {
        const auto it = slots.find(e.nr);
        // Must stop the test, since the next line reads through the iterator.
        ASSERT_NE(it, slots.end()) << e.nr;
        const kernel_slot& k = it->second;
        // The slot's call is a std::string, so this compares the characters and not two pointers.
        EXPECT_EQ(k.call, e.call) << "slot " << e.nr;
        // A null handler cannot go on to the checks below: there it would be compared with a
        // std::string and printed, and neither is allowed for a null pointer.
        if (!e.handler) {
            EXPECT_EQ(k.kind, "NONE") << "slot " << e.nr << " (" << e.call << ") has no service";
            continue;
        }
        // CALL, ARCH and LATER all pass here. A slot still marked for later is accepted as long as
        // it names the right handler; whether it may still wait is decided by the next test.
        EXPECT_NE(k.kind, "NONE") << "slot " << e.nr << " (" << e.call << ") is served by " << e.handler;
        // The names cannot be derived from the call, which is why the reference spells them out:
        // 59 (oldolduname) goes to sys_olduname, 109 (olduname) to sys_uname and 122 (uname) to
        // sys_newuname. A slot wired to its neighbour's form shows up here.
        EXPECT_EQ(k.handler, e.handler) << "slot " << e.nr << " (" << e.call << ")";
    }
}

// A slot marked for later gives ENOSYS: once its handler exists, the slot must call it.
TEST(SyscallSlots, NoBuiltHandlerWaitsBehindALaterSlot)
{
    // The map is a temporary, but the range-based loop keeps it alive until it ends, so nr and k
    // stay valid throughout.
    for (const auto& [nr, k] : kernel_slots()) {
        // The other kinds are passed over: CALL and ARCH already name a handler in use, and NONE
        // has nothing to wait for. The name searched for is the one in the kernel's own line, and
        // the test before this one ties that name to the reference. When a handler gets its
        // declaration, the slot has to leave LATER in the same change, or this fails with the
        // slot's number.
        if (k.kind == "LATER")
            EXPECT_FALSE(declared_in_tree(k.handler))
                << "slot " << nr << " (" << k.call << "): " << k.handler << " is built";
    }
}

}  // namespace
