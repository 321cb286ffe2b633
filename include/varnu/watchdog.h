// The watchdog core (drivers/watchdog): hardware watchdog drivers register a watchdog_device;
// the core gives user space "watchdog%d" (minor = id) and, for watchdog 0, the misc device
// "watchdog" (minor 130), and keeps hardware with a short period alive between user pings
// from its "watchdogd" worker.
#pragma once

#include <uapi/varnu/watchdog.h>
#include <varnu/compiler.h>
#include <varnu/list.h>
#include <varnu/notifier.h>
#include <varnu/types.h>

namespace varnu {

struct device;
struct module;
struct sysfs_attr_group;
struct watchdog_device;
struct watchdog_core_data;

static_assert(sizeof(watchdog_info) == 40);

constexpr int WATCHDOG_MINOR = 130;
// Ids, and minors of the "watchdog" character region.
constexpr int MAX_DOGS = 32;
// The largest timeout in seconds whose milliseconds still fit 32 bits.
constexpr u32 WATCHDOG_MAX_TIMEOUT = 4294967;

// The driver's operations, in this order. All return 0 or a negative error number, except
// status and get_timeleft, which return values.
struct watchdog_ops {
    module* owner;
    int (*start)(watchdog_device* wdd);  // required
    int (*stop)(watchdog_device* wdd);   // required unless max_hw_heartbeat_ms is set
    int (*ping)(watchdog_device* wdd);   // optional: start serves instead
    unsigned (*status)(watchdog_device* wdd);
    int (*set_timeout)(watchdog_device* wdd, unsigned timeout);
    int (*set_pretimeout)(watchdog_device* wdd, unsigned pretimeout);
    unsigned (*get_timeleft)(watchdog_device* wdd);
    int (*restart)(watchdog_device* wdd, unsigned long action, void* data);
    long (*ioctl)(watchdog_device* wdd, unsigned cmd, unsigned long arg);
};

// Bits of watchdog_device::status.
constexpr unsigned WATCHDOG_ACTIVE = 0;           // started from user space
constexpr unsigned WATCHDOG_NOWAYOUT = 1;         // may not be stopped once started
constexpr unsigned WATCHDOG_STOP_ON_REBOOT = 2;
constexpr unsigned WATCHDOG_HW_RUNNING = 3;       // runs though user space has not started it
constexpr unsigned WATCHDOG_STOP_ON_UNREGISTER = 4;

// Filled and owned by the driver.
struct watchdog_device {
    int id;  // 0 to 31, assigned at registration
    device* parent;
    const sysfs_attr_group** groups;
    const watchdog_info* info;
    const watchdog_ops* ops;
    const void* governor;  // pre-timeout governor: always null here
    u32 bootstatus;
    u32 timeout;      // seconds; 0 = not known
    u32 pretimeout;   // seconds; 0 = none
    u32 min_timeout;
    u32 max_timeout;  // 0 = no limit
    u32 min_hw_heartbeat_ms;
    u32 max_hw_heartbeat_ms;  // 0 = the core's worker is not used for the driver
    notifier_block reboot_nb;
    notifier_block restart_nb;
    void* driver_data;
    watchdog_core_data* wd_data;  // the core's, null while unregistered
    unsigned long status;         // WATCHDOG_ACTIVE ... bits
    list_head deferred;

    watchdog_device() = default;
    NONCOPYABLE(watchdog_device);
};

inline bool watchdog_active(const watchdog_device* wdd) { return wdd->status & (1ul << WATCHDOG_ACTIVE); }
inline bool watchdog_hw_running(const watchdog_device* wdd)
{
    return wdd->status & (1ul << WATCHDOG_HW_RUNNING);
}
inline void watchdog_set_nowayout(watchdog_device* wdd, bool nowayout)
{
    if (nowayout)
        wdd->status |= 1ul << WATCHDOG_NOWAYOUT;
}
inline void watchdog_stop_on_reboot(watchdog_device* wdd) { wdd->status |= 1ul << WATCHDOG_STOP_ON_REBOOT; }
inline void watchdog_stop_on_unregister(watchdog_device* wdd)
{
    wdd->status |= 1ul << WATCHDOG_STOP_ON_UNREGISTER;
}
inline void watchdog_set_drvdata(watchdog_device* wdd, void* data) { wdd->driver_data = data; }
inline void* watchdog_get_drvdata(const watchdog_device* wdd) { return wdd->driver_data; }

// Whether t is a timeout the core refuses: above WATCHDOG_MAX_TIMEOUT, below the minimum, or
// above the maximum where the core's worker does not stretch the hardware's period.
inline bool watchdog_timeout_invalid(const watchdog_device* wdd, unsigned t)
{
    return t > WATCHDOG_MAX_TIMEOUT || t < wdd->min_timeout ||
           (!wdd->max_hw_heartbeat_ms && wdd->max_timeout && t > wdd->max_timeout);
}

// Registration: before the core's start-up step the device is only queued (0).
[[nodiscard]] int watchdog_register_device(watchdog_device* wdd);
[[nodiscard]] int devm_watchdog_register_device(device* dev, watchdog_device* wdd);
void watchdog_unregister_device(watchdog_device* wdd);
void watchdog_set_restart_priority(watchdog_device* wdd, int priority);
// The initial timeout: the parameter, else the parent's "timeout-sec", else what is set.
int watchdog_init_timeout(watchdog_device* wdd, unsigned timeout_parm, device* dev);

}  // namespace varnu
