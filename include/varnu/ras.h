// The RAS consumer count: how many handles of debugfs "ras/daemon_active" are open, i.e.
// whether a user-space daemon collects the error events (drivers/ras/ras.cpp).
#pragma once

namespace varnu {

struct kobject;

int ras_userspace_consumers();
// Boot option "ras": accepted, nothing to set.
int ras_option(char* text);
// The release of a kobject that a completion follows in its record: signals the waiter that
// the last reference is gone.
void dm_kobject_release(kobject* kobj);

}  // namespace varnu
