// Physical slots of PCI buses: /sys/bus/pci/slots/<name>, with the slot's address and its
// bus's speeds. Hot-plug and platform code create slots; a function whose device number is
// the slot's number points at it while the slot lives.
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/kobject.h>
#include <varnu/pci.h>
#include <varnu/printk.h>
#include <varnu/rwsem.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>

namespace varnu {

kset* pci_slots_kset;
DEFINE_MUTEX(pci_slot_mutex);

const char* const pci_bus_speed_names[25] = {
    "33 MHz PCI",        "66 MHz PCI",         "66 MHz PCI-X",       "100 MHz PCI-X",     "133 MHz PCI-X",
    nullptr,             nullptr,              nullptr,              nullptr,             "66 MHz PCI-X 266",
    "100 MHz PCI-X 266", "133 MHz PCI-X 266",  "Unknown AGP",        "1x AGP",            "2x AGP",
    "4x AGP",            "8x AGP",             "66 MHz PCI-X 533",   "100 MHz PCI-X 533", "133 MHz PCI-X 533",
    "2.5 GT/s PCIe",     "5.0 GT/s PCIe",      "8.0 GT/s PCIe",      "16.0 GT/s PCIe",    "32.0 GT/s PCIe",
};

namespace {

constexpr unsigned char placeholder_number = 0xff;

ssize_t address_show(pci_slot* slot, char* buf)
{
    int domain = pci_domain_nr(slot->bus);
    if (slot->number == placeholder_number)
        return sysfs_emit(buf, "%04x:%02x\n", domain, slot->bus->number);
    return sysfs_emit(buf, "%04x:%02x:%02x\n", domain, slot->bus->number, slot->number);
}

// A code without a name (above the table, or one of the gaps in it) reads "Unknown" rather
// than a formatted null.
ssize_t speed_show(u8 code, char* buf)
{
    const char* name = code < 25 ? pci_bus_speed_names[code] : nullptr;
    return sysfs_emit(buf, "%s\n", name ? name : "Unknown");
}

ssize_t max_speed_show(pci_slot* slot, char* buf) { return speed_show(slot->bus->max_bus_speed, buf); }
ssize_t cur_speed_show(pci_slot* slot, char* buf) { return speed_show(slot->bus->cur_bus_speed, buf); }

pci_slot_attribute attr_address = {{"address", 0444}, address_show, nullptr};
pci_slot_attribute attr_max_speed = {{"max_bus_speed", 0444}, max_speed_show, nullptr};
pci_slot_attribute attr_cur_speed = {{"cur_bus_speed", 0444}, cur_speed_show, nullptr};

attribute* slot_default_attrs[] = {&attr_address.attr, &attr_max_speed.attr, &attr_cur_speed.attr, nullptr};

const sysfs_ops slot_sysfs_ops = {pci_slot_attr_show, pci_slot_attr_store};

const ktype pci_slot_ktype = {
    .release = pci_slot_release,
    .sysfs_ops = &slot_sysfs_ops,
    .default_attrs = slot_default_attrs,
};

pci_slot_attribute* to_slot_attr(attribute* attr) { return container_of(attr, &pci_slot_attribute::attr); }

// Points every function of the bus in the slot's device number at `to`.
void set_devices_slot(pci_slot* slot, pci_slot* to)
{
    down_read(&pci_bus_list_sem);
    for (auto* dev : list_entries(&slot->bus->devices, &pci_dev::bus_link))
        if (PCI_SLOT(dev->devfn) == slot->number)
            dev->slot = to;
    up_read(&pci_bus_list_sem);
}

pci_slot* find_slot(pci_bus* bus, unsigned int number)
{
    for (auto* slot : list_entries(&bus->slots, &pci_slot::list))
        if (slot->number == number)
            return slot;
    return nullptr;
}

}  // namespace

ssize_t pci_slot_attr_show(kobject* kobj, attribute* attr, char* buf)
{
    pci_slot_attribute* a = to_slot_attr(attr);
    return a->show ? a->show(to_pci_slot(kobj), buf) : -EIO;
}

ssize_t pci_slot_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t count)
{
    pci_slot_attribute* a = to_slot_attr(attr);
    return a->store ? a->store(to_pci_slot(kobj), buf, count) : -EIO;
}

void pci_slot_release(kobject* kobj)
{
    pci_slot* slot = to_pci_slot(kobj);
    set_devices_slot(slot, nullptr);
    list_unlink(&slot->list);
    kfree(slot);
}

char* pci_slot_make_name(const char* name)
{
    size_t base = strlen(name);
    // The name, a dash, the digits of the suffix and the terminator.
    size_t len = base + 3;
    char* new_name = static_cast<char*>(kmalloc(len, GFP_KERNEL));
    if (!new_name)
        return nullptr;
    memcpy(new_name, name, base + 1);

    int next_digit = 10;
    for (int n = 1;; n++) {
        kobject* obj = kset_find_obj(pci_slots_kset, new_name);
        if (!obj)
            return new_name;
        kobject_put(obj);
        if (n == next_digit) {
            kfree(new_name);
            len++;
            next_digit *= 10;
            new_name = static_cast<char*>(kmalloc(len, GFP_KERNEL));
            if (!new_name)
                return nullptr;
        }
        snprintf(new_name, len, "%s-%d", name, n);
    }
}

pci_slot* pci_create_slot(pci_bus* parent, int slot_nr, const char* name, hotplug_slot* hotplug)
{
    if (!pci_slots_kset)
        return static_cast<pci_slot*>(ERR_PTR(-ENODEV));

    mutex_lock(&pci_slot_mutex);
    pci_slot* slot = nullptr;
    char* slot_name = nullptr;
    int err;

    if (slot_nr != -1) {
        slot = find_slot(parent, unsigned(slot_nr));
        if (slot) {
            kobject_get(&slot->kobj);
            if (!hotplug)
                goto out;
            // A hot-plug driver takes over a slot only when no other one owns it.
            if (slot->hotplug) {
                err = -EBUSY;
                goto err_put;
            }
            if (strcmp(kobject_name(&slot->kobj), name) != 0) {
                slot_name = pci_slot_make_name(name);
                if (!slot_name) {
                    err = -ENOMEM;
                    goto err_put;
                }
                err = kobject_rename(&slot->kobj, slot_name);
                kfree(slot_name);
                if (err)
                    goto err_put;
            }
            goto out;
        }
    }

    slot = static_cast<pci_slot*>(kzalloc(sizeof(*slot), GFP_KERNEL));
    if (!slot) {
        err = -ENOMEM;
        goto err_unlock;
    }
    slot->bus = parent;
    slot->number = (unsigned char)slot_nr;
    slot->kobj.kset = pci_slots_kset;

    slot_name = pci_slot_make_name(name);
    if (!slot_name) {
        kfree(slot);
        err = -ENOMEM;
        goto err_unlock;
    }

    list_push_front(&slot->list, &parent->slots);
    err = kobject_init_and_add(&slot->kobj, &pci_slot_ktype, nullptr, "%s", slot_name);
    if (err) {
        kobject_put(&slot->kobj);  // the release unlinks and frees the slot
        kfree(slot_name);
        goto err_unlock;
    }

    set_devices_slot(slot, slot);
    kfree(slot_name);
out:
    mutex_unlock(&pci_slot_mutex);
    return slot;

err_put:
    kobject_put(&slot->kobj);
err_unlock:
    mutex_unlock(&pci_slot_mutex);
    return static_cast<pci_slot*>(ERR_PTR(err));
}

void pci_destroy_slot(pci_slot* slot)
{
    mutex_lock(&pci_slot_mutex);
    kobject_put(&slot->kobj);
    mutex_unlock(&pci_slot_mutex);
}

void pci_dev_attach_slot(pci_dev* dev)
{
    mutex_lock(&pci_slot_mutex);
    pci_slot* slot = find_slot(dev->bus, PCI_SLOT(dev->devfn));
    if (slot)
        dev->slot = slot;
    mutex_unlock(&pci_slot_mutex);
}

int pci_slot_init()
{
    // The slots live in the bus type's directory; without a registered bus type there is none.
    if (pci_bus_type.p)
        pci_slots_kset = kset_create_and_add("slots", nullptr, &bus_get_kset(&pci_bus_type)->kobj);
    if (!pci_slots_kset) {
        pr_err("PCI: Slot initialization failure\n");
        return -ENOMEM;
    }
    return 0;
}
subsys_initcall(pci_slot_init);

}  // namespace varnu
