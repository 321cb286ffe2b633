// A namespace's flow-dissector program: at most one per namespace, attached, detached and
// queried through the bpf system call (attach type 17, in the caller's namespace), detached
// when the namespace goes. When one is attached, the dissection of a buffer in that namespace
// runs it instead of the built-in walk and takes the keys it fills.
//
// Locking: the slot is changed under flow_dissector_mutex and read under RCU; a program taken
// out of the slot is released after a grace period (bpf_prog_put defers the free).
#include <net/flow_dissector.h>
#include <net/flow_dissector_bpf.h>
#include <net/net_namespace.h>
#include <varnu/bpf.h>
#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/if_ether.h>
#include <varnu/init.h>
#include <varnu/mutex.h>
#include <varnu/nsproxy.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

struct flow_dissector_net {
    bpf_prog* prog;  // RCU; changed under flow_dissector_mutex
};

unsigned flow_dissector_net_id;
DEFINE_MUTEX(flow_dissector_mutex);

flow_dissector_net* fd_net(const net_namespace* n)
{
    return static_cast<flow_dissector_net*>(net_generic_data(n, flow_dissector_net_id));
}

net_namespace* caller_net() { return current->nsproxy->net_ns; }

// Empties the slot of `n`: -ENOENT when it held nothing.
int detach_from(net_namespace* n)
{
    mutex_guard g(&flow_dissector_mutex);
    flow_dissector_net* fd = fd_net(n);
    bpf_prog* old = rcu_dereference_protected(fd->prog);
    if (!old)
        return -ENOENT;
    rcu_assign_pointer(fd->prog, static_cast<bpf_prog*>(nullptr));
    bpf_prog_put(old);
    return 0;
}

void flow_dissector_pre_exit(net_namespace* n) { (void)detach_from(n); }

pernet_ops flow_dissector_net_ops = {
    .pre_exit = flow_dissector_pre_exit,
    .id = &flow_dissector_net_id,
    .size = sizeof(flow_dissector_net),
};

u16 clamp_off(int v, int lo, int hi) { return u16(v < lo ? lo : v > hi ? hi : v); }

}  // namespace

int skb_flow_dissector_prog_attach(bpf_prog* prog)
{
    mutex_guard g(&flow_dissector_mutex);
    flow_dissector_net* fd = fd_net(caller_net());
    if (rcu_dereference_protected(fd->prog))
        return -EEXIST;
    rcu_assign_pointer(fd->prog, prog);
    return 0;
}

int skb_flow_dissector_prog_detach() { return detach_from(caller_net()); }

int skb_flow_dissector_prog_query(const ::bpf_attr* attr, ::bpf_attr __user* uattr)
{
    const ::bpf_attr_query& q = attr->query;
    if (q.query_flags)
        return -EINVAL;
    u32 id = 0, cnt = 0;
    rcu_read_lock();
    if (const bpf_prog* prog = rcu_dereference(fd_net(caller_net())->prog)) {
        id = prog->aux->id;
        cnt = 1;
    }
    rcu_read_unlock();
    if (put_user(0u, &uattr->query.attach_flags) || put_user(cnt, &uattr->query.prog_cnt))
        return -EFAULT;
    auto* ids = reinterpret_cast<u32 __user*>(uintptr_t(q.prog_ids));
    if (!q.prog_cnt || !ids || !cnt)
        return 0;
    return put_user(id, ids) ? -EFAULT : 0;
}

bpf_prog* flow_dissector_prog_of(const net_namespace* n)
{
    return n && flow_dissector_net_id ? rcu_dereference(fd_net(n)->prog) : nullptr;
}

bool bpf_flow_dissect(const bpf_prog* prog, bpf_flow_dissector* ctx, u16 proto, int nhoff, int hlen, unsigned flags)
{
    ::flow_dissector_keys* keys = ctx->flow_keys;
    memset(keys, 0, sizeof(*keys));
    keys->n_proto = proto;
    keys->nhoff = u16(nhoff);
    keys->thoff = u16(nhoff);
    keys->flags = flags;
    const u32 verdict = bpf_prog_run(prog, ctx);
    // The program's offsets are its word: keep them inside what was dissected.
    keys->nhoff = clamp_off(keys->nhoff, 0, hlen);
    keys->thoff = clamp_off(keys->thoff, keys->nhoff, hlen);
    return verdict == BPF_FLOW_DISSECT_OK;
}

void flow_dissector_keys_to_target(const ::flow_dissector_keys* keys, const flow_dissector* layout, void* target)
{
    auto* control = skb_flow_dissector_target<flow_key_control>(layout, flow_key_id::control, target);
    control->thoff = keys->thoff;
    control->flags = (keys->is_frag ? FLOW_CTRL_FRAGMENT : 0) | (keys->is_first_frag ? FLOW_CTRL_FIRST_FRAG : 0) |
                     (keys->is_encap ? FLOW_CTRL_ENCAP : 0);
    auto* basic = skb_flow_dissector_target<flow_key_basic>(layout, flow_key_id::basic, target);
    basic->n_proto = keys->n_proto;
    basic->ip_proto = keys->ip_proto;
    if (keys->addr_proto == ETH_TYPE_IPV4 && dissector_uses_key(layout, flow_key_id::ipv4_addrs)) {
        control->addr_type = u16(flow_key_id::ipv4_addrs);
        auto* a = skb_flow_dissector_target<flow_key_ipv4_addrs>(layout, flow_key_id::ipv4_addrs, target);
        a->src = keys->ipv4_src;
        a->dst = keys->ipv4_dst;
    } else if (keys->addr_proto == ETH_TYPE_IPV6 && dissector_uses_key(layout, flow_key_id::ipv6_addrs)) {
        control->addr_type = u16(flow_key_id::ipv6_addrs);
        auto* a = skb_flow_dissector_target<flow_key_ipv6_addrs>(layout, flow_key_id::ipv6_addrs, target);
        memcpy(a->src, keys->ipv6_src, 16);
        memcpy(a->dst, keys->ipv6_dst, 16);
    }
    if (dissector_uses_key(layout, flow_key_id::ports)) {
        auto* p = skb_flow_dissector_target<flow_key_ports>(layout, flow_key_id::ports, target);
        p->src = keys->sport;
        p->dst = keys->dport;
    }
    if (dissector_uses_key(layout, flow_key_id::flow_label)) {
        auto* t = skb_flow_dissector_target<flow_key_tags>(layout, flow_key_id::flow_label, target);
        t->flow_label = be32_to_cpu(keys->flow_label) & 0xfffff;
    }
}

int flow_dissector_bpf_start()
{
    return register_pernet_subsys(&flow_dissector_net_ops);
}
core_initcall(flow_dissector_bpf_start);

}  // namespace varnu
