// Netfilter logging: the table of registered loggers per family and type, the per-namespace
// binding of one logger per family (the "net/netfilter/nf_log" sysctls), the calls that rule
// and hook modules use to have a packet described, and the line buffers loggers fill.
//
// Locking: nf_log_mutex (private to net/netfilter/nf_log.cpp) guards the table, the bindings
// and the /proc listing; the packet path reads both under RCU and takes no lock.
#pragma once

#include <stdarg.h>
#include <uapi/varnu/netfilter.h>
#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct module;
struct net_device;
struct net_namespace;
struct skbuff;

constexpr unsigned NF_LOG_TYPE_LOG = 0;
constexpr unsigned NF_LOG_TYPE_ULOG = 1;
constexpr unsigned NF_LOG_TYPE_MAX = 2;
constexpr unsigned NF_LOG_PREFIXLEN = 128;
constexpr unsigned NFLOGGER_NAME_LEN = 64;

// The caller's parameters, passed through to the logger; only `type` is read here.
struct nf_loginfo {
    u8 type;
    union {
        struct {
            u32 copy_len;
            u16 group;
            u16 qthreshold;
            u16 flags;
        } ulog;
        struct {
            u8 level;
            u8 logflags;
        } log;
    } u;
};

using nf_logfn = void (*)(net_namespace* net, u8 pf, unsigned hooknum, const skbuff* skb,
                          const net_device* in, const net_device* out, const nf_loginfo* li,
                          const char* prefix);

// Owned by the logger's module.
struct nf_logger {
    const char* name;
    unsigned type;
    nf_logfn logfn;
    module* me;
};

// The per-namespace part (in netfilter_net_state).
struct sysctl_header;
struct nf_log_net_state {
    const nf_logger* nf_loggers[NFPROTO_NUMPROTO];  // RCU; null = none bound
    sysctl_header* nf_log_dir_header;
};

[[nodiscard]] int nf_log_register(u8 pf, nf_logger* logger);
void nf_log_unregister(nf_logger* logger);
[[nodiscard]] int nf_log_set(net_namespace* net, u8 pf, const nf_logger* logger);
void nf_log_unset(net_namespace* net, const nf_logger* logger);
[[nodiscard]] int nf_log_bind_pf(net_namespace* net, u8 pf, const nf_logger* logger);
void nf_log_unbind_pf(net_namespace* net, u8 pf);

[[nodiscard]] int nf_logger_find_get(int pf, unsigned type);
void nf_logger_put(int pf, unsigned type);
void nf_logger_request_module(int pf, unsigned type);

__printf(8, 9) void nf_log_packet(net_namespace* net, u8 pf, unsigned hooknum, const skbuff* skb,
                                  const net_device* in, const net_device* out,
                                  const nf_loginfo* li, const char* fmt, ...);
__printf(8, 9) void nf_log_trace(net_namespace* net, u8 pf, unsigned hooknum, const skbuff* skb,
                                 const net_device* in, const net_device* out,
                                 const nf_loginfo* li, const char* fmt, ...);

// One log line under construction: at most 1019 bytes of text, the last byte kept for the NUL.
constexpr unsigned NF_LOG_BUF_TEXT = 1020;
struct nf_log_buf {
    u32 count;
    char buf[NF_LOG_BUF_TEXT];
};
static_assert(sizeof(nf_log_buf) == 1024);

// Never null: without memory the one emergency buffer is handed out (with bottom halves off).
nf_log_buf* nf_log_buf_open();
// 0, or -1 when the text did not fit (what fitted stays).
__printf(2, 3) int nf_log_buf_add(nf_log_buf* m, const char* f, ...);
void nf_log_buf_close(nf_log_buf* m);

// "net/netfilter/nf_log_all_netns" (initial namespace); read by loggers, not by the core.
extern int sysctl_nf_log_all_netns;

// The per-namespace start and end, run from netfilter_start's operations.
[[nodiscard]] int nf_log_net_init(net_namespace* net);
void nf_log_net_exit(net_namespace* net);

}  // namespace varnu
