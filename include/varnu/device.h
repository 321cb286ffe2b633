// The device model: devices, their kinds, buses, drivers and classes, as drivers see them.
#pragma once

#include <stdarg.h>

#include <varnu/compiler.h>
#include <varnu/devnum.h>
#include <varnu/klist.h>
#include <varnu/kobject.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/of.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/refcount.h>
#include <varnu/spinlock.h>

namespace varnu {

struct device;
struct driver;
struct bus_type;
struct device_class;
struct device_private;
struct driver_private;
struct subsys_private;
struct fwnode;
struct dev_pm_ops;
struct dma_map_ops;
struct module;
struct notifier_block;
struct of_device_id;
struct dma_coherent_pool;

struct pm_message {
    int event;
};

struct device_kind {
    const char* name;  // DEVTYPE
    const attribute_group** groups;
    int (*uevent)(device* dev, uevent_env* env);
    char* (*devnode)(device* dev, umode_t* mode, kuid_t* uid, kgid_t* gid);
    void (*release)(device* dev);
    const dev_pm_ops* pm;
};

struct device_attribute {
    attribute attr;
    ssize_t (*show)(device* dev, device_attribute* attr, char* buf);
    ssize_t (*store)(device* dev, device_attribute* attr, const char* buf, size_t count);
};

// Supplier and consumer links of a device (their management is the device-link code's).
// The driver state a device's links follow.
enum dl_dev_state {
    LINKS_NO_DRIVER = 0,
    LINKS_PROBING = 1,
    LINKS_DRIVER_BOUND = 2,
    LINKS_UNBINDING = 3,
};

struct dev_links_info {
    list_head suppliers;  // device_link records through c_node
    list_head consumers;  // device_link records through s_node
    dl_dev_state status;
};

struct dev_pm_info {
    unsigned early_init : 1;
    unsigned wake_capable : 1;   // the device can signal a wake-up
    unsigned wake_enabled : 1;   // and is allowed to
    unsigned async_suspend : 1;  // may be suspended and resumed beside other devices
    void* qos;
    u32 driver_flags;
};

struct dev_pm_domain {
    const dev_pm_ops* ops;
    int (*activate)(device* dev);
    void (*sync)(device* dev);
    void (*dismiss)(device* dev);
};

struct device_dma_parameters {
    unsigned max_segment_size;
    unsigned long segment_boundary_mask;
};

struct dev_archdata {
    u64 bus_offset;  // added to a physical address to form the device's bus address
};

struct device {
    kobject kobj;
    device* parent;
    device_private* p;
    const char* init_name;
    const device_kind* type;
    bus_type* bus;
    varnu::driver* driver;
    void* platform_data;
    void* driver_data;
    varnu::mutex mutex;
    dev_links_info links;
    dev_pm_info power;
    dev_pm_domain* pm_domain;
    // DMA.
    const dma_map_ops* dma_op_table;
    u64* dma_mask;
    u64 coherent_dma_mask;
    u64 bus_dma_mask;
    unsigned long dma_pfn_offset;
    device_dma_parameters* dma_segment_params;
    dma_coherent_pool* coherent_pool;
    list_head dma_pool_list;
    device_node* of_node;
    struct fwnode* fwnode;
    dev_t devt;
    u32 id;
    spinlock devres_lock;
    // Managed resources, oldest first. device_initialize makes the head empty; a null link
    // means it never did, which devres_release_device reports instead of walking garbage.
    list_head devres_head;
    device_class* class_;
    const attribute_group** groups;
    void (*release)(device* dev);
    void* iommu_group;
    void* iommu_param;
    dev_archdata archdata;
    bool offline_disabled : 1;
    bool offline : 1;
    bool of_node_reused : 1;

    device() = default;
    NONCOPYABLE(device);
};

inline device* kobj_to_dev(kobject* kobj) { return container_of(kobj, &device::kobj); }

inline const char* dev_name(const device* dev)
{
    // The initial name until the device is added.
    if (dev->init_name)
        return dev->init_name;
    return kobject_name(&dev->kobj);
}
[[nodiscard]] int dev_set_name(device* dev, const char* fmt, ...) __printf(2, 3);

inline void* dev_get_drvdata(const device* dev) { return dev->driver_data; }
// A device may wake the system when it can and is allowed to.
inline bool device_may_wake(const device* dev) { return dev->power.wake_capable && dev->power.wake_enabled; }
inline void dev_set_drvdata(device* dev, void* data) { dev->driver_data = data; }
inline void* dev_get_platdata(const device* dev) { return dev->platform_data; }

inline void device_lock(device* dev) { mutex_lock(&dev->mutex); }
inline int device_trylock(device* dev) { return mutex_trylock(&dev->mutex); }
inline void device_unlock(device* dev) { mutex_unlock(&dev->mutex); }
inline bool device_is_locked(device* dev) { return mutex_is_locked(&dev->mutex); }
using device_lock_guard = lock_guard<device_lock, device_unlock>;

// Registration.
void device_initialize(device* dev);
[[nodiscard]] int device_add(device* dev);
[[nodiscard]] int device_register(device* dev);
void device_del(device* dev);
void device_unregister(device* dev);
device* get_device(device* dev);
void put_device(device* dev);
bool kill_device(device* dev);
bool device_is_registered(device* dev);
// Calls fn on each child, oldest first (or newest first), until it returns non-zero; that
// value, or 0. A child may be removed by fn.
int device_for_each_child(device* parent, void* data, int (*fn)(device* dev, void* data));
int device_for_each_child_reverse(device* parent, void* data, int (*fn)(device* dev, void* data));

[[nodiscard]] int device_create_file(device* dev, const device_attribute* attr);
void device_remove_file(device* dev, const device_attribute* attr);
bool device_remove_file_self(device* dev, const device_attribute* attr);
[[nodiscard]] int device_create_bin_file(device* dev, const bin_attribute* attr);
void device_remove_bin_file(device* dev, const bin_attribute* attr);
[[nodiscard]] int device_add_groups(device* dev, const attribute_group** groups);
void device_remove_groups(device* dev, const attribute_group** groups);
const char* dev_driver_string(const device* dev);

// A device attribute whose show and store work on a plain variable.
struct device_ext_attribute {
    device_attribute attr;
    void* var;
};
ssize_t device_show_ulong(device* dev, device_attribute* attr, char* buf);
ssize_t device_store_ulong(device* dev, device_attribute* attr, const char* buf, size_t size);
ssize_t device_show_int(device* dev, device_attribute* attr, char* buf);
ssize_t device_store_int(device* dev, device_attribute* attr, const char* buf, size_t size);
ssize_t device_show_bool(device* dev, device_attribute* attr, char* buf);
ssize_t device_store_bool(device* dev, device_attribute* attr, const char* buf, size_t size);

// Match predicates for class_find_device, bus_find_device and friends.
int device_match_name(device* dev, const void* name);  // a trailing newline of `name` ignored
int device_match_of_node(device* dev, const void* np);
int device_match_fwnode(device* dev, const void* node);
int device_match_devt(device* dev, const void* pdevt);
int device_match_acpi_dev(device* dev, const void* adev);  // never: there are no ACPI companions
int device_match_any(device* dev, const void* unused);
// The device's firmware node: its tree node's handle, else its own.
fwnode* dev_fwnode(device* dev);

// Children, in the order they were added (or from the last one).
int device_for_each_child(device* parent, void* data, int (*fn)(device* dev, void* data));
int device_for_each_child_reverse(device* parent, void* data, int (*fn)(device* dev, void* data));
// With a reference the caller drops.
device* device_find_child(device* parent, void* data, int (*match)(device* dev, void* data));
device* device_find_child_by_name(device* parent, const char* name);

void set_primary_fwnode(device* dev, fwnode* node);
void device_set_secondary_fwnode(device* dev, fwnode* node);
void device_set_of_node_from_dev(device* dev, const device* dev2);

// Attribute groups removed again when the driver unbinds.
[[nodiscard]] int devm_device_add_group(device* dev, const attribute_group* grp);
[[nodiscard]] int devm_device_add_groups(device* dev, const attribute_group** groups);
void devm_device_remove_group(device* dev, const attribute_group* grp);
void devm_device_remove_groups(device* dev, const attribute_group** groups);

// Class devices in one call: the registered device or an error pointer.
device* device_create(device_class* cls, device* parent, dev_t devt, void* drvdata, const char* fmt, ...)
    __printf(5, 6);
device* device_create_vargs(device_class* cls, device* parent, dev_t devt, void* drvdata, const char* fmt,
                            va_list args) __printf(5, 0);
device* device_create_with_groups(device_class* cls, device* parent, dev_t devt, void* drvdata,
                                  const attribute_group** groups, const char* fmt, ...) __printf(6, 7);
// Unregisters the class's device with that number, if there is one.
void device_destroy(device_class* cls, dev_t devt);

// A device at the top of /sys/devices for code without a real parent.
device* __root_device_register(const char* name, module* owner);
inline device* root_device_register(const char* name) { return __root_device_register(name, nullptr); }
void root_device_unregister(device* root);

// Where device_move puts the device in the shutdown order.
enum dpm_order {
    MOVE_ORDER_NONE = 0,
    MOVE_ORDER_DEV_AFTER_PARENT = 1,
    MOVE_ORDER_PARENT_BEFORE_DEV = 2,
    MOVE_ORDER_DEV_LAST = 3,
};
[[nodiscard]] int device_rename(device* dev, const char* new_name);
[[nodiscard]] int device_move(device* dev, device* new_parent, dpm_order order);

// 0 on a change, 1 when already in that state, or an error.
int device_online(device* dev);
int device_offline(device* dev);
// Serialises online and offline requests; the sysfs form asks the writer to retry when busy.
void lock_device_hotplug();
void unlock_device_hotplug();
int device_hotplug_sysfs_lock();

// Shuts every device down, last registered first (restart, halt and power-off).
void device_shutdown_all();

// The device model's start routine: the roots of sysfs's device tree and the platform bus.
void device_model_init();
extern kset* device_root_set;
extern kobject* dev_number_dir;
extern kobject* dev_block_dir;
extern kobject* dev_char_dir;
kobject* virtual_device_parent(device* dev);
// Called for every device added and removed when set (board and firmware glue).
extern int (*platform_notify)(device* dev);
extern int (*platform_notify_remove)(device* dev);

// Device messages: "driver device: text", logged with a dictionary naming the device
// ("SUBSYSTEM=...", "DEVICE=..."); without a device, "(NULL device *): text".
void dev_printk(const char* level, const device* dev, const char* fmt, ...) __printf(3, 4);
void _dev_emerg(const device* dev, const char* fmt, ...) __printf(2, 3);
void _dev_alert(const device* dev, const char* fmt, ...) __printf(2, 3);
void _dev_crit(const device* dev, const char* fmt, ...) __printf(2, 3);
void _dev_err(const device* dev, const char* fmt, ...) __printf(2, 3);
void _dev_warn(const device* dev, const char* fmt, ...) __printf(2, 3);
void _dev_notice(const device* dev, const char* fmt, ...) __printf(2, 3);
void _dev_info(const device* dev, const char* fmt, ...) __printf(2, 3);
#define dev_emerg(dev, fmt, ...) ::varnu::_dev_emerg(dev, fmt __VA_OPT__(, ) __VA_ARGS__)
#define dev_alert(dev, fmt, ...) ::varnu::_dev_alert(dev, fmt __VA_OPT__(, ) __VA_ARGS__)
#define dev_crit(dev, fmt, ...) ::varnu::_dev_crit(dev, fmt __VA_OPT__(, ) __VA_ARGS__)
#define dev_err(dev, fmt, ...) ::varnu::_dev_err(dev, fmt __VA_OPT__(, ) __VA_ARGS__)
#define dev_warn(dev, fmt, ...) ::varnu::_dev_warn(dev, fmt __VA_OPT__(, ) __VA_ARGS__)
#define dev_notice(dev, fmt, ...) ::varnu::_dev_notice(dev, fmt __VA_OPT__(, ) __VA_ARGS__)
#define dev_info(dev, fmt, ...) ::varnu::_dev_info(dev, fmt __VA_OPT__(, ) __VA_ARGS__)
#define dev_dbg(dev, fmt, ...) ::varnu::dev_printk(KERN_DEBUG, dev, fmt __VA_OPT__(, ) __VA_ARGS__)
// A pre-formatted message at a numeric level, with the device's dictionary; the log
// writer's result.
int dev_printk_emit(int level, const device* dev, const char* fmt, ...) __printf(3, 4);
int dev_vprintk_emit(int level, const device* dev, const char* fmt, va_list args) __printf(3, 0);
// Reports a probe failure and returns `err`; a deferral is logged at debug level only.
int dev_err_probe(const device* dev, int err, const char* fmt, ...) __printf(3, 4);
// Reads the interface index of the network device that embeds `dev`, for the "DEVICE=n%u"
// dictionary entry; the network core's sysfs set-up sets it (net/core/net_sysfs.cpp). Before
// that no network device exists, and a "net" device is named as any other.
extern int (*dev_printk_net_ifindex)(const device* dev);

// ---- device links ----
//
// A link says that the consumer needs the supplier: with a managed link the consumer probes
// only while the supplier is bound, and unbinding the supplier unbinds the consumer first.
// A stateless link is bookkeeping for its creator, who deletes it.

constexpr u32 LINKF_STATELESS = 0x1;
constexpr u32 LINKF_AUTOREMOVE_CONSUMER = 0x2;
constexpr u32 LINKF_PM_RUNTIME = 0x4;
constexpr u32 LINKF_RPM_ACTIVE = 0x8;
constexpr u32 LINKF_AUTOREMOVE_SUPPLIER = 0x10;
constexpr u32 LINKF_AUTOPROBE_CONSUMER = 0x20;
constexpr u32 LINKF_MANAGED = 0x40;  // set by the link code on every link that is not stateless

enum device_link_state : int {
    LINK_STATE_NONE = -1,  // stateless, or dropped
    LINK_STATE_DORMANT = 0,
    LINK_STATE_AVAILABLE = 1,  // supplier bound, consumer not
    LINK_STATE_CONSUMER_PROBE = 2,
    LINK_STATE_ACTIVE = 3,  // both bound
    LINK_STATE_SUPPLIER_UNBIND = 4,
};

struct device_link {
    device* supplier;  // with a reference held
    list_head s_node;  // in the supplier's consumer list
    device* consumer;  // with a reference held
    list_head c_node;  // in the consumer's supplier list
    device_link_state status;
    u32 flags;
    refcount_t rpm_active;  // run-time power management count, a record only
    varnu::kref kref;
    varnu::rcu_head rcu_head;
};

IMAGE_LAYOUT_ASSERT(sizeof(device_link) == 48);

// The new or existing link, or null: invalid flags, a supplier not in sysfs, a link that
// would close a dependency cycle, or no memory.
device_link* device_link_add(device* consumer, device* supplier, u32 flags);
// Drop one reference of a stateless link (a managed one is only reported).
void device_link_del(device_link* link);
void device_link_remove(device* consumer, device* supplier);
// Move the device, its children and its consumers to the end of the shutdown order.
void device_pm_move_to_tail(device* dev);

// ---- buses ----

struct bus_type {
    const char* name;
    const char* dev_name;
    device* dev_root;
    const attribute_group** bus_groups;
    const attribute_group** dev_groups;
    const attribute_group** drv_groups;
    int (*match)(device* dev, driver* drv);
    int (*uevent)(device* dev, uevent_env* env);
    int (*probe)(device* dev);
    int (*remove)(device* dev);
    void (*shutdown)(device* dev);
    int (*online)(device* dev);
    int (*offline)(device* dev);
    int (*suspend)(device* dev, pm_message state);
    int (*resume)(device* dev);
    int (*num_vf)(device* dev);
    int (*dma_configure)(device* dev);
    const dev_pm_ops* pm;
    const void* iommu_ops;
    subsys_private* p;
    bool need_parent_lock;
};

// Bus notifier events; the device is the chain's data.
constexpr unsigned long BUS_NOTIFY_ADD_DEVICE = 1;
constexpr unsigned long BUS_NOTIFY_DEL_DEVICE = 2;
constexpr unsigned long BUS_NOTIFY_REMOVED_DEVICE = 3;
constexpr unsigned long BUS_NOTIFY_BIND_DRIVER = 4;
constexpr unsigned long BUS_NOTIFY_BOUND_DRIVER = 5;
constexpr unsigned long BUS_NOTIFY_UNBIND_DRIVER = 6;
constexpr unsigned long BUS_NOTIFY_UNBOUND_DRIVER = 7;
constexpr unsigned long BUS_NOTIFY_DRIVER_NOT_BOUND = 8;

struct bus_attribute {
    attribute attr;
    ssize_t (*show)(bus_type* bus, char* buf);
    ssize_t (*store)(bus_type* bus, const char* buf, size_t count);
};

struct subsys_interface {
    const char* name;
    bus_type* subsys;
    list_head node;
    int (*add_dev)(device* dev, subsys_interface* sif);
    void (*remove_dev)(device* dev, subsys_interface* sif);
};

struct subsys_dev_iter {
    klist_iter ki;
    const device_kind* type;
};

[[nodiscard]] int bus_register(bus_type* bus);
void bus_unregister(bus_type* bus);
[[nodiscard]] int bus_register_notifier(bus_type* bus, notifier_block* nb);
int bus_unregister_notifier(bus_type* bus, notifier_block* nb);
[[nodiscard]] int bus_create_file(bus_type* bus, bus_attribute* attr);
void bus_remove_file(bus_type* bus, bus_attribute* attr);
kset* bus_get_kset(bus_type* bus);
klist* bus_get_device_klist(bus_type* bus);
int bus_for_each_dev(bus_type* bus, device* start, void* data, int (*fn)(device* dev, void* data));
device* bus_find_device(bus_type* bus, device* start, const void* data,
                        int (*match)(device* dev, const void* data));
device* bus_find_device_by_name(bus_type* bus, device* start, const char* name);
int bus_for_each_drv(bus_type* bus, driver* start, void* data,
                     int (*fn)(driver* drv, void* data));
void subsys_dev_iter_init(subsys_dev_iter* iter, bus_type* subsys, device* start, const device_kind* type);
device* subsys_dev_iter_next(subsys_dev_iter* iter);
void subsys_dev_iter_exit(subsys_dev_iter* iter);
device* subsys_find_device_by_id(bus_type* bus, unsigned id, device* hint);
[[nodiscard]] int subsys_interface_register(subsys_interface* sif);
void subsys_interface_unregister(subsys_interface* sif);
[[nodiscard]] int subsys_system_register(bus_type* subsys, const attribute_group** groups);
[[nodiscard]] int subsys_virtual_register(bus_type* subsys, const attribute_group** groups);
int bus_rescan_devices(bus_type* bus);
int device_reprobe(device* dev);
void bus_sort_breadthfirst(bus_type* bus, int (*compare)(const device* a, const device* b));

// ---- drivers ----

enum probe_type {
    PROBE_DEFAULT_STRATEGY = 0,
    PROBE_PREFER_ASYNCHRONOUS = 1,
    PROBE_FORCE_SYNCHRONOUS = 2,
};

struct driver {
    const char* name;
    bus_type* bus;
    module* owner;
    const char* mod_name;
    bool suppress_bind_attrs;
    enum probe_type probe_type;
    const of_device_id* of_match_table;
    const void* acpi_match_table;
    int (*probe)(device* dev);
    int (*remove)(device* dev);
    void (*shutdown)(device* dev);
    int (*suspend)(device* dev, pm_message state);
    int (*resume)(device* dev);
    const attribute_group** groups;
    const attribute_group** dev_groups;
    const dev_pm_ops* pm;
    void (*coredump)(device* dev);
    driver_private* p;
};

struct driver_attribute {
    attribute attr;
    ssize_t (*show)(driver* drv, char* buf);
    ssize_t (*store)(driver* drv, const char* buf, size_t count);
};

// --- "driver_override" files (spi_core) ---
// The store of a bus's "driver_override" file: the text up to the first newline replaces
// *override under the device lock (an empty one clears it); the old name is freed after.
// The write's length, -EINVAL from 4095 bytes on, or -ENOMEM.
ssize_t driver_set_override(device* dev, char** override, const char* buf, size_t count);
// --- end of spi_core's section ---

[[nodiscard]] int driver_register(driver* drv);
void driver_unregister(driver* drv);
driver* driver_find(const char* name, bus_type* bus);
[[nodiscard]] int driver_create_file(driver* drv, const driver_attribute* attr);
void driver_remove_file(driver* drv, const driver_attribute* attr);
void driver_remove_attr_groups(driver* drv, const attribute_group** groups);
int driver_for_each_device(driver* drv, device* start, void* data, int (*fn)(device* dev, void* data));
device* driver_find_device(driver* drv, device* start, const void* data,
                           int (*match)(device* dev, const void* data));

// Binding.
[[nodiscard]] int device_attach(device* dev);
void device_initial_probe(device* dev);
[[nodiscard]] int driver_attach(driver* drv);
[[nodiscard]] int device_bind_driver(device* dev);
void device_release_driver(device* dev);
void device_driver_detach(device* dev);
int device_driver_attach(driver* drv, device* dev);
void wait_for_device_probe();
void device_block_probing();
int driver_probing_idle_check();
bool device_is_bound(device* dev);
// Boot options "deferred_probe_timeout=" and "driver_async_probe=".
int deferred_probe_timeout_option(char* text);
int driver_async_probe_option(char* text);
// The late start-up step of deferred probing: enables it and retries twice.
int deferred_probe_initcall();
// Retries the deferred devices once the deferred-probe work is enabled.
void driver_deferred_probe_trigger();

// ---- classes ----

struct device_class {
    const char* name;
    module* owner;
    const attribute_group** class_groups;
    const attribute_group** dev_groups;
    kobject* dev_kobj;
    int (*dev_uevent)(device* dev, uevent_env* env);
    char* (*devnode)(device* dev, umode_t* mode);
    void (*class_release)(device_class* cls);
    void (*dev_release)(device* dev);
    int (*shutdown_pre)(device* dev);
    const kobject_ns_ops* ns_type;
    const void* (*namespace_)(device* dev);
    void (*get_ownership)(device* dev, kuid_t* uid, kgid_t* gid);
    const dev_pm_ops* pm;
    subsys_private* p;
};

struct class_interface {
    list_head node;
    device_class* class_;
    int (*add_dev)(device* dev, class_interface* intf);
    void (*remove_dev)(device* dev, class_interface* intf);
};

struct lock_class_key;

struct class_attribute {
    attribute attr;
    ssize_t (*show)(device_class* cls, class_attribute* attr, char* buf);
    ssize_t (*store)(device_class* cls, class_attribute* attr, const char* buf, size_t count);
};

// A read-only class file showing a constant string.
struct class_attribute_string {
    class_attribute attr;
    const char* str;
};

// A plain directory under /sys/class holding links kept for older user space.
struct class_compat {
    kobject* kobj;
};

struct class_dev_iter {
    klist_iter ki;
    const device_kind* type;  // only devices of this kind, when set
};

// The "class" set: /sys/class.
extern kset* class_root_set;

[[nodiscard]] int __class_register(device_class* cls, lock_class_key* key);
[[nodiscard]] inline int class_register(device_class* cls) { return __class_register(cls, nullptr); }
void class_unregister(device_class* cls);
// A class allocated here, freed by its own release; an error pointer on failure.
[[nodiscard]] device_class* __class_create(module* owner, const char* name, lock_class_key* key);
[[nodiscard]] inline device_class* class_create(module* owner, const char* name)
{
    return __class_create(owner, name, nullptr);
}
// Ignores null and error pointers.
void class_destroy(device_class* cls);
[[nodiscard]] int class_create_file_ns(device_class* cls, const class_attribute* attr, const void* ns);
void class_remove_file_ns(device_class* cls, const class_attribute* attr, const void* ns);
[[nodiscard]] inline int class_create_file(device_class* cls, const class_attribute* attr)
{
    return class_create_file_ns(cls, attr, nullptr);
}
inline void class_remove_file(device_class* cls, const class_attribute* attr)
{
    class_remove_file_ns(cls, attr, nullptr);
}
ssize_t show_class_attr_string(device_class* cls, class_attribute* attr, char* buf);
void class_dev_iter_init(class_dev_iter* iter, device_class* cls, device* start, const device_kind* type);
device* class_dev_iter_next(class_dev_iter* iter);
void class_dev_iter_exit(class_dev_iter* iter);
int class_for_each_device(device_class* cls, device* start, void* data, int (*fn)(device* dev, void* data));
// The first match after `start`, with a reference the caller drops.
device* class_find_device(device_class* cls, device* start, const void* data,
                          int (*match)(device* dev, const void* data));
[[nodiscard]] int class_interface_register(class_interface* intf);
void class_interface_unregister(class_interface* intf);
[[nodiscard]] class_compat* class_compat_register(const char* name);
void class_compat_unregister(class_compat* cls);
[[nodiscard]] int class_compat_create_link(class_compat* cls, device* dev, device* device_link);
void class_compat_remove_link(class_compat* cls, device* dev, device* device_link);

}  // namespace varnu

namespace varnu {

// ---- device connections ----

// A connection between two devices, described by the firmware or added by board code.
struct device_connection {
    struct fwnode* fwnode;   // the other end's node (only for firmware-described connections)
    const char* endpoint[2]; // the names of the two ends
    const char* id;
    list_head list;          // in the connection table
};

// Gives the object wanted at the other end of `con`, or null to go on searching; `ep` is -1
// for firmware-described connections, else the index of the end that is not the asker.
using devcon_match_fn_t = void* (*)(device_connection* con, int ep, void* data);

void* fwnode_connection_find_match(fwnode* node, const char* con_id, void* data,
                                   devcon_match_fn_t match);
void* device_connection_find_match(device* dev, const char* con_id, void* data, devcon_match_fn_t match);
// The device at the other end with a reference taken, ERR_PTR(-EPROBE_DEFER) while a known
// other end has not appeared yet, or null.
device* device_connection_find(device* dev, const char* con_id);
void device_connection_add(device_connection* con);
void device_connection_remove(device_connection* con);

}  // namespace varnu

namespace varnu {

// ---- module links ----

// Links a registered driver and the module entry that provides it, both ways; for a built-in
// driver (no module) the entry named by its module name, when there is one.
void driver_module_link(module* mod, driver* drv);
void driver_module_unlink(driver* drv);

}  // namespace varnu
