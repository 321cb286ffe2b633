// Task credentials and capability tests.
//
// PLACEHOLDER until processes and credentials are built: one set of credentials stands for
// the one task there is, fully privileged, with the fields and the capability test that code
// deciding what a task may see reads. The credentials subsystem replaces the set and the test
// and extends the record; the names stay.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct task_struct;

struct kuid_t {
    u32 val;
};
struct kgid_t {
    u32 val;
};

inline bool uid_eq(kuid_t a, kuid_t b) { return a.val == b.val; }
inline bool gid_eq(kgid_t a, kgid_t b) { return a.val == b.val; }

struct user_record;

struct cred {
    kuid_t uid;   // real
    kgid_t gid;   // real
    kuid_t euid;  // effective
    kgid_t egid;  // effective
    // signals: the per-user record the real user's queued signals are charged to
    user_record* user;
};

constexpr int CAP_SYS_ADMIN = 21;
constexpr int CAP_SYS_RESOURCE = 24;
constexpr int CAP_SYSLOG = 34;

// PLACEHOLDER state: the boot task's credentials, and whether it holds every capability.
// Host tests change them to play an unprivileged task.
inline constinit cred cred_placeholder = {};
inline constinit bool cred_placeholder_capable = true;

inline const cred* current_cred() { return &cred_placeholder; }

// True when the task holds the capability in the initial user namespace; no audit record.
inline bool task_has_capability_noaudit(task_struct* task, int cap)
{
    return cred_placeholder_capable;
}

// True when the current task holds the capability (the check that may be audited).
inline bool capable(int cap)
{
    return cred_placeholder_capable;
}

}  // namespace varnu
