// The first version's event notifications: eventfds that a program registers through a
// group's cgroup.event_control to hear of usage crossing a threshold (memory.usage_in_bytes,
// memory.memsw.usage_in_bytes), of the group running into OOM (memory.oom_control), or of
// memory pressure (memory.pressure_level, mm/vmpressure.cpp).
//
// A registration lives until its eventfd is closed (the eventfd's hang-up wakes us) or the
// group goes offline; its removal runs on the system workqueue, never inside the wake-up.
// Threshold arrays are replaced under the group's thresholds_lock and read under RCU.
#include <varnu/bug.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/eventfd.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/kernfs.h>
#include <varnu/kstrtox.h>
#include <varnu/namei.h>
#include <varnu/page_counter.h>
#include <varnu/poll.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>
#include <varnu/sort.h>
#include <varnu/string.h>
#include <varnu/vmpressure.h>
#include <varnu/wait.h>

#include "memcontrol_internal.h"

namespace varnu {

namespace {

// One OOM listener of a group, linked in its oom_notify list and guarded by memcg_oom_lock. The
// node takes no reference on the eventfd; the one held by the mem_cgroup_event record keeps it
// alive until the node is unlinked.
struct mem_cgroup_eventfd_list {
    list_head list;
    eventfd_ctx* eventfd;
};

// One registration. Once it succeeds, the record owns a reference on the eventfd context and one
// on the group's css; memcg_event_remove drops both and frees the record.
struct mem_cgroup_event {
    mem_cgroup* memcg;
    eventfd_ctx* eventfd;
    list_head list;  // in memcg->event_list; empty once unlinked
    int (*register_event)(mem_cgroup* memcg, eventfd_ctx* eventfd, const char* args);
    // Comes from the same event_targets row as register_event, so removal undoes exactly what that
    // handler set up.
    void (*unregister_event)(mem_cgroup* memcg, eventfd_ctx* eventfd);
    poll_table pt;
    wait_queue_head* wqh;
    wait_queue_entry wait;
    // Queued by whoever takes the record off event_list, under event_list_lock, so hang-up and
    // offline cannot both queue it.
    work_item remove;
};

// Both sets belong to the same group and share its one thresholds_lock; swap only picks which
// counter's arrays are meant.
mem_cgroup_thresholds* thresholds_of(mem_cgroup* memcg, bool swap)
{
    return swap ? &memcg->memsw_thresholds : &memcg->thresholds;
}

void __mem_cgroup_threshold(mem_cgroup* memcg, bool swap)
{
    rcu_read_lock();
    // Null when no threshold is registered, because the last unregistration publishes a null
    // primary.
    mem_cgroup_threshold_ary* t = rcu_dereference(thresholds_of(memcg, swap)->primary);
    if (!t) {
        rcu_read_unlock();
        return;
    }
    unsigned long usage = mem_cgroup_usage(memcg, swap);
    // Down from the current entry past every threshold above the usage, then up past every
    // one now reached: each crossing signals once, whichever the direction.
    int i = t->current_threshold;
    for (; i >= 0 && t->entries[i].threshold > usage; i--)
        (void)eventfd_signal(t->entries[i].eventfd, 1);
    // The index now names the last entry still at or below the usage, or -1, so the upward walk
    // starts one past it. With thresholds 10, 20, 30, current 2 and usage 15, the walk down
    // signals 30 and 20 and stops at 0; the walk up finds 20 not reached, and current becomes 0.
    i++;
    for (; unsigned(i) < t->size && t->entries[i].threshold <= usage; i++)
        (void)eventfd_signal(t->entries[i].eventfd, 1);
    t->current_threshold = i - 1;
    rcu_read_unlock();
}

// Compares instead of subtracting: a difference of unsigned longs does not fit the int result, and
// 1 << 32 would truncate to 0 and read as equal.
int compare_thresholds(const void* a, const void* b)
{
    unsigned long x = static_cast<const struct mem_cgroup_threshold*>(a)->threshold;
    unsigned long y = static_cast<const struct mem_cgroup_threshold*>(b)->threshold;
    return x > y ? 1 : x < y ? -1 : 0;
}

// The index of the last entry at or below the usage.
int last_threshold_below(const mem_cgroup_threshold_ary* t, unsigned long usage)
{
    int current = -1;
    for (unsigned i = 0; i < t->size; i++)
        if (t->entries[i].threshold <= usage)
            current = int(i);
    return current;
}

// Header and entries come in one block, uninitialised: the caller must set size, current_threshold
// and every entry before publishing it. Returns null on failure.
mem_cgroup_threshold_ary* alloc_thresholds(unsigned size)
{
    return static_cast<mem_cgroup_threshold_ary*>(
        kmalloc(sizeof(mem_cgroup_threshold_ary) + size * sizeof(struct mem_cgroup_threshold), GFP_KERNEL));
}

// Builds a larger sorted copy of the array and publishes it in place of the old one. Readers never
// see a half-built array, and a parse or allocation failure leaves the existing registrations as
// they were.
int __mem_cgroup_usage_register_event(mem_cgroup* memcg, eventfd_ctx* eventfd, const char* args, bool swap)
{
    unsigned long threshold;
    // Holds 31 characters and the terminator; a longer argument is rejected, not cut. The copy is
    // needed because args is const and strim writes to its buffer.
    char text[32];
    if (strscpy(text, args, sizeof(text)) < 0)
        return -EINVAL;
    if (int ret = page_counter_memparse(strim(text), "-1", &threshold))
        return ret;
    mutex_lock(&memcg->thresholds_lock);
    mem_cgroup_thresholds* thresholds = thresholds_of(memcg, swap);
    unsigned long usage = mem_cgroup_usage(memcg, swap);
    // What was crossed before this registration is signalled to the old entries first.
    if (thresholds->primary)
        __mem_cgroup_threshold(memcg, swap);
    unsigned size = thresholds->primary ? thresholds->primary->size + 1 : 1;
    mem_cgroup_threshold_ary* fresh = alloc_thresholds(size);
    if (!fresh) {
        mutex_unlock(&memcg->thresholds_lock);
        return -ENOMEM;
    }
    fresh->size = size;
    if (thresholds->primary)
        memcpy(fresh->entries, thresholds->primary->entries, (size - 1) * sizeof(struct mem_cgroup_threshold));
    fresh->entries[size - 1] = {eventfd, threshold};
    // Both walks in __mem_cgroup_threshold and last_threshold_below rely on ascending order.
    sort(fresh->entries, size, sizeof(struct mem_cgroup_threshold), compare_thresholds, nullptr);
    // A threshold the usage has already passed counts as crossed and is not signalled on
    // registration. Adding 200 to 100 and 300 at usage 250 gives current 1, the entry for 200; the
    // next signal for it comes when usage drops below 200.
    fresh->current_threshold = last_threshold_below(fresh, usage);
    kfree(thresholds->spare);
    // The old primary is kept so that unregistering, which has no way to report an error, needs no
    // allocation. It has room for one entry less than the new primary, the most that can remain
    // after a removal.
    thresholds->spare = thresholds->primary;
    rcu_assign_pointer(thresholds->primary, fresh);
    // Readers of the old primary are gone before the next change reuses it as the spare.
    synchronize_rcu();
    mutex_unlock(&memcg->thresholds_lock);
    return 0;
}

// Drops every entry of this eventfd, not just one. If a program registered the same eventfd for
// two thresholds, the first removal clears both and the second finds nothing.
void __mem_cgroup_usage_unregister_event(mem_cgroup* memcg, eventfd_ctx* eventfd, bool swap)
{
    mutex_lock(&memcg->thresholds_lock);
    mem_cgroup_thresholds* thresholds = thresholds_of(memcg, swap);
    if (!thresholds->primary) {
        mutex_unlock(&memcg->thresholds_lock);
        return;
    }
    unsigned long usage = mem_cgroup_usage(memcg, swap);
    __mem_cgroup_threshold(memcg, swap);
    unsigned size = 0;
    bool found = false;
    for (unsigned i = 0; i < thresholds->primary->size; i++) {
        if (thresholds->primary->entries[i].eventfd != eventfd)
            size++;
        else
            found = true;
    }
    // Must return before the spare is touched: with nothing removed, size equals the primary's
    // full size, while the spare may be one entry shorter or null.
    if (!found) {
        mutex_unlock(&memcg->thresholds_lock);
        return;
    }
    mem_cgroup_threshold_ary* fresh = nullptr;
    // No entries remain, so both arrays go: the spare here, the primary once its readers have
    // finished.
    if (!size) {
        kfree(thresholds->spare);
        thresholds->spare = nullptr;
    } else {
        // The spare is at least as large as the primary less one entry: reused, never allocated.
        fresh = thresholds->spare;
        fresh->size = size;
        unsigned j = 0;
        // Copying in order keeps the entries sorted, so no new sort is needed.
        for (unsigned i = 0; i < thresholds->primary->size; i++)
            if (thresholds->primary->entries[i].eventfd != eventfd)
                fresh->entries[j++] = thresholds->primary->entries[i];
        fresh->current_threshold = last_threshold_below(fresh, usage);
    }
    thresholds->spare = thresholds->primary;
    rcu_assign_pointer(thresholds->primary, fresh);
    // A reader may still be signalling through the old array. Waiting here lets the old primary be
    // freed or reused, and lets memcg_event_remove drop its eventfd reference after this returns.
    synchronize_rcu();
    if (!fresh) {
        kfree(thresholds->spare);
        thresholds->spare = nullptr;
    }
    mutex_unlock(&memcg->thresholds_lock);
}

// This and the three wrappers below fix the swap argument so that the signatures fit the
// event_targets table.
int mem_cgroup_usage_register_event(mem_cgroup* memcg, eventfd_ctx* eventfd, const char* args)
{
    return __mem_cgroup_usage_register_event(memcg, eventfd, args, false);
}

int memsw_cgroup_usage_register_event(mem_cgroup* memcg, eventfd_ctx* eventfd, const char* args)
{
    return __mem_cgroup_usage_register_event(memcg, eventfd, args, true);
}

void mem_cgroup_usage_unregister_event(mem_cgroup* memcg, eventfd_ctx* eventfd)
{
    __mem_cgroup_usage_unregister_event(memcg, eventfd, false);
}

void memsw_cgroup_usage_unregister_event(mem_cgroup* memcg, eventfd_ctx* eventfd)
{
    __mem_cgroup_usage_unregister_event(memcg, eventfd, true);
}

// The args text is ignored, as an OOM listener has no parameter.
int mem_cgroup_oom_register_event(mem_cgroup* memcg, eventfd_ctx* eventfd, const char* args)
{
    auto* event = static_cast<mem_cgroup_eventfd_list*>(kmalloc(sizeof(mem_cgroup_eventfd_list), GFP_KERNEL));
    if (!event)
        return -ENOMEM;
    // mem_cgroup_oom_notify walks the list under the same lock, so it sees the node either fully
    // linked or not at all.
    spin_lock(&memcg_oom_lock);
    event->eventfd = eventfd;
    list_push_back(&event->list, &memcg->oom_notify);
    // A group already under OOM is told at once.
    if (memcg->under_oom)
        (void)eventfd_signal(eventfd, 1);
    spin_unlock(&memcg_oom_lock);
    return 0;
}

void mem_cgroup_oom_unregister_event(mem_cgroup* memcg, eventfd_ctx* eventfd)
{
    spin_lock(&memcg_oom_lock);
    for (list_head* pos = memcg->oom_notify.next; pos != &memcg->oom_notify;) {
        mem_cgroup_eventfd_list* ev = list_entry(pos, &mem_cgroup_eventfd_list::list);
        // Step on before the node may be freed. The walk goes to the end of the list, so every
        // node of this eventfd is removed.
        pos = pos->next;
        if (ev->eventfd == eventfd) {
            list_unlink(&ev->list);
            kfree(ev);
        }
    }
    spin_unlock(&memcg_oom_lock);
}

// Runs from the workqueue because unregistering may sleep: the threshold handlers take a mutex and
// wait for an RCU grace period.
void memcg_event_remove(work_item* work)
{
    // The wait entry is embedded in the record, so it has to leave the eventfd's queue before the
    // record is freed. The count read out with it is not used.
    mem_cgroup_event* event = container_of(work, &mem_cgroup_event::remove);
    mem_cgroup* memcg = event->memcg;
    u64 cnt;
    (void)eventfd_ctx_remove_wait_queue(event->eventfd, &event->wait, &cnt);
    event->unregister_event(memcg, event->eventfd);
    // Tells user space the registration is gone.
    (void)eventfd_signal(event->eventfd, 1);
    eventfd_ctx_put(event->eventfd);
    kfree(event);
    // Uses the local copy, since the record is already freed. This pairs with the css reference
    // handed to memcg_event_register and comes last because the handlers above still use the
    // group.
    css_put(&memcg->css);
}

// The eventfd's wake-up: its hang-up (the file is being closed) ends the registration.
int memcg_event_wake(wait_queue_entry* wait, unsigned mode, int sync, void* key)
{
    mem_cgroup_event* event = container_of(wait, &mem_cgroup_event::wait);
    mem_cgroup* memcg = event->memcg;
    // The key carries the poll bits. Ordinary signals on the eventfd also arrive here and are
    // ignored.
    unsigned long flags = reinterpret_cast<unsigned long>(key);
    if (flags & EPOLLHUP) {
        // The record cannot be freed during this call: the waker holds the wait queue's lock,
        // which memcg_event_remove needs to detach the entry. Only the unlinking has to be settled
        // against memcg_event_offline.
        spin_lock(&memcg->event_list_lock);
        // Offline may have unlinked it and queued its removal already.
        if (!list_empty(&event->list)) {
            list_unlink_init(&event->list);
            schedule_work(&event->remove);
        }
        spin_unlock(&memcg->event_list_lock);
    }
    return 0;
}

// Called back from the vfs_poll in memcg_event_register with the eventfd's wait queue; this is
// what hooks memcg_event_wake onto it.
void memcg_event_ptable_queue_proc(filp* file, wait_queue_head* wqh, poll_table* pt)
{
    mem_cgroup_event* event = container_of(pt, &mem_cgroup_event::pt);
    event->wqh = wqh;
    add_wait_queue(wqh, &event->wait);
}

struct event_target {
    const char* name;
    int (*register_event)(mem_cgroup*, eventfd_ctx*, const char*);
    void (*unregister_event)(mem_cgroup*, eventfd_ctx*);
};

// Maps a control file's exact name to its pair of handlers. A new kind of event needs a row here,
// and its unregister handler must cope with an eventfd that is no longer present.
constexpr event_target event_targets[] = {
    {"memory.usage_in_bytes", mem_cgroup_usage_register_event, mem_cgroup_usage_unregister_event},
    {"memory.oom_control", mem_cgroup_oom_register_event, mem_cgroup_oom_unregister_event},
    {"memory.pressure_level", vmpressure_register_event, vmpressure_unregister_event},
    {"memory.memsw.usage_in_bytes", memsw_cgroup_usage_register_event, memsw_cgroup_usage_unregister_event},
};

}  // namespace

void mem_cgroup_threshold(mem_cgroup* memcg)
{
    // Usage also counts towards the ancestors, so a change in one group can cross a threshold at
    // any level up to the root.
    for (; memcg; memcg = parent_mem_cgroup(memcg)) {
        __mem_cgroup_threshold(memcg, false);
        if (do_memsw_account())
            __mem_cgroup_threshold(memcg, true);
    }
}

bool memcg_under_oom(mem_cgroup* memcg) { return memcg->under_oom > 0; }

// Signals the listeners of the group and of its descendants, since an OOM in a group concerns the
// whole subtree. The lock is taken anew for each group, not held across the iteration.
void mem_cgroup_oom_notify(mem_cgroup* memcg)
{
    for (mem_cgroup* iter = mem_cgroup_iter(memcg, nullptr, nullptr); iter; iter = mem_cgroup_iter(memcg, iter, nullptr)) {
        spin_lock(&memcg_oom_lock);
        for (list_head* pos = iter->oom_notify.next; pos != &iter->oom_notify; pos = pos->next)
            (void)eventfd_signal(list_entry(pos, &mem_cgroup_eventfd_list::list)->eventfd, 1);
        spin_unlock(&memcg_oom_lock);
    }
}

// The registration itself, once the descriptors are resolved: `name` is the control file's
// name and `file_css` the memory state of its directory (referenced, given to the record).
// 0, or the error with everything released.
int memcg_event_register(mem_cgroup* memcg, filp* efile, const char* name, cgroup_subsys_state* file_css,
                         const char* args)
{
    const event_target* target = nullptr;
    for (const event_target& t : event_targets)
        if (!strcmp(name, t.name))
            target = &t;
    // The css must be that of the group being written to: a control file from a child's directory
    // fails with -EINVAL even when its name matches.
    if (!target || file_css != &memcg->css) {
        if (!IS_ERR_OR_NULL(file_css))
            css_put(file_css);
        return -EINVAL;
    }
    auto* event = static_cast<mem_cgroup_event*>(kzalloc(sizeof(mem_cgroup_event), GFP_KERNEL));
    if (!event) {
        css_put(file_css);
        return -ENOMEM;
    }
    event->memcg = memcg;
    list_init(&event->list);
    init_poll_funcptr(&event->pt, memcg_event_ptable_queue_proc);
    event->wait.func = memcg_event_wake;
    event->wait.private_ = nullptr;
    list_init(&event->wait.entry);
    INIT_WORK(&event->remove, memcg_event_remove);
    event->eventfd = eventfd_ctx_fileget(efile);
    if (IS_ERR(event->eventfd)) {
        int err = int(PTR_ERR(event->eventfd));
        kfree(event);
        css_put(file_css);
        return err;
    }
    event->register_event = target->register_event;
    event->unregister_event = target->unregister_event;
    // The handler may signal the eventfd before this returns, so the context has to be resolved
    // first. Nothing after this step can fail, so no error path needs to call unregister_event.
    if (int ret = event->register_event(memcg, event->eventfd, args)) {
        eventfd_ctx_put(event->eventfd);
        kfree(event);
        css_put(file_css);
        return ret;
    }
    (void)vfs_poll(efile, &event->pt);
    // The record is hooked to the wait queue before it is listed. The caller's reference on efile
    // keeps the file open, so no hang-up can come in between and find the record unlisted.
    spin_lock(&memcg->event_list_lock);
    list_push_back(&event->list, &memcg->event_list);
    spin_unlock(&memcg->event_list_lock);
    return 0;
}

// Parses "<eventfd> <control fd> [args]" in decimal. For "5 7 4M", the first number stops at the
// space and gives 5, the second gives 7, and "4M" is passed to the handler.
ssize_t memcg_write_event_control(kernfs_open_file* of, char* buf, size_t nbytes, s64 off)
{
    mem_cgroup* memcg = mem_cgroup_from_css(of_css(of));
    buf = strim(buf);
    char* endp;
    unsigned efd = unsigned(simple_strtoul(buf, &endp, 10));
    if (endp == buf || *endp != ' ')
        return -EINVAL;
    buf = endp + 1;
    unsigned cfd = unsigned(simple_strtoul(buf, &endp, 10));
    if (endp == buf)
        return -EINVAL;
    // Arguments are optional: "5 7" leaves buf at the terminator, and the handler gets an empty
    // string.
    if (*endp == '\0')
        buf = endp;
    else if (*endp == ' ')
        buf = endp + 1;
    else
        return -EINVAL;

    filp* efile = fget(efd);
    if (!efile)
        return -EBADF;
    filp* cfile = fget(cfd);
    int ret;
    if (!cfile) {
        ret = -EBADF;
    } else if ((ret = inode_permission(cfile->f_inode, PERM_READ)) == 0) {
        // The control file must be one of this group's: its directory's memory state.
        dentry* d = cfile->f_path.dentry;
        cgroup_subsys_state* file_css = css_tryget_online_from_dir(d->d_parent, &memory_cgrp_subsys);
        if (IS_ERR(file_css))
            ret = -EINVAL;
        else
            ret = memcg_event_register(memcg, efile, d->d_name.name, file_css, buf);
    }
    if (cfile)
        fput(cfile);
    // Dropped only after registration is complete. If user space closed the descriptor meanwhile,
    // this is the last reference, and the hang-up now finds the record on event_list.
    fput(efile);
    return ret ? ret : ssize_t(nbytes);
}

// Only unlinks and queues, since the removal may sleep and a spinlock is held. Each record's css
// reference keeps the group allocated until its work has run.
void memcg_event_offline(mem_cgroup* memcg)
{
    spin_lock(&memcg->event_list_lock);
    while (!list_empty(&memcg->event_list)) {
        mem_cgroup_event* event = list_entry(memcg->event_list.next, &mem_cgroup_event::list);
        // Leaves the node empty, not dangling, which is how memcg_event_wake sees that the removal
        // is already queued.
        list_unlink_init(&event->list);
        schedule_work(&event->remove);
    }
    spin_unlock(&memcg->event_list_lock);
}

}  // namespace varnu
