// Stand-in for the classifier framework's chain calls that the action and offload code use,
// until the framework's own definitions land: goto-chain references and the held-chain and
// held-instance walks, over the block's chain list and each chain's instance list.
#include <net/pkt_cls.h>
#include <varnu/slab.h>

namespace varnu {

tcf_chain* tcf_chain_get_by_act(tcf_block* block, u32 chain_index)
{
    for (tcf_chain* c : list_entries(&block->chain_list, &tcf_chain::list)) {
        if (c->index == chain_index) {
            c->refcnt++;
            c->action_refcnt++;
            return c;
        }
    }
    auto* c = static_cast<tcf_chain*>(kzalloc(sizeof(tcf_chain), GFP_KERNEL));
    if (!c)
        return nullptr;
    c->block = block;
    c->index = chain_index;
    c->refcnt = c->action_refcnt = 1;
    list_push_back(&c->list, &block->chain_list);
    return c;
}

void tcf_chain_put_by_act(tcf_chain* chain)
{
    chain->action_refcnt--;
    if (--chain->refcnt == 0) {
        list_unlink(&chain->list);
        kfree(chain);
    }
}

tcf_chain* tcf_chain_next_held(tcf_block* block, tcf_chain* chain)
{
    list_head* next = chain ? chain->list.next : block->chain_list.next;
    return next == &block->chain_list ? nullptr : container_of(next, &tcf_chain::list);
}

tcf_proto* tcf_proto_next_held(tcf_chain* chain, tcf_proto* tp)
{
    return tp ? tp->next : chain->filter_chain;
}

}  // namespace varnu
