// Stand-in for the action and block-offload code that the classifier framework
// calls, until their own definitions land: no messages are sent, filters carry no actions, and
// blocks bind to devices without offload.
#include <net/act_api.h>
#include <net/flow_offload.h>
#include <net/pkt_cls.h>
#include <varnu/errno.h>
#include <varnu/err.h>

namespace varnu {

int tcf_block_offload_bind(tcf_block* block, Qdisc*, u32, nl_ext_ack*)
{
    block->nooffloaddevcnt++;
    return 0;
}
void tcf_block_unbind_device(tcf_block* block, Qdisc*, u32) { block->nooffloaddevcnt--; }
void tcf_indirect_dev_cmd(net_device*, flow_indr_block_bind_cb_t, void*, u32) {}
flow_indr_entry tcf_indirect_block_entry = {};

tc_action* tcf_action_create_one(net_namespace*, tcf_proto*, nla_header*, nla_header*, const char*, int, int, bool,
                                 nl_ext_ack*)
{
    return ERR_PTR<tc_action>(-EOPNOTSUPP);
}
int tcf_action_create_list(net_namespace*, tcf_proto*, nla_header*, nla_header*, const char*, int, int, tc_action**,
                           size_t*, bool, nl_ext_ack*)
{
    return -EOPNOTSUPP;
}
void tcf_idr_publish(tc_action**) {}
int tcf_action_release_all(tc_action**, int) { return 0; }
int tcf_action_dump_list(skbuff*, tc_action**, int, int) { return 0; }
int tcf_action_dump_options(skbuff*, tc_action*, int, int) { return 0; }
int tcf_action_put_stats(skbuff*, tc_action*, bool) { return 0; }
int tcf_action_exec(skbuff*, tc_action**, int, tcf_result*) { return TC_ACT_OK; }

}  // namespace varnu
