// The flow-label manager (net/ipv6/ip6_flowlabel.cpp): labels that sockets reserve with
// IPV6_FLOWLABEL_REQUEST, share under a policy, give extension headers and keep for a linger
// time after the last user; the table /proc/net/ip6_flowlabel lists.
//
// The table (256 chains by the label's low byte) changes under its lock with bottom halves
// off; senders look labels up under RCU and hold a user reference; a socket's list of held
// labels has a lock of its own. Records and list entries are freed after a grace period.
#pragma once

#include <varnu/atomic.h>
#include <varnu/rcupdate.h>
#include <varnu/socket.h>
#include <varnu/types.h>
#include <varnu/uidgid.h>

namespace varnu {

struct in6_flowlabel_request;
struct ipv6_ext_header_set;
struct net_namespace;
struct pid;
struct sock;

constexpr int FL_MAX_SIZE = 4096;        // labels in all
constexpr int FL_MAX_PER_SOCK = 32;
constexpr int FL_MIN_LINGER_SECONDS = 6;
constexpr int FL_MAX_LINGER_SECONDS = 150;
constexpr unsigned FL_HASH_SIZE = 256;

struct flowlabel_record {
    flowlabel_record* next;  // hash chain
    u32 label;               // network order, low 20 bits
    atomic_t users;
    in6_addr dst;
    ipv6_ext_header_set* opt;
    unsigned long linger;  // ticks
    rcu_head rcu;
    u8 share;
    union {
        struct pid* pid;  // share 2
        kuid_t uid;    // share 3
    } owner;
    unsigned long last_use;
    unsigned long expires;
    net_namespace* net;
};

// An entry of a socket's `held_flowlabels`.
struct flowlabel_sock_entry {
    flowlabel_sock_entry* next;
    flowlabel_record* fl;
    rcu_head rcu;
};

// Whether labels that need holding exist (share 1 to 3 or with options): senders may use a
// caller's label unheld while this is off.
[[nodiscard]] bool fl6_enforcement_on();

// Option 32 set: get (reserve or join), put or renew a label; 0 or an error.
[[nodiscard]] int ipv6_flowlabel_request(sock* sk, const char __user* optval, unsigned optlen);
// Option 32 get: the socket's current label into `req` (flags: IPV6_FL_F_REMOTE for the
// received one); -ENOENT when none.
[[nodiscard]] int ipv6_flowlabel_query(sock* sk, in6_flowlabel_request* req, int flags);
// The socket's record of `label` with one user more, or null.
[[nodiscard]] flowlabel_record* __fl6_sock_lookup(sock* sk, u32 label);
// The headers a send uses: the label's unfragmentable ones with the per-send fragmentable
// part, built in `scratch` when both give headers.
[[nodiscard]] ipv6_ext_header_set* fl6_merge_options(ipv6_ext_header_set* scratch, flowlabel_record* fl,
                                                     ipv6_ext_header_set* fopt);
void ipv6_flowlabel_release(flowlabel_record* fl);
// Every label of a closing (or IPv4-switching) socket.
void ipv6_flowlabel_drop_all(sock* sk);

// Start-up: the per-namespace /proc file and the collection timer.
[[nodiscard]] int ip6_flowlabel_init();
void ip6_flowlabel_cleanup();

}  // namespace varnu
