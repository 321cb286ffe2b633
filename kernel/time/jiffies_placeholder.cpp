// PLACEHOLDER for the timer core's tick count: see include/varnu/jiffies.h.
#include <varnu/jiffies.h>

namespace varnu {

unsigned long jiffies;

}  // namespace varnu
