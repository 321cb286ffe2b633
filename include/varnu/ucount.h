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

struct ucounts {
    ucounts* chain_next;
    user_namespace* ns;
    kuid_t uid;
    int count;
    atomic_t ucount[UCOUNT_COUNTS];
};

// The (namespace, uid) record with `type` counted, or none when a limit is reached.
[[nodiscard]] ucounts* ucount_inc(user_namespace* ns, kuid_t uid, ucount_type type);
void ucount_dec(ucounts* uc, ucount_type type);

}  // namespace varnu
