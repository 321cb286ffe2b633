// The architecture's idle step and the e500 doze/nap routine.
#include <asm/machdep.h>
#include <asm/processor.h>
#include <asm/reg.h>
#include <varnu/sched.h>

namespace varnu {

// "powersave-nap": 0 dozes, anything else naps (the sysctl comes with the sysctl tables).
int powersave_nap;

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

// Entered with interrupts off. Never returns by falling through: the interrupt that wakes
// the core sees the napping flag in its entry and returns straight to our caller.
extern "C" void e500_doze_idle()
{
    current->local_flags |= TLF_NAPPING;
    unsigned long mode = HID0_DOZE;
    if (powersave_nap) {
        l1_dcache_flush();
        mode = HID0_NAP;
    }
    isync();
    mtspr(SPRN_HID0, (mfspr(SPRN_HID0) & ~(HID0_DOZE | HID0_NAP | HID0_SLEEP)) | mode);
    isync();
    unsigned long msr = mfmsr() | MSR_WE | MSR_EE;
    // Setting EE together with WE: an interrupt cannot slip in between the decision to
    // idle and the wait.
    __asm__ __volatile__("sync\n\tmtmsr %0\n\tisync\n1:\tb 1b" ::"r"(msr) : "memory");
    __builtin_unreachable();
}

}  // namespace varnu
