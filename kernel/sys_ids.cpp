// The identity system calls: the calling thread's process and thread IDs, and reading and
// changing its user and group IDs. Every change works on a private copy of the credentials:
// translate the IDs through the caller's user namespace, check permission against the old
// credentials, fill the copy, let the capability rules adjust it (user IDs only) and commit;
// any failure drops the copy, so nothing changes half-way.
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/pid.h>
#include <varnu/rcupdate.h>
#include <varnu/resource.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/uaccess.h>
#include <varnu/user_namespace.h>
#include <varnu/user_record.h>

#include <uapi/varnu/capability.h>
#include <uapi/varnu/resource.h>

namespace varnu {

namespace {

constexpr u32 ID_UNCHANGED = ~0u;

// The caller's user namespace, where the IDs it passes and reads are mapped.
user_namespace* caller_ns() { return current_cred()->user_ns; }

bool may_setuid(const cred* old) { return ns_capable_setid(old->user_ns, CAP_SETUID); }
bool may_setgid(const cred* old) { return ns_capable(old->user_ns, CAP_SETGID); }

// The new credentials' real user changes: they take that user's accounting record. A user
// already at the caller's process limit (other than root) marks the task, so that its next
// exec fails.
int set_user_account(cred* new_cred)
{
    user_record* u = user_record_get(new_cred->uid);
    if (!u)
        return -EAGAIN;
    unsigned long limit = READ_ONCE(current->signal->rlim[RLIMIT_NPROC].rlim_cur);
    if (static_cast<unsigned long>(atomic_read(&u->processes)) >= limit && u != &root_user_record)
        current->flags |= PF_NPROC_EXCEEDED;
    else
        current->flags &= ~PF_NPROC_EXCEEDED;
    user_record_put(new_cred->user);
    new_cred->user = u;
    return 0;
}

// Commits the copy after the capability adjustment of this kind; on refusal drops it.
long commit_user_change(cred* new_cred, const cred* old, int kind)
{
    int err = cap_fixup_setuid(new_cred, old, kind);
    if (err < 0) {
        abort_creds(new_cred);
        return err;
    }
    return commit_creds(new_cred);
}

bool uid_is_one_of(kuid_t u, kuid_t a, kuid_t b, kuid_t c) { return uid_eq(u, a) || uid_eq(u, b) || uid_eq(u, c); }
bool gid_is_one_of(kgid_t g, kgid_t a, kgid_t b, kgid_t c) { return gid_eq(g, a) || gid_eq(g, b) || gid_eq(g, c); }

}  // namespace

// ---- process and thread IDs (getpid and gettid are inline in varnu/pid.h) ----

long sys_getppid()
{
    rcu_read_lock();
    long pid = task_tgid_vnr(rcu_dereference(current->real_parent));
    rcu_read_unlock();
    return pid;
}

// ---- reading the IDs ----

long sys_getuid() { return from_kuid_munged(caller_ns(), current_uid()); }
long sys_geteuid() { return from_kuid_munged(caller_ns(), current_euid()); }
long sys_getgid() { return from_kgid_munged(caller_ns(), current_gid()); }
long sys_getegid() { return from_kgid_munged(caller_ns(), current_egid()); }

long sys_getresuid(u32 __user* ruidp, u32 __user* euidp, u32 __user* suidp)
{
    const cred* c = current_cred();
    u32 ids[3] = {from_kuid_munged(c->user_ns, c->uid), from_kuid_munged(c->user_ns, c->euid),
                  from_kuid_munged(c->user_ns, c->suid)};
    u32 __user* where[3] = {ruidp, euidp, suidp};
    for (int i = 0; i < 3; i++)
        if (put_user(ids[i], where[i]))
            return -EFAULT;
    return 0;
}

long sys_getresgid(u32 __user* rgidp, u32 __user* egidp, u32 __user* sgidp)
{
    const cred* c = current_cred();
    u32 ids[3] = {from_kgid_munged(c->user_ns, c->gid), from_kgid_munged(c->user_ns, c->egid),
                  from_kgid_munged(c->user_ns, c->sgid)};
    u32 __user* where[3] = {rgidp, egidp, sgidp};
    for (int i = 0; i < 3; i++)
        if (put_user(ids[i], where[i]))
            return -EFAULT;
    return 0;
}

// ---- changing the user IDs ----

long sys_setuid(u32 uid)
{
    kuid_t kuid = make_kuid(caller_ns(), uid);
    if (!uid_valid(kuid))
        return -EINVAL;
    cred* n = prepare_creds();
    if (!n)
        return -ENOMEM;
    const cred* old = current_cred();
    if (may_setuid(old)) {
        n->uid = n->suid = kuid;
        if (!uid_eq(kuid, old->uid)) {
            int err = set_user_account(n);
            if (err) {
                abort_creds(n);
                return err;
            }
        }
    } else if (!uid_eq(kuid, old->uid) && !uid_eq(kuid, old->suid)) {
        abort_creds(n);
        return -EPERM;
    }
    n->euid = n->fsuid = kuid;
    return commit_user_change(n, old, SETID_ID);
}

long sys_setreuid(u32 ruid, u32 euid)
{
    user_namespace* ns = caller_ns();
    kuid_t kruid = make_kuid(ns, ruid), keuid = make_kuid(ns, euid);
    if ((ruid != ID_UNCHANGED && !uid_valid(kruid)) || (euid != ID_UNCHANGED && !uid_valid(keuid)))
        return -EINVAL;
    cred* n = prepare_creds();
    if (!n)
        return -ENOMEM;
    const cred* old = current_cred();
    bool priv = may_setuid(old);
    if (ruid != ID_UNCHANGED) {
        n->uid = kruid;
        if (!uid_eq(old->uid, kruid) && !uid_eq(old->euid, kruid) && !priv)
            goto refused;
    }
    if (euid != ID_UNCHANGED) {
        n->euid = keuid;
        if (!uid_is_one_of(keuid, old->uid, old->euid, old->suid) && !priv)
            goto refused;
    }
    if (!uid_eq(n->uid, old->uid)) {
        int err = set_user_account(n);
        if (err) {
            abort_creds(n);
            return err;
        }
    }
    if (ruid != ID_UNCHANGED || (euid != ID_UNCHANGED && !uid_eq(keuid, old->uid)))
        n->suid = n->euid;
    n->fsuid = n->euid;
    return commit_user_change(n, old, SETID_RE);
refused:
    abort_creds(n);
    return -EPERM;
}

long sys_setresuid(u32 ruid, u32 euid, u32 suid)
{
    user_namespace* ns = caller_ns();
    u32 given[3] = {ruid, euid, suid};
    kuid_t k[3];
    for (int i = 0; i < 3; i++) {
        k[i] = make_kuid(ns, given[i]);
        if (given[i] != ID_UNCHANGED && !uid_valid(k[i]))
            return -EINVAL;
    }
    cred* n = prepare_creds();
    if (!n)
        return -ENOMEM;
    const cred* old = current_cred();
    if (!may_setuid(old)) {
        for (int i = 0; i < 3; i++)
            if (given[i] != ID_UNCHANGED && !uid_is_one_of(k[i], old->uid, old->euid, old->suid)) {
                abort_creds(n);
                return -EPERM;
            }
    }
    if (ruid != ID_UNCHANGED) {
        n->uid = k[0];
        if (!uid_eq(k[0], old->uid)) {
            int err = set_user_account(n);
            if (err) {
                abort_creds(n);
                return err;
            }
        }
    }
    if (euid != ID_UNCHANGED)
        n->euid = k[1];
    if (suid != ID_UNCHANGED)
        n->suid = k[2];
    n->fsuid = n->euid;
    return commit_user_change(n, old, SETID_RES);
}

long sys_setfsuid(u32 uid)
{
    const cred* old = current_cred();
    long old_fsuid = from_kuid_munged(old->user_ns, old->fsuid);
    kuid_t kuid = make_kuid(old->user_ns, uid);
    if (!uid_valid(kuid))
        return old_fsuid;
    cred* n = prepare_creds();
    if (!n)
        return old_fsuid;
    if (uid_is_one_of(kuid, old->uid, old->euid, old->suid) || uid_eq(kuid, old->fsuid) || may_setuid(old)) {
        if (!uid_eq(kuid, old->fsuid)) {
            n->fsuid = kuid;
            if (cap_fixup_setuid(n, old, SETID_FS) == 0) {
                commit_creds(n);
                return old_fsuid;
            }
        }
    }
    abort_creds(n);
    return old_fsuid;
}

// ---- changing the group IDs ----

long sys_setgid(u32 gid)
{
    kgid_t kgid = make_kgid(caller_ns(), gid);
    if (!gid_valid(kgid))
        return -EINVAL;
    cred* n = prepare_creds();
    if (!n)
        return -ENOMEM;
    const cred* old = current_cred();
    if (may_setgid(old)) {
        n->gid = n->egid = n->sgid = n->fsgid = kgid;
    } else if (gid_eq(kgid, old->gid) || gid_eq(kgid, old->sgid)) {
        n->egid = n->fsgid = kgid;
    } else {
        abort_creds(n);
        return -EPERM;
    }
    return commit_creds(n);
}

long sys_setregid(u32 rgid, u32 egid)
{
    user_namespace* ns = caller_ns();
    kgid_t krgid = make_kgid(ns, rgid), kegid = make_kgid(ns, egid);
    if ((rgid != ID_UNCHANGED && !gid_valid(krgid)) || (egid != ID_UNCHANGED && !gid_valid(kegid)))
        return -EINVAL;
    cred* n = prepare_creds();
    if (!n)
        return -ENOMEM;
    const cred* old = current_cred();
    bool priv = may_setgid(old);
    if (rgid != ID_UNCHANGED) {
        if (!gid_eq(old->gid, krgid) && !gid_eq(old->egid, krgid) && !priv)
            goto refused;
        n->gid = krgid;
    }
    if (egid != ID_UNCHANGED) {
        if (!gid_is_one_of(kegid, old->gid, old->egid, old->sgid) && !priv)
            goto refused;
        n->egid = kegid;
    }
    if (rgid != ID_UNCHANGED || (egid != ID_UNCHANGED && !gid_eq(kegid, old->gid)))
        n->sgid = n->egid;
    n->fsgid = n->egid;
    return commit_creds(n);
refused:
    abort_creds(n);
    return -EPERM;
}

long sys_setresgid(u32 rgid, u32 egid, u32 sgid)
{
    user_namespace* ns = caller_ns();
    u32 given[3] = {rgid, egid, sgid};
    kgid_t k[3];
    for (int i = 0; i < 3; i++) {
        k[i] = make_kgid(ns, given[i]);
        if (given[i] != ID_UNCHANGED && !gid_valid(k[i]))
            return -EINVAL;
    }
    cred* n = prepare_creds();
    if (!n)
        return -ENOMEM;
    const cred* old = current_cred();
    if (!may_setgid(old)) {
        for (int i = 0; i < 3; i++)
            if (given[i] != ID_UNCHANGED && !gid_is_one_of(k[i], old->gid, old->egid, old->sgid)) {
                abort_creds(n);
                return -EPERM;
            }
    }
    if (rgid != ID_UNCHANGED)
        n->gid = k[0];
    if (egid != ID_UNCHANGED)
        n->egid = k[1];
    if (sgid != ID_UNCHANGED)
        n->sgid = k[2];
    n->fsgid = n->egid;
    return commit_creds(n);
}

long sys_setfsgid(u32 gid)
{
    const cred* old = current_cred();
    long old_fsgid = from_kgid_munged(old->user_ns, old->fsgid);
    kgid_t kgid = make_kgid(old->user_ns, gid);
    if (!gid_valid(kgid))
        return old_fsgid;
    cred* n = prepare_creds();
    if (!n)
        return old_fsgid;
    if ((gid_is_one_of(kgid, old->gid, old->egid, old->sgid) || gid_eq(kgid, old->fsgid) || may_setgid(old)) &&
        !gid_eq(kgid, old->fsgid)) {
        n->fsgid = kgid;
        commit_creds(n);
        return old_fsgid;
    }
    abort_creds(n);
    return old_fsgid;
}

}  // namespace varnu
