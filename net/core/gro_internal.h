// The receive core's hand-over of a context's GRO batch, shared by GRO and NAPI.
#pragma once

#include <varnu/compiler.h>
#include <varnu/list.h>
#include <varnu/napi.h>
#include <varnu/netdev_path.h>

namespace varnu {

// A batch of one, a poll's usual one, handed to the stack: no splice, no grouping.
__always_inline void gro_normal_pass_one(napi_context* n, list_head* l)
{
    n->batch_count = 0;
    list_init(&n->batch_list);
    l->next = l->prev = nullptr;
    netif_receive_skb(skb_of_list_link(l));
}

// gro_normal_list with a batch of one in line, for the completion of every poll; a longer
// batch takes the call.
__always_inline void gro_normal_list_inline(napi_context* n)
{
    if (!n->batch_count)
        return;
    list_head* l = n->batch_list.next;
    if (l->next != &n->batch_list) {
        gro_normal_list(n);
        return;
    }
    gro_normal_pass_one(n, l);
}

}  // namespace varnu
