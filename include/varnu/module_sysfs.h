// /sys/module: one directory per module, and per built-in component that has parameters
// with a file mode, holding a "parameters" directory with one file per parameter.
//
// The directories are kobjects of the kset "module". Parameter files read through the
// parameter type's get and write through its set, under the parameter's lock.
#pragma once

#include <varnu/kobject.h>
#include <varnu/moduleparam.h>
#include <varnu/sysfs.h>

namespace varnu {

struct module;
struct completion;
struct param_attr_group;
struct module_sysfs_node;

// One kind of file in a module directory.
struct module_attr_desc {
    attribute attr;
    ssize_t (*show)(module_attr_desc* attr, module_sysfs_node* node, char* buf);
    ssize_t (*store)(module_attr_desc* attr, module_sysfs_node* node, const char* buf, size_t count);
    void (*setup)(module* mod, const char* info);
    int (*test)(module* mod);
    void (*free)(module* mod);
};

struct module_sysfs_node {
    kobject kobj;
    module* mod;  // null for a built-in component
    kobject* drivers_dir;
    param_attr_group* mp;
    completion* kobj_completion;  // signalled by the release
};

// A parameter's file: the kind, then the parameter it shows.
struct param_sysfs_attr {
    module_attr_desc mattr;
    const kernel_param* param;
};

// The "parameters" group of one directory; both arrays grow one entry at a time.
struct param_attr_group {
    unsigned num;
    attribute_group grp;
    param_sysfs_attr* attrs;  // num entries; grp.attrs points into them
};

extern kset* modules_kset;
extern const ktype modules_ktype;

// Start-up: the kset, then the built-in parameters with a mode (module_builtin_params_add
// over the image's table).
int module_sysfs_init();
bool module_sysfs_initialized();
// Adds the directories and files of a built-in parameter table: component "x" of "x.name"
// (or "kernel" for a bare name) gets a file "name" in /sys/module/x/parameters.
void module_builtin_params_add(const kernel_param* params, unsigned count);
// The directory of `name` with a reference held, made when missing; null on failure.
module_sysfs_node* module_sysfs_node_find_or_add(const char* name);
// Removes and frees a directory's "parameters" group (a module's teardown).
void module_sysfs_node_params_remove(module_sysfs_node* node);
// A loading module's parameter files: one per parameter with a mode, in a "parameters"
// group under its directory (none without such parameters). 0 or error, nothing left then.
int module_params_sysfs_add(module* mod, const kernel_param* params, unsigned count);
void module_params_sysfs_remove(module* mod);

// The store of every directory's "uevent" file: re-sends a uevent with the written action.
ssize_t module_uevent_store(module_attr_desc* attr, module_sysfs_node* node, const char* buf, size_t count);

ssize_t param_sysfs_show(module_attr_desc* attr, module_sysfs_node* node, char* buf);
ssize_t param_sysfs_store(module_attr_desc* attr, module_sysfs_node* node, const char* buf, size_t count);

}  // namespace varnu
