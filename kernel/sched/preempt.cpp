// The preemption counter of the one processor (see include/varnu/preempt.h). It is a file of
// its own so that code which only tests its context does not bring in the scheduler core.
#include <varnu/preempt.h>

namespace varnu {

int preemption_counter;

}  // namespace varnu
