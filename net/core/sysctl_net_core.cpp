// The "net/core" sysctl directory: the core's settings with their bounds and handlers, the
// per-namespace "somaxconn", and the boot options that preset devices ("netdev=", "ether=").
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/pkt_sched.h>
#include <net/sock.h>

#include <varnu/bpf.h>
#include <varnu/bug.h>
#include <varnu/busy_poll.h>
#include <varnu/capability.h>
#include <varnu/cmdline.h>
#include <varnu/errno.h>
#include <varnu/inet_utils.h>
#include <varnu/init.h>
#include <varnu/jump_label.h>
#include <varnu/napi.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/ratelimit.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/sysctl.h>
#include <varnu/user_namespace.h>

namespace varnu {

// Publishes the network core's settings as sysctl files and keeps the device presets given at
// boot. Global settings sit in one table registered for init_net, while somaxconn has a table per
// namespace, copied for those other than init_net and freed on exit. Handlers wrap the generic
// proc functions where a value needs a derived result, a privilege check or a text form. The
// presets are a separate part: netdev_boot_setup parses them into a fixed table that is later
// searched by device name.
int dev_weight_tx_bias = 1;
int rx_backlog_weight = 64;
int tx_queue_weight = 64;
int tstamp_allow_data = 1;
int sysctl_max_skb_frags = int(MAX_FRAGS);
u8 netdev_rss_key[NETDEV_RSS_KEY_LEN];
int net_core_warnings;
int fb_tunnels_only_for_init_net;
int sysctl_devconf_inherit_init_net;
DEFINE_STATIC_KEY_FALSE(net_high_order_alloc_disable_key);

namespace {

int zero = 0;
int one = 1;
int two = 2;
// Kept apart from sysctl_max_skb_frags, which starts with the same value but can be lowered; a
// limit sharing that variable would sink with it, and the setting could not be raised again.
int max_skb_frags = int(MAX_FRAGS);
int min_sndbuf = SOCK_MIN_SNDBUF;
int min_rcvbuf = SOCK_MIN_RCVBUF;
long long_one = 1;

int dev_weight_sysctl_handler(const sysctl_table* table, int write, void __user* buffer, size_t* lenp,
                              s64* ppos)
{
    int err = proc_dointvec(table, write, buffer, lenp, ppos);
    if (!err) {
        // Three rows share this handler, so both products are worked out again whichever factor
        // changed: dev_weight 64 with a receive bias of 2 gives 128.
        WRITE_ONCE(rx_backlog_weight, dev_weight * dev_weight_rx_bias);
        WRITE_ONCE(tx_queue_weight, dev_weight * dev_weight_tx_bias);
    }
    return err;
}

int rss_key_sysctl_handler(const sysctl_table* table, int write, void __user* buffer, size_t* lenp,
                           s64* ppos)
{
    // Three characters a byte: two hex digits and a colon, with the last byte's third place left
    // for the terminating null. Two bytes such as ab:cd need 5 + 1 = 6.
    char text[NETDEV_RSS_KEY_LEN * 3];
    (void)snprintf(text, sizeof(text), "%*phC", int(NETDEV_RSS_KEY_LEN), netdev_rss_key);
    // The row is shared, so a copy on the stack is pointed at the local text; the row's own maxlen
    // of sizeof(int) isn't used.
    sysctl_table t = *table;
    t.data = text;
    t.maxlen = sizeof(text);
    return proc_dostring(&t, write, buffer, lenp, ppos);
}

int bpf_jit_enable_sysctl_handler(const sysctl_table* table, int write, void __user* buffer,
                                  size_t* lenp, s64* ppos)
{
    int* stored = static_cast<int*>(table->data);
    int value = *stored;
    if (write && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    sysctl_table t = *table;
    // The new value is parsed into a local first, so a refused one doesn't reach the live setting.
    // The row's bounds admit 0 to 2, so 2 parses and is then turned down with -EPERM, leaving the
    // stored value as it was.
    t.data = &value;
    int err = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
    if (write && !err) {
        if (value > 1)
            return -EPERM;  // no compiler that logs
        *stored = value;
    }
    return err;
}

int bpf_jit_limit_sysctl_handler(const sysctl_table* table, int write, void __user* buffer,
                                 size_t* lenp, s64* ppos)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

int default_qdisc_sysctl_handler(const sysctl_table* table, int write, void __user* buffer,
                                 size_t* lenp, s64* ppos)
{
    char name[16];
    // Filled in first so that a read has a name to show. A successful write replaces it in the
    // buffer, and the outcome of setting the new default is what the writer gets back.
    qdisc_get_default_name(name, sizeof(name));
    sysctl_table t = *table;
    t.data = name;
    t.maxlen = sizeof(name);
    int err = proc_dostring(&t, write, buffer, lenp, ppos);
    if (write && !err)
        err = qdisc_set_default_by_name(name);
    return err;
}

}  // namespace

// The last two columns are the lower and upper bounds used by the minmax handlers; null leaves
// that side open. default_qdisc has no data because its handler supplies a buffer. The empty row
// ends the table and must stay last.
sysctl_table net_core_table[] = {
    {"wmem_max", &sysctl_wmem_max, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &min_sndbuf,
     nullptr},
    {"rmem_max", &sysctl_rmem_max, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &min_rcvbuf,
     nullptr},
    {"wmem_default", &sysctl_wmem_default, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr,
     &min_sndbuf, nullptr},
    {"rmem_default", &sysctl_rmem_default, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr,
     &min_rcvbuf, nullptr},
    {"dev_weight", &dev_weight, sizeof(int), 0644, nullptr, dev_weight_sysctl_handler, nullptr, nullptr,
     nullptr},
    {"dev_weight_rx_bias", &dev_weight_rx_bias, sizeof(int), 0644, nullptr, dev_weight_sysctl_handler,
     nullptr, nullptr, nullptr},
    {"dev_weight_tx_bias", &dev_weight_tx_bias, sizeof(int), 0644, nullptr, dev_weight_sysctl_handler,
     nullptr, nullptr, nullptr},
    {"netdev_max_backlog", &netdev_max_backlog, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"netdev_rss_key", netdev_rss_key, sizeof(int), 0444, nullptr, rss_key_sysctl_handler, nullptr, nullptr,
     nullptr},
    {"bpf_jit_enable", &bpf_jit_settings.enable, sizeof(int), 0644, nullptr, bpf_jit_enable_sysctl_handler,
     nullptr, &zero, &two},
    {"bpf_jit_limit", &bpf_jit_settings.limit, sizeof(long), 0600, nullptr, bpf_jit_limit_sysctl_handler,
     nullptr, &long_one, &bpf_jit_settings.limit_max},
    {"netdev_tstamp_prequeue", &netdev_tstamp_prequeue, sizeof(int), 0644, nullptr, proc_dointvec, nullptr,
     nullptr, nullptr},
    {"message_cost", &net_ratelimit_state.interval, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr,
     nullptr, nullptr},
    {"message_burst", &net_ratelimit_state.burst, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"optmem_max", &sysctl_optmem_max, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"tstamp_allow_data", &tstamp_allow_data, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &zero,
     &one},
    {"busy_poll", &sysctl_net_busy_poll, sizeof(unsigned), 0644, nullptr, proc_dointvec_minmax, nullptr, &zero,
     nullptr},
    {"busy_read", &sysctl_net_busy_read, sizeof(unsigned), 0644, nullptr, proc_dointvec_minmax, nullptr, &zero,
     nullptr},
    {"default_qdisc", nullptr, 16, 0644, nullptr, default_qdisc_sysctl_handler, nullptr, nullptr, nullptr},
    {"netdev_budget", &netdev_budget, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"warnings", &net_core_warnings, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"max_skb_frags", &sysctl_max_skb_frags, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &one,
     &max_skb_frags},
    {"netdev_budget_usecs", &netdev_budget_usecs, sizeof(unsigned), 0644, nullptr, proc_dointvec_minmax,
     nullptr, &zero, nullptr},
    {"fb_tunnels_only_for_init_net", &fb_tunnels_only_for_init_net, sizeof(int), 0644, nullptr,
     proc_dointvec_minmax, nullptr, &zero, &one},
    {"devconf_inherit_init_net", &sysctl_devconf_inherit_init_net, sizeof(int), 0644, nullptr, proc_dointvec_minmax,
     nullptr, &zero, &two},
    {"high_order_alloc_disable", &net_high_order_alloc_disable_key, sizeof(int), 0644, nullptr,
     sysctl_static_key_handler, nullptr, nullptr, nullptr},
    {"gro_normal_batch", &gro_normal_batch, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &one,
     nullptr},
    {},
};

// somaxconn must stay the first row, because netns_core_sysctl_init patches index 0 of the copy.
sysctl_table netns_core_table[] = {
    {"somaxconn", &init_net.somaxconn, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &zero,
     nullptr},
    {},
};

namespace {

int netns_core_sysctl_init(net_namespace* n)
{
    sysctl_table* tbl = netns_core_table;
    if (!net_eq(n, &init_net)) {
        tbl = static_cast<sysctl_table*>(kmemdup(netns_core_table, sizeof(netns_core_table), GFP_KERNEL));
        if (!tbl)
            return -ENOMEM;
        tbl[0].data = &n->somaxconn;
        // Nothing of "net/core" for a namespace that an unprivileged user owns.
        if (n->user_ns != &init_user_ns)
            tbl[0].procname = nullptr;
    }
    // With its name cleared, the first row looks just like the end row, so a namespace owned by
    // another user namespace registers an empty table.
    n->core_sysctls = register_net_sysctl(n, "net/core", tbl);
    if (!n->core_sysctls) {
        if (tbl != netns_core_table)
            kfree(tbl);
        return -ENOMEM;
    }
    return 0;
}

void netns_core_sysctl_exit(net_namespace* n)
{
    // The table pointer is fetched while the header is still registered. The static table must not
    // reach kfree, so BUG_ON stops an exit that would free it.
    sysctl_table* tbl = n->core_sysctls->ctl_table_arg;
    unregister_net_sysctl_table(n->core_sysctls);
    n->core_sysctls = nullptr;
    BUG_ON(tbl == netns_core_table);
    kfree(tbl);
}

pernet_ops sysctl_core_ops = {
    .init = netns_core_sysctl_init,
    .exit = netns_core_sysctl_exit,
};

}  // namespace

int sysctl_core_start()
{
    (void)register_net_sysctl(&init_net, "net/core", net_core_table);
    return register_pernet_subsys(&sysctl_core_ops);
}

// ---- "netdev=" and "ether=": presets for devices by name ----

netdev_boot_preset netdev_boot_setup_table[NETDEV_BOOT_SETUP_MAX];

// Static storage starts zeroed, so an unused slot has an empty name. A name that starts with a
// space counts as free too and can be overwritten.
static bool boot_slot_free(const netdev_boot_preset& s)
{
    return s.name[0] == '\0' || s.name[0] == ' ';
}

// Returns 1 when the preset is stored and 0 when no slot is free. A name can be stored twice, and
// lookups then find the earlier slot.
int netdev_boot_setup_add(const char* name, const ifmap* map)
{
    for (netdev_boot_preset& s : netdev_boot_setup_table) {
        if (!boot_slot_free(s))
            continue;
        memset(s.name, 0, sizeof(s.name));
        (void)strscpy(s.name, name, sizeof(s.name));
        s.map = *map;
        return 1;
    }
    return 0;
}

int netdev_boot_setup_check(net_device* dev)
{
    for (const netdev_boot_preset& s : netdev_boot_setup_table) {
        if (boot_slot_free(s) || strcmp(dev->name, s.name) != 0)
            continue;
        dev->irq = s.map.irq;
        dev->base_addr = s.map.base_addr;
        dev->hw_mem_start = s.map.mem_start;
        dev->hw_mem_end = s.map.mem_end;
        return 1;
    }
    return 0;
}

// Two results are special: 1 if the device already exists and 0 if no preset matches. Prefix eth
// with unit 0 looks for eth0.
unsigned long netdev_boot_base_addr(const char* prefix, int unit)
{
    char name[IFNAMSIZ_DEV];
    (void)snprintf(name, sizeof(name), "%s%d", prefix, unit);
    // A device of that name already probed: the caller skips it.
    if (__dev_get_by_name(&init_net, name))
        return 1;
    for (const netdev_boot_preset& s : netdev_boot_setup_table)
        if (!boot_slot_free(s) && !strcmp(name, s.name))
            return s.map.base_addr;
    return 0;
}

int netdev_boot_setup(char* str)
{
    int ints[5];
    // get_options puts the count of numbers in ints[0] and returns the rest of the string. For
    // 9,0x300,eth0 the count is 2, irq is 9, base_addr is 0x300, the memory range stays 0 and eth0
    // is the name. Without a name nothing is stored.
    str = get_options(str, int(ARRAY_SIZE(ints)), ints);
    if (!str || !*str)
        return 0;
    ifmap map = {};
    if (ints[0] > 0)
        map.irq = u8(ints[1]);
    if (ints[0] > 1)
        map.base_addr = u16(ints[2]);
    if (ints[0] > 2)
        map.mem_start = u32(ints[3]);
    if (ints[0] > 3)
        map.mem_end = u32(ints[4]);
    return netdev_boot_setup_add(str, &map);
}

}  // namespace varnu
