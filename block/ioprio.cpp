// I/O priorities: the checks of an explicit value, shared by every path that takes one from
// user space (ioprio_set, asynchronous I/O requests and io_uring entries), and the two
// system calls that set and read the priorities of tasks.
#include <varnu/ioprio.h>

#include <uapi/varnu/capability.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/iocontext.h>
#include <varnu/pid.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/spinlock.h>
#include <varnu/user_namespace.h>
#include <varnu/user_record.h>

namespace varnu {

namespace {

// The user that ioprio_set and ioprio_get select with `who`, with a reference (none for the
// caller's own, which its credentials hold); false when there is no such user.
bool lookup_ioprio_user(int who, kuid_t* uid, user_record** user)
{
    const cred* c = current_cred();
    *user = nullptr;
    if (!who) {
        *uid = c->uid;
        return true;
    }
    *uid = make_kuid(c->user_ns, u32(who));
    if (!uid_valid(*uid))
        return false;
    *user = uid_hash_lookup(*uid);
    return *user != nullptr;
}

// Calls fn(thread) for every thread of the user `uid` that has an id in the caller's
// namespace.
template <typename Fn>
void for_each_user_thread(kuid_t uid, Fn&& fn)
{
    for_each_process_thread([&](task_struct* p) {
        if (uid_eq(__task_cred(p)->uid, uid) && task_pid_vnr(p))
            fn(p);
    });
}

// The stronger of two priorities, a value without a class counting as best effort, level 4.
int ioprio_best(int a, int b)
{
    constexpr int normal = ioprio_value(IOPRIO_CLASS_BE, IOPRIO_NORM);
    if (!ioprio_class(a))
        a = normal;
    if (!ioprio_class(b))
        b = normal;
    return a < b ? a : b;
}

}  // namespace

int ioprio_validate(int ioprio)
{
    int cls = ioprio >> IOPRIO_CLASS_SHIFT;
    int data = ioprio & ((1 << IOPRIO_CLASS_SHIFT) - 1);
    switch (cls) {
    case IOPRIO_CLASS_RT:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        [[fallthrough]];
    case IOPRIO_CLASS_BE:
        return data >= IOPRIO_LEVELS ? -EINVAL : 0;
    case IOPRIO_CLASS_IDLE:
        return 0;
    case IOPRIO_CLASS_NONE:
        return data ? -EINVAL : 0;
    default:
        return -EINVAL;
    }
}

int get_task_ioprio(task_struct* p)
{
    spin_lock_guard g(&p->alloc_lock);
    return p->io_context ? p->io_context->ioprio : IOPRIO_NORM;
}

int set_task_ioprio(task_struct* task, int ioprio)
{
    const cred* c = current_cred();
    const cred* tc = __task_cred(task);
    if (!uid_eq(tc->uid, c->euid) && !uid_eq(tc->uid, c->uid) && !capable(CAP_SYS_NICE))
        return -EPERM;
    if (int err = cap_check_setioprio(task, ioprio))
        return err;
    // A task that cannot get a context now keeps its priority; the call still succeeds.
    if (io_context* ioc = task_io_context_get(task, GFP_ATOMIC, -1)) {
        ioc->ioprio = u16(ioprio);
        io_context_put(ioc);
    }
    return 0;
}

long ioprio_set_syscall(int which, int who, int ioprio)
{
    if (int err = ioprio_validate(ioprio))
        return err;
    int ret = -ESRCH;
    rcu_read_lock();
    switch (which) {
    case IOPRIO_WHO_PROCESS: {
        task_struct* p = who ? pid_find_task_vnr(who) : current;
        if (p)
            ret = set_task_ioprio(p, ioprio);
        break;
    }
    case IOPRIO_WHO_PGRP: {
        pid* grp = who ? find_vpid(who) : task_pgrp(current);
        for_each_pgrp_member(grp, [&](task_struct* p) {
            task_struct* t = p;
            do {
                ret = set_task_ioprio(t, ioprio);
                t = next_thread(t);
            } while (!ret && t != p);
        });
        break;
    }
    case IOPRIO_WHO_USER: {
        kuid_t uid;
        user_record* user;
        if (!lookup_ioprio_user(who, &uid, &user))
            break;
        ret = 0;
        for_each_user_thread(uid, [&](task_struct* t) {
            if (!ret)
                ret = set_task_ioprio(t, ioprio);
        });
        user_record_put(user);
        break;
    }
    default:
        ret = -EINVAL;
    }
    rcu_read_unlock();
    return ret;
}

long ioprio_get_syscall(int which, int who)
{
    int ret = -ESRCH;
    auto take = [&](task_struct* t) {
        int prio = get_task_ioprio(t);
        ret = ret == -ESRCH ? prio : ioprio_best(ret, prio);
    };
    rcu_read_lock();
    switch (which) {
    case IOPRIO_WHO_PROCESS: {
        task_struct* p = who ? pid_find_task_vnr(who) : current;
        if (p)
            ret = get_task_ioprio(p);
        break;
    }
    case IOPRIO_WHO_PGRP: {
        pid* grp = who ? find_vpid(who) : task_pgrp(current);
        for_each_pgrp_member(grp, [&](task_struct* p) { for_each_thread_of(p, take); });
        break;
    }
    case IOPRIO_WHO_USER: {
        kuid_t uid;
        user_record* user;
        if (!lookup_ioprio_user(who, &uid, &user))
            break;
        for_each_user_thread(uid, take);
        user_record_put(user);
        break;
    }
    default:
        ret = -EINVAL;
    }
    rcu_read_unlock();
    return ret;
}

}  // namespace varnu
