// Every host test runs on a machine past its start routine: processor 0 is online, active,
// present and possible and has reached the online hotplug state, so the masks and the hotplug
// states behave as they do in the image once the early initcalls run.
#include <varnu/cpuhotplug.h>

namespace {

struct boot_cpu_up {
    boot_cpu_up()
    {
        varnu::boot_cpu_mark_online();
        varnu::hotplug_boot_cpu_setup();
    }
} boot_cpu_is_up;

}  // namespace
