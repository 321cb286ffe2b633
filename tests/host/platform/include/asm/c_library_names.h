// Names that the kernel defines as constants of its own and that the host's C library defines
// as macros of the same values. The test files see both: the macros go wherever a kernel
// header defines these names, so that the kernel's constants are what the names mean. (No
// include guard: each inclusion takes away what the C library defined since the last.)
#undef CLOCK_REALTIME
#undef CLOCK_MONOTONIC
#undef CLOCK_PROCESS_CPUTIME_ID
#undef CLOCK_THREAD_CPUTIME_ID
#undef CLOCK_MONOTONIC_RAW
#undef CLOCK_REALTIME_COARSE
#undef CLOCK_MONOTONIC_COARSE
#undef CLOCK_BOOTTIME
#undef CLOCK_REALTIME_ALARM
#undef CLOCK_BOOTTIME_ALARM
#undef CLOCK_TAI
#undef TIMER_ABSTIME
#undef ITIMER_REAL
#undef ITIMER_VIRTUAL
#undef ITIMER_PROF
#undef SIGEV_SIGNAL
#undef SIGEV_NONE
#undef SIGEV_THREAD
#undef SIGEV_THREAD_ID
#undef PATH_MAX
#undef NGROUPS_MAX
#undef UTIME_NOW
#undef UTIME_OMIT
