// The host has no interrupt enable: one flag stands for it, which tests may read and set.
#pragma once

namespace varnu {

inline bool host_irqs_off = false;

inline bool irqs_disabled() { return host_irqs_off; }
inline void local_irq_disable() { host_irqs_off = true; }
inline void local_irq_enable() { host_irqs_off = false; }
inline unsigned long local_irq_save()
{
    unsigned long was_off = host_irqs_off;
    host_irqs_off = true;
    return was_off;
}
inline void local_irq_restore(unsigned long flags) { host_irqs_off = flags != 0; }

}  // namespace varnu
