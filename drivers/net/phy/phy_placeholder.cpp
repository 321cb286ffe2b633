// Stand-in for the PHY state machine until it is built: every PHY's state work is
// initialised with this function, and nothing queues that work before the state machine
// exists. Deleted when drivers/net/phy/phy.cpp lands.
#include <varnu/phy.h>

namespace varnu {

void phy_state_work_fn(work_item* work) { (void)work; }

}  // namespace varnu
