// The encapsulation registry and the calls routes make on their encapsulation states.
#include <net/dst.h>
#include <net/lwtunnel.h>
#include <net/netlink.h>

#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/kmod.h>
#include <varnu/module.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>

namespace varnu {

namespace {

const lwtunnel_encap_ops* lwtun_encaps[LWTUNNEL_ENCAP_MAX + 1];

// The module names of the types that may be loaded on demand.
const char* lwtunnel_encap_str(u16 type)
{
    switch (type) {
    case LWTUNNEL_ENCAP_MPLS:
        return "MPLS";
    case LWTUNNEL_ENCAP_ILA:
        return "ILA";
    case LWTUNNEL_ENCAP_SEG6:
        return "SEG6";
    case LWTUNNEL_ENCAP_BPF:
        return "BPF";
    case LWTUNNEL_ENCAP_SEG6_LOCAL:
        return "SEG6LOCAL";
    case LWTUNNEL_ENCAP_IP:
    case LWTUNNEL_ENCAP_IP6:
        // Built in: a missing registration is a fault of the build.
        WARN_ON(1);
        return nullptr;
    default:
        return nullptr;
    }
}

bool type_in_range(unsigned type) { return type != LWTUNNEL_ENCAP_NONE && type <= LWTUNNEL_ENCAP_MAX; }

const lwtunnel_encap_ops* ops_of(unsigned type) { return rcu_dereference(lwtun_encaps[type]); }

}  // namespace

lwtunnel_state* lwtunnel_state_alloc(int private_len)
{
    return static_cast<lwtunnel_state*>(kzalloc(sizeof(lwtunnel_state) + unsigned(private_len), GFP_ATOMIC));
}

void lwtstate_free(lwtunnel_state* ts)
{
    const lwtunnel_encap_ops* ops = lwtun_encaps[ts->type];
    if (ops->destroy_state) {
        ops->destroy_state(ts);
        kfree_rcu_record(ts, &lwtunnel_state::rcu);
    } else {
        kfree(ts);
    }
    module_put(ops->owner);
}

int lwtunnel_encap_add_ops(const lwtunnel_encap_ops* ops, unsigned type)
{
    if (type > LWTUNNEL_ENCAP_MAX)
        return -ERANGE;
    const lwtunnel_encap_ops* empty = nullptr;
    return try_cmpxchg(&lwtun_encaps[type], &empty, ops)
               ? 0
               : -1;
}

int lwtunnel_encap_del_ops(const lwtunnel_encap_ops* ops, unsigned type)
{
    if (!type_in_range(type))
        return -ERANGE;
    const lwtunnel_encap_ops* expected = ops;
    if (!try_cmpxchg(&lwtun_encaps[type], &expected, nullptr))
        return -1;
    synchronize_net();
    return 0;
}

int lwtunnel_build_state(u16 encap_type, nla_header* encap, unsigned family, const void* cfg,
                         lwtunnel_state** lws, nl_ext_ack* extack)
{
    if (!type_in_range(encap_type)) {
        nl_set_err_msg_attr(extack, encap, "Unknown LWT encapsulation type");
        return -EINVAL;
    }
    int ret = -EOPNOTSUPP;
    rcu_read_lock();
    const lwtunnel_encap_ops* ops = ops_of(encap_type);
    if (ops && ops->build_state && try_module_get(ops->owner)) {
        rcu_read_unlock();
        ret = ops->build_state(encap, family, cfg, lws, extack);
        if (ret)
            module_put(ops->owner);
        return ret;
    }
    rcu_read_unlock();
    nl_set_err_msg_attr(extack, encap, "LWT encapsulation type not supported");
    return ret;
}

int lwtunnel_valid_encap_type(u16 encap_type, nl_ext_ack* extack)
{
    if (!type_in_range(encap_type)) {
        nl_set_err_msg(extack, "Unknown lwt encapsulation type");
        return -EINVAL;
    }
    rcu_read_lock();
    const lwtunnel_encap_ops* ops = ops_of(encap_type);
    rcu_read_unlock();
    if (!ops) {
        if (const char* name = lwtunnel_encap_str(encap_type)) {
            rtnl_unlock();
            request_module("rtnl-lwt-%s", name);
            rtnl_lock();
            rcu_read_lock();
            ops = ops_of(encap_type);
            rcu_read_unlock();
        }
    }
    if (!ops) {
        nl_set_err_msg(extack, "lwt encapsulation type not supported");
        return -EOPNOTSUPP;
    }
    return 0;
}

// The multipath next-hop record that heads each entry of a multipath attribute.
struct rtnexthop_header {
    u16 rtnh_len;
    u8 rtnh_flags;
    u8 rtnh_hops;
    s32 rtnh_ifindex;
};
static_assert(sizeof(rtnexthop_header) == 8);

int lwtunnel_valid_encap_type_attr(nla_header* attr, int remaining, nl_ext_ack* extack)
{
    auto* at = reinterpret_cast<u8*>(attr);
    while (remaining >= int(sizeof(rtnexthop_header))) {
        auto* rtnh = reinterpret_cast<rtnexthop_header*>(at);
        if (rtnh->rtnh_len < sizeof(rtnexthop_header) || int(rtnh->rtnh_len) > remaining)
            break;
        int attrlen = int(rtnh->rtnh_len) - int(sizeof(rtnexthop_header));
        if (attrlen > 0) {
            auto* attrs = reinterpret_cast<nla_header*>(at + sizeof(rtnexthop_header));
            if (nla_header* nla_entype = nla_find(attrs, attrlen, RTA_ENCAP_TYPE_ATTR)) {
                if (nla_payload_len(nla_entype) < int(sizeof(u16))) {
                    nl_set_err_msg(extack, "Invalid RTA_ENCAP_TYPE");
                    return -EINVAL;
                }
                if (lwtunnel_valid_encap_type(nla_read_u16(nla_entype), extack))
                    return -EOPNOTSUPP;
            }
        }
        int step = nla_round(rtnh->rtnh_len);
        remaining -= step;
        at += step;
    }
    return 0;
}

int lwtunnel_fill_encap(skbuff* skb, lwtunnel_state* lwtstate, int encap_attr, int encap_type_attr)
{
    if (!lwtstate || !type_in_range(lwtstate->type))
        return 0;
    nla_header* nest = nla_nest_open_unmarked(skb, encap_attr);
    if (!nest)
        return -EMSGSIZE;
    int ret = -EOPNOTSUPP;
    rcu_read_lock();
    const lwtunnel_encap_ops* ops = ops_of(lwtstate->type);
    if (ops && ops->fill_encap)
        ret = ops->fill_encap(skb, lwtstate);
    rcu_read_unlock();
    if (ret)
        goto fail;
    nla_nest_close(skb, nest);
    ret = nla_put_half(skb, encap_type_attr, lwtstate->type);
    if (ret)
        goto fail;
    return 0;
fail:
    nla_nest_drop(skb, nest);
    return ret == -EOPNOTSUPP ? 0 : ret;
}

int lwtunnel_get_encap_size(lwtunnel_state* lwtstate)
{
    if (!lwtstate || !type_in_range(lwtstate->type))
        return 0;
    int ret = 0;
    rcu_read_lock();
    const lwtunnel_encap_ops* ops = ops_of(lwtstate->type);
    if (ops && ops->get_encap_size)
        ret = nla_round(NLA_HEADER_SIZE + ops->get_encap_size(lwtstate));
    rcu_read_unlock();
    return ret;
}

int lwtunnel_cmp_encap(lwtunnel_state* a, lwtunnel_state* b)
{
    if (!a && !b)
        return 0;
    if (!a || !b || a->type != b->type)
        return 1;
    if (!type_in_range(a->type))
        return 0;
    int ret = 0;
    rcu_read_lock();
    const lwtunnel_encap_ops* ops = ops_of(a->type);
    if (ops && ops->cmp_encap)
        ret = ops->cmp_encap(a, b);
    rcu_read_unlock();
    return ret;
}

namespace {

// The shared body of output, input and transmit: the type's operation, or the packet freed
// with -EOPNOTSUPP when the type has none.
template <typename Pick, typename Call>
int lwtunnel_run(skbuff* skb, Pick pick, Call call)
{
    dst* d = skb_dst(skb);
    if (!d) {
        kfree_skb(skb);
        return -EINVAL;
    }
    lwtunnel_state* ts = d->lwtstate;
    if (!ts || !type_in_range(ts->type))
        return 0;
    int ret = -EOPNOTSUPP;
    rcu_read_lock();
    const lwtunnel_encap_ops* ops = ops_of(ts->type);
    if (ops && pick(ops))
        ret = call(ops);
    rcu_read_unlock();
    if (ret == -EOPNOTSUPP)
        kfree_skb(skb);
    return ret;
}

}  // namespace

int lwtunnel_output(net_namespace* n, sock* sk, skbuff* skb)
{
    return lwtunnel_run(
        skb, [](const lwtunnel_encap_ops* o) { return o->output != nullptr; },
        [&](const lwtunnel_encap_ops* o) { return o->output(n, sk, skb); });
}

int lwtunnel_input(skbuff* skb)
{
    return lwtunnel_run(
        skb, [](const lwtunnel_encap_ops* o) { return o->input != nullptr; },
        [&](const lwtunnel_encap_ops* o) { return o->input(skb); });
}

int lwtunnel_xmit(skbuff* skb)
{
    return lwtunnel_run(
        skb, [](const lwtunnel_encap_ops* o) { return o->xmit != nullptr; },
        [&](const lwtunnel_encap_ops* o) { return o->xmit(skb); });
}

}  // namespace varnu
