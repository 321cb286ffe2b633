// Netfilter logging. No logger is built in: logger modules register in the global table
// (13 families x 2 types), a namespace binds one of them per family through its sysctl files,
// and rules log through nf_log_packet without knowing which logger answers.
//
// Lock order: nf_log_mutex, then the sysctl and proc machinery it calls into. The packet path
// (nf_log_packet, nf_log_trace) reads the table and the bindings under RCU only; a logger
// leaves the table with nf_log_unregister, which waits out a grace period before the module
// may go.
#include <net/nf_log.h>

#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <varnu/bug.h>
#include <varnu/bottom_half.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/kmod.h>
#include <varnu/module.h>
#include <varnu/mutex.h>
#include <varnu/netfilter.h>
#include <varnu/printk.h>
#include <varnu/proc_fs.h>
#include <varnu/rcupdate.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/sysctl.h>

#include "nf_internal.h"

namespace varnu {

int sysctl_nf_log_all_netns;

namespace {

constexpr unsigned NF_LOG_TEXT_MAX = NF_LOG_BUF_TEXT - 1;  // 1019 bytes of text at most

DEFINE_MUTEX(nf_log_mutex);

nf_logger* loggers[NFPROTO_NUMPROTO][NF_LOG_TYPE_MAX];  // RCU, guarded by nf_log_mutex

nf_log_buf nf_log_emergency_buf;
nf_log_buf* emergency_ptr = &nf_log_emergency_buf;  // null while someone holds it

// The first logger of the family whose name is a case-insensitive prefix of `str`, type 0
// before type 1. nf_log_mutex held.
nf_logger* find_logger(int pf, const char* str)
{
    for (unsigned i = 0; i < NF_LOG_TYPE_MAX; i++) {
        nf_logger* log = loggers[pf][i];
        if (log && !strncasecmp(str, log->name, strlen(log->name)))
            return log;
    }
    return nullptr;
}

// Which logger a call reaches: the table slot of the log info's type when the caller gave
// one (packets), or always the namespace's binding (traces).
enum class logger_choice { by_type, binding };

void nf_log_dispatch(logger_choice choice, net_namespace* net, u8 pf, unsigned hooknum, const skbuff* skb,
                     const net_device* in, const net_device* out, const nf_loginfo* li, const char* fmt,
                     va_list args)
{
    if (pf >= NFPROTO_NUMPROTO)
        return;
    rcu_read_lock();
    const nf_logger* logger = choice == logger_choice::by_type && li && li->type < NF_LOG_TYPE_MAX
                                  ? rcu_dereference(loggers[pf][li->type])
                                  : rcu_dereference(net->nf.log.nf_loggers[pf]);
    if (logger) {
        char prefix[NF_LOG_PREFIXLEN];
        vsnprintf(prefix, sizeof(prefix), fmt, args);
        logger->logfn(net, pf, hooknum, skb, in, out, li, prefix);
    }
    rcu_read_unlock();
}

// ---- sysctl ----

char nf_log_sysctl_fnames[NFPROTO_NUMPROTO][3];
// The 13 family entries, then the end marker; other namespaces get a copy.
sysctl_table nf_log_sysctl_table[NFPROTO_NUMPROTO + 1];
sysctl_table nf_log_sysctl_ftable[] = {
    {
        .procname = "nf_log_all_netns",
        .data = &sysctl_nf_log_all_netns,
        .maxlen = sizeof(sysctl_nf_log_all_netns),
        .mode = 0644,
        .proc_handler = proc_dointvec,
    },
    {},
};
sysctl_header* nf_log_sysctl_fhdr;

int nf_log_sysctl_handler(const sysctl_table* table, int write, void __user* buffer, size_t* lenp, s64* ppos)
{
    char buf[NFLOGGER_NAME_LEN] = "";
    int pf = int(reinterpret_cast<uintptr_t>(table->extra1));
    auto* net = static_cast<net_namespace*>(table->extra2);
    sysctl_table tmp = *table;
    tmp.data = buf;
    tmp.maxlen = sizeof(buf);

    if (write) {
        int r = proc_dostring(&tmp, write, buffer, lenp, ppos);
        if (r)
            return r;
        if (!strcmp(buf, "NONE")) {
            nf_log_unbind_pf(net, u8(pf));
            return 0;
        }
        mutex_guard g(&nf_log_mutex);
        nf_logger* logger = find_logger(pf, buf);
        if (!logger)
            return -ENOENT;
        rcu_assign_pointer(net->nf.log.nf_loggers[pf], static_cast<const nf_logger*>(logger));
        return 0;
    }
    {
        mutex_guard g(&nf_log_mutex);
        const nf_logger* logger = net->nf.log.nf_loggers[pf];
        (void)strscpy(buf, logger ? logger->name : "NONE", sizeof(buf));
    }
    return proc_dostring(&tmp, write, buffer, lenp, ppos);
}

// ---- /proc/net/netfilter/nf_log ----

void* seq_start(seq_file* s, s64* pos)
{
    mutex_lock(&nf_log_mutex);
    if (*pos >= NFPROTO_NUMPROTO)
        return nullptr;
    return pos;
}

void* seq_next(seq_file* s, void* v, s64* pos)
{
    (*pos)++;
    if (*pos >= NFPROTO_NUMPROTO)
        return nullptr;
    return pos;
}

void seq_stop(seq_file* s, void* v) { mutex_unlock(&nf_log_mutex); }

int seq_show(seq_file* s, void* v)
{
    s64 pf = *static_cast<s64*>(v);
    net_namespace* net = seq_file_net_namespace(s);
    const nf_logger* bound = net->nf.log.nf_loggers[pf];
    seq_printf(s, "%2lld %s (", static_cast<long long>(pf), bound ? bound->name : "NONE");
    for (unsigned i = 0; i < NF_LOG_TYPE_MAX; i++) {
        const nf_logger* t = loggers[pf][i];
        if (!t)
            continue;
        seq_printf(s, "%s", t->name);
        if (i == 0 && loggers[pf][1])
            seq_printf(s, ",");
        if (seq_has_overflowed(s))
            return -ENOSPC;
    }
    seq_printf(s, ")\n");
    return seq_has_overflowed(s) ? -ENOSPC : 0;
}

}  // namespace

const seq_operations nf_log_seq_ops = {
    .start = seq_start,
    .stop = seq_stop,
    .next = seq_next,
    .show = seq_show,
};

int nf_log_register(u8 pf, nf_logger* logger)
{
    if (pf >= NFPROTO_NUMPROTO)
        return -EINVAL;
    mutex_guard g(&nf_log_mutex);
    if (pf == NFPROTO_UNSPEC) {
        for (unsigned i = 0; i < NFPROTO_NUMPROTO; i++)
            if (loggers[i][logger->type])
                return -EEXIST;
        for (unsigned i = 0; i < NFPROTO_NUMPROTO; i++)
            rcu_assign_pointer(loggers[i][logger->type], logger);
    } else {
        if (loggers[pf][logger->type])
            return -EEXIST;
        rcu_assign_pointer(loggers[pf][logger->type], logger);
    }
    return 0;
}
EXPORT_SYMBOL(nf_log_register);

void nf_log_unregister(nf_logger* logger)
{
    {
        mutex_guard g(&nf_log_mutex);
        for (unsigned i = 0; i < NFPROTO_NUMPROTO; i++)
            if (loggers[i][logger->type] == logger)
                RCU_INIT_POINTER(loggers[i][logger->type], static_cast<nf_logger*>(nullptr));
    }
    // A packet path may still be inside the logger's function.
    synchronize_rcu();
}
EXPORT_SYMBOL(nf_log_unregister);

int nf_log_set(net_namespace* net, u8 pf, const nf_logger* logger)
{
    if (pf == NFPROTO_UNSPEC || pf >= NFPROTO_NUMPROTO)
        return -EOPNOTSUPP;
    mutex_guard g(&nf_log_mutex);
    if (!net->nf.log.nf_loggers[pf])
        rcu_assign_pointer(net->nf.log.nf_loggers[pf], logger);
    return 0;
}
EXPORT_SYMBOL(nf_log_set);

void nf_log_unset(net_namespace* net, const nf_logger* logger)
{
    mutex_guard g(&nf_log_mutex);
    for (unsigned i = 0; i < NFPROTO_NUMPROTO; i++)
        if (net->nf.log.nf_loggers[i] == logger)
            RCU_INIT_POINTER(net->nf.log.nf_loggers[i], static_cast<const nf_logger*>(nullptr));
}
EXPORT_SYMBOL(nf_log_unset);

int nf_log_bind_pf(net_namespace* net, u8 pf, const nf_logger* logger)
{
    if (pf >= NFPROTO_NUMPROTO)
        return -EINVAL;
    mutex_guard g(&nf_log_mutex);
    nf_logger* found = find_logger(pf, logger->name);
    if (!found)
        return -ENOENT;
    rcu_assign_pointer(net->nf.log.nf_loggers[pf], static_cast<const nf_logger*>(found));
    return 0;
}
EXPORT_SYMBOL(nf_log_bind_pf);

void nf_log_unbind_pf(net_namespace* net, u8 pf)
{
    if (pf >= NFPROTO_NUMPROTO)
        return;
    mutex_guard g(&nf_log_mutex);
    RCU_INIT_POINTER(net->nf.log.nf_loggers[pf], static_cast<const nf_logger*>(nullptr));
}
EXPORT_SYMBOL(nf_log_unbind_pf);

void nf_logger_request_module(int pf, unsigned type)
{
    if (pf < 0 || pf >= int(NFPROTO_NUMPROTO) || type >= NF_LOG_TYPE_MAX)
        return;
    if (!READ_ONCE(loggers[pf][type]))
        request_module("nf-logger-%u-%u", unsigned(pf), type);
}
EXPORT_SYMBOL(nf_logger_request_module);

int nf_logger_find_get(int pf, unsigned type)
{
    if (pf == NFPROTO_INET) {
        int ret = nf_logger_find_get(NFPROTO_IPV4, type);
        if (ret < 0)
            return ret;
        ret = nf_logger_find_get(NFPROTO_IPV6, type);
        if (ret < 0) {
            nf_logger_put(NFPROTO_IPV4, type);
            return ret;
        }
        return 0;
    }
    if (pf < 0 || pf >= int(NFPROTO_NUMPROTO) || type >= NF_LOG_TYPE_MAX)
        return -ENOENT;
    if (!READ_ONCE(loggers[pf][type]))
        request_module("nf-logger-%u-%u", unsigned(pf), type);

    rcu_read_lock();
    nf_logger* logger = rcu_dereference(loggers[pf][type]);
    int ret = (logger && try_module_get(logger->me)) ? 0 : -ENOENT;
    rcu_read_unlock();
    return ret;
}
EXPORT_SYMBOL(nf_logger_find_get);

void nf_logger_put(int pf, unsigned type)
{
    if (pf == NFPROTO_INET) {
        nf_logger_put(NFPROTO_IPV4, type);
        nf_logger_put(NFPROTO_IPV6, type);
        return;
    }
    BUG_ON(pf < 0 || pf >= int(NFPROTO_NUMPROTO) || type >= NF_LOG_TYPE_MAX);
    rcu_read_lock();
    nf_logger* logger = rcu_dereference(loggers[pf][type]);
    // Callers put only what nf_logger_find_get gave them, so the slot cannot be empty.
    BUG_ON(!logger);
    module_put(logger->me);
    rcu_read_unlock();
}
EXPORT_SYMBOL(nf_logger_put);

void nf_log_packet(net_namespace* net, u8 pf, unsigned hooknum, const skbuff* skb, const net_device* in,
                   const net_device* out, const nf_loginfo* li, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    nf_log_dispatch(logger_choice::by_type, net, pf, hooknum, skb, in, out, li, fmt, args);
    va_end(args);
}
EXPORT_SYMBOL(nf_log_packet);

void nf_log_trace(net_namespace* net, u8 pf, unsigned hooknum, const skbuff* skb, const net_device* in,
                  const net_device* out, const nf_loginfo* li, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    nf_log_dispatch(logger_choice::binding, net, pf, hooknum, skb, in, out, li, fmt, args);
    va_end(args);
}
EXPORT_SYMBOL(nf_log_trace);

nf_log_buf* nf_log_buf_open()
{
    auto* m = static_cast<nf_log_buf*>(kmalloc(sizeof(nf_log_buf), GFP_ATOMIC));
    if (unlikely(!m)) {
        local_bh_disable();
        do {
            m = xchg(&emergency_ptr, static_cast<nf_log_buf*>(nullptr));
        } while (!m);
    }
    m->count = 0;
    return m;
}
EXPORT_SYMBOL(nf_log_buf_open);

int nf_log_buf_add(nf_log_buf* m, const char* f, ...)
{
    if (likely(m->count < NF_LOG_TEXT_MAX)) {
        va_list args;
        va_start(args, f);
        int len = vsnprintf(m->buf + m->count, NF_LOG_TEXT_MAX - m->count, f, args);
        va_end(args);
        if (len >= 0 && m->count + unsigned(len) < NF_LOG_TEXT_MAX) {
            m->count += unsigned(len);
            return 0;
        }
    }
    m->count = NF_LOG_TEXT_MAX;
    static bool warned __WARN_ONCE_FLAG;
    if (!warned) {
        warned = true;
        pr_err("netfilter please increase S_SIZE\n");
    }
    return -1;
}
EXPORT_SYMBOL(nf_log_buf_add);

void nf_log_buf_close(nf_log_buf* m)
{
    m->buf[m->count] = 0;
    printk("%s\n", m->buf);
    if (likely(m != &nf_log_emergency_buf)) {
        kfree(m);
    } else {
        WRITE_ONCE(emergency_ptr, m);
        local_bh_enable();
    }
}
EXPORT_SYMBOL(nf_log_buf_close);

int nf_log_net_init(net_namespace* net)
{
    if (!proc_create_net_data("nf_log", 0444, net->nf.proc_netfilter, &nf_log_seq_ops, sizeof(void*), nullptr))
        return -ENOMEM;

    sysctl_table* table = nf_log_sysctl_table;
    if (net_eq(net, &init_net)) {
        for (unsigned i = 0; i < NFPROTO_NUMPROTO; i++) {
            snprintf(nf_log_sysctl_fnames[i], 3, "%d", i);
            nf_log_sysctl_table[i] = {
                .procname = nf_log_sysctl_fnames[i],
                .maxlen = NFLOGGER_NAME_LEN,
                .mode = 0644,
                .proc_handler = nf_log_sysctl_handler,
                .extra1 = reinterpret_cast<void*>(uintptr_t(i)),
            };
        }
        nf_log_sysctl_fhdr = register_net_sysctl(net, "net/netfilter", nf_log_sysctl_ftable);
        if (!nf_log_sysctl_fhdr)
            goto err_freg;
    } else {
        table = static_cast<sysctl_table*>(kmemdup(nf_log_sysctl_table, sizeof(nf_log_sysctl_table), GFP_KERNEL));
        if (!table)
            goto err_alloc;
    }
    for (unsigned i = 0; i < NFPROTO_NUMPROTO; i++)
        table[i].extra2 = net;
    net->nf.log.nf_log_dir_header = register_net_sysctl(net, "net/netfilter/nf_log", table);
    if (!net->nf.log.nf_log_dir_header)
        goto err_reg;
    return 0;

err_reg:
    if (!net_eq(net, &init_net)) {
        kfree(table);
    } else {
        unregister_net_sysctl_table(nf_log_sysctl_fhdr);
        nf_log_sysctl_fhdr = nullptr;
    }
err_alloc:
err_freg:
    remove_proc_entry("nf_log", net->nf.proc_netfilter);
    return -ENOMEM;
}

void nf_log_net_exit(net_namespace* net)
{
    sysctl_header* hdr = net->nf.log.nf_log_dir_header;
    sysctl_table* table = hdr->ctl_table_arg;
    unregister_net_sysctl_table(hdr);
    net->nf.log.nf_log_dir_header = nullptr;
    if (!net_eq(net, &init_net)) {
        kfree(table);
    } else {
        unregister_net_sysctl_table(nf_log_sysctl_fhdr);
        nf_log_sysctl_fhdr = nullptr;
    }
    remove_proc_entry("nf_log", net->nf.proc_netfilter);
}

}  // namespace varnu
