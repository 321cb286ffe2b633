// Processor devices: the "cpu" system bus under /sys/devices/system/cpu, each processor's
// device, the helpers through which drivers hang devices and files below a processor, and
// the "container" bus.
//
// The system has one processor, CPU 0; every lookup of another number answers "none".
#pragma once

#include <stdarg.h>

#include <varnu/compiler.h>
#include <varnu/device.h>
#include <varnu/types.h>

namespace varnu {

// The architecture's record of one processor.
struct cpu_entry {
    int node_id;       // always 0
    int hotpluggable;  // the processor can be taken offline
    device dev;
    NONCOPYABLE(cpu_entry);
    cpu_entry() = default;
};

extern bus_type cpu_bus;

// How many processors the firmware described; the "offline" file reports those beyond the
// processor ids this kernel has. 1 unless the architecture counts more.
extern unsigned described_cpu_count;

// Registers the processor's device "cpu<number>" on the cpu bus: 0 or the registration's
// error (the device is then dropped).
[[nodiscard]] int cpu_device_register(cpu_entry* cpu, unsigned number);
device* get_cpu_device(unsigned number);
bool cpu_is_hotpluggable(unsigned number);

// A device below `parent` (a processor's device or one of its children), released by
// freeing it: the device, or an error-encoded pointer, never null.
[[nodiscard]] device* cpu_device_create(device* parent, void* drvdata, const attribute_group** groups,
                                        const char* fmt, ...) __printf(4, 5);

// The module alias of the running processor, "cpu:type:<platform>:feature:,XXXX...\n", into
// a page-sized buffer: its length.
ssize_t cpu_modalias_format(char* buf);
int cpu_uevent(device* dev, uevent_env* env);

// Device-model start-up steps: the cpu bus with its root files and the "vulnerabilities"
// group (a failure panics), and the container bus.
void cpu_dev_init();
int container_dev_init();
// The "base/topology:prepare" hotplug state, whose start-up adds each processor's
// "topology" group (a device initcall of drivers/base/topology.cpp, after the
// architecture registered the processor at the subsys level).
int topology_sysfs_init();

// Processor attribute files that drivers add to CPU 0's device (serialised by
// cpu_attr_mutex): 0.
int cpu_add_dev_attr(device_attribute* attr);
void cpu_remove_dev_attr(device_attribute* attr);
int cpu_add_dev_attr_group(attribute_group* attrs);
void cpu_remove_dev_attr_group(attribute_group* attrs);

// A container device: the device and its optional offline step, which the container bus's
// offline operation calls.
struct container_dev {
    device dev;
    int (*offline)(container_dev* cdev);
    NONCOPYABLE(container_dev);
    container_dev() = default;
};
extern bus_type container_bus;

}  // namespace varnu
