// The "testbyte" match kind (see em_testbyte.h).
#include "em_testbyte.h"

#include <net/pkt_ematch.h>
#include <varnu/module.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>

namespace varnu {

namespace {

int testbyte_match(skbuff* skb, tcf_em_entry* m, tcf_em_pkt_info*)
{
    const u32 want = u32(m->data) & 0xff;
    const u32 offset = (u32(m->data) >> 8) & 0xffff;
    return offset < skb_headlen(skb) && skb->data[offset] == want;
}

tcf_em_ops testbyte_ops{TESTBYTE_KIND, 4, nullptr, testbyte_match, nullptr, nullptr, THIS_MODULE, {}};

}  // namespace

// The registry changes under RTNL, like every tree built from it.
int testbyte_register()
{
    rtnl_lock();
    const int err = tcf_em_register(&testbyte_ops);
    rtnl_unlock();
    return err;
}

void testbyte_unregister()
{
    rtnl_lock();
    tcf_em_unregister(&testbyte_ops);
    rtnl_unlock();
}

}  // namespace varnu
