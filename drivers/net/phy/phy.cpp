// The PHY state machine's file.
//
// PLACEHOLDER until the state machine is built here: every PHY's state work is initialised
// with this function, and nothing queues that work before the state machine exists.
#include <varnu/phy.h>

namespace varnu {

void phy_state_work_fn(work_item* work) { (void)work; }

}  // namespace varnu
