/* reboot(2) for this kernel: the C library's own wrapper passes another system's magic
 * words, which this kernel refuses with EINVAL; these are the words it checks. The build puts
 * this object into libc.a in place of the library's. The command values (RB_AUTOBOOT,
 * RB_POWER_OFF, ...) are the library's and the kernel's alike. */
#include <sys/reboot.h>
#include <unistd.h>
#include <varnu/reboot.h>

_Static_assert(RB_AUTOBOOT == (int)REBOOT_CMD_RESTART, "restart command");
_Static_assert(RB_HALT_SYSTEM == (int)REBOOT_CMD_HALT, "halt command");
_Static_assert(RB_POWER_OFF == (int)REBOOT_CMD_POWER_OFF, "power-off command");
_Static_assert(RB_ENABLE_CAD == (int)REBOOT_CMD_CAD_ON, "Ctrl-Alt-Del on");
_Static_assert(RB_DISABLE_CAD == (int)REBOOT_CMD_CAD_OFF, "Ctrl-Alt-Del off");

int reboot(int type)
{
    return syscall(NR_REBOOT, REBOOT_MAGIC1, REBOOT_MAGIC2, type);
}
