// Media events of disks whose driver reports them (check_events): polling on the freezable
// power-efficient workqueue, accumulation of the reported bits until the open path clears
// them, change uevents, the default poll interval and the per-disk event attributes.
//
// A disk's event state is created blocked (block = 1), unblocked when the disk starts, polled
// while block is 0 and the interval is not, blocked again when the disk stops. The event lock
// (interrupts off) guards block, pending and clearing; the block mutex makes a second blocker
// wait until the first one's cancel of the work has finished.
#include "disk_internal.h"

#include <varnu/bug.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/ktl/new.h>
#include <varnu/list.h>
#include <varnu/moduleparam.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/sprintf.h>
#include <varnu/sysfs.h>
#include <varnu/workqueue.h>

namespace varnu {

struct disk_event_state {
    list_head node;             // on disk_event_list
    gendisk* disk;
    spinlock lock;              // block, pending, clearing; interrupts off
    mutex block_mutex;
    int block;                  // checks run only at 0
    u32 pending;                // reported, not yet cleared
    u32 clearing;               // to clear at the next check
    long poll_msecs;            // -1: the default interval
    delayed_work_item dwork;

    disk_event_state() = default;
    NONCOPYABLE(disk_event_state);
};

namespace {

constinit list_head disk_event_list = list_head_init(disk_event_list);  // disk_event_mutex
DEFINE_MUTEX(disk_event_mutex);

// "block.events_dfl_poll_msecs": 0 does not poll.
unsigned long disk_events_dfl_poll_msecs;

const char* const disk_event_names[] = {"media_change", "eject_request"};
char disk_uevent_media_change[] = "DISK_MEDIA_CHANGE=1";
char disk_uevent_eject_request[] = "DISK_EJECT_REQUEST=1";
char* const disk_uevents[] = {disk_uevent_media_change, disk_uevent_eject_request};

unsigned long disk_events_interval(gendisk* disk)
{
    disk_event_state* ev = disk->ev;
    long msecs = 0;
    if (ev->poll_msecs >= 0)
        msecs = ev->poll_msecs;
    else if (disk->event_flags & DISK_EV_FLAG_POLL)
        msecs = long(disk_events_dfl_poll_msecs);
    return msecs ? __msecs_to_jiffies(unsigned(msecs)) : 0;
}

void disk_events_unblock_now(gendisk* disk, bool check_now)
{
    disk_event_state* ev = disk->ev;
    spin_lock_irqsave_guard g(&ev->lock);
    if (WARN_ON_ONCE(ev->block <= 0))
        return;
    if (--ev->block)
        return;
    unsigned long intv = disk_events_interval(disk);
    if (check_now)
        (void)queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, 0);
    else if (intv)
        (void)queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, intv);
}

void disk_events_check(disk_event_state* ev, u32* clearing_ptr)
{
    gendisk* disk = ev->disk;
    const u32 clearing = *clearing_ptr;
    u32 events = disk->fops->check_events(disk, clearing);
    {
        spin_lock_irqsave_guard g(&ev->lock);
        events &= ~ev->pending;
        ev->pending |= events;
        *clearing_ptr &= ~clearing;
        unsigned long intv = disk_events_interval(disk);
        if (!ev->block && intv)
            (void)queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, intv);
    }
    // New events the disk announces, media change first.
    char* envp[3] = {};
    int nr = 0;
    for (unsigned i = 0; i < 2; i++)
        if (events & disk->events & (1u << i))
            envp[nr++] = disk_uevents[i];
    if (nr && (disk->event_flags & DISK_EV_FLAG_UEVENT))
        (void)kobject_uevent_env(&disk_dev(disk)->kobj, UEVENT_CHANGE, envp);
}

void disk_events_work(work_item* work)
{
    disk_event_state* ev = container_of(to_delayed_work(work), &disk_event_state::dwork);
    disk_events_check(ev, &ev->clearing);
}

// ---- attributes ----

ssize_t disk_events_text(unsigned events, char* buf)
{
    const char* delim = "";
    ssize_t pos = 0;
    for (unsigned i = 0; i < 2; i++) {
        if (events & (1u << i)) {
            pos += sprintf(buf + pos, "%s%s", delim, disk_event_names[i]);
            delim = " ";
        }
    }
    if (pos)
        pos += sprintf(buf + pos, "\n");
    return pos;
}

ssize_t disk_events_show(device* dev, device_attribute*, char* buf)
{
    gendisk* disk = disk_of_dev(dev);
    if (!(disk->event_flags & DISK_EV_FLAG_UEVENT))
        return 0;
    return disk_events_text(disk->events, buf);
}

ssize_t disk_events_async_show(device*, device_attribute*, char*)
{
    return 0;
}

ssize_t disk_events_poll_msecs_show(device* dev, device_attribute*, char* buf)
{
    gendisk* disk = disk_of_dev(dev);
    if (!disk->ev)
        return sprintf(buf, "-1\n");
    return sprintf(buf, "%ld\n", disk->ev->poll_msecs);
}

ssize_t disk_events_poll_msecs_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    gendisk* disk = disk_of_dev(dev);
    long intv;
    if (!count || sscanf(buf, "%ld", &intv) != 1)
        return -EINVAL;
    if (intv < -1)
        return -EINVAL;
    if (!disk->ev)
        return -ENODEV;
    disk_events_block(disk);
    disk->ev->poll_msecs = intv;
    disk_events_unblock_now(disk, true);
    return ssize_t(count);
}

device_attribute dev_attr_events = {{"events", 0444}, disk_events_show, nullptr};
device_attribute dev_attr_events_async = {{"events_async", 0444}, disk_events_async_show, nullptr};
device_attribute dev_attr_events_poll_msecs = {{"events_poll_msecs", 0644}, disk_events_poll_msecs_show,
                                               disk_events_poll_msecs_store};
const sysfs_attr* const disk_events_attrs[] = {&dev_attr_events.attr, &dev_attr_events_async.attr,
                                               &dev_attr_events_poll_msecs.attr, nullptr};

// The setter of the default interval: every disk is checked again so that it takes effect.
int disk_events_set_dfl_poll(const char* val, const kernel_param* kp)
{
    int ret = param_set_ulong(val, kp);
    if (ret < 0)
        return ret;
    mutex_guard g(&disk_event_mutex);
    for (disk_event_state* ev : list_entries(&disk_event_list, &disk_event_state::node))
        disk_events_flush(ev->disk, 0);
    return 0;
}

const kernel_param_ops disk_events_dfl_poll_msecs_param_ops = {
    .flags = 0,
    .set = disk_events_set_dfl_poll,
    .get = param_get_ulong,
    .free = nullptr,
};

}  // namespace

component_param_cb(block, events_dfl_poll_msecs, &disk_events_dfl_poll_msecs_param_ops,
                   &disk_events_dfl_poll_msecs, 0644);

void disk_events_block(gendisk* disk)
{
    disk_event_state* ev = disk->ev;
    if (!ev)
        return;
    mutex_guard m(&ev->block_mutex);
    bool cancel;
    {
        spin_lock_irqsave_guard g(&ev->lock);
        cancel = !ev->block++;
    }
    if (cancel)
        (void)cancel_delayed_work_sync(&ev->dwork);
}

void disk_events_unblock(gendisk* disk)
{
    if (disk->ev)
        disk_events_unblock_now(disk, false);
}

void disk_events_flush(gendisk* disk, unsigned mask)
{
    disk_event_state* ev = disk->ev;
    if (!ev)
        return;
    spin_lock_irqsave_guard g(&ev->lock);
    ev->clearing |= mask;
    if (!ev->block)
        (void)mod_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, 0);
}

unsigned disk_events_clear(gendisk* disk, unsigned mask)
{
    disk_event_state* ev = disk->ev;
    if (!ev) {
        // A driver with no event state may still say whether its medium changed.
        if ((mask & DISK_EV_MEDIA_CHANGE) && disk->fops->media_changed && disk->fops->media_changed(disk))
            return DISK_EV_MEDIA_CHANGE;
        return 0;
    }
    disk_events_block(disk);
    u32 clearing = mask;
    {
        spin_lock_irqsave_guard g(&ev->lock);
        clearing |= ev->clearing;
        ev->clearing = 0;
    }
    disk_events_check(ev, &clearing);
    // A flush asked for meanwhile gets its check at once.
    disk_events_unblock_now(disk, ev->clearing != 0);
    u32 pending;
    {
        spin_lock_irqsave_guard g(&ev->lock);
        pending = ev->pending & mask;
        ev->pending &= ~mask;
    }
    WARN_ON_ONCE(clearing & mask);
    return pending;
}

void disk_events_create(gendisk* disk)
{
    if (!disk->fops->check_events || !disk->events)
        return;
    void* mem = kzalloc(sizeof(disk_event_state), GFP_KERNEL);
    if (!mem) {
        pr_warn("%s: failed to initialize events\n", disk->disk_name);
        return;
    }
    auto* ev = new (mem) disk_event_state;
    list_init(&ev->node);
    ev->disk = disk;
    spin_lock_init(&ev->lock);
    mutex_init(&ev->block_mutex);
    ev->block = 1;
    ev->poll_msecs = -1;
    INIT_DELAYED_WORK(&ev->dwork, disk_events_work);
    disk->ev = ev;
}

void disk_events_start(gendisk* disk)
{
    if (sysfs_create_files(&disk_dev(disk)->kobj, disk_events_attrs) < 0)
        pr_warn("%s: failed to create sysfs files for events\n", disk->disk_name);
    if (!disk->ev)
        return;
    {
        mutex_guard g(&disk_event_mutex);
        list_push_back(&disk->ev->node, &disk_event_list);
    }
    // Lowers the block count from its initial 1 and checks at once.
    disk_events_unblock_now(disk, true);
}

void disk_events_stop(gendisk* disk)
{
    // A state that never started (its disk's addition ended first) is still blocked once,
    // as created, and not on the list: there is nothing to stop.
    if (disk->ev && !list_empty(&disk->ev->node)) {
        disk_events_block(disk);
        mutex_guard g(&disk_event_mutex);
        list_unlink_init(&disk->ev->node);
    }
    sysfs_remove_files(&disk_dev(disk)->kobj, disk_events_attrs);
}

void disk_events_release(gendisk* disk)
{
    // A disk that never started has its state still blocked once, as created.
    WARN_ON_ONCE(disk->ev && disk->ev->block != 1);
    kfree(disk->ev);
    disk->ev = nullptr;
}

}  // namespace varnu
