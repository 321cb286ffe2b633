// The capability policy: the one test every privileged operation ends in (cap_capable_cred),
// the capability sets a program receives at exec, capget and capset, the uid-change fix-ups,
// the capability options of prctl, and the checks of ptrace, priorities and the clock.
//
// Credentials are never changed in place: changes are made on prepare_creds copies and
// installed with commit_creds; another task's credentials are read under RCU.
#include <uapi/varnu/personality.h>
#include <uapi/varnu/prctl.h>
#include <varnu/binfmts.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/init.h>
#include <varnu/mnt_namespace.h>
#include <varnu/mount.h>
#include <varnu/printk.h>
#include <varnu/ptrace.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/super.h>
#include <varnu/user_namespace.h>

namespace varnu {

int file_caps_allowed = 1;

__init_text int no_file_caps_option(char* text)
{
    file_caps_allowed = 0;
    return 1;
}

int cap_capable_cred(const cred* c, user_namespace* targ_ns, int cap, unsigned opts)
{
    // Walk from the target towards the credentials' own namespace: the owner of a namespace
    // holds every capability in it and in its descendants.
    for (user_namespace* ns = targ_ns;; ns = ns->parent) {
        if (ns == c->user_ns)
            return cap >= 0 && cap < 64 && cap_raised(c->cap_effective, cap) ? 0 : -EPERM;
        if (ns->level <= c->user_ns->level)
            return -EPERM;
        if (ns->parent == c->user_ns && uid_eq(ns->owner, c->euid))
            return 0;
    }
}

// ---- ptrace, priorities, the clock ----

int cap_check_ptrace_access(task_struct* child, unsigned mode)
{
    rcu_read_lock();
    const cred* caller = current_cred();
    const cred* child_cred = __task_cred(child);
    const kernel_cap_t& mine = (mode & PTRACE_MODE_FSCREDS) ? caller->cap_effective : caller->cap_permitted;
    bool covered = caller->user_ns == child_cred->user_ns && cap_set_is_subset(child_cred->cap_permitted, mine);
    user_namespace* ns = child_cred->user_ns;
    rcu_read_unlock();
    if (covered || ns_capable(ns, CAP_SYS_PTRACE))
        return 0;
    return -EPERM;
}

int cap_check_traceme(task_struct* parent)
{
    rcu_read_lock();
    const cred* pc = __task_cred(parent);
    const cred* own = current_cred();
    bool ok = pc->user_ns == own->user_ns && cap_set_is_subset(own->cap_permitted, pc->cap_permitted);
    user_namespace* ns = own->user_ns;
    rcu_read_unlock();
    if (!ok && !task_has_ns_capability(parent, ns, CAP_SYS_PTRACE))
        return -EPERM;
    return 0;
}

namespace {

// A change to a task that holds capabilities the caller lacks needs CAP_SYS_NICE over the
// task's namespace.
int cap_check_priority_target(task_struct* p)
{
    rcu_read_lock();
    const cred* target = __task_cred(p);
    bool covered = cap_set_is_subset(target->cap_permitted, current_cred()->cap_permitted);
    user_namespace* ns = target->user_ns;
    rcu_read_unlock();
    if (!covered && !ns_capable(ns, CAP_SYS_NICE))
        return -EPERM;
    return 0;
}

}  // namespace

int cap_check_setscheduler(task_struct* p) { return cap_check_priority_target(p); }
int cap_check_setnice(task_struct* p, int nice) { return cap_check_priority_target(p); }
int cap_check_setioprio(task_struct* p, int ioprio) { return cap_check_priority_target(p); }

int cap_check_settime(const timespec64* ts, const void* tz) { return capable(CAP_SYS_TIME) ? 0 : -EPERM; }

int cap_vm_admin_check(mm_struct* mm, long pages) { return cap_capable_cred(current_cred(), &init_user_ns, CAP_SYS_ADMIN, CAP_OPT_NOAUDIT) == 0; }

// ---- capget and capset ----

int cap_get_task_sets(task_struct* target, kernel_cap_t* effective, kernel_cap_t* inheritable,
                      kernel_cap_t* permitted)
{
    rcu_read_lock();
    const cred* c = __task_cred(target);
    *effective = c->cap_effective;
    *inheritable = c->cap_inheritable;
    *permitted = c->cap_permitted;
    rcu_read_unlock();
    return 0;
}

namespace {

// The ambient set lies within the permitted and the inheritable ones.
bool ambient_within(const cred* c)
{
    return cap_set_is_subset(c->cap_ambient, cap_intersect(c->cap_permitted, c->cap_inheritable));
}

}  // namespace

int cap_set_task_sets(cred* new_cred, const cred* old, const kernel_cap_t* effective,
                      const kernel_cap_t* inheritable, const kernel_cap_t* permitted)
{
    // The inheritable set grows only from the permitted one without CAP_SETPCAP, and never
    // beyond the bounding set.
    if (cap_capable_cred(old, old->user_ns, CAP_SETPCAP, CAP_OPT_NONE) != 0 &&
        !cap_set_is_subset(*inheritable, cap_combine(old->cap_inheritable, old->cap_permitted)))
        return -EPERM;
    if (!cap_set_is_subset(*inheritable, cap_combine(old->cap_inheritable, old->cap_bset)))
        return -EPERM;
    if (!cap_set_is_subset(*permitted, old->cap_permitted))
        return -EPERM;
    if (!cap_set_is_subset(*effective, *permitted))
        return -EPERM;
    new_cred->cap_effective = *effective;
    new_cred->cap_inheritable = *inheritable;
    new_cred->cap_permitted = *permitted;
    new_cred->cap_ambient = cap_intersect(new_cred->cap_ambient, cap_intersect(*permitted, *inheritable));
    if (WARN_ON(!ambient_within(new_cred)))
        return -EINVAL;
    return 0;
}

// ---- exec ----

namespace {

bool warned_setuid_and_fcaps;

// Step 3: the file's capabilities over the new permitted set. 0 (with *has_fcap and
// *effective set when the file has some), or an error with the permitted set cleared.
int exec_file_caps(binprm* bprm, bool* effective, bool* has_fcap)
{
    cred* n = bprm->cred;
    if (!file_caps_allowed)
        return 0;
    const path* p = &bprm->file->f_path;
    if (!mount_allows_suid(p->mnt))
        return 0;
    // Capabilities written in a user namespace the caller is not in (or below) do not count.
    if (!current_in_userns(p->mnt->mnt_sb->s_user_ns))
        return 0;
    file_caps fc;
    int rc = cap_read_file_caps(p->dentry, &fc);
    if (rc == -ENODATA)
        return 0;
    if (rc < 0) {
        if (rc == -EINVAL)
            printk(KERN_NOTICE "Invalid argument reading file caps for %s\n", bprm->filename);
        n->cap_permitted = __cap_empty_set;
        return rc;
    }
    n->cap_permitted = cap_combine(cap_intersect(n->cap_inheritable, fc.inheritable),
                                   cap_intersect(fc.permitted, n->cap_bset));
    *effective = fc.magic_etc & 0x1;
    *has_fcap = true;
    // An effective file must receive every capability it names, or not run.
    if (*effective && !cap_set_is_subset(fc.permitted, n->cap_permitted)) {
        n->cap_permitted = __cap_empty_set;
        return -EPERM;
    }
    return 0;
}

}  // namespace

int cap_exec_compute_creds(binprm* bprm)
{
    const cred* old = current_cred();
    cred* n = bprm->cred;

    n->cap_ambient = old->cap_ambient;
    if (WARN_ON(!ambient_within(old)))
        return -EPERM;

    n->cap_permitted = __cap_empty_set;
    bool effective = false;
    bool has_fcap = false;
    int err = exec_file_caps(bprm, &effective, &has_fcap);
    if (err)
        return err;

    kuid_t root = make_kuid(n->user_ns, 0);
    if (!(old->securebits & SECBIT_NOROOT)) {
        if (has_fcap && !uid_eq(n->uid, root) && uid_eq(n->euid, root)) {
            // The file's own capabilities stand; root's are not added.
            if (!warned_setuid_and_fcaps) {
                warned_setuid_and_fcaps = true;
                pr_info("warning: `%s' has both setuid-root and effective capabilities. Therefore not raising all capabilities.\n",
                        bprm->filename);
            }
        } else {
            if (uid_eq(n->euid, root) || uid_eq(n->uid, root))
                n->cap_permitted = cap_combine(old->cap_inheritable, old->cap_bset);
            if (uid_eq(n->euid, root))
                effective = true;
        }
    }

    bool gained = !cap_set_is_subset(n->cap_permitted, old->cap_permitted);
    if (gained)
        bprm->personality_clear |= PER_CLEAR_ON_SETID;
    bool is_setid = !uid_eq(n->euid, old->uid) || !gid_eq(n->egid, old->gid);

    // An unsafe exec (shared file-system data, or traced by a tracer without the right over
    // the new namespace) keeps the caller's ids and never raises its permitted set.
    if ((is_setid || gained) &&
        ((bprm->unsafe & ~LSM_UNSAFE_PTRACE) || !ptracer_has_capability(current, n->user_ns))) {
        if (!ns_capable(n->user_ns, CAP_SETUID) || (bprm->unsafe & LSM_UNSAFE_NO_NEW_PRIVS)) {
            n->euid = n->uid;
            n->egid = n->gid;
        }
        n->cap_permitted = cap_intersect(n->cap_permitted, old->cap_permitted);
    }

    n->suid = n->fsuid = n->euid;
    n->sgid = n->fsgid = n->egid;

    if (has_fcap || is_setid)
        n->cap_ambient = __cap_empty_set;
    n->cap_permitted = cap_combine(n->cap_permitted, n->cap_ambient);
    n->cap_effective = effective ? n->cap_permitted : n->cap_ambient;
    if (WARN_ON(!ambient_within(n)))
        return -EPERM;

    n->securebits &= ~SECBIT_KEEP_CAPS;

    bprm->caps_raised = is_setid || (!uid_eq(n->uid, root) &&
                                     (effective || !cap_set_is_subset(n->cap_permitted, n->cap_ambient)));
    return 0;
}

// ---- uid changes ----

int cap_fixup_setuid(cred* new_cred, const cred* old, int kind)
{
    if (kind != SETID_ID && kind != SETID_RE && kind != SETID_RES && kind != SETID_FS)
        return -EINVAL;
    unsigned bits = current_cred()->securebits;
    if (bits & SECBIT_NO_SETUID_FIXUP)
        return 0;
    kuid_t root = make_kuid(old->user_ns, 0);

    if (kind == SETID_FS) {
        // The file-system capabilities follow the file-system uid into and out of root.
        constexpr kernel_cap_t fs_caps = {{0x0800021fu, 0x00000001u}};
        if (uid_eq(old->fsuid, root) && !uid_eq(new_cred->fsuid, root)) {
            new_cred->cap_effective.cap[0] &= ~fs_caps.cap[0];
            new_cred->cap_effective.cap[1] &= ~fs_caps.cap[1];
        } else if (!uid_eq(old->fsuid, root) && uid_eq(new_cred->fsuid, root)) {
            new_cred->cap_effective =
                cap_combine(new_cred->cap_effective, cap_intersect(fs_caps, new_cred->cap_permitted));
        }
        return 0;
    }

    auto any_root = [&](const cred* c) { return uid_eq(c->uid, root) || uid_eq(c->euid, root) || uid_eq(c->suid, root); };
    if (any_root(old) && !any_root(new_cred)) {
        if (!(bits & SECBIT_KEEP_CAPS)) {
            new_cred->cap_permitted = __cap_empty_set;
            new_cred->cap_effective = __cap_empty_set;
        }
        new_cred->cap_ambient = __cap_empty_set;
    }
    if (uid_eq(old->euid, root) && !uid_eq(new_cred->euid, root))
        new_cred->cap_effective = __cap_empty_set;
    if (!uid_eq(old->euid, root) && uid_eq(new_cred->euid, root))
        new_cred->cap_effective = new_cred->cap_permitted;
    return 0;
}

// ---- prctl ----

namespace {

constexpr unsigned long LAST_CAP = CAP_LAST_CAP;
constexpr unsigned SECURE_SETTINGS = 0x55;
constexpr unsigned SECURE_LOCKS = 0xaa;

constexpr unsigned long AMBIENT_IS_SET = 1, AMBIENT_RAISE = 2, AMBIENT_LOWER = 3, AMBIENT_CLEAR_ALL = 4;

// Commits `fn`'s change to a copy of the caller's credentials, or drops the copy on error.
template <typename Fn>
int change_creds(Fn&& fn)
{
    cred* n = prepare_creds();
    if (!n)
        return -ENOMEM;
    int err = fn(n);
    if (err) {
        abort_creds(n);
        return err;
    }
    return commit_creds(n);
}

int cap_prctl_ambient(unsigned long a2, unsigned long a3, unsigned long a4, unsigned long a5)
{
    if (a2 == AMBIENT_CLEAR_ALL) {
        if (a3 | a4 | a5)
            return -EINVAL;
        return change_creds([](cred* n) {
            n->cap_ambient = __cap_empty_set;
            return 0;
        });
    }
    if ((a4 | a5) || a3 > LAST_CAP)
        return -EINVAL;
    int cap = int(a3);
    const cred* c = current_cred();
    if (a2 == AMBIENT_IS_SET)
        return cap_raised(c->cap_ambient, cap) ? 1 : 0;
    if (a2 != AMBIENT_RAISE && a2 != AMBIENT_LOWER)
        return -EINVAL;
    if (a2 == AMBIENT_RAISE && (!cap_raised(c->cap_permitted, cap) || !cap_raised(c->cap_inheritable, cap) ||
                                (c->securebits & SECBIT_NO_CAP_AMBIENT_RAISE)))
        return -EPERM;
    return change_creds([&](cred* n) {
        if (a2 == AMBIENT_RAISE)
            cap_raise(n->cap_ambient, cap);
        else
            cap_lower(n->cap_ambient, cap);
        return 0;
    });
}

}  // namespace

int cap_prctl(int option, unsigned long a2, unsigned long a3, unsigned long a4, unsigned long a5)
{
    const cred* c = current_cred();
    switch (option) {
    case PR_CAPBSET_READ:
        if (a2 > LAST_CAP)
            return -EINVAL;
        return cap_raised(c->cap_bset, int(a2)) ? 1 : 0;
    case PR_CAPBSET_DROP:
        if (!ns_capable(c->user_ns, CAP_SETPCAP))
            return -EPERM;
        if (a2 > LAST_CAP)
            return -EINVAL;
        return change_creds([&](cred* n) {
            cap_lower(n->cap_bset, int(a2));
            return 0;
        });
    case PR_GET_SECUREBITS:
        return int(c->securebits);
    case PR_SET_SECUREBITS: {
        unsigned old = c->securebits;
        // A locked setting keeps its value; a lock, once set, stays; bits above 7 never exist.
        if (((old >> 1) & (old ^ a2) & SECURE_SETTINGS) || (old & ~a2 & SECURE_LOCKS) || (a2 & ~0xfful) ||
            cap_capable_cred(c, c->user_ns, CAP_SETPCAP, CAP_OPT_NONE) != 0)
            return -EPERM;
        return change_creds([&](cred* n) {
            n->securebits = unsigned(a2);
            return 0;
        });
    }
    case PR_GET_KEEPCAPS:
        return (c->securebits & SECBIT_KEEP_CAPS) ? 1 : 0;
    case PR_SET_KEEPCAPS:
        if (a2 > 1)
            return -EINVAL;
        if (c->securebits & (SECBIT_KEEP_CAPS << 1))
            return -EPERM;
        return change_creds([&](cred* n) {
            if (a2)
                n->securebits |= SECBIT_KEEP_CAPS;
            else
                n->securebits &= ~SECBIT_KEEP_CAPS;
            return 0;
        });
    case PR_CAP_AMBIENT:
        return cap_prctl_ambient(a2, a3, a4, a5);
    default:
        return -ENOSYS;
    }
}

}  // namespace varnu
