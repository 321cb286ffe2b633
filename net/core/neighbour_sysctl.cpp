// The sysctl directories of neighbour parameter sets: "net/<family>/neigh/<device>" for a
// device's set, "net/<family>/neigh/default" for a table's default set (with the table's
// collection settings). A write through any of the set's entries marks the value as set, and a
// write to a default set reaches every device set of the table that never had that value set.
#include "neighbour_internal.h"

#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/netevent.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/ktl/initializer_list.h>
#include <varnu/netdevice.h>
#include <varnu/panic.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/sysctl.h>
#include <varnu/user_namespace.h>

namespace varnu {

namespace {

constexpr int INT_MAXIMUM = 2147483647;
// Packets that fit in the byte limit's range.
constexpr int UNRES_QLEN_MAX = INT_MAXIMUM / NEIGH_FRAME_TRUESIZE;
static_assert(UNRES_QLEN_MAX == 1094538);
constexpr int ZERO = 0;
constexpr int INT_MAX_VALUE = INT_MAXIMUM;
constexpr int UNRES_QLEN_MAX_VALUE = UNRES_QLEN_MAX;

// The entries that point at the set (the first 16) and at the table (the last 4).
constexpr int SET_ENTRIES = 16;
constexpr int ALL_ENTRIES = 20;
enum entry_index {
    E_MCAST_SOLICIT,
    E_UCAST_SOLICIT,
    E_APP_SOLICIT,
    E_MCAST_RESOLICIT,
    E_RETRANS_TIME,
    E_BASE_REACHABLE_TIME,
    E_DELAY_FIRST_PROBE_TIME,
    E_GC_STALE_TIME,
    E_UNRES_QLEN_BYTES,
    E_PROXY_QLEN,
    E_ANYCAST_DELAY,
    E_PROXY_DELAY,
    E_LOCKTIME,
    E_UNRES_QLEN,
    E_RETRANS_TIME_MS,
    E_BASE_REACHABLE_TIME_MS,
    E_GC_INTERVAL,
    E_GC_THRESH1,
    E_GC_THRESH2,
    E_GC_THRESH3,
};

// The value of the set an entry stands for, and its set.
neigh_params* params_of(const sysctl_table* t)
{
    return static_cast<neigh_params*>(t->extra2);
}
enum neigh_var var_of(const sysctl_table* t)
{
    return static_cast<enum neigh_var>(static_cast<int*>(t->data) - params_of(t)->values);
}

neigh_table* table_of_default(neigh_params* p)
{
    return container_of(p, &neigh_table::params);
}

// After every write through a parameter handler, accepted or not.
void after_write(const sysctl_table* t)
{
    neigh_params* p = params_of(t);
    enum neigh_var v = var_of(t);
    p->values_set |= 1u << v;
    if (v == NEIGH_VAR_DELAY_FIRST_PROBE_TIME)
        call_netevent_notifiers(NETEVENT_DELAY_PROBE_TIME_UPDATE, p);
    if (p->netdev)
        return;
    // A default set: the table's device sets that never had this value written follow it.
    neigh_table* tbl = table_of_default(p);
    neigh_write_guard g(&tbl->lock);
    for (neigh_params* q : list_entries(&tbl->params_list, &neigh_params::link))
        if (q->netdev && !(q->values_set & (1u << v)))
            q->values[v] = p->values[v];
}

// The generic handler with the entry's bounds instead of its context.
int bounded(sysctl_handler handler, const sysctl_table* t, int write, void __user* buffer, size_t* lenp, s64* ppos,
            const int* min, const int* max)
{
    sysctl_table tmp = *t;
    tmp.extra1 = const_cast<int*>(min);
    tmp.extra2 = const_cast<int*>(max);
    return handler(&tmp, write, buffer, lenp, ppos);
}

int neigh_proc_count(const sysctl_table* t, int write, void __user* buffer, size_t* lenp, s64* ppos)
{
    int ret = bounded(proc_dointvec_minmax, t, write, buffer, lenp, ppos, &ZERO, &INT_MAX_VALUE);
    if (write)
        after_write(t);
    return ret;
}

template <sysctl_handler Handler>
int neigh_proc_time(const sysctl_table* t, int write, void __user* buffer, size_t* lenp, s64* ppos)
{
    int ret = Handler(t, write, buffer, lenp, ppos);
    if (write)
        after_write(t);
    return ret;
}

int neigh_proc_unres_qlen(const sysctl_table* t, int write, void __user* buffer, size_t* lenp, s64* ppos)
{
    int packets = *static_cast<int*>(t->data) / NEIGH_FRAME_TRUESIZE;
    sysctl_table tmp = *t;
    tmp.data = &packets;
    tmp.maxlen = sizeof(packets);
    int ret = bounded(proc_dointvec_minmax, &tmp, write, buffer, lenp, ppos, &ZERO, &UNRES_QLEN_MAX_VALUE);
    if (write && !ret)
        *static_cast<int*>(t->data) = packets * NEIGH_FRAME_TRUESIZE;
    if (write)
        after_write(t);
    return ret;
}

// The base reachable time: a successful write draws the set's reachable time afresh.
template <sysctl_handler Handler>
int neigh_proc_base_reachable(const sysctl_table* t, int write, void __user* buffer, size_t* lenp, s64* ppos)
{
    int ret = neigh_proc_time<Handler>(t, write, buffer, lenp, ppos);
    if (write && !ret) {
        neigh_params* p = params_of(t);
        p->reachable_time = int(neigh_rand_reach_time(unsigned(neigh_var(p, NEIGH_VAR_BASE_REACHABLE_TIME))));
    }
    return ret;
}

int table_count(const sysctl_table* t, int write, void __user* buffer, size_t* lenp, s64* ppos)
{
    return bounded(proc_dointvec_minmax, t, write, buffer, lenp, ppos, &ZERO, &INT_MAX_VALUE);
}

constexpr sysctl_table entry(const char* name, sysctl_handler handler)
{
    sysctl_table e{};
    e.procname = name;
    e.maxlen = sizeof(int);
    e.mode = 0644;
    e.proc_handler = handler;
    return e;
}

// The template, in the order the directory lists them; the data pointers are filled per set.
const sysctl_table neigh_template[ALL_ENTRIES + 1] = {
    entry("mcast_solicit", neigh_proc_count),
    entry("ucast_solicit", neigh_proc_count),
    entry("app_solicit", neigh_proc_count),
    entry("mcast_resolicit", neigh_proc_count),
    entry("retrans_time", neigh_proc_time<proc_dointvec_userhz_jiffies>),
    entry("base_reachable_time", neigh_proc_time<proc_dointvec_jiffies>),
    entry("delay_first_probe_time", neigh_proc_time<proc_dointvec_jiffies>),
    entry("gc_stale_time", neigh_proc_time<proc_dointvec_jiffies>),
    entry("unres_qlen_bytes", neigh_proc_count),
    entry("proxy_qlen", neigh_proc_count),
    entry("anycast_delay", neigh_proc_time<proc_dointvec_userhz_jiffies>),
    entry("proxy_delay", neigh_proc_time<proc_dointvec_userhz_jiffies>),
    entry("locktime", neigh_proc_time<proc_dointvec_userhz_jiffies>),
    entry("unres_qlen", neigh_proc_unres_qlen),
    entry("retrans_time_ms", neigh_proc_time<proc_dointvec_ms_jiffies>),
    entry("base_reachable_time_ms", neigh_proc_time<proc_dointvec_ms_jiffies>),
    entry("gc_interval", proc_dointvec_jiffies),
    entry("gc_thresh1", table_count),
    entry("gc_thresh2", table_count),
    entry("gc_thresh3", table_count),
    {},
};

constexpr enum neigh_var entry_var[SET_ENTRIES] = {
    NEIGH_VAR_MCAST_SOLICIT,      NEIGH_VAR_UCAST_SOLICIT,    NEIGH_VAR_APP_SOLICIT,
    NEIGH_VAR_MCAST_RESOLICIT,    NEIGH_VAR_RETRANS_TIME,     NEIGH_VAR_BASE_REACHABLE_TIME,
    NEIGH_VAR_DELAY_FIRST_PROBE_TIME, NEIGH_VAR_GC_STALE_TIME, NEIGH_VAR_UNRES_QLEN_BYTES,
    NEIGH_VAR_PROXY_QLEN,         NEIGH_VAR_ANYCAST_DELAY,    NEIGH_VAR_PROXY_DELAY,
    NEIGH_VAR_LOCKTIME,           NEIGH_VAR_UNRES_QLEN_BYTES, NEIGH_VAR_RETRANS_TIME,
    NEIGH_VAR_BASE_REACHABLE_TIME,
};

}  // namespace

// The set-entry handlers a protocol's own handler of the time entries goes through: the value as
// it is, in seconds, in milliseconds; each marks the value as set after a write.
int neigh_proc_dointvec(const sysctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos)
{
    return neigh_proc_time<proc_dointvec>(t, write, static_cast<void __user*>(buffer), lenp, ppos);
}
int neigh_proc_dointvec_jiffies(const sysctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos)
{
    return neigh_proc_time<proc_dointvec_jiffies>(t, write, static_cast<void __user*>(buffer), lenp, ppos);
}
int neigh_proc_dointvec_ms_jiffies(const sysctl_table* t, int write, void* buffer, size_t* lenp, s64* ppos)
{
    return neigh_proc_time<proc_dointvec_ms_jiffies>(t, write, static_cast<void __user*>(buffer), lenp, ppos);
}
neigh_params* neigh_sysctl_params(const sysctl_table* t)
{
    return params_of(t);
}
net_device* neigh_sysctl_device(const sysctl_table* t)
{
    return static_cast<net_device*>(t->extra1);
}

int neigh_sysctl_register(net_device* dev, neigh_params* p, neigh_sysctl_handler handler)
{
    auto* t = static_cast<sysctl_table*>(kmemdup(neigh_template, sizeof(neigh_template), GFP_KERNEL));
    if (!t)
        return -ENOBUFS;
    for (int i = 0; i < SET_ENTRIES; i++) {
        t[i].data = &p->values[entry_var[i]];
        t[i].extra1 = dev;
        t[i].extra2 = p;
    }
    const char* dir_name;
    neigh_table* tbl;
    if (dev) {
        dir_name = dev->name;
        tbl = p->table;
        t[SET_ENTRIES] = sysctl_table{};
    } else {
        dir_name = "default";
        tbl = table_of_default(p);
        t[E_GC_INTERVAL].data = &tbl->gc_interval;
        t[E_GC_THRESH1].data = &tbl->gc_thresh1;
        t[E_GC_THRESH2].data = &tbl->gc_thresh2;
        t[E_GC_THRESH3].data = &tbl->gc_thresh3;
    }
    if (handler) {
        for (int i : {E_RETRANS_TIME, E_BASE_REACHABLE_TIME, E_RETRANS_TIME_MS, E_BASE_REACHABLE_TIME_MS})
            t[i].proc_handler = handler;
    } else {
        t[E_BASE_REACHABLE_TIME].proc_handler = neigh_proc_base_reachable<proc_dointvec_jiffies>;
        t[E_BASE_REACHABLE_TIME_MS].proc_handler = neigh_proc_base_reachable<proc_dointvec_ms_jiffies>;
    }
    net_namespace* net = dev ? netdev_namespace(dev) : p->netns;
    // Hidden from namespaces that a user namespace other than the first owns.
    if (net->user_ns != &init_user_ns)
        t[0].procname = nullptr;

    const char* family;
    switch (tbl->family) {
    case 2:
        family = "ipv4";
        break;
    case 10:
        family = "ipv6";
        break;
    default:
        panic("neighbour: sysctl directory for unknown family %d", tbl->family);
    }
    char path[44];
    snprintf(path, sizeof(path), "net/%s/neigh/%s", family, dir_name);
    sysctl_header* header = register_net_sysctl(net, path, t);
    if (!header) {
        kfree(t);
        return -ENOBUFS;
    }
    p->sysctl_header = header;
    return 0;
}

void neigh_sysctl_unregister(neigh_params* p)
{
    auto* header = static_cast<sysctl_header*>(p->sysctl_header);
    if (!header)
        return;
    p->sysctl_header = nullptr;
    sysctl_table* t = header->ctl_table_arg;
    unregister_net_sysctl_table(header);
    kfree(t);
}

}  // namespace varnu
