// Stand-in for the indirect block-callback registry that the classifier framework's start-up
// registers with, until its own definition lands.
#include <net/flow_offload.h>

namespace varnu {

void flow_indr_add_block_cb(flow_indr_entry*) {}

}  // namespace varnu
