// Epoll instances. An instance keeps its watched (file, descriptor) pairs as items in a tree
// and hooks a callback into every wait queue a watched file's poll names; a wake-up moves
// the item onto the ready list, so a wait looks only at items that became ready.
//
// Invariants:
// - An item is on the ready list exactly when its ready link is not self-linked. While a
//   scan runs, the ready list is private to the scanner and wake-ups push items on the
//   overflow chain instead; the chain's head is all ones when no scan runs, and an item's
//   overflow next is all ones when it is not on the chain.
// - The list lock (interrupts masked on this uniprocessor) guards the ready list and the
//   overflow chain; the wake callback touches nothing else of the instance.
// - Lock order: epmutex, an instance's mtx, a watched instance's mtx (deeper by nesting
//   level), the list lock. epmutex serialises loop checks, adds that need a full check,
//   instance freeing and the release of watched files.
// - Items are freed after an RCU grace period: the reverse path check walks a file's item
//   list under RCU.
#include <uapi/varnu/eventpoll.h>
#include <uapi/varnu/fcntl.h>
#include <varnu/anon_inodes.h>
#include <varnu/busy_poll.h>
#include <varnu/compiler.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/eventpoll.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/hrtimer.h>
#include <varnu/init.h>
#include <varnu/inode.h>
#include <varnu/irqflags.h>
#include <varnu/kernel.h>
#include <varnu/list.h>
#include <varnu/mmzone.h>
#include <varnu/mutex.h>
#include <varnu/napi.h>
#include <varnu/poll.h>
#include <varnu/printk.h>
#include <varnu/rbtree.h>
#include <varnu/rcupdate.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/super.h>
#include <varnu/sysctl.h>
#include <varnu/time.h>
#include <varnu/timekeeping.h>
#include <varnu/uaccess.h>
#include <varnu/user_record.h>
#include <varnu/wait.h>

namespace varnu {

IMAGE_LAYOUT_ASSERT(sizeof(epoll_event) == 16);
IMAGE_LAYOUT_ASSERT(offsetof(epoll_event, data) == 8);

unsigned long max_user_watches;

namespace {

struct epoll_item;

// The value of an inactive overflow chain and of an item not on it.
epoll_item* const EP_UNACTIVE_PTR = reinterpret_cast<epoll_item*>(~0ul);

// How deep instances may watch each other, and the reverse paths allowed per depth (depth 0
// is the file itself: unlimited).
constexpr int EP_MAX_NESTS = 4;
constexpr int PATH_LIMITS[EP_MAX_NESTS + 1] = {0, 500, 100, 50, 10};

// Only POLLIN and POLLOUT among the keys tell an exclusive waiter whether it is the one.
constexpr u32 EPOLLINOUT_BITS = EPOLLIN | EPOLLOUT;

constexpr unsigned long MAX_USER_WATCHES_LIMIT = 0x7fffffff;
// One watch: an item and one hook.
constexpr unsigned long EP_ITEM_COST = 116;

struct epoll_instance {
    mutex mtx;                // control, collection and release
    wait_queue_head wq;       // tasks in the wait call (exclusive)
    wait_queue_head poll_wait;  // pollers of the instance's own file
    list_head rdllist;        // ready items, oldest first (list lock)
    rb_root_cached rbr;       // items by (file, fd) (mtx)
    epoll_item* ovflist;      // made ready during a scan (list lock)
    user_record* user;        // the creator's, referenced
    filp* file;
    u64 gen;                  // loop-check generation of the last visit (epmutex)
    u32 napi_id;              // busy-poll queue of a watched socket, 0 for none (list lock)
};

struct epoll_item {
    union {
        rb_node rbn;          // in the instance's tree
        rcu_head rcu;         // the free after a grace period
    };
    list_head rdllink;        // in the ready list; self-linked when not ready
    epoll_item* next;         // on the overflow chain; all ones when not
    filp* file;               // watched, no reference held
    int fd;
    s32 nwait;                // hooks queued; -1 once a hook allocation failed
    list_head pwqlist;        // its epoll_hooks
    epoll_instance* ep;
    list_head fllink;         // in the watched file's f_ep_links
    epoll_event event;
};

struct epoll_hook {
    list_head llink;          // in the item's pwqlist
    epoll_item* base;
    wait_queue_entry wait;
    wait_queue_head* whead;   // null once the queue's owner said it is being freed
};
IMAGE_LAYOUT_ASSERT(sizeof(epoll_hook) == 36);

// The table of an add: the callback finds the item through it.
struct ep_pqueue {
    poll_table pt;
    epoll_item* epi;
};

// An entry of the recursion guard, on the caller's stack.
struct nested_call {
    list_head link;
    void* cookie;
    void* ctx;
};

DEFINE_MUTEX(epmutex);
u64 loop_check_gen;
constinit list_head tfile_check_list = list_head_init(tfile_check_list);
constinit list_head nested_calls = list_head_init(nested_calls);
int path_count[EP_MAX_NESTS + 1];

kmem_cache* epi_cache;
kmem_cache* pwq_cache;

extern const file_operations epoll_file_ops;

inline bool ep_is_linked(const epoll_item* epi) { return !list_empty(&epi->rdllink); }

inline bool ep_events_available(const epoll_instance* ep)
{
    return !list_empty(&ep->rdllist) || READ_ONCE(ep->ovflist) != EP_UNACTIVE_PTR;
}

__noinline void ep_record_busy_poll_napi_id(epoll_item* epi)
{
    u32 id = sock_file_napi_id(epi->file);
    if (id && READ_ONCE(epi->ep->napi_id) != id)
        WRITE_ONCE(epi->ep->napi_id, id);
}

// While busy polling is on, the queue a watched socket last received on becomes the one the
// instance spins on. Under the list lock; with busy polling off, one test.
__always_inline void ep_set_busy_poll_napi_id(epoll_item* epi)
{
    if (net_busy_loop_on())
        ep_record_busy_poll_napi_id(epi);
}

inline bool ep_op_has_event(int op) { return op != EPOLL_CTL_DEL; }

void ep_poll_safewake(wait_queue_head* wq) { wake_up_poll(wq, EPOLLIN); }

// ---- the recursion guard ----

using nested_fn = int (*)(void* priv, void* cookie, int depth);

// -1 when the cookie is already being visited or the calls of this context nest deeper than
// EP_MAX_NESTS; otherwise the function's result.
int epoll_call_nested(nested_fn fn, void* priv, void* cookie, void* ctx)
{
    int depth = 0;
    nested_call entry;
    {
        irq_save_guard irq;
        for (nested_call* c : list_entries(&nested_calls, &nested_call::link)) {
            if (c->ctx != ctx)
                continue;
            if (c->cookie == cookie || ++depth > EP_MAX_NESTS)
                return -1;
        }
        entry.cookie = cookie;
        entry.ctx = ctx;
        list_push_front(&entry.link, &nested_calls);
    }
    int error = fn(priv, cookie, depth);
    irq_save_guard irq;
    list_unlink(&entry.link);
    return error;
}

// ---- the tree ----

// Items sort by file address, then descriptor.
int ep_cmp(const filp* f1, int fd1, const epoll_item* epi)
{
    if (f1 != epi->file)
        return f1 > epi->file ? 1 : -1;
    return fd1 - epi->fd;
}

epoll_item* ep_find(epoll_instance* ep, filp* file, int fd)
{
    rb_node* n = ep->rbr.rb_root.node;
    while (n) {
        epoll_item* epi = rb_entry(n, &epoll_item::rbn);
        int c = ep_cmp(file, fd, epi);
        if (c > 0)
            n = n->rb_right;
        else if (c < 0)
            n = n->rb_left;
        else
            return epi;
    }
    return nullptr;
}

void ep_rbtree_insert(epoll_instance* ep, epoll_item* epi)
{
    rb_node** p = &ep->rbr.rb_root.node;
    rb_node* parent = nullptr;
    bool leftmost = true;
    while (*p) {
        parent = *p;
        epoll_item* cur = rb_entry(parent, &epoll_item::rbn);
        if (ep_cmp(epi->file, epi->fd, cur) > 0) {
            p = &parent->rb_right;
            leftmost = false;
        } else {
            p = &parent->rb_left;
        }
    }
    rb_link_node(&epi->rbn, parent, p);
    rb_insert_color(&epi->rbn, &ep->rbr.rb_root);
    if (leftmost)
        ep->rbr.rb_leftmost = &epi->rbn;
}

void ep_rbtree_erase(epoll_instance* ep, epoll_item* epi)
{
    if (ep->rbr.rb_leftmost == &epi->rbn)
        ep->rbr.rb_leftmost = rb_next(&epi->rbn);
    rb_erase(&epi->rbn, &ep->rbr.rb_root);
}

// ---- hooks ----

int epoll_wake_callback(wait_queue_entry* wait, unsigned mode, int sync, void* key)
{
    epoll_hook* pwq = container_of(wait, &epoll_hook::wait);
    epoll_item* epi = pwq->base;
    epoll_instance* ep = epi->ep;
    u32 pollflags = u32(reinterpret_cast<unsigned long>(key));
    bool ewake = false;
    bool pwake = false;
    {
        irq_save_guard irq;
        ep_set_busy_poll_napi_id(epi);
        // A one-shot item that fired keeps only the private bits: nothing until modified.
        if (!(epi->event.events & ~EP_PRIVATE_BITS))
            goto out;
        if (pollflags && !(pollflags & epi->event.events))
            goto out;
        if (READ_ONCE(ep->ovflist) != EP_UNACTIVE_PTR) {
            if (epi->next == EP_UNACTIVE_PTR) {
                epi->next = ep->ovflist;
                WRITE_ONCE(ep->ovflist, epi);
            }
        } else if (!ep_is_linked(epi)) {
            list_push_back(&epi->rdllink, &ep->rdllist);
        }
        if (waitqueue_active(&ep->wq)) {
            if ((epi->event.events & EPOLLEXCLUSIVE) && !(pollflags & POLLFREE)) {
                switch (pollflags & EPOLLINOUT_BITS) {
                case EPOLLIN:
                    ewake = epi->event.events & EPOLLIN;
                    break;
                case EPOLLOUT:
                    ewake = epi->event.events & EPOLLOUT;
                    break;
                case 0:
                    ewake = true;
                    break;
                }
            }
            wake_up(&ep->wq);
        }
        if (waitqueue_active(&ep->poll_wait))
            pwake = true;
    }
out:
    if (pwake)
        ep_poll_safewake(&ep->poll_wait);
    if (!(epi->event.events & EPOLLEXCLUSIVE))
        ewake = true;
    if (pollflags & POLLFREE) {
        // The queue goes away after this wake-up: the hook must never touch it again.
        list_unlink_init(&wait->entry);
        smp_store_release(&pwq->whead, nullptr);
    }
    return ewake ? 1 : 0;
}

void epoll_queue_hook(filp* file, wait_queue_head* whead, poll_table* pt)
{
    ep_pqueue* epq = container_of(pt, &ep_pqueue::pt);
    epoll_item* epi = epq->epi;
    if (epi->nwait < 0)
        return;
    auto* pwq = static_cast<epoll_hook*>(kmem_cache_alloc(pwq_cache, GFP_KERNEL));
    if (!pwq) {
        epi->nwait = -1;
        return;
    }
    pwq->wait = wait_queue_entry{};
    pwq->wait.func = epoll_wake_callback;
    list_init(&pwq->wait.entry);
    pwq->whead = whead;
    pwq->base = epi;
    if (epi->event.events & EPOLLEXCLUSIVE)
        add_wait_queue_exclusive(whead, &pwq->wait);
    else
        add_wait_queue(whead, &pwq->wait);
    list_push_back(&pwq->llink, &epi->pwqlist);
    epi->nwait++;
}

void ep_unregister_pollwait(epoll_item* epi)
{
    while (!list_empty(&epi->pwqlist)) {
        epoll_hook* pwq = list_first_entry(&epi->pwqlist, &epoll_hook::llink);
        rcu_read_lock();
        wait_queue_head* whead = smp_load_acquire(&pwq->whead);
        if (whead)
            remove_wait_queue(whead, &pwq->wait);
        rcu_read_unlock();
        list_unlink(&pwq->llink);
        kmem_cache_free(pwq_cache, pwq);
    }
}

// ---- scanning the ready list ----

using scan_step = u32 (*)(epoll_instance* ep, list_head* head, void* priv);

u32 epoll_scan_ready(epoll_instance* ep, scan_step step, void* priv, bool locked)
{
    if (!locked)
        mutex_lock(&ep->mtx);
    list_head txlist;
    list_init(&txlist);
    {
        irq_save_guard irq;
        list_join_front_init(&ep->rdllist, &txlist);
        WRITE_ONCE(ep->ovflist, nullptr);
    }
    u32 res = step(ep, &txlist, priv);
    bool pwake = false;
    {
        irq_save_guard irq;
        epoll_item* epi = ep->ovflist;
        while (epi) {
            epoll_item* nepi = epi->next;
            epi->next = EP_UNACTIVE_PTR;
            if (!ep_is_linked(epi))
                list_push_front(&epi->rdllink, &ep->rdllist);
            epi = nepi;
        }
        WRITE_ONCE(ep->ovflist, EP_UNACTIVE_PTR);
        list_join_front_init(&txlist, &ep->rdllist);
        if (!list_empty(&ep->rdllist)) {
            if (waitqueue_active(&ep->wq))
                wake_up(&ep->wq);
            if (waitqueue_active(&ep->poll_wait))
                pwake = true;
        }
    }
    if (!locked)
        mutex_unlock(&ep->mtx);
    if (pwake)
        ep_poll_safewake(&ep->poll_wait);
    return res;
}

u32 ep_read_events_step(epoll_instance* ep, list_head* head, void* priv);

// The events of one item: the watched file's, or for a watched instance whether one of its
// own ready items has events, each masked by the item's interest.
u32 ep_item_poll(epoll_item* epi, poll_table* pt, int depth)
{
    pt->_key = epi->event.events;
    if (epi->file->f_op != &epoll_file_ops)
        return vfs_poll(epi->file, pt) & epi->event.events;
    auto* ep = static_cast<epoll_instance*>(epi->file->private_data);
    poll_wait(epi->file, &ep->poll_wait, pt);
    // An add holds the watched instance's mtx already (taken by the control call).
    bool locked = pt->_qproc == epoll_queue_hook;
    return epoll_scan_ready(ep, ep_read_events_step, &depth, locked) & epi->event.events;
}

u32 ep_read_events_step(epoll_instance* ep, list_head* head, void* priv)
{
    int depth = *static_cast<int*>(priv) + 1;
    poll_table pt;
    init_poll_funcptr(&pt, nullptr);
    for (epoll_item* epi : list_entries_safe(head, &epoll_item::rdllink)) {
        if (ep_item_poll(epi, &pt, depth))
            return EPOLLIN | EPOLLRDNORM;
        // Nothing holds now: it comes back with the next wake-up.
        list_unlink_init(&epi->rdllink);
    }
    return 0;
}

struct send_state {
    int maxevents;
    epoll_event __user* events;
    int res;
};

u32 ep_send_events_step(epoll_instance* ep, list_head* head, void* priv)
{
    auto* esed = static_cast<send_state*>(priv);
    poll_table pt;
    init_poll_funcptr(&pt, nullptr);
    epoll_event __user* uevent = esed->events;
    for (epoll_item* epi : list_entries_safe(head, &epoll_item::rdllink)) {
        if (esed->res >= esed->maxevents)
            break;
        list_unlink_init(&epi->rdllink);
        u32 revents = ep_item_poll(epi, &pt, 1);
        if (!revents)
            continue;
        epoll_event ev{revents, 0, epi->event.data};
        if (user_copy_out(uevent, &ev, sizeof ev)) {
            // Nothing is lost: the item stays ready for the next wait.
            list_push_front(&epi->rdllink, head);
            if (!esed->res)
                esed->res = -EFAULT;
            return 0;
        }
        esed->res++;
        uevent++;
        if (epi->event.events & EPOLLONESHOT)
            epi->event.events &= EP_PRIVATE_BITS;
        else if (!(epi->event.events & EPOLLET))
            // Level-triggered: polled again at the next wait. The ready list is the
            // scanner's while the overflow chain is active, so no lock is needed.
            list_push_back(&epi->rdllink, &ep->rdllist);
    }
    return 0;
}

int ep_send_events(epoll_instance* ep, epoll_event __user* events, int maxevents)
{
    send_state esed{maxevents, events, 0};
    epoll_scan_ready(ep, ep_send_events_step, &esed, false);
    return esed.res;
}

// ---- insert, modify, remove ----

void epi_free_rcu(rcu_head* head)
{
    epoll_item* epi = container_of(head, &epoll_item::rcu);
    kmem_cache_free(epi_cache, epi);
}

void ep_unlink_item(epoll_instance* ep, epoll_item* epi)
{
    filp* file = epi->file;
    spin_lock(&file->f_lock);
    list_unlink_rcu(&epi->fllink);
    spin_unlock(&file->f_lock);
    ep_rbtree_erase(ep, epi);
    irq_save_guard irq;
    if (ep_is_linked(epi))
        list_unlink_init(&epi->rdllink);
}

// With ep->mtx held.
int ep_remove(epoll_instance* ep, epoll_item* epi)
{
    ep_unregister_pollwait(epi);
    ep_unlink_item(ep, epi);
    call_rcu(&epi->rcu, epi_free_rcu);
    atomic_dec(&ep->user->epoll_watches);
    return 0;
}

int path_count_inc(int nests)
{
    if (nests == 0)
        return 0;
    if (++path_count[nests] > PATH_LIMITS[nests])
        return -1;
    return 0;
}

int reverse_path_check_proc(void* priv, void* cookie, int call_nests)
{
    auto* file = static_cast<filp*>(priv);
    int error = 0;
    rcu_read_lock();
    for (epoll_item* epi : list_entries_rcu(&file->f_ep_links, &epoll_item::fllink)) {
        filp* child = epi->ep->file;
        if (child->f_op != &epoll_file_ops) {
            printk(KERN_ERR "reverse_path_check_proc: file is not an ep!\n");
            continue;
        }
        if (list_empty(&child->f_ep_links))
            error = path_count_inc(call_nests);
        else
            error = epoll_call_nested(reverse_path_check_proc, child, child, current);
        if (error)
            break;
    }
    rcu_read_unlock();
    return error;
}

// Every file on the check list: not reachable through too many chains of instances.
int reverse_path_check()
{
    for (filp* f : list_entries(&tfile_check_list, &filp::f_tfile_llink)) {
        for (int& c : path_count)
            c = 0;
        if (epoll_call_nested(reverse_path_check_proc, f, f, current))
            return -1;
    }
    return 0;
}

int ep_insert(epoll_instance* ep, const epoll_event* event, filp* tfile, int fd, bool full_check)
{
    if (static_cast<unsigned long>(atomic_read(&ep->user->epoll_watches)) >= max_user_watches)
        return -ENOSPC;
    auto* epi = static_cast<epoll_item*>(kmem_cache_zalloc(epi_cache, GFP_KERNEL));
    if (!epi)
        return -ENOMEM;
    list_init(&epi->rdllink);
    list_init(&epi->fllink);
    list_init(&epi->pwqlist);
    epi->ep = ep;
    epi->file = tfile;
    epi->fd = fd;
    epi->event = *event;
    epi->nwait = 0;
    epi->next = EP_UNACTIVE_PTR;

    spin_lock(&tfile->f_lock);
    list_push_back_rcu(&epi->fllink, &tfile->f_ep_links);
    spin_unlock(&tfile->f_lock);
    ep_rbtree_insert(ep, epi);

    int error = -EINVAL;
    if (full_check && reverse_path_check())
        goto remove;
    {
        ep_pqueue epq;
        epq.epi = epi;
        init_poll_funcptr(&epq.pt, epoll_queue_hook);
        u32 revents = ep_item_poll(epi, &epq.pt, 1);
        error = -ENOMEM;
        if (epi->nwait < 0)
            goto unhook;
        bool pwake = false;
        {
            irq_save_guard irq;
            ep_set_busy_poll_napi_id(epi);
            if (revents && !ep_is_linked(epi)) {
                list_push_back(&epi->rdllink, &ep->rdllist);
                if (waitqueue_active(&ep->wq))
                    wake_up(&ep->wq);
                if (waitqueue_active(&ep->poll_wait))
                    pwake = true;
            }
        }
        atomic_inc(&ep->user->epoll_watches);
        if (pwake)
            ep_poll_safewake(&ep->poll_wait);
        return 0;
    }
unhook:
    ep_unregister_pollwait(epi);
remove:
    ep_unlink_item(ep, epi);
    call_rcu(&epi->rcu, epi_free_rcu);
    return error;
}

int ep_modify(epoll_instance* ep, epoll_item* epi, const epoll_event* event)
{
    epi->event.events = event->events;
    epi->event.data = event->data;
    // The new interest is seen by wake callbacks before the poll below looks at the file.
    smp_mb();
    poll_table pt;
    init_poll_funcptr(&pt, nullptr);
    bool pwake = false;
    if (ep_item_poll(epi, &pt, 1)) {
        irq_save_guard irq;
        if (!ep_is_linked(epi)) {
            list_push_back(&epi->rdllink, &ep->rdllist);
            if (waitqueue_active(&ep->wq))
                wake_up(&ep->wq);
            if (waitqueue_active(&ep->poll_wait))
                pwake = true;
        }
    }
    if (pwake)
        ep_poll_safewake(&ep->poll_wait);
    return 0;
}

// ---- the loop check ----

int ep_loop_check_proc(void* priv, void* cookie, int call_nests)
{
    auto* file = static_cast<filp*>(priv);
    auto* ep = static_cast<epoll_instance*>(file->private_data);
    int error = 0;
    mutex_lock(&ep->mtx);
    ep->gen = loop_check_gen;
    for (rb_node* rbp = rb_first_cached(&ep->rbr); rbp; rbp = rb_next(rbp)) {
        epoll_item* epi = rb_entry(rbp, &epoll_item::rbn);
        filp* f = epi->file;
        if (f->f_op == &epoll_file_ops) {
            auto* to_visit = static_cast<epoll_instance*>(f->private_data);
            if (to_visit->gen == loop_check_gen)
                continue;
            error = epoll_call_nested(ep_loop_check_proc, f, to_visit, current);
            if (error)
                break;
        } else if (list_empty(&f->f_tfile_llink) && atomic_read(&f->f_count) > 0) {
            // The files the reverse path check must look at after the add.
            get_file(f);
            list_push_back(&f->f_tfile_llink, &tfile_check_list);
        }
    }
    mutex_unlock(&ep->mtx);
    return error;
}

// Whether adding `file` (an instance) to ep would close a loop or nest too deep.
int ep_loop_check(epoll_instance* ep, filp* file)
{
    return epoll_call_nested(ep_loop_check_proc, file, ep, current);
}

void clear_tfile_check_list()
{
    while (!list_empty(&tfile_check_list)) {
        filp* f = list_first_entry(&tfile_check_list, &filp::f_tfile_llink);
        list_unlink_init(&f->f_tfile_llink);
        fput(f);
    }
}

// ---- the instance and its file ----

void ep_free(epoll_instance* ep)
{
    if (waitqueue_active(&ep->poll_wait))
        ep_poll_safewake(&ep->poll_wait);
    mutex_lock(&epmutex);
    // Unhook first, so no wake callback can reach an item while the items go.
    for (rb_node* rbp = rb_first_cached(&ep->rbr); rbp; rbp = rb_next(rbp)) {
        ep_unregister_pollwait(rb_entry(rbp, &epoll_item::rbn));
        cond_resched();
    }
    mutex_lock(&ep->mtx);
    while (rb_node* rbp = rb_first_cached(&ep->rbr)) {
        ep_remove(ep, rb_entry(rbp, &epoll_item::rbn));
        cond_resched();
    }
    mutex_unlock(&ep->mtx);
    mutex_unlock(&epmutex);
    user_record_put(ep->user);
    kfree(ep);
}

epoll_instance* ep_alloc()
{
    user_record* user = get_current_user_record();
    auto* ep = static_cast<epoll_instance*>(kzalloc(sizeof(epoll_instance), GFP_KERNEL));
    if (!ep) {
        user_record_put(user);
        return nullptr;
    }
    __mutex_init(&ep->mtx, "&ep->mtx", nullptr);
    __init_waitqueue_head(&ep->wq, "&ep->wq", nullptr);
    __init_waitqueue_head(&ep->poll_wait, "&ep->poll_wait", nullptr);
    list_init(&ep->rdllist);
    ep->rbr = RB_ROOT_CACHED;
    ep->ovflist = EP_UNACTIVE_PTR;
    ep->user = user;
    return ep;
}

unsigned epoll_file_poll(filp* file, poll_table* wait)
{
    auto* ep = static_cast<epoll_instance*>(file->private_data);
    poll_wait(file, &ep->poll_wait, wait);
    int depth = 0;
    return epoll_scan_ready(ep, ep_read_events_step, &depth, false);
}

int epoll_file_release(inode* in, filp* file)
{
    if (auto* ep = static_cast<epoll_instance*>(file->private_data))
        ep_free(ep);
    return 0;
}

void epoll_show_fdinfo(seq_file* m, filp* f)
{
    auto* ep = static_cast<epoll_instance*>(f->private_data);
    mutex_guard g(&ep->mtx);
    for (rb_node* rbp = rb_first_cached(&ep->rbr); rbp; rbp = rb_next(rbp)) {
        epoll_item* epi = rb_entry(rbp, &epoll_item::rbn);
        inode* in = epi->file->f_inode;
        seq_printf(m, "tfd: %8d events: %8x data: %16llx  pos:%lli ino:%lx sdev:%x\n", epi->fd,
                   epi->event.events, (unsigned long long)epi->event.data, (long long)epi->file->f_pos,
                   (unsigned long)in->i_ino, unsigned(in->i_sb->s_dev));
        if (seq_has_overflowed(m))
            break;
    }
}

const file_operations epoll_file_ops = {
    .llseek = noop_llseek,
    .poll = epoll_file_poll,
    .release = epoll_file_release,
    .show_fdinfo = epoll_show_fdinfo,
};

// ---- the wait ----

// The spin's end test reads the lists without the lock: a miss costs one more turn, and
// the wait looks again under the lock before it sleeps.
bool ep_busy_loop_end(void* arg, unsigned long start)
{
    auto* ep = static_cast<epoll_instance*>(arg);
    return ep_events_available(ep) || busy_loop_timeout(start, busy_loop_current_time());
}

// Spins on the instance's busy-poll queue `id` until events come or the busy-poll time is
// up; whether events came. Out of line: the wait without a queue pays one test for it.
__noinline bool ep_busy_loop(epoll_instance* ep, u32 id)
{
    if (!net_busy_loop_on())
        return false;
    napi_busy_loop(id, ep_busy_loop_end, ep);
    return ep_events_available(ep);
}

int ep_poll(epoll_instance* ep, epoll_event __user* events, int maxevents, int timeout)
{
    s64 expires = 0;
    u64 slack = 0;
    bool timed_out = false;
    if (timeout > 0) {
        (void)set_poll_deadline(&expires, timeout / 1000, s64(timeout % 1000) * NSEC_PER_MSEC);
        slack = select_slack(expires);
    } else if (timeout == 0) {
        timed_out = true;
    }
    for (;;) {
        bool eavail;
        {
            irq_save_guard irq;
            eavail = ep_events_available(ep);
        }
        if (!eavail && !timed_out) {
            u32 id = READ_ONCE(ep->napi_id);
            if (id >= 2)
                eavail = ep_busy_loop(ep, id);
        }
        if (!eavail) {
            WRITE_ONCE(ep->napi_id, 0u);
            if (timed_out)
                return 0;
            wait_queue_entry wait;
            init_wait_entry(&wait, int(WQ_FLAG_EXCLUSIVE));
            int res = 0;
            {
                // Exclusive, at the head: the most recent waiter takes the next event.
                irq_save_guard irq;
                list_push_front(&wait.entry, &ep->wq.head);
            }
            current->state = TASK_INTERRUPTIBLE;
            if (fatal_signal_pending(current)) {
                res = -EINTR;
            } else {
                {
                    irq_save_guard irq;
                    eavail = ep_events_available(ep);
                }
                if (!eavail) {
                    if (signal_pending(current)) {
                        res = -EINTR;
                    } else {
                        ktime_t when = expires;
                        if (!schedule_hrtimeout_range(timeout > 0 ? &when : nullptr, slack, HRTIMER_ABSOLUTE))
                            timed_out = true;
                    }
                }
            }
            current->state = TASK_RUNNING;
            {
                irq_save_guard irq;
                if (!wait_entry_unqueued(&wait))
                    list_unlink_init(&wait.entry);
            }
            if (res)
                return res;
            if (timed_out)
                return 0;
            if (!eavail)
                continue;
        }
        int res = ep_send_events(ep, events, maxevents);
        if (res || timed_out)
            return res;
    }
}

long do_epoll_create(int flags)
{
    if (flags & ~EPOLL_CLOEXEC)
        return -EINVAL;
    epoll_instance* ep = ep_alloc();
    if (!ep)
        return -ENOMEM;
    int fd = get_unused_fd_flags(O_RDWR | (flags & O_CLOEXEC));
    if (fd < 0) {
        ep_free(ep);
        return fd;
    }
    filp* file = anon_inode_getfile("[eventpoll]", &epoll_file_ops, ep, O_RDWR | (flags & O_CLOEXEC));
    if (IS_ERR(file)) {
        put_unused_fd(unsigned(fd));
        ep_free(ep);
        return PTR_ERR(file);
    }
    ep->file = file;
    fd_install(unsigned(fd), file);
    return fd;
}

long do_epoll_ctl(int epfd, int op, int fd, epoll_event* epds)
{
    int error = -EBADF;
    bool full_check = false;
    epoll_instance* tep = nullptr;
    fd_ref f = fd_ref_from_word(__fdget(unsigned(epfd)));
    if (!f.file)
        return -EBADF;
    fd_ref tf = fd_ref_from_word(__fdget(unsigned(fd)));
    if (!tf.file)
        goto out_put;
    error = -EPERM;
    if (!tf.file->f_op || !tf.file->f_op->poll)
        goto out_tput;
    if (ep_op_has_event(op))
        epds->events &= ~EPOLLWAKEUP;
    error = -EINVAL;
    if (f.file == tf.file || !is_file_epoll(f.file))
        goto out_tput;
    if (ep_op_has_event(op) && (epds->events & EPOLLEXCLUSIVE)) {
        if (op == EPOLL_CTL_MOD)
            goto out_tput;
        if (op == EPOLL_CTL_ADD && (is_file_epoll(tf.file) || (epds->events & ~EPOLLEXCLUSIVE_OK_BITS)))
            goto out_tput;
    }
    {
        auto* ep = static_cast<epoll_instance*>(f.file->private_data);
        mutex_lock(&ep->mtx);
        if (op == EPOLL_CTL_ADD) {
            if (!list_empty(&f.file->f_ep_links) || ep->gen == loop_check_gen || is_file_epoll(tf.file)) {
                // A full check: this instance is watched, or may be made part of a chain.
                mutex_unlock(&ep->mtx);
                full_check = true;
                mutex_lock(&epmutex);
                if (is_file_epoll(tf.file)) {
                    error = -ELOOP;
                    if (ep_loop_check(ep, tf.file))
                        goto out_check;
                } else {
                    get_file(tf.file);
                    list_push_back(&tf.file->f_tfile_llink, &tfile_check_list);
                }
                mutex_lock(&ep->mtx);
                if (is_file_epoll(tf.file)) {
                    tep = static_cast<epoll_instance*>(tf.file->private_data);
                    mutex_lock(&tep->mtx);
                }
            }
        }
        epoll_item* epi = ep_find(ep, tf.file, fd);
        error = -EINVAL;
        switch (op) {
        case EPOLL_CTL_ADD:
            if (!epi) {
                epds->events |= EPOLLERR | EPOLLHUP;
                error = ep_insert(ep, epds, tf.file, fd, full_check);
            } else {
                error = -EEXIST;
            }
            break;
        case EPOLL_CTL_DEL:
            error = epi ? ep_remove(ep, epi) : -ENOENT;
            break;
        case EPOLL_CTL_MOD:
            if (!epi) {
                error = -ENOENT;
            } else if (!(epi->event.events & EPOLLEXCLUSIVE)) {
                epds->events |= EPOLLERR | EPOLLHUP;
                error = ep_modify(ep, epi, epds);
            }
            break;
        }
        if (tep)
            mutex_unlock(&tep->mtx);
        mutex_unlock(&ep->mtx);
    }
out_check:
    if (full_check) {
        clear_tfile_check_list();
        loop_check_gen++;
        mutex_unlock(&epmutex);
    }
out_tput:
    fdput(tf);
out_put:
    fdput(f);
    return error;
}

long do_epoll_wait(int epfd, epoll_event __user* events, int maxevents, int timeout)
{
    if (maxevents <= 0 || maxevents > EP_MAX_EVENTS)
        return -EINVAL;
    if (!user_range_ok(events, static_cast<unsigned long>(maxevents) * sizeof(epoll_event)))
        return -EFAULT;
    fd_ref f = fd_ref_from_word(__fdget(unsigned(epfd)));
    if (!f.file)
        return -EBADF;
    long error = -EINVAL;
    if (is_file_epoll(f.file))
        error = ep_poll(static_cast<epoll_instance*>(f.file->private_data), events, maxevents, timeout);
    fdput(f);
    return error;
}

unsigned long max_watches_min = 0;
unsigned long max_watches_max = MAX_USER_WATCHES_LIMIT;

sysctl_table epoll_sysctls[] = {
    {"max_user_watches", &max_user_watches, sizeof(unsigned long), 0644, nullptr, proc_doulongvec_minmax,
     nullptr, &max_watches_min, &max_watches_max},
    {},
};

int eventpoll_initcall() { return eventpoll_init(); }

}  // namespace

bool is_file_epoll(const filp* file) { return file->f_op == &epoll_file_ops; }

void eventpoll_release_watched_file(filp* file)
{
    // Most files were never watched: no lock for them.
    if (list_empty(&file->f_ep_links))
        return;
    mutex_guard g(&epmutex);
    for (epoll_item* epi : list_entries_safe(&file->f_ep_links, &epoll_item::fllink)) {
        epoll_instance* ep = epi->ep;
        mutex_guard m(&ep->mtx);
        ep_remove(ep, epi);
    }
}

int eventpoll_init()
{
    if (epi_cache)
        return 0;
    // 4% of low memory, divided by what one watch costs.
    unsigned long low = totalram_pages();
    max_user_watches = (low / 25) * PAGE_SIZE / EP_ITEM_COST;
    if (max_user_watches > MAX_USER_WATCHES_LIMIT)
        max_user_watches = MAX_USER_WATCHES_LIMIT;
    epi_cache = kmem_cache_create("eventpoll_epi", sizeof(epoll_item), 0,
                                  SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
    pwq_cache = kmem_cache_create("eventpoll_pwq", sizeof(epoll_hook), 0, SLAB_PANIC | SLAB_ACCOUNT, nullptr);
    (void)register_sysctl("fs/epoll", epoll_sysctls);
    return 0;
}

fs_initcall(eventpoll_initcall);

long sys_epoll_create1(int flags) { return do_epoll_create(flags); }

long sys_epoll_create(int size)
{
    if (size <= 0)
        return -EINVAL;
    return do_epoll_create(0);
}

long sys_epoll_ctl(int epfd, int op, int fd, epoll_event __user* event)
{
    epoll_event epds{};
    if (ep_op_has_event(op) && user_copy_in(&epds, event, sizeof epds))
        return -EFAULT;
    return do_epoll_ctl(epfd, op, fd, &epds);
}

long sys_epoll_wait(int epfd, epoll_event __user* events, int maxevents, int timeout)
{
    return do_epoll_wait(epfd, events, maxevents, timeout);
}

long sys_epoll_pwait(int epfd, epoll_event __user* events, int maxevents, int timeout,
                     const sigset_t __user* sigmask, size_t sigsetsize)
{
    int error = user_sigmask_install(sigmask, sigsetsize);
    if (error)
        return error;
    long ret = do_epoll_wait(epfd, events, maxevents, timeout);
    task_struct* t = current;
    if (ret == -EINTR) {
        // The mask stays for the delivery of the signal; the frame restores it.
        if (t->restore_blocked && !signal_pending(t))
            pr_warn("epoll_pwait: interrupted with no signal pending\n");
    } else if (t->restore_blocked) {
        t->restore_blocked = 0;
        current_sigmask_set(&t->saved_blocked);
    }
    return ret;
}

}  // namespace varnu
