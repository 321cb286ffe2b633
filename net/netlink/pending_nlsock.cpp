// PLACEHOLDER for the netlink socket calls of include/net/af_netlink.h while they are being
// written: each one refuses with -EOPNOTSUPP (or reports nothing) and frees what it was
// handed. Deleted as the real definitions land in net/netlink/af_netlink*.cpp.
#include <net/af_netlink.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/skbuff.h>

namespace varnu {

sock* __netlink_kernel_create(net_namespace* net, int protocol, module* owner, const nl_kernel_cfg* cfg)
{
    return nullptr;
}
void netlink_kernel_release(sock* sk) {}

int netlink_unicast(sock* ssk, skbuff* skb, u32 portid, int nonblock)
{
    kfree_skb(skb);
    return -EOPNOTSUPP;
}
int netlink_broadcast_filtered(sock* ssk, skbuff* skb, u32 portid, u32 group, gfp_t allocation,
                               int (*filter)(sock* dsk, skbuff* skb, void* data), void* filter_data)
{
    kfree_skb(skb);
    return -EOPNOTSUPP;
}
int netlink_broadcast(sock* ssk, skbuff* skb, u32 portid, u32 group, gfp_t allocation)
{
    return netlink_broadcast_filtered(ssk, skb, portid, group, allocation, nullptr, nullptr);
}
int netlink_set_err(sock* ssk, u32 portid, u32 group, int code) { return 0; }
int netlink_has_listeners(sock* sk, unsigned group) { return 0; }
int netlink_set_group_count(sock* sk, unsigned groups) { return -EOPNOTSUPP; }
int netlink_set_group_count_locked(sock* sk, unsigned groups) { return -EOPNOTSUPP; }
void netlink_clear_group_members(sock* sk, unsigned group) {}
bool netlink_strict_get_check(skbuff* skb) { return false; }

bool __netlink_ns_capable(const nl_skb_parms* nsp, user_namespace* ns, int cap) { return false; }
bool netlink_ns_capable(const skbuff* skb, user_namespace* ns, int cap) { return false; }
bool netlink_capable(const skbuff* skb, int cap) { return false; }
bool netlink_net_capable(const skbuff* skb, int cap) { return false; }

int netlink_register_notifier(notifier_block* nb) { return -EOPNOTSUPP; }
int netlink_unregister_notifier(notifier_block* nb) { return -EOPNOTSUPP; }

int netlink_rcv_skb(skbuff* skb, int (*handler)(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack))
{
    return -EOPNOTSUPP;
}
void netlink_ack(skbuff* in_skb, nlmsg_header* nlh, int err, const nl_ext_ack* extack) {}

int __netlink_dump_start(sock* ssk, skbuff* skb, const nlmsg_header* nlh, nl_dump_control* control)
{
    return -EOPNOTSUPP;
}
void nl_dump_check_consistent(nl_callback* cb, nlmsg_header* nlh) {}

int nlmsg_notify(sock* sk, skbuff* skb, u32 portid, unsigned group, int report, gfp_t flags)
{
    kfree_skb(skb);
    return -EOPNOTSUPP;
}

int netlink_add_tap(nl_tap* nt) { return -EOPNOTSUPP; }
int netlink_remove_tap(nl_tap* nt) { return -EOPNOTSUPP; }

}  // namespace varnu
