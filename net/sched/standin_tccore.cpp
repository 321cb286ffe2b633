// Stand-in for the filter and chain messages that the classifier framework calls, until their
// own definitions land: no chain messages are sent and no handlers are registered.
#include <net/pkt_cls.h>

namespace varnu {

int tcf_chain_notify(tcf_chain*, skbuff*, u32, u16, int, bool) { return 0; }
void tcf_filter_handlers_register() {}

}  // namespace varnu
