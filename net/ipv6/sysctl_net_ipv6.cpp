// The "net/ipv6" settings: the per-namespace table (a copy of the template whose data
// pointers are moved from init_net to the namespace) and the namespace-independent table of
// init_net. The defaults are set with the namespace's IPv6 state (net/ipv6/af_inet6.cpp).
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/netevent.h>
#include <varnu/errno.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/sysctl.h>

namespace varnu {

namespace {

// Publishes integer settings as files, one set for each namespace. Init gives a namespace its own
// copy of the template and shifts the data pointers by the namespace's distance from init_net;
// owner() does the reverse and gets from a row's data pointer back to its namespace. A copy must
// outlive its registered header, so exit unregisters before it frees. Setup registers the global
// table first and the per-namespace operations second; teardown undoes them in the opposite order.
int zero = 0;
int two = 2;
int three = 3;
int seven = 7;

// The namespace whose settings hold the row's data (a row of a namespace's copy).
net_namespace* owner(const sysctl_table* table, int ipv6_net_settings::*field)
{
    // A field lies equally far from the start of every net_namespace, so taking that distance off
    // the data pointer gives the namespace: for a field 400 bytes in, data at n + 400 leads back
    // to n. The field passed must be the one the row holds.
    const char* at_init = reinterpret_cast<const char*>(&(init_net.ipv6.sysctl.*field));
    ptrdiff_t offset = at_init - reinterpret_cast<const char*>(&init_net);
    return reinterpret_cast<net_namespace*>(static_cast<char*>(table->data) - offset);
}

int multipath_hash_policy_write(const sysctl_table* table, int write, void __user* buffer, size_t* lenp, s64* ppos)
{
    net_namespace* n = owner(table, &ipv6_net_settings::fib_multipath_hash_policy);
    int err = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    // Only a successful write notifies; a read or a failed write does not.
    if (write && !err)
        call_netevent_notifiers(NETEVENT_IPV6_MPATH_HASH_UPDATE, n);
    return err;
}

#define ROW(name, field, handler, min, max) \
    {name, &init_net.ipv6.sysctl.field, sizeof(int), 0644, nullptr, handler, nullptr, min, max}
#define INT_ROW(name, field) ROW(name, field, proc_dointvec, nullptr, nullptr)

sysctl_table ipv6_net_table_template[] = {
    INT_ROW("bindv6only", bindv6only),
    INT_ROW("anycast_src_echo_reply", anycast_src_echo_reply),
    INT_ROW("flowlabel_consistency", flowlabel_consistency),
    ROW("auto_flowlabels", auto_flowlabels, proc_dointvec_minmax, &zero, &three),
    INT_ROW("fwmark_reflect", fwmark_reflect),
    INT_ROW("idgen_retries", idgen_retries),
    ROW("idgen_delay", idgen_delay, proc_dointvec_jiffies, nullptr, nullptr),
    INT_ROW("flowlabel_state_ranges", flowlabel_state_ranges),
    INT_ROW("ip_nonlocal_bind", ip_nonlocal_bind),
    ROW("flowlabel_reflect", flowlabel_reflect, proc_dointvec_minmax, &zero, &seven),
    INT_ROW("max_dst_opts_number", max_dst_opts_number),
    INT_ROW("max_hbh_opts_number", max_hbh_opts_number),
    INT_ROW("max_dst_opts_length", max_dst_opts_length),
    INT_ROW("max_hbh_length", max_hbh_length),
    ROW("fib_multipath_hash_policy", fib_multipath_hash_policy, multipath_hash_policy_write, &zero, &two),
    INT_ROW("seg6_flowlabel", seg6_flowlabel),
    {},
};
// The count includes the empty last row, so loops over real settings stop one short of it.
constexpr unsigned NET_ROWS = sizeof(ipv6_net_table_template) / sizeof(ipv6_net_table_template[0]);
static_assert(NET_ROWS == 17, "16 entries and the terminator");

// The namespace-independent rows of init_net's directory; the subsystems that own them add
// their rows here.
sysctl_table ipv6_global_table[] = {
    {},
};
sysctl_header* ipv6_global_header;

int ipv6_sysctl_net_init(net_namespace* n)
{
    sysctl_table* table = static_cast<sysctl_table*>(
        kmemdup(ipv6_net_table_template, sizeof(ipv6_net_table_template), GFP_KERNEL));
    if (!table)
        return -ENOMEM;
    ptrdiff_t shift = reinterpret_cast<char*>(n) - reinterpret_cast<char*>(&init_net);
    // Shifts rows 0 to 15 and leaves out the terminator in row 16, whose null data pointer must
    // stay null. For init_net the shift is 0.
    for (unsigned i = 0; i + 1 < NET_ROWS; i++)
        table[i].data = static_cast<char*>(table[i].data) + shift;
    n->ipv6.ipv6_sysctls = register_net_sysctl(n, "net/ipv6", table);
    if (!n->ipv6.ipv6_sysctls) {
        // Without a header nothing else refers to the copy, so it must be freed here.
        kfree(table);
        return -ENOMEM;
    }
    return 0;
}

void ipv6_sysctl_net_exit(net_namespace* n)
{
    if (sysctl_header* h = n->ipv6.ipv6_sysctls) {
        // The table pointer is read before the header is unregistered, because the header may be
        // gone afterwards.
        sysctl_table* table = h->ctl_table_arg;
        unregister_net_sysctl_table(h);
        kfree(table);
        n->ipv6.ipv6_sysctls = nullptr;
    }
}

pernet_ops ipv6_sysctl_pernet_ops = {
    .init = ipv6_sysctl_net_init,
    .exit = ipv6_sysctl_net_exit,
};

}  // namespace

int ipv6_sysctl_setup()
{
    ipv6_global_header = register_net_sysctl(&init_net, "net/ipv6", ipv6_global_table);
    if (!ipv6_global_header)
        return -ENOMEM;
    int err = register_pernet_subsys(&ipv6_sysctl_pernet_ops);
    if (err) {
        // Keeps setup all or nothing: a failure leaves no table registered and the header null.
        unregister_net_sysctl_table(ipv6_global_header);
        ipv6_global_header = nullptr;
    }
    return err;
}

void ipv6_sysctl_teardown()
{
    unregister_pernet_subsys(&ipv6_sysctl_pernet_ops);
    unregister_net_sysctl_table(ipv6_global_header);
    ipv6_global_header = nullptr;
}

}  // namespace varnu
