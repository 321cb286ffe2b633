// Processor devices: the "cpu" system bus with its root files and vulnerability reports,
// the registration of the processor's device, its module alias, and devices below it.
//
// There is one processor, so the recorded device is a single pointer; only CPU 0 is ever
// looked up successfully.
#include <asm/cpuinfo.h>
#include <asm/cputable.h>

#include <varnu/bitmap.h>
#include <varnu/cpu.h>
#include <varnu/cpumask.h>
#include <varnu/errno.h>
#include <varnu/err.h>
#include <varnu/kobject.h>
#include <varnu/ktl/new.h>
#include <varnu/of.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>

#include "base.h"

namespace varnu {

// Publishes processor state through sysfs and keeps the one processor device that lookups return.
// cpu_dev_init fills in the bus, registers it with the root files, then hangs the vulnerability
// directory on the bus's root device. cpu_device_register builds a device inside the caller's
// entry and, for number 0, stores the two pointers that get_cpu_device and cpu_is_hotpluggable
// read. cpu_device_create instead allocates a device below a given parent, and its release
// callback frees it. One formatter builds the module alias for both the root file and the uevent.
unsigned described_cpu_count = 1;

namespace {

constexpr size_t CPU_PAGE = 4096;

device* cpu_device;  // CPU 0's, once registered
// The entry that embeds cpu_device. It is set together with it and read only for its hotpluggable
// flag.
cpu_entry* cpu_record;

int cpu_subsys_match(device*, driver*) { return 0; }  // nothing binds to a processor

ssize_t mask_list(char* buf, unsigned long mask)
{
    // One 32-bit word is all the printer gets, so nr_cpu_ids must not exceed 32 or it would read
    // past the word.
    u32 word = u32(mask);
    // The first argument selects list form: bits 0 to 2 print as "0-2" and not as a hex mask.
    return bitmap_print_to_pagebuf(true, buf, &word, int(nr_cpu_ids));
}

ssize_t online_show(device*, device_attribute*, char* buf) { return mask_list(buf, __cpu_online_mask); }
ssize_t possible_show(device*, device_attribute*, char* buf) { return mask_list(buf, __cpu_possible_mask); }
ssize_t present_show(device*, device_attribute*, char* buf) { return mask_list(buf, __cpu_present_mask); }
// The highest usable index, not a count: an NR_CPUS of 4 prints 3.
ssize_t kernel_max_show(device*, device_attribute*, char* buf) { return sprintf(buf, "%d\n", int(NR_CPUS) - 1); }

ssize_t offline_show(device*, device_attribute*, char* buf)
{
    // Possible but not online: with possible 0b11 and online 0b01 only bit 1 is left.
    u32 offline = u32(__cpu_possible_mask & ~__atomic_load_n(&__cpu_online_mask, __ATOMIC_RELAXED));
    // Two bytes stay back for the newline and the terminator. The first print returns at most
    // 4093, a comma can bring n to 4094, and the last print still has its 2 bytes.
    constexpr size_t LIMIT = CPU_PAGE - 2;
    int n = scnprintf(buf, LIMIT, "%*pbl", int(nr_cpu_ids), &offline);
    // Processors the firmware described beyond the ids this kernel runs are offline too.
    if (described_cpu_count > nr_cpu_ids) {
        // The comma separates two parts, so it is written only when the mask printed something.
        if (n && size_t(n) < LIMIT)
            buf[n++] = ',';
        // With nr_cpu_ids 1, a described count of 2 prints "1" and a count of 4 prints "1-3".
        if (described_cpu_count == nr_cpu_ids + 1)
            n += scnprintf(&buf[n], LIMIT - size_t(n), "%u", nr_cpu_ids);
        else
            n += scnprintf(&buf[n], LIMIT - size_t(n), "%u-%d", nr_cpu_ids, int(described_cpu_count) - 1);
    }
    n += scnprintf(&buf[n], CPU_PAGE - size_t(n), "\n");
    return n;
}

ssize_t isolated_show(device*, device_attribute*, char* buf)
{
    // An empty mask prints as nothing, so the file holds just a newline.
    u32 none = 0;
    return sprintf(buf, "%*pbl\n", int(nr_cpu_ids), &none);
}

ssize_t modalias_show(device*, device_attribute*, char* buf) { return cpu_modalias_format(buf); }

device_attribute dev_attr_online = {{"online", 0444}, online_show, nullptr};
device_attribute dev_attr_possible = {{"possible", 0444}, possible_show, nullptr};
device_attribute dev_attr_present = {{"present", 0444}, present_show, nullptr};
device_attribute dev_attr_kernel_max = {{"kernel_max", 0444}, kernel_max_show, nullptr};
device_attribute dev_attr_offline = {{"offline", 0444}, offline_show, nullptr};
device_attribute dev_attr_isolated = {{"isolated", 0444}, isolated_show, nullptr};
device_attribute dev_attr_modalias = {{"modalias", 0444}, modalias_show, nullptr};

attribute* cpu_root_attrs[] = {
    &dev_attr_online.attr,  &dev_attr_possible.attr, &dev_attr_present.attr, &dev_attr_kernel_max.attr,
    &dev_attr_offline.attr, &dev_attr_isolated.attr, &dev_attr_modalias.attr, nullptr,
};
// Without a name the files land directly in the root directory. The vulnerabilities group has a
// name and so gets a subdirectory.
const attribute_group cpu_root_attr_group = {.name = nullptr, .attrs = cpu_root_attrs};
const attribute_group* cpu_root_attr_groups[] = {&cpu_root_attr_group, nullptr};

ssize_t not_affected_show(device*, device_attribute*, char* buf) { return sprintf(buf, "Not affected\n"); }
ssize_t spectre_v1_show(device*, device_attribute*, char* buf) { return arch_spectre_v1_show(buf); }
ssize_t spectre_v2_show(device*, device_attribute*, char* buf) { return arch_spectre_v2_show(buf); }

device_attribute dev_attr_meltdown = {{"meltdown", 0444}, not_affected_show, nullptr};
device_attribute dev_attr_spectre_v1 = {{"spectre_v1", 0444}, spectre_v1_show, nullptr};
device_attribute dev_attr_spectre_v2 = {{"spectre_v2", 0444}, spectre_v2_show, nullptr};
device_attribute dev_attr_spec_store_bypass = {{"spec_store_bypass", 0444}, not_affected_show, nullptr};
device_attribute dev_attr_l1tf = {{"l1tf", 0444}, not_affected_show, nullptr};
device_attribute dev_attr_mds = {{"mds", 0444}, not_affected_show, nullptr};
device_attribute dev_attr_tsx_async_abort = {{"tsx_async_abort", 0444}, not_affected_show, nullptr};
device_attribute dev_attr_itlb_multihit = {{"itlb_multihit", 0444}, not_affected_show, nullptr};
device_attribute dev_attr_srbds = {{"srbds", 0444}, not_affected_show, nullptr};

attribute* vulnerability_attrs[] = {
    &dev_attr_meltdown.attr,        &dev_attr_spectre_v1.attr,      &dev_attr_spectre_v2.attr,
    &dev_attr_spec_store_bypass.attr, &dev_attr_l1tf.attr,          &dev_attr_mds.attr,
    &dev_attr_tsx_async_abort.attr, &dev_attr_itlb_multihit.attr,   &dev_attr_srbds.attr,
    nullptr,
};
const attribute_group cpu_vulnerabilities_group = {.name = "vulnerabilities", .attrs = vulnerability_attrs};

// Both lists are empty on this system; a hotpluggable processor would get the second.
const attribute_group* common_cpu_attr_groups[] = {nullptr};
const attribute_group* hotplugable_cpu_attr_groups[] = {nullptr};

void cpu_device_release(device*) {}  // the architecture's record is static

// Matches the kzalloc in cpu_device_create and runs when the last reference is dropped.
void device_create_release(device* dev) { kfree(dev); }

}  // namespace

bus_type cpu_bus;

// Writes the platform name, then one entry for each set bit in the two feature words, and returns
// the length without the terminator. The buffer must be a full page, since the limit is checked
// against CPU_PAGE.
ssize_t cpu_modalias_format(char* buf)
{
    const char* platform = cur_cpu_spec && cur_cpu_spec->platform ? cur_cpu_spec->platform : "";
    ssize_t n = sprintf(buf, "cpu:type:%s:feature:", platform);
    // Without a processor spec both words are 0 and the feature list stays empty.
    u32 words[2] = {cur_cpu_spec ? cur_cpu_spec->cpu_user_features : 0,
                    cur_cpu_spec ? cur_cpu_spec->cpu_user_features2 : 0};
    for (unsigned i = 0; i < 64; i++) {
        // Bits are numbered through both words: bit 3 of the second word is i = 35 and prints as
        // ",0023".
        if (!((words[i / 32] >> (i % 32)) & 1))
            continue;
        // An entry takes 5 characters, and the newline and terminator after the loop take 2 more.
        if (size_t(n) + 7 > CPU_PAGE) {
            WARN(1, "CPU features overflow page\n");
            break;
        }
        n += sprintf(&buf[n], ",%04X", i);
    }
    buf[n++] = '\n';
    buf[n] = 0;
    return n;
}

int cpu_uevent(device*, uevent_env* env)
{
    // The formatter needs a whole page of scratch space. If none is to be had, the event goes out
    // without MODALIAS, because the function returns 0 either way.
    char* buf = static_cast<char*>(kzalloc(CPU_PAGE, GFP_KERNEL));
    if (buf) {
        cpu_modalias_format(buf);
        (void)add_uevent_var(env, "MODALIAS=%s", buf);
        kfree(buf);
    }
    return 0;
}

// The device lives inside the caller's entry and its release frees nothing, so the entry must
// outlive every reference to the device.
int cpu_device_register(cpu_entry* cpu, unsigned number)
{
    cpu->node_id = 0;
    device* dev = &cpu->dev;
    memset(static_cast<void*>(dev), 0, sizeof(*dev));
    new (dev) device;
    dev->id = number;
    dev->bus = &cpu_bus;
    dev->release = cpu_device_release;
    dev->offline_disabled = !cpu->hotpluggable;
    dev->offline = number != 0;
    dev->of_node = of_get_cpu_node(int(number), nullptr);
    // Set before device_register, because registration sends the add event that should carry the
    // alias.
    cpu_bus.uevent = cpu_uevent;
    dev->groups = cpu->hotpluggable ? hotplugable_cpu_attr_groups : common_cpu_attr_groups;
    int error = device_register(dev);
    if (error) {
        // A device whose registration failed still holds its initial reference, which has to be
        // dropped by put_device.
        put_device(dev);
        return error;
    }
    // Recorded only after success, so lookups do not return a device that failed to register.
    if (number == 0) {
        cpu_device = dev;
        cpu_record = cpu;
    }
    return 0;
}

device* get_cpu_device(unsigned number) { return number == 0 ? cpu_device : nullptr; }

bool cpu_is_hotpluggable(unsigned number)
{
    return number == 0 && cpu_device && cpu_record && cpu_record->hotpluggable;
}

// Failures come back as an encoded error pointer and not as null, so callers must test with
// IS_ERR.
device* cpu_device_create(device* parent, void* drvdata, const attribute_group** groups, const char* fmt, ...)
{
    void* mem = kzalloc(sizeof(device), GFP_KERNEL);
    if (!mem)
        return static_cast<device*>(ERR_PTR(-ENOMEM));
    device* dev = new (mem) device;
    // Initialising and adding are separate steps so that parent, groups, release and name are in
    // place before the device becomes visible.
    device_initialize(dev);
    dev->parent = parent;
    dev->groups = groups;
    // The error path below relies on this callback to free the memory.
    dev->release = device_create_release;
    dev->power.early_init = 0;  // no power management: nothing to set up for it
    dev_set_drvdata(dev, drvdata);
    va_list args;
    va_start(args, fmt);
    int ret = kobject_set_name_va(&dev->kobj, fmt, args);
    va_end(args);
    if (!ret)
        ret = device_add(dev);
    // A failed name and a failed add both end here. After device_initialize the memory is given up
    // through put_device, not kfree.
    if (ret) {
        put_device(dev);
        return static_cast<device*>(ERR_PTR(ret));
    }
    return dev;
}

void cpu_dev_init()
{
    cpu_bus.name = "cpu";
    cpu_bus.dev_name = "cpu";
    cpu_bus.match = cpu_subsys_match;
    // The root device used below comes from this call, so there is no going on without it. A
    // missing vulnerabilities directory is only logged.
    if (subsys_system_register(&cpu_bus, cpu_root_attr_groups))
        panic("Failed to register CPU subsystem");
    if (sysfs_create_group(&cpu_bus.dev_root->kobj, &cpu_vulnerabilities_group))
        pr_err("Unable to register CPU vulnerabilities\n");
}

}  // namespace varnu
