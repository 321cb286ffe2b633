// The platform bus: device naming with fixed and automatic ids, resource claiming, interrupt
// and resource lookups, matching, uevents and files, and the driver wrappers.
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/idr.h>
#include <varnu/kernel.h>
#include <varnu/ktl/new.h>
#include <varnu/of_device.h>
#include <varnu/property.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

#include "base.h"

#include <varnu/platform_device.h>

namespace varnu {

namespace {

ida platform_devid_ida = IDA_INIT;

// A device allocated here, with its name behind it in the same allocation.
struct platform_object {
    platform_device pdev;
    char name[];
};

void platform_device_release(device* dev)
{
    platform_object* pa = container_of(to_platform_device(dev), &platform_object::pdev);
    device_remove_properties(dev);
    kfree(pa->pdev.dev.platform_data);
    kfree(pa->pdev.mfd_cell);
    kfree(pa->pdev.resource);
    kfree(pa->pdev.driver_override);
    kfree(pa);
}

void release_claimed(platform_device* pdev, int from, int to, int step)
{
    for (int i = from; i != to; i += step) {
        resource* r = &pdev->resource[i];
        if (r->parent)
            release_resource(r);
    }
}

const platform_device_id* platform_match_id(const platform_device_id* id, platform_device* pdev)
{
    for (; id->name[0]; id++) {
        if (!strcmp(pdev->name, id->name)) {
            pdev->id_entry = id;
            return id;
        }
    }
    return nullptr;
}

int platform_match(device* dev, driver* drv)
{
    platform_device* pdev = to_platform_device(dev);
    platform_driver* pdrv = to_platform_driver(drv);
    // An override binds only the named driver, whatever else would match.
    if (pdev->driver_override)
        return !strcmp(pdev->driver_override, drv->name);
    if (of_driver_match_device(dev, drv))
        return 1;
    if (pdrv->id_table)
        return platform_match_id(pdrv->id_table, pdev) != nullptr;
    return !strcmp(pdev->name, drv->name);
}

int platform_uevent(device* dev, uevent_env* env)
{
    // A tree device is found by its node's alias.
    int rc = of_device_uevent_modalias(dev, env);
    if (rc != -ENODEV)
        return rc;
    return add_uevent_var(env, "MODALIAS=%s%s", "platform:", to_platform_device(dev)->name);
}

int platform_dma_configure(device* dev)
{
    if (dev->of_node)
        return of_dma_configure(dev, dev->of_node, true);
    return 0;
}

ssize_t modalias_show(device* dev, device_attribute*, char* buf)
{
    ssize_t len = of_device_modalias(dev, buf, PAGE_SIZE_SYSFS);
    if (len != -ENODEV)
        return len;
    return scnprintf(buf, PAGE_SIZE_SYSFS, "platform:%s\n", to_platform_device(dev)->name);
}

ssize_t driver_override_show(device* dev, device_attribute*, char* buf)
{
    device_lock_guard g(dev);
    return scnprintf(buf, PAGE_SIZE_SYSFS, "%s\n", to_platform_device(dev)->driver_override);
}

ssize_t driver_override_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    return driver_set_override(dev, &to_platform_device(dev)->driver_override, buf, count);
}

device_attribute dev_attr_modalias = {{"modalias", 0444}, modalias_show, nullptr};
device_attribute dev_attr_driver_override = {{"driver_override", 0644}, driver_override_show, driver_override_store};
attribute* platform_dev_attrs[] = {&dev_attr_modalias.attr, &dev_attr_driver_override.attr, nullptr};
const attribute_group platform_dev_group = {nullptr, nullptr, nullptr, platform_dev_attrs, nullptr};
const attribute_group* platform_dev_groups[] = {&platform_dev_group, nullptr};

int platform_drv_probe(device* dev)
{
    platform_driver* drv = to_platform_driver(dev->driver);
    int ret = drv->probe ? drv->probe(to_platform_device(dev)) : 0;
    if (drv->prevent_deferred_probe && ret == -EPROBE_DEFER) {
        dev_warn(dev, "probe deferral not supported\n");
        ret = -ENXIO;
    }
    return ret;
}

int platform_drv_probe_fail(device*) { return -ENXIO; }

int platform_drv_remove(device* dev)
{
    platform_driver* drv = to_platform_driver(dev->driver);
    return drv->remove ? drv->remove(to_platform_device(dev)) : 0;
}

void platform_drv_shutdown(device* dev)
{
    platform_driver* drv = to_platform_driver(dev->driver);
    if (drv->shutdown)
        drv->shutdown(to_platform_device(dev));
}

int platform_match_driver(device* dev, const void* data)
{
    return platform_match(dev, const_cast<driver*>(static_cast<const driver*>(data)));
}

}  // namespace

// The power operations (two run-time no-ops) join with the power-management code.

bus_type platform_bus_type = {
    .name = "platform",
    .dev_name = nullptr,
    .dev_root = nullptr,
    .bus_groups = nullptr,
    .dev_groups = platform_dev_groups,
    .drv_groups = nullptr,
    .match = platform_match,
    .uevent = platform_uevent,
    .probe = nullptr,
    .remove = nullptr,
    .shutdown = nullptr,
    .online = nullptr,
    .offline = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .num_vf = nullptr,
    .dma_configure = platform_dma_configure,
    .pm = nullptr,
    .iommu_ops = nullptr,
    .p = nullptr,
    .need_parent_lock = false,
};

device platform_bus;

platform_device* platform_device_alloc(const char* name, int id)
{
    size_t len = strlen(name) + 1;
    void* mem = kzalloc(sizeof(platform_object) + len, GFP_KERNEL);
    if (!mem)
        return nullptr;
    platform_object* pa = new (mem) platform_object;
    memcpy(pa->name, name, len);
    pa->pdev.name = pa->name;
    pa->pdev.id = id;
    device_initialize(&pa->pdev.dev);
    pa->pdev.dev.release = platform_device_release;
    pa->pdev.platform_dma_mask = 0xffffffffull;
    pa->pdev.dev.coherent_dma_mask = 0xffffffffull;
    pa->pdev.dev.dma_mask = &pa->pdev.platform_dma_mask;
    return &pa->pdev;
}

int platform_device_add_properties(platform_device* pdev, const property_entry* properties)
{
    return device_add_properties(&pdev->dev, properties);
}

int platform_device_add_resources(platform_device* pdev, const resource* res, unsigned num)
{
    resource* r = nullptr;
    if (res) {
        r = static_cast<resource*>(kmalloc(sizeof(resource) * num, GFP_KERNEL));
        if (!r)
            return -ENOMEM;
        memcpy(r, res, sizeof(resource) * num);
    }
    kfree(pdev->resource);
    pdev->resource = r;
    pdev->num_resources = r ? num : 0;
    return 0;
}

int platform_device_add_data(platform_device* pdev, const void* data, size_t size)
{
    void* d = nullptr;
    if (data) {
        d = kmemdup(data, size, GFP_KERNEL);
        if (!d)
            return -ENOMEM;
    }
    kfree(pdev->dev.platform_data);
    pdev->dev.platform_data = d;
    return 0;
}

int platform_device_add(platform_device* pdev)
{
    if (!pdev)
        return -EINVAL;
    if (!pdev->dev.parent)
        pdev->dev.parent = &platform_bus;
    pdev->dev.bus = &platform_bus_type;

    int ret;
    switch (pdev->id) {
    case PLATFORM_DEVID_NONE:
        ret = dev_set_name(&pdev->dev, "%s", pdev->name);
        break;
    case PLATFORM_DEVID_AUTO:
        ret = ida_alloc(&platform_devid_ida, GFP_KERNEL);
        if (ret < 0)
            return ret;
        pdev->id = ret;
        pdev->id_auto = true;
        ret = dev_set_name(&pdev->dev, "%s.%d.auto", pdev->name, pdev->id);
        break;
    default:
        ret = dev_set_name(&pdev->dev, "%s.%d", pdev->name, pdev->id);
        break;
    }
    if (ret)
        goto failed;

    {
        unsigned i = 0;
        for (; i < pdev->num_resources; i++) {
            resource* r = &pdev->resource[i];
            if (!r->name)
                r->name = dev_name(&pdev->dev);
            resource* p = r->parent;
            if (!p) {
                if (resource_type(r) == IORESOURCE_MEM)
                    p = &iomem_resource;
                else if (resource_type(r) == IORESOURCE_IO)
                    p = &ioport_resource;
            }
            if (!p)
                continue;
            ret = insert_resource(p, r);
            if (ret) {
                dev_err(&pdev->dev, "failed to claim resource %d: %pR\n", int(i), r);
                release_claimed(pdev, int(i) - 1, -1, -1);
                goto failed;
            }
        }
        ret = device_add(&pdev->dev);
        if (ret) {
            release_claimed(pdev, int(pdev->num_resources) - 1, -1, -1);
            goto failed;
        }
    }
    return 0;

failed:
    if (pdev->id_auto) {
        ida_free(&platform_devid_ida, unsigned(pdev->id));
        pdev->id = PLATFORM_DEVID_AUTO;
        pdev->id_auto = false;
    }
    return ret;
}

int platform_device_register(platform_device* pdev)
{
    device_initialize(&pdev->dev);
    if (!pdev->dev.coherent_dma_mask)
        pdev->dev.coherent_dma_mask = 0xffffffffull;
    if (!pdev->dev.dma_mask) {
        pdev->platform_dma_mask = 0xffffffffull;
        pdev->dev.dma_mask = &pdev->platform_dma_mask;
    }
    return platform_device_add(pdev);
}

void platform_device_del(platform_device* pdev)
{
    if (IS_ERR_OR_NULL(pdev))
        return;
    device_del(&pdev->dev);
    if (pdev->id_auto) {
        ida_free(&platform_devid_ida, unsigned(pdev->id));
        pdev->id = PLATFORM_DEVID_AUTO;
        pdev->id_auto = false;
    }
    release_claimed(pdev, 0, int(pdev->num_resources), 1);
}

void platform_device_put(platform_device* pdev)
{
    if (!IS_ERR_OR_NULL(pdev))
        put_device(&pdev->dev);
}

void platform_device_unregister(platform_device* pdev)
{
    if (IS_ERR_OR_NULL(pdev))
        return;
    platform_device_del(pdev);
    platform_device_put(pdev);
}

platform_device* platform_device_register_full(const platform_device_info* info)
{
    platform_device* pdev = platform_device_alloc(info->name, info->id);
    if (!pdev)
        return static_cast<platform_device*>(ERR_PTR(-ENOMEM));
    pdev->dev.parent = info->parent;
    pdev->dev.fwnode = info->fwnode;
    pdev->dev.of_node = to_of_node(info->fwnode);
    pdev->dev.of_node_reused = info->of_node_reused;
    if (info->dma_mask) {
        pdev->platform_dma_mask = info->dma_mask;
        pdev->dev.dma_mask = &pdev->platform_dma_mask;
        pdev->dev.coherent_dma_mask = info->dma_mask;
    }
    int ret = platform_device_add_resources(pdev, info->res, info->num_res);
    if (!ret)
        ret = platform_device_add_data(pdev, info->data, info->size_data);
    if (!ret && info->properties)
        ret = platform_device_add_properties(pdev, info->properties);
    if (!ret)
        ret = platform_device_add(pdev);
    if (ret) {
        platform_device_put(pdev);
        return static_cast<platform_device*>(ERR_PTR(ret));
    }
    return pdev;
}

int platform_add_devices(platform_device** devs, int num)
{
    for (int i = 0; i < num; i++) {
        int ret = platform_device_register(devs[i]);
        if (ret) {
            while (--i >= 0)
                platform_device_unregister(devs[i]);
            return ret;
        }
    }
    return 0;
}

platform_device* __platform_create_bundle(platform_driver* driver, int (*probe)(platform_device*),
                                          const resource* res, unsigned n_res, const void* data, size_t size,
                                          module* owner)
{
    platform_device* pdev = platform_device_alloc(driver->driver.name, PLATFORM_DEVID_NONE);
    int error = -ENOMEM;
    if (!pdev)
        goto err_out;
    error = platform_device_add_resources(pdev, res, n_res);
    if (error)
        goto err_pdev_put;
    error = platform_device_add_data(pdev, data, size);
    if (error)
        goto err_pdev_put;
    error = platform_device_add(pdev);
    if (error)
        goto err_pdev_put;
    error = __platform_driver_probe(driver, probe, owner);
    if (error)
        goto err_pdev_del;
    return pdev;
err_pdev_del:
    platform_device_del(pdev);
err_pdev_put:
    platform_device_put(pdev);
err_out:
    return static_cast<platform_device*>(ERR_PTR(error));
}

device* platform_find_device_by_driver(device* start, const driver* drv)
{
    return bus_find_device(&platform_bus_type, start, drv, platform_match_driver);
}

resource* platform_get_resource(platform_device* pdev, unsigned type, unsigned num)
{
    for (u32 i = 0; i < pdev->num_resources; i++) {
        resource* r = &pdev->resource[i];
        if (type == resource_type(r) && num-- == 0)
            return r;
    }
    return nullptr;
}

resource* platform_get_resource_byname(platform_device* pdev, unsigned type, const char* name)
{
    for (u32 i = 0; i < pdev->num_resources; i++) {
        resource* r = &pdev->resource[i];
        if (!r->name)
            continue;
        if (type == resource_type(r) && !strcmp(r->name, name))
            return r;
    }
    return nullptr;
}

// Interrupts come from the device's interrupt resources; the tree's interrupt parsing adds
// them when it creates the device. Setting a resource's trigger type on the interrupt waits
// for the interrupt core.
int platform_get_irq_optional(platform_device* pdev, unsigned num)
{
    resource* r = platform_get_resource(pdev, IORESOURCE_IRQ, num);
    if (!r)
        return -ENXIO;
    // Interrupt numbers are small; one that does not fit an int is not one.
    if (r->start > resource_size_t(0x7fffffff))
        return -ENXIO;
    return int(r->start);
}

int platform_get_irq(platform_device* pdev, unsigned num)
{
    int ret = platform_get_irq_optional(pdev, num);
    if (ret < 0 && ret != -EPROBE_DEFER)
        dev_err(&pdev->dev, "IRQ index %u not found\n", num);
    return ret;
}

int platform_irq_count(platform_device* pdev)
{
    int nr = 0;
    int ret;
    while ((ret = platform_get_irq_optional(pdev, unsigned(nr))) >= 0)
        nr++;
    return ret == -EPROBE_DEFER ? ret : nr;
}

int platform_get_irq_byname_optional(platform_device* pdev, const char* name)
{
    resource* r = platform_get_resource_byname(pdev, IORESOURCE_IRQ, name);
    if (!r || r->start > resource_size_t(0x7fffffff))
        return -ENXIO;
    return int(r->start);
}

int platform_get_irq_byname(platform_device* pdev, const char* name)
{
    int ret = platform_get_irq_byname_optional(pdev, name);
    if (ret < 0 && ret != -EPROBE_DEFER)
        dev_err(&pdev->dev, "IRQ %s not found\n", name);
    return ret;
}

int __platform_driver_register(platform_driver* drv, module* owner)
{
    drv->driver.owner = owner;
    drv->driver.bus = &platform_bus_type;
    drv->driver.probe = platform_drv_probe;
    drv->driver.remove = platform_drv_remove;
    drv->driver.shutdown = platform_drv_shutdown;
    return driver_register(&drv->driver);
}

void platform_driver_unregister(platform_driver* drv) { driver_unregister(&drv->driver); }

int __platform_register_drivers(platform_driver* const* drivers, unsigned count, module* owner)
{
    for (unsigned i = 0; i < count; i++) {
        int err = __platform_driver_register(drivers[i], owner);
        if (err) {
            pr_err("failed to register platform driver %ps: %d\n", static_cast<void*>(drivers[i]), err);
            while (i-- > 0)
                platform_driver_unregister(drivers[i]);
            return err;
        }
    }
    return 0;
}

void platform_unregister_drivers(platform_driver* const* drivers, unsigned count)
{
    while (count--)
        platform_driver_unregister(drivers[count]);
}

int __platform_driver_probe(platform_driver* drv, int (*probe)(platform_device*), module* owner)
{
    if (drv->driver.probe_type == PROBE_PREFER_ASYNCHRONOUS) {
        pr_err("%s: drivers registered with %s can not be probed asynchronously\n", drv->driver.name,
               "__platform_driver_probe");
        return -EINVAL;
    }
    drv->driver.probe_type = PROBE_FORCE_SYNCHRONOUS;
    drv->prevent_deferred_probe = true;
    drv->driver.suppress_bind_attrs = true;
    drv->probe = probe;
    int retval = __platform_driver_register(drv, owner);
    if (retval)
        return retval;
    // Devices added from now on must not bind: they would call a probe that may be gone.
    drv->probe = nullptr;
    drv->driver.probe = platform_drv_probe_fail;
    int code = list_empty(&drv->driver.p->klist_devices.list) ? -ENODEV : 0;
    if (code)
        platform_driver_unregister(drv);
    return code;
}

int platform_bus_init()
{
    int error = dev_set_name(&platform_bus, "platform");
    if (error)
        return error;
    error = device_register(&platform_bus);
    if (error) {
        put_device(&platform_bus);
        return error;
    }
    error = bus_register(&platform_bus_type);
    if (error)
        device_unregister(&platform_bus);
    return error;
}

}  // namespace varnu
