// The device model's private records and the steps its files call in one another.
#pragma once

#include <varnu/device.h>
#include <varnu/klist.h>
#include <varnu/kobject.h>
#include <varnu/mutex.h>
#include <varnu/notifier.h>
#include <varnu/srcu.h>
#include <varnu/workqueue.h>

namespace varnu {

struct seq_file;

// One per bus and per class.
struct subsys_private {
    kset subsys;
    kset* devices_kset;
    list_head interfaces;
    varnu::mutex mutex;  // "subsys mutex"
    kset* drivers_kset;
    klist klist_devices;
    klist klist_drivers;
    blocking_notifier_head bus_notifier;
    unsigned drivers_autoprobe : 1;
    bus_type* bus;
    kset glue_dirs;
    device_class* class_;
};

inline subsys_private* to_subsys_private(kobject* kobj)
{
    return container_of(container_of(kobj, &kset::kobj), &subsys_private::subsys);
}

struct driver_private {
    kobject kobj;
    klist klist_devices;
    klist_node knode_bus;
    void* mkobj;  // the module's kobject link
    varnu::driver* driver;
};

inline driver_private* to_driver_private(kobject* kobj) { return container_of(kobj, &driver_private::kobj); }

struct device_private {
    klist klist_children;
    klist_node knode_parent;
    klist_node knode_driver;
    klist_node knode_bus;
    klist_node knode_class;
    list_head deferred_probe;
    varnu::driver* async_driver;
    varnu::device* device;
    bool dead : 1;
};

inline device_private* to_device_private_parent(klist_node* n) { return container_of(n, &device_private::knode_parent); }
inline device_private* to_device_private_driver(klist_node* n) { return container_of(n, &device_private::knode_driver); }
inline device_private* to_device_private_bus(klist_node* n) { return container_of(n, &device_private::knode_bus); }

// Start-up steps (core.cpp calls them from device_model_init).
int devices_init();
int buses_init();
int classes_init();
int firmware_init();
int platform_bus_init();

extern kset* bus_root_set;
extern kset* system_root_set;
extern const ktype device_ktype;

// Bus side of adding and removing devices (bus.cpp).
int bus_add_device(device* dev);
void bus_probe_device(device* dev);
void bus_remove_device(device* dev);
void bus_notify(device* dev, unsigned long event);
bus_type* bus_get(bus_type* bus);
void bus_put(bus_type* bus);

// Drivers on their bus (bus.cpp, driver.cpp).
int bus_add_driver(driver* drv);
void bus_unlink_driver(driver* drv);

// Binding (dd.cpp).
int driver_match_device(driver* drv, device* dev);
int driver_probe_device(driver* drv, device* dev);
void device_release_driver_internal(device* dev, driver* drv, device* parent);
void driver_unbind_all_devices(driver* drv);
bool driver_allows_async_probing(driver* drv);
void driver_deferred_probe_add(device* dev);
void driver_deferred_probe_del(device* dev);
// The names of the devices waiting on the deferred list, one per line: the debugfs file
// "devices_deferred", and the same text in a buffer (cut at its size).
int deferred_devs_show(seq_file* s, void* v);
ssize_t deferred_devices_show(char* buf, size_t size);
// The last retry and report once "deferred_probe_timeout=" seconds have passed after the
// late start-up step, which arms it.
void deferred_probe_timeout_work_func(work_item* work);
extern delayed_work_item deferred_probe_timeout_work;
// Test and start-up view of deferred probing.
extern bool driver_deferred_probe_enable;
extern int deferred_probe_timeout;
extern char async_probe_drv_names[256];

// Device links at the driver events of binding (device_link.cpp); all but the unbind helper under
// device_links_mutex. Before probing: 0, or -EPROBE_DEFER while a supplier is not bound.
int device_links_check_suppliers(device* dev);
void device_links_driver_bound(device* dev);
// After a failed probe, and after the driver went away.
void device_links_no_driver(device* dev);
void device_links_driver_cleanup(device* dev);
// Before unbinding: whether a consumer is still probing or bound.
bool device_links_busy(device* dev);
void device_links_unbind_consumers(device* dev);
// Device deletion: every link of the device goes.
void device_links_purge(device* dev);
// Readers of the link lists; freeing waits for them.
extern srcu_struct device_links_srcu;

inline bool device_is_dead(device* dev) { return dev->p && dev->p->dead; }

}  // namespace varnu
