// Stand-in for the IPv4 policy rules (net/ipv4/fib_rules4.cpp) until they are merged: no rules,
// so a rule lookup is the main table then the default table, and the notifier chain call.
// Deleted when the real code lands.
#include <net/flow.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <varnu/errno.h>

namespace varnu {

int __fib_lookup(net_namespace* net, ipv4_flow* flp, fib_result* res, unsigned flags)
{
    int err = -ENETUNREACH;
    static const u32 ids[] = {RT_TABLE_MAIN, RT_TABLE_DEFAULT};
    for (u32 id : ids) {
        fib_table* tb = fib_table_by_id(net, id);
        if (!tb)
            continue;
        err = fib_table_lookup(tb, flp, res, int(flags));
        if (!err)
            return 0;
    }
    return err == -EAGAIN ? -ENETUNREACH : err;
}

int fib4_rules_init(net_namespace*) { return 0; }
void fib4_rules_exit(net_namespace*) {}

int fib4_notify_chain(net_namespace* net, unsigned long event, fib_notifier_info* info)
{
    info->family = 2;
    net->ipv4.fib_seq++;
    return call_fib_notifiers(net, event, info);
}

int fib4_notifier_init(net_namespace* net)
{
    net->ipv4.fib_seq = 0;
    return 0;
}
void fib4_notifier_exit(net_namespace*) {}

}  // namespace varnu
