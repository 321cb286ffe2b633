// The network sysctl tree. Every namespace has its own set under one root; a task looks up
// the set of its namespace. Entries belong to root of the namespace's owning user namespace,
// and a task with network administration there gets the owner's bits for group and others.
#include <net/net_namespace.h>
#include <net/net_sysctl.h>

#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/netdevice.h>
#include <varnu/nsproxy.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/sysctl.h>

namespace varnu {

namespace {

net_namespace* set_namespace(sysctl_set* set);

sysctl_set* net_sysctl_lookup_set(sysctl_root*)
{
    return current->nsproxy->net_ns->sysctls;
}

int net_sysctl_set_visible(sysctl_set* set)
{
    return set == current->nsproxy->net_ns->sysctls;
}

int net_sysctl_permissions(sysctl_header* head, sysctl_table* table)
{
    net_namespace* n = set_namespace(head->set);
    int mode = table->mode;
    if (ns_capable(n->user_ns, CAP_NET_ADMIN)) {
        int owner = (mode >> 6) & 7;
        return (owner << 6) | (owner << 3) | owner;
    }
    return mode;
}

void net_sysctl_set_ownership(sysctl_header* head, sysctl_table*, kuid_t* uid, kgid_t* gid)
{
    net_ns_get_ownership(set_namespace(head->set), uid, gid);
}

sysctl_root net_sysctl_root = {
    .default_set = {},
    .lookup = net_sysctl_lookup_set,
    .set_ownership = net_sysctl_set_ownership,
    .permissions = net_sysctl_permissions,
};

// A namespace's set with the way back to its namespace.
struct net_sysctl_set {
    sysctl_set set;
    net_namespace* owner;
};

net_namespace* set_namespace(sysctl_set* set)
{
    return container_of(set, &net_sysctl_set::set)->owner;
}

int net_sysctl_ns_init(net_namespace* n)
{
    auto* s = static_cast<net_sysctl_set*>(kzalloc(sizeof(net_sysctl_set), GFP_KERNEL));
    if (!s)
        return -ENOMEM;
    s->owner = n;
    init_sysctl_set(&s->set, &net_sysctl_root, net_sysctl_set_visible);
    n->sysctls = &s->set;
    return 0;
}

void net_sysctl_ns_exit(net_namespace* n)
{
    sysctl_set* set = n->sysctls;
    n->sysctls = nullptr;
    retire_sysctl_set_checked(set);
    kfree(container_of(set, &net_sysctl_set::set));
}

pernet_ops net_sysctl_ops = {
    .init = net_sysctl_ns_init,
    .exit = net_sysctl_ns_exit,
};

sysctl_table empty_net_dir[] = {{}};
sysctl_header* net_dir_header;  // "net" itself, registered for good

}  // namespace

int net_sysctl_start_up()
{
    init_sysctl_set(&net_sysctl_root.default_set, &net_sysctl_root, nullptr);
    net_dir_header = register_sysctl("net", empty_net_dir);
    if (!net_dir_header)
        return -ENOMEM;
    int err = register_pernet_subsys(&net_sysctl_ops);
    if (err) {
        unregister_sysctl_table(net_dir_header);
        net_dir_header = nullptr;
    }
    return err;
}

sysctl_header* register_net_sysctl(net_namespace* n, const char* path, sysctl_table* table)
{
    return register_sysctl_table_in_set(n->sysctls, path, table);
}

void unregister_net_sysctl_table(sysctl_header* header)
{
    unregister_sysctl_table(header);
}

}  // namespace varnu
