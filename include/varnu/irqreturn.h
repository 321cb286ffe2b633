// What an interrupt handler says about one event; the results of all handlers of a line are
// ORed together.
#pragma once

namespace varnu {

enum irqreturn : int {
    IRQ_UNCLAIMED = 0,    // not this device's interrupt
    IRQ_CLAIMED = 1,      // handled
    IRQ_WAKE_THREAD = 2,  // handled in part: run the action's thread
};
using irqreturn_t = int;

}  // namespace varnu
