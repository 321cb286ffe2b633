// Rate limiting of events, usually log messages.
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/printk.h>
#include <varnu/ratelimit.h>

namespace varnu {

int ___ratelimit(ratelimit_state* rs, const char* func)
{
    if (!rs->interval)
        return 1;

    irq_save_guard irq;
    unsigned long now = READ_ONCE(jiffies);

    if (!rs->begin)
        rs->begin = now;

    if (time_before(rs->begin + (unsigned long)rs->interval, now)) {
        if (rs->missed && !(rs->flags & RATELIMIT_MSG_ON_RELEASE)) {
            // Deferred: the limit guards messages printed with the console lock held.
            printk_deferred_output(KERN_WARNING "%s: %d callbacks suppressed\n", func, rs->missed);
            rs->missed = 0;
        }
        rs->begin = now;
        rs->printed = 0;
    }

    if (rs->burst && rs->burst > rs->printed) {
        rs->printed++;
        return 1;
    }
    rs->missed++;
    return 0;
}

}  // namespace varnu
