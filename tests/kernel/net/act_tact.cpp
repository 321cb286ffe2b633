// The test action kind "tact" (see act_tact.h).
#include "act_tact.h"

#include <net/net_namespace.h>
#include <net/pkt_cls.h>
#include <varnu/err.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

unsigned tact_net_id;

struct tact_net {
    tcf_action_idr idr_table;
    tcf_action_netns tn;
};

tcf_action_netns* tact_tn(net_namespace* net)
{
    return &static_cast<tact_net*>(net_generic_data(net, tact_net_id))->tn;
}

constexpr nla_policy_entry tact_policy[TCA_TACT_MAX + 1] = {
    {},
    nla_policy_of(NLA_KIND_EXACT_LEN, sizeof(tact_parms)),
    nla_policy_of(NLA_KIND_U32),
};

tcf_tact* to_tact(const tc_action* a) { return reinterpret_cast<tcf_tact*>(const_cast<tc_action*>(a)); }

int tact_act(skbuff* skb, const tc_action* a, tcf_result* res)
{
    tcf_tact* t = to_tact(a);
    tcf_action_mark_used(&t->common.times);
    tcf_action_count_packet(&t->common, skb);
    const int action = __atomic_load_n(&t->common.control, __ATOMIC_RELAXED);
    if (t->mode == TACT_MODE_PLAIN)
        return action;
    net_device* dev = __atomic_load_n(&t->dev, __ATOMIC_ACQUIRE);
    if (!dev)
        return TC_ACT_DROP;
    // Always a clone: the caller still owns the original, and a discipline frees a stolen one.
    skbuff* clone = skb_clone(skb, GFP_ATOMIC);
    if (!clone) {
        tcf_action_count_drop(&t->common);
        return TC_ACT_DROP;
    }
    clone->dev = dev;
    clone->hdr.tc_flags |= SKB_TC_REDIRECTED;
    __atomic_add_fetch(&t->packets_sent, 1, __ATOMIC_RELAXED);
    (void)dev_queue_xmit(clone);
    return t->mode == TACT_MODE_REDIRECT ? TC_ACT_STOLEN : action;
}

int tact_dump(skbuff* skb, tc_action* a, int bind, int ref)
{
    tcf_tact* t = to_tact(a);
    tact_parms p{};
    p.index = a->index;
    p.action = a->control;
    p.mode = t->mode;
    p.ifindex = t->dev ? t->dev->ifindex : 0;
    if (nla_put(skb, TCA_TACT_PARMS, sizeof(p), &p))
        return -1;
    if (t->fill) {
        nla_header* pad = nla_reserve(skb, TCA_TACT_FILL, int(t->fill));
        if (!pad)
            return -1;
        memset(nla_payload(pad), 0, t->fill);
    }
    return int(skb->len);
}

void tact_cleanup(tc_action* a)
{
    tcf_tact* t = to_tact(a);
    if (t->dev)
        dev_ref_put(t->dev);
    t->dev = nullptr;
}

int tact_lookup(net_namespace* net, tc_action** a, u32 index) { return tcf_idr_search(tact_tn(net), a, index); }

int tact_walk(net_namespace* net, skbuff* skb, nl_callback* cb, int type, const tc_action_ops* ops,
              nl_ext_ack* extack)
{
    return tcf_generic_walker(tact_tn(net), skb, cb, type, ops, extack);
}

size_t tact_fill_size(const tc_action* a) { return nla_space(sizeof(tact_parms)) + nla_space(int(to_tact(a)->fill)); }

int tact_init(net_namespace* net, nla_header* nla, nla_header* est, tc_action** a, int ovr, int bind,
              bool rtnl_held, tcf_proto* tp, nl_ext_ack* extack)
{
    if (!nla)
        return -EINVAL;
    nla_header* tb[TCA_TACT_MAX + 1] = {};
    int err = nla_parse_nest_liberal(tb, TCA_TACT_MAX, nla, tact_policy, extack);
    if (err < 0)
        return err;
    if (!tb[TCA_TACT_PARMS])
        return -EINVAL;
    const tact_parms p = nla_read<tact_parms>(tb[TCA_TACT_PARMS]);
    if (p.mode > TACT_MODE_MIRROR)
        return -EINVAL;
    tcf_action_netns* tn = tact_tn(net);
    u32 index = p.index;
    err = tcf_idr_check_alloc(tn, &index, a, bind);
    if (err < 0)
        return err;
    const bool exists = err == 1;
    if (exists && bind)
        return 0;
    if (exists && !ovr) {
        tcf_idr_release(*a, bind);
        return -EEXIST;
    }
    net_device* dev = nullptr;
    if (p.mode != TACT_MODE_PLAIN) {
        dev = dev_get_by_index(net, p.ifindex);
        if (!dev) {
            err = -ENODEV;
            goto release;
        }
    }
    tcf_chain* goto_ch;
    goto_ch = nullptr;
    err = tcf_action_check_ctrlact(p.action, tp, &goto_ch, extack);
    if (err < 0)
        goto device_put;
    if (!exists) {
        err = tcf_idr_create(tn, index, est, a, &tact_ops, bind, false);
        if (err) {
            if (goto_ch)
                tcf_chain_put_by_act(goto_ch);
            if (dev)
                dev_ref_put(dev);
            tcf_idr_cleanup(tn, index);
            return err;
        }
    }
    {
        tcf_tact* t = to_tact(*a);
        spin_lock_bh(&t->common.lock);
        goto_ch = tcf_action_set_ctrlact(*a, p.action, goto_ch);
        t->mode = p.mode;
        net_device* old = t->dev;
        t->dev = dev;
        t->fill = tb[TCA_TACT_FILL] ? nla_read_u32(tb[TCA_TACT_FILL]) : 0;
        if (t->fill > 60000)
            t->fill = 60000;
        spin_unlock_bh(&t->common.lock);
        if (old)
            dev_ref_put(old);
        if (goto_ch)
            tcf_chain_put_by_act(goto_ch);
    }
    return exists ? 0 : ACTION_NEW;
device_put:
    if (dev)
        dev_ref_put(dev);
release:
    if (exists)
        tcf_idr_release(*a, bind);
    else
        tcf_idr_cleanup(tn, index);
    return err;
}

int tact_net_init(net_namespace* net)
{
    auto* tn = static_cast<tact_net*>(net_generic_data(net, tact_net_id));
    tcf_action_idr_init(&tn->idr_table, net);
    tn->tn.idr_table = &tn->idr_table;
    tn->tn.ops = &tact_ops;
    return 0;
}

void tact_net_exit(net_namespace* net)
{
    auto* tn = static_cast<tact_net*>(net_generic_data(net, tact_net_id));
    tcf_idrinfo_destroy(&tact_ops, &tn->idr_table);
}

pernet_ops tact_net_ops = {
    .list = {},
    .init = tact_net_init,
    .pre_exit = nullptr,
    .exit = tact_net_exit,
    .exit_batch = nullptr,
    .id = &tact_net_id,
    .size = sizeof(tact_net),
};

}  // namespace

tc_action_ops tact_ops = {
    .head = {},
    .kind = "tact",
    .id = ACT_TYPE_TACT,
    .size = sizeof(tcf_tact),
    .owner = nullptr,
    .act = tact_act,
    .dump = tact_dump,
    .cleanup = tact_cleanup,
    .lookup = tact_lookup,
    .init = tact_init,
    .walk = tact_walk,
    .hw_stats_report = nullptr,
    .fill_size = tact_fill_size,
    .device_get = nullptr,
    .device_put = nullptr,
    .sample_group_get = nullptr,
    .flow_params = nullptr,
};

int tact_register() { return tcf_register_action(&tact_ops, &tact_net_ops); }
void tact_unregister() { (void)tcf_unregister_action(&tact_ops, &tact_net_ops); }

}  // namespace varnu
