// PLACEHOLDER network-namespace core (see include/net/net_namespace.h): the initial
// namespace only, which lives for the whole run.
#include <net/net_namespace.h>
#include <varnu/cred.h>
#include <varnu/key.h>
#include <varnu/nsproxy.h>

namespace varnu {

namespace {
// The initial namespace's key domain; like the namespace, it is never freed.
key_domain_tag init_net_key_domain = {.rcu = {}, .usage = ATOMIC_INIT(1), .removed = false};
}  // namespace

net init_net = {
    .count = ATOMIC_INIT(1),
    .user_ns = &init_user_ns,
    .proc_net = nullptr,
    .proc_net_stat = nullptr,
    .key_domain = &init_net_key_domain,
};

namespace {
constinit list_head pernet_list = list_head_init(pernet_list);
}  // namespace

void put_net(net* n)
{
    // The initial namespace is never destroyed: its last reference is its own.
    atomic_dec(&n->count);
}

int register_pernet_subsys(pernet_operations* ops)
{
    if (ops->init) {
        int err = ops->init(&init_net);
        if (err)
            return err;
    }
    list_push_back(&ops->list, &pernet_list);
    return 0;
}

void unregister_pernet_subsys(pernet_operations* ops)
{
    list_unlink(&ops->list);
    if (ops->exit)
        ops->exit(&init_net);
}

}  // namespace varnu
