// /sys/kernel: the directory other subsystems hang theirs below (kernel_kobj), and the
// kernel's own files: file capabilities, the uevent sequence number and helper.
//
// The kernel's notes file is left out: the image keeps no notes section (the linker drops
// them), and with an empty section there is no file.
#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/kobject.h>
#include <varnu/ksysfs.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>

namespace varnu {

namespace {

ssize_t fscaps_show(kobject*, kobject_attribute*, char* buf) { return sprintf(buf, "%d\n", file_capabilities_enabled); }

ssize_t uevent_seqnum_show(kobject*, kobject_attribute*, char* buf)
{
    return sprintf(buf, "%llu\n", (unsigned long long)uevent_seqnum);
}

ssize_t uevent_helper_show(kobject*, kobject_attribute*, char* buf) { return sprintf(buf, "%s\n", uevent_helper); }

ssize_t uevent_helper_store(kobject*, kobject_attribute*, const char* buf, size_t count)
{
    if (count + 1 > sizeof(uevent_helper))
        return -ENOENT;
    memcpy(uevent_helper, buf, count);
    uevent_helper[count] = '\0';
    if (count && uevent_helper[count - 1] == '\n')
        uevent_helper[count - 1] = '\0';
    return ssize_t(count);
}

kobject_attribute fscaps_attr = {{"fscaps", 0444}, fscaps_show, nullptr};
kobject_attribute uevent_seqnum_attr = {{"uevent_seqnum", 0444}, uevent_seqnum_show, nullptr};
kobject_attribute uevent_helper_attr = {{"uevent_helper", 0644}, uevent_helper_show, uevent_helper_store};

attribute* kernel_attrs[] = {&fscaps_attr.attr, &uevent_seqnum_attr.attr, &uevent_helper_attr.attr, nullptr};

const attribute_group kernel_attr_group = {.name = nullptr, .attrs = kernel_attrs};

}  // namespace

// Made before the postcore users (software nodes, slab) hang their directories below it.
int kernel_sysfs_init()
{
    kernel_kobj = kobject_create_and_add("kernel", nullptr);
    if (!kernel_kobj)
        return -ENOMEM;
    int error = sysfs_create_group(kernel_kobj, &kernel_attr_group);
    if (error) {
        kobject_put(kernel_kobj);
        kernel_kobj = nullptr;
        return error;
    }
    return 0;
}
core_initcall(kernel_sysfs_init);

}  // namespace varnu
