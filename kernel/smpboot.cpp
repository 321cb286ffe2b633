// Per-CPU hotplug threads.
//
// Each thread is created parked; registration unparks it (unless the descriptor parks it
// itself), and its first pass runs the set-up callback. The descriptors and their threads are
// changed under smpboot_threads_lock.
//
// Registration makes a thread for every CPU online at that time. No CPU comes or goes after
// boot (the hotplug states are only ever run by their own registration), so there is no later
// bring-up or tear-down that would have to create, park or unpark threads.
#include <varnu/smpboot.h>

#include <varnu/bug.h>
#include <varnu/cpumask.h>
#include <varnu/errno.h>
#include <varnu/kthread.h>
#include <varnu/mutex.h>
#include <varnu/preempt.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/smp.h>

namespace varnu {

namespace {

enum : int { HP_THREAD_NONE = 0, HP_THREAD_ACTIVE = 1, HP_THREAD_PARKED = 2 };

struct smpboot_thread_data {
    unsigned cpu;
    int status;
    percpu_thread_desc* ht;
};

DEFINE_MUTEX(smpboot_threads_lock);
list_head hotplug_threads = list_head_init(hotplug_threads);

int smpboot_thread_fn(void* data)
{
    auto* td = static_cast<smpboot_thread_data*>(data);
    percpu_thread_desc* ht = td->ht;

    for (;;) {
        current->state = TASK_INTERRUPTIBLE;
        preempt_disable();
        if (kthread_should_stop()) {
            current->state = TASK_RUNNING;
            preempt_enable();
            if (ht->cleanup && td->status != HP_THREAD_NONE)
                ht->cleanup(td->cpu, true);
            kfree(td);
            return 0;
        }
        if (kthread_should_park()) {
            current->state = TASK_RUNNING;
            preempt_enable();
            if (ht->park && td->status == HP_THREAD_ACTIVE) {
                BUG_ON(td->cpu != unsigned(smp_processor_id()));
                ht->park(td->cpu);
                td->status = HP_THREAD_PARKED;
            }
            kthread_parkme();
            continue;
        }
        BUG_ON(td->cpu != unsigned(smp_processor_id()));

        switch (td->status) {
        case HP_THREAD_NONE:
            current->state = TASK_RUNNING;
            preempt_enable();
            if (ht->setup)
                ht->setup(td->cpu);
            td->status = HP_THREAD_ACTIVE;
            continue;
        case HP_THREAD_PARKED:
            current->state = TASK_RUNNING;
            preempt_enable();
            if (ht->unpark)
                ht->unpark(td->cpu);
            td->status = HP_THREAD_ACTIVE;
            continue;
        }

        if (!ht->should_run(td->cpu)) {
            preempt_enable();
            schedule();
        } else {
            current->state = TASK_RUNNING;
            preempt_enable();
            ht->run(td->cpu);
        }
    }
}

int __smpboot_create_thread(percpu_thread_desc* ht, unsigned cpu)
{
    if (ht->slot[cpu])
        return 0;
    auto* td = static_cast<smpboot_thread_data*>(kzalloc(sizeof(smpboot_thread_data), GFP_KERNEL));
    if (!td)
        return -ENOMEM;
    td->cpu = cpu;
    td->ht = ht;

    task_struct* tsk = kthread_create_for_cpu(smpboot_thread_fn, td, cpu, ht->name_format);
    if (IS_ERR(tsk)) {
        kfree(td);
        return int(PTR_ERR(tsk));
    }
    kthread_set_per_cpu(tsk, int(cpu));
    // Parked until registration unparks it: it must not run its set-up before that.
    (void)kthread_park(tsk);
    get_task_struct(tsk);
    ht->slot[cpu] = tsk;
    if (ht->create)
        ht->create(cpu);
    return 0;
}

void smpboot_destroy_threads(percpu_thread_desc* ht)
{
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
        task_struct* tsk = ht->slot[cpu];
        if (!tsk)
            continue;
        (void)kthread_stop(tsk);
        put_task_struct(tsk);
        ht->slot[cpu] = nullptr;
    }
}

}  // namespace

int smpboot_register_percpu_thread(percpu_thread_desc* desc)
{
    mutex_guard m(&smpboot_threads_lock);
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!cpu_online(cpu))
            continue;
        int ret = __smpboot_create_thread(desc, cpu);
        if (ret) {
            smpboot_destroy_threads(desc);
            return ret;
        }
        if (!desc->parks_itself)
            kthread_unpark(desc->slot[cpu]);
    }
    list_push_back(&desc->list, &hotplug_threads);
    return 0;
}

void smpboot_unregister_percpu_thread(percpu_thread_desc* desc)
{
    mutex_guard m(&smpboot_threads_lock);
    list_unlink(&desc->list);
    smpboot_destroy_threads(desc);
}

}  // namespace varnu
