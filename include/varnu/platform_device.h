// The platform bus: devices that sit directly on the SoC, their resources and drivers.
#pragma once

#include <varnu/device.h>
#include <varnu/ioport.h>

namespace varnu {

struct mfd_cell;
struct property_entry;

constexpr int PLATFORM_DEVID_NONE = -1;
constexpr int PLATFORM_DEVID_AUTO = -2;
constexpr unsigned PLATFORM_NAME_SIZE = 20;

struct platform_device_id {
    char name[PLATFORM_NAME_SIZE];
    u32 driver_data;
};

struct pdev_archdata {};

struct platform_device {
    const char* name;
    int id;
    bool id_auto;
    device dev;
    u64 platform_dma_mask;
    u32 num_resources;
    varnu::resource* resource;
    const platform_device_id* id_entry;
    char* driver_override;
    varnu::mfd_cell* mfd_cell;
    pdev_archdata archdata;

    platform_device() = default;
    NONCOPYABLE(platform_device);
};

inline platform_device* to_platform_device(device* dev) { return container_of(dev, &platform_device::dev); }
inline void* platform_get_drvdata(const platform_device* pdev) { return dev_get_drvdata(&pdev->dev); }
inline void platform_set_drvdata(platform_device* pdev, void* data) { dev_set_drvdata(&pdev->dev, data); }
inline const platform_device_id* platform_get_device_id(const platform_device* pdev) { return pdev->id_entry; }

struct platform_driver {
    int (*probe)(platform_device* pdev);
    int (*remove)(platform_device* pdev);
    void (*shutdown)(platform_device* pdev);
    int (*suspend)(platform_device* pdev, pm_message state);
    int (*resume)(platform_device* pdev);
    varnu::driver driver;
    const platform_device_id* id_table;  // ended by an entry with an empty name
    bool prevent_deferred_probe;
};

inline platform_driver* to_platform_driver(varnu::driver* drv) { return container_of(drv, &platform_driver::driver); }

struct platform_device_info {
    device* parent;
    struct fwnode* fwnode;
    bool of_node_reused;
    const char* name;
    int id;
    const resource* res;
    unsigned num_res;
    const void* data;
    size_t size_data;
    u64 dma_mask;
    const property_entry* properties;
};

extern bus_type platform_bus_type;
extern device platform_bus;

// Devices.
[[nodiscard]] platform_device* platform_device_alloc(const char* name, int id);
[[nodiscard]] int platform_device_add_resources(platform_device* pdev, const resource* res, unsigned num);
// Gives the device a software node holding a copy of the properties, as its secondary node.
[[nodiscard]] int platform_device_add_properties(platform_device* pdev, const property_entry* properties);
[[nodiscard]] int platform_device_add_data(platform_device* pdev, const void* data, size_t size);
[[nodiscard]] int platform_device_add(platform_device* pdev);
[[nodiscard]] int platform_device_register(platform_device* pdev);
void platform_device_del(platform_device* pdev);
void platform_device_put(platform_device* pdev);
void platform_device_unregister(platform_device* pdev);
[[nodiscard]] platform_device* platform_device_register_full(const platform_device_info* info);
[[nodiscard]] int platform_add_devices(platform_device** devs, int num);
[[nodiscard]] platform_device* __platform_create_bundle(platform_driver* driver, int (*probe)(platform_device*),
                                                        const resource* res, unsigned n_res, const void* data,
                                                        size_t size, module* owner);
device* platform_find_device_by_driver(device* start, const varnu::driver* drv);

// Resources and interrupts.
resource* platform_get_resource(platform_device* pdev, unsigned type, unsigned num);
resource* platform_get_resource_byname(platform_device* pdev, unsigned type, const char* name);
int platform_get_irq_optional(platform_device* pdev, unsigned num);
int platform_get_irq(platform_device* pdev, unsigned num);
int platform_irq_count(platform_device* pdev);
int platform_get_irq_byname_optional(platform_device* pdev, const char* name);
int platform_get_irq_byname(platform_device* pdev, const char* name);

// Drivers.
[[nodiscard]] int __platform_driver_register(platform_driver* drv, module* owner);
inline int platform_driver_register(platform_driver* drv) { return __platform_driver_register(drv, nullptr); }
void platform_driver_unregister(platform_driver* drv);
[[nodiscard]] int __platform_register_drivers(platform_driver* const* drivers, unsigned count, module* owner);
void platform_unregister_drivers(platform_driver* const* drivers, unsigned count);
[[nodiscard]] int __platform_driver_probe(platform_driver* drv, int (*probe)(platform_device*), module* owner);

// The platform device created for a device-tree node, with a reference, or null.
platform_device* of_find_device_by_node(device_node* np);

}  // namespace varnu
