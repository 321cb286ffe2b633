// CPU masks and hotplug of the boot processor.
//
// PLACEHOLDER until the CPU-mask library and CPU hotplug are built: the one processor's
// masks are plain words, marking it online counts it, and there are no hotplug states to
// set up. (Image only.)
#ifndef VARNU_HOST
#include "../init/placeholders.h"

namespace varnu {

unsigned long __cpu_possible_mask;
unsigned long __cpu_present_mask;
unsigned long __cpu_active_mask;
unsigned int __num_online_cpus;

void cpu_mark_online(unsigned cpu)
{
    __num_online_cpus++;
}

void hotplug_boot_cpu_setup() {}

}  // namespace varnu
#endif
