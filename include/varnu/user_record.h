// The per-user accounting record: what is charged to one user across all of that user's
// tasks. One record per kernel uid that has a holder, found through a hash by uid.
#pragma once

#include <varnu/atomic.h>
#include <varnu/list.h>
#include <varnu/ratelimit.h>
#include <varnu/uidgid.h>

namespace varnu {

struct user_record {
    atomic_t count;              // holders: credentials, queued signals, other subsystems
    atomic_t processes;          // processes of the user (RLIMIT_NPROC)
    atomic_t sigpending;         // queued signals charged to the user (RLIMIT_SIGPENDING)
    atomic_t fanotify_listeners;
    atomic_long_t epoll_watches;
    unsigned long mq_bytes;      // POSIX message-queue bytes
    unsigned long locked_shm;    // locked shared-memory pages
    unsigned long unix_inflight; // descriptors in flight on Unix-domain sockets
    atomic_long_t pipe_bufs;     // pipe buffer pages
    hlist_link uidhash_node;
    kuid_t uid;
    atomic_long_t locked_vm;     // pages locked by BPF objects and network zero-copy
    ratelimit_state ratelimit;   // the user's message rate limit
};

constexpr unsigned UIDHASH_BITS = 7;
constexpr unsigned UIDHASH_SZ = 1u << UIDHASH_BITS;
constexpr unsigned uidhashfn(u32 uid) { return (uid + (uid >> UIDHASH_BITS)) & (UIDHASH_SZ - 1); }

// uid 0's record: never freed; the initial credentials point to it.
extern user_record root_user_record;

// The record of uid with a reference taken, or none.
[[nodiscard]] user_record* uid_hash_lookup(kuid_t uid);
// The record of uid with a reference: found, or created with count 1; none when out of
// memory. May sleep.
[[nodiscard]] user_record* user_record_get(kuid_t uid);
// Drops a reference (none is allowed); the last one unhashes and frees the record.
void user_record_put(user_record* user);
// Boot: creates "uid_cache", empties the buckets and hashes the root user's record.
void uid_cache_setup();

inline user_record* user_record_ref(user_record* u)
{
    atomic_inc(&u->count);
    return u;
}

// The current credentials' user record, with a new reference.
user_record* get_current_user_record();

}  // namespace varnu
