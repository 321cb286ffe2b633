// Between the watchdog core's registration half (watchdog_core.cpp) and its device files and
// keep-alive worker (watchdog_dev.cpp).
//
// Lock order: watchdog_deferred_mutex, then a device's wd_data->lock. The timer's expiry runs
// in hard interrupt context and only queues the ping work; every call of the driver's
// operations happens under wd_data->lock, from a system call or from the "watchdogd" thread.
#pragma once

#include <varnu/cdev.h>
#include <varnu/device.h>
#include <varnu/hrtimer.h>
#include <varnu/idr.h>
#include <varnu/kthread.h>
#include <varnu/ktime.h>
#include <varnu/mutex.h>
#include <varnu/watchdog.h>

namespace varnu {

// Bits of watchdog_core_data::status.
constexpr unsigned WATCHDOG_DEV_OPEN = 0;
constexpr unsigned WATCHDOG_ALLOW_RELEASE = 1;  // 'V' seen in the last write
constexpr unsigned WATCHDOG_KEEPALIVE_SEEN = 2;

// One per registered device; its device's release frees it, so an open file keeps it alive
// after the driver unregistered.
struct watchdog_core_data {
    device dev;
    struct cdev cdev;
    watchdog_device* wdd;  // null after unregistration; under lock
    mutex lock;
    ktime_t last_keepalive;     // last user keep-alive or start
    ktime_t last_hw_keepalive;  // last hardware ping
    ktime_t open_deadline;      // the worker stops pinging an unopened running watchdog then
    hrtimer timer;
    kthread_work work;
    unsigned long status;  // WATCHDOG_DEV_OPEN ... (atomic bit operations)
};

extern ida watchdog_ida;
extern list_head watchdog_deferred_list;
extern bool watchdog_deferred_done;
extern mutex watchdog_deferred_mutex;
extern kthread_worker* watchdog_kworker;
extern watchdog_core_data* watchdog_legacy_data;
extern dev_t watchdog_devt;
extern device_class watchdog_class;
extern bool watchdog_handle_boot;
extern unsigned watchdog_open_timeout;

// The worker, the class and the character region; 0 or the error (messages logged).
[[nodiscard]] int watchdog_dev_init();
// Registers the devices that came before the core's start-up step, in order; from then on
// registrations happen at once.
void watchdog_deferred_registration();
// Creates and removes a registered device's files and core record.
[[nodiscard]] int watchdog_dev_register(watchdog_device* wdd);
void watchdog_dev_unregister(watchdog_device* wdd);

}  // namespace varnu
