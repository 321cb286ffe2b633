// Asynchronous function calls.
//
// Cookies are handed out in order under async_lock, and an entry joins its domain's list (and
// the global list for registered domains) under the same lock, so both lists stay in cookie
// order and the lowest pending cookie is always at their head. Every finished entry wakes all
// waiters, who test their own cookie again.
#include <varnu/async.h>

#include <varnu/atomic.h>
#include <varnu/bug.h>
#include <varnu/irqflags.h>
#include <varnu/preempt.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/wait.h>
#include <varnu/workqueue.h>

namespace varnu {

namespace {

// Past this many entries the machine is flooding itself: run the call at once instead.
constexpr int MAX_WORK = 32768;
constexpr async_cookie_t ASYNC_COOKIE_MAX = ~async_cookie_t(0);

struct async_entry {
    list_head domain_list;
    list_head global_list;
    work_item work;
    async_cookie_t cookie;
    async_func_t func;
    void* data;
    async_domain* domain;
    NONCOPYABLE(async_entry);
};

ASYNC_DOMAIN(async_dfl_domain);
list_head async_global_pending = list_head_init(async_global_pending);
async_cookie_t next_cookie = 1;
atomic_t entry_count = ATOMIC_INIT(0);
constinit wait_queue_head async_done = wait_queue_head_init(async_done);

// The lowest pending cookie of the domain (the global list for none); interrupts masked.
async_cookie_t lowest_in_progress(async_domain* domain)
{
    irq_save_guard irq;
    if (domain) {
        if (list_empty(&domain->pending))
            return ASYNC_COOKIE_MAX;
        return list_first_entry(&domain->pending, &async_entry::domain_list)->cookie;
    }
    if (list_empty(&async_global_pending))
        return ASYNC_COOKIE_MAX;
    return list_first_entry(&async_global_pending, &async_entry::global_list)->cookie;
}

void async_run_entry_fn(work_item* work)
{
    async_entry* entry = container_of(work, &async_entry::work);
    entry->func(entry->data, entry->cookie);
    {
        irq_save_guard irq;
        list_unlink(&entry->domain_list);
        list_unlink(&entry->global_list);
        kfree(entry);
        atomic_dec(&entry_count);
    }
    wake_up_all(&async_done);
}

void queue_on_unbound_node(int node, work_item* work)
{
    (void)queue_work_node(node, system_unbound_wq, work);
}

}  // namespace

async_cookie_t async_schedule_node_domain(async_func_t func, void* data, int node,
                                          async_domain* domain)
{
    auto* entry = static_cast<async_entry*>(kzalloc(sizeof(async_entry), GFP_ATOMIC));
    if (!entry || atomic_read(&entry_count) > MAX_WORK) {
        kfree(entry);
        async_cookie_t cookie;
        {
            irq_save_guard irq;
            cookie = next_cookie++;
        }
        func(data, cookie);
        return cookie;
    }
    list_init(&entry->domain_list);
    list_init(&entry->global_list);
    INIT_WORK(&entry->work, async_run_entry_fn);
    entry->func = func;
    entry->data = data;
    entry->domain = domain;

    async_cookie_t cookie;
    {
        irq_save_guard irq;
        cookie = entry->cookie = next_cookie++;
        list_push_back(&entry->domain_list, &domain->pending);
        if (domain->registered)
            list_push_back(&entry->global_list, &async_global_pending);
        atomic_inc(&entry_count);
    }
    queue_on_unbound_node(node, &entry->work);
    return cookie;
}

async_cookie_t async_schedule_node(async_func_t func, void* data, int node)
{
    return async_schedule_node_domain(func, data, node, &async_dfl_domain);
}

void async_synchronize_cookie_domain(async_cookie_t cookie, async_domain* domain)
{
    wait_event(&async_done, [&] { return lowest_in_progress(domain) >= cookie; });
}

void async_synchronize_full() { async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, nullptr); }

void async_synchronize_full_domain(async_domain* domain)
{
    async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, domain);
}

void async_synchronize_cookie(async_cookie_t cookie)
{
    async_synchronize_cookie_domain(cookie, &async_dfl_domain);
}

void async_unregister_domain(async_domain* domain)
{
    irq_save_guard irq;
    WARN_ON(!domain->registered || !list_empty(&domain->pending));
    domain->registered = 0;
}

bool current_is_async()
{
    if (!in_task())
        return false;
    work_item* work = current_work();
    return work && work->func == async_run_entry_fn;
}

}  // namespace varnu
