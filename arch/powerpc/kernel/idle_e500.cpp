// The architecture's idle step; the e500 doze/nap routine itself is idle_e500.S.
#include <asm/machdep.h>
#include <asm/processor.h>
#include <asm/reg.h>
#include <varnu/sched.h>

namespace varnu {

// "powersave-nap": 0 dozes, anything else naps.
int powersave_nap_value;  // read by e500_doze_idle

void arch_idle_once()
{
    if (ppc_md.idle_power_save) {
        ppc_md.idle_power_save();
        if (!(mfmsr() & MSR_EE))
            __asm__ __volatile__("wrteei 1" ::: "memory");
    } else {
        __asm__ __volatile__("wrteei 1" ::: "memory");
    }
}

}  // namespace varnu
