// The TCP metrics cache: what earlier connections learned per pair of local and remote
// address (RTT, its variance, slow-start threshold, window, reordering, Fast Open state), in
// one hash table shared by all namespaces, and the "tcp_metrics" generic-netlink family.
//
// Lookups walk the chains under RCU; insertion, recycling, deletion and flushes take
// `tcpm_lock` with bottom halves off; removed entries are freed after a grace period. Values
// are updated in place without the lock; the Fast Open part of every entry is read and
// written under the one global sequence counter.
#pragma once

#include <net/tcp.h>
#include <varnu/list.h>
#include <varnu/rcupdate.h>
#include <varnu/types.h>

namespace varnu {

struct dst;
struct genl_family;
struct net_namespace;
struct request_sock;
struct skbuff;
struct sock;

enum tcpm_index : unsigned {
    TCPM_RTT = 0,
    TCPM_RTTVAR = 1,
    TCPM_SSTHRESH = 2,
    TCPM_CWND = 3,
    TCPM_REORDERING = 4,
    TCPM_MAX = 5,
};

struct tcpm_addr {
    u32 words[4];
    u16 family;
};

struct tcpm_fastopen {
    u16 mss;
    u16 loss_word;  // from the top: SYN-loss count (10 bits), experimental request (2 bits)
    unsigned long last_syn_loss;
    tfo_cookie cookie;
};

struct tcpm_entry {
    tcpm_entry* next;  // RCU
    net_namespace* net;
    tcpm_addr saddr;
    tcpm_addr daddr;
    u32 stamp;
    u32 lock;
    u32 vals[TCPM_MAX];
    tcpm_fastopen fastopen;
    rcu_head rcu;
};

constexpr unsigned long TCPM_STALE_JIFFIES = 900000;
constexpr unsigned TCPM_RECYCLE_DEPTH = 5;

// The generic-netlink family.
constexpr u8 TCPM_CMD_GET = 1;
constexpr u8 TCPM_CMD_DEL = 2;
constexpr int TCPM_A_ADDR_V4 = 1;
constexpr int TCPM_A_ADDR_V6 = 2;
constexpr int TCPM_A_AGE = 3;
constexpr int TCPM_A_VALS = 6;
constexpr int TCPM_A_FO_MSS = 7;
constexpr int TCPM_A_FO_SYN_DROPS = 8;
constexpr int TCPM_A_FO_SYN_DROP_AGE = 9;
constexpr int TCPM_A_FO_COOKIE = 10;
constexpr int TCPM_A_SADDR_V4 = 11;
constexpr int TCPM_A_SADDR_V6 = 12;
constexpr int TCPM_A_PAD = 13;
constexpr int TCPM_A_MAX = 13;
constexpr int TCPM_V_RTT_MS = 1;
constexpr int TCPM_V_RTTVAR_MS = 2;
constexpr int TCPM_V_SSTHRESH = 3;
constexpr int TCPM_V_CWND = 4;
constexpr int TCPM_V_REORDERING = 5;
constexpr int TCPM_V_RTT_US = 6;
constexpr int TCPM_V_RTTVAR_US = 7;

extern genl_family tcp_metrics_nl_family;

// One entry's attributes into a message: 0, -EMSGSIZE, or -EAFNOSUPPORT for a family the
// cache does not keep.
[[nodiscard]] int tcpm_nl_fill(skbuff* msg, const tcpm_entry* e);

// (The cache's calls for connections and namespaces are declared in net/tcp.h.)

// Unlinks every entry of `net`, or with null every entry of a dying namespace.
void tcpm_flush(net_namespace* net);
// Registers the namespace operations and the family; panics when either fails.
void tcp_metrics_init();
int tcpmhash_entries_option(char* text);

// log2 of the bucket count for "tcpmhash_entries=" (0: by the memory size).
[[nodiscard]] unsigned tcpm_table_log(unsigned long slots, unsigned long ram_pages);
// The table's size as set up: log2 of the bucket count.
[[nodiscard]] unsigned tcpm_hash_log_get();

}  // namespace varnu
