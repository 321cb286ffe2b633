// Per-namespace user counts: how many namespaces of each kind a uid created in a user
// namespace and its ancestors.
#pragma once

#include <varnu/atomic.h>
#include <varnu/cred.h>

namespace varnu {

struct user_namespace;

enum ucount_type {
    UCOUNT_USER_NAMESPACES,
    UCOUNT_PID_NAMESPACES,
    UCOUNT_UTS_NAMESPACES,
    UCOUNT_IPC_NAMESPACES,
    UCOUNT_NET_NAMESPACES,
    UCOUNT_MNT_NAMESPACES,
    UCOUNT_CGROUP_NAMESPACES,
    UCOUNT_INOTIFY_INSTANCES,
    UCOUNT_INOTIFY_WATCHES,
    UCOUNT_COUNTS,
};

// One (user namespace, uid) pair's counts. Records live in one hash table of 1024 chains.
struct ucounts {
    ucounts* chain_next;
    user_namespace* ns;
    kuid_t uid;
    int count;                       // holders of the record, under the hash lock
    atomic_t ucount[UCOUNT_COUNTS];  // objects of each kind counted through this record
};

constexpr unsigned UCOUNTS_HASHTABLE_BITS = 10;
// The largest limit and holder count (INT_MAX).
constexpr int UCOUNT_LIMIT_MAX = 0x7fffffff;

// The (namespace, uid) record with `type` counted in it and in every ancestor, or none when
// any level's limit is reached or memory is exhausted.
[[nodiscard]] ucounts* ucount_inc(user_namespace* ns, kuid_t uid, ucount_type type);
// Uncounts `type` at every level and drops the record.
void ucount_dec(ucounts* uc, ucount_type type);

// The namespace's "user" limits table (a copy of the template pointed at its limits);
// false on failure. The initial namespace's is registered at boot.
[[nodiscard]] bool ucounts_sysctls_register(user_namespace* ns);
void ucounts_sysctls_retire(user_namespace* ns);
// At boot: the empty "user" directory and the initial namespace's table.
int ucounts_sysctl_init();

}  // namespace varnu
