// PLACEHOLDER for services the thread-state code calls whose owners are not built yet: the
// scheduler (sched_schedule_tail, addr_in_sched_text, kernel/sched) and the memory manager's
// "randomize_va_space" setting (mm). Each goes when its owner defines it.
#include <asm/switch_to.h>

namespace varnu {

// No runqueue lock or previous-task bookkeeping exists to finish.
extern "C" void sched_schedule_tail(task_struct* prev) {}

// The image has no scheduler functions yet, so no address lies in them.
bool addr_in_sched_text(unsigned long addr)
{
    return false;
}

// Full randomisation, the setting's default.
int randomize_va_space = 2;

}  // namespace varnu
