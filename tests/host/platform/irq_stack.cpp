// Host tests have no interrupt stacks: the softirq hook runs the handler loop where it is.
#include <varnu/interrupt.h>

namespace varnu {

void softirq_run_on_irq_stack()
{
    softirq_handle_pending();
}

}  // namespace varnu
