// Each processor's "topology" group: its package, die and core numbers and the sibling
// masks, added by the "base/topology:prepare" hotplug state.
#include <varnu/bitmap.h>
#include <varnu/cpu.h>
#include <varnu/cpuhotplug.h>
#include <varnu/init.h>
#include <varnu/sprintf.h>
#include <varnu/sysfs.h>
#include <varnu/topology.h>

namespace varnu {

namespace {

// The two macros below generate show functions and read-only attributes, which one null-terminated
// array gathers into a group that the hotplug callbacks create on a processor's device and remove
// again. A read takes the processor from dev->id and looks its number or mask up afresh, so no
// value is cached here.
ssize_t id_show(int id, char* buf) { return sprintf(buf, "%d\n", id); }

ssize_t siblings_show(device* dev, char* buf, bool list)
{
    // The mask is narrowed to one 32-bit word whose address goes to the printer, so the bit count
    // passed with it must stay within 32. With processors 0 and 2 set (0x5), the list form reads
    // "0,2" and the other form is hexadecimal.
    u32 word = u32(topology_sibling_mask(dev->id));
    return bitmap_print_to_pagebuf(list, buf, &word, int(nr_cpu_ids));
}

// The name argument is also the sysfs file name: die_id yields die_id_show, dev_attr_die_id and
// the file "die_id", so renaming it changes what user space sees.
#define TOPOLOGY_ID_ATTR(name, fn)                                                               \
    ssize_t name##_show(device* dev, device_attribute*, char* buf) { return id_show(fn(dev->id), buf); } \
    device_attribute dev_attr_##name = {{#name, 0444}, name##_show, nullptr};

// One name makes two files, mask and "_list". The name does not select a mask: each use reads the
// same one through siblings_show.
#define TOPOLOGY_MASK_ATTRS(name)                                                                    \
    ssize_t name##_show(device* dev, device_attribute*, char* buf) { return siblings_show(dev, buf, false); } \
    ssize_t name##_list_show(device* dev, device_attribute*, char* buf) { return siblings_show(dev, buf, true); } \
    device_attribute dev_attr_##name = {{#name, 0444}, name##_show, nullptr};                       \
    device_attribute dev_attr_##name##_list = {{#name "_list", 0444}, name##_list_show, nullptr};

TOPOLOGY_ID_ATTR(physical_package_id, topology_physical_package_id)
TOPOLOGY_ID_ATTR(die_id, topology_die_id)
TOPOLOGY_ID_ATTR(core_id, topology_core_id)
TOPOLOGY_MASK_ATTRS(thread_siblings)
TOPOLOGY_MASK_ATTRS(core_cpus)
TOPOLOGY_MASK_ATTRS(core_siblings)
TOPOLOGY_MASK_ATTRS(die_cpus)
TOPOLOGY_MASK_ATTRS(package_cpus)

attribute* topology_attrs[] = {
    &dev_attr_physical_package_id.attr, &dev_attr_die_id.attr,
    &dev_attr_core_id.attr,             &dev_attr_thread_siblings.attr,
    &dev_attr_thread_siblings_list.attr, &dev_attr_core_cpus.attr,
    &dev_attr_core_cpus_list.attr,      &dev_attr_core_siblings.attr,
    &dev_attr_core_siblings_list.attr,  &dev_attr_die_cpus.attr,
    &dev_attr_die_cpus_list.attr,       &dev_attr_package_cpus.attr,
    &dev_attr_package_cpus_list.attr,   nullptr,
};

const attribute_group topology_attr_group = {.name = "topology", .attrs = topology_attrs};

int topology_add_dev(unsigned cpu)
{
    device* dev = get_cpu_device(cpu);
    // A processor without a device counts as success, so it does not fail the hotplug step; an
    // error from creating the group is passed on.
    return dev ? sysfs_create_group(&dev->kobj, &topology_attr_group) : 0;
}

int topology_remove_dev(unsigned cpu)
{
    // Mirrors the add: without a device there is no group to take away.
    if (device* dev = get_cpu_device(cpu))
        sysfs_remove_group(&dev->kobj, &topology_attr_group);
    return 0;
}

}  // namespace

int topology_sysfs_init()
{
    return cpuhp_setup_state(CPUHP_TOPOLOGY_PREPARE, "base/topology:prepare", topology_add_dev, topology_remove_dev);
}
device_initcall(topology_sysfs_init);

}  // namespace varnu
