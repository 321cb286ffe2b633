// Resource numbers and the soft/hard limit pair kept per process in its signal record.
#pragma once

namespace varnu {

constexpr unsigned RLIMIT_CPU = 0;
constexpr unsigned RLIMIT_FSIZE = 1;
constexpr unsigned RLIMIT_DATA = 2;
constexpr unsigned RLIMIT_STACK = 3;
constexpr unsigned RLIMIT_CORE = 4;
constexpr unsigned RLIMIT_RSS = 5;
constexpr unsigned RLIMIT_NPROC = 6;
constexpr unsigned RLIMIT_NOFILE = 7;
constexpr unsigned RLIMIT_MEMLOCK = 8;
constexpr unsigned RLIMIT_AS = 9;
constexpr unsigned RLIMIT_LOCKS = 10;
constexpr unsigned RLIMIT_SIGPENDING = 11;
constexpr unsigned RLIMIT_MSGQUEUE = 12;
constexpr unsigned RLIMIT_NICE = 13;
constexpr unsigned RLIMIT_RTPRIO = 14;
constexpr unsigned RLIMIT_RTTIME = 15;
constexpr unsigned RLIM_NLIMITS = 16;
constexpr unsigned long RLIM_INFINITY = ~0UL;

struct rlimit {
    unsigned long rlim_cur;
    unsigned long rlim_max;
};

}  // namespace varnu
