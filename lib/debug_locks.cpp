// The lock-debugging switch and the oops-in-progress count.
#include <varnu/console.h>
#include <varnu/debug_locks.h>
#include <varnu/panic.h>
#include <varnu/printk.h>

namespace varnu {

int debug_locks = 1;
int debug_locks_silent;

bool debug_locks_off()
{
    // The exchange lets exactly one caller see the switch go from on to off.
    if (READ_ONCE(debug_locks) && __debug_locks_off()) {
        if (!READ_ONCE(debug_locks_silent)) {
            if (console_loglevel)
                console_loglevel = 15;
            return true;
        }
    }
    return false;
}

void oops_in_progress_adjust(int flag)
{
    if (flag) {
        oops_in_progress++;
        return;
    }
    // Unblank first: the console layer takes its lock only by trying while an oops is
    // printing, so this cannot wait on a holder that died.
    console_unblank_all();
    // Log readers would be woken when the count drops to 0; nothing can wait on the log
    // before the syslog readers exist.
    oops_in_progress--;
}

}  // namespace varnu
