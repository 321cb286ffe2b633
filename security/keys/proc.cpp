// The key service's files: /proc/keys (one row per key the reader may view), /proc/key-users
// (one row per owner's quota record) and the limits in /proc/sys/kernel/keys.
//
// Both /proc files walk their trees from a position kept as a number (a serial, an index), so
// that a read resumed after the reader slept starts from whatever the tree then holds. The
// walk between start and stop never sleeps: it runs under RCU, which keeps the collector from
// destroying a key it stands at.
#include "internal.h"

#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/file.h>
#include <varnu/init.h>
#include <varnu/math64.h>
#include <varnu/panic.h>
#include <varnu/proc_fs.h>
#include <varnu/seq_file.h>
#include <varnu/sprintf.h>
#include <varnu/sysctl.h>
#include <varnu/user_namespace.h>

namespace varnu {

// Writes the time left as one whole number with a unit, rounded down: 59 gives "59s", 90 gives
// "1m", 7200 gives "2h" and 691200 gives "1w". An expiry of 0 means the key does not expire, so it
// has to be tested before the comparison with now, which would otherwise call it expired.
void key_expiry_text(char* buf, size_t size, s64 expiry, s64 now)
{
    if (expiry == 0) {
        snprintf(buf, size, "perm");
        return;
    }
    if (now >= expiry) {
        snprintf(buf, size, "expd");
        return;
    }
    // now is below expiry here, so the difference is at least 1 and the cast to unsigned cannot
    // wrap.
    u64 t = u64(expiry - now);
    if (t <= 59)
        snprintf(buf, size, "%llus", (unsigned long long)t);
    else if (t <= 3599)
        snprintf(buf, size, "%llum", (unsigned long long)div_u64(t, 60));
    else if (t <= 86399)
        snprintf(buf, size, "%lluh", (unsigned long long)div_u64(t, 3600));
    else if (t <= 604799)
        snprintf(buf, size, "%llud", (unsigned long long)div_u64(t, 86400));
    else
        snprintf(buf, size, "%lluw", (unsigned long long)div_u64(t, 604800));
}

namespace {

// These are the credentials the file was opened with, not those of the task now reading. A
// descriptor handed to another task therefore goes on showing what its opener may see.
inline const cred* reader_cred(const seq_file* m) { return m->file->f_cred; }

// ---- /proc/keys ----

// The first key at or after `serial` whose owner the reader's namespace can name.
key* keys_from(rb_node* n, user_namespace* ns)
{
    // Serial order is tree order, so skipping keys with an unmapped owner keeps the rows sorted.
    for (; n; n = rb_next(n)) {
        key* k = rb_entry(n, &key::serial_node);
        if (kuid_has_mapping(ns, k->uid))
            return k;
    }
    return nullptr;
}

// Lower bound in the serial tree: each node that qualifies is remembered before the search goes
// left for a smaller one. With serials 10, 20 and 30, a position of 15 gives 20, 20 gives 20
// itself, and 31 gives null.
rb_node* serial_at_least(s64 pos)
{
    rb_node* n = key_serial_tree.node;
    rb_node* best = nullptr;
    while (n) {
        key* k = rb_entry(n, &key::serial_node);
        if (k->serial >= pos) {
            best = n;
            n = n->rb_left;
        } else {
            n = n->rb_right;
        }
    }
    return best;
}

void* keys_file_start(seq_file* m, s64* pos)
{
    // Taken before the early return below because seq_file calls stop even when start returns
    // null, and stop drops the lock unconditionally.
    rcu_read_lock();
    if (*pos > 0x7fffffff)
        return nullptr;
    key* k = keys_from(serial_at_least(*pos), reader_cred(m)->user_ns);
    if (k)
        *pos = k->serial;
    return k;
}

// The position becomes the serial of the key about to be shown, so a read that stops before
// showing it starts again at that key. At the end the position moves one past the last serial, so
// that the next start does not find the last key again.
void* keys_file_next(seq_file* m, void* v, s64* pos)
{
    key* k = keys_from(rb_next(&static_cast<key*>(v)->serial_node), reader_cred(m)->user_ns);
    if (k)
        *pos = k->serial;
    else
        ++*pos;
    return k;
}

void keys_file_stop(seq_file* m, void* v) { rcu_read_unlock(); }

int keys_file_show(seq_file* m, void* v)
{
    key* k = static_cast<key*>(v);
    const cred* creds = reader_cred(m);

    // Possessed when the reader's own keyrings reach it, which only matters for a key whose
    // possessor may view it.
    bool possessed = false;
    if (k->perm & key_perm_possessor(KEY_PERM_VIEW)) {
        keyring_search_state ctx;
        // The state check is left out because revoked and expired keys have rows of their own
        // here, and their state should not decide whether they count as possessed.
        key_search_init_for(&ctx, k, creds, KEY_SEARCH_NO_STATE_CHECK | KEY_SEARCH_RECURSE);
        // The walk holds the RCU read lock, so this must not be key_search_process_keyrings, which
        // takes a semaphore and could sleep.
        key_handle* h = key_search_cred_keyrings(&ctx);
        if (!IS_ERR(h)) {
            possessed = true;
            key_handle_put(h);
        }
    }
    // A key the reader may not view loses its row without ending the walk.
    if (key_task_permission(make_key_handle(k, possessed), creds, KEY_PERM_VIEW) < 0)
        return SEQ_SKIP_RECORD;

    char expiry[8];
    key_expiry_text(expiry, sizeof(expiry), READ_ONCE(k->expiry), key_now());
    unsigned long flags = READ_ONCE(k->flags);
    s16 state = key_read_state(k);
    auto mark = [&](bool set, char c) { return set ? c : '-'; };
    user_namespace* ns = creds->user_ns;
    seq_printf(m, "%08x %c%c%c%c%c%c%c %5d %4s %08x %5d %5d %-9.9s ", unsigned(k->serial),
               mark(state != 0, 'I'), mark(flags & (1ul << KEY_IS_REVOKED), 'R'),
               mark(flags & (1ul << KEY_IS_DEAD), 'D'), mark(flags & (1ul << KEY_IS_CHARGED), 'Q'),
               mark(flags & (1ul << KEY_IS_CONSTRUCTING), 'U'), mark(state < 0, 'N'),
               mark(flags & (1ul << KEY_IS_INVALIDATED), 'i'), atomic_read(&k->usage), expiry, k->perm,
               int(from_kuid_munged(ns, k->uid)), int(from_kgid_munged(ns, k->gid)), k->type()->name);
    // Types without a describe hook end their row after the type name.
    if (k->type()->describe)
        k->type()->describe(k, m);
    seq_putc(m, '\n');
    return 0;
}

const seq_operations keys_file_ops = {
    .start = keys_file_start,
    .stop = keys_file_stop,
    .next = keys_file_next,
    .show = keys_file_show,
};

// ---- /proc/key-users ----

key_user_quota* key_users_from(rb_node* n, user_namespace* ns)
{
    // Same filter as keys_from: an owner the reader's namespace cannot name gets no row, so
    // from_kuid in the show method has an id to print.
    for (; n; n = rb_next(n)) {
        key_user_quota* u = rb_entry(n, &key_user_quota::node);
        if (kuid_has_mapping(ns, u->uid))
            return u;
    }
    return nullptr;
}

void* key_users_file_start(seq_file* m, s64* pos)
{
    user_namespace* ns = reader_cred(m)->user_ns;
    // The position counts visible records, not tree nodes, so resuming walks again from the first
    // one. If the tree holds uids 0, 1000 and 1001 and only the last two are mapped, position 1 is
    // uid 1001.
    key_user_quota* u = key_users_from(rb_first(&key_user_tree), ns);
    for (s64 i = *pos; u && i > 0; i--)
        u = key_users_from(rb_next(&u->node), ns);
    return u;
}

void* key_users_file_next(seq_file* m, void* v, s64* pos)
{
    ++*pos;
    return key_users_from(rb_next(&static_cast<key_user_quota*>(v)->node), reader_cred(m)->user_ns);
}

void key_users_file_stop(seq_file* m, void* v) {}

int key_users_file_show(seq_file* m, void* v)
{
    auto* u = static_cast<key_user_quota*>(v);
    // The pairs are keys against those with nikeys counted, then keys and bytes charged against
    // the limits for this uid. A row may read " 1000:     5 4/4 4/200 61/20000".
    seq_printf(m, "%5u: %5d %d/%d %d/%d %d/%d\n", from_kuid(reader_cred(m)->user_ns, u->uid), atomic_read(&u->usage),
               atomic_read(&u->nkeys), atomic_read(&u->nikeys), u->qnkeys, int(key_limit_keys(u->uid)),
               int(u->qnbytes), int(key_limit_bytes(u->uid)));
    return 0;
}

const seq_operations key_users_file_ops = {
    .start = key_users_file_start,
    .stop = key_users_file_stop,
    .next = key_users_file_next,
    .show = key_users_file_show,
};

// ---- /proc/sys/kernel/keys ----

int key_sysctl_zero = 0;
int key_sysctl_one = 1;
// The settings are unsigned but go through an int handler, so the upper bound is the largest int.
int key_sysctl_max = 0x7fffffff;

// The four quota limits accept 1 and up, while gc_delay may also be 0. The empty last entry ends
// the table.
sysctl_table key_sysctls[] = {
    {"maxkeys", &key_setting_maxkeys, sizeof(unsigned), 0644, nullptr, proc_dointvec_minmax, nullptr,
     &key_sysctl_one, &key_sysctl_max},
    {"maxbytes", &key_setting_maxbytes, sizeof(unsigned), 0644, nullptr, proc_dointvec_minmax, nullptr,
     &key_sysctl_one, &key_sysctl_max},
    {"root_maxkeys", &key_setting_root_maxkeys, sizeof(unsigned), 0644, nullptr, proc_dointvec_minmax, nullptr,
     &key_sysctl_one, &key_sysctl_max},
    {"root_maxbytes", &key_setting_root_maxbytes, sizeof(unsigned), 0644, nullptr, proc_dointvec_minmax, nullptr,
     &key_sysctl_one, &key_sysctl_max},
    {"gc_delay", &key_setting_gc_delay, sizeof(unsigned), 0644, nullptr, proc_dointvec_minmax, nullptr, &key_sysctl_zero,
     &key_sysctl_max},
    {},
};

// Failing to create either /proc file stops the boot, but the result of the sysctl registration is
// ignored: without it the settings just keep their values.
__init_text int key_proc_files_init()
{
    if (!proc_create_seq("keys", 0, nullptr, &keys_file_ops))
        panic("Cannot create /proc/keys\n");
    if (!proc_create_seq("key-users", 0, nullptr, &key_users_file_ops))
        panic("Cannot create /proc/key-users\n");
    (void)register_sysctl("kernel/keys", key_sysctls);
    return 0;
}
fs_initcall(key_proc_files_init);

}  // namespace

}  // namespace varnu
