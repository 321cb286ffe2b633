// A loaded module's directory in /sys/module: "holders", the parameter files, the
// information files and the links from the modules it uses.
#include <varnu/errno.h>
#include <varnu/module.h>
#include <varnu/module_sysfs.h>

#include "internal.h"

namespace varnu {

int module_sysfs_setup(module* mod, const module_load_info* info) { return -ENOSYS; }

void module_sysfs_teardown(module* mod) {}

void module_info_attrs_free(module* mod) {}

}  // namespace varnu
