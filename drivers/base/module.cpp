// Links between registered drivers and the modules that provide them: "module" in the
// driver's directory, "<bus>:<driver>" in the module's "drivers" directory.
#include "base.h"

#include <varnu/device.h>
#include <varnu/gfp.h>
#include <varnu/kobject.h>
#include <varnu/module.h>
#include <varnu/module_sysfs.h>
#include <varnu/mutex.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/sysfs.h>

namespace varnu {

namespace {

DEFINE_MUTEX(drivers_dir_mutex);

char* make_driver_name(driver* drv)
{
    return kasprintf(GFP_KERNEL, "%s:%s", drv->bus->name, drv->name);
}

void module_create_drivers_dir(module_sysfs_node* mk)
{
    mutex_guard guard(&drivers_dir_mutex);
    if (!mk->drivers_dir)
        mk->drivers_dir = kobject_create_and_add("drivers", &mk->kobj);
}

module_sysfs_node* to_module_node(kobject* kobj) { return container_of(kobj, &module_sysfs_node::kobj); }

}  // namespace

void driver_module_link(module* mod, driver* drv)
{
    if (!drv)
        return;
    module_sysfs_node* mk;
    if (mod) {
        mk = module_own_sysfs_node(mod);
    } else {
        // A built-in driver: its module's entry, when the driver names one and it exists.
        if (!drv->mod_name || !modules_kset)
            return;
        kobject* mkobj = kset_find_obj(modules_kset, drv->mod_name);
        if (!mkobj)
            return;
        mk = to_module_node(mkobj);
        drv->p->mkobj = mk;
        kobject_put(mkobj);
    }
    if (!mk)
        return;

    // Failures are ignored: the links are a convenience and the calls are idempotent.
    (void)sysfs_create_link(&drv->p->kobj, &mk->kobj, "module");
    char* name = make_driver_name(drv);
    if (!name)
        return;
    module_create_drivers_dir(mk);
    if (mk->drivers_dir)
        (void)sysfs_create_link(mk->drivers_dir, &drv->p->kobj, name);
    kfree(name);
}

void driver_module_unlink(driver* drv)
{
    if (!drv)
        return;
    sysfs_remove_link(&drv->p->kobj, "module");
    module_sysfs_node* mk = drv->owner ? module_own_sysfs_node(drv->owner) : static_cast<module_sysfs_node*>(drv->p->mkobj);
    if (mk && mk->drivers_dir) {
        char* name = make_driver_name(drv);
        if (name) {
            sysfs_remove_link(mk->drivers_dir, name);
            kfree(name);
        }
    }
}

}  // namespace varnu
