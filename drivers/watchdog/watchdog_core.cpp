// The watchdog core's registration half: ids, the choice of the initial timeout, the reboot
// notifier and restart handler a driver asks for, and the list of devices registered before
// the core's start-up step, which that step registers in order.
#include "watchdog_core.h"

#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/idr.h>
#include <varnu/init.h>
#include <varnu/lock_guard.h>
#include <varnu/of.h>
#include <varnu/printk.h>
#include <varnu/reboot.h>

namespace varnu {

ida watchdog_ida = IDA_INIT;
constinit list_head watchdog_deferred_list = list_head_init(watchdog_deferred_list);
// False until the core's start-up step ran; under watchdog_deferred_mutex.
bool watchdog_deferred_done;
DEFINE_MUTEX(watchdog_deferred_mutex);

namespace {

// The parent's name, else the identity (a registration without info has neither).
const char* watchdog_name(const watchdog_device* wdd)
{
    if (!wdd || (!wdd->parent && !wdd->info))
        return "(null)";
    return wdd->parent ? dev_name(wdd->parent) : reinterpret_cast<const char*>(wdd->info->identity);
}

void watchdog_check_min_max_timeout(watchdog_device* wdd)
{
    // With a heartbeat limit the worker serves timeouts above the maximum.
    if (!wdd->max_hw_heartbeat_ms && wdd->min_timeout > wdd->max_timeout) {
        pr_info("watchdog: Invalid min and max timeout values, resetting to 0!\n");
        wdd->min_timeout = 0;
        wdd->max_timeout = 0;
    }
}

int watchdog_reboot_notifier(notifier_block* nb, unsigned long code, void* data)
{
    watchdog_device* wdd = container_of(nb, &watchdog_device::reboot_nb);
    if ((code == SYS_RESTART || code == SYS_HALT) && watchdog_active(wdd)) {
        if (wdd->ops->stop(wdd))
            return NOTIFY_BAD;
    }
    return NOTIFY_DONE;
}

int watchdog_restart_notifier(notifier_block* nb, unsigned long action, void* data)
{
    watchdog_device* wdd = container_of(nb, &watchdog_device::restart_nb);
    return wdd->ops->restart(wdd, action, data) ? NOTIFY_BAD : NOTIFY_DONE;
}

bool stop_on_reboot(const watchdog_device* wdd) { return wdd->status & (1ul << WATCHDOG_STOP_ON_REBOOT); }

int __watchdog_register_device(watchdog_device* wdd)
{
    if (!wdd || !wdd->info || !wdd->ops)
        return -EINVAL;
    if (!wdd->ops->start || (!wdd->ops->stop && !wdd->max_hw_heartbeat_ms))
        return -EINVAL;
    watchdog_check_min_max_timeout(wdd);

    int id = -1;
    if (wdd->parent && wdd->parent->of_node) {
        int alias = of_alias_get_id(wdd->parent->of_node, "watchdog");
        if (alias >= 0)
            id = ida_alloc_range(&watchdog_ida, unsigned(alias), unsigned(alias), GFP_KERNEL);
    }
    if (id < 0)
        id = ida_alloc_max(&watchdog_ida, MAX_DOGS - 1, GFP_KERNEL);
    if (id < 0)
        return id;
    wdd->id = id;

    int ret = watchdog_dev_register(wdd);
    if (ret) {
        ida_free(&watchdog_ida, unsigned(id));
        // Another driver holds minor 130: serve user space through watchdog1 and up only.
        if (!(id == 0 && ret == -EBUSY))
            return ret;
        id = ida_alloc_range(&watchdog_ida, 1, MAX_DOGS - 1, GFP_KERNEL);
        if (id < 0)
            return id;
        wdd->id = id;
        ret = watchdog_dev_register(wdd);
        if (ret) {
            ida_free(&watchdog_ida, unsigned(id));
            return ret;
        }
    }

    if (stop_on_reboot(wdd)) {
        if (!wdd->ops->stop) {
            pr_warn("watchdog: watchdog%d: stop_on_reboot not supported\n", wdd->id);
        } else {
            wdd->reboot_nb.notifier_call = watchdog_reboot_notifier;
            ret = register_reboot_notifier(&wdd->reboot_nb);
            if (ret) {
                pr_err("watchdog: watchdog%d: Cannot register reboot notifier (%d)\n", wdd->id, ret);
                watchdog_dev_unregister(wdd);
                ida_free(&watchdog_ida, unsigned(wdd->id));
                return ret;
            }
        }
    }

    if (wdd->ops->restart) {
        wdd->restart_nb.notifier_call = watchdog_restart_notifier;
        ret = register_restart_handler(&wdd->restart_nb);
        if (ret)
            pr_warn("watchdog: watchdog%d: Cannot register restart handler (%d)\n", wdd->id, ret);
    }
    return 0;
}

void __watchdog_unregister_device(watchdog_device* wdd)
{
    if (!wdd)
        return;
    if (wdd->ops->restart)
        unregister_restart_handler(&wdd->restart_nb);
    if (stop_on_reboot(wdd) && wdd->ops->stop)
        unregister_reboot_notifier(&wdd->reboot_nb);
    watchdog_dev_unregister(wdd);
    ida_free(&watchdog_ida, unsigned(wdd->id));
}

void devm_watchdog_unregister_device(device* dev, void* res)
{
    watchdog_unregister_device(*static_cast<watchdog_device**>(res));
}

}  // namespace

int watchdog_init_timeout(watchdog_device* wdd, unsigned timeout_parm, device* dev)
{
    const char* name = watchdog_name(wdd);
    int err = 0;
    watchdog_check_min_max_timeout(wdd);

    if (timeout_parm) {
        if (!watchdog_timeout_invalid(wdd, timeout_parm)) {
            wdd->timeout = timeout_parm;
            return 0;
        }
        pr_err("watchdog: %s: driver supplied timeout (%u) out of range\n", name, timeout_parm);
        err = -EINVAL;
    }

    u32 t = 0;
    if (dev && dev->of_node && of_property_read_u32(dev->of_node, "timeout-sec", &t) == 0) {
        if (t && !watchdog_timeout_invalid(wdd, t)) {
            wdd->timeout = t;
            return 0;
        }
        pr_err("watchdog: %s: DT supplied timeout (%u) out of range\n", name, t);
        err = -EINVAL;
    }

    if (err == -EINVAL && wdd->timeout)
        pr_warn("watchdog: %s: falling back to default timeout (%u)\n", name, wdd->timeout);
    return err;
}

void watchdog_set_restart_priority(watchdog_device* wdd, int priority) { wdd->restart_nb.priority = priority; }

int watchdog_register_device(watchdog_device* wdd)
{
    int ret = 0;
    {
        mutex_guard g(&watchdog_deferred_mutex);
        if (watchdog_deferred_done)
            ret = __watchdog_register_device(wdd);
        else
            list_push_back(&wdd->deferred, &watchdog_deferred_list);
    }
    if (ret) {
        pr_err("watchdog: %s: failed to register watchdog device (err = %d)\n", watchdog_name(wdd), ret);
    }
    return ret;
}

void watchdog_unregister_device(watchdog_device* wdd)
{
    mutex_guard g(&watchdog_deferred_mutex);
    if (watchdog_deferred_done) {
        __watchdog_unregister_device(wdd);
        return;
    }
    for (watchdog_device* w : list_entries(&watchdog_deferred_list, &watchdog_device::deferred)) {
        if (w == wdd) {
            list_unlink_init(&wdd->deferred);
            break;
        }
    }
}

int devm_watchdog_register_device(device* dev, watchdog_device* wdd)
{
    auto** rcwdd = static_cast<watchdog_device**>(
        devres_alloc(devm_watchdog_unregister_device, sizeof(watchdog_device*), GFP_KERNEL));
    if (!rcwdd)
        return -ENOMEM;
    int ret = watchdog_register_device(wdd);
    if (ret) {
        devres_free(rcwdd);
        return ret;
    }
    *rcwdd = wdd;
    devres_add(dev, rcwdd);
    return 0;
}

void watchdog_deferred_registration()
{
    mutex_guard g(&watchdog_deferred_mutex);
    watchdog_deferred_done = true;
    while (!list_empty(&watchdog_deferred_list)) {
        watchdog_device* wdd = list_first_entry(&watchdog_deferred_list, &watchdog_device::deferred);
        list_unlink_init(&wdd->deferred);
        int ret = __watchdog_register_device(wdd);
        if (ret)
            pr_err("watchdog: %s: failed to register watchdog device (err = %d)\n", watchdog_name(wdd), ret);
    }
}

// The core's start-up step: the worker, the class and the region, then every device that
// registered before it.
int watchdog_init()
{
    int err = watchdog_dev_init();
    if (err < 0)
        return err;
    watchdog_deferred_registration();
    return 0;
}
subsys_initcall(watchdog_init);

}  // namespace varnu
