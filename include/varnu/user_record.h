// The per-user record: what is charged to one user across all of that user's tasks.
//
// PLACEHOLDER until processes and credentials are built (they own the record, its hash by
// user id and its lifetime): one record stands for the one user there is, the boot task's,
// and is never freed. It has the reference count and the counters that the code charging a
// user already keeps; the credentials subsystem replaces the record and the two calls and
// adds its other counters. The names stay.
#pragma once

#include <varnu/atomic.h>
#include <varnu/bug.h>
#include <varnu/cred.h>

namespace varnu {

struct user_record {
    atomic_t count;           // references
    kuid_t uid;
    atomic_long_t pipe_bufs;  // pipe buffers (pages) charged to the user
    // signals
    atomic_t sigpending;      // queued signal entries charged to the user
};

// PLACEHOLDER state: the boot task's user, root. Its first reference is its own.
inline constinit user_record root_user_record = {{1}, {0}, {0}, {0}};

// The current credentials' user record, with a new reference.
inline user_record* get_current_user_record()
{
    atomic_inc(&root_user_record.count);
    return &root_user_record;
}

// Drops a reference. The placeholder record is never freed: its own reference stays.
inline void user_record_put(user_record* user)
{
    WARN_ON(atomic_dec_return(&user->count) <= 0);
}

}  // namespace varnu
