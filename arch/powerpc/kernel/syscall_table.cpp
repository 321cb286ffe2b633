// The system-call table: one slot per number 0-435 of the 32-bit PowerPC numbering, each
// listed below with its call name and handler, in number order.
//
//   CALL(n, name, handler)   served by the owning subsystem's handler
//   ARCH(n, name, handler)   served here (entry stubs, signal return, the small arch calls)
//   NONE(n, name)            no service on this system: -ENOSYS for good
//
// The table is built at compile time; a line out of order, a missing or doubled number, or a
// handler with more argument registers than the six of the convention fails the build.
#include <asm/syscall.h>
#include <asm/signal.h>
#include <asm/pci-bridge.h>
#include <asm/syscall_arch.h>
#include <asm/pci-bridge.h>
#include <varnu/aio.h>
#include <varnu/binfmts.h>
#include <varnu/buffer_head.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/dirops.h>
#include <varnu/exit.h>
#include <varnu/exportfs.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/filelock.h>
#include <varnu/fork.h>
#include <varnu/futex.h>
#include <varnu/fs_context.h>
#include <varnu/io_uring.h>
#include <varnu/ipc.h>
#include <varnu/ioprio.h>
#include <varnu/key.h>
#include <varnu/madvise.h>
#include <varnu/module.h>
#include <varnu/memfd.h>
#include <varnu/mlock.h>
#include <varnu/mm_change.h>
#include <varnu/mm_unmap.h>
#include <varnu/mnt_namespace.h>
#include <varnu/nanosleep.h>
#include <varnu/nsproxy.h>
#include <varnu/timex.h>
#include <varnu/bpf.h>
#include <varnu/eventfd.h>
#include <varnu/eventpoll.h>
#include <varnu/fanotify.h>
#include <varnu/inotify.h>
#include <varnu/pid.h>
#include <varnu/pci.h>
#include <varnu/pipe.h>
#include <varnu/poll.h>
#include <varnu/posix-timers.h>
#include <varnu/random.h>
#include <varnu/read_write.h>
#include <varnu/readahead.h>
#include <varnu/reboot.h>
#include <varnu/sched_policy.h>
#include <varnu/ptrace.h>
#include <varnu/seccomp.h>
#include <varnu/signal.h>
#include <varnu/signalfd.h>
#include <varnu/socket.h>
#include <varnu/swap.h>
#include <varnu/splice.h>
#include <varnu/stat.h>
#include <varnu/statfs.h>
#include <varnu/sys.h>
#include <varnu/syslog.h>
#include <varnu/time.h>
#include <varnu/timerfd.h>
#include <varnu/writeback.h>
#include <varnu/xattr.h>

#include "syscall_entry.h"

namespace varnu {

namespace {

enum class slot_kind : u8 { call, arch, none };

struct slot_def {
    unsigned nr;
    const char* name;
    slot_kind kind;
    syscall_fn fn;
};

#define CALL(n, name, fn) {n, #name, slot_kind::call, syscall_detail::entry<&fn>::slot()},
#define ARCH(n, name, fn) {n, #name, slot_kind::arch, &fn},
#define NONE(n, name) {n, #name, slot_kind::none, &syscall_ni},

constexpr slot_def slots[] = {
    CALL(0, restart_syscall, sys_restart_syscall)
    CALL(1, exit, sys_exit)
    ARCH(2, fork, fork_stub)
    // The cores themselves: sys_read and sys_write only forward to them, and each forwarding
    // layer is a frame of its own on the path of every read and write.
    CALL(3, read, read_fd)
    CALL(4, write, write_fd)
    CALL(5, open, sys_open)
    CALL(6, close, sys_close)
    CALL(7, waitpid, sys_waitpid)
    CALL(8, creat, sys_creat)
    CALL(9, link, sys_link)
    CALL(10, unlink, sys_unlink)
    CALL(11, execve, sys_execve)
    CALL(12, chdir, sys_chdir)
    CALL(13, time, sys_time)
    CALL(14, mknod, sys_mknod)
    CALL(15, chmod, sys_chmod)
    CALL(16, lchown, sys_lchown)
    NONE(17, break)
    CALL(18, oldstat, sys_stat_old)
    CALL(19, lseek, sys_lseek)
    CALL(20, getpid, sys_getpid)
    CALL(21, mount, sys_mount)
    CALL(22, umount, sys_umount)
    CALL(23, setuid, sys_setuid)
    CALL(24, getuid, sys_getuid)
    CALL(25, stime, sys_stime)
    CALL(26, ptrace, sys_ptrace)
    CALL(27, alarm, sys_alarm)
    CALL(28, oldfstat, sys_fstat_old)
    CALL(29, pause, sys_pause)
    CALL(30, utime, utime_syscall)
    NONE(31, stty)
    NONE(32, gtty)
    CALL(33, access, sys_access)
    CALL(34, nice, sys_nice)
    NONE(35, ftime)
    CALL(36, sync, sync_syscall)
    CALL(37, kill, sys_kill)
    CALL(38, rename, sys_rename)
    CALL(39, mkdir, sys_mkdir)
    CALL(40, rmdir, sys_rmdir)
    CALL(41, dup, sys_dup)
    CALL(42, pipe, sys_pipe)
    CALL(43, times, sys_times)
    NONE(44, prof)
    CALL(45, brk, sys_brk)
    CALL(46, setgid, sys_setgid)
    CALL(47, getgid, sys_getgid)
    CALL(48, signal, sys_signal)
    CALL(49, geteuid, sys_geteuid)
    CALL(50, getegid, sys_getegid)
    NONE(51, acct)
    CALL(52, umount2, sys_umount2)
    NONE(53, lock)
    CALL(54, ioctl, sys_ioctl)
    CALL(55, fcntl, sys_fcntl)
    NONE(56, mpx)
    CALL(57, setpgid, sys_setpgid)
    NONE(58, ulimit)
    CALL(59, oldolduname, sys_olduname)
    CALL(60, umask, sys_umask)
    CALL(61, chroot, sys_chroot)
    CALL(62, ustat, ustat_syscall)
    CALL(63, dup2, sys_dup2)
    CALL(64, getppid, sys_getppid)
    CALL(65, getpgrp, sys_getpgrp)
    CALL(66, setsid, sys_setsid)
    CALL(67, sigaction, sys_sigaction)
    NONE(68, sgetmask)
    NONE(69, ssetmask)
    CALL(70, setreuid, sys_setreuid)
    CALL(71, setregid, sys_setregid)
    CALL(72, sigsuspend, sys_sigsuspend)
    CALL(73, sigpending, sys_sigpending)
    CALL(74, sethostname, sys_sethostname)
    CALL(75, setrlimit, sys_setrlimit)
    CALL(76, getrlimit, sys_old_getrlimit)
    CALL(77, getrusage, sys_getrusage)
    CALL(78, gettimeofday, sys_gettimeofday)
    CALL(79, settimeofday, sys_settimeofday)
    CALL(80, getgroups, sys_getgroups)
    CALL(81, setgroups, sys_setgroups)
    ARCH(82, select, arch_select)
    CALL(83, symlink, sys_symlink)
    CALL(84, oldlstat, sys_lstat_old)
    CALL(85, readlink, sys_readlink)
    NONE(86, uselib)
    CALL(87, swapon, sys_swapon)
    CALL(88, reboot, sys_reboot)
    CALL(89, readdir, sys_readdir)
    ARCH(90, mmap, arch_mmap_bytes)
    CALL(91, munmap, sys_munmap)
    CALL(92, truncate, sys_truncate)
    CALL(93, ftruncate, sys_ftruncate)
    CALL(94, fchmod, sys_fchmod)
    CALL(95, fchown, sys_fchown)
    CALL(96, getpriority, sys_getpriority)
    CALL(97, setpriority, sys_setpriority)
    NONE(98, profil)
    CALL(99, statfs, statfs_syscall)
    CALL(100, fstatfs, fstatfs_syscall)
    NONE(101, ioperm)
    CALL(102, socketcall, sys_socketcall)
    CALL(103, syslog, sys_syslog)
    CALL(104, setitimer, sys_setitimer)
    CALL(105, getitimer, sys_getitimer)
    CALL(106, stat, sys_stat)
    CALL(107, lstat, sys_lstat)
    CALL(108, fstat, sys_fstat)
    CALL(109, olduname, sys_uname)
    NONE(110, iopl)
    CALL(111, vhangup, sys_vhangup)
    NONE(112, idle)
    NONE(113, vm86)
    CALL(114, wait4, sys_wait4)
    CALL(115, swapoff, sys_swapoff)
    CALL(116, sysinfo, sys_sysinfo)
    CALL(117, ipc, sys_ipc)
    CALL(118, fsync, fsync_syscall)
    ARCH(119, sigreturn, sys_sigreturn)
    ARCH(120, clone, clone_stub)
    CALL(121, setdomainname, sys_setdomainname)
    CALL(122, uname, sys_newuname)
    NONE(123, modify_ldt)
    CALL(124, adjtimex, sys_adjtimex)
    CALL(125, mprotect, sys_mprotect)
    CALL(126, sigprocmask, sys_sigprocmask)
    NONE(127, create_module)
    CALL(128, init_module, module_syscall_load)
    CALL(129, delete_module, module_syscall_delete)
    NONE(130, get_kernel_syms)
    NONE(131, quotactl)
    CALL(132, getpgid, sys_getpgid)
    CALL(133, fchdir, sys_fchdir)
    CALL(134, bdflush, sys_bdflush)
    NONE(135, sysfs)
    CALL(136, personality, sys_personality)
    NONE(137, afs_syscall)
    CALL(138, setfsuid, sys_setfsuid)
    CALL(139, setfsgid, sys_setfsgid)
    CALL(140, _llseek, sys_llseek)
    CALL(141, getdents, sys_getdents)
    CALL(142, _newselect, sys_select)
    CALL(143, flock, sys_flock)
    CALL(144, msync, sys_msync)
    CALL(145, readv, sys_readv)
    CALL(146, writev, sys_writev)
    CALL(147, getsid, sys_getsid)
    CALL(148, fdatasync, fdatasync_syscall)
    CALL(149, _sysctl, sys__sysctl)
    CALL(150, mlock, sys_mlock)
    CALL(151, munlock, sys_munlock)
    CALL(152, mlockall, sys_mlockall)
    CALL(153, munlockall, sys_munlockall)
    CALL(154, sched_setparam, sys_sched_setparam)
    CALL(155, sched_getparam, sys_sched_getparam)
    CALL(156, sched_setscheduler, sys_sched_setscheduler)
    CALL(157, sched_getscheduler, sys_sched_getscheduler)
    CALL(158, sched_yield, sys_sched_yield)
    CALL(159, sched_get_priority_max, sys_sched_get_priority_max)
    CALL(160, sched_get_priority_min, sys_sched_get_priority_min)
    CALL(161, sched_rr_get_interval, sys_sched_rr_get_interval)
    CALL(162, nanosleep, sys_nanosleep)
    CALL(163, mremap, sys_mremap)
    CALL(164, setresuid, sys_setresuid)
    CALL(165, getresuid, sys_getresuid)
    NONE(166, query_module)
    CALL(167, poll, sys_poll)
    NONE(168, nfsservctl)
    CALL(169, setresgid, sys_setresgid)
    CALL(170, getresgid, sys_getresgid)
    CALL(171, prctl, sys_prctl)
    ARCH(172, rt_sigreturn, sys_rt_sigreturn)
    CALL(173, rt_sigaction, sys_rt_sigaction)
    CALL(174, rt_sigprocmask, sys_rt_sigprocmask)
    CALL(175, rt_sigpending, sys_rt_sigpending)
    CALL(176, rt_sigtimedwait, sys_rt_sigtimedwait)
    CALL(177, rt_sigqueueinfo, sys_rt_sigqueueinfo)
    CALL(178, rt_sigsuspend, sys_rt_sigsuspend)
    CALL(179, pread64, sys_pread64)
    CALL(180, pwrite64, sys_pwrite64)
    CALL(181, chown, sys_chown)
    CALL(182, getcwd, sys_getcwd)
    CALL(183, capget, sys_capget)
    CALL(184, capset, sys_capset)
    CALL(185, sigaltstack, sys_sigaltstack)
    CALL(186, sendfile, sys_sendfile)
    NONE(187, getpmsg)
    NONE(188, putpmsg)
    ARCH(189, vfork, vfork_stub)
    CALL(190, ugetrlimit, sys_getrlimit)
    CALL(191, readahead, sys_readahead)
    ARCH(192, mmap2, arch_mmap_pages)
    CALL(193, truncate64, sys_truncate64)
    CALL(194, ftruncate64, sys_ftruncate64)
    CALL(195, stat64, sys_stat64)
    CALL(196, lstat64, sys_lstat64)
    CALL(197, fstat64, sys_fstat64)
    CALL(198, pciconfig_read, sys_pciconfig_read)
    CALL(199, pciconfig_write, sys_pciconfig_write)
    CALL(200, pciconfig_iobase, pci_iobase_query)
    NONE(201, multiplexer)
    CALL(202, getdents64, sys_getdents64)
    CALL(203, pivot_root, sys_pivot_root)
    CALL(204, fcntl64, sys_fcntl64)
    CALL(205, madvise, sys_madvise)
    CALL(206, mincore, sys_mincore)
    CALL(207, gettid, sys_gettid)
    CALL(208, tkill, sys_tkill)
    CALL(209, setxattr, sys_setxattr)
    CALL(210, lsetxattr, sys_lsetxattr)
    CALL(211, fsetxattr, sys_fsetxattr)
    CALL(212, getxattr, sys_getxattr)
    CALL(213, lgetxattr, sys_lgetxattr)
    CALL(214, fgetxattr, sys_fgetxattr)
    CALL(215, listxattr, sys_listxattr)
    CALL(216, llistxattr, sys_llistxattr)
    CALL(217, flistxattr, sys_flistxattr)
    CALL(218, removexattr, sys_removexattr)
    CALL(219, lremovexattr, sys_lremovexattr)
    CALL(220, fremovexattr, sys_fremovexattr)
    CALL(221, futex, futex_syscall)
    CALL(222, sched_setaffinity, sys_sched_setaffinity)
    CALL(223, sched_getaffinity, sys_sched_getaffinity)
    NONE(224, unused224)
    NONE(225, tuxcall)
    CALL(226, sendfile64, sys_sendfile64)
    CALL(227, io_setup, aio_context_create)
    CALL(228, io_destroy, aio_context_destroy)
    CALL(229, io_getevents, aio_getevents)
    CALL(230, io_submit, aio_submit)
    CALL(231, io_cancel, aio_cancel)
    CALL(232, set_tid_address, sys_set_tid_address)
    CALL(233, fadvise64, sys_fadvise64)
    CALL(234, exit_group, sys_exit_group)
    NONE(235, lookup_dcookie)
    CALL(236, epoll_create, sys_epoll_create)
    CALL(237, epoll_ctl, sys_epoll_ctl)
    CALL(238, epoll_wait, sys_epoll_wait)
    CALL(239, remap_file_pages, sys_remap_file_pages)
    CALL(240, timer_create, sys_timer_create)
    CALL(241, timer_settime, sys_timer_settime)
    CALL(242, timer_gettime, sys_timer_gettime)
    CALL(243, timer_getoverrun, sys_timer_getoverrun)
    CALL(244, timer_delete, sys_timer_delete)
    CALL(245, clock_settime, sys_clock_settime)
    CALL(246, clock_gettime, sys_clock_gettime)
    CALL(247, clock_getres, sys_clock_getres)
    CALL(248, clock_nanosleep, sys_clock_nanosleep)
    ARCH(249, swapcontext, swapcontext_stub)
    CALL(250, tgkill, sys_tgkill)
    CALL(251, utimes, utimes_syscall)
    CALL(252, statfs64, statfs64_syscall)
    CALL(253, fstatfs64, fstatfs64_syscall)
    CALL(254, fadvise64_64, arch_fadvise64_64)
    NONE(255, rtas)
    ARCH(256, debug_setcontext, sys_debug_setcontext)
    NONE(257, unused257)
    NONE(258, migrate_pages)
    NONE(259, mbind)
    NONE(260, get_mempolicy)
    NONE(261, set_mempolicy)
    CALL(262, mq_open, sys_mq_open)
    CALL(263, mq_unlink, sys_mq_unlink)
    CALL(264, mq_timedsend, sys_mq_timedsend)
    CALL(265, mq_timedreceive, sys_mq_timedreceive)
    CALL(266, mq_notify, sys_mq_notify)
    CALL(267, mq_getsetattr, sys_mq_getsetattr)
    NONE(268, kexec_load)
    CALL(269, add_key, key_add_syscall)
    CALL(270, request_key, key_request_syscall)
    CALL(271, keyctl, key_control_syscall)
    CALL(272, waitid, sys_waitid)
    CALL(273, ioprio_set, ioprio_set_syscall)
    CALL(274, ioprio_get, ioprio_get_syscall)
    CALL(275, inotify_init, sys_inotify_init)
    CALL(276, inotify_add_watch, sys_inotify_add_watch)
    CALL(277, inotify_rm_watch, sys_inotify_rm_watch)
    NONE(278, spu_run)
    NONE(279, spu_create)
    CALL(280, pselect6, sys_pselect6)
    CALL(281, ppoll, sys_ppoll)
    CALL(282, unshare, sys_unshare)
    CALL(283, splice, sys_splice)
    CALL(284, tee, sys_tee)
    CALL(285, vmsplice, sys_vmsplice)
    CALL(286, openat, sys_openat)
    CALL(287, mkdirat, sys_mkdirat)
    CALL(288, mknodat, sys_mknodat)
    CALL(289, fchownat, sys_fchownat)
    CALL(290, futimesat, futimesat_syscall)
    CALL(291, fstatat64, sys_fstatat64)
    CALL(292, unlinkat, sys_unlinkat)
    CALL(293, renameat, sys_renameat)
    CALL(294, linkat, sys_linkat)
    CALL(295, symlinkat, sys_symlinkat)
    CALL(296, readlinkat, sys_readlinkat)
    CALL(297, fchmodat, sys_fchmodat)
    CALL(298, faccessat, sys_faccessat)
    CALL(299, get_robust_list, get_robust_list_syscall)
    CALL(300, set_robust_list, set_robust_list_syscall)
    NONE(301, move_pages)
    CALL(302, getcpu, sys_getcpu)
    CALL(303, epoll_pwait, sys_epoll_pwait)
    CALL(304, utimensat, utimensat_syscall)
    CALL(305, signalfd, sys_signalfd)
    CALL(306, timerfd_create, sys_timerfd_create)
    CALL(307, eventfd, sys_eventfd)
    CALL(308, sync_file_range2, sync_file_range2_syscall)
    CALL(309, fallocate, sys_fallocate)
    NONE(310, subpage_prot)
    CALL(311, timerfd_settime, sys_timerfd_settime)
    CALL(312, timerfd_gettime, sys_timerfd_gettime)
    CALL(313, signalfd4, sys_signalfd4)
    CALL(314, eventfd2, sys_eventfd2)
    CALL(315, epoll_create1, sys_epoll_create1)
    CALL(316, dup3, sys_dup3)
    CALL(317, pipe2, sys_pipe2)
    CALL(318, inotify_init1, sys_inotify_init1)
    NONE(319, perf_event_open)
    CALL(320, preadv, sys_preadv)
    CALL(321, pwritev, sys_pwritev)
    CALL(322, rt_tgsigqueueinfo, sys_rt_tgsigqueueinfo)
    CALL(323, fanotify_init, sys_fanotify_init)
    CALL(324, fanotify_mark, sys_fanotify_mark)
    CALL(325, prlimit64, sys_prlimit64)
    CALL(326, socket, sys_socket)
    CALL(327, bind, sys_bind)
    CALL(328, connect, sys_connect)
    CALL(329, listen, sys_listen)
    CALL(330, accept, sys_accept)
    CALL(331, getsockname, sys_getsockname)
    CALL(332, getpeername, sys_getpeername)
    CALL(333, socketpair, sys_socketpair)
    CALL(334, send, sys_send)
    CALL(335, sendto, sys_sendto)
    CALL(336, recv, sys_recv)
    CALL(337, recvfrom, sys_recvfrom)
    CALL(338, shutdown, sys_shutdown)
    CALL(339, setsockopt, sys_setsockopt)
    CALL(340, getsockopt, sys_getsockopt)
    CALL(341, sendmsg, sys_sendmsg)
    CALL(342, recvmsg, sys_recvmsg)
    CALL(343, recvmmsg, sys_recvmmsg)
    CALL(344, accept4, sys_accept4)
    CALL(345, name_to_handle_at, name_to_handle_at_syscall)
    CALL(346, open_by_handle_at, open_by_handle_at_syscall)
    CALL(347, clock_adjtime, sys_clock_adjtime)
    CALL(348, syncfs, syncfs_syscall)
    CALL(349, sendmmsg, sys_sendmmsg)
    CALL(350, setns, sys_setns)
    NONE(351, process_vm_readv)
    NONE(352, process_vm_writev)
    CALL(353, finit_module, module_syscall_load_fd)
    NONE(354, kcmp)
    CALL(355, sched_setattr, sys_sched_setattr)
    CALL(356, sched_getattr, sys_sched_getattr)
    CALL(357, renameat2, sys_renameat2)
    CALL(358, seccomp, sys_seccomp)
    CALL(359, getrandom, sys_getrandom)
    CALL(360, memfd_create, sys_memfd_create)
    CALL(361, bpf, bpf_syscall)
    CALL(362, execveat, sys_execveat)
    NONE(363, switch_endian)
    NONE(364, userfaultfd)
    CALL(365, membarrier, sys_membarrier)
    NONE(366, unused366)
    NONE(367, unused367)
    NONE(368, unused368)
    NONE(369, unused369)
    NONE(370, unused370)
    NONE(371, unused371)
    NONE(372, unused372)
    NONE(373, unused373)
    NONE(374, unused374)
    NONE(375, unused375)
    NONE(376, unused376)
    NONE(377, unused377)
    CALL(378, mlock2, sys_mlock2)
    CALL(379, copy_file_range, sys_copy_file_range)
    CALL(380, preadv2, sys_preadv2)
    CALL(381, pwritev2, sys_pwritev2)
    NONE(382, kexec_file_load)
    CALL(383, statx, sys_statx)
    NONE(384, pkey_alloc)
    NONE(385, pkey_free)
    NONE(386, pkey_mprotect)
    NONE(387, rseq)
    CALL(388, io_pgetevents, aio_pgetevents_time32)
    NONE(389, unused389)
    NONE(390, unused390)
    NONE(391, unused391)
    NONE(392, unused392)
    CALL(393, semget, sys_semget)
    CALL(394, semctl, sys_semctl)
    CALL(395, shmget, sys_shmget)
    CALL(396, shmctl, sys_shmctl)
    CALL(397, shmat, sys_shmat)
    CALL(398, shmdt, sys_shmdt)
    CALL(399, msgget, sys_msgget)
    CALL(400, msgsnd, sys_msgsnd)
    CALL(401, msgrcv, sys_msgrcv)
    CALL(402, msgctl, sys_msgctl)
    CALL(403, clock_gettime64, sys_clock_gettime64)
    CALL(404, clock_settime64, sys_clock_settime64)
    CALL(405, clock_adjtime64, sys_clock_adjtime64)
    CALL(406, clock_getres_time64, sys_clock_getres_time64)
    CALL(407, clock_nanosleep_time64, sys_clock_nanosleep_time64)
    CALL(408, timer_gettime64, sys_timer_gettime64)
    CALL(409, timer_settime64, sys_timer_settime64)
    CALL(410, timerfd_gettime64, sys_timerfd_gettime64)
    CALL(411, timerfd_settime64, sys_timerfd_settime64)
    CALL(412, utimensat_time64, utimensat_time64_syscall)
    CALL(413, pselect6_time64, sys_pselect6_time64)
    CALL(414, ppoll_time64, sys_ppoll_time64)
    NONE(415, unused415)
    CALL(416, io_pgetevents_time64, aio_pgetevents)
    CALL(417, recvmmsg_time64, sys_recvmmsg_time64)
    CALL(418, mq_timedsend_time64, sys_mq_timedsend_time64)
    CALL(419, mq_timedreceive_time64, sys_mq_timedreceive_time64)
    CALL(420, semtimedop_time64, sys_semtimedop_time64)
    CALL(421, rt_sigtimedwait_time64, sys_rt_sigtimedwait_time64)
    CALL(422, futex_time64, futex_time64_syscall)
    CALL(423, sched_rr_get_interval_time64, sys_sched_rr_get_interval_time64)
    CALL(424, pidfd_send_signal, sys_pidfd_send_signal)
    CALL(425, io_uring_setup, uring_create)
    CALL(426, io_uring_enter, uring_enter_call)
    CALL(427, io_uring_register, uring_register_call)
    CALL(428, open_tree, sys_mount_tree_open)
    CALL(429, move_mount, sys_mount_tree_move)
    CALL(430, fsopen, sys_mount_config_open)
    CALL(431, fsconfig, sys_mount_config_set)
    CALL(432, fsmount, sys_mount_config_make)
    CALL(433, fspick, sys_mount_config_remount)
    CALL(434, pidfd_open, sys_pidfd_open)
    ARCH(435, clone3, clone3_stub)
};

#undef CALL
#undef ARCH
#undef NONE

// Reached only while the table is being built at compile time: makes the build fail.
void bad_syscall_slot_list() {}

constexpr syscall_table_words build_table()
{
    syscall_table_words t{};
    unsigned i = 0;
    for (const slot_def& s : slots) {
        if (s.nr != i)
            bad_syscall_slot_list();
        t.entry[i++] = s.fn;
    }
    if (i != NR_syscalls)
        bad_syscall_slot_list();
    return t;
}

constexpr unsigned count_kind(slot_kind k)
{
    unsigned n = 0;
    for (const slot_def& s : slots)
        n += s.kind == k;
    return n;
}

// The numbers the 32-bit PowerPC numbering leaves without a service.
static_assert(count_kind(slot_kind::none) == 70);

}  // namespace

extern "C" constinit const syscall_table_words syscall_table =
    build_table();

const char* syscall_name(unsigned nr)
{
    return nr < NR_syscalls ? slots[nr].name : nullptr;
}

}  // namespace varnu
