// Misc devices (drivers/char/misc.cpp): small drivers share character major 10, each with
// one minor, a name and its own file operations.
#pragma once

#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

struct sysfs_attr_group;
using attribute_group = sysfs_attr_group;
struct device;
struct file_operations;

constexpr int MISC_MAJOR = 10;
// Asks misc_register for a dynamic minor (handed out from 63 downward).
constexpr int MISC_MINOR_AUTO = 255;
constexpr int MISC_DYNAMIC_MINORS = 64;

// Owned by the registering driver; registration links it into misc_device_list.
struct misc_device {
    int minor;
    const char* name;
    const file_operations* file_ops;
    list_head link;                // points to itself while unregistered
    device* parent;
    device* node_device;           // set by registration
    const attribute_group** groups;
    const char* node_name;         // the /dev node's name when it differs from name
    u16 mode;                      // 0: the default
};

[[nodiscard]] int misc_register(misc_device* misc);
void misc_deregister(misc_device* misc);
// The subsystem initcall: /proc/misc, class "misc" and major 10.
int misc_subsys_init();

}  // namespace varnu
