// The signal set and its operations, the kernel's signal information record, pending queues
// and their entries: what the task record embeds, without the task record itself.
#pragma once

#include <stddef.h>

#include <uapi/varnu/signal.h>
#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

struct user_record;

// The kernel's signal information: the first 32 bytes of the user record.
struct siginfo {
    int si_signo;
    int si_errno;
    int si_code;
    siginfo_fields fields;
};
static_assert(sizeof(siginfo) == SI_KERNEL_SIZE);
static_assert(offsetof(siginfo, fields) == 12);
static_assert(sizeof(siginfo_t) == SI_MAX_SIZE);

// ---- signal sets ----

constexpr u32 sig_bit(int sig) { return 1u << ((sig - 1) % SIG_WORD_BITS); }
constexpr bool valid_signal(unsigned long sig) { return sig <= SIG_COUNT; }

inline void sigemptyset(sigset_t* set) { set->sig[0] = set->sig[1] = 0; }
inline void sigfillset(sigset_t* set) { set->sig[0] = set->sig[1] = ~0u; }
inline void sigaddset(sigset_t* set, int sig)
{
    unsigned n = unsigned(sig - 1);
    set->sig[n / SIG_WORD_BITS] |= 1u << (n % SIG_WORD_BITS);
}
inline void sigdelset(sigset_t* set, int sig)
{
    unsigned n = unsigned(sig - 1);
    set->sig[n / SIG_WORD_BITS] &= ~(1u << (n % SIG_WORD_BITS));
}
inline bool sigismember(const sigset_t* set, int sig)
{
    unsigned n = unsigned(sig - 1);
    return (set->sig[n / SIG_WORD_BITS] >> (n % SIG_WORD_BITS)) & 1;
}
inline bool sigisemptyset(const sigset_t* set) { return (set->sig[0] | set->sig[1]) == 0; }
inline bool sigequalsets(const sigset_t* a, const sigset_t* b)
{
    return a->sig[0] == b->sig[0] && a->sig[1] == b->sig[1];
}
inline void sigorsets(sigset_t* r, const sigset_t* a, const sigset_t* b)
{
    r->sig[0] = a->sig[0] | b->sig[0];
    r->sig[1] = a->sig[1] | b->sig[1];
}
inline void sigandsets(sigset_t* r, const sigset_t* a, const sigset_t* b)
{
    r->sig[0] = a->sig[0] & b->sig[0];
    r->sig[1] = a->sig[1] & b->sig[1];
}
inline void sigandnsets(sigset_t* r, const sigset_t* a, const sigset_t* b)
{
    r->sig[0] = a->sig[0] & ~b->sig[0];
    r->sig[1] = a->sig[1] & ~b->sig[1];
}
// Word 0 only: the classic signals and signal 32.
inline void sigaddsetmask(sigset_t* set, u32 mask) { set->sig[0] |= mask; }
inline void sigdelsetmask(sigset_t* set, u32 mask) { set->sig[0] &= ~mask; }
inline bool sigtestsetmask(const sigset_t* set, u32 mask) { return (set->sig[0] & mask) != 0; }

// ---- signal classes (classic signals only; a real-time signal is in none) ----

constexpr u32 SIG_FAULT_MASK = 0x400004d8;       // synchronous: ILL TRAP BUS FPE SEGV SYS
constexpr u32 SIG_KERNEL_STOP_MASK = 0x003c0000;    // STOP TSTP TTIN TTOU
constexpr u32 SIG_KERNEL_IGNORE_MASK = 0x08430000;  // CHLD CONT URG WINCH
constexpr u32 SIG_KERNEL_ONLY_MASK = 0x00040100;    // KILL STOP
constexpr u32 SIG_KERNEL_COREDUMP_MASK = 0x418004fc;

constexpr bool siginmask(int sig, u32 mask) { return sig >= 1 && sig < SIGRT_FIRST && (sig_bit(sig) & mask); }
constexpr bool sig_fault(int sig) { return siginmask(sig, SIG_FAULT_MASK); }
constexpr bool sig_kernel_stop(int sig) { return siginmask(sig, SIG_KERNEL_STOP_MASK); }
constexpr bool sig_kernel_ignore(int sig) { return siginmask(sig, SIG_KERNEL_IGNORE_MASK); }
constexpr bool sig_kernel_only(int sig) { return siginmask(sig, SIG_KERNEL_ONLY_MASK); }
constexpr bool sig_kernel_coredump(int sig) { return siginmask(sig, SIG_KERNEL_COREDUMP_MASK); }

// ---- pending queues ----

// A pending queue: entries with information, and the set of signals pending in it. A bit may
// be set with no entry (none could be allocated, or the signal needs none).
struct sigpending {
    list_head list;
    sigset_t signal;
};

inline void init_sigpending(sigpending* p)
{
    sigemptyset(&p->signal);
    list_init(&p->list);
}

constexpr u32 SIGQUEUE_PREALLOC = 0x1;  // a POSIX timer's entry: queue operations never free it
constexpr u32 SIGQUEUE_SLOT = 0x2;      // its process's own entry (signal_record::entry_slot)

// One queued signal with its information.
struct sigqueue {
    list_head list;  // in a pending queue; points to itself when not queued
    u32 flags;
    siginfo info;
    user_record* user;  // charged for this entry
};

// ---- the restart record of an interrupted system call ----

// What restart_syscall resumes: a call that returned -516 (restart through this record)
// filled it before returning; the architecture turns the return into restart_syscall, which
// calls `restart_fn` with the record. The sleeps and futex waits keep their arguments in
// `args`. A record without a function fails the restart with -EINTR.
struct syscall_restart {
    long (*restart_fn)(syscall_restart* restart);
    union {
        unsigned long args[6];
        // An interrupted high-resolution sleep.
        struct {
            int sleep_clock;          // POSIX clock id
            int sleep_type;           // how to report the remaining time (SLEEP_REPORT_*)
            void __user* sleep_rmtp;  // where, when asked
            s64 sleep_expires;        // the absolute expiry, ns
        };
    };
};

}  // namespace varnu
