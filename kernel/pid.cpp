// Process identifiers: allocation at every namespace level, the links of tasks into their
// records, and the lookups between numbers, records and tasks.
//
// Id maps and the namespaces' in-use counts change under the pid-map lock (interrupts
// masked). Lookups by number are RCU reads: a number is published only once its record is
// complete, and a record is freed a grace period after its numbers were removed. A record's
// task lists change under the process list lock.
#include <stddef.h>

#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/kernel.h>
#include <varnu/pid.h>
#include <varnu/pid_namespace.h>
#include <varnu/user_namespace.h>
#include <varnu/printk.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>

namespace varnu {

int pid_max = PID_MAX_DEFAULT;
int pid_min_limit = PID_RESERVED + 1;
const int pid_max_max = PID_MAX_LIMIT;

pid* cad_pid;

namespace {

DEFINE_SPINLOCK(pidmap_lock);

// The boot limits: pid_max no lower than this, pid_min_limit no lower than PID_MIN_FLOOR.
constexpr int PID_MAX_FLOOR = 1024;
constexpr int PID_MIN_FLOOR = 8;

using pidmap_guard = lock_guard<spin_lock_irqsave, spin_unlock_irqrestore, &pidmap_lock>;

pid** task_pid_ptr(task_struct* task, pid_type type)
{
    if (type == PIDTYPE_PID)
        return &task->thread_pid;
    return task->signal ? &task->signal->pids[type] : nullptr;
}

void delayed_put_pid(rcu_head* head)
{
    put_pid(container_of(head, &pid::rcu));
}

}  // namespace

void pid_free_numbers(pid* p)
{
    {
        pidmap_guard guard;
        for (unsigned i = 0; i <= p->level; i++) {
            pid_number* u = &p->numbers[i];
            pid_namespace* ns = u->ns;
            switch (--ns->pid_in_use) {
            case 2:
            case 1:
                // The reaper may be waiting for the namespace to empty.
                if (ns->child_reaper)
                    wake_up_process(ns->child_reaper);
                break;
            case PIDNS_ADDING:
                // The initial namespace is never torn down: emptying it must not stop
                // every later fork.
                if (ns == &init_pid_ns)
                    break;
                // The first process of the namespace failed to fork.
                WARN_ON(ns->child_reaper);
                ns->pid_in_use = 0;
                [[fallthrough]];
            case 0:
                schedule_work(&ns->proc_work);
                break;
            }
            idr_remove(&ns->idr, u->nr);
        }
    }
    call_rcu(&p->rcu, delayed_put_pid);
}

namespace {

void pid_change(task_struct* task, pid_type type, pid* new_pid)
{
    pid** slot = task_pid_ptr(task, type);
    if (WARN_ON(!slot || !*slot))
        return;
    pid* p = *slot;
    hlist_unlink_rcu(&task->pid_links[type]);
    hlist_link_init(&task->pid_links[type]);
    *slot = new_pid;
    for (unsigned t = 0; t < PIDTYPE_MAX; t++)
        if (pid_has_task(p, pid_type(t)))
            return;
    pid_free_numbers(p);
}

}  // namespace

pid_namespace init_pid_ns = {
    .count = REFCOUNT_INIT(2),
    .idr = IDR_INIT,
    .rcu = {},
    .pid_in_use = PIDNS_ADDING,
    .child_reaper = &init_task,
    .pid_cache = nullptr,
    .level = 0,
    .parent = nullptr,
    .proc_mnt = nullptr,
    .user_ns = &init_user_ns,
    .ucounts = nullptr,
    .proc_work = {{0}, {&init_pid_ns.proc_work.entry, &init_pid_ns.proc_work.entry},
                  pid_ns_proc_release},
    .ns = {.stashed = nullptr, .ops = &pidns_operations, .inum = 0xEFFFFFFCu},
    .reboot = 0,
};

pid init_struct_pid = {
    .count = REFCOUNT_INIT(1),
    .level = 0,
    .tasks = {},
    .wait_pidfd = {},
    .rcu = {},
    .numbers = {{0, &init_pid_ns}},
};

int pid_max_set(long value)
{
    if (value < pid_min_limit || value > pid_max_max)
        return -EINVAL;
    pid_max = int(value);
    return 0;
}

__init_text void pid_boot_init()
{
    pid_max = min(pid_max_max, max(pid_max, PID_MAX_FLOOR));
    pid_min_limit = max(pid_min_limit, PID_MIN_FLOOR);
    pr_info("pid_max: default: %u minimum: %u\n", unsigned(pid_max), unsigned(pid_min_limit));

    idr_init(&init_pid_ns.idr);
    init_pid_ns.pid_cache = kmem_cache_create("pid", sizeof(pid), 0,
                                              SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT,
                                              nullptr);

    // The boot task keeps number 0, which the map never hands out.
    init_waitqueue_head(&init_struct_pid.wait_pidfd);
    for (hlist_head& h : init_struct_pid.tasks)
        hlist_init(&h);
    init_task.thread_pid = &init_struct_pid;
    hlist_push_front_rcu(&init_task.pid_links[PIDTYPE_PID], &init_struct_pid.tasks[PIDTYPE_PID]);
    // The boot process is its own thread group, process group and session: the first
    // processes forked from it inherit the latter two.
    for (unsigned type = PIDTYPE_TGID; type < PIDTYPE_MAX; type++) {
        if (!init_task.signal)
            continue;
        init_task.signal->pids[type] = &init_struct_pid;
        hlist_push_front_rcu(&init_task.pid_links[type], &init_struct_pid.tasks[type]);
    }
}

void cad_pid_set_current()
{
    cad_pid = get_task_pid(current, PIDTYPE_PID);
}

pid* pid_alloc_levels(pid_namespace* ns)
{
    auto* p = static_cast<pid*>(kmem_cache_alloc(ns->pid_cache, GFP_KERNEL));
    if (!p)
        return ERR_PTR<pid>(-ENOMEM);
    p->level = ns->level;

    int err;
    int i = int(ns->level);
    pid_namespace* tmp = ns;
    for (; i >= 0; i--) {
        int nr;
        idr_preload(GFP_KERNEL);
        {
            pidmap_guard guard;
            // Until the cursor first passes the reserved range, numbers start at 1; after
            // that a wrap goes back to PID_RESERVED.
            int start = tmp->idr.next > unsigned(PID_RESERVED) ? PID_RESERVED : 1;
            // An empty entry: lookups see nothing until the record is complete.
            nr = idr_alloc_cyclic(&tmp->idr, nullptr, start, pid_max, GFP_ATOMIC);
        }
        idr_preload_end();
        if (nr < 0) {
            err = nr == -ENOSPC ? -EAGAIN : nr;
            goto out_free;
        }
        p->numbers[i].nr = nr;
        p->numbers[i].ns = tmp;
        tmp = tmp->parent;
    }

    if (p->numbers[ns->level].nr == 1 && pid_ns_prepare_proc(ns)) {
        err = -ENOMEM;
        goto out_free;
    }

    get_pid_ns(ns);
    refcount_set(&p->count, 1);
    for (hlist_head& h : p->tasks)
        hlist_init(&h);
    init_waitqueue_head(&p->wait_pidfd);

    {
        pidmap_guard guard;
        if (ns->pid_in_use & PIDNS_ADDING) {
            for (int l = int(ns->level); l >= 0; l--) {
                pid_number* u = &p->numbers[l];
                idr_replace(&u->ns->idr, p, unsigned(u->nr));
                u->ns->pid_in_use++;
            }
            return p;
        }
    }
    // The namespace's init is gone: no new pids there.
    put_pid_ns(ns);
    err = -ENOMEM;

out_free:
    {
        pidmap_guard guard;
        while (++i <= int(ns->level))
            idr_remove(&p->numbers[i].ns->idr, unsigned(p->numbers[i].nr));
        // No pid of the namespace ever completed: start its numbering afresh.
        if (ns->pid_in_use == PIDNS_ADDING)
            ns->idr.next = 0;
    }
    kmem_cache_free(ns->pid_cache, p);
    return ERR_PTR<pid>(err);
}

void put_pid(pid* p)
{
    if (!p)
        return;
    pid_namespace* ns = p->numbers[p->level].ns;
    if (refcount_dec_and_test(&p->count)) {
        kmem_cache_free(ns->pid_cache, p);
        put_pid_ns(ns);
    }
}

task_struct* pid_task(pid* p, pid_type type)
{
    if (!p)
        return nullptr;
    hlist_link* first = rcu_dereference(p->tasks[type].first);
    if (!first)
        return nullptr;
    // The link is slot `type` of the task's pid_links.
    return reinterpret_cast<task_struct*>(reinterpret_cast<char*>(first - type) -
                                          offsetof(task_struct, pid_links));
}

task_struct* get_pid_task(pid* p, pid_type type)
{
    rcu_read_lock();
    task_struct* t = pid_task(p, type);
    if (t)
        get_task_struct(t);
    rcu_read_unlock();
    return t;
}

pid* get_task_pid(task_struct* task, pid_type type)
{
    rcu_read_lock();
    pid** slot = task_pid_ptr(task, type);
    pid* p = slot ? get_pid(rcu_dereference(*slot)) : nullptr;
    rcu_read_unlock();
    return p;
}

int pid_nr_ns(const pid* p, const pid_namespace* ns)
{
    if (!p || !ns || ns->level > p->level)
        return 0;
    const pid_number* u = &p->numbers[ns->level];
    return u->ns == ns ? u->nr : 0;
}

int pid_vnr(const pid* p)
{
    return pid_nr_ns(p, task_active_pid_ns(current));
}

pid_namespace* task_active_pid_ns(task_struct* task)
{
    return ns_of_pid(rcu_dereference(task->thread_pid));
}

int __task_pid_nr_ns(task_struct* task, pid_type type, pid_namespace* ns)
{
    rcu_read_lock();
    int nr = 0;
    // A released task has lost its own record.
    if (pid* own = rcu_dereference(task->thread_pid)) {
        pid* p = own;
        if (type != PIDTYPE_PID)
            p = task->signal ? rcu_dereference(task->signal->pids[type]) : nullptr;
        if (!ns)
            ns = task == current ? ns_of_pid(own) : task_active_pid_ns(current);
        nr = pid_nr_ns(p, ns);
    }
    rcu_read_unlock();
    return nr;
}

pid* find_pid_ns(int nr, pid_namespace* ns)
{
    if (nr <= 0 || !ns)
        return nullptr;
    return static_cast<pid*>(idr_find(&ns->idr, unsigned(nr)));
}

pid* find_vpid(int nr)
{
    return find_pid_ns(nr, task_active_pid_ns(current));
}

pid* find_get_pid(int nr)
{
    rcu_read_lock();
    pid* p = get_pid(find_vpid(nr));
    rcu_read_unlock();
    return p;
}

task_struct* pid_ns_find_task(int nr, pid_namespace* ns)
{
    return pid_task(find_pid_ns(nr, ns), PIDTYPE_PID);
}

task_struct* pid_find_task_vnr(int nr)
{
    return pid_ns_find_task(nr, task_active_pid_ns(current));
}

task_struct* pid_find_get_task_vnr(int nr)
{
    rcu_read_lock();
    task_struct* t = pid_find_task_vnr(nr);
    if (t)
        get_task_struct(t);
    rcu_read_unlock();
    return t;
}

pid* pid_ns_find_next(int* nr, pid_namespace* ns)
{
    if (*nr < 0)
        *nr = 0;
    return static_cast<pid*>(idr_get_next(&ns->idr, nr));
}

void pid_link_task(task_struct* task, pid_type type)
{
    pid** slot = task_pid_ptr(task, type);
    if (WARN_ON(!slot || !*slot))
        return;
    pid* p = *slot;
    hlist_push_front_rcu(&task->pid_links[type], &p->tasks[type]);
}

void pid_unlink_task(task_struct* task, pid_type type)
{
    pid_change(task, type, nullptr);
}

void pid_relink_task(task_struct* task, pid_type type, pid* new_pid)
{
    pid_change(task, type, new_pid);
    pid_link_task(task, type);
}

void pid_transfer_link(task_struct* old_task, task_struct* new_task, pid_type type)
{
    if (type == PIDTYPE_PID)
        new_task->thread_pid = old_task->thread_pid;
    hlist_link* from = &old_task->pid_links[type];
    hlist_link* to = &new_task->pid_links[type];
    to->next = from->next;
    to->prev_link = from->prev_link;
    if (to->next)
        to->next->prev_link = &to->next;
    rcu_assign_pointer(*to->prev_link, to);
    hlist_link_init(from);
}

void pid_ns_stop_adding(pid_namespace* ns)
{
    pidmap_guard guard;
    ns->pid_in_use &= ~PIDNS_ADDING;
}

long sys_pidfd_open(int pid_nr, unsigned flags)
{
    if (flags || pid_nr <= 0)
        return -EINVAL;
    pid* p = find_get_pid(pid_nr);
    if (!p)
        return -ESRCH;
    long fd;
    {
        // Only a process (its leader's thread-group link) may be named.
        process_list_guard guard;
        fd = pid_has_task(p, PIDTYPE_TGID) ? 0 : -EINVAL;
    }
    if (!fd)
        fd = pidfd_create(p);
    put_pid(p);
    return fd;
}

}  // namespace varnu
