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

net_namespace init_net = {
    .passive = {ATOMIC_INIT(1)},
    .count = {ATOMIC_INIT(1)},
    .dev_base_seq = 1,
    .ifindex = 0,
    .list = list_head_init(init_net.list),
    .exit_list = list_head_init(init_net.exit_list),
    .cleanup_link = {},
    .key_domain = &init_net_key_domain,
    .user_ns = &init_user_ns,
    .ucounts = nullptr,
    .netns_ids = {},
    .nsid_lock = {},
    .ns = {},
    .proc_net = nullptr,
    .proc_net_stat = nullptr,
    .sysctls = nullptr,
    .hash_mix = 0,
    .somaxconn = 4096,
    .ra_mutex = {},
    .gen = nullptr,
    .dev_base_head = list_head_init(init_net.dev_base_head),
    .dev_name_head = {},
    .dev_index_head = {},
    .loopback_dev = nullptr,
    .dev_unreg_count = ATOMIC_INIT(0),
};

namespace {
constinit list_head pernet_list = list_head_init(pernet_list);
}  // namespace

void __put_net(net_namespace*)
{
    // The initial namespace is never destroyed: its last reference is its own.
}

int register_pernet_subsys(pernet_ops* ops)
{
    if (ops->init) {
        int err = ops->init(&init_net);
        if (err)
            return err;
    }
    list_push_back(&ops->list, &pernet_list);
    return 0;
}

void unregister_pernet_subsys(pernet_ops* ops)
{
    list_unlink(&ops->list);
    if (ops->exit)
        ops->exit(&init_net);
}

}  // namespace varnu
