// The start routine. The architecture's entry code calls start_kernel with the MMU set up
// and a stack; from here the kernel comes up in a fixed order.
#include <varnu/printk.h>
#include <varnu/start.h>

namespace varnu {

const char varnu_banner[] = "Varnu version " VARNU_RELEASE " (" VARNU_COMPILE_BY "@" VARNU_COMPILE_HOST ") ("
                            VARNU_COMPILER ") " VARNU_UTS_VERSION "\n";

}  // namespace varnu

using namespace varnu;

extern "C" void start_kernel(void* boot_tree)
{
    arch_early_console_init(boot_tree);
    printk(KERN_NOTICE "%s", varnu_banner);
    // Nothing beyond the banner is brought up yet: end the boot by restarting the machine.
    printk(KERN_EMERG "start_kernel: no further start-up stages are built; restarting\n");
    arch_machine_restart(nullptr);
}
