// The I2C bus of the device model: adapter numbering, registration and deletion, clients and
// their addresses, drivers, matching, probing, detection and the adapters' sysfs files.
//
// Lock order: i2c_core_lock, then an adapter's userspace_clients_lock, then the device model's
// locks (driver probe and remove run under those). Detection creates clients while holding
// i2c_core_lock, so nothing reached from a client's probe may take it.
#include "i2c-core.h"

#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/interrupt.h>
#include <varnu/ioport.h>
#include <varnu/irq.h>
#include <varnu/irqdesc.h>
#include <varnu/irqdomain.h>
#include <varnu/jiffies.h>
#include <varnu/kobject.h>
#include <varnu/lock_guard.h>
#include <varnu/module.h>
#include <varnu/of.h>
#include <varnu/of_device.h>
#include <varnu/of_irq.h>
#include <varnu/printk.h>
#include <varnu/property.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>

namespace varnu {

DEFINE_MUTEX(i2c_core_lock);
idr i2c_adapter_idr = IDR_INIT;
bool i2c_bus_registered;

constinit list_head __i2c_board_list = list_head_init(__i2c_board_list);
DECLARE_RWSEM(__i2c_board_lock);
int __i2c_first_dynamic_bus_num;

namespace {

// Host Notify covers the 7-bit address space 0x00-0x77.
constexpr unsigned I2C_HOST_NOTIFY_IRQS = 0x78;
// Adapter nesting beyond this exceeds the lock classes a multiplexer tree can use.
constexpr int I2C_MAX_ADAPTER_DEPTH = 7;

void set_wakeup(device* dev, bool on)
{
    dev->power.wake_capable = on;
    dev->power.wake_enabled = on;
}

// ---- default bus-lock operations: the adapter's own bus lock, flags ignored ----

void i2c_adapter_lock_bus(i2c_adapter* adap, unsigned) { rt_mutex_lock(&adap->bus_lock); }
int i2c_adapter_trylock_bus(i2c_adapter* adap, unsigned) { return rt_mutex_trylock(&adap->bus_lock); }
void i2c_adapter_unlock_bus(i2c_adapter* adap, unsigned) { rt_mutex_unlock(&adap->bus_lock); }

const i2c_lock_operations i2c_adapter_lock_ops = {
    .lock_bus = i2c_adapter_lock_bus,
    .trylock_bus = i2c_adapter_trylock_bus,
    .unlock_bus = i2c_adapter_unlock_bus,
};

// ---- Host Notify interrupt domain ----

int i2c_host_notify_irq_map(irq_domain*, unsigned virq, unsigned long)
{
    irq_set_chip_and_handler(virq, &dummy_irq_chip, handle_simple_irq);
    return 0;
}

const domain_ops i2c_host_notify_irq_ops = {
    .map = i2c_host_notify_irq_map,
};

int i2c_setup_host_notify_irq_domain(i2c_adapter* adap)
{
    if (!i2c_check_functionality(adap, I2C_CAP_HOST_NOTIFY))
        return 0;
    irq_domain* domain = irq_domain_add_linear(adap->dev.of_node, I2C_HOST_NOTIFY_IRQS, &i2c_host_notify_irq_ops, adap);
    if (!domain)
        return -ENOMEM;
    adap->host_notify_domain = domain;
    return 0;
}

void i2c_remove_host_notify_irq_domain(i2c_adapter* adap)
{
    irq_domain* domain = adap->host_notify_domain;
    if (!domain)
        return;
    for (unsigned hwirq = 0; hwirq < I2C_HOST_NOTIFY_IRQS; hwirq++)
        irq_dispose_mapping(irq_find_mapping(domain, hwirq));
    irq_domain_remove(domain);
    adap->host_notify_domain = nullptr;
}

int i2c_smbus_host_notify_to_irq(const i2c_client* client)
{
    i2c_adapter* adap = client->adapter;
    if (!adap->host_notify_domain)
        return -ENXIO;
    if (client->flags & I2C_CLIENT_TEN_BIT)
        return -EINVAL;
    unsigned irq = irq_create_mapping(adap->host_notify_domain, client->addr);
    return irq > 0 ? int(irq) : -ENXIO;
}

// ---- the bus ----

int i2c_device_match(device* dev, driver* drv)
{
    i2c_client* client = i2c_verify_client(dev);
    if (!client)
        return 0;
    if (i2c_of_match_device(drv->of_match_table, client))
        return 1;
    i2c_driver* driver = to_i2c_driver(drv);
    if (driver->id_table)
        return i2c_match_id(driver->id_table, client) != nullptr;
    return 0;
}

int i2c_device_uevent(device* dev, uevent_env* env)
{
    i2c_client* client = to_i2c_client(dev);
    int rc = of_device_uevent_modalias(dev, env);
    if (rc != -ENODEV)
        return rc;
    return add_uevent_var(env, "MODALIAS=%s%s", "i2c:", client->name);
}

int i2c_device_probe(device* dev)
{
    i2c_client* client = i2c_verify_client(dev);
    if (!client)
        return 0;
    i2c_driver* driver = to_i2c_driver(dev->driver);

    client->irq = client->init_irq;
    if (!client->irq && !driver->disable_i2c_core_irq_mapping) {
        int irq = 0;
        if ((client->flags & I2C_CLIENT_HOST_NOTIFY) && client->adapter->host_notify_domain &&
            !(client->flags & I2C_CLIENT_TEN_BIT)) {
            irq = i2c_smbus_host_notify_to_irq(client);
        } else if (dev->of_node) {
            irq = of_irq_get_byname(dev->of_node, "irq");
            if (irq == -EINVAL || irq == -ENODATA)
                irq = of_irq_get(dev->of_node, 0);
        }
        if (irq == -EPROBE_DEFER)
            return irq;
        client->irq = irq < 0 ? 0 : irq;
    }

    // A driver that matches by device tree only must match this client that way.
    if (!driver->id_table && !i2c_of_match_device(dev->driver->of_match_table, client))
        return -ENODEV;

    if (client->flags & I2C_CLIENT_WAKE) {
        if (dev->of_node && of_irq_get_byname(dev->of_node, "wakeup") == -EPROBE_DEFER)
            return -EPROBE_DEFER;
        set_wakeup(dev, true);
    }

    int status;
    if (driver->probe_new)
        status = driver->probe_new(client);
    else if (driver->probe)
        status = driver->probe(client, i2c_match_id(driver->id_table, client));
    else
        status = -EINVAL;
    if (status)
        set_wakeup(dev, false);
    return status;
}

int i2c_device_remove(device* dev)
{
    i2c_client* client = i2c_verify_client(dev);
    if (!client || !dev->driver)
        return 0;
    i2c_driver* driver = to_i2c_driver(dev->driver);
    int status = driver->remove ? driver->remove(client) : 0;
    set_wakeup(dev, false);
    client->irq = 0;
    return status;
}

void i2c_device_shutdown(device* dev)
{
    i2c_client* client = i2c_verify_client(dev);
    if (!client || !dev->driver)
        return;
    i2c_driver* driver = to_i2c_driver(dev->driver);
    if (driver->shutdown)
        driver->shutdown(client);
    else if (client->irq > 0)
        disable_irq(unsigned(client->irq));
}

// ---- sysfs ----

ssize_t name_show(device* dev, device_attribute*, char* buf)
{
    i2c_client* client = i2c_verify_client(dev);
    return sprintf(buf, "%s\n", client ? client->name : to_i2c_adapter(dev)->name);
}

ssize_t modalias_show(device* dev, device_attribute*, char* buf)
{
    i2c_client* client = to_i2c_client(dev);
    ssize_t len = of_device_modalias(dev, buf, PAGE_SIZE);
    if (len != -ENODEV)
        return len;
    return sprintf(buf, "%s%s\n", "i2c:", client->name);
}

// Reads "%hi" and one following character: the address, and whether anything but a newline
// follows it. Messages name the file they came from.
int parse_address(device* dev, const char* file, const char* text, u16* addr)
{
    short value;
    char end;
    int res = sscanf(text, "%hi%c", &value, &end);
    if (res < 1) {
        dev_err(dev, "%s: Can't parse I2C address\n", file);
        return -EINVAL;
    }
    if (res > 1 && end != '\n') {
        dev_err(dev, "%s: Extra parameters\n", file);
        return -EINVAL;
    }
    *addr = u16(value);
    return 0;
}

ssize_t new_device_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    i2c_adapter* adap = to_i2c_adapter(dev);
    i2c_board_info info{};

    const char* blank = strchr(buf, ' ');
    if (!blank) {
        dev_err(dev, "%s: Missing parameters\n", "new_device");
        return -EINVAL;
    }
    if (size_t(blank - buf) > I2C_NAME_SIZE - 1) {
        dev_err(dev, "%s: Invalid device name\n", "new_device");
        return -EINVAL;
    }
    memcpy(info.type, buf, size_t(blank - buf));

    int res = parse_address(dev, "new_device", blank + 1, &info.addr);
    if (res)
        return res;
    if ((info.addr & I2C_ADDR_OFFSET_TEN_BIT) == I2C_ADDR_OFFSET_TEN_BIT) {
        info.addr &= u16(~I2C_ADDR_OFFSET_TEN_BIT);
        info.flags |= I2C_CLIENT_TEN_BIT;
    }
    if (info.addr & I2C_ADDR_OFFSET_ALT_SPACE) {
        info.addr &= u16(~I2C_ADDR_OFFSET_ALT_SPACE);
        info.flags |= I2C_CLIENT_ALT_SPACE;
    }

    i2c_client* client = i2c_new_client_device(adap, &info);
    if (IS_ERR(client))
        return PTR_ERR(client);
    {
        mutex_guard g(&adap->userspace_clients_lock);
        list_push_back(&client->detected, &adap->userspace_clients);
    }
    dev_info(dev, "%s: Instantiated device %s at 0x%02hx\n", "new_device", info.type, info.addr);
    return ssize_t(count);
}

ssize_t delete_device_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    i2c_adapter* adap = to_i2c_adapter(dev);
    u16 addr;
    int res = parse_address(dev, "delete_device", buf, &addr);
    if (res)
        return res;

    mutex_guard g(&adap->userspace_clients_lock);
    for (i2c_client* client : list_entries(&adap->userspace_clients, &i2c_client::detected)) {
        if (i2c_encode_flags_to_addr(client) != addr)
            continue;
        dev_info(dev, "%s: Deleting device %s at 0x%02hx\n", "delete_device", client->name, client->addr);
        list_unlink(&client->detected);
        i2c_unregister_device(client);
        return ssize_t(count);
    }
    dev_err(dev, "%s: Can't find device in list\n", "delete_device");
    return -ENOENT;
}

device_attribute dev_attr_name = {{"name", 0444}, name_show, nullptr};
device_attribute dev_attr_modalias = {{"modalias", 0444}, modalias_show, nullptr};
device_attribute dev_attr_new_device = {{"new_device", 0200}, nullptr, new_device_store};
device_attribute dev_attr_delete_device = {{"delete_device", 0200}, nullptr, delete_device_store};

attribute* i2c_dev_attrs[] = {&dev_attr_name.attr, &dev_attr_modalias.attr, nullptr};
const attribute_group i2c_dev_group = {.attrs = i2c_dev_attrs};
const attribute_group* i2c_dev_groups[] = {&i2c_dev_group, nullptr};

attribute* i2c_adapter_attrs[] = {&dev_attr_name.attr, &dev_attr_new_device.attr, &dev_attr_delete_device.attr,
                                  nullptr};
const attribute_group i2c_adapter_group = {.attrs = i2c_adapter_attrs};
const attribute_group* i2c_adapter_groups[] = {&i2c_adapter_group, nullptr};

void i2c_client_dev_release(device* dev) { kfree(to_i2c_client(dev)); }
void i2c_adapter_dev_release(device* dev) { complete(&to_i2c_adapter(dev)->dev_released); }

// ---- the dummy driver ----

int dummy_probe(i2c_client*, const i2c_device_id*) { return 0; }
int dummy_remove(i2c_client*) { return 0; }
const i2c_device_id dummy_id[] = {{"dummy", 0}, {}};

// ---- address checks ----

int __i2c_check_addr_busy(device* dev, void* addrp)
{
    i2c_client* client = i2c_verify_client(dev);
    if (client && i2c_encode_flags_to_addr(client) == *static_cast<u16*>(addrp))
        return -EBUSY;
    return 0;
}

// Clients anywhere below an adapter: through child adapters recursively.
int i2c_check_mux_children(device* dev, void* addrp)
{
    if (dev->type == &i2c_adapter_type)
        return device_for_each_child(dev, addrp, i2c_check_mux_children);
    return __i2c_check_addr_busy(dev, addrp);
}

int i2c_check_addr_busy(i2c_adapter* adapter, u16 addr)
{
    for (i2c_adapter* parent = i2c_parent_is_i2c_adapter(adapter); parent;
         parent = i2c_parent_is_i2c_adapter(parent)) {
        int result = device_for_each_child(&parent->dev, &addr, __i2c_check_addr_busy);
        if (result)
            return result;
    }
    return device_for_each_child(&adapter->dev, &addr, i2c_check_mux_children);
}

// ---- detection ----

int i2c_detect_address(i2c_client* temp_client, i2c_driver* driver)
{
    i2c_adapter* adapter = temp_client->adapter;
    u16 addr = temp_client->addr;

    int err = i2c_check_7bit_addr_validity_strict(addr);
    if (err) {
        dev_warn(&adapter->dev, "Invalid probe address 0x%02x\n", addr);
        return err;
    }
    if (i2c_check_addr_busy(adapter, addr))
        return 0;
    if (!i2c_default_probe(adapter, addr))
        return 0;

    i2c_board_info info{};
    info.addr = addr;
    err = driver->detect(temp_client, &info);
    if (err)
        return err == -ENODEV ? 0 : err;

    if (!info.type[0]) {
        dev_err(&adapter->dev, "%s detection function provided no name for 0x%x\n", driver->driver.name, addr);
        return 0;
    }
    if (adapter->class_ & I2C_CLASS_DEPRECATED)
        dev_warn(&adapter->dev,
                 "This adapter will soon drop class based instantiation of devices. Please make sure client "
                 "0x%02x gets instantiated by other means. Check 'Documentation/i2c/instantiating-devices.rst' "
                 "for details.\n",
                 info.addr);
    i2c_client* client = i2c_new_device(adapter, &info);
    if (client)
        list_push_back(&client->detected, &driver->clients);
    else
        dev_err(&adapter->dev, "Failed creating %s at 0x%02x\n", info.type, info.addr);
    return 0;
}

int i2c_detect(i2c_adapter* adapter, i2c_driver* driver)
{
    const u16* address_list = driver->address_list;
    if (!driver->detect || !address_list)
        return 0;
    if (adapter->class_ == I2C_CLASS_DEPRECATED)
        return 0;
    if (!(adapter->class_ & driver->class_))
        return 0;

    i2c_client* temp_client = static_cast<i2c_client*>(kzalloc(sizeof(i2c_client), GFP_KERNEL));
    if (!temp_client)
        return -ENOMEM;
    temp_client->adapter = adapter;

    int err = 0;
    for (unsigned i = 0; address_list[i] != I2C_ADDRS_END; i++) {
        temp_client->addr = address_list[i];
        err = i2c_detect_address(temp_client, driver);
        if (err)
            break;
    }
    kfree(temp_client);
    return err;
}

int __process_new_adapter(driver* d, void* data)
{
    i2c_detect(static_cast<i2c_adapter*>(data), to_i2c_driver(d));
    return 0;
}

int __process_new_driver(device* dev, void* data)
{
    if (dev->type != &i2c_adapter_type)
        return 0;
    i2c_detect(to_i2c_adapter(dev), static_cast<i2c_driver*>(data));
    return 0;
}

// Unregisters the clients `driver` detected on `adap`.
void i2c_remove_detected(i2c_driver* driver, i2c_adapter* adap)
{
    for (i2c_client* client : list_entries_safe(&driver->clients, &i2c_client::detected)) {
        if (client->adapter != adap)
            continue;
        list_unlink(&client->detected);
        i2c_unregister_device(client);
    }
}

int __process_removed_adapter(driver* d, void* data)
{
    i2c_remove_detected(to_i2c_driver(d), static_cast<i2c_adapter*>(data));
    return 0;
}

int __process_removed_driver(device* dev, void* data)
{
    if (dev->type == &i2c_adapter_type)
        i2c_remove_detected(static_cast<i2c_driver*>(data), to_i2c_adapter(dev));
    return 0;
}

// ---- adapters ----

void i2c_scan_static_board_info(i2c_adapter* adap)
{
    rwsem_read_guard r(&__i2c_board_lock);
    for (i2c_board_list_entry* entry : list_entries(&__i2c_board_list, &i2c_board_list_entry::list)) {
        if (entry->busnum == adap->nr && !i2c_new_device(adap, &entry->board_info))
            dev_err(&adap->dev, "Can't create device at 0x%02x\n", entry->board_info.addr);
    }
}

// Unregisters the adapter device and waits for its release.
void i2c_unregister_adapter_device(i2c_adapter* adap)
{
    reinit_completion(&adap->dev_released);
    device_unregister(&adap->dev);
    wait_for_completion(&adap->dev_released);
}

int i2c_register_adapter(i2c_adapter* adap)
{
    int res = -EINVAL;

    if (WARN_ON(!i2c_bus_registered)) {
        res = -EAGAIN;
        goto out_list;
    }
    if (WARN(!adap->name[0], "i2c adapter has no name"))
        goto out_list;
    if (!adap->algo) {
        pr_err("i2c-core: adapter '%s': no algo supplied!\n", adap->name);
        goto out_list;
    }

    if (!adap->lock_ops)
        adap->lock_ops = &i2c_adapter_lock_ops;
    adap->locked_flags = 0;
    rt_mutex_init(&adap->bus_lock);
    rt_mutex_init(&adap->mux_lock);
    __mutex_init(&adap->userspace_clients_lock, "&adap->userspace_clients_lock", nullptr);
    list_init(&adap->userspace_clients);
    init_completion(&adap->dev_released);
    if (adap->timeout == 0)
        adap->timeout = int(HZ);

    res = i2c_setup_host_notify_irq_domain(adap);
    if (res) {
        pr_err("i2c-core: adapter '%s': can't create Host Notify IRQs (%d)\n", adap->name, res);
        goto out_list;
    }

    res = dev_set_name(&adap->dev, "i2c-%d", adap->nr);
    if (res)
        goto out_domain;
    adap->dev.bus = &i2c_bus_type;
    adap->dev.type = &i2c_adapter_type;
    res = device_register(&adap->dev);
    if (res) {
        pr_err("i2c-core: adapter '%s': can't register device (%d)\n", adap->name, res);
        put_device(&adap->dev);
        goto out_domain;
    }

    res = of_i2c_setup_smbus_alert(adap);
    if (res) {
        i2c_remove_host_notify_irq_domain(adap);
        i2c_unregister_adapter_device(adap);
        goto out_list;
    }

    i2c_init_recovery(adap);
    of_i2c_register_devices(adap);
    if (adap->nr < __i2c_first_dynamic_bus_num)
        i2c_scan_static_board_info(adap);
    {
        mutex_guard g(&i2c_core_lock);
        bus_for_each_drv(&i2c_bus_type, nullptr, adap, __process_new_adapter);
    }
    return 0;

out_domain:
    i2c_remove_host_notify_irq_domain(adap);
out_list: {
    mutex_guard g(&i2c_core_lock);
    idr_remove(&i2c_adapter_idr, unsigned(adap->nr));
}
    return res;
}

int __i2c_add_numbered_adapter(i2c_adapter* adap)
{
    int id;
    {
        mutex_guard g(&i2c_core_lock);
        id = idr_alloc(&i2c_adapter_idr, adap, adap->nr, adap->nr + 1, GFP_KERNEL);
    }
    if (WARN(id < 0, "couldn't get idr"))
        return id == -ENOSPC ? -EBUSY : id;
    return i2c_register_adapter(adap);
}

int __unregister_client(device* dev, void*)
{
    i2c_client* client = i2c_verify_client(dev);
    if (client && strcmp(client->name, "dummy"))
        i2c_unregister_device(client);
    return 0;
}

int __unregister_dummy(device* dev, void*)
{
    i2c_unregister_device(i2c_verify_client(dev));
    return 0;
}

struct command_call {
    unsigned cmd;
    void* arg;
};

int i2c_cmd(device* dev, void* data)
{
    i2c_client* client = i2c_verify_client(dev);
    if (!client || !client->dev.driver)
        return 0;
    i2c_driver* driver = to_i2c_driver(client->dev.driver);
    if (driver->command) {
        auto* call = static_cast<command_call*>(data);
        driver->command(client, call->cmd, call->arg);
    }
    return 0;
}

void devm_i2c_release_dummy(device*, void* res) { i2c_unregister_device(*static_cast<i2c_client**>(res)); }

}  // namespace

bus_type i2c_bus_type = {
    .name = "i2c",
    .match = i2c_device_match,
    .probe = i2c_device_probe,
    .remove = i2c_device_remove,
    .shutdown = i2c_device_shutdown,
};

const device_kind i2c_adapter_type = {
    .groups = i2c_adapter_groups,
    .release = i2c_adapter_dev_release,
};

const device_kind i2c_client_type = {
    .groups = i2c_dev_groups,
    .uevent = i2c_device_uevent,
    .release = i2c_client_dev_release,
};

i2c_driver i2c_dummy_driver = {
    .probe = dummy_probe,
    .remove = dummy_remove,
    .driver = {.name = "dummy"},
    .id_table = dummy_id,
};

int i2c_check_addr_validity(unsigned addr, unsigned short flags)
{
    if (flags & I2C_CLIENT_TEN_BIT)
        return addr > 0x3ff ? -EINVAL : 0;
    return (addr == 0x00 || addr > 0x7f) ? -EINVAL : 0;
}

int i2c_check_7bit_addr_validity_strict(unsigned short addr)
{
    return (addr < 0x08 || addr > 0x77) ? -EINVAL : 0;
}

int i2c_default_probe(i2c_adapter* adap, unsigned short addr)
{
    int err;
    i2c_smbus_data dummy;
    // Quick writes can corrupt the EEPROMs at 0x50-0x5f and lock up the chips at 0x30-0x37:
    // those are read instead.
    bool read_only_range = (addr & ~0x07) == 0x30 || (addr & ~0x0f) == 0x50;
    if (!read_only_range && i2c_check_functionality(adap, I2C_CAP_SMBUS_QUICK))
        err = i2c_smbus_xfer(adap, addr, 0, I2C_SMBUS_WRITE, 0, SMBUS_PROTO_QUICK, nullptr);
    else if (i2c_check_functionality(adap, I2C_CAP_SMBUS_READ_BYTE))
        err = i2c_smbus_xfer(adap, addr, 0, I2C_SMBUS_READ, 0, SMBUS_PROTO_BYTE, &dummy);
    else {
        dev_warn(&adap->dev, "No suitable probing method supported for address 0x%02X\n", addr);
        err = -EOPNOTSUPP;
    }
    return err >= 0;
}

i2c_client* i2c_verify_client(device* dev)
{
    return dev->type == &i2c_client_type ? to_i2c_client(dev) : nullptr;
}

i2c_adapter* i2c_verify_adapter(device* dev)
{
    return dev->type == &i2c_adapter_type ? to_i2c_adapter(dev) : nullptr;
}

const i2c_device_id* i2c_match_id(const i2c_device_id* id, const i2c_client* client)
{
    if (!id || !client)
        return nullptr;
    for (; id->name[0]; id++)
        if (!strcmp(client->name, id->name))
            return id;
    return nullptr;
}

const of_device_id* i2c_of_match_device(const of_device_id* matches, i2c_client* client)
{
    if (!matches || !client)
        return nullptr;
    if (const of_device_id* match = of_match_device(matches, &client->dev))
        return match;
    // Clients made through sysfs have no node: their type names the compatible string whole
    // or without its vendor prefix.
    for (; matches->compatible[0]; matches++) {
        if (sysfs_streq(client->name, matches->compatible))
            return matches;
        const char* comma = strchr(matches->compatible, ',');
        if (comma && sysfs_streq(client->name, comma + 1))
            return matches;
    }
    return nullptr;
}

i2c_client* i2c_new_client_device(i2c_adapter* adap, const i2c_board_info* info)
{
    auto* client = static_cast<i2c_client*>(kzalloc(sizeof(i2c_client), GFP_KERNEL));
    if (!client)
        return static_cast<i2c_client*>(ERR_PTR(-ENOMEM));
    client->adapter = adap;
    client->dev.platform_data = info->platform_data;
    client->flags = info->flags;
    client->addr = info->addr;
    client->init_irq = info->irq;
    if (!client->init_irq && info->num_resources > 0 && info->resources) {
        // The first interrupt resource; its bus bits give the trigger type.
        for (int i = 0; i < info->num_resources; i++) {
            const resource* r = &info->resources[i];
            if (!(r->flags & IORESOURCE_IRQ))
                continue;
            if (r->flags & IORESOURCE_BITS) {
                if (!irq_get_irq_data(unsigned(r->start)))
                    break;
                irq_set_irq_type(unsigned(r->start), u32(r->flags & IORESOURCE_BITS & 0xf));
            }
            client->init_irq = int(r->start);
            break;
        }
    }
    (void)strscpy(client->name, info->type, sizeof(client->name));

    int status = i2c_check_addr_validity(client->addr, client->flags);
    if (status) {
        dev_err(&adap->dev, "Invalid %d-bit I2C address 0x%02hx\n", (client->flags & I2C_CLIENT_TEN_BIT) ? 10 : 7,
                client->addr);
        kfree(client);
        return static_cast<i2c_client*>(ERR_PTR(status));
    }

    status = i2c_check_addr_busy(adap, i2c_encode_flags_to_addr(client));
    if (status)
        goto out_err;

    client->dev.parent = &adap->dev;
    client->dev.bus = &i2c_bus_type;
    client->dev.type = &i2c_client_type;
    client->dev.of_node = info->node;
    client->dev.fwnode = info->fwnode;
    if (info->dev_name)
        status = dev_set_name(&client->dev, "i2c-%s", info->dev_name);
    else
        status = dev_set_name(&client->dev, "%d-%04x", adap->nr, i2c_encode_flags_to_addr(client));
    if (status)
        goto out_err;

    if (info->properties) {
        status = device_add_properties(&client->dev, info->properties);
        if (status) {
            dev_err(&adap->dev, "Failed to add properties to client %s: %d\n", client->name, status);
            goto out_err;
        }
    }
    status = device_register(&client->dev);
    if (status) {
        if (info->properties)
            device_remove_properties(&client->dev);
        // The device holds a reference from its initialisation; its release frees the client.
        dev_err(&adap->dev, "Failed to register i2c client %s at 0x%02x (%d)\n", client->name, client->addr,
                status);
        put_device(&client->dev);
        return static_cast<i2c_client*>(ERR_PTR(status));
    }
    return client;

out_err:
    dev_err(&adap->dev, "Failed to register i2c client %s at 0x%02x (%d)\n", client->name, client->addr, status);
    kfree_const(client->dev.kobj.name);
    kfree(client);
    return static_cast<i2c_client*>(ERR_PTR(status));
}

i2c_client* i2c_new_device(i2c_adapter* adap, const i2c_board_info* info)
{
    i2c_client* client = i2c_new_client_device(adap, info);
    return IS_ERR(client) ? nullptr : client;
}

void i2c_unregister_device(i2c_client* client)
{
    if (IS_ERR_OR_NULL(client))
        return;
    if (client->dev.of_node)
        of_node_clear_flag(client->dev.of_node, OF_POPULATED);
    device_unregister(&client->dev);
}

i2c_client* i2c_new_dummy_device(i2c_adapter* adap, u16 address)
{
    i2c_board_info info{};
    memcpy(info.type, "dummy", 6);
    info.addr = address;
    return i2c_new_client_device(adap, &info);
}

i2c_client* i2c_new_dummy(i2c_adapter* adap, u16 address)
{
    i2c_client* client = i2c_new_dummy_device(adap, address);
    return IS_ERR(client) ? nullptr : client;
}

i2c_client* devm_i2c_new_dummy_device(device* dev, i2c_adapter* adap, u16 address)
{
    auto** slot = static_cast<i2c_client**>(devres_alloc(devm_i2c_release_dummy, sizeof(i2c_client*), GFP_KERNEL));
    if (!slot)
        return static_cast<i2c_client*>(ERR_PTR(-ENOMEM));
    i2c_client* client = i2c_new_dummy_device(adap, address);
    if (IS_ERR(client)) {
        devres_free(slot);
        return client;
    }
    *slot = client;
    devres_add(dev, slot);
    return client;
}

i2c_client* i2c_new_ancillary_device(i2c_client* client, const char* name, u16 default_addr)
{
    u32 addr = default_addr;
    if (of_node* np = client->dev.of_node) {
        int index = of_property_match_string(np, "reg-names", name);
        if (index >= 0)
            (void)of_property_read_u32_index(np, "reg", u32(index), &addr);
    }
    return i2c_new_dummy_device(client->adapter, u16(addr));
}

i2c_client* i2c_new_probed_device(i2c_adapter* adap, i2c_board_info* info, const u16* addr_list,
                                  int (*probe)(i2c_adapter* adap, u16 addr))
{
    if (!probe)
        probe = i2c_default_probe;
    unsigned i = 0;
    for (; addr_list[i] != I2C_ADDRS_END; i++) {
        if (i2c_check_7bit_addr_validity_strict(addr_list[i]) < 0) {
            dev_warn(&adap->dev, "Invalid 7-bit address 0x%02x\n", addr_list[i]);
            continue;
        }
        if (i2c_check_addr_busy(adap, addr_list[i]))
            continue;
        if (probe(adap, addr_list[i]))
            break;
    }
    if (addr_list[i] == I2C_ADDRS_END)
        return nullptr;
    info->addr = addr_list[i];
    return i2c_new_device(adap, info);
}

i2c_client* i2c_use_client(i2c_client* client)
{
    if (client && get_device(&client->dev))
        return client;
    return nullptr;
}

void i2c_release_client(i2c_client* client)
{
    if (client)
        put_device(&client->dev);
}

int i2c_handle_smbus_host_notify(i2c_adapter* adap, u16 addr)
{
    if (!adap)
        return -EINVAL;
    unsigned irq = adap->host_notify_domain ? irq_find_mapping(adap->host_notify_domain, addr) : 0;
    if (irq == 0)
        return -ENXIO;
    generic_handle_irq(irq);
    return 0;
}

int i2c_probe_func_quick_read(i2c_adapter* adap, u16 addr)
{
    return i2c_smbus_xfer(adap, addr, 0, I2C_SMBUS_READ, 0, SMBUS_PROTO_QUICK, nullptr) >= 0;
}

int i2c_get_device_id(const i2c_client* client, i2c_device_identity* id)
{
    i2c_adapter* adap = client->adapter;
    if (!i2c_check_functionality(adap, I2C_CAP_SMBUS_READ_I2C_BLOCK))
        return -EOPNOTSUPP;
    i2c_smbus_data raw{};
    raw.block[0] = 3;
    int ret = i2c_smbus_xfer(adap, 0x7c, 0, I2C_SMBUS_READ, u8(client->addr << 1), SMBUS_PROTO_I2C_BLOCK_DATA, &raw);
    if (ret)
        return ret;
    id->manufacturer_id = u16((raw.block[1] << 4) | (raw.block[2] >> 4));
    id->part_id = u16(((raw.block[2] & 0x0f) << 5) | (raw.block[3] >> 3));
    id->die_revision = raw.block[3] & 0x07;
    return 0;
}

int i2c_add_adapter(i2c_adapter* adap)
{
    if (of_node* np = adap->dev.of_node) {
        int id = of_alias_get_id(np, "i2c");
        if (id >= 0) {
            adap->nr = id;
            return __i2c_add_numbered_adapter(adap);
        }
    }
    int id;
    {
        mutex_guard g(&i2c_core_lock);
        id = idr_alloc(&i2c_adapter_idr, adap, __i2c_first_dynamic_bus_num, 0, GFP_KERNEL);
    }
    if (WARN(id < 0, "couldn't get idr"))
        return id;
    adap->nr = id;
    return i2c_register_adapter(adap);
}

int i2c_add_numbered_adapter(i2c_adapter* adap)
{
    if (adap->nr == -1)
        return i2c_add_adapter(adap);
    return __i2c_add_numbered_adapter(adap);
}

void i2c_del_adapter(i2c_adapter* adap)
{
    i2c_adapter* found;
    {
        mutex_guard g(&i2c_core_lock);
        found = adap->nr >= 0 ? static_cast<i2c_adapter*>(idr_find(&i2c_adapter_idr, unsigned(adap->nr))) : nullptr;
    }
    if (found != adap)
        return;

    {
        mutex_guard g(&i2c_core_lock);
        bus_for_each_drv(&i2c_bus_type, nullptr, adap, __process_removed_adapter);
    }
    {
        mutex_guard g(&adap->userspace_clients_lock);
        for (i2c_client* client : list_entries_safe(&adap->userspace_clients, &i2c_client::detected)) {
            list_unlink(&client->detected);
            i2c_unregister_device(client);
        }
    }
    // Dummies last: the clients that own them may still use them while they go.
    device_for_each_child(&adap->dev, nullptr, __unregister_client);
    device_for_each_child(&adap->dev, nullptr, __unregister_dummy);

    i2c_remove_host_notify_irq_domain(adap);
    i2c_unregister_adapter_device(adap);
    {
        mutex_guard g(&i2c_core_lock);
        idr_remove(&i2c_adapter_idr, unsigned(adap->nr));
    }
    // So that the adapter can be registered again.
    memset(static_cast<void*>(&adap->dev), 0, sizeof(adap->dev));
}

i2c_adapter* i2c_get_adapter(int nr)
{
    if (nr < 0)
        return nullptr;
    mutex_guard g(&i2c_core_lock);
    auto* adapter = static_cast<i2c_adapter*>(idr_find(&i2c_adapter_idr, unsigned(nr)));
    if (!adapter)
        return nullptr;
    if (!try_module_get(adapter->owner))
        return nullptr;
    get_device(&adapter->dev);
    return adapter;
}

void i2c_put_adapter(i2c_adapter* adap)
{
    if (!adap)
        return;
    module* owner = adap->owner;
    put_device(&adap->dev);
    module_put(owner);
}

int i2c_adapter_depth(i2c_adapter* adapter)
{
    int depth = 0;
    while ((adapter = i2c_parent_is_i2c_adapter(adapter)))
        depth++;
    WARN_ONCE(depth > I2C_MAX_ADAPTER_DEPTH, "adapter depth exceeds lockdep subclass limit\n");
    return depth;
}

int i2c_for_each_dev(void* data, int (*fn)(device* dev, void* data))
{
    mutex_guard g(&i2c_core_lock);
    return bus_for_each_dev(&i2c_bus_type, nullptr, data, fn);
}

void i2c_clients_command(i2c_adapter* adap, unsigned cmd, void* arg)
{
    command_call call = {cmd, arg};
    device_for_each_child(&adap->dev, &call, i2c_cmd);
}

int i2c_register_driver(module* owner, i2c_driver* driver)
{
    if (WARN_ON(!i2c_bus_registered))
        return -EAGAIN;
    driver->driver.owner = owner;
    driver->driver.bus = &i2c_bus_type;
    list_init(&driver->clients);
    int res = driver_register(&driver->driver);
    if (res)
        return res;
    i2c_for_each_dev(driver, __process_new_driver);
    return 0;
}

void i2c_del_driver(i2c_driver* driver)
{
    i2c_for_each_dev(driver, __process_removed_driver);
    driver_unregister(&driver->driver);
}

void i2c_reserve_alias_numbers()
{
    int highest = of_alias_get_highest_id("i2c");
    rwsem_write_guard w(&__i2c_board_lock);
    if (highest >= __i2c_first_dynamic_bus_num)
        __i2c_first_dynamic_bus_num = highest + 1;
}

int i2c_init()
{
    i2c_reserve_alias_numbers();
    int retval = bus_register(&i2c_bus_type);
    if (retval)
        return retval;
    i2c_bus_registered = true;
    retval = i2c_register_driver(nullptr, &i2c_dummy_driver);
    if (retval) {
        i2c_bus_registered = false;
        bus_unregister(&i2c_bus_type);
        return retval;
    }
    return 0;
}
postcore_initcall(i2c_init);

}  // namespace varnu
